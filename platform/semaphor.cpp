#include "platform/semaphor.h"

#include <chrono>
#include <thread>

#include "os/osthread.h"
#include "platform/abend.h"

struct ESEMAPHORE::Event {
  std::mutex m;
  std::condition_variable cv;
  bool signalled = false;
};

ESEMAPHORE::ESEMAPHORE(int withEvent) {
  if (withEvent) {
    m_event = std::make_shared<Event>();
    m_hasEvent = 1;
  }
}

ESEMAPHORE::~ESEMAPHORE() = default;

void ESEMAPHORE::Post() {
  if (!m_hasEvent) {
    m_posted = 1;
    return;
  }
  {
    std::lock_guard<std::mutex> g(m_event->m);
    m_event->signalled = true;
  }
  m_event->cv.notify_all();
}

void ESEMAPHORE::Reset() {
  if (!m_hasEvent) {
    m_posted = 0;
    return;
  }
  std::lock_guard<std::mutex> g(m_event->m);
  m_event->signalled = false;
}

int ESEMAPHORE::IsPosted() {
  if (!m_hasEvent) return m_posted;
  std::lock_guard<std::mutex> g(m_event->m);
  return m_event->signalled ? 1 : 0;
}

int ESEMAPHORE::Wait(int32_t ms) {
  if (!m_hasEvent) return 0;
  std::unique_lock<std::mutex> g(m_event->m);
  if (ms <= 0) {
    m_event->cv.wait(g, [&] { return m_event->signalled; });
    return 1;
  }
  return m_event->cv.wait_for(g, std::chrono::milliseconds(ms), [&] { return m_event->signalled; })
             ? 1
             : 0;
}

ESEMAPHORE* ESEMAPHORE::WaitAny(ESEMAPHORE** list, int count, int32_t ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    for (int i = 0; i < count; ++i)
      if (list[i] && list[i]->m_hasEvent && list[i]->IsPosted()) return list[i];
    if (ms > 0 && std::chrono::steady_clock::now() >= deadline) return nullptr;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// A binary lock with no owner rule of its own, so a forced release from another
// thread really unlocks it.
struct MSEMAPHORE::Lock {
  std::mutex m;
  std::condition_variable cv;
  bool held = false;

  bool Acquire(int32_t ms) {
    std::unique_lock<std::mutex> g(m);
    if (ms < 0) {
      cv.wait(g, [&] { return !held; });
    } else if (!cv.wait_for(g, std::chrono::milliseconds(ms), [&] { return !held; })) {
      return false;
    }
    held = true;
    return true;
  }
  void Free() {
    {
      std::lock_guard<std::mutex> g(m);
      held = false;
    }
    cv.notify_one();
  }
};

MSEMAPHORE::MSEMAPHORE(int withMutex) {
  if (withMutex) {
    m_lock = std::make_shared<Lock>();
    m_usable = 1;
    m_ownsHandle = 1;
  }
}

MSEMAPHORE::~MSEMAPHORE() { Close(0); }

int MSEMAPHORE::Reserve(int32_t ms, int) {
  if (!m_usable) return 1;
  uint32_t me = OsThreadId();
  if (m_owner != 0 && m_owner == me) {
    ++m_depth;
    return 1;
  }
  if (!m_lock->Acquire(ms)) return 0;
  m_owner = me;
  m_reserved = 1;
  ++m_depth;
  return 1;
}

void MSEMAPHORE::Release(int force) {
  if (!m_usable) return;
  if ((!force && m_owner != OsThreadId()) || m_depth <= 0) Abend("SEM105", this, sizeof *this);
  if (--m_depth != 0) return;
  m_owner = 0;
  m_reserved = 0;
  m_lock->Free();
}

void MSEMAPHORE::Share(MSEMAPHORE* other) {
  if (m_ownsHandle) return;
  if (other) {
    m_lock = other->m_lock;
    m_usable = other->m_usable;
  } else {
    m_lock.reset();
    m_usable = 0;
  }
}

void MSEMAPHORE::Close(int force) {
  if (m_ownsHandle) {
    if (m_reserved && !force) Abend("SEM106", this, sizeof *this);
    m_lock.reset();
  }
  m_ownsHandle = 0;
  m_usable = 0;
}
