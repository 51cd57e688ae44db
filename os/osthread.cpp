#include "os/osthread.h"

#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#include "os/osthrimp.h"

uint32_t OsThreadId() {
  static thread_local uint32_t id = static_cast<uint32_t>(syscall(SYS_gettid));
  return id;
}

namespace {
const auto g_start = std::chrono::steady_clock::now();
}

int64_t OsClockMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               g_start)
      .count();
}

OSTHREAD::OSTHREAD() {
  sem_init(&ack, 0, 0);
  sem_init(&resume, 0, 0);
  std::memset(&context, 0, sizeof context);
}

OSTHREAD::~OSTHREAD() {
  sem_destroy(&ack);
  sem_destroy(&resume);
}

namespace {
// The signal that stops a thread for a dump.
const int kSuspendSignal = SIGUSR2;
// How long a suspend waits for the thread to stop.
const int kSuspendWaitMs = 5000;

enum SUSPENDSTATE { SUSPEND_NONE = 0, SUSPEND_REQUESTED = 1, SUSPEND_STOPPED = 2 };

thread_local OSTHREAD* t_self = nullptr;
thread_local bool t_exiting = false;

// A thread whose record has been given up while it ends (destructors of thread-local
// data may still take mutexes) gets a record of its own for the rest of its end, so
// two ending threads are never taken for one. The record is marked ended and given
// up once the thread is gone: thread-specific data is destroyed after thread-local
// objects.
thread_local OSTHREAD* t_late = nullptr;

void EndLateThread(void* p) {
  t_late = nullptr;
  auto* t = static_cast<OSTHREAD*>(p);
  OsMarkThreadEnded(t);
  OsCloseThread(t);
}

pthread_key_t LateKey() {
  static const pthread_key_t key = [] {
    pthread_key_t k{};
    pthread_key_create(&k, EndLateThread);
    return k;
  }();
  return key;
}

OSTHREAD* LateThread() {
  if (t_late) return t_late;
  OSTHREAD* t = new OSTHREAD();
  t->pthread = pthread_self();
  t->tid = OsThreadId();
  t->exited = true;  // never stopped for a dump
  t_late = t;
  pthread_setspecific(LateKey(), t);
  return t;
}

void ReadStack(OSTHREAD* t) {
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) != 0) return;
  void* addr = nullptr;
  size_t size = 0;
  if (pthread_attr_getstack(&attr, &addr, &size) == 0) {
    t->stackLow = reinterpret_cast<uintptr_t>(addr);
    t->stackHigh = t->stackLow + size;
  }
  pthread_attr_destroy(&attr);
}

void UnblockSuspendSignal() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, kSuspendSignal);
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

void BindCurrent(OSTHREAD* t) {
  t->pthread = pthread_self();
  t->tid = OsThreadId();
  ReadStack(t);
  UnblockSuspendSignal();
  t_self = t;
}

// The end of a thread: it can no longer be suspended, and its record is given up.
void LeaveCurrent(OSTHREAD* t) {
  {
    std::lock_guard<std::mutex> g(t->stateLock);
    t->exited = true;
  }
  OsMarkThreadEnded(t);
  t_self = nullptr;
  t_exiting = true;
  OsCloseThread(t);
}

// Gives up the record of an adopted thread when the thread ends.
struct ADOPTION {
  OSTHREAD* thread = nullptr;
  ~ADOPTION() {
    if (thread) LeaveCurrent(thread);
  }
};
thread_local ADOPTION t_adoption;

OSTHREAD* Adopt() {
  if (t_exiting) return LateThread();
  OSTHREAD* t = new OSTHREAD();
  BindCurrent(t);
  t_adoption.thread = t;
  return t;
}

void* ThreadEntry(void* p) {
  OSTHREAD* t = static_cast<OSTHREAD*>(p);
  BindCurrent(t);
  t->startedEvent.Set();
  t->routine(t->argument);
  LeaveCurrent(t);
  return nullptr;
}

thread_local int t_innerRegion = 0;
thread_local bool t_stopPending = false;

// Stops the calling thread when a suspension is requested, until it is resumed.
void StopHere(OSTHREAD* t, const void* uc) {
  int expected = SUSPEND_REQUESTED;
  if (!t || !t->suspendState.compare_exchange_strong(expected, SUSPEND_STOPPED)) return;
  std::memcpy(&t->context, uc, sizeof t->context);
  sem_post(&t->ack);
  for (;;) {
    while (sem_wait(&t->resume) != 0 && errno == EINTR) {
    }
    if (!t->killed.load()) break;
    sem_post(&t->ack);  // a killed thread answers the resume but never runs on
  }
  t->suspendState.store(SUSPEND_NONE);
  sem_post(&t->ack);
}

void OnSuspendSignal(int, siginfo_t*, void* uc) {
  int saved = errno;
  if (t_innerRegion > 0)
    t_stopPending = true;
  else
    StopHere(t_self, uc);
  errno = saved;
}

void InstallSuspendHandler() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_sigaction = OnSuspendSignal;
    sa.sa_flags = SA_SIGINFO | SA_RESTART;
    sigemptyset(&sa.sa_mask);
    sigaction(kSuspendSignal, &sa, nullptr);
  });
}

// Waits for the semaphore up to ms; true when it was posted.
bool SemWaitMs(sem_t* s, int ms) {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  ts.tv_sec += ms / 1000;
  ts.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
  if (ts.tv_nsec >= 1000000000L) {
    ts.tv_sec += 1;
    ts.tv_nsec -= 1000000000L;
  }
  for (;;) {
    if (sem_timedwait(s, &ts) == 0) return true;
    if (errno != EINTR) return false;
  }
}

// Slot generations: a slot's value in a thread counts only when it was set under the
// slot's current generation, so a newly allocated slot reads null everywhere.
std::mutex g_tlsLock;
bool g_tlsUsed[kOsTlsSlots] = {};
std::atomic<uint32_t> g_tlsGeneration[kOsTlsSlots] = {};

bool TlsIndexValid(int index) {
  return index >= 0 && index < kOsTlsSlots && (g_tlsGeneration[index].load() & 1u) != 0;
}
}  // namespace

void OsMarkThreadEnded(OSTHREAD* t) {
  t->ended.store(true);
  t->endedEvent.Set();
}

void OsEnterInnerRegion() {
  ++t_innerRegion;
  std::atomic_signal_fence(std::memory_order_seq_cst);
}

void OsLeaveInnerRegion() {
  std::atomic_signal_fence(std::memory_order_seq_cst);
  if (--t_innerRegion == 0 && t_stopPending) {
    t_stopPending = false;
    ucontext_t uc;
    getcontext(&uc);
    StopHere(t_self, &uc);
  }
}

void OsParkKilledThread() {
  for (;;) pause();
}

OSTHREAD* OsStartThread(OSTHREADROUTINE routine, void* argument, size_t stackSize) {
  if (!routine) return nullptr;
  OSTHREAD* t = new OSTHREAD();
  t->refs = 2;  // the caller's and the thread's own
  t->routine = routine;
  t->argument = argument;

  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  size_t minimum = static_cast<size_t>(PTHREAD_STACK_MIN);
  pthread_attr_setstacksize(&attr, std::max({stackSize, kOsThreadStack, minimum}));
  pthread_t id;
  int rc = pthread_create(&id, &attr, ThreadEntry, t);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    delete t;
    return nullptr;
  }
  t->startedEvent.Wait(-1);
  return t;
}

OSTHREAD* OsCurrentThread() { return t_self ? t_self : Adopt(); }

void OsThreadAddRef(OSTHREAD* thread) {
  if (thread) thread->refs.fetch_add(1, std::memory_order_relaxed);
}

void OsCloseThread(OSTHREAD* thread) {
  if (thread && thread->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete thread;
}

uint32_t OsThreadHandleId(const OSTHREAD* thread) { return thread ? thread->tid : 0; }

OSEVENT* OsThreadEndedEvent(OSTHREAD* thread) { return thread ? &thread->endedEvent : nullptr; }

int OsThreadHasEnded(const OSTHREAD* thread) { return thread && thread->ended.load() ? 1 : 0; }

int OsWaitThread(OSTHREAD* thread, int32_t ms) {
  if (!thread) return 1;
  return thread->endedEvent.Wait(ms);
}

namespace {
// Stops a killed thread as a suspension that is never resumed; true when it stands
// still (stopped now or suspended already).
bool StopKilled(OSTHREAD* thread) {
  InstallSuspendHandler();
  std::lock_guard<std::mutex> g(thread->stateLock);
  if (thread->exited) return false;
  if (thread->suspendCount > 0) return true;
  thread->suspendState.store(SUSPEND_REQUESTED);
  if (pthread_kill(thread->pthread, kSuspendSignal) != 0) {
    thread->suspendState.store(SUSPEND_NONE);
    return false;
  }
  if (SemWaitMs(&thread->ack, kSuspendWaitMs)) return true;
  int expected = SUSPEND_REQUESTED;
  if (thread->suspendState.compare_exchange_strong(expected, SUSPEND_NONE)) return false;
  return SemWaitMs(&thread->ack, kSuspendWaitMs);
}
}  // namespace

int OsKillThread(OSTHREAD* thread) {
  if (!thread) return 0;
  if (thread->killed.exchange(true)) return 1;  // stopped already
  OsMarkThreadEnded(thread);
  if (thread == t_self) return 1;  // stops at its next wait
  // A thread that stands still leaves the mutex wait it was in here; one still
  // running does so itself when it sees it was killed.
  if (StopKilled(thread)) OsLeaveMutexWait(thread);
  return 1;
}

int OsThreadKilled(const OSTHREAD* thread) { return thread && thread->killed.load() ? 1 : 0; }

void OsNameThread(const char* name) {
  if (!name || !name[0]) return;
  char kept[16];  // the system's limit, NUL included
  std::strncpy(kept, name, sizeof kept - 1);
  kept[sizeof kept - 1] = '\0';
  pthread_setname_np(pthread_self(), kept);
}

int OsSetThreadPriority(OSTHREAD* thread, int level) {
  if (!thread) return 0;
  thread->priority.store(std::clamp(level, -2, 2));
  return 1;
}

int OsThreadPriority(const OSTHREAD* thread) { return thread ? thread->priority.load() : 0; }

int OsSuspendThread(OSTHREAD* thread) {
  if (!thread || thread == t_self) return -1;
  InstallSuspendHandler();
  std::lock_guard<std::mutex> g(thread->stateLock);
  if (thread->exited || thread->killed.load()) return -1;
  if (thread->suspendCount > 0) return thread->suspendCount++;
  thread->suspendState.store(SUSPEND_REQUESTED);
  if (pthread_kill(thread->pthread, kSuspendSignal) != 0) {
    thread->suspendState.store(SUSPEND_NONE);
    return -1;
  }
  if (!SemWaitMs(&thread->ack, kSuspendWaitMs)) {
    // Withdraw the request; if the handler took it meanwhile, it is stopping now.
    int expected = SUSPEND_REQUESTED;
    if (thread->suspendState.compare_exchange_strong(expected, SUSPEND_NONE)) return -1;
    SemWaitMs(&thread->ack, kSuspendWaitMs);
  }
  thread->suspendCount = 1;
  return 0;
}

int OsResumeThread(OSTHREAD* thread) {
  if (!thread) return -1;
  std::lock_guard<std::mutex> g(thread->stateLock);
  if (thread->suspendCount == 0) return 0;
  int previous = thread->suspendCount--;
  if (thread->suspendCount == 0) {
    sem_post(&thread->resume);
    // The handler answers once it has left the stopped state.
    SemWaitMs(&thread->ack, kSuspendWaitMs);
  }
  return previous;
}

const ucontext_t* OsThreadContext(OSTHREAD* thread) {
  if (!thread) return nullptr;
  return thread->suspendState.load() == SUSPEND_STOPPED ? &thread->context : nullptr;
}

int OsThreadStack(const OSTHREAD* thread, uintptr_t* low, uintptr_t* high) {
  if (!thread || !thread->stackLow) return 0;
  if (low) *low = thread->stackLow;
  if (high) *high = thread->stackHigh;
  return 1;
}

int OsTlsAlloc() {
  std::lock_guard<std::mutex> g(g_tlsLock);
  for (int i = 0; i < kOsTlsSlots; ++i) {
    if (g_tlsUsed[i]) continue;
    g_tlsUsed[i] = true;
    g_tlsGeneration[i].fetch_add(1);  // odd: allocated
    return i;
  }
  return -1;
}

int OsTlsFree(int index) {
  std::lock_guard<std::mutex> g(g_tlsLock);
  if (index < 0 || index >= kOsTlsSlots || !g_tlsUsed[index]) return 0;
  g_tlsUsed[index] = false;
  g_tlsGeneration[index].fetch_add(1);  // even: free
  return 1;
}

void* OsTlsGetValue(int index, int* error) {
  if (!TlsIndexValid(index)) {
    if (error) *error = EINVAL;
    return nullptr;
  }
  if (error) *error = 0;
  OSTHREAD* self = OsCurrentThread();
  if (self->killed.load(std::memory_order_relaxed)) return nullptr;
  const OSTHREAD::SLOT& slot = self->tls[index];
  return slot.generation == g_tlsGeneration[index].load(std::memory_order_relaxed) ? slot.value
                                                                                  : nullptr;
}

int OsTlsSetValue(int index, void* value) {
  if (!TlsIndexValid(index)) return 0;
  OSTHREAD* self = OsCurrentThread();
  self->tls[index].value = value;
  self->tls[index].generation = g_tlsGeneration[index].load(std::memory_order_relaxed);
  return 1;
}
