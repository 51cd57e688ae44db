/*
 * Tests the trace ring, its text log, and the dumps of memory and threads. Records go in through
 * TraceEvent, whose letter string says how each argument is stored; the tests then look at the raw
 * bytes or write the log and read its lines back. Numbered records let them tell which ones the
 * ring still holds after it has gone round. The platform's own ring is shared state, so tests that
 * switch it on must leave it off with an empty mask. The thread dump tests park worker threads at
 * a known call depth before their stacks are walked.
 */
#include "platform/trace.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <atomic>
#include <chrono>
#include <regex>
#include <thread>
#include <string>
#include <vector>

#include "os/osthread.h"
#include "platform/pgmthrea.h"
#include "platform/spsystem.h"
#include "platform/textspan.h"
#include "support/tempdir.h"

namespace {

// Gives each test a directory of its own, so logs written under the same name in different tests
// do not meet.
class TraceFiles : public ::testing::Test {
 protected:
  std::string Path(const char* name) const { return m_dir / name; }

  // A file that cannot be opened gives no lines rather than an error, so callers check the count
  // before they index.
  static std::vector<std::string> Lines(const std::string& path) {
    std::vector<std::string> lines;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  // The lines of a written trace log after its head (head line, blank, rule, blank).
  std::vector<std::string> Body(TRACETABLE& table) {
    // The same name is used for each call; writing starts the file afresh, so the lines are those
    // of the ring as it is now.
    std::string path = Path("TRACE.LOG");
    EXPECT_EQ(WriteTraceLog(&table, path.c_str()), 1);
    std::vector<std::string> lines = Lines(path);
    EXPECT_GE(lines.size(), 4u);
    // The EXPECT above does not leave the function, so this check keeps begin() + 4 within the
    // vector.
    if (lines.size() < 4) return {};
    return std::vector<std::string>(lines.begin() + 4, lines.end());
  }

  TEMPDIR m_dir;
};

// Copies the header instead of casting the pointer: records follow each other without padding, for
// example after one of 33 bytes, so a header may start at any address. rec must not be null.
TRACERECORD HeaderAt(const void* rec) {
  TRACERECORD h;
  std::memcpy(&h, rec, sizeof h);
  return h;
}

// The argument section of a record: everything after the header.
std::vector<uint8_t> ArgsAt(const void* rec) {
  // The stored length covers the whole record, header included, so p + length is the end of the
  // arguments.
  TRACERECORD h = HeaderAt(rec);
  const uint8_t* p = static_cast<const uint8_t*>(rec);
  return std::vector<uint8_t>(p + kTraceHeaderSize, p + h.length);
}

// Builds the stored form of a plain value: the letter, then the value's bytes in the machine's own
// order with no padding between.
template <class T>
std::vector<uint8_t> Bytes(char letter, T value) {
  std::vector<uint8_t> out{static_cast<uint8_t>(letter)};
  const uint8_t* p = reinterpret_cast<const uint8_t*>(&value);
  out.insert(out.end(), p, p + sizeof value);
  return out;
}

// Numbers of the records a trace log lists, read from a leading 'o' argument.
std::vector<unsigned> Sequence(const std::vector<std::string>& body) {
  std::vector<unsigned> seq;
  // The whole line has to match, so continuation lines drop out. Only records of category APP and
  // event 1 with a leading 'o' are found; a test that wants its records counted must write them
  // like that.
  std::regex first(R"(^\d+  [0-9A-F]+  APP  Event  Data=(\d+)$)");
  for (const std::string& line : body) {
    std::smatch m;
    if (std::regex_match(line, m, first)) seq.push_back(static_cast<unsigned>(std::stoul(m[1])));
  }
  return seq;
}

// ---------------------------------------------------------------- records

TEST(TraceRecord, HeaderHoldsCategoryEventClockThreadAndSourceName) {
  TRACETABLE table(TRC_APP, 4096);
  // Clock readings on both sides of the call bracket the stored one. They are cut to 32 bits for
  // the comparison with the header's clock.
  int64_t before = OsClockMs();
  void* rec = TraceEvent(&table, "/src/dir/httpctl.cpp", 4321, TRC_APP, 3, "");
  int64_t after = OsClockMs();
  ASSERT_NE(rec, nullptr);
  EXPECT_EQ(rec, table.Ring());
  TRACERECORD h = HeaderAt(rec);
  // An empty letter string gives a record that is only a header, 28 bytes long.
  EXPECT_EQ(h.length, kTraceHeaderSize);
  EXPECT_EQ(h.argCount, 0);
  EXPECT_EQ(h.category, TRC_APP);
  EXPECT_EQ(h.event, 3);
  EXPECT_GE(h.clock, static_cast<uint32_t>(before));
  EXPECT_LE(h.clock, static_cast<uint32_t>(after));
  EXPECT_EQ(h.threadId, OsThreadId());
  EXPECT_STREQ(h.file, "httpctl");
  EXPECT_EQ(h.line, 4321);

  // The base name stops at its first '.' and keeps at most 8 characters.
  TRACERECORD h2 = HeaderAt(TraceEvent(&table, "a/verylongname.x.cpp", 1, TRC_APP, 1, ""));
  EXPECT_EQ(std::string(h2.file, strnlen(h2.file, sizeof h2.file)), "verylong");
  EXPECT_EQ(h2.file[8], 0);
  EXPECT_EQ(h2.file[9], 0);
  TRACERECORD h3 = HeaderAt(TraceEvent(&table, nullptr, 1, TRC_APP, 1, ""));
  EXPECT_EQ(h3.file[0], 0);
}

TEST(TraceRecord, EachLetterStoresItsValue) {
  TRACETABLE table(TRC_COMM, 4096);
  // Letter 'c' stores the address and not the text, so the text must outlive the record. Letter
  // 's' copies its text and has no such need.
  static const char kConst[] = "constant";
  int object = 0;
  char text[] = "hi";
  TEXTSPAN span(text, 2);

  struct CASE {
    const char* name;
    void* rec;
    std::vector<uint8_t> expected;
    int count;
  };
  // A text is stored with its terminator. The three span forms below have a 16-bit length instead,
  // low byte first, and no terminator.
  std::vector<uint8_t> s = {'s', 'h', 'i', 0};
  std::vector<uint8_t> d = {'d', 2, 0, 'h', 'i'};
  std::vector<uint8_t> x = {'x', 2, 0, 'h', 'i'};
  std::vector<uint8_t> X = {'X', 2, 0, 'h', 'i'};
  // Values wider than their letter lose their upper bits: 0x1AB under 'b' leaves 0xAB, and 0x12345
  // under 'h' leaves 0x2345. The records are compared only after the whole list is built, so the
  // ring must be large enough not to go round meanwhile.
  std::vector<CASE> cases = {
      {"b", TraceEvent(&table, "f", 1, TRC_COMM, 1, "b", 0x1AB), Bytes('b', uint8_t(0xAB)), 1},
      {"c", TraceEvent(&table, "f", 1, TRC_COMM, 1, "c", kConst),
       Bytes('c', reinterpret_cast<uint64_t>(kConst)), 1},
      {"i", TraceEvent(&table, "f", 1, TRC_COMM, 1, "i", -5), Bytes('i', int32_t(-5)), 1},
      {"l", TraceEvent(&table, "f", 1, TRC_COMM, 1, "l", 0xDEADBEEFu),
       Bytes('l', uint32_t(0xDEADBEEF)), 1},
      {"o", TraceEvent(&table, "f", 1, TRC_COMM, 1, "o", 77u), Bytes('o', uint32_t(77)), 1},
      {"p", TraceEvent(&table, "f", 1, TRC_COMM, 1, "p", &object),
       Bytes('p', reinterpret_cast<uint64_t>(&object)), 1},
      {"h", TraceEvent(&table, "f", 1, TRC_COMM, 1, "h", 0x12345), Bytes('h', uint16_t(0x2345)), 1},
      {"s", TraceEvent(&table, "f", 1, TRC_COMM, 1, "s", text), s, 1},
      {"s none", TraceEvent(&table, "f", 1, TRC_COMM, 1, "s", static_cast<const char*>(nullptr)),
       {'s', 0}, 1},
      {"d", TraceEvent(&table, "f", 1, TRC_COMM, 1, "d", &span), d, 1},
      {"x", TraceEvent(&table, "f", 1, TRC_COMM, 1, "x", &span), x, 1},
      {"X", TraceEvent(&table, "f", 1, TRC_COMM, 1, "X", &span), X, 1},
      // Unknown letters take one argument each and store nothing.
      {"unknown", TraceEvent(&table, "f", 1, TRC_COMM, 1, "qzi", 1, 2, 3), Bytes('i', int32_t(3)),
       1},
      {"none", TraceEvent(&table, "f", 1, TRC_COMM, 1, nullptr), {}, 0},
  };
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NE(c.rec, nullptr);
    EXPECT_EQ(ArgsAt(c.rec), c.expected);
    TRACERECORD h = HeaderAt(c.rec);
    EXPECT_EQ(h.argCount, c.count);
    EXPECT_EQ(h.length, kTraceHeaderSize + c.expected.size());
  }

  // Several arguments follow each other in letter order.
  void* rec = TraceEvent(&table, "f", 1, TRC_COMM, 1, "ibh", 7, 1, 2);
  std::vector<uint8_t> all = Bytes('i', int32_t(7));
  for (auto part : {Bytes('b', uint8_t(1)), Bytes('h', uint16_t(2))})
    all.insert(all.end(), part.begin(), part.end());
  EXPECT_EQ(ArgsAt(rec), all);
  EXPECT_EQ(HeaderAt(rec).argCount, 3);
}

TEST(TraceRecord, SpansWithoutTextStoreAnEmptyValue) {
  TRACETABLE table(TRC_COMM, 4096);
  TEXTSPAN noText;
  TEXTSPAN negative(const_cast<char*>("abc"), -4);
  // No text, a negative length and a null span all end as the letter with length 0, so the record
  // stays readable and the negative number is not taken for a size.
  for (const TEXTSPAN* span : std::vector<const TEXTSPAN*>{&noText, &negative, nullptr}) {
    void* rec = TraceEvent(&table, "f", 1, TRC_COMM, 1, "d", span);
    ASSERT_NE(rec, nullptr);
    EXPECT_EQ(ArgsAt(rec), (std::vector<uint8_t>{'d', 0, 0}));
  }
}

TEST(TraceRecord, DataIsCutToTheCapExceptForX) {
  TRACETABLE table(TRC_COMM, 65536);
  std::vector<char> data(300);
  // With 300 bytes the length needs both of its bytes, 0x012C, so a length cut to eight bits would
  // show.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i);
  TEXTSPAN span(data.data(), 300);

  struct CASE {
    const char* letters;
    int32_t cap;
    size_t stored;
  } cases[] = {{"x", 256, 256}, {"d", 256, 256}, {"X", 256, 300}, {"x", 16, 16}, {"X", 16, 300}};
  for (const CASE& c : cases) {
    SCOPED_TRACE(std::string(c.letters) + " cap " + std::to_string(c.cap));
    // The cap stays in force until it is set again, so each case sets its own. Letter 'X' ignores
    // it and stores 300 bytes even under a cap of 16.
    table.SetDataCap(c.cap);
    void* rec = TraceEvent(&table, "f", 1, TRC_COMM, 1, c.letters, &span);
    ASSERT_NE(rec, nullptr);
    std::vector<uint8_t> args = ArgsAt(rec);
    // The 3 stands for the letter and the two length bytes.
    ASSERT_EQ(args.size(), 3 + c.stored);
    uint16_t len;
    std::memcpy(&len, args.data() + 1, 2);
    EXPECT_EQ(len, c.stored);
    EXPECT_EQ(std::memcmp(args.data() + 3, data.data(), c.stored), 0);
  }
}

// A row reader standing in for the table module: three columns, the second empty.
int ReadTestRow(const void* row, TRACECOLUMNSINK column, void* context) {
  // row must point to three strings. The sink is called once per column, in order, and the result
  // is the number of columns; the empty one is passed as a null pointer with length 0.
  const std::string* values = static_cast<const std::string*>(row);
  column(context, values[0].data(), values[0].size());
  column(context, nullptr, 0);
  column(context, values[2].data(), values[2].size());
  return 3;
}

TEST(TraceRecord, RowStoresOneDataArgumentPerColumn) {
  TRACETABLE table(TRC_COMM, 65536);
  std::string row[3] = {"alpha", "", std::string(400, 'z')};

  // Without a reader the row is passed over.
  TRACEROWREADER old = SetTraceRowReader(nullptr);
  void* rec = TraceEvent(&table, "f", 1, TRC_COMM, 1, "ri", row, 9);
  // Letter 'r' takes its argument even without a reader; otherwise 'i' would fetch the row pointer
  // instead of 9.
  EXPECT_EQ(ArgsAt(rec), Bytes('i', int32_t(9)));

  SetTraceRowReader(&ReadTestRow);
  rec = TraceEvent(&table, "f", 1, TRC_COMM, 1, "ri", row, 9);
  // Put back before the ASSERT, which could leave the test early and let the test reader stay
  // installed for others.
  SetTraceRowReader(old);
  ASSERT_NE(rec, nullptr);
  EXPECT_EQ(HeaderAt(rec).argCount, 4);
  // The row leaves no 'r' of its own, only one 'd' per column. The bytes 0, 1 are the length 256,
  // low byte first: the third column's 400 characters are cut to the cap. Three columns and the
  // 'i' make four arguments.
  std::vector<uint8_t> expected = {'d', 5, 0, 'a', 'l', 'p', 'h', 'a', 'd', 0, 0, 'd', 0, 1};
  expected.insert(expected.end(), 256, 'z');
  auto i = Bytes('i', int32_t(9));
  expected.insert(expected.end(), i.begin(), i.end());
  EXPECT_EQ(ArgsAt(rec), expected);
}

// ---------------------------------------------------------------- the ring

// A record of exactly 100 bytes: header 28, 'o' 5, 's' with 65 characters 67.
void* Add100(TRACETABLE& table, unsigned n) {
  static const std::string filler(65, '.');
  return TraceEvent(&table, "ring.cpp", 0, TRC_APP, 1, "os", n, filler.c_str());
}

TEST_F(TraceFiles, FullRingKeepsTheNewestRecords) {
  TRACETABLE table(TRC_APP, 65536);
  // 655 records of 100 bytes take 65500 of 65536 bytes. The 36 left cannot hold another, so the
  // next record has to go round.
  for (unsigned n = 1; n <= 655; ++n) ASSERT_NE(Add100(table, n), nullptr);
  EXPECT_EQ(table.NextOffset(), 65500);
  EXPECT_FALSE(table.IsWrapped());

  // The 656th goes to offset 0 and replaces the first.
  EXPECT_EQ(Add100(table, 656), table.Ring());
  EXPECT_TRUE(table.IsWrapped());
  // After going round with records of equal size, the place for the next one is where the oldest
  // begins, here both at 100.
  EXPECT_EQ(table.OldestOffset(), table.NextOffset());

  std::vector<unsigned> seq = Sequence(Body(table));
  ASSERT_EQ(seq.size(), 655u);
  // Record 1 is gone, so the list starts at 2 and ends at 656.
  for (unsigned i = 0; i < seq.size(); ++i) ASSERT_EQ(seq[i], i + 2);
}

TEST_F(TraceFiles, RecordThatExactlyFillsTheTailIsKept) {
  TRACETABLE table(TRC_APP, 300);
  ASSERT_NE(Add100(table, 1), nullptr);
  ASSERT_NE(Add100(table, 2), nullptr);
  void* third = Add100(table, 3);
  EXPECT_EQ(third, table.Ring() + 200);
  // The offset may equal the ring size. It goes back to 0 only when the next record arrives, so a
  // full tail does not yet count as wrapped data lost.
  EXPECT_EQ(table.NextOffset(), 300);
  EXPECT_EQ(Sequence(Body(table)), (std::vector<unsigned>{1, 2, 3}));

  EXPECT_EQ(Add100(table, 4), table.Ring());
  EXPECT_EQ(Sequence(Body(table)), (std::vector<unsigned>{2, 3, 4}));
}

// A record larger than everything the last lap wrote drops the whole lap and is
// then the only record.
TEST_F(TraceFiles, RecordLargerThanTheLastLapReplacesIt) {
  TRACETABLE table(TRC_APP, 300);
  Add100(table, 1);
  Add100(table, 2);
  std::string text(210, 'w');  // 28 + 5 + 212 = 245 bytes
  // After two records 100 bytes are left, too few for 245, so this one starts at 0. It covers
  // record 1 and record 2 and ends beyond both.
  ASSERT_EQ(TraceEvent(&table, "big.cpp", 0, TRC_APP, 1, "os", 3u, text.c_str()), table.Ring());
  EXPECT_EQ(Sequence(Body(table)), std::vector<unsigned>{3});
  // Record 3 ends at 245 and leaves 55 bytes, so record 4 goes to 0 and overwrites the start of
  // record 3, which is thereby lost as a whole.
  Add100(table, 4);
  EXPECT_EQ(Sequence(Body(table)), std::vector<unsigned>{4});
  EXPECT_EQ(Add100(table, 5), table.Ring() + 100);
  EXPECT_EQ(Sequence(Body(table)), (std::vector<unsigned>{4, 5}));
}

// Records of changing sizes in a small ring: whatever was dropped, the log lists an
// unbroken run of the newest records, oldest first, ending with the last one added.
TEST_F(TraceFiles, RingOfMixedSizesAlwaysListsTheNewestRun) {
  TRACETABLE table(TRC_APP, 700);
  unsigned seed = 12345;
  // Indexed by record number from 1, so entry 0 stays unused.
  size_t bytes[400] = {};
  for (unsigned n = 1; n < 400; ++n) {
    // A fixed seed gives the same sizes in each run, and unsigned overflow is well defined. Texts
    // of 0 to 179 characters make records of 35 to 214 bytes.
    seed = seed * 1103515245u + 12345u;
    std::string text((seed >> 16) % 180, 'a' + n % 26);
    void* rec = TraceEvent(&table, "mix.cpp", 0, TRC_APP, 1, "os", n, text.c_str());
    ASSERT_NE(rec, nullptr);
    bytes[n] = HeaderAt(rec).length;
    std::vector<unsigned> seq = Sequence(Body(table));
    ASSERT_FALSE(seq.empty());
    ASSERT_EQ(seq.back(), n);
    size_t used = 0;
    for (size_t i = 0; i < seq.size(); ++i) {
      ASSERT_EQ(seq[i], seq.front() + i) << "after record " << n;
      used += bytes[seq[i]];
    }
    ASSERT_LE(used, 700u);
    // Going round loses at most the unused tail and the overshoot of the records
    // dropped for the new one: each less than the largest record.
    constexpr size_t kLargest = kTraceHeaderSize + 5 + 2 + 179;
    if (seq.front() > 1) {
      // Guards against dropping too much. Together with the newest dropped record, the kept ones
      // must exceed 700 - 2 * 214 = 272 bytes. The check waits until a record has been dropped.
      ASSERT_GT(used + bytes[seq.front() - 1], 700u - 2 * kLargest);
    }
  }
}

TEST(TraceRing, FrozenPausedAndDisabledTablesAddNothing) {
  TRACETABLE table(TRC_APP, 4096);
  ASSERT_NE(TraceEvent(&table, "f", 1, TRC_APP, 1, "i", 1), nullptr);
  // Kept to show later that the refused records did not move the write position.
  int32_t next = table.NextOffset();

  table.SetPaused(1);
  EXPECT_EQ(TraceEvent(&table, "f", 1, TRC_APP, 1, "i", 2), nullptr);
  EXPECT_FALSE(table.Wants(TRC_APP));
  table.SetPaused(0);
  EXPECT_TRUE(table.Wants(TRC_APP));
  EXPECT_FALSE(table.Wants(TRC_COMM));

  // Nothing is added from here on, though the ring's contents and offsets stay as they are.
  table.Freeze();
  EXPECT_EQ(TraceEvent(&table, "f", 1, TRC_APP, 1, "i", 3), nullptr);
  EXPECT_EQ(table.NextOffset(), next);
  EXPECT_FALSE(table.Wants(TRC_APP));

  TRACETABLE off;
  EXPECT_EQ(off.IsEnabled(), 0);
  EXPECT_EQ(TraceEvent(&off, "f", 1, TRC_APP, 1, "i", 1), nullptr);
  EXPECT_EQ(TraceEvent(nullptr, "f", 1, TRC_APP, 1, "i", 1), nullptr);
}

TEST_F(TraceFiles, ClearEmptiesTheRingAndEnableStartsAfresh) {
  TRACETABLE table(TRC_APP, 300);
  // Five records of 100 bytes in a ring of 300 make it go round, so Clear also has to take back
  // the wrapped state.
  for (unsigned n = 1; n <= 5; ++n) Add100(table, n);
  ASSERT_TRUE(table.IsWrapped());
  table.Clear();
  EXPECT_EQ(table.OldestOffset(), 0);
  EXPECT_EQ(table.NextOffset(), 0);
  EXPECT_FALSE(table.IsWrapped());
  EXPECT_TRUE(Sequence(Body(table)).empty());
  Add100(table, 6);
  EXPECT_EQ(Sequence(Body(table)), (std::vector<unsigned>{6}));

  // Enabling again takes a new ring, keeps the old categories and adds the new ones.
  ASSERT_EQ(table.Enable(TRC_COMM, 0), 1);
  EXPECT_EQ(table.RingSize(), kTraceDefaultSize);
  EXPECT_EQ(table.Mask(), TRC_APP | TRC_COMM);
  EXPECT_TRUE(Sequence(Body(table)).empty());
  table.Disable();
  EXPECT_EQ(table.IsEnabled(), 0);
  EXPECT_EQ(table.Ring(), nullptr);
  EXPECT_EQ(TraceEvent(&table, "f", 1, TRC_APP, 1, ""), nullptr);
}

TEST(TraceRing, OversizedArgumentsNeverOverrunTheRing) {
  TRACETABLE table(TRC_APP, 256);
  ASSERT_NE(TraceEvent(&table, "f", 1, TRC_APP, 1, "i", 1), nullptr);
  const int32_t next = table.NextOffset();

  // Larger than the ring: not recorded, and the ring stays as it was.
  std::string big(300, 'A');
  // Header, letter, 300 characters and terminator come to 330 bytes, more than the 256 of the
  // ring. The record must be refused before any old one is dropped, as the unchanged offset below
  // shows.
  EXPECT_EQ(TraceEvent(&table, "f", 1, TRC_APP, 1, "s", big.c_str()), nullptr);
  TEXTSPAN span(big.data(), static_cast<int32_t>(big.size()));
  EXPECT_EQ(TraceEvent(&table, "f", 1, TRC_APP, 1, "X", &span), nullptr);
  EXPECT_EQ(table.NextOffset(), next);

  // A text longer than any record: not recorded, even in a large ring.
  TRACETABLE large(TRC_APP, 1 << 20);
  std::string huge(200000, 'B');
  EXPECT_EQ(TraceEvent(&large, "f", 1, TRC_APP, 1, "s", huge.c_str()), nullptr);
  TEXTSPAN hugeSpan(huge.data(), static_cast<int32_t>(huge.size()));
  EXPECT_EQ(TraceEvent(&large, "f", 1, TRC_APP, 1, "X", &hugeSpan), nullptr);
  // The longest record that still fits the 16-bit length is kept whole.
  std::string longest(0xFFFF - kTraceHeaderSize - 2, 'C');
  void* rec = TraceEvent(&large, "f", 1, TRC_APP, 1, "s", longest.c_str());
  ASSERT_NE(rec, nullptr);
  EXPECT_EQ(HeaderAt(rec).length, 0xFFFF);

  // A record exactly the size of the ring fits.
  TRACETABLE small(TRC_APP, 100);
  EXPECT_NE(Add100(small, 1), nullptr);
  EXPECT_NE(Add100(small, 2), nullptr);
  // Each record fills the ring alone: the second starts at 0 again, replaces the first and ends at
  // 100.
  EXPECT_EQ(small.NextOffset(), 100);
}

// ---------------------------------------------------------------- TRACE.LOG

TEST_F(TraceFiles, LogHeadAndRecordLines) {
  TRACETABLE table(TRC_COMM | TRC_APP, 4096);
  static const char kConst[] = "const text";
  char text[] = "tab\there \"q\" back\\ bell\a?";
  // Only the number is stored and printed; nothing reads from this address.
  void* p = reinterpret_cast<void*>(0x1234ABCDull);
  TraceEvent(&table, "dir/source.cpp", 42, TRC_COMM, 1, "bhilopcs", 0xAB, 0xBEEF, -7, 0x10u, 99u, p,
             kConst, text);
  TraceEvent(&table, "source.cpp", 0, TRC_COMM, 99, "");
  // TraceEvent does not test the mask: this category is not among those the table was made for,
  // yet the record is stored. Filtering happens earlier, in TraceOn or Wants.
  TraceEvent(&table, "source.cpp", 7, 0x1000, 3, "s", static_cast<const char*>(nullptr));
  TraceEvent(&table, "source.cpp", 8, TRC_APP, 2, "");

  std::string path = Path("TRACE.LOG");
  ASSERT_EQ(WriteTraceLog(&table, path.c_str()), 1);
  std::vector<std::string> lines = Lines(path);
  ASSERT_GE(lines.size(), 4u);
  // Only the shape of the time is checked, since its value changes with each run.
  EXPECT_TRUE(std::regex_match(
      lines[0], std::regex(R"(Wendrake Version 1\.0 Trace Output at [A-Z][a-z]{2}, \d\d [A-Z][a-z]{2} \d{4} \d\d:\d\d:\d\d GMT)")))
      << lines[0];
  EXPECT_EQ(lines[1], "");
  EXPECT_EQ(lines[2], std::string(127, '='));
  EXPECT_EQ(lines[3], "");

  std::vector<std::string> body(lines.begin() + 4, lines.end());
  // Eight lines for the eight arguments of the first record, one for the second, and two each for
  // the third and fourth, whose source label has its own line.
  ASSERT_EQ(body.size(), 13u);
  std::smatch m;
  ASSERT_TRUE(std::regex_match(body[0], m, std::regex(R"((\d+  )([0-9A-F]+  COMM  Receive  Data=)0xAB)")))
      << body[0];
  // The width of the first two columns varies with the run, so the positions are measured on the
  // first line and used for the lines after it.
  const size_t tidCol = m[1].length();
  const size_t argCol = tidCol + m[2].length();
  char tid[16];
  std::snprintf(tid, sizeof tid, "%X", OsThreadId());
  EXPECT_EQ(body[0].substr(tidCol, std::strlen(tid)), tid);

  // Further arguments each on a continuation line at the argument column; the first
  // one carries the source name and line at the thread-id column.
  std::string label = std::string(tidCol, ' ') + "source:42";
  EXPECT_EQ(body[1], label + std::string(argCol - label.size(), ' ') + "0xBEEF");
  const std::string indent(argCol, ' ');
  EXPECT_EQ(body[2], indent + "-7");
  EXPECT_EQ(body[3], indent + "0x10");
  EXPECT_EQ(body[4], indent + "99");
  EXPECT_EQ(body[5], indent + "0x1234ABCD");
  EXPECT_EQ(body[6], indent + "const text");
  EXPECT_EQ(body[7], indent + R"(tab\there \"q\" back\\ bell\a\?)");

  // Unknown event; no arguments and no line number: nothing follows.
  EXPECT_TRUE(std::regex_match(body[8], std::regex(R"(\d+  [0-9A-F]+  COMM  Code=99)"))) << body[8];
  // Unknown category; an absent text prints as empty; the label gets a line of its own.
  ASSERT_TRUE(std::regex_match(body[9], m, std::regex(R"((\d+  )[0-9A-F]+  Class=4096  Code=3  Data=)")))
      << body[9];
  EXPECT_EQ(body[10], std::string(m[1].length(), ' ') + "source:7");
  EXPECT_TRUE(std::regex_match(body[11], std::regex(R"(\d+  [0-9A-F]+  APP  Read)"))) << body[11];
  EXPECT_EQ(body[12], std::string(m[1].length(), ' ') + "source:8");
}

TEST_F(TraceFiles, HexDumpLinesWithOffsetsAndOmittedRepeats) {
  TRACETABLE table(TRC_CACHE, 4096);
  // 16 bytes "Hello", then three identical lines of 'A', then a short tail.
  std::string data = "Hello, world!\n\x01\xFF";
  // Adds 48 equal bytes, three full dump lines, so that two of them repeat the line before.
  data += std::string(48, 'A');
  data += "tail";
  TEXTSPAN span(data.data(), static_cast<int32_t>(data.size()));
  TraceEvent(&table, "dump.cpp", 0, TRC_CACHE, 5, "ix", 1, &span);
  TraceEvent(&table, "dump.cpp", 0, TRC_CACHE, 4, "x", &span);

  std::vector<std::string> body = Body(table);
  // Five lines for the first record and four for the second, whose dump begins on the record's own
  // line.
  ASSERT_EQ(body.size(), 9u);
  std::smatch m;
  ASSERT_TRUE(std::regex_match(body[0], m, std::regex(R"(\d+  [0-9A-F]+  CACHE  Write  Data=1)")));
  const size_t argCol = body[0].size() - 1;
  // The offset and its two blanks take 7 characters, so the line starts 7 before the argument
  // column and the hex digits line up with it.
  const std::string pad(argCol - 7, ' ');
  EXPECT_EQ(body[1], pad + "+0000  48656C6C 6F2C2077 6F726C64 210A01FF 'Hello, world!...'");
  EXPECT_EQ(body[2], pad + "+0010  41414141 41414141 41414141 41414141 'AAAAAAAAAAAAAAAA'");
  // One note replaces the lines at 0010's repeats, 0020 and 0030. The next offset is 0040, so
  // omitted bytes still count.
  EXPECT_EQ(body[3], std::string(argCol, ' ') + " - Omitted Line(s) Same as Above -");
  EXPECT_EQ(body[4], pad + "+0040  7461696C                            'tail'");

  // A dump that starts on the first line has no room for an offset there.
  ASSERT_TRUE(std::regex_match(body[5], m,
                               std::regex(R"(\d+  [0-9A-F]+  CACHE  Read  Data=48656C6C .*'Hello, world!...')")))
      << body[5];
  const size_t argCol2 = body[5].find("Data=") + 5;
  EXPECT_EQ(body[6], std::string(argCol2 - 7, ' ') +
                         "+0010  41414141 41414141 41414141 41414141 'AAAAAAAAAAAAAAAA'");
  EXPECT_EQ(body[7], std::string(argCol2, ' ') + " - Omitted Line(s) Same as Above -");
}

TEST_F(TraceFiles, LongTextsContinueWithinTheLineBound) {
  TRACETABLE table(TRC_APP, 65536);
  std::string text;
  for (int i = 0; i < 700; ++i) text += static_cast<char>(i % 10 == 9 ? '\n' : 'a' + i % 26);
  TEXTSPAN span(text.data(), static_cast<int32_t>(text.size()));
  // Raises the cap above the 700 bytes of the text, so that 'd' is stored whole as well.
  table.SetDataCap(1000);
  TraceEvent(&table, "long.cpp", 12, TRC_APP, 1, "sdX", text.c_str(), &span, &span);

  std::vector<std::string> body = Body(table);
  ASSERT_GT(body.size(), 3u);
  const size_t argCol = body[0].find("Data=") + 5;
  for (size_t i = 0; i < body.size(); ++i) EXPECT_LE(body[i].size(), 128u) << "line " << i;

  // The first text, read back from the lines it spans, is the escaped original.
  std::string escaped;
  // Each of the 70 line feeds becomes two characters, so 700 characters grow to 770 in the log.
  for (char c : text) escaped += c == '\n' ? std::string("\\n") : std::string(1, c);
  ASSERT_GT(body.size(), escaped.size() / (128 - argCol));
  std::string joined;
  for (size_t i = 0; i < body.size() && joined.size() < escaped.size(); ++i)
    joined += body[i].substr(argCol);
  EXPECT_EQ(joined.substr(0, escaped.size()), escaped);
}

// After a fatal error the other threads are stopped wherever they were, perhaps
// holding the ring's lock: a frozen ring is still written.
TEST_F(TraceFiles, FrozenRingIsWrittenWhileAnotherThreadHoldsItsLock) {
  TRACETABLE table(TRC_APP, 1024);
  Add100(table, 1);
  std::atomic<int> held{0}, done{0};
  std::thread holder([&] {
    table.Mutex().Reserve(-1);
    held = 1;
    // The wait is bounded: if the log writer did want the lock, it would get it after about 30
    // seconds instead of hanging the run.
    for (int i = 0; i < 3000 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    table.Mutex().Release();
  });
  for (int i = 0; i < 3000 && !held; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_EQ(held.load(), 1);
  // Comes while the other thread holds the lock, so freezing must not wait for it either.
  table.Freeze();
  std::vector<unsigned> seq = Sequence(Body(table));
  // Set only after the log is written, so the lock is held during the whole write.
  done = 1;
  holder.join();
  EXPECT_EQ(seq, std::vector<unsigned>{1});
}

TEST_F(TraceFiles, LogOfAnEmptyOrDisabledRingHasOnlyTheHead) {
  TRACETABLE table(TRC_APP, 1024);
  EXPECT_TRUE(Body(table).empty());
  TRACETABLE off;
  // A table without a ring still produces a file with the head; that is success, not an error. A
  // path that cannot be opened and a null table give 0.
  EXPECT_TRUE(Body(off).empty());
  EXPECT_EQ(WriteTraceLog(&table, Path("missing/TRACE.LOG").c_str()), 0);
  EXPECT_EQ(WriteTraceLog(nullptr, Path("TRACE.LOG").c_str()), 0);
}

TEST(TraceNames, CategoriesAndEventsByCode) {
  struct CASE {
    uint32_t category, event;
    const char* cat;
    const char* ev;
  } cases[] = {{TRC_COMM, 5, "COMM", "DNS-Response"},      {TRC_DDE, 7, "DDE", "Connection Terminated"},
               {TRC_TASK, 11, "TASK", "Msg Posted"},        {TRC_APP, 4, "APP", "Convert"},
               {TRC_MEMORY, 20, "MEMORY", "Shared Buffer Free"},
               {TRC_MEMORY, 7, "MEMORY", nullptr},          {TRC_BUDSYS, 8, "BUDSYS", "Reserved"},
               {TRC_FUNCTION, 3, "FUNCTION", "Executed"},  {TRC_TIMER, 3, "TIMER", "Popped"},
               {TRC_CACHE, 6, "CACHE", "ERROR"},           {TRC_INTERFACE, 12, "INTERFACE", "Routing Update"},
               {0x400, 1, nullptr, nullptr},               {0, 0, nullptr, nullptr}};
  for (const CASE& c : cases) {
    SCOPED_TRACE(std::to_string(c.category) + "/" + std::to_string(c.event));
    const char* cat = TraceCategoryName(c.category);
    const char* ev = TraceEventName(c.category, c.event);
    // Building a std::string from a null pointer is undefined, so a missing name is replaced by a
    // text that can be compared and printed. A known category may still have an unknown event, as
    // MEMORY 7 does.
    EXPECT_EQ(cat ? std::string(cat) : "(none)", c.cat ? std::string(c.cat) : "(none)");
    EXPECT_EQ(ev ? std::string(ev) : "(none)", c.ev ? std::string(c.ev) : "(none)");
  }
}

TEST(TracePlatform, PlatformRingStartsOffAndTraceOnFollowsItsMask) {
  TRACETABLE* table = PlatformTraceTable();
  ASSERT_NE(table, nullptr);
  EXPECT_EQ(table, &SpBlock.control->traceTable);
  EXPECT_EQ(table->IsEnabled(), 0);
  EXPECT_FALSE(TraceOn(TRC_APP));
  ASSERT_EQ(table->Enable(TRC_APP, 4096), 1);
  EXPECT_TRUE(TraceOn(TRC_APP));
  EXPECT_FALSE(TraceOn(TRC_COMM));
  int32_t before = table->NextOffset();
  WD_TRACE(TRC_APP, 2, "i", 5);
  WD_TRACE(TRC_COMM, 2, "i", 5);
  // One record was added: 28 bytes of header, the letter and a four-byte integer make 33. The COMM
  // call adds nothing because the mask lacks it.
  EXPECT_EQ(table->NextOffset(), before + 33);
  table->Disable();
  // Disable keeps the mask, and a later Enable would add to it, so it is cleared separately to
  // leave the shared ring as it was found.
  table->SetMask(0);
  EXPECT_FALSE(TraceOn(TRC_APP));
}

// TraceOn reads one published word: every switch of the platform's ring must
// update it, and a private ring's switches must leave it alone.
TEST(TracePlatform, TraceOnFollowsEverySwitchOfThePlatformRingOnly) {
  TRACETABLE* table = PlatformTraceTable();
  ASSERT_NE(table, nullptr);
  TRACETABLE other(TRC_COMM, 4096);
  struct STEP {
    const char* what;
    std::function<void()> act;
    bool app, comm;
  };
  // The steps build on each other and cannot be reordered. A mask set while paused, for example,
  // shows no effect until the resume, which then reports COMM alone.
  const STEP steps[] = {
      {"off at first", [] {}, false, false},
      {"mask alone does not enable", [&] { table->SetMask(TRC_APP); }, false, false},
      {"enable", [&] { table->Enable(TRC_APP, 4096); }, true, false},
      {"another ring enabled", [&] { other.Enable(TRC_COMM | TRC_APP, 4096); }, true, false},
      {"another ring paused", [&] { other.SetPaused(1); }, true, false},
      {"mask widened", [&] { table->SetMask(TRC_APP | TRC_COMM); }, true, true},
      {"paused", [&] { table->SetPaused(1); }, false, false},
      {"mask changed while paused", [&] { table->SetMask(TRC_COMM); }, false, false},
      {"resumed", [&] { table->SetPaused(0); }, false, true},
      {"disabled", [&] { table->Disable(); }, false, false},
      {"enabled again ORs the mask", [&] { table->Enable(TRC_APP, 4096); }, true, true},
      {"disabled and cleared", [&] { table->Disable(); table->SetMask(0); }, false, false},
  };
  for (const STEP& step : steps) {
    step.act();
    EXPECT_EQ(TraceOn(TRC_APP), step.app) << step.what;
    EXPECT_EQ(TraceOn(TRC_COMM), step.comm) << step.what;
    // Wants asks the table itself and must agree with the published word after each step.
    EXPECT_EQ(table->Wants(TRC_APP), step.app) << step.what;
  }
}

// Switches thrown on several threads at once leave the published answer that
// of the switches' final state.
TEST(TraceRing, ConcurrentSwitchesLeaveTheFinalState) {
  // Even rounds end resumed and odd ones paused, so both final states are met. A switch that
  // worked out its answer from an outdated value of the other switch could leave the wrong one
  // behind.
  for (int round = 0; round < 20; ++round) {
    TRACETABLE table(TRC_APP, 4096);
    std::thread pauser([&] {
      for (int i = 0; i < 200; ++i) table.SetPaused(i % 2 == 0);
      // The last call on each thread fixes the final state, whatever order the earlier calls ran
      // in.
      table.SetPaused(round % 2);
    });
    std::thread masker([&] {
      for (int i = 0; i < 200; ++i) table.SetMask(i % 2 ? TRC_APP : TRC_COMM);
      table.SetMask(TRC_APP | TRC_COMM);
    });
    pauser.join();
    masker.join();
    const bool on = round % 2 == 0;
    EXPECT_EQ(table.Wants(TRC_APP), on) << round;
    EXPECT_EQ(table.Wants(TRC_COMM), on) << round;
  }
}

// ---------------------------------------------------------------- memory dumps

TEST_F(TraceFiles, MemoryBlockDumpLines) {
  uint8_t block[40];
  for (int i = 0; i < 40; ++i) block[i] = static_cast<uint8_t>(i);
  std::string path = Path("DIAGS.LOG");
  ASSERT_EQ(DumpMemoryBlock(block, sizeof block, path.c_str(), 0), 1);
  std::vector<std::string> lines = Lines(path);
  ASSERT_EQ(lines.size(), 8u);
  EXPECT_NE(lines[0].find("Wendrake Version 1.0 Trace Output at "), std::string::npos);
  EXPECT_EQ(lines[2], std::string(127, '='));
  char expect[128];
  const unsigned long base = reinterpret_cast<uintptr_t>(block);
  // The length is printed in hexadecimal: 40 bytes appear as 28.
  std::snprintf(expect, sizeof expect, "Memory Block at %lX Length 28 ...", base);
  EXPECT_EQ(lines[4], expect);
  EXPECT_EQ(lines[5], "");
  // A full line shows 32 bytes in groups of four. The remaining 8 bytes go on a second line whose
  // address is 32 higher.
  std::snprintf(expect, sizeof expect,
                "%08lX  00010203 04050607 08090A0B 0C0D0E0F 10111213 14151617 18191A1B 1C1D1E1F ",
                base);
  EXPECT_EQ(lines[6], expect);
  std::snprintf(expect, sizeof expect, "%08lX  20212223 24252627 ", base + 32);
  EXPECT_EQ(lines[7], expect);

  // Appending adds a separator and the next block without a second head line.
  ASSERT_EQ(DumpMemoryBlock(block, 4, path.c_str(), 1), 1);
  lines = Lines(path);
  ASSERT_EQ(lines.size(), 14u);
  EXPECT_EQ(lines[9], std::string(127, '='));
  // Looks only at the last 11 characters, two blanks, eight digits and a blank, because the
  // address before them differs between runs.
  EXPECT_EQ(lines[13].substr(lines[13].size() - 11), "  00010203 ");

  EXPECT_EQ(DumpMemoryBlock(block, 4, Path("no/such/dir").c_str(), 0), 0);
}

TEST_F(TraceFiles, MemoryDumpStopsAtUnreadableMemory) {
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  void* map = mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(map, MAP_FAILED);
  uint8_t* second = static_cast<uint8_t*>(map) + page;
  // Takes all access from the second page, so the dump meets a border at a known place.
  ASSERT_EQ(mprotect(second, page, PROT_NONE), 0);

  std::string path = Path("DIAGS.LOG");
  // Asks for 256 bytes of which 64 can be read. The dump ends after two lines of 32 bytes and
  // still reports success.
  ASSERT_EQ(DumpMemoryBlock(second - 64, 256, path.c_str(), 0), 1);
  std::vector<std::string> lines = Lines(path);
  EXPECT_EQ(lines.size(), 8u);  // head, rule, "Memory Block", two readable lines
  // Here not even the first byte can be read, so the six lines of head and title stand alone.
  ASSERT_EQ(DumpMemoryBlock(reinterpret_cast<void*>(16), 64, path.c_str(), 0), 1);
  EXPECT_EQ(Lines(path).size(), 6u);
  munmap(map, 2 * page);
}

// ---------------------------------------------------------------- thread dumps

// A worker that waits, three calls deep, until it is told to end.
struct PARKED {
  // Atomic, because worker and test read and write these flags on different threads.
  std::atomic<int> waiting{0};
  std::atomic<int> go{0};
};
// Calls itself down to depth 0 and waits there, so a start depth of 3 leaves four frames of this
// function on the stack. Inlining would merge them and spoil the frame count.
__attribute__((noinline)) void WaitDeep(PARKED* p, int depth) {
  if (depth > 0) {
    WaitDeep(p, depth - 1);
    asm volatile("" ::: "memory");  // keeps the call from becoming a jump
    return;
  }
  p->waiting = 1;
  // Gives up after about 30 seconds, so a worker ends even if nobody sets go.
  for (int i = 0; i < 6000 && !p->go; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
}
void ParkRoutine(void* arg) { WaitDeep(static_cast<PARKED*>(arg), 3); }

// The thread sections of a diagnostics file, each from its "Thread at" line.
std::vector<std::vector<std::string>> ThreadSections(const std::vector<std::string>& lines) {
  std::vector<std::vector<std::string>> sections;
  for (const std::string& line : lines) {
    // rfind with position 0 tests for a prefix. Lines before the first such line, the head of the
    // file, belong to no section and are dropped.
    if (line.rfind("Thread at ", 0) == 0) sections.emplace_back();
    if (!sections.empty()) sections.back().push_back(line);
  }
  return sections;
}

size_t FrameCount(const std::vector<std::string>& section) {
  size_t frames = 0;
  // Stops one short of the end because each frame line is checked together with the line after it.
  // Written as i + 1 < size, the condition also holds up for an empty section, where size - 1
  // would wrap.
  for (size_t i = 0; i + 1 < section.size(); ++i) {
    if (section[i].rfind("Stack Frame at ", 0) == 0) {
      EXPECT_TRUE(std::regex_match(section[i + 1], std::regex("  Return = [0-9A-F]+"))) << section[i + 1];
      ++frames;
    }
  }
  return frames;
}

TEST_F(TraceFiles, ThreadDumpOfTheCallingThread) {
  PGMTHREAD* self = PGMTHREAD::Current();
  ASSERT_NE(self, nullptr);
  std::string path = Path("DIAGS.LOG");
  ASSERT_EQ(DumpThread(self, path.c_str(), 0), 1);
  std::vector<std::string> lines = Lines(path);
  ASSERT_GE(lines.size(), 6u);
  EXPECT_NE(lines[0].find("Trace Output at"), std::string::npos);
  EXPECT_EQ(lines[2], std::string(127, '='));
  char expect[200];
  // The thread id is printed twice, in hexadecimal and in decimal. The main thread has no start
  // routine, hence Start=0 (0).
  std::snprintf(expect, sizeof expect, "Thread at %lX ID=%lX (%ld) Handle=%lX Name=Main Start=0 (0) ...",
                static_cast<unsigned long>(reinterpret_cast<uintptr_t>(self)),
                static_cast<unsigned long>(self->ThreadId()), static_cast<long>(self->ThreadId()),
                static_cast<unsigned long>(reinterpret_cast<uintptr_t>(self->Handle())));
  EXPECT_EQ(lines[4], expect);
  EXPECT_TRUE(std::regex_match(lines[5], std::regex("  Semaphores: Waiting=[0-9A-F]+ Owned=[0-9A-F]+ [0-9A-F]+")))
      << lines[5];
  auto sections = ThreadSections(lines);
  ASSERT_EQ(sections.size(), 1u);
  EXPECT_GE(FrameCount(sections[0]), 2u);

  EXPECT_EQ(DumpThread(nullptr, path.c_str(), 0), 0);
  EXPECT_EQ(DumpThread(self, Path("no/such/DIAGS.LOG").c_str(), 0), 0);
}

TEST_F(TraceFiles, DumpAllThreadsWalksTheStoppedThreads) {
  PARKED first, second;
  PGMTHREAD* a = new PGMTHREAD(ParkRoutine, &first, nullptr, 0);
  // The extra reference keeps the object usable until the Release at the end of the test, even
  // after the worker has finished.
  a->AddRef();
  a->SetName("worker-a");
  PGMTHREAD* b = new PGMTHREAD(ParkRoutine, &second, nullptr, 0);
  b->AddRef();
  b->SetName("worker-b");
  // Both workers must have reached the bottom of their calls before the dump, or the number of
  // frames would depend on timing.
  for (int i = 0; i < 3000 && !(first.waiting && second.waiting); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_TRUE(first.waiting && second.waiting);

  std::string path = Path("DIAGS.LOG");
  // The caller and the excepted thread are left out; the file starts afresh.
  std::FILE* old = std::fopen(path.c_str(), "w");
  // Old content that must be gone after a dump without appending.
  std::fputs("stale\n", old);
  std::fclose(old);
  // The result is the number of threads written. With worker-b excepted and the caller left out,
  // only worker-a remains.
  EXPECT_EQ(DumpAllThreads(b, path.c_str(), 0, 1), 1);
  std::vector<std::string> lines = Lines(path);
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines[0], "stale");
  auto sections = ThreadSections(lines);
  ASSERT_EQ(sections.size(), 1u);
  EXPECT_NE(sections[0][0].find("Name=worker-a"), std::string::npos);
  char start[64];
  std::snprintf(start, sizeof start, "Start=%lX (%lX)",
                static_cast<unsigned long>(reinterpret_cast<uintptr_t>(&ParkRoutine)),
                static_cast<unsigned long>(reinterpret_cast<uintptr_t>(&first)));
  EXPECT_NE(sections[0][0].find(start), std::string::npos) << sections[0][0];
  // The walk starts from the context saved while the thread was stopped: the three
  // nested calls and the routine lie below it.
  EXPECT_GE(FrameCount(sections[0]), 4u);
  // Both are running again.
  EXPECT_EQ(a->SavedContext(), nullptr);
  EXPECT_EQ(b->SavedContext(), nullptr);

  // Appending with no exception adds both workers after what is there.
  EXPECT_EQ(DumpAllThreads(nullptr, path.c_str(), 1, 1), 2);
  sections = ThreadSections(Lines(path));
  // One section from the first dump and two new ones behind it.
  ASSERT_EQ(sections.size(), 3u);
  EXPECT_NE(sections[2][0].find("Name=worker-b"), std::string::npos);

  // Has to come before WaitForEnd, since the workers wait for it. The flags live on this stack
  // frame, so both threads must have ended before the test returns.
  first.go = 1;
  second.go = 1;
  a->WaitForEnd();
  b->WaitForEnd();
  a->Release();
  b->Release();
}

}  // namespace
