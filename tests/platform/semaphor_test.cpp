// Events, recursive mutexes with their per-thread bookkeeping, and critical sections.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <chrono>
#include <thread>
#include <vector>

#include "os/osthread.h"
#include "platform/pgmthrea.h"
#include "platform/semaphor.h"
#include "platform/spsystem.h"
#include "platform/trace.h"
#include "support/abendtest.h"

namespace {
void SleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// Another thread that holds the semaphore until Finish (bounded); it releases it
// unless told to keep it.
class HOLDER {
 public:
  explicit HOLDER(MSEMAPHORE& m, bool release = true)
      : m_thread([this, &m, release] {
          m.Reserve(-1);
          m_held.Post();
          m_done.Wait(20000);
          if (release) m.Release();
        }) {
    m_held.Wait(20000);
  }
  ~HOLDER() { Finish(); }
  void Finish() {
    m_done.Post();
    if (m_thread.joinable()) m_thread.join();
  }

 private:
  ESEMAPHORE m_held, m_done;
  std::thread m_thread;
};

// Runs fn on another thread and waits for it.
template <class FN>
void OnOtherThread(FN fn) {
  std::thread t(fn);
  t.join();
}
}  // namespace

TEST(ESemaphore, WithAndWithoutEvent) {
  struct CASE {
    int withEvent;
    int waitAfterPost;  // Wait(20) once posted
  } cases[] = {{1, 1}, {0, 0}};
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.withEvent);
    ESEMAPHORE e(c.withEvent);
    EXPECT_EQ(e.HasEvent(), c.withEvent);
    EXPECT_EQ(e.IsPosted(), 0);
    EXPECT_EQ(e.Wait(20), 0);
    e.Post();
    EXPECT_EQ(e.IsPosted(), 1);
    EXPECT_EQ(e.Wait(20), c.waitAfterPost);
    e.Reset();
    EXPECT_EQ(e.IsPosted(), 0);
  }
}

TEST(ESemaphore, WaitOfZeroOrLessHasNoLimit) {
  ESEMAPHORE e;
  std::thread poster([&] {
    SleepMs(30);
    e.Post();
  });
  EXPECT_EQ(e.Wait(0), 1);
  e.Reset();
  poster.join();
  std::thread poster2([&] {
    SleepMs(30);
    e.Post();
  });
  EXPECT_EQ(e.Wait(-5), 1);
  poster2.join();
}

TEST(ESemaphore, WaitAnyReturnsThePostedOne) {
  ESEMAPHORE a, b, noEvent(0);
  ESEMAPHORE* list[] = {&noEvent, &a, &b};
  EXPECT_EQ(ESEMAPHORE::WaitAny(list, 3, 15), nullptr);
  noEvent.Post();  // no event: skipped even when posted
  EXPECT_EQ(ESEMAPHORE::WaitAny(list, 3, 15), nullptr);
  b.Post();
  EXPECT_EQ(ESEMAPHORE::WaitAny(list, 3, 15), &b);
  a.Post();
  EXPECT_EQ(ESEMAPHORE::WaitAny(list, 3, 15), &a);

  ESEMAPHORE* onlyNoEvent[] = {&noEvent};
  EXPECT_EQ(ESEMAPHORE::WaitAny(onlyNoEvent, 1, 15), nullptr);
  EXPECT_EQ(ESEMAPHORE::WaitAny(nullptr, 2, 15), nullptr);
}

TEST(ESemaphore, WaitAnyWakesOnAPostFromAnotherThread) {
  ESEMAPHORE a, b;
  ESEMAPHORE* list[] = {&a, &b};
  std::thread poster([&] {
    SleepMs(20);
    b.Post();
  });
  EXPECT_EQ(ESEMAPHORE::WaitAny(list, 2, 0), &b);
  poster.join();
}

TEST(MSemaphore, RecursiveReserveNeedsAsManyReleases) {
  MSEMAPHORE m;
  ASSERT_EQ(m.Reserve(-1), 1);
  ASSERT_EQ(m.Reserve(-1), 1);
  EXPECT_EQ(m.Depth(), 2);
  EXPECT_EQ(m.Owner(), PGMTHREAD::CurrentId());
  m.Release();
  OnOtherThread([&] { EXPECT_EQ(m.Reserve(0), 0); });  // still held once
  m.Release();
  EXPECT_EQ(m.IsReserved(), 0);
  EXPECT_EQ(m.Owner(), 0u);
  OnOtherThread([&] {
    EXPECT_EQ(m.Reserve(0), 1);
    m.Release();
  });
  EXPECT_ABEND(m.Release(), "SEM105");
}

TEST(MSemaphore, ReleaseByAnotherThreadNeedsForce) {
  MSEMAPHORE m;
  ASSERT_EQ(m.Reserve(-1), 1);
  OnOtherThread([&] { EXPECT_ABEND(m.Release(), "SEM105"); });
  EXPECT_EQ(m.IsReserved(), 1);
  OnOtherThread([&] {
    m.Release(1);
    EXPECT_EQ(m.IsReserved(), 0);
    // The mutex itself is free again, not only the bookkeeping.
    EXPECT_EQ(m.Reserve(0), 1);
    m.Release();
  });
}

TEST(MSemaphore, ForcedReleaseFreesAWaitingThread) {
  MSEMAPHORE m;
  HOLDER holder(m, false);
  std::atomic<int> got{-1};
  std::thread waiter([&] {
    got = m.Reserve(20000);
    if (got == 1) m.Release();
  });
  SleepMs(20);
  m.Release(1);
  waiter.join();
  EXPECT_EQ(got.load(), 1);
}

TEST(MSemaphore, TimedReserveAgainstAHolderReturnsZero) {
  MSEMAPHORE m;
  HOLDER holder(m);
  PGMTHREAD* me = PGMTHREAD::Current();
  ASSERT_NE(me, nullptr);
  MSEMAPHORE* last = me->LastReserved();
  EXPECT_EQ(m.Reserve(20), 0);
  EXPECT_EQ(m.Reserve(0), 0);
  // A reserve that timed out leaves nothing behind in the thread record.
  EXPECT_EQ(me->WaitingFor(), nullptr);
  EXPECT_EQ(me->LastReserved(), last);
  holder.Finish();
  EXPECT_EQ(m.Reserve(20000), 1);
  m.Release();
}

TEST(MSemaphore, HolderThatEndedCountsAsReleased) {
  MSEMAPHORE m;
  OnOtherThread([&] {
    m.Reserve(-1);
    m.Reserve(-1);  // two levels, never released
  });
  ASSERT_EQ(m.Reserve(0), 1);
  EXPECT_EQ(m.Owner(), PGMTHREAD::CurrentId());
  EXPECT_EQ(m.Depth(), 1);
  m.Release();
  EXPECT_EQ(m.IsReserved(), 0);
  OnOtherThread([&] {
    EXPECT_EQ(m.Reserve(0), 1);
    m.Release();
  });
}

namespace {
// Two threads that reserve one semaphore from destructors of their thread-local data,
// after their thread records have been given up.
struct LATESTATE {
  MSEMAPHORE m;
  std::atomic<int> firstHolds{0};
  std::atomic<int> secondTrying{0};
  std::atomic<int> overlapped{0};
};
LATESTATE* g_late = nullptr;

// Waits (bounded) until the flag reaches the value.
void AwaitFlag(const std::atomic<int>& flag, int value) {
  for (int i = 0; i < 5000 && flag.load() != value; ++i) SleepMs(1);
}

struct LATEGUARD {
  int role = -1;
  ~LATEGUARD() {
    if (role == 0) {
      g_late->m.Reserve(-1);
      g_late->firstHolds = 1;
      AwaitFlag(g_late->secondTrying, 1);
      SleepMs(30);
      g_late->firstHolds = 0;
      g_late->m.Release();
    } else if (role == 1) {
      AwaitFlag(g_late->firstHolds, 1);
      g_late->secondTrying = 1;
      g_late->m.Reserve(-1);
      if (g_late->firstHolds.load()) g_late->overlapped = 1;
      g_late->m.Release();
    }
  }
};
thread_local LATEGUARD t_lateGuard;
}  // namespace

TEST(MSemaphore, ThreadsEndingTogetherAreToldApart) {
  LATESTATE state;
  g_late = &state;
  auto body = [](int role) {
    t_lateGuard.role = role;  // built first, so destroyed after the thread's own record goes
    OsCurrentThread();
  };
  std::thread first(body, 0);
  std::thread second(body, 1);
  first.join();
  second.join();
  g_late = nullptr;
  // The second waited for the first instead of sharing its reservation.
  EXPECT_EQ(state.overlapped.load(), 0);
  EXPECT_EQ(state.m.IsReserved(), 0);
}

TEST(MSemaphore, ThreadRecordKeepsTheLastTwoReservations) {
  PGMTHREAD* me = PGMTHREAD::Current();
  ASSERT_NE(me, nullptr);
  MSEMAPHORE a, b;
  a.Reserve(-1);
  EXPECT_EQ(me->LastReserved(), &a);
  b.Reserve(-1);
  EXPECT_EQ(me->LastReserved(), &b);
  EXPECT_EQ(me->ReservedBefore(), &a);
  a.Reserve(-1);  // re-entry: bookkeeping unchanged, nothing left waiting
  EXPECT_EQ(me->LastReserved(), &b);
  EXPECT_EQ(me->WaitingFor(), nullptr);
  a.Release();
  b.Release();
  EXPECT_EQ(me->LastReserved(), &a);
  EXPECT_EQ(me->ReservedBefore(), nullptr);
  a.Release();
  EXPECT_EQ(me->LastReserved(), nullptr);
}

TEST(MSemaphore, WithoutMutexEverythingSucceedsAtOnce) {
  MSEMAPHORE m(0);
  EXPECT_EQ(m.IsUsable(), 0);
  EXPECT_EQ(m.Reserve(-1), 1);
  EXPECT_EQ(m.Reserve(0), 1);
  m.Release();
  m.Release();
  m.Release();  // no levels are counted, so no fatal error
  EXPECT_EQ(m.Depth(), 0);
  OnOtherThread([&] { EXPECT_EQ(m.Reserve(0), 1); });
}

TEST(MSemaphore, SharedMutexExcludesAcrossSemaphores) {
  MSEMAPHORE owner, sharer(0), own;
  sharer.Share(&owner);
  own.Share(&owner);  // a semaphore with its own mutex keeps it
  EXPECT_EQ(sharer.IsUsable(), 1);
  EXPECT_EQ(sharer.Handle(), owner.Handle());
  EXPECT_NE(own.Handle(), owner.Handle());

  ASSERT_EQ(owner.Reserve(-1), 1);
  OnOtherThread([&] {
    EXPECT_EQ(sharer.Reserve(0), 0);
    EXPECT_EQ(own.Reserve(0), 1);
    own.Release();
  });
  owner.Release();
  OnOtherThread([&] {
    EXPECT_EQ(sharer.Reserve(0), 1);
    sharer.Release();
  });

  // Closing a sharer leaves the creator's mutex alone.
  sharer.Close();
  EXPECT_EQ(sharer.IsUsable(), 0);
  EXPECT_EQ(owner.IsUsable(), 1);
  EXPECT_EQ(owner.Reserve(0), 1);
  owner.Release();
  sharer.Share(nullptr);
  EXPECT_EQ(sharer.IsUsable(), 0);
}

// Objects that share a parent's lock (the buffer pools, child data stores) are often
// reserved inside one another on one thread.
TEST(MSemaphore, SharersReservedInsideEachOtherOnOneThread) {
  MSEMAPHORE owner, sharer(0);
  sharer.Share(&owner);
  ASSERT_EQ(owner.Reserve(-1), 1);
  ASSERT_EQ(sharer.Reserve(1000), 1);  // no deadlock against our own hold
  sharer.Release();
  OnOtherThread([&] { EXPECT_EQ(sharer.Reserve(0), 0); });  // the owner still holds it
  owner.Release();
  OnOtherThread([&] {
    EXPECT_EQ(owner.Reserve(0), 1);
    owner.Release();
  });
}

TEST(MSemaphore, CloseWhileReserved) {
  MSEMAPHORE m;
  m.Reserve(-1);
  EXPECT_ABEND(m.Close(0), "SEM106");
  EXPECT_EQ(m.IsUsable(), 1);
  m.Close(1);
  EXPECT_EQ(m.IsUsable(), 0);
  EXPECT_EQ(m.OwnsHandle(), 0);
  EXPECT_EQ(m.Reserve(0), 1);  // nothing to lock any more
}

// Threads blocked on a mutex that is closed by force all go on at once, and the
// mutex they waited on stays valid while they leave it.
TEST(MSemaphore, ForcedCloseFreesEveryWaiterAndLetsLaterReservesPass) {
  MSEMAPHORE m;
  HOLDER holder(m);
  std::atomic<int> passed{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 3; ++i)
    waiters.emplace_back([&] {
      if (m.Reserve(-1) == 1) ++passed;
      m.Release();
    });
  SleepMs(50);
  EXPECT_EQ(passed.load(), 0);
  m.Close(1);
  for (std::thread& t : waiters) t.join();
  EXPECT_EQ(passed.load(), 3);
  EXPECT_EQ(m.Reserve(-1), 1);
  m.Release();
  holder.Finish();  // the holder's release of a closed semaphore changes nothing
  EXPECT_EQ(m.IsUsable(), 0);
}

TEST(MSemaphoreDeathTest, DestroyingAReservedMutexAbends) {
  EXPECT_EXIT(
      {
        MSEMAPHORE m;
        m.Reserve(-1);
      },
      testing::ExitedWithCode(1), "SEM106");
}

TEST(MSemLock, HoldsForTheScope) {
  MSEMAPHORE m;
  {
    MSEMLOCK lock(m);
    EXPECT_EQ(m.IsReserved(), 1);
    OnOtherThread([&] { EXPECT_EQ(m.Reserve(0), 0); });
  }
  EXPECT_EQ(m.IsReserved(), 0);
}

TEST(CSemaphore, RecursiveAndExclusive) {
  CSEMAPHORE cs;
  cs.Enter();
  cs.Enter();
  cs.Leave();
  OnOtherThread([&] { EXPECT_EQ(cs.TryEnter(), 0); });
  cs.Leave();
  OnOtherThread([&] {
    EXPECT_EQ(cs.TryEnter(), 1);
    cs.Leave();
  });
}

namespace {
std::string ReadTraceLog() {
  char path[] = "/tmp/semtraceXXXXXX";
  int fd = mkstemp(path);
  if (fd >= 0) close(fd);
  std::string text;
  if (WriteTraceLog(PlatformTraceTable(), path)) {
    if (FILE* f = std::fopen(path, "r")) {
      char buf[4096];
      size_t n;
      while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
      std::fclose(f);
    }
  }
  std::remove(path);
  return text;
}
}  // namespace

TEST(MSemaphore, ContentionIsCountedAndTracedWhenTaskTracingIsOn) {
  TRACETABLE* trace = PlatformTraceTable();
  ASSERT_NE(trace, nullptr);
  ASSERT_EQ(trace->Enable(TRC_TASK, 0), 1);
  MSEMAPHORE m;
  HOLDER holder(m);
  EXPECT_EQ(m.Reserve(10), 0);
  EXPECT_EQ(m.Contention(), 2);
  EXPECT_EQ(m.Reserve(0), 0);
  EXPECT_EQ(m.Contention(), 3);
  holder.Finish();
  EXPECT_EQ(m.Contention(), 2);  // the holder's last release counts one down
  ASSERT_EQ(m.Reserve(-1), 1);
  EXPECT_EQ(m.Contention(), 0);  // obtained at the probe
  m.Release();

  std::string log = ReadTraceLog();
  EXPECT_NE(log.find("Sem. Reserve"), std::string::npos) << log;
  EXPECT_NE(log.find("Sem. Release"), std::string::npos) << log;

  // Without TASK tracing there is no probe and nothing is counted.
  trace->Disable();
  HOLDER second(m);
  EXPECT_EQ(m.Reserve(5), 0);
  EXPECT_EQ(m.Contention(), 0);
}
