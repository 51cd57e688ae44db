// Work run on a program thread whose waits on a mutex can be seen: the
// platform records which mutex a program thread waits for, so a test holding
// that mutex knows for certain when the work stands blocked on it.
#pragma once
#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <utility>

#include "platform/pgmthrea.h"
#include "platform/semaphor.h"

class MUTEXWAITER {
 public:
  explicit MUTEXWAITER(std::function<void()> work) : m_work(std::move(work)) {
    m_thread->AddRef();
    m_thread->Start(&Run, this);
  }
  ~MUTEXWAITER() {
    m_thread->WaitForEnd();
    m_thread->Release();
  }
  MUTEXWAITER(const MUTEXWAITER&) = delete;
  MUTEXWAITER& operator=(const MUTEXWAITER&) = delete;

  // Waits (bounded, about 20 s) until the work waits for `mutex` or has ended.
  // True when it waits for it.
  bool WaitsFor(MSEMAPHORE& mutex) const {
    for (int i = 0; i < 10000 && m_thread->WaitingFor() != &mutex && !m_done; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return m_thread->WaitingFor() == &mutex;
  }
  int Done() const { return m_done; }
  void Join() { m_thread->WaitForEnd(); }

 private:
  static void Run(void* self) {
    auto* waiter = static_cast<MUTEXWAITER*>(self);
    waiter->m_work();
    waiter->m_done = 1;
  }
  std::function<void()> m_work;
  std::atomic<int> m_done{0};
  PGMTHREAD* m_thread = new PGMTHREAD(nullptr, nullptr, nullptr, 0);
};
