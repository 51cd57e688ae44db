#include "kit/kitapp.h"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "kit/kitbox.h"
#include "kit/kitframe.h"
#include "kit/kittimer.h"
#include "kittest.h"
#include "os/osthread.h"

namespace {

class KitLoop : public KitTest {
 protected:
  void SetUp() override { m_gui = OsThreadId(); }
  uint32_t m_gui = 0;
};

TEST_F(KitLoop, WithoutADisplayTheOffscreenPlatformRunsUnattended) {
  EXPECT_EQ(App()->Headless(), 1);
  EXPECT_EQ(App()->OnGuiThread(), 1);
  EXPECT_EQ(App()->ShowCommand(), KITAPP::kShowDefault);
  KITRECT screen = App()->ScreenRect();
  EXPECT_GT(screen.width, 0);
  EXPECT_GT(screen.height, 0);
}

// Posts from several workers reach the handler on the GUI thread, each worker's in
// the order posted, none lost.
TEST_F(KitLoop, PostsFromWorkersArriveInOrderOnTheGuiThread) {
  constexpr int kThreads = 4, kEach = 500;
  std::vector<int> next(kThreads, 0);
  int handled = 0, outOfOrder = 0, offThread = 0;
  HWND window = OSWINDOW::Create([&](HWND, uint32_t message, WPARAM w, LPARAM l) -> LRESULT {
    if (message != WM_COMMAND) return 0;
    if (OsThreadId() != m_gui) ++offThread;
    if (next[w] != l) ++outOfOrder;
    next[w] = static_cast<int>(l) + 1;
    ++handled;
    return 0;
  });
  KitAttachWindow(window);
  std::vector<std::thread> workers;
  for (int t = 0; t < kThreads; ++t)
    workers.emplace_back([window, t] {
      for (int i = 0; i < kEach; ++i) PostMessage(window, WM_COMMAND, t, i);
    });
  EXPECT_TRUE(RunUntil([&] { return handled == kThreads * kEach; }));
  for (auto& w : workers) w.join();
  EXPECT_EQ(outOfOrder, 0);
  EXPECT_EQ(offThread, 0);
  KitDetachWindow(window);
  OSWINDOW::Destroy(window);
}

// A worker's send waits for the GUI thread's answer; a send from the GUI thread runs
// at once, ahead of what is queued.
TEST_F(KitLoop, SendsWaitForTheGuiThreadOrRunInline) {
  std::vector<int> order;
  HWND window = OSWINDOW::Create([&](HWND, uint32_t message, WPARAM w, LPARAM) -> LRESULT {
    if (message != WM_COMMAND) return 0;
    order.push_back(static_cast<int>(w));
    return OsThreadId() == m_gui ? static_cast<LRESULT>(w) * 10 : -1;
  });
  KitAttachWindow(window);
  PostMessage(window, WM_COMMAND, 1, 0);
  EXPECT_EQ(SendMessage(window, WM_COMMAND, 2, 0), 20);  // inline, before the post
  std::atomic<LRESULT> answer{0};
  std::thread worker([&] { answer = SendMessage(window, WM_COMMAND, 3, 0); });
  EXPECT_TRUE(RunUntil([&] { return answer.load() != 0; }));
  worker.join();
  EXPECT_EQ(answer.load(), 30);
  EXPECT_EQ(order, (std::vector<int>{2, 1, 3}));
  KitDetachWindow(window);
  OSWINDOW::Destroy(window);
}

// Messages queued before the window joined the loop are not left behind, and a
// detached window hears nothing more.
TEST_F(KitLoop, AttachTakesWhatWasQueuedAndDetachStopsDelivery) {
  int handled = 0;
  HWND window = OSWINDOW::Create([&](HWND, uint32_t, WPARAM, LPARAM) -> LRESULT {
    ++handled;
    return 0;
  });
  PostMessage(window, WM_COMMAND, 1, 0);
  KitAttachWindow(window);
  EXPECT_TRUE(RunUntil([&] { return handled == 1; }));
  KitDetachWindow(window);
  PostMessage(window, WM_COMMAND, 2, 0);
  App()->ProcessEvents(50);
  EXPECT_EQ(handled, 1);
  OSWINDOW::Destroy(window);
}

TEST_F(KitLoop, WindowTimersSendWmTimerOnTheGuiThreadUntilKilled) {
  int ticks = 0, offThread = 0;
  HWND window = OSWINDOW::Create([&](HWND w, uint32_t message, WPARAM id, LPARAM) -> LRESULT {
    if (message != WM_TIMER || id != 7) return 0;
    if (OsThreadId() != m_gui) ++offThread;
    if (++ticks == 3) KillTimer(w, 7);  // from inside its own tick
    return 0;
  });
  KitAttachWindow(window);
  ASSERT_TRUE(SetTimer(window, 7, 10));
  EXPECT_TRUE(RunUntil([&] { return ticks == 3; }));
  App()->ProcessEvents(60);
  EXPECT_EQ(ticks, 3);
  EXPECT_EQ(offThread, 0);
  EXPECT_FALSE(KillTimer(window, 7));  // already gone
  KitDetachWindow(window);
  OSWINDOW::Destroy(window);
}

TEST_F(KitLoop, KitTimersArePeriodicOrOneShotAndCancellable) {
  int periodic = 0, once = 0, cancelled = 0, offThread = 0;
  KITTIMER tick([&] {
    ++periodic;
    if (OsThreadId() != m_gui) ++offThread;
  });
  KITTIMER shot([&] { ++once; });
  KITTIMER never([&] { ++cancelled; });
  tick.Start(5);
  shot.Start(5, 1);
  never.Start(5, 1);
  never.Stop();
  EXPECT_FALSE(never.IsActive());
  EXPECT_TRUE(RunUntil([&] { return periodic >= 3 && once == 1; }));
  tick.Stop();
  App()->ProcessEvents(40);
  EXPECT_EQ(once, 1);
  EXPECT_FALSE(shot.IsActive());
  EXPECT_EQ(cancelled, 0);
  EXPECT_EQ(offThread, 0);
}

// The loop runs until a handler asks it to end; the exit code is the one set.
TEST_F(KitLoop, QuitFromAHandlerEndsTheLoopWithTheExitCode) {
  HWND window = OSWINDOW::Create([&](HWND, uint32_t message, WPARAM, LPARAM) -> LRESULT {
    if (message == WM_COMMAND) {
      App()->SetExitCode(3);
      App()->Quit();
    }
    return 0;
  });
  KitAttachWindow(window);
  std::thread worker([window] { PostMessage(window, WM_COMMAND, 3109, 0); });
  EXPECT_EQ(App()->Run(), 3);
  worker.join();
  App()->SetExitCode(0);
  KitDetachWindow(window);
  OSWINDOW::Destroy(window);
}

}  // namespace

namespace {

// A worker that needs an answer from the screen gets it from the GUI thread.
TEST_F(KitLoop, WorkAskedByAWorkerRunsOnTheGuiThread) {
  std::atomic<int> done{0};
  uint32_t ranOn = 0;
  std::thread worker([&] {
    KitCallOnGuiThread([&] { ranOn = OsThreadId(); });
    done = 1;
  });
  EXPECT_TRUE(RunUntil([&] { return done.load() == 1; }));
  worker.join();
  EXPECT_EQ(ranOn, m_gui);
}

// A stop request from outside arrives as an ordinary post on the GUI thread.
TEST_F(KitLoop, TerminationSignalsArePostedToTheWindow) {
  std::vector<LPARAM> signals;
  HWND window = OSWINDOW::Create([&](HWND, uint32_t message, WPARAM w, LPARAM l) -> LRESULT {
    if (message == WM_COMMAND && w == 3119) signals.push_back(l);
    return 0;
  });
  KitAttachWindow(window);
  ASSERT_EQ(KitStopOnSignals(window, WM_COMMAND, 3119), 1);
  raise(SIGTERM);
  raise(SIGHUP);
  EXPECT_TRUE(RunUntil([&] { return signals.size() == 2; }));
  EXPECT_EQ(signals, (std::vector<LPARAM>{SIGTERM, SIGHUP}));
  KitDetachWindow(window);
  OSWINDOW::Destroy(window);
}

// The session manager's request to commit data becomes the question whether the
// session may end, then its end; a refusal stops there only when it may cancel.
TEST_F(KitLoop, TheSessionsEndIsAQuestionThenTheEnd) {
  constexpr uint32_t kQuery = 0x0011, kEnd = 0x0016;
  struct SEEN {
    uint32_t message;
    WPARAM w;
    LPARAM l;
    bool operator==(const SEEN&) const = default;
  };
  std::vector<SEEN> seen;
  LRESULT answer = 1;
  HWND window = OSWINDOW::Create([&](HWND, uint32_t message, WPARAM w, LPARAM l) -> LRESULT {
    seen.push_back({message, w, l});
    return message == kQuery ? answer : 0;
  });
  KitAttachWindow(window);
  ASSERT_EQ(KitEndSessionMessages(window, kQuery, kEnd), 1);
  struct CASE {
    const char* what;
    LRESULT answer;
    int allowCancel;  // -1: no way to cancel
    int ended;
    int cancelAsked;
  };
  const CASE cases[] = {
      {"the window lets it end", 1, 1, 1, 0},
      {"refused, and the manager may cancel", 0, 1, 0, 1},
      {"refused, but the manager does not let it ask", 0, 0, 1, 1},
      {"refused, no session manager", 0, -1, 1, 0},
  };
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.what);
    seen.clear();
    answer = c.answer;
    int asked = 0;
    std::function<bool()> mayCancel;
    if (c.allowCancel >= 0)
      mayCancel = [&] {
        ++asked;
        return c.allowCancel == 1;
      };
    EXPECT_EQ(KitSessionEnding(mayCancel), c.ended);
    std::vector<SEEN> expected{{kQuery, 0, 0}};
    if (c.ended) expected.push_back({kEnd, 1, 0});
    EXPECT_EQ(seen, expected);
    EXPECT_EQ(asked, c.cancelAsked);
  }
  // Taken back, or once the window is gone, nothing is sent.
  EXPECT_EQ(KitEndSessionMessages(nullptr, kQuery, kEnd), 0);
  seen.clear();
  EXPECT_EQ(KitSessionEnding(nullptr), 1);
  ASSERT_EQ(KitEndSessionMessages(window, kQuery, kEnd), 1);
  KitDetachWindow(window);
  OSWINDOW::Destroy(window);
  EXPECT_EQ(KitSessionEnding(nullptr), 1);
  EXPECT_TRUE(seen.empty());
  KitEndSessionMessages(nullptr, 0, 0);
}

// The platform's own boxes and menu texts go through the kit.
TEST_F(KitLoop, PlatformBoxesAndMenuTextsGoThroughTheKit) {
  std::vector<std::string> lines;
  static std::vector<std::string>* s_lines;
  s_lines = &lines;
  KitFlushLibraryRemarks();  // what the window library said earlier is not this test's
  SetKitLogHook([](const char* line) { s_lines->push_back(line); });
  EXPECT_EQ(MessageBox(nullptr, "Wendrake Jolter", "There are no active applications!", true), IDOK);
  SetKitLogHook(nullptr);
  EXPECT_EQ(lines, std::vector<std::string>{"Wendrake Jolter: There are no active applications!"});

  HWND window = OSWINDOW::Create(nullptr);
  KITFRAME frame(window, "Wendrake Jolter");
  KITMENU menu;
  menu.AppendPopup("&Connect")->AppendItem(1300, "Dial/Hangup Line &1");
  frame.SetMenu(&menu);
  EXPECT_TRUE(SetMenuText(window, nullptr, 1300, "Hangup Line &1"));
  EXPECT_EQ(menu.ItemText(1300), "Hangup Line &1");
  EXPECT_FALSE(SetMenuText(window, nullptr, 4242, "x"));
  frame.SetMenu(nullptr);
  OSWINDOW::Destroy(window);
}

}  // namespace
