/*
 * Drives a timer list with two hand-moved clocks and checks when timers run, in which order, and
 * who frees them. Adding a timer files it by due time; a run takes due timers off the front, calls
 * their callbacks and files repeating ones again. Most callbacks append a name to a shared record
 * that the tests compare, and a destructor count shows which timers were freed. Later tests cover
 * threads, trace records, the platform's own midnight timer and the real clock.
 */
#include "platform/timer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "os/osintl.h"
#include "platform/spsystem.h"
#include "platform/trace.h"
#include "support/tzguard.h"

namespace {

// Monday 2026-12-14 22:00:00 UTC.
constexpr uint32_t kStart = 1797285600;
constexpr const char* kNewYork = kNewYorkZone;

// The seconds clock and the millisecond clock are separate variables, so a test can move one and
// hold the other still. They are atomic because the thread test reads them from several threads.
std::atomic<uint32_t> g_now{kStart};
std::atomic<int64_t> g_clock{5000};
uint32_t FakeNow() { return g_now.load(); }
int64_t FakeClock() { return g_clock.load(); }
const CLOCKSOURCE kFakeClocks = {&FakeNow, &FakeClock};

// Records the order in which callbacks ran.
std::vector<std::string> g_ran;
void Record(void* data) { g_ran.emplace_back(static_cast<const char*>(data)); }

// Counts destructor runs, which tells a timer that was released from one that was merely taken off
// its list.
int g_destroyed = 0;
class COUNTEDTIMER : public TIMER {
 public:
  using TIMER::TIMER;
  ~COUNTEDTIMER() override { ++g_destroyed; }
};

class TimerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The clock source is global, so the previous one is kept here and put back in TearDown;
    // otherwise later tests would run on frozen time.
    m_oldClocks = SetClockSource(&kFakeClocks);
    g_now = kStart;
    g_clock = 5000;
    g_ran.clear();
    g_destroyed = 0;
    UseZone("UTC0");
  }
  void TearDown() override { SetClockSource(m_oldClocks); }
  static void UseZone(const char* tz) { TZGUARD::Use(tz); }
  static void Advance(uint32_t seconds, int64_t ms) {
    g_now += seconds;
    g_clock += ms;
  }
  // Moves both clocks on, runs what is due and answers how many runs there were.
  size_t Tick(uint32_t seconds, int64_t ms) {
    Advance(seconds, ms);
    list.RunDueTimers();
    return g_ran.size();
  }
  // Follows the node links from the first timer to the end node. Each queued timer's data must be
  // a C string here, so call it only when timers with other callback data have left the list.
  std::vector<std::string> Order() {
    std::vector<std::string> names;
    TIMER* t = list.FirstTimer();
    for (bSPOINTER* n = t ? t->node : EndNode(); n != EndNode(); n = n->next)
      names.emplace_back(static_cast<const char*>(n->As<TIMER>()->data));
    return names;
  }

  TIMERCONTROL list;

 private:
  TZGUARD m_zone;
  const CLOCKSOURCE* m_oldClocks = nullptr;
};

using V = std::vector<std::string>;

TEST_F(TimerTest, DueInOrderAndEqualDueTimesInInsertionOrder) {
  char c[] = "c", a1[] = "a1", a2[] = "a2", a3[] = "a3", b[] = "b", never[] = "never";
  ASSERT_TRUE(list.AddTimerIn(30, &Record, c));
  ASSERT_TRUE(list.AddTimerIn(10, &Record, a1));
  TIMER* last = list.AddSpecialTimer(TS_NEVER, &Record, never, TS_NONE);
  ASSERT_TRUE(last);
  ASSERT_TRUE(list.AddTimerIn(10, &Record, a2));
  ASSERT_TRUE(list.AddTimerIn(20, &Record, b));
  ASSERT_TRUE(list.AddTimerIn(10, &Record, a3));
  EXPECT_EQ(Order(), (V{"a1", "a2", "a3", "b", "c", "never"}));
  EXPECT_EQ(list.Count(), 6);

  list.RunDueTimers();
  EXPECT_TRUE(g_ran.empty());
  Advance(9, 9000);
  list.RunDueTimers();
  EXPECT_TRUE(g_ran.empty());
  Advance(1, 1000);
  list.RunDueTimers();
  EXPECT_EQ(g_ran, (V{"a1", "a2", "a3"}));
  Advance(100, 100000);
  list.RunDueTimers();
  EXPECT_EQ(g_ran, (V{"a1", "a2", "a3", "b", "c"}));
  // Never due, and still last behind a timer added later.
  char d[] = "d";
  ASSERT_TRUE(list.AddTimerIn(1000000, &Record, d));
  EXPECT_EQ(Order(), (V{"d", "never"}));
  // One below the largest 32-bit second count: the timer for d is long due, while the one set to
  // TS_NEVER still stays queued.
  g_now = 0xFFFFFFFEu;
  list.RunDueTimers();
  EXPECT_EQ(g_ran.back(), "d");
  EXPECT_EQ(Order(), (V{"never"}));
}

TEST_F(TimerTest, AlwaysIsDueAtOnce) {
  char x[] = "x";
  ASSERT_TRUE(list.AddSpecialTimer(TS_ALWAYS, &Record, x, TS_NONE));
  list.RunDueTimers();
  EXPECT_EQ(g_ran, (V{"x"}));
  EXPECT_EQ(list.Count(), 0);
}

// A short repeat is armed on both clocks: one second less than the interval on the seconds clock,
// and the full interval in milliseconds. The timer runs when both have been reached.
TEST_F(TimerTest, TenSecondIntervalWaitsForBothClocks) {
  char p[] = "p";
  TIMER* t = list.AddTimerIn(10, &Record, p, 10);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->due.value, kStart + 10);
  Advance(10, 10000);
  const uint32_t runAt = g_now;
  const int64_t clockAtRun = g_clock;
  list.RunDueTimers();
  ASSERT_EQ(g_ran.size(), 1u);
  // Re-armed once: nine more seconds and 10000 ms more on the process clock.
  ASSERT_EQ(list.FirstTimer(), t);
  EXPECT_EQ(t->due.value, runAt + 9);
  EXPECT_EQ(t->deadlineMs, clockAtRun + 10000);

  // After the first run, 9 s and 9999 ms miss the deadline by one millisecond; the next
  // millisecond gives run 2. That run arms both clocks afresh, so 20000 ms without seconds give
  // nothing, and 9 more seconds give run 3.
  struct STEP {
    uint32_t seconds;
    int64_t ms;
    size_t runs;
  } steps[] = {
      {9, 9999, 1},   // the seconds are there, the milliseconds not yet
      {0, 1, 2},      // both
      {0, 20000, 2},  // the process clock alone is not enough either
      {9, 0, 3},
  };
  for (const STEP& s : steps) EXPECT_EQ(Tick(s.seconds, s.ms), s.runs) << "+" << s.seconds << " s";
  EXPECT_TRUE(list.RemoveTimer(t));
  t->Release();  // the list's reference, as it no longer holds the timer
}

TEST_F(TimerTest, TwoMinuteIntervalIsRearmedAtRunTimePlus120) {
  char p[] = "p";
  TIMER* t = list.AddTimerIn(120, &Record, p, 120);
  ASSERT_TRUE(t);
  EXPECT_EQ(Tick(125, 125000), 1u);  // the tick comes a little late
  // The next due time counts from the late run at 125, not from the planned 120, so it is 245. The
  // tick to 244 therefore runs nothing and the one to 245 does.
  EXPECT_EQ(t->due.value, kStart + 125 + 120);
  EXPECT_EQ(t->deadlineMs, 0);
  EXPECT_EQ(Tick(119, 119000), 1u);
  EXPECT_EQ(Tick(1, 1000), 2u);
}

// Called directly, Rearm adds to the due time already set: 100 + 120 = 220. An interval of 30
// takes the short form, 220 + 30 - 1 = 249, with the remaining precision left to a millisecond
// deadline. With neither a number of seconds nor a re-arm kind it answers 0.
TEST_F(TimerTest, RearmWithSecondsCountsFromTheCurrentDueTime) {
  COUNTEDTIMER t;
  t.due = TIMEVALUE(kStart + 100);
  ASSERT_EQ(t.Rearm(120), 1);
  EXPECT_EQ(t.due.value, kStart + 220);
  EXPECT_EQ(t.deadlineMs, 0);
  ASSERT_EQ(t.Rearm(30), 1);
  EXPECT_EQ(t.due.value, kStart + 249);
  EXPECT_EQ(t.deadlineMs, g_clock + 30000);
  COUNTEDTIMER unset;
  ASSERT_EQ(unset.Rearm(5), 1);  // an unset due time counts from now
  EXPECT_EQ(unset.due.value, kStart + 4);
  COUNTEDTIMER nothing;
  EXPECT_EQ(nothing.Rearm(0), 0);
}

TEST_F(TimerTest, MidnightTimerFiresEveryLocalMidnight) {
  for (const char* zone : {"UTC0", kNewYork}) {
    SCOPED_TRACE(zone);
    // The zone must be set before mktime, which reads the start time as local time.
    UseZone(zone);
    g_ran.clear();
    // Friday 2026-03-06 23:59:59 local; the clocks go forward on Sunday morning.
    struct tm start{};
    start.tm_year = 126;
    start.tm_mon = 2;
    start.tm_mday = 6;
    start.tm_hour = 23;
    start.tm_min = 59;
    start.tm_sec = 59;
    // A value of -1 lets mktime work out whether summer time applies.
    start.tm_isdst = -1;
    g_now = static_cast<uint32_t>(mktime(&start));
    TIMERCONTROL midnight;
    char m[] = "m";
    TIMER* t = midnight.AddSpecialTimer(TS_TOMORROW, &Record, m, TS_TOMORROW);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->due.value, g_now + 1);
    midnight.RunDueTimers();
    EXPECT_TRUE(g_ran.empty());
    // Saturday, Sunday and Monday: in New York the Sunday has 23 hours, 82800 seconds. Adding a
    // fixed 86400 would miss the midnight after it.
    const uint32_t lengths[] = {86400, std::string(zone) == "UTC0" ? 86400u : 82800u, 86400};
    for (uint32_t length : lengths) {
      // Read before the run, because the run re-arms this same timer object and overwrites its due
      // time.
      const uint32_t due = t->due.value;
      g_now = due;
      midnight.RunDueTimers();
      ASSERT_EQ(midnight.FirstTimer(), t);
      EXPECT_EQ(t->due.value - due, length);
      time_t when = t->due.value;
      struct tm local{};
      localtime_r(&when, &local);
      EXPECT_EQ(local.tm_hour * 3600 + local.tm_min * 60 + local.tm_sec, 0);
    }
    EXPECT_EQ(g_ran.size(), 3u);
  }
}

// Callback data for the removal tests.
struct REMOVER {
  TIMERCONTROL* list;
  TIMER* self;
  TIMER* other;
  int selfResult = -1;
  int otherResult = -1;
};
// Calls back into the list while the list is running timers, so RemoveTimer has to work from
// inside a callback.
void RemoveFromCallback(void* data) {
  auto* r = static_cast<REMOVER*>(data);
  g_ran.emplace_back("remover");
  r->selfResult = r->list->RemoveTimer(r->self);
  if (r->other) r->otherResult = r->list->RemoveTimer(r->other);
}

// Both timers fall due in the same second and self was added first, so its callback removes a
// timer that is already due but has not had its turn. The extra references keep both objects alive
// for the checks.
TEST_F(TimerTest, RemovalInsideACallback) {
  REMOVER r{&list, nullptr, nullptr};
  auto* self = new COUNTEDTIMER(1, &RemoveFromCallback, &r);
  self->AddRef();
  auto* other = new COUNTEDTIMER(1, &Record, const_cast<char*>("other"));
  other->AddRef();
  char later[] = "later";
  r.self = self;
  r.other = other;
  ASSERT_TRUE(list.AddTimer(self));
  ASSERT_TRUE(list.AddTimer(other));
  ASSERT_TRUE(list.AddTimerIn(60, &Record, later));
  Advance(1, 1000);
  list.RunDueTimers();
  // Its own timer was already off the list; the other one never ran.
  EXPECT_EQ(r.selfResult, 0);
  EXPECT_EQ(r.otherResult, 1);
  EXPECT_EQ(g_ran, (V{"remover"}));
  EXPECT_EQ(Order(), (V{"later"}));
  EXPECT_EQ(g_destroyed, 0);  // the owner's timers are not released by the list
  self->Release();
  other->Release();
  EXPECT_EQ(g_destroyed, 2);
}

// An object holding its own timer, freed by that timer's callback.
struct SELFENDING {
  COUNTEDTIMER timer;
  explicit SELFENDING(uint32_t repeat) : timer(1, &End, this, repeat) {}
  static void End(void* data) {
    g_ran.emplace_back("ended");
    delete static_cast<SELFENDING*>(data);
  }
};

TEST_F(TimerTest, CallbackMayDestroyTheTimerThatRunsIt) {
  // With 0 the timer runs once; with 10 it repeats, and the list must still end up empty, without
  // an entry for the destroyed timer. The "later" timer shows that the run carries on afterwards.
  for (uint32_t repeat : {0u, 10u}) {
    g_ran.clear();
    g_destroyed = 0;
    auto* holder = new SELFENDING(repeat);
    ASSERT_TRUE(list.AddTimer(&holder->timer));
    char later[] = "later";
    ASSERT_TRUE(list.AddTimerIn(1, &Record, later));
    Advance(1, 1000);
    list.RunDueTimers();
    EXPECT_EQ(g_ran, (V{"ended", "later"})) << repeat;
    EXPECT_EQ(g_destroyed, 1) << repeat;
    EXPECT_EQ(list.Count(), 0) << repeat;
  }
}

// The timer added with 0 seconds is due at once and is picked up by the same RunDueTimers call;
// the one with 5 seconds stays queued.
void AddFromCallback(void* data) {
  auto* list = static_cast<TIMERCONTROL*>(data);
  g_ran.emplace_back("adder");
  list->AddTimerIn(0, &Record, const_cast<char*>("added now"));
  list->AddTimerIn(5, &Record, const_cast<char*>("added later"));
}

TEST_F(TimerTest, TimersAddedInsideACallback) {
  ASSERT_TRUE(list.AddTimerIn(0, &AddFromCallback, &list));
  list.RunDueTimers();
  EXPECT_EQ(g_ran, (V{"adder", "added now"}));
  EXPECT_EQ(Order(), (V{"added later"}));
}

TEST_F(TimerTest, ListOwnedTimersAreReleasedAfterTheirLastRun) {
  auto* once = new COUNTEDTIMER(1, &Record, const_cast<char*>("once"));
  auto* repeat = new COUNTEDTIMER(1, &Record, const_cast<char*>("repeat"), 60);
  for (COUNTEDTIMER* t : {once, repeat}) {
    t->AddRef();
    // Hands the reference taken above to the list, which releases it after the last run. The
    // repeating timer is queued again, so it keeps its reference.
    t->releaseAfterRun = 1;
    ASSERT_TRUE(list.AddTimer(t));
  }
  Advance(1, 1000);
  list.RunDueTimers();
  EXPECT_EQ(g_destroyed, 1);  // the one-shot timer
  EXPECT_EQ(list.Count(), 1);
  EXPECT_TRUE(repeat->IsQueued());
  // Destroying a list releases what it owns and only takes the rest off.
  auto* other = new TIMERCONTROL;
  other->AddRef();
  auto* owned = new COUNTEDTIMER(5, &Record, const_cast<char*>("owned"));
  owned->AddRef();
  owned->releaseAfterRun = 1;
  // This timer lives on the stack and leaves releaseAfterRun unset. The list has to unlink it and
  // clear its owner without releasing it.
  COUNTEDTIMER held(5, &Record, const_cast<char*>("held"));
  ASSERT_TRUE(other->AddTimer(owned));
  ASSERT_TRUE(other->AddTimer(&held));
  other->Release();
  EXPECT_EQ(g_destroyed, 2);
  EXPECT_FALSE(held.IsQueued());
  EXPECT_EQ(held.owner, nullptr);
}

// A timer needs a due time and a callback before a list accepts it. Refusals answer 0 or a null
// pointer and leave the list unchanged, as do removals of a timer that is not queued.
TEST_F(TimerTest, RefusedTimers) {
  COUNTEDTIMER unarmed;
  EXPECT_EQ(list.AddTimer(&unarmed), 0);
  unarmed.SetDue(TIMEVALUE(kStart));
  EXPECT_EQ(list.AddTimer(&unarmed), 0);  // no callback
  COUNTEDTIMER noRearm(TS_NOW, &Record, nullptr, TS_NONE);
  EXPECT_EQ(list.AddTimer(&noRearm, 1), 0);  // re-arm asked, nothing to re-arm with
  EXPECT_EQ(list.AddTimerAt("not a date", &Record, nullptr), nullptr);
  EXPECT_EQ(list.AddTimerIn(5, nullptr, nullptr), nullptr);
  EXPECT_EQ(list.Count(), 0);
  EXPECT_EQ(list.RemoveTimer(&unarmed), 0);
  EXPECT_EQ(list.RemoveTimer(nullptr), 0);
  EXPECT_EQ(list.AddTimer(nullptr), 0);

  TIMER* at = list.AddTimerAt("Mon, 14 Dec 2026 22:00:30 GMT", &Record, const_cast<char*>("at"));
  ASSERT_TRUE(at);
  EXPECT_EQ(at->due.value, kStart + 30);
}

// A timer sits on at most one list, at one place. Adding it again files it by its new due time, so
// a moves from 10 to 30 and lands behind b at 20.
TEST_F(TimerTest, AddingAQueuedTimerMovesIt) {
  COUNTEDTIMER a(10, &Record, const_cast<char*>("a"));
  COUNTEDTIMER b(20, &Record, const_cast<char*>("b"));
  ASSERT_TRUE(list.AddTimer(&a));
  ASSERT_TRUE(list.AddTimer(&b));
  a.SetDue(TIMEVALUE(kStart + 30));
  ASSERT_TRUE(list.AddTimer(&a));
  EXPECT_EQ(Order(), (V{"b", "a"}));
  // A timer queued on another list moves over.
  TIMERCONTROL other;
  ASSERT_TRUE(other.AddTimer(&a));
  EXPECT_EQ(Order(), (V{"b"}));
  EXPECT_EQ(other.Count(), 1);
  EXPECT_EQ(list.RemoveTimer(&a), 0);  // not this list's
  EXPECT_EQ(other.RemoveTimer(&a), 1);
}

TEST_F(TimerTest, DestroyingAQueuedTimerTakesItOff) {
  {
    COUNTEDTIMER scoped(10, &Record, const_cast<char*>("scoped"));
    ASSERT_TRUE(list.AddTimer(&scoped));
    EXPECT_EQ(list.Count(), 1);
  }
  EXPECT_EQ(list.Count(), 0);
  auto* heap = new COUNTEDTIMER(10, &Record, const_cast<char*>("heap"));
  heap->AddRef();
  ASSERT_TRUE(list.AddTimer(heap));
  heap->Release();
  EXPECT_EQ(list.Count(), 0);
}

void CountRun(void* data) { ++*static_cast<std::atomic<int>*>(data); }

// Every third timer is due at once, so the runner may take it off while its worker removes or
// destroys it. The clock stands still, so timers set 100 seconds ahead leave only through their
// workers. The list has to be empty at the end, however the threads interleave.
TEST_F(TimerTest, ThreadsAddAndRemoveWhileTimersRun) {
  std::atomic<int> runs{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([this, &runs, i] {
      for (int k = 0; k < 200; ++k) {
        COUNTEDTIMER t(k % 3 == 0 ? 0 : 100, &CountRun, &runs);
        list.AddTimer(&t);
        if ((k + i) % 2 == 0) list.RemoveTimer(&t);
        // A timer still queued when it goes out of scope takes itself off.
        if (k % 3 == 0) list.RemoveTimer(&t);
      }
    });
  }
  std::thread runner([this, &stop] {
    for (int n = 0; n < 100000 && !stop.load(); ++n) {
      // Only takes due timers off; the workers' timers are never called.
      list.PopDueTimer();
    }
  });
  for (auto& t : threads) t.join();
  stop = true;
  runner.join();
  EXPECT_EQ(list.Count(), 0);
}

TEST_F(TimerTest, SetPoppedAndClearedAreTraced) {
  TRACETABLE* ring = PlatformTraceTable();
  ASSERT_NE(ring, nullptr);
  ASSERT_EQ(ring->Enable(TRC_TIMER, 4096), 1);
  COUNTEDTIMER t(1, &Record, const_cast<char*>("traced"));
  ASSERT_TRUE(list.AddTimer(&t));
  Advance(1, 1000);
  list.RunDueTimers();
  // The timer has run and is off the list; the 0 adds it again without re-arming, which records a
  // second set event.
  ASSERT_TRUE(list.AddTimer(&t, 0) == 1);
  EXPECT_EQ(list.RemoveTimer(&t), 1);
  std::vector<int> events;
  // Records lie one behind the other, each starting with its own length. A zero length would keep
  // the walk on the spot, so it ends the loop, and n bounds it as well.
  for (int32_t at = 0, n = 0; at < ring->NextOffset() && n < 100; ++n) {
    TRACERECORD r;
    std::memcpy(&r, ring->Ring() + at, sizeof r);
    if (r.length == 0) break;
    if (r.category == TRC_TIMER) events.push_back(r.event);
    at += r.length;
  }
  ring->Disable();
  // Adding records 1, taking off a due timer 3 and removing 2, so the sequence is add, run, add,
  // remove.
  EXPECT_EQ(events, (std::vector<int>{1, 3, 1, 2}));
}

TEST(TimerPlatform, ControlObjectHoldsTheMidnightTimer) {
  ASSERT_NE(SpBlock.control, nullptr);
  TIMERCONTROL& timers = SpBlock.control->timers;
  ASSERT_GE(timers.Count(), 1);
  TIMER* midnight = timers.FirstTimer();
  ASSERT_NE(midnight, nullptr);
  const uint32_t now = CurrentTime();
  EXPECT_GT(midnight->due.value, now - 5);
  // The bound is 25 hours because a local day is that long when the clocks go back.
  EXPECT_LE(midnight->due.value, now + 25 * 3600);
  time_t when = midnight->due.value;
  struct tm local{};
  localtime_r(&when, &local);
  EXPECT_EQ(local.tm_hour * 3600 + local.tm_min * 60 + local.tm_sec, 0);
  EXPECT_EQ(midnight->rearmKind, TS_TOMORROW);

  // At midnight it re-reads the date order and waits for the next midnight.
  const int savedOrder = SpBlock.control->dateOrder;
  OsSetShortDateFormat("dd.MM.yyyy");
  // Static, so that the lambda below needs no capture and can convert to the plain function
  // pointer in CLOCKSOURCE.
  static uint32_t s_now;
  s_now = midnight->due.value;
  static const CLOCKSOURCE atMidnight = {[] { return s_now; }, [] { return int64_t{0}; }};
  const CLOCKSOURCE* old = SetClockSource(&atMidnight);
  timers.RunDueTimers();
  EXPECT_EQ(SpBlock.control->dateOrder, 1);
  EXPECT_EQ(timers.FirstTimer(), midnight);
  // At least 23 hours, the length of a local day on which the clocks go forward.
  EXPECT_GE(midnight->due.value, s_now + 23 * 3600);
  // Clock, date format and date order are process-wide, so they are put back for the tests that
  // follow.
  SetClockSource(old);
  OsSetShortDateFormat("");
  SpBlock.control->dateOrder = savedOrder;
}

TEST(TimerRealClock, ShortIntervalFallsDueOnAnIdleProcess) {
  // The millisecond wait of short intervals runs on a steady clock: a sleeping
  // process still sees it pass. Bounded to about ten seconds; two runs need two.
  TIMERCONTROL list;
  std::atomic<int> runs{0};
  // Repeating every second gives 1 - 1 = 0 on the seconds clock, so after the first run the 1000
  // ms deadline alone holds the timer back.
  TIMER* t = list.AddTimerIn(1, &CountRun, &runs, 1);
  ASSERT_TRUE(t);
  for (int i = 0; i < 200 && runs.load() < 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    list.RunDueTimers();
  }
  EXPECT_EQ(runs.load(), 2);
}

}  // namespace
