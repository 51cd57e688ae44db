// Timers: every timed piece of work runs through one timer list (TIMERCONTROL),
// kept sorted by due time. The main window's tick calls RunDueTimers, so every
// callback runs on the GUI thread. Intervals below a minute are timed in addition
// with the steady process clock, because TIMEVALUE has whole seconds.
#pragma once
#include <cstdint>

#include "platform/baseitem.h"
#include "platform/chain.h"
#include "platform/semaphor.h"
#include "platform/sharedword.h"
#include "platform/timevalu.h"

class TIMERCONTROL;

using TIMERCALLBACK = void (*)(void* data);

class TIMER : public STORABLE {
  WD_CLASSINFO(TIMER, "TIMER", "TIMR")
 public:
  // Not armed, no callback, not periodic.
  TIMER() = default;
  // Due in `seconds` (signed) from now; repeats every `repeatSeconds` when that is
  // not 0 (the interval is `seconds` otherwise, used only by an explicit re-arm).
  TIMER(int32_t seconds, TIMERCALLBACK callback, void* data, uint32_t repeatSeconds = 0);
  // Due at an HTTP date; repeats every `repeatSeconds` when that is not 0.
  TIMER(const char* dateText, TIMERCALLBACK callback, void* data, uint32_t repeatSeconds = 0);
  // Due at a special time; re-armed at the special time `rearmKind` after every run
  // when that is not TS_NONE.
  TIMER(TIMESPECIAL kind, TIMERCALLBACK callback, void* data, TIMESPECIAL rearmKind = TS_NONE);
  // A queued timer takes itself off its list.
  ~TIMER() override;

  // Each answers 1 when a due time resulted.
  int SetDueTime(const char* dateText);
  int SetDueSpecial(int kind);
  int SetDue(TIMEVALUE value);
  // The next due time: `seconds` after the current due time (now when unset); with
  // 0, the interval from now, else the re-arm kind's special time. Below a minute the
  // process clock must also have advanced that many seconds. 1 when a due time resulted.
  int Rearm(uint32_t seconds);

  // Asked without the list's lock (whether a redial waits, say): the answer of
  // the last change, made under it.
  int IsQueued() const { return queued; }

  TIMEVALUE due;
  TIMERCALLBACK callback = nullptr;
  void* data = nullptr;
  uint32_t interval = 0;
  int rearmKind = TS_NONE;
  int periodic = 0;
  int64_t deadlineMs = 0;  // process clock before which the timer is not due (0: none)
  bSPOINTER* node = nullptr;      // set while queued
  SHAREDWORD queued;              // node is set
  TIMERCONTROL* owner = nullptr;  // the list it is queued on
  int releaseAfterRun = 0;  // the list owns a reference and drops it when not re-armed
  TIMERCONTROL* running = nullptr;  // the list running its callback just now
};

class TIMERCONTROL : public virtual BASEITEM {
  WD_CLASSINFO(TIMERCONTROL, "TIMERCONTROL", "TCTR")
 public:
  TIMERCONTROL() = default;
  // Takes every timer off the list, releasing those the list owns.
  ~TIMERCONTROL() override;
  TIMERCONTROL(const TIMERCONTROL&) = delete;
  TIMERCONTROL& operator=(const TIMERCONTROL&) = delete;

  // Queues the timer after every timer due no later (re-armed first when asked).
  // 0 when it has no due time or callback, or the re-arm gave no due time.
  int AddTimer(TIMER* timer, int rearm = 0);
  // Create a timer the list owns and queue it; null when it could not be queued.
  TIMER* AddTimerIn(int32_t seconds, TIMERCALLBACK callback, void* data, uint32_t repeatSeconds = 0);
  TIMER* AddTimerAt(const char* dateText, TIMERCALLBACK callback, void* data,
                    uint32_t repeatSeconds = 0);
  TIMER* AddSpecialTimer(TIMESPECIAL kind, TIMERCALLBACK callback, void* data,
                         TIMESPECIAL rearmKind);
  // 1 when the timer was queued here.
  int RemoveTimer(TIMER* timer, int quiet = 0);
  // The first timer when it is due, taken off the list; else null.
  TIMER* PopDueTimer();
  // Runs every due timer, outside the lock, so callbacks may add or remove timers,
  // and may destroy the timer that runs them (a timer inside the object they free).
  void RunDueTimers();
  // A timer being destroyed while its callback runs: it is not touched afterwards.
  void ForgetRunning(TIMER* timer);

  int32_t Count();
  // The first queued timer (null when none); for inspection only.
  TIMER* FirstTimer();

 private:
  TIMER* Own(TIMER* timer);

  CSEMAPHORE m_lock;
  CHAIN<TIMER> m_queue{0};
  TIMER* m_current = nullptr;  // the timer whose callback runs now, until it is destroyed
};
