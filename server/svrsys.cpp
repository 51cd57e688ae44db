#include "server/svrsys.h"

#include <atomic>
#include <cstring>
#include <exception>
#include <mutex>

#include "comms/dataconn.h"
#include "platform/abend.h"
#include "platform/bufferpo.h"
#include "platform/pgmthrea.h"
#include "platform/spsystem.h"
#include "platform/strtable.h"
#include "platform/strutil.h"
#include "platform/sysserv.h"
#include "platform/version.h"
#include "server/appinst.h"
#include "server/appstat.h"

SVRSYSTEM* ServerSystem = nullptr;
char ProductName[64] = {};
USERSDUMPFN UsersDumpRoutine = nullptr;

namespace {
// Slice of a disk-full writer's wait: between slices it looks whether the servers
// are being stopped by force.
constexpr int32_t kDiskFullSlice = 250;
// Time-out of the activity probe on the definitions-chain mutex.
constexpr int32_t kProbeTimeout = 50;

// Guards the disk-full words: the reported flag and the answer generation.
std::mutex& DiskFullLock() {
  static std::mutex lock;
  return lock;
}

int32_t LoadWord(const int32_t& word) {
  return std::atomic_ref<int32_t>(const_cast<int32_t&>(word)).load(std::memory_order_acquire);
}

void* MainWindow() {
  return ServerSystem ? reinterpret_cast<void*>(ServerSystem->mainWindow) : nullptr;
}

void PostCommand(uint32_t command, LPARAM data = 0) {
  if (void* window = MainWindow()) PostAppCommand(window, command, data);
}

// Fatal errors: the words at once, the forced stop and the configuration's close once
// the other threads run again.
void AbendMarkServer(const char*, uintptr_t) {
  if (!ServerSystem) return;
  ServerSystem->shutdownInProgress = 1;
  ServerSystem->forcedStop = 1;
  ServerSystem->fatalError = 1;
}

// The fatal-error message goes into the system log.
void AbendLogMessage(const char* message) {
  if (ServerSystem && message) ServerSystem->systemLog.WriteLine(message);
}

void AbendStopServer(const char*, uintptr_t) {
  if (!ServerSystem) return;
  ServerSystem->StopServers(1);
  ServerSystem->configuration.Close();
}

// Calls the view routine of every definition for the status view the main window shows.
void TellDefinitionsOfView(int opened) {
  SVRSYSTEM* root = ServerSystem;
  if (!root || !root->statusView) return;
  CITERATOR<APPDEFINITION> walk;
  for (APPDEFINITION* definition = walk.First(&root->manager.definitions); definition;
       definition = walk.Next()) {
    if (opened)
      definition->ViewOpened(root->statusView, root->statusViewCode);
    else
      definition->ViewClosing(root->statusView, root->statusViewCode);
  }
  walk.End();
}

// Loads every definition's data in chain order with the chain's mutex given up
// around each load; 0, or 135 when a load failed.
int LoadApplicationData(SVRSYSTEM* root) {
  int result = 0;
  int first = 1;
  CITERATOR<APPDEFINITION> walk;
  for (APPDEFINITION* definition = walk.First(&root->manager.definitions); definition;
       definition = walk.Next()) {
    if (LoadWord(root->stopRequestedDuringStart)) break;
    if (first) {
      PostCommand(CMD_LOADING_CACHE);
      PostCommand(CMD_LINE_MENUS);
      first = 0;
    }
    MSEMAPHORE& chain = root->manager.definitions.Mutex();
    const int held = walk.HoldsLock();
    if (held) chain.Release();
    const int loaded = definition->LoadData();
    if (held) chain.Reserve(-1);
    if (!loaded) {
      result = kStartLoadFailed;
      break;
    }
  }
  walk.End();
  return result;
}
}  // namespace

SVRSYSTEM::SVRSYSTEM() {
  startTime.SetSpecial(3);
  const char* product = FindStringResource(1);
  CopyText(ProductName, product && *product ? product : kProductName, sizeof(ProductName));
  AddAbendStep(ABEND_THREADS_STOPPED, &AbendMarkServer);
  AddAbendStep(ABEND_THREADS_RESUMED, &AbendStopServer);
  SetAbendLogHook(&AbendLogMessage);
}

SVRSYSTEM::~SVRSYSTEM() {
  RemoveAbendStep(ABEND_THREADS_STOPPED, &AbendMarkServer);
  RemoveAbendStep(ABEND_THREADS_RESUMED, &AbendStopServer);
  SetAbendLogHook(nullptr);
  // The scheduler no longer touches its chains; every local request goes with
  // its schedule off the timer list.
  CloseLocalRequests(this);
  manager.StopMonitor();
  CloseBufferFiles();
  if (systemLog.IsOpen()) systemLog.Close();
}

int SVRSYSTEM::StartServers() {
  int result = 0;
  // A start after a stop takes local requests again.
  localState.shuttingDown = 0;
  if (!manager.LoadTypes(&configuration, &systemLog, startErrorText)) result = kStartTypesFailed;
  if (result == 0 && manager.CreateDefinitions() == 0) result = kStartNoApplications;
  if (result == 0 && !setupMode) lines.Start();
  if (result == 0 && !setupMode && !manager.StartApplications()) result = kStartInterfaceFailed;
  serversStarted = 1;
  return result;
}

void SVRSYSTEM::StopServers(int forced) {
  serversStarted = 0;
  if (!forced) {
    controlStopEvent.Reset();
    if (!setupMode) manager.StopApplications();
    // A forced stop under way ends by posting the stop event; one that has ended
    // already is not waited for.
    if (LoadWord(forcedStop) && !LoadWord(forcedStopDone)) controlStopEvent.Wait(-1);
    // The local requests hold the services' types and requests: they go, with their
    // schedules, before the definitions. The main window saves them before the stop.
    CloseLocalRequests(this);
    std::lock_guard<std::mutex> walk(definitionsWalk);
    manager.ReleaseDefinitions();
    return;
  }
  std::atomic_ref<int32_t>(forcedStop).store(1);
  if (SpBlock.control) SpBlock.control->messageLoop = 0;
  // Closed by force first: every thread waiting on the chain goes on, later takers pass.
  manager.definitions.Mutex().Close(1);
  {
    // Never while the stop frees them; after that the chain is empty.
    std::lock_guard<std::mutex> walk(definitionsWalk);
    for (bSPOINTER* node = manager.definitions.First(); node != EndNode(); node = node->next)
      if (APPDEFINITION* definition = node->As<APPDEFINITION>()) definition->Terminate();
  }
  std::atomic_ref<int32_t>(forcedStopDone).store(1);
  controlStopEvent.Post();
}

int SVRSYSTEM::IsBusy(int countPending, int ignoreLogins) {
  if (!LoadWord(serversActive)) return 0;
  MSEMAPHORE& chain = manager.definitions.Mutex();
  if (!chain.Reserve(kProbeTimeout)) return 0;
  int busy = 0;
  // Users really logged in: deferred logouts alone do not keep the server busy.
  const int loggedIn = LoadWord(manager.activeUsers) != LoadWord(manager.deferredLogouts);
  for (bSPOINTER* node = manager.definitions.First(); node != EndNode() && !busy;
       node = node->next) {
    APPDEFINITION* definition = node->As<APPDEFINITION>();
    if (!definition) continue;
    if (definition->Busy()) busy = 1;
    if (loggedIn && !ignoreLogins) busy = 1;
    if (countPending && LoadWord(definition->hasWork)) busy = 1;
  }
  chain.Release();
  return busy;
}

int32_t SVRSYSTEM::CancelAllRequests() {
  int32_t count = 0;
  CITERATOR<APPDEFINITION> walk;
  for (APPDEFINITION* definition = walk.First(&manager.definitions); definition;
       definition = walk.Next())
    count += definition->CancelRequests();
  walk.End();
  return count;
}

int SVRSYSTEM::OpenBufferFiles(const char* directory) {
  SPCONTROL* control = SpBlock.control;
  if (!control) return 0;
  const char* where = directory ? directory : configDirectory;
  swapFilesOpen = 1;
  if (!control->smallBufferPool.OpenSwapFile(where, kSwapFileSmall)) return 0;
  if (!control->largeBufferPool.OpenSwapFile(where, kSwapFileLarge)) return 0;
  control->bufferGroup.SetMaxSize(control->largeBufferPool.BufferSize());
  return 1;
}

void SVRSYSTEM::CloseBufferFiles() {
  SPCONTROL* control = SpBlock.control;
  if (!control || !swapFilesOpen) return;
  swapFilesOpen = 0;
  control->smallBufferPool.CloseSwapFile();
  control->largeBufferPool.CloseSwapFile();
}

void SVRSYSTEM::SetColourDepth(int32_t bitsPerPixel) {
  colourDepth = bitsPerPixel > 0 ? bitsPerPixel : 0;
  colours256 = colourDepth > 0 && colourDepth <= 8;
  colours16 = colourDepth > 0 && colourDepth <= 4;
}

int SVRSYSTEM::OpenSystemLog(const char* directory, int32_t backups, int open) {
  char path[kPathSize];
  JoinPath(TEXTSPAN(path, kPathSize), directory, kLogBackupList);
  if (!logBackups.IsLoaded()) logBackups.Read(path, 0);
  systemLog.SetDirectory(directory ? directory : "");
  if (backups > 0) systemLog.SetBackups(&logBackups, backups);
  if (!open) return 1;
  return systemLog.Open(0);
}

void SVRSYSTEM::AnswerDiskFull() {
  {
    std::lock_guard<std::mutex> guard(DiskFullLock());
    diskFullReported = 0;
    ++diskFullGeneration;
  }
  diskFullAnswerEvent.Post();
}

int StartServer() {
  SVRSYSTEM* root = ServerSystem;
  if (!root) return kStartNoApplications;
  int result = 0;
  try {
    result = root->StartServers();
  } catch (const std::exception&) {
    // Nothing leaves the start but its reason.
    result = kStartNoApplications;
  }
  PostCommand(CMD_RESTORE_VIEW);

  CITERATOR<APPTYPE> types;
  for (APPTYPE* type = types.First(&root->manager.types); type; type = types.Next()) {
    type->applicationStatus = root->configuration.applicationStatus;
    if (type->log) type->log->Enable(root->configuration.logApplicationRequests);
  }
  types.End();
  TellDefinitionsOfView(1);

  if (!root->setupMode && result == 0) result = LoadApplicationData(root);
  if (result == 0) {
    SPCONTROL* control = SpBlock.control;
    if (!control || !control->smallBufferPool.IsSwapOpen()) root->OpenBufferFiles(root->configDirectory);
  }
  if (result != 0)
    PostCommand(CMD_START_FAILED, result);
  else
    PostCommand(CMD_READY, 0);
  return result;
}

void StopServer(int command) {
  SVRSYSTEM* root = ServerSystem;
  if (!root) return;
  TellDefinitionsOfView(0);
  root->StopServers(0);
  if (command) PostCommand(uint32_t(command));
}

void ServerControlThread(void*) {
  SVRSYSTEM* root = ServerSystem;
  if (!root) return;
  StartServer();
  while (!root->controlStopEvent.Wait(-1)) {
  }
  if (!LoadWord(root->fatalError)) StopServer(CMD_STOP_DONE);
}

void SubmitInitialRequests(void* line) {
  const char* text = static_cast<const char*>(line);
  // Not persistent: the file is submitted again at every start, so its schedules
  // never go into the request file.
  const int submitted = text && SubmitLocalRequest(text, 0) > 0;
  PostCommand(CMD_DEBUG_COMMAND, submitted ? 0 : kInvalidRequest);
}

void ReconnectApplication(void* name) {
  // Nothing is restarted: the user is told whether or not the name is a definition's.
  if (ServerSystem) ServerSystem->manager.FindDefinition(static_cast<const char*>(name));
  PostCommand(CMD_RECONNECT_FAILED, kCannotReconnect);
}

void TestAbend(void*) { Abend("TST001"); }

void DataConnectionCallback(DATACONNECTION* connection, int event) {
  if (event != CONN_OPENED || !connection) return;
  if (RegisterConnectionStatus) {
    if (APPCONNECTION* application = dynamic_cast<APPCONNECTION*>(connection))
      RegisterConnectionStatus(application);
  }
  if (ServerSystem) ServerSystem->lines.CheckRequestLines();
}

int DiskFullCallback(DISKACCESS*, void*, DATAOBJECT* object, int) {
  SVRSYSTEM* root = ServerSystem;
  if (!root) return 0;
  uint32_t generation;
  int report = 0;
  {
    std::lock_guard<std::mutex> guard(DiskFullLock());
    generation = root->diskFullGeneration;
    if (!root->diskFullReported) {
      root->diskFullReported = 1;
      root->diskFullAnswerEvent.Reset();
      report = 1;
    }
  }
  if (report) {
    void* window = MainWindow();
    if (!window || !PostAppMessage(window, EVT_DISK_FULL, object)) {
      // Nobody can answer: the write fails instead of waiting for ever.
      std::lock_guard<std::mutex> guard(DiskFullLock());
      root->diskFullReported = 0;
      return 0;
    }
  }
  // Every writer waits for the answer that ends its generation; the event is never
  // reset by a waiter, so one answer wakes them all.
  std::atomic_ref<int32_t> waiters(root->diskFullWaiters);
  waiters.fetch_add(1);
  int answer = 0;
  for (;;) {
    {
      std::lock_guard<std::mutex> guard(DiskFullLock());
      if (root->diskFullGeneration != generation) {
        answer = 1;
        break;
      }
    }
    if (LoadWord(root->forcedStop) || LoadWord(root->fatalError)) break;
    root->diskFullAnswerEvent.Wait(kDiskFullSlice);
  }
  waiters.fetch_sub(1);
  return answer;
}

void MidnightCallback(void*) {
  SVRSYSTEM* root = ServerSystem;
  if (!root) return;
  // A new day's file, with the backups rotated.
  if (root->systemLog.IsOpen()) root->systemLog.Open(0);
  if (void* window = MainWindow()) PostAppCommand(window, CMD_NEW_DAY, 0, 1);
}
