// Events, recursive mutexes and critical sections. None is a BASEITEM: they are
// members of the objects they guard. An ESEMAPHORE or MSEMAPHORE built without an
// operating-system object degrades to a flag or to no locking at all.
#pragma once
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

// Manual-reset event.
class ESEMAPHORE {
 public:
  explicit ESEMAPHORE(int withEvent = 1);
  ~ESEMAPHORE();
  ESEMAPHORE(const ESEMAPHORE&) = delete;
  ESEMAPHORE& operator=(const ESEMAPHORE&) = delete;

  void Post();
  void Reset();
  int IsPosted();
  // ms <= 0 waits without limit; 1 when posted, 0 on time-out.
  int Wait(int32_t ms);
  // The first posted semaphore of the list, or null on time-out.
  static ESEMAPHORE* WaitAny(ESEMAPHORE** list, int count, int32_t ms);
  int HasEvent() const { return m_hasEvent; }

 private:
  struct Event;
  std::shared_ptr<Event> m_event;
  int m_hasEvent = 0;
  int m_posted = 0;
};

// Recursive mutex that records its owner and depth and can share another's lock.
class MSEMAPHORE {
 public:
  explicit MSEMAPHORE(int withMutex = 1);
  ~MSEMAPHORE();
  MSEMAPHORE(const MSEMAPHORE&) = delete;
  MSEMAPHORE& operator=(const MSEMAPHORE&) = delete;

  // 1 when reserved, 0 when the time-out passed; -1 waits without limit.
  int Reserve(int32_t ms = -1, int noContentionTest = 0);
  void Release(int force = 0);
  void Share(MSEMAPHORE* other);
  void Close(int force = 0);

  uint32_t Owner() const { return m_owner; }
  int32_t Depth() const { return m_depth; }
  int IsReserved() const { return m_reserved; }
  int IsUsable() const { return m_usable; }

  struct Lock;  // the operating-system mutex, shareable

 private:
  std::shared_ptr<Lock> m_lock;
  uint32_t m_owner = 0;
  int32_t m_depth = 0;
  int m_reserved = 0;
  int m_usable = 0;
  int m_ownsHandle = 0;
  int32_t m_contention = 0;
  int32_t m_lastError = 0;
};

// Critical section (recursive).
class CSEMAPHORE {
 public:
  void Enter() { m_cs.lock(); }
  void Leave() { m_cs.unlock(); }
  int TryEnter() { return m_cs.try_lock() ? 1 : 0; }

 private:
  std::recursive_mutex m_cs;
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
