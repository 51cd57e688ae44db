/*
 * Finds a table's rows by the text of one column: a B-tree holds one entry per distinct cut key,
 * and the entry chains its rows. Row operations go from RowKey, which builds the key in m_key,
 * through Lookup, which makes the entry it finds the current one, to that entry's chain;
 * reuseCurrent skips the first two steps. FIELDTREE sorts bare fields in the same kind of tree,
 * and the exports write text through stdio.
 */
#include "platform/index.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

// ---- entries -----------------------------------------------------------------

INDEXENTRY::INDEXENTRY(INDEX* index) : m_index(index) {}

INDEXENTRY::~INDEXENTRY() {
  m_rows.Clear(0);
  if (m_key) m_key->Release();
  m_key = nullptr;
}

// ---- indexes -----------------------------------------------------------------

INDEX::INDEX(TABLE* table, COLUMN* column) : m_table(table), m_column(column) {
  DefineKey(1, 0, 0);
  // Entries are built by placement new in this allocator's memory, so it has to exist before the
  // first AddRow below.
  m_allocator = new (table->Pool()) ALLOCATOR(
      MakeTag("INEa"), std::max<size_t>(104, sizeof(INDEXENTRY)), 4096, 0, 0, table->Pool());
  m_allocator->AddRef();
  CITERATOR<ROW> it;
  for (ROW* row = it.First(&table->Rows()); row; row = it.Next()) AddRow(row);
}

INDEX::~INDEX() {
  // The entries live in the allocator's memory, so the tree is emptied before the allocator is let
  // go.
  Clear(1, m_allocator);
  m_allocator->Release();
}

static INDEXENTRY* EntryOf(STORABLE* object) { return StorableCast<INDEXENTRY>(object); }

int INDEX::Compare(STORABLE* object, std::string_view key) {
  return EntryOf(object)->Key()->CompareSpan(key);
}

uint32_t INDEX::KeyLength(STORABLE* object) { return EntryOf(object)->Key()->Length(); }

std::string_view INDEX::KeyText(STORABLE* object) {
  FIELD* key = EntryOf(object)->Key();
  TEXTSPAN out(KeyBuffer(), int32_t(kMaxKey + 1));
  return std::string_view(KeyBuffer(), size_t(key->GetValue(out, 1)));
}

// The view points into m_key and lasts until the next RowKey call. A missing column or field gives
// the empty key, and a NUL inside the value ends it: the bytes A, B, NUL, C give AB.
std::string_view INDEX::RowKey(ROW* row) {
  FIELD* field = m_column ? row->Field(m_column->Id()) : nullptr;
  uint32_t n = field ? field->ReadBytes(0, m_key, kMaxKey) : 0;
  m_key[n] = '\0';
  return std::string_view(m_key, std::strlen(m_key));
}

// Length 0 means that the key ends at its NUL. A miss sets m_current to null, so the earlier entry
// can no longer be reused.
INDEXENTRY* INDEX::Lookup(const char* key, uint32_t length) {
  if (!key) key = "";
  size_t n = length ? length : std::strlen(key);
  n = std::min<size_t>(n, kMaxKey);
  m_current = n ? FindObject(key, uint32_t(n)) : FindObject("", 0);
  return m_current;
}

INDEXENTRY* INDEX::Find(const char* key, uint32_t length) {
  Lookup(key, length);
  // The table's row cursor goes to the entry's first row.
  if (m_current && !m_current->m_rows.IsEmpty())
    m_table->SetRowCursor(m_table->RowNode(m_current->m_rows.First()->As<ROW>()));
  return m_current;
}

INDEXENTRY* INDEX::FindValue(std::string_view value) {
  size_t n = std::min<size_t>(value.size(), kMaxKey);
  n = strnlen(value.data(), n);
  // An empty value is passed as a literal because length 0 makes Lookup call strlen, and a
  // string_view need not end in a NUL.
  return Find(n ? value.data() : "", uint32_t(n));
}

INDEXENTRY* INDEX::EntryFor(ROW* row, int reuseCurrent) {
  if (reuseCurrent && m_current) return m_current;
  std::string_view key = RowKey(row);
  return Lookup(key.data(), uint32_t(key.size()));
}

bSPOINTER* INDEX::AddRow(ROW* row, int reuseCurrent) {
  if (!row) return EndNode();
  INDEXENTRY* entry = EntryFor(row, reuseCurrent);
  if (!entry) {
    std::string_view key = RowKey(row);
    void* memory = m_allocator->AllocEntry();
    if (!memory) return EndNode();
    entry = ::new (memory) INDEXENTRY(this);
    void* keyMemory = m_table->FieldAllocator()->AllocEntry();
    if (keyMemory) {
      entry->m_key = ::new (keyMemory) FIELD(m_table);
      entry->m_key->SetValue(key);
    }
    bSPOINTER* node = entry->m_key ? InsertObject(entry) : EndNode();
    // A node holding another object means that the tree did not take this entry, so it is given
    // back like one without a key.
    if (node == EndNode() || node->Object() != entry) {
      entry->ReleaseToAllocator(m_allocator);
      return EndNode();
    }
    // Kept so that RemoveRow can unlink the entry without a search by key.
    entry->m_node = node;
  }
  m_current = entry;
  bSPOINTER* node = entry->m_rows.Append(row);
  // The table's row cursor goes to the row just indexed.
  if (node != EndNode()) m_table->SetRowCursor(m_table->RowNode(row));
  return node;
}

// The entry is looked up by the field's present value, so a row must be taken out before its
// indexed field changes, unless reuseCurrent already stands on its entry. The chain is then walked
// row by row.
bSPOINTER* INDEX::FindRowNode(ROW* row, int reuseCurrent) {
  INDEXENTRY* entry = row ? EntryFor(row, reuseCurrent) : nullptr;
  if (!entry) return nullptr;
  CITERATOR<ROW> it;
  for (ROW* r = it.First(&entry->m_rows); r; r = it.Next()) {
    if (r == row) {
      bSPOINTER* node = it.Current();
      it.End();
      return node;
    }
  }
  return nullptr;
}

int INDEX::RemoveRow(ROW* row, int reuseCurrent) {
  bSPOINTER* node = FindRowNode(row, reuseCurrent);
  if (!node) return 0;
  // FindRowNode went through EntryFor, which leaves the row's entry in m_current.
  INDEXENTRY* entry = m_current;
  entry->m_rows.Remove(node);
  if (entry->m_rows.IsEmpty()) {
    // The tree node is read from the entry, so it is removed before the entry is released.
    bBTREE::Remove(entry->m_node);
    if (m_current == entry) m_current = nullptr;
    entry->ReleaseToAllocator(m_allocator);
  }
  return 1;
}

// ---- field trees -------------------------------------------------------------

FIELDTREE::FIELDTREE(int withMutex, int ownsObjects) : BTREE<FIELD>(withMutex, ownsObjects) {
  DefineKey(1, 0, 0);
}

int FIELDTREE::Compare(STORABLE* object, std::string_view key) {
  return StorableCast<FIELD>(object)->CompareSpan(key);
}

uint32_t FIELDTREE::KeyLength(STORABLE* object) { return StorableCast<FIELD>(object)->Length(); }

std::string_view FIELDTREE::KeyText(STORABLE* object) {
  TEXTSPAN out(KeyBuffer(), int32_t(kMaxKeyLength));
  return std::string_view(KeyBuffer(), size_t(StorableCast<FIELD>(object)->GetValue(out, 1)));
}

// ---- exports -----------------------------------------------------------------

namespace {

int Finish(FILE* file, bool ok) {
  // fclose stands first so that the file is closed even after a failed write.
  ok = std::fclose(file) == 0 && ok;
  return ok ? 1 : 0;
}

bool PutLine(FILE* file, const std::string& line) {
  return std::fwrite(line.data(), 1, line.size(), file) == line.size();
}

}  // namespace

int ExportFieldTree(FIELDTREE* tree, const char* fileName, const char* header, int append) {
  FILE* file = fileName ? std::fopen(fileName, append ? "a" : "w") : nullptr;
  if (!file) return 0;
  struct Pass {
    FILE* file;
    bool ok;
  } pass{file, true};
  if (header) pass.ok = PutLine(file, std::string(header) + "\n");
  tree->ForEach(
      [](FIELD* field, void* p) {
        auto* pass = static_cast<Pass*>(p);
        // After a failed write no later line is tried, and the failure stays for the result.
        if (pass->ok) pass->ok = PutLine(pass->file, field->Text(255) + "\n");
        return 1;
      },
      &pass);
  return Finish(file, pass.ok);
}

int ExportTable(TABLE* table, const char* fileName) {
  FILE* file = fileName ? std::fopen(fileName, "w") : nullptr;
  if (!file) return 0;
  // Lines are built whole in a string, so a wide table never overruns a buffer.
  std::string line;
  CITERATOR<COLUMN> columns;
  for (COLUMN* c = columns.First(&table->Columns()); c; c = columns.Next())
    line += "\"" + std::string(c->name) + "\" ";
  bool ok = PutLine(file, line + "\n");
  CITERATOR<ROW> rows;
  for (ROW* row = rows.First(&table->Rows()); row; row = rows.Next()) {
    line.clear();
    for (COLUMN* c = columns.First(&table->Columns()); c; c = columns.Next()) {
      FIELD* field = row->Field(c->Id());
      // A missing field still writes an empty pair of quotes, so later values keep their column's
      // place.
      line += "\"" + (field ? field->Text(63) : std::string()) + "\" ";
    }
    if (ok) ok = PutLine(file, line + "\n");
  }
  return Finish(file, ok);
}
