/*
 * Checks how table values change type, how they compare and how they move between a row and memory
 * bound to its columns. ConvertValue is tested alone first, then fields with typed columns, and
 * last the way from a row to the bound variables with FetchBound and back with StoreBound. A
 * length variable beside each bound buffer carries the length or a mark for an empty value, and
 * one cut or failed column shows in the result for the whole row. The tests hold plain pointers
 * into a reference-counted table, so they must not use them after TearDown has released it.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/table.h"

namespace {

// Gives the bytes of a value as they lie in memory, zero bytes included, which is the form of a
// binary number in a field. It fits only types that can be copied byte by byte.
template <class T>
std::string Bin(T value) {
  return std::string(reinterpret_cast<const char*>(&value), sizeof value);
}

// In the cases below 5 and 6 are binary integers of 16 and 32 bits, 8 is a double, 4 a text with a
// NUL, 3 a text of fixed length, 7 a number kept as text and 2 plain bytes. The fill byte pads a
// value up to the length.
TYPEDESC Type(int16_t code, int16_t length = 0, uint8_t fill = 0) {
  return TYPEDESC{code, length, 0, 0, fill};
}

TEST(ValueConversion, NumbersAndTextsBothWaysAndMalformedTextFails) {
  // The room counts the NUL of a text, so "-5" fits into 3 bytes and becomes "-" in 2. A number
  // out of range fails and is not cut: 40000 is more than the 32767 of 16 bits. A lost fraction
  // only counts as a cut, and 2.5 gives 2. Fixed texts are filled up on the way in, "abc" to
  // "abc...", and lose their trailing fill on the way out.
  struct CASE {
    const char* what;
    TYPEDESC from;
    std::string value;
    TYPEDESC to;
    int32_t room;
    int result;
    std::string out;  // bytes written (a text without its NUL)
  } cases[] = {
      {"int32 to text", Type(6), Bin<int32_t>(1234), Type(4), 16, CONVERT_DONE, "1234"},
      {"negative to text", Type(6), Bin<int32_t>(-5), Type(4), 3, CONVERT_DONE, "-5"},
      {"text cut to the room", Type(6), Bin<int32_t>(-5), Type(4), 2, CONVERT_CUT, "-"},
      {"int16 to text", Type(5), Bin<int16_t>(-300), Type(4), 16, CONVERT_DONE, "-300"},
      {"padded text to int32", Type(4), std::string("  42 "), Type(6), 4, CONVERT_DONE, Bin<int32_t>(42)},
      {"signed text", Type(4), std::string("+7"), Type(6), 4, CONVERT_DONE, Bin<int32_t>(7)},
      {"text with garbage", Type(4), std::string("42abc"), Type(6), 4, CONVERT_FAILED, ""},
      {"hexadecimal text", Type(4), std::string("0x10"), Type(6), 4, CONVERT_FAILED, ""},
      {"empty text", Type(4), std::string(""), Type(6), 4, CONVERT_FAILED, ""},
      {"sign alone", Type(4), std::string("-"), Type(6), 4, CONVERT_FAILED, ""},
      {"two signs", Type(4), std::string("+-3"), Type(6), 4, CONVERT_FAILED, ""},
      {"beyond 32 bits", Type(4), std::string("99999999999"), Type(6), 4, CONVERT_FAILED, ""},
      {"beyond 64 bits", Type(4), std::string(40, '9'), Type(6), 4, CONVERT_FAILED, ""},
      {"beyond 16 bits", Type(4), std::string("40000"), Type(5), 2, CONVERT_FAILED, ""},
      {"no room for the number", Type(6), Bin<int32_t>(7), Type(5), 1, CONVERT_FAILED, ""},
      {"short binary value", Type(6), std::string("\x01", 1), Type(4), 16, CONVERT_FAILED, ""},
      {"fraction lost", Type(8), Bin<double>(2.5), Type(6), 4, CONVERT_CUT, Bin<int32_t>(2)},
      {"text to double", Type(4), std::string("2.5"), Type(8), 8, CONVERT_DONE, Bin<double>(2.5)},
      {"not a number", Type(4), std::string("nan"), Type(8), 8, CONVERT_FAILED, ""},
      {"infinite", Type(4), std::string("1e999"), Type(8), 8, CONVERT_FAILED, ""},
      {"double to text", Type(8), Bin<double>(0.1), Type(4), 16, CONVERT_DONE, "0.1"},
      {"text to fixed", Type(4), std::string("abc"), Type(3, 6, '.'), 16, CONVERT_DONE, "abc..."},
      {"fixed cut", Type(4), std::string("abcdefgh"), Type(3, 4, ' '), 16, CONVERT_CUT, "abcd"},
      {"fixed loses its padding", Type(3, 5, ' '), std::string("ab   "), Type(4), 16, CONVERT_DONE, "ab"},
      {"numeric text to int16", Type(7, 10, ' '), std::string("   12"), Type(5), 2, CONVERT_DONE, Bin<int16_t>(12)},
      {"garbage as numeric text", Type(4), std::string("x1"), Type(7), 16, CONVERT_FAILED, ""},
      {"text stops at its NUL", Type(4), std::string("ab\0cd", 5), Type(4), 16, CONVERT_DONE, "ab"},
      {"bytes stay bytes", Type(2), std::string("a\0b", 3), Type(2), 16, CONVERT_DONE, std::string("a\0b", 3)},
      {"bytes cut", Type(2), std::string("abcdef"), Type(48), 4, CONVERT_CUT, "abcd"},
  };
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.what);
    char out[40];
    // The largest room in the table is 16, so out[c.room] is inside the array and shows a byte
    // written too far.
    std::memset(out, '#', sizeof out);
    int32_t n = -1;
    EXPECT_EQ(ConvertValue(c.value, c.from, TEXTSPAN(out, c.room), c.to, &n), c.result);
    // After a failure the length and the buffer hold no result to compare.
    if (c.result == CONVERT_FAILED) continue;
    EXPECT_EQ(std::string(out, size_t(n)), c.out);
    // Only a text ends with a NUL. Fixed texts and bytes are known by their length alone.
    if (c.to.type == TYPE_TEXT) {
      EXPECT_EQ(out[n], '\0');
    }
    EXPECT_EQ(out[c.room], '#');  // nothing past the room
  }
  int32_t n = 5;
  // Without room not even the NUL fits. The length was set to 5 before, which shows that a failure
  // resets it to 0.
  EXPECT_EQ(ConvertValue("1", Type(4), TEXTSPAN(), Type(4), &n), CONVERT_FAILED);
  EXPECT_EQ(n, 0);
}

// Holds one reference to the table for the length of a test. A fixture built on this one has to
// call this SetUp before it uses the table.
struct TypedFixture : ::testing::Test {
  TABLE* table = new TABLE();
  void SetUp() override { table->AddRef(); }
  void TearDown() override { table->Release(); }
  COLUMN* Column(TYPEDESC type) {
    COLUMN* column = table->AddColumn(1)->As<COLUMN>();
    column->type = type;
    return column;
  }
  // A value of that type in a row of its own.
  FIELD* Value(TYPEDESC type, const std::string& bytes) {
    // Each call adds both a column and a row, so two values never share either and may differ in
    // type.
    FIELD* field = table->AddRow(1)->As<ROW>()->AddField(Column(type))->As<FIELD>();
    // The string_view carries the length, so the zero bytes of a binary number do not end the
    // value.
    field->SetValue(std::string_view(bytes));
    return field;
  }
};

TEST_F(TypedFixture, CompareTypedAsNumbersOrRightAlignedDigits) {
  // The last type code decides how both sides are read. As integers 2.5 loses its fraction and
  // equals 2, while as doubles it is greater. Compared as digits, the shorter text is aligned to
  // the right, so "007" equals "7" and "100" is greater than "99". A text of 17 characters is
  // refused even if it holds nothing but digits.
  struct CASE {
    const char* what;
    TYPEDESC a;
    std::string va;
    TYPEDESC b;
    std::string vb;
    int16_t as;
    int expect;
  } cases[] = {
      {"binary and text", Type(6), Bin<int32_t>(5), Type(4), "12", 6, -1},
      {"texts as integers", Type(4), "12", Type(4), "9", 5, 1},
      {"floating against integer", Type(8), Bin<double>(2.5), Type(6), Bin<int32_t>(2), 8, 1},
      {"floating as integer", Type(8), Bin<double>(2.5), Type(6), Bin<int32_t>(2), 6, 0},
      {"digits right-aligned", Type(7), "007", Type(4), "7", 7, 0},
      {"longer digits greater", Type(4), "100", Type(4), "99", 4, 1},
      {"17 characters", Type(4), "10000000000000000", Type(4), "1", 6, kCompareFailed},
      {"17 digits as digits", Type(4), "10000000000000000", Type(4), "1", 7, kCompareFailed},
      {"letters as digits", Type(4), "abc", Type(4), "1", 4, kCompareFailed},
      {"letters as numbers", Type(4), "abc", Type(4), "1", 8, kCompareFailed},
      {"short binary", Type(6), std::string("\x01", 1), Type(6), Bin<int32_t>(1), 6, kCompareFailed},
  };
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.what);
    FIELD* a = Value(c.a, c.va);
    FIELD* b = Value(c.b, c.vb);
    EXPECT_EQ(a->CompareTyped(*b, c.a.type, c.b.type, c.as), c.expect);
    // Swapping the sides must turn the sign around. A failed comparison has no order, so it is
    // left out.
    if (c.expect != kCompareFailed) {
      EXPECT_EQ(b->CompareTyped(*a, c.b.type, c.a.type, c.as), -c.expect);
    }
  }
}

TEST_F(TypedFixture, MatchesByOperatorTypedForNumericColumns) {
  FIELD* nine = Value(Type(7, 10, ' '), "9");
  FIELD* twelve = Value(Type(7, 10, ' '), "12");
  FIELD* padded = Value(Type(7, 10, ' '), "009");
  FIELD* word = Value(Type(7, 10, ' '), "x");
  FIELD* text = Value(Type(4), "abcdef");
  // A LIKE pattern without % has to match the start of the value, and one with a leading % the
  // end, so "%abc" does not match "abcdef". A single % matches any value. An operator outside the
  // known ones gives -1, as does a value that cannot be read as a number.
  struct CASE {
    FIELD* a;
    FIELD* b;
    int op;
    int expect;
  } cases[] = {
      {nine, twelve, FIELD::MATCH_LESS, 1},  // typed: 9 < 12, though "9" > "12" as bytes
      {nine, twelve, FIELD::MATCH_GREATER, 0},
      {nine, twelve, FIELD::MATCH_LESSEQUAL, 1},
      {nine, twelve, FIELD::MATCH_GREATEREQUAL, 0},
      {nine, padded, FIELD::MATCH_EQUAL, 1},
      {nine, padded, FIELD::MATCH_EQUALLENGTH, 0},  // 1 byte against 3
      {nine, nine, FIELD::MATCH_EQUALLENGTH, 1},
      {nine, padded, FIELD::MATCH_NOTEQUAL, 0},
      {nine, word, FIELD::MATCH_EQUAL, -1},  // not a number: no answer
      {nine, word, FIELD::MATCH_NOTEQUAL, -1},
      {text, Value(Type(4), "abc"), FIELD::MATCH_LIKE, 1},
      {text, Value(Type(4), "abd"), FIELD::MATCH_LIKE, 0},
      {text, Value(Type(4), "%def"), FIELD::MATCH_LIKE, 1},
      {text, Value(Type(4), "%abc"), FIELD::MATCH_LIKE, 0},
      {text, Value(Type(4), "%"), FIELD::MATCH_LIKE, 1},
      {text, Value(Type(4), "%abcdefg"), FIELD::MATCH_LIKE, 0},  // longer than the value
      {text, Value(Type(4), "abc"), FIELD::MATCH_NOTLIKE, 0},
      {text, Value(Type(4), "%xyz"), FIELD::MATCH_NOTLIKE, 1},
      {text, Value(Type(4), "abcdef"), FIELD::MATCH_EQUAL, 1},
      {text, Value(Type(4), "abd"), FIELD::MATCH_LESS, 1},  // byte order for texts
      {text, text, 9, -1},
      {text, text, -1, -1},
  };
  int i = 0;
  for (const CASE& c : cases) {
    // The index from 0 names the failing case, since these cases carry no text of their own.
    SCOPED_TRACE(i++);
    EXPECT_EQ(c.a->Matches(*c.b, c.op), c.expect);
  }
}

struct BindFixture : TypedFixture {
  COLUMN* name = nullptr;
  COLUMN* count = nullptr;
  COLUMN* price = nullptr;
  COLUMN* code = nullptr;
  ROW* row = nullptr;
  // Seven characters and the NUL fit here, and three characters into hostCount, so the tests can
  // cause a cut with short values.
  char hostName[8];
  int32_t nameLength = 0;
  char hostCount[4];
  int32_t countLength = 0;
  double hostPrice = 0;
  int32_t priceLength = 0;
  char hostCode[8];
  int32_t codeLength = 0;
  void SetUp() override {
    TypedFixture::SetUp();
    name = Column(Type(4));
    count = Column(Type(6));
    price = Column(Type(8));
    code = Column(Type(3, 5, ' '));
    name->Bind(TEXTSPAN(hostName, sizeof hostName), &nameLength, Type(4));
    // The column holds a binary integer and the host a text, so a fetch and a store both have to
    // convert.
    count->Bind(TEXTSPAN(hostCount, sizeof hostCount), &countLength, Type(4));
    price->Bind(TEXTSPAN(reinterpret_cast<char*>(&hostPrice), sizeof hostPrice), &priceLength,
                Type(8));
    // The last argument is the mark for an empty value, -9 here, where the other columns use -1.
    code->Bind(TEXTSPAN(hostCode, sizeof hostCode), &codeLength, Type(4), nullptr, -9);
    row = table->AddRow(1)->As<ROW>();
  }
  void Set(COLUMN* column, const std::string& bytes) {
    // FieldFor gives a field to write to even when the row has no value in that column yet.
    row->FieldFor(column)->SetValue(std::string_view(bytes));
  }
};

TEST_F(BindFixture, FetchConvertsIntoTheHostAndMarksEmptyValues) {
  Set(name, "widget-long-name");
  Set(count, Bin<int32_t>(12));
  Set(code, "AB   ");
  // A value that is neither empty nor expected, so the 0.0 below must come from the fetch.
  hostPrice = 99;
  EXPECT_EQ(row->FetchBound(0), CONVERT_CUT);  // the name did not fit
  EXPECT_STREQ(hostName, "widget-");
  // The length is that of the cut text, not the 16 characters of the whole value.
  EXPECT_EQ(nameLength, 7);
  EXPECT_STREQ(hostCount, "12");
  EXPECT_EQ(countLength, 2);
  EXPECT_EQ(hostPrice, 0.0);  // no value: the empty number
  EXPECT_EQ(priceLength, -1);
  EXPECT_STREQ(hostCode, "AB");
  EXPECT_EQ(codeLength, 2);

  // Defaults stand in for missing values when asked.
  ASSERT_EQ(price->SetDefault(Bin<double>(1.5)), 1);
  Set(name, "gear");
  EXPECT_EQ(row->FetchBound(1), CONVERT_DONE);
  EXPECT_EQ(hostPrice, 1.5);
  EXPECT_EQ(priceLength, 8);
  // The default was only handed to the host and not stored in the row, so a fetch without the flag
  // finds the price empty again.
  EXPECT_EQ(row->FetchBound(0), CONVERT_DONE);
  EXPECT_EQ(priceLength, -1);

  Set(count, Bin<int32_t>(123456));
  EXPECT_EQ(row->FetchBound(0), CONVERT_CUT);
  EXPECT_STREQ(hostCount, "123");  // three characters and the NUL
  // A value that cannot be converted fails and leaves the empty value.
  Set(count, std::string("\x05", 1));  // a damaged int32 value
  EXPECT_EQ(row->FetchBound(0), CONVERT_FAILED);
  EXPECT_STREQ(hostCount, "");
  EXPECT_EQ(countLength, -1);
}

TEST_F(BindFixture, ColumnsAreFoundByEveryNameMatchedByNameAndUnbound) {
  name->SetName("NAME");
  std::strcpy(name->name2, "LABEL");
  std::strcpy(count->name3, "QTY");
  count->SetName("COUNT");
  EXPECT_EQ(table->FindColumnBySecondName("LABEL")->As<COLUMN>(), name);
  EXPECT_EQ(table->FindColumnByThirdName("QTY")->As<COLUMN>(), count);
  EXPECT_EQ(table->FindColumnBySecondName("label"), EndNode());  // case counts
  EXPECT_EQ(table->FindColumnByThirdName("LABEL"), EndNode());
  EXPECT_EQ(table->FindColumnBySecondName(nullptr), EndNode());

  TABLE* other = new TABLE();
  other->AddRef();
  COLUMN* otherCount = other->AddColumn(1)->As<COLUMN>();
  otherCount->SetName("COUNT");
  other->AddColumn(1)->As<COLUMN>()->SetName("NAME");
  other->AddColumn(1)->As<COLUMN>()->SetName("ELSE");
  // NAME and COUNT have a partner, whatever their order, and ELSE has none. The result is the
  // number of pairs.
  EXPECT_EQ(table->MapColumns(other), 2);
  EXPECT_EQ(count->Binding().matched, otherCount);
  EXPECT_EQ(price->Binding().matched, nullptr);
  // Mapping to no table clears the earlier matches. This has to come before the release of the
  // other table, because the matches point to its columns.
  EXPECT_EQ(table->MapColumns(nullptr), 0);
  EXPECT_EQ(count->Binding().matched, nullptr);
  other->Release();

  ASSERT_TRUE(name->IsBound());
  table->ClearBindings();
  for (COLUMN* c : {name, count, price, code}) EXPECT_FALSE(c->IsBound());
  // A mark that a fetch through a leftover binding would overwrite with "AB".
  hostCode[0] = 'Z';
  Set(code, "AB   ");
  EXPECT_EQ(row->FetchBound(0), CONVERT_DONE);  // nothing bound, nothing written
  EXPECT_EQ(hostCode[0], 'Z');
}

TEST_F(BindFixture, StoreConvertsIntoTheRowAndEmptyValuesRemoveOrDefault) {
  std::strcpy(hostName, "gadget");
  std::strcpy(hostCount, "77");
  hostPrice = 2.25;
  // The double gets its size in the length variable. The lengths of the texts are still 0, yet the
  // texts are stored, because they are measured by their NUL.
  priceLength = 8;
  std::strcpy(hostCode, "XY");
  EXPECT_EQ(row->StoreBound(0), CONVERT_DONE);
  EXPECT_EQ(row->Field(name->Id())->Value(), "gadget");
  EXPECT_EQ(row->Field(count->Id())->Value(), Bin<int32_t>(77));
  EXPECT_EQ(row->Field(price->Id())->Value(), Bin<double>(2.25));
  EXPECT_EQ(row->Field(code->Id())->Value(), "XY   ");  // padded to the column's length

  // The empty indicator and an empty text take the value away, or set the default.
  priceLength = -1;
  // Each column answers only to its own mark, -1 for the price and -9 for the code.
  codeLength = -9;
  EXPECT_EQ(row->StoreBound(0), CONVERT_DONE);
  EXPECT_EQ(row->Field(price->Id()), nullptr);
  EXPECT_EQ(row->Field(code->Id()), nullptr);
  ASSERT_EQ(price->SetDefault(Bin<double>(0.5)), 1);
  EXPECT_EQ(row->StoreBound(1), CONVERT_DONE);
  EXPECT_EQ(row->Field(price->Id())->Value(), Bin<double>(0.5));

  // Malformed host text fails and leaves the stored value alone.
  std::memcpy(hostCount, "7x\0", 3);
  EXPECT_EQ(row->StoreBound(0), CONVERT_FAILED);
  EXPECT_EQ(row->Field(count->Id())->Value(), Bin<int32_t>(77));
  // A host text without a NUL is measured within its room only.
  std::memcpy(hostCount, "1234", 4);
  EXPECT_EQ(row->StoreBound(0), CONVERT_DONE);
  EXPECT_EQ(row->Field(count->Id())->Value(), Bin<int32_t>(1234));
}

TEST_F(TypedFixture, StoredBytesAreCutToTheWorkBuffer) {
  COLUMN* blob = Column(Type(2));
  std::vector<char> host(3000, 'q');
  // Plain bytes have no NUL to end them, so this variable says how many of the 3000 are to be
  // stored.
  int32_t length = 2000;
  blob->Bind(TEXTSPAN(host.data(), int32_t(host.size())), &length, Type(2));
  ROW* row = table->AddRow(1)->As<ROW>();
  // The work buffer limits what one value can bring in: 1024 of the 2000 bytes arrive and the
  // store reports a cut.
  ASSERT_EQ(table->SetWorkBuffer(1024), 1);
  EXPECT_EQ(row->StoreBound(0), CONVERT_CUT);
  EXPECT_EQ(row->Field(blob->Id())->Length(), 1024u);
  length = 10;
  EXPECT_EQ(row->StoreBound(0), CONVERT_DONE);
  EXPECT_EQ(row->Field(blob->Id())->Value(), std::string(10, 'q'));
  // Bound columns only: a target without memory removes the binding.
  blob->Bind(TEXTSPAN(), nullptr, Type(2));
  EXPECT_FALSE(blob->IsBound());
  // A binding still in place would now store 20 bytes. The field keeps its 10, so the column was
  // passed over and its value was not removed.
  length = 20;
  EXPECT_EQ(row->StoreBound(0), CONVERT_DONE);
  EXPECT_EQ(row->Field(blob->Id())->Length(), 10u);
}

}  // namespace
