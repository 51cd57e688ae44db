// Byte-range bodies in several parts, read as they pass: where each part's
// bytes are, whether the body ended whole, and which bodies cannot be read
// as parts at all. Each body is fed whole, byte by byte and in two pieces cut
// at every place, and must read the same every way.
#include <gtest/gtest.h>

#include <string>

#include "http/httpparts.h"

namespace {

struct READ {
  int ok;      // Feed's last answer
  int ended;
  // Counts parts whose bytes have all arrived; one still being read is not in it.
  int64_t parts;
};

READ ReadInPieces(const std::string& body, size_t piece) {
  BYTEPARTSREADER reader("XyZ");
  int ok = 1;
  // Only the last answer is kept, so a body refused early must go on being refused by every later
  // Feed, or the rows expecting 0 would fail when fed byte by byte.
  for (size_t at = 0; at < body.size(); at += piece) ok = reader.Feed(std::string_view(body).substr(at, piece));
  return READ{ok, reader.Ended(), reader.PartsRead()};
}

// Cuts at 0 and at the body's size are allowed and make one of the two pieces empty, which must
// change nothing in the outcome.
READ ReadCutAt(const std::string& body, size_t cut) {
  BYTEPARTSREADER reader("XyZ");
  reader.Feed(std::string_view(body).substr(0, cut));
  const int ok = reader.Feed(std::string_view(body).substr(cut));
  return READ{ok, reader.Ended(), reader.PartsRead()};
}

// The second part's bytes are the ten of "--XyZ--", the line end and "A", as its range 20-29 says,
// so only counting by the range gets past them. Its head ends at offset 112, its bytes at 122, and
// the real closing delimiter takes the last 11 of 133. The cuts used below rest on these offsets,
// so a change to this text moves them.
const std::string kTwoParts =
    "\r\n--XyZ\r\nContent-Type: text/plain\r\nContent-Range: bytes 0-4/30\r\n\r\nhello"
    "\r\n--XyZ\r\ncontent-range:bytes 20-29/30\r\n\r\n--XyZ--\r\nA"  // bytes that look like a delimiter
    "\r\n--XyZ--\r\n";

struct CASE {
  const char* label;
  std::string body;
  READ expected;
};

// Each expected triple is the last answer, whether the body ended, and the parts read. A body cut
// short is not an error, only not ended: at 120 bytes the second part has 8 of its 10, giving 1,
// 0, 1. A broken body answers 0 but keeps the parts finished before the break: with range 0-1 and
// bytes "ABC" the part is complete after "AB", and the stray "C" then refuses the body. Another
// boundary is passed over as preamble, so it is neither refused nor ended. The table uses
// kTwoParts, which must stay defined above it.
const CASE kCases[] = {
    {"two parts, the second holding a delimiter's bytes", kTwoParts, {1, 1, 2}},
    {"a preamble, blanks after the delimiters and an epilogue",
     "a preamble line\r\n--XyZ  \r\nContent-Range: bytes 5-6/*\r\n\r\nab\r\n--XyZ-- \r\nepilogue --XyZ junk", {1, 1, 1}},
    {"bare line feeds", "--XyZ\nContent-Range: bytes 0-0/1\n\nA\n--XyZ--\n", {1, 1, 1}},
    {"no line end between the bytes and the delimiter",
     "--XyZ\r\nContent-Range: bytes 0-1/9\r\n\r\nAB--XyZ--\r\n", {1, 1, 1}},
    {"cut inside the second part", kTwoParts.substr(0, 120), {1, 0, 1}},
    {"cut before the closing delimiter", kTwoParts.substr(0, kTwoParts.size() - 11), {1, 0, 2}},
    {"a part without its range", "--XyZ\r\nContent-Type: text/plain\r\n\r\nhello\r\n--XyZ--\r\n", {0, 0, 0}},
    {"two ranges in one head",
     "--XyZ\r\nContent-Range: bytes 0-0/9\r\nContent-Range: bytes 1-1/9\r\n\r\nA\r\n--XyZ--\r\n", {0, 0, 0}},
    {"a range ending before it starts", "--XyZ\r\nContent-Range: bytes 5-4/9\r\n\r\n\r\n--XyZ--\r\n", {0, 0, 0}},
    {"a range beyond its total", "--XyZ\r\nContent-Range: bytes 0-9/9\r\n\r\n0123456789\r\n--XyZ--\r\n", {0, 0, 0}},
    {"parts of two documents",
     "--XyZ\r\nContent-Range: bytes 0-0/9\r\n\r\nA\r\n--XyZ\r\nContent-Range: bytes 1-1/8\r\n\r\nB\r\n--XyZ--\r\n",
     {0, 0, 1}},
    {"more bytes than the range before the delimiter",
     "--XyZ\r\nContent-Range: bytes 0-1/9\r\n\r\nABC\r\n--XyZ--\r\n", {0, 0, 1}},
    {"another boundary", "--Other\r\nContent-Range: bytes 0-0/9\r\n\r\nA\r\n--Other--\r\n", {1, 0, 0}},
    {"no part at all", "--XyZ--\r\n", {0, 0, 0}},
    {"a header line without a name", "--XyZ\r\n: x\r\nContent-Range: bytes 0-0/9\r\n\r\nA\r\n--XyZ--\r\n", {0, 0, 0}},
    {"a head beyond the bound",
     "--XyZ\r\nX-Pad: " + std::string(BYTEPARTSREADER::kMaxHead, 'p') + "\r\nContent-Range: bytes 0-0/9\r\n\r\nA\r\n--XyZ--\r\n",
     {0, 0, 0}},
    {"a preamble beyond the bound", std::string(BYTEPARTSREADER::kMaxHead + 10, '\n') + "--XyZ\r\n", {0, 0, 0}},
};

TEST(BytePartsReader, ReadsEachPartByItsRangeAndTellsAWholeBodyFromACutOrBrokenOne) {
  for (const CASE& c : kCases) {
    SCOPED_TRACE(c.label);
    // A piece one byte larger than the body feeds it whole in a single call.
    for (size_t piece : {c.body.size() + 1, size_t(1), size_t(7)}) {
      SCOPED_TRACE(piece);
      const READ got = ReadInPieces(c.body, piece);
      EXPECT_EQ(got.ok, c.expected.ok);
      EXPECT_EQ(got.ended, c.expected.ended);
      EXPECT_EQ(got.parts, c.expected.parts);
    }
    // Every cut reads the whole body again, so the work grows with the square of its size; bodies
    // of 1000 bytes or more are left out. Only the ending and the part count are compared here.
    for (size_t cut = 0; cut <= c.body.size() && c.body.size() < 1000; ++cut) {
      const READ got = ReadCutAt(c.body, cut);
      ASSERT_EQ(got.ended, c.expected.ended) << "cut at " << cut;
      ASSERT_EQ(got.parts, c.expected.parts) << "cut at " << cut;
    }
  }
}

TEST(BytePartsReader, KnowsWhereEachPartLies) {
  BYTEPARTSREADER reader("XyZ");
  // The first 115 bytes stop three bytes into the second part. LastPart already gives that part's
  // range, known once its head is read, while PartsRead still counts only the finished first one.
  ASSERT_EQ(reader.Feed(kTwoParts.substr(0, 115)), 1);
  EXPECT_EQ(reader.PartsRead(), 1);
  EXPECT_EQ(reader.LastPart().first, 20);
  EXPECT_EQ(reader.LastPart().last, 29);
  EXPECT_EQ(reader.LastPart().total, 30);
}

struct RANGE {
  const char* value;
  int ok;
  BYTEPART part;
};
// The last position is inclusive, so it must be below the total: 999-999/1000 passes and 0-99/99
// does not. A total given as * is read as -1. The 19-digit positions are refused although they
// would fit a signed 64-bit number.
constexpr RANGE kRanges[] = {
    {"bytes 0-99/1000", 1, {0, 99, 1000}},
    {"  BYTES  5-5/*  ", 1, {5, 5, -1}},
    {"bytes 999-999/1000", 1, {999, 999, 1000}},
    {"bytes 0-99/99", 0, {}},
    {"bytes 9-1/100", 0, {}},
    {"bytes -1/100", 0, {}},
    {"bytes 0-/100", 0, {}},
    {"bytes 0-1/", 0, {}},
    {"bytes 0-1/10 x", 0, {}},
    {"bytes0-1/10", 0, {}},
    {"items 0-1/10", 0, {}},
    {"bytes 1234567890123456789-1234567890123456790/*", 0, {}},
};

TEST(BytePartsReader, ReadsAPartsRangeOnlyWhenItNamesBytesOfTheDocument) {
  for (const RANGE& c : kRanges) {
    SCOPED_TRACE(c.value);
    BYTEPART part;
    ASSERT_EQ(ParseContentRange(c.value, &part), c.ok);
    // A refused range says nothing about what is left in the part, so its fields are not compared.
    if (!c.ok) continue;
    EXPECT_EQ(part.first, c.part.first);
    EXPECT_EQ(part.last, c.part.last);
    EXPECT_EQ(part.total, c.part.total);
  }
}

struct TYPE {
  const char* value;
  const char* boundary;
};
// The type is matched without regard to case and as a whole word, so byterangesX is refused, while
// the x- form is accepted. Other parameters may come before the boundary, and quotes around it are
// taken off with the blank inside kept.
constexpr TYPE kTypes[] = {
    {"multipart/byteranges; boundary=XyZ", "XyZ"},
    {"Multipart/ByteRanges;charset=x; boundary=\"a b\"", "a b"},
    {"multipart/x-byteranges; boundary=3d6b6a416f9b5", "3d6b6a416f9b5"},
    {"multipart/byteranges", ""},
    {"multipart/byteranges; boundary=", ""},
    {"multipart/byteranges; boundary=\"\"", ""},
    {"multipart/mixed; boundary=XyZ", ""},
    {"multipart/byterangesX; boundary=XyZ", ""},
    {"text/html; boundary=XyZ", ""},
};

TEST(BytePartsReader, FindsTheBoundaryOfAByteRangeBodyOnly) {
  for (const TYPE& c : kTypes) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(ByteRangesBoundary(c.value), c.boundary);
  }
}

}  // namespace
