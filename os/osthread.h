// Threads of the base services: identity, the steady process clock, starting named
// threads, their "ended" events, thread-local slots, kill, priorities and suspending
// other threads for diagnostic dumps.
#pragma once
#include <cstddef>
#include <cstdint>
#include <ucontext.h>

class OSEVENT;
struct OSTHREAD;  // one per thread; reference-counted handle

// The calling thread's id as the kernel numbers it (never 0).
uint32_t OsThreadId();
// Milliseconds since the process started, from a steady clock (never CPU time).
int64_t OsClockMs();

using OSTHREADROUTINE = void (*)(void* argument);
constexpr size_t kOsThreadStack = 256 * 1024;

// Starts a thread running routine(argument) on a stack of at least stackSize bytes.
// Answers a handle the caller owns (OsCloseThread), or null when no thread was made.
// The thread's id is known when this returns.
OSTHREAD* OsStartThread(OSTHREADROUTINE routine, void* argument, size_t stackSize);
// The calling thread's handle (a thread not started here is adopted on first use).
// The caller does not own it; OsThreadAddRef keeps it.
OSTHREAD* OsCurrentThread();
void OsThreadAddRef(OSTHREAD* thread);
void OsCloseThread(OSTHREAD* thread);

uint32_t OsThreadHandleId(const OSTHREAD* thread);
// Set once the thread's routine has returned or the thread was killed.
OSEVENT* OsThreadEndedEvent(OSTHREAD* thread);
int OsThreadHasEnded(const OSTHREAD* thread);
// 1 when the thread has ended, 0 when ms passed (ms < 0: no limit).
int OsWaitThread(OSTHREAD* thread, int32_t ms);

// Marks the thread killed and ended: waiters for its end wake, mutexes it holds count as
// abandoned and its thread-local slots read empty. Another thread is stopped at once for
// good (as a suspension never resumed); the calling thread stops at its next wait or
// mutex acquire. The thread is never cancelled, so nothing unwinds. 1, or 0 for no thread.
int OsKillThread(OSTHREAD* thread);
int OsThreadKilled(const OSTHREAD* thread);

// Names the calling thread for the system (as ps, top, perf and debuggers show
// it), which keeps the first 15 characters. An empty name changes nothing.
void OsNameThread(const char* name);

// Priorities are kept but not applied: every thread runs at the process's priority.
// Levels: below -1 lowest, -1 below normal, 0 normal, 1 above normal, above 1 highest.
int OsSetThreadPriority(OSTHREAD* thread, int level);
int OsThreadPriority(const OSTHREAD* thread);

// Suspends another thread: it stops in a signal handler that saves its processor
// context until OsResumeThread. Counts like a nesting: each suspend needs a resume.
// Answers the previous suspend count, or -1 (the calling thread, an ended or killed
// thread, or one that did not stop in time).
int OsSuspendThread(OSTHREAD* thread);
int OsResumeThread(OSTHREAD* thread);
// The context saved when the thread was suspended; null while it runs.
const ucontext_t* OsThreadContext(OSTHREAD* thread);
// The bounds of the thread's stack (low, high); 0 when unknown.
int OsThreadStack(const OSTHREAD* thread, uintptr_t* low, uintptr_t* high);

// Thread-local slots: an index valid in every thread, each thread its own value.
// A new slot reads null in every thread. OsTlsAlloc answers -1 when none is left.
constexpr int kOsTlsSlots = 64;
int OsTlsAlloc();
int OsTlsFree(int index);
// error: 0, or EINVAL for an index that is not allocated (the value is then null).
void* OsTlsGetValue(int index, int* error = nullptr);
int OsTlsSetValue(int index, void* value);
