// Test driver for socket links: a concrete socket link whose primitives call the
// sockets library through its control's entry points, with a plain poll over a
// listener and its children, and a fixture that loads the library in poll mode.
#pragma once
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <thread>
#include <string>

#include "comms/tcpsockl.h"
#include "comms/winsockc.h"
#include "comms/winsockl.h"
#include "os/osthread.h"
#include "platform/sysserv.h"
#include "support/linktest.h"

// Each TCP primitive goes through the control's function table, so replacing one entry in
// control->functions changes what every link on that control calls. A listener and its accepted
// children share one control through ws. A link fresh from new holds no reference until AddRef is
// called; NewLink, NewAcceptedLink and NewClient do that for their callers, NewListener does not.
class TESTSOCKLINK : public TCPSOCKLINK {
  WD_CLASSINFO(TESTSOCKLINK, "TESTSOCKLINK", "tTSL")
 public:
  TESTSOCKLINK(WINSOCKCONTROL* c, int32_t kind, int32_t limit) : TCPSOCKLINK(c, kind, limit), ws(c) {
    values = WinsockSocketValues();
  }
  TESTSOCKLINK(TESTSOCKLINK* listener, int32_t kind) : TCPSOCKLINK(listener, kind), ws(listener->ws) {}
  // The close has to happen in this destructor: once the base destructor runs, virtual calls no
  // longer reach the socket primitives defined here. A link already marked discarded is not closed
  // again.
  ~TESTSOCKLINK() override {
    if (!discarded) Close(1);
  }

  const WINSOCKFUNCTIONS& f() const { return ws->functions; }

  TCPSOCKLINK* NewLink(int32_t kind, int32_t limit) override {
    auto* link = new TESTSOCKLINK(ws, kind, limit);
    link->port = port;
    link->AddRef();
    return link;
  }
  // An acceptLimit of 0 means no limit. With a limit of 2 and two children in the chain the answer
  // is null and nothing is created. The position Append returns is kept in the child.
  TCPSOCKLINK* NewAcceptedLink(int32_t kind) override {
    if (acceptLimit && children.Count() >= acceptLimit) return nullptr;
    auto* child = new TESTSOCKLINK(this, kind);
    child->AddRef();
    child->parentPosition = children.Append(child);
    return child;
  }
  // One plain poll round; the link found (without a lock held), or none. Counts
  // the accepts it asked for.
  TCPSOCKLINK* PollLinks(int32_t timeoutMs, int) override {
    using namespace winsock;
    // Both sets are rebuilt each round because select overwrites them, leaving just the ready
    // sockets for the loops below.
    SOCKETARRAY rd{}, wr{};
    // Sockets beyond the array's capacity are left out of this round instead of being written past
    // its end.
    auto add = [](SOCKETARRAY& set, TCPSOCKET s) {
      if (set.fd_count < SOCKETARRAY_SIZE) set.fd_array[set.fd_count++] = s;
    };
    wakeEnabled = 1;
    // A connection waiting at a listener keeps its socket readable, so during a back-off select
    // would return at once every round; the listener is left out until the back-off has run down.
    if (listening && AcceptBackoffMs() == 0) add(rd, socket);
    {
      // The inner block ends the iterator's life before select waits.
      CITERATOR<TCPSOCKLINK> walk;
      for (TCPSOCKLINK* c = walk.First(&children); c; c = walk.Next()) {
        // One invalid handle makes select fail for the whole set, so children that are not open or
        // are closing must stay out. A paused child is also kept out of the read set, since its
        // unread data would end every wait immediately.
        if (!c->open || c->closing) continue;
        if (!c->receivePaused) add(rd, c->socket);
        if (c->moreToSend) add(wr, c->socket);
      }
    }
    // TIMEVAL takes whole seconds and microseconds: 1500 ms becomes 1 s and 500000 us, and the 20
    // ms used by Pump becomes 0 s and 20000 us.
    TIMEVAL tv{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
    int n = 0;
    // Winsock's select returns an error at once when no set holds a socket, so it cannot serve as
    // a plain sleep.
    if (rd.fd_count || wr.fd_count) {
      n = f().select(0, &rd, &wr, nullptr, &tv);
    } else {
      // Nothing to watch while the listener backs off: wait out the time-out.
      int32_t wait = AcceptBackoffMs() < timeoutMs ? AcceptBackoffMs() : timeoutMs;
      // With a back-off of 5 ms and a time-out of 20 the sleep is 5 ms. With no back-off the
      // result would be 0, and the 1 ms floor keeps callers from spinning.
      std::this_thread::sleep_for(std::chrono::milliseconds(wait > 0 ? wait : 1));
    }
    wakeEnabled = 0;
    if (n <= 0) return nullptr;
    // One link is answered per round; others that were ready show up again in the next select
    // because their condition persists. The listener was added first, so a waiting accept goes
    // before children's data, and reads go before writes.
    for (uint32_t i = 0; i < rd.fd_count; ++i) {
      if (rd.fd_array[i] == socket) {
        ++pendingAccepts;
        ++acceptsAsked;
        return this;
      }
      if (TCPSOCKLINK* c = FindChild(rd.fd_array[i])) {
        ++c->dataReady;
        return c;
      }
    }
    for (uint32_t i = 0; i < wr.fd_count; ++i)
      if (TCPSOCKLINK* c = FindChild(wr.fd_array[i])) {
        // A writable socket sets both send marks; the caller is expected to follow with
        // SendPending, as Pump does.
        c->sendResumed = 1;
        c->sendProgress = 1;
        return c;
      }
    return nullptr;
  }
  uint32_t HostToNetLong(uint32_t v) override { return f().htonl(v); }
  uint16_t HostToNetShort(uint16_t v) override { return f().htons(v); }
  uint32_t NetToHostLong(uint32_t v) override { return f().ntohl(v); }
  uint16_t NetToHostShort(uint16_t v) override { return f().ntohs(v); }
  char* AddressToText(uint32_t address, TEXTSPAN buffer) override {
    winsock::IN_ADDR a{address};
    // inet_ntoa returns storage owned by the library that a later call may overwrite, so the text
    // is copied out, cut to the buffer's length if need be.
    std::snprintf(buffer.text, size_t(buffer.length), "%s", f().inet_ntoa(a));
    return buffer.text;
  }
  uint32_t ResolveHost(const char* host, int) override {
    uint32_t a = f().inet_addr(host);
    if (a != winsock::INADDR_NONE) return a;
    winsock::HOSTENT* e = f().gethostbyname(host);
    if (!e || !e->h_addr_list || !e->h_addr_list[0]) return values.noneAddress;
    std::memcpy(&a, e->h_addr_list[0], 4);
    return a;
  }
  // A stored pendingError takes precedence over the library's last error and is handed out once:
  // the second call asks the library again.
  int32_t TCPGetLastError() override {
    int32_t e = pendingError ? pendingError : f().WSAGetLastError();
    pendingError = 0;
    lastSocketError = e;
    return e;
  }
  char* GetLocalAddressText(TEXTSPAN buffer) override {
    return AddressToText(TCPGetLocalAddress(0), buffer);
  }
  uint32_t TCPGetLocalAddress(int) override {
    winsock::SOCKADDR_IN a{};
    int len = sizeof a;
    if (f().getsockname(socket, reinterpret_cast<winsock::SOCKADDR*>(&a), &len) != 0) return values.noneAddress;
    return a.sin_addr.s_addr ? a.sin_addr.s_addr : values.noneAddress;
  }
  uint16_t GetLocalPort() override {
    winsock::SOCKADDR_IN a{};
    int len = sizeof a;
    if (f().getsockname(socket, reinterpret_cast<winsock::SOCKADDR*>(&a), &len) != 0) return 0;
    return f().ntohs(a.sin_port);
  }
  char* GetPeerAddressText(TEXTSPAN buffer) override { return buffer.text; }
  uint16_t GetServicePort(const char* name) override {
    winsock::SERVENT* s = f().getservbyname(name, nullptr);
    return s ? f().ntohs(uint16_t(s->s_port)) : 0;
  }
  // FIONBIO takes the opposite sense of b: blocking 1 passes 0, and blocking 0 passes 1.
  int TCPSetBlockingMode(int b) override {
    uint32_t nonBlocking = b ? 0 : 1;
    return f().ioctlsocket(socket, winsock::FIONBIO, &nonBlocking) == 0;
  }
  int TCPSocketAccept() override {
    winsock::SOCKADDR_IN a{};
    int len = sizeof a;
    acceptedSocket = f().accept(socket, reinterpret_cast<winsock::SOCKADDR*>(&a), &len);
    if (acceptedSocket == winsock::INVALID_SOCKET) return 0;
    // Peer address and port are stored as they came, in network byte order, unlike the result of
    // GetLocalPort.
    acceptedPeerAddress = a.sin_addr.s_addr;
    acceptedPeerPort = a.sin_port;
    return 1;
  }
  int TCPSocketBind(uint16_t p, uint32_t address) override {
    winsock::SOCKADDR_IN a{};
    a.sin_family = winsock::AF_INET;
    // 0xFFFF is turned into port 0, which lets the system choose a free port; the none address
    // likewise becomes 0, meaning all interfaces.
    a.sin_port = f().htons(p == 0xFFFF ? 0 : p);
    a.sin_addr.s_addr = address == values.noneAddress ? 0 : address;
    return f().bind(socket, reinterpret_cast<winsock::SOCKADDR*>(&a), sizeof a) == 0;
  }
  int TCPSocketClose(TCPSOCKET s) override { return f().closesocket(s) == 0; }
  int TCPSocketConnect(uint32_t address) override {
    winsock::SOCKADDR_IN a{};
    a.sin_family = winsock::AF_INET;
    a.sin_port = f().htons(port);
    a.sin_addr.s_addr = address;
    if (f().connect(socket, reinterpret_cast<winsock::SOCKADDR*>(&a), sizeof a) == 0) return 1;
    // On a non-blocking socket connect normally fails here with WSAEWOULDBLOCK. The code is saved
    // at once, before another library call can replace it, and TCPGetLastError hands it on.
    pendingError = f().WSAGetLastError();
    return 0;
  }
  int TCPSocketListen() override {
    int32_t backlog = tcpControl ? tcpControl->listenBacklog : 1;
    // With listenBacklog 5 and acceptLimit 3 the backlog is 3. With acceptLimit 0 the call below
    // passes 1 whatever the control says.
    if (acceptLimit && acceptLimit < backlog) backlog = acceptLimit;
    return f().listen(socket, acceptLimit ? backlog : 1) == 0;
  }
  TCPSOCKET TCPSocketOpen(int listeningSocket, int32_t) override {
    TCPSOCKET s = f().socket(winsock::AF_INET, winsock::SOCK_STREAM, winsock::IPPROTO_TCP);
    // The option has to be set before bind to have an effect, hence here at creation, and only for
    // sockets that will listen.
    if (s != winsock::INVALID_SOCKET && listeningSocket && tcpControl && tcpControl->reuseAddress) {
      int one = 1;
      f().setsockopt(s, winsock::SOL_SOCKET, winsock::SO_REUSEADDR, reinterpret_cast<char*>(&one), sizeof one);
    }
    return s;
  }
  int32_t TCPrecv(char* buffer, int32_t length, int peek) override {
    return f().recv(socket, buffer, length, peek ? winsock::MSG_PEEK : 0);
  }
  int32_t TCPsend(const char* buffer, int32_t length, uint32_t, uint16_t) override {
    // Counts calls, not bytes, and includes sends that fail or take only part of the data.
    ++sends;
    return f().send(socket, buffer, length, MoreFollowsSend() ? winsock::MSG_MORE : 0);
  }
  // The closing form sends no shutdown; for a reset, refused or mode-closed link it sets linger on
  // with time 0, so the following closesocket drops the connection hard. The other form ends only
  // the sending side and leaves receiving open.
  int TCPSocketShutdown(TCPSOCKET s, int closingForm) override {
    if (closingForm && (reset || refused || closeMode)) {
      winsock::LINGER hard{1, 0};
      f().setsockopt(s, winsock::SOL_SOCKET, winsock::SO_LINGER, reinterpret_cast<char*>(&hard), sizeof hard);
    }
    if (!closingForm) return f().shutdown(s, winsock::SD_SEND) == 0;
    return 1;
  }
  // Reading SO_ERROR also clears it, so a connect failure is reported by one call only.
  int32_t TCPSocketStatus() override {
    if (socket == values.invalidSocket) return 0;
    int32_t e = 0;
    int len = sizeof e;
    f().getsockopt(socket, winsock::SOL_SOCKET, winsock::SO_ERROR, reinterpret_cast<char*>(&e), &len);
    return e;
  }

  int Retry() { return RetryThroughOwner(); }

  WINSOCKCONTROL* ws;
  int acceptsAsked = 0;
  int sends = 0;
};

// Drives an outbound link by itself: finishes its connect and runs a receive step.
inline void Step(TCPSOCKLINK* link) {
  // Status 0 can mean connected or still connecting. getpeername succeeds only once there is a
  // peer, which tells the two apart. The cast requires the link to be a TESTSOCKLINK.
  if (link->pending && !link->connection) {
    int32_t status = link->TCPSocketStatus();
    if (status)
      link->OnConnectEvent(status);
    else {
      winsock::SOCKADDR_IN a{};
      int len = sizeof a;
      auto* t = static_cast<TESTSOCKLINK*>(link);
      if (t->f().getpeername(link->socket, reinterpret_cast<winsock::SOCKADDR*>(&a), &len) == 0)
        link->OnConnectEvent(0);
    }
  }
  // Not an else branch: the step that completes the connect also runs the first receive and send.
  if (link->connection) {
    link->HasReceivedData();
    link->SendPending(0);
  }
}

// The sockets library loaded in poll mode with one control; restores the settings.
class SocketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Saved before anything changes, since TearDown writes the whole record back.
    saved = CommSettings;
    CommSettings.asyncSelect = 0;
    CommSettings.asyncDns = 0;
    OsRegisterSocketLibraries();
    module = LoadDll("WS2_32.DLL");
    ASSERT_NE(module, nullptr);
    control = new WINSOCKCONTROL();
    control->AddRef();
    WINSOCKFUNCTIONS table;
    ASSERT_EQ(ResolveWinsockFunctions(module, &table), 0);
    control->AttachFunctions(table, table.WSAFDIsSet != nullptr);
    ASSERT_EQ(control->functions.WSAStartup(0x0202, &control->sessionData), 0);
  }
  // WSACleanup is reached through the control's table, so it comes before the release; the library
  // goes last because the table points into it.
  void TearDown() override {
    control->functions.WSACleanup();
    control->Release();
    FreeDll(module);
    CommSettings = saved;
  }

  // A listener on 127.0.0.1 with its port taken from the local port range; the
  // caller takes the first reference (LINKREF).
  TESTSOCKLINK* NewListener(int32_t limit) {
    auto* l = new TESTSOCKLINK(control, LINK_INBOUND, limit);
    l->localAddress = 0x0100007Fu;
    l->SetActive(1);
    EXPECT_EQ(l->Open("", buffers.group, 0), 0);
    return l;
  }
  // A non-blocking outbound link to 127.0.0.1 at the port, holding one reference.
  TESTSOCKLINK* NewClient(uint16_t port) {
    auto* c = new TESTSOCKLINK(control, LINK_OUTBOUND, 0);
    c->AddRef();
    c->port = port;
    c->SetMode(0, 0);
    // The result is not checked, as a non-blocking connect may still be under way; Step finishes
    // it.
    c->Open("127.0.0.1", buffers.group, 0);
    return c;
  }
  // Polls the listener until `done` holds; accepted children go to `accepted`.
  // Bounded in rounds and each round waits at most 20 ms.
  template <class DONE>
  bool Pump(TESTSOCKLINK* listener, TCPSOCKLINK** accepted, DONE done, int rounds = 250) {
    // The condition is tested before every poll and once more after the last, so work done in the
    // final round counts. It may act as well as test: Connected steps the client in it. The
    // defaults allow 250 rounds of 20 ms, about 5 s of waiting.
    for (int i = 0; i < rounds; ++i) {
      if (done()) return true;
      TCPSOCKLINK* l = listener->PollLinks(20, 0);
      if (l == listener && listener->listening) {
        TCPSOCKLINK* child = listener->AcceptConnection(listener->socket, 0);
        if (child && accepted) *accepted = child;
      } else if (l) {
        l->HasReceivedData();
        l->SendPending(0);
      }
    }
    return done();
  }

  // Pumps until the client is connected and accepted: the accepted child, or none.
  TCPSOCKLINK* Connected(TESTSOCKLINK* listener, TESTSOCKLINK* client) {
    // Both ends are required because a client's connect can complete while its connection still
    // sits in the listener's queue, before any accept.
    TCPSOCKLINK* child = nullptr;
    bool done = Pump(listener, &child, [&] {
      Step(client);
      return child && client->connection;
    });
    return done ? child : nullptr;
  }

  // Pumps until `want` bytes have reached `child` (running the sender's send
  // pass each round when one is given); what arrived.
  std::string ReceiveAtLeast(TESTSOCKLINK* listener, COMMLINK* child, size_t want,
                             COMMLINK* sender = nullptr) {
    // The client is not among the listener's children, so polling never drives its sends; a client
    // with queued data must be passed as sender. The result can exceed want, since whatever was
    // drained is appended, and is shorter if the rounds run out.
    std::string got;
    Pump(listener, nullptr, [&] {
      if (sender) sender->SendPending(0);
      got += DrainReceived(child);
      return got.size() >= want;
    });
    return got;
  }

  // Closes both ends of a test connection and gives up the test's references.
  static void ClosePair(COMMLINK* client, COMMLINK* child) {
    // Close comes before Release on each end, because giving up the last reference may destroy the
    // link.
    client->Close(1);
    client->Release();
    child->Close(1);
    child->Release();
  }

  COMMSETTINGS saved;
  HMODULE module = nullptr;
  WINSOCKCONTROL* control = nullptr;
  // Shared by the links the fixture opens, and a member so that it outlives the test body.
  SMALLBUFFERS buffers{256};
};

