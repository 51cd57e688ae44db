// The server root: exactly one SVRSYSTEM, reached through ServerSystem, holds the
// application manager, the configuration, the options, the lines, the system log,
// the state words the shell sets, and the server-control thread's steps.
#pragma once
#include <atomic>
#include <cstdint>
#include <mutex>

#include "platform/chain.h"
#include "platform/logfile.h"
#include "platform/profile.h"
#include "platform/semaphor.h"
#include "platform/timevalu.h"
#include "server/appmgr.h"
#include "server/localreq.h"
#include "server/netiface.h"
#include "server/svrcfg.h"
#include "server/svropts.h"

class PGMTHREAD;
class DATACONNECTION;
class DATAREQUEST;
class DISKACCESS;
class DATAOBJECT;

inline constexpr const char* kSwapFileSmall = "WDRKBUFS.TMP";
inline constexpr const char* kSwapFileLarge = "WDRKBUFL.TMP";
inline constexpr const char* kLogBackupList = "LOG.INI";
inline constexpr const char* kSystemLogName = "SYSTEM";
// "Unable to Start Wendrake: " strings of a failed start.
inline constexpr int kStartTypesFailed = 100;      // the start error text names the service
inline constexpr int kStartNoApplications = 134;
inline constexpr int kStartLoadFailed = 135;
inline constexpr int kStartInterfaceFailed = 136;
// Strings of the worker routines' answers.
inline constexpr int kInvalidRequest = 153;
inline constexpr int kCannotReconnect = 155;

// Commands (WM_COMMAND) and events (message 1124, number in wParam) posted to the
// main window; handled on the GUI thread only.
enum SVRMESSAGE : uint32_t {
  CMD_DEBUG_COMMAND = 3102,      // lParam a string number or 0
  CMD_START_PROGRESS = 3103,
  CMD_NO_ACTIVE_APPS = 3104,
  CMD_STOP_DONE = 3109,
  CMD_READY = 3110,
  CMD_START_SERVERS = 3111,      // the main window starts "Server-Control"
  CMD_START_FAILED = 3112,       // lParam the string number
  CMD_ABEND = 3113,
  CMD_LOADING_CACHE = 3114,
  CMD_LINE_MENUS = 3115,         // wParam 1 after the start: ConnectPendingLines
  CMD_RESTORE_VIEW = 3118,
  CMD_NEW_DAY = 3122,            // sent and waited for
  CMD_RECONNECT_FAILED = 3201,   // lParam a string number
  EVT_ADD_CONNECTION_ROW = 3202,
  EVT_LINE_STATE = 3205,         // lParam a line or none
  EVT_REFRESH_LINES = 3206,      // every 3 s: RefreshLines(0, 1)
  EVT_REDIAL = 3207,             // lParam a line number
  EVT_DISK_FULL = 3209,          // lParam the failed I/O request
  CMD_INITIAL_REQUESTS = 3212,
  EVT_RUN_LOCAL_REQUESTS = 3213,
  EVT_STATUS_TEXT = 3214,        // lParam a text
  EVT_MESSAGE_BOX = 3215,        // lParam a record; never posted here
  EVT_SPEED_WARNING = 3223,      // lParam a line number
  CMD_LINE_MENU_FIRST = 3300,    // 3300..3307
};

class SVRSYSTEM : public virtual BASEITEM {
  WD_CLASSINFO(SVRSYSTEM, "SVRSYSTEM", "SVRS")
 public:
  static constexpr int kPathSize = 256;

  SVRSYSTEM();
  ~SVRSYSTEM() override;

  // 0 or the string id of the failure; run on "Server-Control".
  int StartServers();
  void StopServers(int forced);
  // Answers 0 (not busy) when the definitions-chain mutex is not had within 50 ms.
  int IsBusy(int countPending, int ignoreLogins);
  int32_t CancelAllRequests();
  int OpenBufferFiles(const char* directory);
  void CloseBufferFiles();
  // Reads the backup list "LOG.INI" from the directory (a missing file gives an
  // empty list), keeps `backups` dated files of the system log there and, with
  // `open`, opens the log. 1, or 0 when the log was asked to open and did not.
  int OpenSystemLog(const char* directory, int32_t backups, int open);
  // The main window's answer to a full disk ("go on"): every writer waiting in
  // DiskFullCallback wakes and tries its write again.
  void AnswerDiskFull();

  // Members in construction order (destroyed in reverse).
  SVRAPPMANAGER manager;
  SVRCFG configuration;
  SVROPTIONS options;
  NETWORKINTERFACE lines;
  LOGFILE systemLog{kSystemLogName, nullptr, 1};
  PROFILE logBackups{nullptr, 0, 0};  // "LOG.INI", read by OpenSystemLog

  uintptr_t mainWindow = 0;
  int32_t serversActive = 0;
  SHAREDWORD serversStarted;
  int32_t shutdownInProgress = 0;
  int32_t fatalError = 0;
  int32_t stopRequestedDuringStart = 0;
  int32_t forcedStop = 0;
  int32_t forcedStopDone = 0;  // the forced stop has posted the stop event
  // Held by the forced stop while it walks the definitions and by the stop while
  // it frees them: the forced one (the GUI thread's time-out) may come at any
  // moment of the stop on the server-control thread.
  std::mutex definitionsWalk;
  int32_t restartRequested = 0;
  int32_t restartAfterShutdown = 0;
  int32_t diskFullReported = 0;
  // A web cache is being converted to the current layout (set and cleared by the
  // cache's reader on the disk thread): the shutdown asks before it goes on.
  std::atomic<int32_t> cacheUpdating{0};
  int32_t setupMode = 0;
  int32_t serviceMode = 0;
  // Set to -1 before the thread is made, filled by the thread itself.
  PGMTHREAD* controlThread = nullptr;
  PGMTHREAD* reconnectThread = nullptr;
  PGMTHREAD* initialRequestThread = nullptr;
  ESEMAPHORE fatalParkEvent;
  ESEMAPHORE controlStopEvent;
  // Every waiting writer wakes on one answer (broadcast with a generation count).
  ESEMAPHORE diskFullAnswerEvent;
  uint32_t diskFullGeneration = 0;
  int32_t diskFullWaiters = 0;  // writers waiting for the answer
  int32_t swapFilesOpen = 0;  // the swap files were opened by this root
  // The status view the main window shows (null: none) and its identifier.
  void* statusView = nullptr;
  int32_t statusViewCode = 0;
  TIMEVALUE startTime;
  TIMEVALUE secondTime;  // unset; used by the main routine and Abend
  char programPath[kPathSize] = {};
  char configDirectory[kPathSize] = {};
  char startErrorText[kPathSize] = {};
  CHAIN<LOCALREQUEST> localRequests;  // its mutex is the local-request lock
  LOCALREQSTATE localState;
  // Run-state words owned by the shell.
  int32_t colourDepth = 0;  // bits per pixel of the display, 0 unknown
  int32_t colours256 = 0;   // the display shows at most 256 colours
  int32_t colours16 = 0;    // the display shows at most 16 colours
  // Takes the display's bits per pixel and sets the two low-colour flags the
  // panes read (an unknown depth sets neither).
  void SetColourDepth(int32_t bitsPerPixel);
  char abendCode[8] = {};
  uintptr_t abendData = 0;
};

extern SVRSYSTEM* ServerSystem;
// Product name text (string 1), copied in by the constructor.
extern char ProductName[64];

// Steps of "Server-Control".
int StartServer();
void StopServer(int command);
void ServerControlThread(void* argument);
// Worker routines.
void SubmitInitialRequests(void* line);
void ReconnectApplication(void* name);
void TestAbend(void* argument);
// Callbacks handed to the platform, the stores and the timer list.
void DataConnectionCallback(DATACONNECTION* connection, int event);
// The disk-full handler of the stores (answer 1: try the write again; 0 when the
// servers are stopped by force while the writer waits).
int DiskFullCallback(DISKACCESS* store, void* streamOrPool, DATAOBJECT* object, int code);
void MidnightCallback(void* data);

// Shell slot for the users dump: set by the first TCP definition to its client
// table writer; the main window calls it with "USERS.LOG" and 0. Null until set.
using USERSDUMPFN = int (*)(const char* fileName, int append);
extern USERSDUMPFN UsersDumpRoutine;
