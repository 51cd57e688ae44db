#include "comms/winsockd.h"

#include <strings.h>

#include <cstddef>
#include <cstdio>
#include <cstring>

#include <string>

#include "comms/dialer.h"
#include "comms/tcpsockl.h"
#include "comms/winsockl.h"
#include "platform/profile.h"
#include "os/osthread.h"
#include "platform/pgmthrea.h"
#include "platform/strutil.h"
#include "platform/sysserv.h"
#include "platform/textspan.h"
#include "platform/trace.h"

using namespace winsock;

CHAIN<WINSOCKDLL>* WinsockDlls = nullptr;

namespace {
int g_winsockModules = 0;
WSDIALHANDLER g_dialHandler = nullptr;

// Trace events of the module.
enum : uint32_t {
  kTraceLookupRequest = 1,
  kTraceLookupResult = 2,
  kTraceLookupError = 3,
  kTraceEventThread = 4,
  kTraceDial = 5,
};


template <class F>
void** Target(F& member) {
  return reinterpret_cast<void**>(&member);
}

void Entry(DLLFUNCTION& e, const char* name, uint16_t ordinal, void** target) {
  CopyText(e.name, name, sizeof e.name);
  e.ordinal = ordinal;
  e.target = target;
}

// The version 2 table: the array test (151) and the entries from 26 to 89.
int Table2(void** targets, DLLFUNCTION* t) {
  int n = 0;
  for (const WSAENTRY& e : Winsock2Entries()) {
    if (n >= kWinsock2Entries) break;
    // By ordinal first: some names are longer than a table entry holds.
    Entry(t[n], e.name, e.ordinal, &targets[n]);
    ++n;
  }
  t[n] = DLLFUNCTION{};
  return n;
}

int TableDial(WSADIALFUNCTIONS& f, DLLFUNCTION* t) {
  int n = 0;
  Entry(t[n++], "WSADialModem", 0, Target(f.WSADialModem));
  Entry(t[n++], "WSAHangUpModem", 0, Target(f.WSAHangUpModem));
  Entry(t[n++], "WSAIsOnline", 0, Target(f.WSAIsOnline));
  t[n] = DLLFUNCTION{};
  return n;
}

bool SameName(const char* a, const char* b) { return strcasecmp(a, b) == 0; }

// The first address of the host entry the lookup built in the reply buffer, or
// INADDR_NONE when the entry, its address list or the address lies outside it.
uint32_t FirstAddress(const char* buffer, size_t size) {
  auto inside = [&](const void* p, size_t length) {
    const char* c = static_cast<const char*>(p);
    return c >= buffer && length <= size && c <= buffer + size - length;
  };
  HOSTENT entry;
  std::memcpy(&entry, buffer, sizeof entry);
  if (entry.h_length != 4 || !inside(entry.h_addr_list, sizeof(char*))) return INADDR_NONE;
  char* first;
  std::memcpy(&first, entry.h_addr_list, sizeof first);
  if (!first || !inside(first, 4)) return INADDR_NONE;
  uint32_t address;
  std::memcpy(&address, first, 4);
  return address;
}

bool ThreadRuns(PGMTHREAD* thread) { return thread && thread->ThreadId() != 0; }

// The library whose event window this thread serves (the first one's or a
// further one's); null on every other thread.
thread_local const WINSOCKDLL* t_eventLibrary = nullptr;

// The entry the dial extension knows the line by: its own number when one was
// given, else the line number.
int32_t ExtensionEntry(LINKINTERFACE* line) {
  auto* dialLine = dynamic_cast<WINSOCKINTERFACE*>(line);
  return dialLine && dialLine->extensionEntry ? dialLine->extensionEntry : line->lineNumber;
}
}  // namespace

WSDIALHANDLER SetWinsockDialHandler(WSDIALHANDLER handler) {
  WSDIALHANDLER old = g_dialHandler;
  g_dialHandler = handler;
  return old;
}

// ---- lookups ---------------------------------------------------------------

WINSOCKREQUEST::WINSOCKREQUEST(WINSOCKDLL* lib, const char* hostName, int cancel)
    : library(lib), cancelAllowed(cancel ? 1 : 0) {
  CopyText(host, hostName ? hostName : "", sizeof host);
}

WINSOCKREQUEST::~WINSOCKREQUEST() = default;

WINSOCKREQUEST* WINSOCKDLL::StartHostLookup(LOOKUPWAITER* waiter, const char* hostName,
                                            int cancelAllowed) {
  if (!window || !windowReady || !waiter || !hostName || !functions.WSAAsyncGetHostByName)
    return nullptr;
  MSEMLOCK lock(requests.Mutex());
  CITERATOR<WINSOCKREQUEST> it;
  for (WINSOCKREQUEST* r = it.First(&requests); r; r = it.Next()) {
    if (r->abandoned || r->waiterCount >= WINSOCKREQUEST::kMaxWaiters) continue;
    if (std::strcmp(r->host, hostName) != 0) continue;
    it.End();
    r->waiters[r->waiterCount++] = waiter;
    r->AddRef();  // the waiter's reference, given back by DropWaitingLink
    WD_TRACE(TRC_FUNCTION, kTraceLookupRequest, "spp", r->host, static_cast<void*>(r),
             static_cast<void*>(waiter));
    return r;
  }
  it.End();
  WINSOCKREQUEST* r = new WINSOCKREQUEST(this, hostName, cancelAllowed);
  r->AddRef();  // the chain's
  r->position = requests.Append(r);
  r->waiters[r->waiterCount++] = waiter;
  // The reply buffer reads as "not yet filled" until the lookup writes it.
  std::memset(r->reply, 0, 16);
  r->task = functions.WSAAsyncGetHostByName(window, kWsLookupReply, r->host, r->reply,
                                            int(sizeof r->reply));
  WD_TRACE(TRC_FUNCTION, kTraceLookupRequest, "spp", r->host, static_cast<void*>(r),
           reinterpret_cast<void*>(r->task));
  if (r->task == 0) {
    requests.Remove(r->position);
    r->position = nullptr;
    r->Release();
    return nullptr;
  }
  r->AddRef();  // the waiter's
  return r;
}

void WINSOCKDLL::DropWaitingLink(WINSOCKREQUEST* request, LOOKUPWAITER* waiter) {
  if (!request) return;
  int released = 0;  // waiter references to give back
  WINSOCKREQUEST* dropped = nullptr;
  {
    MSEMLOCK lock(requests.Mutex());
    for (int i = 0; i < request->waiterCount;) {
      if (!waiter || request->waiters[i] == waiter) {
        request->waiters[i] = request->waiters[--request->waiterCount];
        request->waiters[request->waiterCount] = nullptr;
        ++released;
        if (waiter) break;
      } else {
        ++i;
      }
    }
    if (request->waiterCount == 0 && request->task != 0 && request->position) {
      if (!request->abandoned) request->abandoned = OsClockMs() | 1;
      // Once cancelled the lookup neither writes the buffer nor replies: the request
      // goes at once. One that may not be cancelled waits for its reply.
      if (request->cancelAllowed && functions.WSACancelAsyncRequest &&
          functions.WSACancelAsyncRequest(request->task) == 0) {
        requests.Remove(request->position);
        request->position = nullptr;
        request->task = 0;
        dropped = request;
      }
    }
  }
  // A waiter that the reply has already taken out gives its reference back too.
  if (waiter && released == 0) released = 1;
  for (int i = 0; i < released; ++i) request->Release();
  if (dropped) dropped->Release();
}

void WINSOCKDLL::LookupReply(WPARAM task, LPARAM lParam) {
  WINSOCKREQUEST* replied = nullptr;
  CHAIN<WINSOCKREQUEST> expired(0);
  {
    MSEMLOCK lock(requests.Mutex());
    const int64_t now = OsClockMs();
    CITERATOR<WINSOCKREQUEST> it;
    for (WINSOCKREQUEST* r = it.First(&requests); r;) {
      if (r->task == task && task != 0) {
        replied = r;
        r->position = nullptr;
        it.RemoveCurrent();
        r = it.Object();
        continue;
      }
      if (r->abandoned && r->waiterCount == 0 && now - r->abandoned > kWsAbandonedLookupMs) {
        // Still pending long after everyone left: cancel what may be, drop it.
        if (functions.WSACancelAsyncRequest) functions.WSACancelAsyncRequest(r->task);
        r->position = nullptr;
        r->task = 0;
        it.RemoveCurrent();
        expired.Append(r);
        r = it.Object();
        continue;
      }
      r = it.Next();
    }
    it.End();
  }
  while (WINSOCKREQUEST* r = expired.RemoveFirst()) r->Release();
  if (!replied) return;  // a reply for a request that no longer exists
  // The lookup ends with its reply: after the cancel nothing writes the buffer any
  // more, even when the reply came early.
  if (functions.WSACancelAsyncRequest) functions.WSACancelAsyncRequest(replied->task);

  int error = WSAGETASYNCERROR(lParam);
  uint32_t address = INADDR_NONE;
  static const char kZero[16] = {};
  if (error == 0 && std::memcmp(replied->reply, kZero, sizeof kZero) == 0) {
    // A reply that reports success but left the buffer unfilled: no address.
    WD_TRACE(TRC_FUNCTION, kTraceLookupError, "cs", "WSAAsyncGetHost-ERROR", replied->host);
    error = WSANO_DATA;
  } else if (error == 0) {
    address = FirstAddress(replied->reply, sizeof replied->reply);
    if (address == INADDR_NONE || address == INADDR_ANY) {
      address = INADDR_NONE;
      error = WSANO_DATA;
      TEXTSPAN dump(replied->reply, 64);
      WD_TRACE(TRC_COMM, kTraceLookupError, "csx", "WSAAsyncGetHost-ERROR", replied->host,
               &dump);
    }
  }

  // The waiters are told without any lock of the library held: each may connect,
  // start a new lookup or close while it is told.
  LOOKUPWAITER* waiting[WINSOCKREQUEST::kMaxWaiters];
  int count = 0;
  {
    MSEMLOCK lock(requests.Mutex());
    for (int i = 0; i < replied->waiterCount; ++i) {
      waiting[count++] = replied->waiters[i];
      replied->waiters[i]->WaiterItem()->AddRef();
      replied->waiters[i] = nullptr;
    }
    replied->waiterCount = 0;
    replied->task = 0;
  }
  for (int i = 0; i < count; ++i) {
    WD_TRACE(TRC_FUNCTION, kTraceLookupResult, "cspli", "WSAAsyncGetHost-Result", replied->host,
             static_cast<void*>(waiting[i]), address, error);
    waiting[i]->OnLookupDone(replied, replied->host, address, error);
    waiting[i]->WaiterItem()->Release();
  }
  replied->Release();  // the chain's
}

// ---- select targets ----------------------------------------------------------

uint32_t WINSOCKDLL::AddSelectTarget(BASEITEM* target, WSEVENTHANDLER handler) {
  if (!target || !handler) return 0;
  MSEMLOCK lock(m_targetMutex);
  for (int i = 0; i < kSelectMessages; ++i) {
    if (m_targets[i].handler) continue;
    m_targets[i] = {target, handler};
    return kWsFirstSelectMessage + uint32_t(i);
  }
  return 0;
}

void WINSOCKDLL::RemoveSelectTarget(uint32_t message) {
  if (message < kWsFirstSelectMessage || message > kWsLastSelectMessage) return;
  MSEMLOCK lock(m_targetMutex);
  m_targets[message - kWsFirstSelectMessage] = {};
}

// ---- the library -----------------------------------------------------------

WINSOCKDLL::WINSOCKDLL(const char* libraryName, int isTemporary)
    : temporary(isTemporary ? 1 : 0) {
  CopyText(name, libraryName ? libraryName : "", sizeof name);
  if (!temporary && WinsockDlls) registration = WinsockDlls->Append(this);
}

WINSOCKDLL::~WINSOCKDLL() {
  StopSpreadThreads(this);
  if (eventThread) StopEventThread(this, 1, 0);
  // Pending lookups are cancelled before their buffers go: a lookup still running
  // would otherwise write into freed memory.
  {
    MSEMLOCK lock(requests.Mutex());
    CITERATOR<WINSOCKREQUEST> it;
    for (WINSOCKREQUEST* r = it.First(&requests); r; r = it.Next())
      if (r->task && functions.WSACancelAsyncRequest) functions.WSACancelAsyncRequest(r->task);
    it.End();
  }
  while (WINSOCKREQUEST* r = requests.RemoveFirst()) {
    r->position = nullptr;
    r->task = 0;
    r->Release();
  }
  if (registration && WinsockDlls && !WinsockDlls->IsClearing())
    WinsockDlls->Remove(registration);
  registration = nullptr;
  if (winsockModule || extensionModule || winsock2Module) UnloadWinsockDll(this);
}

int LoadWinsockDll(WINSOCKDLL* library) {
  if (!library) return 0;
  // The file must exist; a missing "WS2_32.DLL" falls back to the older library,
  // which has no version 2 table.
  HMODULE module = LoadDll(library->name);
  int tryWinsock2 = SameName(library->name, "WS2_32.DLL");
  if (!module && tryWinsock2) {
    CopyText(library->name, "WSOCK32.DLL", sizeof library->name);
    tryWinsock2 = 0;
    module = LoadDll(library->name);
  }
  if (!module) return 0;

  WINSOCKFUNCTIONS f;
  if (ResolveWinsockFunctions(module, &f) != 0) {
    FreeDll(module);
    return 0;
  }
  DLLFUNCTION table[kWinsock2Entries + 1];
  HMODULE winsock2 = nullptr;
  if (tryWinsock2) {
    void* entries[kWinsock2Entries] = {};
    if (Table2(entries, table) == kWinsock2Entries && ResolveDllFunctions(module, table, 0) == 0)
      winsock2 = LoadDll(library->name);
  }
  if (!winsock2) f.WSAFDIsSet = nullptr;
  WSADIALFUNCTIONS dial;
  HMODULE extension = nullptr;
  if (library->dialExtensions) {
    WINSOCKCONTROL* dialer = library->dialControl;
    if (dialer && dialer->profile) {
      std::string extension = dialer->profile->Get(kWinsockSection, "Extension DLL Name");
      CopyText(library->extensionName, extension.c_str(), sizeof library->extensionName);
    }
    HMODULE from = module;
    if (library->extensionName[0] && !SameName(library->extensionName, library->name)) {
      extension = LoadDll(library->extensionName);
      from = extension;
    }
    TableDial(dial, table);
    if (!from || ResolveDllFunctions(from, table, 0) != 0) {
      if (extension) FreeDll(extension);
      if (winsock2) FreeDll(winsock2);
      FreeDll(module);
      return 0;
    }
  }
  library->winsockModule = module;
  library->winsock2Module = winsock2;
  library->extensionModule = extension;
  library->functions = f;
  library->dial = dial;
  return 1;
}

void UnloadWinsockDll(WINSOCKDLL* library) {
  if (!library) return;
  if (library->temporary) {
    for (; library->useCount > 0; --library->useCount)
      if (library->functions.WSACleanup) library->functions.WSACleanup();
  }
  if (library->winsockModule) FreeDll(library->winsockModule);
  if (library->extensionModule) FreeDll(library->extensionModule);
  if (library->winsock2Module) FreeDll(library->winsock2Module);
  library->winsockModule = library->extensionModule = library->winsock2Module = nullptr;
  library->functions = WINSOCKFUNCTIONS{};
  library->dial = WSADIALFUNCTIONS{};
}

// ---- the event thread ------------------------------------------------------

void EventThreadBody(void* argument) {
  WINSOCKDLL* library = static_cast<WINSOCKDLL*>(argument);
  HWND window = OSWINDOW::Create([library](HWND w, uint32_t m, WPARAM wp, LPARAM lp) {
    return WinSockEventProc(library, w, m, wp, lp);
  });
  if (!window) {
    // The starter waits for the ready event: it is told on this path too.
    library->threadFailed = 1;
    library->readyEvent.Post();
    return;
  }
  library->window = window;
  t_eventLibrary = library;
  // The thread's wait for messages watches the sockets too: a socket event is
  // found, posted and handled here, with no hand-off between threads.
  OsServeSocketEvents(window);
  if (library->dialOnStart) PostMessage(window, kWsDial, 0, 0);
  library->windowReady = 1;
  library->readyEvent.Post();
  WD_TRACE(TRC_FUNCTION, kTraceEventThread, "cp", "Event Window Ready", static_cast<void*>(window));

  // The loop serves the window's timer itself: a wait that ends without a message
  // when the timer is due is its tick.
  OSMSG msg;
  for (;;) {
    int32_t waitMs = -1;
    if (library->timer) {
      int64_t left = library->timerDueMs - OsClockMs();
      waitMs = left > 0 ? int32_t(left) : 0;
    }
    if (!window->GetMessage(msg, waitMs)) {
      if (!OSWINDOW::IsWindow(window)) break;
      if (!library->timer || OsClockMs() < library->timerDueMs) continue;
      library->timerDueMs = OsClockMs() + library->timerIntervalMs;
      msg = OSMSG{window, WM_TIMER, WPARAM(library->timer), 0};
    }
    if (msg.message == WM_QUIT) break;
    window->DispatchMessage(msg);
  }
  library->timer = 0;

  library->windowReady = 0;
  // A dial that never got going is ended by the dialer (it marks the line failed).
  if (library->dialOnStart && library->dialControl && g_dialHandler)
    g_dialHandler(library, window, WM_QUIT, 0, 0);
  library->window = nullptr;
  OSWINDOW::Destroy(window);
  WD_TRACE(TRC_FUNCTION, kTraceEventThread, "cp", "Event Window Closed", static_cast<void*>(window));
  library->readyEvent.Post();
}

int OnLibraryEventThread(const WINSOCKDLL* library) {
  return library && t_eventLibrary == library ? 1 : 0;
}

HWND WINSOCKDLL::SpreadWindow() {
  const int32_t count = spreadCount.load(std::memory_order_acquire);
  if (count <= 0) return nullptr;
  const uint32_t first = spreadNext.fetch_add(1, std::memory_order_relaxed);
  for (int32_t i = 0; i < count; ++i) {
    HWND window = spreadWindows[(first + uint32_t(i)) % uint32_t(count)].load(std::memory_order_acquire);
    if (window) return window;
  }
  return nullptr;
}

namespace {

// What a further event window's thread is started with; the starter waits
// for `ready` and then reads `window` (null: it could not be made).
struct SPREADSTART {
  WINSOCKDLL* library;
  int index;
  ESEMAPHORE ready{1};
  HWND window = nullptr;
};

void SpreadThreadBody(void* argument) {
  auto* start = static_cast<SPREADSTART*>(argument);
  WINSOCKDLL* library = start->library;
  const int index = start->index;
  HWND window = OSWINDOW::Create([library](HWND w, uint32_t m, WPARAM wp, LPARAM lp) {
    return WinSockEventProc(library, w, m, wp, lp);
  });
  if (window) {
    // Only the sockets selected to this window are waited for here.
    OsServeOwnSocketEvents(window);
    t_eventLibrary = library;
  }
  start->window = window;
  start->ready.Post();  // `start` is the starter's from here on
  if (!window) return;
  OSMSG msg;
  while (window->GetMessage(msg, -1)) {
    if (msg.message == WM_QUIT) break;
    window->DispatchMessage(msg);
  }
  // Unless a stop took it already (and a later start put another there).
  HWND own = window;
  library->spreadWindows[index].compare_exchange_strong(own, nullptr, std::memory_order_acq_rel);
  OSWINDOW::Destroy(window);
}

}  // namespace

int StartSpreadThreads(WINSOCKDLL* library, int count) {
  if (!library) return 0;
  if (count > WINSOCKDLL::kMaxSpreadWindows) count = WINSOCKDLL::kMaxSpreadWindows;
  int running = library->spreadCount.load();
  while (running < count) {
    // The record of a thread that stopped them from itself goes once it ended.
    if (PGMTHREAD* ended = library->spreadThreads[running]) {
      if (ended->ThreadId() == OsThreadId()) break;
      ended->WaitForEnd();
      ended->Release();
      library->spreadThreads[running] = nullptr;
    }
    SPREADSTART start{library, running};
    auto* thread = new PGMTHREAD();
    thread->AddRef();
    char name[PGMTHREAD::kNameLength];
    // Short enough for the system to show whole (a profile tells them apart).
    std::snprintf(name, sizeof name, "Winsock-Event-%d", running + 1);
    thread->SetName(name);
    thread->SetPriority(1, 1);
    if (!thread->Start(SpreadThreadBody, &start)) {
      thread->Release();
      break;
    }
    start.ready.Wait(-1);
    if (!start.window) {
      thread->WaitForEnd();
      thread->Release();
      break;
    }
    library->spreadThreads[running] = thread;
    library->spreadWindows[running].store(start.window, std::memory_order_release);
    library->spreadCount.store(++running, std::memory_order_release);
  }
  WD_TRACE(TRC_FUNCTION, kTraceEventThread, "ci", "Further Event Windows", running);
  return running;
}

void StopSpreadThreads(WINSOCKDLL* library) {
  if (!library) return;
  library->spreadCount.store(0, std::memory_order_release);
  for (int i = 0; i < WINSOCKDLL::kMaxSpreadWindows; ++i) {
    HWND window = library->spreadWindows[i].exchange(nullptr);
    if (window) PostMessage(window, WM_QUIT, 0, 0);
    PGMTHREAD* thread = library->spreadThreads[i];
    // A further window's own thread cannot wait for its end: it ends when it
    // returns to its loop, and its record is released by the next start or
    // stop.
    if (!thread || thread->ThreadId() == OsThreadId()) continue;
    library->spreadThreads[i] = nullptr;
    thread->WaitForEnd();
    thread->Release();
  }
}

int StartEventThread(WINSOCKDLL* library) {
  if (!library) return 0;
  if (ThreadRuns(library->eventThread) && library->windowReady) return 1;
  if (library->eventThread) {
    library->eventThread->WaitForEnd();
    library->eventThread->Release();
    library->eventThread = nullptr;
  }
  library->readyEvent.Reset();
  library->threadFailed = 0;
  PGMTHREAD* thread = new PGMTHREAD();
  thread->AddRef();
  thread->SetName("Winsock-Event-Monitor");
  thread->SetPriority(1, 1);
  if (!thread->Start(EventThreadBody, library)) {
    thread->Release();
    return 0;
  }
  library->readyEvent.Wait(-1);
  library->readyEvent.Reset();
  // Only what the thread reported counts: by now it may have run its whole
  // dial and ended (a dial the extension refused at once), which is a start
  // that stood, not one that failed.
  if (library->threadFailed) {
    thread->WaitForEnd();
    thread->Release();
    return 0;
  }
  library->eventThread = thread;
  return 1;
}

void StopEventThread(WINSOCKDLL* library, int wait, int viaHangUp) {
  if (!library) return;
  StopSpreadThreads(library);
  if (!library->eventThread) return;
  PGMTHREAD* thread = library->eventThread;
  const bool onEventThread = thread->ThreadId() == OsThreadId();
  HWND window = library->window;
  if (window && library->windowReady && ThreadRuns(thread))
    PostMessage(window, viaHangUp ? kWsHangUp : WM_QUIT, 0, 0);
  // The event thread itself cannot wait for its own end: it ends when it returns
  // to its loop, and the record is released by the next start or the library.
  if (onEventThread) return;
  if (wait) thread->WaitForEnd();
  if (!ThreadRuns(thread)) {
    library->eventThread = nullptr;
    thread->Release();
  }
}

LRESULT WinSockEventProc(WINSOCKDLL* library, HWND window, uint32_t message, WPARAM wParam,
                         LPARAM lParam) {
  if (library && library->HandleEventMessage(window, message, wParam, lParam)) return 1;
  return 0;  // what the default procedure answers for these messages
}

int WINSOCKDLL::HandleEventMessage(HWND hwnd, uint32_t message, WPARAM wParam, LPARAM lParam) {
  if (message >= kWsFirstSelectMessage && message <= kWsLastSelectMessage) {
    SELECTTARGET target;
    {
      MSEMLOCK lock(m_targetMutex);
      target = m_targets[message - kWsFirstSelectMessage];
      if (target.target) target.target->AddRef();
    }
    if (!target.handler) return 1;  // a control that has stopped
    target.handler(target.target, SOCKET(wParam), lParam);
    target.target->Release();
    return 1;
  }
  switch (message) {
    case WM_TIMER:
      // Each tick of a waiting hang-up or close asks again; not counted as handled.
      if (wParam == kWsHangUpTimer) PostMessage(hwnd, kWsHangUp, 0, 0);
      if (wParam == kWsCloseDialerTimer) PostMessage(hwnd, kWsCloseDialer, 0, 0);
      if (g_dialHandler) g_dialHandler(this, hwnd, message, wParam, lParam);
      return 0;
    case kWsLookupReply:
      LookupReply(wParam, lParam);
      return 1;
    case kWsDial:
    case kWsHangUp:
    case kWsLineConnected:
      return g_dialHandler ? g_dialHandler(this, hwnd, message, wParam, lParam) : 0;
    case kWsCloseDialer:
      // The dialer closes its window first and ends the thread when it is done.
      if (dialControl && g_dialHandler && g_dialHandler(this, hwnd, message, wParam, lParam))
        return 1;
      hangingUp = 0;
      PostMessage(hwnd, WM_QUIT, 0, 0);
      return 1;
    default:
      return 0;
  }
}

int DriveDialerWindow(WINSOCKDLL* library, const char*, int, uint32_t) {
  if (!library || !library->dialControl || !library->dialControl->dialerWindowTitle[0]) return 0;
  // The external dialer's window is looked for by its title; windows of other
  // programs are never found here, so there is nothing to press, show or command.
  library->buttonPressed = 0;
  return 0;
}

void StartEventTimer(WINSOCKDLL* library, uint32_t id, int32_t intervalMs) {
  if (!library || id == 0) return;
  library->timerIntervalMs = intervalMs > 0 ? intervalMs : 1;
  library->timerDueMs = OsClockMs() + library->timerIntervalMs;
  library->timerTicks = 0;
  library->timer = id;
}

void StopEventTimer(WINSOCKDLL* library) {
  if (!library) return;
  library->timer = 0;
  library->timerTicks = 0;
}

// ---- sessions of a control ---------------------------------------------------

namespace {
MSEMAPHORE& ModuleMutex() {
  static MSEMAPHORE mutex;
  return mutex;
}
}  // namespace

WINSOCKDLL* FindWinsockDll(WINSOCKCONTROL* control, int create) {
  if (!control) return nullptr;
  if (!control->libraryName[0]) CopyText(control->libraryName, "WS2_32.DLL", sizeof control->libraryName);
  WINSOCKDLL* found = nullptr;
  if (WinsockDlls) {
    CITERATOR<WINSOCKDLL> it;
    for (WINSOCKDLL* l = it.First(WinsockDlls); l; l = it.Next())
      if (std::strcmp(l->name, control->libraryName) == 0) {
        found = l;
        it.End();
        break;
      }
  }
  if (found) {
    found->AddRef();
  } else if (create) {
    found = new WINSOCKDLL(control->libraryName, 0);
    found->AddRef();  // the registry's, given back at module end
    found->AddRef();  // the control's
    if (control->dialLine) found->dialControl = control;
  }
  if (create && found && control->dialLine && control->profile) {
    ReadWinsockSettings(control, control->profile);
    if (found->dialControl == control) found->dialExtensions = control->dialerExtensions;
  } else if (found && found->dialControl == control) {
    found->dialExtensions = control->dialerExtensions;
  }
  control->library = found;
  return found;
}

void ReadWinsockSettings(WINSOCKCONTROL* control, PROFILE* profile) {
  if (!control) return;
  control->profile = profile;
  if (!control->libraryName[0]) {
    std::string name = profile ? profile->Get(kWinsockSection, "DLL Name") : std::string();
    CopyText(control->libraryName, name.empty() ? "WS2_32.DLL" : name.c_str(),
             sizeof control->libraryName);
  }
  if (!profile || !control->dialLine) return;
  std::string title = profile->Get(kWinsockSection, "Status Window");
  CopyText(control->dialerWindowTitle, title.c_str(), sizeof control->dialerWindowTitle);
  int32_t flag = 0;
  control->dialerExtensions = profile->GetBool(kWinsockSection, "Dialer Extensions", &flag) == 0 && flag;
  flag = 0;
  control->hideDialerWindow = profile->GetBool(kWinsockSection, "Hide Window", &flag) == 0 && flag;
}

int StartWinsock(WINSOCKCONTROL* control, int noEventThread, int checkOnly) {
  if (!control) return 0;
  MSEMLOCK lock(ModuleMutex());
  control->started = 0;
  if (!control->loaded) {
    WINSOCKDLL* library = control->library ? control->library : FindWinsockDll(control, 1);
    if (!library) return 0;
    if (library->useCount++ == 0 && !LoadWinsockDll(library)) {
      --library->useCount;
      control->library = nullptr;
      library->Release();
      return 0;
    }
    control->AttachFunctions(library->functions, library->winsock2Module != nullptr);
    if (!noEventThread && !checkOnly && (CommSettings.asyncDns || CommSettings.asyncSelect))
      StartEventThread(library);
    if (library->window && CommSettings.asyncSelect && !control->selectMessage) {
      control->selectMessage = library->AddSelectTarget(control, &WinsockControlEvent);
      control->eventWindow = library->window;
      if (control->spreadAccepted > 0 && !control->spreading) {
        control->spreading = 1;
        ++library->spreadUsers;
        StartSpreadThreads(library, control->spreadAccepted);
      }
    }
    control->libraryPosition = library->controls.Append(control);
  }
  if (control->loaded && !checkOnly) {
    const uint16_t version = control->winsock2 ? kWsVersion21 : kWsVersion11;
    int result = control->functions.WSAStartup(version, &control->sessionData);
    WD_TRACE(TRC_FUNCTION, kTraceEventThread, "cii", "WSAStartup Returned", int(version), result);
    if (result == 0) {
      control->started = 1;
      ++control->startupCount;
    }
    WINSOCKDLL* library = control->library;
    control->dialResult = 0;
    if (control->started && control->dialLine && control->dialerExtensions && library) {
      auto* line = control->dialLine;
      WD_TRACE(TRC_FUNCTION, kTraceDial, "ci", "WSADialModem Called", line->lineNumber);
      control->dialResult = library->dial.WSADialModem
                                ? library->dial.WSADialModem(ExtensionEntry(line))
                                : kLinkNotOpen;
      WD_TRACE(TRC_FUNCTION, kTraceDial, "ci", "WSADialModem Returned", control->dialResult);
    }
  }
  return checkOnly ? control->loaded : control->started;
}

void CleanupWinsock(WINSOCKCONTROL* control) {
  if (!control) return;
  for (; control->startupCount > 0; --control->startupCount)
    if (control->functions.WSACleanup) control->functions.WSACleanup();
}

void StopWinsock(WINSOCKCONTROL* control, int release, int keepThread, int noCleanup) {
  if (!control) return;
  MSEMLOCK lock(ModuleMutex());
  if (control->startupCount > 0) {
    --control->startupCount;
    if (control->loaded && !noCleanup && control->functions.WSACleanup)
      control->functions.WSACleanup();
  }
  // A link's own session ends here; the control stays attached for its other links.
  if (!release) return;
  WINSOCKDLL* library = control->library;
  if (control->loaded && !noCleanup) CleanupWinsock(control);
  if (library) {
    if (control->spreading) {
      control->spreading = 0;
      if (--library->spreadUsers <= 0) {
        library->spreadUsers = 0;
        StopSpreadThreads(library);
      }
    }
    library->RemoveSelectTarget(control->selectMessage);
    if (control->libraryPosition) library->controls.Remove(control->libraryPosition);
    control->libraryPosition = nullptr;
    if (control->dialLine && control->dialerExtensions && library->dial.WSAHangUpModem) {
      int result = library->dial.WSAHangUpModem(ExtensionEntry(control->dialLine));
      WD_TRACE(TRC_FUNCTION, kTraceDial, "ci", "WSAHangUpModem", result);
    }
    if (control->loaded && --library->useCount <= 0) {
      library->useCount = 0;
      if (!keepThread) StopEventThread(library, 1, 0);
      if (!control->keepLoaded) UnloadWinsockDll(library);
    }
    if (library->dialControl == control) library->dialControl = nullptr;
    control->library = nullptr;
    library->Release();
  }
  control->selectMessage = 0;
  control->eventWindow = nullptr;
  control->started = control->loaded = control->winsock2 = 0;
}

int PostLinkEvent(WINSOCKCONTROL* control, TCPSOCKLINK* link, LPARAM event) {
  WINSOCKDLL* library = control ? control->library : nullptr;
  // To the window its socket's events go to: they are handled in order.
  HWND window = library && link ? (link->selectWindow ? link->selectWindow : library->window.load()) : nullptr;
  if (!window || !link || !control->selectMessage) return 0;
  return PostMessage(window, control->selectMessage, WPARAM(link->SocketNow()), event) ? 1 : 0;
}

WINSOCKDLL* GetDefaultWinsockDll() {
  if (WinsockDlls) {
    CITERATOR<WINSOCKDLL> it;
    for (WINSOCKDLL* l = it.First(WinsockDlls); l; l = it.Next())
      if (l->winsockModule && l->functions.gethostname) {
        l->AddRef();
        it.End();
        return l;
      }
  }
  WINSOCKDLL* library = new WINSOCKDLL("WS2_32.DLL", 1);
  library->AddRef();
  winsock::WSADATA data;
  if (!LoadWinsockDll(library) || library->functions.WSAStartup(kWsVersion11, &data) != 0) {
    library->Release();  // unloads what it holds
    return nullptr;
  }
  library->useCount = 1;  // the session the unload ends
  return library;
}

void ReleaseDefaultWinsockDll(WINSOCKDLL* library) {
  if (!library) return;
  if (library->temporary) UnloadWinsockDll(library);
  library->Release();
}

int StartDialExtension(WINSOCKCONTROL* control) {
  if (!control) return 0;
  WINSOCKDLL* library = control->library;
  if (!library) {
    MSEMLOCK lock(ModuleMutex());
    library = FindWinsockDll(control, 1);
  }
  if (!library) return 0;
  library->dialControl = control;
  library->dialExtensions = control->dialerExtensions;
  library->dialOnStart = 1;
  return StartEventThread(library);
}

void HangUpDialExtension(WINSOCKCONTROL* control, int wait) {
  WINSOCKDLL* library = control ? control->library : nullptr;
  if (!library || !library->eventThread) return;
  library->AddRef();  // the hang-up may drop the control's own reference
  StopEventThread(library, wait, 1);
  library->Release();
}

int IsDialExtensionBusy(WINSOCKCONTROL* control) {
  WINSOCKDLL* library = control ? control->library : nullptr;
  return library && (library->dialing || library->hangingUp) ? 1 : 0;
}

int IsDialerOnline(WINSOCKCONTROL* control) {
  if (!control) return 0;
  LINKINTERFACE* line = control->dialLine;
  WINSOCKDLL* library = control->library;
  // Still dialling: not online yet. The dialer's buttons are pressed only by an
  // explicit dial or hang-up, never by this poll.
  if (line && line->connecting) return 0;
  if (!control->started) return 0;
  if (line && control->dialerExtensions) {
    if (!library || !library->dial.WSAIsOnline) return 0;
    if (library->dial.WSAIsOnline(ExtensionEntry(line)) == 0) return 0;
  }
  if (line && line->up && library && !library->hangingUp &&
      DriveDialerWindow(library, "NO", 0, 0))
    return 0;
  return 1;
}

void HideDialerWindow(WINSOCKCONTROL* control, int hide) {
  if (!control) return;
  control->hideDialerWindow = hide ? 1 : 0;
  if (control->library) DriveDialerWindow(control->library, nullptr, 0, 0);
}

void FlushLinkEvents(WINSOCKCONTROL* control) {
  WINSOCKDLL* library = control ? control->library : nullptr;
  if (!library) return;
  // A sent message is handled after everything posted before it. A window
  // may go meanwhile (its thread ends): it is only named to SendMessage, which
  // finds no window then, and on the window's own thread handles the message
  // at once (it does nothing there) instead of waiting.
  if (HWND window = library->window.load(std::memory_order_acquire)) SendMessage(window, WM_USER, 0, 0);
  for (int32_t i = 0; i < WINSOCKDLL::kMaxSpreadWindows; ++i)
    if (HWND further = library->spreadWindows[i].load(std::memory_order_acquire))
      SendMessage(further, WM_USER, 0, 0);
}

// ---- module ----------------------------------------------------------------

DWINSOCK_INIT::DWINSOCK_INIT() {
  if (g_winsockModules++ != 0) return;
  OsRegisterSocketLibraries();
  WinsockDlls = new CHAIN<WINSOCKDLL>(1);
  WinsockDlls->AddRef();
}

DWINSOCK_INIT::~DWINSOCK_INIT() {
  if (--g_winsockModules != 0) return;
  CHAIN<WINSOCKDLL>* libraries = WinsockDlls;
  WinsockDlls = nullptr;
  libraries->Clear(1);
  libraries->Release();
}
