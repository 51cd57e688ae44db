// In-memory tables: a TABLE owns a chain of typed COLUMNs and a chain of ROWs;
// a ROW owns a chain of FIELDs, one per column that has a value in that row.
// Columns, rows and fields live in fixed-size entries of their table's
// allocators. A plain value keeps its first 104 bytes in the field itself and
// the rest in 148-byte chunks from the field allocator; a column may instead
// hold its values as one memory block.
//
// A table has no lock of its own: its chains carry their own mutexes, every
// walk here ends before the call returns, and owners that share a table between
// threads hold their own lock around every use. The column and row cursors are
// remembered positions only (never a held lock); removing a column or row
// through the table keeps them valid.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "platform/allocato.h"
#include "platform/baseitem.h"
#include "platform/chain.h"
#include "platform/memorypo.h"
#include "platform/objstrea.h"
#include "platform/textspan.h"

class TABLE;
class COLUMN;
class ROW;
class FIELD;
class IOBUFFER;
class BUFFERPOOL;
class BUFFERGROUP;
class BUFFERCHAIN;
class STREAMDEST;

// Value type of a column: type code, length, two further sizes and a fill byte.
// Stored as 9 bytes: four 16-bit words, then the fill byte.
struct TYPEDESC {
  int16_t type = 2;
  int16_t length = 0;
  int16_t size2 = 0;
  int16_t size3 = 0;
  uint8_t fill = 0;

  static constexpr size_t kStoredSize = 9;
  void Store(unsigned char* out) const;
  // Reads a stored descriptor; `swap` reverses the byte order of the four words.
  static TYPEDESC Load(const unsigned char* in, int swap);
  bool operator==(const TYPEDESC&) const = default;
};

// Type codes the table operations interpret.
enum : int16_t {
  TYPE_BYTES = 2,       // plain bytes (the default of a new column)
  TYPE_FIXEDTEXT = 3,   // fixed-length text padded with the fill character
  TYPE_TEXT = 4,        // NUL-terminated text
  TYPE_INT16 = 5,       // swapped when read in the other byte order
  TYPE_INT32 = 6,       // swapped when read in the other byte order
  TYPE_NUMTEXT = 7,     // numeric text
  TYPE_DOUBLE = 8,
  TYPE_BLOCK = 48,      // value held as one memory block
  TYPE_BUFFERS = 49,    // value held as a chain of I/O buffers
};

// The four shared descriptors.
extern const TYPEDESC NullTypeDesc;       // {0,0,0,0,0}
extern const TYPEDESC FixedTextTypeDesc;  // {3,63,0,0,' '}
extern const TYPEDESC TextTypeDesc;       // {4,0,0,0,0}
extern const TYPEDESC NumTextTypeDesc;    // {7,10,10,0,' '}

// Results of value conversions and of the bound-value transfers: the worst of
// the values concerned.
enum : int {
  CONVERT_FAILED = 0,  // the value is not of the form the type needs, or has no room
  CONVERT_CUT = 1,     // converted, but cut to the room there was
  CONVERT_DONE = 2,
};

// Converts a value of type `from` into `out` as type `to`; *outLength gets the
// bytes written (a text without its NUL). Integers (5, 6) and floating numbers (8)
// are held binary in the machine's order and need their whole size; texts (3
// fixed and padded with the fill byte, 4 NUL-terminated, 7 numeric) become
// numbers only when the whole text is one decimal number, and numbers become
// decimal text. Other types are bytes taken as they are. A fixed text is written
// to its length (the room when 0) padded with its fill byte.
using VALUECONVERTER = int (*)(std::string_view value, const TYPEDESC& from, TEXTSPAN out,
                               const TYPEDESC& to, int32_t* outLength);
int ConvertValue(std::string_view value, const TYPEDESC& from, TEXTSPAN out, const TYPEDESC& to,
                 int32_t* outLength);

// Answered by FIELD::CompareTyped when a value cannot be compared as the type.
inline constexpr int kCompareFailed = -2;

// Flag bits of a FIELD.
enum : uint32_t {
  FIELD_POOLBLOCK = 0x00000001,   // the value block came from a pool and is freed on clear
  FIELD_CHANGED = 0x00002000,
  FIELD_TRACKCHANGES = 0x00004000,
  FIELD_BUFFERCHAIN = 0x00008000, // value held as an I/O buffer chain
  FIELD_BLOCK = 0x00010000,       // value held as one memory block
  FIELD_COLUMNMARK = 0x00020000,  // copied from the column's stream flag 0x00040000
  FIELD_NOTSTREAMED = 0x00080000, // left out of row bodies
};

// Stream flags of tables, columns and rows.
enum : uint32_t {
  STREAM_CLASSTAG = 0x10000000,
  STREAM_OPENSIZE = 0x04000000,
  STREAM_LEAVEOUT = 0x00080000,   // column or row: left out; table: columns included
  STREAM_ROWS = 0x00040000,       // table: rows included; column: mark copied to its fields
};

// Value capacities: bytes held in the field itself, and per overflow chunk.
inline constexpr uint32_t kFieldInlineBytes = 104;
inline constexpr uint32_t kFieldChunkBytes = 148;

// Descriptor of a value held outside the field (block and buffer-chain kinds).
struct VALUEDESC {
  char* block;        // block kind: the value's memory block
  uint32_t length;    // bytes in the block, or the total of the buffers
  uint32_t reserved[2];
  uint32_t saved;     // the bytes are written to disk
  uint32_t external;  // the bytes are only on disk
};

// Descriptor of a value held as a chain of I/O buffers: the value descriptor,
// then the buffers and the paging bookkeeping of the disk store. A buffer's
// bytes are its unread part (savedLength bytes from its cursor); a buffer that
// is paged out has no data and keeps its swap slot.
struct CHAINDESC {
  VALUEDESC value;
  BUFFERCHAIN* buffers;        // in value order; null while the value has none
  int32_t pagedOut;            // buffers whose bytes are only in a swap file
  int32_t pendingPageIn;       // buffers still to bring back (-1 all)
  int32_t pendingPageOut;      // buffers still to page out (-1 all)
  bSPOINTER* pageInPosition;   // node after which the next page-in goes on (null: the first)
  bSPOINTER* pageOutPosition;  // the same for page-outs
};
static_assert(sizeof(CHAINDESC) <= kFieldInlineBytes);

class FIELD : public STORABLE, public BLOCKED {
  WD_CLASSINFO(FIELD, "FIELD", "FLDa")
 public:
  FIELD() = default;
  // Bound to a table only (no column).
  explicit FIELD(TABLE* table);
  // Bound to a column: its table, id, stream properties and value kind.
  explicit FIELD(COLUMN* column);
  ~FIELD() override;

  // Back to the table's field allocator; a field without a table is "DEL104".
  void Release() override;

  // Stores the value (bytes copied when the span has a pointer, else zeros).
  // With change tracking an equal value is left alone. Returns the stored length,
  // which is short when memory ran out (0 for a block that could not be had).
  // A buffer-chain value is stored with SetBuffers.
  int32_t SetValue(const TEXTSPAN& value);
  int32_t SetValue(std::string_view value);
  // Buffer-chain kind: replaces the value with buffers from the pool (or, without
  // one, the table's buffer group), each filled to its capacity (zeros when the
  // span has no pointer). Returns the bytes stored, short when buffers ran out.
  int32_t SetBuffers(const TEXTSPAN& value, BUFFERPOOL* pool = nullptr);
  // Buffer-chain kind: the buffer's unread bytes become the next part of the
  // value; the chain takes a reference of its own. 0 for another kind.
  int AppendBuffer(IOBUFFER* buffer);
  // The chain descriptor of a buffer-chain value, else null.
  CHAINDESC* Chain() { return IsChainKind() ? reinterpret_cast<CHAINDESC*>(m_inline) : nullptr; }
  int IsChainKind() const { return (m_flags & FIELD_BUFFERCHAIN) != 0; }
  // Buffers of a buffer-chain value (0 for another kind).
  int32_t BufferCount() const;
  // Changes the value kind (0 plain, FIELD_BLOCK or FIELD_BUFFERCHAIN); the
  // value is dropped.
  void SetValueKind(uint32_t kind);
  // Frees the bytes held in memory and records `length` bytes held elsewhere
  // (the disk store loads them later). The saved and External marks stay.
  void SetExternalLength(uint32_t length);
  // Cuts the value to `length` bytes: a chain in the buffer where the length is
  // reached, later buffers released. 0 when the value is shorter.
  int Truncate(uint32_t length);

  // Paging of a buffer-chain value through the buffers' pools (the callers keep
  // readers of the chain away meanwhile). PageOutBuffer: 1 when the buffer's
  // bytes are now only in the swap file (a buffer that a clone still shares is
  // written but keeps its data). PageInBuffer: 1 when the buffer holds its bytes;
  // a buffer brought back gives its swap slot up.
  int PageOutBuffer(IOBUFFER* buffer);
  int PageInBuffer(IOBUFFER* buffer);
  // Pages out up to `count` buffers held in memory, from the first (-1 all);
  // answers how many went out.
  int32_t PageOut(int32_t count = -1);
  // Brings every paged-out buffer back; 1 when all bytes are in memory.
  int PageIn();
  // Copies a buffer-chain value held in many part-filled buffers into as few
  // full ones as the buffer group gives, and lets the old ones go: 1 when it
  // did. Only a chain that no one else holds a buffer of is packed (every buffer
  // holds its bytes, none is cloned, none is on its way to or from the swap
  // files); nothing changes when buffers run out. The caller keeps the chain's
  // readers away meanwhile.
  int PackBuffers();

  // The value's bytes raw to a file of their own (a buffer-chain or block value
  // never goes inside a row body). 0, 9991 when a paged-out buffer could not be
  // brought back, or the file's result code.
  int WriteRaw(STREAMDEST* file);
  // Reads `length` raw bytes from the file as the value. A buffer-chain value
  // pages out, as they are read, the buffers that end beyond `pageOutAfter`
  // bytes (negative: none). 0, -1 when memory ran out, 9996 when the file ended
  // early, or the file's result code.
  int ReadRaw(STREAMDEST* file, uint32_t length, int32_t pageOutAfter = -1);

  // Copies at most out.length bytes; asText writes a NUL after them (on the last
  // byte when the span is full). Returns the value bytes left in out. A paged-out
  // buffer of a buffer-chain value is "PTR102": bring the buffers back first.
  int32_t GetValue(TEXTSPAN out, int asText) const;
  // The whole value.
  std::string Value() const;
  // The value as text of at most `maximum` bytes (cut at the first NUL).
  std::string Text(uint32_t maximum = 255) const;
  // Copies `n` value bytes from `offset` into `out`; returns how many there were
  // ("PTR102" for a paged-out buffer in that range).
  uint32_t ReadBytes(uint32_t offset, char* out, uint32_t n) const;
  // Copies another field's value; returns the stored length.
  int32_t CopyValue(const FIELD& other);
  // Frees chunks or an owned block; resets the length unless keepLength.
  void ClearValue(int keepLength = 0);

  // Byte order of memcmp from the offsets over at most maxLength bytes (0: the
  // longer of the two); a side that ends first is less. -1, 0 or 1.
  int Compare(const FIELD& other, uint32_t maxLength = 0, uint32_t offset = 0,
              uint32_t otherOffset = 0) const;
  int CompareSpan(std::string_view span, uint32_t offset = 0) const;
  // Compares as a type: integer types (5, 6) and the floating type (8) as numbers
  // (a text value must be one decimal number of at most 16 characters), any other
  // type as digit strings of 1 to 16 digits right-aligned with '0'. `type` and
  // `otherType` are the stored types of the two values. -1, 0, 1, or
  // kCompareFailed when a value is not of that form.
  int CompareTyped(const FIELD& other, int16_t type, int16_t otherType, int16_t compareType) const;
  // Operators of Matches.
  enum : int {
    MATCH_EQUAL, MATCH_EQUALLENGTH, MATCH_NOTEQUAL, MATCH_LESS, MATCH_GREATER,
    MATCH_LESSEQUAL, MATCH_GREATEREQUAL, MATCH_LIKE, MATCH_NOTLIKE,
  };
  // 1 when this value stands in that relation to the other: numeric columns (5
  // to 8) compare typed, others byte by byte; equal with equal length also wants
  // the same stored length. Like: the other value's text begins this value's
  // text, or, when it starts with '%', the rest of it ends this value's text.
  // 0 when not; -1 for an unknown operator or values that cannot be compared.
  int Matches(const FIELD& other, int op) const;
  // The column type of the value ({2,...} without a column).
  TYPEDESC Type() const;
  // The value converted to `to` through the column's bound conversion (else
  // ConvertValue); a CONVERT_ result.
  int ConvertTo(TEXTSPAN out, const TYPEDESC& to, int32_t* outLength) const;

  uint32_t Flags() const { return m_flags; }
  void SetFlags(uint32_t set) { m_flags |= set; }
  void ClearFlags(uint32_t clear) { m_flags &= ~clear; }
  uint32_t ColumnId() const { return m_columnId; }
  void SetColumnId(uint32_t id) { m_columnId = id; }
  TABLE* Table() const { return m_table; }
  uint32_t Length() const { return m_length; }
  int IsBlockKind() const { return (m_flags & FIELD_BLOCK) != 0; }
  // Block and buffer-chain kinds: the descriptor at the start of the value area.
  VALUEDESC* Descriptor() { return reinterpret_cast<VALUEDESC*>(m_inline); }
  const VALUEDESC* Descriptor() const { return reinterpret_cast<const VALUEDESC*>(m_inline); }
  // Overflow chunks in use (plain kind).
  uint32_t ChunkCount() const;

  // A value read from a stored body: the kind comes from the stored flags (a
  // buffer chain is taken as plain bytes), the other stored flag bits are kept
  // after the value is set; the field's own block-owned bit stays its own.
  void LoadStored(uint32_t storedFlags, std::string_view bytes);
  // Writes the value inside a sub-block whose header carries the flags, the
  // column id and the length. 0 when the buffer had no room for all of it.
  int WriteValue(STREAMBUF* buffer) const;
  // Reads the value from the rest of the current sub-block.
  void ReadValue(STREAMBUF* buffer, uint32_t storedFlags);

 private:
  struct CHUNK {
    CHUNK* next;
    void* spare;
    char bytes[kFieldChunkBytes];
  };
  friend class TABLE;

  ALLOCATOR* ChunkAllocator() const;
  void FreeChunks(CHUNK* from);
  int32_t SetPlain(const char* data, uint32_t n);
  int32_t SetBlock(const char* data, uint32_t n);
  // Buffer-chain kind: the chain, made when missing (null without memory).
  BUFFERCHAIN* MakeChain();
  // Releases every buffer and the chain; the paging bookkeeping restarts.
  void ReleaseChain();
  // Appends `n` bytes in new buffers: copied from `data`, read raw from `file`
  // (paging out the buffers that end beyond `pageOutAfter`), or zeros. Answers
  // the bytes placed; *result gets -1 when buffers ran out or the file's code.
  uint32_t FillBuffers(const char* data, uint32_t n, BUFFERPOOL* pool, STREAMDEST* file,
                       int32_t pageOutAfter, int* result);
  uint32_t ReadChainBytes(uint32_t offset, char* out, uint32_t n) const;
  void SetChainLength(uint32_t n);

  uint32_t m_flags = 0;
  uint32_t m_columnId = 0;
  TABLE* m_table = nullptr;
  CHUNK* m_chunks = nullptr;
  uint32_t m_length = 0;
  alignas(8) char m_inline[kFieldInlineBytes] = {};
};

class COLUMN : public STORABLE, public STREAMABLE, public BLOCKED {
  WD_CLASSINFO(COLUMN, "COLUMN", "COLa")
 public:
  // An empty column of the table (type {2,0,0,0,0}); with assignId it takes the
  // table's next column id.
  explicit COLUMN(TABLE* table = nullptr, int assignId = 0);
  ~COLUMN() override;

  // Back to the table's column allocator.
  void Release() override;
  // Binds the column to the table with the table's next id; "TBL101" when it
  // belongs to another table.
  void SetTable(TABLE* table);

  uint32_t Id() const { return m_objectId; }
  TABLE* Table() const { return m_table; }
  void SetName(const char* name);
  // Sets the default value (an empty span with a null pointer removes it). 1, or 0
  // when no field could be had.
  int SetDefault(std::string_view value);
  FIELD* Default() const { return m_default; }
  // Stream properties: left out of table and row bodies; mark copied to fields.
  int IsLeftOut() const { return (m_headerFlags & STREAM_LEAVEOUT) != 0; }
  void SetLeftOut(int on);
  void SetFieldMark(int on);

  // Binds the column to a host variable for ROW::FetchBound and StoreBound: the
  // target's memory, an optional length indicator, the host type, a conversion
  // (ConvertValue when null) and the indicator value that marks an empty value.
  // A target without memory removes the binding. Bindings are never streamed.
  void Bind(TEXTSPAN target, int32_t* lengthIndicator, const TYPEDESC& hostType,
            VALUECONVERTER conversion = nullptr, int32_t emptyIndicator = -1);
  int IsBound() const { return m_binding.target.text != nullptr && m_binding.target.length > 0; }
  struct BINDING {
    TEXTSPAN target;
    int32_t* lengthIndicator = nullptr;
    int32_t emptyIndicator = -1;
    VALUECONVERTER conversion = nullptr;
    TYPEDESC hostType;
    COLUMN* matched = nullptr;
  };
  const BINDING& Binding() const { return m_binding; }

  int ReadBody(STREAMBUF* buffer) override;
  int WriteBody(STREAMBUF* buffer) override;
  uint32_t BodySize(int forHeader) override;

  static constexpr int kAttributes = 12;
  static constexpr int32_t kDefaultAttributes[kAttributes] = {0, 1, 0, 1, 0, 1, 0, 0, 0, 0, 1, 0};
  char name[64] = {};
  int32_t attributes[kAttributes] = {0, 1, 0, 1, 0, 1, 0, 0, 0, 0, 1, 0};
  TYPEDESC type;
  char name2[64] = {};
  char name3[64] = {};
  TYPEDESC type2;
  TYPEDESC type3;

 private:
  friend class TABLE;
  TABLE* m_table = nullptr;
  FIELD* m_default = nullptr;
  BINDING m_binding;
};

class ROW : public STORABLE, public STREAMABLE, public BLOCKED {
  WD_CLASSINFO(ROW, "ROW", "ROWa")
 public:
  explicit ROW(TABLE* table = nullptr, int assignId = 0);
  ~ROW() override;

  // Back to the table's row allocator.
  void Release() override;
  void SetTable(TABLE* table);

  uint32_t Id() const { return m_objectId; }
  TABLE* Table() const { return m_table; }
  // A new field bound to the column, appended; its chain node (the end node when
  // no field could be had).
  bSPOINTER* AddField(COLUMN* column);
  // The chain node of the field of that column (the end node when none).
  bSPOINTER* FindField(uint32_t columnId);
  FIELD* Field(uint32_t columnId) { return FindField(columnId)->As<FIELD>(); }
  // The field of the column, added when missing (null when none could be had).
  FIELD* FieldFor(COLUMN* column);
  // Unlinks and releases that field; 1 when there was one.
  int RemoveField(uint32_t columnId);
  void Clear();
  // Clear, then a copy of every field whose column exists in this row's table
  // (stops at the first missing column). Returns the fields copied.
  int CopyFrom(ROW& other);

  // For every bound column of the table: the row's value converted into the
  // bound target and its length into the indicator; a missing or empty value
  // (with useDefaults the column's default first) gives the host type's empty
  // value and the empty indicator. A conversion that fails does the same.
  // CONVERT_FAILED when a conversion failed, CONVERT_CUT when a value was cut,
  // else CONVERT_DONE.
  int FetchBound(int useDefaults = 0);
  // For every bound column: the target converted into the row's field. The host
  // value is measured by its type: a NUL-terminated text up to its NUL, a fixed
  // text without its trailing fill bytes, numbers by their size, bytes by the
  // length indicator (else the whole target). An empty value (the empty
  // indicator, or nothing measured) removes the field, or with useDefaults sets
  // the column's default. Values longer than the table's work buffer are cut.
  // Results as FetchBound.
  int StoreBound(int useDefaults = 0);

  int IsDeleted() const { return (m_headerFlags & STREAM_LEAVEOUT) != 0; }
  void SetDeleted(int on);
  CHAIN<FIELD>& Fields() { return m_fields; }

  // Row body: the count of streamed fields, then each field's value. Values held
  // as a block or a buffer chain are never written inside a row body: their
  // owners keep them out (FIELD_NOTSTREAMED) and write them to a file of their
  // own (FIELD::WriteRaw); one met here is left out and the write fails (error 9995).
  // So a stored value marked as a block or as left out is damage: reading refuses
  // the record (error 9996) unless the row keeps that column's value out itself,
  // and whatever reads writes again.

  int ReadBody(STREAMBUF* buffer) override;
  int WriteBody(STREAMBUF* buffer) override;
  uint32_t BodySize(int forHeader) override;

 protected:
  // 1 when the row's owner keeps the value of that column out of the row body and
  // sets its form after reading (a stored block or left-out mark is then taken).
  virtual int KeepsValueOut(uint32_t columnId) const;
  // 1 when the row body being written leaves the field out: a field marked so,
  // or one the row keeps out of this write.
  virtual int LeavesOut(const FIELD* field) const;

 private:
  CHAIN<FIELD> m_fields{1, 0};
  bSPOINTER* m_fieldCursor = EndNode();
  TABLE* m_table = nullptr;
};

class TABLE : public STORABLE, public STREAMABLE {
  WD_CLASSINFO(TABLE, "TABLE", "TBLa")
 public:
  // An empty table whose allocators take their blocks from the pool (the main
  // pool when none). With `share`, the column, row and field allocators of that
  // table are used instead of new ones.
  // With lockedAllocators the new row and field allocators have mutexes, for tables
  // whose rows and fields are made and freed on several threads.
  explicit TABLE(MEMORYPOOL* pool = nullptr, TABLE* share = nullptr, int lockedAllocators = 0);
  ~TABLE() override;

  // Work buffer: the requested size only grows (0 when unset means 1024). A given
  // buffer replaces the current one and is not owned. 1, or 0 without memory.
  int SetWorkBuffer(int32_t size, char* buffer = nullptr);
  char* WorkBuffer() const { return m_work.text; }
  int32_t WorkBufferSize() const { return m_work.length; }

  virtual bSPOINTER* AddColumn(int assignId = 1);
  virtual bSPOINTER* AddColumnCopy(const COLUMN& column);
  virtual bSPOINTER* AddRow(int assignId = 1);
  // A new row with a new id before the node (at the end for the end node).
  virtual bSPOINTER* InsertRow(bSPOINTER* before);
  // Unlinks the row's node and releases the row.
  void RemoveRow(bSPOINTER* node);
  // Unlinks a row node without releasing the row (cursor kept valid).
  ROW* UnlinkRow(bSPOINTER* node);

  uint32_t NextColumnId() { return uint32_t(++m_lastColumnId); }
  uint32_t NextRowId() { return uint32_t(++m_lastRowId); }
  int32_t LastColumnId() const { return m_lastColumnId; }
  int32_t LastRowId() const { return m_lastRowId; }

  // The node of the column or row with the id (the end node when none).
  bSPOINTER* FindColumn(uint32_t id);
  bSPOINTER* FindColumnByName(const char* name);
  // By the column's second or third name (exact, case-sensitive), as by its name.
  bSPOINTER* FindColumnBySecondName(const char* name);
  bSPOINTER* FindColumnByThirdName(const char* name);
  // Matches each column with the column of the same name in the other table
  // (remembered in its binding, none when there is no such column); answers the
  // number of columns matched.
  int MapColumns(TABLE* other);
  // Removes every column's binding and match.
  void ClearBindings();
  bSPOINTER* FindRow(uint32_t id);
  COLUMN* Column(uint32_t id) { return FindColumn(id)->As<COLUMN>(); }

  // Releases every column and row and restarts ids at 1024.
  void Clear(int freeBuffer = 0);
  // Writing of columns and rows in the table body (stream flags mirror them).
  void SetWriteColumns(int on);
  void SetWriteRows(int on);
  int WriteColumns() const { return m_writeColumns; }
  int WriteRows() const { return m_writeRows; }

  void SetName(const char* name);
  const char* Name() const { return m_name; }
  CHAIN<COLUMN>& Columns() { return m_columns; }
  CHAIN<ROW>& Rows() { return m_rows; }
  MEMORYPOOL* Pool() const { return m_pool; }
  // Where buffer-chain values take their buffers: the platform's group unless
  // another was set.
  BUFFERGROUP* BufferGroup() const;
  void SetBufferGroup(BUFFERGROUP* group) { m_bufferGroup = group; }
  ALLOCATOR* ColumnAllocator() const { return m_columnAllocator; }
  ALLOCATOR* RowAllocator() const { return m_rowAllocator; }
  ALLOCATOR* FieldAllocator() const { return m_fieldAllocator; }
  bSPOINTER* RowCursor() const { return m_rowCursor; }
  // The row's node in the row chain (the end node when it is not there): the
  // cursor or the node after it, else a walk. Owners that remember each row's
  // node answer it directly.
  virtual bSPOINTER* RowNode(ROW* row);
  void SetRowCursor(bSPOINTER* node) { m_rowCursor = node ? node : EndNode(); }

  // Allocator entry sizes: the stored sizes, widened to the objects on this build.
  static size_t ColumnEntrySize();
  static size_t RowEntrySize();
  static size_t FieldEntrySize();

  // Table body: name, last ids, work-buffer size and counts, then the columns
  // and rows not left out, each as a whole object.

  int ReadBody(STREAMBUF* buffer) override;
  int WriteBody(STREAMBUF* buffer) override;
  uint32_t BodySize(int forHeader) override;

  // Largest work buffer a stored table may ask for.
  static constexpr uint32_t kMaxStoredWorkBuffer = 16u << 20;

 protected:
  // Told before a row leaves the row chain (unlinked or released), while the row
  // is still whole; owners that keep their own lists of rows drop it there.
  virtual void RowLeaving(ROW* row) { (void)row; }
  // Cursor fast path: the node after the cursor when its object has the id.
  template <class T>
  bSPOINTER* FindById(CHAIN<T>& chain, bSPOINTER*& cursor, uint32_t id);
  void ReleaseRows();
  void ReleaseColumns();
  bSPOINTER* FindColumnNamed(const char* name, char (COLUMN::*which)[64]);
  // Appends a new row for a stored row to read into (the end node when none can
  // be had). Tables whose rows are objects of their own kind make them here.
  virtual bSPOINTER* AddStoredRow();
  // Reads up to `count` stored columns or rows, each appended by `make`; false
  // when one was not there or did not read (the error is recorded).
  template <class T>
  bool ReadElements(STREAMBUF* buffer, CHAIN<T>& chain, uint32_t count,
                    const std::function<bSPOINTER*()>& make);

 private:
  CHAIN<COLUMN> m_columns{1, 0};
  CHAIN<ROW> m_rows{1, 0};
  bSPOINTER* m_columnCursor = EndNode();
  bSPOINTER* m_rowCursor = EndNode();
  char m_name[64] = {};
  int32_t m_lastColumnId = 1023;
  int32_t m_lastRowId = 1023;
  int32_t m_workRequested = 0;
  TEXTSPAN m_work;
  int m_ownsWork = 0;
  int32_t m_writeColumns = 1;
  int32_t m_writeRows = 1;
  MEMORYPOOL* m_pool = nullptr;
  BUFFERGROUP* m_bufferGroup = nullptr;
  ALLOCATOR* m_columnAllocator = nullptr;
  ALLOCATOR* m_rowAllocator = nullptr;
  ALLOCATOR* m_fieldAllocator = nullptr;
};
