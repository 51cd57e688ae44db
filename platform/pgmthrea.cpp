#include "platform/pgmthrea.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>

#include "platform/abend.h"
#include "platform/chain.h"
#include "platform/spsystem.h"
#include "platform/trace.h"

namespace {
// TASK trace events.
constexpr uint32_t kEventWait = 1;
constexpr uint32_t kThreadCreated = 7;
constexpr uint32_t kThreadStarted = 8;
constexpr uint32_t kThreadStopped = 9;
constexpr uint32_t kThreadKilled = 10;

// The thread-local slot naming each thread's record: allocated by the first record in
// existence and freed by the last.
std::atomic<int32_t> g_slot{-1};
int32_t g_records = 0;
std::mutex g_slotLock;
// The error of the last slot read that failed.
std::atomic<int32_t> g_slotError{0};

std::atomic<PGMTEXTLOADER> g_textLoader{nullptr};
std::atomic<PGMDATALOADER> g_dataLoader{nullptr};

CHAIN<PGMTHREAD>* ThreadList() { return SpBlock.control ? &SpBlock.control->threads : nullptr; }

// The thread-list mutex, reserved for the life of the guard (nothing without a platform).
class LISTLOCK {
 public:
  explicit LISTLOCK(int forceRelease = 0) : m_list(ThreadList()), m_force(forceRelease) {
    if (m_list) m_list->Mutex().Reserve(-1);
  }
  ~LISTLOCK() {
    if (m_list) m_list->Mutex().Release(m_force);
  }
  LISTLOCK(const LISTLOCK&) = delete;
  LISTLOCK& operator=(const LISTLOCK&) = delete;
  CHAIN<PGMTHREAD>* List() const { return m_list; }

 private:
  CHAIN<PGMTHREAD>* m_list;
  int m_force;
};
}  // namespace

PGMTHREAD::PGMTHREAD(PGMROUTINE routine, void* argument, PGMTHREAD** owner, int autoRelease)
    : m_routine(routine), m_argument(argument), m_owner(owner) {
  {
    std::lock_guard<std::mutex> g(g_slotLock);
    if (g_records++ == 0) {
      int slot = OsTlsAlloc();
      if (slot < 0) {
        g_records--;
        Abend("TLS101", this);
      }
      g_slot = slot;
    }
  }
  m_tlsIndex = g_slot;
  if (autoRelease) {
    m_autoRelease = 1;
    AddRef();
  }
  if (routine) {
    if (CHAIN<PGMTHREAD>* list = ThreadList()) {
      bSPOINTER* node = list->Append(this);
      if (node != EndNode()) m_listEntry = node;
    }
    Start();
  }
}

PGMTHREAD::~PGMTHREAD() {
  if (m_listEntry) {
    CHAIN<PGMTHREAD>* list = ThreadList();
    if (list && !list->IsClearing()) list->Remove(m_listEntry);
    m_listEntry = nullptr;
  }
  if (m_tlsIndex >= 0 && OsTlsGetValue(m_tlsIndex) == this) OsTlsSetValue(m_tlsIndex, nullptr);
  OsCloseThread(m_handle);
  m_handle = nullptr;
  std::lock_guard<std::mutex> g(g_slotLock);
  if (--g_records == 0) {
    OsTlsFree(g_slot);
    g_slot = -1;
  }
}

void PGMTHREAD::Unlist() {
  LISTLOCK lock;
  if (m_listEntry && lock.List()) lock.List()->Remove(m_listEntry);
  m_listEntry = nullptr;
}

void PGMTHREAD::SetName(const char* name) {
  std::strncpy(m_name, name ? name : "", kNameLength - 1);
  m_name[kNameLength - 1] = '\0';
}

int PGMTHREAD::Start(PGMROUTINE routine, void* argument) {
  if (m_threadId != 0) return 0;
  if (routine) m_routine = routine;
  if (argument) m_argument = argument;
  if (!m_routine) return 0;

  LISTLOCK lock;
  // The new thread registers under the list mutex, so it waits until this is done.
  OSTHREAD* handle = OsStartThread(&PGMTHREAD::Entry, this, kStackSize);
  if (!handle) return 0;
  OsCloseThread(m_handle);
  m_handle = handle;
  m_threadId = OsThreadHandleId(handle);
  WD_TRACE(TRC_TASK, kThreadCreated, "pl", static_cast<void*>(this), m_threadId.load());
  m_started = 1;
  if (m_owner) *m_owner = this;
  return 1;
}

void PGMTHREAD::Entry(void* record) {
  PGMTHREAD* t = static_cast<PGMTHREAD*>(record);
  t->Register();
  // The system shows the thread under its name too (a profile or a debugger
  // tells the services' threads apart by it).
  OsNameThread(t->m_name);
  WD_TRACE(TRC_TASK, kThreadStarted, "pl", static_cast<void*>(t), t->m_threadId.load());
  if (t->m_priorityWord != 0 || t->m_priorityLevel != 0)
    OsSetThreadPriority(t->m_handle, t->m_priorityLevel);

  if (!OsThreadKilled(OsCurrentThread())) t->m_routine(t->m_argument);

  // A killed thread's record belongs to whoever killed it.
  if (OsThreadKilled(OsCurrentThread())) return;
  WD_TRACE(TRC_TASK, kThreadStopped, "pl", static_cast<void*>(t), t->m_threadId.load());
  // Once the thread id is cleared a waiter may return and free a record it owns, so
  // nothing of it is read after that unless the record holds its own reference.
  const bool autoRelease = t->m_autoRelease;
  if (Current() == t) {
    LISTLOCK lock(1);
    t->m_threadId = 0;
    if (t->m_owner) *t->m_owner = nullptr;
  }
  if (autoRelease) t->Release();
}

void PGMTHREAD::Register() {
  // The lock is taken while the slot names no record, so it is reserved and released
  // under the calling thread's own id whatever the record held before.
  int32_t slot = g_slot;
  OsTlsSetValue(slot, nullptr);
  LISTLOCK lock;
  m_tlsIndex = slot;
  m_threadId = OsThreadId();
  OsTlsSetValue(slot, this);
  m_runtimeNumber = OsThreadId();
  OSTHREAD* self = OsCurrentThread();
  if (m_handle != self) {
    OsThreadAddRef(self);
    OsCloseThread(m_handle);
    m_handle = self;
  }
  if (!m_listEntry && lock.List()) {
    bSPOINTER* node = lock.List()->Append(this);
    if (node != EndNode()) m_listEntry = node;
  }
}

void PGMTHREAD::SetPriority(int32_t word, int32_t level) {
  m_priorityWord = word;
  m_priorityLevel = level;
  if (m_threadId != 0 && m_handle) OsSetThreadPriority(m_handle, level);
}

int PGMTHREAD::Kill() {
  LISTLOCK lock;
  if (m_threadId == 0) return 0;
  WD_TRACE(TRC_TASK, kThreadKilled, "pl", static_cast<void*>(this), m_threadId.load());
  OsKillThread(m_handle);
  if (m_owner) *m_owner = nullptr;
  return 1;
}

// Under the list mutex: kills a kill-on-stop thread and answers the handle to wait for
// (with a reference), or null when no thread runs.
OSTHREAD* PGMTHREAD::PrepareWaitForEnd(PGMTHREAD* t) {
  if (t->m_killOnStop) {
    t->Kill();
    t->m_stopEvent.Post();
  }
  WD_TRACE(TRC_TASK, kEventWait, "spll", "Wait for End", static_cast<void*>(t), t->m_threadId.load(),
           CurrentId());
  if (t->m_threadId == 0 || !t->m_handle) return nullptr;
  OsThreadAddRef(t->m_handle);
  return t->m_handle;
}

// Waits for the end with the list mutex given up, and drops the handle.
static void WaitAndClose(OSTHREAD* handle) {
  if (!handle) return;
  OsWaitThread(handle, -1);
  OsCloseThread(handle);
}

void PGMTHREAD::WaitForEnd() {
  OSTHREAD* handle;
  {
    LISTLOCK lock;
    handle = PrepareWaitForEnd(this);
  }
  WaitAndClose(handle);
}

void PGMTHREAD::WaitForEndById(uint32_t threadId) {
  OSTHREAD* handle = nullptr;
  {
    LISTLOCK lock;
    if (PGMTHREAD* t = FindById(threadId)) handle = PrepareWaitForEnd(t);
  }
  WaitAndClose(handle);
}

PGMTHREAD* PGMTHREAD::Current() {
  int32_t slot = g_slot.load(std::memory_order_relaxed);
  if (slot < 0) return nullptr;
  int error = 0;
  void* value = OsTlsGetValue(slot, &error);
  if (error) g_slotError = error;
  return static_cast<PGMTHREAD*>(value);
}

uint32_t PGMTHREAD::CurrentId() {
  if (g_slot.load(std::memory_order_relaxed) < 0) return 0;
  PGMTHREAD* t = Current();
  const uint32_t known = t ? t->m_threadId.load(std::memory_order_relaxed) : 0;
  return known ? known : OsThreadId();
}

PGMTHREAD* PGMTHREAD::FindById(uint32_t threadId) {
  CHAIN<PGMTHREAD>* list = ThreadList();
  if (!list || threadId == 0) return nullptr;
  CITERATOR<PGMTHREAD> it;
  for (PGMTHREAD* t = it.First(list); t; t = it.Next()) {
    if (t->m_threadId == threadId) {
      it.End();
      return t;
    }
  }
  return nullptr;
}

namespace {
int ForOthers(int (*action)(OSTHREAD*)) {
  PGMTHREAD* self = PGMTHREAD::Current();
  CHAIN<PGMTHREAD>* list = ThreadList();
  if (!self || !list) return 0;
  int visited = 0;
  CITERATOR<PGMTHREAD> it;
  for (PGMTHREAD* t = it.First(list); t; t = it.Next()) {
    if (t == self) continue;
    ++visited;
    if (t->ThreadId() != 0 && t->Handle() && t->Handle() != OsCurrentThread()) action(t->Handle());
  }
  return visited;
}
}  // namespace

int PGMTHREAD::SuspendOthers() { return ForOthers(&OsSuspendThread); }

int PGMTHREAD::ResumeOthers() { return ForOthers(&OsResumeThread); }

PGMTHREADSET::~PGMTHREADSET() {
  Join(-1);
  std::lock_guard<std::mutex> g(m_lock);
  for (OSTHREAD* thread : m_threads) OsCloseThread(thread);
  m_threads.clear();
}

void PGMTHREADSET::ForgetEndedLocked() {
  auto ended = [](OSTHREAD* thread) {
    if (!OsThreadHasEnded(thread)) return false;
    OsCloseThread(thread);
    return true;
  };
  m_threads.erase(std::remove_if(m_threads.begin(), m_threads.end(), ended), m_threads.end());
}

int PGMTHREADSET::Start(PGMTHREAD* record, PGMROUTINE routine, void* argument) {
  if (!record) return 0;
  {
    std::lock_guard<std::mutex> g(m_lock);
    ForgetEndedLocked();
  }
  OSTHREAD* thread = nullptr;
  {
    // The new thread registers under the list mutex, so its record stays until its
    // handle is taken.
    LISTLOCK lock;
    if (record->Start(routine, argument)) {
      thread = record->Handle();
      OsThreadAddRef(thread);
    }
  }
  if (!thread) {
    record->Release();  // the reference the thread would have given up
    return 0;
  }
  std::lock_guard<std::mutex> g(m_lock);
  m_threads.push_back(thread);
  return 1;
}

int PGMTHREADSET::Join(int32_t ms) {
  using CLOCK = std::chrono::steady_clock;
  const CLOCK::time_point deadline = CLOCK::now() + std::chrono::milliseconds(ms > 0 ? ms : 0);
  OSTHREAD* self = OsCurrentThread();
  for (;;) {
    OSTHREAD* next = nullptr;
    {
      std::lock_guard<std::mutex> g(m_lock);
      ForgetEndedLocked();
      for (OSTHREAD* thread : m_threads) {
        if (thread == self) continue;
        next = thread;
        OsThreadAddRef(next);
        break;
      }
    }
    if (!next) return 1;
    int32_t wait = -1;
    if (ms >= 0) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - CLOCK::now());
      wait = left.count() > 0 ? static_cast<int32_t>(left.count()) : 0;
    }
    const int ended = OsWaitThread(next, wait);
    OsCloseThread(next);
    if (!ended) return 0;
  }
}

void PGMMODULE::SetLoaders(PGMTEXTLOADER text, PGMDATALOADER data) {
  g_textLoader = text;
  g_dataLoader = data;
}

const char* PGMMODULE::LoadText(uint32_t id) {
  PGMTHREAD* t = PGMTHREAD::Current();
  if (!t) return "";
  t->m_textIndex = t->m_textIndex >= 2 ? 0 : t->m_textIndex + 1;
  char* buffer = t->m_text[t->m_textIndex];
  buffer[0] = '\0';
  if (PGMTEXTLOADER loader = g_textLoader.load())
    if (loader(id, buffer, PGMTHREAD::kTextLength) <= 0) buffer[0] = '\0';
  buffer[PGMTHREAD::kTextLength - 1] = '\0';
  return buffer;
}

size_t PGMMODULE::LoadData(const char* name, void* buffer, size_t length) {
  PGMDATALOADER loader = g_dataLoader.load();
  if (!loader || !name) return 0;
  size_t size = 0;
  const void* data = loader(name, &size);
  if (!data) return 0;
  if (!buffer) return size;
  size_t n = size < length ? size : length;
  std::memcpy(buffer, data, n);
  std::memset(static_cast<char*>(buffer) + n, 0, length - n);
  return n;
}
