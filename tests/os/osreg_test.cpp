/*
 * Checks the registry store that OSREGISTRY keeps in a text file: a "WDREG 1" header, then key
 * lines, each followed by the value lines that belong to it. Several tests change the store
 * through one object and read the result through a second one opened on the same file, so that the
 * file is tested and not just the memory. Others write a damaged file by hand and check that the
 * readable keys survive while LoadError names the trouble. A change counts only when the file
 * could be rewritten.
 */
#include "os/osreg.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "support/tempdir.h"

namespace {
constexpr const char* kKey = "SOFTWARE\\Wendrake\\Test";

// Values are compared as raw bytes without a terminator: "one" is three bytes.
std::vector<uint8_t> Bytes(const std::string& s) { return {s.begin(), s.end()}; }

// A store file with one good key before and one after the line under test.
std::string Framed(const std::string& middle) {
  return "WDREG 1\n"
         "key \"HKEY_LOCAL_MACHINE\\\\A\"\n"
         "value \"First\" string \"one\"\n" +
         middle +
         "\nkey \"HKEY_CURRENT_USER\\\\B\"\n"
         "value \"Last\" dword 2a000000\n";
}

// Finding the second key shows that reading went on after the line under test instead of stopping
// there.
void ExpectFrameKept(OSREGISTRY& reg) {
  OSREGVALUE v;
  ASSERT_EQ(reg.QueryValue(HKEY_LOCAL_MACHINE, "A", "First", &v), OSREG_OK);
  EXPECT_EQ(v.data, Bytes("one"));
  ASSERT_EQ(reg.QueryValue(HKEY_CURRENT_USER, "B", "Last", &v), OSREG_OK);
  EXPECT_EQ(v.type, REG_DWORD);
  // The file gives a dword as its bytes in memory order, so 2a000000 is the little-endian number
  // 42.
  EXPECT_EQ(v.data, (std::vector<uint8_t>{0x2a, 0, 0, 0}));
}
}  // namespace

TEST(OsRegistry, EveryValueTypeSurvivesARewriteAndReload) {
  TEMPDIR dir;
  const std::string file = dir / "REGISTRY.DAT";
  // The explicit length carries the text past its embedded NUL, where a C string would end.
  const std::string awkward("quote\" back\\ nl\n cr\r tab\t nul\0 del\x7f hi\xe9", 36);
  const uint8_t dword[4] = {0xff, 0, 0, 0};
  const uint8_t big[4] = {0, 0, 1, 0};
  const uint8_t blob[3] = {0, 0x80, 0xff};
  {
    // Lives only in this block, so the reload below cannot lean on anything it held in memory.
    OSREGISTRY reg(file);
    ASSERT_TRUE(reg.CreateKey(HKEY_LOCAL_MACHINE, kKey));
    ASSERT_EQ(reg.SetValue(HKEY_LOCAL_MACHINE, kKey, "Text", REG_SZ, awkward.data(), awkward.size()),
              OSREG_OK);
    ASSERT_EQ(reg.SetValue(HKEY_LOCAL_MACHINE, kKey, "Number", REG_DWORD, dword, 4), OSREG_OK);
    ASSERT_EQ(reg.SetValue(HKEY_LOCAL_MACHINE, kKey, "Big", REG_DWORD_BIG_ENDIAN, big, 4), OSREG_OK);
    ASSERT_EQ(reg.SetValue(HKEY_LOCAL_MACHINE, kKey, "Blob", REG_BINARY, blob, 3), OSREG_OK);
    // These bytes form no valid list of strings, yet they must come back unchanged: the store
    // keeps type and data without judging them.
    ASSERT_EQ(reg.SetValue(HKEY_LOCAL_MACHINE, kKey, "Multi", 7, blob, 3), OSREG_OK);
    ASSERT_EQ(reg.SetValue(HKEY_LOCAL_MACHINE, kKey, "Empty", REG_BINARY, nullptr, 0), OSREG_OK);
    ASSERT_EQ(reg.SetValue(HKEY_LOCAL_MACHINE, kKey, "Name with = and \"", REG_SZ, "v", 1),
              OSREG_OK);
  }
  // The file is for its owner only, and the temporary file used for the rewrite must not be left
  // behind.
  EXPECT_EQ(dir.Mode("REGISTRY.DAT"), 0600u);
  EXPECT_FALSE(dir.Exists("REGISTRY.DAT.tmp"));

  OSREGISTRY again(file);
  EXPECT_EQ(again.LoadError(), "");
  struct CASE {
    const char* name;
    uint32_t type;
    std::vector<uint8_t> data;
  } cases[] = {
      {"text", REG_SZ, Bytes(awkward)},
      {"NUMBER", REG_DWORD, {0xff, 0, 0, 0}},
      {"Big", REG_DWORD_BIG_ENDIAN, {0, 0, 1, 0}},
      {"Blob", REG_BINARY, {0, 0x80, 0xff}},
      {"Multi", 7, {0, 0x80, 0xff}},
      {"Empty", REG_BINARY, {}},
      {"name WITH = and \"", REG_SZ, {'v'}},
  };
  // Key path and several names are spelled in another case than when stored, since lookups ignore
  // case.
  for (const CASE& c : cases) {
    OSREGVALUE v;
    ASSERT_EQ(again.QueryValue(HKEY_LOCAL_MACHINE, "software\\WENDRAKE\\test", c.name, &v),
              OSREG_OK)
        << c.name;
    EXPECT_EQ(v.type, c.type) << c.name;
    EXPECT_EQ(v.data, c.data) << c.name;
  }
  // The parents were created with the key; the other root is separate.
  EXPECT_TRUE(again.KeyExists(HKEY_LOCAL_MACHINE, "SOFTWARE\\Wendrake"));
  EXPECT_FALSE(again.KeyExists(HKEY_CURRENT_USER, kKey));
  EXPECT_TRUE(again.KeyExists(HKEY_CURRENT_USER, ""));
}

TEST(OsRegistry, KeysAreNeverCreatedBySettingAValue) {
  TEMPDIR dir;
  OSREGISTRY reg(dir / "REGISTRY.DAT");
  EXPECT_EQ(reg.SetValue(HKEY_CURRENT_USER, kKey, "X", REG_SZ, "1", 1), OSREG_NO_KEY);
  // A null result pointer is allowed when only the status matters.
  EXPECT_EQ(reg.QueryValue(HKEY_CURRENT_USER, kKey, "X", nullptr), OSREG_NO_KEY);
  EXPECT_FALSE(dir.Exists("REGISTRY.DAT")) << "nothing to write";
  ASSERT_TRUE(reg.CreateKey(HKEY_CURRENT_USER, kKey));
  // With the key in place the answer changes from no key to no value, so callers can tell the two
  // apart.
  EXPECT_EQ(reg.QueryValue(HKEY_CURRENT_USER, kKey, "X", nullptr), OSREG_NO_VALUE);
  EXPECT_EQ(reg.DeleteValue(HKEY_CURRENT_USER, kKey, "X"), OSREG_NO_VALUE);
  ASSERT_EQ(reg.SetValue(HKEY_CURRENT_USER, kKey, "X", REG_SZ, "1", 1), OSREG_OK);
  EXPECT_EQ(reg.DeleteValue(HKEY_CURRENT_USER, kKey, "x"), OSREG_OK);
  EXPECT_EQ(reg.QueryValue(HKEY_CURRENT_USER, kKey, "X", nullptr), OSREG_NO_VALUE);
  // Bad roots and bad key paths are refused.
  EXPECT_FALSE(reg.CreateKey(99, "A"));
  // The path holds two backslashes in a row, which makes an empty key name between them.
  EXPECT_FALSE(reg.CreateKey(HKEY_CURRENT_USER, "A\\\\B"));
  EXPECT_FALSE(reg.CreateKey(HKEY_CURRENT_USER, std::string(300, 'k').c_str()));
  // One byte over the limit is enough to be refused.
  std::vector<uint8_t> huge(kRegMaxValueBytes + 1);
  EXPECT_EQ(reg.SetValue(HKEY_CURRENT_USER, kKey, "Huge", REG_BINARY, huge.data(), huge.size()),
            OSREG_FAILED);
}

TEST(OsRegistry, MalformedLinesFailClearlyAndLoseNoOtherKey) {
  // Each line breaks one rule of the format. For example, 2a0 has three hex digits and so ends in
  // half a byte, 99999999999 does not fit a 32-bit type, and the oversized line has three digits
  // per allowed byte where two would fill the limit.
  struct CASE {
    const char* what;
    std::string line;
  } cases[] = {
      {"garbage", "this is not a registry line"},
      {"unclosed quote", "value \"Broken\" string \"no end"},
      {"bad escape", "value \"Broken\" string \"a\\qb\""},
      {"cut escape", "value \"Broken\" string \"a\\x4\""},
      {"odd hex", "value \"Broken\" dword 2a0"},
      {"not hex", "value \"Broken\" binary zz"},
      {"unknown type", "value \"Broken\" float 00"},
      {"type overflow", "value \"Broken\" type:99999999999 00"},
      {"trailing text", "value \"Broken\" string \"x\" extra"},
      {"bad key root", "key \"HKEY_OTHER\\\\C\""},
      {"key without quotes", "key HKEY_LOCAL_MACHINE\\C"},
      {"oversized line", "value \"Broken\" binary " + std::string(3 * kRegMaxValueBytes, 'a')},
      {"oversized name", "value \"" + std::string(kRegMaxNameChars + 1, 'n') + "\" string \"\""},
      {"control bytes", std::string("value \"Bro\0ken\" string \"x\"", 27)},
  };
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.what);
    TEMPDIR dir;
    const std::string original = Framed(c.line);
    dir.Write("REGISTRY.DAT", original);
    OSREGISTRY reg(dir / "REGISTRY.DAT");
    EXPECT_NE(reg.LoadError().find("line 4"), std::string::npos) << reg.LoadError();
    ExpectFrameKept(reg);
    EXPECT_NE(reg.QueryValue(HKEY_LOCAL_MACHINE, "A", "Broken", nullptr), OSREG_OK);

    // A rewrite keeps every readable key and the unreadable original beside it.
    ASSERT_TRUE(reg.CreateKey(HKEY_LOCAL_MACHINE, "New"));
    EXPECT_EQ(dir.Read("REGISTRY.DAT.BAD"), original);
    EXPECT_EQ(dir.Mode("REGISTRY.DAT.BAD"), 0600u);
    OSREGISTRY reread(dir / "REGISTRY.DAT");
    // The rewrite left the unreadable line out, so the new file loads without complaint.
    EXPECT_EQ(reread.LoadError(), "");
    ExpectFrameKept(reread);
    EXPECT_TRUE(reread.KeyExists(HKEY_LOCAL_MACHINE, "NEW"));
  }
}

TEST(OsRegistry, TruncatedOrHeaderlessFilesKeepWhatIsReadable) {
  TEMPDIR dir;
  // The cut below takes four characters off the end, which shortens 2a000000 to 2a000, and then
  // adds a stray quote. The line for key B stands before the damage and still counts.
  std::string full = Framed("");
  // Cut inside the last value's data: the first key survives, the cut line is reported.
  dir.Write("CUT.DAT", full.substr(0, full.size() - 4) + "\"");
  OSREGISTRY cut(dir / "CUT.DAT");
  EXPECT_NE(cut.LoadError(), "");
  OSREGVALUE v;
  EXPECT_EQ(cut.QueryValue(HKEY_LOCAL_MACHINE, "A", "First", &v), OSREG_OK);
  EXPECT_TRUE(cut.KeyExists(HKEY_CURRENT_USER, "B"));

  dir.Write("NOHEAD.DAT", full.substr(std::strlen("WDREG 1\n")));
  OSREGISTRY noHead(dir / "NOHEAD.DAT");
  // A missing header is reported, but the lines after it are still read.
  EXPECT_NE(noHead.LoadError().find("WDREG"), std::string::npos);
  ExpectFrameKept(noHead);

  dir.Write("CRLF.DAT", "WDREG 1\r\nkey \"HKEY_LOCAL_MACHINE\\\\A\"\r\n"
                        "value \"First\" string \"one\"\r\n\r\n# note\r\n"
                        "key \"HKEY_CURRENT_USER\\\\B\"\r\nvalue \"Last\" dword 2a000000");
  OSREGISTRY crlf(dir / "CRLF.DAT");
  // Windows line ends, blank lines, a # note and a last line without a line end are all part of
  // the format.
  EXPECT_EQ(crlf.LoadError(), "");
  ExpectFrameKept(crlf);
}

TEST(OsRegistry, OversizedFileIsLeftUntouched) {
  TEMPDIR dir;
  // The filler is a single comment line, so the size alone is what makes this file unacceptable.
  std::string big = Framed("# " + std::string(kRegMaxFileBytes, 'x'));
  dir.Write("REGISTRY.DAT", big);
  OSREGISTRY reg(dir / "REGISTRY.DAT");
  EXPECT_NE(reg.LoadError().find("too large"), std::string::npos);
  // The answer is a failure rather than a missing key, because the contents were never taken in.
  EXPECT_EQ(reg.QueryValue(HKEY_LOCAL_MACHINE, "A", "First", nullptr), OSREG_FAILED);
  // A rewrite would replace the file with a store that lacks its keys, so changes are refused.
  EXPECT_FALSE(reg.CreateKey(HKEY_LOCAL_MACHINE, "New"));
  EXPECT_EQ(dir.Read("REGISTRY.DAT").size(), big.size());
}

TEST(OsRegistry, ConcurrentWritersLoseNothing) {
  TEMPDIR dir;
  OSREGISTRY reg(dir / "REGISTRY.DAT");
  // Made before the threads start, as setting a value does not create its key.
  ASSERT_TRUE(reg.CreateKey(HKEY_CURRENT_USER, kKey));
  constexpr int kThreads = 4, kEach = 25;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&reg, t] {
      for (int i = 0; i < kEach; ++i) {
        std::string name = "T" + std::to_string(t) + "V" + std::to_string(i);
        // The status is not checked in the thread; a write that failed or was overwritten shows up
        // as a missing value in the reload.
        reg.SetValue(HKEY_CURRENT_USER, kKey, name.c_str(), REG_SZ, name.data(), name.size());
      }
    });
  for (auto& th : threads) th.join();
  // All 4 x 25 = 100 values must be in the file, so no rewrite may have saved a state that lacks
  // another thread's value.
  OSREGISTRY reread(dir / "REGISTRY.DAT");
  for (int t = 0; t < kThreads; ++t)
    for (int i = 0; i < kEach; ++i) {
      std::string name = "T" + std::to_string(t) + "V" + std::to_string(i);
      OSREGVALUE v;
      ASSERT_EQ(reread.QueryValue(HKEY_CURRENT_USER, kKey, name.c_str(), &v), OSREG_OK) << name;
      EXPECT_EQ(v.data, Bytes(name));
    }
}

TEST(OsRegistry, FailedWriteLeavesStoreAsItWas) {
  TEMPDIR dir;
  OSREGISTRY reg(dir / "REGISTRY.DAT");
  ASSERT_TRUE(reg.CreateKey(HKEY_CURRENT_USER, kKey));
  ASSERT_EQ(reg.SetValue(HKEY_CURRENT_USER, kKey, "Keep", REG_SZ, "old", 3), OSREG_OK);
  // A directory in the temporary file's place makes every rewrite fail.
  ASSERT_EQ(mkdir((dir / "REGISTRY.DAT.tmp").c_str(), 0700), 0);
  EXPECT_EQ(reg.SetValue(HKEY_CURRENT_USER, kKey, "Keep", REG_SZ, "new", 3), OSREG_FAILED);
  EXPECT_EQ(reg.SetValue(HKEY_CURRENT_USER, kKey, "Other", REG_SZ, "x", 1), OSREG_FAILED);
  EXPECT_EQ(reg.DeleteValue(HKEY_CURRENT_USER, kKey, "Keep"), OSREG_FAILED);
  EXPECT_FALSE(reg.CreateKey(HKEY_CURRENT_USER, "Fresh"));
  // The refused changes must be undone in memory as well, or queries would give values that vanish
  // at the next load.
  OSREGVALUE v;
  ASSERT_EQ(reg.QueryValue(HKEY_CURRENT_USER, kKey, "Keep", &v), OSREG_OK);
  EXPECT_EQ(v.data, Bytes("old"));
  EXPECT_EQ(reg.QueryValue(HKEY_CURRENT_USER, kKey, "Other", nullptr), OSREG_NO_VALUE);
  EXPECT_FALSE(reg.KeyExists(HKEY_CURRENT_USER, "Fresh"));
  // The old file is still whole, because new contents go to the temporary file first.
  OSREGISTRY reread(dir / "REGISTRY.DAT");
  ASSERT_EQ(reread.QueryValue(HKEY_CURRENT_USER, kKey, "Keep", &v), OSREG_OK);
  EXPECT_EQ(v.data, Bytes("old"));
}
