#include "kit/kitbox.h"

#include <gtest/gtest.h>

#include <QtGlobal>

#include <string>
#include <thread>
#include <vector>

#include "kit/kitport.h"
#include "kittest.h"

namespace {

std::vector<std::string> g_logged;
void Logged(const char* line) { g_logged.push_back(line); }

class KitBoxes : public KitTest {
 protected:
  void SetUp() override {
    g_logged.clear();
    KitFlushLibraryRemarks();  // what the window library said earlier is not this test's
    SetKitLogHook(Logged);
  }
  void TearDown() override { SetKitLogHook(nullptr); }
};

// Without a display every box answers as an unattended run needs and says so in the log.
TEST_F(KitBoxes, HeadlessBoxesAnswerByThemselvesAndAreLogged) {
  struct CASE {
    unsigned style;
    int given;
    int answer;
    const char* line;
  } cases[] = {
      {MB_OK | MB_ICONWARNING, 0, IDOK, "Wendrake Jolter Alert: Cannot establish TCP/IP interface!"},
      {MB_YESNO | MB_ICONQUESTION, 0, IDYES, "Wendrake Jolter Alert: Cannot establish TCP/IP interface! [Yes]"},
      {MB_YESNO, IDNO, IDNO, "Wendrake Jolter Alert: Cannot establish TCP/IP interface! [No]"},
      {MB_RETRYCANCEL, 0, IDRETRY, "Wendrake Jolter Alert: Cannot establish TCP/IP interface! [Retry]"},
      {MB_ABORTRETRYIGNORE, 0, IDRETRY, "Wendrake Jolter Alert: Cannot establish TCP/IP interface! [Retry]"},
      {MB_OKCANCEL, 0, IDOK, "Wendrake Jolter Alert: Cannot establish TCP/IP interface! [OK]"},
      {MB_YESNOCANCEL, IDCANCEL, IDCANCEL, "Wendrake Jolter Alert: Cannot establish TCP/IP interface! [Cancel]"},
  };
  ASSERT_EQ(KitUnattended(), 1);
  for (const CASE& c : cases) {
    g_logged.clear();
    EXPECT_EQ(KitMessageBox(nullptr, "Wendrake Jolter Alert", "Cannot establish TCP/IP interface!",
                            c.style, c.given),
              c.answer)
        << c.line;
    EXPECT_EQ(g_logged, std::vector<std::string>{c.line});
  }
}

// A box asked from a worker thread answers there too, without a window.
TEST_F(KitBoxes, WorkerThreadsGetTheirAnswer) {
  int answer = 0;
  std::thread worker([&] { answer = KitMessageBox(nullptr, "", "Disk Full Error!", MB_RETRYCANCEL); });
  worker.join();
  EXPECT_EQ(answer, IDRETRY);
  EXPECT_EQ(g_logged, std::vector<std::string>{"Disk Full Error! [Retry]"});
}

TEST_F(KitBoxes, TheWindowPortPostsAsksAndTellsTheTime) {
  std::vector<WPARAM> commands;
  HWND window = OSWINDOW::Create([&](HWND, uint32_t message, WPARAM w, LPARAM) -> LRESULT {
    if (message == WM_COMMAND) commands.push_back(w);
    return 0;
  });
  KitAttachWindow(window);
  KITWINDOWPORT port(window);
  EXPECT_EQ(port.PostCommand(3105, -1), 1);
  EXPECT_TRUE(RunUntil([&] { return commands.size() == 1; }));
  EXPECT_EQ(commands[0], 3105u);
  EXPECT_EQ(port.AskYesNo("Continue with Wendrake Shutdown?", "Active requests", IDNO), IDNO);
  EXPECT_EQ(port.ShowBox("C", "T", MB_OK), IDOK);
  const int64_t before = port.NowMs();
  EXPECT_GE(port.NowMs(), before);
  KitDetachWindow(window);
  OSWINDOW::Destroy(window);
  EXPECT_EQ(port.PostCommand(1, 0), 0);  // no window any more
}

TEST(KitScriptPort, AnswersFromItsScriptThenAsUnattended) {
  KITSCRIPTPORT port;
  port.answers = {IDNO};
  EXPECT_EQ(port.AskYesNo("Q", "first", 0), IDNO);
  EXPECT_EQ(port.AskYesNo("Q", "second", 0), IDYES);
  EXPECT_EQ(port.ShowBox("B", "third", MB_RETRYCANCEL), IDRETRY);
  port.PostCommand(3106, 0);
  port.now = 500;
  EXPECT_EQ(port.NowMs(), 500);
  EXPECT_EQ(port.boxes, (std::vector<std::string>{"Q: first", "Q: second", "B: third"}));
  ASSERT_EQ(port.posted.size(), 1u);
  EXPECT_EQ(port.posted[0].command, 3106u);
}

}  // namespace

namespace {

// The window library's remarks go to the log, never to the terminal: those made
// before the log exists wait for it; a warning of the library arrives the same way.
TEST_F(KitBoxes, TheLibrarysRemarksReachTheLogEvenBeforeItIsThere) {
  SetKitLogHook(nullptr);
  KitLibraryRemark("Qt: early remark");
  qWarning("a warning of the library");
  EXPECT_TRUE(g_logged.empty());
  SetKitLogHook(Logged);
  EXPECT_EQ(g_logged, (std::vector<std::string>{"Qt: early remark", "Qt: a warning of the library"}));
  KitLibraryRemark("Qt: later remark");
  EXPECT_EQ(g_logged.back(), "Qt: later remark");
}

}  // namespace
