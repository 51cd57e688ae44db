/*
 * Keeps tables in memory and moves them to and from streams. A TABLE chains COLUMNs and ROWs, a
 * ROW chains FIELDs tied to columns by id, and all of them live in entries of the table's
 * allocators, to which Release returns them. A field holds its bytes inline with chunks, in one
 * pool block, or in a chain of buffers that can be paged out; ReadBytes hides the difference.
 * Lookups leave a cursor on the node found, to be reset before that node goes. Bodies are read in
 * exactly the order they are written, columns before rows.
 */
#include "platform/table.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/abend.h"
#include "platform/bufferpo.h"
#include "platform/iobuffer.h"
#include "platform/spsystem.h"

const TYPEDESC NullTypeDesc{0, 0, 0, 0, 0};
// The members stand in the order type, length, size2, size3, fill; the two types that get padded
// use a blank as their fill.
const TYPEDESC FixedTextTypeDesc{3, 63, 0, 0, ' '};
const TYPEDESC TextTypeDesc{4, 0, 0, 0, 0};
const TYPEDESC NumTextTypeDesc{7, 10, 10, 0, ' '};

namespace {

// Constructs an object in an allocator entry; null when the allocator has none.
template <class T, class... A>
T* NewInEntry(ALLOCATOR* allocator, A&&... args) {
  // Nothing here checks that T fits the entry, so the allocator must have been made with an entry
  // size that covers it, as ColumnEntrySize, RowEntrySize and FieldEntrySize do.
  void* entry = allocator ? allocator->AllocEntry() : nullptr;
  if (!entry) return nullptr;
  return ::new (entry) T(std::forward<A>(args)...);
}

// Links a new object before the node and leaves the cursor on it; an object
// that cannot be linked is released again.
template <class T>
bSPOINTER* LinkNew(CHAIN<T>& chain, T* object, bSPOINTER* before, bSPOINTER*& cursor) {
  // Accepting null lets callers pass the result of NewInEntry straight in: running out of entries
  // and failing to link both come back as the end node, and the caller has nothing to free in
  // either case.
  if (!object) return EndNode();
  bSPOINTER* node = chain.InsertBefore(object, before);
  if (node == EndNode()) {
    object->Release();
    return node;
  }
  return cursor = node;
}

void SetBits(uint32_t& flags, uint32_t bits, int on) {
  if (on)
    flags |= bits;
  else
    flags &= ~bits;
}

// The node after `node` in a chain (the end node after the last).
bSPOINTER* After(const bCHAIN& chain, bSPOINTER* node) {
  // The last node is recognised by comparison, as its next is not used to find the end of the
  // chain.
  return node == chain.Last() ? EndNode() : node->next;
}

// The bytes a buffer of a chain value holds (in memory or in its swap slot).
uint32_t BufferBytes(const IOBUFFER* buffer) {
  // savedLength is the field code's own record of a buffer's share of the value. It stays valid
  // while the data is paged out, when the buffer itself has no bytes to measure.
  return buffer->savedLength > 0 ? uint32_t(buffer->savedLength) : 0;
}

// A buffer for up to `want` more bytes of a chain value: a standard buffer of the
// pool, else one of the group chosen by size. The group answers none for sizes
// beyond its largest pool's threshold, so smaller requests are tried then.
IOBUFFER* TakeBuffer(BUFFERPOOL* pool, BUFFERGROUP* group, uint32_t want) {
  // A given pool is the only source, with no fallback to the group. With the group, the request is
  // halved until one is granted: 100000, 50000, 25000 and so on. The buffer may therefore be
  // smaller than asked, and callers loop for the rest.
  if (pool) return pool->GetBuffer(0);
  if (!group) return nullptr;
  for (uint32_t ask = std::min<uint32_t>(want, INT32_MAX); ask > 0; ask /= 2)
    if (IOBUFFER* buffer = group->GetBuffer(int32_t(ask))) return buffer;
  return nullptr;
}

// A node without an object, or whose object is not streamable, counts as id 0.
uint32_t IdOf(bSPOINTER* node) {
  STREAMABLE* s = node->Object() ? node->Object()->GetStreamable() : nullptr;
  return s ? s->m_objectId : 0;
}

}  // namespace

// ---- descriptors -------------------------------------------------------------

void TYPEDESC::Store(unsigned char* out) const {
  // Nine bytes: four words in the machine's own byte order, then the fill. Load undoes the order
  // when the record came from a machine with the other one.
  int16_t words[4] = {type, length, size2, size3};
  std::memcpy(out, words, 8);
  out[8] = fill;
}

TYPEDESC TYPEDESC::Load(const unsigned char* in, int swap) {
  uint16_t words[4];
  std::memcpy(words, in, 8);
  // A word read as 0x0500 becomes 0x0005. The fill is a single byte and needs no swap.
  if (swap)
    for (uint16_t& w : words) w = uint16_t(w << 8 | w >> 8);
  TYPEDESC d;
  d.type = int16_t(words[0]);
  d.length = int16_t(words[1]);
  d.size2 = int16_t(words[2]);
  d.size3 = int16_t(words[3]);
  d.fill = in[8];
  return d;
}

// ---- fields ------------------------------------------------------------------

FIELD::FIELD(TABLE* table) : m_table(table) {}

// Copies the column's marks and value kind once, at creation. A later SetLeftOut, SetFieldMark or
// change of type on the column does not reach fields that already exist.
FIELD::FIELD(COLUMN* column) : m_columnId(column->Id()), m_table(column->Table()) {
  if (column->m_headerFlags & STREAM_ROWS) m_flags |= FIELD_COLUMNMARK;
  if (column->m_headerFlags & STREAM_LEAVEOUT) m_flags |= FIELD_NOTSTREAMED;
  if (column->type.type == TYPE_BLOCK) m_flags |= FIELD_BLOCK;
  if (column->type.type == TYPE_BUFFERS) m_flags |= FIELD_BUFFERCHAIN;
}

FIELD::~FIELD() { ClearValue(0); }

void FIELD::Release() {
  // The memory belongs to the table's field allocator, so a field without a table has nowhere to
  // be returned to.
  if (!m_table) Abend("DEL104", this, sizeof *this);
  ReleaseToAllocator(m_table->FieldAllocator());
}

ALLOCATOR* FIELD::ChunkAllocator() const { return m_table ? m_table->FieldAllocator() : nullptr; }

void FIELD::FreeChunks(CHUNK* from) {
  ALLOCATOR* allocator = ChunkAllocator();
  // next is read before the entry is given back, since the chunk's memory is no longer ours
  // afterwards. An empty list never touches the allocator, which may then be null.
  while (from) {
    CHUNK* next = from->next;
    allocator->Free(from);
    from = next;
  }
}

uint32_t FIELD::ChunkCount() const {
  uint32_t n = 0;
  for (CHUNK* c = m_chunks; c; c = c->next) ++n;
  return n;
}

int32_t FIELD::SetValue(std::string_view value) {
  return SetValue(TEXTSPAN(value.data(), int32_t(value.size())));
}

// Stores by the field's kind and returns the number of bytes kept; fewer than given means that
// memory ran out. A null text with a positive length stores that many zero bytes.
int32_t FIELD::SetValue(const TEXTSPAN& value) {
  uint32_t n = value.length > 0 ? uint32_t(value.length) : 0;
  // With change tracking on, storing the same bytes again must not set FIELD_CHANGED, so an equal
  // value returns before the flag is touched.
  if ((m_flags & FIELD_TRACKCHANGES) && n == m_length && value.text &&
      CompareSpan(std::string_view(value.text, n)) == 0)
    return int32_t(m_length);
  m_flags |= FIELD_CHANGED;
  if (m_flags & FIELD_BUFFERCHAIN) return SetBuffers(value, nullptr);
  if (m_flags & FIELD_BLOCK) return SetBlock(value.text, n);
  return SetPlain(value.text, n);
}

int32_t FIELD::SetPlain(const char* data, uint32_t n) {
  uint32_t first = std::min(n, kFieldInlineBytes);
  if (data)
    std::memmove(m_inline, data, first);
  else
    std::memset(m_inline, 0, first);
  uint32_t stored = first;
  // link is the address of the pointer to the next chunk. Chunks of the old value are reused while
  // they last, new ones are hung on behind them, and at the end link marks where the surplus
  // begins.
  CHUNK** link = &m_chunks;
  ALLOCATOR* allocator = ChunkAllocator();
  while (stored < n) {
    if (!*link) {
      void* entry = allocator ? allocator->AllocEntry() : nullptr;
      // Without an entry the value stays shorter: the bytes placed so far are kept and their
      // number becomes the length.
      if (!entry) break;
      *link = static_cast<CHUNK*>(entry);
      (*link)->next = nullptr;
    }
    uint32_t piece = std::min(n - stored, kFieldChunkBytes);
    if (data)
      std::memmove((*link)->bytes, data + stored, piece);
    else
      std::memset((*link)->bytes, 0, piece);
    stored += piece;
    link = &(*link)->next;
  }
  // Chunks beyond the new value go back to the allocator.
  FreeChunks(*link);
  *link = nullptr;
  m_length = stored;
  return int32_t(stored);
}

// The old block is freed before the new one is filled, so data must not point into it; CopyValue
// hands over a separate copy. If no block can be had, the field is left empty.
int32_t FIELD::SetBlock(const char* data, uint32_t n) {
  VALUEDESC* d = Descriptor();
  // FIELD_POOLBLOCK says that the field owns the block. It has to be set and cleared together with
  // d->block, or a block would be freed twice or never.
  if ((m_flags & FIELD_POOLBLOCK) && d->block) MEMORYPOOL::FreeBlock(d->block);
  d->block = nullptr;
  d->length = 0;
  m_flags &= ~FIELD_POOLBLOCK;
  m_length = 0;
  MEMORYPOOL* pool = m_table ? m_table->Pool() : SpBlock.mainPool;
  // An empty value still asks for 1 byte, so a null block means failure and not a length of 0.
  char* block = pool ? static_cast<char*>(pool->Alloc(n ? n : 1, m_table ? "BLOB" : nullptr)) : nullptr;
  if (!block) return 0;
  if (data)
    std::memcpy(block, data, n);
  else
    std::memset(block, 0, n);
  d->block = block;
  d->length = n;
  m_flags |= FIELD_POOLBLOCK;
  m_length = n;
  return int32_t(n);
}

// Reads from any kind of value and returns how many bytes were copied. That can be less than n: at
// the end of the value, or when SetExternalLength recorded a length with no bytes behind it.
uint32_t FIELD::ReadBytes(uint32_t offset, char* out, uint32_t n) const {
  if (offset >= m_length) return 0;
  n = std::min(n, m_length - offset);
  if (m_flags & FIELD_BUFFERCHAIN) return ReadChainBytes(offset, out, n);
  if (m_flags & FIELD_BLOCK) {
    const VALUEDESC* d = Descriptor();
    if (!d->block) return 0;
    std::memcpy(out, d->block + offset, n);
    return n;
  }
  uint32_t done = 0;
  if (offset < kFieldInlineBytes) {
    uint32_t piece = std::min(n, kFieldInlineBytes - offset);
    std::memcpy(out, m_inline + offset, piece);
    done = piece;
    offset += piece;
  }
  uint32_t chunkStart = kFieldInlineBytes;
  for (const CHUNK* c = m_chunks; c && done < n; c = c->next, chunkStart += kFieldChunkBytes) {
    // Skips chunks that lie wholly before the offset. Once a first piece is taken, offset moves
    // along with the copy, so later chunks are read from their first byte.
    if (offset >= chunkStart + kFieldChunkBytes) continue;
    uint32_t at = offset - chunkStart;
    uint32_t piece = std::min(n - done, kFieldChunkBytes - at);
    std::memcpy(out + done, c->bytes + at, piece);
    done += piece;
    offset += piece;
  }
  return done;
}

int32_t FIELD::GetValue(TEXTSPAN out, int asText) const {
  if (!out.text || out.length <= 0) return 0;
  uint32_t n = ReadBytes(0, out.text, std::min(m_length, uint32_t(out.length)));
  if (!asText) return int32_t(n);
  // Text needs room for its NUL, so a value that fills the target loses its last byte: 5 bytes
  // into a target of 5 give 4 and the NUL, and the result is 4.
  if (n == uint32_t(out.length)) --n;
  out.text[n] = '\0';
  return int32_t(n);
}

std::string FIELD::Value() const {
  std::string value(m_length, '\0');
  // Shrinks to the bytes really read, so a field that has only a length yields an empty string and
  // not a run of zeros.
  value.resize(ReadBytes(0, value.data(), m_length));
  return value;
}

std::string FIELD::Text(uint32_t maximum) const {
  std::string text(std::min(m_length, maximum), '\0');
  text.resize(ReadBytes(0, text.data(), uint32_t(text.size())));
  size_t nul = text.find('\0');
  if (nul != std::string::npos) text.resize(nul);
  return text;
}

// Goes through a plain copy, so the two fields may be of different kinds. The result is this
// field's new length; StoreBound compares it with the other's to notice a short copy.
int32_t FIELD::CopyValue(const FIELD& other) {
  if (&other == this) return int32_t(m_length);
  std::string value = other.Value();
  return SetValue(std::string_view(value));
}

// Frees the storage by the kind the flags name, so the flags must still describe the old value.
// keepLength drops the bytes but leaves the length, as SetExternalLength needs.
void FIELD::ClearValue(int keepLength) {
  if ((m_flags & FIELD_TRACKCHANGES) && m_length > 0) m_flags |= FIELD_CHANGED;
  if (m_flags & FIELD_BUFFERCHAIN) {
    ReleaseChain();
  } else if (m_flags & FIELD_BLOCK) {
    VALUEDESC* d = Descriptor();
    if ((m_flags & FIELD_POOLBLOCK) && d->block) MEMORYPOOL::FreeBlock(d->block);
    d->block = nullptr;
    d->length = 0;
    m_flags &= ~FIELD_POOLBLOCK;
  } else {
    FreeChunks(m_chunks);
    m_chunks = nullptr;
  }
  if (!keepLength) m_length = 0;
  // ReleaseChain has set the descriptor's length to 0; it must match m_length again when the
  // length is kept.
  if (m_flags & FIELD_BUFFERCHAIN) Chain()->value.length = m_length;
}

// ---- buffer-chain values -------------------------------------------------------

BUFFERCHAIN* FIELD::MakeChain() {
  // The chain head is made on first use and lives in an entry of the field allocator, which is why
  // FieldEntrySize also covers BUFFERCHAIN.
  CHAINDESC* d = Chain();
  if (!d) return nullptr;
  if (!d->buffers) {
    ALLOCATOR* allocator = ChunkAllocator();
    void* entry = allocator ? allocator->AllocEntry() : nullptr;
    if (!entry) return nullptr;
    d->buffers = ::new (entry) BUFFERCHAIN();
  }
  return d->buffers;
}

void FIELD::ReleaseChain() {
  CHAINDESC* d = Chain();
  if (!d) return;
  if (BUFFERCHAIN* chain = d->buffers) {
    for (int32_t left = chain->buffers.Count(); left > 0 && !chain->buffers.IsEmpty(); --left)
      if (IOBUFFER* buffer = chain->buffers.RemoveFirst()) buffer->Release();
    // The head was built by placement new, so its destructor is called by hand before the entry
    // goes back. The buffers were released first, because the head is what leads to them.
    chain->~BUFFERCHAIN();
    ChunkAllocator()->Free(chain);
  }
  d->buffers = nullptr;
  d->value.length = 0;
  d->pagedOut = d->pendingPageIn = d->pendingPageOut = 0;
  d->pageInPosition = d->pageOutPosition = nullptr;
}

void FIELD::SetChainLength(uint32_t n) {
  // The length is kept in the field and in the chain descriptor, so chain code changes it through
  // here to keep both equal.
  m_length = n;
  if (CHAINDESC* d = Chain()) d->value.length = n;
}

// Copies a value spread over many small buffers into fewer large ones, and returns 1 only if it
// did. Values with paged-out buffers or pending transfers are left alone, since their bytes are
// not all in memory.
int FIELD::PackBuffers() {
  CHAINDESC* d = Chain();
  if (!d || !d->buffers || d->pagedOut || d->pendingPageIn || d->pendingPageOut) return 0;
  BUFFERGROUP* group = m_table ? m_table->BufferGroup() : nullptr;
  if (!group || group->maxSize <= 0 || m_length == 0) return 0;
  CHAIN<IOBUFFER>& chain = d->buffers->buffers;
  // Worth a copy only when the value takes more than twice the buffers it needs.
  const uint32_t needed = (m_length + uint32_t(group->maxSize) - 1) / uint32_t(group->maxSize);
  const int32_t count = chain.Count();
  // With 10000 bytes and a maxSize of 4096, 3 buffers are needed, so up to 6 are left as they are
  // and 7 are packed.
  if (uint32_t(count) <= 2 * needed) return 0;
  for (bSPOINTER* node = chain.First(); node != EndNode(); node = After(chain, node)) {
    IOBUFFER* buffer = node->As<IOBUFFER>();
    // A buffer with further references is shared with another holder, so replacing it here would
    // add a copy and free nothing.
    if (!buffer || !buffer->HasData() || buffer->RefCount() > 1) return 0;
  }
  // The new buffers are filled first: without memory for all of them the value
  // stays as it was.
  std::vector<IOBUFFER*> packed;
  auto dropPacked = [&packed] {
    for (IOBUFFER* buffer : packed) buffer->Release();
    return 0;
  };
  bSPOINTER* from = chain.First();
  uint32_t fromAt = 0;
  for (uint32_t placed = 0; placed < m_length;) {
    IOBUFFER* buffer = TakeBuffer(nullptr, group, m_length - placed);
    if (!buffer) return dropPacked();
    packed.push_back(buffer);
    const uint32_t room = uint32_t(std::min<size_t>(m_length - placed, buffer->DataSize()));
    char* at = reinterpret_cast<char*>(buffer->Data());
    uint32_t filled = 0;
    // Bounded by the old buffers: each turn uses up one of them or fills the new one.
    while (filled < room && from != EndNode()) {
      IOBUFFER* old = from->As<IOBUFFER>();
      const uint32_t length = BufferBytes(old);
      const uint32_t piece = std::min(room - filled, length - fromAt);
      std::memcpy(at + filled, old->Cursor() + fromAt, piece);
      filled += piece;
      fromAt += piece;
      // Also steps over old buffers with no bytes: their piece is 0, and without this step the
      // loop would stay on them.
      if (fromAt >= length) {
        from = After(chain, from);
        fromAt = 0;
      }
    }
    if (filled == 0) return dropPacked();  // the buffers hold fewer bytes than the value
    // savedLength must be set along with the read state, since BufferBytes and paging go by it;
    // FillBuffers takes the same two steps.
    buffer->StartRead(filled);
    buffer->savedLength = int32_t(filled);
    placed += filled;
  }
  // The new buffers go after the old ones, which then leave; a chain that
  // cannot take them all is left as it was.
  bSPOINTER* lastOld = chain.Last();
  size_t appended = 0;
  while (appended < packed.size() && chain.Append(packed[appended]) != EndNode()) ++appended;
  if (appended < packed.size()) {
    // Only unlinks what was appended. The new buffers are still listed in packed, and dropPacked
    // releases each of them once.
    for (size_t left = appended; left > 0 && chain.Last() != lastOld; --left) chain.RemoveLast();
    return dropPacked();
  }
  // The old buffers are the first count nodes, because the new ones were appended behind them. The
  // paging positions may still name old nodes and are therefore cleared next.
  for (int32_t left = count; left > 0; --left) chain.RemoveFirst()->Release();
  d->pageInPosition = d->pageOutPosition = nullptr;
  return 1;
}

int32_t FIELD::BufferCount() const {
  const CHAINDESC* d = const_cast<FIELD*>(this)->Chain();
  return d && d->buffers ? d->buffers->buffers.Count() : 0;
}

// Fills new buffers from the file, else from data, else with zeros, and returns the bytes placed.
// *result is 0, the file's code, or -1 when a buffer cannot be had or linked. Buffers placed
// before a failure stay in the chain, so the caller must set the length to the returned number.
uint32_t FIELD::FillBuffers(const char* data, uint32_t n, BUFFERPOOL* pool, STREAMDEST* file,
                            int32_t pageOutAfter, int* result) {
  *result = 0;
  if (n == 0) return 0;
  BUFFERCHAIN* chain = MakeChain();
  if (!chain) {
    *result = -1;
    return 0;
  }
  BUFFERGROUP* group = m_table ? m_table->BufferGroup() : nullptr;
  uint32_t placed = 0;
  while (placed < n) {
    IOBUFFER* buffer = TakeBuffer(pool, group, n - placed);
    uint32_t piece = buffer ? uint32_t(std::min<size_t>(n - placed, buffer->DataSize())) : 0;
    // Without a usable buffer the loop could not advance, so both a missing one and one without
    // room end it here.
    if (piece == 0) {
      if (buffer) buffer->Release();
      *result = -1;
      break;
    }
    char* at = reinterpret_cast<char*>(buffer->Data());
    if (file)
      *result = file->ReadRaw(TEXTSPAN(at, int32_t(piece)));
    else if (data)
      std::memcpy(at, data + placed, piece);
    else
      std::memset(at, 0, piece);
    if (*result == 0 && chain->buffers.Append(buffer) == EndNode()) *result = -1;
    if (*result != 0) {
      // A buffer that failed to fill or to link is not in the chain, so nothing else would release
      // it.
      buffer->Release();
      break;
    }
    buffer->StartRead(piece);
    buffer->savedLength = int32_t(piece);
    chain->totalLength += piece;
    placed += piece;
    // Keeps a long read from filling memory. With pageOutAfter 8192 and buffers of 4096 bytes, the
    // first two stay and the third, which brings placed to 12288, is paged out at once. A page-out
    // that fails just leaves the buffer in memory.
    if (file && pageOutAfter >= 0 && placed > uint32_t(pageOutAfter)) PageOutBuffer(buffer);
  }
  return placed;
}

int32_t FIELD::SetBuffers(const TEXTSPAN& value, BUFFERPOOL* pool) {
  if (!IsChainKind()) return 0;
  // The old buffers go first, so value must not point into them.
  ClearValue(0);
  m_flags |= FIELD_CHANGED;
  int result;
  uint32_t n = value.length > 0 ? uint32_t(value.length) : 0;
  SetChainLength(FillBuffers(value.text, n, pool, nullptr, -1, &result));
  return int32_t(m_length);
}

int FIELD::AppendBuffer(IOBUFFER* buffer) {
  if (!buffer || !buffer->HasData() || !IsChainKind()) return 0;
  BUFFERCHAIN* chain = MakeChain();
  if (!chain) return 0;
  // The chain takes a reference of its own, given back if linking fails; the caller keeps its own
  // in either case.
  buffer->AddRef();
  if (chain->buffers.Append(buffer) == EndNode()) {
    buffer->Release();
    return 0;
  }
  // Only the unread part of the buffer joins the value, and its size is fixed now, whatever is
  // read from the buffer later.
  uint32_t n = uint32_t(buffer->Remaining());
  buffer->savedLength = int32_t(n);
  chain->totalLength += n;
  m_flags |= FIELD_CHANGED;
  SetChainLength(m_length + n);
  return 1;
}

uint32_t FIELD::ReadChainBytes(uint32_t offset, char* out, uint32_t n) const {
  const CHAINDESC* d = const_cast<FIELD*>(this)->Chain();
  if (!d || !d->buffers) return 0;
  const bCHAIN& chain = d->buffers->buffers;
  uint32_t start = 0;
  uint32_t done = 0;
  for (bSPOINTER* node = chain.First(); node != EndNode() && done < n; node = After(chain, node)) {
    IOBUFFER* buffer = node->As<IOBUFFER>();
    uint32_t length = BufferBytes(buffer);
    // start is where this buffer begins within the value. With buffers of 100 and 50 bytes,
    // reading 20 from offset 90 takes 10 at 90 in the first and then 10 at 0 in the second.
    if (offset + done < start + length) {
      // The bytes are only in the swap file: whoever reads must bring them back first.
      if (!buffer->HasData()) Abend("PTR102", buffer, sizeof *buffer);
      uint32_t at = offset + done - start;
      uint32_t piece = std::min(n - done, length - at);
      std::memcpy(out + done, buffer->Cursor() + at, piece);
      done += piece;
    }
    start += length;
  }
  return done;
}

void FIELD::SetValueKind(uint32_t kind) {
  // The value has to be freed while the old kind flags still tell how; after that the kind can
  // change. m_inline is zeroed so that the new kind starts without leftovers of the old value.
  ClearValue(0);
  m_flags &= ~(FIELD_BLOCK | FIELD_BUFFERCHAIN | FIELD_POOLBLOCK);
  m_flags |= kind & (FIELD_BLOCK | FIELD_BUFFERCHAIN);
  std::memset(m_inline, 0, sizeof m_inline);
}

// A plain value gets that many zero bytes. A block or chain loses its storage and only records the
// length, so ReadBytes returns 0 until bytes are stored.
void FIELD::SetExternalLength(uint32_t length) {
  if (!(m_flags & (FIELD_BLOCK | FIELD_BUFFERCHAIN))) {
    SetPlain(nullptr, length);
    return;
  }
  ClearValue(1);
  m_length = length;
  Descriptor()->length = length;
}

// Can only shorten: a value shorter than length is refused with 0, while an equal length succeeds.
// Plain and block values are rebuilt from a copy of the bytes kept.
int FIELD::Truncate(uint32_t length) {
  if (m_length < length) return 0;
  if (!IsChainKind()) {
    std::string kept(length, '\0');
    kept.resize(ReadBytes(0, kept.data(), length));
    SetValue(std::string_view(kept));
    return 1;
  }
  CHAINDESC* d = Chain();
  if (BUFFERCHAIN* chain = d->buffers) {
    bCHAIN& buffers = chain->buffers;
    uint32_t start = 0;
    int64_t held = 0;
    int removed = 0;
    for (bSPOINTER* node = buffers.First(); node != EndNode();) {
      // Taken before the node may be removed, as a removed node can no longer lead to the next.
      bSPOINTER* next = After(buffers, node);
      IOBUFFER* buffer = node->As<IOBUFFER>();
      uint32_t bytes = BufferBytes(buffer);
      // With three buffers of 100 bytes and a length of 150, the first stays, the second is cut to
      // 50 and the third is removed.
      if (start >= length) {
        if (!buffer->HasData() && d->pagedOut > 0) --d->pagedOut;
        buffers.Remove(node);
        buffer->Release();
        removed = 1;
      } else if (start + bytes > length) {
        // Cut inside this buffer: a paged-out one reads back fewer bytes of its slot.
        buffer->savedLength = int32_t(length - start);
        buffer->SetRemaining(length - start);
        held += length - start;
      } else {
        held += bytes;
      }
      // Advances by the buffer's size from before the cut, so all the buffers behind it are still
      // found to lie past the new length.
      start += bytes;
      node = next;
    }
    chain->totalLength = held;
    // The paging positions may name a node that has just been removed.
    if (removed) d->pageInPosition = d->pageOutPosition = nullptr;
  }
  m_flags |= FIELD_CHANGED;
  SetChainLength(length);
  return 1;
}

int FIELD::PageOutBuffer(IOBUFFER* buffer) {
  CHAINDESC* d = Chain();
  if (!d || !buffer || !buffer->pool) return 0;
  // A buffer already out counts as done if it has a swap slot; without one its bytes are nowhere,
  // and the answer is 0.
  if (!buffer->HasData()) return buffer->swapSlot.id != 0;
  if (!buffer->pool->PageOut(buffer)) return 0;
  buffer->FreeData();
  // A clone still shares the data: the buffer keeps it (and its slot) for now.
  if (buffer->HasData()) return 0;
  // Counts only buffers whose memory was really given up. PageInBuffer and Truncate count down
  // again, and PackBuffers relies on a count of 0.
  ++d->pagedOut;
  return 1;
}

int FIELD::PageInBuffer(IOBUFFER* buffer) {
  CHAINDESC* d = Chain();
  if (!d || !buffer) return 0;
  if (buffer->HasData()) return 1;
  if (!buffer->pool || !buffer->pool->PageIn(buffer)) {
    // A failed read leaves no half-filled data behind: the bytes stay in the slot.
    if (buffer->pool && buffer->HasData()) buffer->FreeData();
    return 0;
  }
  if (auto* disk = dynamic_cast<DISKBUFFERPOOL*>(buffer->pool)) {
    // The slot is freed only after the bytes are back in memory, and under the pool's paging
    // mutex, since it returns to a place shared by the pool's buffers.
    MSEMLOCK lock(disk->PagingMutex());
    disk->FreeSlot(buffer);
  }
  if (d->pagedOut > 0) --d->pagedOut;
  return 1;
}

// A negative count means all buffers. Those already out are passed over without being counted, and
// the first one that cannot go ends the run.
int32_t FIELD::PageOut(int32_t count) {
  CHAINDESC* d = Chain();
  if (!d || !d->buffers) return 0;
  const bCHAIN& chain = d->buffers->buffers;
  int32_t done = 0;
  for (bSPOINTER* node = chain.First(); node != EndNode() && (count < 0 || done < count);
       node = After(chain, node)) {
    IOBUFFER* buffer = node->As<IOBUFFER>();
    if (!buffer->HasData()) continue;
    if (!PageOutBuffer(buffer)) break;
    ++done;
  }
  return done;
}

int FIELD::PageIn() {
  CHAINDESC* d = Chain();
  if (!d || !d->buffers) return 1;
  const bCHAIN& chain = d->buffers->buffers;
  // Stops at the first buffer that cannot be read; those before it stay in memory, so a later call
  // goes on from there.
  for (bSPOINTER* node = chain.First(); node != EndNode(); node = After(chain, node))
    if (!PageInBuffer(node->As<IOBUFFER>())) return 0;
  return 1;
}

// Returns 0, 9995 without a file, 9991 when a buffer's bytes cannot be brought back, or else the
// file's own code.
int FIELD::WriteRaw(STREAMDEST* file) {
  if (!file) return 9995;
  if (!IsChainKind()) {
    std::string bytes = Value();
    return bytes.empty() ? 0 : file->WriteRaw(TEXTSPAN(bytes.data(), int32_t(bytes.size())));
  }
  CHAINDESC* d = Chain();
  if (!d->buffers) return 0;
  const bCHAIN& chain = d->buffers->buffers;
  // A paged-out buffer is copied from its slot and stays paged out: writing a
  // large value does not bring the whole of it back into memory.
  std::string paged;
  for (bSPOINTER* node = chain.First(); node != EndNode(); node = After(chain, node)) {
    IOBUFFER* buffer = node->As<IOBUFFER>();
    const uint32_t bytes = BufferBytes(buffer);
    char* from = nullptr;
    if (!buffer->HasData() && bytes > 0 && buffer->pool) {
      paged.resize(bytes);
      if (buffer->pool->ReadPaged(buffer, paged.data())) from = paged.data();
    }
    if (!from) {
      // Serves two cases: for a buffer in memory PageInBuffer returns at once, and for one whose
      // slot could not be copied it tries a real page-in.
      if (!PageInBuffer(buffer)) return 9991;
      from = reinterpret_cast<char*>(buffer->Cursor());
    }
    if (bytes == 0) continue;
    int code = file->WriteRaw(TEXTSPAN(from, int32_t(bytes)));
    if (code != 0) return code;
  }
  return 0;
}

// A chain is read straight into its buffers and keeps what arrived before an error. Any other
// value is collected first and stored only when complete, so an error leaves the old one in place.
int FIELD::ReadRaw(STREAMDEST* file, uint32_t length, int32_t pageOutAfter) {
  if (!file) return 9995;
  if (IsChainKind()) {
    ClearValue(0);
    m_flags |= FIELD_CHANGED;
    int result;
    SetChainLength(FillBuffers(nullptr, length, nullptr, file, pageOutAfter, &result));
    if (result != 0) return result;
    return m_length < length ? 9996 : 0;
  }
  // Read in pieces, so that a length that overstates the file takes no more
  // memory than the bytes that are there.
  std::string bytes;
  constexpr uint32_t kPiece = 64 * 1024;
  while (bytes.size() < length) {
    size_t at = bytes.size();
    // With a length of 150000 the pieces are 65536, 65536 and 18928 bytes; an error in the second
    // means that the third is never allocated.
    uint32_t n = std::min<uint32_t>(kPiece, length - uint32_t(at));
    bytes.resize(at + n);
    int code = file->ReadRaw(TEXTSPAN(bytes.data() + at, int32_t(n)));
    if (code != 0) return code;
  }
  return SetValue(std::string_view(bytes)) == int32_t(length) ? 0 : -1;
}

namespace {

// Compares two byte sources piece by piece; `a` and `b` copy bytes from an offset.
template <class ReadA, class ReadB>
int CompareBytes(ReadA readA, uint32_t lengthA, ReadB readB, uint32_t lengthB, uint32_t limit) {
  // Bytes compare as unsigned, and when one side is the beginning of the other the shorter is
  // less: "ab" comes before "abc". With a limit of 2 both are cut to "ab" and are equal.
  uint32_t a = std::min(lengthA, limit);
  uint32_t b = std::min(lengthB, limit);
  uint32_t common = std::min(a, b);
  char bufA[256];
  char bufB[256];
  for (uint32_t at = 0; at < common;) {
    uint32_t piece = std::min<uint32_t>(common - at, sizeof bufA);
    readA(at, bufA, piece);
    readB(at, bufB, piece);
    int c = std::memcmp(bufA, bufB, piece);
    if (c != 0) return c < 0 ? -1 : 1;
    at += piece;
  }
  return a < b ? -1 : a > b ? 1 : 0;
}

}  // namespace

int FIELD::Compare(const FIELD& other, uint32_t maxLength, uint32_t offset,
                   uint32_t otherOffset) const {
  // An offset past the end leaves an empty rest instead of wrapping around, and a maxLength of 0
  // means no limit.
  uint32_t a = m_length > offset ? m_length - offset : 0;
  uint32_t b = other.m_length > otherOffset ? other.m_length - otherOffset : 0;
  uint32_t limit = maxLength ? maxLength : std::max(a, b);
  return CompareBytes([&](uint32_t at, char* out, uint32_t n) { ReadBytes(offset + at, out, n); }, a,
                      [&](uint32_t at, char* out, uint32_t n) {
                        other.ReadBytes(otherOffset + at, out, n);
                      },
                      b, limit);
}

int FIELD::CompareSpan(std::string_view span, uint32_t offset) const {
  uint32_t a = m_length > offset ? m_length - offset : 0;
  uint32_t b = uint32_t(span.size());
  return CompareBytes([&](uint32_t at, char* out, uint32_t n) { ReadBytes(offset + at, out, n); }, a,
                      [&](uint32_t at, char* out, uint32_t n) { std::memcpy(out, span.data() + at, n); },
                      b, std::max(a, b));
}

// ---- columns -----------------------------------------------------------------

COLUMN::COLUMN(TABLE* table, int assignId) : m_table(table) {
  m_headerFlags = STREAM_CLASSTAG;
  // Columns made for reading from a stream pass assignId 0: the counter must not move for an
  // object whose id is stored.
  if (table && assignId) m_objectId = table->NextColumnId();
}

COLUMN::~COLUMN() {
  if (m_default) m_default->Release();
  m_default = nullptr;
}

void COLUMN::Release() {
  if (!m_table) Abend("DEL104", this, sizeof *this);
  ReleaseToAllocator(m_table->ColumnAllocator());
}

void COLUMN::SetTable(TABLE* table) {
  // A column cannot change tables, because its memory belongs to the first table's allocator.
  // Calling again with the same table is allowed, but draws a new id.
  if (m_table && m_table != table) Abend("TBL101", this, sizeof *this);
  m_table = table;
  m_objectId = table->NextColumnId();
}

void COLUMN::SetName(const char* text) {
  // strncpy adds no NUL to a name that fills the space, so the last byte is set separately; longer
  // names are cut.
  std::strncpy(name, text ? text : "", sizeof name - 1);
  name[sizeof name - 1] = '\0';
}

int COLUMN::SetDefault(std::string_view value) {
  // A view without data removes the default, whereas an empty view that has a data pointer sets a
  // default of length 0.
  if (!value.data()) {
    if (m_default) m_default->Release();
    m_default = nullptr;
    return 1;
  }
  if (!m_default) {
    // Built from the column, so the default takes over its value kind; the type must be set before
    // the first default.
    m_default = NewInEntry<FIELD>(m_table ? m_table->FieldAllocator() : nullptr, this);
    if (!m_default) return 0;
  }
  m_default->SetValue(value);
  return 1;
}

void COLUMN::SetLeftOut(int on) {
  SetBits(m_headerFlags, STREAM_LEAVEOUT, on);
}

void COLUMN::SetFieldMark(int on) {
  SetBits(m_headerFlags, STREAM_ROWS, on);
}

// ---- rows --------------------------------------------------------------------

ROW::ROW(TABLE* table, int assignId) : m_table(table) {
  m_headerFlags = STREAM_CLASSTAG;
  if (table && assignId) m_objectId = table->NextRowId();
}

ROW::~ROW() { Clear(); }

void ROW::Release() {
  if (!m_table) Abend("DEL104", this, sizeof *this);
  ReleaseToAllocator(m_table->RowAllocator());
}

void ROW::SetTable(TABLE* table) {
  if (m_table && m_table != table) Abend("TBL101", this, sizeof *this);
  m_table = table;
  m_objectId = table->NextRowId();
}

void ROW::SetDeleted(int on) {
  // Only marks the row. It stays in the chain with its fields until RemoveRow or ReleaseRows takes
  // it out.
  SetBits(m_headerFlags, STREAM_LEAVEOUT, on);
}

bSPOINTER* ROW::AddField(COLUMN* column) {
  if (!column || !m_table) return EndNode();
  // A field finds its column by id in its own table, so one made from another table's column would
  // be read by the wrong type.
  if (column->Table() != m_table) Abend("TBL101", column, sizeof *column);
  return LinkNew(m_fields, NewInEntry<FIELD>(m_table->FieldAllocator(), column), EndNode(),
                 m_fieldCursor);
}

// Tries the cursor's node and the one after it before searching, so going through the fields in
// order costs one step each. The cursor moves to whatever is found, and the first field with the
// id wins.
bSPOINTER* ROW::FindField(uint32_t columnId) {
  bSPOINTER* cursor = m_fieldCursor;
  if (cursor != EndNode()) {
    if (cursor->As<FIELD>()->ColumnId() == columnId) return cursor;
    if (cursor != m_fields.Last() && cursor->next->As<FIELD>()->ColumnId() == columnId)
      return m_fieldCursor = cursor->next;
  }
  MSEMLOCK lock(m_fields.Mutex());
  for (bSPOINTER* node = m_fields.First(); node != EndNode();
       node = node == m_fields.Last() ? EndNode() : node->next) {
    if (node->As<FIELD>()->ColumnId() == columnId) return m_fieldCursor = node;
  }
  return EndNode();
}

// AddField does not look for an existing field; going through here keeps a row from getting two
// for the same column.
FIELD* ROW::FieldFor(COLUMN* column) {
  if (!column) return nullptr;
  if (FIELD* field = Field(column->Id())) return field;
  return AddField(column)->As<FIELD>();
}

int ROW::RemoveField(uint32_t columnId) {
  bSPOINTER* node = FindField(columnId);
  if (node == EndNode()) return 0;
  // FindField has just left the cursor on this very node, so it must be reset before the node
  // goes.
  m_fieldCursor = EndNode();
  FIELD* field = m_fields.Remove(node);
  if (field) field->Release();
  return 1;
}

void ROW::Clear() {
  m_fieldCursor = EndNode();
  while (FIELD* field = m_fields.RemoveFirst()) field->Release();
}

// Fields are matched by column id, not by name, and copying stops at the first id this table does
// not have. The result is the number of fields copied, so the caller can compare it with what it
// expected.
int ROW::CopyFrom(ROW& other) {
  if (&other == this || !m_table) return 0;
  Clear();
  int copied = 0;
  CITERATOR<FIELD> it;
  for (FIELD* from = it.First(&other.m_fields); from; from = it.Next()) {
    COLUMN* column = m_table->Column(from->ColumnId());
    if (!column) {
      // The loop is left before the iterator has run out, so the iteration is ended by hand.
      it.End();
      break;
    }
    FIELD* to = AddField(column)->As<FIELD>();
    if (!to) {
      it.End();
      break;
    }
    to->CopyValue(*from);
    ++copied;
  }
  return copied;
}

// ---- tables ------------------------------------------------------------------

size_t TABLE::ColumnEntrySize() { return std::max<size_t>(384, sizeof(COLUMN)); }
size_t TABLE::RowEntrySize() { return std::max<size_t>(156, sizeof(ROW)); }
// Entries of the field allocator hold three kinds of object: fields, chunks and the heads of
// buffer chains. The size has to cover the largest of them.
size_t TABLE::FieldEntrySize() {
  return std::max({size_t(156), sizeof(FIELD), sizeof(FIELD::CHUNK), sizeof(BUFFERCHAIN)});
}

BUFFERGROUP* TABLE::BufferGroup() const {
  if (m_bufferGroup) return m_bufferGroup;
  return SpBlock.control ? &SpBlock.control->bufferGroup : nullptr;
}

// With share, both tables use the same three allocators, each holding references, so neither
// table's end takes the memory from under the other. lockedAllocators then has no effect, and
// otherwise it concerns only rows and fields.
TABLE::TABLE(MEMORYPOOL* pool, TABLE* share, int lockedAllocators)
    : m_pool(pool ? pool : SpBlock.mainPool) {
  m_headerFlags = 0x140C0000;
  if (share) {
    m_columnAllocator = share->m_columnAllocator;
    m_rowAllocator = share->m_rowAllocator;
    m_fieldAllocator = share->m_fieldAllocator;
  } else {
    m_columnAllocator =
        new (m_pool) ALLOCATOR(MakeTag("COLa"), ColumnEntrySize(), 4096, 0, 0, m_pool);
    int locked = lockedAllocators ? 1 : 0;
    m_rowAllocator =
        new (m_pool) ALLOCATOR(MakeTag("ROWa"), RowEntrySize(), 4096, locked, 0, m_pool);
    m_fieldAllocator =
        new (m_pool) ALLOCATOR(MakeTag("FLDa"), FieldEntrySize(), 4096, locked, 0, m_pool);
  }
  m_columnAllocator->AddRef();
  m_rowAllocator->AddRef();
  m_fieldAllocator->AddRef();
}

TABLE::~TABLE() {
  // Must come before the allocators are released, since rows, columns and fields are returned to
  // them.
  Clear(1);
  m_fieldAllocator->Release();
  m_rowAllocator->Release();
  m_columnAllocator->Release();
}

int TABLE::SetWorkBuffer(int32_t size, char* buffer) {
  // The requested size only grows: after 4096, a request for 100 keeps the larger buffer. With no
  // request at all it becomes 1024.
  if (size > m_workRequested) m_workRequested = size;
  if (m_workRequested <= 0) m_workRequested = 1024;
  if (buffer) {
    if (m_ownsWork && m_work.text) m_pool->Free(m_work.text);
    // A caller's buffer is used but never freed here. If size is not positive, it is taken to be
    // as long as the largest request, so it must really have that much room.
    m_work = TEXTSPAN(buffer, size > 0 ? size : m_workRequested);
    m_ownsWork = 0;
    return 1;
  }
  if (m_work.text && m_work.length >= m_workRequested) return 1;
  if (m_ownsWork && m_work.text) m_pool->Free(m_work.text);
  // Forgets the freed block before allocating, so that a failed Alloc leaves no buffer and not a
  // pointer to freed memory. The old contents are not carried over.
  m_work = TEXTSPAN();
  m_ownsWork = 0;
  char* block = static_cast<char*>(m_pool->Alloc(size_t(m_workRequested), "TBLW"));
  if (!block) return 0;
  m_work = TEXTSPAN(block, m_workRequested);
  m_ownsWork = 1;
  return 1;
}

void TABLE::SetName(const char* text) {
  std::strncpy(m_name, text ? text : "", sizeof m_name - 1);
  m_name[sizeof m_name - 1] = '\0';
}

bSPOINTER* TABLE::AddColumn(int assignId) {
  return LinkNew(m_columns, NewInEntry<COLUMN>(m_columnAllocator, this, assignId), EndNode(),
                 m_columnCursor);
}

// The copy gets its own id, and neither the binding nor the header marks come along.
bSPOINTER* TABLE::AddColumnCopy(const COLUMN& from) {
  bSPOINTER* node = AddColumn(1);
  COLUMN* column = node->As<COLUMN>();
  if (!column) return node;
  std::memcpy(column->name, from.name, sizeof column->name);
  std::memcpy(column->attributes, from.attributes, sizeof column->attributes);
  column->type = from.type;
  column->type2 = from.type2;
  column->type3 = from.type3;
  std::memcpy(column->name2, from.name2, sizeof column->name2);
  std::memcpy(column->name3, from.name3, sizeof column->name3);
  // Done after the types are copied, because the default field takes its value kind from the
  // column's type.
  if (from.m_default) {
    std::string value = from.m_default->Value();
    column->SetDefault(std::string_view(value.data(), value.size()));
  }
  return node;
}

bSPOINTER* TABLE::AddRow(int assignId) {
  return LinkNew(m_rows, NewInEntry<ROW>(m_rowAllocator, this, assignId), EndNode(), m_rowCursor);
}

bSPOINTER* TABLE::InsertRow(bSPOINTER* before) {
  return LinkNew(m_rows, NewInEntry<ROW>(m_rowAllocator, this, 1), before ? before : EndNode(),
                 m_rowCursor);
}

// RowLeaving is called while the row is still linked, and the cursor is dropped before the node
// goes. The row itself is not freed: it passes to the caller, as RemoveRow shows by releasing it.
ROW* TABLE::UnlinkRow(bSPOINTER* node) {
  if (!node || node == EndNode()) return nullptr;
  if (ROW* row = node->As<ROW>()) RowLeaving(row);
  if (m_rowCursor == node) m_rowCursor = EndNode();
  return m_rows.Remove(node);
}

void TABLE::RemoveRow(bSPOINTER* node) {
  if (ROW* row = UnlinkRow(node)) row->Release();
}

template <class T>
bSPOINTER* TABLE::FindById(CHAIN<T>& chain, bSPOINTER*& cursor, uint32_t id) {
  // The same shortcut as in ROW::FindField: the cursor's node, then the next one, then a search of
  // the whole chain under its mutex.
  if (cursor != EndNode()) {
    if (IdOf(cursor) == id) return cursor;
    if (cursor != chain.Last() && IdOf(cursor->next) == id) return cursor = cursor->next;
  }
  MSEMLOCK lock(chain.Mutex());
  for (bSPOINTER* node = chain.First(); node != EndNode();
       node = node == chain.Last() ? EndNode() : node->next) {
    if (IdOf(node) == id) return cursor = node;
  }
  return EndNode();
}

bSPOINTER* TABLE::FindColumn(uint32_t id) { return FindById(m_columns, m_columnCursor, id); }

bSPOINTER* TABLE::FindRow(uint32_t id) { return FindById(m_rows, m_rowCursor, id); }

// Finds the node by the row's address and not its id, and unlike FindRow leaves the cursor where
// it was.
bSPOINTER* TABLE::RowNode(ROW* row) {
  if (!row) return EndNode();
  bSPOINTER* cursor = m_rowCursor;
  if (cursor != EndNode()) {
    if (cursor->Object() == row) return cursor;
    if (cursor != m_rows.Last() && cursor->next->Object() == row) return cursor->next;
  }
  MSEMLOCK lock(m_rows.Mutex());
  for (bSPOINTER* node = m_rows.First(); node != EndNode(); node = After(m_rows, node))
    if (node->Object() == row) return node;
  return EndNode();
}

bSPOINTER* TABLE::FindColumnByName(const char* name) {
  return FindColumnNamed(name, &COLUMN::name);
}

bSPOINTER* TABLE::FindColumnBySecondName(const char* name) {
  return FindColumnNamed(name, &COLUMN::name2);
}

bSPOINTER* TABLE::FindColumnByThirdName(const char* name) {
  return FindColumnNamed(name, &COLUMN::name3);
}

bSPOINTER* TABLE::FindColumnNamed(const char* name, char (COLUMN::*which)[64]) {
  if (!name) return EndNode();
  MSEMLOCK lock(m_columns.Mutex());
  for (bSPOINTER* node = m_columns.First(); node != EndNode(); node = After(m_columns, node)) {
    // Exact and case-sensitive, and the first match wins. The column cursor moves here, so a
    // following FindColumn for the same or the next column needs no search.
    if (std::strcmp(node->As<COLUMN>()->*which, name) == 0) return m_columnCursor = node;
  }
  return EndNode();
}

int TABLE::MapColumns(TABLE* other) {
  int matches = 0;
  MSEMLOCK lock(m_columns.Mutex());
  for (bSPOINTER* node = m_columns.First(); node != EndNode(); node = After(m_columns, node)) {
    COLUMN* column = node->As<COLUMN>();
    COLUMN* match =
        other && other != this ? other->FindColumnByName(column->name)->As<COLUMN>() : nullptr;
    // Written for each column, so matches from an earlier call do not survive. Passing null, or
    // this table itself, clears them all and returns 0.
    column->m_binding.matched = match;
    matches += match != nullptr;
  }
  return matches;
}

void TABLE::ClearBindings() {
  MSEMLOCK lock(m_columns.Mutex());
  for (bSPOINTER* node = m_columns.First(); node != EndNode(); node = After(m_columns, node))
    node->As<COLUMN>()->m_binding = COLUMN::BINDING{};
}

void TABLE::ReleaseRows() {
  m_rowCursor = EndNode();
  // Runs at most as many times as there were rows at the start, so it ends whatever RowLeaving
  // does to the chain.
  for (int32_t left = m_rows.Count(); left > 0 && !m_rows.IsEmpty(); --left) {
    ROW* row = m_rows.FirstObject();
    if (row) RowLeaving(row);
    m_rows.RemoveFirst();
    if (row) row->Release();
  }
}

void TABLE::ReleaseColumns() {
  m_columnCursor = EndNode();
  while (COLUMN* column = m_columns.RemoveFirst()) column->Release();
}

// Rows go before columns, as their fields refer to the columns by id. The requested work size
// survives, so a later SetWorkBuffer(0) allocates the same amount again.
void TABLE::Clear(int freeBuffer) {
  ReleaseRows();
  ReleaseColumns();
  m_lastColumnId = 1023;
  m_lastRowId = 1023;
  if (freeBuffer && m_ownsWork && m_work.text) {
    m_pool->Free(m_work.text);
    m_work = TEXTSPAN();
    m_ownsWork = 0;
  }
}

void TABLE::SetWriteColumns(int on) {
  m_writeColumns = on ? 1 : 0;
  // The header bit tells a reader whether columns follow; ReadBody decides by it, since the stored
  // counts are written either way.
  SetBits(m_headerFlags, STREAM_LEAVEOUT, on);
}

void TABLE::SetWriteRows(int on) {
  m_writeRows = on ? 1 : 0;
  SetBits(m_headerFlags, STREAM_ROWS, on);
}

// ---- stored bodies -------------------------------------------------------------

namespace {

constexpr uint32_t kColumnStoredSize = 384;  // expected length of a column's first sub-block
constexpr uint32_t kRowStoredSize = 156;     // expected length of a row's count sub-block
constexpr uint32_t kOtherOrder = 0x08000000; // the reader swaps words

bool Put(STREAMBUF* buffer, const void* data, size_t n) { return buffer->Write(data, n) == n; }

// A NUL-terminated text of at most size - 1 characters; without a NUL it runs to
// the end of the sub-block.
void GetText(STREAMBUF* buffer, char* out, size_t size) {
  size_t n = 0;
  char c;
  // Reads on to the NUL even when out is full, so that the next item starts in the right place:
  // with size 4, "abcdef" gives "abc" and the rest is skipped.
  while (buffer->Read(&c, 1) == 1 && c != '\0')
    if (n + 1 < size) out[n++] = c;
  out[n] = '\0';
}

bool PutText(STREAMBUF* buffer, const char* text, size_t size) {
  return Put(buffer, text, strnlen(text, size - 1)) && Put(buffer, "", 1);
}

// Integers of types 5 and 6 stored in the other byte order.
void SwapStoredInteger(std::string& bytes, const COLUMN* column) {
  if (!column) return;
  // Only the integer's own bytes are turned round: 01 02 03 04 becomes 04 03 02 01 for TYPE_INT32.
  // Values that are too short are left alone, as are those whose column is unknown.
  size_t n = column->type.type == TYPE_INT16 ? 2 : column->type.type == TYPE_INT32 ? 4 : 0;
  if (n && bytes.size() >= n) std::reverse(bytes.begin(), bytes.begin() + long(n));
}

// Whether another sub-block or object can follow in the current body.
bool MoreFollows(STREAMBUF* buffer) { return buffer->Remaining() > 0 || buffer->IsSpanning(); }

}  // namespace

void FIELD::LoadStored(uint32_t storedFlags, std::string_view bytes) {
  ClearValue();
  // The kind must be known before SetValue so that the bytes land in the right storage.
  // FIELD_POOLBLOCK is kept from the field itself and never taken from the stream, because it
  // states who owns a block in memory.
  m_flags = (m_flags & FIELD_POOLBLOCK) | (storedFlags & FIELD_BLOCK);
  SetValue(bytes);
  uint32_t kept = FIELD_POOLBLOCK | FIELD_BLOCK;
  // The other stored flags come last, replacing the FIELD_CHANGED that SetValue has just set: a
  // loaded field is changed only if it was stored so.
  m_flags = (m_flags & kept) | (storedFlags & kStreamObjectBits & ~(kept | FIELD_BUFFERCHAIN));
}

int FIELD::WriteValue(STREAMBUF* buffer) const {
  STREAMHEADER header{m_flags & kStreamObjectBits, m_columnId, m_length};
  if (!buffer->BeginWrite(header)) return 0;
  bool ok = true;
  char piece[256];
  // Copies through a small buffer with ReadBytes, so even a long value needs no second copy in
  // memory.
  for (uint32_t at = 0; ok && at < m_length; at += sizeof piece) {
    uint32_t n = ReadBytes(at, piece, sizeof piece);
    ok = Put(buffer, piece, n);
  }
  buffer->EndWrite();
  return ok ? 1 : 0;
}

void FIELD::ReadValue(STREAMBUF* buffer, uint32_t storedFlags) {
  std::string bytes(buffer->Remaining(), '\0');
  bytes.resize(buffer->Read(bytes.data(), bytes.size()));
  LoadStored(storedFlags, bytes);
}

uint32_t COLUMN::BodySize(int) {
  // The first sub-block, plus 16 and the value's length for a default: one of 10 bytes gives 410.
  return kColumnStoredSize + (m_default ? 16 + m_default->Length() : 0);
}

int COLUMN::WriteBody(STREAMBUF* buffer) {
  bool ok = buffer->BeginWrite(STREAMHEADER{0, 0, kColumnStoredSize}) != 0;
  if (ok) {
    // Zeroed at first, so any bytes beyond the column's attributes are written as 0.
    unsigned char attributeBlock[14] = {};
    for (int i = 0; i < kAttributes; ++i) attributeBlock[i] = attributes[i] ? 1 : 0;
    unsigned char types[3][TYPEDESC::kStoredSize];
    type.Store(types[0]);
    type2.Store(types[1]);
    type3.Store(types[2]);
    unsigned char hasDefault = m_default ? 1 : 0;
    ok = PutText(buffer, name, sizeof name) && PutText(buffer, name2, sizeof name2) &&
         PutText(buffer, name3, sizeof name3) && Put(buffer, attributeBlock, sizeof attributeBlock) &&
         Put(buffer, types, sizeof types) && Put(buffer, &hasDefault, 1);
    buffer->EndWrite();
  }
  if (ok && m_default) {
    // The default value's sub-block carries the column's id.
    uint32_t saved = m_default->ColumnId();
    // The two ids can differ, because SetTable may give the column a new one after the default was
    // made.
    m_default->SetColumnId(Id());
    ok = m_default->WriteValue(buffer) != 0;
    m_default->SetColumnId(saved);
  }
  // The first error is kept. An error from before this call also makes it answer 0, even if the
  // writing itself went well.
  if (!ok && m_errorCode == 0) m_errorCode = 9994;
  return m_errorCode == 0 ? 1 : 0;
}

int COLUMN::ReadBody(STREAMBUF* buffer) {
  int swap = (buffer->HeaderFlags() & kOtherOrder) != 0;
  STREAMHEADER header;
  buffer->BeginRead(&header);
  GetText(buffer, name, sizeof name);
  GetText(buffer, name2, sizeof name2);
  GetText(buffer, name3, sizeof name3);
  unsigned char attributeBlock[14];
  // A shorter sub-block is accepted: missing attributes take their defaults, missing types become
  // NullTypeDesc, and a missing last byte means no default value.
  if (buffer->Remaining() >= sizeof attributeBlock) {
    buffer->Read(attributeBlock, sizeof attributeBlock);
    for (int i = 0; i < kAttributes; ++i) attributes[i] = attributeBlock[i] ? 1 : 0;
  } else {
    std::memcpy(attributes, kDefaultAttributes, sizeof attributes);
  }
  TYPEDESC* types[3] = {&type, &type2, &type3};
  for (TYPEDESC* t : types) {
    unsigned char stored[TYPEDESC::kStoredSize];
    if (buffer->Remaining() >= sizeof stored) {
      buffer->Read(stored, sizeof stored);
      *t = TYPEDESC::Load(stored, swap);
    } else {
      *t = NullTypeDesc;
    }
  }
  unsigned char hasDefault = 0;
  buffer->Read(&hasDefault, 1);
  buffer->EndRead();

  SetDefault(std::string_view());
  if (hasDefault && MoreFollows(buffer)) {
    STREAMHEADER valueHeader;
    buffer->BeginRead(&valueHeader);
    std::string bytes(buffer->Remaining(), '\0');
    bytes.resize(buffer->Read(bytes.data(), bytes.size()));
    buffer->EndRead();
    // Needs the type read above, which says whether the value is an integer and how wide it is.
    if (swap) SwapStoredInteger(bytes, this);
    // Made here and not through SetDefault, so that LoadStored can also take over the stored
    // flags.
    m_default = NewInEntry<FIELD>(m_table ? m_table->FieldAllocator() : nullptr, this);
    if (m_default)
      m_default->LoadStored(valueHeader.flags, bytes);
    else
      m_errorCode = -1;
  }
  return m_errorCode == 0 ? 1 : 0;
}

uint32_t ROW::BodySize(int forHeader) {
  if (forHeader) return (m_headerFlags & STREAM_OPENSIZE) ? 0 : kRowStoredSize;
  // Room: a safe upper bound of the whole body, so a buffer flushes before it.
  uint32_t size = 16;
  CITERATOR<FIELD> it;
  // Two fields of 10 and 20 bytes give 16 + 22 + 32 = 70. Fields that will not be written are
  // counted too, which only raises the bound.
  for (FIELD* field = it.First(&m_fields); field; field = it.Next()) size += 12 + field->Length();
  return size;
}

int ROW::WriteBody(STREAMBUF* buffer) {
  uint32_t count = 0;
  int refused = 0;
  CITERATOR<FIELD> it;
  for (FIELD* field = it.First(&m_fields); field; field = it.Next()) {
    // This loop and the writing loop below must leave out the same fields, as the stored count
    // tells ReadBody how many sub-blocks follow.
    if (LeavesOut(field)) continue;
    if (field->Flags() & (FIELD_BLOCK | FIELD_BUFFERCHAIN))
      refused = 1;
    else
      ++count;
  }
  bool ok = buffer->BeginWrite(STREAMHEADER{0, 0, kRowStoredSize}) != 0;
  if (ok) {
    ok = buffer->WriteWord(count) != 0;
    buffer->EndWrite();
  }
  for (FIELD* field = it.First(&m_fields); field; field = it.Next()) {
    if (LeavesOut(field) || (field->Flags() & (FIELD_BLOCK | FIELD_BUFFERCHAIN))) continue;
    if (ok) ok = field->WriteValue(buffer) != 0;
  }
  if (!ok && m_errorCode == 0) m_errorCode = 9994;
  // Block and buffer-chain values do not go into a row body. The remaining fields are still
  // written, and the code then reports that something was refused.
  if (refused && m_errorCode == 0) m_errorCode = 9995;
  return m_errorCode == 0 ? 1 : 0;
}

int ROW::KeepsValueOut(uint32_t) const { return 0; }

int ROW::LeavesOut(const FIELD* field) const { return (field->Flags() & FIELD_NOTSTREAMED) != 0; }

int ROW::ReadBody(STREAMBUF* buffer) {
  int swap = (buffer->HeaderFlags() & kOtherOrder) != 0;
  STREAMHEADER header;
  buffer->BeginRead(&header);
  uint32_t count = 0;
  if (!buffer->ReadWord(&count)) count = 0;
  buffer->EndRead();
  Clear();
  // Without a table there is no allocator for fields, so only an empty row can be read.
  if (!m_table) return count == 0 ? 1 : 0;
  for (uint32_t i = 0; i < count; ++i) {
    // The stored count is not trusted further than the data that is there.
    if (!MoreFollows(buffer)) {
      m_errorCode = 9996;
      break;
    }
    STREAMHEADER valueHeader;
    buffer->BeginRead(&valueHeader);
    // Marks the writer never leaves in a row body: taken, the row would not
    // write again (a block is refused, a left-out value silently lost).
    const uint32_t neverWritten = FIELD_BLOCK | FIELD_NOTSTREAMED;
    if ((valueHeader.flags & kStreamInvalid) ||
        ((valueHeader.flags & neverWritten) && !KeepsValueOut(valueHeader.id))) {
      buffer->EndRead();
      m_errorCode = 9996;
      break;
    }
    // Made from the table and not from a column, so a value whose column id is unknown here is
    // still kept and can be written again.
    FIELD* field = NewInEntry<FIELD>(m_table->FieldAllocator(), m_table);
    if (!field) {
      buffer->EndRead();
      m_errorCode = -1;
      break;
    }
    field->SetColumnId(valueHeader.id);
    std::string bytes(buffer->Remaining(), '\0');
    bytes.resize(buffer->Read(bytes.data(), bytes.size()));
    buffer->EndRead();
    // The column's type decides the swap, so the table's columns must be read before its rows.
    if (swap) SwapStoredInteger(bytes, m_table->Column(valueHeader.id));
    field->LoadStored(valueHeader.flags, bytes);
    // LinkNew has already released the field if this fails. The fields read before it stay in the
    // row.
    if (LinkNew(m_fields, field, EndNode(), m_fieldCursor) == EndNode()) {
      m_errorCode = -1;
      break;
    }
  }
  return m_errorCode == 0 ? 1 : 0;
}

uint32_t TABLE::BodySize(int forHeader) {
  if (forHeader && (m_headerFlags & STREAM_OPENSIZE)) return 0;
  return kPinnedBodyMedium;
}

int TABLE::WriteBody(STREAMBUF* buffer) {
  uint32_t columns = 0, rows = 0;
  {
    CITERATOR<COLUMN> it;
    for (COLUMN* c = it.First(&m_columns); c; c = it.Next()) columns += !c->IsLeftOut();
  }
  {
    CITERATOR<ROW> it;
    for (ROW* r = it.First(&m_rows); r; r = it.Next()) rows += !r->IsDeleted();
  }
  bool ok = buffer->BeginWrite(STREAMHEADER{0, 0, kPinnedBodyMedium}) != 0;
  if (ok) {
    // ReadBody takes these items by position: the name, the two last ids, the work size, the
    // column count and the row count. Both sides must change together.
    ok = PutText(buffer, m_name, sizeof m_name) && buffer->WriteWord(uint32_t(m_lastColumnId)) &&
         buffer->WriteWord(uint32_t(m_lastRowId)) && buffer->WriteWord(uint32_t(m_workRequested)) &&
         buffer->WriteWord(columns) && buffer->WriteWord(rows);
    buffer->EndWrite();
  }
  if (ok && m_writeColumns) {
    CITERATOR<COLUMN> it;
    for (COLUMN* c = it.First(&m_columns); c; c = it.Next())
      if (!c->IsLeftOut() && ok) ok = buffer->WriteObject(c) == 1;
  }
  if (ok && m_writeRows) {
    CITERATOR<ROW> it;
    for (ROW* r = it.First(&m_rows); r; r = it.Next())
      if (!r->IsDeleted() && ok) ok = buffer->WriteObject(r) == 1;
  }
  if (!ok && m_errorCode == 0) m_errorCode = 9994;
  return m_errorCode == 0 ? 1 : 0;
}

bSPOINTER* TABLE::AddStoredRow() {
  // Makes the row without drawing an id, since the stored record brings one.
  return LinkNew(m_rows, NewInEntry<ROW>(m_rowAllocator, this, 0), EndNode(), m_rowCursor);
}

template <class T>
bool TABLE::ReadElements(STREAMBUF* buffer, CHAIN<T>& chain, uint32_t count,
                         const std::function<bSPOINTER*()>& make) {
  // The stored count is never trusted beyond the data behind it: reading stops at
  // the first element that is not there or does not read, and that one goes.
  for (uint32_t i = 0; i < count; ++i) {
    STREAMDEST* dest = buffer->Destination();
    // The body may continue past the bytes in the buffer, so the destination is asked as well:
    // after an error, or at its end with nothing left in the buffer, no element can follow.
    if (!MoreFollows(buffer) ||
        (dest && (dest->Result() || (dest->AtEnd() && buffer->Remaining() == 0)))) {
      if (m_errorCode == 0) m_errorCode = 9996;
      return false;
    }
    bSPOINTER* node = make();
    T* element = node->template As<T>();
    if (!element) {
      m_errorCode = -1;
      return false;
    }
    if (buffer->ReadObject(element) != 1) {
      // The element's own code says more than the general 9996, so it is passed on when there is
      // one.
      if (m_errorCode == 0) m_errorCode = element->m_errorCode ? element->m_errorCode : 9996;
      if constexpr (std::is_same_v<T, ROW>) {
        // Rows go through RemoveRow so that RowLeaving is called and the cursor reset; for a
        // column the cursor is reset by hand before the node is removed.
        RemoveRow(node);
      } else {
        if (m_columnCursor == node) m_columnCursor = EndNode();
        if (T* gone = chain.Remove(node)) gone->Release();
      }
      return false;
    }
  }
  return true;
}

int TABLE::ReadBody(STREAMBUF* buffer) {
  uint32_t flags = buffer->HeaderFlags();
  // The record read set the header's columns and rows bits; the table writes
  // what it chose to write all the same (its own columns when the record brought
  // none), so its header goes on saying what its records carry.
  SetBits(m_headerFlags, STREAM_LEAVEOUT, m_writeColumns);
  SetBits(m_headerFlags, STREAM_ROWS, m_writeRows);
  STREAMHEADER header;
  buffer->BeginRead(&header);
  GetText(buffer, m_name, sizeof m_name);
  uint32_t words[5] = {};
  // Words missing from a shorter body count as 0, which means no columns, no rows and no demand on
  // the work buffer.
  for (uint32_t& w : words)
    if (!buffer->ReadWord(&w)) w = 0;
  buffer->EndRead();
  auto [lastColumn, lastRow, workSize, columns, rows] = words;
  // The limit is tested before the cast and the allocation, so a damaged size can neither turn
  // negative nor ask for a huge block.
  if (workSize > kMaxStoredWorkBuffer || !SetWorkBuffer(int32_t(workSize))) {
    m_errorCode = -1;
    return 0;
  }
  bool columnsRead = true;  // rows follow only columns that all read
  // A record without columns leaves the present ones in place, and its rows are then read against
  // them.
  if (flags & STREAM_LEAVEOUT) {
    m_lastColumnId = int32_t(lastColumn);
    ReleaseRows();  // fields of the old columns go with them
    ReleaseColumns();
    columnsRead = ReadElements(buffer, m_columns, columns, [this] {
      return LinkNew(m_columns, NewInEntry<COLUMN>(m_columnAllocator, this, 0), EndNode(),
                     m_columnCursor);
    });
  }
  if ((flags & STREAM_ROWS) && columnsRead) {
    ReleaseRows();
    // The result can be ignored, because a failure has already set m_errorCode, which decides the
    // answer below.
    ReadElements(buffer, m_rows, rows, [this] { return AddStoredRow(); });
    // The rows read bring their own ids; a table whose rows take an id as they
    // are made (a store's objects) must not move the counter on, else it would
    // grow with every read and write of the same table.
    m_lastRowId = int32_t(lastRow);
  }
  return m_errorCode == 0 ? 1 : 0;
}
