/*
 * Exercises the linked chain of objects and the iterator that walks it: order and counts after
 * linking and unlinking, fatal misuse, clearing, sorting, change counting, locking during a walk,
 * and keyed search. The tests read a chain back through Keys, which itself walks with an iterator,
 * and probe its lock through LockFreeForOthers. Objects are released by hand or through Clear(1)
 * before a default chain goes out of scope, since destroying one that still holds nodes ends the
 * process with CNT101.
 */
#include "platform/chain.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/allocato.h"
#include "platform/spsystem.h"
#include "support/abendtest.h"

namespace {

// Shared by the whole test process, so a test that compares it sets it to 0 first; earlier tests
// leave their own destructions counted.
int g_destroyed = 0;

class ITEM : public STORABLE {
  WD_CLASSINFO(ITEM, "ITEM", "ITEM")
 public:
  explicit ITEM(const char* k) {
    // The key is always eight bytes, blank padded and without a terminating zero: "a" becomes 'a'
    // and seven blanks, and longer text is cut.
    std::memset(key, ' ', sizeof key);
    std::memcpy(key, k, std::strlen(k) < sizeof key ? std::strlen(k) : sizeof key);
  }
  ~ITEM() override { ++g_destroyed; }
  std::string Key() const { return std::string(key, sizeof key); }
  int number = 0;
  char key[8];
};

// The objects of a chain in walk order, by their keys without padding.
std::string Keys(CHAIN<ITEM>& chain) {
  std::string out;
  CITERATOR<ITEM> it;
  // Walking until null makes the iterator give up the chain's lock by itself, so no End call is
  // needed here.
  for (ITEM* p = it.First(&chain); p; p = it.Next()) {
    std::string k = p->Key();
    // For "a" and seven blanks the last non-blank is at 0, so erasing starts at 1. An all-blank
    // key gives npos, which plus 1 wraps to 0 and leaves an empty string.
    k.erase(k.find_last_not_of(' ') + 1);
    out += (out.empty() ? "" : ",") + k;
  }
  return out;
}

// Tries the chain's lock from another thread; 1 when it could be had.
int LockFreeForOthers(bCHAIN& chain) {
  int got = -1;
  std::thread t([&] {
    got = chain.Mutex().Reserve(100);
    if (got) chain.Mutex().Release();
  });
  // The thread writes got by reference, so it must have finished before the value is returned.
  t.join();
  return got;
}

TEST(Chain, AppendInsertRemoveKeepOrderAndCounts) {
  CHAIN<ITEM> chain;
  auto* a = new ITEM("a");
  auto* b = new ITEM("b");
  auto* c = new ITEM("c");
  // Append hands back the node, not the object; the node then serves as the position for inserting
  // and removing.
  bSPOINTER* nb = chain.Append(b);
  chain.InsertBefore(a, nb);
  chain.InsertBefore(c, EndNode());  // before the end node: at the end
  EXPECT_EQ(Keys(chain), "a,b,c");
  EXPECT_EQ(chain.Count(), 3);
  EXPECT_EQ(b->ContainerCount(), 1);
  EXPECT_EQ(chain.FirstObject(), a);
  EXPECT_EQ(chain.LastObject(), c);

  EXPECT_EQ(chain.Remove(nb), b);
  EXPECT_EQ(b->ContainerCount(), 0);
  EXPECT_EQ(Keys(chain), "a,c");
  EXPECT_EQ(chain.RemoveLast(), c);
  EXPECT_EQ(chain.RemoveFirst(), a);
  EXPECT_EQ(chain.RemoveFirst(), nullptr);
  EXPECT_TRUE(chain.IsEmpty());
  EXPECT_EQ(chain.Count(), 0);
  // Unlinking did not destroy the objects, so the test still has to release each one.
  for (ITEM* p : {a, b, c}) p->Release();
}

TEST(Chain, NullObjectOrNoNodeAppendsNothing) {
  CHAIN<ITEM> chain;
  EXPECT_EQ(chain.Append(nullptr), EndNode());

  // A node allocator that may not grow and has nothing free.
  ALLOCATOR empty(MakeTag("SPTR"), sizeof(bSPOINTER), 4096, 1);
  empty.SetNoGrow(&empty);
  ALLOCATOR* saved = SpBlock.nodeAllocator;
  SpBlock.nodeAllocator = &empty;
  auto* a = new ITEM("a");
  bSPOINTER* got = chain.Append(a);
  bSPOINTER* got2 = chain.InsertBefore(a, EndNode());
  // The global must point back to the saved allocator before empty goes out of scope, or later
  // tests would take nodes from a destroyed object.
  SpBlock.nodeAllocator = saved;
  EXPECT_EQ(got, EndNode());
  EXPECT_EQ(got2, EndNode());
  EXPECT_EQ(chain.Count(), 0);
  // A failed append must leave the container count alone, or the object would count as held by a
  // chain that has no node for it.
  EXPECT_EQ(a->ContainerCount(), 0);
  a->Release();
}

TEST(Chain, MisuseIsFatal) {
  CHAIN<ITEM> chain;
  CHAIN<ITEM> other;
  auto* a = new ITEM("a");
  auto* b = new ITEM("b");
  bSPOINTER* na = chain.Append(a);
  // A node that is already linked may not be appended again, neither to its own chain nor to
  // another one.
  EXPECT_ABEND(chain.AppendNode(na), "OBJ104");
  EXPECT_ABEND(other.AppendNode(na), "OBJ104");

  // Create makes a node for the object without linking it, so b's container count stays 0.
  bSPOINTER* loose = bSPOINTER::Create(b);
  ASSERT_NE(loose, nullptr);
  EXPECT_ABEND(chain.Remove(loose, 0), "OBJ103");
  EXPECT_ABEND(chain.InsertBefore(b, loose), "OBJ104");
  // This chain is empty, and the same unlinked node is reported as CNT103 here, against OBJ103 on
  // the chain that holds one node.
  EXPECT_ABEND(other.Remove(loose, 0), "CNT103");
  loose->Free();

  // The failed calls left the lock free and the chain intact.
  EXPECT_EQ(LockFreeForOthers(chain), 1);
  EXPECT_EQ(chain.Count(), 1);
  EXPECT_EQ(b->ContainerCount(), 0);
  chain.Clear(1);
  b->Release();
}

TEST(Chain, ContainerCountsAcrossTwoChainsAndClearWithRelease) {
  g_destroyed = 0;
  CHAIN<ITEM> first;
  CHAIN<ITEM> second;
  auto* shared = new ITEM("s");
  auto* own = new ITEM("o");
  first.Append(shared);
  first.Append(own);
  second.Append(shared);
  EXPECT_EQ(shared->ContainerCount(), 2);

  // The counter is global, so only its growth across the Clear is compared.
  int64_t spared = SpClearSpared.load();
  // Clear(1) lowers each container count and releases objects that reach 0: own goes from 1 to 0
  // and is destroyed, shared goes from 2 to 1 and is spared.
  first.Clear(1);
  // The object only this chain held is gone; the shared one lives on.
  EXPECT_EQ(g_destroyed, 1);
  EXPECT_EQ(shared->ContainerCount(), 1);
  EXPECT_EQ(SpClearSpared.load(), spared + 1);
  EXPECT_EQ(first.Count(), 0);
  EXPECT_TRUE(first.IsEmpty());
  EXPECT_EQ(Keys(second), "s");

  second.Clear(1);
  EXPECT_EQ(g_destroyed, 2);
}

TEST(Chain, ClearWithoutReleaseKeepsObjects) {
  g_destroyed = 0;
  CHAIN<ITEM> chain;
  auto* a = new ITEM("a");
  chain.Append(a);
  chain.Clear(0);
  EXPECT_EQ(g_destroyed, 0);
  EXPECT_EQ(a->ContainerCount(), 0);
  a->Release();
  EXPECT_EQ(g_destroyed, 1);
}

class CLEARCHECK : public STORABLE {
  WD_CLASSINFO(CLEARCHECK, "CLEARCHECK", "CLCK")
 public:
  explicit CLEARCHECK(CHAIN<CLEARCHECK>* c) : chain(c) {}
  // An object that takes itself out of its chain on destruction, unless the
  // chain is being cleared.
  ~CLEARCHECK() override {
    sawClearing = chain->IsClearing();
    // During a clear the chain is already taking its nodes off, so the destructor leaves the links
    // alone.
    if (!chain->IsClearing()) {
      CITERATOR<CLEARCHECK> it;
      for (CLEARCHECK* p = it.First(chain); p; p = it.Next())
        if (p == this) {
          it.RemoveCurrent();
          // RemoveCurrent moves on to the next node with the lock still held; leaving the loop
          // without End would destroy the iterator holding it, which is fatal.
          it.End();
          break;
        }
    }
  }
  CHAIN<CLEARCHECK>* chain;
  // Starts at -1 so that a destructor that never ran can be told from one that saw 0.
  static inline int sawClearing = -1;
};

TEST(Chain, OwningChainReleasesItsObjectsOnDestruction) {
  CLEARCHECK::sawClearing = -1;
  {
    CHAIN<CLEARCHECK> chain(1, 1);
    chain.Append(new CLEARCHECK(&chain));
  }
  EXPECT_EQ(CLEARCHECK::sawClearing, 1);
}

TEST(Chain, DestroyingChainThatHoldsNodesIsFatal) {
  // The statement runs in a child process, which must exit with code 1 and print CNT101 when the
  // chain goes with one node still linked.
  EXPECT_EXIT(
      {
        auto* chain = new CHAIN<ITEM>;
        chain->Append(new ITEM("a"));
        chain->Release();
      },
      ::testing::ExitedWithCode(1), "CNT101");
}

int CompareByNumber(const void* x, const void* y) {
  // The sort passes pointers to node pointers, hence the extra dereference before the object is
  // reached.
  const ITEM* a = (*static_cast<bSPOINTER* const*>(x))->As<ITEM>();
  const ITEM* b = (*static_cast<bSPOINTER* const*>(y))->As<ITEM>();
  return a->number - b->number;
}

TEST(Chain, SortRelinksInComparisonOrder) {
  CHAIN<ITEM> chain;
  EXPECT_EQ(chain.Sort(&CompareByNumber), 1);
  const char* keys[] = {"d", "b", "e", "a", "c"};
  int numbers[] = {4, 2, 5, 1, 3};
  for (int i = 0; i < 5; ++i) {
    auto* p = new ITEM(keys[i]);
    p->number = numbers[i];
    chain.Append(p);
  }
  EXPECT_EQ(chain.Sort(&CompareByNumber), 1);
  EXPECT_EQ(Keys(chain), "a,b,c,d,e");
  // Backward links agree with the forward order.
  std::string back;
  // The backward walk stops on reaching First() instead of following that node's prev, so it does
  // not depend on what lies before the first node.
  for (bSPOINTER* p = chain.Last(); p != EndNode(); p = p == chain.First() ? EndNode() : p->prev)
    back += p->As<ITEM>()->key[0];
  EXPECT_EQ(back, "edcba");
  chain.Clear(1);
}

// Every relinking counts as a change, whichever way it came; walks and failed
// requests do not.
TEST(Chain, EveryRelinkingCountsAsAChange) {
  CHAIN<ITEM> chain;
  struct STEP {
    const char* what;
    std::function<void()> run;
    uint32_t counted;
  };
  // The steps share one chain and build on each other: after three additions it holds b, a, k; the
  // two removals take b and a; the sort step adds c to k, counting one for the append and one for
  // the sort, even though both numbers are 0.
  const STEP steps[] = {
      {"append", [&] { chain.Append(new ITEM("a")); }, 1},
      {"append nothing", [&] { chain.Append(nullptr); }, 0},
      {"insert before", [&] { chain.InsertBefore(new ITEM("b"), chain.First()); }, 1},
      {"append a node", [&] { chain.AppendNode(bSPOINTER::Create(new ITEM("k"))); }, 1},
      {"walk", [&] { Keys(chain); }, 0},
      {"remove", [&] { chain.RemoveFirst()->Release(); }, 1},
      {"remove from an iterator",
       [&] {
         CITERATOR<ITEM> it;
         it.First(&chain);
         it.RemoveCurrent()->Release();
         // The walk still stands on k with the lock held after a is removed, so it has to be
         // ended.
         it.End();
       },
       1},
      {"sort", [&] { chain.Append(new ITEM("c")); chain.Sort(&CompareByNumber); }, 2},
      {"clear", [&] { chain.Clear(1); }, 1},
      {"clear an empty chain", [&] { chain.Clear(1); }, 0},
  };
  for (const STEP& step : steps) {
    SCOPED_TRACE(step.what);
    // The counter is unsigned, so the difference stays right even if it wraps.
    const uint32_t before = chain.Changes();
    step.run();
    EXPECT_EQ(chain.Changes() - before, step.counted);
  }
}

// ---- iterators -------------------------------------------------------------

class WalkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* k : {"1", "2", "3", "4", "5"}) chain.Append(new ITEM(k));
  }
  void TearDown() override { chain.Clear(1); }
  CHAIN<ITEM> chain;
};

TEST_F(WalkTest, LockIsHeldForTheWalkAndReleasedAtTheEnd) {
  CITERATOR<ITEM> it;
  int seen = 0;
  for (ITEM* p = it.First(&chain); p; p = it.Next()) {
    ++seen;
    EXPECT_TRUE(it.HoldsLock());
    if (seen == 3) {
      EXPECT_EQ(LockFreeForOthers(chain), 0);
    }
  }
  EXPECT_EQ(seen, 5);
  EXPECT_FALSE(it.HoldsLock());
  EXPECT_EQ(LockFreeForOthers(chain), 1);
}

TEST_F(WalkTest, EndingEarlyReleasesAndKeepLockHoldsOn) {
  CITERATOR<ITEM> it;
  it.First(&chain);
  EXPECT_EQ(it.End(), EndNode());
  EXPECT_EQ(LockFreeForOthers(chain), 1);

  CITERATOR<ITEM> keeper(1);
  for (ITEM* p = keeper.First(&chain); p; p = keeper.Next()) {
  }
  EXPECT_TRUE(keeper.HoldsLock());
  EXPECT_EQ(LockFreeForOthers(chain), 0);
  // Keeping is switched off before End so that the lock is really given up; the iterator may not
  // be destroyed while holding it.
  keeper.SetKeepLock(0);
  keeper.End();
  EXPECT_EQ(LockFreeForOthers(chain), 1);
}

TEST_F(WalkTest, RemovingThroughTheIteratorContinuesWithTheNextNode) {
  CITERATOR<ITEM> it;
  std::vector<std::string> visited;
  ITEM* p = it.First(&chain);
  // The bound of 20 ends the loop if the iterator ever fails to advance, so the test fails instead
  // of hanging.
  int steps = 0;
  while (p && steps++ < 20) {
    visited.push_back(p->Key().substr(0, 1));
    int n = p->key[0] - '0';
    if (n % 2 == 1) {
      it.RemoveCurrent()->Release();
      // Removal has already moved the iterator on, so Object() is read; Next() would skip a node.
      // Removing 1 leaves it on 2, Next goes to 3, and so on to 5.
      p = it.Object();
    } else {
      p = it.Next();
    }
  }
  EXPECT_EQ(visited, (std::vector<std::string>{"1", "2", "3", "4", "5"}));
  // Removing the last node ended the walk and gave up the lock.
  EXPECT_FALSE(it.HoldsLock());
  EXPECT_EQ(LockFreeForOthers(chain), 1);
  EXPECT_EQ(Keys(chain), "2,4");
  EXPECT_EQ(chain.Count(), 2);
}

TEST_F(WalkTest, StartAtWalksWithoutLocking) {
  CITERATOR<ITEM> it;
  bSPOINTER* third = chain.First()->next->next;
  EXPECT_EQ(it.StartAt(&chain, third)->key[0], '3');
  EXPECT_EQ(it.Next()->key[0], '4');
  EXPECT_FALSE(it.HoldsLock());
  // Given the end node as its start, the walk begins at the first object.
  EXPECT_EQ(it.StartAt(&chain, EndNode())->key[0], '1');
  it.End();
}

TEST(ChainWalk, EmptyChainWalkTakesNoLock) {
  CHAIN<ITEM> chain;
  CITERATOR<ITEM> it;
  EXPECT_EQ(it.First(&chain), nullptr);
  EXPECT_EQ(it.Current(), EndNode());
  EXPECT_FALSE(it.HoldsLock());
  EXPECT_EQ(chain.Mutex().Depth(), 0);
  // Stepping or removing at the end node is harmless and gives null.
  EXPECT_EQ(it.Next(), nullptr);
  EXPECT_EQ(it.RemoveCurrent(), nullptr);
}

TEST(ChainWalk, UnlockedWalkNeedsAChainWithoutMutex) {
  CHAIN<ITEM> locked;
  CITERATOR<ITEM> it;
  EXPECT_ABEND(it.FirstUnlocked(&locked), "SEM103");

  // The argument 0 makes a chain without a mutex, the only kind FirstUnlocked accepts here.
  CHAIN<ITEM> plain(0);
  plain.Append(new ITEM("x"));
  EXPECT_EQ(it.FirstUnlocked(&plain)->key[0], 'x');
  EXPECT_FALSE(it.HoldsLock());
  EXPECT_EQ(it.Next(), nullptr);
  plain.Clear(1);
}

TEST(ChainWalk, IteratorDestroyedHoldingTheLockIsFatal) {
  // The inner scope destroys the iterator before the chain, so the process ends with SEM107 and
  // never reaches the chain's own check for remaining nodes.
  EXPECT_EXIT(
      {
        CHAIN<ITEM> chain;
        chain.Append(new ITEM("a"));
        {
          CITERATOR<ITEM> it;
          it.First(&chain);
        }
      },
      ::testing::ExitedWithCode(1), "SEM107");
}

TEST(ChainWalk, KeyedSearchAndInsertOverFixedKeys) {
  CHAIN<ITEM> chain;
  CITERATOR<ITEM> it;
  // The blank pad character matches the padding done by ITEM's constructor, so a short search key
  // such as "bz" compares over all eight bytes.
  it.SetKey(WD_KEY_POSITION(ITEM, key), 0, 8, ' ');
  it.First(&chain);  // binds the empty chain
  for (const char* k : {"delta", "alpha", "charlie", "bravo", "echo"}) it.InsertKeyed(new ITEM(k));
  EXPECT_EQ(Keys(chain), "alpha,bravo,charlie,delta,echo");

  struct Case {
    const char* key;
    // These say whether the search may stop at an equal or at a greater key. With stopEqual 0,
    // "charlie" is passed over and delta is reached, which counts as not found.
    int stopEqual, stopGreater;
    const char* reached;  // null: the end node
    int found;
  } cases[] = {
      {"charlie", 1, 1, "charlie", 1}, {"bz", 1, 1, "charlie", 0},  {"zulu", 1, 1, nullptr, 0},
      {"charlie", 0, 1, "delta", 0},   {"charlie", 1, 0, "charlie", 1},
      {"charlieXYZ", 1, 1, "delta", 0},  // cut to 8: "charlieX" lies after "charlie "
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    ITEM* got = it.FindKey(c.key, 0, c.stopEqual, c.stopGreater);
    if (c.reached) {
      ASSERT_NE(got, nullptr);
      std::string k = got->Key();
      EXPECT_EQ(k.substr(0, k.find_last_not_of(' ') + 1), c.reached);
    } else {
      EXPECT_EQ(got, nullptr);
    }
    EXPECT_EQ(it.Found(), c.found);
  }
  EXPECT_FALSE(it.HoldsLock());
  chain.Clear(1);
}

TEST(ChainWalk, KeyedSearchOnEmptyChainGivesEndNode) {
  CHAIN<ITEM> chain;
  CITERATOR<ITEM> it;
  it.SetKey(WD_KEY_POSITION(ITEM, key), 0, 8);
  it.First(&chain);
  EXPECT_EQ(it.FindKey("a", 0), nullptr);
  EXPECT_EQ(it.Found(), 0);
}

}  // namespace
