// Indexes over one column of a TABLE, sorted sets of FIELD values, and two
// text exports.
//
// An INDEX keys every row by the text of its field of the indexed column, cut
// to 255 bytes (memcmp order, shorter first). Rows whose values differ only
// after the 255th byte share one entry, so a caller that needs the full value
// walks the entry's rows (Rows) and compares each row's field itself.
#pragma once
#include <cstdint>
#include <string_view>

#include "platform/btree.h"
#include "platform/table.h"

class INDEX;

class INDEXENTRY : public STORABLE, public BLOCKED {
  WD_CLASSINFO(INDEXENTRY, "INDEXENTRY", "INEa")
 public:
  explicit INDEXENTRY(INDEX* index);
  // Empties the row chain (the rows stay) and releases the key field.
  ~INDEXENTRY() override;

  FIELD* Key() const { return m_key; }
  // Every row with this key, in the order they were added.
  CHAIN<ROW>& Rows() { return m_rows; }

 private:
  friend class INDEX;
  [[maybe_unused]] INDEX* m_index;  // the index that holds the entry
  FIELD* m_key = nullptr;
  bSPOINTER* m_node = nullptr;
  CHAIN<ROW> m_rows{1, 0};
};

class INDEX : public BTREE<INDEXENTRY> {
 public:
  const char* ClassName() const override { return "INDEX"; }
  uint32_t ClassTag() const override { return MakeTag("INDa"); }
  void* ObjectStart() override { return dynamic_cast<void*>(this); }
  size_t ObjectSize() const override { return sizeof(INDEX); }

  static constexpr uint32_t kMaxKey = 255;

  // Indexes every row of the table in chain order.
  INDEX(TABLE* table, COLUMN* column);
  ~INDEX() override;

  // Adds the row under its key (with reuseCurrent and a current entry, under
  // that entry) and sets the table's row cursor on it. Returns the row's node in the entry's chain, or the end node
  // when no entry could be built.
  bSPOINTER* AddRow(ROW* row, int reuseCurrent = 0);
  // Takes the row out of its entry; an entry left empty is removed. 1 when the
  // row was found in the index.
  int RemoveRow(ROW* row, int reuseCurrent = 0);
  // The entry for the key (cut to 255 bytes), which becomes the current entry;
  // the table's row cursor is set on its first row. Null when none.
  INDEXENTRY* Find(const char* key, uint32_t length);
  // The entry for a full value: its key is cut as a row's is (255 bytes, first NUL).
  INDEXENTRY* FindValue(std::string_view value);
  // The row's node in its entry's chain, or null when the row is not indexed.
  bSPOINTER* FindRowNode(ROW* row, int reuseCurrent = 0);
  INDEXENTRY* Current() const { return m_current; }
  int Query(const char*) { return 0; }

  int Compare(STORABLE* object, std::string_view key) override;
  uint32_t KeyLength(STORABLE* object) override;
  std::string_view KeyText(STORABLE* object) override;

  TABLE* Table() const { return m_table; }
  ALLOCATOR* EntryAllocator() const { return m_allocator; }

 private:
  // The row's key text in the key buffer.
  std::string_view RowKey(ROW* row);
  INDEXENTRY* EntryFor(ROW* row, int reuseCurrent);
  // Find without moving the table's row cursor.
  INDEXENTRY* Lookup(const char* key, uint32_t length);

  char m_key[kMaxKey + 1] = {};
  ALLOCATOR* m_allocator = nullptr;
  TABLE* m_table;
  COLUMN* m_column;
  INDEXENTRY* m_current = nullptr;
};

// A sorted set of fields keyed by their values. The owner decides whether the
// fields are released when the tree is cleared.
class FIELDTREE : public BTREE<FIELD> {
 public:
  explicit FIELDTREE(int withMutex = 1, int ownsObjects = 0);
  int Compare(STORABLE* object, std::string_view key) override;
  uint32_t KeyLength(STORABLE* object) override;
  std::string_view KeyText(STORABLE* object) override;
};

// Writes the header line (when given) and each field's value as text of at most
// 255 bytes, one per line. 1, or 0 when the file could not be opened or written.
int ExportFieldTree(FIELDTREE* tree, const char* fileName, const char* header, int append);
// Writes a header line of quoted column names and one line per row of quoted
// values (each its first 63 bytes; empty when the row has no such field). 1, or
// 0 when the file could not be opened or written.
int ExportTable(TABLE* table, const char* fileName);
