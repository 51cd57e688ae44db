#include "platform/filestor.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "platform/spsystem.h"
#include "support/abendtest.h"
#include "support/iobuftest.h"
#include "support/tempdir.h"

namespace {

std::string Bytes(std::initializer_list<int> list) {
  std::string s;
  for (int b : list) s.push_back(char(b));
  return s;
}

std::string Le32(uint32_t v) {
  return Bytes({int(v & 0xFF), int(v >> 8 & 0xFF), int(v >> 16 & 0xFF), int(v >> 24 & 0xFF)});
}

// Puts raw bytes into the stream buffer as the next record's contents.
void PutRecord(FILESTREAM& f, const std::string& bytes) {
  f.Buffer().StartWrite();
  f.Buffer().Write(bytes.data(), bytes.size());
}


}  // namespace

// Objects written as length-prefixed records read back in order, and the file
// holds exactly {length, record bytes} per record.
TEST(FileStreamTest, ObjectRecordsRoundTripWithLengthPrefix) {
  TEMPDIR dir;
  std::string path = dir / "COUNTS.DAT";
  {
    FILESTREAM f;
    ASSERT_EQ(f.Open(path.c_str(), 1024, 2), 0);
    for (uint32_t n : {7u, 300u, 0xDEADBEEFu}) {
      STREAMCOUNT count(n, 0, 2);
      f.WriteObject(&count);
      EXPECT_EQ(count.m_errorCode, 0);
    }
    EXPECT_EQ(f.recordCounter, 3);
    EXPECT_EQ(f.Close(), 0);
  }
  std::string expected;
  for (uint32_t n : {7u, 300u, 0xDEADBEEFu}) expected += Le32(7) + Bytes({0x00, 0x02, 0x04}) + Le32(n);
  EXPECT_EQ(dir.Read("COUNTS.DAT"), expected);

  FILESTREAM f;
  ASSERT_EQ(f.Open(path.c_str(), 1024, 1), 0);
  for (uint32_t n : {7u, 300u, 0xDEADBEEFu}) {
    STREAMCOUNT count;
    f.ReadObject(&count);
    EXPECT_EQ(count.count, n);
    EXPECT_EQ(count.m_objectId, 2u);
  }
  EXPECT_EQ(f.ReadRecord(), 0);
  EXPECT_TRUE(f.AtEnd());
  EXPECT_EQ(f.Buffer().Remaining(), 0u);
  EXPECT_EQ(f.Close(), 0);
}

// An empty buffer is written as just the length 0, and reading it back gives
// an empty record, not what the buffer held before.
TEST(FileStreamTest, LengthZeroRecordReadsAsEmpty) {
  TEMPDIR dir;
  std::string path = dir / "EMPTY.DAT";
  {
    FILESTREAM f;
    ASSERT_EQ(f.Open(path.c_str(), 64, 2), 0);
    PutRecord(f, "ABCDEFGH");
    ASSERT_EQ(f.WriteRecord(), 0);
    f.Buffer().StartWrite();
    ASSERT_EQ(f.WriteRecord(), 0);
    EXPECT_EQ(f.recordLength, 0);
    ASSERT_EQ(f.Close(), 0);
  }
  EXPECT_EQ(dir.Read("EMPTY.DAT"), Le32(8) + "ABCDEFGH" + Le32(0));

  FILESTREAM f;
  ASSERT_EQ(f.Open(path.c_str(), 64, 1), 0);
  ASSERT_EQ(f.ReadRecord(), 0);
  EXPECT_EQ(UnreadBytes(&f.Buffer()), "ABCDEFGH");
  ASSERT_EQ(f.ReadRecord(), 0);
  EXPECT_FALSE(f.AtEnd());
  EXPECT_EQ(f.recordLength, 0);
  EXPECT_EQ(f.Buffer().Remaining(), 0u);
  EXPECT_EQ(f.recordCounter, 2);
}

// Malformed and truncated files: each gives a clear result code, never a read
// beyond the buffer; the code then sticks until the next Open.
TEST(FileStreamTest, TruncatedAndOversizedRecordsAreRefused) {
  struct CASE {
    const char* what;
    std::string bytes;
    int result;
    int end;
  };
  const uint32_t capacity = 32;
  const CASE cases[] = {
      {"empty file", "", 0, 1},
      {"prefix cut short", Bytes({5, 0}), kFileBadRecord, 0},
      {"body cut short", Le32(10) + "ABCD", kFileBadRecord, 0},
      {"length one above capacity", Le32(capacity + 1) + std::string(capacity + 1, 'x'),
       kFileBadRecord, 0},
      {"length far beyond capacity", Le32(0xFFFFFFF0u), kFileBadRecord, 0},
      {"length exactly the capacity", Le32(capacity) + std::string(capacity, 'y'), 0, 0},
  };
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.what);
    TEMPDIR dir;
    dir.Write("R.DAT", c.bytes);
    FILESTREAM f;
    ASSERT_EQ(f.Open((dir / "R.DAT").c_str(), capacity, 1), 0);
    EXPECT_EQ(f.ReadRecord(), c.result);
    EXPECT_EQ(f.AtEnd(), c.end);
    if (c.result != 0) {
      // Readers stop at once; later operations answer the same code.
      STREAMCOUNT count;
      f.ReadObject(&count);
      EXPECT_EQ(count.m_errorCode, c.result);
      EXPECT_EQ(f.ReadRecord(), c.result);
      // A new Open starts afresh.
      EXPECT_EQ(f.Open((dir / "R.DAT").c_str(), capacity, 1), 0);
      EXPECT_EQ(f.Result(), 0);
    }
  }
}

TEST(FileStreamTest, OpenModes) {
  TEMPDIR dir;
  {
    SCOPED_TRACE("mode 1 on a missing file");
    FILESTREAM f;
    EXPECT_EQ(f.Open((dir / "MISSING.DAT").c_str(), 256, 1), kFileOpenFailed);
    EXPECT_FALSE(f.IsOpen());
    EXPECT_EQ(f.Buffer().Start(), nullptr);
  }
  {
    SCOPED_TRACE("unknown mode");
    FILESTREAM f;
    EXPECT_EQ(f.Open((dir / "X.DAT").c_str(), 256, 7), kFileOpenFailed);
    EXPECT_FALSE(dir.Exists("X.DAT"));
  }
  {
    SCOPED_TRACE("mode 4 creates a missing directory");
    FILESTREAM f;
    std::string path = dir / "SUB/NEW.DAT";
    EXPECT_EQ(f.Open(path.c_str(), 256, 4), 0);
    EXPECT_TRUE(f.IsOpen());
    PutRecord(f, "hi");
    EXPECT_EQ(f.WriteRecord(), 0);
    EXPECT_EQ(f.Close(), 0);
    EXPECT_EQ(dir.Read("SUB/NEW.DAT"), Le32(2) + "hi");
  }
  {
    SCOPED_TRACE("mode 2 does not create a missing directory");
    FILESTREAM f;
    EXPECT_EQ(f.Open((dir / "OTHER/NEW.DAT").c_str(), 256, 2), kFileOpenFailed);
    EXPECT_FALSE(dir.Exists("OTHER"));
  }
  {
    SCOPED_TRACE("mode 3 with open-existing keeps the file; without, it starts empty");
    dir.Write("KEEP.DAT", Le32(3) + "abc");
    FILESTREAM f;
    f.openExisting = 1;
    ASSERT_EQ(f.Open((dir / "KEEP.DAT").c_str(), 256, 3), 0);
    ASSERT_EQ(f.ReadRecord(), 0);
    EXPECT_EQ(UnreadBytes(&f.Buffer()), "abc");
    f.Close();
    EXPECT_EQ(dir.Read("KEEP.DAT"), Le32(3) + "abc");
    f.openExisting = 0;
    ASSERT_EQ(f.Open((dir / "KEEP.DAT").c_str(), 256, 3), 0);
    f.Close();
    EXPECT_EQ(dir.Read("KEEP.DAT"), "");
  }
  {
    SCOPED_TRACE("mode 3 with open-existing creates a missing file");
    FILESTREAM f;
    f.openExisting = 1;
    EXPECT_EQ(f.Open((dir / "FRESH.DAT").c_str(), 256, 3), 0);
    f.Close();
    EXPECT_TRUE(dir.Exists("FRESH.DAT"));
  }
}

// Files that hold secrets are written readable by their owner only, in every
// writing mode, an existing file included.
TEST(FileStreamTest, OwnerOnlyFiles) {
  TEMPDIR dir;
  for (int mode : {2, 3, 4}) {
    SCOPED_TRACE(mode);
    std::string name = "SECRET" + std::to_string(mode) + ".USR";
    FILESTREAM f;
    f.ownerOnly = 1;
    ASSERT_EQ(f.Open((dir / name).c_str(), 64, mode), 0);
    EXPECT_EQ(dir.Mode(name), 0600u);
    f.Close();
  }
  dir.Write("OLD.USR", "x");
  chmod((dir / "OLD.USR").c_str(), 0644);
  FILESTREAM existing;
  existing.ownerOnly = 1;
  existing.openExisting = 1;
  ASSERT_EQ(existing.Open((dir / "OLD.USR").c_str(), 64, 3), 0);
  EXPECT_EQ(dir.Mode("OLD.USR"), 0600u);
  existing.Close();
  EXPECT_EQ(dir.Read("OLD.USR"), "x");
}

// Fixed records without prefix: record n lives at n x size, so a record can be
// rewritten in place and read back by number.
TEST(FileStreamTest, FixedRecordsUpdateInPlace) {
  TEMPDIR dir;
  std::string path = dir / "FIXED.DAT";
  const int size = 16;
  FILESTREAM f;
  f.fixedRecordSize = size;
  f.lengthPrefix = 0;
  ASSERT_EQ(f.Open(path.c_str(), size, 3), 0);
  for (int n = 0; n < 3; ++n) {
    std::string rec(size, char('A' + n));
    f.pendingSeek = n;
    ASSERT_EQ(f.Write(TEXTSPAN(rec.data(), size)), 0);
  }
  std::string middle(size, 'm');
  f.pendingSeek = 1;
  ASSERT_EQ(f.Write(TEXTSPAN(middle.data(), size)), 0);
  EXPECT_EQ(f.recordCounter, 2);

  // Whole records through the stream buffer: the length is the fixed size.
  f.pendingSeek = 0;
  ASSERT_EQ(f.ReadRecord(), 0);
  EXPECT_EQ(UnreadBytes(&f.Buffer()), std::string(size, 'A'));
  ASSERT_EQ(f.ReadRecord(), 0);
  EXPECT_EQ(UnreadBytes(&f.Buffer()), middle);
  // Raw read by number, then a write straight after a read.
  char back[size];
  f.pendingSeek = 2;
  ASSERT_EQ(f.Read(TEXTSPAN(back, size)), 0);
  EXPECT_EQ(std::string(back, size), std::string(size, 'C'));
  std::string tail(size, 'z');
  ASSERT_EQ(f.Write(TEXTSPAN(tail.data(), size)), 0);
  ASSERT_EQ(f.Close(), 0);
  EXPECT_EQ(dir.Read("FIXED.DAT"),
            std::string(size, 'A') + middle + std::string(size, 'C') + tail);
}

TEST(FileStreamTest, SeekAndRecordSizeErrors) {
  TEMPDIR dir;
  {
    SCOPED_TRACE("a pending seek without a fixed record size");
    FILESTREAM f;
    ASSERT_EQ(f.Open((dir / "A.DAT").c_str(), 64, 3), 0);
    f.pendingSeek = 2;
    PutRecord(f, "x");
    EXPECT_EQ(f.WriteRecord(), kFileBadRecord);
    EXPECT_EQ(f.Write(TEXTSPAN("y", 1)), kFileBadRecord);
  }
  {
    SCOPED_TRACE("a fixed record larger than the buffer is refused, not read over it");
    dir.Write("B.DAT", std::string(256, 'b'));
    FILESTREAM f;
    f.lengthPrefix = 0;
    f.fixedRecordSize = 128;
    ASSERT_EQ(f.Open((dir / "B.DAT").c_str(), 64, 1), 0);
    EXPECT_EQ(f.ReadRecord(), kFileBadRecord);
  }
  {
    SCOPED_TRACE("a raw read past the end is short");
    dir.Write("C.DAT", "abc");
    FILESTREAM f;
    ASSERT_EQ(f.Open((dir / "C.DAT").c_str(), 64, 1), 0);
    char out[8];
    EXPECT_EQ(f.Read(TEXTSPAN(out, 8)), kFileBadRecord);
  }
  {
    SCOPED_TRACE("writing to a file opened for reading is a write error, not a full disk");
    dir.Write("D.DAT", "abc");
    FILESTREAM f;
    ASSERT_EQ(f.Open((dir / "D.DAT").c_str(), 64, 1), 0);
    std::string big(1 << 16, 'w');
    EXPECT_EQ(f.Write(TEXTSPAN(big.data(), int32_t(big.size()))), kFileIoError);
  }
}

// A full device answers 9994, on the write itself or on the close that flushes;
// the code sticks until the next Open.
TEST(FileStreamTest, FullDeviceGivesNoSpace) {
  if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
  {
    SCOPED_TRACE("a write larger than the run time's buffer");
    FILESTREAM f;
    ASSERT_EQ(f.Open("/dev/full", 1024, 2), 0);
    std::string big(1 << 17, 'f');
    EXPECT_EQ(f.Write(TEXTSPAN(big.data(), int32_t(big.size()))), kFileNoSpace);
    PutRecord(f, "more");
    EXPECT_EQ(f.WriteRecord(), kFileNoSpace);
    EXPECT_EQ(f.Close(), kFileNoSpace);
    EXPECT_EQ(f.Open("/dev/full", 1024, 2), 0);
    EXPECT_EQ(f.Close(), 0);
  }
  for (int flushFirst = 0; flushFirst < 2; ++flushFirst) {
    SCOPED_TRACE(flushFirst ? "a small record fails when flushed" : "a small record fails at close");
    FILESTREAM f;
    ASSERT_EQ(f.Open("/dev/full", 1024, 2), 0);
    PutRecord(f, "small");
    EXPECT_EQ(f.WriteRecord(), 0);
    if (flushFirst) {
      EXPECT_EQ(f.Flush(), kFileNoSpace);
    }
    EXPECT_EQ(f.Close(), kFileNoSpace);
  }
}

TEST(FileStreamTest, RecordOperationsOnAClosedStreamAreFatal) {
  FILESTREAM f;
  EXPECT_ABEND(f.ReadRecord(), "STR101");
  EXPECT_ABEND(f.WriteRecord(), "STR101");
  EXPECT_ABEND(f.Write(TEXTSPAN("a", 1)), "STR101");
}

// A store's body keeps its record count, both descriptors and its record-number
// allocator; the file itself needs a record size.
TEST(FileStoreTest, BodyRoundTripAndRecordSizeRequired) {
  TEMPDIR dir;
  {
    FILESTORE none;
    EXPECT_EQ(none.Open((dir / "NONE.DAT").c_str(), 256), kFileOpenFailed);
    EXPECT_FALSE(none.IsOpen());
    EXPECT_FALSE(dir.Exists("NONE.DAT"));
  }
  FILESTORE store(64);
  ASSERT_EQ(store.Open((dir / "STORE.DAT").c_str(), 256, 1), 0);
  EXPECT_EQ(store.Mode(), 3);
  store.recordCount = 5;
  store.items[0].values[2] = 0x01020304;
  store.items[1].bytes[1] = 0xAB;
  IDVALUE a, b, c;
  store.recordIds.AllocateId(a);
  store.recordIds.AllocateId(b);
  store.recordIds.AllocateId(c);
  store.recordIds.FreeId(b);

  STREAMBUF buf;
  ASSERT_EQ(buf.Alloc(256), 1);
  buf.StartWrite();
  buf.WriteObject(&store);
  size_t used = buf.Used();
  EXPECT_EQ(std::memcmp(buf.Start() + 6, "FISa", 4), 0);

  FILESTORE back(64);
  buf.StartRead(used);
  EXPECT_EQ(buf.ReadObject(&back), 1);
  EXPECT_EQ(back.recordCount, 5u);
  EXPECT_EQ(back.items[0].values[2], 0x01020304u);
  EXPECT_EQ(back.items[1].bytes[1], 0xAB);
  EXPECT_EQ(back.recordIds.NextId(), 4u);
  EXPECT_EQ(back.recordIds.KeptCount(), 1);

  // 6-byte header; body: tag, count, 2 x 18 descriptor bytes, the allocator record
  // (its own 6-byte header around a nested record of three words).
  EXPECT_EQ(used, 6u + 4 + 4 + 2 * 18 + 6 + 6 + 12);
  EXPECT_EQ(buf.Start()[4] | buf.Start()[5] << 8, int(used - 6));
}
