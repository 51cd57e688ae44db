// The thread record behind an OSTHREAD handle, shared by the thread and sync services.
#pragma once
#include <pthread.h>
#include <semaphore.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "os/ossync.h"
#include "os/osthread.h"

struct OSWAITER {
  std::mutex m;
  std::condition_variable cv;
  bool fired = false;
  void Fire() {
    std::lock_guard<std::mutex> g(m);
    fired = true;
    cv.notify_one();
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
