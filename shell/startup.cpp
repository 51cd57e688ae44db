// The start-up and shutdown sequence: the internal commands the main window handles
// on the GUI thread, from the single-copy check through "Server-Control" to the end
// of the message loop.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "comms/linkctl.h"
#include "comms/tcpiface.h"
#include "kit/kitbox.h"
#include "kit/kitinst.h"
#include "platform/abend.h"
#include "platform/pgmthrea.h"
#include "platform/spsystem.h"
#include "platform/strutil.h"
#include "platform/sysserv.h"
#include "server/appdef.h"
#include "server/localreq.h"
#include "server/svropts.h"
#include "server/svrsys.h"
#include "shell/formapp.h"

namespace {

constexpr uint32_t kStrTitle = 1;
constexpr uint32_t kStrAlert = 2;
constexpr uint32_t kStrUnableToStart = 132;
constexpr uint32_t kStrNoApplications = 133;
constexpr uint32_t kStrDebugCommand = 150;
constexpr uint32_t kStrCannotSubmit = 151;
constexpr uint32_t kStrReload = 154;
constexpr uint32_t kStrStarting = 204;
constexpr uint32_t kStrNowReady = 206;
constexpr uint32_t kStrShuttingDown = 208;
constexpr uint32_t kStrContinueShutdown = 209;
constexpr uint32_t kStrActiveRequests = 210;
constexpr uint32_t kStrLinesUp = 211;
constexpr uint32_t kStrErrorDetected = 213;
constexpr uint32_t kStrCacheUpdating = 215;
constexpr uint32_t kStrStoppedFromOutside = 217;
constexpr uint32_t kStrIsStarting = 490;
constexpr uint32_t kStrIsClosing = 493;
constexpr uint32_t kStrIsReady = 494;
constexpr uint32_t kStrShuttingDownMessage = 515;
constexpr size_t kMessageCenterTextSize = 4096;

constexpr size_t kRequestTextSize = 1000;
// How long the join of the start-up's workers waits before it looks for a fatal error.
constexpr int32_t kWorkerJoinStep = 100;
char InitialRequestText[kRequestTextSize + 1];

std::string Formatted(uint32_t id, const char* argument) {
  char text[512];
  std::snprintf(text, sizeof text, ShellText(id), argument);
  return text;
}

// The configuration directory as one text for every way of naming it.
std::string CopyScope(const char* directory) {
  char* real = realpath(directory, nullptr);
  if (!real) return directory;
  std::string scope = real;
  free(real);
  return scope;
}

// Once ready, the terminal that started the program learns where each service
// listens, or why it did not start; the same stands in the system log.
void SayServices(SVRSYSTEM* root, const std::string& ready) {
  std::string text = ready + "\n";
  if (root) {
    CITERATOR<APPDEFINITION> walk;
    for (APPDEFINITION* d = walk.First(&root->manager.definitions); d; d = walk.Next()) {
      char line[256];
      if (!std::atomic_ref<int32_t>(d->running).load())
        std::snprintf(line, sizeof line, "  %-8s not started: %s\n", d->name,
                      d->startProblem[0] ? d->startProblem : "see the system log");
      else if (d->listenPort[0])
        std::snprintf(line, sizeof line, "  %-8s listening on port %s\n", d->name, d->listenPort);
      else
        std::snprintf(line, sizeof line, "  %-8s running\n", d->name);
      text += line;
    }
    walk.End();
    text += std::string("  configuration and system log in ") + root->configDirectory + "\n";
  }
  std::fputs(text.c_str(), stdout);
  std::fflush(stdout);
}

void StopFlags() {
  if (ServerSystem) ServerSystem->shutdownInProgress = 1;
  if (SpBlock.control) SpBlock.control->shuttingDown = 1;
}

}  // namespace

LRESULT FORMAPP::OnCommand(uint32_t command, LPARAM data) {
  SVRSYSTEM* root = ServerSystem;
  // The view shown is offered the user's commands first.
  if (command < CMD_STARTUP && viewPane && viewPane->OnCommand(command, data)) return 1;
  if (command >= CMD_LINE_MENU_FIRST && command <= CMD_LINE_MENU_LAST) {
    LineMenuText(int(command - CMD_LINE_MENU_FIRST) + 1);
    return 1;
  }
  switch (command) {
    case CMD_STARTUP: {
      if (root && !root->configuration.allowMultipleCopies) {
        // One copy for each configuration directory, under whatever name it is given.
        const std::string directory = CopyScope(root->configDirectory);
        instance = std::make_unique<KITINSTANCE>((std::string(ShellText(8)) + " " + m_title).c_str(),
                                                 directory.c_str());
        if (instance->OtherCopyRuns()) {
          instance->TellOtherCopy(CMD_COME_FORWARD);
          otherCopy = 1;
          // Said on the terminal too: this copy ends without starting anything.
          ShellReportFailure(("Another copy is running on the configuration directory " + directory +
                              ": it was brought to the front.")
                                 .c_str());
          instance.reset();
          m_port->PostCommand(CMD_STOP_DONE, 0);
          return 1;
        }
        instance->Listen(m_window);
      }
      OpenDisplay();
      m_port->PostCommand(CMD_START_SERVERS, 0);
      SetStatusText(Formatted(kStrStarting, ShellText(kStrTitle)).c_str());
      return 1;
    }
    case CMD_START_SERVERS:
      SetSpeedBarText(ShellText(kStrIsStarting));
      Refresh();
      StartServerThread();
      return 1;
    case CMD_START_PROGRESS:
    case CMD_NO_ACTIVE_APPS: {
      if (!root) return 1;
      if (root->manager.runningDefinitions > 0 && root->manager.pendingStarts == 0) {
        atLeastOneRunning = 1;
        everRan = 1;
      }
      if (command == CMD_NO_ACTIVE_APPS && root->manager.runningDefinitions == 0 &&
          root->manager.pendingStarts == 0) {
        if (root->configuration.autoTerminate) {
          exitReason = int(kStrNoApplications);
          m_port->PostCommand(CMD_SHUTDOWN, LPARAM(kStrNoApplications));
        } else if (!everRan && !root->shutdownInProgress) {
          ShellBox(ShellText(kStrTitle), ShellText(kStrNoApplications), MB_OK | MB_ICONWARNING);
        }
      }
      return 1;
    }
    case CMD_READY: {
      ready = 1;
      readyTime = long(std::time(nullptr));
      if (root) root->serversActive = 1;
      if (root && root->shutdownInProgress) return 1;
      if (shutdownRequested) {
        // A stop from outside or a termination signal saves everything even when it
        // came during the start; a user's exit then saves nothing.
        m_port->PostCommand(CMD_SHUTDOWN, quietStop ? -1 : 0);
        return 1;
      }
      if (viewCode && viewCode != shownView) {
        SelectView(viewCode);
        viewCode = 0;
      }
      if (root && !root->setupMode) {
        LoadLocalRequests(kRequestFile);
        requestFileLoaded = 1;
        OnCommand(CMD_LINE_MENUS, 1);
        TellEachDefinition([](APPDEFINITION* d) { d->ServerReady(); });
      } else if (root) {
        setupStep = 1;
        m_port->PostCommand(CMD_CONNECTION_SETTINGS, 0);
      }
      const std::string text = Formatted(kStrNowReady, ShellText(kStrTitle));
      SetStatusText(text.c_str());
      ShellLog(text.c_str());
      SayServices(root, text);
      SetSpeedBarText(ShellText(kStrIsReady));
      // A stored message comes forward for acknowledgement; a missing key is none.
      char stored[kMessageCenterTextSize] = {};
      if (root && root->configuration.newMessageDisplay &&
          root->configuration.ReadMessageCenterText(stored, int(sizeof stored)) > 0) {
        messageCenterText = stored;
        OnAppEvent(EVT_MESSAGE_CENTER, 0);
      } else {
        Refresh();
      }
      return 1;
    }
    case CMD_START_FAILED: {
      const int reason = data ? int(data) : int(kStrUnableToStart);
      std::string text = ShellText(kStrUnableToStart);
      if (data) text += ShellText(uint32_t(data));
      if (root && root->startErrorText[0]) {
        text += " ";
        text += root->startErrorText;
        root->startErrorText[0] = '\0';
      }
      exitReason = reason;
      startFailed = 1;
      ShellReportFailure(text.c_str());
      ShellBox(ShellText(kStrAlert), text.c_str(), MB_OK | MB_ICONWARNING);
      // A failed start ends the program: the shutdown runs as after a start.
      m_port->PostCommand(CMD_SHUTDOWN, 0);
      return 1;
    }
    case CMD_ABEND:
      StopFlags();
      SetStatusText(ShellText(kStrErrorDetected));
      if (root && root->swapFilesOpen) root->CloseBufferFiles();
      AbendTakeOver();
    case CMD_LOADING_CACHE:
    case CMD_RESTORE_VIEW:
      return 1;
    case CMD_LINE_MENUS: {
      if (!root) return 1;
      for (int line = 1; line <= root->lines.lineCount && line <= 8; ++line)
        OnCommand(CMD_LINE_MENU_FIRST + uint32_t(line) - 1, 0);
      if (data == 1) root->lines.ConnectPendingLines();
      if (viewCode == kViewLines) m_port->PostCommand(CMD_RESTORE_VIEW, 0);
      return 1;
    }
    case CMD_INITIAL_REQUESTS: {
      if (!root || root->setupMode || initialRequestsSubmitted) return 1;
      const char* file = root->configuration.initialRequestFile;
      if (!file[0] || !FileExists(file)) return 1;
      initialRequestsSubmitted = 1;
      std::snprintf(InitialRequestText, sizeof InitialRequestText, "@%s", file);
      auto* worker = new PGMTHREAD(nullptr, nullptr, nullptr, 1);
      worker->SetName("Initial-Requests");
      if (!workers.Start(worker, &SubmitInitialRequests, InitialRequestText)) {
        ShellBox(ShellText(kStrDebugCommand), ShellText(kStrCannotSubmit), MB_OK | MB_ICONWARNING);
      }
      return 1;
    }
    case CMD_DEBUG_COMMAND:
      if (data) ShellBox(ShellText(kStrDebugCommand), ShellText(uint32_t(data)), MB_OK | MB_ICONWARNING);
      return 1;
    case CMD_RECONNECT_FAILED:
      if (data)
        ShellBox(ShellText(kStrReload), Formatted(uint32_t(data), applicationName).c_str(),
                 MB_OK | MB_ICONWARNING);
      return 1;
    case kCmdExit:
      // "Exit" from the menu or the tray: the user's shutdown.
      if (CommandGate(command, 0, 0)) m_port->PostCommand(CMD_SHUTDOWN, -1);
      return 1;
    case kCmdShowMainWindow:
    case CMD_COME_FORWARD:
      if (tray) {
        tray->Restore(1);
      } else {
        showState = 1;
        ApplyShowState();
      }
      m_frame->BringToFront();
      return 1;
    case CMD_APPLY_LINES:
      ApplyLineSettings();
      return 1;
    case CMD_NEW_DAY:
      Refresh();
      return 1;
    case CMD_STOP_FROM_OUTSIDE:
      ShellLog(Formatted(kStrStoppedFromOutside, ShellText(kStrTitle)).c_str());
      quietStop = 1;
      m_port->PostCommand(CMD_SHUTDOWN, -1);
      return 1;
    case CMD_SHUTDOWN:
      Shutdown(data);
      return 1;
    case CMD_SAVE_DONE:
      SavingDone();
      return 1;
    case CMD_IDLE:
      StopServerThread();
      return 1;
    case CMD_STOP_DONE:
      EndLoop();
      return 1;
    case CMD_TEST_ABEND: {
      // "Abnormal Program Termination": a worker raises the fatal error, so the
      // hand-over to this thread is what gets tested.
      auto* worker = new PGMTHREAD(nullptr, nullptr, nullptr, 1);
      worker->SetName("Abend-Test");
      workers.Start(worker, &TestAbend, nullptr);
      return 1;
    }
    default:
      return OnUserCommand(command, data);
  }
}

void FORMAPP::StartServerThread() {
  SVRSYSTEM* root = ServerSystem;
  if (!root) return;
  serverThread = new PGMTHREAD(nullptr, nullptr, nullptr, 0);
  serverThread->AddRef();
  serverThread->SetName("Server-Control");
  root->controlThread = serverThread;
  if (!serverThread->Start(&ServerControlThread, nullptr)) {
    serverThread->Release();
    serverThread = nullptr;
    root->controlThread = nullptr;
    Abend("INI102");
  }
}

void FORMAPP::Shutdown(LPARAM data) {
  SVRSYSTEM* root = ServerSystem;
  SetSpeedBarText(ShellText(kStrIsClosing));
  SetViewMessage(ShellText(kStrShuttingDownMessage), 0);
  if (!root) {
    m_port->PostCommand(CMD_STOP_DONE, 0);
    return;
  }
  if (data == -1) {
    if (ready && !root->shutdownInProgress && !root->configuration.replaced && !sessionEnded) SaveAll();
  } else if (data != 0) {
    exitReason = int(data);
    ShellReportFailure(ShellText(uint32_t(data)));
    ShellBox(ShellText(kStrAlert), ShellText(uint32_t(data)), MB_OK | MB_ICONWARNING);
  }
  if (root->shutdownInProgress) return;
  if (!ready && !startFailed) {
    // Asked during the start: the ready command asks again.
    shutdownRequested = 1;
    root->stopRequestedDuringStart = 1;
    if (SpBlock.control) SpBlock.control->shuttingDown = 1;
    return;
  }
  if (KITAPP::Instance() && KITAPP::Instance()->ShiftHeld()) noConfirm = 1;
  auto confirmed = [&](uint32_t textId) {
    const std::string caption = Formatted(kStrContinueShutdown, ShellText(kStrTitle));
    return ShellBox(caption.c_str(), ShellText(textId), MB_YESNO | MB_ICONQUESTION) == IDYES;
  };
  auto declined = [&] {
    SetSpeedBarText("");
    Refresh();
  };
  if (!noConfirm && !quietStop && !root->serviceMode && ready) {
    if (root->IsBusy(1, 0) && !confirmed(kStrActiveRequests)) return declined();
    if (root->lines.RefreshLines(1, 1) && !confirmed(kStrLinesUp)) return declined();
  }
  if (root->cacheUpdating && !quietStop && !confirmed(kStrCacheUpdating)) return declined();

  StopFlags();
  TellEachDefinition([](APPDEFINITION* d) { d->PrepareShutdown(); });
  // New connections are refused from now on (no login is taken once the stop has
  // begun). The requests in flight may still complete documents the cache keeps:
  // the save waits for them, looked at again on every tick, at most
  // kRequestsDoneTimeout.
  waitingForRequests = 1;
  requestsDoneBy = m_port->NowMs() + kRequestsDoneTimeout;
  if (!RequestsInFlight()) SaveAtStop();
}

int FORMAPP::RequestsInFlight() { return WebRequestsInFlight ? WebRequestsInFlight() : 0; }

void FORMAPP::SaveAtStop() {
  SVRSYSTEM* root = ServerSystem;
  if (!waitingForRequests || !root) return;
  waitingForRequests = 0;
  if (!root->setupMode) {
    struct SAVE {
      FORMAPP* form;
    } save{this};
    TellEachDefinition([&save](APPDEFINITION* d) {
      ++save.form->savingCount;
      if (d->SaveData(0, save.form->Window(), CMD_SAVE_DONE, 0)) --save.form->savingCount;
    });
  }
  if (savingCount <= 0) m_port->PostCommand(CMD_SAVE_DONE, 0);
}

void FORMAPP::SavingDone() {
  SVRSYSTEM* root = ServerSystem;
  if (--savingCount > 0 || !root) return;
  StopFlags();
  SetStatusText(ShellText(kStrShuttingDown));
  TellEachDefinition([](APPDEFINITION* d) { d->SaveData(1, nullptr, 0, 0); });
  if (root->swapFilesOpen) root->CloseBufferFiles();
  if (requestFileLoaded && !requestFileSaved) {
    SaveLocalRequests(kRequestFile);
    requestFileSaved = 1;
  }
  root->lines.Stop(noConfirm ? 0 : 1);
  m_shutdownTimer->Start(kShutdownTimeout, 1);
  if (!root->IsBusy(0, 1)) {
    m_port->PostCommand(CMD_IDLE, 0);
  } else {
    root->CancelAllRequests();
    waitingForIdle = 1;
  }
}

void FORMAPP::JoinWorkers() {
  // A worker that raised a fatal error hands it to this thread and parks for
  // good: this thread then takes the error over, as its command would.
  while (!workers.Join(kWorkerJoinStep))
    if (AbendHappened()) OnCommand(CMD_ABEND, 0);
}

void FORMAPP::StopServerThread() {
  SVRSYSTEM* root = ServerSystem;
  // The servers stop once the start-up's workers are done with them.
  JoinWorkers();
  if (serverThread && root) {
    root->controlStopEvent.Post();  // the thread stops the servers and posts 3109
    return;
  }
  m_port->PostCommand(CMD_STOP_DONE, 0);
}

void FORMAPP::EndLoop() {
  SVRSYSTEM* root = ServerSystem;
  if (serverThread) {
    serverThread->WaitForEnd();
    serverThread->Release();
    serverThread = nullptr;
    if (root) root->controlThread = nullptr;
  }
  ready = 0;
  if (root) root->serversActive = 0;
  m_shutdownTimer->Stop();
  if (KITAPP* app = KITAPP::Instance()) app->Quit();
  loopEnded = 1;
}

void FORMAPP::LineMenuText(int line) {
  SVRSYSTEM* root = ServerSystem;
  if (!root || line < 1 || line > 8 || root->lines.lineCount < line) return;
  LINEINTERFACE* record = root->lines.Line(line);
  const int connected = record ? record->connected : 0;
  lineStates[line - 1] = connected;
  SetLineMenuItem(Menu(), line, connected, LinkInterfaces && GetLinkInterface(line) ? 1 : 0);
}

// Command 3222: a line in use is hung up first and comes back here when the hang-up
// is done; the others take their new settings at once.
void FORMAPP::ApplyLineSettings() {
  SVRSYSTEM* root = ServerSystem;
  if (!root) return;
  for (int n = 1; n <= 16; ++n) {
    LINEINTERFACE*& pending = pendingLines[n - 1];
    LINEINTERFACE* line = root->lines.Line(n);
    if (!pending || !line) continue;
    // The line's own menu command again once it takes its settings (or its
    // hang-up is refused): every later change of the line must not apply again.
    const int32_t ownCommand = kLineMenuBase + n;
    if (line->connected) {
      line->menuCommand = int32_t(CMD_APPLY_LINES);
      if (root->lines.ConnectLine(n, 0, 0)) return;
      line->menuCommand = ownCommand;
      continue;  // refused: tried again at the next 3222
    }
    line->menuCommand = ownCommand;
    line->CopySettings(*pending);
    pending->Release();
    pending = nullptr;
  }
  TellEachDefinition([](APPDEFINITION* d) { d->NetworkSettingsChanged(0); }, 1);
  root->configuration.WriteLines(&root->lines);
  // An import that replaced the INI meanwhile is not written over.
  if (root->configuration.CanWrite()) root->configuration.Write();
  TellEachDefinition([](APPDEFINITION* d) { d->NetworkSettingsChanged(1); }, 1);
  const int usableBefore = root->lines.usableLines;
  root->lines.usableLines = root->lines.CountUsableLines();
  // A SpeedBar with a row per line grows or shrinks with the lines.
  if (speedBar && root->configuration.multiLineStatus && root->lines.usableLines != usableBefore &&
      speedBar->WindowHeight() >= 30)
    speedBar->SetWindowHeight(StatusLineHeight(1, root->lines.usableLines));
  // The menu offers the lines configured now.
  BuildMenu();
  PostAppMessage(m_window, EVT_REFRESH_LINES, LPARAM(1));
}
