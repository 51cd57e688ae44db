// A listening service over the sockets library's event window: a request
// monitor, its listener inline on the event window, and plain clients. Another
// control of the same library keeps the event thread running while a service
// stops, so events for the stopping service's links may be in flight while its
// monitor, its listening connection and its links go; under the sanitizer any
// use of them after they went is a failure. The listening link's own errors are
// told apart from errors left recorded by a call that failed for one client.
// A service may spread its accepted sockets over further event windows of the
// library, each read on a thread of its own.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "comms/datareq.h"
#include "comms/linkopen.h"
#include "comms/reqmon.h"
#include "comms/tcpsockl.h"
#include "comms/winsockd.h"
#include "comms/winsockl.h"
#include "os/osthread.h"
#include "os/ossock.h"
#include "platform/spsystem.h"
#include "support/iobuftest.h"
#include "support/sockwait.h"

namespace {

constexpr int kRounds = 12;
constexpr int kClients = 6;
constexpr int kConnectsPerClient = 400;

// Each received buffer is taken and dropped.
class SINKMONITOR : public REQUESTMONITOR {
 public:
  using REQUESTMONITOR::REQUESTMONITOR;
  REQUESTMONITOR* CreateMonitor(int32_t direction) override {
    return new SINKMONITOR(control, direction);
  }
};

// Answers each received text with "ok " and the text; a text that begins
// with "bye" is answered, and its handler then asks for the connection's close.
class ANSWERMONITOR : public REQUESTMONITOR {
 public:
  using REQUESTMONITOR::REQUESTMONITOR;
  DATAREQUEST* CreateRequest(IOBUFFER* buffer, DATACONNECTION*) override {
    auto* request = new DATAREQUEST(UnreadBytes(buffer).c_str());
    buffer->Release();
    request->AddRef();
    return request;
  }
  int ProcessRequest(DATAREQUEST* request) override {
    std::string text(256, '\0');
    TEXTSPAN span(text.data(), int32_t(text.size()));
    request->GetCommand(&span);
    text.resize(std::strlen(text.c_str()));
    DATARESULT* result = new DATARESULT(request);
    result->AddRef();
    result->SetStatusText(("ok " + text).c_str());
    DATACONNECTION* on = request->connection;
    const int queued = on->QueueResult(result);
    result->Finish();
    request->Finish();
    if (text.rfind("bye", 0) == 0) on->Disconnect(1, 0);
    return queued;
  }
  int SendResult(DATARESULT* result, DATACONNECTION* connection) override {
    char text[256];
    TEXTSPAN span(text, sizeof text);
    result->GetStatusText(&span);
    COMMLINK* link = connection->HoldLink();
    int ok = link ? link->Write(TEXTSPAN(text, int32_t(std::strlen(text))), 0) : 0;
    if (link) link->Release();
    return ok;
  }
  REQUESTMONITOR* CreateMonitor(int32_t direction) override {
    return new ANSWERMONITOR(control, direction);
  }
};

void NoteEvent(DATACONNECTION*, int) {}

// Reads from a blocking socket until `want` bytes came, the peer ended, or a
// wait of 10 s for more went by. `ended` tells whether the peer's end came.
std::string ReadFrom(winsock::SOCKET s, size_t want, bool& ended) {
  using namespace winsock;
  std::string got;
  ended = false;
  char buffer[256];
  for (int i = 0; i < 1000 && got.size() < want && !ended; ++i) {
    SOCKETARRAY readable{1, {s}};
    TIMEVAL wait{10, 0};
    if (select(0, &readable, nullptr, nullptr, &wait) <= 0) break;
    int n = recv(s, buffer, sizeof buffer, 0);
    if (n > 0) got.append(buffer, size_t(n));
    ended = n <= 0;
  }
  return got;
}

// A client socket connected to 127.0.0.1:port, or INVALID_SOCKET.
winsock::SOCKET Connect(uint16_t port) {
  using namespace winsock;
  SOCKADDR_IN to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = inet_addr("127.0.0.1");
  SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s != INVALID_SOCKET && connect(s, reinterpret_cast<SOCKADDR*>(&to), sizeof to) != 0) {
    closesocket(s);
    s = INVALID_SOCKET;
  }
  return s;
}

// One client: connects, sends, and closes (every third one resets), until told
// to stop or its count is used up.
void Client(uint16_t port, const std::atomic<bool>& stop) {
  using namespace winsock;
  static const char kBytes[512] = {'x'};
  for (int i = 0; i < kConnectsPerClient && !stop.load(); ++i) {
    SOCKET s = Connect(port);
    if (s == INVALID_SOCKET) continue;
    (void)send(s, kBytes, sizeof kBytes, 0);
    if (i % 3 == 0) {
      LINGER hard{1, 0};
      setsockopt(s, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&hard), sizeof hard);
    }
    closesocket(s);
  }
}

// One service: its control, monitor and listening connection on 127.0.0.1.
// With `spread` its accepted sockets go to that many further event windows,
// and its monitor receives on their threads at once.
struct SERVICE {
  // The monitor is a sink unless one of another kind is asked for.
  template <class MONITOR = SINKMONITOR>
  SERVICE(LINKINTERFACE* line, int shareThread, MONITOR* = nullptr, int spread = 0,
          int32_t slots = 4096) {
    control = new WINSOCKCONTROL;
    control->AddRef();
    control->listenBacklog = 256;
    control->spreadAccepted = spread;
    monitor = new MONITOR(control, REQUESTMONITOR::kInbound);
    monitor->AddRef();
    monitor->receivesInParallel = spread > 0;
    monitor->statusCallback = &NoteEvent;
    monitor->inlineListener = 1;
    listening = new DATACONNECTION(control, "service", "", "0", "Windows Sockets");
    listening->AddRef();
    listening->notLooped = 1;
    listening->AddRef();  // the monitor chain's
    opened = OpenLink(listening, OPEN_LISTEN, 0, slots, monitor, nullptr, nullptr, nullptr, line);
    if (!opened) return;
    port = uint16_t(std::atoi(listening->port));
    started = monitor->StartListener(listening, &ListenerLoop) && monitor->StartLoop(shareThread);
  }
  // The order the services use: the monitor stops, the listening connection
  // goes, then the monitor, then the control leaves its library.
  ~SERVICE() {
    monitor->Stop();
    listening->ForceDisconnect();
    if (opened) listening->Release();  // the chain's
    listening->Release();
    monitor->Release();
    StopWinsock(control, 1);
    control->Release();
  }
  TCPSOCKLINK* HoldListeningLink() { return dynamic_cast<TCPSOCKLINK*>(listening->HoldLink()); }
  int32_t Served() { return monitor->Connections().Count() - 1; }
  // The connections served now, each with a reference for the caller.
  std::vector<DATACONNECTION*> HoldServed() {
    std::vector<DATACONNECTION*> held;
    CITERATOR<DATACONNECTION> walk;
    for (DATACONNECTION* c = walk.First(&monitor->Connections()); c; c = walk.Next())
      if (c != listening && c->AddRefIfLive()) held.push_back(c);
    walk.End();
    return held;
  }

  WINSOCKCONTROL* control = nullptr;
  REQUESTMONITOR* monitor = nullptr;
  DATACONNECTION* listening = nullptr;
  int opened = 0;
  bool started = false;
  uint16_t port = 0;
};

class SOCKETSERVICE : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    OsRegisterSocketLibraries();
    saved = CommSettings;
    CommSettings.asyncSelect = 1;
    CommSettings.localLoop = 1;
    ownManagerThread = !DataManager->ThreadRuns() && DataManager->StartThread();
    // Another control of the library: the event thread outlives each service.
    keeper = new WINSOCKCONTROL;
    keeper->AddRef();
    ASSERT_EQ(StartWinsock(keeper, 0, 0), 1);
    line = new LINKINTERFACE("loopback");
    line->AddRef();
    line->address = winsock::inet_addr("127.0.0.1");
  }
  void TearDown() override {
    if (line) line->Release();  // null when the start failed
    StopWinsock(keeper, 1);
    keeper->Release();
    if (ownManagerThread) DataManager->StopThread();
    CommSettings = saved;
  }

  COMMSETTINGS saved;
  int ownManagerThread = 0;
  WINSOCKCONTROL* keeper = nullptr;
  LINKINTERFACE* line = nullptr;
};

// Parameter: whether the monitor's loop shares the data manager's thread
// (kShared), and whether the service spreads its sockets over two further
// event windows (kSpread).
constexpr int kShared = 1;
constexpr int kSpread = 2;
int SpreadOf(int param) { return param & kSpread ? 2 : 0; }

TEST_P(SOCKETSERVICE, AServiceStopsWhileClientsConnectSendAndClose) {
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    auto* service = new SERVICE(line, GetParam() & kShared, static_cast<SINKMONITOR*>(nullptr),
                                SpreadOf(GetParam()));
    ASSERT_TRUE(service->started);
    WINSOCKDLL* library = service->control->library;
    ASSERT_EQ(library->spreadCount.load(), SpreadOf(GetParam()));
    std::atomic<bool> stop{false};
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c) clients.emplace_back(Client, service->port, std::cref(stop));
    // The stop comes while the clients are at work: a different moment each round.
    std::this_thread::sleep_for(std::chrono::milliseconds(20 + 7 * round));
    delete service;
    // The further windows' threads have ended with the service's stop (their
    // records go only once each thread ended); the event thread serves on.
    EXPECT_EQ(library->spreadCount.load(), 0);
    for (int i = 0; i < WINSOCKDLL::kMaxSpreadWindows; ++i) {
      EXPECT_EQ(library->spreadThreads[i], nullptr) << "further window " << i;
      EXPECT_EQ(library->spreadWindows[i].load(), nullptr) << "further window " << i;
    }
    stop.store(true);
    for (std::thread& t : clients) t.join();
  }
}

// An error a failed accept left recorded on the listening link (a client that
// reset before it was taken, no descriptor free) is not the listener's failure:
// the next event of the link leaves it serving. An error its own event reports
// closes it.
TEST_P(SOCKETSERVICE, OnlyTheListeningLinksOwnFailureClosesIt) {
  using namespace winsock;
  struct CASE {
    const char* what;
    int32_t leftOver;
    LPARAM event;
    bool serves;
  } cases[] = {
      {"an aborted accept left recorded, then a wake", WSAECONNABORTED, 0, true},
      {"no descriptor left recorded, then a wake", WSAEMFILE, 0, true},
      {"the listening socket's accept event reports the network down", 0,
       LPARAM(FD_ACCEPT) | LPARAM(WSAENETDOWN) << 16, false},
  };
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.what);
    SERVICE service(line, GetParam() & kShared, static_cast<SINKMONITOR*>(nullptr),
                    SpreadOf(GetParam()));
    ASSERT_TRUE(service.started);
    TCPSOCKLINK* link = service.HoldListeningLink();
    ASSERT_NE(link, nullptr);
    if (c.leftOver) {
      COMMLINK* locked = link->Lock();
      link->lastSocketError = c.leftOver;
      link->Unlock(locked);
    }
    ASSERT_EQ(PostLinkEvent(service.control, link, c.event), 1);
    FlushLinkEvents(service.control);
    EXPECT_EQ(link->closing == 0 && link->open != 0, c.serves);
    if (c.serves) {
      SOCKET s = Connect(service.port);
      ASSERT_NE(s, INVALID_SOCKET);
      EXPECT_TRUE(WaitFor([&] { return service.Served() >= 1; }));
      closesocket(s);
    }
    link->Release();
  }
}

// The answers to a client's messages go out in order, and a message whose
// handler answers it and asks for the close gets its answer before the end,
// whichever thread hands the received data to the handler.
TEST_P(SOCKETSERVICE, AnAnswerGoesOutBeforeTheCloseItsMessageAskedFor) {
  using namespace winsock;
  SERVICE service(line, GetParam() & kShared, static_cast<ANSWERMONITOR*>(nullptr),
                  SpreadOf(GetParam()));
  ASSERT_TRUE(service.started);
  SOCKET s = Connect(service.port);
  ASSERT_NE(s, INVALID_SOCKET);
  bool ended = false;
  for (const std::string text : {"one", "two", "three"}) {
    ASSERT_EQ(send(s, text.data(), int(text.size()), 0), int(text.size()));
    EXPECT_EQ(ReadFrom(s, text.size() + 3, ended), "ok " + text);
    EXPECT_FALSE(ended);
  }
  const std::string last = "bye now";
  ASSERT_EQ(send(s, last.data(), int(last.size()), 0), int(last.size()));
  EXPECT_EQ(ReadFrom(s, last.size() + 4, ended), "ok " + last);
  EXPECT_TRUE(ended) << "the close follows the answer";
  closesocket(s);
  EXPECT_TRUE(WaitFor([&] { return service.Served() == 0; }));
}

// A pass of one shared service's loop held up in its protocol code: its
// connection's report that it is connected waits until released (at most 10 s).
struct HELDPASS {
  static inline std::atomic<bool> holding{false};
  static inline std::atomic<bool> release{false};
  static void OnEvent(DATACONNECTION*, int event) {
    if (event != CONN_CONNECTED) return;
    holding.store(true);
    WaitFor([] { return release.load(); }, 10000);
    holding.store(false);
  }
};

// Marks each text it answers, and whether another shared service's pass was
// held up in its protocol code at that moment.
class WATCHINGMONITOR : public ANSWERMONITOR {
 public:
  using ANSWERMONITOR::ANSWERMONITOR;
  static inline std::atomic<int> answered{0};
  static inline std::atomic<bool> besidePass{false};
  int ProcessRequest(DATAREQUEST* request) override {
    if (HELDPASS::holding.load()) besidePass.store(true);
    const int queued = ANSWERMONITOR::ProcessRequest(request);
    answered.fetch_add(1);
    return queued;
  }
};

// The shared monitors' protocol code runs one pass at a time on the data
// manager's thread. Data the event window reads for one of them while another
// one's pass is under way waits for that pass; it is not handed to the
// protocol layer on the window's thread beside it. A monitor that receives in
// parallel answers beside the pass instead.
TEST_F(SOCKETSERVICE, ASharedServicesDataWaitsForAnotherSharedServicesPass) {
  using namespace winsock;
  struct CASE {
    const char* what;
    bool inParallel;
  } cases[] = {
      {"a monitor whose receive waits for the passes", false},
      {"a monitor that receives in parallel", true},
  };
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.what);
    HELDPASS::holding.store(false);
    HELDPASS::release.store(false);
    WATCHINGMONITOR::answered.store(0);
    WATCHINGMONITOR::besidePass.store(false);
    SERVICE watching(line, 1, static_cast<WATCHINGMONITOR*>(nullptr));
    ASSERT_TRUE(watching.started);
    watching.monitor->receivesInParallel = c.inParallel;
    SOCKET s = Connect(watching.port);
    ASSERT_NE(s, INVALID_SOCKET);
    bool ended = false;
    ASSERT_EQ(send(s, "one", 3, 0), 3);
    EXPECT_EQ(ReadFrom(s, 6, ended), "ok one");

    auto* held = new SERVICE(line, 1);
    ASSERT_TRUE(held->started);
    held->monitor->statusCallback = &HELDPASS::OnEvent;
    SOCKET other = Connect(held->port);
    ASSERT_NE(other, INVALID_SOCKET);
    ASSERT_TRUE(WaitFor([] { return HELDPASS::holding.load(); }));

    ASSERT_EQ(send(s, "two", 3, 0), 3);
    // A bounded look for an answer beside the held pass.
    const bool answered = WaitFor([] { return WATCHINGMONITOR::answered.load() >= 2; },
                                  c.inParallel ? 10000 : 300);
    EXPECT_EQ(answered, c.inParallel);
    if (c.inParallel) { EXPECT_EQ(ReadFrom(s, 6, ended), "ok two"); }
    HELDPASS::release.store(true);
    if (!c.inParallel) { EXPECT_EQ(ReadFrom(s, 6, ended), "ok two"); }
    EXPECT_EQ(WATCHINGMONITOR::besidePass.load(), c.inParallel)
        << "whether a shared service's message was handled beside another's pass";
    closesocket(other);
    closesocket(s);
    delete held;
  }
}

// Answers each text like ANSWERMONITOR, after a short pause on every fifth,
// so that other connections' texts are handled meanwhile. It notes the
// threads that handled texts and how many did so at once at most.
class SLOWANSWERMONITOR : public ANSWERMONITOR {
 public:
  using ANSWERMONITOR::ANSWERMONITOR;
  int ProcessRequest(DATAREQUEST* request) override {
    const int now = inside.fetch_add(1) + 1;
    for (int most = mostAtOnce.load(); now > most && !mostAtOnce.compare_exchange_weak(most, now);) {
    }
    {
      std::lock_guard<std::mutex> lock(mutex);
      handlers.insert(OsThreadId());
    }
    if (handled.fetch_add(1) % 5 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    const int queued = ANSWERMONITOR::ProcessRequest(request);
    inside.fetch_sub(1);
    return queued;
  }
  REQUESTMONITOR* CreateMonitor(int32_t direction) override {
    return new SLOWANSWERMONITOR(control, direction);
  }
  static void Reset() {
    handled.store(0);
    mostAtOnce.store(0);
    std::lock_guard<std::mutex> lock(mutex);
    handlers.clear();
  }
  static inline std::atomic<int> handled{0};
  static inline std::atomic<int> inside{0};
  static inline std::atomic<int> mostAtOnce{0};
  static inline std::mutex mutex;
  static inline std::set<uint32_t> handlers;
};

// Which threads received on each socket (the sockets library's receive hook).
struct RECEIVERS {
  RECEIVERS() {
    OsSetSocketReceiveHook([this](winsock::SOCKET s) {
      std::lock_guard<std::mutex> lock(mutex);
      threads[s].insert(OsThreadId());
    });
  }
  ~RECEIVERS() { OsSetSocketReceiveHook(nullptr); }
  std::mutex mutex;
  std::map<winsock::SOCKET, std::set<uint32_t>> threads;
};

// Clients of a service that spreads its sockets over two further event
// windows each send texts one after another while the others do: every text
// is answered whole and in its order, each socket is read on one thread
// only, and the sockets are read on more than one. Those threads count as
// the library's event threads: each hands what it read to the monitor
// itself, and two connections' texts are handled at once.
TEST_F(SOCKETSERVICE, SpreadSocketsAreEachReadOnOneThreadAndAnsweredInOrder) {
  using namespace winsock;
  constexpr int kTalkers = 6;
  constexpr int kTexts = 60;
  SLOWANSWERMONITOR::Reset();
  RECEIVERS receivers;
  SERVICE service(line, 1, static_cast<SLOWANSWERMONITOR*>(nullptr), 2);
  ASSERT_TRUE(service.started);
  ASSERT_EQ(service.control->library->spreadCount.load(), 2);
  std::vector<SOCKET> clients(kTalkers, INVALID_SOCKET);
  for (SOCKET& s : clients) {
    s = Connect(service.port);
    ASSERT_NE(s, INVALID_SOCKET);
  }
  ASSERT_TRUE(WaitFor([&] { return service.Served() == kTalkers; }));
  std::vector<std::string> failures(kTalkers);
  std::vector<std::thread> talkers;
  for (int t = 0; t < kTalkers; ++t)
    talkers.emplace_back([&, t] {
      for (int i = 0; i < kTexts && failures[t].empty(); ++i) {
        const std::string text = "text " + std::to_string(t) + "." + std::to_string(i);
        bool ended = false;
        if (send(clients[t], text.data(), int(text.size()), 0) != int(text.size()))
          failures[t] = "send of " + text + " failed";
        else if (std::string got = ReadFrom(clients[t], text.size() + 3, ended); got != "ok " + text)
          failures[t] = "answer to " + text + ": \"" + got + "\"";
      }
    });
  for (std::thread& t : talkers) t.join();
  for (int t = 0; t < kTalkers; ++t) EXPECT_EQ(failures[t], "") << "client " << t;

  std::set<uint32_t> readers;
  {
    std::lock_guard<std::mutex> lock(receivers.mutex);
    for (const auto& [socket, threads] : receivers.threads) {
      if (std::find(clients.begin(), clients.end(), socket) != clients.end()) continue;
      EXPECT_EQ(threads.size(), 1u) << "socket " << socket << " was read on several threads";
      readers.insert(threads.begin(), threads.end());
    }
  }
  EXPECT_EQ(readers.size(), 2u) << "the sockets are read on both further windows' threads";
  {
    std::lock_guard<std::mutex> lock(SLOWANSWERMONITOR::mutex);
    for (uint32_t reader : readers)
      EXPECT_EQ(SLOWANSWERMONITOR::handlers.count(reader), 1u)
          << "a further window's thread left all it read to the monitor's loop";
  }
  EXPECT_GE(SLOWANSWERMONITOR::mostAtOnce.load(), 2) << "no two texts were handled at once";
  for (SOCKET s : clients) closesocket(s);
  EXPECT_TRUE(WaitFor([&] { return service.Served() == 0; }));
}

// Connections of a spreading service are let go by another thread while the
// event windows' threads read what their clients keep sending: the service
// goes on (a new client is answered), and under the sanitizer nothing is used
// after it went.
TEST_F(SOCKETSERVICE, SpreadConnectionsLetGoWhileTheirReadsAreHandled) {
  using namespace winsock;
  constexpr int kRoundsOfClose = 8;
  constexpr int kSenders = 4;
  SERVICE service(line, 1, static_cast<ANSWERMONITOR*>(nullptr), 2);
  ASSERT_TRUE(service.started);
  for (int round = 0; round < kRoundsOfClose; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::atomic<bool> stop{false};
    std::vector<std::thread> senders;
    for (int c = 0; c < kSenders; ++c)
      senders.emplace_back([&] {
        SOCKET s = Connect(service.port);
        if (s == INVALID_SOCKET) return;
        // Texts go out until the close (or the bound); answers are left unread.
        for (int i = 0; i < 2000 && !stop.load(); ++i)
          if (send(s, "more", 4, 0) != 4) break;
        closesocket(s);
      });
    WaitFor([&] { return service.Served() >= kSenders; }, 5000);
    std::this_thread::sleep_for(std::chrono::milliseconds(1 + round));
    // As the final pass lets them go: under each one's serve mutex.
    for (DATACONNECTION* connection : service.HoldServed()) {
      int unlinked;
      {
        MSEMLOCK serve(connection->ServeMutex());
        unlinked = connection->ForceDisconnect();
      }
      if (unlinked) connection->Release();  // the chain's reference
      connection->Release();
    }
    stop.store(true);
    for (std::thread& t : senders) t.join();
  }
  SOCKET s = Connect(service.port);
  ASSERT_NE(s, INVALID_SOCKET);
  bool ended = false;
  ASSERT_EQ(send(s, "after", 5, 0), 5);
  EXPECT_EQ(ReadFrom(s, 8, ended), "ok after");
  closesocket(s);
}

// Whether the peer of a blocking socket ended within 10 s (its bytes read and dropped).
bool EndsWithin(winsock::SOCKET s) {
  bool ended = false;
  ReadFrom(s, size_t(-1), ended);
  return ended;
}

// The connection timers run where the program's tick runs them.
template <class F>
bool WaitRunningTimers(F condition, int ms = 10000) {
  return WaitFor([&] {
    SpBlock.control->timers.RunDueTimers();
    return condition();
  }, ms);
}

// Every slot of the listener taken: the oldest client that has asked for
// nothing gives way to a new one; a client that has asked keeps its slot; with
// no client waiting the new one is refused. A refused client holds no slot.
TEST_F(SOCKETSERVICE, TheOldestClientAskingNothingGivesWayWhenEverySlotIsTaken) {
  using namespace winsock;
  SERVICE service(line, 0, static_cast<ANSWERMONITOR*>(nullptr), 0, 3);
  ASSERT_TRUE(service.started);
  bool ended = false;
  auto ask = [&](SOCKET s, const std::string& text) {
    return send(s, text.data(), int(text.size()), 0) == int(text.size()) &&
           ReadFrom(s, text.size() + 3, ended) == "ok " + text && !ended;
  };
  SOCKET quiet = Connect(service.port);
  SOCKET asking = Connect(service.port);
  SOCKET later = Connect(service.port);
  ASSERT_TRUE(ask(asking, "first"));
  ASSERT_TRUE(WaitFor([&] { return service.Served() == 3; }));

  SOCKET fourth = Connect(service.port);
  EXPECT_TRUE(ask(fourth, "fourth")) << "a new client is served";
  EXPECT_TRUE(EndsWithin(quiet)) << "the oldest quiet one gave way";
  EXPECT_TRUE(ask(asking, "again")) << "one that asked keeps its slot";

  SOCKET fifth = Connect(service.port);
  EXPECT_TRUE(ask(fifth, "fifth"));
  EXPECT_TRUE(EndsWithin(later));

  // Every slot is held by a client that asked: the next one is refused.
  SOCKET sixth = Connect(service.port);
  EXPECT_TRUE(EndsWithin(sixth));
  EXPECT_TRUE(ask(asking, "still"));
  EXPECT_TRUE(ask(fourth, "still"));
  EXPECT_TRUE(ask(fifth, "still"));

  // A refused client's connection (told, then closed) holds no slot.
  std::vector<DATACONNECTION*> served = service.HoldServed();
  ASSERT_FALSE(served.empty());
  served[0]->GiveUpSlot();
  for (DATACONNECTION* connection : served) connection->Release();
  SOCKET seventh = Connect(service.port);
  EXPECT_TRUE(ask(seventh, "seventh"));
  for (SOCKET s : {quiet, asking, later, fourth, fifth, sixth, seventh}) closesocket(s);
  EXPECT_TRUE(WaitFor([&] { return service.Served() == 0; }));
}

// With a request time-out, a client that sends no whole request within it is
// closed; one that asked in time stays. Without one, a quiet client stays.
TEST_F(SOCKETSERVICE, AClientThatAsksNothingWithinTheRequestTimeOutIsClosed) {
  using namespace winsock;
  for (const int32_t bound : {1, 0}) {
    SCOPED_TRACE(bound);
    SERVICE service(line, 0, static_cast<ANSWERMONITOR*>(nullptr));
    ASSERT_TRUE(service.started);
    service.control->requestTimeout = bound;
    service.control->activityTimeout = 60;
    SOCKET quiet = Connect(service.port);
    SOCKET asking = Connect(service.port);
    bool ended = false;
    ASSERT_EQ(send(asking, "hi", 2, 0), 2);
    EXPECT_EQ(ReadFrom(asking, 5, ended), "ok hi");
    ASSERT_TRUE(WaitFor([&] { return service.Served() == 2; }));
    const bool closed = WaitRunningTimers([&] { return service.Served() == 1; }, bound ? 10000 : 2500);
    EXPECT_EQ(closed, bound != 0);
    if (bound) { EXPECT_TRUE(EndsWithin(quiet)); }
    ASSERT_EQ(send(asking, "on", 2, 0), 2);
    EXPECT_EQ(ReadFrom(asking, 5, ended), "ok on") << "the one that asked stays";
    closesocket(quiet);
    closesocket(asking);
    EXPECT_TRUE(WaitFor([&] { return service.Served() == 0; }));
  }
}

INSTANTIATE_TEST_SUITE_P(Loops, SOCKETSERVICE,
                         ::testing::Values(0, kShared, kSpread, kShared | kSpread),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return std::string(info.param & kShared ? "Shared" : "OwnThread") +
                                  (info.param & kSpread ? "Spread" : "");
                         });

}  // namespace
