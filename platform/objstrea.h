// Object streams: object records of a compact header (3, 6 or 12 bytes with the
// object's flags, id and body length), an optional class tag and extra word, and
// the body the object writes itself. STREAMBUF is the buffer and cursor through
// which records are encoded and decoded, nested to any depth; STREAMDEST is the
// base of record destinations (files) that refill and flush that buffer.
//
// The header is a stored format: little-endian words, forms chosen as below.
#pragma once
#include <cstddef>
#include <cstdint>

#include "platform/baseitem.h"
#include "platform/textspan.h"

class ALLOCATOR;
class FIELD;
class STREAMDEST;

// Header flag bits.
inline constexpr uint32_t kStreamFormMask = 0xC0000000;   // form marker
inline constexpr uint32_t kStreamForm6 = 0x80000000;
inline constexpr uint32_t kStreamForm12 = 0xC0000000;
inline constexpr uint32_t kStreamHasTag = 0x10000000;     // class tag follows the header
inline constexpr uint32_t kStreamSwapped = 0x08000000;    // other byte order; reader swaps
inline constexpr uint32_t kStreamMaySpan = 0x04000000;    // writer's request: body may span records
inline constexpr uint32_t kStreamInvalid = 0x01000000;    // set by the reader on a bad header
inline constexpr uint32_t kStreamOpenLength = 0x00800000; // length still open when written
inline constexpr uint32_t kStreamHasExtra = 0x00400000;   // extra word follows (after the tag)
inline constexpr uint32_t kStreamObjectBits = 0x000FFFFF; // the object's own flag bits

// Expected body lengths a class answers from BodySize to pin its header form, so
// that stored records do not depend on how a compiler lays objects out.
inline constexpr uint32_t kPinnedBodyShort = 32;    // always the 3-byte form
inline constexpr uint32_t kPinnedBodyMedium = 1024; // 6-byte form (any value 256..65535 does)

// A nested record's header for BeginRead / BeginWrite.
struct STREAMHEADER {
  uint32_t flags = 0;
  uint32_t id = 0;
  uint32_t length = 1024;  // expected length on writing; decoded length on reading
};

class STREAMBUF {
 public:
  STREAMBUF() = default;
  ~STREAMBUF();
  STREAMBUF(const STREAMBUF&) = delete;
  STREAMBUF& operator=(const STREAMBUF&) = delete;

  // Buffer from the main pool / from an allocator entry; 1 on success.
  int Alloc(size_t size, const char* label = nullptr);
  int AllocFrom(ALLOCATOR* allocator, size_t size);
  // Give the buffer back (only when owned) and reset every position.
  void Free();
  void FreeTo(ALLOCATOR* allocator);
  // Use outside memory as the buffer (not owned).
  void Attach(void* data, size_t size);
  void Attach(const TEXTSPAN& span) { Attach(span.text, span.length > 0 ? size_t(span.length) : 0); }

  // Cursor at the start with the whole buffer free / with `length` bytes to read.
  void StartWrite();
  void StartRead(size_t length);
  // Cursor at the start, nothing remaining, not active.
  void Reset();
  // Limits what remains from the cursor to n bytes (never past the buffer's end).
  void SetRemaining(size_t n) {
    size_t room = m_size - Used();
    m_remaining = n < room ? n : room;
  }

  // Moves the cursor on by n bytes (at most what remains) without copying: after
  // bytes were written into or sent from the cursor by another call.
  void Skip(size_t n) {
    if (n > m_remaining) n = m_remaining;
    m_cursor += n;
    m_remaining -= n;
  }

  // Copy at most the room (bytes) remaining; return the bytes copied.
  size_t Write(const void* data, size_t n);
  size_t Read(void* destination, size_t n);
  size_t WriteSpan(const TEXTSPAN& span);
  size_t ReadSpan(TEXTSPAN& span);
  // 32-bit words in the writer's order; a read swaps under the current header's
  // swap flag. 1 when the 4 bytes were there.
  int WriteWord(uint32_t value);
  int ReadWord(uint32_t* value);

  // One object record at the cursor. ReadObject answers 0 for a bad header
  // (the rest of the data is consumed, the body read empty), else the body's result.
  int ReadObject(STREAMABLE* object);
  int WriteObject(STREAMABLE* object);

  // A nested record without an object of its own.
  void BeginRead(STREAMHEADER* header);
  void EndRead();
  int BeginWrite(const STREAMHEADER& header);
  void EndWrite();

  // Header size for the flags, id and length in `room` bytes (0 when nothing fits);
  // with a null target only the size is computed. `outFlags` gets the flags with
  // the chosen form's marker bits. The stored length is 0 with kStreamOpenLength.
  static size_t StreamHeaderEncode(uint8_t* target, size_t room, uint32_t flags, uint32_t id,
                                   uint32_t length, uint32_t* outFlags);
  // Decodes a header from `available` bytes; returns the bytes consumed (all of
  // them for a bad header, whose flags are kStreamInvalid, id and length 0).
  static size_t StreamHeaderDecode(const uint8_t* bytes, size_t available, uint32_t* flags,
                                   uint32_t* id, uint32_t* length);

  uint8_t* Start() const { return m_start; }
  size_t Size() const { return m_size; }
  uint8_t* Cursor() const { return m_cursor; }
  size_t Remaining() const { return m_remaining; }
  size_t Used() const { return size_t(m_cursor - m_start); }
  int IsActive() const { return m_active; }
  void SetActive(int active) { m_active = active; }
  STREAMDEST* Destination() const { return m_dest; }
  void SetDestination(STREAMDEST* dest) { m_dest = dest; }
  int IsSpanning() const { return m_spanning; }
  uint32_t HeaderFlags() const { return m_flags; }
  uint32_t HeaderId() const { return m_id; }
  uint32_t HeaderTag() const { return m_tag; }
  uint32_t HeaderExtra() const { return m_extra; }
  uint32_t HeaderLength() const { return m_length; }

 private:
  // Owns a buffer just obtained (from the allocator when one is given).
  int Take(void* memory, size_t size, ALLOCATOR* allocator);
  // Writes the final header over a reserved one; a body too long for the reserved
  // form moves up to make room for a larger form.
  void PatchHeader(uint8_t* at, size_t reserved, uint32_t flags, uint32_t id, uint32_t length);
  // Sends the buffer to the destination and starts it afresh.
  void Flush();

  uint8_t* m_start = nullptr;
  size_t m_size = 0;
  uint8_t* m_cursor = nullptr;
  size_t m_remaining = 0;
  size_t m_allocSize = 0;
  int m_ownsBuffer = 0;
  ALLOCATOR* m_allocator = nullptr;
  int m_active = 0;
  STREAMDEST* m_dest = nullptr;
  uint32_t m_flushes = 0;  // flushes so far; a change since a reservation means one happened
  int m_spanning = 0;
  uint8_t* m_end = nullptr;  // end of data saved by BeginRead
  uint8_t* m_reservedAt = nullptr;
  size_t m_reservedSize = 0;
  uint32_t m_reservedFlags = 0;
  uint32_t m_reservedId = 0;
  // The current header.
  uint32_t m_flags = 0;
  uint32_t m_id = 0;
  uint32_t m_tag = 0;
  uint32_t m_extra = 0;
  uint32_t m_length = 0;
};

// Base of record destinations. The base refuses raw I/O (9995); files override
// the record and raw operations.
class STREAMDEST {
 public:
  STREAMDEST() = default;
  virtual ~STREAMDEST();
  STREAMDEST(const STREAMDEST&) = delete;
  STREAMDEST& operator=(const STREAMDEST&) = delete;

  virtual int Open(const char* name, uint32_t recordSize = 0, int mode = 3);
  virtual int Close();
  virtual int ReadRecord();
  virtual int WriteRecord();
  virtual int Read(TEXTSPAN span);
  virtual int Write(TEXTSPAN span);

  // Name, record size (0 keeps it), mode; with `allocate` the buffer too. 0 when
  // the buffer could not be had.
  int Set(const char* name, uint32_t recordSize, int mode, int allocate);
  // Top-level record I/O and raw transfers.
  int ReadObject(STREAMABLE* object);
  int WriteObject(STREAMABLE* object);
  int ReadRaw(TEXTSPAN span);
  int WriteRaw(TEXTSPAN span);
  // A table field's value as one record: a sub-block with the field's flags and
  // column id holding the value's length, then the bytes inside the record when
  // a plain value fits it, else raw after it (always raw for values held as a
  // block or a buffer chain). A failure of the field becomes the destination's
  // result code; answers the result code. ReadField gives the field the stored
  // column id when it has none; a record that is not such a sub-block is 9996.
  int ReadField(FIELD* field);
  int WriteField(FIELD* field);

  const char* Name() const { return m_name; }
  uint32_t RecordSize() const { return m_recordSize; }
  int Result() const { return m_result; }
  void SetResult(int result) { m_result = result; }
  int Mode() const { return m_mode; }
  int IsOpen() const { return m_open; }
  int AtEnd() const { return m_end; }
  STREAMBUF& Buffer() { return m_buffer; }

 protected:
  // "STR101" when not open; false once a result code is set.
  bool Usable();
  void SetEnd(int end) { m_end = end; }
  void SetExternalBuffer(int external) { m_externalBuffer = external; }

  char m_name[256] = {};
  uint32_t m_recordSize = 4096;
  int m_result = 0;
  int m_mode = 3;
  int m_open = 0;
  int m_end = 0;
  int m_externalBuffer = 0;
  STREAMBUF m_buffer;
};

// A streamable count: its body is one 32-bit word.
class STREAMCOUNT : public STREAMABLE {
  WD_CLASSINFO(STREAMCOUNT, "STREAMCOUNT", "CNTa")
 public:
  STREAMCOUNT() = default;
  explicit STREAMCOUNT(uint32_t value, uint32_t flags = 0, uint32_t id = 0)
      : STREAMABLE(flags, id), count(value) {}

  int ReadBody(STREAMBUF* buffer) override;
  int WriteBody(STREAMBUF* buffer) override;
  uint32_t BodySize(int forHeader) override;

  uint32_t count = 0;
};
