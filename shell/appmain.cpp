// The main routine and the fatal-error hooks the shell installs.
#include "shell/appmain.h"

#include <signal.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "comms/reqmon.h"
#include "comms/tcpctl.h"
#include "kit/kitbox.h"
#include "kit/shellfun.h"
#include "platform/abend.h"
#include "platform/restart.h"
#include "platform/spsystem.h"
#include "platform/strtable.h"
#include "platform/strutil.h"
#include "platform/sysserv.h"
#include "server/appuser.h"
#include "server/svrcfg.h"
#include "server/svrsys.h"
#include "shell/formapp.h"
#include "shell/shelldlg.h"
#include "shell/shellmod.h"
#include "shell/views.h"

const KEYWORDREC AppKeywords[] = {
    {"INSTALLSETUP", 7, 1, KW_INSTALLSETUP, 0, 0},
    {"MINIMIZED", 5, 1, KW_MINIMIZED, 0, 0},
    {"SERVICE", 4, 1, KW_SERVICE, 0, 0},
    {"SUPPORT", 4, 1, KW_SUPPORT, 0, 0},
    {"DEBUG", 4, 1, KW_DEBUG, 0, 0},
    {"", 0, 0, 0, 0, 0},
};

namespace {

constexpr uint32_t kStrProductTitle = 16;
constexpr uint32_t kStrSystem = 7;
constexpr uint32_t kStrVersionWord = 34;
constexpr uint32_t kStrVersion = 35;
constexpr uint32_t kStrInvalidValue = 100;
constexpr uint32_t kStrIniUnreadable = 131;
constexpr int kDefaultWidth = 345;
constexpr int kDefaultHeight = 143;
constexpr int kShowMinimised = 2;
constexpr uint32_t kStrAlert = 2;
constexpr uint32_t kAbendAlertTemplate = 1013;

// Every failed start says why on standard error, and in the system log when it is open.
void StartFailure(const char* reason, const char* detail = nullptr) {
  std::string line = reason ? reason : "";
  if (detail) line += detail;
  ShellReportFailure(line.c_str());
}

void OpenLogForFailure() {
  SVRSYSTEM* root = ServerSystem;
  if (root && !root->systemLog.IsOpen()) root->OpenSystemLog(root->configDirectory, 0, 1);
}

// --- fatal-error hooks ---------------------------------------------------------------

SHELLDISPLAYLOCK* ShellDisplayLock = nullptr;

// A worker about to park gives back the display lock, so the GUI thread can still
// reach the hand-over.
void ParkLeavesDisplayLock(const char*, uintptr_t) {
  if (ShellDisplayLock) ShellDisplayLock->LeaveHeld();
}

void AbendClosesUsers(const char*, uintptr_t) {
  // The store is consistent once the servers were stopped: keep what was counted.
  if (ServerSystem) ServerSystem->options.users.Close(0);
}

int AbendRestartQuery(ABENDRESTART* restart) {
  SVRSYSTEM* root = ServerSystem;
  FORMAPP* form = MainForm;
  if (!root || !restart) return 0;
  const SVRCFG& c = root->configuration;
  restart->autoRestart = c.autoRestart;
  restart->readyTime = form ? form->readyTime : 0;
  restart->minimised = form ? (form->showState == 0 || form->showState == kShowMinimised ||
                               form->showState == 6 || form->showState == 7)
                            : 0;
  CopyText(restart->directory, root->configDirectory, sizeof restart->directory);
  if (form) {
    const KITRECT r = form->Frame()->LastWindowRect();
    restart->info.window[0] = r.left;
    restart->info.window[1] = r.top;
    restart->info.window[2] = r.width;
    restart->info.window[3] = r.height;
    restart->info.window[4] = form->topmost;
    restart->info.viewCode = uint32_t(form->shownView);
  }
  restart->info.statusDisplay = c.statusDisplay;
  restart->info.samplingInterval = root->lines.samplingInterval;
  return 1;
}

// The message of the fatal error reaches the file before the process ends.
void AbendClosesLog(const char*, uintptr_t) {
  if (ServerSystem) ServerSystem->systemLog.Close();
}

void KitLineToSystemLog(const char* line) { ShellLog(line); }

// A log whose file fails says so on the window's status line (and, through it, in
// the log again once it can be written). Under the log's lock: the text is posted.
void LogFailureToWindow(const char* line) {
  void* window = ServerSystem ? reinterpret_cast<void*>(ServerSystem->mainWindow) : nullptr;
  if (!window || !line) return;
  char* copy = new char[std::strlen(line) + 1];
  std::strcpy(copy, line);
  if (!PostAppMessage(window, EVT_STATUS_TEXT, copy)) delete[] copy;
}

void InstallAbendHooks() {
  AddAbendParkStep(&ParkLeavesDisplayLock);
  AddAbendStep(ABEND_THREADS_RESUMED, &AbendSupportAlert);
  AddAbendStep(ABEND_THREADS_RESUMED, &AbendClosesUsers);
  AddAbendStep(ABEND_THREADS_RESUMED, &AbendClosesLog);
  SetAbendRestartQuery(&AbendRestartQuery);
  SetAbendHandOver(1);
}

void RemoveAbendHooks() {
  SetAbendHandOver(0);
  SetAbendRestartQuery(nullptr);
  RemoveAbendStep(ABEND_THREADS_RESUMED, &AbendClosesLog);
  RemoveAbendStep(ABEND_THREADS_RESUMED, &AbendClosesUsers);
  RemoveAbendStep(ABEND_THREADS_RESUMED, &AbendSupportAlert);
  RemoveAbendParkStep(&ParkLeavesDisplayLock);
}

std::string ProgramPath() {
  char path[PATH_MAX] = {};
  const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  return n > 0 ? std::string(path, size_t(n)) : std::string();
}


}  // namespace

void AbendSupportAlert(const char* code, uintptr_t data) {
  SVRSYSTEM* root = ServerSystem;
  if (!root || !root->configuration.technicalSupport) return;
  // A fault is handled inside its signal handler, where no window may be touched:
  // its message is in the system log and on standard error.
  KITAPP* app = KITAPP::Instance();
  if (!code || std::strcmp(code, "EXE001") == 0 || !app || !app->OnGuiThread()) return;
  if (MainForm) {
    ShellDialog(DLG_ALERT, kAbendAlertTemplate, code);
    return;
  }
  char message[512];
  FormatAbendMessage(message, sizeof message, code, data);
  ShellBox(ShellText(kStrAlert), message, MB_OK | MB_ICONWARNING);
}

void ReadCommandLine(int argc, char** argv, APPCOMMANDLINE* flags) {
  for (int i = 0; i < argc && argv && argv[i]; ++i) {
    const char* cursor = argv[i];
    char word[64];
    for (int guard = 0; guard < 256 && ScanWord(&cursor, word, sizeof word, 1, 1) >= 0; ++guard) {
      const KEYWORDREC* row = FindKeyword(AppKeywords, word, 1, 1);
      switch (row && row->live ? row->value : 0) {
        case KW_INSTALLSETUP: flags->setupMode = 1; break;
        case KW_MINIMIZED: flags->showCommand = kShowMinimised; break;
        case KW_SERVICE: flags->serviceMode = 1; break;
        case KW_SUPPORT: flags->support = 1; break;
        case KW_DEBUG: flags->debug = 1; break;
        default: break;
      }
    }
  }
}

int FindConfigDirectory(TEXTSPAN out, const char* candidate) {
  if (!out.text || out.length <= 0) return -1;
  out.text[0] = '\0';
  char start[SVRSYSTEM::kPathSize] = {};
  CurrentDirectory(nullptr, TEXTSPAN(start, sizeof start), 0);
  auto accept = [&](const char* directory) {
    if (!directory || !*directory || ChangeDirectory(directory) != 0) return 0;
    if (!FileExists(kProgramIni)) {
      // A directory without the program INI is not taken: back to where we were.
      if (start[0]) ChangeDirectory(start);
      return 0;
    }
    CopyText(out.text, directory, out.length);
    return 1;
  };
  if (!accept(candidate)) {
    const char* env = std::getenv("WENDRAKE");
    if (!accept(env)) accept("/WENDRAKE/CONFIG");
  }
  return out.text[0] ? 0 : -1;
}

void ApplyCommSettings(const SVRCFG& c) {
  COMMSETTINGS& s = CommSettings;
  s.alternateDialer = c.useAlternateDialer;
  s.asyncDns = c.asynchronousDns;
  s.asyncSelect = c.asynchronousSelect;
  s.keepAlive = c.useKeepAlive;
  s.localLoop = c.useLocalLoop;
  s.dynamicRoutingUpdate = c.dynamicRoutingUpdate;
  s.phonebookRoutingUpdate = c.phonebookRoutingUpdate;
  s.multipleDefaultRoutes = c.multipleDefaultRoutes;
  s.maximumDefaultRoutes = c.maximumDefaultRoutes;
  s.fixedRoutingMetric = c.fixedRoutingMetric;
  s.blockOnShutdown = c.blockOnShutdown;
  s.lineUtilizationFactor = c.lineUtilizationFactor;
  s.localHostRouting = c.localHostRouting;
  s.SetLocalSubnetMask(c.localSubnetMask);
  s.dialingLimit = c.dialingLimit;
  s.localNetworking = c.useLocalNetworking;
  s.defaultLocalNetworkSpeed = c.defaultLocalNetworkSpeed;
  s.proxyNetworking = c.useProxyNetworking;
}

int SavedPlacementFits(const int32_t w[4], int screenWidth, int screenHeight) {
  // In 64 bits: the values come from the INI and may be anything.
  return w[0] >= 0 && w[1] >= 0 && w[2] >= 1 && w[3] >= 1 && int64_t(w[0]) + w[2] < screenWidth &&
         int64_t(w[1]) + w[3] < screenHeight;
}

void AppMain(KITAPP* app) {
  app->SetExitCode(1);  // every path that does not end cleanly reports a failure
  // A file that reaches the largest size allowed fails its write (EFBIG) and the
  // log mends it; the signal would end the gateway instead.
  signal(SIGXFSZ, SIG_IGN);
  APPCOMMANDLINE flags;
  flags.showCommand = app->ShowCommand() == KITAPP::kShowDefault ? 1 : app->ShowCommand();
  if (SpBlock.control) SpBlock.control->module.instance = app;
  InstallTopLevelExceptionFilter();

  auto* root = new SVRSYSTEM;
  root->AddRef();
  ServerSystem = root;
  ShellDisplayLock = new SHELLDISPLAYLOCK;
  DisplayLock = ShellDisplayLock;
  DataConnectionHook = &DataConnectionCallback;
  UserChangeHook = &UserRowHook;

  const std::string program = ProgramPath();
  CopyText(root->programPath, program.c_str(), sizeof root->programPath);
  std::string programDirectory;
  const size_t slash = program.rfind('/');
  if (slash != std::string::npos) programDirectory = slash == 0 ? "/" : program.substr(0, slash);

  if (FindConfigDirectory(TEXTSPAN(root->configDirectory, sizeof root->configDirectory),
                          programDirectory.c_str()) != 0) {
    StartFailure("No configuration directory: none of the program's directory, $WENDRAKE "
                 "and /WENDRAKE/CONFIG holds ",
                 kProgramIni);
    Abend("INI100");
  }
  if (SpBlock.control)
    CopyText(SpBlock.control->configDirectory, root->configDirectory, sizeof SpBlock.control->configDirectory);

  ReadCommandLine(app->ArgumentCount(), app->Arguments(), &flags);
  root->setupMode = flags.setupMode;
  root->serviceMode = flags.serviceMode;
  if (flags.serviceMode) KitSetUnattended(1);

  const std::string suffix = std::string(ShellText(kStrVersionWord)) + ShellText(kStrVersion) + " " +
                             ShellText(kStrSystem);
  root->systemLog.SetDescription(ShellText(kStrProductTitle), suffix.c_str());

  SVRCFG& c = root->configuration;
  if (!c.Load(kProgramIni)) {
    OpenLogForFailure();
    StartFailure(ShellText(kStrIniUnreadable));
    Abend("INI100");
  }
  if (!c.ReadConfiguration()) {
    OpenLogForFailure();
    const char* key = c.errorKey ? c.errorKey : "";
    StartFailure(ShellText(kStrInvalidValue), key);
    ShellBox(ShellText(kStrInvalidValue), key, MB_OK | MB_ICONWARNING);
    root->systemLog.Close();
    DataConnectionHook = nullptr;
    UserChangeHook = nullptr;
    root->Release();
    ServerSystem = nullptr;
    RemoveTopLevelExceptionFilter();
    return;  // exit code 1
  }
  if (!root->options.users.Open(c.userStorageDirectory)) {
    OpenLogForFailure();
    StartFailure(ShellText(kStrIniUnreadable), " (user store)");
    Abend("INI100");
  }
  if (!c.ReadUsers(nullptr)) {
    OpenLogForFailure();
    StartFailure(ShellText(kStrInvalidValue), c.errorKey ? c.errorKey : "");
    Abend("INI100");
  }

  ApplyRestartFile(root);
  ApplyCommSettings(c);
  if (flags.support) c.technicalSupport = 1;
  if (flags.debug) c.debuggingSupport = 1;
  StartupHook();  // once, with the configuration applied

  root->systemLog.SetQueued(c.queueLogfileMessages);
  if (!root->OpenSystemLog(root->configDirectory, c.backupFiles, 1))
    StartFailure("The system log could not be opened in ", root->configDirectory);
  SetKitLogHook(&KitLineToSystemLog);
  LOGFILE::SetFailureHook(&LogFailureToWindow);
  if (SpBlock.control)
    SpBlock.control->timers.AddSpecialTimer(TS_TOMORROW, &MidnightCallback, nullptr, TS_TOMORROW);

  FORMAPPSETUP setup;
  setup.title = ShellText(kStrProductTitle);
  LoadShellFunctions(uintptr_t(uint32_t(c.processorAffinity)));
  const KITRECT screen = app->ScreenRect();
  const int depth = app->ColorDepth();
  root->SetColourDepth(depth);

  if (SavedPlacementFits(c.startupWindow, screen.width, screen.height)) {
    setup.placement = {c.startupWindow[0], c.startupWindow[1], c.startupWindow[2], c.startupWindow[3]};
    setup.topmost = c.startupWindow[4];
    setup.viewCode = c.startupView;
    c.startupWindow[0] = c.startupWindow[1] = c.startupWindow[2] = c.startupWindow[4] = 0;
    c.startupView = 0;
  } else {
    setup.placement = {(screen.width - kDefaultWidth) / 2, (screen.height - kDefaultHeight) / 2,
                       kDefaultWidth, kDefaultHeight};
  }
  if (c.newMessageDisplay) setup.viewCode = kViewMessages;
  setup.showCommand = flags.showCommand;

  auto* form = new FORMAPP(setup);
  if (setup.topmost) form->Frame()->SetTopmost(1);
  if (SpBlock.control) {
    TRACETABLE& trace = SpBlock.control->traceTable;
    if (c.traceData) trace.SetDataCap(c.traceData);
    if (c.traceBudsys) {
      if (trace.IsEnabled())
        trace.SetMask(trace.Mask() | TRC_BUDSYS);
      else
        trace.Enable(TRC_BUDSYS, uint32_t(c.traceBuffer));
    }
    if (c.maximumBufferSize > 0) SpBlock.control->bufferGroup.maxSize = c.maximumBufferSize;
    // The three buffer pools keep at most 16, 8 and 4 free buffers for reuse.
    SpBlock.control->smallBufferPool.SetRetainLimit(16);
    SpBlock.control->largeBufferPool.SetRetainLimit(8);
    SpBlock.control->hugeBufferPool.SetRetainLimit(4);
  }

  InstallAbendHooks();
  KitStopOnSignals(form->Window(), WM_ENDSESSION, 1);
  KitEndSessionMessages(form->Window(), WM_QUERYENDSESSION, WM_ENDSESSION);
  form->Port()->PostCommand(CMD_STARTUP, 0);
  if (c.applicationStatus) PostAppMessage(form->Window(), EVT_APP_STATUS, LPARAM(1));
  if (c.logApplicationRequests) PostAppMessage(form->Window(), EVT_REQUEST_LOGGING, LPARAM(1), 1);
  // One trace command per configured category (the menu commands switch them on).
  if (c.initialTraceState || c.technicalSupport) {
    const struct {
      int32_t on;
      uint32_t command;
    } traces[] = {{c.traceComm, 1325}, {c.traceApp, 1326},       {c.traceCache, 1331},
                  {c.traceInterface, 1332}, {c.traceMemory, 1327}, {c.traceTask, 1329},
                  {c.traceFunction, 1330}, {c.traceTimer, 1333}};
    for (const auto& t : traces)
      if (t.on) PostAppCommand(form->Window(), t.command, 0, 1);
  }
  for (uint32_t command = CMD_LINE_MENU_FIRST; command <= CMD_LINE_MENU_LAST; ++command)
    PostAppCommand(form->Window(), command, 0, 1);

  if (SpBlock.control) {
    SpBlock.control->messageLoop = 1;
    SpBlock.control->serializeRelease = c.serializeCleanup;
  }
  // What follows the loop, also when the display went away under it.
  auto afterLoop = [app, root, form, &c] {
    if (SpBlock.control) {
      SpBlock.control->messageLoop = 0;
      SpBlock.control->serializeRelease = 0;
    }
    form->JoinWorkers();
    if (!root->shutdownInProgress) {
      root->shutdownInProgress = 1;
      if (SpBlock.control) SpBlock.control->shuttingDown = 1;
      if (form->serverThread) {
        root->controlStopEvent.Post();
        form->serverThread->WaitForEnd();
        form->serverThread->Release();
        form->serverThread = nullptr;
      } else {
        StopServer(0);
      }
    }
    const int exitReason = form->exitReason;
    const int otherCopy = form->otherCopy;
    RemoveAbendHooks();
    // The windows go while the system log is open: what the window library says of
    // their end goes there like its other remarks, not to the terminal.
    delete form;
    SetKitLogHook(nullptr);
    LOGFILE::SetFailureHook(nullptr);
    c.Close();
    // A second copy leaves the user store to the copy that runs.
    root->options.users.Close(otherCopy);
    if (exitReason) root->systemLog.WriteLine(ShellText(uint32_t(exitReason)));
    root->systemLog.Close();
    DataConnectionHook = nullptr;
    UserChangeHook = nullptr;
    root->Release();
    ServerSystem = nullptr;
    DisplayLock = nullptr;
    delete ShellDisplayLock;
    ShellDisplayLock = nullptr;
    RemoveTopLevelExceptionFilter();
    FreeShellFunctions();
    // A copy that left to the one already running did not start: a failure too.
    app->SetExitCode(exitReason || otherCopy ? 1 : 0);
  };
  app->OnDisplayLost([form] { form->StopWithoutDisplay(); }, afterLoop);
  app->Run();
  app->OnDisplayLost(nullptr, nullptr);
  afterLoop();
}

// Restart state of an automatic restart: the display values of the failed run.
void ApplyRestartFile(SVRSYSTEM* root) {
  SVRCFG& c = root->configuration;
  if (!c.autoRestart) return;
  char path[SVRSYSTEM::kPathSize];
  JoinPath(TEXTSPAN(path, sizeof path), root->configDirectory, kRestartFileName);
  // What the file does not carry (a key missing or unreadable) stays as it is.
  RESTARTINFO info;
  for (int i = 0; i < 5; ++i) {
    info.window[i] = c.startupWindow[i];
    info.statusWindow[i] = c.statusLineWindow[i];
  }
  info.viewCode = uint32_t(c.startupView);
  info.statusDisplay = c.statusDisplay;
  info.samplingInterval = root->lines.samplingInterval;
  if (ReadRestartFile(path, c.autoRestart, long(std::time(nullptr)), &info) != 1) return;
  root->restartRequested = 1;
  for (int i = 0; i < 5; ++i) {
    c.startupWindow[i] = int32_t(info.window[i]);
    c.statusLineWindow[i] = int32_t(info.statusWindow[i]);
  }
  c.startupView = int32_t(info.viewCode);
  c.statusDisplay = info.statusDisplay;
  root->lines.samplingInterval = int32_t(info.samplingInterval);
}

int WendrakeMain(int argc, char** argv) {
  ShellModuleInit();
  int code = 1;
  {
    KITAPP app(argc, argv);
    AppMain(&app);
    code = app.ExitCode();
  }
  ShellModuleExit();
  return code;
}
