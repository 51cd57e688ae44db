#include "platform/bufferpo.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "platform/spsystem.h"
#include "support/iobuftest.h"
#include "support/tempdir.h"

// ---- retaining and data sources ----

// The program raises the limits at start (16, 8 and 4 free buffers).
TEST(BufferPoolTest, ARaisedRetainLimitHoldsForTheBuffersReleasedAfterIt) {
  BUFFERPOOL pool(0, 512, 0, 0);
  std::vector<IOBUFFER*> b(20);
  for (auto& x : b) x = pool.GetBuffer();
  b[0]->Release();
  EXPECT_EQ(pool.RetainedCount(), 0);
  pool.SetRetainLimit(16);
  EXPECT_EQ(pool.RetainLimit(), 16);
  for (size_t i = 1; i < b.size(); ++i) b[i]->Release();
  EXPECT_EQ(pool.RetainedCount(), 16);
  for (auto& x : b) x = pool.GetBuffer();
  for (auto& x : b) x->Release();
  EXPECT_EQ(pool.RetainedCount(), 16);
  EXPECT_EQ(pool.HandedOut(), 0);

  BUFFERPOOL none(0, 512, 0, 0);
  none.SetRetainLimit(-3);
  EXPECT_EQ(none.RetainLimit(), 0);
  IOBUFFER* one = none.GetBuffer();
  one->Release();
  EXPECT_EQ(none.RetainedCount(), 0);
}

TEST(BufferPoolTest, RetainsUpToTheLimitAndReusesThoseFirst) {
  BUFFERPOOL pool(0, 512, 3, 0);
  IOBUFFER* b[4];
  for (auto& x : b) x = pool.GetBuffer();
  b[0]->link[0] = b;
  b[0]->savedLength = 99;
  for (auto& x : b) x->Release();
  EXPECT_EQ(pool.RetainedCount(), 3);
  EXPECT_EQ(pool.HandedOut(), 0);

  IOBUFFER* again[4];
  for (auto& x : again) x = pool.GetBuffer();
  EXPECT_EQ(again[0], b[0]);
  EXPECT_EQ(again[1], b[1]);
  EXPECT_EQ(again[2], b[2]);
  EXPECT_EQ(pool.RetainedCount(), 0);
  // A reused buffer starts clean.
  EXPECT_EQ(again[0]->link[0], nullptr);
  EXPECT_EQ(again[0]->savedLength, 0);
  EXPECT_EQ(again[0]->Remaining(), 0u);
  EXPECT_FALSE(again[0]->IsActive());
  EXPECT_EQ(again[0]->RefCount(), 1);
  EXPECT_EQ(again[0]->ContainerCount(), 0);
  for (auto& x : again) x->Release();
}

// A thread keeps the buffers it retains for itself while it lives, and its
// credit for a retained buffer it takes back; when it ends the buffers pass to
// the pool, oldest first, and its spare credit too, so the limit is whole again.
TEST(BufferPoolTest, RetainedBuffersOfAnEndedThreadPassToOthers) {
  BUFFERPOOL pool(0, 512, 3, 0);
  IOBUFFER* kept[4];
  IOBUFFER* taken = nullptr;
  std::latch released(1), counted(1);
  std::thread other([&] {
    for (auto& x : kept) x = pool.GetBuffer();
    for (auto& x : kept) x->Release();
    taken = pool.GetBuffer();
    released.count_down();
    counted.wait();
  });
  released.wait();
  EXPECT_EQ(taken, kept[0]);
  EXPECT_EQ(pool.RetainedCount(), 2);
  counted.count_down();
  other.join();
  EXPECT_EQ(pool.RetainedCount(), 2);

  IOBUFFER* again[3];
  for (auto& x : again) x = pool.GetBuffer();
  EXPECT_EQ(again[0], kept[1]);
  EXPECT_EQ(again[1], kept[2]);
  EXPECT_EQ(pool.RetainedCount(), 0);
  taken->Release();
  for (auto& x : again) x->Release();
  EXPECT_EQ(pool.RetainedCount(), 3);
  EXPECT_EQ(pool.HandedOut(), 0);
}

TEST(BufferPoolTest, OddBuffersAreNeverRetained) {
  BUFFERPOOL pool(0, 512, 3, 4096);
  IOBUFFER* exact = pool.GetBuffer(100);
  IOBUFFER* bare = pool.GetBuffer(-1);
  IOBUFFER* normal = pool.GetBuffer();
  IOBUFFER* clone = pool.CloneBuffer(normal);
  EXPECT_EQ(exact->notReusable, 1);
  EXPECT_EQ(exact->DataSize(), 100u);
  EXPECT_EQ(bare->notReusable, 1);
  EXPECT_FALSE(bare->HasData());
  EXPECT_EQ(bare->Data(), nullptr);
  exact->Release();
  bare->Release();
  clone->Release();
  EXPECT_EQ(pool.RetainedCount(), 0);
  normal->Release();
  EXPECT_EQ(pool.RetainedCount(), 1);
}

// In an aligned pool, standard data comes from the aligned data allocator and
// exact sizes from the main pool; each goes back where it came from, so a short
// block never joins the data allocator's free list.
TEST(BufferPoolTest, DataGoesBackToTheAllocatorItCameFrom) {
  BUFFERPOOL pool(0, 4096, 0, 4096);
  IOBUFFER* standard = pool.GetBuffer();
  IOBUFFER* exact = pool.GetBuffer(100);
  EXPECT_EQ(standard->DataSource(), IOBUFFER::DATA_ALLOCATOR);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(standard->Data()) % 4096, 0u);
  EXPECT_EQ(exact->DataSource(), IOBUFFER::DATA_MAINPOOL);

  long freeEntries = pool.DataAllocator()->FreeEntries();
  exact->Release();
  EXPECT_EQ(pool.DataAllocator()->FreeEntries(), freeEntries);
  standard->Release();
  EXPECT_EQ(pool.DataAllocator()->FreeEntries(), freeEntries + 1);

  // Every standard buffer handed out afterwards holds a whole buffer.
  std::vector<IOBUFFER*> all;
  for (int i = 0; i < 4; ++i) {
    IOBUFFER* b = pool.GetBuffer();
    ASSERT_EQ(b->DataSize(), 4096u);
    b->StartWrite();
    std::string bytes = PatternBytes(4096, i);
    EXPECT_EQ(b->Write(bytes.data(), bytes.size()), 4096u);
    all.push_back(b);
  }
  for (IOBUFFER* b : all) b->Release();
}

// Buffers and clones taken on one thread and let go on another: the counts are
// exact while the releasing thread keeps the freed parts cached, and after it ends.
TEST(BufferPoolTest, CountsStayExactWhenBuffersAreReleasedOnAnotherThread) {
  BUFFERPOOL pool(0, 4096, 0, 4096);
  constexpr int kBuffers = 24;
  std::vector<IOBUFFER*> buffers;
  for (int i = 0; i < kBuffers; ++i) {
    IOBUFFER* b = pool.GetBuffer();
    FillBuffer(b, PatternBytes(100, i));
    buffers.push_back(b);
    buffers.push_back(pool.CloneBuffer(b));
  }
  EXPECT_EQ(pool.HandedOut(), 2 * kBuffers);
  EXPECT_EQ(pool.ClonesOut(), kBuffers);
  const long dataFree = pool.DataAllocator()->FreeEntries();
  const long dataBlocks = pool.DataAllocator()->Blocks();
  // A descriptor let go of is free in the allocator or kept as a spare.
  auto descriptorsBack = [&pool] {
    return pool.DescriptorAllocator()->FreeEntries() + pool.SpareDescriptors();
  };
  const long descriptorsFree = descriptorsBack();

  std::latch released(1), counted(1);
  std::thread other([&] {
    for (IOBUFFER* b : buffers) b->Release();
    released.count_down();
    counted.wait();
  });
  released.wait();
  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass == 0 ? "releasing thread alive" : "releasing thread ended");
    EXPECT_EQ(pool.HandedOut(), 0);
    EXPECT_EQ(pool.ClonesOut(), 0);
    EXPECT_EQ(pool.RetainedCount(), 0);
    EXPECT_EQ(pool.DataAllocator()->FreeEntries(), dataFree + kBuffers);
    EXPECT_EQ(pool.DataAllocator()->Blocks(), dataBlocks);
    EXPECT_EQ(descriptorsBack(), descriptorsFree + 2 * kBuffers);
    if (pass == 0) {
      counted.count_down();
      other.join();
    }
  }
}

// Two holders of one buffer let go of it at the same moment, round after round:
// whichever of them is last hands the buffer to its pool, exactly once, so the
// pool's counts and the allocators' free entries come back exactly. Each round
// the two threads meet on a shared round number and release together.
TEST(BufferPoolTest, HoldersLettingGoAtOnceHandTheBufferBackOnce) {
  struct ROW {
    const char* name;
    int32_t size;     // GetBuffer's size: 0 standard, < 0 a descriptor without data
    int32_t retain;   // the pool's retain limit
    bool viaClone;    // the second holder is a clone instead of a second reference
  } rows[] = {
      {"two references, standard buffer, freed", 0, 0, false},
      {"two references, standard buffer, retained", 0, 2, false},
      {"two references, descriptor without data", -1, 0, false},
      {"buffer and its clone", 0, 0, true},
  };
  constexpr int kRounds = 3000;
  for (const ROW& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row has its own time: on a loaded machine fewer rounds are made, never none.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Data aligned to 16 bytes: every data block holds the same number of entries.
    BUFFERPOOL pool(0, 4096, row.retain, 16);
    auto takeBoth = [&pool, &row](IOBUFFER** second) {
      IOBUFFER* b = pool.GetBuffer(row.size);
      if (!b) return b;
      if (row.viaClone) {
        *second = pool.CloneBuffer(b);
      } else {
        b->AddRef();
        *second = b;
      }
      return b;
    };
    std::atomic<IOBUFFER*> second{nullptr};
    std::atomic<int> ready{0}, finished{0};
    std::atomic<bool> stop{false};
    // Waits until the counter reaches the round; false once the other side stopped
    // or (`timed`) the deadline passed. The wait spins, so that both let go at
    // nearly the same moment, then sleeps a little between looks: a thread that
    // only yields keeps its processor from the other one on a busy machine.
    auto await = [&](const std::atomic<int>& counter, int round, bool timed) {
      for (long spin = 0; counter.load(std::memory_order_acquire) < round; ++spin) {
        if ((spin & 1023) == 1023) {
          if (stop || (timed && std::chrono::steady_clock::now() > deadline)) return false;
          std::this_thread::sleep_for(std::chrono::microseconds(20));
        }
      }
      return true;
    };
    int rounds = 0;
    // The other holder stops only when told: the round under way when the time
    // is up still gets its release, so the counts below come back exactly.
    std::thread other([&] {
      for (int r = 1; r <= kRounds; ++r) {
        if (!await(ready, r, false)) break;
        second.load(std::memory_order_relaxed)->Release();
        finished.store(r, std::memory_order_release);
      }
    });
    for (int r = 1; r <= kRounds; ++r) {
      IOBUFFER* held = nullptr;
      IOBUFFER* b = takeBoth(&held);
      if (!b) {
        ADD_FAILURE() << "no buffer in round " << r;
        break;
      }
      second.store(held, std::memory_order_relaxed);
      ready.store(r, std::memory_order_release);
      b->Release();
      if (!await(finished, r, true)) break;
      rounds = r;
    }
    stop = true;
    other.join();
    EXPECT_GT(rounds, 0);
    EXPECT_EQ(pool.HandedOut(), 0);
    EXPECT_EQ(pool.ClonesOut(), 0);
    EXPECT_LE(pool.RetainedCount(), row.retain);
    // Every entry of both allocators is free again, or held by a retained buffer
    // (data and descriptor) or a spare descriptor.
    auto entries = [](const ALLOCATOR* a) {
      return a->Blocks() * long((a->BlockSize() - sizeof(ALLOCBLK)) / a->EntrySize());
    };
    EXPECT_EQ(pool.DataAllocator()->FreeEntries() + pool.RetainedCount(), entries(pool.DataAllocator()));
    EXPECT_EQ(pool.DescriptorAllocator()->FreeEntries() + pool.SpareDescriptors() + pool.RetainedCount(),
              entries(pool.DescriptorAllocator()));
  }
}

// A descriptor let go of (a clone's, or a buffer's that is not retained) is
// kept for the thread's next buffer or clone, which starts as clean as a new
// one; a thread's spares pass to the pool's list when it ends, and a full cache
// gives further ones back to the descriptor allocator.
TEST(BufferPoolTest, SpareDescriptorsAreReusedCleanAndPassOnWhenTheirThreadEnds) {
  BUFFERPOOL pool(0, 512, 0, 0);
  IOBUFFER* parent = pool.GetBuffer();
  FillBuffer(parent, "0123456789");
  IOBUFFER* clone = pool.CloneBuffer(parent);
  clone->link[0] = clone->link[1] = parent;
  clone->savedLength = 7;
  IOBUFFER* const spare = clone;
  clone->Release();
  EXPECT_EQ(pool.SpareDescriptors(), 1);

  struct ROW {
    const char* name;
    int32_t size;  // 0 standard, > 0 exact, < 0 bare, 1000 a clone
  } rows[] = {{"standard", 0}, {"exact size", 100}, {"bare", -1}, {"clone", 1000}};
  for (const ROW& row : rows) {
    SCOPED_TRACE(row.name);
    IOBUFFER* b = row.size == 1000 ? pool.CloneBuffer(parent) : pool.GetBuffer(row.size);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b, spare);
    EXPECT_EQ(pool.SpareDescriptors(), 0);
    EXPECT_EQ(b->RefCount(), 1);
    EXPECT_EQ(b->ContainerCount(), 0);
    EXPECT_EQ(b->pool, &pool);
    EXPECT_EQ(b->link[0], nullptr);
    EXPECT_EQ(b->link[1], nullptr);
    EXPECT_EQ(b->savedLength, 0);
    EXPECT_EQ(b->swapSlot.id, 0u);
    EXPECT_EQ(b->IsClone(), row.size == 1000);
    EXPECT_EQ(b->notReusable, row.size == 0 ? 0 : 1);
    const std::string unread(reinterpret_cast<char*>(b->Cursor()), b->Remaining());
    EXPECT_EQ(unread, row.size == 1000 ? "0123456789" : "");
    EXPECT_EQ(pool.HandedOut(), 2);
    b->Release();
    EXPECT_EQ(pool.HandedOut(), 1);
    EXPECT_EQ(pool.SpareDescriptors(), 1);
  }
  parent->Release();
  EXPECT_EQ(pool.SpareDescriptors(), 2);

  // Another thread lets go of more descriptors than its cache keeps.
  constexpr int kMany = 40;
  long freeBefore = 0;
  int32_t sparesOfTheThread = 0;
  std::latch released(1), counted(1);
  std::thread other([&] {
    std::vector<IOBUFFER*> many;
    for (int i = 0; i < kMany; ++i) many.push_back(pool.GetBuffer(-1));
    freeBefore = pool.DescriptorAllocator()->FreeEntries();
    for (IOBUFFER* b : many) b->Release();
    released.count_down();
    counted.wait();
  });
  released.wait();
  sparesOfTheThread = pool.SpareDescriptors() - 2;
  EXPECT_GT(sparesOfTheThread, 0);
  EXPECT_LT(sparesOfTheThread, kMany);
  EXPECT_EQ(pool.DescriptorAllocator()->FreeEntries() - freeBefore, kMany - sparesOfTheThread);
  counted.count_down();
  other.join();
  EXPECT_EQ(pool.SpareDescriptors(), 2 + sparesOfTheThread);
  std::vector<IOBUFFER*> again;
  for (int i = 0; i < 2 + sparesOfTheThread; ++i) again.push_back(pool.GetBuffer(-1));
  EXPECT_EQ(pool.SpareDescriptors(), 0);
  for (IOBUFFER* b : again) b->Release();
  EXPECT_EQ(pool.HandedOut(), 0);
}

TEST(BufferPoolTest, UnalignedPoolTakesDataFromTheMainPool) {
  BUFFERPOOL pool(0, 300, 1, 0);
  EXPECT_EQ(pool.DataAllocator(), nullptr);
  IOBUFFER* b = pool.GetBuffer();
  EXPECT_EQ(b->DataSource(), IOBUFFER::DATA_MAINPOOL);
  EXPECT_EQ(b->DataSize(), 300u);
  b->Release();
}

// ---- paging ----

class SwapTest : public testing::Test {
 protected:
  static constexpr int kSize = 4096;
  void SetUp() override { ASSERT_EQ(pool.OpenSwapFile(dir.Path().c_str(), "WDRKBUFS.TMP"), 1); }
  void TearDown() override { pool.CloseSwapFile(); }

  std::string Record(uint32_t slot, size_t length) {
    std::string all = dir.Read("WDRKBUFS.TMP");
    size_t at = size_t(slot) * kSize;
    return at < all.size() ? all.substr(at, length) : std::string();
  }

  TEMPDIR dir;
  DISKBUFFERPOOL pool{0, kSize, 0, 4096};
};

// Page out a buffer's unread bytes, free its data, page it in: the buffer holds
// the same bytes from its start. Record n sits at n x buffer size; slot 0 is never used.
TEST_F(SwapTest, PageOutAndInRoundTripByteForByte) {
  IOBUFFER* b = pool.GetBuffer();
  std::string bytes = PatternBytes(120, 1);
  FillBuffer(b, bytes);
  char skip[20];
  b->Read(skip, 20);

  ASSERT_EQ(pool.PageOut(b), 1);
  EXPECT_EQ(b->swapSlot.id, 1u);
  EXPECT_EQ(b->savedLength, 100);
  EXPECT_EQ(Record(1, 100), bytes.substr(20));
  EXPECT_EQ(dir.Read("WDRKBUFS.TMP").substr(0, kSize), std::string(kSize, '\0'));

  b->FreeData();
  EXPECT_FALSE(b->HasData());
  ASSERT_EQ(pool.PageIn(b), 1);
  EXPECT_EQ(b->DataSize(), size_t(kSize));
  EXPECT_EQ(UnreadBytes(b), bytes.substr(20));
  EXPECT_EQ(b->Data(), b->Cursor());

  // A full buffer fills its record exactly.
  IOBUFFER* full = pool.GetBuffer();
  std::string whole = PatternBytes(kSize, 2);
  FillBuffer(full, whole);
  ASSERT_EQ(pool.PageOut(full), 1);
  EXPECT_EQ(full->swapSlot.id, 2u);
  full->FreeData();
  ASSERT_EQ(pool.PageIn(full), 1);
  EXPECT_EQ(UnreadBytes(full), whole);
  EXPECT_EQ(Record(1, 100), bytes.substr(20));

  b->Release();
  full->Release();
  EXPECT_EQ(pool.HandedOut(), 0);
}

// Released buffers give their slots back, and freed slots are used again
// (last freed first) before new ones.
TEST_F(SwapTest, SlotsAreReusedAfterRelease) {
  IOBUFFER* b[3];
  for (int i = 0; i < 3; ++i) {
    b[i] = pool.GetBuffer();
    FillBuffer(b[i], PatternBytes(50, i));
    ASSERT_EQ(pool.PageOut(b[i]), 1);
    EXPECT_EQ(b[i]->swapSlot.id, uint32_t(i + 1));
  }
  b[0]->Release();
  b[1]->FreeData();
  b[1]->Release();

  IOBUFFER* next = pool.GetBuffer();
  FillBuffer(next, PatternBytes(60, 9));
  ASSERT_EQ(pool.PageOut(next), 1);
  EXPECT_EQ(next->swapSlot.id, 2u);
  EXPECT_EQ(Record(2, 60), PatternBytes(60, 9));
  // Paging out again keeps the slot.
  ASSERT_EQ(pool.PageOut(next), 1);
  EXPECT_EQ(next->swapSlot.id, 2u);
  next->FreeData();
  ASSERT_EQ(pool.PageIn(next), 1);
  EXPECT_EQ(UnreadBytes(next), PatternBytes(60, 9));
  next->Release();
  b[2]->Release();
}

// Only whole buffers of the pool fit a record; anything else is refused and
// takes no slot.
TEST_F(SwapTest, NonStandardBuffersAreNotPagedOut) {
  IOBUFFER* bigger = pool.GetBuffer(kSize + 1000);
  FillBuffer(bigger, PatternBytes(kSize + 1000, 3));
  IOBUFFER* smaller = pool.GetBuffer(100);
  FillBuffer(smaller, PatternBytes(100, 4));
  IOBUFFER* bare = pool.GetBuffer(-1);
  IOBUFFER* standard = pool.GetBuffer();
  FillBuffer(standard, "abc");
  IOBUFFER* clone = pool.CloneBuffer(standard);
  for (IOBUFFER* b : {bigger, smaller, bare, clone}) {
    EXPECT_EQ(pool.PageOut(b), 0);
    EXPECT_EQ(b->swapSlot.id, 0u);
  }
  EXPECT_EQ(dir.Read("WDRKBUFS.TMP"), "");
  // Nothing was ever written for it: no slot, no page-in.
  EXPECT_EQ(pool.PageIn(bare), 0);
  for (IOBUFFER* b : {bigger, smaller, bare, clone, standard}) b->Release();
  EXPECT_EQ(pool.HandedOut(), 0);
}

TEST(SwapFileTest, PagingWithoutASwapFileAnswersZero) {
  DISKBUFFERPOOL pool(0, 4096, 0, 4096);
  IOBUFFER* b = pool.GetBuffer();
  FillBuffer(b, "data");
  EXPECT_EQ(pool.PageOut(b), 0);
  EXPECT_EQ(b->swapSlot.id, 0u);
  EXPECT_EQ(pool.PageIn(b), 0);
  b->Release();
}

// A full disk: the page-out fails at once with 9994 and gives its slot back; the
// buffer keeps its data. The failure does not stop later paging attempts.
TEST(SwapFileTest, FullDiskFailsThePageOutAndFreesTheSlot) {
  if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
  TEMPDIR dir;
  ASSERT_EQ(symlink("/dev/full", (dir / "WDRKBUFS.TMP").c_str()), 0);
  DISKBUFFERPOOL pool(0, 4096, 0, 4096);
  ASSERT_EQ(pool.OpenSwapFile(dir.Path().c_str(), "WDRKBUFS.TMP"), 1);
  IOBUFFER* b = pool.GetBuffer();
  FillBuffer(b, PatternBytes(200, 5));
  EXPECT_EQ(pool.PageOut(b), 0);
  EXPECT_EQ(pool.PagingResult(), kFileNoSpace);
  EXPECT_EQ(b->swapSlot.id, 0u);
  EXPECT_EQ(UnreadBytes(b), PatternBytes(200, 5));
  EXPECT_EQ(pool.PageOut(b), 0);
  EXPECT_EQ(pool.PagingResult(), kFileNoSpace);
  b->Release();
  pool.CloseSwapFile();
  EXPECT_FALSE(dir.Exists("WDRKBUFS.TMP"));
  EXPECT_EQ(access("/dev/full", F_OK), 0);
}

TEST(SwapFileTest, SwapFilesAreCreatedAtOpenAndDeletedAtClose) {
  TEMPDIR dir;
  SPCONTROL* sp = SpBlock.control;
  ASSERT_EQ(sp->smallBufferPool.OpenSwapFile(dir.Path().c_str(), "WDRKBUFS.TMP"), 1);
  ASSERT_EQ(sp->largeBufferPool.OpenSwapFile(dir.Path().c_str(), "WDRKBUFL.TMP"), 1);
  EXPECT_TRUE(dir.Exists("WDRKBUFS.TMP"));
  EXPECT_TRUE(dir.Exists("WDRKBUFL.TMP"));

  IOBUFFER* b = sp->largeBufferPool.GetBuffer();
  FillBuffer(b, PatternBytes(32768, 6));
  ASSERT_EQ(sp->largeBufferPool.PageOut(b), 1);
  EXPECT_EQ(dir.Read("WDRKBUFL.TMP").size(), 2u * 32768);
  b->Release();

  sp->smallBufferPool.CloseSwapFile();
  sp->largeBufferPool.CloseSwapFile();
  EXPECT_FALSE(dir.Exists("WDRKBUFS.TMP"));
  EXPECT_FALSE(dir.Exists("WDRKBUFL.TMP"));
  // An existing file is started afresh.
  dir.Write("WDRKBUFS.TMP", "old contents");
  ASSERT_EQ(sp->smallBufferPool.OpenSwapFile(dir.Path().c_str(), "WDRKBUFS.TMP"), 1);
  EXPECT_EQ(dir.Read("WDRKBUFS.TMP"), "");
  sp->smallBufferPool.CloseSwapFile();
}

// ---- the platform's pools and group ----

TEST(BufferGroupTest, PlatformPoolsShareOnePagingMutex) {
  SPCONTROL* sp = SpBlock.control;
  EXPECT_EQ(sp->smallBufferPool.BufferSize(), 4096);
  EXPECT_EQ(sp->smallBufferPool.RetainLimit(), 0);
  EXPECT_EQ(sp->largeBufferPool.BufferSize(), 32768);
  EXPECT_EQ(sp->largeBufferPool.RetainLimit(), 3);
  EXPECT_EQ(sp->hugeBufferPool.BufferSize(), 262144);
  EXPECT_EQ(sp->hugeBufferPool.RetainLimit(), 3);
  for (DISKBUFFERPOOL* p : {&sp->smallBufferPool, &sp->largeBufferPool, &sp->hugeBufferPool})
    EXPECT_EQ(p->Alignment(), 4096);
  EXPECT_EQ(&sp->largeBufferPool.PagingMutex(), &sp->smallBufferPool.PagingMutex());
  EXPECT_EQ(&sp->hugeBufferPool.PagingMutex(), &sp->smallBufferPool.PagingMutex());

  // A thread holding the lock for one pool may page another pool's buffers;
  // another thread is kept out of all three.
  MSEMLOCK hold(sp->smallBufferPool.PagingMutex());
  EXPECT_EQ(sp->hugeBufferPool.PagingMutex().Reserve(0), 1);
  sp->hugeBufferPool.PagingMutex().Release();
  int otherGot = -1;
  std::thread other([&] { otherGot = sp->largeBufferPool.PagingMutex().Reserve(0); });
  other.join();
  EXPECT_EQ(otherGot, 0);
}

TEST(BufferGroupTest, PoolChosenBySize) {
  BUFFERPOOL small(0, 4096, 0, 0), large(0, 32768, 0, 0), huge(0, 262144, 0, 0);
  BUFFERGROUP group(&small, &large, &huge);
  EXPECT_EQ(group.thresholds[0], 3585);
  EXPECT_EQ(group.thresholds[1], 28673);
  EXPECT_EQ(group.thresholds[2], 229377);
  EXPECT_EQ(group.thresholds[3], 0);
  EXPECT_EQ(group.maxSize, 262144);

  struct CASE {
    int32_t size;
    int32_t exact;
    int32_t maxSize;
    int32_t expect;  // data size; 0 = no data; -1 = no buffer
  };
  const CASE cases[] = {
      {1, 0, 262144, 4096},          {3584, 0, 262144, 4096},
      {3585, 0, 262144, 32768},      {28672, 0, 262144, 32768},
      {28673, 0, 262144, 262144},    {229376, 0, 262144, 262144},
      {229377, 0, 262144, -1},       {INT32_MAX, 0, 262144, -1},
      {0, 0, 262144, 4096},          {-5, 0, 262144, 4096},
      {5000, 100, 262144, 100},      {0, -1, 262144, 0},
      // With the maximum lowered to the large pool's size, every size from
      // 28673 up gets a 256 KB buffer.
      {28672, 0, 32768, 32768},      {28673, 0, 32768, 262144},
      {229377, 0, 32768, 262144},    {INT32_MAX, 0, 32768, 262144},
  };
  for (const CASE& c : cases) {
    SCOPED_TRACE(testing::Message() << "size " << c.size << " exact " << c.exact << " max "
                                    << c.maxSize);
    group.SetMaxSize(c.maxSize);
    IOBUFFER* b = group.GetBuffer(c.size, c.exact);
    if (c.expect < 0) {
      EXPECT_EQ(b, nullptr);
      continue;
    }
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->DataSize(), size_t(c.expect));
    EXPECT_EQ(b->pool, c.exact ? &small : c.expect == 32768 ? &large : c.expect == 262144 ? &huge : &small);
    b->Release();
  }
  for (BUFFERPOOL* p : {&small, &large, &huge}) EXPECT_EQ(p->HandedOut(), 0);
}

TEST(BufferGroupTest, GroupWithFewerPools) {
  BUFFERPOOL only(0, 1024, 0, 0);
  BUFFERGROUP group(&only);
  EXPECT_EQ(group.maxSize, 1024);
  IOBUFFER* b = group.GetBuffer(896);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->pool, &only);
  IOBUFFER* clone = group.CloneBuffer(b);
  EXPECT_EQ(clone->pool, &only);
  clone->Release();
  b->Release();
  EXPECT_EQ(group.GetBuffer(897), nullptr);
}

// Several threads take, fill, clone and release buffers of every size through the
// platform's group at once; afterwards every count is back to zero and no pool
// keeps more than its limit.
TEST(BufferGroupTest, ConcurrentGetAndFree) {
  SPCONTROL* sp = SpBlock.control;
  BUFFERGROUP& group = sp->bufferGroup;
  constexpr int kThreads = 8;
  constexpr int kRounds = 300;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const int32_t sizes[] = {1, 3584, 3585, 28672, 28673, 100000};
      for (int r = 0; r < kRounds; ++r) {
        IOBUFFER* b = group.GetBuffer(sizes[(r + t) % 6]);
        if (!b) {
          ++failures;
          continue;
        }
        std::string text = PatternBytes(64, t * 1000 + r);
        FillBuffer(b, text);
        if (r % 3 == 0) {
          IOBUFFER* clone = group.CloneBuffer(b);
          if (!clone || UnreadBytes(clone) != text) ++failures;
          if (clone) clone->Release();
        }
        if (UnreadBytes(b) != text) ++failures;
        b->Release();
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  for (DISKBUFFERPOOL* p : {&sp->smallBufferPool, &sp->largeBufferPool, &sp->hugeBufferPool}) {
    EXPECT_EQ(p->HandedOut(), 0);
    EXPECT_EQ(p->ClonesOut(), 0);
    EXPECT_LE(p->RetainedCount(), p->RetainLimit());
  }
}

// With memory tracing on, taking, cloning and freeing buffers leave their four
// kinds of records in the ring.
TEST(BufferPoolTest, MemoryTraceRecordsBufferTraffic) {
  TEMPDIR dir;
  TRACETABLE& ring = SpBlock.control->traceTable;
  ASSERT_EQ(ring.Enable(TRC_MEMORY, 0), 1);
  BUFFERPOOL pool(0, 256, 0, 0);
  IOBUFFER* b = pool.GetBuffer();
  FillBuffer(b, "traced");
  IOBUFFER* clone = pool.CloneBuffer(b);
  clone->Release();
  b->Release();
  ASSERT_EQ(WriteTraceLog(&ring, (dir / "TRACE.LOG").c_str()), 1);
  ring.Disable();
  std::string log = dir.Read("TRACE.LOG");
  for (const char* event : {"Buffer Alloc", "Shared Buffer Alloc", "Shared Buffer Free", "Buffer Free"})
    EXPECT_NE(log.find(event), std::string::npos) << event;
}
