#include "platform/memorypo.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include "platform/allocato.h"
#include "platform/buddysys.h"
#include "platform/poison.h"
#include "platform/semaphor.h"
#include "support/abendtest.h"

namespace {

constexpr uint32_t kSegment = 65536;
constexpr size_t kSegmentFree = kSegment - sizeof(MEMBLK);  // what a fresh segment adds

class PoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_before = SystemAllocBytes();
    m_pool = MEMORYPOOL::Create(1, kSegment);
    ASSERT_NE(m_pool, nullptr);
  }
  void TearDown() override {
    MEMORYPOOL::Delete(m_pool);
    EXPECT_EQ(SystemAllocBytes(), m_before);
  }
  long ClassFree() const { return m_pool->ClassAllocator()->FreeEntries(); }

  int64_t m_before = 0;
  MEMORYPOOL* m_pool = nullptr;
};

TEST_F(PoolTest, SizeClassBoundaries) {
  struct CASE {
    size_t size;
    MEMORYPOOL::SIZECLASS cls;
    uint32_t order;  // buddy order, when from the buddy system
  };
  const CASE cases[] = {
      {2025, MEMORYPOOL::CLASS_BUDDY, 12},       {2026, MEMORYPOOL::CLASS_4K, 0},
      {4100, MEMORYPOOL::CLASS_4K, 0},           {4101, MEMORYPOOL::CLASS_BUDDY, 13},
      {32736, MEMORYPOOL::CLASS_BUDDY, 15},      {32737, MEMORYPOOL::CLASS_OWN_SEGMENT, 0},
      {1, MEMORYPOOL::CLASS_BUDDY, 6},           {100000, MEMORYPOOL::CLASS_OWN_SEGMENT, 0},
  };
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.size);
    EXPECT_EQ(m_pool->ClassOf(c.size), c.cls);
    int64_t bytes = SystemAllocBytes();
    long segments = m_pool->AddedSegments();
    void* p = m_pool->Alloc(c.size);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 16, 0u);
    std::memset(p, 0xA5, c.size);
    MEMHDR* hdr = MEMORYPOOL::Header(p);
    EXPECT_EQ(hdr->marker, kMemHdrMarker);
    EXPECT_EQ(hdr->pool, m_pool);
    switch (c.cls) {
      case MEMORYPOOL::CLASS_4K:
        EXPECT_EQ(hdr->storedSize, c.size + sizeof(MEMHDR));
        break;
      case MEMORYPOOL::CLASS_BUDDY:
        EXPECT_EQ(hdr->storedSize, c.size + sizeof(MEMHDR));
        EXPECT_EQ(BUDDYSYSTEM::BlockOrder(hdr), c.order);
        EXPECT_EQ(m_pool->AddedSegments(), segments);  // the first segment had room
        break;
      case MEMORYPOOL::CLASS_OWN_SEGMENT: {
        size_t own = sizeof(MEMBLK) + sizeof(MEMHDR) + c.size;  // 32737 bytes: 32785
        EXPECT_EQ(hdr->storedSize, own);
        EXPECT_EQ(SystemAllocBytes(), bytes + int64_t(own));
        EXPECT_EQ(m_pool->AddedSegments(), segments + 1);
        break;
      }
    }
    m_pool->Free(p);
    if (c.cls == MEMORYPOOL::CLASS_OWN_SEGMENT) {
      EXPECT_EQ(SystemAllocBytes(), bytes);
      EXPECT_EQ(m_pool->AddedSegments(), segments);
    }
  }
}

TEST_F(PoolTest, FourKClassTakesFifteenEntriesPerSegment) {
  EXPECT_EQ(ClassFree(), 0);
  std::vector<void*> blocks;
  for (int i = 0; i < 15; ++i) {
    blocks.push_back(m_pool->Alloc(i % 2 ? 2026 : 4100));
    ASSERT_NE(blocks.back(), nullptr);
    EXPECT_EQ(m_pool->AddedSegments(), 1);
  }
  EXPECT_EQ(ClassFree(), 0);
  blocks.push_back(m_pool->Alloc(3000));
  EXPECT_EQ(m_pool->AddedSegments(), 2);
  EXPECT_EQ(ClassFree(), 14);
  // Entries never overlap: each holds its own pattern.
  for (size_t i = 0; i < blocks.size(); ++i) std::memset(blocks[i], int(i), 2026);
  for (size_t i = 0; i < blocks.size(); ++i)
    EXPECT_EQ(static_cast<unsigned char*>(blocks[i])[2025], static_cast<unsigned char>(i));
  for (void* p : blocks) m_pool->Free(p);
  EXPECT_EQ(ClassFree(), 30);
  // A freed entry is marked free; segments fed to the class stay with the pool.
  EXPECT_EQ(std::memcmp(MEMORYPOOL::Header(blocks[0]), "FRES", 4), 0);
  EXPECT_EQ(m_pool->AddedSegments(), 2);
}

TEST_F(PoolTest, ExhaustedBuddySystemTakesAnotherSegment) {
  size_t initial = m_pool->Buddy()->FreeBytes();
  std::vector<void*> blocks;
  // Order-15 blocks: the first segment has one, every added segment one more.
  for (int i = 0; i < 3; ++i) blocks.push_back(m_pool->Alloc(32736));
  EXPECT_EQ(m_pool->AddedSegments(), 2);
  for (void* p : blocks) m_pool->Free(p);
  EXPECT_EQ(m_pool->Buddy()->FreeBytes(), initial + 2 * kSegmentFree);
  EXPECT_EQ(m_pool->Buddy()->FreeBlocks(15), 3);
}

TEST_F(PoolTest, FreedBuddyBlocksMergeBackInAnyOrder) {
  BUDDYSYSTEM* bs = m_pool->Buddy();
  size_t initial = bs->FreeBytes();
  std::vector<long> roots;
  for (uint32_t k = 0; k <= bs->MaxOrder(); ++k) roots.push_back(bs->FreeBlocks(k));
  std::mt19937 rng(7);
  std::uniform_int_distribution<size_t> size(0, 3000);
  for (int round = 0; round < 4; ++round) {
    std::vector<void*> blocks;
    for (int i = 0; i < 200; ++i) blocks.push_back(m_pool->Alloc(size(rng) % 2000));
    if (round == 1) std::reverse(blocks.begin(), blocks.end());
    if (round >= 2) std::shuffle(blocks.begin(), blocks.end(), rng);
    for (void* p : blocks) m_pool->Free(p);
  }
  long added = m_pool->AddedSegments();
  EXPECT_EQ(bs->FreeBytes(), initial + size_t(added) * kSegmentFree);
  // Every root is whole again: one block per order 5..15 for each added segment.
  for (uint32_t k = 0; k <= bs->MaxOrder(); ++k)
    EXPECT_EQ(bs->FreeBlocks(k), roots[k] + (k >= kBuddyMinOrder ? added : 0)) << "order " << k;
}

TEST_F(PoolTest, MisuseAbends) {
  void* buddy = m_pool->Alloc(100);
  void* entry = m_pool->Alloc(3000);
  void* big = m_pool->Alloc(50000);
  MEMORYPOOL* other = MEMORYPOOL::Create(0, kSegment);
  void* foreign = other->Alloc(100);

  EXPECT_ABEND(m_pool->Free(foreign), "MEM102");                             // another pool's block
  EXPECT_ABEND(m_pool->Free(static_cast<char*>(buddy) + 32), "MEM102");      // no header there
  EXPECT_ABEND(MEMORYPOOL::FreeBlock(static_cast<char*>(entry) + 64), "MEM102");
  EXPECT_ABEND(MEMORYPOOL::Create(0, 0), "NEW104");

  m_pool->Free(buddy);
  EXPECT_ABEND(m_pool->Free(buddy), "MEM102");  // second free
  MEMORYPOOL::FreeBlock(entry);
  EXPECT_ABEND(MEMORYPOOL::FreeBlock(entry), "MEM102");
  m_pool->Free(big);
  other->Free(foreign);
  MEMORYPOOL::Delete(other);
}

TEST_F(PoolTest, DoubleFreeAfterMergeAbends) {
  // Two buddies of order 5; the second merges into the first when freed.
  void* a = m_pool->Alloc(0);
  void* b = m_pool->Alloc(0);
  ASSERT_EQ(static_cast<char*>(b) - static_cast<char*>(a), 32);
  m_pool->Free(a);
  m_pool->Free(b);
  EXPECT_ABEND(m_pool->Free(b), "MEM102");
  EXPECT_ABEND(m_pool->Free(a), "MEM102");
}

TEST_F(PoolTest, UnknownOwnSegmentAbends) {
  // A block whose header claims a segment of its own that the pool never added.
  alignas(16) static unsigned char fake[sizeof(MEMBLK) + sizeof(MEMHDR) + 64];
  auto* seg = reinterpret_cast<MEMBLK*>(fake);
  seg->marker = kMemBlkMarker;
  auto* hdr = reinterpret_cast<MEMHDR*>(fake + sizeof(MEMBLK));
  *hdr = MEMHDR{kMemHdrMarker, 40000, m_pool};
  EXPECT_ABEND(m_pool->Free(hdr + 1), "MEM102");
}

TEST(MemoryPool, ByteCountReturnsAfterDelete) {
  int64_t before = SystemAllocBytes();
  int64_t failures = SystemAllocFailures();
  MEMORYPOOL* pool = MEMORYPOOL::Create(2, kSegment);
  EXPECT_EQ(SystemAllocBytes(), before + kSegment);
  // Leave blocks of every class allocated: Delete returns their segments too.
  for (size_t size : {10, 3000, 20000, 40000, 70000}) ASSERT_NE(pool->Alloc(size), nullptr);
  EXPECT_GT(SystemAllocBytes(), before + kSegment);
  MEMORYPOOL::Delete(pool);
  EXPECT_EQ(SystemAllocBytes(), before);
  EXPECT_EQ(SystemAllocFailures(), failures);
}

TEST(MemoryPool, OversizedRequestAnswersNull) {
  MEMORYPOOL* pool = MEMORYPOOL::Create(0, kSegment);
  int64_t bytes = SystemAllocBytes();
  // Beyond what a block header can describe: refused without asking the system.
  EXPECT_EQ(pool->Alloc(size_t(1) << 40), nullptr);
  EXPECT_EQ(pool->Alloc(SIZE_MAX), nullptr);
  EXPECT_EQ(SystemAllocBytes(), bytes);
  void* held = SystemAlloc(64);
  SystemFreeHeld(&held, 64);
  EXPECT_EQ(held, nullptr);
  EXPECT_EQ(SystemAllocBytes(), bytes);
  MEMORYPOOL::Delete(pool);
}

TEST(MemoryPool, SmallSegmentsStillServeEverySize) {
  MEMORYPOOL* pool = MEMORYPOOL::Create(0, 4096);
  ASSERT_NE(pool, nullptr);
  EXPECT_EQ(pool->ClassAllocator(), nullptr);  // a 4 KB entry does not fit a segment
  for (size_t size : {1, 100, 2000, 3000, 5000}) {
    void* p = pool->Alloc(size);
    ASSERT_NE(p, nullptr);
    std::memset(p, 1, size);
    pool->Free(p);
  }
  EXPECT_ABEND(MEMORYPOOL::Create(0, 256), "MEM101");
  MEMORYPOOL::Delete(pool);
}

#ifdef WD_ASAN
TEST_F(PoolTest, FreedBlocksArePoisoned) {
  for (size_t size : {100, 3000}) {
    auto* p = static_cast<char*>(m_pool->Alloc(size));
    EXPECT_FALSE(__asan_address_is_poisoned(p + size - 1));
    m_pool->Free(p);
    EXPECT_TRUE(__asan_address_is_poisoned(p + size - 1)) << size;
  }
}
#endif

TEST(MemoryPool, ConcurrentAllocAndFreeLoseNothing) {
  MEMORYPOOL* pool = MEMORYPOOL::Create(0, kSegment);
  size_t initialBuddy = pool->Buddy()->FreeBytes();
  long initialTop = pool->Buddy()->FreeBlocks(15);
  std::atomic<int> corrupt{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 rng(t + 1);
      const size_t sizes[] = {8, 40, 200, 1000, 2500, 4000, 9000, 40000};
      void* live[16] = {};
      size_t liveSize[16] = {};
      for (int i = 0; i < 3000; ++i) {
        int slot = int(rng() % 16);
        if (live[slot]) {
          auto* b = static_cast<unsigned char*>(live[slot]);
          if (b[0] != t || b[liveSize[slot] - 1] != t) ++corrupt;
          pool->Free(live[slot]);
          live[slot] = nullptr;
        } else {
          size_t size = sizes[rng() % 8];
          live[slot] = pool->Alloc(size);
          if (!live[slot]) {
            ++corrupt;
            continue;
          }
          std::memset(live[slot], t, size);
          liveSize[slot] = size;
        }
      }
      for (void* p : live)
        if (p) pool->Free(p);
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(corrupt.load(), 0);
  // Every added segment went either whole to the 4 KB class (15 entries) or to the
  // buddy system, and everything came back: entries all free, roots all whole.
  long classFree = pool->ClassAllocator()->FreeEntries();
  EXPECT_EQ(classFree % 15, 0);
  long buddySegments = pool->AddedSegments() - classFree / 15;
  EXPECT_GE(buddySegments, 0);
  EXPECT_EQ(pool->Buddy()->FreeBytes(), initialBuddy + size_t(buddySegments) * kSegmentFree);
  EXPECT_EQ(pool->Buddy()->FreeBlocks(15), initialTop + buddySegments);
  MEMORYPOOL::Delete(pool);
}

TEST(MemoryPool, BlocksCachedByALiveThreadAreCountedAndLetGoOnDelete) {
  MEMORYPOOL* pool = MEMORYPOOL::Create(0, kSegment);
  size_t initialBuddy = pool->Buddy()->FreeBytes();
  ESEMAPHORE freed, deleted, done;
  std::atomic<int> failures{0};
  MEMORYPOOL* second = nullptr;
  std::thread worker([&] {
    // Blocks of a few orders and 4 KB entries, freed into this thread's cache.
    std::vector<void*> blocks;
    for (int i = 0; i < 40; ++i) blocks.push_back(pool->Alloc(size_t(24) << (i % 6)));
    for (int i = 0; i < 10; ++i) blocks.push_back(pool->Alloc(3000));
    for (void* p : blocks) pool->Free(p);
    // A cached block is still a freed block.
    {
      ABENDTRAP trap;
      try {
        pool->Free(blocks[0]);
        ++failures;
      } catch (const ABENDERROR&) {
      }
    }
    freed.Post();
    deleted.Wait(20000);
    // The cache of the deleted pool is never used for the new one.
    for (int i = 0; i < 20; ++i) {
      void* p = second->Alloc(100);
      if (!p || MEMORYPOOL::Header(p)->pool != second) ++failures;
      if (p) second->Free(p);
    }
    done.Wait(20000);
  });
  ASSERT_EQ(freed.Wait(20000), 1);
  // The worker still runs: its cached blocks are counted as free all the same.
  long classFree = pool->ClassAllocator()->FreeEntries();
  EXPECT_EQ(classFree % 15, 0);
  long buddySegments = pool->AddedSegments() - classFree / 15;
  EXPECT_EQ(pool->Buddy()->FreeBytes(), initialBuddy + size_t(buddySegments) * kSegmentFree);
  MEMORYPOOL::Delete(pool);
  second = MEMORYPOOL::Create(0, kSegment);
  deleted.Post();
  done.Post();
  worker.join();
  EXPECT_EQ(failures.load(), 0);
  // What the worker cached of the second pool came back when it ended.
  EXPECT_EQ(second->Buddy()->FreeBytes(), initialBuddy + size_t(second->AddedSegments()) * kSegmentFree);
  MEMORYPOOL::Delete(second);
}

// The buddy system on its own, over one root of 1024 bytes and one of 512.
class BuddyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_bs = BUDDYSYSTEM::Create(m_carve, 11);
    m_bs->AddMemory(m_arena, sizeof(m_arena));
  }
  alignas(16) unsigned char m_carve[1024] = {};
  alignas(16) unsigned char m_arena[1536] = {};
  BUDDYSYSTEM* m_bs = nullptr;
};

TEST_F(BuddyTest, RootsNeverMergeAcrossTheirEnd) {
  EXPECT_EQ(m_bs->FreeBlocks(10), 1);
  EXPECT_EQ(m_bs->FreeBlocks(9), 1);
  std::vector<void*> blocks;
  while (void* p = m_bs->Alloc(16)) blocks.push_back(p);
  EXPECT_EQ(blocks.size(), 48u);  // 1536 / 32
  EXPECT_EQ(m_bs->FreeBytes(), 0u);
  for (void* p : blocks) m_bs->Free(p);
  EXPECT_EQ(m_bs->FreeBlocks(11), 0);
  EXPECT_EQ(m_bs->FreeBlocks(10), 1);
  EXPECT_EQ(m_bs->FreeBlocks(9), 1);
}

TEST_F(BuddyTest, BuddiesMergeInEitherOrder) {
  for (bool lowerFirst : {true, false}) {
    SCOPED_TRACE(lowerFirst);
    std::vector<void*> blocks;
    while (void* p = m_bs->Alloc(16)) blocks.push_back(p);
    // Free everything except the first two order-5 buddies: the rest of their
    // root merges up to them.
    ASSERT_EQ(static_cast<char*>(blocks[1]) - static_cast<char*>(blocks[0]), 32);
    for (size_t i = 2; i < blocks.size(); ++i) m_bs->Free(blocks[i]);
    EXPECT_EQ(m_bs->FreeBlocks(5), 0);
    for (uint32_t k = 6; k <= 8; ++k) EXPECT_EQ(m_bs->FreeBlocks(k), 1) << k;
    m_bs->Free(blocks[lowerFirst ? 0 : 1]);
    EXPECT_EQ(m_bs->FreeBlocks(5), 1);  // its buddy is still reserved
    m_bs->Free(blocks[lowerFirst ? 1 : 0]);
    EXPECT_EQ(m_bs->FreeBlocks(5), 0);
    EXPECT_EQ(m_bs->FreeBlocks(10), 1);
    EXPECT_EQ(m_bs->FreeBlocks(9), 1);
  }
}

TEST_F(BuddyTest, SplitsToTheSmallestFittingOrder) {
  void* p = m_bs->Alloc(200);  // 216 with the header: order 8
  EXPECT_EQ(BUDDYSYSTEM::BlockOrder(p), 8u);
  // The 512 root is split rather than the 1024 one: smallest list first.
  EXPECT_EQ(m_bs->FreeBlocks(10), 1);
  EXPECT_EQ(m_bs->FreeBlocks(9), 0);
  EXPECT_EQ(m_bs->FreeBlocks(8), 1);
  EXPECT_EQ(m_bs->Alloc(1024), nullptr);  // larger than any block with its header
  m_bs->Free(p);
  EXPECT_ABEND(m_bs->Free(p), "MEM102");
  EXPECT_EQ(m_bs->FreeBlocks(9), 1);
}

}  // namespace
