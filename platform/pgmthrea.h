// Threads and the module record.
//
// Every thread of the program is a PGMTHREAD: a named thread registered in the
// platform's thread list and reachable from itself through a thread-local slot. The
// record carries the thread's ring of three text buffers and the semaphore
// bookkeeping shown by the thread dumps.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <ucontext.h>
#include <vector>

#include "os/osthread.h"
#include "platform/baseitem.h"
#include "platform/semaphor.h"

class bSPOINTER;

using PGMROUTINE = void (*)(void* argument);

// Loaders of the module's resources: a string by number into a buffer (answers the
// characters copied; an empty text when missing), and raw data by name (answers the
// bytes and their count, or null when missing).
using PGMTEXTLOADER = int (*)(uint32_t id, char* buffer, int size);
using PGMDATALOADER = const void* (*)(const char* name, size_t* size);

// The program's module record.
struct PGMMODULE {
  void* instance = nullptr;    // set by the main routine
  void* mainWindow = nullptr;  // set by the main window; target of posts
  uintptr_t word = 0;
  uintptr_t spare[3] = {0, 0, 0};

  // The string resource into the next buffer of the calling thread's ring (at most
  // 255 characters); "" when missing or for a thread without a record. A text stays
  // valid until the same thread has loaded three more.
  static const char* LoadText(uint32_t id);
  // With a buffer: copies at most its length, zero-fills the rest and answers the bytes
  // copied; without one answers the resource's size; 0 when missing.
  static size_t LoadData(const char* name, void* buffer, size_t length);
  // Installed by the string table; none: texts are empty and data missing.
  static void SetLoaders(PGMTEXTLOADER text, PGMDATALOADER data);
};

class PGMTHREAD : public STORABLE {
  WD_CLASSINFO(PGMTHREAD, "PGMTHREAD", "THRD")
 public:
  static constexpr size_t kStackSize = 256 * 1024;
  static constexpr int kNameLength = 64;
  static constexpr int kTextLength = 256;

  // With a routine the record joins the thread list and starts at once. The owner
  // word holds the record while its thread runs. With autoRelease the record holds a
  // reference on itself that its thread gives up when the routine returns.
  explicit PGMTHREAD(PGMROUTINE routine = nullptr, void* argument = nullptr,
                     PGMTHREAD** owner = nullptr, int autoRelease = 0);
  ~PGMTHREAD() override;

  // 1 when a thread was created; 0 when one runs already or creation failed. A null
  // routine or argument keeps the stored one.
  int Start(PGMROUTINE routine = nullptr, void* argument = nullptr);
  // Binds the record to the calling thread and lists it.
  void Register();
  // Levels: below -1 lowest, -1 below normal, 0 normal, 1 above normal, above 1 highest.
  void SetPriority(int32_t word, int32_t level);
  // Ends a running thread for good (it never runs on); 1, or 0 when none runs.
  int Kill();
  // Waits without limit for the thread's end (killing it first when kill-on-stop is set).
  void WaitForEnd();
  static void WaitForEndById(uint32_t threadId);

  static PGMTHREAD* Current();
  static uint32_t CurrentId();
  static PGMTHREAD* FindById(uint32_t threadId);
  // Stop (restart) every other listed thread; the number of records visited, 0 when the
  // caller has no record.
  static int SuspendOthers();
  static int ResumeOthers();

  void SetName(const char* name);
  const char* Name() const { return m_name; }
  uint32_t ThreadId() const { return m_threadId.load(); }
  PGMROUTINE Routine() const { return m_routine; }
  void* Argument() const { return m_argument; }
  OSTHREAD* Handle() const { return m_handle; }
  int IsStarted() const { return m_started; }
  int IsListed() const { return m_listEntry != nullptr; }
  int AutoRelease() const { return m_autoRelease; }
  int32_t PriorityWord() const { return m_priorityWord; }
  int32_t PriorityLevel() const { return m_priorityLevel; }
  void SetKillOnStop(int kill) { m_killOnStop = kill ? 1 : 0; }
  int KillOnStop() const { return m_killOnStop; }
  ESEMAPHORE& StopEvent() { return m_stopEvent; }

  // Semaphore bookkeeping (kept by MSEMAPHORE).
  MSEMAPHORE* WaitingFor() const { return m_waitingFor.load(std::memory_order_relaxed); }
  MSEMAPHORE* LastReserved() const { return m_lastReserved; }
  MSEMAPHORE* ReservedBefore() const { return m_reservedBefore; }

  // For the thread dumps: the context saved while the thread is suspended (null while it
  // runs), the bounds of its stack, and the frame pointer and error the dump keeps.
  const ucontext_t* SavedContext() const { return OsThreadContext(m_handle); }
  int StackBounds(uintptr_t* low, uintptr_t* high) const {
    return OsThreadStack(m_handle, low, high);
  }
  uintptr_t savedFrame = 0;
  int32_t contextError = 0;

  // Leaves the thread list.
  void Unlist();
  // Called by the platform when its thread list goes away before the records.
  void ForgetListEntry() { m_listEntry = nullptr; }

 private:
  friend class MSEMAPHORE;
  friend struct PGMMODULE;
  static void Entry(void* record);
  static OSTHREAD* PrepareWaitForEnd(PGMTHREAD* thread);

  int32_t m_tlsIndex = -1;
  PGMROUTINE m_routine = nullptr;
  void* m_argument = nullptr;
  // Written by the thread itself and by its starter, read by any (a stop
  // waiting for it).
  std::atomic<uint32_t> m_threadId{0};
  PGMTHREAD** m_owner = nullptr;
  bSPOINTER* m_listEntry = nullptr;
  OSTHREAD* m_handle = nullptr;
  char m_name[kNameLength] = {};
  int32_t m_autoRelease = 0;
  int32_t m_started = 0;
  int32_t m_killOnStop = 0;
  ESEMAPHORE m_stopEvent{1};
  int32_t m_priorityWord = 0;
  int32_t m_priorityLevel = 0;
  // Set by the thread itself, read by the thread dumps of other threads.
  std::atomic<MSEMAPHORE*> m_waitingFor{nullptr};
  MSEMAPHORE* m_lastReserved = nullptr;
  MSEMAPHORE* m_reservedBefore = nullptr;
  uint32_t m_runtimeNumber = 0;
  char m_text[3][kTextLength] = {};
  int32_t m_textIndex = 3;
};

// Short-lived threads an owner starts on auto-released records and ends completely
// before it goes: a thread counts as ended only once its entry has returned, that is
// after its record has been given back to the pools.
class PGMTHREADSET {
 public:
  PGMTHREADSET() = default;
  // Joins every thread still running (no limit).
  ~PGMTHREADSET();
  PGMTHREADSET(const PGMTHREADSET&) = delete;
  PGMTHREADSET& operator=(const PGMTHREADSET&) = delete;

  // Starts routine(argument) on the record, which must be an auto-released record
  // not yet started (named and prioritised by the caller). 1, or 0 when no thread
  // was made: the record is then given up.
  int Start(PGMTHREAD* record, PGMROUTINE routine, void* argument);
  // Waits until every thread of the set but the calling one has left its entry
  // (ms < 0: no limit); 1 when none runs on, 0 when ms passed first.
  int Join(int32_t ms);

 private:
  // Under m_lock: lets go of the threads that have ended.
  void ForgetEndedLocked();

  std::mutex m_lock;
  std::vector<OSTHREAD*> m_threads;  // a reference each
};
