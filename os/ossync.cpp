#include "os/ossync.h"

#include <algorithm>
#include <chrono>

#include <errno.h>
#include <sched.h>
#include <semaphore.h>
#include <time.h>

#include "os/osthrimp.h"

namespace {
using Clock = std::chrono::steady_clock;

// How long a thread that finds the mutex held by another waits for it to be let
// go before it goes to sleep on it. Holders mostly let go within a few
// microseconds; a handoff to a sleeping thread costs a sleep and a wake in the
// kernel (and often a wait for the mutex's internal lock besides).
constexpr std::chrono::microseconds kHandoffSpin{20};

// Waits until the waiter fires or the deadline passes; true when fired.
bool WaitFired(OSWAITER& w, bool limited, Clock::time_point deadline) {
  // The steady clock is the monotonic one.
  const int64_t ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(deadline.time_since_epoch()).count();
  timespec until{};
  until.tv_sec = static_cast<time_t>(ns / 1000000000LL);
  until.tv_nsec = static_cast<long>(ns % 1000000000LL);
  while (!w.fired.load(std::memory_order_acquire)) {
    const int rc = limited ? sem_clockwait(&w.posted, CLOCK_MONOTONIC, &until) : sem_wait(&w.posted);
    if (rc != 0 && errno != EINTR) return w.fired.load(std::memory_order_acquire);
  }
  return true;
}

// Only while the waiter is listed nowhere, so no Fire runs meanwhile.
void Rearm(OSWAITER& w) {
  while (sem_trywait(&w.posted) == 0) {
  }
  w.fired.store(false, std::memory_order_relaxed);
}

void CheckKilled(OSTHREAD* self) {
  if (self->killed.load(std::memory_order_relaxed)) OsParkKilledThread();
}
}  // namespace

void OSINNERLOCK::lock() {
  OsEnterInnerRegion();
  m_m.lock();
}

void OSINNERLOCK::unlock() {
  m_m.unlock();
  OsLeaveInnerRegion();
}

void OSSPINLOCK::Contended() {
  for (int spins = 0;; ++spins) {
    if (!m_held.load(std::memory_order_relaxed) &&
        !m_held.exchange(true, std::memory_order_acquire))
      return;
    if (spins < 64) {
#if defined(__x86_64__) || defined(__i386__)
      __builtin_ia32_pause();
#endif
    } else {
      sched_yield();
    }
  }
}

void OSWAITABLE::WakeAllLocked() {
  for (OSWAITER* w : m_waiters) w->Fire();
}

void OSWAITABLE::RemoveWaiter(OSWAITER* w) {
  std::lock_guard<OSINNERLOCK> g(m_lock);
  auto it = std::find(m_waiters.begin(), m_waiters.end(), w);
  if (it != m_waiters.end()) m_waiters.erase(it);
}

void OSEVENT::Set() {
  std::lock_guard<OSINNERLOCK> g(m_lock);
  m_set = true;
  WakeAllLocked();
}

void OSEVENT::Reset() {
  std::lock_guard<OSINNERLOCK> g(m_lock);
  m_set = false;
}

bool OSEVENT::IsSet() {
  std::lock_guard<OSINNERLOCK> g(m_lock);
  return m_set;
}

int OSEVENT::Wait(int32_t ms) {
  OSEVENT* self = this;
  return OsWaitAny(&self, 1, ms) == 0 ? 1 : 0;
}

int OsWaitAny(OSEVENT* const* events, int count, int32_t ms) {
  if (!events || count <= 0 || count > kOsMaxWaitObjects) return kOsWaitFailed;
  for (int i = 0; i < count; ++i)
    if (!events[i]) return kOsWaitFailed;
  OSTHREAD* self = OsCurrentThread();
  CheckKilled(self);

  const bool limited = ms >= 0;
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(limited ? ms : 0);
  OSWAITER w;
  for (;;) {
    // Test each event and register with it under its own lock, so a Set after the
    // test always reaches this waiter.
    int hit = -1;
    int registered = 0;
    for (int i = 0; i < count && hit < 0; ++i) {
      std::lock_guard<OSINNERLOCK> g(events[i]->m_lock);
      if (events[i]->m_set) {
        hit = i;
      } else {
        events[i]->AddWaiterLocked(&w);
        registered = i + 1;
      }
    }
    bool fired = true;
    if (hit < 0) fired = ms != 0 && WaitFired(w, limited, deadline);
    for (int i = 0; i < registered; ++i) events[i]->RemoveWaiter(&w);
    CheckKilled(self);  // killed while it waited: it never runs on
    if (hit >= 0) return hit;
    if (!fired) {
      for (int i = 0; i < count; ++i)
        if (events[i]->IsSet()) return i;
      return kOsWaitTimeout;
    }
    Rearm(w);
  }
}

OSMUTEX::~OSMUTEX() {
  if (OSTHREAD* owner = m_owner.load(std::memory_order_relaxed)) OsCloseThread(owner);
}

void OSMUTEX::TakeLocked(OSTHREAD* self) {
  // The last holder stays referenced while the mutex is free, so a thread taking it
  // again touches no reference count.
  OSTHREAD* owner = m_owner.load(std::memory_order_relaxed);
  if (owner != self) {
    OsThreadAddRef(self);
    m_owner.store(self, std::memory_order_relaxed);
    if (owner) OsCloseThread(owner);
  }
  m_count.store(1, std::memory_order_relaxed);
}

bool OSMUTEX::TryTakeLocked(OSTHREAD* self, OSWAITRESULT* result) {
  if (m_closed.load(std::memory_order_acquire)) {
    *result = OS_WAIT_CLOSED;
    return true;
  }
  OSTHREAD* holder = m_holder.load(std::memory_order_seq_cst);
  if (holder == self && !self->ended.load()) {
    m_count.fetch_add(1, std::memory_order_relaxed);
    *result = OS_WAIT_OBJECT;
    return true;
  }
  if (!holder) {
    if (!m_holder.compare_exchange_strong(holder, self, std::memory_order_acquire)) return false;
    *result = OS_WAIT_OBJECT;
  } else {
    // A holder that is not the referenced last holder is still running (it is
    // about to take this lock to become it), so it has not ended.
    if (holder != m_owner.load(std::memory_order_relaxed) || !holder->ended.load()) return false;
    if (!m_holder.compare_exchange_strong(holder, self, std::memory_order_acquire)) return false;
    *result = OS_WAIT_ABANDONED;
  }
  TakeLocked(self);
  return true;
}

OSWAITRESULT OSMUTEX::Acquire(int32_t ms) {
  OSTHREAD* self = OsCurrentThread();
  CheckKilled(self);
  if (m_closed.load(std::memory_order_acquire)) return OS_WAIT_CLOSED;
  // Fast path: the last holder takes the free mutex again, or goes a level deeper.
  if (m_owner.load(std::memory_order_relaxed) == self) {
    OSTHREAD* holder = m_holder.load(std::memory_order_relaxed);
    if (holder == self) {
      m_count.fetch_add(1, std::memory_order_relaxed);
      return OS_WAIT_OBJECT;
    }
    if (!holder && m_holder.compare_exchange_strong(holder, self, std::memory_order_acquire)) {
      if (m_owner.load(std::memory_order_relaxed) == self) {
        m_count.store(1, std::memory_order_relaxed);
        return OS_WAIT_OBJECT;
      }
      // Another thread held it in between: become the referenced last holder.
      std::lock_guard<OSINNERLOCK> g(m_lock);
      TakeLocked(self);
      return OS_WAIT_OBJECT;
    }
  }

  if (ms != 0) SpinWhileHeld(self);
  std::unique_lock<OSINNERLOCK> l(m_lock);
  OSWAITRESULT result;
  if (TryTakeLocked(self, &result)) return result;
  if (ms == 0) return OS_WAIT_TIMEOUT;

  const bool limited = ms > 0;
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(limited ? ms : 0);
  OSWAITER w;
  for (;;) {
    // Registered first, tested after: a release either sees this waiter or frees
    // the mutex before the test below.
    OSTHREAD* owner = m_owner.load(std::memory_order_relaxed);
    m_waiting.fetch_add(1, std::memory_order_seq_cst);
    AddWaiterLocked(&w);
    self->waitingMutex = this;
    self->mutexWaiter = &w;
    const bool taken = TryTakeLocked(self, &result);
    if (taken || !owner || m_holder.load(std::memory_order_relaxed) != owner) {
      LeaveLocked(self, &w);
      if (taken) return result;
      // Freed just now, or taken on the fast path by a thread that is about to
      // record itself as the last holder under this lock: let it, and try again.
      l.unlock();
      sched_yield();
      l.lock();
      if (TryTakeLocked(self, &result)) return result;
      if (limited && Clock::now() >= deadline) return OS_WAIT_TIMEOUT;
      continue;
    }
    // Wake on a release of the mutex or on the end of its holder.
    OsThreadAddRef(owner);
    l.unlock();
    OSEVENT& ended = owner->endedEvent;
    {
      std::lock_guard<OSINNERLOCK> g(ended.m_lock);
      if (ended.m_set)
        w.Fire();
      else
        ended.AddWaiterLocked(&w);
    }
    bool fired = WaitFired(w, limited, deadline);
    ended.RemoveWaiter(&w);
    OsCloseThread(owner);
    l.lock();
    const bool woken = LeaveLocked(self, &w);
    if (self->killed.load(std::memory_order_relaxed)) {
      if (woken) WakeOneLocked();
      l.unlock();
      OsParkKilledThread();  // killed while it waited: it never runs on
    }
    if (TryTakeLocked(self, &result)) return result;
    // Not taken: whoever holds it now wakes the next waiter on its release.
    if (!fired) return OS_WAIT_TIMEOUT;
    Rearm(w);
  }
}

void OSMUTEX::SpinWhileHeld(OSTHREAD* self) {
  OSTHREAD* holder = m_holder.load(std::memory_order_relaxed);
  // Threads asleep on it already are served in turn: no cutting in ahead of them.
  if (!holder || holder == self || m_waiting.load(std::memory_order_relaxed) != 0) return;
  const Clock::time_point until = Clock::now() + kHandoffSpin;
  for (uint32_t turn = 1;; ++turn) {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
    if (!m_holder.load(std::memory_order_relaxed)) return;
    if (turn % 16 == 0 && Clock::now() >= until) return;
  }
}

bool OSMUTEX::LeaveLocked(OSTHREAD* self, OSWAITER* w) {
  auto it = std::find(m_waiters.begin(), m_waiters.end(), w);
  if (it != m_waiters.end()) {
    m_waiters.erase(it);
    m_waiting.fetch_sub(1, std::memory_order_relaxed);
  }
  self->waitingMutex = nullptr;
  self->mutexWaiter = nullptr;
  if (m_woken != w) return false;
  m_woken = nullptr;
  return true;
}

void OSMUTEX::WakeOneLocked() {
  if (m_woken || m_waiters.empty()) return;
  m_woken = m_waiters.front();
  m_woken->Fire();
}

void OSMUTEX::FreeHeld() {
  m_holder.store(nullptr, std::memory_order_seq_cst);
  if (m_waiting.load(std::memory_order_seq_cst) == 0) return;
  // One waiter is woken even when another thread has taken the mutex meanwhile: it
  // comes back to wait for the end of the new holder.
  std::lock_guard<OSINNERLOCK> g(m_lock);
  WakeOneLocked();
}

void OsLeaveMutexWait(OSTHREAD* t) {
  OSMUTEX* mutex = t->waitingMutex;
  if (!mutex) return;
  std::lock_guard<OSINNERLOCK> g(mutex->m_lock);
  if (t->waitingMutex != mutex) return;
  if (mutex->LeaveLocked(t, t->mutexWaiter)) mutex->WakeOneLocked();
}

int OSMUTEX::Release() {
  OSTHREAD* self = OsCurrentThread();
  if (self->killed.load(std::memory_order_relaxed)) return 0;
  if (m_holder.load(std::memory_order_relaxed) == self) {
    if (m_count.fetch_sub(1, std::memory_order_relaxed) > 1) return 1;
    FreeHeld();
    return 1;
  }
  // A forced release by another thread.
  {
    std::lock_guard<OSINNERLOCK> g(m_lock);
    if (!m_holder.load(std::memory_order_acquire)) return 0;
    if (m_count.fetch_sub(1, std::memory_order_relaxed) > 1) return 1;
  }
  FreeHeld();
  return 1;
}

void OSMUTEX::Close() {
  std::lock_guard<OSINNERLOCK> g(m_lock);
  m_closed.store(true, std::memory_order_release);
  WakeAllLocked();
}

uint32_t OSMUTEX::HolderId() {
  std::lock_guard<OSINNERLOCK> g(m_lock);
  OSTHREAD* holder = m_holder.load(std::memory_order_acquire);
  return holder ? holder->tid : 0;
}

void OSCRITSEC::Enter() {
  CheckKilled(OsCurrentThread());
  m_cs.lock();
}
