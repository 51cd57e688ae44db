/*
 * Checks that a bounded text writer cuts appended strings, numbers, spans and table fields to the
 * room it was given. A span pairs a write position with the room left: an append moves the pointer
 * on to the new NUL and lowers the length by the characters written, so successive appends
 * continue one text. The tests hand the span the front part of a larger marked buffer, so a write
 * past the room shows up behind it.
 */
#include "platform/textspan.h"

#include "platform/table.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// A buffer with guard bytes behind the room handed to the span.
struct GUARDED {
  // Room must stay below 64, or no guard bytes remain. Filling with '#' instead of zero also makes
  // a missing NUL visible to the string comparisons.
  explicit GUARDED(int32_t room) : room(room) { std::memset(bytes, '#', sizeof bytes); }
  TEXTSPAN Span() { return TEXTSPAN(bytes, room); }
  bool GuardIntact() const {
    for (size_t i = static_cast<size_t>(room); i < sizeof bytes; ++i)
      if (bytes[i] != '#') return false;
    return true;
  }
  int32_t room;
  char bytes[64];
};

TEST(TextSpan, AppendsAreCutToTheRoomAndKeepTheNul) {
  struct CASE {
    int32_t room;
    const char* first;
    const char* second;
    const char* expect;
    // Room left afterwards, counting the NUL's byte: 16 - 6 = 10 in the first case. A cut append
    // stops at 1, the byte that holds the NUL.
    int32_t left;
  } cases[] = {
      {16, "abc", "def", "abcdef", 10},
      {7, "abc", "def", "abcdef", 1},   // exactly fills, NUL in the last byte
      {6, "abc", "def", "abcde", 1},    // second append cut
      {3, "abcdef", "x", "ab", 1},      // first append cut; no room for the second
      {1, "abc", "def", "", 1},         // room for the NUL only
  };
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.room);
    GUARDED g(c.room);
    TEXTSPAN out = g.Span();
    out.Append(c.first);
    out.Append(c.second);
    EXPECT_STREQ(g.bytes, c.expect);
    EXPECT_EQ(out.length, c.left);
    EXPECT_EQ(out.text, g.bytes + std::strlen(c.expect));
    EXPECT_EQ(*out.text, '\0');
    EXPECT_TRUE(g.GuardIntact());
  }
}

TEST(TextSpan, NothingIsWrittenWithoutRoom) {
  GUARDED g(0);
  TEXTSPAN out = g.Span();
  out.Append("abc");
  out.AppendNumber(7);
  EXPECT_EQ(g.bytes[0], '#');
  EXPECT_EQ(out.length, 0);

  TEXTSPAN none;
  none.Append("abc");  // null pointer: nothing, no crash
  EXPECT_EQ(none.text, nullptr);
  EXPECT_EQ(EmptyTextSpan.text, nullptr);
  EXPECT_EQ(EmptyTextSpan.length, 0);
}

TEST(TextSpan, NumbersInDecimalAndOtherRadixes) {
  {
    // Room 3 takes two digits and the NUL, so the number keeps its leading digits.
    GUARDED g(3);
    TEXTSPAN out = g.Span();
    out.AppendNumber(12345);
    EXPECT_STREQ(g.bytes, "12");
    EXPECT_TRUE(g.GuardIntact());
  }
  // Radix 0 falls back to decimal. Radix 10 writes a sign, but radix 16 shows the 64-bit pattern,
  // so -1 becomes sixteen f digits.
  struct CASE {
    long value;
    int radix;
    const char* expect;
  } cases[] = {
      {0, 10, "0"},         {-42, 10, "-42"},     {255, 16, "ff"},
      {5, 2, "101"},        {35, 36, "z"},        {123, 0, "123"},
      {-1, 16, "ffffffffffffffff"},
      {static_cast<long>(0x8000000000000000UL), 10, "-9223372036854775808"},
  };
  for (const CASE& c : cases) {
    GUARDED g(40);
    TEXTSPAN out = g.Span();
    out.AppendRadix(c.value, c.radix);
    EXPECT_STREQ(g.bytes, c.expect) << c.value << " radix " << c.radix;
  }
}

TEST(TextSpan, AppendSpanCopiesItsBytesOverItsLength) {
  const char source[] = "abcdef";
  GUARDED g(10);
  TEXTSPAN out = g.Span();
  // The source has no NUL after "bcd", so the span's length alone ends the copy.
  out.AppendSpan(TEXTSPAN(source + 1, 3));
  out.AppendSpan(EmptyTextSpan);
  out.Append("!");
  EXPECT_STREQ(g.bytes, "bcd!");
  EXPECT_EQ(out.length, 6);
}

}  // namespace

namespace {

// AppendField answers 2 when the whole text fitted, 1 when it was cut and 0 when nothing could be
// appended.
TEST(TextSpan, AppendFieldWritesTheTextFormOfTheColumnType) {
  TABLE* table = new TABLE();
  table->AddRef();
  ROW* row = table->AddRow(1)->As<ROW>();
  auto field = [&](TYPEDESC type, std::string_view bytes) {
    COLUMN* column = table->AddColumn(1)->As<COLUMN>();
    column->type = type;
    FIELD* f = row->AddField(column)->As<FIELD>();
    f->SetValue(bytes);
    return f;
  };
  int32_t number = -4711;
  FIELD* integer = field(TYPEDESC{6}, std::string_view(reinterpret_cast<char*>(&number), 4));
  // The trailing blanks that pad the value to six bytes are dropped, leaving "ab".
  FIELD* fixed = field(TYPEDESC{3, 6, 0, 0, ' '}, "ab    ");
  FIELD* bytes = field(TYPEDESC{}, std::string_view("xy\0z", 4));
  // One byte cannot be the four-byte integer that this column type takes.
  FIELD* damaged = field(TYPEDESC{6}, "\x01");

  GUARDED g(16);
  TEXTSPAN out = g.Span();
  out.Append("[");
  EXPECT_EQ(out.AppendField(*integer), 2);
  out.Append("|");
  EXPECT_EQ(out.AppendField(*fixed), 2);
  out.Append("|");
  EXPECT_EQ(out.AppendField(*bytes), 2);
  EXPECT_STREQ(g.bytes, "[-4711|ab|xy");
  EXPECT_EQ(out.length, 16 - 12);
  // A value that is not of its column's form appends nothing.
  EXPECT_EQ(out.AppendField(*damaged), 0);
  EXPECT_STREQ(g.bytes, "[-4711|ab|xy");
  // Cut to the room, NUL kept.
  EXPECT_EQ(out.AppendField(*integer), 1);
  EXPECT_STREQ(g.bytes, "[-4711|ab|xy-47");
  EXPECT_EQ(out.length, 1);
  // No character fits any more, yet the answer is 1 for a cut value, not 0.
  EXPECT_EQ(out.AppendField(*integer), 1);
  EXPECT_TRUE(g.GuardIntact());
  TEXTSPAN none;
  EXPECT_EQ(none.AppendField(*integer), 0);
  table->Release();
}

}  // namespace
