// The main window: frame, display, placement, tick, command gate, close and logoff,
// and the callbacks of the link layer. The command and event handlers are in
// startup.cpp and appevent.cpp.
#include "shell/formapp.h"

#include "kit/kitinst.h"
#include "shell/views.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "comms/dialer.h"
#include "comms/linkctl.h"
#include "kit/kitbox.h"
#include "kit/kitpanel.h"
#include "kit/shellfun.h"
#include "kit/kittray.h"
#include "platform/abend.h"
#include "platform/spsystem.h"
#include "platform/strtable.h"
#include "platform/strutil.h"
#include "platform/sysserv.h"
#include "platform/trace.h"
#include "server/appdef.h"
#include "server/localreq.h"
#include "server/svropts.h"
#include "server/svrsys.h"

FORMAPP* MainForm = nullptr;
int (*WebRequestsInFlight)() = nullptr;

namespace {

// Strings of this window.
constexpr uint32_t kStrTitle = 1;
constexpr uint32_t kStrAlert = 2;
constexpr uint32_t kStrNotReady = 212;
constexpr uint32_t kStrDllMissing = 738;
constexpr int32_t kStateLibraryMissing = 19;
constexpr uint32_t kBigIcon = 1100;
constexpr uint32_t kSmallIcon = 1101;
constexpr uint32_t kIdleTrayIcon = 1102;
constexpr uint32_t kFirstAnimationIcon = 1111;
constexpr int kMaxAnimationIcons = 10;
constexpr uint32_t kStrAnimationCount = 1000;
constexpr uint32_t kStrBigIconFile = 1001;        // then the small and the tray icon's
constexpr uint32_t kStrFirstAnimationFile = 1004;  // to 1013
constexpr uint32_t kStrHelpFile = 11;
constexpr uint32_t kStrHelpTitle = 3;

// Links the main window has taken a reference on for event 3205.
void ReleaseLink(LINKINTERFACE* link) {
  if (!link) return;
  if (LinkInterfaces) {
    MSEMLOCK lock(LinkInterfaces->Mutex());
    link->Release();
  } else {
    link->Release();
  }
}

// A new connection's row: taken from the pool and filled on the thread that
// opened the connection. Nothing goes to the GUI thread; a view reads the rows
// when it paints.
APPCONNSTATUS* RegisterStatusRow(APPCONNECTION* connection) {
  FORMAPP* form = MainForm;
  if (!form || !connection) return nullptr;
  // A connection reported open again keeps the row it has.
  if (STATUSROW{connection}) return nullptr;
  APPCONNSTATUS* record = form->TakeConnectionStatus();
  record->Attach(connection);  // a row it could not have goes back at once
  return record;
}

}  // namespace

const char* ShellText(uint32_t id) {
  const char* text = FindStringResource(id);
  return text ? text : "";
}

void ShellLog(const char* line) {
  if (!line) return;
  SVRSYSTEM* root = ServerSystem;
  if (root && root->systemLog.IsOpen()) {
    // The shell's lines are few and tell where the program stands: on disk at once.
    root->systemLog.WriteLine(line);
    root->systemLog.Flush();
    return;
  }
  std::fprintf(stderr, "%s: %s\n", ShellText(kStrTitle), line);
}

void ShellReportFailure(const char* line) {
  if (!line) return;
  SVRSYSTEM* root = ServerSystem;
  if (root && root->systemLog.IsOpen()) {
    root->systemLog.WriteLine(line);
    root->systemLog.Flush();
  }
  std::fprintf(stderr, "%s: %s\n", ShellText(kStrTitle), line);
}

int ShellBox(const char* caption, const char* text, unsigned style, int unattendedAnswer) {
  FORMAPP* form = MainForm;
  const int service = ServerSystem && ServerSystem->serviceMode;
  if (service || (!form && KitUnattended())) {
    const int answer = unattendedAnswer ? unattendedAnswer : KitUnattendedAnswer(style);
    std::string line = std::string(caption ? caption : "") + ": " + (text ? text : "") +
                       " (answered " + KitAnswerName(answer) + ")";
    KitLog(line.c_str());
    return answer;
  }
  if (form) {
    if ((style & 0x0F) == MB_YESNO)
      return form->Port()->AskYesNo(caption, text, unattendedAnswer ? unattendedAnswer : IDYES);
    return form->Port()->ShowBox(caption, text, style);
  }
  return KitMessageBox(nullptr, caption, text, style, unattendedAnswer);
}

FORMAPP::FORMAPP(const FORMAPPSETUP& setup, KITPORT* port)
    : m_title(setup.title), m_placement(setup.placement) {
  topmost = setup.topmost;
  showState = setup.showCommand;
  viewCode = setup.viewCode;
  if (ServerSystem) uiLocked = ServerSystem->configuration.startLocked;

  m_window = OSWINDOW::Create([this](HWND, uint32_t message, WPARAM wParam, LPARAM lParam) -> LRESULT {
    switch (message) {
      case WM_COMMAND:
        return OnCommand(uint32_t(wParam & 0xFFFF), lParam);
      case kAppEventMessage:
        return OnAppEvent(uint32_t(wParam & 0xFFFF), lParam);
      case WM_SYSCOMMAND:
        return OnSysCommand(wParam);
      case kTrayMessage:
        OnTrayIcon(lParam);
        return 1;
      case WM_QUERYENDSESSION:
        return 1;  // the program never holds the desktop session up
      case WM_ENDSESSION:
        if (lParam == 0) {
          EndOfSession(int(wParam));
          return 0;
        }
        // A termination signal: stop the way a stop from outside does, saving
        // everything without a question.
        quietStop = 1;
        if (wParam && lParam) {
          char line[128];
          std::snprintf(line, sizeof line, "Signal %ld: stopping.", long(lParam));
          ShellLog(line);
        }
        return OnCommand(CMD_SHUTDOWN, -1);
      default:
        return 0;
    }
  });
  KitAttachWindow(m_window);
  m_frame = std::make_unique<KITFRAME>(m_window, m_title.c_str());
  if (port) {
    m_port = port;
  } else {
    m_ownPort = std::make_unique<KITWINDOWPORT>(m_window);
    m_port = m_ownPort.get();
  }

  // The platform posts its private event and every subsystem reaches this window.
  if (SpBlock.control) {
    SpBlock.control->privateMessage = kAppEventMessage;
    SpBlock.control->module.mainWindow = m_window;
  }
  if (ServerSystem) ServerSystem->mainWindow = reinterpret_cast<uintptr_t>(m_window);

  m_tick = std::make_unique<KITTIMER>([this] { OnTick(); });
  m_tick->Start(kTickPeriod);
  m_shutdownTimer = std::make_unique<KITTIMER>([this] { OnStopTimeout(); });
  appMenu = std::make_unique<APPMENU>([this](const char* text) {
    if (!StatusLine()) return 0;
    SetStatusText(text, 0, 0);
    helpShown = 1;
    return 1;
  });
  BuildMenu();
  // The program's icons: the idle ones, and one per step of the busy animation
  // (string 1000 gives the count).
  // With "Test Icon Files" they come from the icon files the strings name (a file
  // that cannot be read keeps the built-in picture).
  const int fromFiles = ServerSystem && ServerSystem->configuration.testIconFiles;
  auto icon = [fromFiles](uint32_t id, uint32_t fileString, int size) {
    return fromFiles ? std::make_unique<KITICON>(ShellText(fileString), id, size)
                     : std::make_unique<KITICON>(id, size);
  };
  bigIcon = icon(kBigIcon, kStrBigIconFile, 32);
  smallIcon = icon(kSmallIcon, kStrBigIconFile + 1, 16);
  trayIcon = icon(kIdleTrayIcon, kStrBigIconFile + 2, 16);
  const int steps = std::clamp(std::atoi(ShellText(kStrAnimationCount)), 0, kMaxAnimationIcons);
  for (int i = 0; i < steps; ++i)
    animationIcons.push_back(icon(kFirstAnimationIcon + uint32_t(i), kStrFirstAnimationFile + uint32_t(i), 16));
  // The tool bar is as wide as its first picture.
  toolbarWidth = KITBITMAP(kToolbarBitmap).Width();
  m_frame->SetIcons(bigIcon.get(), smallIcon.get());
  if (ServerSystem && ServerSystem->configuration.useIconTray) {
    APPTRAY::HOOKS hooks;
    hooks.gate = [this](uint32_t command, int fromTray) { return CommandGate(command, fromTray, 0); };
    hooks.applyShowState = [this](int state) {
      showState = state;
      ApplyShowState();
    };
    hooks.hiddenOrMinimised = [this] { return IsHiddenOrMinimized(); };
    hooks.closeDialingControl = [] {};
    hooks.speedBarExists = [this] { return speedBar ? 1 : 0; };
    tray = std::make_unique<APPTRAY>(m_window, std::move(hooks));
    tray->SetIcon(trayIcon.get());
    m_frame->onMinimise = [this] { OnSysCommand(SC_MINIMIZE); };
  }

  m_frame->onQueryClose = [this] { return QueryClose(); };
  // The help file belongs to the window: F1 opens it at the window's own topic.
  m_frame->onHelp = [this] { ShowHelp(kHelpDefault); };
  m_frame->onActivate = [this] { OnFocus(); };
  MainForm = this;
  SetLineStatusCallback(&LinkStatusCallback);
  DialCredentialsCallback = &ShellDialCredentials;
  RegisterConnectionStatus = &RegisterStatusRow;
}

FORMAPP::~FORMAPP() {
  if (SpBlock.control && SpBlock.control->traceTable.IsEnabled()) {
    if (exitReason) WriteTraceLog(&SpBlock.control->traceTable, "TRACE.LOG");
    SpBlock.control->traceTable.Disable();
  }
  RegisterConnectionStatus = nullptr;
  DialCredentialsCallback = nullptr;
  // The view goes before the records it reads.
  m_frame->SetViewPanels(nullptr, nullptr);
  viewPane = nullptr;
  view.reset();
  background.reset();
  // The tool bar's tips post their last event while the window still exists.
  m_frame->SetToolbarPanel(nullptr);
  toolbar.reset();
  for (LINEINTERFACE*& pending : pendingLines) {
    if (pending) pending->Release();
    pending = nullptr;
  }
  SetLineStatusCallback(nullptr);
  MainForm = nullptr;
  m_tick->Stop();
  m_shutdownTimer->Stop();
  if (SpBlock.control && SpBlock.control->module.mainWindow == m_window)
    SpBlock.control->module.mainWindow = nullptr;
  if (ServerSystem && ServerSystem->mainWindow == reinterpret_cast<uintptr_t>(m_window))
    ServerSystem->mainWindow = 0;
  tray.reset();
  toolbar.reset();
  speedBar.reset();
  m_frame->SetStatusPanel(nullptr);
  frameLine.reset();
  m_frame->SetIcons(nullptr, nullptr);
  m_frame->SetMenu(nullptr);
  m_frame.reset();
  appMenu.reset();
  KitDetachWindow(m_window);
  OSWINDOW::Destroy(m_window);
}

// ---- display --------------------------------------------------------------------

void FORMAPP::OpenDisplay() {
  SVRSYSTEM* root = ServerSystem;
  if (tray && (showState == 2 || showState == 6 || showState == 7)) showState = tray->Add();
  const int detachable = root && root->configuration.detachableStatusLine;
  if (!detachable) PlaceStatusLine(1, nullptr, 0);
  const int32_t* saved = root ? root->configuration.statusLineWindow : nullptr;
  if (saved && saved[2] > 0 && saved[3] > 0) {
    // A saved place off the screen's top or left gives the default place.
    const KITRECT place{saved[0], saved[1], saved[2], saved[3]};
    PlaceStatusLine(0, saved[0] < 0 || saved[1] < 0 ? nullptr : &place, saved[4]);
  } else if (detachable) {
    PlaceStatusLine(1, nullptr, 0);
  }
  if (!StatusLine()) Abend("STG101");

  const int32_t first = (viewCode == kViewMessages || viewCode == kViewActivity) ? viewCode : kViewMessages;
  if (!SelectView(first)) ShowBackground();
  PlaceWindow();
  ApplyShowState();
}

STATUSLINE* FORMAPP::StatusLine() const {
  SVRSYSTEM* root = ServerSystem;
  const int detachable = root && root->configuration.detachableStatusLine;
  if (detachable && speedBar) return speedBar->Line();
  return frameLine ? frameLine.get() : speedBar ? speedBar->Line() : nullptr;
}

STATUSLINE* FORMAPP::SpeedBarLine() const { return speedBar ? speedBar->Line() : frameLine.get(); }

int FORMAPP::PlaceStatusLine(int attached, const KITRECT* frameRect, int onTop) {
  SVRSYSTEM* root = ServerSystem;
  const int detachable = root && root->configuration.detachableStatusLine;
  if ((!attached || detachable) && speedBar) speedBar.reset();
  if ((attached || detachable) && frameLine) {
    m_frame->SetStatusPanel(nullptr);
    frameLine.reset();
  }
  if (attached) {
    frameLine = std::make_unique<STATUSLINE>(this, 0, 0);
    m_frame->SetStatusPanel(&frameLine->Panel());
  } else {
    KITRECT place;
    if (frameRect) {
      place = *frameRect;
    } else {
      // Half the main window wide, at the bottom right of the desk, off the task bar.
      const KITRECT work = KITAPP::Instance() ? KITAPP::Instance()->WorkArea() : KITRECT{0, 0, 1024, 768};
      place.width = std::max(1, m_frame->WindowRect().width / 2);
      place.height = StatusLineHeight(root && root->configuration.multiLineStatus,
                                      root ? root->lines.usableLines : 0);
      place.left = work.left + work.width - place.width;
      place.top = work.top + work.height - place.height;
      KeepClearOfTaskbar(&place.left, &place.top, place.width, place.height);
    }
    speedBar = std::make_unique<STATUSWINDOW>(this, place, 0, onTop);
  }
  const int fresh = speedBar && speedBar->Line()->Text().empty();
  // Only one line shows the rates and the gateway's state: the SpeedBar's when there
  // are two; the frame's line then shows texts only.
  if (frameLine && speedBar) {
    frameLine->ratesFlag = frameLine->stateTexts = 0;
    speedBar->Line()->ratesFlag = speedBar->Line()->stateTexts = 1;
    if (!frameLine->Pinned()) frameLine->SetText("", 0, 0);
  } else if (STATUSLINE* line = SpeedBarLine()) {
    line->ratesFlag = line->stateTexts = 1;
  }
  // A new SpeedBar starts with the gateway's state.
  if (fresh) speedBar->Line()->SetText("", 0, 0);
  statusLinePlaced = StatusLine() != nullptr;
  CheckMenuItem(1237, speedBar ? 1 : 0);
  return attached ? frameLine != nullptr : speedBar != nullptr;
}

void FORMAPP::HideSpeedBar() {
  if (!speedBar) return;
  SVRSYSTEM* root = ServerSystem;
  if (root && root->configuration.detachableStatusLine) {
    PlaceStatusLine(1, nullptr, 0);
    return;
  }
  speedBar.reset();
  if (frameLine) {
    frameLine->ratesFlag = frameLine->stateTexts = 1;
    frameLine->SetText("", 0, 0);
  }
  CheckMenuItem(1237, 0);
}

void FORMAPP::EnsureToolbar() {
  if (toolbar || toolbarWidth <= 0) return;
  toolbar = std::make_unique<TOOLBARPANE>(this, kToolbarBitmap, kToolbarButtons, kToolbarCommand);
  m_frame->SetToolbarPanel(&toolbar->Panel());
  toolbar->LoadButtons(kToolbarHelp);
}

void FORMAPP::CloseView() {
  if (view) {
    view->SetRowsLive(0);
    view->Show(0);
    STATUSPANE* closing = view.get();
    const int32_t code = view->Code();
    TellEachDefinition([closing, code](APPDEFINITION* d) { d->ViewClosing(closing, code); });
  }
  m_frame->SetViewPanels(nullptr, nullptr);
  viewPane = nullptr;
  view.reset();
  background.reset();
}

int FORMAPP::SelectView(int32_t code) {
  SVRSYSTEM* root = ServerSystem;
  CloseView();
  EnsureToolbar();
  if (code == kViewLines && !(root && root->serversStarted)) code = kViewMessages;
  if (code == kViewMail && !ready) code = kViewMessages;
  view = MakeView(this, code);
  if (!view) return 0;
  view->Build(1);
  m_frame->SetViewPanels(view->HeadPanel(), view->DataPanel());
  viewPane = view.get();
  shownView = code;
  backgroundShown = 0;
  activityDisplay = 1;
  STATUSPANE* opened = view.get();
  TellEachDefinition([opened, code](APPDEFINITION* d) { d->ViewOpened(opened, code); });
  view->SetRowsLive(1);
  CheckMenuItem(1260, 0);
  static constexpr struct {
    uint32_t id;
    int32_t code;
  } kViewItems[] = {{1269, kViewMessages}, {1261, kViewActivity}, {1263, kViewMail}, {1265, kViewUsers},
                    {1267, kViewLines}};
  for (const auto& item : kViewItems) CheckMenuItem(item.id, item.code == code);
  OnFocus();
  return 1;
}

void FORMAPP::ShowBackground() {
  CloseView();
  background = std::make_unique<BMPSHOWPANE>(this);
  m_frame->SetViewPanels(nullptr, &background->Panel());
  shownView = 0;
  backgroundShown = 1;
  activityDisplay = 0;
  CheckMenuItem(1260, 1);
  for (uint32_t id : {1261u, 1263u, 1265u, 1267u, 1269u}) CheckMenuItem(id, 0);
  OnFocus();
}

void FORMAPP::ApplyShowState() { m_frame->Show(showState); }

void FORMAPP::PlaceWindow() {
  const KITRECT window = m_frame->WindowRect();
  const KITRECT client = m_frame->ClientRect();
  const int frameWidth = m_placement.width + (window.width - client.width);
  const int frameHeight = m_placement.height + (window.height - client.height);
  const KITRECT screen = KITAPP::Instance() ? KITAPP::Instance()->ScreenRect() : KITRECT{0, 0, 1024, 768};
  KITRECT place{m_placement.left, m_placement.top, frameWidth, frameHeight};
  if (place.left == 0) place.left = screen.width / 2 - frameWidth / 2;
  if (place.top == 0) place.top = screen.height / 2 - frameHeight / 2;
  m_frame->Move(place);
  if (topmost) m_frame->SetTopmost(1);
}

void FORMAPP::SaveGeometry() {
  SVRSYSTEM* root = ServerSystem;
  if (!root) return;
  SVRCFG& c = root->configuration;
  const KITRECT r = m_frame->LastWindowRect();
  c.startupWindow[0] = r.left;
  c.startupWindow[1] = r.top;
  c.startupWindow[2] = r.width;
  c.startupWindow[3] = r.height;
  c.startupWindow[4] = topmost;
  c.startupView = shownView;
  for (int32_t& v : c.statusLineWindow) v = 0;
  if (speedBar) {
    const KITRECT bar = speedBar->WindowRect();
    c.statusLineWindow[0] = bar.left;
    c.statusLineWindow[1] = bar.top;
    c.statusLineWindow[2] = bar.width;
    c.statusLineWindow[3] = bar.height;
    c.statusLineWindow[4] = speedBar->keepOnTop;
  }
}

void FORMAPP::OnFocus() {
  // The keyboard goes to the view's data pane (the rows, or the Message Center's text).
  if (KITPANEL* data = viewPane ? viewPane->DataPanel() : background ? &background->Panel() : nullptr)
    data->TakeFocus();
}

int FORMAPP::IsHiddenOrMinimized() const { return m_frame->IsHiddenOrMinimised(); }

void FORMAPP::SetStatusText(const char* text, int timed, int clearOnExpiry) {
  if (STATUSLINE* line = StatusLine()) line->SetText(text, timed, clearOnExpiry);
}

void FORMAPP::SetSpeedBarText(const char* text) {
  // The gateway's state replaces whatever the line shows.
  if (STATUSLINE* line = SpeedBarLine()) line->SetText(text, text && *text, 0);
}

void FORMAPP::ClearHelpText() {
  if (!helpShown && !tipShown) return;
  helpShown = 0;
  tipShown = 0;
  tipId = 0;
  appMenu->ClearHelpShown();
  SetStatusText("", 0, 0);
}

void FORMAPP::Refresh() { SetViewMessage(nullptr, 0); }

void FORMAPP::SetViewMessage(const char* text, int acknowledge) {
  if (viewPane) viewPane->SetMessage(text, acknowledge);
}

void FORMAPP::ShowHelp(uint32_t context) {
  // The help file lives beside the configuration; the desktop's viewer opens it
  // (the topic number has no meaning to that viewer).
  SVRSYSTEM* root = ServerSystem;
  std::string path = ShellText(kStrHelpFile);
  if (root && root->configDirectory[0]) path = std::string(root->configDirectory) + "/" + path;
  if (FileExists(path.c_str())) {
    OpenInEditor(path.c_str());
    return;
  }
  char text[512];
  std::snprintf(text, sizeof text, "Help topic %u: the help file %s is not installed.",
                unsigned(context ? context : kHelpDefault), path.c_str());
  ShellBox(ShellText(kStrHelpTitle), text, MB_OK | MB_ICONINFORMATION);
}

// ---- the gate -----------------------------------------------------------------------

int FORMAPP::CommandGate(uint32_t, int, int needsReady) {
  SVRSYSTEM* root = ServerSystem;
  if (!root || !root->serversStarted) return 1;
  ClearHelpText();
  if (needsReady && !ready) {
    char text[256];
    std::snprintf(text, sizeof text, ShellText(kStrNotReady), ShellText(kStrTitle));
    ShellBox(ShellText(kStrTitle), text, MB_OK | MB_ICONWARNING);
    return 0;
  }
  if (!uiLocked) return 1;
  // The administrator login prompt belongs to the dialogs; until it exists a locked
  // window refuses (nobody can type the password into a plain box).
  if (!askAdminPassword) return 0;
  std::string entered;
  if (!askAdminPassword(&entered)) return 0;
  if (entered != root->options.admin.password.Text()) return 0;
  uiLocked = 0;
  CheckMenuItem(1235, 0);
  return 1;
}

// ---- close, logoff, tick --------------------------------------------------------------

int FORMAPP::QueryClose() {
  SVRSYSTEM* root = ServerSystem;
  if (!root || !root->shutdownInProgress) {
    m_port->PostCommand(CMD_SHUTDOWN, -1);
    return 1;
  }
  return ready;
}

int FORMAPP::OnEndSession(int ending) {
  SVRSYSTEM* root = ServerSystem;
  if (!ending || !root) return 0;
  root->lines.offline = 1;
  if (SpBlock.control) SpBlock.control->shuttingDown = 1;
  if (!root->configuration.replaced) SaveAll();
  // The services save their data now, unless web requests are still filling the
  // cache: then the stop that follows saves it once they are done (at most
  // kRequestsDoneTimeout later).
  if (!RequestsInFlight()) TellEachDefinition([](APPDEFINITION* d) { d->SaveData(0, nullptr, 0, 0); });
  if (requestFileLoaded && !requestFileSaved) {
    SaveLocalRequests(kRequestFile);
    requestFileSaved = 1;
  }
  root->configuration.Close();
  root->options.users.Close(0);
  root->systemLog.Close();
  return 0;
}

void FORMAPP::EndOfSession(int ending) {
  OnEndSession(ending);
  if (!ending || !ServerSystem) return;
  // The configuration, the users and the log are closed now: the stop that follows
  // must not write over them.
  sessionEnded = 1;
  quietStop = 1;
  m_port->PostCommand(CMD_SHUTDOWN, -1);
}

void FORMAPP::StopWithoutDisplay() {
  ShellLog("The display went away: stopping.");
  quietStop = 1;
  OnCommand(CMD_SHUTDOWN, -1);
}

void FORMAPP::SaveAll() {
  SVRSYSTEM* root = ServerSystem;
  if (!root) return;
  root->options.users.SaveUsers(1);
  SaveGeometry();
  root->configuration.WriteDisplaySettings();
  root->configuration.Write();
}

void FORMAPP::OnTick() {
  SVRSYSTEM* root = ServerSystem;
  if (root && root->shutdownInProgress) {
    if (waitingForRequests && (!RequestsInFlight() || m_port->NowMs() >= requestsDoneBy)) SaveAtStop();
    if (waitingForIdle && !root->IsBusy(0, 1)) {
      waitingForIdle = 0;
      m_port->PostCommand(CMD_IDLE, 0);
    }
    return;
  }
  if (SpBlock.control) SpBlock.control->timers.RunDueTimers();
  speedBarMovePending = 0;

  if (pendingHelp && ++helpCount >= kSlowWorkTicks) {
    PostAppMessage(m_window, EVT_HELP_TEXT, LPARAM(pendingHelp));
    pendingHelp = 0;
    helpCount = 0;
  }

  AnimateIcons();

  if (++tickCount % kSlowWorkTicks != 0) return;
  ClearHelpTextAwayFromTheWindow();
  if (root) {
    const int32_t logins = root->manager.activeUsers;
    if (logins != lastLoginCount) {
      lastLoginCount = logins;
      Refresh();
    }
  }
  PostAppMessage(m_window, EVT_REFRESH_LINES, LPARAM(0));
}

// A help text stays while the pointer is on the window (or, for a delayed tip, on
// the place it belongs to); a pointer that left clears it. Not while a menu is open:
// its help follows the highlighted item.
void FORMAPP::ClearHelpTextAwayFromTheWindow() {
  STATUSLINE* line = StatusLine();
  if (!line || menuOpen || line->Pinned() || (!helpShown && !tipShown)) return;
  int x = 0, y = 0;
  m_port->CursorPosition(&x, &y);
  auto inside = [x, y](const KITRECT& r) {
    return x >= r.left && y >= r.top && int64_t(x) < int64_t(r.left) + r.width &&
           int64_t(y) < int64_t(r.top) + r.height;
  };
  const int tipPlace = (pendingHelp || tipShown) && helpRect.width > 0 && helpRect.height > 0;
  if (!inside(m_frame->WindowRect()) || (tipPlace && !inside(helpRect))) ClearHelpText();
}

// While requests run (or with "Test Icon Files") the icons step through the
// animation; once activity stops the idle icons come back once.
void FORMAPP::AnimateIcons() {
  SVRSYSTEM* root = ServerSystem;
  const int busy = root && (root->configuration.testIconFiles || root->IsBusy(0, 0));
  if (busy && !animationIcons.empty()) {
    const KITICON* icon = animationIcons[size_t(animationStep)].get();
    animationStep = (animationStep + 1) % int(animationIcons.size());
    m_frame->SetIcons(icon, icon);
    if (tray) tray->SetIcon(icon);
    animating = 1;
  } else if (animating) {
    animating = 0;
    m_frame->SetIcons(bigIcon.get(), smallIcon.get());
    if (tray) tray->SetIcon(trayIcon.get());
  }
}

void FORMAPP::OnStopTimeout() {
  m_shutdownTimer->Stop();
  if (ServerSystem) ServerSystem->StopServers(1);
}

// ---- menus and tray -----------------------------------------------------------------

void FORMAPP::BuildMenu() {
  SVRSYSTEM* root = ServerSystem;
  if (!root) return;
  APPMENUCHECKS checks;
  checks.trace = SpBlock.control ? &SpBlock.control->traceTable : nullptr;
  checks.topmost = topmost;
  checks.locked = uiLocked;
  checks.offline = root->lines.offline;
  appMenu->Build(m_frame.get(), root->configuration, root->lines.ConfiguredLineCount(), checks);
  CheckMenuItem(1237, speedBar ? 1 : 0);
  CheckMenuItem(1208, root->options.cache.splitEnabled);
  CheckMenuItem(1315, root->lines.statisticsFile != nullptr);
  // The display shown keeps its mark in a menu built again.
  CheckMenuItem(1260, backgroundShown && !viewPane);
  static constexpr struct {
    uint32_t id;
    int32_t code;
  } kViewItems[] = {{1269, kViewMessages}, {1261, kViewActivity}, {1263, kViewMail}, {1265, kViewUsers},
                    {1267, kViewLines}};
  for (const auto& item : kViewItems) CheckMenuItem(item.id, viewPane && shownView == item.code);
}

void FORMAPP::OnMenuSelect(uint32_t item, KITMENU* popup) {
  appMenu->OnMenuSelect(item, popup);
  menuOpen = appMenu->MenuOpen();
}

int FORMAPP::OnSysCommand(WPARAM command) { return tray ? tray->OnSysCommand(command) : 0; }

void FORMAPP::OnTrayIcon(LPARAM mouse) {
  if (tray) tray->OnTrayIcon(mouse);
}

void FORMAPP::ShowTrayMenu() {
  if (tray) tray->ShowTrayMenu();
}

void FORMAPP::CheckMenuItem(uint32_t commandId, int on) { appMenu->CheckMenuItem(commandId, on); }

// ---- link layer --------------------------------------------------------------------

void FORMAPP::ShowLinkStatus(LINKINTERFACE* link) {
  SVRSYSTEM* root = ServerSystem;
  if (!link || !root) return;
  char text[sizeof(LINEINTERFACE::progressText)] = {};
  FormatLineStatus(link, text, sizeof text, 1);
  if (LINEINTERFACE* line = root->lines.Line(link->lineNumber))
    CopyText(line->progressText, text, sizeof line->progressText);
  SetStatusText(text);
  ShellLog(text);
  if (link->stateCode == kStateLibraryMissing)
    ShellBox(ShellText(kStrAlert), ShellText(kStrDllMissing), MB_OK | MB_ICONWARNING);
}

APPCONNSTATUS* FORMAPP::TakeConnectionStatus() { return statusRecords.Take(); }

void LinkStatusCallback(LINKINTERFACE* link, const char* text) {
  SVRSYSTEM* root = ServerSystem;
  if (!link || !root || !root->lines.started) return;
  link->postedMark = 0;
  // A network line (not dialled here) is brought up and taken down by its own
  // handlers at once; a lent line's are the services' (the lending client).
  if (!link->dialUp && (link->stateCode == LINE_CONFIGURED || link->stateCode == LINE_DISCONNECTING)) {
    const int up = link->stateCode == LINE_CONFIGURED;
    if (link->satellite) {
      TellEachDefinition([link, up](APPDEFINITION* d) {
        if (up)
          d->LineConnectRequested(link);
        else
          d->LineHangupRequested(link);
      });
    } else if (up && link->lineNumber && !link->freed) {
      link->Connect(1);
    } else if (!up && !link->freed) {
      link->Disconnect(1, 1);
    }
    return;
  }
  link->SetStatusText(text ? text : "");
  FORMAPP* form = MainForm;
  if (!form) return;
  // The change goes to the window: a later poll of the line that finds the
  // same state tells nobody again (one that could not be posted stays marked).
  link->changeMark = 0;
  {
    if (LinkInterfaces) {
      MSEMLOCK lock(LinkInterfaces->Mutex());
      link->AddRef();
    } else {
      link->AddRef();
    }
  }
  link->postedMark = 1;
  if (!PostLineStateEvent(form->Window(), link)) {
    link->postedMark = 0;
    link->changeMark = 1;
    ReleaseLink(link);
  }
}

int ShellDialCredentials(LINKINTERFACE* line, char* userName, char* password, char* domain,
                         int32_t* savePassword) {
  SVRSYSTEM* root = ServerSystem;
  // During the shutdown the GUI thread may be waiting for the threads: nobody asks.
  if (!MainForm || !line || (root && root->shutdownInProgress)) return 0;
  int answer = 0;
  KitCallOnGuiThread([&] {
    FORMAPP* form = MainForm;
    if (form && form->askDialCredentials) {
      answer = form->askDialCredentials(line, userName, password, domain, savePassword) ? 1 : 0;
      return;
    }
    const std::string text = std::string(line->name) + " needs a user name and password to dial.";
    ShellLog(text.c_str());
  });
  return answer;
}

// Exposed for the event handler.
void ShellReleaseLink(LINKINTERFACE* link) { ReleaseLink(link); }
