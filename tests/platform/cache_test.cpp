#include "platform/cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "platform/dataobj.h"
#include "tests/support/abendtest.h"

namespace {

// A level below that records what it receives and holds it like a level does.
class RECORDINGSTORE : public OBJECTSTORE {
 public:
  RECORDINGSTORE() : OBJECTSTORE(1) {}
  int Add(DATAOBJECT* object, int, int) override {
    if (refuse) return 0;
    received.push_back(object->Name());
    object->AddRef();
    Link(object, nullptr);
    return 1;
  }
  int Accept(DATAOBJECT*, int32_t, int, int32_t*) override { return refuse ? 0 : 1; }
  int refuse = 0;
  std::vector<std::string> received;
};

struct CacheFixture : ::testing::Test {
  IDCONTROL* ids = new IDCONTROL(0, 1);
  DATASTORE* store = new DATASTORE(1, "o", "cache", nullptr, nullptr, 0, ids);
  void TearDown() override {
    store->Release();
    ids->Release();
  }
  DATAOBJECT* Make(const char* name, size_t size) {
    DATAOBJECT* object = new (store) DATAOBJECT(store, name);
    object->SetData(std::string(size, 'x'));
    return object;
  }
  // Lets the recording level's objects go.
  void Drain(RECORDINGSTORE& below) {
    for (const std::string& name : below.received) {
      DATAOBJECT* object = store->FindObject(name);
      if (object && below.Holds(object)) below.Remove(object, 1);
    }
  }
};

using CacheTest = CacheFixture;

TEST_F(CacheTest, AcceptIsDecidedByThresholdElseByLimit) {
  struct Case {
    int32_t limit, threshold;
    size_t size;
    int accepted;
  } cases[] = {
      {1000, 100000, 50000, 1},  // the threshold decides, not the limit
      {1000, 100, 500, 0},       // larger than the threshold
      {1000, 0, 1001, 0},        // no threshold: larger than the limit
      {1000, 0, 1000, 1},
      {0, 0, 1000000, 1},        // no limit at all
  };
  for (const Case& c : cases) {
    CACHE cache(c.limit, c.threshold, 0);
    cache.Open();
    DATAOBJECT* object = Make("sized", c.size);
    int32_t size = 0;
    EXPECT_EQ(cache.Accept(object, 0, 0, &size), c.accepted) << c.limit << "/" << c.threshold;
    EXPECT_EQ(size, int32_t(c.size));
    store->RemoveObject(object, 1);
  }
  CACHE closed(0, 0, 0);
  DATAOBJECT* object = Make("x", 1);
  EXPECT_EQ(closed.Accept(object), 0);  // not open
  EXPECT_EQ(closed.Add(object), 0);
}

TEST_F(CacheTest, LeastRecentlyUsedObjectsMoveDownInOrderUnderTheLimit) {
  RECORDINGSTORE below;
  below.Open();
  CACHE cache(300, 0, 0);
  cache.Open();
  cache.SetLower(&below);
  DATAOBJECT* a = Make("a", 100);
  DATAOBJECT* b = Make("b", 100);
  DATAOBJECT* c = Make("c", 100);
  ASSERT_EQ(cache.Add(a), 1);
  ASSERT_EQ(cache.Add(b), 1);
  ASSERT_EQ(cache.Add(c), 1);
  EXPECT_EQ(cache.Total(), 300u);
  EXPECT_TRUE(below.received.empty());
  cache.Touch(a);  // a is now the most recent: b is the oldest
  ASSERT_EQ(cache.Add(Make("d", 100)), 1);
  ASSERT_EQ(cache.Add(Make("e", 150)), 1);
  EXPECT_EQ(below.received, (std::vector<std::string>{"b", "c", "a"}));
  EXPECT_EQ(cache.Total(), 250u);
  EXPECT_EQ(b->memoryLevel, nullptr);
  EXPECT_EQ(b->diskLevel, &below);
  EXPECT_EQ(b->RefCount(), 1);  // only the level below holds it now
  cache.SetLimits(100, 0);
  EXPECT_EQ(below.received.back(), "d");
  EXPECT_EQ(cache.Count(), 1);
  Drain(below);
  cache.Remove(store->FindObject("e"), 1);
}

TEST_F(CacheTest, WithoutALevelBelowEvictedObjectsAreFreed) {
  CACHE cache(150, 0, 0);
  cache.Open();
  ASSERT_EQ(cache.Add(Make("old", 100)), 1);
  ASSERT_EQ(cache.Add(Make("new", 100)), 1);
  EXPECT_EQ(cache.Count(), 1);
  EXPECT_EQ(store->FindObject("old"), nullptr);  // freed and gone from the store
  EXPECT_NE(store->FindObject("new"), nullptr);
  cache.Remove(store->FindObject("new"), 1);
}

TEST_F(CacheTest, ALimitBelowEveryObjectKeepsExactlyOne) {
  CACHE cache(10, 1000, 0);
  cache.Open();
  for (const char* name : {"p", "q", "r"}) ASSERT_EQ(cache.Add(Make(name, 100)), 1);
  EXPECT_EQ(cache.Count(), 1);
  EXPECT_EQ(cache.Chain().FirstObject()->Name(), "r");
  cache.Remove(cache.Chain().FirstObject(), 1);
}

TEST_F(CacheTest, EvictStopsAtAnObjectTheDiskStoreIsStillWorkingOn) {
  for (int which = 0; which < 3; ++which) {
    CACHE cache(150, 0, 0);
    cache.Open();
    DATAOBJECT* busy = Make("busy", 100);
    ASSERT_EQ(cache.Add(busy), 1);
    int32_t* marks[] = {&busy->disk.queuedWrite, &busy->disk.pendingReads, &busy->disk.beingRemoved};
    *marks[which] = 1;
    ASSERT_EQ(cache.Add(Make("later", 100)), 1);
    EXPECT_EQ(cache.Count(), 2) << which;
    EXPECT_EQ(cache.Total(), 200u);
    *marks[which] = 0;
    cache.Evict();
    EXPECT_EQ(cache.Count(), 1);
    cache.Remove(cache.Chain().FirstObject(), 1);
  }
}

TEST_F(CacheTest, AddAtTheLeastRecentEndDoesNotEvict) {
  CACHE cache(150, 0, 0);
  cache.Open();
  ASSERT_EQ(cache.Add(Make("one", 100), 1), 1);
  ASSERT_EQ(cache.Add(Make("two", 100), 1), 1);
  EXPECT_EQ(cache.Count(), 2);
  EXPECT_EQ(cache.Chain().LastObject()->Name(), "two");
  cache.Evict();
  EXPECT_EQ(cache.Count(), 1);
  EXPECT_EQ(cache.Chain().FirstObject()->Name(), "one");
  cache.Remove(cache.Chain().FirstObject(), 1);
}

TEST_F(CacheTest, RemoveWithAndWithoutRelease) {
  CACHE cache(0, 0, 0);
  cache.Open();
  DATAOBJECT* kept = Make("kept", 10);
  kept->AddRef();  // the caller's own reference
  ASSERT_EQ(cache.Add(kept), 1);
  EXPECT_EQ(kept->RefCount(), 2);
  cache.Remove(kept, 0);
  EXPECT_EQ(kept->memoryLevel, nullptr);
  EXPECT_EQ(kept->RefCount(), 1);
  EXPECT_EQ(cache.Total(), 0u);
  kept->Release();  // the last reference: destroyed and out of the store
  EXPECT_EQ(store->FindObject("kept"), nullptr);

  // Without release, the level's reference goes through a real release: an object
  // nobody else holds is destroyed rather than stranded at count 0.
  DATAOBJECT* alone = Make("alone", 10);
  ASSERT_EQ(cache.Add(alone), 1);
  cache.Remove(alone, 0);
  EXPECT_EQ(store->FindObject("alone"), nullptr);

  // With release, through the delete hook when one is set.
  static std::vector<DATAOBJECT*> hooked;
  hooked.clear();  // a repeated run starts afresh
  cache.deleteHook = [](DATAOBJECT* object) { hooked.push_back(object); };
  DATAOBJECT* viaHook = Make("hook", 10);
  ASSERT_EQ(cache.Add(viaHook), 1);
  cache.Remove(viaHook, 1);
  ASSERT_EQ(hooked.size(), 1u);
  EXPECT_EQ(hooked[0], viaHook);
  viaHook->Release();
}

TEST_F(CacheTest, RemovingAStoredObjectTakesItOutOfItsLevels) {
  CACHE cache(0, 0, 0);
  cache.Open();
  DATAOBJECT* object = Make("stored", 40);
  ASSERT_EQ(cache.Add(object), 1);
  store->RemoveObject(object, 1);
  EXPECT_EQ(cache.Count(), 0);
  EXPECT_EQ(cache.Total(), 0u);
  EXPECT_EQ(store->FindObject("stored"), nullptr);
}

TEST_F(CacheTest, AddingAnObjectTwiceIsFatal) {
  CACHE cache(0, 0, 0);
  cache.Open();
  DATAOBJECT* object = Make("twice", 10);
  ASSERT_EQ(cache.Add(object), 1);
  EXPECT_ABEND(cache.Add(object), "OBJ103");
  EXPECT_EQ(cache.Count(), 1);
  cache.Remove(object, 1);
}

TEST_F(CacheTest, CloseDetachesTheLevelsAndRefusesWork) {
  RECORDINGSTORE below;
  below.Open();
  CACHE cache(0, 0, 0);
  cache.Open();
  cache.SetLower(&below);
  EXPECT_EQ(below.upper, &cache);
  EXPECT_EQ(cache.Close(), 1);
  EXPECT_EQ(cache.lower, nullptr);
  EXPECT_EQ(below.upper, nullptr);
  DATAOBJECT* object = Make("late", 10);
  EXPECT_EQ(cache.Add(object), 0);
  EXPECT_EQ(cache.Open(), 1);
  EXPECT_EQ(cache.Add(object), 1);
  cache.Remove(object, 1);
}

TEST_F(CacheTest, KeepOnReleaseKeepsADiskObjectWithoutItsBytes) {
  RECORDINGSTORE disk;
  disk.Open();
  DATAOBJECT* object = Make("ondisk", 64);
  ASSERT_EQ(disk.Add(object, 0, 0), 1);
  object->SetDataState(1, 0);  // written to disk, still in memory
  object->AddRef();            // a reader's reference: no keeping while it is there
  object->Release();
  EXPECT_EQ(object->IsExternal(), 0);
  object->Release();  // the last counted reference: the disk level keeps the object
  EXPECT_EQ(object->RefCount(), 0);
  EXPECT_EQ(store->FindObject("ondisk"), object);
  EXPECT_EQ(object->IsExternal(), 1);
  EXPECT_EQ(object->DataLength(), 64u);  // the byte count stays
  // Not saved: no keeping, a plain release.
  DATAOBJECT* unsaved = Make("unsaved", 8);
  unsaved->AddRef();
  EXPECT_EQ(KeepOnRelease(unsaved, 0), 0);
  unsaved->Release();
  EXPECT_EQ(store->FindObject("unsaved"), nullptr);
  disk.Detach(object);
}

// Readers of a disk-held object on several threads, each finding it as a
// lookup does (its reference taken under the store mutex, its bytes brought
// back when the last release let them go) and giving it back when done. A
// release keeps the object without its bytes only when its reference is the
// last: never while a reader that found the bytes still reads them, and every
// reference given back counts, so the object is neither dropped nor left
// with a reference of nobody's.
TEST_F(CacheTest, AReleaseNeverLetsGoOfBytesAReaderHasJustFound) {
  RECORDINGSTORE disk;
  disk.Open();
  const std::string bytes(4096, 'x');
  DATAOBJECT* object = Make("shared", bytes.size());
  ASSERT_EQ(disk.Add(object, 0, 0), 1);
  object->SetDataState(1, 0);
  object->Release();  // the first reader's: kept on disk
  ASSERT_EQ(object->IsExternal(), 1);
  constexpr int kReaders = 3;
  constexpr int kReads = 4000;
  std::atomic<int> shortReads{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < kReaders; ++r) {
    readers.emplace_back([&] {
      for (int n = 0; n < kReads; ++n) {
        {
          MSEMLOCK lock(store->Mutex());
          object->AddRef();
          if (object->IsExternal()) {
            // Read back from the disk, as the level does.
            object->SetData(bytes);
            object->SetDataState(1, 0);
          }
        }
        if (object->Data() != bytes) shortReads.fetch_add(1);
        object->Release();
      }
    });
  }
  for (std::thread& reader : readers) reader.join();
  EXPECT_EQ(shortReads.load(), 0);
  EXPECT_EQ(object->RefCount(), 0);
  EXPECT_EQ(store->FindObject("shared"), object);
  EXPECT_EQ(object->IsExternal(), 1);
  disk.Detach(object);
}

}  // namespace
