#include "platform/allocato.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <latch>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "platform/memorypo.h"
#include "platform/spsystem.h"
#include "support/abendtest.h"

namespace {

constexpr uint32_t kTag = MakeTag("TSTa");

// The header of the block an entry was carved from, when entries start right after it.
const ALLOCBLK* BlockOf(void* firstEntry) {
  return reinterpret_cast<const ALLOCBLK*>(static_cast<char*>(firstEntry) - sizeof(ALLOCBLK));
}

class AllocatorTest : public ::testing::Test {
 protected:
  void SetUp() override { m_pool = MEMORYPOOL::Create(0, 65536); }
  void TearDown() override { MEMORYPOOL::Delete(m_pool); }
  ALLOCATOR* Make(size_t entry, size_t block, size_t alignment = 0, int mutex = 0) {
    return new ALLOCATOR(kTag, entry, block, mutex, alignment, m_pool);
  }
  MEMORYPOOL* m_pool = nullptr;
};

TEST_F(AllocatorTest, EntrySizesRoundAndBlocksTrimToWholeEntries) {
  struct CASE {
    size_t entry, block;
    size_t entrySize, blockSize, perBlock;
  };
  const CASE cases[] = {
      {28, 4096, 32, 4096, 127},    // 32 + 127 * 32
      {150, 4096, 152, 3984, 26},   // 32 + 26 * 152
      {4, 4096, 16, 4096, 254},     // an entry holds at least the free-list link
      {4000, 1000, 4000, 4032, 1},  // a block holds at least one entry
  };
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.entry);
    ALLOCATOR* a = Make(c.entry, c.block);
    EXPECT_EQ(a->EntrySize(), c.entrySize);
    EXPECT_EQ(a->BlockSize(), c.blockSize);
    EXPECT_EQ(a->Trimmed(), 1);
    EXPECT_EQ(a->Blocks(), 0);  // nothing is taken before the first entry
    void* e = a->AllocEntry();
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(a->Blocks(), 1);
    EXPECT_EQ(a->FreeEntries(), long(c.perBlock) - 1);
    const ALLOCBLK* blk = BlockOf(e);
    EXPECT_EQ(blk->marker, kAllocBlkMarker);
    EXPECT_EQ(blk->tag, kTag);
    EXPECT_EQ(blk->blockSize, c.blockSize);
    EXPECT_EQ(blk->entries, c.perBlock);
    a->Free(e);
    a->Release();
  }
}

TEST_F(AllocatorTest, AlignedEntriesKeepTheBlockSize) {
  ALLOCATOR* a = Make(100, 4096, 256);
  EXPECT_EQ(a->EntrySize(), 104u);
  EXPECT_EQ(a->BlockSize(), 4096u);
  EXPECT_EQ(a->Trimmed(), 0);
  auto* first = static_cast<char*>(a->AllocEntry());
  EXPECT_EQ(reinterpret_cast<uintptr_t>(first) % 256, 0u);
  // The block is the pool block in front of the first entry; its header names it.
  char* blk = first - sizeof(ALLOCBLK);
  while (reinterpret_cast<const ALLOCBLK*>(blk)->marker != kAllocBlkMarker) blk -= 8;
  EXPECT_LT(first - blk, 256 + 32);
  EXPECT_EQ(size_t(a->FreeEntries()) + 1, (4096 - size_t(first - blk)) / 104);
  a->Release();
}

TEST_F(AllocatorTest, FreedEntriesAreReusedFirstInFirstOut) {
  ALLOCATOR* a = Make(32, sizeof(ALLOCBLK) + 2 * 32);
  a->SetNoGrow(this);
  // Free entries are poisoned under the sanitizer, so the block outlives the test.
  alignas(16) static unsigned char block[sizeof(ALLOCBLK) + 2 * 32];
  a->AddBlock(block);
  EXPECT_EQ(a->FreeEntries(), 2);
  EXPECT_EQ(a->Blocks(), 0);  // the block stays its owner's
  void* e1 = a->AllocEntry();
  a->Free(e1);
  void* e2 = a->AllocEntry();
  EXPECT_NE(e2, e1);
  EXPECT_EQ(a->AllocEntry(), e1);
  EXPECT_EQ(a->AllocEntry(), nullptr);
  a->Free(e2);
  a->Free(e1);
  EXPECT_EQ(a->AllocEntry(), e2);
  a->Release();
}

TEST_F(AllocatorTest, NoGrowAnswersNullWithoutTakingMemory) {
  ALLOCATOR* a = Make(64, 4096);
  a->SetNoGrow(this);
  int64_t bytes = SystemAllocBytes();
  EXPECT_EQ(a->AllocEntry(), nullptr);
  EXPECT_EQ(a->Alloc(10), nullptr);
  EXPECT_EQ(a->Blocks(), 0);
  EXPECT_EQ(m_pool->AddedSegments(), 0);
  EXPECT_EQ(SystemAllocBytes(), bytes);
  a->Release();
}

TEST_F(AllocatorTest, FreeEntriesCarryTheirMark) {
  ALLOCATOR* a = Make(40, 4096);
  auto* e = static_cast<uint32_t*>(a->AllocEntry());
  EXPECT_EQ(e[0], 0u);  // handed out cleared
  auto* next = static_cast<char*>(static_cast<void*>(e)) + a->EntrySize();
  EXPECT_EQ(std::memcmp(next, "FRES", 4), 0);  // its neighbour is still free
  a->Free(e);
  EXPECT_EQ(std::memcmp(e, "FRES", 4), 0);
  a->Release();
}

TEST_F(AllocatorTest, MisuseAbends) {
  ALLOCATOR* a = Make(40, 4096);
  EXPECT_ABEND(a->Alloc(41), "NEW104");
  EXPECT_NE(a->Alloc(40), nullptr);
  a->Release();
  alignas(ALLOCATOR) unsigned char room[sizeof(ALLOCATOR)];
  EXPECT_ABEND(::new (room) ALLOCATOR(), "NEW103");
}

TEST_F(AllocatorTest, BlocksGoBackToThePoolAtDestruction) {
  ALLOCATOR* a = Make(1000, 4096);  // 4 entries a block; blocks come from the 4 KB class
  std::vector<void*> entries;
  for (int i = 0; i < 10; ++i) entries.push_back(a->AllocEntry());
  EXPECT_EQ(a->Blocks(), 3);
  EXPECT_EQ(a->FreeEntries(), 2);
  ALLOCATOR* cls = m_pool->ClassAllocator();
  EXPECT_EQ(cls->FreeEntries(), 15 - 3);
  for (void* e : entries) a->Free(e);
  EXPECT_EQ(a->Blocks(), 3);  // blocks are kept while the allocator lives
  a->Release();
  EXPECT_EQ(cls->FreeEntries(), 15);
}

TEST_F(AllocatorTest, GrowsFromTheMainPoolByDefault) {
  auto* a = new ALLOCATOR(kTag, 24, 4096, 1);
  void* e = a->AllocEntry();
  EXPECT_EQ(MEMORYPOOL::Header(const_cast<ALLOCBLK*>(BlockOf(e)))->pool, SpBlock.mainPool);
  a->Release();
}

TEST_F(AllocatorTest, StatisticsLinesLineUp) {
  ALLOCATOR* a = Make(28, 4096);
  a->AllocEntry();
  FILE* f = std::tmpfile();
  ASSERT_NE(f, nullptr);
  WriteAllocatorStatistics(a, f);
  std::rewind(f);
  std::string text(512, '\0');
  text.resize(std::fread(text.data(), 1, text.size(), f));
  std::fclose(f);
  EXPECT_EQ(text,
            "            Blocks Allocated : 1\n"
            "            Block Size       : 4096\n"
            "            Free Entries     : 126\n"
            "            Entry Size       : 32\n");
  a->Release();
}

// With and without the threads' caches in front of the mutex: every entry keeps
// its owner's bytes, and afterwards every entry of every block is free again.
TEST_F(AllocatorTest, ConcurrentUseWithItsMutexLosesNothing) {
  for (bool cached : {false, true}) {
    SCOPED_TRACE(cached);
    ALLOCATOR* a = Make(48, 4096, 0, 1);
    if (cached) a->UseThreadCaches();
    std::vector<std::thread> threads;
    std::atomic<int> bad{0};
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&, t] {
        std::vector<unsigned char*> mine;
        for (int i = 0; i < 2000; ++i) {
          if (mine.size() < 50 && (i % 3 != 2)) {
            auto* e = static_cast<unsigned char*>(a->AllocEntry());
            std::memset(e, t + 1, 48);
            mine.push_back(e);
          } else if (!mine.empty()) {
            if (mine.back()[47] != t + 1) ++bad;
            a->Free(mine.back());
            mine.pop_back();
          }
        }
        for (auto* e : mine) a->Free(e);
      });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(bad.load(), 0);
    EXPECT_EQ(a->FreeEntries(), a->Blocks() * long((4096 - 32) / 48));
    a->Release();
  }
}

// Entries a live thread keeps in its cache count as free for everyone, keep
// their free marker, and come back for reuse when the thread ends; no block is
// taken for entries that a cache holds.
TEST_F(AllocatorTest, ThreadCachesKeepTheFreeCountExact) {
  ALLOCATOR* a = Make(48, 4096, 0, 1);
  a->UseThreadCaches();
  EXPECT_EQ(a->CachesPerThread(), 32);
  const long perBlock = (4096 - 32) / 48;
  std::latch freed(1), counted(1);
  std::vector<void*> entries;
  std::thread worker([&] {
    for (int i = 0; i < 40; ++i) entries.push_back(a->AllocEntry());
    for (void* e : entries) a->Free(e);
    freed.count_down();
    counted.wait();  // the cache stays alive while the main thread counts
  });
  freed.wait();
  EXPECT_EQ(a->Blocks(), 1);
  EXPECT_EQ(a->FreeEntries(), perBlock);
  for (void* e : entries) EXPECT_EQ(std::memcmp(e, "FRES", 4), 0);
  counted.count_down();
  worker.join();
  EXPECT_EQ(a->FreeEntries(), perBlock);
  // Every entry of the one block can be had again without another block.
  std::vector<void*> all;
  for (long i = 0; i < perBlock; ++i) all.push_back(a->AllocEntry());
  EXPECT_EQ(a->Blocks(), 1);
  EXPECT_EQ(a->FreeEntries(), 0);
  for (void* e : all) a->Free(e);
  a->Release();
}

// Counting the free entries adds up what the threads cache and leaves it where
// it is: a live thread gets the entries it freed back from its own cache, newest
// first, after another thread counted them.
TEST_F(AllocatorTest, CountingLeavesTheThreadsCachedEntriesWithThem) {
  ALLOCATOR* a = Make(48, 4096, 0, 1);
  a->UseThreadCaches();
  const long perBlock = (4096 - 32) / 48;
  constexpr int kEntries = 8;
  std::latch freed(1), counted(1);
  std::vector<void*> entries, again;
  std::thread worker([&] {
    for (int i = 0; i < kEntries; ++i) entries.push_back(a->AllocEntry());
    for (void* e : entries) a->Free(e);
    freed.count_down();
    counted.wait();
    for (int i = 0; i < kEntries; ++i) again.push_back(a->AllocEntry());
    for (void* e : again) a->Free(e);
  });
  freed.wait();
  EXPECT_EQ(a->FreeEntries(), perBlock);
  EXPECT_EQ(a->FreeEntries(), perBlock);
  counted.count_down();
  worker.join();
  EXPECT_EQ(std::vector<void*>(entries.rbegin(), entries.rend()), again);
  EXPECT_EQ(a->FreeEntries(), perBlock);
  a->Release();
}

// An allocator can go while another thread still caches its entries; that
// thread's later allocators get caches of their own.
TEST_F(AllocatorTest, AllocatorGoesWhileAnotherThreadCachesItsEntries) {
  ALLOCATOR* first = Make(64, 4096, 0, 1);
  first->UseThreadCaches();
  std::latch cached(1), gone(1);
  std::atomic<int> bad{0};
  std::thread worker([&] {
    first->Free(first->AllocEntry());
    cached.count_down();
    gone.wait();
    for (int round = 0; round < 3; ++round) {
      ALLOCATOR* next = Make(64, 4096, 0, 1);
      next->UseThreadCaches();
      void* e = next->AllocEntry();
      if (!e) ++bad;
      next->Free(e);
      if (next->FreeEntries() != long((4096 - 32) / 64)) ++bad;
      next->Release();
    }
  });
  cached.wait();
  first->Release();
  gone.count_down();
  worker.join();
  EXPECT_EQ(bad.load(), 0);
}

}  // namespace
