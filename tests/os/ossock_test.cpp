#include "os/ossock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "os/oslib.h"
#include "support/unsent.h"

using namespace winsock;

namespace {
constexpr uint32_t kListenerMessage = WM_USER + 824;
constexpr uint32_t kClientMessage = WM_USER + 825;
constexpr uint32_t kLookupMessage = WM_USER + 725;

SOCKADDR_IN Loopback(uint16_t port) {
  SOCKADDR_IN a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = inet_addr("127.0.0.1");
  return a;
}
const SOCKADDR* Sa(const SOCKADDR_IN& a) { return reinterpret_cast<const SOCKADDR*>(&a); }

uint16_t PortOf(SOCKET s) {
  SOCKADDR_IN a{};
  int n = sizeof a;
  EXPECT_EQ(getsockname(s, reinterpret_cast<SOCKADDR*>(&a), &n), 0);
  return ntohs(a.sin_port);
}

// A listening socket on 127.0.0.1 with a port of the system's choice.
SOCKET Listener(uint16_t& port) {
  SOCKET s = socket(AF_INET, SOCK_STREAM, 0);
  EXPECT_NE(s, INVALID_SOCKET);
  SOCKADDR_IN a = Loopback(0);
  EXPECT_EQ(bind(s, Sa(a), sizeof a), 0);
  EXPECT_EQ(listen(s, 256), 0);
  port = PortOf(s);
  return s;
}

// A port nothing listens on: bound once, then closed.
uint16_t DeadPort() {
  SOCKET s = socket(AF_INET, SOCK_STREAM, 0);
  SOCKADDR_IN a = Loopback(0);
  EXPECT_EQ(bind(s, Sa(a), sizeof a), 0);
  uint16_t port = PortOf(s);
  closesocket(s);
  return port;
}

SOCKET Connect(uint16_t port);

// A listener and one connection to it: client end and accepted end, all blocking.
struct CONNECTION {
  SOCKET listener, client, server;
};
CONNECTION Connected() {
  uint16_t port;
  SOCKET l = Listener(port);
  SOCKET c = Connect(port);
  return {l, c, accept(l, nullptr, nullptr)};
}

SOCKET Connect(uint16_t port) {
  SOCKET s = socket(AF_INET, SOCK_STREAM, 0);
  SOCKADDR_IN a = Loopback(port);
  EXPECT_EQ(connect(s, Sa(a), sizeof a), 0) << WSAGetLastError();
  return s;
}

// Reads until `want` bytes came, the peer closed or 10 s passed; the bytes read.
std::string ReadUpTo(SOCKET s, size_t want) {
  std::vector<char> sink(65536);
  std::string got;
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (got.size() < want && std::chrono::steady_clock::now() < end) {
    int n = recv(s, sink.data(), int(sink.size()), 0);
    if (n <= 0) break;
    got.append(sink.data(), size_t(n));
  }
  return got;
}

// The count of those bytes.
size_t Drain(SOCKET s, size_t want) { return ReadUpTo(s, want).size(); }

// Small socket buffers from one end to the other, so that sends soon block.
void SmallBuffers(SOCKET sender, SOCKET receiver) {
  int small = 4096;
  setsockopt(sender, SOL_SOCKET, SO_SNDBUF, reinterpret_cast<char*>(&small), sizeof small);
  setsockopt(receiver, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<char*>(&small), sizeof small);
}

// Sends on a non-blocking socket until a send would block (FD_WRITE is then
// asked for again); the bytes taken.
size_t FillUntilBlocked(SOCKET s) {
  std::vector<char> chunk(4096, 'x');
  size_t sent = 0;
  for (int i = 0; i < 100000; ++i) {
    int n = send(s, chunk.data(), int(chunk.size()), 0);
    if (n > 0) sent += size_t(n);
    if (n == SOCKET_ERROR) {
      EXPECT_EQ(WSAGetLastError(), WSAEWOULDBLOCK);
      return sent;
    }
  }
  ADD_FAILURE() << "never blocked";
  return sent;
}

// The messages a window received, taken on the test thread; every wait is bounded.
struct EVENTS {
  HWND window = OSWINDOW::Create(nullptr);
  std::vector<OSMSG> log;
  ~EVENTS() { OSWINDOW::Destroy(window); }

  bool TakeOne(int ms) {
    OSMSG m;
    if (!window->GetMessage(m, ms)) return false;
    log.push_back(m);
    return true;
  }
  size_t Count(SOCKET s, int event) const {
    size_t n = 0;
    for (const OSMSG& m : log)
      if (m.wParam == s && WSAGETSELECTEVENT(m.lParam) == event) ++n;
    return n;
  }
  // Takes messages until the socket has had `n` of the event; false after 10 s.
  bool WaitFor(SOCKET s, int event, size_t n = 1) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (Count(s, event) < n && std::chrono::steady_clock::now() < end) TakeOne(100);
    return Count(s, event) >= n;
  }
  // Takes whatever arrives within a short quiet spell.
  void Settle(int ms = 200) {
    for (int i = 0; i < 10000 && TakeOne(ms); ++i) {
    }
  }
  LPARAM Last(SOCKET s, int event) const {
    for (auto it = log.rbegin(); it != log.rend(); ++it)
      if (it->wParam == s && WSAGETSELECTEVENT(it->lParam) == event) return it->lParam;
    return -1;
  }
  std::vector<int> Order(SOCKET s) const {
    std::vector<int> v;
    for (const OSMSG& m : log)
      if (m.wParam == s) v.push_back(WSAGETSELECTEVENT(m.lParam));
    return v;
  }
};

class Sockets : public ::testing::Test {
 protected:
  void SetUp() override {
    OsRegisterSocketLibraries();
    WSADATA data;
    ASSERT_EQ(WSAStartup(0x0102, &data), 0);
  }
  void TearDown() override {
    OsSetSocketResolver(nullptr);
    EXPECT_EQ(WSACleanup(), 0);
  }
};
}  // namespace

TEST(SocketLibrary, LoadsByNameAndResolvesEveryEntryByOrdinalAndByName) {
  OsRegisterSocketLibraries();
  HMODULE ws2 = OsLoadLibrary("WS2_32.DLL");
  HMODULE ws1 = OsLoadLibrary("wsock32");
  ASSERT_NE(ws2, nullptr);
  ASSERT_NE(ws1, nullptr);
  EXPECT_EQ(WinsockEntries().size(), 35u);
  EXPECT_EQ(Winsock2Entries().size(), 48u);
  std::set<uint16_t> ordinals;
  for (HMODULE m : {ws1, ws2}) {
    for (const WSAENTRY& e : WinsockEntries()) {
      void* byName = OsGetProcByName(m, e.name);
      EXPECT_NE(byName, nullptr) << e.name;
      EXPECT_EQ(OsGetProcByOrdinal(m, e.ordinal), byName) << e.name;
      if (m == ws2) {
        EXPECT_TRUE(ordinals.insert(e.ordinal).second) << "ordinal used twice: " << e.ordinal;
      }
    }
  }
  for (const WSAENTRY& e : Winsock2Entries()) {
    EXPECT_TRUE(ordinals.insert(e.ordinal).second) << "ordinal used twice: " << e.ordinal;
    EXPECT_NE(OsGetProcByName(ws2, e.name), nullptr) << e.name;
    EXPECT_EQ(OsGetProcByOrdinal(ws2, e.ordinal), OsGetProcByName(ws2, e.name)) << e.name;
    EXPECT_EQ(OsGetProcByName(ws1, e.name), nullptr) << "the older library has no " << e.name;
  }
  EXPECT_EQ(OsGetProcByOrdinal(ws2, 23), OsGetProcByName(ws2, "socket"));
  EXPECT_EQ(OsGetProcByOrdinal(ws2, 151), OsGetProcByName(ws2, "__WSAFDIsSet"));
  EXPECT_EQ(OsGetProcByOrdinal(ws2, 26), OsGetProcByName(ws2, "WSAAccept"));
  EXPECT_EQ(OsGetProcByOrdinal(ws2, 89), OsGetProcByName(ws2, "WSCUnInstallNameSpace"));

  // Version 2.1 is granted by the newer library only; the older one answers 1.1.
  using STARTUP = int (*)(uint16_t, WSADATA*);
  using CLEANUP = int (*)();
  struct {
    HMODULE module;
    uint16_t asked, granted;
  } cases[] = {{ws2, 0x0102, 0x0102}, {ws2, 0x0101, 0x0101}, {ws1, 0x0102, 0x0101},
               {ws1, 0x0101, 0x0101}};
  for (auto& c : cases) {
    auto startup = reinterpret_cast<STARTUP>(OsGetProcByName(c.module, "WSAStartup"));
    auto cleanup = reinterpret_cast<CLEANUP>(OsGetProcByName(c.module, "WSACleanup"));
    WSADATA data;
    ASSERT_EQ(startup(c.asked, &data), 0);
    EXPECT_EQ(data.wVersion, c.granted) << std::hex << c.asked;
    EXPECT_EQ(cleanup(), 0);
  }
  WSADATA data;
  EXPECT_EQ(WSAStartup(0x0001, &data), WSAVERNOTSUPPORTED);
  EXPECT_EQ(WSAStartup(0x0101, nullptr), WSAEFAULT);
  OsFreeLibrary(ws1);
  OsFreeLibrary(ws2);
}

TEST(SocketLibrary, CallsOutsideASessionFailWithNotInitialised) {
  EXPECT_EQ(WSACleanup(), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSANOTINITIALISED);
  EXPECT_EQ(socket(AF_INET, SOCK_STREAM, 0), INVALID_SOCKET);
  EXPECT_EQ(WSAGetLastError(), WSANOTINITIALISED);
  EXPECT_EQ(gethostbyname("localhost"), nullptr);
  EXPECT_EQ(WSAGetLastError(), WSANOTINITIALISED);
  // The last cleanup closes what is still open.
  WSADATA data;
  ASSERT_EQ(WSAStartup(0x0101, &data), 0);
  SOCKET s = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_NE(s, INVALID_SOCKET);
  ASSERT_EQ(WSACleanup(), 0);
  ASSERT_EQ(WSAStartup(0x0101, &data), 0);
  EXPECT_EQ(closesocket(s), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAENOTSOCK);
  EXPECT_EQ(WSACleanup(), 0);
}

TEST_F(Sockets, BlockingConnectAcceptSendReceiveAndOrderlyClose) {
  uint16_t port;
  SOCKET l = Listener(port);
  SOCKET c = Connect(port);
  SOCKADDR_IN peer{};
  int n = sizeof peer;
  SOCKET a = accept(l, reinterpret_cast<SOCKADDR*>(&peer), &n);
  ASSERT_NE(a, INVALID_SOCKET);
  EXPECT_EQ(n, int(sizeof peer));
  EXPECT_EQ(peer.sin_addr.s_addr, inet_addr("127.0.0.1"));
  EXPECT_EQ(ntohs(peer.sin_port), PortOf(c));
  EXPECT_STREQ(inet_ntoa(peer.sin_addr), "127.0.0.1");

  EXPECT_EQ(send(c, "hello", 5, 0), 5);
  char buf[16] = {};
  EXPECT_EQ(recv(a, buf, 2, MSG_PEEK), 2);
  EXPECT_EQ(recv(a, buf, sizeof buf, 0), 5);
  EXPECT_EQ(std::string(buf, 5), "hello");
  uint32_t ready = 99;
  EXPECT_EQ(ioctlsocket(a, FIONREAD, &ready), 0);
  EXPECT_EQ(ready, 0u);

  // Half-close: the other side reads the end and can still answer.
  EXPECT_EQ(shutdown(c, SD_SEND), 0);
  EXPECT_EQ(recv(a, buf, sizeof buf, 0), 0);
  EXPECT_EQ(send(a, "ok", 2, 0), 2);
  EXPECT_EQ(recv(c, buf, sizeof buf, 0), 2);
  EXPECT_EQ(send(c, "x", 1, 0), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAESHUTDOWN);
  EXPECT_EQ(closesocket(a), 0);
  EXPECT_EQ(recv(c, buf, sizeof buf, 0), 0);
  EXPECT_EQ(closesocket(c), 0);
  EXPECT_EQ(closesocket(c), SOCKET_ERROR) << "closed twice";
  EXPECT_EQ(WSAGetLastError(), WSAENOTSOCK);
  EXPECT_EQ(closesocket(l), 0);
}

TEST_F(Sockets, FailuresAnswerTheErrorNumbers) {
  uint16_t port;
  SOCKET l = Listener(port);
  // The port is taken.
  SOCKET s = socket(AF_INET, SOCK_STREAM, 0);
  SOCKADDR_IN a = Loopback(port);
  EXPECT_EQ(bind(s, Sa(a), sizeof a), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAEADDRINUSE);
  // Nobody listens.
  SOCKADDR_IN dead = Loopback(DeadPort());
  EXPECT_EQ(connect(s, Sa(dead), sizeof dead), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAECONNREFUSED);
  closesocket(s);
  // Not connected, would block, bad arguments, unknown sockets.
  s = socket(AF_INET, SOCK_STREAM, 0);
  char b[4];
  EXPECT_EQ(send(s, "x", 1, 0), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAENOTCONN);
  EXPECT_EQ(listen(s, 1), SOCKET_ERROR) << "an unbound socket cannot listen";
  EXPECT_EQ(WSAGetLastError(), WSAEINVAL);
  uint32_t on = 1;
  EXPECT_EQ(ioctlsocket(l, FIONBIO, &on), 0);
  EXPECT_EQ(accept(l, nullptr, nullptr), INVALID_SOCKET);
  EXPECT_EQ(WSAGetLastError(), WSAEWOULDBLOCK);
  SOCKADDR_IN small{};
  int tiny = 4;
  EXPECT_EQ(getsockname(l, reinterpret_cast<SOCKADDR*>(&small), &tiny), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAEFAULT);
  EXPECT_EQ(bind(s, Sa(a), 8), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAEFAULT);
  SOCKADDR_IN other = a;
  other.sin_family = 23;
  EXPECT_EQ(bind(s, Sa(other), sizeof other), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAEAFNOSUPPORT);
  EXPECT_EQ(socket(AF_INET, 77, 0), INVALID_SOCKET);
  EXPECT_EQ(WSAGetLastError(), WSAESOCKTNOSUPPORT);
  for (SOCKET bad : {SOCKET(0), SOCKET(12345), INVALID_SOCKET, s + (1u << 20)}) {
    EXPECT_EQ(recv(bad, b, sizeof b, 0), SOCKET_ERROR) << bad;
    EXPECT_EQ(WSAGetLastError(), WSAENOTSOCK);
  }
  closesocket(s);
  closesocket(l);
}

TEST_F(Sockets, OptionsRoundTripInTheCallersUnits) {
  SOCKET s = socket(AF_INET, SOCK_STREAM, 0);
  int one = 1, v = 0, n = sizeof v;
  for (int option : {SO_REUSEADDR, SO_KEEPALIVE, SO_OOBINLINE}) {
    ASSERT_EQ(setsockopt(s, SOL_SOCKET, option, reinterpret_cast<char*>(&one), sizeof one), 0);
    n = sizeof v;
    ASSERT_EQ(getsockopt(s, SOL_SOCKET, option, reinterpret_cast<char*>(&v), &n), 0);
    EXPECT_EQ(v, 1) << option;
  }
  int size = 16384;
  ASSERT_EQ(setsockopt(s, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<char*>(&size), sizeof size), 0);
  n = sizeof v;
  ASSERT_EQ(getsockopt(s, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<char*>(&v), &n), 0);
  EXPECT_EQ(v, size);
  LINGER hard{1, 0}, back{};
  ASSERT_EQ(setsockopt(s, SOL_SOCKET, SO_LINGER, reinterpret_cast<char*>(&hard), sizeof hard), 0);
  n = sizeof back;
  ASSERT_EQ(getsockopt(s, SOL_SOCKET, SO_LINGER, reinterpret_cast<char*>(&back), &n), 0);
  EXPECT_EQ(back.l_onoff, 1);
  EXPECT_EQ(back.l_linger, 0);
  n = sizeof v;
  ASSERT_EQ(getsockopt(s, SOL_SOCKET, SO_TYPE, reinterpret_cast<char*>(&v), &n), 0);
  EXPECT_EQ(v, SOCK_STREAM);
  // TCP_NODELAY at the TCP level, as an int or a one-byte flag, off and on again.
  struct NODELAYCASE {
    char value[4];
    int length;
    int result;  // 0, or the error
    int after;   // the option read back
  };
  const NODELAYCASE noDelay[] = {
      {{1, 0, 0, 0}, 4, 0, 1}, {{0, 0, 0, 0}, 4, 0, 0}, {{7}, 1, 0, 1}, {{0}, 1, 0, 0},
      {{1, 0, 0, 0}, 0, WSAEFAULT, 0},
  };
  for (const NODELAYCASE& c : noDelay) {
    SCOPED_TRACE(c.length);
    EXPECT_EQ(setsockopt(s, IPPROTO_TCP, TCP_NODELAY, c.value, c.length), c.result ? SOCKET_ERROR : 0);
    if (c.result) {
      EXPECT_EQ(WSAGetLastError(), c.result);
    }
    n = sizeof v;
    ASSERT_EQ(getsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<char*>(&v), &n), 0);
    EXPECT_EQ(v, c.after);
  }
  SOCKET d = socket(AF_INET, SOCK_DGRAM, 0);
  EXPECT_EQ(setsockopt(d, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<char*>(&one), sizeof one),
            SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAENOPROTOOPT);
  closesocket(d);
  EXPECT_EQ(setsockopt(s, SOL_SOCKET, 0x4321, reinterpret_cast<char*>(&one), sizeof one),
            SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAENOPROTOOPT);
  n = 2;
  EXPECT_EQ(getsockopt(s, SOL_SOCKET, SO_KEEPALIVE, reinterpret_cast<char*>(&v), &n), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAEFAULT);
  closesocket(s);
}

namespace {

// Two datagram sockets bound to loopback ports of their own: a reader and a writer.
std::pair<SOCKET, SOCKET> BoundDatagramPair() {
  SOCKET r = socket(AF_INET, SOCK_DGRAM, 0);
  SOCKET w = socket(AF_INET, SOCK_DGRAM, 0);
  SOCKADDR_IN a = Loopback(0);
  EXPECT_EQ(bind(r, Sa(a), sizeof a), 0);
  EXPECT_EQ(bind(w, Sa(a), sizeof a), 0);
  return {r, w};
}

}  // namespace

TEST_F(Sockets, DatagramsCarryTheirSource) {
  auto [r, w] = BoundDatagramPair();
  EVENTS ev;
  ASSERT_EQ(WSAAsyncSelect(r, ev.window, kListenerMessage, FD_READ), 0);
  SOCKADDR_IN to = Loopback(PortOf(r));
  ASSERT_EQ(sendto(w, "ping", 4, 0, Sa(to), sizeof to), 4);
  ASSERT_TRUE(ev.WaitFor(r, FD_READ));
  char buf[8];
  SOCKADDR_IN from{};
  int n = sizeof from;
  ASSERT_EQ(recvfrom(r, buf, sizeof buf, 0, reinterpret_cast<SOCKADDR*>(&from), &n), 4);
  EXPECT_EQ(ntohs(from.sin_port), PortOf(w));
  EXPECT_EQ(from.sin_addr.s_addr, inet_addr("127.0.0.1"));
  closesocket(r);
  closesocket(w);
}

TEST_F(Sockets, AsyncEventsArriveInOrderWithTheirErrorWords) {
  EVENTS ev;
  uint16_t port;
  SOCKET l = Listener(port);
  ASSERT_EQ(WSAAsyncSelect(l, ev.window, kListenerMessage, FD_ACCEPT | FD_READ | FD_WRITE | FD_CLOSE),
            0);
  SOCKET c = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_EQ(WSAAsyncSelect(c, ev.window, kClientMessage,
                           FD_CONNECT | FD_READ | FD_WRITE | FD_CLOSE),
            0);
  uint32_t blocking = 0;
  EXPECT_EQ(ioctlsocket(c, FIONBIO, &blocking), SOCKET_ERROR) << "stays non-blocking";
  EXPECT_EQ(WSAGetLastError(), WSAEINVAL);
  SOCKADDR_IN a = Loopback(port);
  int rc = connect(c, Sa(a), sizeof a);
  if (rc != 0) {
    EXPECT_EQ(WSAGetLastError(), WSAEWOULDBLOCK);
    ASSERT_TRUE(ev.WaitFor(c, FD_CONNECT));
    EXPECT_EQ(WSAGETSELECTERROR(ev.Last(c, FD_CONNECT)), 0);
  }
  ASSERT_TRUE(ev.WaitFor(c, FD_WRITE));
  ASSERT_TRUE(ev.WaitFor(l, FD_ACCEPT));
  for (const OSMSG& m : ev.log)
    EXPECT_EQ(m.message, m.wParam == l ? kListenerMessage : kClientMessage);
  SOCKET s = accept(l, nullptr, nullptr);
  ASSERT_NE(s, INVALID_SOCKET);
  // The accepted socket reports under its listener's message.
  ASSERT_TRUE(ev.WaitFor(s, FD_WRITE));
  EXPECT_EQ(send(c, "hello", 5, 0), 5);
  ASSERT_TRUE(ev.WaitFor(s, FD_READ));
  char buf[16];
  EXPECT_EQ(recv(s, buf, sizeof buf, 0), 5);
  // Half-close from the client: FD_CLOSE without error; the server still answers.
  EXPECT_EQ(shutdown(c, SD_SEND), 0);
  ASSERT_TRUE(ev.WaitFor(s, FD_CLOSE));
  EXPECT_EQ(WSAGETSELECTERROR(ev.Last(s, FD_CLOSE)), 0);
  EXPECT_EQ(send(s, "bye", 3, 0), 3);
  ASSERT_TRUE(ev.WaitFor(c, FD_READ));
  EXPECT_EQ(recv(c, buf, sizeof buf, 0), 3);
  EXPECT_EQ(closesocket(s), 0);
  ASSERT_TRUE(ev.WaitFor(c, FD_CLOSE));
  EXPECT_EQ(WSAGETSELECTERROR(ev.Last(c, FD_CLOSE)), 0);
  ev.Settle();
  for (const OSMSG& m : ev.log) {
    if (m.wParam == s) {
      EXPECT_EQ(m.message, kListenerMessage);
    }
  }
  std::vector<int> client = ev.Order(c);
  if (rc != 0) {
    EXPECT_EQ(client, (std::vector<int>{FD_CONNECT, FD_WRITE, FD_READ, FD_CLOSE}));
  } else {
    EXPECT_EQ(client, (std::vector<int>{FD_WRITE, FD_READ, FD_CLOSE}));
  }
  EXPECT_EQ(ev.Order(s), (std::vector<int>{FD_WRITE, FD_READ, FD_CLOSE}));
  EXPECT_EQ(ev.Order(l), (std::vector<int>{FD_ACCEPT}));
  closesocket(c);
  closesocket(l);
}

TEST_F(Sockets, ReadIsPostedOnceAndReEnabledByTheNextReceive) {
  EVENTS ev;
  auto [l, c, s] = Connected();
  ASSERT_EQ(WSAAsyncSelect(s, ev.window, kListenerMessage, FD_READ), 0);
  ASSERT_EQ(send(c, "0123456789", 10, 0), 10);
  ASSERT_TRUE(ev.WaitFor(s, FD_READ));
  ASSERT_EQ(send(c, "abc", 3, 0), 3);  // more data before the receive: no second event
  ev.Settle();
  EXPECT_EQ(ev.Count(s, FD_READ), 1u);
  char buf[32];
  EXPECT_EQ(recv(s, buf, 4, 0), 4);
  ASSERT_TRUE(ev.WaitFor(s, FD_READ, 2)) << "data remains: posted again";
  EXPECT_EQ(recv(s, buf, sizeof buf, 0), 9);
  ev.Settle();
  EXPECT_EQ(ev.Count(s, FD_READ), 2u) << "nothing left to read";
  EXPECT_EQ(recv(s, buf, sizeof buf, 0), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAEWOULDBLOCK);
  ASSERT_EQ(send(c, "z", 1, 0), 1);
  ASSERT_TRUE(ev.WaitFor(s, FD_READ, 3));
  // A mask of 0 stops the events.
  ASSERT_EQ(WSAAsyncSelect(s, ev.window, 0, 0), 0);
  EXPECT_EQ(recv(s, buf, sizeof buf, 0), 1);
  ASSERT_EQ(send(c, "y", 1, 0), 1);
  ev.Settle();
  EXPECT_EQ(ev.Count(s, FD_READ), 3u);
  EXPECT_EQ(WSAAsyncSelect(s, reinterpret_cast<HWND>(&ev), kListenerMessage, FD_READ),
            SOCKET_ERROR)
      << "not a window";
  EXPECT_EQ(WSAGetLastError(), WSAEINVAL);
  closesocket(s);
  closesocket(c);
  closesocket(l);
}

TEST_F(Sockets, AReceiveThatFillsItsBufferLeavesTheNextReadEventToTheReceiveThatDrains) {
  EVENTS ev;
  auto [l, c, s] = Connected();
  ASSERT_EQ(WSAAsyncSelect(s, ev.window, kListenerMessage, FD_READ), 0);
  const std::string data(4000, 'd');
  ASSERT_EQ(send(c, data.data(), int(data.size()), 0), int(data.size()));
  ASSERT_TRUE(ev.WaitFor(s, FD_READ));
  // A reader that reads on in full pieces is not told again in between.
  char buf[4096];
  for (int i = 0; i < 3; ++i) ASSERT_EQ(recv(s, buf, 1000, 0), 1000);
  ASSERT_EQ(recv(s, buf, sizeof buf, 0), 1000);
  ev.Settle();
  EXPECT_EQ(ev.Count(s, FD_READ), 1u);
  // A reader that stops after a full piece still hears of the rest.
  ASSERT_EQ(send(c, data.data(), 100, 0), 100);
  ASSERT_TRUE(ev.WaitFor(s, FD_READ, 2));
  ASSERT_EQ(recv(s, buf, 60, 0), 60);
  ASSERT_TRUE(ev.WaitFor(s, FD_READ, 3));
  EXPECT_EQ(recv(s, buf, sizeof buf, 0), 40);
  ev.Settle();
  EXPECT_EQ(ev.Count(s, FD_READ), 3u);
  closesocket(s);
  closesocket(c);
  closesocket(l);
}

TEST_F(Sockets, RefusedConnectAndPeerResetAreReportedInTheEventWord) {
  EVENTS ev;
  SOCKET c = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_EQ(WSAAsyncSelect(c, ev.window, kClientMessage, FD_CONNECT | FD_CLOSE), 0);
  SOCKADDR_IN dead = Loopback(DeadPort());
  ASSERT_EQ(connect(c, Sa(dead), sizeof dead), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAEWOULDBLOCK);
  ASSERT_TRUE(ev.WaitFor(c, FD_CONNECT));
  EXPECT_EQ(WSAGETSELECTERROR(ev.Last(c, FD_CONNECT)), WSAECONNREFUSED);
  ev.Settle();
  EXPECT_EQ(ev.Order(c), std::vector<int>{FD_CONNECT}) << "no close for a connect that failed";
  closesocket(c);

  // A hard close by the peer: FD_CLOSE with the reset error, and reads answer it.
  uint16_t port;
  SOCKET l = Listener(port);
  c = Connect(port);
  SOCKET s = accept(l, nullptr, nullptr);
  ASSERT_EQ(WSAAsyncSelect(c, ev.window, kClientMessage, FD_READ | FD_CLOSE), 0);
  LINGER hard{1, 0};
  ASSERT_EQ(setsockopt(s, SOL_SOCKET, SO_LINGER, reinterpret_cast<char*>(&hard), sizeof hard), 0);
  ASSERT_EQ(closesocket(s), 0);
  ASSERT_TRUE(ev.WaitFor(c, FD_CLOSE));
  EXPECT_EQ(WSAGETSELECTERROR(ev.Last(c, FD_CLOSE)), WSAECONNRESET);
  char buf[4];
  EXPECT_EQ(recv(c, buf, sizeof buf, 0), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAECONNRESET);
  ev.Settle();
  EXPECT_EQ(ev.Count(c, FD_CLOSE), 1u) << "posted once";
  closesocket(c);
  closesocket(l);
}

TEST_F(Sockets, OrderlyCloseIsPostedAfterTheDataBeforeIt) {
  EVENTS ev;
  auto [l, c, s] = Connected();
  ASSERT_EQ(send(c, "tail", 4, 0), 4);
  ASSERT_EQ(closesocket(c), 0);
  ASSERT_EQ(WSAAsyncSelect(s, ev.window, kListenerMessage, FD_READ | FD_CLOSE), 0);
  ASSERT_TRUE(ev.WaitFor(s, FD_READ));
  ev.Settle();
  EXPECT_EQ(ev.Count(s, FD_CLOSE), 0u) << "unread data comes first";
  char buf[8];
  EXPECT_EQ(recv(s, buf, sizeof buf, 0), 4);
  ASSERT_TRUE(ev.WaitFor(s, FD_CLOSE));
  EXPECT_EQ(WSAGETSELECTERROR(ev.Last(s, FD_CLOSE)), 0);
  EXPECT_EQ(recv(s, buf, sizeof buf, 0), 0);
  ev.Settle();
  EXPECT_EQ(ev.Order(s), (std::vector<int>{FD_READ, FD_CLOSE}));
  closesocket(s);
  closesocket(l);
}

// A window on a thread of its own whose wait for messages serves the sockets'
// events too (with `own`, only those of the sockets selected to it); it logs
// what it gets until told to quit (or 20 s passed).
class SERVINGWINDOW {
 public:
  static constexpr uint32_t kPing = WM_USER + 901;
  static constexpr uint32_t kQuit = WM_USER + 902;
  static constexpr uint32_t kHold = WM_USER + 903;  // the thread sleeps wParam ms
  explicit SERVINGWINDOW(bool own = false) {
    std::promise<HWND> made;
    auto madeFuture = made.get_future();
    m_thread = std::thread([this, &made, own] {
      HWND w = OSWINDOW::Create(nullptr);
      ownSet = own ? OsServeOwnSocketEvents(w) : (OsServeSocketEvents(w), 0);
      made.set_value(w);
      const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      OSMSG msg;
      // Each wait is long: a wake that went missing shows as a message late.
      while (std::chrono::steady_clock::now() < end) {
        if (!w->GetMessage(msg, 10000)) continue;
        if (msg.message == kQuit) break;
        if (msg.message == kHold) {
          std::this_thread::sleep_for(std::chrono::milliseconds(msg.wParam));
          continue;
        }
        std::lock_guard<std::mutex> lock(m_mutex);
        m_log.push_back(msg);
        m_logged.notify_all();
      }
      OSWINDOW::Destroy(w);
    });
    window = madeFuture.get();
  }
  ~SERVINGWINDOW() { Quit(); }
  void Quit() {
    if (!m_thread.joinable()) return;
    PostMessage(window, kQuit, 0, 0);
    m_thread.join();
  }
  // Waits up to 5 s for the `n`th message of the kind (socket events by socket).
  bool Got(uint32_t message, WPARAM wParam, size_t n = 1) {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_logged.wait_for(lock, std::chrono::seconds(5), [&] {
      size_t count = 0;
      for (const OSMSG& m : m_log) count += m.message == message && m.wParam == wParam;
      return count >= n;
    });
  }
  size_t Count(uint32_t message) {
    std::lock_guard<std::mutex> lock(m_mutex);
    size_t count = 0;
    for (const OSMSG& m : m_log) count += m.message == message;
    return count;
  }
  HWND window = nullptr;
  int ownSet = 0;

 private:
  std::thread m_thread;
  std::mutex m_mutex;
  std::condition_variable m_logged;
  std::vector<OSMSG> m_log;
};

// Window threads that serve the sockets in their own waits, one alone or
// several at once, as they come and go: each gets the events of its own
// sockets and the messages posted to it, at once, and never another's.
TEST_F(Sockets, WindowThreadsServingTheSocketsEachGetTheirOwnEventsAndMessages) {
  uint16_t port;
  SOCKET l = Listener(port);
  struct PAIR {
    SOCKET client, server;
  };
  auto pair = [&] {
    SOCKET c = Connect(port);
    return PAIR{c, accept(l, nullptr, nullptr)};
  };
  char buf[16];
  // One round: data on the window's socket, read after its event; a post.
  auto round = [&](SERVINGWINDOW& w, PAIR& p, size_t n) {
    EXPECT_EQ(send(p.client, "x", 1, 0), 1);
    EXPECT_TRUE(w.Got(kListenerMessage, p.server, n)) << "socket event " << n;
    EXPECT_EQ(recv(p.server, buf, sizeof buf, 0), 1);
    EXPECT_TRUE(PostMessage(w.window, SERVINGWINDOW::kPing, n, 0));
    EXPECT_TRUE(w.Got(SERVINGWINDOW::kPing, n)) << "posted message " << n;
  };

  auto a = std::make_unique<SERVINGWINDOW>();
  PAIR pa = pair();
  ASSERT_EQ(WSAAsyncSelect(pa.server, a->window, kListenerMessage, FD_READ), 0);
  for (size_t n = 1; n <= 3; ++n) round(*a, pa, n);  // alone

  auto b = std::make_unique<SERVINGWINDOW>();
  PAIR pb = pair();
  ASSERT_EQ(WSAAsyncSelect(pb.server, b->window, kListenerMessage, FD_READ), 0);
  for (size_t n = 1; n <= 3; ++n) {  // two at once
    round(*a, pa, n + 3);
    round(*b, pb, n);
  }
  b->Quit();
  for (size_t n = 7; n <= 9; ++n) round(*a, pa, n);  // alone again
  EXPECT_EQ(b->Count(SERVINGWINDOW::kPing), 3u);
  EXPECT_EQ(a->Count(kListenerMessage), 9u) << "only its own socket's events";
  EXPECT_EQ(b->Count(kListenerMessage), 3u);
  a.reset();
  b.reset();
  for (SOCKET s : {pa.client, pa.server, pb.client, pb.server, l}) closesocket(s);
}

// Window threads that serve the sockets wait on the engine's set, and the
// last session may end while they wait (a program ends its sessions before
// its event window's thread). Their waits go on and serve the next session's
// sockets at once, one window alone or two side by side.
TEST(SocketSessions, WindowThreadsServingTheSocketsServeTheNextSessionAfterTheLastOneEnded) {
  OsRegisterSocketLibraries();
  for (size_t windows : {size_t(1), size_t(2)}) {
    SCOPED_TRACE(std::to_string(windows) + " window(s)");
    WSADATA data;
    ASSERT_EQ(WSAStartup(0x0202, &data), 0);
    std::vector<std::unique_ptr<SERVINGWINDOW>> served;
    for (size_t i = 0; i < windows; ++i) served.push_back(std::make_unique<SERVINGWINDOW>());
    for (auto& w : served) {
      ASSERT_TRUE(PostMessage(w->window, SERVINGWINDOW::kPing, 1, 0));
      ASSERT_TRUE(w->Got(SERVINGWINDOW::kPing, 1));
    }
    // Each thread is back in its (long) wait when the session ends.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_EQ(WSACleanup(), 0);
    ASSERT_EQ(WSAStartup(0x0202, &data), 0);
    uint16_t port;
    SOCKET l = Listener(port);
    for (auto& w : served) {
      SOCKET c = Connect(port);
      SOCKET s = accept(l, nullptr, nullptr);
      ASSERT_EQ(WSAAsyncSelect(s, w->window, kListenerMessage, FD_READ), 0);
      EXPECT_EQ(send(c, "x", 1, 0), 1);
      EXPECT_TRUE(w->Got(kListenerMessage, s)) << "the new session's socket event";
      closesocket(c);
      closesocket(s);
    }
    closesocket(l);
    served.clear();
    EXPECT_EQ(WSACleanup(), 0);
  }
}

// Windows whose threads serve only their own sockets, beside one that serves
// the others: each socket's events reach the window it is selected to now and
// no other, also after it is selected to another window of either kind; no
// other thread takes them while the own window's thread is busy; and a set
// whose window went is given to the next such window, which then gets only
// the events of its own sockets.
TEST_F(Sockets, WindowsWithSetsOfTheirOwnGetTheirSocketsEventsAndNoOthers) {
  uint16_t port;
  SOCKET l = Listener(port);
  struct PAIR {
    SOCKET client, server;
  };
  std::vector<PAIR> pairs;
  auto pair = [&] {
    SOCKET c = Connect(port);
    pairs.push_back(PAIR{c, accept(l, nullptr, nullptr)});
    return pairs.back();
  };
  char buf[16];
  // Data on the socket reaches the window as its `n`th event there; read.
  auto round = [&](SERVINGWINDOW& w, const PAIR& p, size_t n) {
    EXPECT_EQ(send(p.client, "x", 1, 0), 1);
    EXPECT_TRUE(w.Got(kListenerMessage, p.server, n)) << "socket event " << n;
    EXPECT_EQ(recv(p.server, buf, sizeof buf, 0), 1);
  };

  SERVINGWINDOW shared;
  auto a = std::make_unique<SERVINGWINDOW>(true);
  auto b = std::make_unique<SERVINGWINDOW>(true);
  ASSERT_EQ(a->ownSet, 1);
  ASSERT_EQ(b->ownSet, 1);
  PAIR pa = pair(), pb = pair(), ps = pair();
  ASSERT_EQ(WSAAsyncSelect(pa.server, a->window, kListenerMessage, FD_READ), 0);
  ASSERT_EQ(WSAAsyncSelect(pb.server, b->window, kListenerMessage, FD_READ), 0);
  ASSERT_EQ(WSAAsyncSelect(ps.server, shared.window, kListenerMessage, FD_READ), 0);
  for (size_t n = 1; n <= 3; ++n) {
    round(*a, pa, n);
    round(*b, pb, n);
    round(shared, ps, n);
  }

  // Only the window's own thread takes its sockets' events: while it is busy
  // nothing is posted to it, the others go on.
  ASSERT_TRUE(PostMessage(a->window, SERVINGWINDOW::kHold, 300, 0));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(send(pa.client, "x", 1, 0), 1);
  round(*b, pb, 4);
  round(shared, ps, 4);
  EXPECT_EQ(a->window->Pending(), 0u) << "another thread took the busy window's event";
  EXPECT_TRUE(a->Got(kListenerMessage, pa.server, 4));
  EXPECT_EQ(recv(pa.server, buf, sizeof buf, 0), 1);

  // Selected to another window: from one's own set to another's, to the
  // shared set, and back to an own set.
  struct MOVE {
    const char* what;
    SOCKET server;
    SOCKET client;
    SERVINGWINDOW* to;
  } moves[] = {
      {"own set to another own set", pa.server, pa.client, b.get()},
      {"own set to the shared set", pb.server, pb.client, &shared},
      {"shared set to an own set", ps.server, ps.client, a.get()},
  };
  for (const MOVE& m : moves) {
    SCOPED_TRACE(m.what);
    ASSERT_EQ(WSAAsyncSelect(m.server, m.to->window, kListenerMessage, FD_READ), 0);
    round(*m.to, PAIR{m.client, m.server}, 1);  // its first event there
  }
  EXPECT_EQ(a->Count(kListenerMessage), 5u);
  EXPECT_EQ(b->Count(kListenerMessage), 5u);
  EXPECT_EQ(shared.Count(kListenerMessage), 5u);

  // The set of a window that went serves the next one; the sockets still
  // selected to the window that went reach nobody.
  b->Quit();
  auto c = std::make_unique<SERVINGWINDOW>(true);
  ASSERT_EQ(c->ownSet, 1);
  PAIR pc = pair();
  ASSERT_EQ(WSAAsyncSelect(pc.server, c->window, kListenerMessage, FD_READ), 0);
  EXPECT_EQ(send(pa.client, "y", 1, 0), 1);  // still selected to b's window
  for (size_t n = 1; n <= 3; ++n) round(*c, pc, n);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(c->Count(kListenerMessage), 3u) << "only its own socket's events";
  a.reset();
  b.reset();
  c.reset();
  for (const PAIR& p : pairs) {
    closesocket(p.client);
    closesocket(p.server);
  }
  closesocket(l);
}

// While a posted FD_READ waits for its receive, the socket's other events still
// come: a send that would block gets its FD_WRITE, and a reset is reported (at the
// latest once the reader reads) as FD_CLOSE with the reset error, once.
TEST_F(Sockets, AReadEventAwaitingItsReceiveNeitherHoldsBackAWriteNorLosesAReset) {
  EVENTS ev;
  auto [l, c, s] = Connected();
  SmallBuffers(s, c);
  ASSERT_EQ(WSAAsyncSelect(s, ev.window, kListenerMessage, FD_READ | FD_WRITE | FD_CLOSE), 0);
  ASSERT_TRUE(ev.WaitFor(s, FD_WRITE));
  // The socket fills its sending side until a send would block: FD_WRITE is
  // asked for again. Then data comes and its FD_READ is not answered yet.
  const size_t sent = FillUntilBlocked(s);
  ASSERT_EQ(send(c, "ping", 4, 0), 4);
  ASSERT_TRUE(ev.WaitFor(s, FD_READ));
  ev.Settle();
  EXPECT_EQ(Drain(c, sent), sent);
  ASSERT_TRUE(ev.WaitFor(s, FD_WRITE, 2)) << "room again while the read event waits";
  EXPECT_EQ(ev.Count(s, FD_READ), 1u);

  // The peer resets while "ping" is still unread.
  LINGER hard{1, 0};
  ASSERT_EQ(setsockopt(c, SOL_SOCKET, SO_LINGER, reinterpret_cast<char*>(&hard), sizeof hard), 0);
  ASSERT_EQ(closesocket(c), 0);
  ev.Settle();
  char buf[32];
  int got = 0, n = 0;
  for (int i = 0; i < 4 && (n = recv(s, buf, sizeof buf, 0)) > 0; ++i) got += n;
  EXPECT_EQ(n, SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAECONNRESET);
  EXPECT_TRUE(got == 0 || got == 4) << got;
  ASSERT_TRUE(ev.WaitFor(s, FD_CLOSE));
  EXPECT_EQ(WSAGETSELECTERROR(ev.Last(s, FD_CLOSE)), WSAECONNRESET);
  ev.Settle();
  EXPECT_EQ(ev.Count(s, FD_CLOSE), 1u) << "posted once";
  closesocket(s);
  closesocket(l);
}

// Bytes that arrive after a receive took what there was, before its FD_READ is
// enabled again, while this thread serves the sockets' wake for them in that gap
// (through the receive hook): their FD_READ still comes once the receive is
// done, whether that wake posted nothing, posted another event (room to write),
// or saw the peer's end as well, whose FD_CLOSE then follows the bytes.
TEST_F(Sockets, BytesArrivingBetweenAReceiveAndItsReEnablingAreStillReported) {
  struct CASE {
    const char* name;
    bool room;   // the peer also drains what the socket sent: FD_WRITE in the same wake
    bool close;  // the peer also ends its sending, in the last round
  };
  const CASE cases[] = {
      {"bytes alone", false, false},
      {"bytes and room to write", true, false},
      {"bytes and the peer's end", false, true},
  };
  constexpr int kRounds = 3;
  for (const CASE& k : cases) {
    SCOPED_TRACE(k.name);
    EVENTS ev;
    OsServeSocketEvents(ev.window);  // this thread's waits serve the sockets
    auto [l, c, s] = Connected();
    SmallBuffers(s, c);
    ASSERT_EQ(WSAAsyncSelect(s, ev.window, kListenerMessage, FD_READ | FD_WRITE | FD_CLOSE), 0);
    ASSERT_TRUE(ev.WaitFor(s, FD_WRITE));
    for (int round = 1; round <= kRounds; ++round) {
      const bool last = round == kRounds;
      const size_t sent = k.room ? FillUntilBlocked(s) : 0;
      ASSERT_EQ(send(c, "a", 1, 0), 1);
      ASSERT_TRUE(ev.WaitFor(s, FD_READ, size_t(2 * round - 1)));
      bool hooked = false;
      OsSetSocketReceiveHook([&](SOCKET on) {
        if (on != s || hooked) return;
        hooked = true;
        EXPECT_EQ(send(c, "b", 1, 0), 1);
        if (k.room) {
          EXPECT_EQ(Drain(c, sent), sent);
        }
        if (k.close && last) {
          EXPECT_EQ(shutdown(c, SD_SEND), 0);
        }
        // The wake is served here, before the receive re-enables FD_READ.
        SOCKETARRAY readable{1, {s}};
        TIMEVAL limit{5, 0};
        EXPECT_EQ(select(0, &readable, nullptr, nullptr, &limit), 1);
        if (k.room) {
          EXPECT_TRUE(ev.WaitFor(s, FD_WRITE, size_t(round + 1)));
        }
        ev.TakeOne(50);
      });
      char buf[8];
      const int got = recv(s, buf, sizeof buf, 0);
      OsSetSocketReceiveHook(nullptr);
      ASSERT_TRUE(hooked);
      ASSERT_EQ(got, 1);
      EXPECT_EQ(buf[0], 'a');
      EXPECT_EQ(ev.Count(s, FD_READ), size_t(2 * round - 1)) << "not posted while disabled";
      ASSERT_TRUE(ev.WaitFor(s, FD_READ, size_t(2 * round))) << "round " << round;
      ASSERT_EQ(recv(s, buf, sizeof buf, 0), 1);
      EXPECT_EQ(buf[0], 'b');
    }
    if (k.close) {
      ASSERT_TRUE(ev.WaitFor(s, FD_CLOSE));
      EXPECT_EQ(WSAGETSELECTERROR(ev.Last(s, FD_CLOSE)), 0);
    }
    ev.Settle(100);
    EXPECT_EQ(ev.Count(s, FD_READ), size_t(2 * kRounds)) << "one FD_READ for each piece";
    for (SOCKET x : {s, c, l}) closesocket(x);
  }
}

// Urgent data stops a read short at its mark, and the kernel's count of bytes
// waiting stops there too: the bytes behind the mark still get their FD_READ,
// and the peer's end that follows them waits for them.
TEST_F(Sockets, BytesBehindUrgentDataAreReportedAfterAReadThatStoppedAtItsMark) {
  struct CASE {
    const char* name;
    int32_t events;
    bool end;  // the peer ends its sending after the bytes
  };
  const CASE cases[] = {
      {"reads only", FD_READ | FD_OOB, false},
      {"and the peer's end", FD_READ | FD_OOB | FD_CLOSE, true},
  };
  for (const CASE& k : cases) {
    SCOPED_TRACE(k.name);
    EVENTS ev;
    auto [l, c, s] = Connected();
    int on = 1;
    ASSERT_EQ(setsockopt(c, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<char*>(&on), sizeof on), 0);
    ASSERT_EQ(send(c, "abc", 3, 0), 3);
    ASSERT_EQ(send(c, "X", 1, MSG_OOB), 1);
    ASSERT_EQ(send(c, "def", 3, 0), 3);
    if (k.end) {
      ASSERT_EQ(shutdown(c, SD_SEND), 0);
    }
    // The urgent byte is there (the bytes behind it came with or after it).
    SOCKETARRAY urgent{1, {s}};
    TIMEVAL limit{5, 0};
    ASSERT_EQ(select(0, nullptr, nullptr, &urgent, &limit), 1);
    ASSERT_EQ(WSAAsyncSelect(s, ev.window, kListenerMessage, k.events), 0);
    ASSERT_TRUE(ev.WaitFor(s, FD_READ));
    ASSERT_TRUE(ev.WaitFor(s, FD_OOB));
    char buf[64];
    ASSERT_EQ(recv(s, buf, sizeof buf, 0), 3) << "stops at the mark";
    EXPECT_EQ(std::string(buf, 3), "abc");
    ASSERT_TRUE(ev.WaitFor(s, FD_READ, 2)) << "the bytes behind the mark";
    EXPECT_EQ(ev.Count(s, FD_CLOSE), 0u) << "the bytes come before the end";
    ASSERT_EQ(recv(s, buf, sizeof buf, 0), 3);
    EXPECT_EQ(std::string(buf, 3), "def");
    if (k.end) {
      ASSERT_TRUE(ev.WaitFor(s, FD_CLOSE));
      EXPECT_EQ(recv(s, buf, sizeof buf, 0), 0);
    }
    for (SOCKET x : {s, c, l}) closesocket(x);
  }
}

TEST_F(Sockets, WriteIsPostedAgainOnlyAfterASendWouldBlock) {
  EVENTS ev;
  auto [l, c, s] = Connected();
  SmallBuffers(c, s);
  ASSERT_EQ(WSAAsyncSelect(c, ev.window, kClientMessage, FD_WRITE), 0);
  ASSERT_TRUE(ev.WaitFor(c, FD_WRITE));
  std::vector<char> chunk(4096, 'x');
  ASSERT_EQ(send(c, chunk.data(), 100, 0), 100);
  ev.Settle();
  EXPECT_EQ(ev.Count(c, FD_WRITE), 1u) << "a send that went through re-enables nothing";
  const size_t sent = 100 + FillUntilBlocked(c);
  // The peer drains; the socket becomes writable and FD_WRITE comes again.
  EXPECT_EQ(Drain(s, sent), sent);
  ASSERT_TRUE(ev.WaitFor(c, FD_WRITE, 2));
  closesocket(s);
  closesocket(c);
  closesocket(l);
}

TEST_F(Sockets, AGatheredSendTakesItsPiecesInOrderAndFailsLikeSend) {
  EVENTS ev;
  auto [l, c, s] = Connected();
  char first[] = "alpha-", second[] = "", third[] = "omega";
  WSABUF pieces[] = {{6, first}, {0, second}, {5, third}};
  uint32_t sent = 0;
  ASSERT_EQ(WSASend(c, pieces, 3, &sent, 0, nullptr, nullptr), 0) << WSAGetLastError();
  EXPECT_EQ(sent, 11u);
  EXPECT_EQ(ReadUpTo(s, 11), "alpha-omega");

  int marker = 0;
  struct {
    const char* what;
    SOCKET socket;
    WSABUF* buffers;
    uint32_t count;
    uint32_t* sent;
    void* overlapped;
    int error;
  } cases[] = {
      {"overlapped form", c, pieces, 3, &sent, &marker, WSAEOPNOTSUPP},
      {"no count word", c, pieces, 3, nullptr, nullptr, WSAEFAULT},
      {"no pieces", c, nullptr, 2, &sent, nullptr, WSAEFAULT},
      {"not a socket", 0x7FFF1234u, pieces, 3, &sent, nullptr, WSAENOTSOCK},
  };
  for (const auto& k : cases) {
    EXPECT_EQ(WSASend(k.socket, k.buffers, k.count, k.sent, 0, k.overlapped, nullptr), SOCKET_ERROR)
        << k.what;
    EXPECT_EQ(WSAGetLastError(), k.error) << k.what;
  }

  // A full socket: would-block, and FD_WRITE comes once the peer drains.
  int small = 4096;
  setsockopt(c, SOL_SOCKET, SO_SNDBUF, reinterpret_cast<char*>(&small), sizeof small);
  setsockopt(s, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<char*>(&small), sizeof small);
  ASSERT_EQ(WSAAsyncSelect(c, ev.window, kClientMessage, FD_WRITE), 0);
  ASSERT_TRUE(ev.WaitFor(c, FD_WRITE));
  std::vector<char> chunk(4096, 'x');
  WSABUF two[] = {{4096, chunk.data()}, {4096, chunk.data()}};
  size_t total = 0;
  bool blocked = false;
  for (int i = 0; i < 100000 && !blocked; ++i) {
    uint32_t n = 0;
    if (WSASend(c, two, 2, &n, 0, nullptr, nullptr) == 0)
      total += n;
    else
      blocked = WSAGetLastError() == WSAEWOULDBLOCK;
  }
  ASSERT_TRUE(blocked);
  EXPECT_EQ(Drain(s, total), total);
  EXPECT_TRUE(ev.WaitFor(c, FD_WRITE, 2));

  ASSERT_EQ(shutdown(c, SD_SEND), 0);
  EXPECT_EQ(WSASend(c, pieces, 3, &sent, 0, nullptr, nullptr), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAESHUTDOWN);
  closesocket(s);
  closesocket(c);
  closesocket(l);
}

TEST_F(Sockets, BytesSentWithMoreToFollowWaitForTheNextSendWithoutTheMark) {
  // On an idle connection the socket holds back a small piece marked as having
  // more behind it; the next send without the mark (alone or gathered) puts
  // both on the wire.
  for (int gathered = 0; gathered < 2; ++gathered) {
    SCOPED_TRACE(gathered);
    auto [l, c, s] = Connected();
    char head[] = "head-", tail[] = "tail";
    WSABUF first[] = {{5, head}};
    WSABUF second[] = {{4, tail}};
    uint32_t sent = 0;
    if (gathered)
      ASSERT_EQ(WSASend(c, first, 1, &sent, MSG_MORE, nullptr, nullptr), 0) << WSAGetLastError();
    else
      ASSERT_EQ(send(c, head, 5, MSG_MORE), 5);
    EXPECT_EQ(UnsentBytesOfLocalPort(PortOf(c)), 5);
    if (gathered)
      ASSERT_EQ(WSASend(c, second, 1, &sent, 0, nullptr, nullptr), 0) << WSAGetLastError();
    else
      ASSERT_EQ(send(c, tail, 4, 0), 4);
    EXPECT_EQ(UnsentBytesOfLocalPort(PortOf(c)), 0);
    EXPECT_EQ(ReadUpTo(s, 9), "head-tail");
    closesocket(s);
    closesocket(c);
    closesocket(l);
  }
}

TEST_F(Sockets, ABatchSendTakesWholeSendsInOrderStopsWhereTheSocketIsFullAndFailsLikeSend) {
  auto [l, c, s] = Connected();
  // Unmarked, every send of the batch goes at once; marked as followed by
  // more, its bytes wait for the next unmarked send.
  char head[] = "head-", none[] = "", tail[] = "tail";
  WSABUF sends[] = {{5, head}, {0, none}, {4, tail}};
  uint32_t sent = 0;
  for (int marked = 0; marked < 2; ++marked) {
    SCOPED_TRACE(marked);
    ASSERT_EQ(WSASendBatch(c, sends, 3, &sent, marked ? MSG_MORE : 0), 0) << WSAGetLastError();
    EXPECT_EQ(sent, 9u);
    EXPECT_EQ(UnsentBytesOfLocalPort(PortOf(c)), marked ? 9 : 0);
  }
  ASSERT_EQ(send(c, tail, 4, 0), 4);
  EXPECT_EQ(UnsentBytesOfLocalPort(PortOf(c)), 0);
  EXPECT_EQ(ReadUpTo(s, 22), "head-tailhead-tailtail");

  // Calls that cannot be made fail as a gathered send's do: {what, socket, sends, count word, error}.
  struct REFUSED { const char* what; SOCKET socket; WSABUF* sends; uint32_t* sent; int error; };
  for (const REFUSED& k : {REFUSED{"no count word", c, sends, nullptr, WSAEFAULT},
                           REFUSED{"no sends", c, nullptr, &sent, WSAEFAULT},
                           REFUSED{"not a socket", 0x7FFF1234u, sends, &sent, WSAENOTSOCK}}) {
    EXPECT_EQ(WSASendBatch(k.socket, k.sends, 3, k.sent, 0), SOCKET_ERROR) << k.what;
    EXPECT_EQ(WSAGetLastError(), k.error) << k.what;
  }

  // A socket that fills: each call's count is the bytes taken, whole sends and
  // at most one in part; the next call goes on from there. What arrives is the
  // stream once, in order; the call that finds the socket full would block and
  // FD_WRITE comes once the peer drains.
  SmallBuffers(c, s);
  EVENTS ev;
  ASSERT_EQ(WSAAsyncSelect(c, ev.window, kClientMessage, FD_WRITE), 0);
  ASSERT_TRUE(ev.WaitFor(c, FD_WRITE));
  std::string stream(4u << 20, '\0');
  for (size_t i = 0; i < stream.size(); ++i) stream[i] = char('a' + (i / 7 + i / 4093) % 26);
  constexpr uint32_t kSend = 3000;
  size_t total = 0;
  bool blocked = false;
  for (int i = 0; i < 1000 && !blocked && total + 8 * kSend < stream.size(); ++i) {
    WSABUF batch[8];
    for (uint32_t k = 0; k < 8; ++k) batch[k] = {kSend, stream.data() + total + k * kSend};
    uint32_t n = 0;
    if (WSASendBatch(c, batch, 8, &n, 0) == 0)
      total += n;
    else
      blocked = WSAGetLastError() == WSAEWOULDBLOCK;
  }
  ASSERT_TRUE(blocked);
  EXPECT_GT(total, 0u);
  EXPECT_EQ(ReadUpTo(s, total), stream.substr(0, total));
  EXPECT_TRUE(ev.WaitFor(c, FD_WRITE, 2));

  ASSERT_EQ(shutdown(c, SD_SEND), 0);
  EXPECT_EQ(WSASendBatch(c, sends, 3, &sent, 0), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAESHUTDOWN);
  closesocket(s);
  closesocket(c);
  closesocket(l);
}

// A stream's batch may reach the kernel as one write; on a datagram socket each
// send of the batch stays a datagram of its own.
TEST_F(Sockets, ABatchSendOnADatagramSocketSendsEachPieceAsItsOwnDatagram) {
  auto [r, w] = BoundDatagramPair();
  SOCKADDR_IN to = Loopback(PortOf(r));
  ASSERT_EQ(connect(w, Sa(to), sizeof to), 0);
  EVENTS ev;
  ASSERT_EQ(WSAAsyncSelect(r, ev.window, kListenerMessage, FD_READ), 0);
  char one[] = "one", three[] = "three", two[] = "ab";
  WSABUF sends[] = {{3, one}, {5, three}, {2, two}};
  uint32_t sent = 0;
  ASSERT_EQ(WSASendBatch(w, sends, 3, &sent, 0), 0) << WSAGetLastError();
  EXPECT_EQ(sent, 10u);
  ASSERT_TRUE(ev.WaitFor(r, FD_READ));
  for (const char* expected : {"one", "three", "ab"}) {
    char buf[16] = {};
    ASSERT_EQ(recv(r, buf, sizeof buf, 0), int(std::strlen(expected))) << expected;
    EXPECT_STREQ(buf, expected);
  }
  closesocket(r);
  closesocket(w);
}

TEST_F(Sockets, SelectReportsReadinessAndHonoursTimeOuts) {
  uint16_t port;
  SOCKET l = Listener(port);
  SOCKETARRAY r{}, w{}, e{};
  TIMEVAL none{0, 0}, brief{0, 50000};
  r.fd_count = 1;
  r.fd_array[0] = l;
  EXPECT_EQ(select(0, &r, nullptr, nullptr, &brief), 0) << "no connection pending";
  EXPECT_EQ(r.fd_count, 0u);
  SOCKET c = Connect(port);
  r.fd_count = 1;
  r.fd_array[0] = l;
  EXPECT_EQ(select(0, &r, nullptr, nullptr, nullptr), 1);
  EXPECT_TRUE(WSAFDIsSet(l, &r));
  SOCKET s = accept(l, nullptr, nullptr);

  // Writable at once, readable only once data arrived; a socket in two sets counts twice.
  r.fd_count = 2;
  r.fd_array[0] = s;
  r.fd_array[1] = c;
  w.fd_count = 1;
  w.fd_array[0] = c;
  EXPECT_EQ(select(0, &r, &w, nullptr, &none), 1);
  EXPECT_EQ(r.fd_count, 0u);
  EXPECT_EQ(w.fd_count, 1u);
  ASSERT_EQ(send(s, "x", 1, 0), 1);
  r.fd_count = 2;
  r.fd_array[0] = s;
  r.fd_array[1] = c;
  w.fd_count = 1;
  w.fd_array[0] = c;
  EXPECT_EQ(select(0, &r, &w, nullptr, nullptr), 2);
  EXPECT_EQ(r.fd_count, 1u);
  EXPECT_EQ(r.fd_array[0], c);
  EXPECT_FALSE(WSAFDIsSet(s, &r));

  // A non-blocking connect that fails shows in the error set; SO_ERROR tells why.
  SOCKET f = socket(AF_INET, SOCK_STREAM, 0);
  uint32_t on = 1;
  ASSERT_EQ(ioctlsocket(f, FIONBIO, &on), 0);
  SOCKADDR_IN dead = Loopback(DeadPort());
  int rc = connect(f, Sa(dead), sizeof dead);
  if (rc == SOCKET_ERROR && WSAGetLastError() == WSAEWOULDBLOCK) {
    w.fd_count = 1;
    w.fd_array[0] = f;
    e.fd_count = 1;
    e.fd_array[0] = f;
    EXPECT_EQ(select(0, nullptr, &w, &e, nullptr), 1);
    EXPECT_EQ(w.fd_count, 0u);
    EXPECT_EQ(e.fd_count, 1u);
    int err = 0, n = sizeof err;
    EXPECT_EQ(getsockopt(f, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &n), 0);
    EXPECT_EQ(err, WSAECONNREFUSED);
  } else {
    EXPECT_EQ(WSAGetLastError(), WSAECONNREFUSED);
  }

  // Malformed arguments.
  SOCKETARRAY empty{};
  EXPECT_EQ(select(0, &empty, nullptr, nullptr, &none), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAEINVAL);
  SOCKETARRAY over{};
  over.fd_count = SOCKETARRAY_SIZE + 1;
  EXPECT_EQ(select(0, &over, nullptr, nullptr, &none), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAEINVAL);
  SOCKETARRAY unknown{};
  unknown.fd_count = 1;
  unknown.fd_array[0] = 4242;
  EXPECT_EQ(select(0, &unknown, nullptr, nullptr, &none), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAENOTSOCK);
  TIMEVAL negative{-1, 0};
  r.fd_count = 1;
  r.fd_array[0] = s;
  EXPECT_EQ(select(0, &r, nullptr, nullptr, &negative), SOCKET_ERROR);
  for (SOCKET x : {f, s, c, l}) closesocket(x);
}

// Sockets named more than once, within a set and across sets, are polled once
// and every copy answers for itself: the sets keep the ready copies in their
// order, and the count counts each.
TEST_F(Sockets, SelectKeepsEveryReadyCopyOfASocketNamedMoreThanOnce) {
  CONNECTION k = Connected();
  ASSERT_EQ(send(k.server, "x", 1, 0), 1);
  SOCKETARRAY r{}, w{};
  // A full read set alternating the two ends (only the client's has bytes), and
  // the server's end twice in the write set.
  r.fd_count = SOCKETARRAY_SIZE;
  for (uint32_t i = 0; i < SOCKETARRAY_SIZE; ++i) r.fd_array[i] = i % 2 ? k.server : k.client;
  w.fd_count = 2;
  w.fd_array[0] = w.fd_array[1] = k.server;
  TIMEVAL wait{10, 0};
  const uint32_t clientCopies = (SOCKETARRAY_SIZE + 1) / 2;
  EXPECT_EQ(select(0, &r, &w, nullptr, &wait), int(clientCopies + 2));
  ASSERT_EQ(r.fd_count, clientCopies);
  for (uint32_t i = 0; i < r.fd_count; ++i) EXPECT_EQ(r.fd_array[i], k.client) << i;
  ASSERT_EQ(w.fd_count, 2u);
  EXPECT_EQ(w.fd_array[0], k.server);
  EXPECT_EQ(w.fd_array[1], k.server);
  for (SOCKET x : {k.server, k.client, k.listener}) closesocket(x);
}

// A connected socket asked for reading and for errors: its room to write (which
// select does not report for the error set) must not hide bytes that arrive while
// select waits.
TEST_F(Sockets, SelectWaitingOnReadAndErrorSetsSeesBytesArrivingLater) {
  CONNECTION k = Connected();
  SOCKETARRAY r{}, e{};
  r.fd_count = e.fd_count = 1;
  r.fd_array[0] = e.fd_array[0] = k.server;
  std::atomic<int> answer{-2};
  std::thread waiter([&] {
    TIMEVAL longWait{10, 0};
    answer = select(0, &r, nullptr, &e, &longWait);
  });
  // Let the wait start; a send before it began would be seen as well.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_EQ(send(k.client, "w", 1, 0), 1);
  for (int i = 0; i < 500 && answer == -2; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const int seen = answer;
  waiter.join();
  EXPECT_EQ(seen, 1) << "the bytes were not seen while select waited";
  EXPECT_EQ(r.fd_count, 1u);
  EXPECT_EQ(e.fd_count, 0u);
  for (SOCKET x : {k.server, k.client, k.listener}) closesocket(x);
}

namespace {

// Closes the server's end while a recv on another thread waits on it. Whether
// the close woke the recv, and what it answered (the client's send ends the
// wait when the close did not).
struct CLOSEDUNDERCALL {
  bool woken;
  int answer;
};
CLOSEDUNDERCALL CloseUnderBlockedRecv(SOCKET server, SOCKET client) {
  auto blocked = std::async(std::launch::async, [server] {
    char b[4];
    return recv(server, b, sizeof b, 0);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(closesocket(server), 0);
  bool woken = blocked.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  if (!woken) send(client, "!", 1, 0);  // unblock it so the test can end
  return {woken, blocked.get()};
}

}  // namespace

TEST_F(Sockets, CloseWakesACallBlockedOnTheSocket) {
  auto [l, c, s] = Connected();
  const CLOSEDUNDERCALL closed = CloseUnderBlockedRecv(s, c);
  EXPECT_TRUE(closed.woken);
  EXPECT_LE(closed.answer, 0);
  // The peer sees the close at once.
  char b[4];
  EXPECT_EQ(recv(c, b, sizeof b, 0), 0);
  closesocket(c);
  closesocket(l);
}

// A call still under way when its socket is closed lets the socket go as it
// ends: the slot goes back to the table, and the next socket takes it under a
// new number.
TEST_F(Sockets, ACallThatOutlivesItsSocketsCloseGivesTheSlotBack) {
  auto [l, c, s] = Connected();
  ASSERT_TRUE(CloseUnderBlockedRecv(s, c).woken);
  SOCKET next = socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_NE(next, INVALID_SOCKET);
  EXPECT_EQ(next & ((1u << 20) - 1), s & ((1u << 20) - 1)) << "the slot was not given back";
  EXPECT_NE(next, s);
  for (SOCKET x : {next, c, l}) closesocket(x);
}

// Enough sockets open at once to fill more than one block of the table: each
// answers under its own number, and a closed one's number answers no more.
TEST_F(Sockets, ManySocketsOpenAtOnceEachAnswerUnderTheirOwnNumber) {
  constexpr int kSockets = 1500;
  std::vector<SOCKET> open;
  for (int i = 0; i < kSockets; ++i) {
    SOCKET x = socket(AF_INET, SOCK_DGRAM, 0);
    if (x == INVALID_SOCKET) break;
    open.push_back(x);
  }
  if (open.size() < size_t(kSockets)) {
    for (SOCKET x : open) closesocket(x);
    GTEST_SKIP() << "only " << open.size() << " descriptors to be had";
  }
  EXPECT_EQ(std::set<SOCKET>(open.begin(), open.end()).size(), open.size());
  for (SOCKET x : open) {
    int type = 0, n = sizeof type;
    ASSERT_EQ(getsockopt(x, SOL_SOCKET, SO_TYPE, reinterpret_cast<char*>(&type), &n), 0) << x;
    EXPECT_EQ(type, SOCK_DGRAM);
  }
  for (SOCKET x : open) ASSERT_EQ(closesocket(x), 0) << x;
  int type = 0, n = sizeof type;
  EXPECT_EQ(getsockopt(open.back(), SOL_SOCKET, SO_TYPE, reinterpret_cast<char*>(&type), &n),
            SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAENOTSOCK);
}

TEST_F(Sockets, AReusedDescriptorNeverReceivesAnOldSocketsEvents) {
  EVENTS ev;
  uint16_t port;
  SOCKET l = Listener(port);
  std::set<SOCKET> old;
  // Several rounds: each leaves events of a closed socket queued, then a new socket
  // (which Linux gives the same descriptor) registers under the same message.
  for (int round = 0; round < 20; ++round) {
    SOCKET c = Connect(port);
    SOCKET s = accept(l, nullptr, nullptr);
    ASSERT_EQ(WSAAsyncSelect(c, ev.window, kClientMessage, FD_READ | FD_WRITE | FD_CLOSE), 0);
    ASSERT_EQ(send(s, "data", 4, 0), 4);
    // Let the old socket's events queue up without taking them.
    for (int i = 0; i < 1000 && ev.window->Pending() < 2; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(closesocket(s), 0);
    ASSERT_EQ(closesocket(c), 0);
    old.insert(c);
    SOCKET fresh = socket(AF_INET, SOCK_STREAM, 0);
    EXPECT_EQ(old.count(fresh), 0u) << "a number is never handed out twice";
    ASSERT_EQ(WSAAsyncSelect(fresh, ev.window, kClientMessage, FD_READ | FD_WRITE | FD_CLOSE), 0);
    ev.Settle(20);
    EXPECT_GE(ev.Count(c, FD_WRITE) + ev.Count(c, FD_READ), 1u) << round;
    EXPECT_EQ(ev.Order(fresh), std::vector<int>{}) << "an unconnected socket has no events";
    EXPECT_EQ(recv(c, nullptr, 0, 0), SOCKET_ERROR) << "the old number is dead";
    EXPECT_EQ(WSAGetLastError(), WSAENOTSOCK);
    closesocket(fresh);
  }
  closesocket(l);
}

namespace {
// An echo server and many clients, all driven by events on one window.
struct ECHOTEST {
  EVENTS ev;
  SOCKET listener = INVALID_SOCKET;
  std::map<SOCKET, std::string> served;    // accepted socket -> bytes not yet echoed
  std::map<SOCKET, std::string> expected;  // client -> what it sent
  std::map<SOCKET, std::string> received;  // client -> what came back
  size_t accepted = 0, done = 0;

  void Handle(const OSMSG& m) {
    SOCKET s = SOCKET(m.wParam);
    int event = WSAGETSELECTEVENT(m.lParam);
    char buf[512];
    if (m.message == kListenerMessage && s == listener) {
      for (int i = 0; i < 1000; ++i) {
        SOCKET a = accept(listener, nullptr, nullptr);
        if (a == INVALID_SOCKET) break;
        served[a];
        ++accepted;
      }
    } else if (m.message == kListenerMessage && event == FD_READ) {
      int n = recv(s, buf, sizeof buf, 0);
      if (n > 0) {
        EXPECT_EQ(send(s, buf, n, 0), n);
      }
    } else if (m.message == kListenerMessage && event == FD_CLOSE) {
      closesocket(s);
    } else if (m.message == kClientMessage && event == FD_CONNECT) {
      EXPECT_EQ(WSAGETSELECTERROR(m.lParam), 0);
      const std::string& text = expected[s];
      EXPECT_EQ(send(s, text.data(), int(text.size()), 0), int(text.size()));
    } else if (m.message == kClientMessage && event == FD_READ) {
      int n = recv(s, buf, sizeof buf, 0);
      if (n > 0) received[s].append(buf, size_t(n));
      if (received[s].size() == expected[s].size()) {
        closesocket(s);
        ++done;
      }
    }
  }
};
}  // namespace

TEST_F(Sockets, TwoHundredConcurrentConnectionsThroughTheEngineLoseNothing) {
  ECHOTEST t;
  uint16_t port;
  t.listener = Listener(port);
  ASSERT_EQ(WSAAsyncSelect(t.listener, t.ev.window, kListenerMessage,
                           FD_ACCEPT | FD_READ | FD_CLOSE),
            0);
  constexpr int kClients = 200;
  for (int i = 0; i < kClients; ++i) {
    SOCKET c = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_NE(c, INVALID_SOCKET);
    t.expected[c] = "client " + std::to_string(i) + " " + std::string(size_t(i % 37), 'a' + i % 26);
    ASSERT_EQ(WSAAsyncSelect(c, t.ev.window, kClientMessage, FD_CONNECT | FD_READ | FD_CLOSE), 0);
    SOCKADDR_IN a = Loopback(port);
    if (connect(c, Sa(a), sizeof a) == 0) {
      const std::string& text = t.expected[c];
      ASSERT_EQ(send(c, text.data(), int(text.size()), 0), int(text.size()));
    } else {
      ASSERT_EQ(WSAGetLastError(), WSAEWOULDBLOCK);
    }
  }
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (int i = 0; i < 1000000 && t.done < kClients && std::chrono::steady_clock::now() < end; ++i) {
    OSMSG m;
    if (t.ev.window->GetMessage(m, 100)) t.Handle(m);
  }
  EXPECT_EQ(t.accepted, size_t(kClients));
  EXPECT_EQ(t.done, size_t(kClients));
  for (auto& [c, text] : t.expected) EXPECT_EQ(t.received[c], text);
  closesocket(t.listener);
}

namespace {
// A resolver the test holds until it lets it go.
struct GATE {
  std::mutex mutex;
  std::condition_variable cv;
  int entered = 0;
  bool open = false;
  void Install(int answer = 0) {
    OsSetSocketResolver([this, answer](const char*, std::string& canonical,
                                       std::vector<uint32_t>& addresses) {
      std::unique_lock<std::mutex> lock(mutex);
      ++entered;
      cv.notify_all();
      cv.wait_for(lock, std::chrono::seconds(10), [this] { return open; });
      canonical = "held.example";
      addresses = {0x0100007F};
      return answer;
    });
  }
  bool WaitEntered(int n) {
    std::unique_lock<std::mutex> lock(mutex);
    return cv.wait_for(lock, std::chrono::seconds(10), [&] { return entered >= n; });
  }
  void Open() {
    std::lock_guard<std::mutex> lock(mutex);
    open = true;
    cv.notify_all();
  }
};

bool InsideBuffer(const void* p, const char* buffer, size_t size) {
  auto at = static_cast<const char*>(p);
  return at >= buffer && at < buffer + size;
}
}  // namespace

TEST_F(Sockets, AsyncHostLookupBuildsTheEntryInsideTheCallersBuffer) {
  EVENTS ev;
  alignas(8) char buffer[MAXGETHOSTSTRUCT] = {};
  TASKHANDLE task = WSAAsyncGetHostByName(ev.window, kLookupMessage, "localhost", buffer,
                                          sizeof buffer);
  ASSERT_NE(task, 0u);
  ASSERT_TRUE(ev.TakeOne(10000));
  const OSMSG& m = ev.log.back();
  EXPECT_EQ(m.message, kLookupMessage);
  EXPECT_EQ(m.wParam, task);
  ASSERT_EQ(WSAGETASYNCERROR(m.lParam), 0);
  const HOSTENT* h = reinterpret_cast<const HOSTENT*>(buffer);
  ASSERT_TRUE(InsideBuffer(h->h_name, buffer, sizeof buffer));
  ASSERT_TRUE(InsideBuffer(h->h_addr_list, buffer, sizeof buffer));
  ASSERT_TRUE(InsideBuffer(h->h_addr_list[0], buffer, sizeof buffer));
  EXPECT_EQ(h->h_addrtype, AF_INET);
  EXPECT_EQ(h->h_length, 4);
  uint32_t first;
  std::memcpy(&first, h->h_addr_list[0], 4);
  EXPECT_EQ(first, inet_addr("127.0.0.1"));
  EXPECT_LE(size_t(WSAGETASYNCBUFLEN(m.lParam)), sizeof buffer);

  // A name that cannot exist; a buffer too small (the reply says how much is needed).
  alignas(8) char bad[MAXGETHOSTSTRUCT] = {};
  task = WSAAsyncGetHostByName(ev.window, kLookupMessage, "no..such..host", bad, sizeof bad);
  ASSERT_TRUE(ev.TakeOne(10000));
  EXPECT_EQ(WSAGETASYNCERROR(ev.log.back().lParam), WSANO_DATA);
  EXPECT_EQ(std::memcmp(bad, std::string(16, '\0').data(), 16), 0) << "nothing written";
  alignas(8) char tiny[24] = {};
  task = WSAAsyncGetHostByName(ev.window, kLookupMessage, "localhost", tiny, sizeof tiny);
  ASSERT_TRUE(ev.TakeOne(10000));
  EXPECT_EQ(WSAGETASYNCERROR(ev.log.back().lParam), WSAENOBUFS);
  EXPECT_GT(size_t(WSAGETASYNCBUFLEN(ev.log.back().lParam)), sizeof tiny);
  EXPECT_EQ(WSAAsyncGetHostByName(ev.window, kLookupMessage, nullptr, tiny, sizeof tiny), 0u);
  EXPECT_EQ(WSAGetLastError(), WSAEFAULT);

  // The blocking forms.
  HOSTENT* local = gethostbyname("localhost");
  ASSERT_NE(local, nullptr);
  std::memcpy(&first, local->h_addr_list[0], 4);
  EXPECT_EQ(first, inet_addr("127.0.0.1"));
  EXPECT_EQ(gethostbyname("no..such..host"), nullptr);
  EXPECT_EQ(WSAGetLastError(), WSANO_DATA);
  char name[256];
  EXPECT_EQ(gethostname(name, sizeof name), 0);
  EXPECT_GT(std::strlen(name), 0u);
  EXPECT_EQ(gethostname(name, 1), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAEFAULT);
  EXPECT_EQ(getservbyname("no-such-service-name", nullptr), nullptr);
}

TEST_F(Sockets, LookupErrorsFromTheResolverReachTheReply) {
  EVENTS ev;
  alignas(8) char buffer[MAXGETHOSTSTRUCT] = {};
  for (int answer : {WSATRY_AGAIN, WSANO_RECOVERY, WSANO_DATA}) {
    OsSetSocketResolver([answer](const char*, std::string&, std::vector<uint32_t>&) { return answer; });
    ASSERT_NE(WSAAsyncGetHostByName(ev.window, kLookupMessage, "any", buffer, sizeof buffer), 0u);
    ASSERT_TRUE(ev.TakeOne(10000));
    EXPECT_EQ(WSAGETASYNCERROR(ev.log.back().lParam), answer);
  }
  // No address at all is "host not found" too.
  OsSetSocketResolver([](const char*, std::string& c, std::vector<uint32_t>&) {
    c = "empty";
    return 0;
  });
  ASSERT_NE(WSAAsyncGetHostByName(ev.window, kLookupMessage, "any", buffer, sizeof buffer), 0u);
  ASSERT_TRUE(ev.TakeOne(10000));
  EXPECT_EQ(WSAGETASYNCERROR(ev.log.back().lParam), WSANO_DATA);
}

TEST_F(Sockets, ACancelledLookupNeitherWritesNorPosts) {
  EVENTS ev;
  GATE gate;
  gate.Install();
  alignas(8) char running[MAXGETHOSTSTRUCT] = {};
  TASKHANDLE task = WSAAsyncGetHostByName(ev.window, kLookupMessage, "held", running, sizeof running);
  ASSERT_NE(task, 0u);
  ASSERT_TRUE(gate.WaitEntered(1));
  // Keep every resolver thread busy so that one more lookup waits in the queue.
  std::vector<std::vector<char>> others;
  for (int i = 0; i < 3; ++i) {
    others.emplace_back(MAXGETHOSTSTRUCT + 8);
    char* at = others.back().data();
    at += (8 - reinterpret_cast<uintptr_t>(at) % 8) % 8;
    ASSERT_NE(WSAAsyncGetHostByName(ev.window, kLookupMessage, "busy", at, MAXGETHOSTSTRUCT), 0u);
  }
  ASSERT_TRUE(gate.WaitEntered(4));
  alignas(8) char queued[MAXGETHOSTSTRUCT] = {};
  TASKHANDLE waiting = WSAAsyncGetHostByName(ev.window, kLookupMessage, "queued", queued, sizeof queued);
  EXPECT_EQ(WSACancelAsyncRequest(task), 0);
  EXPECT_EQ(WSACancelAsyncRequest(waiting), 0);
  EXPECT_EQ(WSACancelAsyncRequest(task), SOCKET_ERROR) << "already cancelled";
  EXPECT_EQ(WSAGetLastError(), WSAEALREADY);
  EXPECT_EQ(WSACancelAsyncRequest(0), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAEINVAL);
  gate.Open();
  ev.Settle(300);
  std::set<WPARAM> replied;
  for (const OSMSG& m : ev.log) replied.insert(m.wParam);
  EXPECT_EQ(replied.size(), 3u) << "the three others answered";
  EXPECT_EQ(replied.count(task), 0u);
  EXPECT_EQ(replied.count(waiting), 0u);
  EXPECT_EQ(std::count(running, running + sizeof running, 0), long(sizeof running));
  EXPECT_EQ(std::count(queued, queued + sizeof queued, 0), long(sizeof queued));
}

TEST_F(Sockets, CancelRacingTheReplyEitherWinsOrLeavesExactlyOneReply) {
  EVENTS ev;
  OsSetSocketResolver([](const char*, std::string& c, std::vector<uint32_t>& a) {
    c = "fast";
    a = {0x0100007F};
    return 0;
  });
  constexpr int kRounds = 200;
  std::vector<std::vector<char>> buffers(kRounds, std::vector<char>(MAXGETHOSTSTRUCT + 8));
  std::set<TASKHANDLE> mustReply;
  for (int i = 0; i < kRounds; ++i) {
    char* at = buffers[i].data();
    at += (8 - reinterpret_cast<uintptr_t>(at) % 8) % 8;
    TASKHANDLE t = WSAAsyncGetHostByName(ev.window, kLookupMessage, "fast", at, MAXGETHOSTSTRUCT);
    ASSERT_NE(t, 0u);
    if (i % 3 == 0) std::this_thread::yield();
    if (WSACancelAsyncRequest(t) != 0) {
      EXPECT_EQ(WSAGetLastError(), WSAEALREADY);
      mustReply.insert(t);
    }
  }
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (ev.log.size() < mustReply.size() && std::chrono::steady_clock::now() < end) ev.TakeOne(100);
  ev.Settle(300);
  std::multiset<TASKHANDLE> replied;
  for (const OSMSG& m : ev.log) replied.insert(m.wParam);
  EXPECT_EQ(replied, std::multiset<TASKHANDLE>(mustReply.begin(), mustReply.end()));
}

TEST(SocketAddresses, TextFormsAndByteOrder) {
  struct {
    const char* text;
    uint32_t hostOrder;
  } cases[] = {
      {"127.0.0.1", 0x7F000001},   {"10.1.2.3", 0x0A010203},  {"0.0.0.0", 0},
      {"0x7f.1", 0x7F000001},      {"192.168.1", 0xC0A80001}, {"1.2.3.4 rest", 0x01020304},
      {"", 0xFFFFFFFF},            {"256.1.1.1", 0xFFFFFFFF}, {"1.2.3.4.5", 0xFFFFFFFF},
      {"1..2.3", 0xFFFFFFFF},      {"abc", 0xFFFFFFFF},       {"99999999999999999999", 0xFFFFFFFF},
      {"-1.2.3.4", 0xFFFFFFFF},
  };
  for (auto& c : cases) EXPECT_EQ(ntohl(inet_addr(c.text)), c.hostOrder) << '"' << c.text << '"';
  EXPECT_EQ(inet_addr(nullptr), INADDR_NONE);
  std::string huge(100000, '1');
  EXPECT_EQ(inet_addr(huge.c_str()), INADDR_NONE);
  EXPECT_STREQ(inet_ntoa(IN_ADDR{htonl(0x0A000001)}), "10.0.0.1");
  EXPECT_STREQ(inet_ntoa(IN_ADDR{INADDR_NONE}), "255.255.255.255");
  EXPECT_EQ(htons(0x1234), ntohs(0x1234));
  EXPECT_EQ(ntohs(htons(0x1234)), 0x1234);
  const uint8_t* bytes;
  uint32_t v = htonl(0x01020304);
  bytes = reinterpret_cast<const uint8_t*>(&v);
  EXPECT_EQ(bytes[0], 1);
  EXPECT_EQ(bytes[3], 4);
}
