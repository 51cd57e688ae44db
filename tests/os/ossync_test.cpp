// Events, wait-any, mutexes and critical sections of the base services.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "os/ossync.h"
#include "os/osthread.h"
#include "os/osthrimp.h"

namespace {
void SleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }
}  // namespace

TEST(OsEvent, ManualResetStaysSetUntilReset) {
  OSEVENT e;
  EXPECT_FALSE(e.IsSet());
  EXPECT_EQ(e.Wait(0), 0);
  EXPECT_EQ(e.Wait(10), 0);
  e.Set();
  EXPECT_EQ(e.Wait(0), 1);
  EXPECT_EQ(e.Wait(-1), 1);  // still set after a successful wait
  e.Reset();
  EXPECT_EQ(e.Wait(0), 0);
  OSEVENT initially(true);
  EXPECT_EQ(initially.Wait(0), 1);
}

TEST(OsEvent, SetWakesEveryWaiter) {
  OSEVENT e;
  constexpr int kWaiters = 4;
  std::atomic<int> ready{0};
  std::atomic<int> woken{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kWaiters; ++i)
    threads.emplace_back([&] {
      ready++;
      if (e.Wait(10000) == 1) woken++;
    });
  for (int i = 0; i < 500 && ready.load() < kWaiters; ++i) SleepMs(2);
  SleepMs(20);  // let them block in the wait
  e.Set();
  for (auto& t : threads) t.join();
  EXPECT_EQ(woken.load(), kWaiters);
}

TEST(OsEvent, WaitAnyAnswersFirstSetEventInListOrder) {
  OSEVENT a, b, c;
  OSEVENT* list[] = {&a, &b, &c};
  EXPECT_EQ(OsWaitAny(list, 3, 0), kOsWaitTimeout);
  EXPECT_EQ(OsWaitAny(list, 3, 15), kOsWaitTimeout);
  b.Set();
  EXPECT_EQ(OsWaitAny(list, 3, 0), 1);
  c.Set();
  EXPECT_EQ(OsWaitAny(list, 3, -1), 1);
  a.Set();
  EXPECT_EQ(OsWaitAny(list, 3, -1), 0);
}

TEST(OsEvent, WaitAnyWakesWhenAnotherThreadSets) {
  OSEVENT a, b;
  OSEVENT* list[] = {&a, &b};
  std::thread setter([&] {
    SleepMs(20);
    b.Set();
  });
  EXPECT_EQ(OsWaitAny(list, 2, 10000), 1);
  setter.join();
}

TEST(OsEvent, WaitAnyRefusesListsItCannotWaitFor) {
  OSEVENT a;
  OSEVENT* withNull[] = {&a, nullptr};
  std::vector<OSEVENT> many(kOsMaxWaitObjects + 1);
  std::vector<OSEVENT*> tooMany;
  for (auto& e : many) tooMany.push_back(&e);
  EXPECT_EQ(OsWaitAny(nullptr, 1, 0), kOsWaitFailed);
  EXPECT_EQ(OsWaitAny(withNull, 0, 0), kOsWaitFailed);
  EXPECT_EQ(OsWaitAny(withNull, 2, 0), kOsWaitFailed);
  EXPECT_EQ(OsWaitAny(tooMany.data(), kOsMaxWaitObjects + 1, 0), kOsWaitFailed);
  many.back().Set();
  EXPECT_EQ(OsWaitAny(tooMany.data() + 1, kOsMaxWaitObjects, 0), kOsMaxWaitObjects - 1);
}

TEST(OsMutex, TimedAcquireAgainstAnotherHolder) {
  OSMUTEX m;
  EXPECT_EQ(m.HolderId(), 0u);
  EXPECT_EQ(m.Acquire(0), OS_WAIT_OBJECT);
  EXPECT_EQ(m.HolderId(), OsThreadId());
  std::thread other([&] {
    EXPECT_EQ(m.Acquire(0), OS_WAIT_TIMEOUT);
    EXPECT_EQ(m.Acquire(15), OS_WAIT_TIMEOUT);
  });
  other.join();
  EXPECT_EQ(m.Release(), 1);
  EXPECT_EQ(m.Release(), 0);  // not held any more
  EXPECT_EQ(m.HolderId(), 0u);
}

TEST(OsMutex, HolderAcquiresAgainAndNeedsAReleasePerLevel) {
  OSMUTEX m;
  ASSERT_EQ(m.Acquire(0), OS_WAIT_OBJECT);
  ASSERT_EQ(m.Acquire(0), OS_WAIT_OBJECT);  // the holder gets it again at once
  EXPECT_EQ(m.Release(), 1);
  std::thread other([&] { EXPECT_EQ(m.Acquire(0), OS_WAIT_TIMEOUT); });  // still held
  other.join();
  EXPECT_EQ(m.Release(), 1);
  std::thread after([&] {
    EXPECT_EQ(m.Acquire(0), OS_WAIT_OBJECT);
    m.Release();
  });
  after.join();
}

TEST(OsMutex, ReleaseWakesWaiter) {
  OSMUTEX m;
  ASSERT_EQ(m.Acquire(-1), OS_WAIT_OBJECT);
  std::atomic<int> result{-1};
  std::thread waiter([&] {
    result = m.Acquire(10000);
    m.Release();
  });
  SleepMs(20);
  m.Release();
  waiter.join();
  EXPECT_EQ(result.load(), OS_WAIT_OBJECT);
}

TEST(OsMutex, AnotherThreadCanForceTheRelease) {
  OSMUTEX m;
  OSEVENT held, done;
  std::thread holder([&] {
    ASSERT_EQ(m.Acquire(-1), OS_WAIT_OBJECT);
    held.Set();
    done.Wait(10000);
  });
  ASSERT_EQ(held.Wait(10000), 1);
  EXPECT_EQ(m.Acquire(0), OS_WAIT_TIMEOUT);
  EXPECT_EQ(m.Release(), 1);  // frees the other thread's hold
  EXPECT_EQ(m.Acquire(0), OS_WAIT_OBJECT);
  EXPECT_EQ(m.HolderId(), OsThreadId());
  done.Set();
  holder.join();
  m.Release();
}

TEST(OsMutex, HolderThatEndedLeavesItAbandoned) {
  OSMUTEX m;
  std::thread holder([&] { ASSERT_EQ(m.Acquire(-1), OS_WAIT_OBJECT); });
  holder.join();
  EXPECT_EQ(m.Acquire(0), OS_WAIT_ABANDONED);
  EXPECT_EQ(m.HolderId(), OsThreadId());
  EXPECT_EQ(m.Release(), 1);
  EXPECT_EQ(m.Acquire(0), OS_WAIT_OBJECT);
  m.Release();
}

TEST(OsMutex, WaiterWakesWhenHolderEnds) {
  OSMUTEX m;
  OSEVENT held, end;
  std::thread holder([&] {
    m.Acquire(-1);
    held.Set();
    end.Wait(10000);
  });
  ASSERT_EQ(held.Wait(10000), 1);
  std::atomic<int> result{-1};
  std::thread waiter([&] { result = m.Acquire(10000); });
  SleepMs(20);
  end.Set();
  holder.join();
  waiter.join();
  EXPECT_EQ(result.load(), OS_WAIT_ABANDONED);
}

// Threads that take the mutex again while they are its last holder, and others
// taking it over from them, never hold it at once and lose no level.
TEST(OsMutex, ExclusiveWhileHoldersAlternate) {
  OSMUTEX m;
  constexpr int kThreads = 4;
  constexpr int kRounds = 2000;
  int counter = 0;  // guarded by m
  std::atomic<int> inside{0}, overlaps{0}, failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        if (m.Acquire(10000) != OS_WAIT_OBJECT) {
          ++failures;
          return;
        }
        if ((i + t) % 7 == 0) m.Acquire(0);  // a second level now and then
        if (inside.fetch_add(1) != 0) ++overlaps;
        ++counter;
        inside.fetch_sub(1);
        if ((i + t) % 7 == 0) m.Release();
        m.Release();
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_EQ(counter, kThreads * kRounds);
  EXPECT_EQ(m.HolderId(), 0u);
  EXPECT_EQ(m.Release(), 0);
}

namespace {
// A thread that takes the mutex once, notes the result and lets it go.
struct TAKER {
  OSMUTEX* mutex;
  std::atomic<int> result{-1};
};

void TakeOnce(void* p) {
  auto* taker = static_cast<TAKER*>(p);
  const OSWAITRESULT result = taker->mutex->Acquire(20000);
  if (result == OS_WAIT_OBJECT) taker->mutex->Release();
  taker->result = result;
}

// Starts a taker and answers once it waits for the mutex, stopped (suspended) there
// when `stopped`; null when it did not come to wait in time.
OSTHREAD* StartWaiting(TAKER* taker, bool stopped) {
  OSTHREAD* t = OsStartThread(&TakeOnce, taker, kOsThreadStack);
  if (!t) return nullptr;
  for (int i = 0; i < 5000; ++i) {
    if (OsSuspendThread(t) == 0) {
      const bool waiting = t->waitingMutex == taker->mutex;
      if (waiting && stopped) return t;
      OsResumeThread(t);
      if (waiting) return t;
    }
    SleepMs(2);
  }
  OsCloseThread(t);
  return nullptr;
}
}  // namespace

// A release wakes the longest waiter alone. When that thread is killed before it
// takes the mutex, or killed while it waits, the next waiter still gets it.
TEST(OsMutex, AWaiterKilledBeforeOrAfterItsWakeLeavesTheMutexToTheNext) {
  for (const bool killAfterRelease : {true, false}) {
    SCOPED_TRACE(killAfterRelease ? "killed after the release woke it" : "killed while waiting");
    OSMUTEX m;
    ASSERT_EQ(m.Acquire(-1), OS_WAIT_OBJECT);
    TAKER first{&m}, second{&m};
    OSTHREAD* victim = StartWaiting(&first, true);  // the longest waiter, held still
    ASSERT_NE(victim, nullptr);
    OSTHREAD* next = StartWaiting(&second, false);
    ASSERT_NE(next, nullptr);
    if (!killAfterRelease) {
      EXPECT_EQ(OsKillThread(victim), 1);
    }
    EXPECT_EQ(m.Release(), 1);  // wakes the held waiter (or, killed, the next)
    if (killAfterRelease) {
      EXPECT_EQ(OsKillThread(victim), 1);
    }
    EXPECT_EQ(OsWaitThread(next, 20000), 1);
    EXPECT_EQ(second.result.load(), OS_WAIT_OBJECT);
    EXPECT_EQ(first.result.load(), -1);  // never ran on
    EXPECT_EQ(m.Acquire(0), OS_WAIT_OBJECT);
    EXPECT_EQ(m.Release(), 1);
    OsCloseThread(next);
    OsCloseThread(victim);
  }
}

// Waiters giving up after a short wait, even one just woken for a release, never
// take the wake from the others: every patient waiter gets the mutex.
TEST(OsMutex, WaitersTimingOutLoseNoWakeOfTheOthers) {
  OSMUTEX m;
  constexpr int kPatient = 4;
  constexpr int kHasty = 4;
  constexpr int kRounds = 500;
  std::atomic<int> failures{0}, inside{0}, overlaps{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kPatient + kHasty; ++t) {
    const bool hasty = t >= kPatient;
    threads.emplace_back([&, hasty] {
      for (int i = 0; i < kRounds; ++i) {
        const OSWAITRESULT result = m.Acquire(hasty ? 1 : 20000);
        if (result == OS_WAIT_TIMEOUT && hasty) continue;
        if (result != OS_WAIT_OBJECT) {
          ++failures;
          return;
        }
        if (inside.fetch_add(1) != 0) ++overlaps;
        inside.fetch_sub(1);
        m.Release();
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_EQ(m.HolderId(), 0u);
}

TEST(OsCriticalSection, RecursiveOnOneThreadExclusiveAcrossThreads) {
  OSCRITSEC cs;
  cs.Enter();
  cs.Enter();
  auto tryFromOther = [&] {
    int got = 0;
    std::thread t([&] {
      got = cs.TryEnter();
      if (got) cs.Leave();
    });
    t.join();
    return got;
  };
  EXPECT_EQ(tryFromOther(), 0);
  cs.Leave();
  EXPECT_EQ(tryFromOther(), 0);  // still entered once
  cs.Leave();
  EXPECT_EQ(tryFromOther(), 1);
}
