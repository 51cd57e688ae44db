// The sockets library as the program loads it: WINSOCKDLL is one library loaded
// by name, with its table of entry points, the controls that use it, its pending
// asynchronous host lookups (WINSOCKREQUEST), and the thread "Winsock-Event-Monitor"
// whose hidden window receives the library's notifications: socket events (one
// message number per control, from 1224), lookup replies (1125), and the program's
// own dial-extension messages (1126 to 1129).
#pragma once
#include <atomic>
#include <cstdint>

#include "comms/winsockc.h"
#include "os/oslib.h"
#include "os/ossock.h"
#include "os/oswindow.h"
#include "platform/spsystem.h"
#include "platform/baseitem.h"
#include "platform/chain.h"
#include "platform/semaphor.h"

class PGMTHREAD;
class WINSOCKCONTROL;
class WINSOCKDLL;
class WINSOCKREQUEST;

// Messages of the event window.
inline constexpr uint32_t WM_QUIT = 0x0012;
inline constexpr uint32_t kWsLookupReply = 1125;
inline constexpr uint32_t kWsDial = 1126;
inline constexpr uint32_t kWsHangUp = 1127;
inline constexpr uint32_t kWsCloseDialer = 1128;  // close the dialer window, end the thread
inline constexpr uint32_t kWsLineConnected = 1129;
// The event window's timers: each tick of timer 1 asks for the hang-up again, of
// timer 2 for closing the dialer.
inline constexpr uint32_t kWsHangUpTimer = 1;
inline constexpr uint32_t kWsCloseDialerTimer = 2;
inline constexpr uint32_t kWsFirstSelectMessage = kSelectMessageFirst;  // 1224
inline constexpr uint32_t kWsLastSelectMessage = kSelectMessageLast;  // 1623
inline constexpr int kWsLookupBufferSize = winsock::MAXGETHOSTSTRUCT;  // 1024
// Abandoned lookups that could not be cancelled are collected after this long.
inline constexpr int64_t kWsAbandonedLookupMs = 100 * 1000;

// Version words asked for by WSAStartup: 1.1, and 2.1 where version 2 is offered.
inline constexpr uint16_t kWsVersion11 = 0x0101;
inline constexpr uint16_t kWsVersion21 = 0x0102;

// The dial extension's entry points (by name; from the sockets library itself or
// from a library of their own).
struct WSADIALFUNCTIONS {
  int (*WSADialModem)(int32_t entry) = nullptr;
  int (*WSAHangUpModem)(int32_t entry) = nullptr;
  int (*WSAIsOnline)(int32_t entry) = nullptr;
};
// Entries of the version 2 table; only their presence matters.
inline constexpr int kWinsock2Entries = 47;

// Whoever waits for an asynchronous host lookup: a socket link. The event thread
// calls OnLookupDone once per waiter with the host, the first address (network
// order; INADDR_NONE when none) and the error (0 or 11002 to 11004); the waiter
// is held by a reference while it is told.
class LOOKUPWAITER {
 public:
  virtual ~LOOKUPWAITER() = default;
  virtual BASEITEM* WaiterItem() = 0;
  virtual void OnLookupDone(WINSOCKREQUEST* request, const char* host, uint32_t address,
                            int error) = 0;
};

// A pending asynchronous host lookup; links asking for the same host share it.
class WINSOCKREQUEST : public STORABLE {
  WD_CLASSINFO(WINSOCKREQUEST, "WINSOCKREQUEST", "TWSR")
 public:
  static constexpr int kHostSize = 256;
  static constexpr int kMaxWaiters = 64;
  WINSOCKREQUEST(WINSOCKDLL* library, const char* hostName, int cancelAllowed);
  ~WINSOCKREQUEST() override;

  char host[kHostSize] = {};
  WINSOCKDLL* library = nullptr;
  winsock::TASKHANDLE task = 0;
  alignas(8) char reply[kWsLookupBufferSize] = {};
  int32_t cancelAllowed = 0;
  bSPOINTER* position = nullptr;  // place in the library's request chain
  int64_t abandoned = 0;          // process clock (ms) when the last waiter left; 0 while links wait
  // The waiting links, each holding no reference (they leave before they go).
  LOOKUPWAITER* waiters[kMaxWaiters] = {};
  int32_t waiterCount = 0;
};

// The handler of a control's socket events: called on the event thread with the
// socket and the event word (event | error << 16); an event word of 0 only wakes.
using WSEVENTHANDLER = void (*)(BASEITEM* target, winsock::SOCKET socket, LPARAM event);
// The dial-extension messages (1126 to 1129 and the window's timers) go to this
// handler when one is installed; it answers 1 when it handled the message.
using WSDIALHANDLER = int (*)(WINSOCKDLL* library, HWND window, uint32_t message, WPARAM wParam,
                              LPARAM lParam);
WSDIALHANDLER SetWinsockDialHandler(WSDIALHANDLER handler);

class WINSOCKDLL : public STORABLE {
  WD_CLASSINFO(WINSOCKDLL, "WINSOCKDLL", "TWSD")
 public:
  static constexpr int kNameSize = 256;
  static constexpr int kExtensionNameSize = 128;
  static constexpr int kSelectMessages = int(kWsLastSelectMessage - kWsFirstSelectMessage + 1);

  // Registers the library in WinsockDlls unless it is temporary.
  WINSOCKDLL(const char* libraryName, int temporary);
  ~WINSOCKDLL() override;

  char name[kNameSize] = {};
  HMODULE winsockModule = nullptr;
  HMODULE extensionModule = nullptr;
  HMODULE winsock2Module = nullptr;  // set when the version 2 entries were found
  int32_t useCount = 0;
  bSPOINTER* registration = nullptr;
  WINSOCKCONTROL* dialControl = nullptr;
  PGMTHREAD* eventThread = nullptr;
  ESEMAPHORE readyEvent{1};
  SHAREDWORD windowReady;
  SHAREDWORD dialOnStart;
  // The event window, named to other threads (a flush, a stop) while its own
  // thread may destroy it: only ever handed to the window calls, which find a
  // window that is gone, never dereferenced.
  std::atomic<HWND> window{nullptr};
  SHAREDWORD timer;
  SHAREDWORD timerTicks;
  SHAREDWORD timerIntervalMs;
  int64_t timerDueMs = 0;  // process clock of the next tick
  SHAREDWORD buttonPressed;
  SHAREDWORD dialing;
  SHAREDWORD hangingUp;
  int32_t temporary = 0;
  // Set by the dial control before the load: dial through the extension, and the
  // library that holds it (empty: the sockets library itself).
  int32_t dialExtensions = 0;
  char extensionName[kExtensionNameSize] = {};
  CHAIN<WINSOCKCONTROL> controls{1};
  CHAIN<WINSOCKREQUEST> requests{1};
  WINSOCKFUNCTIONS functions;  // what a control copies when it attaches
  WSADIALFUNCTIONS dial;
  SHAREDWORD threadFailed;  // the event thread could not make its window

  // Further event windows ("Winsock-Event-N"), each with a thread of
  // its own that serves only the sockets selected to it: the accepted sockets
  // of the controls that asked for them (spreadAccepted) are handed out to
  // them in turn. Started by the first such control, stopped when the last
  // one leaves and with the event thread.
  static constexpr int kMaxSpreadWindows = 4;
  PGMTHREAD* spreadThreads[kMaxSpreadWindows] = {};
  std::atomic<HWND> spreadWindows[kMaxSpreadWindows] = {};
  std::atomic<int32_t> spreadCount{0};
  std::atomic<uint32_t> spreadNext{0};
  int32_t spreadUsers = 0;  // the controls spreading now (under the module's mutex)
  // The window a newly accepted socket of a spreading control is selected
  // to: the further windows in turn, the event window when there are none.
  HWND SpreadWindow();

  // Socket-event message numbers: the lowest free one from 1224 for the target's
  // handler (0 when all 400 are taken), and its return. Numbers of controls that
  // stopped are given out again.
  uint32_t AddSelectTarget(BASEITEM* target, WSEVENTHANDLER handler);
  void RemoveSelectTarget(uint32_t message);

  // Starts (or joins) the lookup of the host for the waiter; the request, or null
  // when it could not start (no window, no task). No lock is held on return.
  WINSOCKREQUEST* StartHostLookup(LOOKUPWAITER* waiter, const char* host, int cancelAllowed);
  // The waiter (null: every waiter) leaves the request. When none waits any more the
  // lookup is cancelled where allowed and the request dropped; one that may not be
  // cancelled stays until its reply, which then reaches nobody.
  void DropWaitingLink(WINSOCKREQUEST* request, LOOKUPWAITER* waiter);

  // The event window's handling of one message; 1 when handled.
  int HandleEventMessage(HWND hwnd, uint32_t message, WPARAM wParam, LPARAM lParam);

 private:
  void LookupReply(WPARAM task, LPARAM lParam);
  struct SELECTTARGET {
    BASEITEM* target;
    WSEVENTHANDLER handler;
  };
  MSEMAPHORE m_targetMutex;
  SELECTTARGET m_targets[kSelectMessages] = {};
};

// Every library loaded for a control.
extern CHAIN<WINSOCKDLL>* WinsockDlls;

// Finds the library file ("WS2_32.DLL", else "WSOCK32.DLL" without the version 2
// table) and resolves its tables; 1 on success, 0 when no file or a needed entry is
// missing (nothing stays loaded then).
int LoadWinsockDll(WINSOCKDLL* library);
// A temporary library ends the sessions it started (one per use); the modules are freed.
void UnloadWinsockDll(WINSOCKDLL* library);
// Starts "Winsock-Event-Monitor" and waits until its window exists or it failed;
// 1 when the thread runs with its window.
int StartEventThread(WINSOCKDLL* library);
// Asks the thread to end: through the hang-up message (viaHangUp) or WM_QUIT, and
// with wait waits for it; the thread object is released once it has ended.
void StopEventThread(WINSOCKDLL* library, int wait, int viaHangUp);
// Starts further event windows until the library has `count` of them (at
// most kMaxSpreadWindows); how many run. Their stop ends each thread and
// waits for it (not from one of those threads).
int StartSpreadThreads(WINSOCKDLL* library, int count);
void StopSpreadThreads(WINSOCKDLL* library);
// 1 on any of the library's event threads (the event window's or a further one's).
int OnLibraryEventThread(const WINSOCKDLL* library);
// The window procedure of the event window.
LRESULT WinSockEventProc(WINSOCKDLL* library, HWND window, uint32_t message, WPARAM wParam,
                         LPARAM lParam);
// Presses a button of the external dialer's window, or shows, hides or commands it.
// No window of another program is ever found here: 0 (and no button counts as
// pressed).
int DriveDialerWindow(WINSOCKDLL* library, const char* button, int press, uint32_t command);

// Sessions of a control (attach to the library, event thread, WSAStartup), under
// one module-wide mutex.
// Finds the control's library in WinsockDlls (by its name, "WS2_32.DLL" when
// empty); with create makes it when missing. The control holds a reference.
WINSOCKDLL* FindWinsockDll(WINSOCKCONTROL* control, int create);
// Attaches the control to its library (loading it for the first control), starts
// the event thread when asynchronous lookups or select are on (unless told not
// to), gives the control its select message, and starts a session. Answers
// loaded (checkOnly) or started.
int StartWinsock(WINSOCKCONTROL* control, int noEventThread, int checkOnly);
// Ends one session; with release the control leaves its library, and the last
// control to leave stops the event thread (unless keepThread) and unloads it.
void StopWinsock(WINSOCKCONTROL* control, int release, int keepThread = 0, int noCleanup = 0);
// Ends every session the control still holds.
void CleanupWinsock(WINSOCKCONTROL* control);

// The "Winsock Control" section of the program INI.
inline constexpr const char* kWinsockSection = "Winsock Control";
// Gives the control its program INI: an empty library name becomes "DLL Name"
// ("WS2_32.DLL" when missing); a control with a dial line also reads "Status
// Window", "Dialer Extensions" and "Hide Window". Null keeps the defaults.
void ReadWinsockSettings(WINSOCKCONTROL* control, PROFILE* profile);

// The library for name lookups outside any service: the first loaded library, or a
// temporary "WS2_32.DLL" loaded with a version 1.1 session; null when none can be
// loaded. Give it back with ReleaseDefaultWinsockDll (a temporary one is unloaded).
WINSOCKDLL* GetDefaultWinsockDll();
void ReleaseDefaultWinsockDll(WINSOCKDLL* library);

// The dial extension of the control's dial line. Start: finds or makes the library,
// marks it for dialling through the extension and starts its event thread, which
// dials first; whether the thread runs. Hang up: ends the thread through the
// hang-up message (waiting for it with wait). Busy: dialling or hanging up.
int StartDialExtension(WINSOCKCONTROL* control);
void HangUpDialExtension(WINSOCKCONTROL* control, int wait);
int IsDialExtensionBusy(WINSOCKCONTROL* control);
// 1 when the line dialled through the extension is online: the control has
// started, the extension reports it online and the dialer's window does not still
// offer to cancel. A status poll never presses a button of the dialer's window.
int IsDialerOnline(WINSOCKCONTROL* control);
// Stores the flag and shows or hides the dialer's window accordingly.
void HideDialerWindow(WINSOCKCONTROL* control, int hide);

// Window timers of the event window, served by its own loop: each tick is a
// WM_TIMER with the id. One timer at a time; starting another replaces it.
void StartEventTimer(WINSOCKDLL* library, uint32_t id, int32_t intervalMs);
void StopEventTimer(WINSOCKDLL* library);
// Posts an event word for the link's socket to the event window (an empty word
// only wakes the link's monitor); 0 when there is no window.
class TCPSOCKLINK;
int PostLinkEvent(WINSOCKCONTROL* control, TCPSOCKLINK* link, LPARAM event);

// Waits until the event window and the further ones have handled every message
// posted to them so far, so that whoever cleared a control's listening link may
// release the link: no event for it is still being handled. A window is not
// waited for from its own thread.
void FlushLinkEvents(WINSOCKCONTROL* control);

// The module: the first instance creates WinsockDlls, the last empties it.
class DWINSOCK_INIT {
 public:
  DWINSOCK_INIT();
  ~DWINSOCK_INIT();
};
static DWINSOCK_INIT dwinsock_init;
