#include "comms/winsockl.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "comms/dialer.h"
#include "support/linktest.h"
#include "support/sockwait.h"

using namespace winsock;

namespace {

using Clock = std::chrono::steady_clock;


// What a request monitor does with link events, reduced to a test: accepts,
// receives and echoes on accepted links, keeps what outbound links receive, and
// notes closes. Runs on the event thread with the lock of the link held.
class ECHOMONITOR : public LINKMONITOR {
 public:
  void OnLinkEvent(COMMLINK* link, COMMLINK* listening, int) override {
    auto* l = dynamic_cast<TCPSOCKLINK*>(link);
    auto* listener = dynamic_cast<TCPSOCKLINK*>(listening);
    std::lock_guard<std::mutex> lock(mutex);
    ++events;
    ++eventsOf[l];
    if (l == listener && l->listening) {
      for (int i = 0; i < 8 && l->pendingAccepts > 0; ++i) {
        TCPSOCKLINK* child = listener->AcceptConnection(l->socket, 1);
        if (!child) continue;
        child->SetActive(1);
        served.insert(child);
        // The new connection is taken up: its events are armed from now on.
        child->SetNotify(0, 0);
      }
    } else {
      for (int i = 0; i < 16 && l->dataReady && l->IsConnected(); ++i) l->ReceiveStep();
      std::string got = DrainReceived(l);
      if (!got.empty()) {
        received[l] += got;
        if (served.count(l)) {
          l->Write(TEXTSPAN(got.data(), int32_t(got.size())));
          l->Flush();
        }
      }
      if (l->sendProgress && l->moreToSend) l->SendPending(0);
      if (l->closing || l->errorCode) closes[l] = {l->errorCode, l->reset, l->peerClosed};
      if (l->connection) connected.insert(l);
    }
    listener->Unlock(listener);
  }
  struct CLOSE {
    int32_t error, reset, peerClosed;
  };
  std::mutex mutex;
  int events = 0;
  std::set<TCPSOCKLINK*> served;
  std::map<TCPSOCKLINK*, int> eventsOf;
  std::set<TCPSOCKLINK*> connected;
  std::map<TCPSOCKLINK*, std::string> received;
  std::map<TCPSOCKLINK*, CLOSE> closes;
};


// A service's control and its listening link on 127.0.0.1, with asynchronous
// select on (or off, for the poll).
class LINKFIXTURE : public ::testing::Test {
 protected:
  void SetUp() override {
    OsRegisterSocketLibraries();
    saved = CommSettings;
    CommSettings.asyncSelect = AsyncSelect();
    CommSettings.asyncDns = 1;
    CommSettings.localLoop = 1;
    control = new WINSOCKCONTROL;
    control->AddRef();
    control->listenBacklog = 256;
    control->cancelAllowed = 1;
    control->monitor = &monitor;
    listener = new WINSOCKLINK(control, nullptr, LINK_INBOUND, 400);
    listener->AddRef();
    ASSERT_EQ(listener->started, 1);
    listener->localAddress = inet_addr("127.0.0.1");
    listener->SetActive(1);
    control->listeningLink = listener;
    ASSERT_EQ(listener->Open("", buffers.group, 0), 0);
    ASSERT_EQ(listener->listening, 1);
    address.sin_family = AF_INET;
    address.sin_port = htons(listener->port);
    address.sin_addr.s_addr = inet_addr("127.0.0.1");
  }
  void TearDown() override {
    // Outbound links leave the listener first: each is the test's own.
    for (TCPSOCKLINK* l : outbound) {
      l->Close(1);
      l->Release();
    }
    {
      COMMLINK* held = listener->Lock();
      listener->Close(1);
      listener->Unlock(held);
    }
    // Events still queued find no listening link; none is being handled when the
    // link goes.
    // Cleared as the listener's own thread clears it: the event thread reads it.
    std::atomic_ref<TCPSOCKLINK*>(control->listeningLink).store(nullptr, std::memory_order_release);
    FlushLinkEvents(control);
    listener->Release();
    StopWinsock(control, 1);
    control->Release();
    CommSettings = saved;
  }
  virtual int AsyncSelect() { return 1; }
  void Settle() {
    WINSOCKDLL* lib = control->library;
    for (int i = 0; lib && lib->window && i < 3; ++i) SendMessage(lib->window, WM_USER, 0, 0);
  }
  const WINSOCKFUNCTIONS& F() { return control->functions; }
  SOCKET Client() {
    SOCKET c = F().socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    EXPECT_EQ(F().connect(c, reinterpret_cast<SOCKADDR*>(&address), sizeof address), 0)
        << F().WSAGetLastError();
    return c;
  }
  // An outbound child of the listener towards the host (the listener's own port).
  TCPSOCKLINK* Outbound(const char* host) {
    TCPSOCKLINK* link;
    {
      COMMLINK* held = listener->Lock();
      link = listener->NewAcceptedLink(LINK_OUTBOUND);  // the test's reference
      listener->Unlock(held);
    }
    EXPECT_NE(link, nullptr);
    outbound.push_back(link);
    link->SetActive(1);
    link->port = listener->port;
    EXPECT_EQ(link->localPort, 0);  // never the listener's own, which is taken
    link->Open(host, buffers.group, 0);
    return link;
  }
  ECHOMONITOR::CLOSE CloseOf(TCPSOCKLINK* l) {
    std::lock_guard<std::mutex> lock(monitor.mutex);
    return monitor.closes.at(l);
  }
  // 1 when the link's socket sends small pieces at once (no waiting for the peer's
  // acknowledgement of the piece before).
  int NoDelay(TCPSOCKLINK* l) {
    auto* link = dynamic_cast<WINSOCKLINK*>(l);
    int v = 0, n = sizeof v;
    if (!link || F().getsockopt(link->socket, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<char*>(&v), &n))
      return -1;
    return v;
  }
  bool Closed(TCPSOCKLINK* l) {
    std::lock_guard<std::mutex> lock(monitor.mutex);
    return monitor.closes.count(l) != 0;
  }
  std::string Received(TCPSOCKLINK* l) {
    std::lock_guard<std::mutex> lock(monitor.mutex);
    return monitor.received[l];
  }

  SMALLBUFFERS buffers{512};
  COMMSETTINGS saved;
  ECHOMONITOR monitor;
  WINSOCKCONTROL* control = nullptr;
  WINSOCKLINK* listener = nullptr;
  SOCKADDR_IN address{};
  std::vector<TCPSOCKLINK*> outbound;
};

using WinsockLinks = LINKFIXTURE;

TEST_F(WinsockLinks, ListenAcceptReceiveAndSendThroughTheEventWindow) {
  EXPECT_EQ(listener->ClassTag(), MakeTag("TWSL"));
  EXPECT_EQ(control->selectMessage, kWsFirstSelectMessage);
  EXPECT_EQ(listener->readSet, nullptr);  // no poll in this mode
  EXPECT_NE(listener->eventMask & FD_ACCEPT, 0);
  SOCKET c = Client();
  ASSERT_EQ(F().send(c, "ping", 4, 0), 4);
  EXPECT_EQ(ReadSome(c, 4), "ping");
  {
    std::lock_guard<std::mutex> lock(monitor.mutex);
    ASSERT_EQ(monitor.served.size(), 1u);
    TCPSOCKLINK* child = *monitor.served.begin();
    EXPECT_EQ(child->parent, listener);
    EXPECT_EQ(child->remoteAddress, inet_addr("127.0.0.1"));
    EXPECT_EQ(monitor.received[child], "ping");
    EXPECT_EQ(control->acceptedLinks, 1);
    EXPECT_EQ(NoDelay(child), 1);
  }
  F().closesocket(c);
}

// The library's address calls, counted on their way through.
std::atomic<int> g_addressCalls{0};
decltype(&winsock::getpeername) g_realPeerName = nullptr;
decltype(&winsock::getsockname) g_realSockName = nullptr;
int CountedPeerName(SOCKET s, SOCKADDR* a, int* n) {
  ++g_addressCalls;
  return g_realPeerName(s, a, n);
}
int CountedSockName(SOCKET s, SOCKADDR* a, int* n) {
  ++g_addressCalls;
  return g_realSockName(s, a, n);
}

TEST_F(WinsockLinks, AConnectionsEndsAreReadOnceAndAreItsOwn) {
  g_realPeerName = F().getpeername;
  g_realSockName = F().getsockname;
  control->functions.getpeername = &CountedPeerName;
  control->functions.getsockname = &CountedSockName;
  std::vector<SOCKET> clients;
  for (const char* from : {"127.0.0.2", "127.0.0.3", "127.0.0.1"}) {
    SCOPED_TRACE(from);
    SOCKET c = F().socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    clients.push_back(c);
    SOCKADDR_IN own{};
    own.sin_family = AF_INET;
    own.sin_addr.s_addr = inet_addr(from);
    ASSERT_EQ(F().bind(c, reinterpret_cast<SOCKADDR*>(&own), sizeof own), 0);
    ASSERT_EQ(F().connect(c, reinterpret_cast<SOCKADDR*>(&address), sizeof address), 0);
    ASSERT_EQ(F().send(c, "ping", 4, 0), 4);
    ASSERT_EQ(ReadSome(c, 4), "ping");
    TCPSOCKLINK* child = nullptr;
    {
      std::lock_guard<std::mutex> lock(monitor.mutex);
      for (TCPSOCKLINK* l : monitor.served)
        if (l->remoteAddress == inet_addr(from)) child = l;
    }
    ASSERT_NE(child, nullptr);
    // Asked twice: the same answers, and the second asks the library nothing.
    int callsBefore = 0;
    for (int ask = 0; ask < 2; ++ask) {
      char peer[64] = {}, local[64] = {};
      if (ask == 1) callsBefore = g_addressCalls.load();
      ASSERT_NE(child->GetPeerAddressText(TEXTSPAN(peer, int32_t(sizeof peer))), nullptr);
      ASSERT_NE(child->GetLocalAddressText(TEXTSPAN(local, int32_t(sizeof local))), nullptr);
      EXPECT_STREQ(peer, from);
      EXPECT_STREQ(local, "127.0.0.1");
      EXPECT_EQ(child->GetLocalPort(), listener->port);
    }
    EXPECT_EQ(g_addressCalls.load(), callsBefore);
  }
  for (SOCKET c : clients) F().closesocket(c);
}

TEST_F(WinsockLinks, OutboundLinksConnectByAddressAndByName) {
  GATEDRESOLVER resolver("127.0.0.1");
  for (const char* host : {"127.0.0.1", "good.test"}) {
    SCOPED_TRACE(host);
    TCPSOCKLINK* link = Outbound(host);
    ASSERT_EQ(link->errorCode, 0);
    ASSERT_TRUE(WaitFor([&] { return link->connection == 1; }));
    EXPECT_EQ(link->remoteAddress, inet_addr("127.0.0.1"));
    EXPECT_EQ(NoDelay(link), 1);
    ASSERT_EQ(link->Write(TEXTSPAN("echo me", 7)), 1);
    link->Flush();
    ASSERT_TRUE(WaitFor([&] { return Received(link) == "echo me"; }));
  }
  EXPECT_EQ(control->library->requests.Count(), 0);
}

TEST_F(WinsockLinks, FailedConnectsAndLookupsEndTheLink) {
  GATEDRESOLVER resolver("127.0.0.1");
  // A port nothing listens on.
  SOCKET probe = F().socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  SOCKADDR_IN dead = address;
  dead.sin_port = 0;
  F().bind(probe, reinterpret_cast<SOCKADDR*>(&dead), sizeof dead);
  int n = sizeof dead;
  F().getsockname(probe, reinterpret_cast<SOCKADDR*>(&dead), &n);
  F().closesocket(probe);

  TCPSOCKLINK* refused = Outbound(nullptr);
  refused->Close(0);
  refused->port = ntohs(dead.sin_port);
  ASSERT_EQ(refused->Open("127.0.0.1", buffers.group, 0), 0);
  TCPSOCKLINK* unknown = Outbound("bad.test");
  // A lookup that says "try again" is asked three times, then the host is unknown.
  TCPSOCKLINK* busy = Outbound("again.test");
  ASSERT_TRUE(WaitFor([&] { return Closed(refused) && Closed(unknown) && Closed(busy); }));
  EXPECT_EQ(resolver.tries.load(), WINSOCKLINK::kLookupTries);
  EXPECT_EQ(CloseOf(busy).error, WSANO_DATA);
  EXPECT_EQ(busy->lastSocketError, WSATRY_AGAIN);
  EXPECT_EQ(CloseOf(refused).error, WSAECONNREFUSED);
  EXPECT_EQ(refused->refused, 1);
  EXPECT_EQ(CloseOf(unknown).error, WSANO_DATA);
  EXPECT_EQ(unknown->lookupPending, 0);
  EXPECT_EQ(unknown->connection, 0);
}

TEST_F(WinsockLinks, ALinkClosedDuringItsLookupHearsNothingAndLeavesNothing) {
  GATEDRESOLVER resolver("127.0.0.1");
  TCPSOCKLINK* link = Outbound("slow.test");
  ASSERT_TRUE(resolver.WaitUntil([&] { return resolver.waiting == 1; }));
  EXPECT_EQ(link->lookupPending, 1);
  EXPECT_EQ(control->library->requests.Count(), 1);
  link->Close(1);
  EXPECT_EQ(control->library->requests.Count(), 0);  // cancelled at once
  resolver.Open();
  ASSERT_TRUE(resolver.WaitUntil([&] { return resolver.finished == 1; }));
  Settle();
  EXPECT_EQ(link->connection, 0);
  EXPECT_EQ(link->lookupCompleted, 0);
}

TEST_F(WinsockLinks, PeerClosesOrderlyOrByReset) {
  struct CASE {
    const char* name;
    bool reset;
  };
  for (const CASE& cs : {CASE{"orderly", false}, CASE{"reset", true}}) {
    SCOPED_TRACE(cs.name);
    size_t before;
    {
      std::lock_guard<std::mutex> lock(monitor.mutex);
      before = monitor.served.size();
    }
    SOCKET c = Client();
    ASSERT_EQ(F().send(c, "x", 1, 0), 1);
    ASSERT_EQ(ReadSome(c, 1), "x");
    TCPSOCKLINK* child;
    {
      std::lock_guard<std::mutex> lock(monitor.mutex);
      ASSERT_EQ(monitor.served.size(), before + 1);
      child = nullptr;
      for (TCPSOCKLINK* s : monitor.served)
        if (!monitor.closes.count(s)) child = s;
    }
    ASSERT_NE(child, nullptr);
    if (cs.reset) {
      LINGER hard{1, 0};
      F().setsockopt(c, SOL_SOCKET, SO_LINGER, reinterpret_cast<char*>(&hard), sizeof hard);
    }
    F().closesocket(c);
    ASSERT_TRUE(WaitFor([&] { return Closed(child); }));
    ECHOMONITOR::CLOSE close = CloseOf(child);
    EXPECT_EQ(close.reset, cs.reset ? 1 : 0);
    EXPECT_EQ(close.error, cs.reset ? WSAECONNRESET : 0);
    EXPECT_EQ(close.peerClosed, cs.reset ? 0 : 1);
  }
}

// A receive hook that pauses its link after every buffer, as a relay's framer
// does while the other side is behind: nothing resumes it in the test.
int PauseAfterEachBuffer(COMMLINK* link, IOBUFFER*) {
  link->PauseReceive();
  return 1;
}

// A peer that answers and then resets: the answer is far more than one event's
// reading (the monitor reads a few small buffers per event and waits for the
// next), or the link's reading is paused after its first buffer, and the reset
// is seen while most of the answer still waits in the socket. The link is
// given all of it before its close, which is reported as a reset.
TEST_F(WinsockLinks, AnAnswerStillInTheSocketWhenThePeerResetsIsReadWholeBeforeTheClose) {
  struct CASE {
    const char* name;
    int (*hook)(COMMLINK*, IOBUFFER*);
  } cases[] = {
      {"read a few buffers per event", nullptr},
      {"paused after each buffer", &PauseAfterEachBuffer},
  };
  // Well within what the link's socket takes in, so that all of it is there
  // before the reset.
  std::string answer(32 * 1024, '\0');
  for (size_t i = 0; i < answer.size(); ++i) answer[i] = char('a' + i % 23);
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.name);
    SOCKET server = F().socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    SOCKADDR_IN at = address;
    at.sin_port = 0;
    ASSERT_EQ(F().bind(server, reinterpret_cast<SOCKADDR*>(&at), sizeof at), 0);
    int n = sizeof at;
    ASSERT_EQ(F().getsockname(server, reinterpret_cast<SOCKADDR*>(&at), &n), 0);
    ASSERT_EQ(F().listen(server, 1), 0);
    control->receiveHook = c.hook;
    TCPSOCKLINK* link = Outbound(nullptr);
    link->Close(0);
    link->port = ntohs(at.sin_port);
    ASSERT_EQ(link->Open("127.0.0.1", buffers.group, 0), 0);
    SOCKET peer = F().accept(server, nullptr, nullptr);
    F().closesocket(server);
    ASSERT_NE(peer, INVALID_SOCKET);
    ASSERT_TRUE(WaitFor([&] { return link->connection == 1; }));
    for (size_t sent = 0; sent < answer.size();) {
      int put = F().send(peer, answer.data() + sent, int(answer.size() - sent), 0);
      ASSERT_GT(put, 0) << F().WSAGetLastError();
      sent += size_t(put);
    }
    LINGER hard{1, 0};
    F().setsockopt(peer, SOL_SOCKET, SO_LINGER, reinterpret_cast<char*>(&hard), sizeof hard);
    F().closesocket(peer);
    ASSERT_TRUE(WaitFor([&] { return Closed(link); }));
    const std::string got = Received(link);
    EXPECT_TRUE(got == answer) << got.size() << " of " << answer.size() << " bytes";
    ECHOMONITOR::CLOSE close = CloseOf(link);
    EXPECT_EQ(close.error, WSAECONNRESET);
    EXPECT_EQ(close.reset, 1);
  }
  control->receiveHook = nullptr;
}

TEST_F(WinsockLinks, OurOrderlyShutdownReachesThePeerAsAnOrderlyClose) {
  TCPSOCKLINK* link = Outbound("127.0.0.1");
  ASSERT_TRUE(WaitFor([&] {
    std::lock_guard<std::mutex> lock(monitor.mutex);
    return link->connection == 1 && monitor.served.size() == 1;
  }));
  TCPSOCKLINK* peer;
  {
    std::lock_guard<std::mutex> lock(monitor.mutex);
    peer = *monitor.served.begin();
  }
  {
    COMMLINK* held = listener->Lock();
    EXPECT_EQ(link->Shutdown(0), 1);
    listener->Unlock(held);
  }
  EXPECT_EQ(link->shutdownSent, 1);
  ASSERT_TRUE(WaitFor([&] { return Closed(peer); }));
  ECHOMONITOR::CLOSE close = CloseOf(peer);
  EXPECT_EQ(close.error, 0);
  EXPECT_EQ(close.peerClosed, 1);
  EXPECT_EQ(close.reset, 0);
}

// An event queued for a socket that has since been closed reaches no link, even
// when the descriptor was taken again at once.
TEST_F(WinsockLinks, StaleEventsOfAClosedSocketReachNoLink) {
  TCPSOCKLINK* link = Outbound("127.0.0.1");
  ASSERT_TRUE(WaitFor([&] { return link->connection == 1; }));
  const SOCKET old = link->socket;
  {
    COMMLINK* held = listener->Lock();
    link->Close(0);
    listener->Unlock(held);
  }
  SOCKET fresh = F().socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  EXPECT_NE(fresh, old);
  Settle();
  int eventsBefore;
  {
    std::lock_guard<std::mutex> lock(monitor.mutex);
    eventsBefore = monitor.eventsOf[link];
  }
  PostMessage(control->library->window, control->selectMessage, old, FD_CLOSE);
  PostMessage(control->library->window, control->selectMessage, old, FD_READ);
  Settle();
  {
    std::lock_guard<std::mutex> lock(monitor.mutex);
    EXPECT_EQ(monitor.eventsOf[link], eventsBefore);
  }
  F().closesocket(fresh);
}

TEST_F(WinsockLinks, TwoHundredClientsThroughOneEventWindow) {
  constexpr int kClients = 200;
  std::vector<SOCKET> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(Client());
    std::string text = "c" + std::to_string(i) + ";";
    ASSERT_EQ(F().send(clients.back(), text.data(), int(text.size()), 0), int(text.size()));
  }
  for (int i = 0; i < kClients; ++i) {
    std::string text = "c" + std::to_string(i) + ";";
    EXPECT_EQ(ReadSome(clients[size_t(i)], text.size()), text);
  }
  {
    std::lock_guard<std::mutex> lock(monitor.mutex);
    EXPECT_EQ(monitor.served.size(), size_t(kClients));
    std::set<std::string> texts;
    for (auto& [l, t] : monitor.received) texts.insert(t);
    EXPECT_EQ(texts.size(), size_t(kClients));
  }
  for (SOCKET c : clients) F().closesocket(c);
}

// ---- the poll ----------------------------------------------------------------

class PolledLinks : public LINKFIXTURE {
 protected:
  int AsyncSelect() override { return 0; }
  // Polls and hands every event to the monitor, until the condition holds:
  // false after 20 s without it. With `progress` (a count that grows while
  // the work moves on) the 20 s run from its last growth, up to 120 s in all:
  // work whose time is the poll's own, which a loaded machine stretches.
  template <class F>
  bool PollUntil(F condition, std::function<size_t()> progress = nullptr) {
    const auto start = Clock::now();
    auto deadline = start + std::chrono::seconds(20);
    size_t last = progress ? progress() : 0;
    for (int rounds = 0; rounds < 400000 && !condition(); ++rounds) {
      if (progress && progress() != last) {
        last = progress();
        deadline = std::min(Clock::now() + std::chrono::seconds(20), start + std::chrono::seconds(120));
      }
      if (Clock::now() > deadline) return false;
      if (TCPSOCKLINK* l = listener->PollLinks(0, 0)) {
        monitor.OnLinkEvent(l, l, 0);  // handed over locked and held
        l->Release();
      } else
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return condition();
  }
};

TEST_F(PolledLinks, ThePollAcceptsReceivesAndSends) {
  EXPECT_NE(listener->readSet, nullptr);
  EXPECT_NE(listener->wakeLink, nullptr);
  SOCKET c = Client();
  ASSERT_EQ(F().send(c, "poll", 4, 0), 4);
  std::string echoed;
  ASSERT_TRUE(PollUntil([&] {
    SOCKETARRAY set{1, {c}};
    TIMEVAL zero{0, 0};
    if (F().select(0, &set, nullptr, nullptr, &zero) > 0) {
      char b[16];
      int n = F().recv(c, b, sizeof b, 0);
      if (n > 0) echoed.append(b, size_t(n));
    }
    return echoed == "poll";
  }));
  F().closesocket(c);
}

// A wake from another thread ends a poll that waits, long before its time-out.
TEST_F(PolledLinks, AWakeFromAnotherThreadEndsAWaitingPoll) {
  // The first polls accept the listener's own wake connection.
  ASSERT_TRUE(PollUntil([&] { return listener->wakePeer != nullptr; }));
  std::atomic<bool> returned{false};
  TCPSOCKLINK* got = nullptr;
  std::thread poller([&] {
    got = listener->PollLinks(30, 0);
    if (got) {  // a link found is handed over locked and held
      got->Unlock(got);
      got->Release();
    }
    returned = true;
  });
  for (int i = 0; i < 5000 && !listener->wakeEnabled; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  listener->Wake();
  for (int i = 0; i < 500 && !returned; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const bool woke = returned;
  SOCKET c = INVALID_SOCKET;
  if (!woke) c = Client();  // ends the poll the wake did not reach
  poller.join();
  EXPECT_TRUE(woke) << "the wake did not reach the waiting poll";
  if (woke) {
    EXPECT_EQ(got, listener->wakePeer);
  }
  if (c != INVALID_SOCKET) F().closesocket(c);
}

// More clients than one socket array holds: each is served in its turn.
TEST_F(PolledLinks, ADatagramListenerDropsItsOwnWakeAndDeliversOtherDatagrams) {
  auto* udp = new WINSOCKLINK(control, nullptr, LINK_INBOUND, 4);
  udp->AddRef();
  udp->protocol = kProtocolUdp;
  udp->SetActive(1);
  ASSERT_EQ(udp->Open("", buffers.group, 0), 0);
  ASSERT_NE(udp->connection, 0);
  // Its wake, then 4 bytes from another socket on the same address.
  udp->wakeEnabled = 1;
  udp->TCPSOCKLINK::Wake();
  SOCKET other = F().socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  SOCKADDR_IN to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(udp->localPort);
  to.sin_addr.s_addr = udp->localAddress;
  ASSERT_EQ(F().sendto(other, "abcd", 4, 0, reinterpret_cast<SOCKADDR*>(&to), sizeof to), 4);
  const auto deadline = Clock::now() + std::chrono::seconds(5);
  for (int i = 0; i < 1000 && udp->ReceivedCount() == 0 && Clock::now() < deadline; ++i) {
    if (!udp->HasReceivedData()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_EQ(DrainReceived(udp), "abcd");
  F().closesocket(other);
  udp->Close(1);
  udp->Release();
}

TEST_F(PolledLinks, EveryClientIsServedWhenTheyOutnumberTheArrays) {
  constexpr int kClients = 300;
  std::vector<SOCKET> clients;
  std::atomic<int> connects{0};
  std::atomic<bool> allConnected{false};
  // The clients connect while the poll accepts them.
  const auto start = Clock::now();
  std::atomic<int64_t> connectedAfterMs{-1};
  std::thread connecting([&] {
    for (int i = 0; i < kClients; ++i, ++connects) clients.push_back(Client());
    connectedAfterMs = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    allConnected = true;
  });
  // Each accept costs a poll over every link accepted before it: in a
  // sanitizer build on a busy machine the whole takes longer than 20 s, so the
  // wait ends when no client has been accepted for 20 s.
  auto accepted = [&] {
    std::lock_guard<std::mutex> lock(monitor.mutex);
    return monitor.served.size();
  };
  const bool served = PollUntil([&] { return allConnected && accepted() == size_t(kClients); }, accepted);
  connecting.join();
  ASSERT_TRUE(served) << accepted() << " accepted, " << connects << " connected (all after "
                      << connectedAfterMs << " ms)";
  // The last clients speak; they sit beyond the first array's worth of children.
  for (int i = kClients - 20; i < kClients; ++i) ASSERT_EQ(F().send(clients[size_t(i)], "z", 1, 0), 1);
  ASSERT_TRUE(PollUntil([&] {
    std::lock_guard<std::mutex> lock(monitor.mutex);
    size_t heard = 0;
    for (auto& [l, t] : monitor.received) heard += t.size();
    return heard == 20;
  }));
  for (SOCKET c : clients) F().closesocket(c);
}

// ---- primitives with the library's entries replaced ----------------------------------

std::vector<int> g_chunks;
int ChunkRecv(SOCKET, char*, int length, int) {
  g_chunks.push_back(length);
  return length;
}
uint32_t g_sentTo = 0;
int RecordSendTo(SOCKET, const char*, int length, int, const SOCKADDR* to, int) {
  g_sentTo = reinterpret_cast<const SOCKADDR_IN*>(to)->sin_addr.s_addr;
  return length;
}
const char* g_hostName = "";
int FixedHostName(char* name, int length) {
  std::strncpy(name, g_hostName, size_t(length));
  return 0;
}

using LinkPrimitives = LINKFIXTURE;

TEST_F(LinkPrimitives, ReceivesNeverCrossAPageOfTheBuffer) {
  TCPSOCKLINK* link = Outbound("127.0.0.1");
  ASSERT_TRUE(WaitFor([&] { return link->connection == 1; }));
  control->functions.recv = &ChunkRecv;
  alignas(4096) static char page[3 * 4096];
  struct CASE {
    int32_t offset, length;
    std::vector<int> chunks;
    int32_t streaming;
  };
  // While data streams one read takes the whole room.
  const CASE cases[] = {
      {4086, 100, {10, 90}, 0},
      {0, 4096, {4096}, 0},
      {100, 8192, {3996, 4096, 100}, 0},
      {100, 8192, {8192}, 1},
      {4086, 100, {100}, 1},
  };
  for (const CASE& cs : cases) {
    g_chunks.clear();
    link->streaming = cs.streaming;
    EXPECT_EQ(link->TCPrecv(page + cs.offset, cs.length, 0), cs.length);
    EXPECT_EQ(g_chunks, cs.chunks) << cs.offset << " streaming " << cs.streaming;
  }
  link->streaming = 0;
}

TEST_F(LinkPrimitives, DatagramsToAddressZeroAreBroadcast) {
  TCPSOCKLINK* link = Outbound(nullptr);
  link->Close(0);
  link->protocol = kProtocolUdp;
  control->functions.sendto = &RecordSendTo;
  link->socket = F().socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  link->open = 1;
  EXPECT_EQ(link->TCPsend("d", 1, 0, 9), 1);
  EXPECT_EQ(g_sentTo, INADDR_NONE);
  EXPECT_EQ(link->TCPsend("d", 1, inet_addr("127.0.0.5"), 9), 1);
  EXPECT_EQ(g_sentTo, inet_addr("127.0.0.5"));
  link->protocol = kProtocolTcp;
}

TEST_F(LinkPrimitives, MailAddressFormOfTheHostName) {
  control->functions.gethostname = &FixedHostName;
  struct CASE {
    const char* host;
    const char* plain;
    const char* mail;
  };
  const CASE cases[] = {
      {"gate.example.lan", "gate.example.lan", "gate@example.lan"},
      {"gate.lan", "gate.lan", "gate.lan"},
      {"me@gate.example.lan", "me@gate.example.lan", "me@gate.example.lan"},
  };
  for (const CASE& cs : cases) {
    g_hostName = cs.host;
    char buffer[64];
    EXPECT_EQ(listener->GetLocalHostName(buffer, sizeof buffer, 0), int(std::strlen(cs.plain)));
    EXPECT_STREQ(buffer, cs.plain);
    listener->GetLocalHostName(buffer, sizeof buffer, 1);
    EXPECT_STREQ(buffer, cs.mail);
  }
}

TEST(WinsockSessions, ServicesShareALibraryAndEachHasItsMessage) {
  OsRegisterSocketLibraries();
  COMMSETTINGS saved = CommSettings;
  CommSettings.asyncSelect = 1;
  WINSOCKCONTROL* a = new WINSOCKCONTROL;
  WINSOCKCONTROL* b = new WINSOCKCONTROL;
  a->AddRef();
  b->AddRef();
  ASSERT_EQ(StartWinsock(a, 0, 0), 1);
  ASSERT_EQ(StartWinsock(b, 0, 0), 1);
  EXPECT_EQ(a->library, b->library);
  EXPECT_EQ(a->library->useCount, 2);
  EXPECT_EQ(a->selectMessage, kWsFirstSelectMessage);
  EXPECT_EQ(b->selectMessage, kWsFirstSelectMessage + 1);
  EXPECT_EQ(a->sessionData.wVersion, kWsVersion21);
  WINSOCKDLL* library = a->library;
  // A service that stops gives its message back; the next one takes it.
  StopWinsock(a, 1);
  EXPECT_EQ(a->library, nullptr);
  EXPECT_EQ(a->loaded, 0);
  EXPECT_EQ(library->useCount, 1);
  ASSERT_EQ(StartWinsock(a, 0, 0), 1);
  EXPECT_EQ(a->selectMessage, kWsFirstSelectMessage);
  // A link's own session ends without detaching its control.
  ASSERT_EQ(StartWinsock(b, 0, 0), 1);
  EXPECT_EQ(b->startupCount, 2);
  StopWinsock(b, 0);
  EXPECT_EQ(b->startupCount, 1);
  EXPECT_EQ(b->loaded, 1);
  StopWinsock(a, 1);
  StopWinsock(b, 1);
  EXPECT_EQ(library->useCount, 0);
  EXPECT_EQ(library->eventThread, nullptr);
  EXPECT_EQ(OsLibraryLoadCount("WS2_32.DLL"), 0);
  a->Release();
  b->Release();
  CommSettings = saved;
}

}  // namespace

// The adaptive receive buffer follows the connect speed of the link's own line.
TEST_F(LinkPrimitives, TheAdaptiveReceiveBufferFollowsTheLinesConnectSpeed) {
  auto* line = new WINSOCKINTERFACE("Modem");
  line->AddRef();
  line->ownLine = 1;
  line->enabled = 1;
  line->lineManagerWords[LINECOUNT_OPENED] = 900000;  // a counter of the line, not its speed
  control->adaptiveReceive = 1;
  struct CASE {
    uint32_t speed;
    int most;  // the socket's buffer at most (the system may double what it is given)
  };
  const CASE cases[] = {{33600, 2 * 4096}, {115200, 2 * 8192}, {256000, 2 * 16384}};
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.speed);
    line->connectSpeed = c.speed;
    auto* link = new WINSOCKLINK(control, nullptr, LINK_INBOUND, 4);
    link->AddRef();
    link->localAddress = inet_addr("127.0.0.1");
    link->SetLine(line);
    ASSERT_EQ(link->Open("", buffers.group, 0), 0);
    int size = 0;
    int length = sizeof size;
    ASSERT_EQ(F().getsockopt(link->socket, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<char*>(&size),
                             &length),
              0);
    EXPECT_GT(size, 0);
    EXPECT_LE(size, c.most);
    link->Close(1);
    link->Release();
  }
  control->adaptiveReceive = 0;
  line->Release();
}
