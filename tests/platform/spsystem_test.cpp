/*
 * Checks the state that start-up has left behind by the time a test body runs: the thread list,
 * the timer list, and the fields of SpBlock and its control record. No test here starts the
 * platform; they only read what is there. The two counts of one therefore hold only while nothing
 * else in the process has added a thread record or a timer.
 */
#include "platform/spsystem.h"

#include <gtest/gtest.h>

#include <cstring>
#include <ctime>

#include "os/osthread.h"
#include "platform/chain.h"
#include "platform/pgmthrea.h"
#include "platform/timer.h"

namespace {

// The platform starts before main() on the thread that runs the static
// initialisers, which is the test's main thread.
TEST(PlatformStart, ThreadListHoldsOnlyMainOnTheStartingThread) {
  SPCONTROL* control = SpBlock.control;
  ASSERT_NE(control, nullptr);
  EXPECT_EQ(control->threads.Count(), 1);
  CITERATOR<PGMTHREAD> it;
  PGMTHREAD* first = it.First(&control->threads);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first, &control->mainThread);
  EXPECT_STREQ(first->Name(), "Main");
  EXPECT_EQ(first->ThreadId(), OsThreadId());
  it.End();
  EXPECT_EQ(PGMTHREAD::Current(), &control->mainThread);
}

TEST(PlatformStart, TimerListHoldsTheMidnightTimer) {
  SPCONTROL* control = SpBlock.control;
  ASSERT_EQ(control->timers.Count(), 1);
  TIMER* midnight = control->timers.FirstTimer();
  ASSERT_NE(midnight, nullptr);
  TIMEVALUE tomorrow;
  tomorrow.SetSpecial(5);
  EXPECT_EQ(midnight->due.value, tomorrow.value);
  // Checked a second way, without SetSpecial: hours, minutes and seconds of the local time add up
  // to 0 only at midnight, while 00:00:01 would give 1.
  std::time_t due = static_cast<std::time_t>(midnight->due.value);
  std::tm local{};
  localtime_r(&due, &local);
  EXPECT_EQ(local.tm_hour * 3600 + local.tm_min * 60 + local.tm_sec, 0);
}

TEST(PlatformStart, BlockAndControlStateAfterStart) {
  EXPECT_EQ(SpBlock.sharedPool, SpBlock.mainPool);
  EXPECT_NE(SpBlock.nodeAllocator, nullptr);
  EXPECT_EQ(SpBlock.nodeAllocator->Tag(), MakeTag("SPTR"));
  SPCONTROL* control = SpBlock.control;
  EXPECT_EQ(control->privateMessage, 0u);
  EXPECT_EQ(control->messageLoop, 0);
  EXPECT_EQ(control->shuttingDown, 0);
  EXPECT_EQ(control->serializeRelease, 0);
  EXPECT_EQ(control->configDirectory[0], '\0');
  EXPECT_EQ(WinNTFamily, 1);
  EXPECT_EQ(Win95Family, 0);
}

}  // namespace
