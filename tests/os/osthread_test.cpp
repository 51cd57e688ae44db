// Threads, their ended events, kill, thread-local slots, suspension and the version query.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "os/ossync.h"
#include "os/osthread.h"
#include "os/osversion.h"
#include "support/busythread.h"

namespace {
// Runs threads through the thread services and checks what other threads can observe of them: id,
// stack bounds, end, kill, priority, slot values and a suspended context. Tests that need a thread
// to stay alive park it on an event or let it spin, inspect it through its handle, then release it
// and wait for its end. Data shared with such a thread lives on the test's own stack, so the
// thread has to end or stay parked before the test returns. Handles are closed last, after the
// final query.
void SleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// The started thread fills in the plain fields and then waits on go. They need no atomics because
// the test reads them only after OsWaitThread has reported the end.
struct PROBE {
  uint32_t id = 0;
  uintptr_t low = 0, high = 0;
  OSEVENT go;
};

void RecordAndWait(void* p) {
  PROBE* probe = static_cast<PROBE*>(p);
  probe->id = OsThreadId();
  OsThreadStack(OsCurrentThread(), &probe->low, &probe->high);
  probe->go.Wait(10000);
}
}  // namespace

TEST(OsThread, StartsWithItsIdKnownAndAStackOfAtLeast256K) {
  PROBE probe;
  // The request of 32768 bytes is below the minimum, so the stack measured by the thread itself
  // must still span at least kOsThreadStack.
  OSTHREAD* t = OsStartThread(RecordAndWait, &probe, 32768);
  ASSERT_NE(t, nullptr);
  uint32_t id = OsThreadHandleId(t);
  EXPECT_NE(id, 0u);
  EXPECT_NE(id, OsThreadId());
  // A zero timeout only polls: go is not set yet, so the thread cannot have finished and the
  // answer is 0.
  EXPECT_EQ(OsWaitThread(t, 0), 0);
  probe.go.Set();
  EXPECT_EQ(OsWaitThread(t, 10000), 1);
  EXPECT_EQ(probe.id, id);
  EXPECT_GE(probe.high - probe.low, kOsThreadStack);
  EXPECT_EQ(OsThreadHasEnded(t), 1);
  OsCloseThread(t);
  EXPECT_EQ(OsStartThread(nullptr, nullptr, 0), nullptr);
}

TEST(OsThread, SeveralWaitersSeeTheEnd) {
  PROBE probe;
  OSTHREAD* t = OsStartThread(RecordAndWait, &probe, 0);
  ASSERT_NE(t, nullptr);
  std::atomic<int> seen{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 3; ++i)
    waiters.emplace_back([&] {
      if (OsWaitThread(t, 10000) == 1) seen++;
    });
  SleepMs(20);
  probe.go.Set();
  for (auto& w : waiters) w.join();
  EXPECT_EQ(seen.load(), 3);
  // A late waiter returns at once.
  EXPECT_EQ(OsWaitThread(t, 0), 1);
  OsCloseThread(t);
}

TEST(OsThread, AdoptedThreadEndsWithItsThread) {
  OSTHREAD* adopted = nullptr;
  std::thread foreign([&] {
    adopted = OsCurrentThread();
    // The extra reference keeps the handle usable after the foreign thread has gone; the
    // OsCloseThread below gives it back.
    OsThreadAddRef(adopted);
    EXPECT_EQ(OsThreadHandleId(adopted), OsThreadId());
    EXPECT_EQ(OsCurrentThread(), adopted);
  });
  foreign.join();
  ASSERT_NE(adopted, nullptr);
  EXPECT_EQ(OsWaitThread(adopted, 10000), 1);
  OsCloseThread(adopted);
}

TEST(OsThread, KillEndsTheThreadForWaitersAndAbandonsItsMutex) {
  struct KILLED {
    OSMUTEX mutex;
    OSEVENT holding, never;
  } k;
  OSTHREAD* t = OsStartThread(
      [](void* p) {
        KILLED* k = static_cast<KILLED*>(p);
        k->mutex.Acquire(-1);
        k->holding.Set();
        k->never.Wait(-1);  // parked until the process ends
      },
      &k, 0);
  ASSERT_NE(t, nullptr);
  // Killing before the thread owns the mutex would leave nothing to abandon, so the kill waits for
  // this signal.
  ASSERT_EQ(k.holding.Wait(10000), 1);
  EXPECT_EQ(OsThreadKilled(t), 0);
  EXPECT_EQ(OsKillThread(t), 1);
  EXPECT_EQ(OsThreadKilled(t), 1);
  EXPECT_EQ(OsWaitThread(t, 10000), 1);
  // An abandoned result still grants the mutex, hence the release that follows.
  EXPECT_EQ(k.mutex.Acquire(0), OS_WAIT_ABANDONED);
  k.mutex.Release();
  OsCloseThread(t);
  EXPECT_EQ(OsKillThread(nullptr), 0);
}

TEST(OsThread, PriorityIsKeptWithinTheLevels) {
  OSTHREAD* self = OsCurrentThread();
  // Levels are clamped to -2 through 2: -5 is kept as -2 and 9 as 2, while those inside the range
  // stay as given.
  struct CASE {
    int level, kept;
  } cases[] = {{-5, -2}, {-1, -1}, {0, 0}, {1, 1}, {9, 2}};
  for (const CASE& c : cases) {
    EXPECT_EQ(OsSetThreadPriority(self, c.level), 1);
    EXPECT_EQ(OsThreadPriority(self), c.kept) << c.level;
  }
  OsSetThreadPriority(self, 0);
}

TEST(OsTls, EachThreadHasItsOwnValueAndNewSlotsReadNull) {
  int a = OsTlsAlloc();
  int b = OsTlsAlloc();
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  EXPECT_NE(a, b);
  int x = 1, y = 2;
  EXPECT_EQ(OsTlsSetValue(a, &x), 1);
  int error = -1;
  EXPECT_EQ(OsTlsGetValue(a, &error), &x);
  EXPECT_EQ(error, 0);
  EXPECT_EQ(OsTlsGetValue(b), nullptr);
  std::thread other([&] {
    EXPECT_EQ(OsTlsGetValue(a), nullptr);
    OsTlsSetValue(a, &y);
    EXPECT_EQ(OsTlsGetValue(a), &y);
  });
  other.join();
  EXPECT_EQ(OsTlsGetValue(a), &x);

  // A slot freed and allocated again does not show the old value.
  EXPECT_EQ(OsTlsFree(a), 1);
  // Null is also a valid slot value, so the error output tells the cases apart: 0 for an allocated
  // slot, EINVAL for a freed or out-of-range one.
  EXPECT_EQ(OsTlsGetValue(a, &error), nullptr);
  EXPECT_EQ(error, EINVAL);
  EXPECT_EQ(OsTlsSetValue(a, &x), 0);
  int again = OsTlsAlloc();
  ASSERT_EQ(again, a);  // lowest free index
  EXPECT_EQ(OsTlsGetValue(again), nullptr);
  EXPECT_EQ(OsTlsFree(again), 1);
  EXPECT_EQ(OsTlsFree(again), 0);
  EXPECT_EQ(OsTlsFree(b), 1);
  EXPECT_EQ(OsTlsGetValue(-1, &error), nullptr);
  EXPECT_EQ(error, EINVAL);
  EXPECT_EQ(OsTlsGetValue(kOsTlsSlots, &error), nullptr);
}

TEST(OsTls, RunsOutAndRecovers) {
  std::vector<int> slots;
  // One attempt more than kOsTlsSlots, so a table that handed out too many would show up in the
  // size check.
  for (int i = 0; i < kOsTlsSlots + 1; ++i) {
    int s = OsTlsAlloc();
    if (s < 0) break;
    slots.push_back(s);
  }
  EXPECT_EQ(slots.size(), static_cast<size_t>(kOsTlsSlots));
  EXPECT_EQ(OsTlsAlloc(), -1);
  for (int s : slots) OsTlsFree(s);
  int s = OsTlsAlloc();
  EXPECT_GE(s, 0);
  OsTlsFree(s);
}


TEST(OsSuspend, StopsABusyThreadUntilResumedAndSavesItsContext) {
  BUSYCOUNTER busy;
  OSTHREAD* t = OsStartThread(BUSYCOUNTER::Spin, &busy, 0);
  ASSERT_NE(t, nullptr);
  // Waits for the counter to leave 0, so that the suspend hits a thread already running its loop.
  ASSERT_TRUE(busy.AdvancesFrom(0));

  EXPECT_EQ(OsThreadContext(t), nullptr);
  // Suspend and resume both answer the count before the call: the suspends give 0 and 1, the
  // resumes 2, 1 and then 0 when nothing is outstanding.
  ASSERT_EQ(OsSuspendThread(t), 0);
  EXPECT_EQ(OsSuspendThread(t), 1);  // nested
  const ucontext_t* ctx = OsThreadContext(t);
  ASSERT_NE(ctx, nullptr);
  uintptr_t low = 0, high = 0;
  ASSERT_EQ(OsThreadStack(t, &low, &high), 1);
#if defined(__x86_64__)
  // The saved stack pointer must lie inside the thread's own stack, with low included and high
  // excluded.
  uintptr_t sp = static_cast<uintptr_t>(ctx->uc_mcontext.gregs[REG_RSP]);
  EXPECT_GE(sp, low);
  EXPECT_LT(sp, high);
#endif
  uint64_t frozen = busy.count.load();
  SleepMs(30);
  EXPECT_EQ(busy.count.load(), frozen);

  EXPECT_EQ(OsResumeThread(t), 2);
  SleepMs(30);
  EXPECT_EQ(busy.count.load(), frozen);  // one suspend still outstanding
  EXPECT_EQ(OsResumeThread(t), 1);
  EXPECT_TRUE(busy.AdvancesFrom(frozen));
  EXPECT_EQ(OsThreadContext(t), nullptr);
  EXPECT_EQ(OsResumeThread(t), 0);

  busy.stop = true;
  ASSERT_EQ(OsWaitThread(t, 30000), 1);
  EXPECT_EQ(OsSuspendThread(t), -1);  // ended
  OsCloseThread(t);
}

TEST(OsSuspend, RefusesTheCallingThread) {
  EXPECT_EQ(OsSuspendThread(OsCurrentThread()), -1);
  EXPECT_EQ(OsSuspendThread(nullptr), -1);
}

TEST(OsVersion, ReportsTheNtFamily) {
  OSVERSION v{};
  ASSERT_EQ(OsGetVersion(&v), 1);
  EXPECT_EQ(v.platform, OS_PLATFORM_NT);
  EXPECT_EQ(OsGetVersion(nullptr), 0);
}

TEST(OsClock, IsSteadyAndCountsWallTime) {
  int64_t a = OsClockMs();
  SleepMs(30);
  int64_t b = OsClockMs();
  // The bound sits 5 below the 30 slept, leaving room for the rounding of the two readings.
  EXPECT_GE(b - a, 25);  // an idle wait still advances the clock (not CPU time)
}
