#include "os/oswindow.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

namespace {
// Records what the window handled, in order.
struct RECORDER {
  std::vector<OSMSG> seen;
  HWND Make() {
    return OSWINDOW::Create([this](HWND w, uint32_t m, WPARAM wp, LPARAM lp) -> LRESULT {
      seen.push_back({w, m, wp, lp});
      return static_cast<LRESULT>(wp) * 2;
    });
  }
};

// Waits, bounded, until the window has a message queued; true when it has.
bool WaitQueued(HWND w) {
  for (int i = 0; i < 5000 && w->Pending() == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return w->Pending() > 0;
}
}  // namespace

TEST(OsWindow, PostsFromSeveralThreadsKeepEachThreadsOrder) {
  RECORDER rec;
  HWND w = rec.Make();
  constexpr int kThreads = 4, kEach = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([w, t] {
      for (int i = 0; i < kEach; ++i) EXPECT_TRUE(PostMessage(w, WM_USER + 100, t, i));
    });
  // The owner drains while the posters run; every wait is bounded.
  int taken = 0;
  for (int round = 0; round < 10 * kThreads * kEach && taken < kThreads * kEach; ++round) {
    OSMSG msg;
    if (w->GetMessage(msg, 1000)) {
      w->DispatchMessage(msg);
      ++taken;
    }
  }
  for (auto& th : threads) th.join();
  ASSERT_EQ(rec.seen.size(), size_t(kThreads * kEach));
  std::vector<LPARAM> next(kThreads, 0);
  for (const OSMSG& m : rec.seen) {
    ASSERT_LT(m.wParam, WPARAM(kThreads));
    EXPECT_EQ(m.lParam, next[m.wParam]++) << "thread " << m.wParam;
    EXPECT_EQ(m.message, WM_USER + 100);
    EXPECT_EQ(m.window, w);
  }
  OSWINDOW::Destroy(w);
}

TEST(OsWindow, SendOnTheOwnerThreadRunsInlineAheadOfTheQueue) {
  RECORDER rec;
  HWND w = rec.Make();
  ASSERT_TRUE(PostMessage(w, WM_COMMAND, 1, 0));
  EXPECT_EQ(SendMessage(w, WM_COMMAND, 21, 5), 42);
  ASSERT_EQ(rec.seen.size(), 1u) << "the send did not wait for the queue";
  EXPECT_EQ(rec.seen[0].wParam, 21u);
  EXPECT_EQ(w->Pending(), 1u);
  EXPECT_EQ(w->DispatchPending(), 1u);
  EXPECT_EQ(rec.seen[1].wParam, 1u);
  OSWINDOW::Destroy(w);
}

TEST(OsWindow, SendFromAnotherThreadWaitsForTheOwner) {
  RECORDER rec;
  HWND w = rec.Make();
  std::atomic<LRESULT> result{-1};
  std::thread sender([&] { result = SendMessage(w, WM_COMMAND, 50, 0); });
  bool queued = WaitQueued(w);
  if (queued)
    w->DispatchPending();
  else
    OSWINDOW::Destroy(w);  // releases the sender
  sender.join();
  ASSERT_TRUE(queued);
  EXPECT_EQ(result.load(), 100);
  ASSERT_EQ(rec.seen.size(), 1u);

  // A send taken by GetMessage is answered there; dispatching it again does nothing.
  std::thread sender2([&] { result = SendMessage(w, WM_COMMAND, 7, 0); });
  OSMSG msg;
  bool got = w->GetMessage(msg, 10000);
  if (got)
    w->DispatchMessage(msg);
  else
    OSWINDOW::Destroy(w);
  sender2.join();
  ASSERT_TRUE(got);
  EXPECT_EQ(result.load(), 14);
  EXPECT_EQ(rec.seen.size(), 2u);
  OSWINDOW::Destroy(w);
}

TEST(OsWindow, DestroyedWindowRefusesPostsAndReleasesSenders) {
  RECORDER rec;
  HWND w = rec.Make();
  std::atomic<LRESULT> result{-1};
  std::thread sender([&] { result = SendMessage(w, WM_COMMAND, 50, 0); });
  WaitQueued(w);
  OSWINDOW::Destroy(w);
  sender.join();
  EXPECT_EQ(result.load(), 0);
  EXPECT_TRUE(rec.seen.empty());
  EXPECT_FALSE(OSWINDOW::IsWindow(w));
  EXPECT_FALSE(PostMessage(w, WM_COMMAND, 1, 0));
  EXPECT_EQ(SendMessage(w, WM_COMMAND, 1, 0), 0);
  EXPECT_FALSE(PostMessage(nullptr, WM_COMMAND, 1, 0));
}

// A post by number reaches only the window of that number: one made later at
// the address of a destroyed window has another, and windows alive differ.
TEST(OsWindow, PostsByNumberReachOnlyTheWindowOfThatNumber) {
  HWND first = OSWINDOW::Create(nullptr);
  HWND second = OSWINDOW::Create(nullptr);
  const uint64_t one = OSWINDOW::SerialOf(first);
  const uint64_t two = OSWINDOW::SerialOf(second);
  EXPECT_NE(one, 0u);
  EXPECT_NE(two, 0u);
  EXPECT_NE(one, two);
  EXPECT_TRUE(PostMessageToSerial(first, one, WM_COMMAND, 1, 0));
  EXPECT_FALSE(PostMessageToSerial(first, two, WM_COMMAND, 2, 0));
  EXPECT_EQ(first->Pending(), 1u);
  OSWINDOW::Destroy(first);
  EXPECT_EQ(OSWINDOW::SerialOf(first), 0u);
  EXPECT_FALSE(PostMessageToSerial(first, one, WM_COMMAND, 3, 0));
  // Windows made after it never take its number, wherever they are made.
  for (int n = 0; n < 8; ++n) {
    HWND later = OSWINDOW::Create(nullptr);
    EXPECT_NE(OSWINDOW::SerialOf(later), one);
    EXPECT_FALSE(PostMessageToSerial(later, one, WM_COMMAND, 4, 0));
    OSWINDOW::Destroy(later);
  }
  OSWINDOW::Destroy(second);
}

TEST(OsWindow, WakeHookFiresForEveryPost) {
  RECORDER rec;
  HWND w = rec.Make();
  int wakes = 0;
  w->SetWakeHook([&] { ++wakes; });
  PostMessage(w, WM_COMMAND, 1, 0);
  PostMessage(w, WM_COMMAND, 2, 0);
  EXPECT_EQ(wakes, 2);
  EXPECT_EQ(w->DispatchPending(1), 1u) << "the limit holds";
  EXPECT_EQ(w->DispatchPending(), 1u);
  OSWINDOW::Destroy(w);
}

TEST(OsWindow, TimersAndMessageBoxesGoThroughTheirHooks) {
  RECORDER rec;
  HWND w = rec.Make();
  EXPECT_FALSE(SetTimer(w, 1, 500)) << "no GUI loop to serve it";
  std::vector<std::tuple<HWND, uint32_t, uint32_t, bool>> calls;
  SetWindowTimerHook([&](HWND h, uint32_t id, uint32_t ms, bool start) {
    calls.emplace_back(h, id, ms, start);
    return true;
  });
  EXPECT_TRUE(SetTimer(w, 1, 500));
  EXPECT_TRUE(KillTimer(w, 1));
  EXPECT_FALSE(SetTimer(nullptr, 2, 500)) << "no such window";
  SetWindowTimerHook(nullptr);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0], std::make_tuple(w, 1u, 500u, true));
  EXPECT_EQ(std::get<3>(calls[1]), false);

  testing::internal::CaptureStderr();
  EXPECT_EQ(MessageBox(w, "Caption", "Some text", true), IDOK);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "warning: Caption: Some text\n");
  SetMessageBoxHook([](HWND, const char*, const char*, bool) { return 7; });
  EXPECT_EQ(MessageBox(w, "C", "T", false), 7);
  SetMessageBoxHook(nullptr);

  int x = -1, y = -1;
  GetCursorPos(&x, &y);
  EXPECT_EQ(x, 0);
  EXPECT_EQ(y, 0);
  OSWINDOW::Destroy(w);
}

// The owner's wait for a message can be another wait (the sockets' set): it
// runs while the queue is empty, a post from another thread ends it, a message
// its own work posts is taken once that work ends, without a wake left for the
// next wait, and the time-out holds. A destroyed window lets the wait go.
TEST(OsWindow, AnIdleWaitServesTheOwnerUntilAMessageIsQueued) {
  RECORDER rec;
  HWND w = rec.Make();
  std::atomic<int> waits{0}, wakes{0};
  std::atomic<bool> woken{false}, postOwn{false};
  auto gone = std::make_shared<int>(0);
  std::weak_ptr<int> held = gone;
  w->SetIdleWait(
      [w, &waits, &woken, &postOwn, gone](int timeoutMs) {
        ++waits;
        // The wait's own work posts a message and ends the wait, as the
        // sockets' wait does once it has served them.
        if (postOwn.exchange(false)) {
          PostMessage(w, WM_USER + 7, 7, 0);
          return;
        }
        for (int i = 0; i < 200 && !woken.exchange(false); ++i) {
          if (timeoutMs >= 0 && i * 5 >= timeoutMs) return;
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
      },
      [&wakes, &woken] {
        ++wakes;
        woken = true;
      });
  gone.reset();
  OSMSG msg;
  EXPECT_FALSE(w->GetMessage(msg, 20));  // nothing queued: the time-out
  EXPECT_GE(waits.load(), 1);
  // The post comes once the owner waits (bounded), so its wake ends the wait;
  // a post before the wait would be found queued with no wake at all.
  const int waitsBefore = waits.load();
  std::thread poster([w, &waits, waitsBefore] {
    for (int i = 0; i < 5000 && waits.load() == waitsBefore; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    PostMessage(w, WM_USER + 5, 5, 0);
  });
  ASSERT_TRUE(w->GetMessage(msg, -1));
  poster.join();
  EXPECT_EQ(msg.message, WM_USER + 5u);
  EXPECT_GE(wakes.load(), 1);
  const int wakesBefore = wakes.load();
  postOwn = true;
  ASSERT_TRUE(w->GetMessage(msg, 2000));
  EXPECT_EQ(msg.message, WM_USER + 7u);
  EXPECT_EQ(wakes.load(), wakesBefore);
  EXPECT_FALSE(held.expired());
  OSWINDOW::Destroy(w);
  EXPECT_TRUE(held.expired());
}
