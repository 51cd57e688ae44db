// The main window: its tick, icons, close request, command gate and geometry.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "comms/linkctl.h"
#include "server/appdef.h"
#include "platform/password.h"
#include "server/appinst.h"
#include "shell/views.h"
#include "tests/shell/shelltest.h"

namespace {

class MainWindow : public ShellTest {};

TEST_F(MainWindow, TheTickPostsIdleOnceTheConnectionsAreIdleDuringTheShutdown) {
  root->shutdownInProgress = 1;
  form->waitingForIdle = 1;
  form->OnTick();
  EXPECT_EQ(Posted(), (std::vector<uint32_t>{CMD_IDLE}));
  EXPECT_EQ(form->waitingForIdle, 0);
  form->OnTick();
  EXPECT_EQ(Posted().size(), 1u);
}

TEST_F(MainWindow, CloseAsksForTheShutdownAndTheFrameStaysUntilItEnds) {
  EXPECT_EQ(form->QueryClose(), 1);
  EXPECT_EQ(Posted(), (std::vector<uint32_t>{CMD_SHUTDOWN}));
  EXPECT_EQ(port.posted[0].data, -1);
  root->shutdownInProgress = 1;
  form->ready = 1;
  EXPECT_EQ(form->QueryClose(), 1);
  form->ready = 0;
  EXPECT_EQ(form->QueryClose(), 0);
}

// The gate: everything passes before the server start; afterwards a command that needs
// the program ready is refused with string 212, and a locked window asks for the
// administrator password.
TEST_F(MainWindow, TheCommandGate) {
  EXPECT_EQ(form->CommandGate(1201, 0, 1), 1);
  root->serversStarted = 1;
  EXPECT_EQ(form->CommandGate(1201, 0, 1), 0);
  ASSERT_EQ(port.boxes.size(), 1u);
  EXPECT_EQ(port.boxes[0], "Wendrake Jolter: Wendrake Jolter is not ready. Try again later.");
  form->ready = 1;
  EXPECT_EQ(form->CommandGate(1201, 0, 1), 1);

  root->options.admin.password = PASSWORD("Secret");
  struct CASE {
    const char* what;
    bool prompt;
    int answered;
    const char* typed;
    int passes;
  } cases[] = {
      {"no prompt yet", false, 0, "", 0},
      {"cancelled", true, 0, "Secret", 0},
      {"wrong case", true, 1, "secret", 0},
      {"empty", true, 1, "", 0},
      {"right", true, 1, "Secret", 1},
  };
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.what);
    form->uiLocked = 1;
    form->askAdminPassword = nullptr;
    if (c.prompt)
      form->askAdminPassword = [&c](std::string* entered) {
        *entered = c.typed;
        return c.answered;
      };
    EXPECT_EQ(form->CommandGate(1201, 0, 0), c.passes);
    EXPECT_EQ(form->uiLocked, c.passes ? 0 : 1);
  }
}

TEST_F(MainWindow, GeometryGoesToTheStartupWindowValues) {
  form->Frame()->Move({40, 50, 400, 300});
  form->topmost = 1;
  form->shownView = kViewUsers;
  root->configuration.statusLineWindow[2] = 99;
  form->SaveGeometry();
  const KITRECT r = form->Frame()->LastWindowRect();
  const int32_t* w = root->configuration.startupWindow;
  EXPECT_EQ((std::vector<int32_t>{w[0], w[1], w[2], w[3], w[4]}),
            (std::vector<int32_t>{r.left, r.top, r.width, r.height, 1}));
  EXPECT_EQ(root->configuration.startupView, kViewUsers);
  EXPECT_EQ(root->configuration.statusLineWindow[2], 0) << "no floating SpeedBar";
}

TEST_F(MainWindow, IconsAnimateWhileBusyOrWithTestIconFiles) {
  ASSERT_FALSE(form->animationIcons.empty());
  form->OnTick();
  EXPECT_EQ(form->animating, 0) << "idle";
  root->configuration.testIconFiles = 1;
  for (int i = 0; i < 3; ++i) form->OnTick();
  EXPECT_EQ(form->animating, 1);
  EXPECT_EQ(form->animationStep, 3);
  root->configuration.testIconFiles = 0;
  form->OnTick();
  EXPECT_EQ(form->animating, 0) << "the idle icons come back";
}

// Every sixth tick (3 s) a help text goes once the pointer has left the window, or,
// for a delayed tip with a place of its own, that place; never while a menu is open.
TEST_F(MainWindow, TheHelpTextGoesOnceThePointerHasLeftTheWindow) {
  form->Frame()->Move({100, 100, 400, 300});
  const KITRECT w = form->Frame()->WindowRect();
  ASSERT_GT(w.width, 0);
  const KITRECT tip = {w.left, w.top, 20, 20};
  // Ready with a line up: a cleared line shows no state text.
  form->ready = 1;
  root->lines.activeLines = 1;
  struct CASE {
    const char* what;
    int x, y;
    int statusLine, menuOpen, pending;
    KITRECT tipPlace;
    int cleared;
  };
  const CASE cases[] = {
      {"on the window", w.left + 10, w.top + 10, 1, 0, 0, {}, 0},
      {"on its last pixel", w.left + w.width - 1, w.top + w.height - 1, 1, 0, 0, {}, 0},
      {"left of it", w.left - 1, w.top + 10, 1, 0, 0, {}, 1},
      {"just below it", w.left + 10, w.top + w.height, 1, 0, 0, {}, 1},
      {"far off", -30000, 30000, 1, 0, 0, {}, 1},
      {"off while a menu is open", w.left - 50, w.top - 50, 1, 1, 0, {}, 0},
      {"off without a status line", w.left - 50, w.top - 50, 0, 0, 0, {}, 0},
      {"on the tip's place", w.left + 5, w.top + 5, 1, 0, 1, tip, 0},
      {"on the window, off the tip's place", w.left + 30, w.top + 30, 1, 0, 1, tip, 1},
      {"a tip without a place: the window counts", w.left + 30, w.top + 30, 1, 0, 1, {}, 0},
      {"a place but no tip pending", w.left + 30, w.top + 30, 1, 0, 0, tip, 0},
  };
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.what);
    if (!c.statusLine) {
      form->Frame()->SetStatusPanel(nullptr);
      form->frameLine.reset();
    } else if (!form->frameLine) {
      form->PlaceStatusLine(1, nullptr, 0);
    }
    form->menuOpen = c.menuOpen;
    form->helpRect = c.tipPlace;
    // A help text is not timed: a timed text keeps its place until it expires.
    form->SetStatusText("Shows the help", 0, 0);
    form->helpShown = 1;
    port.cursorX = c.x;
    port.cursorY = c.y;
    // Only every sixth tick looks at the pointer.
    form->tickCount = 0;
    for (int i = 0; i < FORMAPP::kSlowWorkTicks - 1; ++i) form->OnTick();
    EXPECT_EQ(form->helpShown, 1);
    form->pendingHelp = c.pending ? 6101 : 0;
    form->helpCount = 0;
    form->OnTick();
    EXPECT_EQ(form->helpShown, c.cleared ? 0 : 1);
    if (c.statusLine) {
      EXPECT_EQ(form->StatusLine()->Text() == "Shows the help", !c.cleared);
    }
  }
}

// F1 opens the help at the window's own topic; the window's activation gives the
// keyboard to the view's data pane (or to the no-view pane).
TEST_F(MainWindow, F1OpensTheWindowsHelpTopicAndTheViewTakesTheKeyboard) {
  form->Frame()->Show(1);
  ASSERT_TRUE(form->SelectView(kViewActivity));
  ASSERT_TRUE(form->Frame()->onHelp);
  form->Frame()->onHelp();
  ASSERT_EQ(port.boxes.size(), 1u);
  EXPECT_NE(port.boxes[0].find("Help topic 5101"), std::string::npos) << port.boxes[0];

  form->viewPane->HeadPanel()->TakeFocus();
  ASSERT_EQ(form->viewPane->DataPanel()->HasFocus(), 0);
  ASSERT_TRUE(form->Frame()->onActivate);
  form->Frame()->onActivate();
  EXPECT_EQ(form->viewPane->DataPanel()->HasFocus(), 1);
  form->ShowBackground();
  form->Frame()->onActivate();
  EXPECT_EQ(form->background->Panel().HasFocus(), 1);
}

// The status callback shows a line's change and clears its change mark, so a
// poll of the line that finds the state unchanged reports nothing again (a
// connected line would otherwise be reported connected at every poll).
TEST_F(MainWindow, TheLineStatusCallbackClearsTheChangeMark) {
  LINKINTERFACE* line = new LINKINTERFACE("Office");
  line->AddRef();
  line->SetState(LINE_CONNECTED);
  ASSERT_EQ(line->changeMark, 1);
  LinkStatusCallback(line, nullptr);
  EXPECT_EQ(line->changeMark, 1) << "nothing is shown before the lines start";
  root->lines.started = 1;
  LinkStatusCallback(line, nullptr);
  EXPECT_EQ(line->changeMark, 0);
  line->SetState(LINE_CONNECTED);
  EXPECT_EQ(line->changeMark, 0) << "the same state is no change";
  // The event holds the line until the window has shown it.
  EXPECT_TRUE(RunUntil([&] { return line->RefCount() == 1; })) << line->RefCount();
  root->lines.started = 0;
  line->Release();
}

// A change is handled in the state it was posted with: the line may have moved
// on before the window gets to the event (a lent line's connect followed at
// once by the lender's next status), and reading the line's state then would
// lose the connect.
TEST_F(MainWindow, ALineChangeIsHandledInTheStateItWasPostedWith) {
  LINKINTERFACE* line = new LINKINTERFACE("Office");
  line->AddRef();
  line->lineNumber = 1;
  root->lines.started = 1;
  ASSERT_EQ(root->lines.Line(1)->connected, 0);
  line->SetState(LINE_CONNECTED);
  LinkStatusCallback(line, nullptr);
  line->SetState(LINE_CONFIGURED);  // moved on before the window ran
  EXPECT_TRUE(RunUntil([&] { return line->RefCount() == 1; })) << line->RefCount();
  EXPECT_EQ(root->lines.Line(1)->connected, 1) << "the connect was handled";
  root->lines.started = 0;
  line->Release();
}

// A definition that keeps which lines it was asked to bring up or take down.
class LENDINGDEFINITION : public APPDEFINITION {
 public:
  int LineConnectRequested(LINKINTERFACE* line) override {
    told.push_back({line, 1});
    return 1;
  }
  int LineHangupRequested(LINKINTERFACE* line) override {
    told.push_back({line, 0});
    return 1;
  }
  std::vector<std::pair<LINKINTERFACE*, int>> told;
};

// A network line to come up (10) or go down (12) runs its own handlers at once; a lent
// line's are the services'. Neither is shown as a change.
TEST_F(MainWindow, NetworkLinesComeUpAndGoDownAtOnceAndLentLinesAskTheServices) {
  auto* definition = new LENDINGDEFINITION;
  definition->AddRef();
  root->manager.definitions.Append(definition);
  root->lines.started = 1;
  LINKINTERFACE* own = new LINKINTERFACE("Office network");
  own->AddRef();
  own->dialUp = 0;
  own->lineNumber = 1;
  LINKINTERFACE* lent = new LINKINTERFACE("Satellite");
  lent->AddRef();
  lent->dialUp = 0;
  lent->satellite = 1;
  lent->lineNumber = 2;

  own->SetState(LINE_CONFIGURED);
  LinkStatusCallback(own, nullptr);
  EXPECT_EQ(own->up, 1) << "brought up by its own handler";
  own->SetState(LINE_DISCONNECTING);
  LinkStatusCallback(own, nullptr);
  EXPECT_EQ(own->up, 0);
  lent->SetState(LINE_CONFIGURED);
  LinkStatusCallback(lent, nullptr);
  lent->SetState(LINE_DISCONNECTING);
  LinkStatusCallback(lent, nullptr);
  EXPECT_EQ(definition->told, (std::vector<std::pair<LINKINTERFACE*, int>>{{lent, 1}, {lent, 0}}));
  EXPECT_EQ(lent->up, 0);

  // The own line's connect and drop were shown (9 and 2); the requests themselves not.
  EXPECT_TRUE(RunUntil([&] { return own->RefCount() == 1 && lent->RefCount() == 1; }));
  root->lines.started = 0;
  root->manager.definitions.Clear(0);
  definition->Release();
  own->Release();
  lent->Release();
}

// The second stage of a two-stage dial runs the line's connect again.
TEST_F(MainWindow, ASecondStageDialsOn) {
  LINKINTERFACE* line = new LINKINTERFACE("Office");
  line->AddRef();
  line->lineNumber = 1;
  root->lines.started = 1;
  line->SetState(LINE_SECOND_STAGE);
  LinkStatusCallback(line, nullptr);
  EXPECT_TRUE(RunUntil([&] { return line->up == 1; }));
  EXPECT_TRUE(RunUntil([&] { return line->RefCount() == 1; })) << line->RefCount();
  root->lines.started = 0;
  line->Release();
}

// During the shutdown a line's change is shown and its reference given back, but
// the line manager is not told: a dropped line is not redialled on the way out.
TEST_F(MainWindow, DuringTheShutdownALinesChangeIsOnlyShown) {
  LINKINTERFACE* line = new LINKINTERFACE("Office");
  line->AddRef();
  line->lineNumber = 1;
  root->lines.started = 1;
  root->shutdownInProgress = 1;
  line->SetState(LINE_CONNECTED);
  LinkStatusCallback(line, nullptr);
  EXPECT_TRUE(RunUntil([&] { return line->RefCount() == 1; })) << line->RefCount();
  EXPECT_EQ(root->lines.Line(1)->connected, 0) << "not handed to the line manager";
  EXPECT_EQ(line->postedMark, 0);
  EXPECT_NE(form->StatusLine()->Text().find("Office"), std::string::npos);
  root->shutdownInProgress = 0;
  root->lines.started = 0;
  line->Release();
}

// The dialer's thread waits while the prompt runs on the GUI thread.
TEST_F(MainWindow, DialCredentialsAreAskedOnTheGuiThread) {
  LINKINTERFACE* line = new LINKINTERFACE("Office");
  line->AddRef();
  char user[257] = "old", password[257] = "", domain[16] = "";
  int32_t save = 0;
  std::thread::id askedOn;
  form->askDialCredentials = [&](LINKINTERFACE* asked, char* u, char* p, char*, int32_t* s) {
    askedOn = std::this_thread::get_id();
    EXPECT_EQ(asked, line);
    std::strcpy(u, "alice");
    std::strcpy(p, "secret");
    *s = 1;
    return 1;
  };
  std::atomic<int> answer{-1};
  std::thread dialer([&] { answer = ShellDialCredentials(line, user, password, domain, &save); });
  EXPECT_TRUE(RunUntil([&] { return answer.load() != -1; }));
  dialer.join();
  EXPECT_EQ(answer.load(), 1);
  EXPECT_EQ(askedOn, std::this_thread::get_id());
  EXPECT_STREQ(user, "alice");
  EXPECT_STREQ(password, "secret");
  EXPECT_EQ(save, 1);

  // Without a prompt, or during the shutdown, the dial is refused.
  form->askDialCredentials = nullptr;
  EXPECT_EQ(ShellDialCredentials(line, user, password, domain, &save), 0);
  root->shutdownInProgress = 1;
  form->askDialCredentials = [](LINKINTERFACE*, char*, char*, char*, int32_t*) { return 1; };
  EXPECT_EQ(ShellDialCredentials(line, user, password, domain, &save), 0);
  line->Release();
}

// Every new connection gets a row of the main window on the thread that opened
// it: a row whose connection ended is taken again, a row still showing a
// connection (an idle client's too) never is, the rows kept do not grow with the
// connections made, and nothing is posted to the window for them.
TEST_F(MainWindow, ConnectionRowsAreReusedWhenFreeAndNeverTakenFromALiveOne) {
  auto connect = [](const char* host) {
    auto* connection = new APPCONNECTION(nullptr, "client", host, "8080", "Windows Sockets");
    connection->AddRef();
    return connection;
  };
  ASSERT_NE(RegisterConnectionStatus, nullptr);
  APPCONNECTION* waiting = connect("127.0.0.2");
  APPCONNSTATUS* waitingRow = RegisterConnectionStatus(waiting);
  ASSERT_NE(waitingRow, nullptr);
  ASSERT_EQ(waitingRow->idle, 1) << "a client's connection with no request yet";
  std::thread opener([&] {
    for (int i = 0; i < 500; ++i) {
      APPCONNECTION* passing = connect("127.0.0.3");
      APPCONNSTATUS* row = RegisterConnectionStatus(passing);
      EXPECT_NE(row, waitingRow);
      EXPECT_EQ(passing->statusRecord, row);
      passing->Release();
    }
  });
  opener.join();
  EXPECT_EQ(waiting->statusRecord, waitingRow);
  EXPECT_EQ(waitingRow->connection, waiting);
  EXPECT_EQ(form->statusRecords.InUse(), 1);
  EXPECT_LE(form->statusRecords.Count(), 2);
  EXPECT_EQ(form->Window()->Pending(), 0u) << "nothing for the GUI thread to do";
  waiting->Release();
  EXPECT_EQ(form->statusRecords.InUse(), 0);
}

}  // namespace
