/*
 * Runs the file and directory calls on real files, in a temporary directory that each test makes
 * for itself. A failure is checked by its return value and, where the reason matters, by the error
 * that OsLastFileError gives right after the call.
 */
#include "os/osfile.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "os/oserror.h"
#include "support/tempdir.h"

TEST(OsFile, ReadableOnlyForFilesThatOpen) {
  TEMPDIR dir;
  dir.Write("A.TXT", "x");
  EXPECT_TRUE(OsFileReadable((dir / "A.TXT").c_str()));
  EXPECT_FALSE(OsFileReadable(dir.Path().c_str())) << "a directory is not a file";
  EXPECT_FALSE(OsFileReadable((dir / "MISSING").c_str()));
  EXPECT_EQ(OsLastFileError(), OSERR_FILE_NOT_FOUND);
  EXPECT_FALSE(OsFileReadable(nullptr));
}

TEST(OsFile, DirectoriesAreMadeOneLevelAndRemovedWhenEmpty) {
  TEMPDIR dir;
  EXPECT_FALSE(OsMakeDirectory((dir / "A/B").c_str())) << "parent missing";
  EXPECT_EQ(OsLastFileError(), OSERR_FILE_NOT_FOUND);
  ASSERT_TRUE(OsMakeDirectory((dir / "A").c_str()));
  ASSERT_TRUE(OsMakeDirectory((dir / "A/B").c_str()));
  EXPECT_FALSE(OsMakeDirectory((dir / "A").c_str())) << "exists already";
  EXPECT_FALSE(OsRemoveDirectory((dir / "A").c_str())) << "not empty";
  // The child goes first, since A can be removed only once A/B is gone.
  EXPECT_TRUE(OsRemoveDirectory((dir / "A/B").c_str()));
  EXPECT_TRUE(OsRemoveDirectory((dir / "A").c_str()));
  EXPECT_FALSE(dir.Exists("A"));
}

TEST(OsFile, ListingGivesEveryEntryWithoutDotEntries) {
  TEMPDIR dir;
  dir.Write("ONE.DEF", "1");
  dir.Write("TWO.DAT", "2");
  ASSERT_TRUE(OsMakeDirectory((dir / "5").c_str()));
  OSDIRLIST list;
  ASSERT_TRUE(list.Open(dir.Path().c_str()));
  std::vector<std::string> names;
  // Three entries need far fewer than ten reads; the bound keeps a listing that never ends from
  // hanging the test.
  for (int i = 0; i < 10; ++i) {
    const char* name = list.Read();
    if (!name) break;
    names.emplace_back(name);
  }
  EXPECT_EQ(list.Read(), nullptr) << "stays at the end";
  list.Close();
  // A directory is listed in no fixed order. Sorted, the digit comes before the letters.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"5", "ONE.DEF", "TWO.DAT"}));

  EXPECT_FALSE(list.Open((dir / "NONE").c_str()));
  EXPECT_EQ(list.Read(), nullptr);
}

TEST(OsFile, CurrentDirectoryFollowsChanges) {
  TEMPDIR dir;
  std::string before;
  ASSERT_TRUE(OsCurrentDirectory(before));
  ASSERT_TRUE(OsChangeDirectory(dir.Path().c_str()));
  std::string now;
  EXPECT_TRUE(OsCurrentDirectory(now));
  // Both sides are resolved, as the path may come back with symbolic links followed.
  EXPECT_EQ(std::filesystem::canonical(now), std::filesystem::canonical(dir.Path()));
  EXPECT_FALSE(OsChangeDirectory((dir / "NONE").c_str()));
  // The current directory belongs to the whole process, so later tests need the old one back.
  ASSERT_TRUE(OsChangeDirectory(before.c_str()));
}
