/*
 * Checks how MEMCACHE orders objects by use, evicts the oldest when over its limit, and empties
 * itself on Close. The fixture makes objects in one DATASTORE, tests add them to a cache, and
 * LOWERLEVEL acts as the next level and logs the names that reach it, so eviction order can be
 * compared. The caches are locals of the test bodies and end before TearDown releases the store,
 * so tests empty them first.
 */
#include "platform/memcache.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/dataobj.h"

namespace {

class LOWERLEVEL : public OBJECTSTORE {
 public:
  LOWERLEVEL() : OBJECTSTORE(1) {}
  // Answering 1 means this level now has its own reference and link to the object, which
  // ReleaseAll gives up through Remove; 0 leaves the object untouched.
  int Add(DATAOBJECT* object, int, int) override {
    if (refuse) return 0;
    received.push_back(object->Name());
    object->AddRef();
    Link(object, nullptr);
    held.push_back(object);
    return 1;
  }
  void ReleaseAll() {
    for (DATAOBJECT* object : held) Remove(object, 1);
    held.clear();
  }
  int refuse = 0;
  std::vector<std::string> received;
  std::vector<DATAOBJECT*> held;
};

struct MemCacheTest : ::testing::Test {
  IDCONTROL* ids = new IDCONTROL(0, 1);
  DATASTORE* store = new DATASTORE(1, "o", "mem", nullptr, nullptr, 0, ids);
  void TearDown() override {
    store->Release();
    ids->Release();
  }
  DATAOBJECT* Make(const char* name, size_t size, int ready = 1) {
    DATAOBJECT* object = new (store) DATAOBJECT(store, name);
    object->SetData(std::string(size, 'm'));
    // Both flags go together: with ready 0, Close(0) frees the object instead of passing it down.
    object->prepared = ready;
    object->storable = ready;
    return object;
  }
};

TEST_F(MemCacheTest, LimitZeroKeepsOnlyTheMostRecentObjectUntilLimitsAreSet) {
  // With the 8-byte limit only a threshold lets larger objects in at all.
  MEMCACHE cache(0, 1000);
  EXPECT_EQ(cache.sizeLimit, 8);
  EXPECT_EQ(cache.level, 0);
  cache.Open();
  for (const char* name : {"a", "b", "c"}) ASSERT_EQ(cache.Add(Make(name, 50)), 1);
  // One 50-byte object already exceeds the limit of 8, so b pushes out a, and c pushes out b.
  EXPECT_EQ(cache.Count(), 1);
  EXPECT_EQ(cache.Chain().FirstObject()->Name(), "c");
  cache.SetLimits(1000, 1000);
  for (const char* name : {"d", "e"}) ASSERT_EQ(cache.Add(Make(name, 50)), 1);
  EXPECT_EQ(cache.Count(), 3);
  cache.Close(1);
  for (int32_t left = cache.Count(); left > 0; --left) cache.Remove(cache.Chain().LastObject(), 1);
}

TEST_F(MemCacheTest, UseMakesAnObjectTheMostRecentSoOthersAreEvictedFirst) {
  LOWERLEVEL disk;
  disk.Open();
  MEMCACHE cache(300, 0);
  cache.Open();
  cache.SetLower(&disk);
  DATAOBJECT* first = Make("first", 100);
  ASSERT_EQ(cache.Add(first), 1);
  ASSERT_EQ(cache.Add(Make("second", 100)), 1);
  ASSERT_EQ(cache.Add(Make("third", 100)), 1);
  // After three adds the chain runs third, second, first; Use makes it first, third, second. A
  // fourth object would make 400 bytes against a limit of 300, so second, now the tail, goes down.
  EXPECT_EQ(cache.Use(first), 1);
  EXPECT_EQ(cache.Chain().FirstObject(), first);
  ASSERT_EQ(cache.Add(Make("fourth", 100)), 1);
  EXPECT_EQ(disk.received, (std::vector<std::string>{"second"}));
  EXPECT_EQ(first->memoryLevel, &cache);
  // Using an object the level does not hold changes nothing.
  DATAOBJECT* outside = Make("outside", 10);
  EXPECT_EQ(cache.Use(outside), 1);
  EXPECT_EQ(cache.Count(), 3);
  cache.Close(1);
  for (int32_t left = cache.Count(); left > 0; --left) cache.Remove(cache.Chain().LastObject(), 1);
  disk.ReleaseAll();
}

TEST_F(MemCacheTest, CloseMovesReadyObjectsDownAndFreesTheRest) {
  LOWERLEVEL disk;
  disk.Open();
  MEMCACHE cache(0, 0);
  cache.Open();
  cache.SetLimits(100000, 0);
  cache.SetLower(&disk);
  ASSERT_EQ(cache.Add(Make("ready1", 10)), 1);
  ASSERT_EQ(cache.Add(Make("unprepared", 10, 0)), 1);
  ASSERT_EQ(cache.Add(Make("ready2", 10)), 1);
  EXPECT_EQ(cache.Close(0), 1);
  // From the least-recent end.
  EXPECT_EQ(disk.received, (std::vector<std::string>{"ready1", "ready2"}));
  EXPECT_EQ(cache.Count(), 0);
  // Looking up the name shows whether the object still exists; ready1 does, because the lower
  // level took a reference to it.
  EXPECT_EQ(store->FindObject("unprepared"), nullptr);
  EXPECT_NE(store->FindObject("ready1"), nullptr);
  EXPECT_EQ(cache.Close(0), 1);  // a second close does nothing
  EXPECT_EQ(cache.Add(Make("late", 10)), 0);
  disk.ReleaseAll();
}

TEST_F(MemCacheTest, CloseFreesWhatTheLevelBelowRefuses) {
  LOWERLEVEL disk;
  disk.Open();
  disk.refuse = 1;
  MEMCACHE cache(100000, 0);
  cache.Open();
  cache.SetLower(&disk);
  ASSERT_EQ(cache.Add(Make("refused", 10)), 1);
  cache.Close(0);
  EXPECT_EQ(store->FindObject("refused"), nullptr);
}

}  // namespace
