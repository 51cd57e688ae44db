/*
 * Runs the sockets library wrapper against registered library tables, in four groups: loading, the
 * event thread, socket events and host lookups. The common fixture loads a library, opens a
 * session and starts the event thread, and its teardown undoes those steps in reverse. Socket
 * tests add an echo service whose handler runs on the event thread, while the test thread acts as
 * client and reads the service's records under its mutex. Lookup tests put a resolver with a gate
 * in place, so that a request can be held pending while its state is checked. Since replies and
 * events arrive on another thread, results are awaited with WaitFor or drained with Settle before
 * they are judged.
 */
#include "comms/winsockd.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "os/oslib.h"
#include "support/sockwait.h"
#include "platform/pgmthrea.h"

using namespace winsock;

namespace {


// Waits (bounded) until the condition holds; its last answer.

// A library loaded and started for a test, released at the end.
class LIBRARYFIXTURE : public ::testing::Test {
 protected:
  void SetUp() override { OsRegisterSocketLibraries(); }
  void TearDown() override {
    // The order matters: the event thread ends first, then the session is closed through the
    // function table, and only then does Release give up the library that holds that table.
    if (lib) {
      StopEventThread(lib, 1, 0);
      // A test may set lib without calling WSAStartup, as NoWindowNoLookup does, so the cleanup
      // call depends on a session having been opened.
      if (started) lib->functions.WSACleanup();
      lib->Release();
    }
    // Resolver and library registrations are global to the process, so both are put back for the
    // next test.
    OsSetSocketResolver({});
    OsRegisterSocketLibraries();
  }
  // A loaded library with a session and its event thread.
  WINSOCKDLL* Start(const char* name = "WS2_32.DLL") {
    // lib is set before the first check, so TearDown releases the object even when a later step
    // fails.
    lib = new WINSOCKDLL(name, 0);
    lib->AddRef();
    EXPECT_EQ(LoadWinsockDll(lib), 1);
    WSADATA data;
    EXPECT_EQ(lib->functions.WSAStartup(kWsVersion21, &data), 0);
    started = true;
    EXPECT_EQ(StartEventThread(lib), 1);
    return lib;
  }
  // Every message posted to the event window before this call has been handled.
  void Settle() {
    // SendMessage returns only after the event thread has answered, so each round waits for that
    // thread. The loop stops early when the window is gone. Never call this while holding a mutex
    // that a handler needs, or both threads wait for each other.
    for (int i = 0; i < 3 && lib->window; ++i) SendMessage(lib->window, WM_USER, 0, 0);
  }

  WINSOCKDLL* lib = nullptr;
  // True once Start has called WSAStartup; TearDown then owes one WSACleanup.
  bool started = false;
};

// ---- loading ---------------------------------------------------------------

using WinsockLoad = LIBRARYFIXTURE;

// Without WS2_32.DLL the load falls back to WSOCK32.DLL, which has no version 2 entries and grants
// kWsVersion11 even when kWsVersion21 is asked for.
TEST_F(WinsockLoad, LibrariesNegotiateTheirVersions) {
  struct CASE {
    bool withWinsock2File;  // "WS2_32.DLL" registered
    const char* loadedName;
    bool winsock2;
    uint16_t asked;
    uint16_t granted;
  };
  const CASE cases[] = {
      {true, "WS2_32.DLL", true, kWsVersion21, kWsVersion21},
      {false, "WSOCK32.DLL", false, kWsVersion11, kWsVersion11},
      {false, "WSOCK32.DLL", false, kWsVersion21, kWsVersion11},
  };
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.loadedName);
    // Each pass registers everything anew, because the pass before may have taken WS2_32.DLL away.
    OsRegisterSocketLibraries();
    if (!c.withWinsock2File) OsUnregisterLibrary("WS2_32.DLL");
    // The second argument, 1, makes the library temporary; 0 makes one that joins the registry.
    WINSOCKDLL* library = new WINSOCKDLL("WS2_32.DLL", 1);
    library->AddRef();
    ASSERT_EQ(LoadWinsockDll(library), 1);
    EXPECT_STREQ(library->name, c.loadedName);
    EXPECT_EQ(library->winsock2Module != nullptr, c.winsock2);
    EXPECT_EQ(library->functions.WSAFDIsSet != nullptr, c.winsock2);
    EXPECT_NE(library->functions.WSAAsyncSelect, nullptr);
    // Comparing with the platform's own htons shows that the entry can be called and is the right
    // function, not merely non-null.
    EXPECT_EQ(library->functions.htons(0x1234), htons(0x1234));
    WSADATA data;
    ASSERT_EQ(library->functions.WSAStartup(c.asked, &data), 0);
    // The session was opened directly through the function table, so the count is set by hand; the
    // unload below then has one session to end and must bring the count back to 0.
    library->useCount = 1;
    EXPECT_EQ(data.wVersion, c.granted);
    // A temporary library ends its own sessions and frees every load it made.
    UnloadWinsockDll(library);
    EXPECT_EQ(library->useCount, 0);
    EXPECT_EQ(library->functions.socket, nullptr);
    // Checked before Release, so it is the unload itself that must have freed the file.
    EXPECT_EQ(OsLibraryLoadCount(c.loadedName), 0);
    library->Release();
  }
}

// A library table to register: the real entries minus `without`, plus extras.
std::vector<OSLIBENTRY> Entries(HMODULE from, const char* without,
                                const std::vector<OSLIBENTRY>& extra = {}) {
  // Each entry is resolved by name in the given module, so the copied table calls the real
  // functions. A null `without` keeps them all.
  std::vector<OSLIBENTRY> v;
  for (const WSAENTRY& e : WinsockEntries()) {
    if (without && std::strcmp(e.name, without) == 0) continue;
    v.push_back({e.name, e.ordinal, OsGetProcByName(from, e.name)});
  }
  v.insert(v.end(), extra.begin(), extra.end());
  return v;
}

// Stands in for all three dial entries; the test only checks that a pointer was found.
int FakeDial(int32_t) { return 0; }

TEST_F(WinsockLoad, MissingFilesAndEntriesFailTheLoadAndLeaveNothingLoaded) {
  // Kept loaded until the cases are done, since the tables built below hold addresses taken from
  // it.
  HMODULE real = OsLoadLibrary("WS2_32.DLL");
  ASSERT_NE(real, nullptr);
  const std::vector<OSLIBENTRY> dial = {{"WSADialModem", 0, reinterpret_cast<void*>(&FakeDial)},
                                        {"WSAHangUpModem", 0, reinterpret_cast<void*>(&FakeDial)},
                                        {"WSAIsOnline", 0, reinterpret_cast<void*>(&FakeDial)}};
  std::vector<OSLIBENTRY> noRecv = Entries(real, "recv");
  std::vector<OSLIBENTRY> plain = Entries(real, nullptr);
  std::vector<OSLIBENTRY> withDial = Entries(real, nullptr, dial);
  OsRegisterLibrary("NORECV.DLL", noRecv.data(), noRecv.size());
  OsRegisterLibrary("PLAIN.DLL", plain.data(), plain.size());
  OsRegisterLibrary("WITHDIAL.DLL", withDial.data(), withDial.size());
  OsRegisterLibrary("DIALEXT.DLL", dial.data(), dial.size());

  // `loads` is the expected result of LoadWinsockDll, and an empty `extension` means that no extra
  // file is named.
  struct CASE {
    const char* name;
    int dialExtensions;
    const char* extension;
    int loads;
  };
  const CASE cases[] = {
      {"NOSUCH.DLL", 0, "", 0},
      {"NORECV.DLL", 0, "", 0},           // a version 1.1 entry is missing
      {"PLAIN.DLL", 0, "", 1},            // no version 2 table asked for: still fine
      {"PLAIN.DLL", 1, "", 0},            // dialling needs the extension's entries
      {"PLAIN.DLL", 1, "NOSUCH.DLL", 0},  // ... from a file that exists
      {"PLAIN.DLL", 1, "DIALEXT.DLL", 1},
      {"WITHDIAL.DLL", 1, "", 1},  // the sockets library holds them itself
  };
  for (const CASE& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + c.extension);
    WINSOCKDLL* library = new WINSOCKDLL(c.name, 1);
    library->AddRef();
    library->dialExtensions = c.dialExtensions;
    std::strcpy(library->extensionName, c.extension);
    EXPECT_EQ(LoadWinsockDll(library), c.loads);
    // Stays null even though WS2_32.DLL is registered and loaded by this test, because none of the
    // cases asks for that file by name.
    EXPECT_EQ(library->winsock2Module, nullptr);
    if (c.loads) {
      EXPECT_NE(library->functions.recv, nullptr);
      // PLAIN.DLL with DIALEXT.DLL gives dial entries and an extension module; WITHDIAL.DLL gives
      // the dial entries but no extension module, as it named no file.
      EXPECT_EQ(library->dial.WSADialModem != nullptr, c.dialExtensions != 0);
      EXPECT_EQ(library->extensionModule != nullptr, c.extension[0] != 0);
    } else {
      // A load that fails halfway must undo its own work: NORECV.DLL exists and can be opened, yet
      // neither the module nor any half-filled table may remain.
      EXPECT_EQ(library->winsockModule, nullptr);
      EXPECT_EQ(library->functions.recv, nullptr);
    }
    library->Release();  // unloads what it holds
    EXPECT_EQ(OsLibraryLoadCount(c.name), 0);
    EXPECT_EQ(OsLibraryLoadCount("DIALEXT.DLL"), 0);
  }
  OsFreeLibrary(real);
  // Registrations outlive the test, so the made-up names are removed again.
  for (const char* n : {"NORECV.DLL", "PLAIN.DLL", "WITHDIAL.DLL", "DIALEXT.DLL"})
    OsUnregisterLibrary(n);
}

TEST_F(WinsockLoad, LibrariesJoinTheRegistryUnlessTemporary) {
  ASSERT_NE(WinsockDlls, nullptr);
  // The registry may already hold libraries, so the test compares with this starting count instead
  // of assuming zero.
  const int32_t before = WinsockDlls->Count();
  WINSOCKDLL* kept = new WINSOCKDLL("WS2_32.DLL", 0);
  kept->AddRef();
  WINSOCKDLL* temporary = new WINSOCKDLL("WS2_32.DLL", 1);
  temporary->AddRef();
  EXPECT_EQ(kept->ClassTag(), MakeTag("TWSD"));
  EXPECT_EQ(WinsockDlls->Count(), before + 1);
  // The temporary library was made later, so finding `kept` in last place shows that the temporary
  // one was not added.
  EXPECT_EQ(WinsockDlls->LastObject(), kept);
  temporary->Release();
  kept->Release();
  EXPECT_EQ(WinsockDlls->Count(), before);
}

// ---- the event thread ------------------------------------------------------

using EventThread = LIBRARYFIXTURE;

// Follows one thread through a start, a repeated start, an end by message and a restart, checking
// the library's window fields at each stage.
TEST_F(EventThread, StartsOnceAndEndsOnTheCloseDialerMessage) {
  Start();
  PGMTHREAD* thread = lib->eventThread;
  ASSERT_NE(thread, nullptr);
  EXPECT_STREQ(thread->Name(), "Winsock-Event-Monitor");
  EXPECT_EQ(thread->PriorityLevel(), 1);
  EXPECT_TRUE(OSWINDOW::IsWindow(lib->window));
  EXPECT_EQ(lib->windowReady, 1);
  // A second start reports success, as the first did, but must not replace the running thread.
  EXPECT_EQ(StartEventThread(lib), 1);
  EXPECT_EQ(lib->eventThread, thread);  // the same thread serves on

  // The handle is copied because the library clears its own field when the window ends, and the
  // old handle is still needed to show that the window is destroyed.
  HWND window = lib->window;
  ASSERT_TRUE(PostMessage(window, kWsCloseDialer, 0, 0));
  // A thread id of 0 marks the end of the thread. The PGMTHREAD object is read after that point,
  // so the library has to keep it until the next start or stop.
  ASSERT_TRUE(WaitFor([&] { return thread->ThreadId() == 0; }));
  EXPECT_FALSE(OSWINDOW::IsWindow(window));
  EXPECT_EQ(lib->windowReady, 0);
  EXPECT_EQ(lib->window, nullptr);

  // A new start makes a new thread and window; a stop with wait ends it.
  ASSERT_EQ(StartEventThread(lib), 1);
  EXPECT_TRUE(OSWINDOW::IsWindow(lib->window));
  StopEventThread(lib, 1, 0);
  EXPECT_EQ(lib->eventThread, nullptr);
  EXPECT_EQ(lib->window, nullptr);
  StopEventThread(lib, 1, 0);  // nothing left to stop
}

// A listener that stops flushes the events of its control while the event
// thread may be ending (a stop, a hang-up): the flush names the window only to
// the window calls, so a window destroyed meanwhile is never read.
TEST_F(EventThread, AFlushWhileTheEventWindowEndsTouchesNoWindowThatIsGone) {
  Start();
  auto* control = new WINSOCKCONTROL();
  control->AddRef();
  // The pointer is stored without AddRef, so the control owns no reference to the library. It is
  // cleared again before the control is released.
  control->library = lib;
  std::atomic<bool> done{false};
  std::atomic<int> flushes{0};
  // Flushes without pause, so that some flushes fall between the destruction of one window and the
  // creation of the next.
  std::thread flusher([&] {
    while (!done.load()) {
      FlushLinkEvents(control);
      ++flushes;
    }
  });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // Ends after 200 restarts or 20 seconds, whichever comes first, so a slow machine does fewer
  // rounds instead of hanging.
  for (int round = 0; round < 200 && std::chrono::steady_clock::now() < deadline; ++round) {
    StopEventThread(lib, 1, 0);
    ASSERT_EQ(StartEventThread(lib), 1);
  }
  // The flusher must be joined before the control loses its library, because its loop still uses
  // both.
  done = true;
  flusher.join();
  // Without at least one flush, the restarts above would have proved nothing.
  EXPECT_GT(flushes.load(), 0);
  control->library = nullptr;
  control->Release();
}

// Dial messages go to the dialer's handler; without one they are left alone.
std::atomic<int> g_dialMessages{0};
// Counts only messages from kWsDial to kWsLineConnected. It runs on the event thread while the
// test reads the count, hence the atomic.
int CountingDialHandler(WINSOCKDLL*, HWND, uint32_t message, WPARAM, LPARAM) {
  if (message >= kWsDial && message <= kWsLineConnected) ++g_dialMessages;
  return 1;
}

TEST_F(EventThread, DialMessagesReachTheDialerAndTimersAskAgain) {
  Start();
  for (uint32_t m : {kWsDial, kWsHangUp, kWsLineConnected}) PostMessage(lib->window, m, 0, 0);
  // The first three messages must be used up before the handler is installed, or they would be
  // counted later.
  Settle();
  EXPECT_EQ(g_dialMessages.load(), 0);
  // The handler is global, so the previous one is kept and put back at the end.
  WSDIALHANDLER old = SetWinsockDialHandler(&CountingDialHandler);
  for (uint32_t m : {kWsDial, kWsHangUp, kWsLineConnected}) PostMessage(lib->window, m, 0, 0);
  // Timer 1 asks for the hang-up again.
  PostMessage(lib->window, WM_TIMER, 1, 0);
  Settle();
  // Three posted dial messages and the one hang-up caused by the timer make 4.
  EXPECT_EQ(g_dialMessages.load(), 4);
  SetWinsockDialHandler(old);
}

// ---- socket events through the event window -----------------------------------

// A test service on the event thread: accepts, echoes what it reads, records the
// events per socket, closes on FD_CLOSE.
class ECHOSERVICE : public STORABLE {
  WD_CLASSINFO(ECHOSERVICE, "ECHOSERVICE", "tECH")
 public:
  explicit ECHOSERVICE(WINSOCKDLL* l) : lib(l) {}
  // The library hands back the item registered with AddSelectTarget; the cast turns it into the
  // service again.
  static void Handle(BASEITEM* target, SOCKET s, LPARAM event) {
    dynamic_cast<ECHOSERVICE*>(target)->OnEvent(s, event);
  }
  // The mutex is held for the whole event, including the socket calls. A test that finds a record
  // therefore knows that the rest of that event's work is done too.
  void OnEvent(SOCKET s, LPARAM event) {
    const WINSOCKFUNCTIONS& f = lib->functions;
    const int what = WSAGETSELECTEVENT(event);
    std::lock_guard<std::mutex> lock(mutex);
    events[s].push_back(event);
    if (what == FD_ACCEPT) {
      // The new socket gets no WSAAsyncSelect call of its own: under Winsock it inherits the
      // listener's window, message and event mask.
      SOCKET c = f.accept(s, nullptr, nullptr);
      if (c != INVALID_SOCKET) accepted.insert(c);
    } else if (what == FD_READ) {
      char buffer[512];
      // At most 512 bytes are taken per event. If more is waiting, the recv call makes Winsock
      // post another FD_READ, so longer input arrives over several events.
      int n = f.recv(s, buffer, sizeof buffer, 0);
      if (n > 0) {
        received[s].append(buffer, size_t(n));
        f.send(s, buffer, n, 0);
      }
    } else if (what == FD_CLOSE) {
      // The code is 0 for an orderly close. The records stay under the old socket number after the
      // socket itself is closed.
      closeErrors[s] = WSAGETSELECTERROR(event);
      f.closesocket(s);
    } else if (what == FD_CONNECT) {
      connectErrors[s] = WSAGETSELECTERROR(event);
    }
  }
  // Takes the mutex itself, so the caller must not already hold it.
  size_t Count(const std::map<SOCKET, std::string>& m) {
    std::lock_guard<std::mutex> lock(mutex);
    return m.size();
  }

  WINSOCKDLL* lib;
  // Guards the maps and the set below, which the event thread fills and the test thread reads.
  std::mutex mutex;
  std::map<SOCKET, std::vector<LPARAM>> events;
  std::set<SOCKET> accepted;
  std::map<SOCKET, std::string> received;
  std::map<SOCKET, int> closeErrors;
  std::map<SOCKET, int> connectErrors;
};

// Adds a listener on the loopback address whose events go to an echo service, and blocking clients
// that connect to it.
class SocketEvents : public LIBRARYFIXTURE {
 protected:
  void SetUp() override {
    LIBRARYFIXTURE::SetUp();
    Start();
    service = new ECHOSERVICE(lib);
    service->AddRef();
    message = lib->AddSelectTarget(service, &ECHOSERVICE::Handle);
    // The service is the first target of a fresh library, so it gets the lowest number;
    // SelectMessagesAreReusedLowestFirst builds on this.
    ASSERT_EQ(message, kWsFirstSelectMessage);
    const WINSOCKFUNCTIONS& f = lib->functions;
    listener = f.socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    // The port stays 0, so the system picks a free one at bind; getsockname then reads it back for
    // the clients.
    SOCKADDR_IN a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = f.inet_addr("127.0.0.1");
    ASSERT_EQ(f.bind(listener, Sa(a), sizeof a), 0);
    // The backlog leaves room for the test that opens 200 connections in a row.
    ASSERT_EQ(f.listen(listener, 256), 0);
    int n = sizeof a;
    ASSERT_EQ(f.getsockname(listener, reinterpret_cast<SOCKADDR*>(&a), &n), 0);
    address = a;
    // FD_READ and FD_CLOSE mean nothing to the listener itself; they are in the mask for the
    // accepted sockets that inherit it.
    ASSERT_EQ(f.WSAAsyncSelect(listener, lib->window, message, FD_ACCEPT | FD_READ | FD_CLOSE),
              0);
  }
  void TearDown() override {
    if (lib) {
      // The target is removed and the thread stopped before the service is released, so no event
      // can reach a service that is gone. The base teardown's second stop then finds nothing to
      // do.
      lib->RemoveSelectTarget(message);
      StopEventThread(lib, 1, 0);
    }
    service->Release();
    LIBRARYFIXTURE::TearDown();  // the last session closes what is left open
  }
  static const SOCKADDR* Sa(const SOCKADDR_IN& a) { return reinterpret_cast<const SOCKADDR*>(&a); }
  // A blocking client connected to the service.
  SOCKET Client() {
    SOCKET c = lib->functions.socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    // The connection completes in the listener's backlog, perhaps before the service has accepted
    // it. Tests that need it accepted wait for an echo first.
    EXPECT_EQ(lib->functions.connect(c, Sa(address), sizeof address), 0);
    return c;
  }

  ECHOSERVICE* service = nullptr;
  uint32_t message = 0;
  SOCKET listener = INVALID_SOCKET;
  SOCKADDR_IN address{};
};

TEST_F(SocketEvents, AcceptReceiveAndEchoOnTheEventThread) {
  SOCKET c = Client();
  ASSERT_EQ(lib->functions.send(c, "hello", 5, 0), 5);
  EXPECT_EQ(ReadSome(c, 5), "hello");
  {
    // The echo is sent while OnEvent holds the mutex, so once it has been read and the lock
    // obtained, the accept and the received text are both recorded.
    std::lock_guard<std::mutex> lock(service->mutex);
    ASSERT_EQ(service->accepted.size(), 1u);
    SOCKET served = *service->accepted.begin();
    EXPECT_EQ(service->received[served], "hello");
    EXPECT_EQ(WSAGETSELECTEVENT(service->events[listener].front()), FD_ACCEPT);
  }
  lib->functions.closesocket(c);
  EXPECT_TRUE(WaitFor([&] {
    std::lock_guard<std::mutex> lock(service->mutex);
    return service->closeErrors.size() == 1;
  }));
}

TEST_F(SocketEvents, AsynchronousConnectReportsItsOutcome) {
  const WINSOCKFUNCTIONS& f = lib->functions;
  // A port nothing listens on.
  SOCKET probe = f.socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  SOCKADDR_IN dead = address;
  // Binding to port 0 yields a free port, and closing the probe leaves that port with no listener,
  // so a connect to it is refused.
  dead.sin_port = 0;
  ASSERT_EQ(f.bind(probe, Sa(dead), sizeof dead), 0);
  int n = sizeof dead;
  f.getsockname(probe, reinterpret_cast<SOCKADDR*>(&dead), &n);
  f.closesocket(probe);

  struct CASE {
    SOCKADDR_IN to;
    int error;
  };
  const CASE cases[] = {{address, 0}, {dead, WSAECONNREFUSED}};
  for (const CASE& cs : cases) {
    SCOPED_TRACE(cs.error);
    SOCKET c = f.socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    // Selecting events also makes the socket non-blocking. It has to come before connect, which
    // then fails with WSAEWOULDBLOCK in both cases and reports the real outcome through
    // FD_CONNECT.
    ASSERT_EQ(f.WSAAsyncSelect(c, lib->window, message, FD_CONNECT | FD_READ | FD_CLOSE), 0);
    EXPECT_EQ(f.connect(c, Sa(cs.to), sizeof cs.to), SOCKET_ERROR);
    EXPECT_EQ(f.WSAGetLastError(), WSAEWOULDBLOCK);
    ASSERT_TRUE(WaitFor([&] {
      std::lock_guard<std::mutex> lock(service->mutex);
      // Uses count, because indexing the map would insert the very entry that is being waited for.
      return service->connectErrors.count(c) != 0;
    }));
    std::lock_guard<std::mutex> lock(service->mutex);
    EXPECT_EQ(service->connectErrors[c], cs.error);
  }
}

TEST_F(SocketEvents, CloseIsReportedOrderlyOrAsReset) {
  struct CASE {
    const char* name;
    bool reset;
    int error;
  };
  const CASE cases[] = {{"orderly", false, 0}, {"reset", true, WSAECONNRESET}};
  for (const CASE& cs : cases) {
    SCOPED_TRACE(cs.name);
    size_t closes;
    {
      std::lock_guard<std::mutex> lock(service->mutex);
      closes = service->closeErrors.size();
    }
    SOCKET c = Client();
    ASSERT_EQ(lib->functions.send(c, "x", 1, 0), 1);
    ASSERT_EQ(ReadSome(c, 1), "x");  // accepted and served
    if (cs.reset) {
      // Lingering switched on with a time of 0 makes closesocket drop the connection with a reset
      // instead of an orderly shutdown.
      LINGER hard{1, 0};
      lib->functions.setsockopt(c, SOL_SOCKET, SO_LINGER, reinterpret_cast<char*>(&hard),
                                sizeof hard);
    }
    lib->functions.closesocket(c);
    ASSERT_TRUE(WaitFor([&] {
      std::lock_guard<std::mutex> lock(service->mutex);
      return service->closeErrors.size() == closes + 1;
    }));
    std::lock_guard<std::mutex> lock(service->mutex);
    // Matches neither expected code, so the check fails if no served socket with a recorded close
    // is found.
    int seen = -1;
    for (SOCKET s : service->accepted)
      if (service->closeErrors.count(s) && !service->received[s].empty()) seen = service->closeErrors[s];
    // Cleared so that the next pass finds only its own socket; a leftover from the orderly pass
    // could otherwise supply the wrong code.
    service->accepted.clear();
    service->received.clear();
    service->closeErrors.clear();
    EXPECT_EQ(seen, cs.error);
  }
}

// All clients connect and send before the first echo is read, so the 200 connections are open
// together and their events mix in one window's queue.
TEST_F(SocketEvents, TwoHundredConnectionsThroughOneWindowLoseNothing) {
  constexpr int kClients = 200;
  std::vector<SOCKET> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(Client());
    ASSERT_NE(clients.back(), INVALID_SOCKET);
    std::string text = "client-" + std::to_string(i) + ";";
    ASSERT_EQ(lib->functions.send(clients.back(), text.data(), int(text.size()), 0),
              int(text.size()));
  }
  for (int i = 0; i < kClients; ++i) {
    std::string text = "client-" + std::to_string(i) + ";";
    EXPECT_EQ(ReadSome(clients[size_t(i)], text.size()), text);
  }
  std::lock_guard<std::mutex> lock(service->mutex);
  EXPECT_EQ(service->accepted.size(), size_t(kClients));
  std::set<std::string> seen;
  for (auto& [s, text] : service->received) seen.insert(text);
  // Each client sent a different text, so 200 distinct entries mean that no text was lost, cut
  // short or joined to another.
  EXPECT_EQ(seen.size(), size_t(kClients));
}

// A closed socket's queued event keeps the closed socket's number: a socket opened
// after it (on the same descriptor) never sees it.
TEST_F(SocketEvents, QueuedEventOfAClosedSocketNeverReachesItsSuccessor) {
  const WINSOCKFUNCTIONS& f = lib->functions;
  SOCKET c = Client();
  ASSERT_EQ(f.send(c, "a", 1, 0), 1);
  ASSERT_EQ(ReadSome(c, 1), "a");
  SOCKET served;
  {
    std::lock_guard<std::mutex> lock(service->mutex);
    served = *service->accepted.begin();
  }
  // The served socket is closed by the service on FD_CLOSE; its successor takes
  // the freed descriptor but not its number.
  f.closesocket(c);
  // The close code is recorded before closesocket, but under the same lock, so seeing the record
  // means that the socket has already been closed.
  ASSERT_TRUE(WaitFor([&] {
    std::lock_guard<std::mutex> lock(service->mutex);
    return service->closeErrors.count(served) != 0;
  }));
  SOCKET next = f.socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  EXPECT_NE(next, served);
  // An event queued for the old number now goes to a socket that is gone.
  PostMessage(lib->window, message, served, FD_READ);
  // Must come before the lock below: the handler needs the mutex, and waiting for the event thread
  // while holding it would block both.
  Settle();
  std::lock_guard<std::mutex> lock(service->mutex);
  EXPECT_EQ(service->events.count(next), 0u);
  char b;
  // The old number must be refused as no socket at all, not lead to the new socket on the same
  // descriptor.
  EXPECT_EQ(f.recv(served, &b, 1, 0), SOCKET_ERROR);
  EXPECT_EQ(f.WSAGetLastError(), WSAENOTSOCK);
  f.closesocket(next);
}

TEST_F(SocketEvents, SelectMessagesAreReusedLowestFirst) {
  ECHOSERVICE* other = new ECHOSERVICE(lib);
  other->AddRef();
  const uint32_t second = lib->AddSelectTarget(other, &ECHOSERVICE::Handle);
  EXPECT_EQ(second, kWsFirstSelectMessage + 1);
  lib->RemoveSelectTarget(message);
  // Events for a stopped control's number reach nobody.
  PostMessage(lib->window, message, listener, FD_READ);
  Settle();
  {
    std::lock_guard<std::mutex> lock(service->mutex);
    // No client has connected in this test, so any entry for the listener could only come from the
    // message posted above.
    EXPECT_EQ(service->events.count(listener), 0u);
  }
  EXPECT_EQ(lib->AddSelectTarget(other, &ECHOSERVICE::Handle), kWsFirstSelectMessage);
  // Restarts never run past the last number: 400 in all.
  int added = 0;
  for (int i = 0; i < 500; ++i)
    if (lib->AddSelectTarget(other, &ECHOSERVICE::Handle)) ++added;
  // `other` already holds the first two numbers, so two fewer than the total remain. With 400 in
  // all, 398 of the 500 tries succeed and the rest return 0.
  EXPECT_EQ(added, WINSOCKDLL::kSelectMessages - 2);
  for (uint32_t m = kWsFirstSelectMessage; m <= kWsLastSelectMessage; ++m) lib->RemoveSelectTarget(m);
  // The fixture's own number was given up above, so TearDown has none left to remove.
  message = 0;
  other->Release();
}

// ---- host lookups -----------------------------------------------------------

// A waiter that records what it was told.
class WAITER : public STORABLE, public LOOKUPWAITER {
  WD_CLASSINFO(WAITER, "WAITER", "tWAI")
 public:
  BASEITEM* WaiterItem() override { return this; }
  void OnLookupDone(WINSOCKREQUEST* r, const char* host, uint32_t addr, int err) override {
    // Called before the mutex is taken, so Told can still be asked while a callback blocks.
    if (onDone) onDone(this, r);
    std::lock_guard<std::mutex> lock(mutex);
    hosts.push_back(host);
    address = addr;
    error = err;
    // The mutex is held until the method returns, so a test that sees this count also knows that
    // the fields are set and the link to the request is dropped.
    ++told;
    request = r;
    // The waiter's reference goes back once it has heard.
    r->library->DropWaitingLink(r, this);
  }
  int Told() {
    std::lock_guard<std::mutex> lock(mutex);
    return told;
  }
  std::mutex mutex;
  std::vector<std::string> hosts;
  uint32_t address = 0;
  // Starts at -1 to differ from both 0 and WSANO_DATA, the outcomes the tests expect.
  int error = -1;
  int told = 0;
  WINSOCKREQUEST* request = nullptr;
  std::function<void(WAITER*, WINSOCKREQUEST*)> onDone;
};


using HostLookup = LIBRARYFIXTURE;

TEST_F(HostLookup, LocalhostAndABadName) {
  Start();
  WAITER* local = new WAITER;
  local->AddRef();
  ASSERT_NE(lib->StartHostLookup(local, "localhost", 0), nullptr);
  ASSERT_TRUE(WaitFor([&] { return local->Told() == 1; }));
  EXPECT_EQ(local->error, 0);
  EXPECT_EQ(local->address, inet_addr("127.0.0.1"));

  // Put in place only after the localhost lookup is done, so that one used the default resolver.
  // The gate is never opened here; the failure for bad.test is expected without it.
  GATEDRESOLVER resolver("127.0.0.9");
  WAITER* bad = new WAITER;
  bad->AddRef();
  ASSERT_NE(lib->StartHostLookup(bad, "bad.test", 0), nullptr);
  ASSERT_TRUE(WaitFor([&] { return bad->Told() == 1; }));
  EXPECT_EQ(bad->error, WSANO_DATA);
  EXPECT_EQ(bad->address, INADDR_NONE);
  EXPECT_EQ(lib->requests.Count(), 0);
  local->Release();
  bad->Release();
}

TEST_F(HostLookup, WaitersForOneHostShareOneRequestAndOneReply) {
  Start();
  GATEDRESOLVER resolver("127.0.0.9");
  WAITER* a = new WAITER;
  WAITER* b = new WAITER;
  a->AddRef();
  b->AddRef();
  // The closed gate keeps this lookup pending, so the second call is sure to find it and join it
  // instead of starting its own.
  WINSOCKREQUEST* ra = lib->StartHostLookup(a, "slow.test", 0);
  WINSOCKREQUEST* rb = lib->StartHostLookup(b, "slow.test", 0);
  ASSERT_NE(ra, nullptr);
  EXPECT_EQ(ra, rb);
  EXPECT_EQ(ra->ClassTag(), MakeTag("TWSR"));
  EXPECT_EQ(ra->waiterCount, 2);
  EXPECT_EQ(lib->requests.Count(), 1);
  // The request may be gone once the reply is handled, so the checks on `ra` all come before this.
  resolver.Open();
  ASSERT_TRUE(WaitFor([&] { return a->Told() == 1 && b->Told() == 1; }));
  EXPECT_EQ(a->address, inet_addr("127.0.0.9"));
  EXPECT_EQ(b->address, inet_addr("127.0.0.9"));
  EXPECT_EQ(lib->requests.Count(), 0);
  a->Release();
  b->Release();
}

TEST_F(HostLookup, ACancelledLookupTellsNobodyAndLeavesNothing) {
  Start();
  for (int cancelAllowed : {1, 0}) {
    SCOPED_TRACE(cancelAllowed);
    GATEDRESOLVER resolver("127.0.0.9");
    WAITER* w = new WAITER;
    w->AddRef();
    WINSOCKREQUEST* r = lib->StartHostLookup(w, "slow.test", cancelAllowed);
    ASSERT_NE(r, nullptr);
    // Waits until the resolver is really at work, so the drop below meets a lookup in progress and
    // not one still to start.
    ASSERT_TRUE(resolver.WaitUntil([&] { return resolver.waiting == 1; }));
    // Drops the only waiter. With cancelling allowed the request goes at once, so `r` must not be
    // used from here on.
    lib->DropWaitingLink(r, w);
    // A cancelled lookup goes at once; one that may not be cancelled waits for its
    // reply, which reaches nobody.
    EXPECT_EQ(lib->requests.Count(), cancelAllowed ? 0 : 1);
    // The held resolver call is let go in both passes, and its end awaited, before the resolver
    // goes out of scope.
    resolver.Open();
    ASSERT_TRUE(resolver.WaitUntil([&] { return resolver.finished == 1; }));
    EXPECT_TRUE(WaitFor([&] { return lib->requests.Count() == 0; }));
    // Lets a late reply pass through the window first, so that the zero below means nobody was
    // told, not merely not yet.
    Settle();
    EXPECT_EQ(w->Told(), 0);
    w->Release();
  }
}

TEST_F(HostLookup, AReplyThatFilledNothingFailsItsWaiters) {
  Start();
  GATEDRESOLVER resolver("127.0.0.9");
  WAITER* w = new WAITER;
  w->AddRef();
  WINSOCKREQUEST* r = lib->StartHostLookup(w, "slow.test", 0);
  ASSERT_NE(r, nullptr);
  // The resolver is held at the gate, so the reply buffer is certain to be empty when the made-up
  // reply arrives.
  ASSERT_TRUE(resolver.WaitUntil([&] { return resolver.waiting == 1; }));
  // A success reply arrives while the buffer is still unfilled.
  PostMessage(lib->window, kWsLookupReply, r->task, 0);
  ASSERT_TRUE(WaitFor([&] { return w->Told() == 1; }));
  EXPECT_EQ(w->error, WSANO_DATA);
  EXPECT_EQ(lib->requests.Count(), 0);
  // The real reply comes later for a request that no longer exists.
  resolver.Open();
  ASSERT_TRUE(resolver.WaitUntil([&] { return resolver.finished == 1; }));
  Settle();
  // Still 1: the late reply must not tell the waiter a second time.
  EXPECT_EQ(w->Told(), 1);
  w->Release();
}

// Waiters are told without the library's lookup lock: a waiter that needs a lock
// another thread holds while it starts lookups does not deadlock.
TEST_F(HostLookup, WaitersAreToldWithoutTheLookupLock) {
  Start();
  GATEDRESOLVER resolver("127.0.0.9");
  std::mutex linkLock;
  WAITER* w = new WAITER;
  w->AddRef();
  // Delivery to this waiter stops on linkLock for as long as the test thread holds it.
  w->onDone = [&](WAITER*, WINSOCKREQUEST*) { std::lock_guard<std::mutex> lock(linkLock); };
  ASSERT_NE(lib->StartHostLookup(w, "good.test", 0), nullptr);
  std::vector<WAITER*> others;
  {
    std::lock_guard<std::mutex> lock(linkLock);
    // Hold the waiter's lock while the reply is being delivered and more lookups start.
    for (int i = 0; i < 20; ++i) {
      WAITER* o = new WAITER;
      o->AddRef();
      others.push_back(o);
      // If the library delivered replies under its lookup lock, this call would wait for that lock
      // while the delivery waits for linkLock, and neither would go on. The short sleep gives the
      // two time to overlap.
      ASSERT_NE(lib->StartHostLookup(o, "good.test", 0), nullptr);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  // Runs after linkLock is released, since the held delivery needs it before the waiters can all
  // be told.
  EXPECT_TRUE(WaitFor([&] {
    for (WAITER* o : others)
      if (o->Told() != 1) return false;
    return w->Told() == 1;
  }));
  for (WAITER* o : others) o->Release();
  w->Release();
}

TEST_F(HostLookup, NoWindowNoLookup) {
  // Built by hand instead of with Start, so there is no session, event thread or window to receive
  // a reply; even localhost must then be refused, with no request left behind.
  lib = new WINSOCKDLL("WS2_32.DLL", 0);
  lib->AddRef();
  ASSERT_EQ(LoadWinsockDll(lib), 1);
  WAITER* w = new WAITER;
  w->AddRef();
  EXPECT_EQ(lib->StartHostLookup(w, "localhost", 0), nullptr);
  EXPECT_EQ(lib->requests.Count(), 0);
  w->Release();
}

}  // namespace
