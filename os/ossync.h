// Events, mutexes and critical sections of the base services.
//
// Every waitable object keeps a list of the threads waiting for it, so one thread can
// wait for several objects at once without polling. A Set wakes every waiter of an
// event; the release of a mutex wakes one waiter at a time.
#pragma once
#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

struct OSTHREAD;
struct OSWAITER;

// Results of the waits. A wait for several events answers the index of the event instead.
enum OSWAITRESULT : int {
  OS_WAIT_OBJECT = 0,     // obtained
  OS_WAIT_ABANDONED = 1,  // obtained; the previous owner ended while holding it
  OS_WAIT_TIMEOUT = 2,
  OS_WAIT_FAILED = 3,
  OS_WAIT_CLOSED = 4,     // not obtained; the mutex was closed by force
};
constexpr int kOsWaitTimeout = -1;  // OsWaitAny: nothing was set in time
constexpr int kOsWaitFailed = -2;   // OsWaitAny: the list cannot be waited for
constexpr int kOsMaxWaitObjects = 64;

// Inner regions: a stop for a dump that arrives inside one waits until it is left.
void OsEnterInnerRegion();
void OsLeaveInnerRegion();

// The short internal lock of a waitable. A thread is never stopped for a dump while it
// holds one (the stop waits until it lets go), so a dump cannot deadlock on it.
class OSINNERLOCK {
 public:
  void lock();
  void unlock();

 private:
  std::mutex m_m;
};

// A lock for sections of a few instructions that are almost never contended (a
// thread's own cache, a list link): a waiter spins briefly, then yields. Like
// OSINNERLOCK a holder is never stopped for a dump while it holds it.
class OSSPINLOCK {
 public:
  void lock() {
    OsEnterInnerRegion();
    if (m_held.exchange(true, std::memory_order_acquire)) Contended();
  }
  void unlock() {
    m_held.store(false, std::memory_order_release);
    OsLeaveInnerRegion();
  }

 private:
  void Contended();
  std::atomic<bool> m_held{false};
};

class OSWAITABLE {
 public:
  OSWAITABLE() = default;
  OSWAITABLE(const OSWAITABLE&) = delete;
  OSWAITABLE& operator=(const OSWAITABLE&) = delete;

 protected:
  friend int OsWaitAny(class OSEVENT* const* events, int count, int32_t ms);
  friend class OSMUTEX;
  // Both under m_lock.
  void WakeAllLocked();
  void AddWaiterLocked(OSWAITER* w) { m_waiters.push_back(w); }
  void RemoveWaiter(OSWAITER* w);

  OSINNERLOCK m_lock;
  std::vector<OSWAITER*> m_waiters;
};

// Manual-reset event: stays set until Reset; Set wakes every waiter.
class OSEVENT : public OSWAITABLE {
 public:
  explicit OSEVENT(bool set = false) : m_set(set) {}
  void Set();
  void Reset();
  bool IsSet();
  // 1 when set, 0 on time-out; ms < 0 waits without limit, 0 only tests.
  int Wait(int32_t ms);

 private:
  friend int OsWaitAny(OSEVENT* const* events, int count, int32_t ms);
  friend class OSMUTEX;
  bool m_set;
};

// Waits until one of the events is set and answers the index of the first set one in
// list order; kOsWaitTimeout when ms passed (ms < 0: no limit, 0: only test);
// kOsWaitFailed for an empty list, a null entry or more than kOsMaxWaitObjects.
int OsWaitAny(OSEVENT* const* events, int count, int32_t ms);

// Mutex with timed acquire. The holder may acquire it again (each acquire needs its
// release), so several semaphores can share one mutex. There is no owner rule on
// release: any thread may give up a level (forced release). When the thread holding
// it ends, the next acquirer obtains it with OS_WAIT_ABANDONED.
//
// A thread that finds the mutex held by another, with no thread asleep on it,
// first waits a few microseconds for it to be let go before it goes to sleep.
// A free mutex taken again by its last holder, and released with no one waiting,
// touches only the holder word: the internal lock is taken only to wait, to wake a
// waiter, when another thread becomes the holder, or for a forced release.
//
// A release wakes the longest waiting thread alone, and no other while that one has
// not come back to try; a thread killed while so woken passes the wake on.
class OSMUTEX : public OSWAITABLE {
 public:
  OSMUTEX() = default;
  ~OSMUTEX();
  // ms < 0 waits without limit, 0 only tries.
  OSWAITRESULT Acquire(int32_t ms);
  // Gives up one level whoever holds it, freeing the mutex at the last; 0 when it was
  // not held (or the caller was killed).
  int Release();
  // The thread id of the holder, 0 when free.
  uint32_t HolderId();
  // Closes the mutex by force: every waiter wakes with OS_WAIT_CLOSED and every
  // later Acquire answers it at once; releases still count down.
  void Close();

 private:
  // Under m_lock: the holder becomes the last holder, referenced.
  void TakeLocked(OSTHREAD* self);
  // Under m_lock: takes the mutex when it is free or its holder has ended.
  bool TryTakeLocked(OSTHREAD* self, OSWAITRESULT* result);
  // Frees the mutex after the holder's last level and wakes a waiter.
  void FreeHeld();
  // Before the locked path: while another thread holds the mutex and no thread
  // sleeps on it, waits a few microseconds for it to be let go, touching nothing.
  void SpinWhileHeld(OSTHREAD* self);
  // Under m_lock: wakes the longest waiting thread unless one woken is still to come.
  void WakeOneLocked();
  // Under m_lock: the waiter leaves the list; answers whether it was the one woken.
  bool LeaveLocked(OSTHREAD* self, OSWAITER* w);
  friend void OsLeaveMutexWait(OSTHREAD* t);

  // The holder, null while free. Set from null by a compare-and-swap, so the fast
  // path and the locked path never both take the mutex.
  std::atomic<OSTHREAD*> m_holder{nullptr};
  std::atomic<int32_t> m_count{0};    // levels the holder took
  std::atomic<int32_t> m_waiting{0};  // threads registered as waiters
  // The last holder, still referenced while the mutex is free; changed under m_lock.
  std::atomic<OSTHREAD*> m_owner{nullptr};
  std::atomic<bool> m_closed{false};
  // The waiter woken by the last release that has not yet come back; under m_lock.
  OSWAITER* m_woken = nullptr;
};

// Recursive critical section.
class OSCRITSEC {
 public:
  void Enter();
  void Leave() { m_cs.unlock(); }
  int TryEnter() { return m_cs.try_lock() ? 1 : 0; }

 private:
  std::recursive_mutex m_cs;
};
