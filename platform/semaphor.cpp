#include "platform/semaphor.h"

#include <new>
#include <vector>

#include "os/osthread.h"
#include "platform/abend.h"
#include "platform/pgmthrea.h"
#include "platform/spsystem.h"
#include "platform/trace.h"

namespace {
// TASK trace events.
constexpr uint32_t kEventWait = 1;
constexpr uint32_t kSemReserve = 5;
constexpr uint32_t kSemRelease = 6;

// Error code kept for a wait that could not be made.
constexpr int32_t kWaitError = -1;
}  // namespace

// ---- ESEMAPHORE ------------------------------------------------------------

ESEMAPHORE::ESEMAPHORE(int withEvent) {
  if (!withEvent) return;
  m_event.reset(new (std::nothrow) OSEVENT(false));
  if (!m_event) Abend("SEM104", this, sizeof *this);
  m_hasEvent = 1;
}

ESEMAPHORE::~ESEMAPHORE() = default;

void ESEMAPHORE::Post() {
  if (!m_hasEvent) {
    m_posted = 1;
    return;
  }
  m_event->Set();
}

void ESEMAPHORE::Reset() {
  if (!m_hasEvent)
    m_posted = 0;
  else
    m_event->Reset();
}

int ESEMAPHORE::IsPosted() {
  if (!m_hasEvent) return m_posted;
  return m_event->IsSet() ? 1 : 0;
}

int ESEMAPHORE::Wait(int32_t ms) {
  if (!m_hasEvent) return 0;
  OSEVENT* handle = m_event.get();
  int rc = OsWaitAny(&handle, 1, ms <= 0 ? -1 : ms);
  if (rc == kOsWaitFailed) {
    // A wait that could not be made is not a post.
    WD_TRACE(TRC_TASK, kEventWait, "spli", "Wait Failed", static_cast<void*>(this),
             PGMTHREAD::CurrentId(), kWaitError);
    return 0;
  }
  return rc == 0 ? 1 : 0;
}

ESEMAPHORE* ESEMAPHORE::WaitAny(ESEMAPHORE** list, int count, int32_t ms) {
  if (!list || count <= 0) return nullptr;
  OSEVENT* handles[kOsMaxWaitObjects];
  ESEMAPHORE* owners[kOsMaxWaitObjects];
  int n = 0;
  for (int i = 0; i < count; ++i) {
    if (!list[i] || !list[i]->m_hasEvent) continue;
    if (n == kOsMaxWaitObjects) return nullptr;  // more than can be waited for
    handles[n] = list[i]->m_event.get();
    owners[n++] = list[i];
  }
  int rc = OsWaitAny(handles, n, ms <= 0 ? -1 : ms);
  return rc >= 0 ? owners[rc] : nullptr;
}

// ---- MSEMAPHORE ------------------------------------------------------------

MSEMAPHORE::MSEMAPHORE(int withMutex) {
  if (!withMutex) return;
  OSMUTEX* mutex = new (std::nothrow) OSMUTEX();
  if (!mutex) {
    m_lastError = kWaitError;
    Abend("SEM104", this, sizeof *this);
  }
  m_lock.reset(mutex);
  m_usable = 1;
  m_ownsHandle = 1;
}

MSEMAPHORE::~MSEMAPHORE() { Close(0); }

int MSEMAPHORE::Reserve(int32_t ms, int noContentionTest) {
  if (!m_usable) return 1;
  PGMTHREAD* record = PGMTHREAD::Current();
  const uint32_t known = record ? record->m_threadId.load(std::memory_order_relaxed) : 0;
  uint32_t me = known ? known : OsThreadId();
  if (record) record->m_waitingFor.store(this, std::memory_order_relaxed);

  // The depth is changed by its holder alone: a plain step, no locked one.
  if (me == m_owner.load(std::memory_order_relaxed)) {
    m_depth = m_depth + 1;
    if (record) record->m_waitingFor.store(nullptr, std::memory_order_relaxed);
    return 1;
  }

  OSMUTEX* mutex = m_lock.get();
  bool obtained = false;
  bool abandoned = false;
  if (TraceOn(TRC_TASK) && !noContentionTest && SpBlock.control) {
    OSWAITRESULT probe = mutex->Acquire(1);
    obtained = probe == OS_WAIT_OBJECT || probe == OS_WAIT_ABANDONED;
    abandoned = probe == OS_WAIT_ABANDONED;
    if (!obtained) {
      m_contention = m_contention == 0 ? 2 : m_contention + 1;
      WD_TRACE(TRC_TASK, kSemReserve, "pppli", static_cast<void*>(this),
               static_cast<void*>(record), static_cast<void*>(mutex),
               m_owner.load(std::memory_order_relaxed), static_cast<int32_t>(probe));
    } else {
      m_contention = 0;
    }
  }
  if (!obtained) {
    switch (mutex->Acquire(ms < 0 ? -1 : ms)) {
      case OS_WAIT_OBJECT:
        break;
      case OS_WAIT_ABANDONED:
        abandoned = true;
        break;
      case OS_WAIT_TIMEOUT:
        if (record) record->m_waitingFor.store(nullptr, std::memory_order_relaxed);
        return 0;
      case OS_WAIT_CLOSED:
        // Closed by force while waiting: the caller goes on, as with any closed semaphore.
        if (record) record->m_waitingFor.store(nullptr, std::memory_order_relaxed);
        return 1;
      default:
        // The thread dump shows what the thread was waiting for.
        m_lastError = kWaitError;
        Abend("SEM101", this, sizeof *this);
    }
  }

  // The levels of a holder that ended without releasing them are gone with it;
  // otherwise the new holder's last release would never free the mutex.
  if (abandoned) m_depth = 0;
  m_owner.store(me, std::memory_order_relaxed);
  m_reserved = 1;
  m_depth = m_depth + 1;
  if (record) {
    record->m_reservedBefore = record->m_lastReserved;
    record->m_lastReserved = this;
    record->m_waitingFor.store(nullptr, std::memory_order_relaxed);
  }
  return 1;
}

void MSEMAPHORE::Release(int force) {
  if (!m_usable) return;
  PGMTHREAD* record = PGMTHREAD::Current();
  const uint32_t known = record ? record->m_threadId.load(std::memory_order_relaxed) : 0;
  uint32_t me = known ? known : OsThreadId();
  uint32_t owner = m_owner.load(std::memory_order_relaxed);

  if ((!force && !(m_reserved && owner == me)) || m_depth <= 0) {
    if (m_contention != 0) {
      --m_contention;
      WD_TRACE(TRC_TASK, kSemRelease, "sppllili", "SEM105", static_cast<void*>(this),
               static_cast<void*>(record), owner, me, m_depth, force, m_reserved);
    }
    Abend("SEM105", this, sizeof *this);
  }

  m_depth = m_depth - 1;
  if (m_depth != 0) return;

  if (m_contention != 0) {
    --m_contention;
    WD_TRACE(TRC_TASK, kSemRelease, "pppl", static_cast<void*>(this), static_cast<void*>(record),
             static_cast<void*>(m_lock.get()), owner);
  }
  m_owner.store(0, std::memory_order_relaxed);
  m_reserved = 0;
  if (record) {
    if (record->m_reservedBefore == this) record->m_reservedBefore = nullptr;
    if (record->m_lastReserved == this) {
      record->m_lastReserved = record->m_reservedBefore;
      record->m_reservedBefore = nullptr;
    }
  }
  m_lock->Release();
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
    if (force) {
      // Threads blocked in Reserve still use the mutex: it stays until the
      // semaphore goes, closed so that every one of them goes on.
      m_usable = 0;
      m_lock->Close();
    } else {
      m_lock.reset();
    }
  }
  m_ownsHandle = 0;
  m_usable = 0;
}
