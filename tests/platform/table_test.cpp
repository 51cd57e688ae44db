/*
 * Exercises a reference-counted table of columns, rows and fields, from id assignment and value
 * storage through to stored records and paged-out buffers. Field values are checked in their
 * different storage forms: bytes inside the field with overflow chunks, one pool block, or a chain
 * of pool buffers. The stream tests write an object to a byte string and read it into a second
 * object, then repeat that with cut, altered or hand-made records. The buffer tests run against a
 * small pool with its own swap file and check that all buffers have returned once the table is
 * released. The fixtures hold one reference on a table from SetUp to TearDown, and columns, rows
 * and fields are reached through that table and not released one by one.
 */
#include "platform/table.h"

#include "platform/bufferpo.h"
#include "platform/filestor.h"
#include "platform/objstrea.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "support/abendtest.h"
#include "support/iobuftest.h"
#include "support/tempdir.h"

namespace {

// Repeats the 23 letters A to W. A period of 23 does not divide the storage sizes tested here
// (104, 148), so a piece stored or read at the wrong offset shows up as different text.
std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = char('A' + i % 23);
  return s;
}

// Gives each test a table with one column and one row, both with id 1024. The raw pointers to them
// are borrowed: they are valid only until the table is cleared or released in TearDown.
struct TableFixture : ::testing::Test {
  TABLE* table = new TABLE();
  COLUMN* column = nullptr;
  ROW* row = nullptr;
  void SetUp() override {
    table->AddRef();
    column = table->AddColumn(1)->As<COLUMN>();
    row = table->AddRow(1)->As<ROW>();
  }
  void TearDown() override { table->Release(); }
  FIELD* NewField() { return row->AddField(column)->As<FIELD>(); }
};

// An argument of 1 asks for the next id and 0 leaves the id at 0. The row without an id uses up no
// number: the rows get 1024, 0, 1025. Columns and rows count separately, and Clear starts both
// counters again.
TEST(TableIds, FirstIdsAre1024AndRestartAfterClear) {
  TABLE* table = new TABLE();
  table->AddRef();
  EXPECT_EQ(table->AddColumn(1)->As<COLUMN>()->Id(), 1024u);
  EXPECT_EQ(table->AddColumn(1)->As<COLUMN>()->Id(), 1025u);
  EXPECT_EQ(table->AddRow(1)->As<ROW>()->Id(), 1024u);
  EXPECT_EQ(table->AddRow(0)->As<ROW>()->Id(), 0u);  // without an id
  EXPECT_EQ(table->AddRow(1)->As<ROW>()->Id(), 1025u);
  table->Clear();
  EXPECT_EQ(table->Rows().Count(), 0);
  EXPECT_EQ(table->Columns().Count(), 0);
  EXPECT_EQ(table->AddColumn(1)->As<COLUMN>()->Id(), 1024u);
  EXPECT_EQ(table->AddRow(1)->As<ROW>()->Id(), 1024u);
  table->Release();
}

TEST(TableIds, ClassInfoAndStreamFlags) {
  TABLE* table = new TABLE();
  table->AddRef();
  EXPECT_STREQ(table->ClassName(), "TABLE");
  EXPECT_EQ(table->ClassTag(), MakeTag("TBLa"));
  // The header flags carry the choice of what is written. Turning rows off clears 0x00040000 and
  // turning columns off clears 0x00080000, which takes 0x140C0000 to 0x14080000 and then to
  // 0x14000000.
  EXPECT_EQ(table->m_headerFlags, 0x140C0000u);
  table->SetWriteRows(0);
  EXPECT_EQ(table->m_headerFlags, 0x14080000u);
  table->SetWriteColumns(0);
  EXPECT_EQ(table->m_headerFlags, 0x14000000u);
  COLUMN* column = table->AddColumn(1)->As<COLUMN>();
  ROW* row = table->AddRow(1)->As<ROW>();
  FIELD* field = row->AddField(column)->As<FIELD>();
  EXPECT_EQ(column->ClassTag(), MakeTag("COLa"));
  EXPECT_EQ(row->ClassTag(), MakeTag("ROWa"));
  EXPECT_EQ(field->ClassTag(), MakeTag("FLDa"));
  table->Release();
}

// Inline bytes hold 104; each chunk 148 more.
TEST_F(TableFixture, ValuesAtTheInlineAndChunkBoundaries) {
  // The expected chunk count is the length beyond 104 divided by 148, rounded up. For 253 bytes
  // that is 149 / 148, so 2 chunks; for 5000 it is 4896 / 148, so 34. The same field takes the
  // values in turn, so growing an existing value is tested too.
  struct Case {
    size_t length;
    uint32_t chunks;
  } cases[] = {{0, 0}, {1, 0}, {104, 0}, {105, 1}, {252, 1}, {253, 2}, {104 + 2 * 148, 2},
               {104 + 2 * 148 + 1, 3}, {5000, 34}};
  FIELD* field = NewField();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    std::string value = Pattern(c.length);
    EXPECT_EQ(field->SetValue(value), int32_t(c.length));
    EXPECT_EQ(field->ChunkCount(), c.chunks);
    EXPECT_EQ(field->Value(), value);
    EXPECT_EQ(field->CompareSpan(value), 0);
    // Read across the inline/chunk seam from an offset.
    if (c.length > 110) {
      // Offset 100 leaves 4 bytes inline and takes the other 16 from the first chunk. The shortest
      // case that gets here is 252 bytes, so the full 20 bytes are there to read.
      char out[20];
      EXPECT_EQ(field->ReadBytes(100, out, 20), 20u);
      EXPECT_EQ(std::string(out, 20), value.substr(100, 20));
    }
  }
  // Shrinking gives surplus chunks back; the table's field allocator sees them again.
  long freeBefore = table->FieldAllocator()->FreeEntries();
  // The last case left 5000 bytes in 34 chunks. Five bytes fit inline, so all 34 must come back to
  // the free list, which is where the number in the check below comes from.
  field->SetValue(std::string_view("short"));
  EXPECT_EQ(field->ChunkCount(), 0u);
  EXPECT_EQ(table->FieldAllocator()->FreeEntries(), freeBefore + 34);
  EXPECT_EQ(field->Value(), "short");
}

// The second argument chooses text (1) or raw bytes (0). As text, one byte of the span is kept for
// the NUL and the result counts the characters without it, so a span of 6 takes only 5 of the 6
// characters.
TEST_F(TableFixture, GetValueAsTextPutsTheNulInsideTheSpan) {
  FIELD* field = NewField();
  field->SetValue(std::string_view("abcdef"));
  char out[8];
  EXPECT_EQ(field->GetValue(TEXTSPAN(out, 8), 1), 6);
  EXPECT_STREQ(out, "abcdef");
  EXPECT_EQ(field->GetValue(TEXTSPAN(out, 6), 1), 5);  // full: NUL on the last byte
  EXPECT_STREQ(out, "abcde");
  // The filler makes the end of the raw copy visible: out[4] must still be 'x', which shows that
  // no NUL was written behind the 4 bytes.
  std::memset(out, 'x', sizeof out);
  EXPECT_EQ(field->GetValue(TEXTSPAN(out, 4), 0), 4);
  EXPECT_EQ(std::string(out, 5), "abcdx");
  // An empty span has no room even for the NUL, so nothing is copied and the result is 0.
  EXPECT_EQ(field->GetValue(TEXTSPAN(), 1), 0);
}

TEST_F(TableFixture, ChangeTrackingLeavesAnEqualValueAlone) {
  FIELD* field = NewField();
  field->SetValue(std::string_view("same"));
  field->SetFlags(FIELD_TRACKCHANGES);
  // The changed mark is cleared after tracking is turned on, so that a mark found later can only
  // come from the calls that follow.
  field->ClearFlags(FIELD_CHANGED);
  // The result is the value's length, 4, even though the equal value is left alone. A caller can't
  // tell from the result whether anything changed; the flag tells that.
  EXPECT_EQ(field->SetValue(std::string_view("same")), 4);
  EXPECT_FALSE(field->Flags() & FIELD_CHANGED);
  field->SetValue(std::string_view("other"));
  EXPECT_TRUE(field->Flags() & FIELD_CHANGED);
  field->ClearFlags(FIELD_CHANGED);
  // Clearing a value that had bytes counts as a change as well.
  field->ClearValue();
  EXPECT_TRUE(field->Flags() & FIELD_CHANGED);
  EXPECT_EQ(field->Length(), 0u);
}

TEST_F(TableFixture, CompareIsMemcmpOrderWithTheShorterLess) {
  FIELD* a = NewField();
  // The second field gets a column of its own, so the row holds one field for each of the two
  // columns.
  COLUMN* second = table->AddColumn(1)->As<COLUMN>();
  FIELD* b = row->AddField(second)->As<FIELD>();
  // Expected results are exactly -1, 0 or 1, not just a sign as with memcmp. The pair "\xff" and
  // "\x01" shows that bytes compare unsigned: as signed chars, 0xff would be -1 and come first.
  struct Case {
    const char* a;
    const char* b;
    int expected;
  } cases[] = {{"ab", "abc", -1}, {"abc", "ab", 1}, {"B", "a", -1}, {"abc", "abc", 0},
               {"", "", 0}, {"", "x", -1}, {"\xff", "\x01", 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    a->SetValue(std::string_view(c.a));
    b->SetValue(std::string_view(c.b));
    EXPECT_EQ(a->Compare(*b), c.expected);
    EXPECT_EQ(a->CompareSpan(c.b), c.expected);
  }
  // Long values differing only in a chunk; offsets and a length limit.
  std::string x = Pattern(400), y = Pattern(400);
  // Byte 350 lies in the second chunk, which covers bytes 252 to 399. The pattern has 'F' there
  // (350 % 23 = 5), so 'z' makes y the greater value.
  y[350] = 'z';
  a->SetValue(std::string_view(x));
  b->SetValue(std::string_view(y));
  EXPECT_EQ(a->Compare(*b), -1);
  // A limit of 300 stops before byte 350, and starting both sides at 351 begins after it. Neither
  // range holds the one differing byte, so both compare equal.
  EXPECT_EQ(a->Compare(*b, 300), 0);
  EXPECT_EQ(a->Compare(*b, 0, 351, 351), 0);
}

TEST_F(TableFixture, BlockColumnHoldsTheValueInOnePoolBlock) {
  COLUMN* blob = table->AddColumn(1)->As<COLUMN>();
  // The column's type decides how its fields hold their values, which is why the kind is asserted
  // on the field before any value is set.
  blob->type.type = TYPE_BLOCK;
  FIELD* field = row->AddField(blob)->As<FIELD>();
  ASSERT_TRUE(field->IsBlockKind());
  std::string value = Pattern(10000);
  EXPECT_EQ(field->SetValue(value), 10000);
  EXPECT_TRUE(field->Flags() & FIELD_POOLBLOCK);
  EXPECT_EQ(field->Descriptor()->length, 10000u);
  // No chunks are used, although 10000 bytes are far beyond the inline part: the whole value is in
  // the block the descriptor points to.
  EXPECT_EQ(field->ChunkCount(), 0u);
  EXPECT_EQ(field->Value(), value);
  // A span without data makes a zeroed block of that size.
  EXPECT_EQ(field->SetValue(TEXTSPAN(static_cast<char*>(nullptr), 16)), 16);
  EXPECT_EQ(field->Value(), std::string(16, '\0'));
  field->ClearValue();
  // Clearing must drop the block pointer and the flag together. If the flag stayed, the field
  // would still claim a block it no longer has.
  EXPECT_EQ(field->Descriptor()->block, nullptr);
  EXPECT_FALSE(field->Flags() & FIELD_POOLBLOCK);
}

TEST_F(TableFixture, FindsByIdFollowTheCursorAndFallBackToAScan) {
  for (int i = 0; i < 5; ++i) table->AddColumn(1);
  for (int i = 0; i < 5; ++i) table->AddRow(1);
  // With the fixture's own column and row, both chains now hold the ids 1024 to 1029.
  EXPECT_EQ(table->Column(1027)->Id(), 1027u);
  EXPECT_EQ(table->Column(1028)->Id(), 1028u);  // one step from the cursor
  EXPECT_EQ(table->Column(1024)->Id(), 1024u);  // a scan backwards
  // A find that fails returns EndNode(), not a null pointer, so its result must be compared with
  // EndNode() before As is used on it.
  EXPECT_EQ(table->FindColumn(2000), EndNode());
  EXPECT_EQ(table->FindRow(1029)->As<ROW>()->Id(), 1029u);
  // Every find ends its walk: another thread can take the chain's lock.
  EXPECT_FALSE(table->Columns().Mutex().IsReserved());
  EXPECT_FALSE(table->Rows().Mutex().IsReserved());
  // Removing the row under the cursor keeps finds sound.
  table->RemoveRow(table->FindRow(1029));
  // The row just removed was also the last one found, so the cursor stood on it. A cursor left
  // there would hand out a removed row.
  EXPECT_EQ(table->FindRow(1029), EndNode());
  EXPECT_EQ(table->FindRow(1028)->As<ROW>()->Id(), 1028u);
}

TEST_F(TableFixture, RowFieldsByColumnAndCopies) {
  COLUMN* c2 = table->AddColumn(1)->As<COLUMN>();
  COLUMN* c3 = table->AddColumn(1)->As<COLUMN>();
  row->AddField(column)->As<FIELD>()->SetValue(std::string_view("one"));
  // The fields are added in the order column, c3, c2, so their places in the row differ from the
  // order of the columns. The lookups below therefore only work by column id. The 300 bytes also
  // make the copy deal with chunks, not just inline bytes.
  row->AddField(c3)->As<FIELD>()->SetValue(std::string_view(Pattern(300)));
  row->AddField(c2)->As<FIELD>()->SetValue(std::string_view("two"));
  EXPECT_EQ(row->Field(c2->Id())->Value(), "two");
  EXPECT_EQ(row->Field(column->Id())->Value(), "one");
  ROW* copy = table->AddRow(1)->As<ROW>();
  // The result is the number of fields copied.
  EXPECT_EQ(copy->CopyFrom(*row), 3);
  EXPECT_EQ(copy->Field(c3->Id())->Value(), Pattern(300));
  EXPECT_FALSE(row->Fields().Mutex().IsReserved());
  EXPECT_EQ(row->RemoveField(c2->Id()), 1);
  EXPECT_EQ(row->FindField(c2->Id()), EndNode());
  // Removing a field that is not there is no error; the result 0 just says that nothing was
  // removed.
  EXPECT_EQ(row->RemoveField(c2->Id()), 0);
  // A field of a column of another table is refused.
  TABLE* other = new TABLE();
  // The second table is outside the fixture, so this test takes and gives back its reference
  // itself.
  other->AddRef();
  COLUMN* foreign = other->AddColumn(1)->As<COLUMN>();
  // Mixing tables is a fatal error with a code, not a failed return. It is checked from both
  // sides: adding a field for a foreign column, and moving a column that already belongs to a
  // table.
  EXPECT_ABEND(row->AddField(foreign), "TBL101");
  EXPECT_ABEND(foreign->SetTable(table), "TBL101");
  other->Release();
}

TEST_F(TableFixture, ColumnCopyTakesPropertiesAndDefaultWithANewId) {
  column->SetName("NAME");
  std::strcpy(column->name2, "second");
  column->type = FixedTextTypeDesc;
  column->attributes[0] = 1;
  // 200 bytes are more than the 104 held inline, so the copied default has to bring its chunk
  // along.
  ASSERT_EQ(column->SetDefault(std::string_view(Pattern(200))), 1);
  COLUMN* copy = table->AddColumnCopy(*column)->As<COLUMN>();
  EXPECT_NE(copy->Id(), column->Id());
  EXPECT_STREQ(copy->name, "NAME");
  EXPECT_STREQ(copy->name2, "second");
  EXPECT_EQ(copy->type, FixedTextTypeDesc);
  EXPECT_EQ(copy->attributes[0], 1);
  ASSERT_NE(copy->Default(), nullptr);
  EXPECT_EQ(copy->Default()->Value(), Pattern(200));
  // Original and copy now have the same name. The search returns the original, which was added
  // first, and it is case-sensitive, as the next check shows.
  EXPECT_EQ(table->FindColumnByName("NAME")->As<COLUMN>(), column);
  EXPECT_EQ(table->FindColumnByName("name"), EndNode());
}

TEST(TableWorkBuffer, GrowsOnlyAndKeepsAGivenBuffer) {
  TABLE* table = new TABLE();
  table->AddRef();
  // A size of 0 asks for the default, 1024 bytes.
  ASSERT_EQ(table->SetWorkBuffer(0), 1);
  EXPECT_EQ(table->WorkBufferSize(), 1024);
  char* first = table->WorkBuffer();
  EXPECT_EQ(table->SetWorkBuffer(512), 1);
  // A request for less than the present size succeeds but changes nothing, so pointers into the
  // buffer stay valid.
  EXPECT_EQ(table->WorkBuffer(), first);
  EXPECT_EQ(table->SetWorkBuffer(4096), 1);
  EXPECT_EQ(table->WorkBufferSize(), 4096);
  // This buffer is on the stack and stays the test's property. Clear and Release below must not
  // free it, and it has to live until the table is released, which it does here.
  char mine[8192];
  EXPECT_EQ(table->SetWorkBuffer(8192, mine), 1);
  EXPECT_EQ(table->WorkBuffer(), mine);
  table->Clear(1);
  table->Release();
}

TEST(TableFields, ReleasingAFieldWithoutATableIsFatal) {
  // The field is built in static storage, so it belongs to no table and there is no field
  // allocator to take its memory back. Release has nowhere to return it and must end with DEL104.
  alignas(FIELD) static char space[sizeof(FIELD)];
  FIELD* field = ::new (space) FIELD();
  EXPECT_ABEND(field->Release(), "DEL104");
}

TEST(TableDescriptors, StoredFormIsNineBytesAndSwapsItsWords) {
  unsigned char out[9];
  NumTextTypeDesc.Store(out);
  // Four 16-bit words, low byte first (7, 10, 10, 0), are followed by one single byte, a blank.
  const unsigned char expected[9] = {7, 0, 10, 0, 10, 0, 0, 0, ' '};
  EXPECT_EQ(0, std::memcmp(out, expected, 9));
  EXPECT_EQ(TYPEDESC::Load(out, 0), NumTextTypeDesc);
  const unsigned char swapped[9] = {0, 7, 0, 10, 0, 10, 0, 0, ' '};
  // A second argument of 1 means the words were stored with their bytes the other way round. Only
  // the words are swapped; the single byte at the end stays in place.
  EXPECT_EQ(TYPEDESC::Load(swapped, 1), NumTextTypeDesc);
}

// ---- stored bodies ------------------------------------------------------------

// The bytes of one object record written into a fresh buffer.
std::string Encode(STREAMABLE* object, int* result = nullptr) {
  STREAMBUF buffer;
  // An EXPECT and not an ASSERT, because gtest's ASSERT macros can only be used in functions that
  // return void.
  EXPECT_EQ(buffer.Alloc(1 << 20), 1);
  buffer.StartWrite();
  int r = buffer.WriteObject(object);
  // The bytes are returned even when the write fails, so a test that cares must pass a result and
  // check it.
  if (result) *result = r;
  return std::string(reinterpret_cast<char*>(buffer.Start()), buffer.Used());
}

// Reads one record into the given object and returns what ReadObject returns. The read works on a
// private copy limited to its exact size, so cut records end where the string ends. A failed read
// doesn't empty the object: elements read before the failure can stay in it.
int Decode(const std::string& bytes, STREAMABLE* object) {
  STREAMBUF buffer;
  std::string copy = bytes;
  buffer.Attach(copy.data(), copy.size());
  buffer.StartRead(copy.size());
  return buffer.ReadObject(object);
}

// One table is written and the other, still empty, is read into. Each needs its own reference and
// its own release.
struct StreamFixture : ::testing::Test {
  TABLE* table = new TABLE();
  TABLE* copy = new TABLE();
  void SetUp() override {
    table->AddRef();
    copy->AddRef();
  }
  void TearDown() override {
    copy->Release();
    table->Release();
  }
};

TEST_F(StreamFixture, TableRoundTripIsByteForByteAndLeavesOutFlaggedParts) {
  table->SetName("ACCOUNTS");
  table->SetWorkBuffer(2048);
  COLUMN* name = table->AddColumn(1)->As<COLUMN>();
  name->SetName("NAME");
  name->type = FixedTextTypeDesc;
  name->attributes[11] = 1;
  std::strcpy(name->name3, "third");
  name->SetDefault(std::string_view(Pattern(200)));
  COLUMN* secret = table->AddColumn(1)->As<COLUMN>();
  secret->SetName("SECRET");
  // Leaving a column out also leaves out the values of its fields, so neither "SECRET" nor
  // "hidden" may appear in the bytes.
  secret->SetLeftOut(1);
  COLUMN* value = table->AddColumn(1)->As<COLUMN>();
  value->SetName("VALUE");
  // The lengths are on both sides of the inline limit (104) and of the first chunk's end (252),
  // with the empty value and a long one added.
  const size_t lengths[] = {0, 104, 105, 252, 253, 5000};
  for (size_t n : lengths) {
    ROW* row = table->AddRow(1)->As<ROW>();
    row->AddField(name)->As<FIELD>()->SetValue(std::string_view("row " + std::to_string(n)));
    row->AddField(secret)->As<FIELD>()->SetValue(std::string_view("hidden"));
    row->AddField(value)->As<FIELD>()->SetValue(std::string_view(Pattern(n)));
  }
  ROW* deleted = table->AddRow(1)->As<ROW>();
  deleted->AddField(name)->As<FIELD>()->SetValue(std::string_view("gone"));
  // The deleted row has taken id 1030 but isn't written. It was added last, so the six rows that
  // are written keep the unbroken ids 1024 to 1029 that the loop below expects.
  deleted->SetDeleted(1);

  int result = 0;
  std::string bytes = Encode(table, &result);
  ASSERT_EQ(result, 1);
  EXPECT_EQ(bytes.find("hidden"), std::string::npos);
  EXPECT_EQ(bytes.find("gone"), std::string::npos);
  EXPECT_EQ(bytes.find("SECRET"), std::string::npos);

  ASSERT_EQ(Decode(bytes, copy), 1);
  EXPECT_STREQ(copy->Name(), "ACCOUNTS");
  EXPECT_EQ(copy->LastColumnId(), table->LastColumnId());
  // The last ids are stored themselves, not worked out from the rows that were read. Here that is
  // 1030, the deleted row's id, so the next row added to the copy gets 1031 and the old id isn't
  // given out twice.
  EXPECT_EQ(copy->LastRowId(), table->LastRowId());
  ASSERT_EQ(copy->Columns().Count(), 2);
  // Ids survive the round trip: the columns read are 1024 and 1026, with a gap where the left-out
  // column was.
  COLUMN* readName = copy->Column(name->Id());
  ASSERT_NE(readName, nullptr);
  EXPECT_STREQ(readName->name, "NAME");
  EXPECT_STREQ(readName->name3, "third");
  EXPECT_EQ(readName->type, FixedTextTypeDesc);
  EXPECT_EQ(readName->attributes[11], 1);
  ASSERT_NE(readName->Default(), nullptr);
  EXPECT_EQ(readName->Default()->Value(), Pattern(200));
  ASSERT_EQ(copy->Rows().Count(), 6);
  int i = 0;
  CITERATOR<ROW> it;
  for (ROW* row = it.First(&copy->Rows()); row; row = it.Next(), ++i) {
    EXPECT_EQ(row->Id(), uint32_t(1024 + i));
    EXPECT_EQ(row->FindField(secret->Id()), EndNode());
    EXPECT_EQ(row->Field(value->Id())->Value(), Pattern(lengths[i]));
  }
  // What was read writes the same bytes again.
  EXPECT_TRUE(Encode(copy) == bytes);
  // New ids continue after the stored last ids.
  EXPECT_EQ(copy->AddRow(1)->As<ROW>()->Id(), uint32_t(table->LastRowId() + 1));
}

TEST_F(StreamFixture, AllRowsDeletedWritesACountOfZero) {
  COLUMN* column = table->AddColumn(1)->As<COLUMN>();
  // The baseline has the same column but no rows, so the two records can differ only in what the
  // deleted rows leave behind.
  std::string empty = Encode(table);
  for (int i = 0; i < 3; ++i) {
    ROW* row = table->AddRow(1)->As<ROW>();
    row->AddField(column)->As<FIELD>()->SetValue(std::string_view("x"));
    row->SetDeleted(1);
  }
  std::string bytes = Encode(table);
  ASSERT_EQ(Decode(bytes, copy), 1);
  EXPECT_EQ(copy->Rows().Count(), 0);
  EXPECT_EQ(bytes.size(), empty.size());  // only the last row id differs
}

TEST_F(StreamFixture, ColumnBodyCutAfterTheNamesReadsDefaults) {
  // A column record whose first sub-block holds only the three names.
  const char body[] = {0x00, 0x00, 0x06, 'A', 0, 'B', 0, 'C', 0};
  // The record is put together by hand in the order header, 4-byte tag, body. The length given to
  // the header is that of the body alone; the tag is not counted in it.
  uint8_t header[12];
  uint32_t flags = 0;
  size_t size = STREAMBUF::StreamHeaderEncode(header, sizeof header, 0x10000000, 1024,
                                              sizeof body, &flags);
  ASSERT_GT(size, 0u);
  uint32_t tag = MakeTag("COLa");
  std::string record(reinterpret_cast<char*>(header), size);
  record.append(reinterpret_cast<char*>(&tag), 4);
  record.append(body, sizeof body);
  // The column starts without an id, so the 1024 checked below must come from the record's header.
  COLUMN* column = table->AddColumn(0)->As<COLUMN>();
  // Values other than the defaults are set first. Reading has to reset them when the record ends
  // before them; otherwise old settings would show through as if they had been stored.
  column->type = TextTypeDesc;
  column->attributes[0] = 1;
  EXPECT_EQ(Decode(record, column), 1);
  EXPECT_EQ(column->Id(), 1024u);
  EXPECT_STREQ(column->name, "A");
  EXPECT_STREQ(column->name3, "C");
  EXPECT_EQ(0, std::memcmp(column->attributes, COLUMN::kDefaultAttributes, sizeof column->attributes));
  EXPECT_EQ(column->type, NullTypeDesc);
  EXPECT_EQ(column->type3, NullTypeDesc);
  EXPECT_EQ(column->Default(), nullptr);
}

TEST_F(StreamFixture, BlockValuesAreNeverWrittenInsideARowBody) {
  // Values held as one block and as a buffer chain go to files of their own.
  for (int16_t type : {TYPE_BLOCK, TYPE_BUFFERS}) {
    SCOPED_TRACE(type);
    COLUMN* blob = table->AddColumn(1)->As<COLUMN>();
    blob->type.type = type;
    COLUMN* text = table->AddColumn(1)->As<COLUMN>();
    ROW* row = table->AddRow(1)->As<ROW>();
    FIELD* data = row->AddField(blob)->As<FIELD>();
    EXPECT_EQ(data->SetValue(std::string_view(Pattern(5000))), 5000);
    row->AddField(text)->As<FIELD>()->SetValue(std::string_view("kept"));
    // Preset to 1, so the 0 expected below can only come from the failed write.
    int result = 1;
    Encode(row, &result);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(row->m_errorCode, 9995);
    // Kept out by its owner, the row writes and reads back without it.
    row->m_errorCode = 0;
    // With this mark the writer skips the field instead of failing with 9995. The error code was
    // reset first because the checks so far left it set on the row.
    data->SetFlags(FIELD_NOTSTREAMED);
    std::string bytes = Encode(row, &result);
    EXPECT_EQ(result, 1);
    // The value has 5000 bytes, so a record below 100 can't contain it.
    EXPECT_LT(bytes.size(), 100u);
    ROW* back = copy->AddRow(0)->As<ROW>();
    EXPECT_EQ(Decode(bytes, back), 1);
    EXPECT_EQ(back->Fields().Count(), 1);
    // The table read into has no columns at all. The field is found by the column id stored with
    // it, so reading a row doesn't need the column to be there.
    EXPECT_EQ(back->Field(text->Id())->Value(), "kept");
  }
}

// A row record made by hand: the count sub-block, then each value as given.
class RAWROW : public ROW {
 public:
  // The flags and the column id go into the header of the value's sub-block and the bytes become
  // its content, with nothing checked on the way.
  struct VALUE {
    uint32_t flags;
    uint32_t column;
    std::string bytes;
  };
  // The count is passed apart from the values so that the two can disagree, which is how the tests
  // get records that promise more than they hold.
  RAWROW(uint32_t count, std::vector<VALUE> values) : m_count(count), m_values(std::move(values)) {}
  int WriteBody(STREAMBUF* buffer) override {
    buffer->BeginWrite(STREAMHEADER{0, 0, 156});
    buffer->WriteWord(m_count);
    buffer->EndWrite();
    for (const VALUE& value : m_values) {
      buffer->BeginWrite(STREAMHEADER{value.flags, value.column, uint32_t(value.bytes.size())});
      buffer->Write(value.bytes.data(), value.bytes.size());
      buffer->EndWrite();
    }
    // Reports success whatever was written, so Encode delivers the record even when its content is
    // meant to be refused.
    return 1;
  }

 private:
  uint32_t m_count;
  std::vector<VALUE> m_values;
};

// A stored row either reads into fields that write the same record again, or is
// refused with 9996: a value marked as a block or as left out is never written
// inside a row body, so such a record is damage (taken, the block would make
// the next write fail and the left-out value would be lost from it).
TEST_F(StreamFixture, AStoredRowReadsIntoAFormThatWritesAgainOrIsRefused) {
  // Holds each byte value once, NUL included, so a reader that stopped at a NUL or treated some
  // byte specially would be noticed.
  std::string binary;
  for (int i = 0; i < 256; ++i) binary += char(i);
  const std::string big = Pattern(200000);
  struct Case {
    const char* what;
    uint32_t count;
    std::vector<RAWROW::VALUE> values;
    int result;
    int fields;  // fields read (kept, also when refused)
  };
  // The last two numbers are the result of reading and the number of fields left in the row. In
  // "block mark after a good value" the first value is kept and the second refused, giving 0 and
  // 1.
  const Case cases[] = {
      {"plain values", 2, {{0, 1024, "a"}, {0, 1025, "bc"}}, 1, 2},
      {"binary value", 1, {{0, 1024, binary}}, 1, 1},
      {"oversized value", 1, {{0, 1024, big}}, 1, 1},
      {"empty value", 1, {{0, 1024, ""}}, 1, 1},
      {"buffer-chain mark taken as plain bytes", 1, {{FIELD_BUFFERCHAIN, 1024, "abc"}}, 1, 1},
      {"change marks", 1, {{FIELD_CHANGED | FIELD_TRACKCHANGES, 1024, "abc"}}, 1, 1},
      {"block mark", 1, {{FIELD_BLOCK, 1024, "abc"}}, 0, 0},
      {"empty value with a block mark", 1, {{FIELD_BLOCK, 1024, ""}}, 0, 0},
      {"left-out mark", 1, {{FIELD_NOTSTREAMED, 1024, "abc"}}, 0, 0},
      {"block and left-out marks on binary bytes", 1,
       {{FIELD_BLOCK | FIELD_NOTSTREAMED | 0x2001, 1024, binary}}, 0, 0},
      {"block mark after a good value", 2, {{0, 1024, "a"}, {FIELD_BLOCK, 4000, "x"}}, 0, 1},
      {"every object flag bit", 1, {{0x000FFFFF, 1024, "abc"}}, 0, 0},
      {"count beyond the values", 3, {{0, 1024, "a"}}, 0, 1},
      {"huge count", 0xFFFFFFFFu, {{0, 1024, "a"}}, 0, 1},
      {"count but no values", 1, {}, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RAWROW written(c.count, c.values);
    const std::string record = Encode(&written);
    ASSERT_FALSE(record.empty());
    // Each case reads into a new row without an id, so fields from an earlier case can't add to
    // the count.
    ROW* read = copy->AddRow(0)->As<ROW>();
    EXPECT_EQ(Decode(record, read), c.result);
    EXPECT_EQ(read->Fields().Count(), c.fields);
    if (c.result != 1) {
      EXPECT_EQ(read->m_errorCode, 9996);
      continue;
    }
    int result = 0;
    const std::string again = Encode(read, &result);
    ASSERT_EQ(result, 1);
    ROW* back = copy->AddRow(0)->As<ROW>();
    ASSERT_EQ(Decode(again, back), 1);
    // The comparison is between two writes by ordinary rows. The hand-made record itself is only
    // required to give the same values, not the same bytes.
    EXPECT_TRUE(Encode(back) == again);
    for (size_t i = 0; i < c.values.size(); ++i)
      EXPECT_TRUE(back->Field(c.values[i].column)->Value() == c.values[i].bytes);
  }
  // Every cut of a good record reads and writes again, or is refused.
  RAWROW whole(2, {{0, 1024, "first"}, {0, 1025, binary}});
  const std::string record = Encode(&whole);
  for (size_t n = 0; n < record.size(); ++n) {
    ROW* read = copy->AddRow(0)->As<ROW>();
    // A cut may be refused, and that passes. What must not happen is a row that reads as good and
    // then can't be written.
    if (Decode(record.substr(0, n), read) != 1) continue;
    int result = 0;
    Encode(read, &result);
    EXPECT_EQ(result, 1) << n;
  }
}

TEST_F(StreamFixture, TruncatedAndDamagedTablesReadWithoutHarm) {
  COLUMN* column = table->AddColumn(1)->As<COLUMN>();
  column->SetDefault(std::string_view("default"));
  // The lengths are 0, 150, 300 and 450, which need 0, 1, 2 and 3 chunks, so the cuts and changes
  // below also hit values that are spread over chunks.
  for (int i = 0; i < 4; ++i)
    table->AddRow(1)->As<ROW>()->AddField(column)->As<FIELD>()->SetValue(std::string_view(Pattern(150 * i)));
  std::string bytes = Encode(table);
  // Every prefix of the record.
  for (size_t n = 0; n < bytes.size(); ++n) {
    // A new table for each cut keeps leftovers of one failed read out of the next, and releasing
    // it tests that a half-read table can be taken down.
    TABLE* t = new TABLE();
    t->AddRef();
    Decode(bytes.substr(0, n), t);
    // The result of Decode is left open, as a cut may or may not be noticed. The firm rule is that
    // no more rows appear than were written.
    EXPECT_LE(t->Rows().Count(), 4);
    t->Release();
  }
  // Bytes changed one at a time (every 7th position, bounded).
  for (size_t at = 0; at < bytes.size(); at += 7) {
    std::string damaged = bytes;
    // XOR with a value other than zero always alters the byte. The test passes if reading and
    // releasing get through; no result is demanded, since a changed byte inside a value can still
    // give a readable table.
    damaged[at] = char(damaged[at] ^ 0xA5);
    TABLE* t = new TABLE();
    t->AddRef();
    Decode(damaged, t);
    t->Release();
  }
}

// A stored count larger than the elements behind it: reading stops at the first
// element that is not there (9996), keeps those that read, and takes no memory
// per counted element. Open-length records (whose body spans on) included.
TEST_F(StreamFixture, StoredCountsAreNeverTrustedBeyondTheData) {
  COLUMN* column = table->AddColumn(1)->As<COLUMN>();
  for (int i = 0; i < 2; ++i)
    table->AddRow(1)->As<ROW>()->AddField(column)->As<FIELD>()->SetValue(std::string_view("v"));
  std::string bytes = Encode(table);
  uint32_t flags = 0, id = 0, length = 0;
  size_t header = STREAMBUF::StreamHeaderDecode(reinterpret_cast<const uint8_t*>(bytes.data()),
                                                bytes.size(), &flags, &id, &length);
  ASSERT_EQ(flags & kStreamInvalid, 0u);
  // The body begins after the header and the 4-byte tag. Its first sub-block holds the table's own
  // data, the counts among it.
  const uint8_t* body = reinterpret_cast<const uint8_t*>(bytes.data()) + header + 4;
  uint32_t subFlags = 0, subId = 0, subLength = 0;
  size_t sub =
      STREAMBUF::StreamHeaderDecode(body, bytes.size() - header - 4, &subFlags, &subId, &subLength);
  size_t counts = header + 4 + sub + 1 + 12;  // after the empty name and three words
  uint8_t open[12];
  // The same header is encoded again with its form bits replaced by the open-length form and a
  // length of 0, so the reader can't use a total length to find out that the counts are too high.
  size_t openSize = STREAMBUF::StreamHeaderEncode(
      open, sizeof open, (flags & ~kStreamFormMask) | kStreamOpenLength, id, 0, nullptr);
  ASSERT_GT(openSize, 0u);

  struct Case {
    uint32_t columns, rows;
    int openLength;
    int wantColumns, wantRows;
  } cases[] = {
      {1, 0xFFFFFFF0u, 0, 1, 2}, {1, 0xFFFFFFF0u, 1, 1, 2}, {1, 0xFFFFFFFFu, 1, 1, 2},
      {1, 3, 0, 1, 2},           {1, 3, 1, 1, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.columns);
    SCOPED_TRACE(c.rows);
    std::string damaged = bytes;
    // Copied with memcpy because the offset inside the string need not be aligned for a 4-byte
    // word. The column count comes first and the row count follows 4 bytes later.
    std::memcpy(damaged.data() + counts, &c.columns, 4);
    std::memcpy(damaged.data() + counts + 4, &c.rows, 4);
    // The counts are patched before the header is exchanged, since their offset was worked out
    // with the old header and the new one may have another size.
    if (c.openLength)
      damaged = std::string(reinterpret_cast<char*>(open), openSize) + damaged.substr(header);
    TABLE* t = new TABLE();
    t->AddRef();
    EXPECT_EQ(Decode(damaged, t), 0);
    EXPECT_EQ(t->m_errorCode, 9996);
    EXPECT_EQ(t->Columns().Count(), c.wantColumns);
    EXPECT_EQ(t->Rows().Count(), c.wantRows);
    t->Release();
  }
}

// ---- values held as buffer chains ----

// A table with a buffer-chain column whose buffers come from a small pool that
// pages to a swap file of its own.
struct ChainFixture : ::testing::Test {
  // Small buffers make a value of a few thousand bytes span several of them, and the tests derive
  // their sizes and boundaries from this number.
  static constexpr int kBuffer = 512;
  // The order of these members matters. They are destroyed in reverse, so the group goes before
  // the pool it points to, and the directory outlives the pool whose swap file is in it.
  TEMPDIR dir;
  DISKBUFFERPOOL pool{0, kBuffer, 2, 0};
  BUFFERGROUP group{&pool};
  TABLE* table = new TABLE();
  COLUMN* column = nullptr;
  ROW* row = nullptr;
  void SetUp() override {
    ASSERT_EQ(pool.OpenSwapFile(dir.Path().c_str(), "WDRKBUFS.TMP"), 1);
    table->AddRef();
    table->SetBufferGroup(&group);
    column = table->AddColumn(1)->As<COLUMN>();
    column->type.type = TYPE_BUFFERS;
    row = table->AddRow(1)->As<ROW>();
  }
  void TearDown() override {
    // The table is released first, because its fields still hold buffers until then and the count
    // below would not be 0. The swap file is closed last.
    table->Release();
    EXPECT_EQ(pool.HandedOut(), 0);  // every buffer went back to its pool
    pool.CloseSwapFile();
  }
  FIELD* NewField() { return row->AddField(column)->As<FIELD>(); }
  // Lists the field's buffers in value order, or nothing when the field has no chain yet. No
  // references are taken, so the pointers last only as long as the field keeps those buffers.
  static std::vector<IOBUFFER*> Buffers(FIELD* field) {
    std::vector<IOBUFFER*> out;
    CHAINDESC* d = field->Chain();
    if (!d || !d->buffers) return out;
    CHAIN<IOBUFFER>& chain = d->buffers->buffers;
    // The walk ends by comparing with Last() and doesn't follow the last node's next pointer.
    for (bSPOINTER* n = chain.First(); n != EndNode(); n = n == chain.Last() ? EndNode() : n->next)
      out.push_back(n->As<IOBUFFER>());
    return out;
  }
};

TEST_F(ChainFixture, ValueOfManyBuffersRoundTrips) {
  const uint32_t sizes[] = {0, 1, kBuffer - 1, kBuffer, kBuffer + 1, 40 * kBuffer + 7};
  FIELD* field = NewField();
  ASSERT_TRUE(field->IsChainKind());
  for (uint32_t size : sizes) {
    SCOPED_TRACE(size);
    std::string bytes = PatternBytes(size, int(size));
    EXPECT_EQ(field->SetBuffers(TEXTSPAN(bytes.data(), int32_t(size)), &pool), int32_t(size));
    EXPECT_EQ(field->Length(), size);
    EXPECT_EQ(field->Chain()->value.length, size);
    // Rounded up to whole buffers: 0 bytes take none, 511 and 512 take one, 513 take two, and 40 *
    // 512 + 7 take 41.
    EXPECT_EQ(field->BufferCount(), int32_t((size + kBuffer - 1) / kBuffer));
    EXPECT_EQ(field->Value(), bytes);
    EXPECT_EQ(field->CompareSpan(bytes), 0);
    if (size > kBuffer + 10) {
      // A read across the boundary of two buffers.
      char piece[20];
      // Only the longest size gets here. The read starts at 502 and takes 10 bytes from each of
      // the first two buffers.
      ASSERT_EQ(field->ReadBytes(kBuffer - 10, piece, 20), 20u);
      EXPECT_EQ(std::string(piece, 20), bytes.substr(kBuffer - 10, 20));
    }
  }
  // A span without bytes stores zeros.
  EXPECT_EQ(field->SetBuffers(TEXTSPAN(static_cast<char*>(nullptr), 700), &pool), 700);
  EXPECT_EQ(field->Value(), std::string(700, '\0'));
  field->ClearValue();
  EXPECT_EQ(field->BufferCount(), 0);
  EXPECT_EQ(field->Length(), 0u);
}

// The group picks buffers by the length still to place; lengths beyond what its
// largest pool serves are stored in buffers of that pool, not refused.
TEST_F(ChainFixture, ValueLongerThanTheGroupServesInOnePieceIsStoredWhole) {
  FIELD* field = NewField();
  std::string bytes = PatternBytes(20000, 3);
  // SetValue is given no pool, unlike SetBuffers in the test above, so the buffers come from the
  // group set on the table. 20000 bytes need 40 buffers of 512.
  EXPECT_EQ(field->SetValue(std::string_view(bytes)), 20000);
  EXPECT_EQ(field->BufferCount(), (20000 + kBuffer - 1) / kBuffer);
  EXPECT_EQ(field->Value(), bytes);
}

TEST_F(ChainFixture, PagedOutBuffersReadBackByteForByte) {
  FIELD* field = NewField();
  std::string bytes = PatternBytes(10 * kBuffer - 100, 5);
  // That is 5020 bytes in 10 buffers, the last one holding 412.
  field->SetBuffers(TEXTSPAN(bytes.data(), int32_t(bytes.size())), &pool);
  // The first three go out; the rest can still be read, the first are fatal to read.
  EXPECT_EQ(field->PageOut(3), 3);
  EXPECT_EQ(field->Chain()->pagedOut, 3);
  char tail[64];
  // Offset 1536 is the first byte of the fourth buffer, the first one still in memory.
  EXPECT_EQ(field->ReadBytes(3 * kBuffer, tail, 64), 64u);
  EXPECT_EQ(std::string(tail, 64), bytes.substr(3 * kBuffer, 64));
  // Reading doesn't bring buffers back by itself. Whoever wants the whole value has to call PageIn
  // first, or the read ends with PTR102.
  EXPECT_ABEND(field->Value(), "PTR102");
  // Without a number everything still in memory goes out. The result counts only the buffers moved
  // by this call: 7, not 10.
  EXPECT_EQ(field->PageOut(), 7);
  for (IOBUFFER* b : Buffers(field)) {
    // A paged-out buffer stays in the chain without data; its swap slot id, which is not 0, is the
    // way back to the bytes.
    EXPECT_FALSE(b->HasData());
    EXPECT_NE(b->swapSlot.id, 0u);
  }
  // Unlike PageOut, this returns 1 for success and not a number of buffers.
  EXPECT_EQ(field->PageIn(), 1);
  EXPECT_EQ(field->Chain()->pagedOut, 0);
  EXPECT_EQ(field->Value(), bytes);
  // Brought back, a buffer gives its swap slot up.
  for (IOBUFFER* b : Buffers(field)) EXPECT_EQ(b->swapSlot.id, 0u);
}

TEST_F(ChainFixture, PagingOutLeavesDataThatACloneSharesInMemory) {
  FIELD* field = NewField();
  std::string bytes = PatternBytes(2 * kBuffer, 7);
  field->SetBuffers(TEXTSPAN(bytes.data(), int32_t(bytes.size())), &pool);
  IOBUFFER* first = Buffers(field)[0];
  IOBUFFER* clone = pool.CloneBuffer(first);
  ASSERT_NE(clone, nullptr);
  // The clone uses the same data, so the request is turned down with 0 and the data stays where it
  // is. Once the clone is released below, the same call succeeds.
  EXPECT_EQ(field->PageOutBuffer(first), 0);
  EXPECT_TRUE(first->HasData());
  EXPECT_EQ(UnreadBytes(clone), bytes.substr(0, kBuffer));
  clone->Release();
  EXPECT_EQ(field->PageOutBuffer(first), 1);
  EXPECT_EQ(field->Chain()->pagedOut, 1);
  EXPECT_EQ(field->PageIn(), 1);
  EXPECT_EQ(field->Value(), bytes);
}

TEST_F(ChainFixture, AppendedBuffersJoinTheValueAndCutsGiveTheRestBack) {
  FIELD* field = NewField();
  std::string expected;
  for (int i = 0; i < 4; ++i) {
    IOBUFFER* b = pool.GetBuffer();
    std::string bytes = PatternBytes(kBuffer, 10 + i);
    FillBuffer(b, bytes);
    char skipped[16];
    b->Read(skipped, 16);  // only the unread part joins the value
    // Each buffer adds 512 - 16 = 496 bytes, so the chain holds buffers that are not full and
    // positions can't be found by dividing by the buffer size.
    EXPECT_EQ(field->AppendBuffer(b), 1);
    b->Release();  // the chain holds a reference of its own
    expected += bytes.substr(16);
  }
  EXPECT_EQ(field->Value(), expected);
  EXPECT_EQ(field->Length(), expected.size());
  // Cut inside the second buffer: the later ones go back to the pool.
  int32_t before = pool.HandedOut();
  // 552 bytes are the 496 of the first buffer and 56 of the second, so two buffers stay and two go
  // back.
  uint32_t cut = kBuffer + 40;
  EXPECT_EQ(field->Truncate(cut), 1);
  EXPECT_EQ(field->BufferCount(), 2);
  EXPECT_EQ(pool.HandedOut(), before - 2);
  EXPECT_EQ(field->Value(), expected.substr(0, cut));
  // Truncate only shortens. A length beyond the present one is refused with 0 and the value stays
  // as it is.
  EXPECT_EQ(field->Truncate(cut + 1), 0);
  // A cut in a paged-out buffer reads back fewer bytes of its slot.
  EXPECT_EQ(field->PageOut(), 2);
  EXPECT_EQ(field->Truncate(100), 1);
  // 100 bytes lie within the first buffer. The second is dropped although it is paged out, so the
  // count of paged-out buffers has to fall from 2 to 1 with it.
  EXPECT_EQ(field->Chain()->pagedOut, 1);
  EXPECT_EQ(field->PageIn(), 1);
  EXPECT_EQ(field->Value(), expected.substr(0, 100));
  // Another kind of value takes no buffers.
  FIELD* plain = row->AddField(table->AddColumn(1)->As<COLUMN>())->As<FIELD>();
  IOBUFFER* b = pool.GetBuffer();
  EXPECT_EQ(plain->AppendBuffer(b), 0);
  // The refused buffer was not taken over, so the caller's reference is still the only one.
  // Without this release the check in TearDown would find a buffer handed out.
  b->Release();
}

TEST_F(ChainFixture, RawTransferToAFileOfItsOwnAndBack) {
  FIELD* field = NewField();
  std::string bytes = PatternBytes(6 * kBuffer + 33, 9);
  field->SetBuffers(TEXTSPAN(bytes.data(), int32_t(bytes.size())), &pool);
  field->PageOut(2);  // written from their swap slots, left paged out
  std::string path = dir / "object.dat";
  {
    FILESTREAM out;
    // With no length prefix the file holds just the value's bytes, which is what the comparison of
    // the whole file below relies on.
    out.lengthPrefix = 0;
    ASSERT_EQ(out.Open(path.c_str(), 0, 2), 0);
    // Open and WriteRaw return 0 for success and an error number otherwise, while PageIn, Truncate
    // and AppendBuffer return 1 for success.
    EXPECT_EQ(field->WriteRaw(&out), 0);
    out.Close();
  }
  EXPECT_EQ(dir.Read("object.dat"), bytes);
  EXPECT_EQ(field->Chain()->pagedOut, 2);

  // Read back, paging out every buffer that ends beyond 1024 bytes.
  FIELD* back = NewField();
  {
    FILESTREAM in;
    in.lengthPrefix = 0;
    ASSERT_EQ(in.Open(path.c_str(), 0, 1), 0);
    // The limit is 1024. Of the 7 buffers, the first two end at 512 and 1024 and stay in memory;
    // the other 5 end beyond it and are paged out as they are read.
    EXPECT_EQ(back->ReadRaw(&in, uint32_t(bytes.size()), 2 * kBuffer), 0);
  }
  EXPECT_EQ(back->Length(), bytes.size());
  EXPECT_EQ(back->Chain()->pagedOut, 5);
  EXPECT_EQ(back->PageIn(), 1);
  EXPECT_EQ(back->Value(), bytes);

  // A file that ends early.
  {
    FILESTREAM in;
    in.lengthPrefix = 0;
    ASSERT_EQ(in.Open(path.c_str(), 0, 1), 0);
    // 100 bytes more than the file has are asked for, so the read ends with 9996. How much of the
    // value remains is left open; it just can't be longer than the file.
    EXPECT_EQ(back->ReadRaw(&in, uint32_t(bytes.size()) + 100), 9996);
  }
  EXPECT_LE(back->Length(), bytes.size());
}

TEST_F(ChainFixture, ABufferThatCannotComeBackFailsTheWriteWith9991) {
  FIELD* field = NewField();
  std::string bytes = PatternBytes(3 * kBuffer, 11);
  field->SetBuffers(TEXTSPAN(bytes.data(), int32_t(bytes.size())), &pool);
  EXPECT_EQ(field->PageOut(1), 1);
  // Only the first buffer depends on the swap file; the other two are still in memory. TearDown
  // closes the file a second time, so closing must also work when it is already closed.
  pool.CloseSwapFile();  // the swapped bytes are gone with the file
  FILESTREAM out;
  out.lengthPrefix = 0;
  ASSERT_EQ(out.Open((dir / "object.dat").c_str(), 0, 2), 0);
  EXPECT_EQ(field->WriteRaw(&out), 9991);
  // The failed write has not used up the buffer's state: paging in can be tried afterwards, and
  // fails in its own way with 0.
  EXPECT_EQ(field->PageIn(), 0);
  IOBUFFER* first = Buffers(field)[0];
  EXPECT_FALSE(first->HasData());  // a failed page-in leaves no stray data behind
  EXPECT_ABEND(field->Value(), "PTR102");
}

}  // namespace
