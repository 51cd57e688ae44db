// Events, recursive mutexes and critical sections. None is a BASEITEM: they are
// members of the objects they guard. An ESEMAPHORE or MSEMAPHORE built without an
// operating-system object degrades to a flag or to no locking at all, so one class
// serves both shared and single-threaded owners.
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>

#include "os/ossync.h"
#include "os/osthread.h"
#include "platform/sharedword.h"

// Manual-reset event that one thread posts and others wait for.
class ESEMAPHORE {
 public:
  // With an event: created not signalled ("SEM104" when it cannot be made).
  explicit ESEMAPHORE(int withEvent = 1);
  ~ESEMAPHORE();
  ESEMAPHORE(const ESEMAPHORE&) = delete;
  ESEMAPHORE& operator=(const ESEMAPHORE&) = delete;

  void Post();
  void Reset();
  int IsPosted();
  // ms <= 0 waits without limit; 1 when posted, 0 on time-out or when the wait
  // failed (traced). Without an event 0 at once.
  int Wait(int32_t ms);
  // The first posted semaphore of the list that has an event (those without one are
  // skipped); null on time-out or failure. ms <= 0 waits without limit.
  static ESEMAPHORE* WaitAny(ESEMAPHORE** list, int count, int32_t ms);
  int HasEvent() const { return m_hasEvent; }
  OSEVENT* Handle() const { return m_event.get(); }

 private:
  std::unique_ptr<OSEVENT> m_event;
  int m_hasEvent = 0;
  int m_posted = 0;
  int m_word = 0;
};

// Recursive mutex that records its owner and depth, can share another semaphore's
// mutex, and reports contention to the trace. Forced release lets another thread
// drop a reservation during error recovery and shutdown.
class MSEMAPHORE {
 public:
  // With a mutex: a new mutex nobody holds ("SEM104" when it cannot be made).
  explicit MSEMAPHORE(int withMutex = 1);
  ~MSEMAPHORE();
  MSEMAPHORE(const MSEMAPHORE&) = delete;
  MSEMAPHORE& operator=(const MSEMAPHORE&) = delete;

  // 1 when reserved, 0 when the time-out passed; -1 waits without limit. With
  // noContentionTest the 1 ms contention probe is skipped (the trace's own mutex).
  int Reserve(int32_t ms = -1, int noContentionTest = 0);
  // Gives up one level. Without force only the holder may release ("SEM105"), and
  // never more often than it reserved.
  void Release(int force = 0);
  // Only for a semaphore without a mutex of its own: use the other's mutex (null: none).
  void Share(MSEMAPHORE* other);
  // Closes an own mutex ("SEM106" while reserved, unless forced); afterwards unusable.
  // Forced: every thread waiting in Reserve goes on at once, later reserves pass.
  void Close(int force = 0);

  uint32_t Owner() const { return m_owner.load(std::memory_order_relaxed); }
  int32_t Depth() const { return m_depth; }
  int IsReserved() const { return m_reserved; }
  int IsUsable() const { return m_usable; }
  int OwnsHandle() const { return m_ownsHandle; }
  int32_t Contention() const { return m_contention; }
  int32_t LastError() const { return m_lastError; }
  OSMUTEX* Handle() const { return m_lock.get(); }

 private:
  std::shared_ptr<OSMUTEX> m_lock;
  std::atomic<uint32_t> m_owner{0};
  // Asked by threads that do not hold it (IsReserved, a forced close that
  // lets every waiter go on).
  SHAREDWORD m_depth;
  SHAREDWORD m_reserved;
  SHAREDWORD m_usable;
  SHAREDWORD m_ownsHandle;
  SHAREDWORD m_contention;
  SHAREDWORD m_lastError;
};

// Critical section (recursive); users enter and leave it directly. It knows its
// holder, so a thread that must stop for good can give back what it holds.
class CSEMAPHORE {
 public:
  void Enter() {
    m_cs.Enter();
    Took();
  }
  void Leave() {
    if (--m_depth == 0) m_owner.store(0, std::memory_order_relaxed);
    m_cs.Leave();
  }
  int TryEnter() {
    if (!m_cs.TryEnter()) return 0;
    Took();
    return 1;
  }
  // Leaves every level the calling thread holds; the number of levels left.
  int LeaveHeld() {
    int left = 0;
    while (m_owner.load(std::memory_order_relaxed) == OsThreadId() && m_depth > 0) {
      Leave();
      ++left;
    }
    return left;
  }
  uint32_t Owner() const { return m_owner.load(std::memory_order_relaxed); }

 private:
  void Took() {
    const uint32_t self = OsThreadId();
    if (m_owner.load(std::memory_order_relaxed) == self) {
      ++m_depth;
    } else {
      m_owner.store(self, std::memory_order_relaxed);
      m_depth = 1;
    }
  }

  OSCRITSEC m_cs;
  std::atomic<uint32_t> m_owner{0};
  int32_t m_depth = 0;  // changed only by the holder
};

// Scope guard for MSEMAPHORE::Reserve / Release.
class MSEMLOCK {
 public:
  explicit MSEMLOCK(MSEMAPHORE& sem) : m_sem(sem) { m_sem.Reserve(-1); }
  ~MSEMLOCK() { m_sem.Release(); }
  MSEMLOCK(const MSEMLOCK&) = delete;
  MSEMLOCK& operator=(const MSEMLOCK&) = delete;

 private:
  MSEMAPHORE& m_sem;
};

// Holds the mutex, when there is one, for a scope, or until Leave.
class MSEMHOLD {
 public:
  explicit MSEMHOLD(MSEMAPHORE* sem) : m_sem(sem) {
    if (m_sem) m_sem->Reserve(-1);
  }
  ~MSEMHOLD() { Leave(); }
  // Gives the mutex back before the scope ends (once).
  void Leave() {
    if (m_sem) m_sem->Release();
    m_sem = nullptr;
  }
  MSEMHOLD(const MSEMHOLD&) = delete;
  MSEMHOLD& operator=(const MSEMHOLD&) = delete;

 private:
  MSEMAPHORE* m_sem;
};
