// The thread record behind an OSTHREAD handle, shared by the thread and sync services.
#pragma once
#include <pthread.h>
#include <semaphore.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "os/ossync.h"
#include "os/osthread.h"

// A waiting thread's wake. Fire never blocks, so a waitable can wake a thread that
// has been stopped anywhere in its wait. Fired only while listed with a waitable, and
// the waiter leaves the list under the waitable's lock before it goes.
struct OSWAITER {
  std::atomic<bool> fired{false};
  sem_t posted;
  OSWAITER() { sem_init(&posted, 0, 0); }
  ~OSWAITER() { sem_destroy(&posted); }
  OSWAITER(const OSWAITER&) = delete;
  OSWAITER& operator=(const OSWAITER&) = delete;
  void Fire() {
    if (!fired.exchange(true, std::memory_order_acq_rel)) sem_post(&posted);
  }
};

struct OSTHREAD {
  std::atomic<int32_t> refs{1};
  std::atomic<bool> ended{false};
  std::atomic<bool> killed{false};
  OSEVENT endedEvent;
  OSEVENT startedEvent;
  pthread_t pthread{};
  uint32_t tid = 0;
  OSTHREADROUTINE routine = nullptr;
  void* argument = nullptr;
  uintptr_t stackLow = 0;
  uintptr_t stackHigh = 0;
  std::atomic<int> priority{0};
  // The mutex the thread waits for and its entry there; both changed under that
  // mutex's internal lock, so a killer reads them once the thread has stopped.
  OSMUTEX* waitingMutex = nullptr;
  OSWAITER* mutexWaiter = nullptr;

  struct SLOT {
    void* value;
    uint32_t generation;
  };
  SLOT tls[kOsTlsSlots] = {};

  // Suspension: guarded by stateLock, except the handshake with the signal handler.
  std::mutex stateLock;
  bool exited = false;
  int suspendCount = 0;
  std::atomic<int> suspendState{0};
  sem_t ack;
  sem_t resume;
  ucontext_t context;

  OSTHREAD();
  ~OSTHREAD();
};

// Marks the thread ended and wakes everyone waiting for it.
void OsMarkThreadEnded(OSTHREAD* t);
// A killed thread stops here for good.
[[noreturn]] void OsParkKilledThread();
// For a killed thread that has stopped: it leaves the wait for the mutex it waited
// for, passing on a release it was woken for.
void OsLeaveMutexWait(OSTHREAD* t);
