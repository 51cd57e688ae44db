// Network lines: up to 8 dial-up or LAN lines over the link interfaces of the
// dialer, with dial on demand, parallel and backup lines, redial timers, idle
// hang-up, keep-alive, sampling and satellites.
//
// Lock order: the lines mutex, then the mutex of the chain of requests waiting
// for a line, then an instance's queue mutex (a waiting request is queued again
// under the chain's mutex, so that Free on another thread either takes it off the
// chain first or finds it queued). Dialling and hanging up never hold the lines
// mutex while they wait: Connect/Disconnect start and return; the waiting happens
// on a worker.
#pragma once
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <string>

#include "comms/linkctl.h"
#include "platform/chain.h"
#include "platform/dataobj.h"
#include "platform/pgmthrea.h"
#include "platform/semaphor.h"
#include "platform/sharedword.h"
#include "platform/timer.h"
#include "platform/timevalu.h"

class NETWORKINTERFACE;
class APPREQUEST;
class ACTIVITYDATA;

// Event 3205 for a line: the line (with the reference the event holds) and the
// state it was in when the event was posted. The window handles the states in
// the order they were posted, whatever state the line has reached since.
struct LINESTATEEVENT {
  LINKINTERFACE* link = nullptr;
  int32_t state = 0;
};
// Posts event 3205 with the line's present state; the caller has taken the
// event's reference on the line. 0 (the caller keeps that reference) when it
// could not be posted.
int PostLineStateEvent(void* window, LINKINTERFACE* link);
// The line of a posted event 3205 (its reference now the caller's) and the
// state it was posted with; the event's record is freed. Null for an event
// without a line.
LINKINTERFACE* TakeLineStateEvent(void* data, int32_t* state);

inline constexpr int kLineRecords = 16;
inline constexpr int kUsedLines = 8;
inline constexpr int kLineMenuBase = 3299;  // menu command = 3299 + line number
// Kinds of the interface selection, as the dialer's line-list modes take them.
inline constexpr int kInterfacesAll = 1;
inline constexpr int kInterfacesDefault = 2;
inline constexpr int kInterfacesDynamic = 3;
inline constexpr size_t kSelectionTextSize = 256;

// Indexes of LINEINTERFACE::options, with their keys.
enum LINEOPTION : int {
  LO_REDIAL = 0,                 // "Redial"
  LO_IDLE_DISCONNECT,            // "Idle Disconnect"
  LO_IDLE_MINUTES,               // "Idle Minutes"
  LO_KEEP_ALIVE,                 // "Keep Alive"
  LO_REPEAT_DIALING,             // "Repeat Dialing"
  LO_REPEAT_DIALING_COUNT,       // "Repeat Dialing Count"
  LO_REPEAT_FAILED_CALL,         // "Repeat Failed Call"
  LO_REPEAT_FAILED_FREQUENCY,    // "Repeat Failed Frequency (Seconds)"
  LO_CONNECT_WHEN_LAUNCHED,      // "Connect When Launched" (line 1)
  LO_CONNECT_UPON_REQUEST,       // "Connect Upon Request" (line 1)
  LO_CONNECT_IN_PARALLEL,        // "Connect In Parallel With Line %d" (lines 2+)
  LO_CONNECT_IF_DROPS,           // "Connect If Line %d Drops" (lines 2+)
  LO_CONNECT_IF_COUNT_EXCEEDED,  // "Connect If Request Count Exceeded" (lines 2+)
  LO_ACTIVE_REQUEST_COUNT,       // "Active Request Count" (lines 2+)
  LO_HAS_LOCAL_USERS,            // "Has Local Users"
  LO_COUNT
};
// Key texts by LINEOPTION index (formats with %d take the previous line's number).
extern const char* const LineOptionKeys[LO_COUNT];

class LINEINTERFACE : public STORABLE {
  WD_CLASSINFO(LINEINTERFACE, "LINEINTERFACE", "NILT")
 public:
  LINEINTERFACE() = default;
  // Keeps owner and number, copies the settings, clears state and statistics.
  LINEINTERFACE(const LINEINTERFACE& other);
  ~LINEINTERFACE() override;

  // Dial-up flag, phonebook entry, the fifteen option words and the redial delay.
  void CopySettings(const LINEINTERFACE& other);
  // The phonebook entry is neither empty nor "none".
  int IsConfigured() const;

  NETWORKINTERFACE* owner = nullptr;
  int32_t number = 0;              // 1..8; 0 for records 9..16
  int32_t connectionRate = 0;      // "Network Connection Rate"
  int32_t pendingCommand = 0;
  int32_t menuCommand = 0;         // 3300..3307
  int32_t requestedState = 0;      // 1 connect, 0 hang up
  int32_t dialUp = 1;
  char phonebookEntry[256] = {};   // "Phonebook Entry"
  int32_t options[LO_COUNT] = {};
  // The line's state words: changed under the interface's lines mutex, read
  // without it by the refresh, the dialer's workers and the views.
  SHAREDWORD connected;
  SHAREDWORD connectedHere;
  int32_t idleHangup = 0;
  SHAREDWORD active;
  int32_t userHangup = 0;
  SHAREDWORD dialing;
  SHAREDWORD redialPending;
  int32_t dialState = 0;
  int32_t dialAttempts = 0;
  int32_t redialDelay = 0;         // seconds, from "Default Redial Delay"
  TIMEVALUE lastActivity;
  TIMER redialTimer;
  int32_t requestSeen = 0;
  int32_t requestStarted = 0;
  int32_t idleMinutesOverride = 0;
  void* satellite = nullptr;       // the satellite that asked for the line
  int32_t openedForSatellite = 0;
  SHAREDWORD dialOnDemandPending;
  // The two request counters of a line (outbound requests started and waiting).
  int32_t requestCounters[2] = {};
  int32_t receiveRate = 0, sendRate = 0;
  int32_t maximumReceiveRate = 0, maximumSendRate = 0;
  int32_t secondsConnected = 0;
  uint32_t bytesReceived = 0, bytesSent = 0;
  char progressText[129] = {};
  ACTIVITYDATA* statusRecord = nullptr;  // row of the line view (shell)
  int64_t lastSampleMs = 0;        // process clock of the interface's last sample
};

class NETWORKINTERFACE : public STORABLE {
  WD_CLASSINFO(NETWORKINTERFACE, "NETWORKINTERFACE", "NINT")
 public:
  NETWORKINTERFACE();  // numbers lines 1..8, sets owners and menu commands
  ~NETWORKINTERFACE() override;

  int Start();
  // "TCP/IP Outbound Interfaces": the first word picks the kind (ALL, DEFAULT or
  // DYNAMIC, abbreviations of two letters, any case; another word is DEFAULT) and
  // the text handed to the dialer: for ALL the rest of the setting, for DYNAMIC
  // the configured lines' entries in line order, each quoted, comma separated, up
  // to the first line not configured. The kind.
  int SelectionText(const char* setting, std::string* text);
  // Once per run (the first start): hands the kind and text to the dialer, which
  // makes or finds the lines again. DEFAULT changes nothing.
  int SelectInterfaces();
  int Stop(int hangupMode);
  void ConnectPendingLines();
  // Before an outbound connection: 1 when a line is up or coming.
  int WantLine(APPREQUEST* request, int urgent, int lineNumber);
  // The request is finished (APPREQUEST::Free): it leaves the waiting chain and is
  // never queued again by a line that comes or goes.
  void ForgetRequest(APPREQUEST* request);
  int ConnectLine(int lineNumber, int connect, int automatic);
  void LineConnected(LINKINTERFACE* link);
  void LineDropped(LINKINTERFACE* link, int real);
  // The same for the state that reported the drop (the hang-up changes the link's).
  void LineDropped(LINKINTERFACE* link, int real, int32_t state);
  int RefreshLines(int dialledByUsOnly, int all);
  // Compares "Active Request Count" with the number of active data connections.
  void CheckRequestLines();
  int CountUsableLines();
  // The number of the last line (1 to lineCount) that has its connection settings:
  // the lines the menu and the line commands offer. 0 when none has them.
  int ConfiguredLineCount();
  const char* GetDialingText();
  void SetLineActive(LINEINTERFACE* line, int flag);
  void SetLineDialing(LINEINTERFACE* line, int flag);
  int OpenStatisticsFile(const char* fileName, int append);
  void SetSamplingInterval(int32_t seconds);
  int AddSatellite(const char* name);
  void RemoveSatellite(const char* name);
  // 1 when a satellite of that name (its address) is registered.
  int IsSatellite(const char* name);
  // A satellite asks for line n: dialled as ConnectLine does; a line that was down
  // is remembered as opened for that satellite, so that it is hung up when the
  // satellite goes away.
  int ConnectLineForSatellite(int lineNumber, const char* name);
  LINEINTERFACE* Line(int number) { return number >= 1 && number <= kLineRecords ? lines[number - 1] : nullptr; }
  // The main window's handler of event 3205 for a line: 9 connected, 2 closed,
  // the failure states (3, 14 to 20) on a drop worker of their own.
  void HandleLineState(LINKINTERFACE* link, int32_t state);
  // Waits (at most ms) until no dial, hang-up or drop worker runs; 1 when none runs.
  int WaitForWorkers(int32_t ms);

  // Timer and thread routines.
  static void SampleLines(void* self);
  static void KeepAliveLines(void* self);
  static void RedialTimer(void* line);
  static void DialWorker(void* line);
  static void LineDropWorker(void* link);

  int32_t started = 0;
  int32_t offline = 0;
  // Changed under the lines mutex; the views, the request paths and the
  // sampling timer read them without it.
  SHAREDWORD activeLines;
  int32_t usableLines = 0;
  SHAREDWORD linesDialing;
  SHAREDWORD pendingRedials;
  int32_t lineCount = kUsedLines;
  int32_t samplingInterval = 10;   // "Network Sampling Interval"
  int32_t samplePhase = 1;         // 1..4
  int32_t receiveTotal = 0, sendTotal = 0;
  int32_t maximumReceiveSum = 0, maximumSendSum = 0;
  int32_t smoothedReceive = 0, smoothedSend = 0;
  // Set by a line that comes or goes and by the keep-alive timer, taken back
  // by the next sample.
  SHAREDWORD resetMaxima;
  LINEINTERFACE records[kLineRecords];
  LINEINTERFACE* lines[kLineRecords] = {};
  // Own mutex, taken after the lines mutex. The chain holds a counted reference
  // to each request on it; whoever takes one off gets that reference.
  CHAIN<APPREQUEST> waitingRequests;
  CHAIN<DATAVALUE> satellites;        // one entry per satellite PC name
  int32_t initialRequestsPending = 0;
  int32_t interfacesSelected = 0;     // the interface selection ran in this run
  int32_t refreshing = 0;
  TIMER samplingTimer;                // periodic, SampleLines
  TIMER keepAliveTimer;               // periodic, 120 s
  int32_t refreshCounter = 0;
  MSEMAPHORE linesMutex;
  FILE* statisticsFile = nullptr;
  int32_t statisticsColumns = 0;
  uint32_t startTime = 0;              // calendar seconds of Start (statistics rows)
  std::atomic<int32_t> workers{0};     // dial, hang-up and drop workers running
  PGMTHREADSET workerThreads;          // their threads, ended with their records given back
  // Readers of the line statistics: odd while a sample is being taken; a copy
  // made with the same even count before and after mixes no two samples.
  std::atomic<uint32_t> sampleCount{0};
};

// Bits per second of a connected line: the interface's own speed, else the line's
// "Network Connection Rate", else the configured local network speed.
int64_t LineConnectRate(LINEINTERFACE* line, LINKINTERFACE* link);

// "<state text><detail>", with the line's name and " : " first when withName.
char* FormatLineStatus(LINKINTERFACE* link, char* buffer, int size, int withName);

// Shell hook: the SpeedBar. Called once per sample with null and by the
// interface accumulation with an interface that asks for it. Null until installed.
using SAMPLINGFN = void (*)(LINKINTERFACE* link);
extern SAMPLINGFN SamplingHook;

// Event 3214 (a status text for the status line and the system log) carries a
// text made with new[]; the main window frees it with delete[].

// Optional line sounds (asynchronous); null plays nothing.
using PLAYSOUNDFN = void (*)(const char* fileName);
extern PLAYSOUNDFN PlaySoundHook;
