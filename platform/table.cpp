#include "platform/table.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

#include "platform/abend.h"
#include "platform/spsystem.h"

const TYPEDESC NullTypeDesc{0, 0, 0, 0, 0};
const TYPEDESC FixedTextTypeDesc{3, 63, 0, 0, ' '};
const TYPEDESC TextTypeDesc{4, 0, 0, 0, 0};
const TYPEDESC NumTextTypeDesc{7, 10, 10, 0, ' '};

namespace {

// Constructs an object in an allocator entry; null when the allocator has none.
template <class T, class... A>
T* NewInEntry(ALLOCATOR* allocator, A&&... args) {
  void* entry = allocator ? allocator->AllocEntry() : nullptr;
  if (!entry) return nullptr;
  return ::new (entry) T(std::forward<A>(args)...);
}

// Links a new object before the node and leaves the cursor on it; an object
// that cannot be linked is released again.
template <class T>
bSPOINTER* LinkNew(CHAIN<T>& chain, T* object, bSPOINTER* before, bSPOINTER*& cursor) {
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

uint32_t IdOf(bSPOINTER* node) {
  STREAMABLE* s = node->Object() ? node->Object()->GetStreamable() : nullptr;
  return s ? s->m_objectId : 0;
}

}  // namespace

// ---- descriptors -------------------------------------------------------------

void TYPEDESC::Store(unsigned char* out) const {
  int16_t words[4] = {type, length, size2, size3};
  std::memcpy(out, words, 8);
  out[8] = fill;
}

TYPEDESC TYPEDESC::Load(const unsigned char* in, int swap) {
  uint16_t words[4];
  std::memcpy(words, in, 8);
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

FIELD::FIELD(COLUMN* column) : m_columnId(column->Id()), m_table(column->Table()) {
  if (column->m_headerFlags & STREAM_ROWS) m_flags |= FIELD_COLUMNMARK;
  if (column->m_headerFlags & STREAM_LEAVEOUT) m_flags |= FIELD_NOTSTREAMED;
  if (column->type.type == TYPE_BLOCK) m_flags |= FIELD_BLOCK;
  if (column->type.type == TYPE_BUFFERS) m_flags |= FIELD_BUFFERCHAIN;
}

FIELD::~FIELD() { ClearValue(0); }

void FIELD::Release() {
  if (!m_table) Abend("DEL104", this, sizeof *this);
  ReleaseToAllocator(m_table->FieldAllocator());
}

ALLOCATOR* FIELD::ChunkAllocator() const { return m_table ? m_table->FieldAllocator() : nullptr; }

void FIELD::FreeChunks(CHUNK* from) {
  ALLOCATOR* allocator = ChunkAllocator();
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

int32_t FIELD::SetValue(const TEXTSPAN& value) {
  uint32_t n = value.length > 0 ? uint32_t(value.length) : 0;
  if ((m_flags & FIELD_TRACKCHANGES) && n == m_length && value.text &&
      CompareSpan(std::string_view(value.text, n)) == 0)
    return int32_t(m_length);
  m_flags |= FIELD_CHANGED;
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
  CHUNK** link = &m_chunks;
  ALLOCATOR* allocator = ChunkAllocator();
  while (stored < n) {
    if (!*link) {
      void* entry = allocator ? allocator->AllocEntry() : nullptr;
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

int32_t FIELD::SetBlock(const char* data, uint32_t n) {
  VALUEDESC* d = Descriptor();
  if ((m_flags & FIELD_POOLBLOCK) && d->block) MEMORYPOOL::FreeBlock(d->block);
  d->block = nullptr;
  d->length = 0;
  m_flags &= ~FIELD_POOLBLOCK;
  m_length = 0;
  MEMORYPOOL* pool = m_table ? m_table->Pool() : SpBlock.mainPool;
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

uint32_t FIELD::ReadBytes(uint32_t offset, char* out, uint32_t n) const {
  if (offset >= m_length) return 0;
  n = std::min(n, m_length - offset);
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
  if (n == uint32_t(out.length)) --n;
  out.text[n] = '\0';
  return int32_t(n);
}

std::string FIELD::Value() const {
  std::string value(m_length, '\0');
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

int32_t FIELD::CopyValue(const FIELD& other) {
  if (&other == this) return int32_t(m_length);
  std::string value = other.Value();
  return SetValue(std::string_view(value));
}

void FIELD::ClearValue(int keepLength) {
  if ((m_flags & FIELD_TRACKCHANGES) && m_length > 0) m_flags |= FIELD_CHANGED;
  if (m_flags & FIELD_BLOCK) {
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
}

namespace {

// Compares two byte sources piece by piece; `a` and `b` copy bytes from an offset.
template <class ReadA, class ReadB>
int CompareBytes(ReadA readA, uint32_t lengthA, ReadB readB, uint32_t lengthB, uint32_t limit) {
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
  if (m_table && m_table != table) Abend("TBL101", this, sizeof *this);
  m_table = table;
  m_objectId = table->NextColumnId();
}

void COLUMN::SetName(const char* text) {
  std::strncpy(name, text ? text : "", sizeof name - 1);
  name[sizeof name - 1] = '\0';
}

int COLUMN::SetDefault(std::string_view value) {
  if (!value.data()) {
    if (m_default) m_default->Release();
    m_default = nullptr;
    return 1;
  }
  if (!m_default) {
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
  SetBits(m_headerFlags, STREAM_LEAVEOUT, on);
}

bSPOINTER* ROW::AddField(COLUMN* column) {
  if (!column || !m_table) return EndNode();
  if (column->Table() != m_table) Abend("TBL101", column, sizeof *column);
  return LinkNew(m_fields, NewInEntry<FIELD>(m_table->FieldAllocator(), column), EndNode(),
                 m_fieldCursor);
}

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

FIELD* ROW::FieldFor(COLUMN* column) {
  if (!column) return nullptr;
  if (FIELD* field = Field(column->Id())) return field;
  return AddField(column)->As<FIELD>();
}

int ROW::RemoveField(uint32_t columnId) {
  bSPOINTER* node = FindField(columnId);
  if (node == EndNode()) return 0;
  m_fieldCursor = EndNode();
  FIELD* field = m_fields.Remove(node);
  if (field) field->Release();
  return 1;
}

void ROW::Clear() {
  m_fieldCursor = EndNode();
  while (FIELD* field = m_fields.RemoveFirst()) field->Release();
}

int ROW::CopyFrom(ROW& other) {
  if (&other == this || !m_table) return 0;
  Clear();
  int copied = 0;
  CITERATOR<FIELD> it;
  for (FIELD* from = it.First(&other.m_fields); from; from = it.Next()) {
    COLUMN* column = m_table->Column(from->ColumnId());
    if (!column) {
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
size_t TABLE::FieldEntrySize() {
  return std::max({size_t(156), sizeof(FIELD), sizeof(FIELD::CHUNK)});
}

TABLE::TABLE(MEMORYPOOL* pool, TABLE* share) : m_pool(pool ? pool : SpBlock.mainPool) {
  m_headerFlags = 0x140C0000;
  if (share) {
    m_columnAllocator = share->m_columnAllocator;
    m_rowAllocator = share->m_rowAllocator;
    m_fieldAllocator = share->m_fieldAllocator;
  } else {
    m_columnAllocator =
        new (m_pool) ALLOCATOR(MakeTag("COLa"), ColumnEntrySize(), 4096, 0, 0, m_pool);
    m_rowAllocator = new (m_pool) ALLOCATOR(MakeTag("ROWa"), RowEntrySize(), 4096, 0, 0, m_pool);
    m_fieldAllocator =
        new (m_pool) ALLOCATOR(MakeTag("FLDa"), FieldEntrySize(), 4096, 0, 0, m_pool);
  }
  m_columnAllocator->AddRef();
  m_rowAllocator->AddRef();
  m_fieldAllocator->AddRef();
}

TABLE::~TABLE() {
  Clear(1);
  m_fieldAllocator->Release();
  m_rowAllocator->Release();
  m_columnAllocator->Release();
}

int TABLE::SetWorkBuffer(int32_t size, char* buffer) {
  if (size > m_workRequested) m_workRequested = size;
  if (m_workRequested <= 0) m_workRequested = 1024;
  if (buffer) {
    if (m_ownsWork && m_work.text) m_pool->Free(m_work.text);
    m_work = TEXTSPAN(buffer, size > 0 ? size : m_workRequested);
    m_ownsWork = 0;
    return 1;
  }
  if (m_work.text && m_work.length >= m_workRequested) return 1;
  if (m_ownsWork && m_work.text) m_pool->Free(m_work.text);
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

ROW* TABLE::UnlinkRow(bSPOINTER* node) {
  if (!node || node == EndNode()) return nullptr;
  if (m_rowCursor == node) m_rowCursor = EndNode();
  return m_rows.Remove(node);
}

void TABLE::RemoveRow(bSPOINTER* node) {
  if (ROW* row = UnlinkRow(node)) row->Release();
}

template <class T>
bSPOINTER* TABLE::FindById(CHAIN<T>& chain, bSPOINTER*& cursor, uint32_t id) {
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

bSPOINTER* TABLE::FindColumnByName(const char* name) {
  if (!name) return EndNode();
  MSEMLOCK lock(m_columns.Mutex());
  for (bSPOINTER* node = m_columns.First(); node != EndNode();
       node = node == m_columns.Last() ? EndNode() : node->next) {
    if (std::strcmp(node->As<COLUMN>()->name, name) == 0) return m_columnCursor = node;
  }
  return EndNode();
}

void TABLE::Clear(int freeBuffer) {
  m_rowCursor = EndNode();
  m_columnCursor = EndNode();
  while (ROW* row = m_rows.RemoveFirst()) row->Release();
  while (COLUMN* column = m_columns.RemoveFirst()) column->Release();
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
  SetBits(m_headerFlags, STREAM_LEAVEOUT, on);
}

void TABLE::SetWriteRows(int on) {
  m_writeRows = on ? 1 : 0;
  SetBits(m_headerFlags, STREAM_ROWS, on);
}
