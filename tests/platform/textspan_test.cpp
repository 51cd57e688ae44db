#include "platform/textspan.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// A buffer with guard bytes behind the room handed to the span.
struct GUARDED {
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
    GUARDED g(3);
    TEXTSPAN out = g.Span();
    out.AppendNumber(12345);
    EXPECT_STREQ(g.bytes, "12");
    EXPECT_TRUE(g.GuardIntact());
  }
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
  out.AppendSpan(TEXTSPAN(source + 1, 3));
  out.AppendSpan(EmptyTextSpan);
  out.Append("!");
  EXPECT_STREQ(g.bytes, "bcd!");
  EXPECT_EQ(out.length, 6);
}

}  // namespace
