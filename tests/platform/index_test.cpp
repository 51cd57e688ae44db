/*
 * Exercises an index over one table column, a tree of fields looked up by value, and the text
 * exports of both a tree and a table. An index has one entry for each distinct key, and the entry
 * lists the rows sharing it in the order they were added. Building an index takes in the rows
 * already in the table, while the tests pass later rows to AddRow. Find and AddRow also move the
 * table's row cursor, a state shared with lookups by row id, so several checks clear it first.
 */
#include "platform/index.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "support/tempdir.h"

namespace {

// The fixture holds one reference on the table from SetUp to TearDown. Each test releases its
// index as its last step, while the table is still there.
struct IndexFixture : ::testing::Test {
  TABLE* table = new TABLE();
  COLUMN* name = nullptr;
  void SetUp() override {
    table->AddRef();
    name = table->AddColumn(1)->As<COLUMN>();
    std::strcpy(name->name, "NAME");
  }
  void TearDown() override { table->Release(); }
  // Adds the row to the table only; an index that already exists learns of it through AddRow.
  ROW* Row(const std::string& value) {
    ROW* row = table->AddRow(1)->As<ROW>();
    row->AddField(name)->As<FIELD>()->SetValue(std::string_view(value));
    return row;
  }
  // The entry must not be null, since its row list is used at once.
  static std::vector<ROW*> RowsOf(INDEXENTRY* entry) {
    std::vector<ROW*> rows;
    CITERATOR<ROW> it;
    for (ROW* r = it.First(&entry->Rows()); r; r = it.Next()) rows.push_back(r);
    return rows;
  }
};

TEST_F(IndexFixture, FindAndAddRowLeaveTheTableCursorOnTheirRow) {
  ROW* a1 = Row("alpha");
  ROW* b = Row("beta");
  ROW* a2 = Row("alpha");
  INDEX* index = new INDEX(table, name);
  index->AddRef();
  // With the cursor cleared, the next check can pass only if Find itself sets it.
  table->SetRowCursor(nullptr);
  ASSERT_NE(index->Find("alpha", 0), nullptr);
  EXPECT_EQ(table->RowCursor()->Object(), a1);  // the entry's first row
  ASSERT_NE(index->Find("beta", 0), nullptr);
  EXPECT_EQ(table->RowCursor()->Object(), b);
  // A miss leaves the cursor where it was.
  EXPECT_EQ(index->Find("gamma", 0), nullptr);
  EXPECT_EQ(table->RowCursor()->Object(), b);

  // The cursor is the table's own node of the row: a find by id steps from it.
  ROW* c = Row("gamma");
  table->SetRowCursor(nullptr);
  EXPECT_NE(index->AddRow(c), EndNode());
  EXPECT_EQ(table->RowCursor()->Object(), c);
  // Comparing nodes is stricter than comparing objects: a node from the entry's own row list would
  // lead to the same row but not be the table's last node.
  EXPECT_EQ(table->RowCursor(), table->Rows().Last());

  // Taking a row out of the index does not move the cursor onto another row.
  table->SetRowCursor(nullptr);
  EXPECT_EQ(index->RemoveRow(a1), 1);
  EXPECT_EQ(table->RowCursor(), EndNode());
  EXPECT_EQ(table->FindRow(a2->Id())->Object(), a2);
  index->Release();
}

TEST_F(IndexFixture, SharedNamesShareAnEntryUntilTheLastRowGoes) {
  ROW* a1 = Row("alpha");
  ROW* b = Row("beta");
  INDEX* index = new INDEX(table, name);
  index->AddRef();
  EXPECT_EQ(index->Count(), 2);
  ROW* a2 = Row("alpha");
  index->AddRow(a2);
  INDEXENTRY* entry = index->Find("alpha", 0);
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(RowsOf(entry), (std::vector<ROW*>{a1, a2}));  // in the order added
  EXPECT_EQ(index->RemoveRow(a1), 1);
  // The entry stays the same object while a row remains in it, so a pointer from Find outlives the
  // removal of the other rows.
  EXPECT_EQ(index->Find("alpha", 0), entry);
  EXPECT_EQ(index->RemoveRow(a1), 0);  // no longer there
  EXPECT_EQ(index->RemoveRow(a2), 1);
  EXPECT_EQ(index->Find("alpha", 0), nullptr);
  // Count is the number of entries, not rows: three rows made two entries, and one is left after
  // both alpha rows went.
  EXPECT_EQ(index->Count(), 1);
  // A length of 4 gives the key's size outright; the calls with 0 take it from the terminated
  // string.
  EXPECT_EQ(RowsOf(index->Find("beta", 4)), std::vector<ROW*>{b});
  index->Release();
}

TEST_F(IndexFixture, KeysAreCaseSensitiveBytesAndAMissingFieldIsTheEmptyKey) {
  Row("abc");
  Row("ab");
  Row("B");
  Row("a");
  ROW* none = table->AddRow(1)->As<ROW>();
  INDEX* index = new INDEX(table, name);
  index->AddRef();
  // Four names plus the empty key of the row that has no field.
  EXPECT_EQ(index->Count(), 5);
  EXPECT_NE(index->Find("ab", 0), nullptr);
  EXPECT_EQ(index->Find("AB", 0), nullptr);
  EXPECT_LT(index->Find("ab", 0)->Key()->CompareSpan("abc"), 0);
  // Byte order puts 'B' (0x42) before 'a' (0x61); an order that ignored case would put it after.
  EXPECT_LT(index->Find("B", 0)->Key()->CompareSpan("a"), 0);
  ASSERT_NE(index->Find("", 0), nullptr);
  EXPECT_EQ(RowsOf(index->Find("", 0)), std::vector<ROW*>{none});
  index->Release();
}

TEST_F(IndexFixture, NamesLongerThan255BytesShareAnEntryWhoseRowsCanBeWalked) {
  // The shared part fills the 255 key bytes exactly, so the two names differ only in what the key
  // leaves out.
  std::string common(255, 'u');
  ROW* first = Row(common + "/one?query=1");
  ROW* second = Row(common + "/two?query=2");
  INDEX* index = new INDEX(table, name);
  index->AddRef();
  EXPECT_EQ(index->Count(), 1);
  std::string wanted = common + "/two?query=2";
  // The full 267 bytes are passed, and Find still reaches the entry, so the wanted name is matched
  // on its first 255 bytes too.
  INDEXENTRY* entry = index->Find(wanted.c_str(), uint32_t(wanted.size()));
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->Key()->Length(), 255u);
  // The caller tells the rows apart by their full values.
  ROW* match = nullptr;
  for (ROW* row : RowsOf(entry))
    if (row->Field(name->Id())->CompareSpan(wanted) == 0) match = row;
  EXPECT_EQ(match, second);
  EXPECT_NE(match, first);
  index->Release();
}

TEST(FieldTree, SortsFieldsByValue) {
  TABLE* table = new TABLE();
  table->AddRef();
  FIELDTREE* tree = new FIELDTREE();
  tree->AddRef();
  std::vector<FIELD*> fields;
  for (const char* v : {"m", "b", "x", "a"}) {
    // The field is built in memory from the table's allocator, so the same allocator has to be
    // handed to Clear when the tree lets its fields go.
    FIELD* f = ::new (table->FieldAllocator()->AllocEntry()) FIELD(table);
    f->SetValue(std::string_view(v));
    tree->InsertObject(f);
    fields.push_back(f);
  }
  EXPECT_EQ(tree->Count(), 4);
  EXPECT_EQ(tree->FindObject("x"), fields[2]);
  EXPECT_EQ(tree->FindObject("y"), nullptr);
  TEMPDIR dir;
  EXPECT_EQ(ExportFieldTree(tree, (dir / "F.TXT").c_str(), "head", 0), 1);
  std::string text = dir.Read("F.TXT");
  EXPECT_EQ(text.substr(0, 5), "head\n");
  // Five bytes of heading, then four one-letter values with a newline each: 13 in all.
  EXPECT_EQ(text.size(), 5u + 4 * 2);
  EXPECT_EQ(ExportFieldTree(tree, (dir / "none/F.TXT").c_str(), nullptr, 0), 0);
  // The order matters: the fields go back to the table's allocator first, and the table that
  // provides it is released last.
  tree->Clear(1, table->FieldAllocator());
  tree->Release();
  table->Release();
}

TEST(TableExport, QuotedColumnsAndValuesCutTo63Bytes) {
  TEMPDIR dir;
  TABLE* table = new TABLE();
  table->AddRef();
  COLUMN* a = table->AddColumn(1)->As<COLUMN>();
  std::strcpy(a->name, "A");
  COLUMN* b = table->AddColumn(1)->As<COLUMN>();
  std::strcpy(b->name, "B");
  EXPECT_EQ(ExportTable(table, (dir / "T.TXT").c_str()), 1);
  EXPECT_EQ(dir.Read("T.TXT"), "\"A\" \"B\" \n");
  ROW* row = table->AddRow(1)->As<ROW>();
  row->AddField(b)->As<FIELD>()->SetValue(std::string_view(std::string(64, 'x')));
  // The second row has no field for B, which is exported as an empty pair of quotes so that the
  // columns still line up.
  table->AddRow(1)->As<ROW>()->AddField(a)->As<FIELD>()->SetValue(std::string_view("v"));
  EXPECT_EQ(ExportTable(table, (dir / "T.TXT").c_str()), 1);
  EXPECT_EQ(dir.Read("T.TXT"), "\"A\" \"B\" \n\"\" \"" + std::string(63, 'x') + "\" \n\"v\" \"\" \n");
  // Many wide columns: the line is built whole, with no fixed buffer to overrun.
  for (int i = 0; i < 40; ++i) table->AddColumn(1)->As<COLUMN>()->SetName(std::string(63, 'c').c_str());
  EXPECT_EQ(ExportTable(table, (dir / "W.TXT").c_str()), 1);
  // Each added column takes 66 bytes in the heading: 63 letters, two quotes and a space. Columns A
  // and B push the size past 40 times that.
  EXPECT_GT(dir.Read("W.TXT").size(), 40u * 66);
  EXPECT_EQ(ExportTable(table, (dir / "no/W.TXT").c_str()), 0);
  table->Release();
}

}  // namespace
