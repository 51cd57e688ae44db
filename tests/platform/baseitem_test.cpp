/*
 * Checks how reference-counted objects live and die: when the last release destroys one, which
 * release route fits which way of allocation, and which misuse ends in an abend code. The small
 * classes below add to g_destroyed in their destructors, so a test that reads the counter sets it
 * to zero first. Misuse that the test outlives goes through EXPECT_ABEND and the object is used
 * again afterwards; misuse that ends the process runs in an EXPECT_EXIT child.
 */
#include "platform/baseitem.h"

#include <gtest/gtest.h>

#include <cstring>

#include "platform/allocato.h"
#include "platform/spsystem.h"
#include "support/abendtest.h"

namespace {

int g_destroyed = 0;

class PLAINITEM : public virtual BASEITEM {
  WD_CLASSINFO(PLAINITEM, "PLAINITEM", "TWSL")
 public:
  ~PLAINITEM() override { ++g_destroyed; }
  int payload[4] = {};
};

class HELD : public STORABLE {
  WD_CLASSINFO(HELD, "HELD", "HELD")
};

class ENTRYITEM : public BLOCKED {
  WD_CLASSINFO(ENTRYITEM, "ENTRYITEM", "ENTI")
 public:
  ~ENTRYITEM() override { ++g_destroyed; }
};

struct OUTER : public virtual BASEITEM {
  WD_CLASSINFO(OUTER, "OUTER", "OUTR")
 public:
  // Lives inside OUTER's storage and has no allocation of its own, which is why counting a
  // reference on it abends with MEM102.
  PLAINITEM member;
};

TEST(BaseItem, ReleaseOfFreshObjectDestroysIt) {
  g_destroyed = 0;
  auto* item = new PLAINITEM;
  EXPECT_EQ(item->RefCount(), 0);
  item->Release();
  EXPECT_EQ(g_destroyed, 1);
}

// Two references need two releases: the count goes 2, 1, 0, and the destructor runs at 0.
TEST(BaseItem, LastReleaseDestroys) {
  g_destroyed = 0;
  auto* item = new PLAINITEM;
  item->AddRef();
  item->AddRef();
  item->Release();
  EXPECT_EQ(g_destroyed, 0);
  item->Release();
  EXPECT_EQ(g_destroyed, 1);
}

// Found through a chain that counts no reference (under the chain's lock), an
// object is held only while someone else still holds it: once its last release
// came it is being destroyed, and its destructor may still be waiting for that
// lock, so no reference is given.
class DYINGITEM : public virtual BASEITEM {
  WD_CLASSINFO(DYINGITEM, "DYINGITEM", "DYIN")
 public:
  ~DYINGITEM() override {
    ++g_destroyed;
    takenWhileDestroyed = AddRefIfLive();
  }
  // Static, so the answer outlives the object. It starts at -1 to tell a destructor that never ran
  // from a refused reference, which is 0.
  static int takenWhileDestroyed;
};
int DYINGITEM::takenWhileDestroyed = -1;

TEST(BaseItem, AReferenceIsTakenOnlyWhileTheObjectIsHeld) {
  g_destroyed = 0;
  auto* item = new DYINGITEM;
  EXPECT_EQ(item->AddRefIfLive(), 0);  // nobody holds a fresh object
  EXPECT_EQ(item->RefCount(), 0);
  item->AddRef();
  ASSERT_EQ(item->AddRefIfLive(), 1);
  EXPECT_EQ(item->RefCount(), 2);
  item->Release();
  EXPECT_EQ(g_destroyed, 0);
  item->Release();
  EXPECT_EQ(g_destroyed, 1);
  EXPECT_EQ(DYINGITEM::takenWhileDestroyed, 0);
}

TEST(BaseItem, ClassInformation) {
  auto* item = new PLAINITEM;
  EXPECT_STREQ(item->ClassName(), "PLAINITEM");
  uint32_t tag = item->ClassTag();
  EXPECT_EQ(std::memcmp(&tag, "TWSL", 4), 0);
  EXPECT_EQ(item->ObjectSize(), sizeof(PLAINITEM));
  BASEITEM* base = item;
  // With a virtual base the BASEITEM part need not sit at the object's first byte, so the start
  // has to be asked for.
  EXPECT_EQ(base->ObjectStart(), static_cast<void*>(item));
  item->Release();
}

TEST(BaseItem, AddRefOnMemberAbends) {
  auto* outer = new OUTER;
  EXPECT_ABEND(outer->member.AddRef(), "MEM102");
  outer->Release();
}

TEST(BaseItem, ReleaseToAllocatorOfPoolObjectAbends) {
  auto* item = new PLAINITEM;
  ALLOCATOR* alloc = SpBlock.nodeAllocator;
  EXPECT_ABEND(item->ReleaseToAllocator(alloc), "DEL102");
  item->Release();
}

TEST(BaseItem, BlockedObjectsGoBackToTheirAllocator) {
  g_destroyed = 0;
  auto* alloc = new ALLOCATOR(MakeTag("TEST"), sizeof(ENTRYITEM), 4096, 1);
  // The test's own reference, dropped in the last line, so the allocator is still held when the
  // item goes back.
  alloc->AddRef();
  auto* item = new (alloc) ENTRYITEM;
  EXPECT_EQ(item->IsBlocked(), 1);
  EXPECT_ABEND(item->Release(), "DEL101");
  EXPECT_ABEND(item->ReleaseToPool(SpBlock.mainPool), "DEL102");
  item->ReleaseToAllocator(alloc);
  // Exactly one destruction also shows that the two refused releases above left the item alone.
  EXPECT_EQ(g_destroyed, 1);
  alloc->Release();
}

TEST(BaseItemDeathTest, DeleteAbends) {
  EXPECT_EXIT(
      {
        auto* item = new PLAINITEM;
        delete item;
      },
      ::testing::ExitedWithCode(1), "DEL101");
}

TEST(BaseItemDeathTest, DestroyingAHeldObjectAbends) {
  EXPECT_EXIT(
      {
        auto* held = new HELD;
        held->AddContainer();
        held->Release();
      },
      ::testing::ExitedWithCode(1), "OBJ102");
}

TEST(Platform, ModuleInitialisationStartsOnce) {
  int before = SPCLASS_INIT::ModuleCount();
  ASSERT_GT(before, 0);
  SPCONTROL* control = SpBlock.control;
  {
    // Three more on a count already above zero must not build a second control block, and their
    // end at the brace must not tear down the first.
    SPCLASS_INIT a, b, c;
    EXPECT_EQ(SPCLASS_INIT::ModuleCount(), before + 3);
    EXPECT_EQ(SpBlock.control, control);
  }
  EXPECT_EQ(SPCLASS_INIT::ModuleCount(), before);
  EXPECT_EQ(SpBlock.control, control);
  EXPECT_STREQ(control->ClassName(), "SPCONTROL");
}

}  // namespace
