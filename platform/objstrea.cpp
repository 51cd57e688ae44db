/*
 * Turns objects into a byte stream of nested, self-describing items and back. Each item has a 3, 6
 * or 12 byte header, optional tag and extra words, then a body that the object writes itself and
 * that may hold further objects. STREAMBUF keeps the cursor and the bytes remaining, reserves a
 * header before the body and patches in the real length afterwards. STREAMDEST holds a buffer of
 * one record and is attached to it during an object's transfer, so that a long body can go on into
 * further records. It must be open before use, and a stored error makes later calls give up until
 * Open clears it.
 */
#include "platform/objstrea.h"

#include <bit>
#include <cstring>
#include <string>

#include "platform/abend.h"
#include "platform/allocato.h"
#include "platform/memorypo.h"
#include "platform/table.h"
#include "platform/spsystem.h"

namespace {

// Bytes are stored lowest first whatever the host's order: 0x1234 becomes 34 12. Working bytewise
// also lets a header start at any address.
void Put16(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
}
void Put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}
uint32_t Get16(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8; }
uint32_t Get32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
uint32_t Swap16(uint32_t v) { return ((v & 0xFF) << 8) | ((v >> 8) & 0xFF); }
uint32_t Swap32(uint32_t v) { return __builtin_bswap32(v); }

// Room a largest header needs to be safe from running into the buffer's end.
constexpr size_t kOpenLengthMargin = 16;
// Room assumed for a body of unknown size.
constexpr uint32_t kUnknownBody = 1024;

}  // namespace

// ---- streamable defaults ---------------------------------------------------

int STREAMABLE::ReadBody(STREAMBUF* buffer) { return buffer->Remaining() > 0 ? 1 : 0; }
int STREAMABLE::WriteBody(STREAMBUF* buffer) { return buffer->Remaining() > 0 ? 1 : 0; }
// Zero means the size is unknown; WriteObject then picks the header form from its own estimate.
uint32_t STREAMABLE::BodySize(int) { return 0; }

// ---- header encoding -------------------------------------------------------

size_t STREAMBUF::StreamHeaderEncode(uint8_t* target, size_t room, uint32_t flags, uint32_t id,
                                     uint32_t length, uint32_t* outFlags) {
  // The caller's swapped and invalid bits are dropped, since this code writes in one byte order
  // only. An open length is stored as 0, yet the length passed in still decides which form fits.
  uint32_t f = flags & ~(kStreamSwapped | kStreamInvalid);
  uint32_t stored = (f & kStreamOpenLength) ? 0 : length;
  size_t size = 0;
  // The smallest form that holds flags, id and length wins. Id 7 with length 200 takes 3 bytes,
  // with length 300 it takes 6, and with 70000 it takes 12, provided the flags and the room allow
  // it. A null target only measures.
  if (room >= 3 && (f & ~0x3F000000u) == 0 && id <= 255 && length <= 255) {
    size = 3;
    if (target) {
      target[0] = uint8_t(f >> 24);
      target[1] = uint8_t(id);
      target[2] = uint8_t(stored);
    }
  } else if (room >= 6 && (f & 0x4000FFFFu) == 0 && id <= 65535 && length <= 65535) {
    size = 6;
    f = (f | kStreamForm6) & ~0x40000000u;
    if (target) {
      target[0] = uint8_t(f >> 24);
      target[1] = uint8_t(f >> 16);
      Put16(target + 2, id);
      Put16(target + 4, stored);
    }
  } else if (room >= 12) {
    size = 12;
    f |= kStreamForm12;
    if (target) {
      for (int i = 0; i < 4; ++i) target[i] = uint8_t(f >> (24 - 8 * i));
      Put32(target + 4, id);
      Put32(target + 8, stored);
    }
  }
  // The form bits set here rule out the smaller forms, so a header encoded again with these flags
  // does not shrink.
  if (outFlags && size) *outFlags = f;
  return size;
}

size_t STREAMBUF::StreamHeaderDecode(const uint8_t* bytes, size_t available, uint32_t* flags,
                                     uint32_t* id, uint32_t* length) {
  uint32_t f = 0, i = 0, n = 0;
  size_t size = 0;
  // The first byte tells the form: below 0x40, 0x80 to 0xBF, or 0xC0 and up. Values from 0x40 to
  // 0x7F match none and are refused.
  if (available >= 3 && bytes[0] < 0x40) {
    size = 3;
    f = uint32_t(bytes[0]) << 24;
    i = bytes[1];
    n = bytes[2];
  } else if (available >= 6 && bytes[0] >= 0x80 && bytes[0] <= 0xBF) {
    size = 6;
    // Flag bytes come highest first in every form and are not swapped, so the form and the swapped
    // bit can be read before the order of the other words is known.
    f = uint32_t(bytes[0]) << 24 | uint32_t(bytes[1]) << 16;
    i = Get16(bytes + 2);
    n = Get16(bytes + 4);
    if (f & kStreamSwapped) {
      i = Swap16(i);
      n = Swap16(n);
    }
  } else if (available >= 12 && bytes[0] >= 0xC0) {
    size = 12;
    f = uint32_t(bytes[0]) << 24 | uint32_t(bytes[1]) << 16 | uint32_t(bytes[2]) << 8 | bytes[3];
    i = Get32(bytes + 4);
    n = Get32(bytes + 8);
    if (f & kStreamSwapped) {
      i = Swap32(i);
      n = Swap32(n);
    }
  }
  // The body must lie within the bytes that follow the header.
  if (size == 0 || n > available - size) {
    *flags = kStreamInvalid;
    *id = 0;
    *length = 0;
    // A bad header claims all available bytes, so the caller's cursor lands at the end and nothing
    // behind it is parsed.
    return available;
  }
  // The invalid bit is the reader's own verdict, never taken from stored bytes.
  *flags = f & ~kStreamInvalid;
  *id = i;
  *length = n;
  return size;
}

// ---- the buffer ------------------------------------------------------------

STREAMBUF::~STREAMBUF() { Free(); }

int STREAMBUF::Alloc(size_t size, const char* label) {
  // The old buffer goes first, so a failed allocation leaves an empty buffer and answers 0.
  Free();
  return Take(SpBlock.mainPool && size ? SpBlock.mainPool->Alloc(size, label) : nullptr, size, nullptr);
}

int STREAMBUF::AllocFrom(ALLOCATOR* allocator, size_t size) {
  Free();
  return Take(allocator ? allocator->Alloc(size) : nullptr, size, allocator);
}

int STREAMBUF::Take(void* memory, size_t size, ALLOCATOR* allocator) {
  if (!memory) return 0;
  m_start = m_cursor = static_cast<uint8_t*>(memory);
  m_size = m_allocSize = size;
  m_remaining = 0;
  m_ownsBuffer = 1;
  m_allocator = allocator;
  return 1;
}

void STREAMBUF::Free() {
  if (m_ownsBuffer && m_start) {
    // A block from an allocator must go back to that same one; a pool block names its pool in its
    // header, so its address is enough.
    if (m_allocator)
      m_allocator->Free(m_start);
    else
      MEMORYPOOL::FreeBlock(m_start);
  }
  m_start = m_cursor = m_end = m_reservedAt = nullptr;
  m_size = m_allocSize = m_remaining = m_reservedSize = 0;
  m_ownsBuffer = m_active = m_spanning = 0;
  m_allocator = nullptr;
}

void STREAMBUF::FreeTo(ALLOCATOR* allocator) {
  if (m_ownsBuffer && m_start && allocator) {
    allocator->Free(m_start);
    // Ownership is cleared so that Free only resets the fields and does not release the block
    // twice.
    m_ownsBuffer = 0;
  }
  Free();
}

void STREAMBUF::Attach(void* data, size_t size) {
  Free();
  m_start = m_cursor = static_cast<uint8_t*>(data);
  m_size = size;
}

void STREAMBUF::StartWrite() {
  m_cursor = m_start;
  m_remaining = m_size;
  m_active = 1;
}

void STREAMBUF::StartRead(size_t length) {
  m_cursor = m_start;
  m_remaining = length < m_size ? length : m_size;
  m_active = 1;
  m_spanning = 0;
}

void STREAMBUF::Reset() {
  m_cursor = m_start;
  m_remaining = 0;
  m_active = 0;
}

size_t STREAMBUF::Write(const void* data, size_t n) {
  if (n > m_remaining) n = m_remaining;
  if (n) std::memcpy(m_cursor, data, n);
  m_cursor += n;
  m_remaining -= n;
  return n;
}

size_t STREAMBUF::Read(void* destination, size_t n) {
  if (n > m_remaining) n = m_remaining;
  if (n) std::memcpy(destination, m_cursor, n);
  m_cursor += n;
  m_remaining -= n;
  return n;
}

size_t STREAMBUF::WriteSpan(const TEXTSPAN& span) {
  return span.length > 0 ? Write(span.text, size_t(span.length)) : 0;
}

size_t STREAMBUF::ReadSpan(TEXTSPAN& span) {
  return span.length > 0 ? Read(span.text, size_t(span.length)) : 0;
}

int STREAMBUF::WriteWord(uint32_t value) {
  // A word is never split: with 3 bytes left nothing is written and the cursor stays where it is.
  if (m_remaining < 4) return 0;
  Put32(m_cursor, value);
  m_cursor += 4;
  m_remaining -= 4;
  return 1;
}

int STREAMBUF::ReadWord(uint32_t* value) {
  if (m_remaining < 4) return 0;
  uint32_t v = Get32(m_cursor);
  *value = (m_flags & kStreamSwapped) ? Swap32(v) : v;
  m_cursor += 4;
  m_remaining -= 4;
  return 1;
}

void STREAMBUF::Flush() {
  if (m_dest) m_dest->WriteRecord();
  // WriteRecord can leave the buffer with no room remaining, so writing starts afresh here. The
  // flush count then tells WriteObject that its reserved header has left the buffer.
  StartWrite();
  ++m_flushes;
}

void STREAMBUF::PatchHeader(uint8_t* at, size_t reserved, uint32_t flags, uint32_t id,
                            uint32_t length) {
  flags &= ~kStreamOpenLength;
  // The flags still carry the reserved form, so a body shorter than estimated keeps the same
  // header size and nothing moves.
  if (StreamHeaderEncode(at, reserved, flags, id, length, nullptr)) return;
  // The body outgrew the reserved form: move it up behind a larger header.
  uint32_t plain = flags & ~kStreamFormMask;
  size_t needed = StreamHeaderEncode(nullptr, 12, plain, id, length, nullptr);
  // For example, a 3-byte header whose body came to 300 bytes needs 6, so the body moves up by 3
  // and 3 spare bytes must remain behind the cursor.
  size_t grow = needed - reserved;
  if (grow > m_remaining) {
    // No room to move it: a length-open header still reads back, when the form carries it.
    if (reserved >= 6 && StreamHeaderEncode(at, reserved, flags | kStreamOpenLength, id, 0, nullptr))
      return;
    Abend("STR103", this, sizeof *this);
  }
  // The two ranges can overlap, hence memmove. The header is written last because it covers the
  // body's old first bytes.
  std::memmove(at + needed, at + reserved, size_t(m_cursor - (at + reserved)));
  m_cursor += grow;
  m_remaining -= grow;
  StreamHeaderEncode(at, needed, plain, id, length, nullptr);
}

int STREAMBUF::WriteObject(STREAMABLE* object) {
  // BodySize(1) guides the choice of header form, BodySize(0) below the room wanted before a
  // flush; 0 from either means unknown.
  uint32_t expected = object->BodySize(1);
  if (object->m_extra != 0) object->m_headerFlags |= kStreamHasExtra;
  uint32_t flags = object->m_headerFlags & ~kStreamSwapped;
  uint32_t id = object->m_objectId;
  bool maySpan = (flags & kStreamMaySpan) != 0;

  // Reserve the header, flushing first when it and the body will not fit behind
  // what the buffer already holds.
  uint32_t choice = 0, reservedFlags = 0;
  size_t size = 0;
  // At most one flush happens: after it the cursor is at the start, and the second pass measures
  // against the whole buffer.
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (maySpan) {
      // A spanning object of unknown size is taken to fill the buffer: a size of 4096 gives 4096 -
      // 16 = 4080, too long for the 3-byte form.
      choice = expected ? expected : uint32_t(m_size > kOpenLengthMargin ? m_size - kOpenLengthMargin : 0);
      size = StreamHeaderEncode(nullptr, m_remaining, flags | kStreamOpenLength, id, choice, &reservedFlags);
    } else {
      choice = expected ? expected : kUnknownBody;
      size = StreamHeaderEncode(nullptr, m_remaining, flags, id, choice, &reservedFlags);
    }
    if (!m_dest || m_cursor == m_start) break;
    uint32_t room = object->BodySize(0);
    size_t needed = size_t(room ? room : kUnknownBody) + 8;
    if (size != 0 && size + needed <= m_remaining) break;
    Flush();
  }
  if (size == 0) return 0;

  // Until the real length is known the header reads as length-open where the
  // form can carry that, so a record flushed meanwhile still reads back.
  uint8_t* at = m_cursor;
  if (!StreamHeaderEncode(at, size, reservedFlags | kStreamOpenLength, id, choice, nullptr))
    StreamHeaderEncode(at, size, reservedFlags, id, choice, nullptr);
  m_cursor += size;
  m_remaining -= size;
  uint32_t flushes = m_flushes;

  // WriteBody may write nested objects through this same buffer, so the outer item's header fields
  // are saved here and put back at the end.
  uint32_t savedFlags = m_flags, savedId = m_id, savedTag = m_tag, savedExtra = m_extra,
           savedLength = m_length;
  m_flags = flags;
  m_id = id;
  m_tag = (flags & kStreamHasTag) ? object->ClassTag() : 0;
  m_extra = uint32_t(object->m_extra);
  if (flags & kStreamHasTag) WriteWord(object->ClassTag());
  if (flags & kStreamHasExtra) WriteWord(uint32_t(object->m_extra));
  uint8_t* body = m_cursor;

  int result = object->WriteBody(this);

  // A nested header that grew moved only bytes behind `body`. After a flush the
  // reserved header is gone with its record and stays length-open.
  if (m_flushes == flushes) PatchHeader(at, size, reservedFlags, id, uint32_t(m_cursor - body));
  if (m_dest && m_dest->Result()) object->m_errorCode = m_dest->Result();
  m_flags = savedFlags;
  m_id = savedId;
  m_tag = savedTag;
  m_extra = savedExtra;
  m_length = savedLength;
  return result;
}

int STREAMBUF::ReadObject(STREAMABLE* object) {
  uint32_t savedFlags = m_flags, savedId = m_id, savedTag = m_tag, savedExtra = m_extra,
           savedLength = m_length;
  int savedSpanning = m_spanning;
  if (m_dest && m_spanning && m_remaining == 0) m_dest->ReadRecord();
  uint8_t* end = m_cursor + m_remaining;

  uint32_t flags, id, length;
  size_t used = StreamHeaderDecode(m_cursor, m_remaining, &flags, &id, &length);
  m_cursor += used;
  m_remaining -= used;
  // Set before the tag and extra words are read, as ReadWord looks here for the swapped bit.
  m_flags = flags;
  uint32_t tag = 0, extra = 0;
  if (!(flags & kStreamInvalid)) {
    if (!((flags & kStreamHasTag) && ReadWord(&tag))) tag = 0;
    if (!((flags & kStreamHasExtra) && ReadWord(&extra))) extra = 0;
    // Tag and extra word come before the body the length counts.
    if (!(flags & kStreamOpenLength) && length > m_remaining) {
      m_cursor += m_remaining;
      m_remaining = 0;
      flags = kStreamInvalid;
      id = length = tag = extra = 0;
    }
  }
  m_flags = flags;
  m_id = id;
  m_tag = tag;
  m_extra = extra;
  m_length = length;

  bool valid = !(flags & kStreamInvalid);
  if (valid) {
    object->m_objectId = id;
    object->m_extra = int32_t(extra);
    object->m_headerFlags = (object->m_headerFlags & ~kStreamObjectBits) | (flags & kStreamObjectBits);
  } else {
    object->m_objectId = 0;
  }
  if (flags & kStreamOpenLength) {
    // With no length to stop at, a nested read that finds the record used up fetches the next one.
    m_spanning = 1;
  } else {
    m_spanning = 0;
    // The body sees only its own bytes. With 100 left and a length of 40, ReadBody gets 40; once
    // it has read them, end minus cursor gives the outer item its 60 again.
    m_remaining = length;
  }

  // ReadBody runs even after a bad header, with nothing remaining, so the object can fall back to
  // a default, as STREAMCOUNT does by setting count to 0. The answer is still 0 then.
  int result = object->ReadBody(this);
  if (m_dest && m_dest->Result()) object->m_errorCode = m_dest->Result();
  if (!(flags & kStreamOpenLength)) m_remaining = size_t(end - m_cursor);

  m_flags = savedFlags;
  m_id = savedId;
  m_tag = savedTag;
  m_extra = savedExtra;
  m_length = savedLength;
  m_spanning = savedSpanning;
  return valid ? result : 0;
}

void STREAMBUF::BeginRead(STREAMHEADER* header) {
  if (m_dest && m_spanning && m_remaining == 0) m_dest->ReadRecord();
  // There is a single m_end, so BeginRead and EndRead pairs do not nest. EndRead uses it to skip
  // whatever the caller left unread.
  m_end = m_cursor + m_remaining;
  size_t used = StreamHeaderDecode(m_cursor, m_remaining, &header->flags, &header->id, &header->length);
  m_cursor += used;
  m_remaining = header->length;
}

void STREAMBUF::EndRead() {
  if (!m_end) return;
  m_cursor += m_remaining;
  m_remaining = size_t(m_end - m_cursor);
  m_end = nullptr;
}

int STREAMBUF::BeginWrite(const STREAMHEADER& header) {
  uint32_t flags = header.flags & ~kStreamSwapped;
  size_t size = StreamHeaderEncode(nullptr, m_remaining, flags, header.id, header.length, &m_reservedFlags);
  if (m_dest && m_cursor != m_start && (size == 0 || size + header.length > m_remaining)) {
    Flush();
    size = StreamHeaderEncode(nullptr, m_remaining, flags, header.id, header.length, &m_reservedFlags);
  }
  if (size == 0) {
    m_reservedAt = nullptr;
    return 0;
  }
  m_reservedAt = m_cursor;
  m_reservedSize = size;
  m_reservedId = header.id;
  StreamHeaderEncode(m_cursor, size, m_reservedFlags, header.id, header.length, nullptr);
  m_cursor += size;
  m_remaining -= size;
  return 1;
}

void STREAMBUF::EndWrite() {
  if (!m_reservedAt) return;
  uint8_t* at = m_reservedAt;
  m_reservedAt = nullptr;
  PatchHeader(at, m_reservedSize, m_reservedFlags, m_reservedId,
              uint32_t(m_cursor - at - m_reservedSize));
}

// ---- destinations ----------------------------------------------------------

STREAMDEST::~STREAMDEST() {
  if (!m_externalBuffer) m_buffer.Free();
}

bool STREAMDEST::Usable() {
  // A closed destination calls Abend, while an earlier error only makes the caller give up with
  // the stored result.
  if (!m_open) Abend("STR101", this, sizeof *this);
  return m_result == 0;
}

int STREAMDEST::Set(const char* name, uint32_t recordSize, int mode, int allocate) {
  if (m_open) Abend("STR102", this, sizeof *this);
  if (name) {
    std::strncpy(m_name, name, sizeof m_name - 1);
    m_name[sizeof m_name - 1] = 0;
  }
  if (recordSize) m_recordSize = recordSize;
  m_mode = mode;
  if (allocate && !m_externalBuffer) {
    if (!m_buffer.Start()) return m_buffer.Alloc(m_recordSize, "STREAMDEST");
    if (m_buffer.Size() < m_recordSize) Abend("STR102", this, sizeof *this);
  }
  return 1;
}

int STREAMDEST::Open(const char* name, uint32_t recordSize, int mode) {
  m_result = 0;
  m_end = 0;
  Set(name, recordSize, mode, 1);
  m_open = 1;
  m_buffer.Reset();
  return 0;
}

int STREAMDEST::Close() {
  if (!m_externalBuffer) m_buffer.Free();
  m_open = 0;
  return m_result;
}

int STREAMDEST::ReadRecord() {
  m_buffer.Reset();
  m_buffer.SetActive(1);
  return 0;
}

int STREAMDEST::WriteRecord() {
  m_buffer.Reset();
  return 0;
}

int STREAMDEST::Read(TEXTSPAN) { return 9995; }
int STREAMDEST::Write(TEXTSPAN) { return 9995; }

int STREAMDEST::WriteObject(STREAMABLE* object) {
  if (!Usable()) {
    object->m_errorCode = m_result;
    return 0;
  }
  if (!m_buffer.IsActive()) m_buffer.StartWrite();
  // Attached for this call only: it lets the buffer write out full records in the middle of the
  // object. What is left over goes out below as the last record.
  m_buffer.SetDestination(this);
  int result = m_buffer.WriteObject(object);
  m_buffer.SetDestination(nullptr);
  if (m_buffer.Used() > 0) WriteRecord();
  if (m_result) object->m_errorCode = m_result;
  return result;
}

int STREAMDEST::ReadObject(STREAMABLE* object) {
  if (!Usable()) {
    object->m_errorCode = m_result;
    return 0;
  }
  int result = 0;
  if (ReadRecord() == 0) {
    m_buffer.SetDestination(this);
    result = m_buffer.ReadObject(object);
    m_buffer.SetDestination(nullptr);
  }
  if (m_buffer.Remaining() == 0) m_buffer.Reset();
  if (m_result) object->m_errorCode = m_result;
  return result;
}

int STREAMDEST::ReadRaw(TEXTSPAN span) {
  if (!Usable()) return m_result;
  return Read(span);
}

int STREAMDEST::WriteRaw(TEXTSPAN span) {
  if (!Usable()) return m_result;
  // Buffered bytes go out first so that the raw ones follow them in order.
  if (m_buffer.IsActive() && m_buffer.Used() > 0) WriteRecord();
  return Write(span);
}

int STREAMDEST::WriteField(FIELD* field) {
  if (!Usable()) return m_result;
  if (!field) return 9995;
  // Each field starts a record of its own.
  if (m_buffer.IsActive() && m_buffer.Used() > 0) WriteRecord();
  if (m_result) return m_result;
  m_buffer.StartWrite();
  uint32_t length = field->Length();
  const uint32_t kinds = FIELD_BLOCK | FIELD_BUFFERCHAIN;
  // Room for the largest header and the length word.
  bool inside = !(field->Flags() & kinds) && size_t(length) + 16 <= m_buffer.Size();
  int code = 0;
  // The declared length covers the 4-byte length word and, when the field goes inside, its bytes:
  // 100 bytes give 104. A block, a buffer chain or a field too big for the buffer gives 4, and its
  // bytes follow raw after the record.
  STREAMHEADER header{field->Flags() & kStreamObjectBits, field->ColumnId(), 4 + (inside ? length : 0)};
  if (!m_buffer.BeginWrite(header) || !m_buffer.WriteWord(length)) code = 9994;
  char piece[256];
  for (uint32_t at = 0; code == 0 && inside && at < length; at += sizeof piece) {
    uint32_t n = field->ReadBytes(at, piece, sizeof piece);
    if (m_buffer.Write(piece, n) != n) code = 9994;
  }
  m_buffer.EndWrite();
  // The record must be out before the raw bytes, because ReadField learns their length from it.
  if (code == 0) code = WriteRecord();
  if (code == 0 && !inside && length > 0) code = field->WriteRaw(this);
  m_buffer.Reset();
  if (code != 0 && m_result == 0) m_result = code;
  return m_result;
}

int STREAMDEST::ReadField(FIELD* field) {
  if (!Usable()) return m_result;
  if (!field) return 9995;
  int code = ReadRecord();
  if (code != 0) code = m_result ? m_result : 9996;
  if (code == 0 && m_buffer.Remaining() == 0) code = 9996;  // the end, or an empty record
  if (code == 0) {
    STREAMHEADER header;
    m_buffer.BeginRead(&header);
    uint32_t length = 0;
    const uint32_t kinds = FIELD_BLOCK | FIELD_BUFFERCHAIN;
    if ((header.flags & kStreamInvalid) || !m_buffer.ReadWord(&length)) {
      code = 9996;
    } else if (m_buffer.Remaining() == length && !(header.flags & kinds)) {
      std::string bytes(m_buffer.Remaining(), '\0');
      m_buffer.Read(bytes.data(), bytes.size());
      field->LoadStored(header.flags, bytes);
    } else if (m_buffer.Remaining() == 0) {
      // The bytes follow the record raw.
      m_buffer.EndRead();
      m_buffer.Reset();
      // The kind is set before the raw read and the other flags after it, with the kind bits and
      // FIELD_POOLBLOCK masked out of the stored ones.
      field->SetValueKind(header.flags & kinds);
      code = field->ReadRaw(this, length, -1);
      field->SetFlags(header.flags & kStreamObjectBits & ~(kinds | FIELD_POOLBLOCK));
    } else {
      code = 9996;
    }
    if (code == 0 && field->ColumnId() == 0) field->SetColumnId(header.id);
  }
  m_buffer.Reset();
  // The first error stays, so running off the end with 9996 also stops later calls until Open
  // clears it.
  if (code != 0 && m_result == 0) m_result = code;
  return m_result;
}

// ---- counts ----------------------------------------------------------------

int STREAMCOUNT::ReadBody(STREAMBUF* buffer) {
  if (!buffer->ReadWord(&count)) count = 0;
  return m_errorCode ? 0 : 1;
}

int STREAMCOUNT::WriteBody(STREAMBUF* buffer) {
  buffer->WriteWord(count);
  return m_errorCode ? 0 : 1;
}

uint32_t STREAMCOUNT::BodySize(int forHeader) {
  // A spanning count reports an unknown size, which makes WriteObject choose the header form from
  // the buffer size.
  if (forHeader && (m_headerFlags & kStreamMaySpan)) return 0;
  return kPinnedBodyShort;
}
