// The disk store: files, index, rebuild after an unclean stop, bad input.
#include "platform/diskstor.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/trace.h"
#include "support/abendtest.h"
#include "support/accounts.h"
#include "support/tempdir.h"

namespace fs = std::filesystem;

namespace {

// Bytes of object `number`, `length` long: a pattern that differs per object.
std::string Pattern(uint32_t number, size_t length) {
  std::string bytes(length, '\0');
  uint32_t x = number * 2654435761u + 1;
  for (size_t i = 0; i < length; ++i) {
    x = x * 1103515245u + 12345u;
    bytes[i] = char(x >> 24);
  }
  return bytes;
}

std::string Word(uint32_t value) { return std::string(reinterpret_cast<char*>(&value), 4); }

// The count record at the start of an index: 4-byte length, 3-byte header, word.
uint32_t IndexCount(const TEMPDIR& dir) {
  std::string bytes = dir.Read("WENDRAKE.IDX");
  if (bytes.size() < 11) return 0xFFFFFFFF;
  uint32_t count;
  std::memcpy(&count, bytes.data() + 7, 4);
  return count;
}

TEST(DiskStore, FilesIndexAndReopenFromTheIndex) {
  TEMPDIR dir;
  {
    ACCOUNTS accounts(dir.Path());
    EXPECT_EQ(accounts.Start(), 0);
    EXPECT_EQ(dir.Read("WENDRAKE.DSK"), std::string(4, '\0'));
    accounts.Put(0x1a, "alice", "secret data of alice");
    accounts.Put(0x1b, "bob", std::string(5000, 'b'));
    accounts.Put(0x1c, "carol", "", 1);  // an account without a data file
    ASSERT_TRUE(accounts.store.WaitIdle(10000));
    EXPECT_TRUE(dir.Exists("0000001a.USR"));
    EXPECT_TRUE(dir.Exists("0000001a.USD"));
    EXPECT_EQ(dir.Read("0000001b.USD"), std::string(5000, 'b'));
  }
  EXPECT_EQ(IndexCount(dir), 3u);
  size_t indexSize = dir.Read("WENDRAKE.IDX").size();
  {
    ACCOUNTS accounts(dir.Path());
    accounts.readFullDefinitions = 0;  // the index alone gives the sizes
    EXPECT_EQ(accounts.Start(), 0);
    EXPECT_EQ(accounts.accepted, 3);
    // Reading resets the count in place: the entries stay behind it.
    EXPECT_EQ(IndexCount(dir), 0u);
    EXPECT_EQ(dir.Read("WENDRAKE.IDX").size(), indexSize);
    EXPECT_EQ(accounts.Bytes("alice"), "secret data of alice");
    EXPECT_TRUE(accounts.Bytes("bob") == std::string(5000, 'b'));
    ASSERT_NE(accounts.Get("carol"), nullptr);
    EXPECT_FALSE(dir.Exists("0000001c.USD"));
  }
}

TEST(DiskStore, OwnerSubdirectoriesAndConversionOfAFlatLayout) {
  TEMPDIR dir;
  {
    ACCOUNTS flat(dir.Path(), 0, 5);
    flat.Start();
    flat.Put(0x1a, "alice", "alpha");
    flat.Put(0x2b, "bob", "beta");
  }
  ASSERT_TRUE(dir.Exists("0000001a.USR"));
  fs::remove(dir / "WENDRAKE.IDX");
  {
    ACCOUNTS filed(dir.Path(), 1, 5);
    EXPECT_EQ(filed.Start(), 0);
    EXPECT_EQ(filed.accepted, 2);
    EXPECT_TRUE(dir.Exists("5/0000001a.USR"));
    EXPECT_TRUE(dir.Exists("5/0000002b.USD"));
    EXPECT_FALSE(dir.Exists("0000001a.USR"));
    EXPECT_FALSE(dir.Exists("0000002b.USD"));
    EXPECT_EQ(filed.Bytes("bob"), "beta");
    ASSERT_NE(filed.Get("alice"), nullptr);
    EXPECT_EQ(filed.store.FileBaseName(filed.Get("alice")), "5/0000001a");
  }
  {
    ACCOUNTS again(dir.Path(), 1, 5);
    fs::remove(dir / "WENDRAKE.IDX");  // a scan of the subdirectories
    EXPECT_EQ(again.Start(), 0);
    EXPECT_EQ(again.Bytes("alice"), "alpha");
  }
}

// Which source the rebuild uses: an object written after the last clean close is
// only found by a scan.
TEST(DiskStore, ScanWhenTheIndexIsMissingStaleOrTheMarkerIsSet) {
  struct CASE {
    const char* what;
    int damage;  // 0 none, 1 marker non-zero, 2 count 0, 3 no index
    size_t expected;
  } cases[] = {{"valid index", 0, 2}, {"marker set", 1, 3}, {"count 0", 2, 3}, {"no index", 3, 3}};
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.what);
    TEMPDIR dir;
    {
      ACCOUNTS accounts(dir.Path());
      accounts.Start();
      accounts.Put(1, "a", "1");
      accounts.Put(2, "b", "22");
    }
    std::string index = dir.Read("WENDRAKE.IDX");
    {
      ACCOUNTS later(dir.Path());
      later.Start();
      later.Put(3, "c", "333");
    }
    dir.Write("WENDRAKE.IDX", index);  // the index of the first close
    if (c.damage == 1) dir.Write("WENDRAKE.DSK", Word(1));
    if (c.damage == 2) {
      std::string zeroed = index;
      std::memset(zeroed.data() + 7, 0, 4);
      dir.Write("WENDRAKE.IDX", zeroed);
    }
    if (c.damage == 3) fs::remove(dir / "WENDRAKE.IDX");
    ACCOUNTS accounts(dir.Path());
    EXPECT_EQ(accounts.Start(), 0);
    EXPECT_EQ(accounts.Count(), c.expected);
    EXPECT_EQ(accounts.Bytes("b"), "22");
    EXPECT_TRUE(dir.Exists("00000003.USR"));  // an object the index missed is never deleted
  }
}

TEST(DiskStore, DuplicatesKeepTheLaterThenTheLongerThenTheFirst) {
  struct CASE {
    const char* what;
    uint32_t time1, time2;
    size_t length1, length2;
    uint32_t winner;
  } cases[] = {{"later time wins", 10, 20, 50, 5, 2},
               {"equal time, longer data", 10, 10, 5, 50, 2},
               {"tie: first read", 10, 10, 5, 5, 1}};
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.what);
    TEMPDIR dir;
    {
      ACCOUNTS one(dir.Path());
      one.Start();
      DATAOBJECT* a = one.Put(1, "same", Pattern(1, c.length1));
      a->added.value = c.time1;
      a->definitionChanged = 1;
      one.store.Save(a);
    }
    {
      ACCOUNTS two(dir.Path() + "/x");
      two.Start();
      DATAOBJECT* b = two.Put(2, "same", Pattern(2, c.length2));
      b->added.value = c.time2;
      b->definitionChanged = 1;
      two.store.Save(b);
    }
    fs::rename(dir / "x/00000002.USR", dir / "00000002.USR");
    fs::rename(dir / "x/00000002.USD", dir / "00000002.USD");
    fs::remove(dir / "WENDRAKE.IDX");
    ACCOUNTS accounts(dir.Path());
    accounts.Start();
    ASSERT_NE(accounts.Get("same"), nullptr);
    EXPECT_EQ(accounts.Get("same")->Number(), c.winner);
    EXPECT_TRUE(accounts.Bytes("same") == Pattern(c.winner, c.winner == 1 ? c.length1 : c.length2));
    uint32_t loser = 3 - c.winner;
    EXPECT_FALSE(dir.Exists("0000000" + std::to_string(loser) + ".USR"));
  }
}

// A definition changed and saved again while the writer is still writing the
// earlier one is written too: the last change is what a reopen finds.
TEST(DiskStore, AChangeSavedDuringAWriteIsWrittenToo) {
  TEMPDIR dir;
  const uint32_t kChanges = 400;
  {
    ACCOUNTS accounts(dir.Path());
    accounts.Start();
    DATAOBJECT* object = accounts.Put(1, "changing", Pattern(1, 64u << 10));
    for (uint32_t i = 1; i <= kChanges; ++i) {
      object->added.value = 1000 + i;
      object->definitionChanged = 1;
      accounts.store.Save(object);
    }
    ASSERT_TRUE(accounts.store.WaitIdle(30000));
  }
  fs::remove(dir / "WENDRAKE.IDX");  // read from the definition file itself
  ACCOUNTS accounts(dir.Path());
  accounts.Start();
  ASSERT_NE(accounts.Get("changing"), nullptr);
  EXPECT_EQ(accounts.Get("changing")->added.value, 1000 + kChanges);
}

// Names that agree in their first 300 bytes are still two objects, from the
// index and from a scan alike.
TEST(DiskStore, LongNamesThatDifferLateStayApart) {
  std::string stem(300, 'n');
  for (int scan : {0, 1}) {
    SCOPED_TRACE(scan ? "scan" : "index");
    TEMPDIR dir;
    {
      ACCOUNTS accounts(dir.Path());
      accounts.Start();
      accounts.Put(1, stem + "/first", "one");
      accounts.Put(2, stem + "/second", "two");
    }
    if (scan) fs::remove(dir / "WENDRAKE.IDX");
    ACCOUNTS accounts(dir.Path());
    accounts.readFullDefinitions = 0;
    EXPECT_EQ(accounts.Start(), 0);
    EXPECT_EQ(accounts.Count(), 2u);
    EXPECT_EQ(accounts.Bytes(stem + "/first"), "one");
    EXPECT_EQ(accounts.Bytes(stem + "/second"), "two");
  }
}

TEST(DiskStore, SizeFilterRefusesWithoutDeleting) {
  TEMPDIR dir;
  {
    ACCOUNTS accounts(dir.Path());
    accounts.Start();
    accounts.Put(1, "http://h/a/index.html", std::string(150, 'x'));
    accounts.Put(2, "http://h/b/INDEX.HTML", std::string(50, 'y'));
    accounts.Put(3, "http://h/c/other.gif", std::string(500, 'z'));
  }
  fs::remove(dir / "WENDRAKE.IDX");
  ACCOUNTS accounts(dir.Path());
  EXPECT_EQ(accounts.ReadStore(nullptr, "index.html,100-0", 0, 1), 0);
  EXPECT_EQ(accounts.Count(), 1u);
  EXPECT_NE(accounts.Get("http://h/a/index.html"), nullptr);
  for (const char* name : {"00000002.USR", "00000002.USD", "00000003.USR", "00000003.USD"})
    EXPECT_TRUE(dir.Exists(name)) << name;
}

TEST(DiskStore, DataFileSizeMismatchIsABadEntryButAnAccountWithoutDataFileIsKept) {
  TEMPDIR dir;
  {
    ACCOUNTS accounts(dir.Path());
    accounts.Start();
    accounts.Put(1, "short", std::string(100, 's'));
    accounts.Put(2, "whole", std::string(100, 'w'));
    accounts.Put(3, "user", "", 1);
  }
  dir.Write("00000001.USD", std::string(60, 's'));
  fs::remove(dir / "00000003.USD");
  fs::remove(dir / "WENDRAKE.IDX");
  ACCOUNTS accounts(dir.Path());
  EXPECT_EQ(accounts.Start(), -1);
  EXPECT_EQ(accounts.Get("short"), nullptr);
  EXPECT_NE(accounts.Get("user"), nullptr);
  EXPECT_EQ(accounts.Bytes("whole"), std::string(100, 'w'));
}

TEST(DiskStore, AFailedWriteKeepsTheAccountAndTheNextSaveWritesIt) {
  for (int removeOnFailure : {0, 1}) {
    SCOPED_TRACE(removeOnFailure ? "removing level" : "disk store");
    TEMPDIR dir;
    ACCOUNTS accounts(dir.Path());
    accounts.Start();
    accounts.store.removeOnWriteFailure = removeOnFailure;
    DATAOBJECT* old = accounts.Put(7, "kept", "version 1");
    old->AddRef();  // the test's own, so that a removing level cannot end it under us
    ASSERT_TRUE(accounts.store.WaitIdle(10000));
    // The definition path is taken by a directory: the rewrite fails.
    fs::remove(dir / "00000007.USR");
    fs::create_directory(dir / "00000007.USR");
    Fill(old, "version 2");
    accounts.store.Save(old);
    ASSERT_TRUE(accounts.store.WaitIdle(10000));
    if (removeOnFailure) {
      EXPECT_EQ(old->LevelLink(0), nullptr);  // a cache level may let it go
      old->Release();
      continue;
    }
    EXPECT_EQ(old->LevelLink(0), &accounts.store);
    EXPECT_EQ(old->IsSaved(), 0);
    EXPECT_EQ(dir.Read("00000007.USD"), "version 1");  // nothing deleted
    fs::remove(dir / "00000007.USR");
    accounts.store.Save(old);
    ASSERT_TRUE(accounts.store.WaitIdle(10000));
    EXPECT_EQ(old->IsSaved(), 1);
    EXPECT_EQ(dir.Read("00000007.USD"), "version 2");
    old->Release();
  }
}

// A write is traced as event 5 with the object, its references and what was
// wanted; a read as event 4 with the object, its references and the with-data
// flag. The files are its owner's only.
TEST(DiskStore, WritesAndReadsAreTracedWithTheObjectAndFilesAreOwnerOnly) {
  TRACETABLE* ring = PlatformTraceTable();
  ASSERT_NE(ring, nullptr);
  ASSERT_EQ(ring->Enable(TRC_CACHE, 65536), 1);
  TEMPDIR dir;
  std::vector<std::pair<int, int>> events;  // event, arguments
  {
    ACCOUNTS accounts(dir.Path());
    accounts.Start(0);  // without the thread: written at once
    DATAOBJECT* object = accounts.Put(3, "traced", "bytes");
    EXPECT_EQ(accounts.store.ReadObject(object, 1), 0);
    // Account files hold passwords: only their owner reads them.
    EXPECT_EQ(dir.Mode("00000003.USR"), 0600u);
    EXPECT_EQ(dir.Mode("00000003.USD"), 0600u);
    for (int32_t at = 0, n = 0; at < ring->NextOffset() && n < 1000; ++n) {
      TRACERECORD r;
      std::memcpy(&r, ring->Ring() + at, sizeof r);
      if (r.length == 0) break;
      if (r.category == TRC_CACHE) events.emplace_back(r.event, r.argCount);
      at += r.length;
    }
  }
  ring->Disable();
  std::vector<std::pair<int, int>> wanted = {
      {CACHE_EVENT_ACCEPT, 3}, {CACHE_EVENT_WRITE, 7}, {CACHE_EVENT_READ, 6}};
  EXPECT_EQ(events, wanted);
}

// An entry found by the scan without its number is imported, then written again
// under its number; when that write fails the entry is refused, and the disk
// level lets go of the object it had just taken.
TEST(DiskStore, AnEntryRefusedAfterItsImportLeavesNothingInTheLevel) {
  TEMPDIR dir;
  {
    ACCOUNTS accounts(dir.Path());
    accounts.Start();
    accounts.Put(7, "acct", "bytes");
  }
  // The entry record loses its number, and the file its proper name.
  std::string definition = dir.Read("00000007.USR");
  size_t at = definition.find("acct");
  ASSERT_NE(at, std::string::npos);
  ASSERT_EQ(definition.substr(at + 4, 4), Word(7));
  definition.replace(at + 4, 4, Word(0));
  fs::remove(dir / "00000007.USR");
  fs::remove(dir / "WENDRAKE.IDX");
  dir.Write("acct.USR", definition);
  fs::create_directory(dir / "00000007.USR");  // the rewrite cannot be made

  struct WATCHER : ACCOUNTS {
    using ACCOUNTS::ACCOUNTS;
    void ObjectRead(DATAOBJECT* object, int accepted, int flag) override {
      if (!accepted) {
        ++refusedCount;
        heldByLevel += object->LevelLink(0) != nullptr;
      }
      ACCOUNTS::ObjectRead(object, accepted, flag);
    }
    int refusedCount = 0;
    int heldByLevel = 0;
  } accounts(dir.Path());
  accounts.Start();
  EXPECT_EQ(accounts.refusedCount, 1);
  EXPECT_EQ(accounts.heldByLevel, 0);
  EXPECT_EQ(accounts.Get("acct"), nullptr);
}

// A full disk: the handler decides whether the write is tried again; without a
// handler the program ends.
TEST(DiskStore, AFullDiskAsksTheHandlerOrEnds) {
  TEMPDIR dir;
  ACCOUNTS accounts(dir.Path());
  accounts.Start(0);  // writes happen at once
  static int asked = 0;
  asked = 0;
  accounts.store.diskFullHandler = [](DISKACCESS*, void*, DATAOBJECT*, int code) {
    EXPECT_EQ(code, 2);
    return ++asked == 1 ? 1 : 0;  // room was made once
  };
  accounts.store.diskFull = 1;
  DATAOBJECT* first = accounts.Put(1, "first", "bytes");
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(accounts.store.diskFull, 0);
  EXPECT_EQ(first->IsSaved(), 1);
  EXPECT_EQ(dir.Read("00000001.USD"), "bytes");
  accounts.store.diskFull = 1;
  DATAOBJECT* second = accounts.Put(2, "second", "more");
  EXPECT_EQ(asked, 2);
  EXPECT_EQ(second->IsSaved(), 0);  // kept, unsaved, for the next save
  EXPECT_EQ(second->LevelLink(0), &accounts.store);
  accounts.store.diskFullHandler = nullptr;
  Fill(second, "again");
  EXPECT_ABEND(accounts.store.WriteObject(second, 0, 0, 1), "DSK001");
  accounts.store.diskFull = 0;
}

struct CLOSENOTE {
  int posted = 0;
  uint32_t countWhenPosted = 0;
  const TEMPDIR* dir = nullptr;
} note;

TEST(DiskStore, AsynchronousCloseAnswers0AndPostsAfterTheIndex) {
  TEMPDIR dir;
  note = CLOSENOTE{0, 0, &dir};
  ACCOUNTS accounts(dir.Path());
  accounts.Start();
  for (uint32_t n = 1; n <= 50; ++n) accounts.Put(n, "obj" + std::to_string(n), Pattern(n, 300));
  accounts.store.closeNotifier = [](void* window, uint32_t command, uintptr_t parameter) {
    EXPECT_EQ(window, &note);
    EXPECT_EQ(command, 3333u);
    EXPECT_EQ(parameter, 9u);
    note.countWhenPosted = IndexCount(*note.dir);
    note.posted = 1;
  };
  EXPECT_EQ(accounts.store.DISKACCESS::Close(0, &note, 3333, 9), 0);
  for (int i = 0; i < 10000 && !note.posted; ++i) usleep(1000);
  ASSERT_EQ(note.posted, 1);
  EXPECT_EQ(note.countWhenPosted, 50u);
}

// A close while an asynchronous one is still serving its queue (the owner
// being destroyed, or closing again) waits for it: the first close's index is
// written whole, and its command posted once. The level's thread is held in a
// write (a full disk that the handler frees) until the second close has begun;
// a second close that stopped the first short would have begun by then.
struct HELDCLOSE {
  DISKSTORE* store = nullptr;
  int posts = 0;
} held;

TEST(DiskStore, ACloseDuringAnAsynchronousCloseWaitsForItsIndex) {
  for (const int discard : {1, 0}) {
    SCOPED_TRACE(discard ? "discarding" : "saving");
    TEMPDIR dir;
    ACCOUNTS accounts(dir.Path());
    accounts.Start();
    for (uint32_t n = 1; n <= 3; ++n) accounts.Put(n, "obj" + std::to_string(n), Pattern(n, 300));
    ASSERT_TRUE(accounts.store.WaitIdle(30000));
    held = HELDCLOSE{&accounts.store, 0};
    accounts.store.closeNotifier = [](void*, uint32_t, uintptr_t) { ++held.posts; };
    accounts.store.diskFullHandler = [](DISKACCESS*, void*, DATAOBJECT*, int) {
      // Bounded: the second close either stops the thread short (it asks the
      // thread to stop) or waits for it (it asks nothing).
      for (int i = 0; i < 2000 && !held.store->stopRequested; ++i) usleep(1000);
      return 1;
    };
    accounts.store.diskFull = 1;
    accounts.Put(4, "obj4", Pattern(4, 300));
    EXPECT_EQ(accounts.store.DISKACCESS::Close(0, &held, 3333, 0), 0);
    EXPECT_EQ(accounts.store.DISKACCESS::Close(discard, nullptr, 0, 0), 1);
    EXPECT_EQ(held.posts, 1);
    EXPECT_EQ(IndexCount(dir), 4u);
    EXPECT_EQ(accounts.Get("obj4")->IsSaved(), 1);
    accounts.store.diskFullHandler = nullptr;
  }
}

// Damaged files: each case either fails clearly or rebuilds, and the other
// objects stay.
TEST(DiskStore, DamagedIndexDefinitionAndDataFiles) {
  struct CASE {
    const char* what;
    const char* file;
    int how;  // 0 truncate to half, 1 garbage, 2 empty
  } cases[] = {{"truncated index", "WENDRAKE.IDX", 0},
               {"garbage index", "WENDRAKE.IDX", 1},
               {"empty index", "WENDRAKE.IDX", 2},
               {"truncated definition", "00000002.USR", 0},
               {"garbage definition", "00000002.USR", 1},
               {"empty definition", "00000002.USR", 2},
               {"truncated data", "00000002.USD", 0},
               {"garbage data", "00000002.USD", 1},
               {"garbage file in the directory", "0000000f.USR", 1}};
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.what);
    TEMPDIR dir;
    {
      ACCOUNTS accounts(dir.Path());
      accounts.Start();
      for (uint32_t n = 1; n <= 4; ++n)
        accounts.Put(n, "obj" + std::to_string(n), Pattern(n, 1000 * n));
    }
    std::string bytes = dir.Read(c.file);
    std::string garbage = Pattern(99, 777);
    if (c.how == 0) dir.Write(c.file, bytes.substr(0, bytes.size() / 2));
    if (c.how == 1) dir.Write(c.file, garbage);
    if (c.how == 2) dir.Write(c.file, "");
    for (int variant = 0; variant < 2; ++variant) {
      ACCOUNTS accounts(dir.Path());
      accounts.readFullDefinitions = variant;
      accounts.Start();
      for (uint32_t n : {1u, 3u, 4u})
        EXPECT_TRUE(accounts.Bytes("obj" + std::to_string(n)) == Pattern(n, 1000 * n)) << n;
      bool damagedObject = std::string(c.file).rfind("00000002", 0) == 0;
      if (!damagedObject) {
        EXPECT_TRUE(accounts.Bytes("obj2") == Pattern(2, 2000));
      } else if (accounts.Get("obj2")) {
        EXPECT_FALSE(accounts.Bytes("obj2") == Pattern(2, 2000));
      }
    }
  }
}

// Twenty thousand objects of 100 bytes to 4 MB: written, closed, reopened and
// read back byte for byte. Most are small; a few are large. Their 40,000 files
// are kept in memory where the machine allows.
TEST(DiskStore, TwentyThousandObjectsRoundTrip) {
  TEMPDIR dir(TEMPDIR::IN_MEMORY);
  auto sizeOf = [](uint32_t n) -> size_t {
    if (n % 2000 == 0) return 4u << 20;
    if (n % 97 == 0) return 64u << 10;
    return 100 + (n * 37) % 1900;
  };
  const uint32_t kCount = 20000;
  {
    ACCOUNTS accounts(dir.Path());
    accounts.Start();
    for (uint32_t n = 1; n <= kCount; ++n)
      accounts.Put(n, "object/" + std::to_string(n), Pattern(n, sizeOf(n)));
  }
  EXPECT_EQ(IndexCount(dir), kCount);
  ACCOUNTS accounts(dir.Path());
  accounts.readFullDefinitions = 0;
  EXPECT_EQ(accounts.Start(), 0);
  ASSERT_EQ(accounts.Count(), size_t(kCount));
  int wrong = 0;
  for (uint32_t n = 1; n <= kCount; ++n) {
    std::string name = "object/" + std::to_string(n);
    DATAOBJECT* item = accounts.Get(name);
    if (!item || accounts.Bytes(name) != Pattern(n, sizeOf(n))) ++wrong;
    if (item) item->DropData();
  }
  EXPECT_EQ(wrong, 0);
}

// A writer killed in the middle of its work: everything it reported complete
// is there after the restart.
TEST(DiskStore, KilledWriterLosesNothingThatWasComplete) {
  TEMPDIR dir;
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(fds[0]);
    ACCOUNTS accounts(dir.Path());
    accounts.Start();
    for (uint32_t n = 1; n <= 100000; ++n) {
      accounts.Put(n, "k" + std::to_string(n), Pattern(n, 100 + (n * 131) % 30000));
      if (n % 20 == 0 && accounts.store.WaitIdle(60000)) {
        if (write(fds[1], &n, 4) != 4) _exit(2);
      }
    }
    _exit(0);
  }
  close(fds[1]);
  uint32_t complete = 0, reported = 0;
  // Kill after a few batches were reported.
  for (int i = 0; i < 100 && complete < 400 && read(fds[0], &reported, 4) == 4; ++i)
    complete = reported;
  kill(child, SIGKILL);
  int status = 0;
  waitpid(child, &status, 0);
  while (read(fds[0], &reported, 4) == 4) complete = reported;
  close(fds[0]);
  ASSERT_GE(complete, 20u);
  EXPECT_TRUE(WIFSIGNALED(status));
  EXPECT_FALSE(dir.Exists("WENDRAKE.IDX"));

  ACCOUNTS accounts(dir.Path());
  EXPECT_LE(accounts.Start(), 0);
  int wrong = 0;
  for (uint32_t n = 1; n <= complete; ++n)
    if (accounts.Bytes("k" + std::to_string(n)) != Pattern(n, 100 + (n * 131) % 30000)) ++wrong;
  EXPECT_EQ(wrong, 0);
}

}  // namespace

namespace {

// A program that makes stored objects in the built-in system store and ends
// normally leaves nothing behind: the store goes with the platform (sanitizer
// builds report what stays as leaks and end with a failing code).
TEST(DiskStoreDeathTest, TheSystemStoreGoesAtPlatformTeardown) {
  EXPECT_EXIT(
      {
        for (int n = 0; n < 3; ++n) {
          DATAOBJECT* object = new DATAOBJECT(nullptr, ("doc" + std::to_string(n)).c_str());
          object->SetData(std::string(200, 'd'));
        }
        OBJECTNAME name(nullptr, "store", "object");
        std::exit(SystemStore()->Rows().Count() == 3 ? 0 : 2);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
