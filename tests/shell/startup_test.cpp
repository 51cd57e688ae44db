// The start-up and shutdown sequence, driven command by command as the main window
// receives them, with a script port in place of the screen.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "kit/kitapp.h"
#include "kit/kitbox.h"
#include "kit/kitinst.h"
#include "platform/spsystem.h"
#include "server/appdef.h"
#include "server/netiface.h"
#include "shell/formapp.h"
#include "shell/views.h"
#include "support/tempdir.h"
#include "tests/shell/shelltest.h"

namespace {

class Startup : public ShellTest {};

TEST_F(Startup, AnExitAskedDuringTheStartRunsOnceTheProgramIsReady) {
  form->OnCommand(CMD_SHUTDOWN, -1);
  EXPECT_EQ(form->shutdownRequested, 1);
  EXPECT_EQ(root->stopRequestedDuringStart, 1);
  EXPECT_EQ(root->shutdownInProgress, 0);
  EXPECT_TRUE(port.posted.empty());
  EXPECT_EQ(form->SpeedBarLine()->Text(), "Wendrake is Closing");

  form->OnCommand(CMD_READY, 0);
  EXPECT_EQ(Posted(), (std::vector<uint32_t>{CMD_SHUTDOWN}));
  EXPECT_EQ(port.posted[0].data, 0);
  RunPosted();
  EXPECT_EQ(handled, (std::vector<uint32_t>{CMD_SHUTDOWN, CMD_SAVE_DONE, CMD_IDLE, CMD_STOP_DONE}));
  EXPECT_EQ(root->shutdownInProgress, 1);
  EXPECT_EQ(form->loopEnded, 1);
  EXPECT_EQ(form->ready, 0);
  EXPECT_TRUE(port.boxes.empty()) << "nothing to confirm while idle";
}

// A stop from outside during the start still saves everything once ready.
// The initial requests are submitted by a worker of their own; the servers
// stop only once it has ended and given its record back, so nothing of it runs
// on while the program goes down.
TEST_F(Startup, TheServersStopOnlyOnceTheInitialRequestsWorkerHasEnded) {
  // Enough comment lines that the worker is still reading them when the stop comes.
  std::string lines;
  for (int i = 0; i < 90000; ++i) lines += "; an initial request would follow " + std::to_string(i) + "\n";
  config.dir.Write("start.req", lines + "GET http://example.com/\n");
  CopyText(root->configuration.initialRequestFile, (config.dir.Path() + "/start.req").c_str(),
           sizeof root->configuration.initialRequestFile);
  const int32_t threads = SpBlock.control->threads.Count();
  form->OnCommand(CMD_INITIAL_REQUESTS, 0);
  EXPECT_EQ(form->initialRequestsSubmitted, 1);
  form->OnCommand(CMD_IDLE, 0);
  EXPECT_EQ(SpBlock.control->threads.Count(), threads);
  EXPECT_EQ(Posted(), (std::vector<uint32_t>{CMD_STOP_DONE}));
}

// Once ready, a message the administrator left ("New Message Display" with a
// "Message Center Text") brings the window forward in the Message Center, whatever
// view was shown, and waits there for its acknowledgement; without one the view
// just shows the ready state.
TEST_F(Startup, OnceReadyAStoredMessageComesForwardInTheMessageCenter) {
  config.dir.Write("KESTRIL.INI", "[Server Configuration]\nAuto Restart = No\n");
  ASSERT_EQ(root->configuration.Load((config.dir / "KESTRIL.INI").c_str()), 1);
  root->configuration.WriteMessageCenterText("Backup tonight");
  ASSERT_EQ(root->configuration.newMessageDisplay, 1);
  form->Frame()->Show(1);
  ASSERT_TRUE(form->SelectView(kViewActivity));
  form->showState = 2;
  form->ApplyShowState();
  ASSERT_TRUE(form->IsHiddenOrMinimized());
  form->OnCommand(CMD_READY, 0);
  EXPECT_EQ(form->shownView, kViewMessages);
  EXPECT_FALSE(form->IsHiddenOrMinimized()) << "the window came forward";
  auto* view = dynamic_cast<MESSAGEPANE*>(form->viewPane);
  ASSERT_NE(view, nullptr);
  EXPECT_EQ(view->Text(), "Backup tonight");
  EXPECT_TRUE(view->WaitsForAcknowledgement());
  // Acknowledged, the next start shows the ready state in the view it had.
  view->Acknowledge();
  form->ready = 0;
  ASSERT_TRUE(form->SelectView(kViewActivity));
  form->OnCommand(CMD_READY, 0);
  EXPECT_EQ(form->shownView, kViewActivity);
}

TEST_F(Startup, AQuietStopDuringTheStartSavesOnceReady) {
  form->OnCommand(CMD_STOP_FROM_OUTSIDE, 0);
  RunPosted();
  EXPECT_EQ(form->shutdownRequested, 1);
  form->OnCommand(CMD_READY, 0);
  ASSERT_EQ(Posted(), (std::vector<uint32_t>{CMD_SHUTDOWN}));
  EXPECT_EQ(port.posted[0].data, -1);
}

TEST_F(Startup, AFailedStartEndsTheProgramWithItsReasonAndOneBox) {
  std::strcpy(root->startErrorText, "Error with application TELNET.");
  form->OnCommand(CMD_START_FAILED, 134);
  ASSERT_EQ(port.boxes.size(), 1u);
  EXPECT_EQ(port.boxes[0],
            "Wendrake Jolter Alert: Unable to Start Wendrake: Unable to start server applications! "
            "Error with application TELNET.");
  EXPECT_STREQ(root->startErrorText, "");
  EXPECT_EQ(form->exitReason, 134);
  // The shutdown goes through although the program never became ready.
  RunPosted();
  EXPECT_EQ(handled, (std::vector<uint32_t>{CMD_SHUTDOWN, CMD_SAVE_DONE, CMD_IDLE, CMD_STOP_DONE}));
  EXPECT_EQ(form->loopEnded, 1);
  EXPECT_EQ(port.boxes.size(), 1u) << "the reason is shown once";
  EXPECT_EQ(form->exitReason, 134);
}

TEST_F(Startup, NoApplicationEndsTheProgramOnlyWithAutoTerminate) {
  struct CASE {
    int autoTerminate;
    std::vector<uint32_t> posted;
    size_t boxes;
    int exitReason;
  } cases[] = {{1, {CMD_SHUTDOWN}, 0, 133}, {0, {}, 1, 0}};
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.autoTerminate);
    port.posted.clear();
    port.boxes.clear();
    form->exitReason = 0;
    root->configuration.autoTerminate = c.autoTerminate;
    form->OnCommand(CMD_NO_ACTIVE_APPS, 0);
    EXPECT_EQ(Posted(), c.posted);
    EXPECT_EQ(port.boxes.size(), c.boxes);
    EXPECT_EQ(form->exitReason, c.exitReason);
    if (c.boxes) {
      EXPECT_EQ(port.boxes[0], "Wendrake Jolter: There are no active applications!");
    }
  }
}

// The questions of an exit: the cache question stays with Shift, but in service mode
// nobody is asked (the log gets the question and its answer), and a stop from outside
// asks nothing; "No" leaves the program running.
TEST_F(Startup, ConfirmationsOfAnExit) {
  struct CASE {
    const char* what;
    int serviceMode, quietStop;
    std::deque<int> answers;
    size_t questions;
    int shuttingDown;
  } cases[] = {
      {"user says no", 0, 0, {IDNO}, 1, 0},
      {"user says yes", 0, 0, {IDYES}, 1, 1},
      {"service mode answers by itself", 1, 0, {IDNO}, 0, 1},
      {"stop from outside asks nothing", 0, 1, {IDNO}, 0, 1},
  };
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.what);
    root->shutdownInProgress = 0;
    root->serviceMode = c.serviceMode;
    form->quietStop = c.quietStop;
    form->ready = 1;
    root->cacheUpdating = 1;
    port.boxes.clear();
    port.posted.clear();
    port.answers = c.answers;
    form->OnCommand(CMD_SHUTDOWN, 0);
    EXPECT_EQ(port.boxes.size(), c.questions);
    if (c.questions) {
      EXPECT_EQ(port.boxes[0].rfind("Continue with Wendrake Jolter Shutdown?: Your cache is being updated.", 0), 0u)
          << port.boxes[0];
    }
    EXPECT_EQ(root->shutdownInProgress, c.shuttingDown);
    EXPECT_EQ(CountPosted(CMD_SAVE_DONE), c.shuttingDown);
  }
}

TEST_F(Startup, AStopFromOutsideSavesAndAsksNothing) {
  form->ready = 1;
  root->cacheUpdating = 1;
  form->OnCommand(CMD_STOP_FROM_OUTSIDE, 0);
  EXPECT_EQ(Posted(), (std::vector<uint32_t>{CMD_SHUTDOWN}));
  EXPECT_EQ(port.posted[0].data, -1) << "saved like a user's exit";
  RunPosted();
  EXPECT_TRUE(port.boxes.empty());
  EXPECT_EQ(form->loopEnded, 1);
}

// The end of the desktop session: the window lets the session end; at the end
// everything is saved and closed at once, then the program stops asking nothing,
// and nothing writes over the closed configuration afterwards.
TEST_F(Startup, TheEndOfTheDesktopSessionSavesOnceThenStopsQuietly) {
  const std::string ini = config.dir / "KESTRIL.INI";
  config.dir.Write("KESTRIL.INI", "[Server Configuration]\nAuto Restart = No\n");
  ASSERT_EQ(root->configuration.Load(ini.c_str()), 1);
  form->ready = 1;
  root->cacheUpdating = 1;  // a user's exit would ask first
  ASSERT_EQ(KitEndSessionMessages(form->Window(), WM_QUERYENDSESSION, WM_ENDSESSION), 1);

  // A session that goes on changes nothing.
  EXPECT_EQ(SendMessage(form->Window(), WM_ENDSESSION, 0, 0), 0);
  EXPECT_TRUE(Posted().empty());
  EXPECT_EQ(config.dir.Read("KESTRIL.INI"), "[Server Configuration]\nAuto Restart = No\n");

  EXPECT_EQ(KitSessionEnding(nullptr), 1);
  const std::string saved = config.dir.Read("KESTRIL.INI");
  EXPECT_NE(saved.find("Auto Restart = No"), std::string::npos) << saved;
  EXPECT_NE(saved.find("Startup Window = "), std::string::npos) << saved;
  EXPECT_EQ(root->configuration.loaded, 0) << "closed";
  EXPECT_EQ(Posted(), (std::vector<uint32_t>{CMD_SHUTDOWN}));
  RunPosted();
  EXPECT_TRUE(port.boxes.empty());
  EXPECT_EQ(form->loopEnded, 1);
  EXPECT_EQ(config.dir.Read("KESTRIL.INI"), saved);
  KitEndSessionMessages(nullptr, 0, 0);
}

TEST_F(Startup, ASecondCopyBringsTheFirstForwardAndStartsNothing) {
  TEMPDIR runtime;
  const char* saved = getenv("TMPDIR");
  const std::string previous = saved ? saved : "";
  setenv("TMPDIR", runtime.Path().c_str(), 1);
  const std::string directory = std::filesystem::canonical(config.dir.Path()).string();
  {
    // A copy that runs on another configuration directory, or on this one under
    // another name of it, is no other copy of this one.
    HWND other = OSWINDOW::Create([](HWND, uint32_t, WPARAM, LPARAM) -> LRESULT { return 0; });
    TEMPDIR elsewhere;
    KITINSTANCE first("Wendrake Application Wendrake Jolter", elsewhere.Path().c_str());
    ASSERT_EQ(first.Listen(other), 1);
    form->OnCommand(CMD_STARTUP, 0);
    EXPECT_EQ(Posted(), (std::vector<uint32_t>{CMD_START_SERVERS}));
    EXPECT_EQ(form->otherCopy, 0);
    form->instance.reset();
    port.posted.clear();
    OSWINDOW::Destroy(other);
  }
  const std::string link = runtime.Path() + "/config-link";
  ASSERT_EQ(symlink(config.dir.Path().c_str(), link.c_str()), 0);
  CopyText(root->configDirectory, link.c_str(), sizeof root->configDirectory);
  {
    HWND other = OSWINDOW::Create([](HWND, uint32_t, WPARAM, LPARAM) -> LRESULT { return 0; });
    KITINSTANCE first("Wendrake Application Wendrake Jolter", directory.c_str());
    ASSERT_EQ(first.Listen(other), 1);
    form->OnCommand(CMD_STARTUP, 0);
    EXPECT_EQ(Posted(), (std::vector<uint32_t>{CMD_STOP_DONE}));
    EXPECT_EQ(form->instance, nullptr);
    EXPECT_EQ(form->otherCopy, 1);
    OSWINDOW::Destroy(other);
  }
  CopyText(root->configDirectory, config.dir.Path().c_str(), sizeof root->configDirectory);
  // Alone, it listens itself and goes on with the start.
  port.posted.clear();
  form->OnCommand(CMD_STARTUP, 0);
  EXPECT_EQ(Posted(), (std::vector<uint32_t>{CMD_START_SERVERS}));
  EXPECT_NE(form->instance, nullptr);
  EXPECT_EQ(form->StatusLine()->Text(), "Starting Wendrake Jolter ... please stand by.");
  EXPECT_EQ(form->statusLinePlaced, 1);
  // The first display is the Message Center.
  EXPECT_EQ(form->shownView, kViewMessages);
  EXPECT_EQ(form->backgroundShown, 0);
  form->instance.reset();
  if (saved)
    setenv("TMPDIR", previous.c_str(), 1);
  else
    unsetenv("TMPDIR");
}

TEST_F(Startup, NewLineSettingsAreTakenByALineThatIsDown) {
  LINEINTERFACE* line = root->lines.Line(2);
  ASSERT_NE(line, nullptr);
  auto* replacement = new LINEINTERFACE(*line);
  replacement->AddRef();
  std::strcpy(replacement->phonebookEntry, "Office");
  replacement->options[LO_REDIAL] = 1;
  form->pendingLines[1] = replacement;
  EXPECT_EQ(form->Menu()->Contains(1301), 0);
  form->OnCommand(CMD_APPLY_LINES, 0);
  EXPECT_STREQ(line->phonebookEntry, "Office");
  EXPECT_EQ(line->options[LO_REDIAL], 1);
  EXPECT_EQ(form->pendingLines[1], nullptr);
  EXPECT_EQ(form->Menu()->Contains(1301), 1) << "the menu offers the line configured now";
}

// A line that is up hangs up first and comes back to the command when it is down;
// then it takes its settings and its own menu command again, so its later changes
// of state never apply settings again. An import that replaced the INI meanwhile
// is not written over.
TEST_F(Startup, ALineThatIsUpTakesItsSettingsAfterTheHangUpOnlyOnce) {
  const std::string ini = config.dir / "KESTRIL.INI";
  config.dir.Write("KESTRIL.INI", "[Server Configuration]\nAuto Restart = No\n");
  ASSERT_EQ(root->configuration.Load(ini.c_str()), 1);
  LINEINTERFACE* line = root->lines.Line(2);
  ASSERT_NE(line, nullptr);
  const int32_t ownCommand = line->menuCommand;
  auto* replacement = new LINEINTERFACE(*line);
  replacement->AddRef();
  std::strcpy(replacement->phonebookEntry, "Office");
  form->pendingLines[1] = replacement;
  line->connected = 1;
  form->OnCommand(CMD_APPLY_LINES, 0);
  form->Window()->DispatchPending();  // what the line manager told the window
  ASSERT_NE(form->pendingLines[1], nullptr) << "a line that is up keeps its settings until it is down";
  // Its hang-up is under way (its next change of state comes back here) or was
  // refused (it keeps its own command and is tried at the next command).
  EXPECT_TRUE(line->menuCommand == int32_t(CMD_APPLY_LINES) || line->menuCommand == ownCommand)
      << line->menuCommand;
  // The hang-up is done: the line's change of state runs the command again.
  line->menuCommand = int32_t(CMD_APPLY_LINES);
  line->connected = 0;
  root->configuration.replaced = 1;  // an import replaced the INI meanwhile
  config.dir.Write("KESTRIL.INI", "[Server Configuration]\nImported = Yes\n");
  form->OnCommand(CMD_APPLY_LINES, 0);
  EXPECT_STREQ(line->phonebookEntry, "Office");
  EXPECT_EQ(form->pendingLines[1], nullptr);
  EXPECT_EQ(config.dir.Read("KESTRIL.INI"), "[Server Configuration]\nImported = Yes\n");
  EXPECT_EQ(line->menuCommand, ownCommand) << "the line's own command again";
}

// A service that keeps what the stop asked it to save: 0 for the save that
// closes its cache levels, 1 for the final one.
class SAVINGDEFINITION : public APPDEFINITION {
 public:
  int SaveData(int final, void*, uint32_t, uintptr_t) override {
    saves.push_back(final);
    return 1;
  }
  std::vector<int> saves;
};

// The stop with a service whose data is saved, and web requests in flight as
// the test says.
class StopSave : public ShellTest {
 protected:
  void SetUp() override {
    ShellTest::SetUp();
    definition = new SAVINGDEFINITION;
    definition->AddRef();
    root->manager.definitions.Append(definition);
    inFlight = 0;
    WebRequestsInFlight = [] { return inFlight; };
  }
  void TearDown() override {
    WebRequestsInFlight = nullptr;
    root->manager.definitions.Clear(0);
    definition->Release();
    ShellTest::TearDown();
  }
  SAVINGDEFINITION* definition = nullptr;
  static inline int inFlight = 0;
};

// The stop saves only once no web request is in flight any more, and waits for
// that at most 15 s; while it waits nothing is saved.
TEST_F(StopSave, TheStopSavesOnceTheWebRequestsInFlightAreDoneOrTheWaitHasEnded) {
  struct CASE {
    const char* what;
    int inFlight;
    int64_t doneAfter;   // ms after the stop; -1: never
    int64_t savedAfter;  // ms after the stop
  } cases[] = {
      {"nothing in flight: at once", 0, 0, 0},
      {"the requests end 3 s later", 1, 3000, 3000},
      {"requests that never end", 1, -1, FORMAPP::kRequestsDoneTimeout},
  };
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.what);
    root->shutdownInProgress = 0;
    port.posted.clear();
    definition->saves.clear();
    form->ready = 1;
    form->quietStop = 1;
    inFlight = c.inFlight;
    const int64_t stopAt = port.now = 100000;
    form->OnCommand(CMD_SHUTDOWN, 0);
    ASSERT_EQ(root->shutdownInProgress, 1);
    // Ticks for at most twice the bound.
    int64_t savedAfter = -1;
    for (int tick = 0; tick <= 2 * FORMAPP::kRequestsDoneTimeout / FORMAPP::kTickPeriod; ++tick) {
      if (!definition->saves.empty()) {
        savedAfter = port.now - stopAt;
        break;
      }
      EXPECT_EQ(CountPosted(CMD_SAVE_DONE), 0);
      port.now += FORMAPP::kTickPeriod;
      if (c.doneAfter >= 0 && port.now - stopAt >= c.doneAfter) inFlight = 0;
      form->OnTick();
    }
    EXPECT_EQ(savedAfter, c.savedAfter);
    EXPECT_EQ(definition->saves, (std::vector<int>{0}));
    ASSERT_EQ(Posted(), (std::vector<uint32_t>{CMD_SAVE_DONE}));
    // Saved once: later ticks save nothing again, the rest of the stop follows.
    form->OnTick();
    RunPosted(1);
    EXPECT_EQ(definition->saves, (std::vector<int>{0, 1}));
    EXPECT_EQ(Posted(), (std::vector<uint32_t>{CMD_IDLE}));
  }
}

// At the end of the desktop session the configuration is saved and closed at
// once, but the cache only by the stop that follows, once the web requests in
// flight are done.
TEST_F(StopSave, AtTheEndOfTheSessionTheCacheIsSavedOnceTheWebRequestsAreDone) {
  const std::string ini = config.dir / "KESTRIL.INI";
  config.dir.Write("KESTRIL.INI", "[Server Configuration]\nAuto Restart = No\n");
  ASSERT_EQ(root->configuration.Load(ini.c_str()), 1);
  form->ready = 1;
  inFlight = 1;
  ASSERT_EQ(KitEndSessionMessages(form->Window(), WM_QUERYENDSESSION, WM_ENDSESSION), 1);
  EXPECT_EQ(KitSessionEnding(nullptr), 1);
  EXPECT_EQ(root->configuration.loaded, 0) << "saved and closed";
  EXPECT_TRUE(definition->saves.empty());
  RunPosted();
  EXPECT_EQ(handled, (std::vector<uint32_t>{CMD_SHUTDOWN}));
  EXPECT_EQ(root->shutdownInProgress, 1);
  port.now += FORMAPP::kTickPeriod;
  form->OnTick();
  EXPECT_TRUE(definition->saves.empty()) << "still in flight";
  inFlight = 0;
  port.now += FORMAPP::kTickPeriod;
  form->OnTick();
  EXPECT_EQ(definition->saves, (std::vector<int>{0}));
  RunPosted();
  EXPECT_EQ(definition->saves, (std::vector<int>{0, 1}));
  EXPECT_EQ(form->loopEnded, 1);
  KitEndSessionMessages(nullptr, 0, 0);
}

// With no web request in flight the services save their data as the session ends,
// before anything else can stop the program.
TEST_F(StopSave, AtTheEndOfAnIdleSessionTheServicesSaveAtOnce) {
  const std::string ini = config.dir / "KESTRIL.INI";
  config.dir.Write("KESTRIL.INI", "[Server Configuration]\nAuto Restart = No\n");
  ASSERT_EQ(root->configuration.Load(ini.c_str()), 1);
  form->ready = 1;
  inFlight = 0;
  EXPECT_EQ(form->OnEndSession(1), 0);
  EXPECT_EQ(definition->saves, (std::vector<int>{0}));
  EXPECT_EQ(root->configuration.loaded, 0);
}

}  // namespace
