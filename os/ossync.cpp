#include "os/ossync.h"

#include <algorithm>
#include <chrono>

#include <sched.h>

#include "os/osthrimp.h"

namespace {
using Clock = std::chrono::steady_clock;

// Waits until the waiter fires or the deadline passes; true when fired.
bool WaitFired(OSWAITER& w, bool limited, Clock::time_point deadline) {
  std::unique_lock<std::mutex> l(w.m);
  if (!limited) {
    w.cv.wait(l, [&] { return w.fired; });
    return true;
  }
  return w.cv.wait_until(l, deadline, [&] { return w.fired; });
}

void Rearm(OSWAITER& w) {
  std::lock_guard<std::mutex> g(w.m);
  w.fired = false;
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
  if (m_owner) OsCloseThread(m_owner);
}

void OSMUTEX::TakeLocked(OSTHREAD* self) {
  // The last holder stays referenced while the mutex is free, so a thread taking it
  // again touches no reference count.
  if (m_owner != self) {
    OsThreadAddRef(self);
    if (m_owner) OsCloseThread(m_owner);
    m_owner = self;
  }
  m_held = true;
  m_count = 1;
}

bool OSMUTEX::TryTakeLocked(OSTHREAD* self, OSWAITRESULT* result) {
  if (m_closed) {
    *result = OS_WAIT_CLOSED;
    return true;
  }
  if (m_held && m_owner == self && !self->ended.load()) {
    ++m_count;
    *result = OS_WAIT_OBJECT;
    return true;
  }
  if (m_held && !m_owner->ended.load()) return false;
  *result = m_held ? OS_WAIT_ABANDONED : OS_WAIT_OBJECT;
  TakeLocked(self);
  return true;
}

OSWAITRESULT OSMUTEX::Acquire(int32_t ms) {
  OSTHREAD* self = OsCurrentThread();
  CheckKilled(self);
  std::unique_lock<OSINNERLOCK> l(m_lock);
  OSWAITRESULT result;
  if (TryTakeLocked(self, &result)) return result;
  if (ms == 0) return OS_WAIT_TIMEOUT;

  const bool limited = ms > 0;
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(limited ? ms : 0);
  OSWAITER w;
  for (;;) {
    // Wake on a release of the mutex or on the end of its holder.
    OSTHREAD* owner = m_owner;
    OsThreadAddRef(owner);
    AddWaiterLocked(&w);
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
    CheckKilled(self);  // killed while it waited: it never runs on
    l.lock();
    auto it = std::find(m_waiters.begin(), m_waiters.end(), &w);
    if (it != m_waiters.end()) m_waiters.erase(it);
    if (TryTakeLocked(self, &result)) return result;
    if (!fired) return OS_WAIT_TIMEOUT;
    Rearm(w);
  }
}

int OSMUTEX::Release() {
  OSTHREAD* self = OsCurrentThread();
  std::lock_guard<OSINNERLOCK> g(m_lock);
  if (!m_held || self->killed.load(std::memory_order_relaxed)) return 0;
  if (--m_count > 0) return 1;
  m_held = false;
  WakeAllLocked();
  return 1;
}

void OSMUTEX::Close() {
  std::lock_guard<OSINNERLOCK> g(m_lock);
  m_closed = true;
  WakeAllLocked();
}

uint32_t OSMUTEX::HolderId() {
  std::lock_guard<OSINNERLOCK> g(m_lock);
  return m_held ? m_owner->tid : 0;
}

void OSCRITSEC::Enter() {
  CheckKilled(OsCurrentThread());
  m_cs.lock();
}
