/*
 * Runs the platform services against real resources: temporary directories, child processes, a
 * library registered in the process itself, a registry file and windows without a GUI. Most tests
 * check both the return value and what was left behind, be it a buffer, a file or a queue of
 * messages. The registry and window fixtures work through the shared SpBlock.control, which must
 * exist before they start. Each changes one of its fields and sets it again in TearDown, and the
 * current directory is switched and put back in the same way, so these tests must not run at the
 * same time in one process.
 */
#include "platform/sysserv.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "os/oserror.h"
#include "platform/spsystem.h"
#include "platform/strutil.h"
#include "support/tempdir.h"

namespace {
// The buffer starts out full of 'Z', so a terminator that was not written cannot go unnoticed. The
// returned pointer has to be the position of the NUL, also when the result was cut. The size is
// the whole span, so 8 leaves room for seven characters.
std::string Join(const char* dir, const char* name, int size = 64) {
  std::vector<char> buf(static_cast<size_t>(size), 'Z');
  char* end = JoinPath(TEXTSPAN(buf.data(), size), dir, name);
  EXPECT_EQ(end, buf.data() + std::strlen(buf.data()));
  return buf.data();
}
}  // namespace

// --- Paths, files and directories -------------------------------------------

TEST(SysServPaths, JoinPathAddsOneSeparatorAndNoneAfterAnEmptyDirectory) {
  // The size counts the NUL. "/data" and "LONGNAME" in 8 bytes give "/data/L", and in 6 bytes
  // "/data" takes all five characters, so neither the separator nor the name is added. A null name
  // still gets the separator after "cfg", but an empty directory gets none.
  struct CASE {
    const char* dir;
    const char* name;
    int size;
    const char* expect;
  } cases[] = {
      {"/data", "X.TMP", 64, "/data/X.TMP"},
      {"/data/", "X.TMP", 64, "/data/X.TMP"},
      {"/", "X.TMP", 64, "/X.TMP"},
      {"", "X.TMP", 64, "X.TMP"},
      {"", nullptr, 64, ""},
      {"cfg", nullptr, 64, "cfg/"},
      {"/data", "LONGNAME", 8, "/data/L"},
      {"/data", "X", 6, "/data"},
      {"/abcdefghij", "X", 6, "/abcd"},
  };
  for (const CASE& c : cases)
    EXPECT_EQ(Join(c.dir, c.name, c.size), c.expect) << c.dir << " + " << (c.name ? c.name : "-");

  // The directory may already be in the buffer (null or the buffer itself).
  char buf[32] = "/store";
  JoinPath(TEXTSPAN(buf, sizeof buf), buf, "5");
  EXPECT_STREQ(buf, "/store/5");
  JoinPath(TEXTSPAN(buf, sizeof buf), nullptr, "0000001a.DEF");
  EXPECT_STREQ(buf, "/store/5/0000001a.DEF");
  char full[4] = {'a', 'b', 'c', 'd'};  // no terminator within the span
  // The directory text has to be measured within its four bytes. The last byte then goes to the
  // NUL, which cuts "abcd" to "abc" and leaves nothing for the separator or the name.
  JoinPath(TEXTSPAN(full, sizeof full), full, "x");
  EXPECT_STREQ(full, "abc");
}

TEST(SysServFiles, DirectoriesFromFilePathsAndListings) {
  TEMPDIR dir;
  std::string file = dir / "SUB/FILE.DAT";
  // With the flag 1 the last component counts as a file name, so SUB is created and FILE.DAT is
  // not.
  EXPECT_EQ(MakeDirectory(file.c_str(), 1), 1);
  EXPECT_TRUE(std::filesystem::is_directory(dir / "SUB"));
  EXPECT_FALSE(dir.Exists("SUB/FILE.DAT"));
  EXPECT_EQ(MakeDirectory("FILE.DAT", 1), 0) << "a bare file name has no directory part";
  EXPECT_FALSE(std::filesystem::exists("FILE.DAT"));
  // A does not exist yet, so B cannot be created inside it.
  EXPECT_EQ(MakeDirectory((dir / "A/B").c_str(), 0), 0) << "one level at a time";

  dir.Write("SUB/ONE.USR", "1");
  EXPECT_EQ(FileExists((dir / "SUB/ONE.USR").c_str()), 1);
  EXPECT_EQ(FileExists((dir / "SUB/TWO.USR").c_str()), 0);
  // A directory is not a file here, although the path exists.
  EXPECT_EQ(FileExists((dir / "SUB").c_str()), 0);
  SYSDIR list;
  ASSERT_EQ(list.Open((dir / "SUB").c_str()), 1);
  // Read gives bare names without the directory, and leaves out the "." and ".." entries. Null
  // marks the end of the list.
  const char* name = list.Read();
  ASSERT_NE(name, nullptr);
  EXPECT_STREQ(name, "ONE.USR");
  EXPECT_EQ(list.Read(), nullptr);
  list.Close();
  EXPECT_EQ(list.Open((dir / "NONE").c_str()), 0);

  // The flag drops the last component as it does for MakeDirectory, so this call is about SUB. X
  // need not exist.
  EXPECT_EQ(DeleteDirectory((dir / "SUB/X").c_str(), 1), 0) << "not empty";
  std::filesystem::remove(dir / "SUB/ONE.USR");
  EXPECT_EQ(DeleteDirectory((dir / "SUB/X").c_str(), 1), 1);
  EXPECT_FALSE(dir.Exists("SUB"));
}

TEST(SysServFiles, NoDrivesAndTheCurrentDirectoryCutToTheSpan) {
  TEMPDIR dir;
  // The old text shows that the empty result is really written and not just left over.
  char buf[8] = "junk";
  EXPECT_STREQ(CurrentDrive(TEXTSPAN(buf, sizeof buf)), "");
  EXPECT_EQ(ChangeDrive("C"), -1);
  EXPECT_EQ(ChangeDrive("1"), -1);

  std::string before = std::filesystem::current_path().string();
  ASSERT_EQ(ChangeDirectory(dir.Path().c_str()), 0);
  // Read back from the system and not taken from dir.Path(), because a symbolic link in that path
  // would make the two texts differ.
  std::string here = std::filesystem::current_path().string();
  char cwd[1024];
  EXPECT_EQ(CurrentDirectory("C", TEXTSPAN(cwd, sizeof cwd), 1), cwd);
  EXPECT_EQ(std::string(cwd), here);
  char small[5];
  CurrentDirectory("", TEXTSPAN(small, sizeof small), 0);
  // Five bytes hold the first four characters and the NUL.
  EXPECT_EQ(std::string(small), here.substr(0, 4));
  EXPECT_EQ(ChangeDirectory((dir / "NONE").c_str()), -1);
  // The current directory belongs to the whole process, so later tests would otherwise start from
  // the temporary one.
  ASSERT_EQ(ChangeDirectory(before.c_str()), 0);
}

// --- Patched copies ---------------------------------------------------------

namespace {
// Bytes that never contain the pattern by chance.
std::string Filler(size_t size) {
  std::string s(size, '.');
  // Cycles through the letters a to g. The patterns searched for in this filler are in upper case
  // and so cannot occur in it. The same size gives the same bytes, which lets a test build the
  // text a second time for comparison.
  for (size_t i = 0; i < size; ++i) s[i] = static_cast<char>('a' + i % 7);
  return s;
}
}  // namespace

TEST(SysServCopy, PatternsAreFoundAtEveryOffsetAcrossChunkBoundaries) {
  const std::string pattern = "PATCHME";  // 7 bytes
  const size_t sizes[] = {70000};
  // The seven bytes end exactly at 32768 for the position 32768 - 7, lie across it for the next
  // three and begin on it for 32768 itself. 65536 - 4 puts four bytes before the second boundary
  // and three after it, and 70000 - 7 ends with the file.
  const size_t positions[] = {0,         32768 - 7, 32768 - 6, 32768 - 3, 32768 - 1,
                              32768,     65536 - 4, 70000 - 7};
  for (size_t size : sizes)
    for (size_t pos : positions) {
      SCOPED_TRACE(pos);
      TEMPDIR dir;
      std::string src = Filler(size);
      src.replace(pos, pattern.size(), pattern);
      dir.Write("IN.BIN", src);
      // The limit of 5 is more than the file can use, so the result is the number of replacements
      // and not the limit.
      EXPECT_EQ(CopyFilePatched(dir.Path().c_str(), "IN.BIN", "OUT.BIN", "PATCHME", "patched", 5),
                1);
      std::string expect = src;
      expect.replace(pos, pattern.size(), "patched");
      // Compared outside EXPECT_EQ, so a failure does not print two texts of 70000 bytes.
      EXPECT_TRUE(dir.Read("OUT.BIN") == expect);
    }
}

TEST(SysServCopy, CountLimitsAndReplacementsAreCutOrPadded) {
  TEMPDIR dir;
  // Three occurrences, the second across the first chunk boundary.
  std::string src = Filler(100000);
  // The occurrence at 32766 has two bytes on each side of 32768.
  for (size_t pos : {10u, 32766u, 99990u}) src.replace(pos, 4, "KEY=");
  dir.Write("IN", src);
  // A negative count sets no limit and 0 replaces nothing. A patched place keeps its four bytes:
  // "v" is filled up with NULs and "longer text" is cut to "long", so the offsets of everything
  // behind it stay the same.
  struct CASE {
    const char* replacement;
    long count;
    long expect;
    std::string bytes;  // what replaces each patched occurrence
  } cases[] = {
      {"val=", -1, 3, "val="},
      {"val=", 2, 2, "val="},
      {"val=", 0, 0, "KEY="},
      {"v", -1, 3, std::string("v\0\0\0", 4)},
      {"longer text", -1, 3, "long"},
      {"", -1, 3, std::string(4, '\0')},
  };
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.replacement);
    ASSERT_EQ(CopyFilePatched(dir.Path().c_str(), "IN", "OUT", "KEY=", c.replacement, c.count),
              c.expect);
    std::string expect = src;
    int n = 0;
    for (size_t pos : {10u, 32766u, 99990u})
      if (c.count < 0 || n++ < c.count) expect.replace(pos, 4, c.bytes);
    EXPECT_TRUE(dir.Read("OUT") == expect);
  }
}

TEST(SysServCopy, CopiesAsTheyAreAndFailuresAreDistinct) {
  TEMPDIR dir;
  dir.Write("EMPTY", "");
  dir.Write("AAA", "aaaaa");
  dir.Write("PLAIN", Filler(40000));
  // 0 means a complete copy without replacements, and -1 a copy that could not be made.
  EXPECT_EQ(CopyFilePatched(dir.Path().c_str(), "EMPTY", "E2", "x", "y", -1), 0);
  EXPECT_EQ(dir.Read("E2"), "");
  EXPECT_EQ(CopyFilePatched(dir.Path().c_str(), "PLAIN", "P2", "XYZ", "abc", -1), 0);
  EXPECT_TRUE(dir.Read("P2") == Filler(40000));
  // An empty pattern matches nowhere, so the file is copied as it is.
  EXPECT_EQ(CopyFilePatched(dir.Path().c_str(), "PLAIN", "P3", "", "abc", -1), 0);
  EXPECT_TRUE(dir.Read("P3") == Filler(40000));
  EXPECT_EQ(CopyFilePatched(dir.Path().c_str(), "AAA", "A2", "aa", "bb", -1), 2)
      << "occurrences do not overlap";
  // The matches are at 0 and 2. The search goes on behind each replacement, which leaves a single
  // "a" at 4.
  EXPECT_EQ(dir.Read("A2"), "bbbba");
  // Without a directory the names are paths of their own.
  EXPECT_EQ(CopyFilePatched(nullptr, (dir / "AAA").c_str(), (dir / "A3").c_str(), "a", "c", 1), 1);
  // The count of 1 stops after the first of five matches.
  EXPECT_EQ(dir.Read("A3"), "caaaa");

  EXPECT_EQ(CopyFilePatched(dir.Path().c_str(), "NONE", "N2", "a", "b", -1), -1);
  // A missing source must not leave an empty target behind.
  EXPECT_FALSE(dir.Exists("N2"));
  EXPECT_EQ(CopyFilePatched(dir.Path().c_str(), "AAA", "NODIR/A4", "a", "b", -1), -1);
}

// --- Lines in files ---------------------------------------------------------

TEST(SysServLines, FindLineByStartOrByWords) {
  TEMPDIR dir;
  dir.Write("SYSTEM.INI", "[boot]\r\n" + std::string(300, 'x') + "\r\n" +
                              "device=vnet.386\r\n"
                              "  a   b   c  \r\n"
                              "\"quoted word\" rest\n"
                              "last line without end");
  std::string path = dir / "SYSTEM.INI";
  struct CASE {
    const char* text;
    int byWords;
    int expect;
  } cases[] = {
      {"[boot]", 0, 1},
      {"device=", 0, 3},
      {"DEVICE=", 0, 0},
      {"", 0, 1},
      {"xxxx", 0, 2},
      {"a  b", 1, 4},
      {"A B C", 1, 4},
      {"a b c d", 1, 0},
      {"b", 1, 0},
      {"QUOTED WORD", 1, 0},
      {"\"quoted word\" REST", 1, 5},
      {"last line", 0, 6},
      {"LAST LINE WITHOUT", 1, 6},
  };
  for (const CASE& c : cases)
    EXPECT_EQ(FindLineInFile(path.c_str(), c.text, c.byWords), c.expect)
        << c.text << " by words " << c.byWords;
  // A file that cannot be opened gives the same 0 as a text that is not there.
  EXPECT_EQ(FindLineInFile((dir / "NONE").c_str(), "a", 0), 0);
}

// --- Processes ----------------------------------------------------------------

TEST(SysServProcess, ExitCodesAndStartFailures) {
  EXPECT_EQ(RunAndWait("sh", "-c \"exit 3\""), 3);
  EXPECT_EQ(RunAndWait("/bin/sh", "-c \"exit 0\""), 0);
  EXPECT_EQ(RunProcess("sh", "-c \"exit 4\"", 1, 1), 4) << "hidden and waiting";
  EXPECT_EQ(RunAndWait("true", ""), 0);
  // A failed start gives 20000 plus the error number. Exit codes of programs end at 255, so the
  // two ranges cannot meet.
  EXPECT_EQ(RunAndWait("no-such-program-wd", nullptr), 20002);
  EXPECT_EQ(RunAndWait("/no/such/program", "x"), 20002);
  EXPECT_EQ(RunAndWait("", nullptr), 20000 + int(OSERR_INVALID_PARAMETER));
  // The command line is the program, one blank and the arguments: 2 + 1 + 257 = 260 characters.
  std::string longArgs(259 - 2, 'a');  // "sh", a blank and 257 characters
  EXPECT_EQ(RunAndWait("sh", longArgs.c_str()), 20000 + int(OSERR_NAME_TOO_LONG))
      << "260 characters do not fit";

  OSPROCESS* p = nullptr;
  // Without waiting, 0 only says that the program was started. Its exit code comes from the
  // handle, which then belongs to the caller and has to be closed.
  EXPECT_EQ(RunProcess("sh", "-c \"exit 9\"", 0, 0, &p), 0) << "not waiting";
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->Wait(), 9u);
  OsCloseProcess(p);
}

TEST(SysServProcess, ProgramPathWithBlanksStaysOneArgument) {
  TEMPDIR dir;
  ASSERT_EQ(mkdir((dir / "my tools").c_str(), 0755), 0);
  std::string prog = dir / "my tools/count.sh";
  // The script returns its number of arguments, so a path split at the blank would give another
  // result or not start at all.
  dir.Write("my tools/count.sh", "#!/bin/sh\nexit $#\n");
  chmod(prog.c_str(), 0755);
  // The quotes hold "two three" together, which makes two arguments.
  EXPECT_EQ(RunAndWait(prog.c_str(), "one \"two three\""), 2);
  EXPECT_EQ(RunAndWait(prog.c_str(), nullptr), 0);
}

// --- Libraries ----------------------------------------------------------------

namespace {
int One() { return 1; }
int Two() { return 2; }
int Three() { return 3; }
void* Addr(int (*f)()) { return reinterpret_cast<void*>(f); }
// Keeps the library registered for the life of the object, also when a failed ASSERT leaves the
// test early. THREE has the ordinal 0 and is therefore looked up by name.
struct LIBRARY {
  LIBRARY() {
    OSLIBENTRY entries[] = {{"One", 1, Addr(One)}, {"TWO", 2, Addr(Two)}, {"THREE", 0, Addr(Three)}};
    OsRegisterLibrary("WDSYSTEST.DLL", entries, 3);
  }
  ~LIBRARY() { OsUnregisterLibrary("WDSYSTEST.DLL"); }
};
}  // namespace

TEST(SysServLibrary, ResolveByOrdinalThenName) {
  LIBRARY lib;
  void *one = nullptr, *two = nullptr, *three = nullptr, *untouched = Addr(One);
  // An entry with an empty name ends the table, so it must not be left out.
  DLLFUNCTION table[] = {
      {"Wrong", 1, &one},    // the ordinal finds it
      {"two", 99, &two},     // the ordinal misses, the upper-cased name finds it
      {"Three", 0, &three},  // by name only, upper-cased
      {"", 0, nullptr},
  };
  // The library was registered as WDSYSTEST.DLL and is found without the extension and in lower
  // case.
  HMODULE m = LoadDll("wdsystest", table, 1);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(one, Addr(One));
  EXPECT_EQ(two, Addr(Two));
  EXPECT_EQ(three, Addr(Three));
  EXPECT_STREQ(table[1].name, "two") << "the flag upper-cases only the looked-up copy";
  FreeDll(m);
  // FreeDll must balance the one load made by LoadDll.
  EXPECT_EQ(OsLibraryLoadCount("WDSYSTEST"), 0);

  // Three entries, one missing: two are stored, one is counted, the load fails.
  void *a = nullptr, *b = nullptr, *c = untouched;
  DLLFUNCTION partial[] = {{"One", 0, &a}, {"THREE", 0, &b}, {"Four", 4, &c}, {"", 0, nullptr}};
  HMODULE loaded = OsLoadLibrary("WDSYSTEST");
  // The result is the number of functions that were not found. The search goes on after a miss,
  // and the pointer of the missing one keeps its earlier value.
  EXPECT_EQ(ResolveDllFunctions(loaded, partial, 0), 1);
  EXPECT_EQ(a, Addr(One));
  EXPECT_EQ(b, Addr(Three));
  EXPECT_EQ(c, untouched);
  // Gives back the test's own load first, so that the count of 0 below speaks for LoadDll alone.
  OsFreeLibrary(loaded);
  EXPECT_EQ(LoadDll("WDSYSTEST.DLL", partial, 0), nullptr);
  EXPECT_EQ(OsLibraryLoadCount("WDSYSTEST"), 0) << "the failed load freed the library";

  // Without the flag the names are exact.
  DLLFUNCTION lower[] = {{"two", 0, &a}, {"", 0, nullptr}};
  // Only TWO is registered, and nothing turns "two" into upper case here.
  EXPECT_EQ(LoadDll("WDSYSTEST.DLL", lower, 0), nullptr);
  EXPECT_EQ(LoadDll("NOSUCH.DLL", nullptr, 0), nullptr);
  HMODULE plain = LoadDll("WDSYSTEST.DLL");
  EXPECT_NE(plain, nullptr) << "no table: just the handle";
  FreeDll(plain);
}

// --- Registry -----------------------------------------------------------------

namespace {
constexpr const char* kKey = "SOFTWARE\\Halvorn Software\\Wendrake Gateway\\Current Connection";

// Points the platform's configuration directory at a fresh directory.
class REGISTRYTEST : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(SpBlock.control, nullptr);
    // strncpy fills the rest of m_saved with NULs, so TearDown can copy the whole array back.
    // m_saved must therefore not be larger than configDirectory.
    std::strncpy(m_saved, SpBlock.control->configDirectory, sizeof m_saved);
    CopyText(SpBlock.control->configDirectory, m_dir.Path().c_str(),
             sizeof SpBlock.control->configDirectory);
    // The value functions do not create keys, so the key has to exist in the new directory before
    // a test begins.
    ASSERT_TRUE(PlatformRegistry().CreateKey(HKEY_LOCAL_MACHINE, kKey));
  }
  void TearDown() override {
    std::memcpy(SpBlock.control->configDirectory, m_saved, sizeof m_saved);
  }
  // Makes one call and hands out its result and the old text. The extra byte behind the room is a
  // NUL, so building the string stops there even if the call wrote no terminator.
  int Value(const char* name, const char* newValue, std::string* old = nullptr, int room = 64) {
    std::vector<char> buf(static_cast<size_t>(room) + 1, '#');
    buf.back() = '\0';
    int r = MachineRegistryValue(kKey, name, newValue, TEXTSPAN(buf.data(), room));
    if (old) *old = buf.data();
    return r;
  }
  // Reads the type and the raw bytes past the functions under test, which show a value only as
  // text.
  OSREGVALUE Stored(const char* name) {
    OSREGVALUE v;
    EXPECT_EQ(PlatformRegistry().QueryValue(HKEY_LOCAL_MACHINE, kKey, name, &v), OSREG_OK) << name;
    return v;
  }
  // Stores values of types that setting a text does not create, such as binary ones.
  void Put(const char* name, uint32_t type, std::vector<uint8_t> data) {
    ASSERT_EQ(PlatformRegistry().SetValue(HKEY_LOCAL_MACHINE, kKey, name, type, data.data(),
                                          data.size()),
              OSREG_OK);
  }

  TEMPDIR m_dir;
  char m_saved[256];
};
}  // namespace

TEST_F(REGISTRYTEST, StringValuesAreCreatedReadAndReplaced) {
  std::string old;
  EXPECT_EQ(Value("Status", nullptr, &old), -1) << "no value and nothing to set";
  // Creating a text value gives 0, the length of the old text that was not there. The -1 before it
  // means that there was nothing to read.
  EXPECT_EQ(Value("Status", "Dialing", &old), 0);
  EXPECT_EQ(old, "");
  EXPECT_EQ(Stored("Status").type, REG_SZ);
  // The result is the length of the old text, 7 for "Dialing". Names are found without regard to
  // case.
  EXPECT_EQ(Value("status", "Complete", &old), 7);
  EXPECT_EQ(old, "Dialing");
  EXPECT_EQ(Value("Status", "", &old), 8) << "an empty text is set, not deleted";
  EXPECT_EQ(old, "Complete");
  EXPECT_EQ(Value("Status", nullptr, &old), 0);
  EXPECT_EQ(old, "");
  EXPECT_TRUE(Stored("Status").data.empty());

  // The old text must fit the span whole; then nothing is changed.
  Value("Name", "ABCDEFGH");
  // Eight characters need nine bytes with the NUL. With 8 the call fails before it stores "new",
  // as the next call shows by still reading the old text.
  EXPECT_EQ(Value("Name", "new", &old, 8), -1);
  EXPECT_EQ(Value("Name", nullptr, &old, 9), 8);
  EXPECT_EQ(old, "ABCDEFGH");
  EXPECT_EQ(UserRegistryValue(kKey, "Name", nullptr, TEXTSPAN()), -1) << "other root: no key";
  EXPECT_EQ(MachineRegistryValue("SOFTWARE\\Nowhere", "Name", "x", TEXTSPAN()), -1)
      << "keys are never created";
}

TEST_F(REGISTRYTEST, NumberValuesUseHexText) {
  std::string old;
  // The 0x text makes the new value a number. Creating it gives 4, its size in bytes, where a new
  // text value gave 0.
  EXPECT_EQ(Value("ConnectSpeed", "0x10", &old), 4);
  OSREGVALUE v = Stored("ConnectSpeed");
  EXPECT_EQ(v.type, REG_DWORD);
  EXPECT_EQ(v.data, (std::vector<uint8_t>{16, 0, 0, 0}));

  Put("Speed", REG_DWORD, {255, 0, 0, 0});
  EXPECT_EQ(Value("Speed", nullptr, &old), 4);
  EXPECT_EQ(old, "0xff");
  // The type already stored decides how the text is read, so no prefix is needed for an existing
  // number. 0x1c200 is stored with the lowest byte first as 00 c2 01 00.
  EXPECT_EQ(Value("Speed", "1C200", &old), 4) << "hex without the prefix";
  EXPECT_EQ(old, "0xff");
  EXPECT_EQ(Stored("Speed").data, (std::vector<uint8_t>{0x00, 0xc2, 0x01, 0}));
  EXPECT_EQ(Value("Speed", "0xzz", &old), -1);
  EXPECT_EQ(Value("Speed", "0x123456789", &old), -1) << "more than 32 bits";
  EXPECT_EQ(Value("Speed", "", &old), 4) << "an empty text deletes a number";
  // Still 0x1c200, so the two refused texts changed nothing.
  EXPECT_EQ(old, "0x1c200");
  EXPECT_EQ(Value("Speed", nullptr, &old), -1);

  // Binary and big-endian values keep their type; more than 4 bytes is refused.
  Put("Short", REG_BINARY, {0x34, 0x12});
  // The result is the size of the old value, two bytes. The new number is stored in four bytes
  // under the old type.
  EXPECT_EQ(Value("Short", "0x5", &old), 2);
  EXPECT_EQ(old, "0x1234");
  v = Stored("Short");
  EXPECT_EQ(v.type, REG_BINARY);
  EXPECT_EQ(v.data, (std::vector<uint8_t>{5, 0, 0, 0}));
  Put("Big", REG_DWORD_BIG_ENDIAN, {0, 0, 0, 1});
  EXPECT_EQ(Value("Big", nullptr, &old), 4);
  // The bytes are taken lowest first for this type too, so 0 0 0 1 reads as 0x1000000.
  EXPECT_EQ(old, "0x1000000");
  Put("Long", REG_BINARY, {1, 2, 3, 4, 5});
  EXPECT_EQ(Value("Long", "0x1", &old), -1);
  // A type that is neither text nor number is refused for reading and for setting.
  Put("Multi", 7, {'a', 0, 0});
  EXPECT_EQ(Value("Multi", nullptr, &old), -1);
  EXPECT_EQ(Value("Multi", "x", &old), -1);
}

TEST_F(REGISTRYTEST, ValuesLiveInTheConfigurationDirectory) {
  Value("UserName", "guest");
  // A second registry object on the same file shows that the value reached the disk and is not
  // only held in memory.
  OSREGISTRY reread(m_dir / OSREGISTRY::kFileName);
  OSREGVALUE v;
  ASSERT_EQ(reread.QueryValue(HKEY_LOCAL_MACHINE, kKey, "UserName", &v), OSREG_OK);
  // The text is stored without a terminating NUL.
  EXPECT_EQ(std::string(v.data.begin(), v.data.end()), "guest");
  EXPECT_EQ(m_dir.Mode(OSREGISTRY::kFileName), 0600u);
}

// --- Posts to the main window --------------------------------------------------

namespace {
class MAINWINDOWTEST : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(SpBlock.control, nullptr);
    // Records each message in the order of arrival. The window is left null in the record, as the
    // tests do not look at it.
    m_window = OSWINDOW::Create([this](HWND, uint32_t m, WPARAM w, LPARAM l) -> LRESULT {
      m_seen.push_back({nullptr, m, w, l});
      return 0;
    });
  }
  void TearDown() override {
    // Back to 0, the state in which no event is posted, so the next test does not depend on this
    // one.
    SpBlock.control->privateMessage = 0;
    OSWINDOW::Destroy(m_window);
  }
  HWND m_window = nullptr;
  std::vector<OSMSG> m_seen;
};
}  // namespace

TEST_F(MAINWINDOWTEST, EventsWaitForTheMessageNumber) {
  SpBlock.control->privateMessage = 0;
  // While the message number is 0, a post and a send both give 0 and nothing is queued for later.
  EXPECT_EQ(PostAppMessage(m_window, 3205, LPARAM(7)), 0);
  EXPECT_EQ(PostAppMessage(m_window, 3205, LPARAM(7), 1), 0);
  EXPECT_EQ(m_window->Pending(), 0u);
  EXPECT_TRUE(m_seen.empty());

  SpBlock.control->privateMessage = WM_USER + 100;
  EXPECT_EQ(PostAppMessage(nullptr, 3205, LPARAM(7)), 0) << "no main window yet";
  int object = 0;
  EXPECT_EQ(PostAppMessage(m_window, 0x12345, &object), 1);
  EXPECT_EQ(PostAppMessage(m_window, 3213, LPARAM(0)), 1);
  EXPECT_TRUE(m_seen.empty()) << "posts wait for the loop";
  EXPECT_EQ(m_window->DispatchPending(), 2u);
  ASSERT_EQ(m_seen.size(), 2u);
  // WM_USER is 1024, so the number set above is 1124. The event itself travels in wParam, cut to
  // 16 bits: 0x12345 arrives as 0x2345.
  EXPECT_EQ(m_seen[0].message, 1124u);
  EXPECT_EQ(m_seen[0].wParam, 0x2345u);
  EXPECT_EQ(m_seen[0].lParam, reinterpret_cast<LPARAM>(&object));
  EXPECT_EQ(m_seen[1].wParam, 3213u);

  // A send from the window's own thread is handled before the call returns.
  EXPECT_EQ(PostAppMessage(m_window, 3202, LPARAM(5), 1), 1);
  ASSERT_EQ(m_seen.size(), 3u);
  EXPECT_EQ(m_seen[2].wParam, 3202u);
}

TEST_F(MAINWINDOWTEST, CommandsArePostedOrSentAsWmCommand) {
  EXPECT_EQ(PostAppCommand(m_window, 3114), 1) << "commands do not need the message number";
  // The last argument sends the command at once, while the one posted before it waits for
  // DispatchPending.
  EXPECT_EQ(PostAppCommand(m_window, 3122, 0, 1), 1);
  ASSERT_EQ(m_seen.size(), 1u) << "the send ran inline, ahead of the post";
  EXPECT_EQ(m_seen[0].wParam, 3122u);
  m_window->DispatchPending();
  ASSERT_EQ(m_seen.size(), 2u);
  EXPECT_EQ(m_seen[1].message, WM_COMMAND);
  EXPECT_EQ(m_seen[1].wParam, 3114u);
  EXPECT_EQ(PostAppCommand(nullptr, 3114), 0);
  HWND gone = OSWINDOW::Create(nullptr);
  // The handle is kept after its window is gone. A post and a send must both notice this and give
  // 0.
  OSWINDOW::Destroy(gone);
  EXPECT_EQ(PostAppCommand(gone, 3114), 0);
  EXPECT_EQ(PostAppCommand(gone, 3114, 0, 1), 0);
}

TEST_F(MAINWINDOWTEST, HeadlessGuiServices) {
  testing::internal::CaptureStderr();
  // Without a GUI the title and the text go to the standard error output, and the call returns
  // IDOK without waiting for anyone.
  EXPECT_EQ(ShowMessageBox(m_window, "Wendrake", "There are no active applications!", 0), IDOK);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Wendrake: There are no active applications!\n");
  EXPECT_EQ(StartWindowTimer(m_window, 1, 500), 0) << "no GUI loop serves timers";
  char cls[64] = "";
  EXPECT_EQ(FindOtherWindow(nullptr, cls, "WENDRAKE", 0, 0), nullptr);
  int x = 5, y = 5;
  EXPECT_EQ(GetCursorPosition(&x, &y), 1);
  EXPECT_EQ(GetProcessId(), static_cast<uint32_t>(getpid()));
}
