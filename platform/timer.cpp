/*
 * Keeps timers in a queue sorted by due time and runs their callbacks when RunDueTimers is called.
 * A timer is armed by its constructor or Rearm, placed by AddTimer, taken off by PopDueTimer, run
 * with the lock released, and then either queued again or released. The timer's node, owner and
 * queued fields mirror its place in the queue and change together under the list's lock. m_current
 * and the timer's running field link the loop to the timer being run, so that a callback may
 * destroy its own timer.
 */
#include "platform/timer.h"

#include "platform/trace.h"

namespace {

enum : uint32_t { kTraceSet = 1, kTraceCleared = 2, kTracePopped = 3 };

void* AsPointer(TIMERCALLBACK callback) { return reinterpret_cast<void*>(callback); }

class CSLOCK {
 public:
  explicit CSLOCK(CSEMAPHORE& cs) : m_cs(cs) { m_cs.Enter(); }
  ~CSLOCK() { m_cs.Leave(); }
  CSLOCK(const CSLOCK&) = delete;
  CSLOCK& operator=(const CSLOCK&) = delete;

 private:
  CSEMAPHORE& m_cs;
};

}  // namespace

// A one-shot timer also keeps its delay as the interval: with seconds 30 and no repeat it is not
// periodic, yet Rearm(0) starts another 30 seconds.
TIMER::TIMER(int32_t seconds, TIMERCALLBACK callback, void* data, uint32_t repeatSeconds)
    : callback(callback),
      data(data),
      interval(repeatSeconds ? repeatSeconds : static_cast<uint32_t>(seconds)),
      periodic(repeatSeconds != 0) {
  due.AddSeconds(TIMEVALUE(CurrentTime()), seconds);
}

TIMER::TIMER(const char* dateText, TIMERCALLBACK callback, void* data, uint32_t repeatSeconds)
    : callback(callback), data(data), interval(repeatSeconds), periodic(repeatSeconds != 0) {
  due.Parse(dateText, 0);
}

TIMER::TIMER(TIMESPECIAL kind, TIMERCALLBACK callback, void* data, TIMESPECIAL rearmKind)
    : callback(callback), data(data), rearmKind(rearmKind), periodic(rearmKind != TS_NONE) {
  due.SetSpecial(kind);
}

// Unlinks from both places that may still hold the pointer: the queue, and the loop that is
// running this timer's callback.
TIMER::~TIMER() {
  if (owner) owner->RemoveTimer(this, 0);
  if (running) running->ForgetRunning(this);
}

int TIMER::SetDueTime(const char* dateText) { return due.Parse(dateText, 0) != 0; }

int TIMER::SetDueSpecial(int kind) { return due.SetSpecial(kind) != 0; }

int TIMER::SetDue(TIMEVALUE value) {
  due = value;
  return due.IsSet();
}

// An explicit delay is added to a due time already set; the interval counts from now; with
// neither, rearmKind chooses the time. For an interval of 5, due becomes now + 4 and deadlineMs
// the process clock + 5000, and PopDueTimer waits for both. For 90, due is now + 90 and deadlineMs
// stays 0, which means no second check.
int TIMER::Rearm(uint32_t seconds) {
  int64_t clock = 0;
  if (seconds != 0) {
    clock = ProcessClockMs();
    if (!due.IsSet()) due = TIMEVALUE(CurrentTime());
  } else if (interval != 0) {
    clock = ProcessClockMs();
    seconds = interval;
    due = TIMEVALUE(CurrentTime());
  }
  deadlineMs = 0;
  if (seconds == 0) {
    due.SetSpecial(rearmKind);
  } else if (seconds >= 60) {
    due.value += seconds;
  } else {
    // Whole seconds may tick over at once; the process clock makes the wait exact.
    due.value += seconds - 1;
    deadlineMs = clock + static_cast<int64_t>(seconds) * 1000;
  }
  return due.IsSet();
}

TIMERCONTROL::~TIMERCONTROL() {
  CSLOCK lock(m_lock);
  // Timers held by their owners are only taken off; the list's own are released.
  for (int32_t n = m_queue.Count(); n > 0; --n) {
    bSPOINTER* first = m_queue.First();
    TIMER* timer = first->As<TIMER>();
    m_queue.Remove(first, 1);
    timer->node = nullptr;
    timer->queued = 0;
    // Cleared before the release: if that destroys the timer, its destructor finds no owner and
    // does not come back to this queue.
    timer->owner = nullptr;
    if (timer->releaseAfterRun) timer->Release();
  }
}

// Moves the timer if it already sits in a list. That removal comes first, so a timer refused
// afterwards, for lack of a due time or callback, is left in no list.
int TIMERCONTROL::AddTimer(TIMER* timer, int rearm) {
  if (!timer) return 0;
  if (timer->owner) timer->owner->RemoveTimer(timer, 0);
  CSLOCK lock(m_lock);
  if ((rearm && !timer->Rearm(0)) || !timer->due.IsSet() || !timer->callback || timer->node)
    return 0;
  // A timer armed now is mostly due after those armed before it (a connection's
  // time-out re-armed at each request): the place is looked for from the end.
  bSPOINTER* after = m_queue.Last();
  while (after != EndNode() && after->As<TIMER>()->due > timer->due) after = after->prev;
  // Equal due times keep their order of arrival: into 10, 20, 20 a new 20 goes last and a 15 goes
  // after the 10. A 5 finds nothing to follow and goes in front.
  bSPOINTER* before = after == EndNode() ? m_queue.First() : after->next;
  bSPOINTER* node = m_queue.InsertBefore(timer, before);
  if (node == EndNode()) return 0;
  timer->node = node;
  timer->queued = 1;
  timer->owner = this;
  WD_TRACE(TRC_TIMER, kTraceSet, "ppllpp", static_cast<void*>(this), static_cast<void*>(timer),
           timer->due.value, static_cast<uint32_t>(timer->deadlineMs), AsPointer(timer->callback),
           timer->data);
  return 1;
}

// Takes a reference on the list's behalf. It is given back after the last run, when the list is
// destroyed, or right here if the timer cannot be queued; the caller then gets null.
TIMER* TIMERCONTROL::Own(TIMER* timer) {
  timer->AddRef();
  timer->releaseAfterRun = 1;
  if (AddTimer(timer, 0)) return timer;
  timer->Release();
  return nullptr;
}

TIMER* TIMERCONTROL::AddTimerIn(int32_t seconds, TIMERCALLBACK callback, void* data,
                                uint32_t repeatSeconds) {
  return Own(new TIMER(seconds, callback, data, repeatSeconds));
}

TIMER* TIMERCONTROL::AddTimerAt(const char* dateText, TIMERCALLBACK callback, void* data,
                                uint32_t repeatSeconds) {
  return Own(new TIMER(dateText, callback, data, repeatSeconds));
}

TIMER* TIMERCONTROL::AddSpecialTimer(TIMESPECIAL kind, TIMERCALLBACK callback, void* data,
                                     TIMESPECIAL rearmKind) {
  return Own(new TIMER(kind, callback, data, rearmKind));
}

// Answers 1 only if the timer was queued in this list. The list's reference is not dropped here,
// since RunDueTimers still needs the timer after popping it.
int TIMERCONTROL::RemoveTimer(TIMER* timer, int quiet) {
  if (!timer) return 0;
  int result = 0;
  {
    CSLOCK lock(m_lock);
    if (timer->node && timer->owner == this) {
      m_queue.Remove(timer->node, 1);
      timer->node = nullptr;
      timer->queued = 0;
      timer->owner = nullptr;
      result = 1;
    }
  }
  if (!quiet)
    WD_TRACE(TRC_TIMER, kTraceCleared, "ppppi", static_cast<void*>(this),
             static_cast<void*>(timer), AsPointer(timer->callback), timer->data, result);
  return result;
}

TIMER* TIMERCONTROL::PopDueTimer() {
  const TIMEVALUE now(CurrentTime());
  CSLOCK lock(m_lock);
  TIMER* first = m_queue.FirstObject();
  if (!first || first->due > now) return nullptr;
  if (first->deadlineMs != 0 && ProcessClockMs() < first->deadlineMs) return nullptr;
  // Enters m_lock a second time on the same thread, so the lock has to be re-entrant. The quiet
  // flag keeps a popped timer from being traced as cleared.
  RemoveTimer(first, 1);
  return first;
}

void TIMERCONTROL::RunDueTimers() {
  while (TIMER* timer = PopDueTimer()) {
    WD_TRACE(TRC_TIMER, kTracePopped, "pppp", static_cast<void*>(this), static_cast<void*>(timer),
             AsPointer(timer->callback), timer->data);
    bool again = false;
    if (timer->callback) {
      {
        // Set before the callback so that the timer's destructor can reach ForgetRunning.
        // Afterwards the timer may be gone, so its pointer is only compared with m_current until
        // they are known to match.
        CSLOCK lock(m_lock);
        m_current = timer;
        timer->running = this;
      }
      // The lock is not held here, so other threads can add and remove timers during a long
      // callback.
      timer->callback(timer->data);
      {
        CSLOCK lock(m_lock);
        if (m_current != timer) continue;  // the callback destroyed its own timer
        m_current = nullptr;
        timer->running = nullptr;
      }
      // Rearming after the callback makes an interval count from its end: a 30-second timer whose
      // callback takes 10 seconds starts about every 40. If no next due time results, the timer is
      // treated as finished.
      again = timer->periodic && timer->Rearm(0);
    }
    if (again)
      AddTimer(timer, 0);
    else if (timer->releaseAfterRun)
      timer->Release();
  }
}

void TIMERCONTROL::ForgetRunning(TIMER* timer) {
  CSLOCK lock(m_lock);
  if (m_current == timer) m_current = nullptr;
  timer->running = nullptr;
}

// A timer whose callback is running has left the queue and is not counted, unless it was added
// again meanwhile.
int32_t TIMERCONTROL::Count() {
  CSLOCK lock(m_lock);
  return m_queue.Count();
}

TIMER* TIMERCONTROL::FirstTimer() {
  CSLOCK lock(m_lock);
  return m_queue.FirstObject();
}
