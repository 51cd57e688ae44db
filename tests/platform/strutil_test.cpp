/*
 * Tests the text helpers: scanning words and operators, trimming, case, bounded copies, number
 * formats, Base64, the escape codings, MD5 and the Internet checksum. Most tests run a table of
 * cases against fixed answers, published vectors, the C library or a round trip. Exact supplies
 * heap copies without a spare byte, so that a memory checker can notice reading too far, and Words
 * drives ScanWord's cursor through a whole text. Lengths answered by the helpers leave out the
 * terminating NUL, whereas the output sizes given to ScanWord, CopyText and EscapeDecode include
 * it.
 */
#include "platform/strutil.h"

#include <gtest/gtest.h>

#include <strings.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/md5.h"
#include "platform/textcase.h"

namespace {

// A heap copy of exactly the text and its NUL, so a read past the end is caught.
std::vector<char> Exact(const std::string& s) { return std::vector<char>(s.c_str(), s.c_str() + s.size() + 1); }

// All words ScanWord finds in the text, with "<end>" for the final -1.
std::vector<std::string> Words(const char* text, int stripQuotes = 1, int upperCase = 0,
                               const char* delimiters = nullptr, const char* separators = nullptr,
                               int size = 64) {
  std::vector<std::string> words;
  const char* cursor = text;
  // The bound keeps a ScanWord that does not advance from looping forever; the missing "<end>"
  // then fails the comparison.
  for (int i = 0; i < 20; ++i) {
    // A caller may pass a smaller size to force a cut, but not one above these 64 bytes.
    char out[64];
    const char* before = cursor;
    int n = ScanWord(&cursor, out, size, stripQuotes, upperCase, delimiters, separators);
    // Only a negative answer means that no word is left. Zero is a real word, namely an empty pair
    // of quotes.
    if (n < 0) {
      EXPECT_EQ(cursor, before) << "the cursor moved at the end";
      EXPECT_STREQ(out, "");
      words.push_back("<end>");
      break;
    }
    // The answer is the length stored, also when the word was cut.
    EXPECT_EQ(static_cast<size_t>(n), std::strlen(out));
    words.emplace_back(out);
    // A delimiter that is not a separator is seen again; step over it here.
    if (*cursor && separators && !std::strchr(separators, *cursor)) ++cursor;
  }
  return words;
}

using W = std::vector<std::string>;

TEST(ScanWord, WordsQuotesAndDelimiters) {
  EXPECT_EQ(Words("a \"b c\" d"), (W{"a", "b c", "d", "<end>"}));
  EXPECT_EQ(Words("a \"b c\" d", 0), (W{"a", "\"b c\"", "d", "<end>"}));
  // A quoted part followed directly by more text keeps its quotes.
  EXPECT_EQ(Words("\"a b\"c d"), (W{"\"a b\"c", "d", "<end>"}));
  // A quote inside an unquoted word is an ordinary character.
  EXPECT_EQ(Words("x\"y z"), (W{"x\"y", "z", "<end>"}));
  EXPECT_EQ(Words("'single q' \"\""), (W{"single q", "", "<end>"}));
  // An unclosed quote runs to the end of the text.
  EXPECT_EQ(Words("\"open to the end"), (W{"open to the end", "<end>"}));
  EXPECT_EQ(Words("  \t\r\n  "), (W{"<end>"}));
  EXPECT_EQ(Words(""), (W{"<end>"}));
  // Upper case is applied to bare words and spares quoted ones.
  EXPECT_EQ(Words("mixed Case \"quoted stays\"", 1, 1), (W{"MIXED", "CASE", "quoted stays", "<end>"}));
  // Own delimiters and separators: '=' ends a word but is not skipped by itself.
  EXPECT_EQ(Words("key=value, other", 1, 0, " =,", " ,"), (W{"key", "value", "other", "<end>"}));
  // A run of separators is skipped as a whole, so no empty word appears between the two commas.
  EXPECT_EQ(Words("a,,b", 1, 0, ",", ","), (W{"a", "b", "<end>"}));
}

TEST(ScanWord, CutsToTheOutputButCountsTheWord) {
  const char* cursor = "ABCDEF next";
  char out[4];
  // Four bytes hold three letters and the NUL, yet the cursor passes all six letters. Otherwise
  // "DEF" would come back as the next word.
  EXPECT_EQ(ScanWord(&cursor, out, sizeof out), 3);
  EXPECT_STREQ(out, "ABC");
  EXPECT_STREQ(cursor, " next");
  // Without an output the whole length is answered.
  cursor = "ABCDEF next";
  EXPECT_EQ(ScanWord(&cursor, nullptr, 0), 6);
  EXPECT_STREQ(cursor, " next");
  // A quoted word cut short.
  EXPECT_EQ(Words("\"long quoted\" x", 1, 0, nullptr, nullptr, 5), (W{"long", "x", "<end>"}));
  // A huge word into a small buffer stays bounded.
  std::vector<char> huge = Exact(std::string(100000, 'w'));
  // The cursor points into the vector, which therefore has to outlive the scan.
  const char* hc = huge.data();
  char small[8];
  EXPECT_EQ(ScanWord(&hc, small, sizeof small), 7);
  EXPECT_EQ(*hc, '\0');
}

TEST(ScanOperator, TakesOperatorCharactersUpToTheMaximum) {
  const char* cursor = "  > = 5";
  char out[4];
  // Blanks before, between and after the operator characters are skipped, so "> =" is read as ">="
  // and the cursor stops on the 5.
  EXPECT_EQ(ScanOperator(&cursor, out, 3), 2);
  EXPECT_STREQ(out, ">=");
  EXPECT_STREQ(cursor, "5");
  cursor = "!=<>";
  // The limit counts characters without the NUL, which is why out has four bytes for a limit of
  // three. Here the rest of the operator stays unread.
  EXPECT_EQ(ScanOperator(&cursor, out, 1), 1);
  EXPECT_STREQ(out, "!");
  cursor = "abc";
  // Zero says that the next character is no operator and the cursor stays; -1 below says that only
  // blanks were left.
  EXPECT_EQ(ScanOperator(&cursor, out, 3), 0);
  EXPECT_STREQ(cursor, "abc");
  cursor = " \t ";
  EXPECT_EQ(ScanOperator(&cursor, out, 3), -1);
}

TEST(StringUtil, QuotesTrimmingAndCase) {
  // These are arrays rather than literals because the helpers change the text in place.
  char a[] = "\"inside\"";
  EXPECT_STREQ(StripQuotes(a, 0), "inside");
  char b[] = "'lower'";
  EXPECT_STREQ(StripQuotes(b, 1), "LOWER");
  char c[] = "\"mismatched'";
  EXPECT_EQ(StripQuotes(c, 0), c);
  // A single quote character is both first and last, and must not be taken for a pair.
  char d[] = "\"";
  EXPECT_EQ(StripQuotes(d, 0), d);
  char e[] = "plain";
  // Upper case was asked for, but it takes effect only when quotes are removed.
  EXPECT_EQ(StripQuotes(e, 1), e);
  EXPECT_STREQ(e, "plain");

  // Backspace and DEL are trimmed like blanks, tabs and line ends; the double blank inside stays.
  char t[] = " \t\x08 text with  inner \r\n\x7F ";
  EXPECT_STREQ(TrimText(t), "text with  inner");
  char allSkip[] = " \r\n";
  EXPECT_STREQ(TrimRight(allSkip), "");
  char m[] = "MiXeD 1!";
  EXPECT_STREQ(MakeLower(m), "mixed 1!");
  EXPECT_STREQ(MakeUpper(m), "MIXED 1!");
}

// The inline comparison answers as the C library's in the C locale: every
// pair of bytes, then texts of several lengths with and without a limit.
TEST(StringUtil, SameIgnoringCaseAgreesWithTheCLibrary) {
  // Both loops start at 1 because a zero byte would end the text.
  for (int a = 1; a < 256; ++a)
    for (int b = 1; b < 256; ++b) {
      // The second letter, k against K, makes sure that the comparison goes on after an equal
      // first byte.
      const char x[] = {char(a), 'k', 0};
      const char y[] = {char(b), 'K', 0};
      ASSERT_EQ(SameIgnoringCase(x, y), strcasecmp(x, y) == 0) << a << " " << b;
    }
  struct CASE {
    const char *a, *b;
    size_t n;  // 0: the whole texts
  };
  // In the last pair the bytes 0xC4 and 0xE4 differ. The C locale folds only the ASCII letters, so
  // the two texts are unequal.
  const CASE cases[] = {
      {"", "", 0},           {"", "a", 0},          {"a", "", 0},
      {"Host", "host", 0},   {"Host", "hosts", 0},  {"Hosts", "host", 0},
      {"Host", "hosts", 4},  {"Host", "hosts", 5},  {"If-Match", "IF-NONE", 3},
      {"If-Match", "IF-NONE", 4}, {"abc", "abd", 2}, {"abc", "abd", 3},
      {"x", "y", 0},         {"same", "SAME", 100}, {"a\xc4z", "A\xe4Z", 0},
  };
  for (const CASE& c : cases) {
    // A limit of 0 selects the comparison without a limit on both sides. Passed on as it stands,
    // it would make strncasecmp call any two texts equal.
    const bool expected = c.n ? strncasecmp(c.a, c.b, c.n) == 0 : strcasecmp(c.a, c.b) == 0;
    EXPECT_EQ(SameIgnoringCase(c.a, c.b, c.n ? c.n : SIZE_MAX), expected) << c.a << " " << c.b << " " << c.n;
  }
}

TEST(StringUtil, BoundedCopyAndAppend) {
  char buf[8];
  std::memset(buf, '#', sizeof buf);
  // Size 5 means four characters and the NUL, so buf[5] is the first byte that must keep its
  // filler.
  CopyText(buf, "abcdefghij", 5);
  EXPECT_STREQ(buf, "abcd");
  EXPECT_EQ(buf[5], '#');
  // The last argument asks for the rest to be zeroed: the filler left in bytes 5 to 7 has to go as
  // well.
  CopyText(buf, "ab", sizeof buf, 1);
  EXPECT_EQ(std::string(buf, sizeof buf), std::string("ab\0\0\0\0\0\0", 8));
  CopyText(buf, nullptr, sizeof buf);
  EXPECT_STREQ(buf, "");
  buf[0] = 'q';
  CopyText(buf, "zz", 0);  // size 0 touches nothing
  EXPECT_EQ(buf[0], 'q');

  char app[8] = "abc";
  // The size is that of the whole buffer, not of the room left: after "abc", eight bytes take four
  // more characters and the NUL.
  AppendText(app, "defghij", sizeof app);
  EXPECT_STREQ(app, "abcdefg");
  AppendText(app, "x", sizeof app);  // already full
  EXPECT_STREQ(app, "abcdefg");
}

TEST(StringUtil, NumbersAndDates) {
  char buf[80];
  // Base 0 stands for decimal.
  EXPECT_STREQ(FormatLong(-255, buf, 0), "-255");
  EXPECT_STREQ(FormatLong(255, buf, 16), "ff");
  EXPECT_STREQ(FormatLong(0, buf, 2), "0");

  struct LOG {
    uint64_t n;
    int expect;
  } logs[] = {{0, 0}, {1, 0}, {2, 1}, {3, 1}, {4, 2}, {65535, 15}, {65536, 16}, {~0ULL, 63}};
  // The result is rounded down, so 65535 gives 15 and 65536 gives 16. Zero has no logarithm and is
  // answered with 0.
  for (const LOG& l : logs) EXPECT_EQ(Log2(l.n), l.expect) << l.n;

  // Year, month and day need four, two and two digits, with the month in 1 to 12 and the day in 1
  // to 31. Other text may follow after a blank, but a further digit, as in "2024-01-155", makes
  // the date invalid.
  struct ISO {
    const char* text;
    int expect;
  } isos[] = {
      {"2024-01-15", 1}, {"2024/12/31 rest", 1}, {"2024-13-01", 0}, {"2024-00-10", 0},
      {"2024-01-32", 0}, {"2024-01-00", 0},      {"20240115", 0},   {"202-01-15", 0},
      {"2024-1-15", 0},  {"2024-01", 0},         {"2024", 0},       {"", 0},
      {"12024-01-15", 0}, {"2024-01-155", 0},
  };
  for (const ISO& i : isos) {
    // For a text as short as "2024", looking ahead for the month would leave this copy.
    std::vector<char> exact = Exact(i.text);
    EXPECT_EQ(IsIsoDate(exact.data()), i.expect) << i.text;
  }

  EXPECT_STREQ(FormatFixed(3.14159, buf, sizeof buf, 2), "3.14");
  EXPECT_STREQ(FormatFixed(0.05, buf, sizeof buf, 3), "0.050");
  EXPECT_STREQ(FormatFixed(-1.5, buf, sizeof buf, 1), "-1.5");
  // The point stays even when no decimals are wanted.
  EXPECT_STREQ(FormatFixed(42.0, buf, sizeof buf, 0), "42.");
  char tiny[4];
  // The cut drops digits before the point, so the text reads as a different number; a caller has
  // to provide enough room.
  EXPECT_STREQ(FormatFixed(12345.6, tiny, sizeof tiny, 1), "123");
}

TEST(Base64, Rfc4648VectorsBothWays) {
  struct CASE {
    const char* plain;
    const char* encoded;
  } cases[] = {{"", ""},          {"f", "Zg=="},         {"fo", "Zm8="},
               {"foo", "Zm9v"},   {"foob", "Zm9vYg=="},  {"fooba", "Zm9vYmE="},
               {"foobar", "Zm9vYmFy"}, {"abc", "YWJj"},  {"a", "YQ=="}};
  for (const CASE& c : cases) {
    char out[32];
    EXPECT_EQ(Base64Encode(c.plain, out), static_cast<int>(std::strlen(c.encoded)));
    EXPECT_STREQ(out, c.encoded);
    char back[32];
    const int n = Base64Decode(c.encoded, back);
    // Each group of four characters counts as three bytes, padding included: "Zg==" answers 3
    // although the plain text is one byte. The true length has to be known from elsewhere.
    EXPECT_EQ(n, static_cast<int>(std::strlen(c.encoded) / 4 * 3));
    // '=' positions decode as zero bytes.
    EXPECT_EQ(std::string(back, static_cast<size_t>(n)),
              std::string(c.plain) + std::string(static_cast<size_t>(n) - std::strlen(c.plain), '\0'));
  }
}

TEST(Base64, DecodeIgnoresIncompleteGroupsAndCountsStrangersAsZero) {
  char out[16];
  std::memset(out, '#', sizeof out);
  EXPECT_EQ(Base64Decode("YQ==", out), 3);
  // The fourth byte compared is the NUL written after the three decoded ones.
  EXPECT_EQ(std::string(out, 4), std::string("a\0\0\0", 4));
  EXPECT_EQ(Base64Decode("YWJjZA", out), 3);  // "ZA" is an incomplete group
  EXPECT_STREQ(out, "abc");
  EXPECT_EQ(Base64Decode("Y", out), 0);
  EXPECT_STREQ(out, "");
  EXPECT_EQ(Base64Decode("!!!!", out), 3);  // outside the alphabet: zeros
  EXPECT_EQ(std::string(out, 3), std::string(3, '\0'));
}

TEST(Base64, EveryByteValueRoundTrips) {
  // 37 leaves a remainder of 1 when divided by 3, so successive lengths run through no padding,
  // two '=' and one '='. The last length, 259, is the only one long enough to contain all 256 byte
  // values.
  for (size_t length = 0; length < 260; length += 37) {
    std::vector<char> data(length);
    for (size_t i = 0; i < length; ++i) data[i] = static_cast<char>((i * 7 + length) & 0xFF);
    // Four characters for every started group of three bytes, and the NUL: 37 bytes need 13
    // groups, hence 53.
    std::vector<char> encoded(4 * ((length + 2) / 3) + 1);
    const int n = Base64Encode(data.data(), length, encoded.data());
    ASSERT_EQ(static_cast<size_t>(n), encoded.size() - 1);
    std::vector<char> decoded(static_cast<size_t>(n) / 4 * 3 + 1);
    Base64Decode(encoded.data(), decoded.data());
    // Only the first length bytes are compared, because padding decodes to extra zero bytes.
    EXPECT_EQ(std::string(decoded.data(), length), std::string(data.data(), length)) << length;
  }
}

TEST(Escapes, EncodeThenDecodeGivesTheBytesBack) {
  const char in[] = {'A', '\n', '\x01'};
  char enc[32];
  // The final 1 asks for surrounding quotes, and the same flag removes them in EscapeDecode.
  ASSERT_EQ(EscapeEncode(TEXTSPAN(in, 3), TEXTSPAN(enc, sizeof enc), 1), 1);
  EXPECT_STREQ(enc, "\"A\\n\\x01\"");
  char dec[16];
  std::memset(dec, '#', sizeof dec);
  ASSERT_EQ(EscapeDecode(enc, TEXTSPAN(dec, sizeof dec), 1), 3);
  EXPECT_EQ(std::string(dec, 3), std::string(in, 3));
  for (size_t i = 3; i < sizeof dec; ++i) EXPECT_EQ(dec[i], '\0') << "rest zero-filled";

  // Every byte value survives a round trip.
  char all[256];
  for (int i = 0; i < 256; ++i) all[i] = static_cast<char>(i);
  // The worst case is four characters for every byte, as in \x01, plus two quotes and the NUL.
  std::vector<char> encoded(256 * 4 + 3);
  ASSERT_EQ(EscapeEncode(TEXTSPAN(all, 256), TEXTSPAN(encoded.data(), static_cast<int32_t>(encoded.size())), 1), 1);
  char back[257];
  ASSERT_EQ(EscapeDecode(encoded.data(), TEXTSPAN(back, sizeof back), 1), 256);
  // The data begins with a zero byte, so a string comparison would see nothing of it.
  EXPECT_EQ(std::memcmp(back, all, 256), 0);
}

TEST(Escapes, EveryNamedEscape) {
  char out[32];
  ASSERT_EQ(EscapeDecode("\\a\\b\\f\\n\\r\\t\\v\\\\\\\"\\0\\x7F\\xfe", TEXTSPAN(out, sizeof out), 0), 12);
  // The \0 escape puts a NUL in the middle, so both sides are built with an explicit length of 12.
  EXPECT_EQ(std::string(out, 12), std::string("\x07\x08\x0C\x0A\x0D\x09\x0B\\\"\0\x7F\xFE", 12));
  // Without strip, the quotes are text.
  ASSERT_EQ(EscapeDecode("\"q\"", TEXTSPAN(out, sizeof out), 0), 3);
  EXPECT_STREQ(out, "\"q\"");
}

TEST(Escapes, BadEscapesAndShortOutputsFail) {
  struct CASE {
    const char* text;
    int32_t room;
    int expect;
  } cases[] = {
      {"abc", 4, 3},      {"abc", 3, -1},      // the NUL needs a byte
      {"ab\\n", 4, 3},    {"ab\\n", 3, -1},
      {"\\q", 8, -1},     {"end\\", 8, -1},    // a backslash ending the text
      {"\\x", 8, -1},     {"\\x4", 8, -1},     {"\\x4g", 8, -1},
      {"\\", 8, -1},      {"", 1, 0},          {"x", 0, -1},
  };
  for (const CASE& c : cases) {
    std::vector<char> text = Exact(c.text);
    // One byte more than the function is told about; it keeps its filler unless the output is
    // overrun. With room 0, not even the NUL may be written.
    std::vector<char> out(static_cast<size_t>(c.room) + 1, '#');
    EXPECT_EQ(EscapeDecode(text.data(), TEXTSPAN(out.data(), c.room), 0), c.expect)
        << c.text << " room " << c.room;
    EXPECT_EQ(out.back(), '#') << "wrote past the output";
  }
  const char in[] = "abc\n";
  char out[6];
  EXPECT_EQ(EscapeEncode(TEXTSPAN(in, 4), TEXTSPAN(out, 5), 0), 0);  // "abc\\n" needs 5 + NUL
  EXPECT_EQ(EscapeEncode(TEXTSPAN(in, 4), TEXTSPAN(out, 6), 1), 0);  // with quotes 7 + NUL
  char fit[6];
  EXPECT_EQ(EscapeEncode(TEXTSPAN(in, 4), TEXTSPAN(fit, 6), 0), 1);
  EXPECT_STREQ(fit, "abc\\n");
  char quoted[3];
  // An empty input still needs three bytes here: two quotes and the NUL.
  EXPECT_EQ(EscapeEncode(TEXTSPAN(in, 0), TEXTSPAN(quoted, 3), 1), 1);
  EXPECT_STREQ(quoted, "\"\"");
}

TEST(HexEscapes, DecodedInPlaceAndNeverPastTheEnd) {
  struct CASE {
    const char* text;
    const char* expect;
  } cases[] = {
      {"a%20b", "a b"},       {"%41%62%3f", "Ab?"},
      {"%zzx", "zx"},         // escape and one character dropped
      {"%4zx", "x"},          // escape and both characters dropped
      {"a%", "a%"},           // cut short by the end: kept
      {"a%4", "a%4"},
      {"%", "%"},
      {"100%", "100%"},
      {"%%41", "41"},
      {"plain", "plain"},
      {"", ""},
  };
  for (const CASE& c : cases) {
    std::vector<char> text = Exact(c.text);
    // Decoding can work in place because the result is never longer than the source. In "%%41" the
    // second % is not a hex digit and is dropped together with the first, so "41" remains as plain
    // text.
    size_t n = DecodeHexEscapes(text.data(), '%');
    EXPECT_STREQ(text.data(), c.expect) << c.text;
    EXPECT_EQ(n, std::strlen(c.expect));
  }
  // The escape character is an argument. "=41" becomes "A", while the final "=4" is cut short and
  // stays.
  std::vector<char> other = Exact("a=41=4");
  DecodeHexEscapes(other.data(), '=');
  EXPECT_STREQ(other.data(), "aA=4");
}

TEST(Md5, Rfc1321Vectors) {
  struct CASE {
    const char* text;
    const char* digest;
  } cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
       "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const CASE& c : cases) {
    char hex[33];
    EXPECT_STREQ(Md5Hex(c.text, hex, 1), c.digest) << c.text;
    // The raw form is 16 bytes without a NUL, so it must not be handled as a C string.
    char raw[16];
    Md5Hex(c.text, raw, 0);
    for (int i = 0; i < 16; ++i)
      EXPECT_EQ(static_cast<unsigned char>(raw[i]), std::stoul(std::string(c.digest + 2 * i, 2), nullptr, 16));
  }
}

TEST(Md5, PiecesGiveTheSameDigestAsTheWhole) {
  // Lengths around the 56- and 64-byte padding boundaries, fed in uneven pieces.
  for (size_t length : {55u, 56u, 57u, 63u, 64u, 65u, 119u, 120u, 200u}) {
    // 55 bytes, the 0x80 byte and the 8-byte length fill one 64-byte block exactly, while 56 bytes
    // need a second block. 119 and 120 are the same boundary one block later.
    std::string text(length, 'x');
    for (size_t i = 0; i < length; ++i) text[i] = static_cast<char>('a' + i % 26);
    char whole[33];
    Md5Hex(text.c_str(), whole, 1);
    MD5 md5;
    // Pieces grow from 1 to 13 bytes and start over. The step adds the current piece before
    // choosing the next, and std::min limits the last piece to what is left.
    for (size_t at = 0, piece = 1; at < length; at += piece, piece = piece % 13 + 1)
      md5.Update(text.data() + at, std::min(piece, length - at));
    uint8_t digest[16];
    md5.Final(digest);
    char hex[33];
    // Each step writes two digits and a NUL that the next step overwrites; the last NUL fills byte
    // 33.
    for (int i = 0; i < 16; ++i) std::snprintf(hex + 2 * i, 3, "%02x", digest[i]);
    EXPECT_STREQ(hex, whole) << length;
  }
}

TEST(InternetChecksum, Rfc1071ExampleAndChaining) {
  const unsigned char data[] = {0x00, 0x01, 0xf2, 0x03, 0xf4, 0xf5, 0xf6, 0xf7};
  // The 16-bit words add up to 0x2DDF0. Adding the carry 2 back gives 0xDDF2, whose complement is
  // 0x220D.
  EXPECT_EQ(InternetChecksum(0, data, sizeof data), 0x220d);
  // The first answer serves as the start value of the second call, so a buffer can be summed in
  // parts.
  EXPECT_EQ(InternetChecksum(InternetChecksum(0, data, 4), data + 4, 4), 0x220d);
  const unsigned char odd[] = {0x12, 0x34, 0x56};
  // A last odd byte counts as the high half of a word, 0x56 as 0x5600. In a chain, then, only the
  // final part may have an odd length.
  EXPECT_EQ(InternetChecksum(0, odd, 3), static_cast<uint16_t>(~(0x1234 + 0x5600)));
}

}  // namespace

// Percent-escaping with the three safe sets in use: letters and digits and the
// set's characters pass, every other byte (NUL, controls, bytes above 0x7F
// included) becomes %XX. A file name in a listing's link escapes exactly the
// bytes that would end or change a URL.
TEST(PercentEscape, EachSafeSetKeepsItsCharactersAndEscapesEveryOtherByte) {
  struct CASE {
    const char* what;
    const char* safe;
    // Held as std::string, with a length given where needed, because some cases contain a zero
    // byte that must be escaped and not end the text.
    std::string text, escaped;
  } cases[] = {
      {"query: its safe set", kQuerySafe, "aZ09-._~*,/:", "aZ09-._~*,/:"},
      {"query: separators and blanks", kQuerySafe, "a b&c=d?e%f#g+", "a%20b%26c%3Dd%3Fe%25f%23g%2B"},
      {"query: NUL, controls and high bytes", kQuerySafe, std::string("\0\r\n\x7f\x80\xff", 6),
       "%00%0D%0A%7F%80%FF"},
      {"form: its safe set", kFormSafe, "pass-._~W0rd", "pass-._~W0rd"},
      {"form: a password with the query's extras", kFormSafe, "p*w,d/x:y&z=%",
       "p%2Aw%2Cd%2Fx%3Ay%26z%3D%25"},
      {"form: empty", kFormSafe, "", ""},
      {"link name: printable bytes that keep the URL", kLinkNameSafe, "a!$&()*+,-.:;=@_~z",
       "a!$&()*+,-.:;=@_~z"},
      {"link name: bytes that would end or change it", kLinkNameSafe, "\"#%<>?'\\`^{|}[]/",
       "%22%23%25%3C%3E%3F%27%5C%60%5E%7B%7C%7D%5B%5D%2F"},
      {"link name: blanks, controls and high bytes", kLinkNameSafe,
       std::string("my file\t\0\xe9.txt", 14), "my%20file%09%00%E9.txt"},
  };
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(PercentEscape(c.text, c.safe), c.escaped);
  }
  // The link set is the former listing rule: escape blanks, controls, bytes from
  // 0x7F up and "\"#%<>?'\\`^{|}[]", keep the rest but "/" (a name is one segment).
  for (int b = 0; b < 256; ++b) {
    const char c = char(b);
    const bool escaped = b <= 0x20 || b >= 0x7f || std::strchr("\"#%<>?'\\`^{|}[]/", b) != nullptr;
    // The size alone tells the two outcomes apart: one character if the byte passed, three if it
    // became %XX. The view has length 1 because c has no NUL after it.
    EXPECT_EQ(PercentEscape(std::string_view(&c, 1), kLinkNameSafe).size(), escaped ? 3u : 1u) << b;
  }
}
