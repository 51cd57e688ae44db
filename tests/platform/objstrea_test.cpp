/*
 * Checks the byte format of streamed objects, from single headers up to files of table fields.
 * Header tests pin the 3-, 6- and 12-byte forms in both directions. Buffer tests put bodies behind
 * such headers, nested or with a wrongly announced size, and destination tests pass them as
 * records through MEMDEST, an in-memory queue that is written and then read back. The last group
 * moves FIELD values through FILESTREAM, including damaged files. Reads must come in the order of
 * the writes, because the reader supplies the object to fill.
 */
#include "platform/objstrea.h"

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <memory>
#include <vector>

#include "platform/filestor.h"
#include "platform/spsystem.h"
#include "platform/table.h"
#include "support/abendtest.h"
#include "support/tempdir.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Returns just the bytes produced, so an encoder without enough room gives an empty vector. room
// may be at most 12, the size of out; outFlags receives the flags with the chosen form marked in
// them.
Bytes Encode(uint32_t flags, uint32_t id, uint32_t length, size_t room = 12,
             uint32_t* outFlags = nullptr) {
  uint8_t out[12] = {};
  uint32_t f = 0;
  size_t n = STREAMBUF::StreamHeaderEncode(out, room, flags, id, length, &f);
  if (outFlags) *outFlags = f;
  return Bytes(out, out + n);
}

// The first byte carries the top flag byte plus the form: 0x80 for 6 bytes, 0xC0 for 12, neither
// for 3. Flags go high byte first, id and length low byte first: id 300 is 0x012C and is stored as
// 2C 01, length 70000 is 0x00011170 and is stored as 70 11 01 00. The smallest form that holds
// flags, id and length is taken, so id 256 needs 6 bytes and length 65536 needs 12.
TEST(StreamHeader, EncodesTheByteExactForms) {
  struct Case {
    uint32_t flags, id, length;
    Bytes bytes;
  } cases[] = {
      {0, 5, 10, {0x00, 0x05, 0x0A}},
      {0x10000000, 300, 10, {0x90, 0x00, 0x2C, 0x01, 0x0A, 0x00}},
      {0x00010000, 1, 70000, {0xC0, 0x01, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x70, 0x11, 0x01, 0x00}},
      // Object bit 0 cannot use the 6-byte form.
      {0x00000001, 1, 10, {0xC0, 0x00, 0x00, 0x01, 0x01, 0x00, 0x00, 0x00, 0x0A, 0x00, 0x00, 0x00}},
      // An open length stores 0 whatever the provisional length.
      {0x00800000, 5, 10, {0x80, 0x80, 0x05, 0x00, 0x00, 0x00}},
      {0x04800000, 5, 70000, {0xC4, 0x80, 0x00, 0x00, 0x05, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
      // The writer never sets the other-byte-order flag.
      {0x08000000, 1, 2, {0x00, 0x01, 0x02}},
      {0, 256, 0, {0x80, 0x00, 0x00, 0x01, 0x00, 0x00}},
      {0, 0, 65536, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.flags << " id " << std::dec << c.id << " len " << c.length);
    // A header is reserved before its body is written and filled in afterwards, so encoding again
    // must give the same size. Without the mark, the 70000 case encoded again with length 0 would
    // shrink from 12 bytes to 6.
    uint32_t marked = 0;
    EXPECT_EQ(Encode(c.flags, c.id, c.length, 12, &marked), c.bytes);
    // The marked flags choose the same form again, also for a smaller length.
    EXPECT_EQ(Encode(marked, c.id, 0, c.bytes.size()).size(), c.bytes.size());
  }
}

TEST(StreamHeader, NothingFitsInTooLittleRoom) {
  // With a null output the call only answers the size: 0 when the room is one byte short of the
  // 3-, 6- or 12-byte form needed, and 3 in the last check.
  EXPECT_EQ(STREAMBUF::StreamHeaderEncode(nullptr, 2, 0, 5, 10, nullptr), 0u);
  EXPECT_EQ(STREAMBUF::StreamHeaderEncode(nullptr, 5, 0, 300, 10, nullptr), 0u);
  EXPECT_EQ(STREAMBUF::StreamHeaderEncode(nullptr, 11, 0, 70000, 10, nullptr), 0u);
  // A smaller form is taken when the room is short for the larger one.
  EXPECT_EQ(STREAMBUF::StreamHeaderEncode(nullptr, 5, 0, 5, 10, nullptr), 3u);
}

struct Decoded {
  size_t used;
  uint32_t flags, id, length;
};

Decoded Decode(const Bytes& bytes) {
  // An exact-size heap copy, so any read past the end is caught.
  std::unique_ptr<uint8_t[]> copy(new uint8_t[bytes.size() ? bytes.size() : 1]);
  // An empty vector may have a null data pointer, which memcpy must not be given even for 0 bytes.
  if (!bytes.empty()) std::memcpy(copy.get(), bytes.data(), bytes.size());
  Decoded d{};
  d.used = STREAMBUF::StreamHeaderDecode(copy.get(), bytes.size(), &d.flags, &d.id, &d.length);
  return d;
}

Bytes WithBody(Bytes header, size_t body) {
  header.resize(header.size() + body, 0xEE);
  return header;
}

TEST(StreamHeader, DecodesValidHeaders) {
  // The 6- and 12-byte forms leave their form bits in the decoded flags, so 0x90 comes back as
  // 0x90000000. Bit 0x08 of the first byte says that the numbers are high byte first, so there 01
  // 2C reads as 300.
  struct Case {
    Bytes bytes;
    Decoded want;
  } cases[] = {
      {WithBody({0x00, 0x05, 0x0A}, 10), {3, 0, 5, 10}},
      {WithBody({0x90, 0x00, 0x2C, 0x01, 0x0A, 0x00}, 10), {6, 0x90000000, 300, 10}},
      {WithBody({0xC0, 0x01, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00}, 4),
       {12, 0xC0010000, 1, 4}},
      // Other byte order: id and length are swapped.
      {WithBody({0x88, 0x00, 0x01, 0x2C, 0x00, 0x0A}, 10), {6, 0x88000000, 300, 10}},
      {WithBody({0xC8, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x2C, 0x00, 0x00, 0x00, 0x02}, 2),
       {12, 0xC8000000, 300, 2}},
      // Open length: stored 0, valid with no body present.
      {{0x80, 0x80, 0x05, 0x00, 0x00, 0x00}, {6, 0x80800000, 5, 0}},
      {{0x00, 0x07, 0x00}, {3, 0, 7, 0}},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    Decoded d = Decode(cases[i].bytes);
    EXPECT_EQ(d.used, cases[i].want.used);
    EXPECT_EQ(d.flags, cases[i].want.flags);
    EXPECT_EQ(d.id, cases[i].want.id);
    EXPECT_EQ(d.length, cases[i].want.length);
  }
}

TEST(StreamHeader, MalformedTruncatedAndOversizedHeadersAreInvalid) {
  // The two 12-byte headers with huge lengths would pass a check on a 32-bit sum: 0xFFFFFFFF + 12
  // wraps to 11 and 0xFFFFFFF8 + 12 to 4, both below the 20 bytes present. The length has to be
  // compared with the bytes left after the header.
  const Bytes cases[] = {
      {},                                              // nothing
      {0x00, 0x05},                                    // 3-byte form cut short
      {0x40, 0x01, 0x02, 0x03},                        // 0x40..0x7F is no header
      {0x7F, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00},
      {0x90, 0x00, 0x2C, 0x01, 0x0A, 0x00, 0x00, 0x00},  // length 10, 2 bytes of body
      {0x80, 0x00, 0x01},                              // 6-byte form cut short
      {0xC0, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00},  // 11 of 12
      WithBody({0x00, 0x05, 0x0A}, 9),                 // body one byte short
      WithBody({0x00, 0x05, 0x0A}, 0),
      // Lengths near the top of the range.
      WithBody({0xC0, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF}, 8),
      WithBody({0xC0, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0xF8, 0xFF, 0xFF, 0xFF}, 8),
      WithBody({0x80, 0x00, 0x01, 0x00, 0xFF, 0xFF}, 100),
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    Decoded d = Decode(cases[i]);
    EXPECT_EQ(d.flags, kStreamInvalid);
    EXPECT_EQ(d.id, 0u);
    EXPECT_EQ(d.length, 0u);
    EXPECT_EQ(d.used, cases[i].size());  // all of it counts as consumed
  }
}

// ---- objects through a buffer ----------------------------------------------

class BufferTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(buffer.Alloc(256), 1);
    buffer.StartWrite();
  }
  Bytes Written() const { return Bytes(buffer.Start(), buffer.Cursor()); }
  // Reads the bytes back from an exact-size copy.
  void ReadFrom(const Bytes& bytes) {
    copy.reset(new uint8_t[bytes.size() ? bytes.size() : 1]);
    std::memcpy(copy.get(), bytes.data(), bytes.size());
    reader.Attach(copy.get(), bytes.size());
    reader.StartRead(bytes.size());
  }
  STREAMBUF buffer;
  STREAMBUF reader;
  std::unique_ptr<uint8_t[]> copy;
};

TEST_F(BufferTest, CountWritesItsByteExactRecord) {
  // The arguments are count, flags and id. The record is a 3-byte header with id 2 and length 4,
  // then the count as a 4-byte word, low byte first.
  STREAMCOUNT count(7, 0, 2);
  EXPECT_EQ(buffer.WriteObject(&count), 1);
  EXPECT_EQ(Written(), (Bytes{0x00, 0x02, 0x04, 0x07, 0x00, 0x00, 0x00}));

  ReadFrom(Written());
  STREAMCOUNT back;
  EXPECT_EQ(reader.ReadObject(&back), 1);
  EXPECT_EQ(back.count, 7u);
  EXPECT_EQ(back.m_objectId, 2u);
  EXPECT_EQ(reader.Remaining(), 0u);
}

TEST_F(BufferTest, TagAndExtraWordFollowTheHeader) {
  // The low flag bits 0x5 force the 12-byte form. In D0 40, 0x10 announces the tag and 0x40 the
  // extra word. The length stays 4 because it counts the body alone, while the record takes 12 + 4
  // + 4 + 4 = 24 bytes.
  STREAMCOUNT count(7, kStreamHasTag | 0x5, 2);
  count.m_extra = 9;
  buffer.WriteObject(&count);
  EXPECT_EQ(Written(), (Bytes{0xD0, 0x40, 0x00, 0x05, 0x02, 0x00, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00,
                              'C', 'N', 'T', 'a', 0x09, 0, 0, 0, 0x07, 0, 0, 0}));
  ReadFrom(Written());
  STREAMCOUNT back(0, 0x00F00000);
  reader.ReadObject(&back);
  EXPECT_EQ(back.count, 7u);
  EXPECT_EQ(back.m_extra, 9);
  // The object's own bits come from the header; its other bits stay.
  EXPECT_EQ(back.m_headerFlags, 0x00F00005u);
}

TEST_F(BufferTest, InvalidOrShortRecordsReadAsEmptyBodies) {
  // The third record passes the header check, since 6 bytes follow a header of length 4. Once the
  // 4 tag bytes are taken only 2 remain, so the length has to be checked again after the tag.
  const Bytes cases[] = {
      {0x40, 0x02, 0x04, 0x07, 0x00, 0x00, 0x00},
      {0x00, 0x02, 0x04, 0x07, 0x00, 0x00},  // body cut short
      // Tag announced, length counts past what is left after it.
      {0x90, 0x00, 0x02, 0x00, 0x04, 0x00, 'C', 'N', 'T', 'a', 0x07, 0x00},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    ReadFrom(cases[i]);
    STREAMCOUNT back(99, 0x3, 5);
    EXPECT_EQ(reader.ReadObject(&back), 0);
    EXPECT_EQ(back.count, 0u);
    EXPECT_EQ(back.m_objectId, 0u);
    EXPECT_EQ(back.m_headerFlags, 0x3u);  // keeps its flags
    EXPECT_EQ(reader.Remaining(), 0u);
  }
}

// The invalid bit is the reader's verdict: stored in a header of any form it is
// dropped, and the record reads as it would without it.
TEST_F(BufferTest, StoredInvalidBitIsNotTakenFromTheHeader) {
  const Bytes cases[] = {
      {0x01, 0x02, 0x04, 0x07, 0x00, 0x00, 0x00},
      {0x81, 0x00, 0x02, 0x00, 0x04, 0x00, 0x07, 0x00, 0x00, 0x00},
      {0xC1, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00, 0x07, 0x00, 0x00,
       0x00},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    Decoded d = Decode(cases[i]);
    // The longer forms keep their form bits in the flags, so the invalid bit is tested alone
    // rather than the whole word.
    EXPECT_EQ(d.flags & kStreamInvalid, 0u);
    EXPECT_EQ(d.id, 2u);
    ReadFrom(cases[i]);
    STREAMCOUNT back;
    EXPECT_EQ(reader.ReadObject(&back), 1);
    EXPECT_EQ(back.count, 7u);
    EXPECT_EQ(back.m_objectId, 2u);
    EXPECT_EQ(reader.Remaining(), 0u);
  }
  // A writer never stores it.
  EXPECT_EQ(Encode(kStreamInvalid, 2, 4), (Bytes{0x00, 0x02, 0x04}));
}

// A body of `size` bytes, announced as `expected`.
class BLOB : public STREAMABLE {
  WD_CLASSINFO(BLOB, "BLOB", "BLOB")
 public:
  // expected is what BodySize announces and size is what WriteBody really writes, so a test can
  // make the announcement wrong. The byte pattern makes a shifted body show up in the comparison.
  BLOB(uint32_t expected, size_t size) : expected(expected), data(size) {
    for (size_t i = 0; i < size; ++i) data[i] = uint8_t(i * 7 + 1);
  }
  int WriteBody(STREAMBUF* buffer) override {
    return buffer->Write(data.data(), data.size()) == data.size() ? 1 : 0;
  }
  // During ReadObject, Remaining ends at this record's body, so it gives the stored length, or
  // with an open length whatever the buffer still holds.
  int ReadBody(STREAMBUF* buffer) override {
    data.resize(buffer->Remaining());
    buffer->Read(data.data(), data.size());
    return 1;
  }
  uint32_t BodySize(int) override { return expected; }
  uint32_t expected;
  Bytes data;
};

TEST(StreamBuffer, BodyLongerThanItsReservedFormGetsALargerHeader) {
  struct Case {
    uint32_t expected;
    size_t size;
    size_t headerSize;
  } cases[] = {{10, 300, 6}, {1000, 70000, 12}, {10, 70000, 12}, {10, 200, 3}};
  // The 3-byte form holds lengths up to 255 and the 6-byte form up to 65535. A body of 300
  // announced as 10 must therefore move up 3 bytes for its larger header, while 200 announced as
  // 10 still fits.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    STREAMBUF buffer;
    ASSERT_EQ(buffer.Alloc(80000), 1);
    buffer.StartWrite();
    BLOB blob(c.expected, c.size);
    blob.m_objectId = 4;
    buffer.WriteObject(&blob);
    ASSERT_EQ(buffer.Used(), c.headerSize + c.size);

    uint32_t flags, id, length;
    EXPECT_EQ(STREAMBUF::StreamHeaderDecode(buffer.Start(), buffer.Used(), &flags, &id, &length),
              c.headerSize);
    EXPECT_EQ(length, c.size);
    EXPECT_EQ(id, 4u);
    buffer.StartRead(buffer.Used());
    BLOB back(0, 0);
    buffer.ReadObject(&back);
    EXPECT_EQ(back.data, blob.data);
  }
}

TEST(StreamBuffer, BodyThatCannotGrowItsHeaderInAFullBuffer) {
  // A 6-byte form with no room to grow reads back as length-open.
  {
    STREAMBUF buffer;
    // An announced 256 reserves 6 bytes, but 70000 is over 65535 and needs 12. The buffer is
    // exactly full, so the body cannot move up; the header gets flag 0x00800000 and length 0, and
    // the reader takes everything to the end.
    ASSERT_EQ(buffer.Alloc(6 + 70000), 1);
    buffer.StartWrite();
    BLOB blob(256, 70000);
    buffer.WriteObject(&blob);
    ASSERT_EQ(buffer.Used(), 70006u);
    EXPECT_EQ(Bytes(buffer.Start(), buffer.Start() + 6), (Bytes{0x80, 0x80, 0, 0, 0, 0}));
    buffer.StartRead(buffer.Used());
    BLOB back(0, 0);
    buffer.ReadObject(&back);
    EXPECT_EQ(back.data, blob.data);
  }
  // A 3-byte form cannot carry that: fatal rather than a wrong length.
  STREAMBUF buffer;
  // The 3-byte form stores only the top flag byte, so it has no place for the length-open flag,
  // and 300 does not fit its single length byte.
  ASSERT_EQ(buffer.Alloc(3 + 300), 1);
  buffer.StartWrite();
  BLOB blob(10, 300);
  EXPECT_ABEND(buffer.WriteObject(&blob), "STR103");
}

// Two counts inside one record's body.
class PAIR : public STREAMABLE {
  WD_CLASSINFO(PAIR, "PAIR", "PAIR")
 public:
  int WriteBody(STREAMBUF* buffer) override {
    buffer->WriteObject(&first);
    buffer->WriteObject(&second);
    return 1;
  }
  int ReadBody(STREAMBUF* buffer) override {
    buffer->ReadObject(&first);
    buffer->ReadObject(&second);
    return 1;
  }
  STREAMCOUNT first, second;
};

TEST_F(BufferTest, NestedRecordsRoundTrip) {
  PAIR pair;
  pair.m_objectId = 1;
  pair.first = STREAMCOUNT(10, 0, 2);
  pair.second = STREAMCOUNT(20, 0, 3);
  buffer.WriteObject(&pair);
  STREAMCOUNT after(30, 0, 4);
  buffer.WriteObject(&after);
  // The pair's body is 2 * 7 = 14 bytes and would fit the 3-byte form, but the 6 bytes reserved up
  // front stay: a header may grow afterwards and does not shrink.
  EXPECT_EQ(Written(), (Bytes{0x80, 0x00, 0x01, 0x00, 0x0E, 0x00,  // pair: 14-byte body
                              0x00, 0x02, 0x04, 10, 0, 0, 0, 0x00, 0x03, 0x04, 20, 0, 0, 0,
                              0x00, 0x04, 0x04, 30, 0, 0, 0}));
  ReadFrom(Written());
  PAIR back;
  STREAMCOUNT backAfter;
  reader.ReadObject(&back);
  reader.ReadObject(&backAfter);
  EXPECT_EQ(back.first.count, 10u);
  EXPECT_EQ(back.second.count, 20u);
  EXPECT_EQ(back.second.m_objectId, 3u);
  EXPECT_EQ(backAfter.count, 30u);
}

TEST_F(BufferTest, BeginAndEndMarkANestedRecord) {
  STREAMHEADER header;  // flags 0, id 0, expected 1024: the 6-byte form
  ASSERT_EQ(buffer.BeginWrite(header), 1);
  buffer.WriteWord(1);
  buffer.WriteWord(2);
  buffer.WriteWord(3);
  // EndWrite puts the real length, 3 words or 12 bytes, into the header that BeginWrite reserved.
  // The next word lies outside the nested record.
  buffer.EndWrite();
  buffer.WriteWord(0xAABBCCDD);
  Bytes want{0x80, 0x00, 0x00, 0x00, 0x0C, 0x00, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0,
             0xDD, 0xCC, 0xBB, 0xAA};
  EXPECT_EQ(Written(), want);

  ReadFrom(want);
  STREAMHEADER in;
  reader.BeginRead(&in);
  EXPECT_EQ(in.length, 12u);
  uint32_t word = 0;
  reader.ReadWord(&word);
  EXPECT_EQ(word, 1u);
  reader.EndRead();  // skips the rest of the nested body
  reader.ReadWord(&word);
  EXPECT_EQ(word, 0xAABBCCDDu);

  // A bad nested header consumes the rest and reads empty.
  ReadFrom(Bytes{0x80, 0x00, 0x00, 0x00, 0x20, 0x00, 1, 2, 3});
  reader.BeginRead(&in);
  // The header announces 0x20 = 32 bytes and 3 are present. EndRead still pairs with BeginRead and
  // must not bring the skipped bytes back.
  EXPECT_EQ(in.flags, kStreamInvalid);
  EXPECT_EQ(reader.Remaining(), 0u);
  reader.EndRead();
  EXPECT_EQ(reader.Remaining(), 0u);
}

// ---- destinations ----------------------------------------------------------

// Records kept in memory.
class MEMDEST : public STREAMDEST {
 public:
  int WriteRecord() override {
    records.emplace_back(m_buffer.Start(), m_buffer.Cursor());
    return STREAMDEST::WriteRecord();
  }
  // Answers 1 at the end of the data and 0 otherwise. Records leave in the order they came. The
  // size is not checked here, so a queued record must fit the destination's buffer.
  int ReadRecord() override {
    if (m_buffer.Remaining() > 0) return 0;  // still data in the current record
    if (records.empty()) {
      SetEnd(1);
      m_buffer.Reset();
      return 1;
    }
    Bytes next = records.front();
    records.pop_front();
    std::memcpy(m_buffer.Start(), next.data(), next.size());
    m_buffer.StartRead(next.size());
    return 0;
  }
  std::deque<Bytes> records;
};

// Many counts in one body that may span records.
class SPANNING : public STREAMABLE {
  WD_CLASSINFO(SPANNING, "SPANNING", "SPAN")
 public:
  SPANNING() : STREAMABLE(kStreamMaySpan, 9) {}
  // Ids up to 19 and length 4 fit the 3-byte header, so a count takes 7 bytes and the body 20 * 7
  // = 140. With kStreamMaySpan a full record may be handed over in the middle of this loop, and
  // ReadBody gets the next one without noticing the boundary.
  int WriteBody(STREAMBUF* buffer) override {
    for (uint32_t i = 0; i < kCounts; ++i) {
      STREAMCOUNT c(i * 3, 0, i);
      buffer->WriteObject(&c);
    }
    return 1;
  }
  int ReadBody(STREAMBUF* buffer) override {
    for (uint32_t i = 0; i < kCounts; ++i) {
      STREAMCOUNT c;
      buffer->ReadObject(&c);
      values.push_back(c.count);
    }
    return 1;
  }
  static constexpr uint32_t kCounts = 20;
  std::vector<uint32_t> values;
};

TEST(StreamDest, TopLevelObjectEndsItsRecord) {
  MEMDEST dest;
  dest.Open("counts", 64);
  STREAMCOUNT count(7, 0, 2);
  dest.WriteObject(&count);
  ASSERT_EQ(dest.records.size(), 1u);
  EXPECT_EQ(dest.records[0], (Bytes{0x00, 0x02, 0x04, 0x07, 0x00, 0x00, 0x00}));
  STREAMCOUNT back;
  dest.ReadObject(&back);
  EXPECT_EQ(back.count, 7u);
  EXPECT_EQ(dest.Close(), 0);
}

TEST(StreamDest, SpanningBodyFlushesAndRefillsRecords) {
  MEMDEST dest;
  dest.Open("span", 64);
  SPANNING out;
  dest.WriteObject(&out);
  // The 6 header bytes and 140 body bytes exceed one record of 64. The first record leaves before
  // the total is known, so no length can be filled in later.
  ASSERT_GT(dest.records.size(), 1u);
  // The flushed record keeps the length-open header.
  EXPECT_EQ(Bytes(dest.records[0].begin(), dest.records[0].begin() + 6),
            (Bytes{0x84, 0x80, 0x09, 0x00, 0x00, 0x00}));
  for (const Bytes& r : dest.records) EXPECT_LE(r.size(), 64u);

  SPANNING in;
  dest.ReadObject(&in);
  ASSERT_EQ(in.values.size(), SPANNING::kCounts);
  for (uint32_t i = 0; i < SPANNING::kCounts; ++i) EXPECT_EQ(in.values[i], i * 3);
  EXPECT_EQ(in.m_objectId, 9u);
  EXPECT_TRUE(dest.records.empty());
  dest.Close();
}

TEST(StreamDest, SpanningBodyThatFitsGetsItsRealLength) {
  MEMDEST dest;
  dest.Open("fits", 4096);
  SPANNING out;
  dest.WriteObject(&out);
  // The whole body is still in the buffer when it ends, so its length of 140, 0x8C, can be stored
  // and the 0x80 flag in the second byte goes away.
  ASSERT_EQ(dest.records.size(), 1u);
  EXPECT_EQ(Bytes(dest.records[0].begin(), dest.records[0].begin() + 6),
            (Bytes{0x84, 0x00, 0x09, 0x00, SPANNING::kCounts * 7, 0x00}));
  dest.Close();
}

TEST(StreamDest, ClosedOrFailedDestinations) {
  MEMDEST dest;
  STREAMCOUNT count(1);
  EXPECT_ABEND(dest.WriteObject(&count), "STR101");
  EXPECT_ABEND(dest.ReadObject(&count), "STR101");

  dest.Open("x", 32);
  EXPECT_ABEND(dest.Set("y", 0, 3, 0), "STR102");
  char raw[4] = {};
  EXPECT_EQ(dest.WriteRaw(TEXTSPAN(raw, 4)), 9995);
  EXPECT_EQ(dest.ReadRaw(TEXTSPAN(raw, 4)), 9995);

  // Once a result is set, I/O does nothing and objects see the code.
  dest.SetResult(9998);
  EXPECT_EQ(dest.WriteObject(&count), 0);
  EXPECT_TRUE(dest.records.empty());
  EXPECT_EQ(count.m_errorCode, 9998);
  // Close answers the stored code, so a caller can write several objects and check the result
  // once.
  EXPECT_EQ(dest.Close(), 9998);
}

TEST(StreamDest, SetKeepsTheNameBoundedAndChecksTheBuffer) {
  MEMDEST dest;
  std::string longName(400, 'n');
  EXPECT_EQ(dest.Set(longName.c_str(), 128, 2, 1), 1);
  EXPECT_EQ(std::strlen(dest.Name()), 255u);
  EXPECT_EQ(dest.RecordSize(), 128u);
  EXPECT_EQ(dest.Mode(), 2);
  EXPECT_EQ(dest.Set(nullptr, 0, 3, 1), 1);  // 0 keeps the record size
  EXPECT_EQ(dest.RecordSize(), 128u);
  EXPECT_ABEND(dest.Set(nullptr, 256, 3, 1), "STR102");  // buffer smaller than a record
}

// ---- table fields ------------------------------------------------------------

struct FieldStreamFixture : ::testing::Test {
  TEMPDIR dir;
  TABLE* table = new TABLE();
  COLUMN* text = nullptr;
  COLUMN* block = nullptr;
  ROW* row = nullptr;
  void SetUp() override {
    table->AddRef();
    text = table->AddColumn(1)->As<COLUMN>();
    block = table->AddColumn(1)->As<COLUMN>();
    block->type.type = TYPE_BLOCK;
    row = table->AddRow(1)->As<ROW>();
  }
  void TearDown() override { table->Release(); }
  // Passing a string_view keeps the length explicit, so zero bytes inside a value survive, as the
  // 5000-byte round trip needs.
  FIELD* Field(COLUMN* column, const std::string& value) {
    FIELD* field = row->AddField(column)->As<FIELD>();
    field->SetValue(std::string_view(value));
    return field;
  }
  // A loose field of the table (no column yet).
  FIELD* Loose() { return row->AddField(text)->As<FIELD>(); }
  // A record file holding these records, each with its length before it.
  std::string File(const std::vector<std::string>& records, const std::string& tail = "") {
    std::string bytes;
    for (const std::string& r : records) {
      // The prefix is 4 bytes in the machine's own byte order and does not count itself. tail is
      // added without one, for raw bytes or a broken prefix.
      uint32_t n = uint32_t(r.size());
      bytes += std::string(reinterpret_cast<const char*>(&n), 4) + r;
    }
    dir.Write("fields.dat", bytes + tail);
    return dir / "fields.dat";
  }
};

TEST_F(FieldStreamFixture, FieldsRoundTripInsideRecordsOrRawAfterThem) {
  std::string large(5000, '\0');
  for (size_t i = 0; i < large.size(); ++i) large[i] = char(i * 7);
  FIELD* small = Field(text, "hello");
  FIELD* big = Field(text, large);  // more than a record holds
  FIELD* blob = Field(block, std::string(300, 'b'));
  FIELD* empty = Field(text, "");
  std::string path = dir / "fields.dat";
  {
    FILESTREAM out;
    ASSERT_EQ(out.Open(path.c_str(), 0, 2), 0);
    for (FIELD* f : {small, big, blob, empty}) EXPECT_EQ(out.WriteField(f), 0);
    EXPECT_EQ(out.Close(), 0);
  }
  FILESTREAM in;
  ASSERT_EQ(in.Open(path.c_str(), 0, 1), 0);
  for (FIELD* f : {small, big, blob, empty}) {
    SCOPED_TRACE(f->Length());
    // ::new bypasses an operator new of the class, so the field is built in the allocator's entry.
    // It is given a table but no column, so the column id compared below has to come from the
    // file.
    FIELD* back = ::new (table->FieldAllocator()->AllocEntry()) FIELD(table);
    EXPECT_EQ(in.ReadField(back), 0);
    EXPECT_EQ(back->Value(), f->Value());
    EXPECT_EQ(back->ColumnId(), f->ColumnId());
    EXPECT_EQ(back->IsBlockKind(), f->IsBlockKind());
    back->Release();
  }
  // Nothing more: a clear failure that stays with the file.
  FIELD* after = Loose();
  EXPECT_EQ(in.ReadField(after), 9996);
  EXPECT_EQ(in.Result(), 9996);
  EXPECT_EQ(in.ReadField(after), 9996);
  in.Close();
}

TEST_F(FieldStreamFixture, MalformedTruncatedAndOversizedFieldRecordsFailClearly) {
  using std::string;
  // A field record's body starts with a 4-byte value length; the value follows in the body, or raw
  // after the record when the body holds the length alone. So a body of 7 with length 10 has only
  // 3 value bytes, a body of 4 with length 16 finds the 5 bytes of "short", and a record prefix of
  // 0x1000 = 4096 has 2 bytes behind it.
  struct CASE {
    const char* what;
    std::vector<string> records;
    string tail;
  } cases[] = {
      {"no record at all", {}, ""},
      {"empty record", {""}, ""},
      {"bad header", {string("\x40\x05\x04\x01\x00\x00\x00", 7)}, ""},
      {"no length word", {string("\x00\x05\x02\x01\x00", 5)}, ""},
      {"length beyond the bytes", {string("\x00\x05\x07\x0a\x00\x00\x00" "abc", 10)}, ""},
      {"raw bytes missing", {string("\x00\x05\x04\x10\x00\x00\x00", 7)}, "short"},
      {"huge raw length", {string("\x00\x05\x04\xf0\xff\xff\xff", 7)}, "tiny"},
      {"record length beyond the file", {}, string("\x00\x10\x00\x00\x00\x05", 6)},
  };
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.what);
    string path = File(c.records, c.tail);
    FILESTREAM in;
    ASSERT_EQ(in.Open(path.c_str(), 0, 1), 0);
    FIELD* field = Loose();
    field->SetValue("old");
    EXPECT_EQ(in.ReadField(field), 9996);
    EXPECT_EQ(in.Result(), 9996);
    // A longer field would mean that the announced 0xFFFFFFF0 had been taken over before the bytes
    // were known to exist.
    EXPECT_LE(field->Length(), 16u);
    in.Close();
    row->RemoveField(text->Id());
  }
}

TEST_F(FieldStreamFixture, TheFieldsFailureBecomesTheDestinationsResult) {
  // 500 bytes do not fit a 64-byte record, so the value has to go out raw. MEMDEST does not
  // override WriteRaw, and the 9995 it answers becomes the result that Close returns too.
  FIELD* big = Field(text, std::string(500, 'x'));
  MEMDEST dest;
  dest.Open("memory", 64);  // raw writes are not supported here
  EXPECT_EQ(dest.WriteField(big), 9995);
  EXPECT_EQ(dest.Result(), 9995);
  EXPECT_EQ(dest.Close(), 9995);

  MEMDEST fits;
  fits.Open("memory", 64);
  FIELD* small = Field(text, "abc");
  EXPECT_EQ(fits.WriteField(small), 0);
  // Three bytes fit inside the record, so no raw write is needed and the same kind of destination
  // succeeds.
  ASSERT_EQ(fits.records.size(), 1u);
  FIELD* back = Loose();
  EXPECT_EQ(fits.ReadField(back), 0);
  EXPECT_EQ(back->Value(), "abc");
  fits.Close();

  MEMDEST closed;
  EXPECT_ABEND(closed.WriteField(small), "STR101");
  EXPECT_ABEND(closed.ReadField(small), "STR101");
}

}  // namespace
