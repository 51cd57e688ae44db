// Text dumps of a data store: the URL listing, the detailed listing and the dump.
#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "platform/dataobj.h"
#include "support/tempdir.h"

namespace {

// Every test gets a new fixture and so an empty store. ids is declared before store because
// members are initialised in declaration order and the store's constructor takes it.
struct StoreDumpTest : ::testing::Test {
  IDCONTROL* ids = new IDCONTROL(0, 1);
  DATASTORE* store = new DATASTORE(1, "http", "S", nullptr, nullptr, 0, ids);
  TEMPDIR dir;

  void TearDown() override {
    // Released in the reverse order of construction, since the store was built with ids.
    store->Release();
    ids->Release();
  }
  DATAOBJECT* Make(const char* name, uint32_t number, const std::string& bytes, int storable = 1) {
    // Allocated through the store, with number as the ID the listings print in hex: 0x2a appears
    // as 0000002A.
    DATAOBJECT* object = new (store) DATAOBJECT(store, name, 0, 1, number);
    object->SetData(bytes);
    object->SetComplete(1, 0);
    object->storable = storable;
    return object;
  }
  // The listing written to a file, line by line.
  std::vector<std::string> List(int detailed, int32_t* answer) {
    std::string path = dir / "list.txt";
    FILE* file = std::fopen(path.c_str(), "w");
    *answer = store->ListObjects(file, detailed);
    // Closing flushes the stdio buffer, so it has to come before the file is read back.
    std::fclose(file);
    return Lines(dir.Read("list.txt"));
  }
  static std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
};

TEST_F(StoreDumpTest, TheUrlListingNamesStorableObjectsUnderTheirStore) {
  Make("ftp:/pub/file.txt", 1, "12345");
  Make("/index.html", 2, "1234567");
  Make("a.html", 3, "12");
  Make("hidden", 4, "1234", 0);
  int32_t answer = 0;
  EXPECT_EQ(List(0, &answer),
            (std::vector<std::string>{"ftp://S/pub/file.txt", "S/index.html", "S/a.html"}));
  // 5 + 7 + 2 bytes; the 4 bytes of the object that is not storable are left out.
  EXPECT_EQ(answer, 14);
}

TEST_F(StoreDumpTest, TheDetailedListingShowsSizeNumberStateAndRelations) {
  DATAOBJECT* whole = Make("http://h/whole", 0x2a, std::string(12, 'w'));
  whole->modified.value = 784111777;  // Sun, 06 Nov 1994 08:49:37 GMT
  DATAOBJECT* arriving = new (store) DATAOBJECT(store, "http://h/arriving", 0, 1, 0x2b);
  arriving->SetData(std::string(10, 'a'));
  // The ten bytes already set show up as 0-10, and the second part starts at 20 with nothing in it
  // yet, hence Partial=0-10,20-20 and a size of 40.
  arriving->PrepareAltData(20, 40);
  arriving->partial = 1;
  DATAOBJECT* shadow = Make("http://h/shadow", 0x2c, "s");
  shadow->SetPrimary(whole);
  int32_t answer = 0;
  std::vector<std::string> lines = List(1, &answer);
  char expected[4][200];
  std::snprintf(expected[0], 200, " %-40s Size=12   ID=0000002A  Complete Prepared NotCached Storable",
                "http://h/whole");
  std::snprintf(expected[1], 200, " %-40s Time=Sun, 06 Nov 1994 08:49:37 GMT", "");
  // Still part of the entry for whole: it names the object that shadows it by store number and
  // object number.
  std::snprintf(expected[2], 200, " %-40s Shadow IDs=%X,0000002C", "", store->Number());
  std::snprintf(expected[3], 200,
                " %-40s Size=40 (Receive in Progress)  ID=0000002B  NotCached Split Partial=0-10,20-20",
                "http://h/arriving");
  // Stops the test on a shorter listing, because lines[5] is read below.
  ASSERT_GE(lines.size(), 6u);
  EXPECT_EQ(lines[0], expected[0]);
  EXPECT_EQ(lines[1], expected[1]);
  EXPECT_EQ(lines[2], expected[2]);
  EXPECT_EQ(lines[3], expected[3]);
  EXPECT_NE(lines[5].find("Primary IDs="), std::string::npos);
  // The object still arriving counts with its full 40 bytes, not with the 10 it has.
  EXPECT_EQ(answer, 12 + 40 + 1);
  shadow->SetPrimary(nullptr);
}

TEST_F(StoreDumpTest, TheDumpHasItsRuleAllocatorStatisticsAndObjects) {
  Make("one", 7, "1");
  std::string path = dir / "CACHE.LOG";
  ASSERT_EQ(store->WriteDump(path.c_str(), 0), 1);
  // The second dump must be appended: nine lines from each call make the 18 expected below, while
  // overwriting would leave nine.
  ASSERT_EQ(store->WriteDump(path.c_str(), 1), 1);
  std::vector<std::string> lines = Lines(dir.Read("CACHE.LOG"));
  ASSERT_EQ(lines.size(), 18u);  // twice: rule, address, title, 4 statistics, title, object
  for (size_t at : {size_t(0), size_t(9)}) {
    EXPECT_EQ(lines[at], std::string(127, '='));
    // rfind with position 0 can match only at the start, which makes it a prefix test; the address
    // that follows differs from run to run.
    EXPECT_EQ(lines[at + 1].rfind("DATASTORE at ", 0), 0u);
    EXPECT_EQ(lines[at + 2], "        DATAVALUE Allocator ...");
    for (size_t n = 3; n < 7; ++n) {
      EXPECT_EQ(lines[at + n].rfind(std::string(12, ' '), 0), 0u) << lines[at + n];
      // Together with the check before it, this demands an indent of exactly twelve blanks.
      EXPECT_NE(lines[at + n][12], ' ');
    }
    EXPECT_EQ(lines[at + 7], "DATAOBJECT List ...");
    EXPECT_EQ(lines[at + 8].rfind(" one ", 0), 0u);
  }
  EXPECT_EQ(store->WriteDump((dir / "no/such/dir/CACHE.LOG").c_str(), 0), 0);
}

TEST_F(StoreDumpTest, AFailedWriteAnswersMinusOne) {
  Make("x", 1, std::string(100, 'x'));
  // Writes to this device fail for lack of space. The listing is short enough to sit in the stdio
  // buffer, so -1 can be answered only if ListObjects flushes before it judges the result.
  FILE* full = std::fopen("/dev/full", "w");
  if (!full) GTEST_SKIP() << "no /dev/full here";
  EXPECT_EQ(store->ListObjects(full, 1), -1);
  std::fclose(full);
}

}  // namespace
