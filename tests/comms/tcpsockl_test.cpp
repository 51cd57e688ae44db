#include "comms/tcpsockl.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <thread>
#include <string>
#include <vector>

#include "comms/reqmon.h"
#include "platform/trace.h"
#include "socktest.h"
#include "support/turnports.h"
#include "support/unsent.h"

namespace {

class COUNTINGOWNER : public LINKOWNER {
 public:
  int RetryConnect(COMMLINK*) override { return ++asked <= retries; }
  int asked = 0;
  int retries = 0;
};

std::string Received(COMMLINK* link) { return DrainReceived(link); }

TEST_F(SocketTest, PollModeListensAcceptsConnectsAndCarriesBytesBothWays) {
  LINKREF<TESTSOCKLINK> listener(NewListener(4));
  ASSERT_TRUE(listener->listening);
  EXPECT_GE(listener->port, kLocalPortFirst);
  EXPECT_LT(listener->port, kLocalPortFirst + kLocalPortCount);
  // Poll mode: the listener has its wake connection to itself.
  ASSERT_NE(listener->wakeLink, nullptr);

  LINKREF<TESTSOCKLINK> client(NewClient(listener->port));
  client->Release();  // LINKREF holds it now
  ASSERT_EQ(client->errorCode, 0);
  TCPSOCKLINK* child = nullptr;
  ASSERT_TRUE(Pump(listener.get(), &child, [&] {
    Step(client.get());
    return child && client->connection;
  }));
  // The wake connection's accepted end is kept apart, never handed out as a client.
  ASSERT_NE(listener->wakePeer, nullptr);
  EXPECT_NE(child, listener->wakePeer);
  EXPECT_EQ(child->counted, 1);
  EXPECT_EQ(control->acceptedLinks, 1);

  std::string text(700, 'x');  // several 256-byte buffers
  for (size_t i = 0; i < text.size(); ++i) text[i] = char('a' + i % 26);
  ASSERT_EQ(client->Write(TEXTSPAN(text.data(), int32_t(text.size()))), 1);
  std::string got;
  ASSERT_TRUE(Pump(listener.get(), nullptr, [&] {
    Step(client.get());
    got += Received(child);
    return got.size() >= text.size();
  }));
  EXPECT_EQ(got, text);

  ASSERT_EQ(child->Write(TEXTSPAN("reply", 5)), 1);
  std::string back;
  ASSERT_TRUE(Pump(listener.get(), nullptr, [&] {
    Step(client.get());
    back += Received(client.get());
    return back.size() >= 5;
  }));
  EXPECT_EQ(back, "reply");

  // Waking the listener reaches its poll through the wake connection.
  listener->wakeEnabled = 1;
  int sentBefore = static_cast<TESTSOCKLINK*>(listener->wakeLink)->sends;
  listener->Wake();
  EXPECT_EQ(static_cast<TESTSOCKLINK*>(listener->wakeLink)->sends, sentBefore + 1);
  EXPECT_EQ(listener->PollLinks(1000, 0), listener->wakePeer);
  listener->wakePeer->HasReceivedData();
  EXPECT_EQ(listener->wakePeer->ReceivedCount(), 0);  // wake bytes are dropped

  child->Close(1);
  child->Release();
  EXPECT_EQ(control->acceptedLinks, 0);
}

// The listener finds each child by its socket, again after the first look-up,
// after two children's sockets changed places and never after the child left.
TEST_F(SocketTest, AListenerFindsEachChildByItsSocketUntilTheChildLeaves) {
  LINKREF<TESTSOCKLINK> listener(NewListener(8));
  ASSERT_TRUE(listener->listening);
  constexpr int kClients = 3;
  std::deque<LINKREF<TESTSOCKLINK>> clients;  // a deque: a LINKREF never moves
  std::vector<TCPSOCKLINK*> children;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back(NewClient(listener->port));
    clients.back()->Release();  // LINKREF holds it now
    TCPSOCKLINK* child = Connected(listener.get(), clients.back().get());
    ASSERT_NE(child, nullptr);
    children.push_back(child);
  }
  for (int pass = 0; pass < 2; ++pass)
    for (TCPSOCKLINK* child : children) EXPECT_EQ(listener->FindChild(child->socket), child) << pass;
  EXPECT_EQ(listener->FindChild(listener->socket), nullptr);

  // A socket number that now belongs to another child leads to that child.
  TCPSOCKET first = children[0]->socket, second = children[1]->socket;
  children[0]->socket = second;
  children[1]->socket = first;
  EXPECT_EQ(listener->FindChild(first), children[1]);
  EXPECT_EQ(listener->FindChild(second), children[0]);
  children[0]->socket = first;
  children[1]->socket = second;
  EXPECT_EQ(listener->FindChild(first), children[0]);

  // A child that left is not found by the socket it had, nor is it left under
  // any socket it had before (it may be freed).
  TCPSOCKET gone = children[2]->socket;
  EXPECT_EQ(listener->FindChild(gone), children[2]);
  children[2]->Close(1);
  children[2]->Release();
  EXPECT_EQ(listener->FindChild(gone), nullptr);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(listener->FindChild(children[i]->socket), children[i]);
    TCPSOCKLINK* leaving = children[i];
    leaving->Close(1);
    {
      MSEMLOCK lock(listener->children.Mutex());
      for (const auto& [socket, child] : listener->childBySocket) EXPECT_NE(child, leaving) << socket;
    }
    leaving->Release();
  }
}

// A listener whose wake link, once armed, holds its next send until the
// listener's close has begun and then gives the close time to run, so that the
// close and the send overlap on every run.
struct WAKEGATE {
  std::atomic<int> armed{0};
  std::atomic<int> inSend{0};
  std::atomic<int> closing{0};
  std::atomic<int> sent{0};  // what the held send answered
};

class GATEDWAKELINK : public TESTSOCKLINK {
 public:
  GATEDWAKELINK(WINSOCKCONTROL* c, int32_t kind, int32_t limit, WAKEGATE* g)
      : TESTSOCKLINK(c, kind, limit), gate(g) {}
  TCPSOCKLINK* NewLink(int32_t kind, int32_t limit) override {
    auto* link = new GATEDWAKELINK(ws, kind, limit, gate);
    link->port = port;
    link->AddRef();
    return link;
  }
  int32_t TCPsend(const char* buffer, int32_t length, uint32_t address, uint16_t toPort) override {
    if (!wakeConnection || !gate->armed.exchange(0))
      return TESTSOCKLINK::TCPsend(buffer, length, address, toPort);
    gate->inSend = 1;
    for (int i = 0; i < 400 && !gate->closing; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    int32_t sent = TESTSOCKLINK::TCPsend(buffer, length, address, toPort);
    gate->sent = sent;
    return sent;
  }
  WAKEGATE* gate;
};

// A wake from another thread that is sending when the listener closes: the close
// waits for the send instead of releasing the wake link beneath it, and a wake
// after the close finds no link to send on.
TEST_F(SocketTest, WakeSendingWhileTheListenerClosesKeepsItsWakeLinkAlive) {
  WAKEGATE gate;
  auto* raw = new GATEDWAKELINK(control, LINK_INBOUND, 4, &gate);
  raw->localAddress = 0x0100007Fu;
  raw->SetActive(1);
  LINKREF<GATEDWAKELINK> listener(raw);
  ASSERT_EQ(listener->Open("", buffers.group, 0), 0);
  ASSERT_NE(listener->wakeLink, nullptr);

  listener->wakeEnabled = 1;
  gate.armed = 1;
  std::thread waker([&] { listener->Wake(); });
  for (int i = 0; i < 400 && !gate.inSend; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(gate.inSend.load(), 1);
  // What the listener thread does at its end, while the wake is in its send.
  gate.closing = 1;
  COMMLINK* locked = listener->Lock();
  listener->SetActive(0);
  listener->Close(0);
  listener->Unlock(locked);
  waker.join();
  EXPECT_EQ(gate.sent.load(), 4);  // the wake went out whole on a live link
  EXPECT_EQ(listener->wakeLink, nullptr);

  listener->SetActive(1);
  listener->Wake();
  EXPECT_EQ(listener->wakeLink, nullptr);
}

// Two sockets that allow address reuse can both bind one port while neither
// listens yet; the one that listens second fails. A listener taking round-robin
// ports then moves on to the next port instead of failing its open.
class RIVALLEDLINK : public TESTSOCKLINK {
 public:
  using TESTSOCKLINK::TESTSOCKLINK;
  int TCPSocketListen() override {
    if (rival == winsock::INVALID_SOCKET) {
      rivalPort = port;
      rival = f().socket(winsock::AF_INET, winsock::SOCK_STREAM, winsock::IPPROTO_TCP);
      int one = 1;
      f().setsockopt(rival, winsock::SOL_SOCKET, winsock::SO_REUSEADDR, reinterpret_cast<char*>(&one),
                     sizeof one);
      winsock::SOCKADDR_IN a{};
      a.sin_family = winsock::AF_INET;
      a.sin_port = f().htons(rivalPort);
      a.sin_addr.s_addr = 0x0100007Fu;
      EXPECT_EQ(f().bind(rival, reinterpret_cast<winsock::SOCKADDR*>(&a), sizeof a), 0);
      EXPECT_EQ(f().listen(rival, 1), 0);  // the rival gets there first
    }
    return TESTSOCKLINK::TCPSocketListen();
  }
  winsock::SOCKET rival = winsock::INVALID_SOCKET;
  uint16_t rivalPort = 0;
};

TEST_F(SocketTest, ListenerWhosePortWasTakenBeforeItListenedMovesToTheNextPort) {
  control->reuseAddress = 1;
  auto* l = new RIVALLEDLINK(control, LINK_INBOUND, 4);
  LINKREF<TESTSOCKLINK> listener(l);
  l->localAddress = 0x0100007Fu;
  l->SetActive(1);
  EXPECT_EQ(l->Open("", buffers.group, 0), 0);
  ASSERT_NE(l->rival, winsock::INVALID_SOCKET);
  EXPECT_TRUE(l->listening);
  EXPECT_NE(l->port, l->rivalPort);
  EXPECT_GE(l->port, kLocalPortFirst);
  EXPECT_LT(l->port, kLocalPortFirst + kLocalPortCount);
  control->functions.closesocket(l->rival);
}

TEST_F(SocketTest, RefusedConnectsKeepTheSocketErrorAndAskTheOwner) {
  // A port that nobody listens on: let the system pick one outside the range the
  // listeners of this and other test processes take, note it, close it.
  auto& f = control->functions;
  winsock::SOCKET probe = f.socket(winsock::AF_INET, winsock::SOCK_STREAM, 0);
  winsock::SOCKADDR_IN a{};
  a.sin_family = winsock::AF_INET;
  a.sin_addr.s_addr = 0x0100007Fu;
  ASSERT_EQ(f.bind(probe, reinterpret_cast<winsock::SOCKADDR*>(&a), sizeof a), 0);
  int len = sizeof a;
  ASSERT_EQ(f.getsockname(probe, reinterpret_cast<winsock::SOCKADDR*>(&a), &len), 0);
  uint16_t port = f.ntohs(a.sin_port);
  f.closesocket(probe);
  COUNTINGOWNER owner;
  owner.retries = 1;  // one retry, then give up
  auto* c = new TESTSOCKLINK(control, LINK_OUTBOUND, 0);
  LINKREF<TESTSOCKLINK> client(c);
  c->SetOwner(&owner);
  c->port = port;
  c->SetMode(0, 0);
  c->Open("127.0.0.1", buffers.group, 0);
  for (int i = 0; i < 2000 && !c->errorCode; ++i) {
    Step(c);
    c->IsConnected(nullptr);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(c->errorCode, winsock::WSAECONNREFUSED);
  EXPECT_EQ(c->refused, 1);
  EXPECT_EQ(c->IsConnected(nullptr), 0);
  EXPECT_EQ(owner.asked, 2);  // the first refusal was retried, the second not
  c->SetOwner(nullptr);
}

TEST_F(SocketTest, ConnectTimeOutEndsAPendingConnectWithoutRetry) {
  // A listener that never accepts and whose queue is full leaves connects pending.
  auto& f = control->functions;
  winsock::SOCKET raw = f.socket(winsock::AF_INET, winsock::SOCK_STREAM, 0);
  winsock::SOCKADDR_IN a{};
  a.sin_family = winsock::AF_INET;
  a.sin_addr.s_addr = 0x0100007Fu;
  ASSERT_EQ(f.bind(raw, reinterpret_cast<winsock::SOCKADDR*>(&a), sizeof a), 0);
  int len = sizeof a;
  f.getsockname(raw, reinterpret_cast<winsock::SOCKADDR*>(&a), &len);
  ASSERT_EQ(f.listen(raw, 0), 0);
  COUNTINGOWNER owner;
  owner.retries = 5;
  TESTSOCKLINK* fill[3];
  for (auto*& l : fill) l = NewClient(f.ntohs(a.sin_port));
  TESTSOCKLINK* c = fill[2];
  c->SetOwner(&owner);
  // Whatever state the queue left it in, the connection's timer ends it as 9988.
  c->SetClosed(1, 1, kLinkConnectTimeout, 0);
  EXPECT_EQ(c->errorCode, kLinkConnectTimeout);
  EXPECT_EQ(c->pending, 0);
  EXPECT_EQ(c->IsConnected(nullptr), 0);
  EXPECT_EQ(c->Retry(), 0);
  EXPECT_EQ(owner.asked, 0);
  c->SetOwner(nullptr);
  for (auto* l : fill) {
    l->Close(1);
    l->Release();
  }
  f.closesocket(raw);
}

TEST_F(SocketTest, HalfCloseEndsTheReceiverAndAResetIsReportedAsSuch) {
  LINKREF<TESTSOCKLINK> listener(NewListener(4));
  TESTSOCKLINK* client = NewClient(listener->port);
  TCPSOCKLINK* child = Connected(listener.get(), client);
  ASSERT_NE(child, nullptr);
  // Orderly: the client shuts its sending side; the child sees the peer close.
  EXPECT_EQ(client->Shutdown(0), 1);
  EXPECT_EQ(client->shutdownSent, 1);
  ASSERT_TRUE(Pump(listener.get(), nullptr, [&] { return child->closing != 0; }));
  EXPECT_EQ(child->peerClosed, 1);
  EXPECT_EQ(child->errorCode, 0);
  ClosePair(client, child);

  // Abortive: a client closed with a close mode resets; the child reports a reset.
  client = NewClient(listener->port);
  child = Connected(listener.get(), client);
  ASSERT_NE(child, nullptr);
  client->SetClosed(1, 1, -1, 1);
  client->Close(1);
  client->Release();
  ASSERT_TRUE(Pump(listener.get(), nullptr, [&] { return child->closing != 0; }));
  EXPECT_EQ(child->reset, 1);
  EXPECT_EQ(child->errorCode, winsock::WSAECONNRESET);
  EXPECT_EQ(child->peerClosed, 0);
  child->Close(1);
  child->Release();
}

// Whether a link ended badly is the link's own answer, read by every service
// the same way: what the link recorded while it held its socket counts, a code
// recorded after it let the socket go does not, and a call that would have
// waited is no failure.
TEST_F(SocketTest, ALinkEndedBadlyByItsOwnErrorResetDropOrFailedSocketCallOnly) {
  LINKREF<TESTSOCKLINK> listener(NewListener(16));
  const SOCKETVALUES& v = listener->values;
  struct CASE {
    const char* name;
    int32_t errorCode;
    int32_t reset;
    int32_t closeMode;
    int32_t whileHeld;  // last socket code while the link held its socket
    int letGo;          // the link lets its socket go (closes without discard)
    int32_t afterLetGo; // a code recorded after that, 0 for none
    int bad;
  };
  const CASE cases[] = {
      {"nothing recorded", 0, 0, 0, 0, 0, 0, 0},
      {"nothing recorded, socket let go", 0, 0, 0, 0, 1, 0, 0},
      {"an error the link reported", v.timedOut, 0, 0, 0, 1, 0, 1},
      {"a reset", 0, 1, 0, 0, 1, 0, 1},
      {"dropped (close mode 1)", 0, 0, 1, 0, 1, 0, 1},
      {"orderly close mode 0", 0, 0, 0, 0, 1, 0, 0},
      {"a read that would have waited", 0, 0, 0, v.wouldBlock, 0, 0, 0},
      {"a connect under way", 0, 0, 0, v.inProgress, 0, 0, 0},
      {"a failed call while held", 0, 0, 0, v.connectionReset, 0, 0, 1},
      {"a failed call while held, then let go", 0, 0, 0, v.connectionReset, 1, 0, 1},
      {"would block, then let go and a failed call after", 0, 0, 0, v.wouldBlock, 1, v.notConnected, 0},
      {"let go, then a failed call on no socket", 0, 0, 0, 0, 1, v.connectionReset, 0},
  };
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.name);
    TESTSOCKLINK* client = NewClient(listener->port);
    TCPSOCKLINK* child = Connected(listener.get(), client);
    ASSERT_NE(child, nullptr);
    EXPECT_EQ(client->EndedBadly(), 0);  // a fresh connection
    client->errorCode = c.errorCode;
    client->reset = c.reset;
    client->closeMode = c.closeMode;
    client->lastSocketError = c.whileHeld;
    if (c.letGo) {
      client->Close(0);
      if (c.afterLetGo) client->lastSocketError = c.afterLetGo;
    }
    EXPECT_EQ(client->EndedBadly(), c.bad);
    ClosePair(client, child);
  }
}

// A peer that answers early and ends the connection while the link is still
// sending (a server refusing a long upload): the send fails, and what the peer
// sent before its end still reaches the reader, ahead of the close, which is
// reported as the reset it was.
TEST_F(SocketTest, AnAnswerThatCameBeforeAResetDuringOurSendIsDeliveredBeforeTheClose) {
  struct CASE {
    const char* name;
    bool hardClose;   // the peer resets at once (else it closes with our bytes unread)
    bool sendFirst;   // the link has sent bytes the peer never reads
  } cases[] = {
      {"reset at once", true, false},
      {"closed with our bytes unread", false, true},
  };
  const std::string answer = "HTTP/1.1 413 Payload Too Large\r\nContent-Length: 0\r\n\r\n";
  LINKREF<TESTSOCKLINK> listener(NewListener(4));
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.name);
    TESTSOCKLINK* client = NewClient(listener->port);
    TCPSOCKLINK* peer = Connected(listener.get(), client);
    ASSERT_NE(peer, nullptr);
    // From here on nothing reads on the peer's side.
    const std::string upload(4096, 'u');
    if (c.sendFirst) {
      ASSERT_EQ(client->Write(TEXTSPAN(upload.data(), int32_t(upload.size()))), 1);
      client->SendPending(0);
      EXPECT_EQ(client->errorCode, 0);
    }
    ASSERT_EQ(peer->Write(TEXTSPAN(answer.data(), int32_t(answer.size()))), 1);
    peer->SendPending(0);
    ASSERT_EQ(peer->errorCode, 0);
    if (c.hardClose) peer->SetClosed(1, 1, -1, 1);
    peer->Close(1);
    peer->Release();
    // The upload goes on until the link finds the reset (a send meets it, or the
    // socket's status shows it first).
    for (int round = 0; round < 400 && !client->closing; ++round) {
      if (!client->Write(TEXTSPAN(upload.data(), int32_t(upload.size())))) break;
      client->SendPending(0);
      if (!client->closing) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_EQ(client->closing, 1);
    EXPECT_EQ(client->reset, 1);
    EXPECT_EQ(client->errorCode, winsock::WSAECONNRESET);
    EXPECT_EQ(DrainReceived(client), answer);
    client->Close(1);
    client->Release();
  }
}

// Half-close: the peer's orderly end reaches the reader as an empty buffer
// while the link sends on; its own end goes out behind every queued byte; the
// link closes once both directions have ended, in either order, and bytes that
// arrive after its own end are still delivered.
TEST_F(SocketTest, AHalfClosingLinkPassesEachEndOnAndClosesOnceBothHaveEnded) {
  const std::string answer = PatternBytes(2000, 3);  // several of the 256-byte buffers
  for (const bool ourEndFirst : {false, true}) {
    SCOPED_TRACE(ourEndFirst ? "our end first" : "the peer's end first");
    LINKREF<TESTSOCKLINK> listener(NewListener(4));
    TESTSOCKLINK* client = NewClient(listener->port);
    TCPSOCKLINK* child = Connected(listener.get(), client);
    ASSERT_NE(child, nullptr);
    // Both ends half-close, as the two sides of a relay do.
    child->halfClose = 1;
    client->halfClose = 1;
    std::string got;
    int ends = 0;
    auto drain = [&] {
      for (int32_t n = child->ReceivedCount(); n > 0; --n) {
        IOBUFFER* b = child->NextReceived();
        if (!b) break;
        if (b->Remaining() == 0) ++ends;
        got += UnreadBytes(b);
        b->Release();
      }
    };
    std::string back;
    auto clientSide = [&] {
      Step(client);
      back += Received(client);
    };
    if (ourEndFirst) {
      // Nothing queued: the end goes out at once; the client hears it as such
      // and still sends, and that reaches the child.
      child->EndSending();
      EXPECT_EQ(child->shutdownSent, 1);
      ASSERT_TRUE(Pump(listener.get(), nullptr, [&] {
        Step(client);
        return client->peerEnded != 0;
      }));
      EXPECT_EQ(client->closing, 0);
      ASSERT_EQ(client->Write(TEXTSPAN("late question", 13)), 1);
      client->EndSending();
      ASSERT_TRUE(Pump(listener.get(), nullptr, [&] {
        drain();
        Step(client);
        return ends > 0 && client->closing != 0;
      }));
      EXPECT_EQ(got, "late question");
      EXPECT_EQ(child->closing, 1);
      EXPECT_EQ(child->peerClosed, 1);
      EXPECT_EQ(client->peerClosed, 1);
      EXPECT_EQ(client->errorCode, 0);
    } else {
      ASSERT_EQ(client->Write(TEXTSPAN("question", 8)), 1);
      EXPECT_EQ(client->Shutdown(0), 1);
      ASSERT_TRUE(Pump(listener.get(), nullptr, [&] {
        drain();
        return ends > 0;
      }));
      EXPECT_EQ(got, "question");
      EXPECT_EQ(child->peerEnded, 1);
      EXPECT_EQ(child->closing, 0);
      EXPECT_EQ(child->IsConnected(nullptr), 1);
      // Nothing is read after the end, however often the step runs or is resumed.
      child->ResumeReceive(0);
      for (int i = 0; i < 5; ++i) child->HasReceivedData();
      EXPECT_EQ(child->ReceivedCount(), 0);
      // The answer, then our end behind it: the client gets every byte, then the end.
      ASSERT_EQ(child->Write(TEXTSPAN(answer.data(), int32_t(answer.size()))), 1);
      child->EndSending();
      ASSERT_TRUE(Pump(listener.get(), nullptr, [&] {
        child->SendPending(0);
        clientSide();
        return client->closing != 0 && child->closing != 0;
      }));
      EXPECT_TRUE(back == answer) << back.size();
      EXPECT_EQ(client->peerClosed, 1);
      EXPECT_EQ(client->errorCode, 0);
      EXPECT_EQ(child->shutdownSent, 1);
      EXPECT_EQ(child->peerClosed, 1);
    }
    EXPECT_EQ(ends, 1);
    EXPECT_EQ(child->errorCode, 0);
    ClosePair(client, child);
  }
}

int g_emptied = 0;
void CountEmptied(COMMLINK*) { ++g_emptied; }
int DropStartingWithX(COMMLINK*, IOBUFFER* b) { return b->Remaining() > 0 && b->Cursor()[0] == 'X'; }

TEST_F(SocketTest, RelayHooksAndPausedReceiving) {
  LINKREF<TESTSOCKLINK> listener(NewListener(4));
  TESTSOCKLINK* client = NewClient(listener->port);
  TCPSOCKLINK* child = Connected(listener.get(), client);
  ASSERT_NE(child, nullptr);
  g_emptied = 0;
  control->sendEmptyHook = &CountEmptied;
  control->sendFilter = &DropStartingWithX;
  // Two separate buffers: the filter drops the one that starts with X.
  ASSERT_EQ(client->Write(TEXTSPAN("Xdropped", 8)), 1);
  ASSERT_EQ(client->Write(TEXTSPAN("kept", 4)), 1);
  EXPECT_EQ(ReceiveAtLeast(listener.get(), child, 4), "kept");
  EXPECT_GE(g_emptied, 1);
  EXPECT_EQ(client->moreToSend, 0);

  // Paused: nothing is read however often the step runs; resumed: it arrives.
  child->PauseReceive();
  ASSERT_EQ(client->Write(TEXTSPAN("later", 5)), 1);
  for (int i = 0; i < 20; ++i) {
    child->HasReceivedData();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_EQ(child->ReceivedCount(), 0);
  child->ResumeReceive(0);
  std::string after;
  ASSERT_TRUE(Pump(listener.get(), nullptr, [&] {
    child->HasReceivedData();
    after += Received(child);
    return after.size() >= 5;
  }));
  EXPECT_EQ(after, "later");
  control->sendEmptyHook = nullptr;
  control->sendFilter = nullptr;
  ClosePair(client, child);
}

// A receive hook that, once armed, pauses its link (as a framer does when the
// buffers it handed on pile up) and then stays in the step until the other
// thread is done or 200 ms have passed; it notes which came first.
struct HOOKGATE {
  std::atomic<int> armed{0};
  std::atomic<int> inHook{0};
  std::atomic<int> otherDone{0};
  std::atomic<int> otherDoneInStep{-1};
};
HOOKGATE g_hookGate;

int GatedHook(COMMLINK* link, IOBUFFER*) {
  if (!g_hookGate.armed.exchange(0)) return 1;
  link->PauseReceive();
  g_hookGate.inHook = 1;
  for (int i = 0; i < 100 && !g_hookGate.otherDone; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  g_hookGate.otherDoneInStep = g_hookGate.otherDone.load();
  return 1;
}

// An accepted link's receive step holds its listener's lock while it fills and
// hands on the link's buffers. A pause or resume from another thread (the
// request monitor's, while the event thread receives) waits for the step
// under way: a resume that went on would read the receive buffer the step is
// taking off the link.
TEST_F(SocketTest, APauseOrResumeFromAnotherThreadWaitsForTheReceiveStepUnderWay) {
  struct ACTION {
    const char* name;
    void (*act)(COMMLINK*);
  };
  const ACTION actions[] = {
      {"resume", [](COMMLINK* link) { link->ResumeReceive(1); }},
      {"pause", [](COMMLINK* link) { link->PauseReceive(); }},
  };
  LINKREF<TESTSOCKLINK> listener(NewListener(4));
  TESTSOCKLINK* client = NewClient(listener->port);
  TCPSOCKLINK* child = Connected(listener.get(), client);
  ASSERT_NE(child, nullptr);
  control->receiveHook = &GatedHook;
  for (const ACTION& action : actions) {
    SCOPED_TRACE(action.name);
    child->ResumeReceive(0);
    g_hookGate.inHook = 0;
    g_hookGate.otherDone = 0;
    g_hookGate.otherDoneInStep = -1;
    ASSERT_EQ(client->Write(TEXTSPAN("bytes", 5)), 1);
    char peeked = 0;
    for (int i = 0; i < 250 && child->TCPrecv(&peeked, 1, 1) <= 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_EQ(peeked, 'b');
    g_hookGate.armed = 1;
    std::thread stepper([&] { child->ReceiveStep(); });
    for (int i = 0; i < 500 && !g_hookGate.inHook; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_EQ(g_hookGate.inHook.load(), 1);
    action.act(child);
    g_hookGate.otherDone = 1;
    stepper.join();
    EXPECT_EQ(g_hookGate.otherDoneInStep.load(), 0) << "went on beside the receive step";
    EXPECT_EQ(DrainReceived(child), "bytes");
  }
  control->receiveHook = nullptr;
  ClosePair(client, child);
}

TEST_F(SocketTest, FramedMessagesSkipEmptyOnesAndRefuseBadLengths) {
  control->framed = 1;
  LINKREF<TESTSOCKLINK> listener(NewListener(4));
  control->framed = 0;
  TESTSOCKLINK* client = NewClient(listener->port);  // unframed: writes raw words
  TCPSOCKLINK* child = Connected(listener.get(), client);
  ASSERT_NE(child, nullptr);
  ASSERT_EQ(child->framed, 1);
  auto word = [&](int32_t v) {
    uint32_t n = client->HostToNetLong(uint32_t(v));
    return std::string(reinterpret_cast<char*>(&n), 4);
  };
  std::string wire = word(0) + word(3) + "abc" + word(-5);
  ASSERT_EQ(client->Write(TEXTSPAN(wire.data(), int32_t(wire.size()))), 1);
  ASSERT_TRUE(Pump(listener.get(), nullptr, [&] { return child->closing != 0; }));
  EXPECT_EQ(child->errorCode, winsock::WSAEMSGSIZE);
  char text[16] = {};
  TEXTSPAN result;
  ASSERT_EQ(child->Read(TEXTSPAN(text, 16), &result), 1);
  EXPECT_EQ(std::string(text, size_t(result.length)), "abc");
  ClosePair(client, child);
}

TEST_F(SocketTest, LocalPortsGoRoundRobinPastBusyPortsAndWrap) {
  LINKREF<TESTSOCKLINK> first(NewListener(1));
  uint16_t busy = first->port;
  SetNextLocalPort(busy);  // the next listener meets 10048 on it and moves on
  LINKREF<TESTSOCKLINK> second(NewListener(1));
  EXPECT_EQ(second->errorCode, 0);
  EXPECT_NE(second->port, busy);
  EXPECT_GT(second->port, busy);
  {
    // The busy port's error is settled by the bind that followed: the next event
    // of the listener (a wake) must not take it for a failure and close the
    // listener with every link under it.
    REQUESTMONITOR monitor(control, REQUESTMONITOR::kOutbound);
    second->Lock();
    monitor.OnLinkEvent(second.get(), second.get(), 0);
    EXPECT_EQ(second->open, 1);
    EXPECT_EQ(second->errorCode, 0);
    EXPECT_EQ(second->closing, 0);
  }
  SetNextLocalPort(uint16_t(kLocalPortFirst + kLocalPortCount - 1));
  LINKREF<TESTSOCKLINK> third(NewListener(1));
  EXPECT_EQ(third->errorCode, 0);
  EXPECT_GE(third->port, kLocalPortFirst);
  EXPECT_LT(third->port, kLocalPortFirst + kLocalPortCount);
  EXPECT_LT(NextLocalPort(), kLocalPortFirst + kLocalPortCount);
}

// The tests' port picking leaves out the range listeners without a port take in turn.
static_assert(kTurnPortFirst == kLocalPortFirst && kTurnPortCount == kLocalPortCount);

TEST_F(SocketTest, SingleConnectionListenerRefusesAnotherPeer) {
  auto* l = new TESTSOCKLINK(control, LINK_INBOUND, 0);
  LINKREF<TESTSOCKLINK> listener(l);
  l->localAddress = 0x0100007Fu;
  l->port = 0;
  ASSERT_EQ(l->Open("127.0.0.2", buffers.group, 0), 0);
  ASSERT_NE(l->port, 0);
  TESTSOCKLINK* client = NewClient(l->port);  // from 127.0.0.1: not the expected peer
  TCPSOCKLINK* got = nullptr;
  for (int i = 0; i < 100 && !l->refused; ++i) {
    Step(client);
    if (l->PollLinks(20, 0) == l) got = l->AcceptConnection(l->socket, 0);
  }
  EXPECT_EQ(got, nullptr);
  EXPECT_EQ(l->refused, 1);
  EXPECT_EQ(l->closing, 1);
  client->Close(1);
  client->Release();
}

// Runs in a child process: the descriptor limit is lowered so accept fails.
void AcceptWithoutDescriptors(SocketTest* test, TESTSOCKLINK* listener, WINSOCKCONTROL* control) {
  (void)test;
  auto& f = control->functions;
  winsock::SOCKET raw = f.socket(winsock::AF_INET, winsock::SOCK_STREAM, 0);
  // One round before the limit: the sanitizers' first checks of these types need
  // descriptors of their own.
  listener->PollLinks(0, 0);
  // No descriptor is left above those open now.
  int highest = 0;
  for (int fd = 0; fd < 4096; ++fd)
    if (fcntl(fd, F_GETFD) != -1) highest = fd;
  rlimit saved{};
  getrlimit(RLIMIT_NOFILE, &saved);
  rlimit low = saved;
  low.rlim_cur = rlim_t(highest + 1);
  if (setrlimit(RLIMIT_NOFILE, &low) != 0) _exit(3);
  // Holes below the limit are filled too (bounded by the limit itself).
  std::vector<int> fillers;
  for (int i = 0; i <= highest; ++i) {
    int fd = open("/dev/null", O_RDONLY);
    if (fd < 0) break;
    fillers.push_back(fd);
  }
  winsock::SOCKADDR_IN a{};
  a.sin_family = winsock::AF_INET;
  a.sin_port = f.htons(listener->port);
  a.sin_addr.s_addr = 0x0100007Fu;
  if (f.connect(raw, reinterpret_cast<winsock::SOCKADDR*>(&a), sizeof a) != 0) _exit(4);
  // The poll rounds that find the listener readable try one accept; after a failure
  // the listener stays out of the poll while it backs off.
  TCPSOCKLINK* child = nullptr;
  int rounds = 0;
  for (; rounds < 40; ++rounds) {
    TCPSOCKLINK* l = listener->PollLinks(10, 0);
    if (l == listener) child = listener->AcceptConnection(listener->socket, 0);
  }
  if (child) _exit(5);
  if (listener->lastSocketError != winsock::WSAEMFILE) _exit(6);
  if (listener->errorCode != 0 || !listener->listening) _exit(7);
  if (listener->acceptsAsked > 12) _exit(8);  // a busy loop would ask every round
  setrlimit(RLIMIT_NOFILE, &saved);
  for (int i = 0; i < 200 && !child; ++i) {
    TCPSOCKLINK* l = listener->PollLinks(20, 0);
    if (l == listener) child = listener->AcceptConnection(listener->socket, 0);
  }
  if (!child) std::fprintf(stderr, "asked %d error %d backoff %d\n", int(listener->acceptsAsked), int(listener->lastSocketError), listener->AcceptBackoffMs());
  _exit(child ? 0 : 9);
}

TEST_F(SocketTest, ListenerOutOfDescriptorsBacksOffAndServesOnceItCan) {
  LINKREF<TESTSOCKLINK> listener(NewListener(4));
  ASSERT_EQ(listener->errorCode, 0);
  EXPECT_EXIT(AcceptWithoutDescriptors(this, listener.get(), control), ::testing::ExitedWithCode(0), "");
}

}  // namespace

// ---- sending when the socket is full ----------------------------------------------

namespace {

// A client whose socket claims to be full while it is non-blocking; it records
// every switch of the blocking mode and says whether it runs on the event thread.
class FULLSOCKLINK : public TESTSOCKLINK {
  WD_CLASSINFO(FULLSOCKLINK, "FULLSOCKLINK", "tFSL")
 public:
  using TESTSOCKLINK::TESTSOCKLINK;
  int TCPSetBlockingMode(int b) override {
    modes.push_back(b);
    isBlocking = b;
    return TESTSOCKLINK::TCPSetBlockingMode(b);
  }
  int32_t TCPsend(const char* buffer, int32_t length, uint32_t a, uint16_t p) override {
    if (full && !isBlocking) {
      pendingError = winsock::WSAEWOULDBLOCK;
      return -1;
    }
    lengths.push_back(length);
    return TESTSOCKLINK::TCPsend(buffer, length, a, p);
  }
  int OnEventThread() const override { return eventThread; }

  std::vector<int> modes;
  std::vector<int32_t> lengths;  // of the sends that reached the socket
  int isBlocking = 1;
  int full = 0;
  int eventThread = 0;
};

// A non-blocking client of the kind above towards 127.0.0.1 at the port, with one
// reference held.
FULLSOCKLINK* NewFullClient(WINSOCKCONTROL* control, uint16_t port, BUFFERGROUP* group) {
  auto* client = new FULLSOCKLINK(control, LINK_OUTBOUND, 0);
  client->AddRef();
  client->port = port;
  client->SetMode(0, 0);
  client->Open("127.0.0.1", group, 0);
  return client;
}

}  // namespace

TEST_F(SocketTest, ASendThatStillWouldBlockGoesOutBlockingButNeverOnTheEventThread) {
  LINKREF<TESTSOCKLINK> listener(NewListener(4));
  FULLSOCKLINK* client = NewFullClient(control, listener->port, buffers.group);
  TCPSOCKLINK* child = Connected(listener.get(), client);
  ASSERT_NE(child, nullptr);

  struct CASE {
    int eventThread;
    int reportedWritable;
    bool goesBlocking;
  };
  const CASE cases[] = {
      {1, 1, false},  // the event thread never waits for a peer
      {0, 0, false},  // not reported writable: wait for the report
      {0, 1, true},
  };
  std::string expected;
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.eventThread * 10 + c.reportedWritable);
    client->modes.clear();
    client->full = 1;
    client->eventThread = c.eventThread;
    client->sendResumed = c.reportedWritable;
    client->sendAttempted = 0;
    ASSERT_EQ(client->Write(TEXTSPAN("abc", 3)), 1);
    expected += "abc";
    const int64_t before = client->bytes;
    client->SendPending(0);
    EXPECT_EQ(client->errorCode, 0);
    // One piece at most goes out blocking per report; the rest waits for the next.
    EXPECT_EQ(client->modes, (c.goesBlocking ? std::vector<int>{1, 0} : std::vector<int>{}));
    EXPECT_EQ(client->bytes - before, c.goesBlocking ? 3 : 0);
    EXPECT_EQ(client->sendBlocked, 1);
    EXPECT_EQ(client->moreToSend, 1);
  }
  // Everything queued arrives once the socket takes bytes again.
  client->full = 0;
  std::string got;
  ASSERT_TRUE(Pump(listener.get(), nullptr, [&] {
    client->SendPending(0);
    got += Received(child);
    return got.size() >= expected.size();
  }));
  EXPECT_EQ(got, expected);
  ClosePair(client, child);
}

TEST_F(SocketTest, AfterASendWouldBlockOnlyTheNextTryIsSmall) {
  SMALLBUFFERS large{2048};
  LINKREF<TESTSOCKLINK> listener(NewListener(4));
  FULLSOCKLINK* client = NewFullClient(control, listener->port, large.group);
  TCPSOCKLINK* child = Connected(listener.get(), client);
  ASSERT_NE(child, nullptr);

  const std::string first(2000, 'f'), second(2000, 's');
  client->full = 1;
  client->sendResumed = 0;  // not reported writable: no blocking retry
  ASSERT_EQ(client->Write(TEXTSPAN(first.data(), int32_t(first.size()))), 1);
  EXPECT_EQ(client->sendBlocked, 1);
  // The socket takes bytes again: one small try, then the rest of the piece whole
  // (a long transfer does not go on in small pieces until everything is out).
  client->full = 0;
  client->lengths.clear();
  client->SendPending(0);
  EXPECT_EQ(client->moreToSend, 0);
  EXPECT_EQ(client->lengths, (std::vector<int32_t>{512, 1488}));
  // The next buffer goes out whole.
  client->lengths.clear();
  ASSERT_EQ(client->Write(TEXTSPAN(second.data(), int32_t(second.size()))), 1);
  EXPECT_EQ(client->lengths, (std::vector<int32_t>{2000}));

  EXPECT_EQ(ReceiveAtLeast(listener.get(), child, first.size() + second.size()), first + second);
  ClosePair(client, child);
}

TEST_F(SocketTest, ASocketReportedWritableAfterAWouldBlockTakesWholePiecesAgain) {
  // The small try probes a socket that would block; once the socket has said it
  // takes bytes again there is nothing to probe, and the send limit alone cuts.
  struct CASE {
    const char* name;
    int32_t sendLimit;
    std::vector<int32_t> lengths;
  } cases[] = {
      {"no send limit", 0, {2000}},
      {"a send limit", 1500, {1500, 500}},
  };
  SMALLBUFFERS large{2048};
  LINKREF<TESTSOCKLINK> listener(NewListener(4));
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.name);
    FULLSOCKLINK* client = NewFullClient(control, listener->port, large.group);
    TCPSOCKLINK* child = Connected(listener.get(), client);
    ASSERT_NE(child, nullptr);
    control->maximumSendSize = c.sendLimit;
    const std::string text(2000, 'w');
    client->full = 1;
    client->sendResumed = 0;
    ASSERT_EQ(client->Write(TEXTSPAN(text.data(), int32_t(text.size()))), 1);
    EXPECT_EQ(client->sendBlocked, 1);
    client->full = 0;
    client->lengths.clear();
    client->sendResumed = 1;  // as the socket's writable report sets it
    client->sendAttempted = 0;
    client->SendPending(0);
    control->maximumSendSize = 0;
    EXPECT_EQ(client->moreToSend, 0);
    EXPECT_EQ(client->lengths, c.lengths);
    EXPECT_EQ(ReceiveAtLeast(listener.get(), child, text.size()), text);
    ClosePair(client, child);
  }
}

// ---- what the links tell the line and the trace -------------------------------------

namespace {

// The COMM records of the platform's ring written by one source file.
std::vector<uint16_t> CommEventsOf(const char* source) {
  std::vector<uint16_t> events;
  TRACETABLE* table = PlatformTraceTable();
  MSEMLOCK lock(table->Mutex());
  const uint8_t* ring = table->Ring();
  int32_t at = table->OldestOffset();
  for (uint32_t guard = 0; ring && at != table->NextOffset() && guard < table->RingSize(); ++guard) {
    TRACERECORD r;
    std::memcpy(&r, ring + at, sizeof r);
    if (r.length == 0) {  // the unused tail: the ring goes on at its start
      at = 0;
      continue;
    }
    if (r.category == TRC_COMM && std::strncmp(r.file, source, sizeof r.file) == 0)
      events.push_back(r.event);
    at += r.length;
  }
  return events;
}

}  // namespace

TEST_F(SocketTest, BytesMovedAreTracedAndCountedOnTheLine) {
  TRACETABLE* table = PlatformTraceTable();
  ASSERT_NE(table, nullptr);
  ASSERT_EQ(table->Enable(TRC_COMM, 1u << 20), 1);
  table->Clear();

  LINKREF<TESTSOCKLINK> listener(NewListener(4));
  TESTSOCKLINK* client = NewClient(listener->port);
  TCPSOCKLINK* child = Connected(listener.get(), client);
  ASSERT_NE(child, nullptr);
  auto* line = new TCPINTERFACE("Line 1");
  line->AddRef();
  line->enabled = 1;
  client->SetLine(line);
  child->SetLine(line);

  ASSERT_EQ(client->Write(TEXTSPAN("hello", 5)), 1);
  client->SendPending(0);
  std::string got;
  ASSERT_TRUE(Pump(listener.get(), nullptr, [&] {
    got += Received(child);
    return got.size() >= 5;
  }));
  ASSERT_EQ(child->Write(TEXTSPAN("hi", 2)), 1);
  child->SendPending(0);
  std::string back;
  ASSERT_TRUE(Pump(listener.get(), nullptr, [&] {
    Step(client);
    back += Received(client);
    return back.size() >= 2;
  }));

  EXPECT_EQ(line->trafficSeen, 1);
  int32_t received = -1, sent = -1;
  line->TakeTraffic(&received, &sent);
  EXPECT_EQ(received, 5 + 2);
  EXPECT_EQ(sent, 5 + 2);
  line->TakeTraffic(&received, &sent);  // taken: counted afresh from now
  EXPECT_EQ(received, 0);
  EXPECT_EQ(sent, 0);
  // Each link keeps its own counts for its user's totals too.
  EXPECT_EQ(client->unreportedSent, 5);
  EXPECT_EQ(client->unreportedReceived, 2);
  EXPECT_EQ(child->unreportedReceived, 5);
  EXPECT_EQ(child->unreportedSent, 2);

  std::vector<uint16_t> events = CommEventsOf("tcpsockl");
  EXPECT_EQ(std::count(events.begin(), events.end(), uint16_t(0x2107)), 2);  // sent
  EXPECT_EQ(std::count(events.begin(), events.end(), uint16_t(0x2108)), 2);  // received
  table->Disable();

  client->SetLine(nullptr);
  child->SetLine(nullptr);
  ClosePair(client, child);
  line->Release();
}

// ---- gathered sends ----------------------------------------------------------------

namespace {

// A client whose socket takes queued buffers in gathered calls of at most `limit`
// bytes; it records the pieces of each call and the single sends. With
// `failWith` set the socket refuses every send with that error (the would-block
// error only while the socket is not blocking).
class GATHERLINK : public TESTSOCKLINK {
  WD_CLASSINFO(GATHERLINK, "GATHERLINK", "tGSL")
 public:
  using TESTSOCKLINK::TESTSOCKLINK;
  int32_t TCPsendGathered(IOBUFFER* const* buffers, int count, int32_t most) override {
    calls.push_back(count);
    mosts.push_back(most);
    marks.push_back(MoreFollowsSend());
    if (Refuses()) {
      pendingError = failWith;
      return -1;
    }
    std::string joined;
    for (int i = 0; i < count; ++i)
      joined.append(reinterpret_cast<const char*>(buffers[i]->Cursor()), buffers[i]->Remaining());
    if (joined.size() > limit) joined.resize(limit);
    if (most > 0 && joined.size() > size_t(most)) joined.resize(size_t(most));
    inGathered = true;
    const int32_t sent = TESTSOCKLINK::TCPsend(joined.data(), int32_t(joined.size()), 0, 0);
    inGathered = false;
    // Stands for a close on another thread while the bytes are on their way.
    if (closeWhileSending) Close(1);
    return sent;
  }
  int32_t TCPsend(const char* data, int32_t length, uint32_t address, uint16_t to) override {
    singles.push_back(length);
    // A single send inside a gathered call is that call's, marked there.
    if (!inGathered) marks.push_back(MoreFollowsSend());
    if (Refuses()) {
      pendingError = failWith;
      return -1;
    }
    return TESTSOCKLINK::TCPsend(data, length, address, to);
  }
  int TCPSetBlockingMode(int b) override {
    isBlocking = b;
    return TESTSOCKLINK::TCPSetBlockingMode(b);
  }
  bool Refuses() const { return failWith && !(isBlocking && failWith == winsock::WSAEWOULDBLOCK); }
  IOBUFFER* Take() { return NewBuffer(0); }
  std::vector<int> calls;
  std::vector<int32_t> mosts;    // what each call was allowed to carry
  std::vector<int32_t> singles;  // lengths of the single sends tried
  // Per call, gathered or single: more of the pass follows it at once.
  std::vector<int> marks;
  bool inGathered = false;
  size_t limit = 1u << 20;
  bool closeWhileSending = false;
  int32_t failWith = 0;
  int isBlocking = 1;
};

// A client whose close comes while its single send is under way, as a close on
// another thread would: before the bytes go or after (all or some of) them.
class CLOSINGSENDLINK : public TESTSOCKLINK {
  WD_CLASSINFO(CLOSINGSENDLINK, "CLOSINGSENDLINK", "tCSL")
 public:
  using TESTSOCKLINK::TESTSOCKLINK;
  int32_t TCPsend(const char* data, int32_t length, uint32_t address, uint16_t to) override {
    if (closeBefore) Close(1);
    const int32_t sent = TESTSOCKLINK::TCPsend(data, std::min(length, most), address, to);
    if (!closeBefore) Close(1);
    return sent;
  }
  IOBUFFER* Take() { return NewBuffer(0); }
  bool closeBefore = false;
  int32_t most = 1 << 20;
};

// A gathering client connecting to the listener, its buffers from `group`.
template <class LINK = GATHERLINK>
LINK* OpenGatherClient(WINSOCKCONTROL* control, TESTSOCKLINK* listener, BUFFERGROUP* group) {
  auto* client = new LINK(control, LINK_OUTBOUND, 0);
  client->AddRef();
  client->port = listener->port;
  client->SetMode(0, 0);
  client->Open("127.0.0.1", group, 0);
  return client;
}

// Queues `count` 100-byte buffers on the client's send chain, each of one letter
// from `first` on; the bytes queued, in order.
std::string QueueHundreds(GATHERLINK* client, int count, char first) {
  std::string queued;
  for (int i = 0; i < count; ++i) {
    IOBUFFER* b = client->Take();
    if (!b) break;
    const std::string text(100, char(first + i));
    b->Write(text.data(), text.size());
    b->StartRead(b->Used());
    queued += text;
    client->sendChain.Append(b);
    ++client->queuedSends;
  }
  return queued;
}

// A send filter that only counts what it is shown.
int g_filterCalls = 0;
int64_t g_filterBytes = 0;
int CountShown(COMMLINK*, IOBUFFER* buffer) {
  ++g_filterCalls;
  g_filterBytes += int64_t(buffer->Remaining());
  return 0;
}

}  // namespace

TEST_F(SocketTest, ACloseDuringTheSendOfOneBufferFreesItOnlyOnceTheSendLetsGo) {
  // One queued buffer goes by the single send; the close takes it off the link
  // and lets go of the link's hold, the send still reads from it and lets go of
  // its own: the test's hold is the only one left, nothing stays on the link.
  struct CASE {
    const char* name;
    bool closeBefore;
    int32_t most;
  } cases[] = {
      {"close before the bytes go", true, 1 << 20},
      {"close after all of them", false, 1 << 20},
      {"close after some of them", false, 40},
  };
  LINKREF<TESTSOCKLINK> listener(NewListener(4));
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.name);
    auto* client = new CLOSINGSENDLINK(control, LINK_OUTBOUND, 0);
    client->AddRef();
    client->port = listener->port;
    client->SetMode(0, 0);
    client->Open("127.0.0.1", buffers.group, 0);
    TCPSOCKLINK* child = Connected(listener.get(), client);
    ASSERT_NE(child, nullptr);
    IOBUFFER* b = client->Take();
    ASSERT_NE(b, nullptr);
    const std::string text(100, 'q');
    b->Write(text.data(), text.size());
    b->StartRead(b->Used());
    b->AddRef();
    client->sendChain.Append(b);
    ++client->queuedSends;
    client->closeBefore = c.closeBefore;
    client->most = c.most;
    client->SendPending(0);
    EXPECT_EQ(client->sendBuffer, nullptr);
    EXPECT_TRUE(client->sendChain.IsEmpty());
    EXPECT_EQ(client->queuedSends, 0);
    EXPECT_EQ(b->RefCount(), 1);
    b->Release();
    client->Release();
    child->Close(1);
    child->Release();
  }
}

// An accepted link sending one buffer while another thread closes it: the
// close no longer waits for the listener's lock the send holds, so it may free
// the buffer in the middle of the send unless the send holds it (the sanitizer
// build catches a use after free; bounded rounds, each ends by itself).
TEST_F(SocketTest, AnAcceptedLinkClosedWhileItSendsOneBufferFreesNothingUnderTheSend) {
  LINKREF<TESTSOCKLINK> listener(NewListener(4));
  const std::string text(200, 'r');
  for (int round = 0; round < 100; ++round) {
    LINKREF<TESTSOCKLINK> client(NewClient(listener->port));
    client->Release();  // LINKREF holds it now
    TCPSOCKLINK* child = Connected(listener.get(), client.get());
    ASSERT_NE(child, nullptr);
    std::atomic<bool> go{false};
    std::thread closer([&] {
      // Bounded: the main thread sets it right after starting this one.
      while (!go.load()) std::this_thread::yield();
      child->Close(1);
    });
    go = true;
    // One buffer (it fits the pool's 256 bytes), queued and sent at once.
    child->Write(TEXTSPAN(text.data(), int32_t(text.size())));
    closer.join();
    EXPECT_EQ(child->sendBuffer, nullptr);
    EXPECT_TRUE(child->sendChain.IsEmpty());
    child->Release();
    client->Close(1);
  }
}

TEST_F(SocketTest, QueuedBuffersGoOutGatheredInOrderWithTheirCounts) {
  struct CASE {
    int buffers;
    size_t limit;
    std::vector<int> calls;
    int filter;  // 0 none, 1 one that only counts, 2 one that may drop
    int32_t sendLimit;  // the control's: most bytes per call (0 none)
    std::vector<int> marks;  // per call, gathered or single: more of the pass follows at once
  };
  // 100-byte buffers; the first is the one being sent, the rest wait behind it.
  // A filter sees every buffer once with all its bytes, however the calls cut them.
  // A call is marked when it leaves queued bytes to the next (the rest of its
  // piece or pieces it does not reach), so the socket may join them; the pass's
  // last call never is, and nothing it sent waits in the socket. Behind a
  // filter that may drop a buffer nothing is sure to follow a buffer's end.
  const CASE cases[] = {
      {4, 1u << 20, {4}, 0, 0, {0}},
      // A call that ends inside a buffer goes on from there; the last alone.
      // Each call asked for all that waited: none is marked.
      {4, 150, {4, 3}, 0, 0, {0, 0, 0}},
      {20, 1u << 20, {16, 4}, 0, 0, {1, 0}},  // at most 16 pieces per call
      {1, 1u << 20, {}, 0, 0, {0}},           // a lone buffer goes by the single send
      {4, 1u << 20, {4}, 1, 0, {0}},
      {4, 150, {4, 3}, 1, 0, {0, 0, 0}},
      {6, 230, {6, 4, 2}, 1, 0, {0, 0, 0}},  // cut inside the third, then inside the fifth buffer
      {20, 1u << 20, {16, 4}, 1, 0, {1, 0}},
      // A filter that may drop sees each piece before it goes: one by one.
      {4, 1u << 20, {}, 2, 0, {0, 0, 0, 0}},
      // With a send limit a call takes the pieces that reach it and carries no more.
      {6, 1u << 20, {3, 3}, 0, 250, {1, 1, 0}},  // the second call ends with the fifth; the last alone
      {6, 1u << 20, {3, 3}, 1, 250, {1, 1, 0}},
      {7, 1u << 20, {3, 3, 3}, 0, 220, {1, 1, 1, 0}},  // calls cut inside the third, fifth and seventh
      {4, 150, {3, 3}, 0, 250, {1, 0, 0}},  // the socket takes less than the limit; the last alone
      {4, 1u << 20, {}, 0, 100, {1, 1, 1, 0}},  // pieces as large as the limit go one by one
      // Larger ones are cut at the limit; the rest of one goes along with the next.
      {4, 1u << 20, {2, 2}, 0, 60, {1, 1, 1, 1, 1, 1, 0}},
      {1, 1u << 20, {}, 0, 30, {1, 1, 1, 0}},  // one buffer in four calls
      {3, 1u << 20, {}, 2, 30, {1, 1, 1, 0, 1, 1, 1, 0, 1, 1, 1, 0}},
  };
  LINKREF<TESTSOCKLINK> listener(NewListener(4));
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.buffers * 1000 + int(c.limit % 1000) + c.filter * 100000 + c.sendLimit * 1000000);
    GATHERLINK* client = OpenGatherClient(control, listener.get(), nullptr);
    TCPSOCKLINK* child = Connected(listener.get(), client);
    ASSERT_NE(child, nullptr);
    client->limit = c.limit;
    std::string expected;
    for (int i = 0; i < c.buffers; ++i) {
      IOBUFFER* b = client->Take();
      ASSERT_NE(b, nullptr);
      std::string text(100, char('a' + i % 26));
      b->Write(text.data(), text.size());
      b->StartRead(b->Used());
      expected += text;
      client->sendChain.Append(b);
      ++client->queuedSends;
    }
    const int32_t sentBefore = client->buffersSent;
    const int64_t bytesBefore = client->bytes;
    control->sendFilter = c.filter ? &CountShown : nullptr;
    control->sendFilterKeepsAll = c.filter == 1;
    g_filterCalls = 0;
    g_filterBytes = 0;
    control->maximumSendSize = c.sendLimit;
    client->SendPending(0);
    control->maximumSendSize = 0;
    control->sendFilter = nullptr;
    control->sendFilterKeepsAll = 0;
    EXPECT_EQ(client->calls, c.calls);
    EXPECT_EQ(client->marks, c.marks);
    EXPECT_EQ(UnsentBytesOfLocalPort(client->GetLocalPort()), 0);
    for (int32_t most : client->mosts) EXPECT_EQ(most, c.sendLimit);
    EXPECT_EQ(g_filterCalls, c.filter ? c.buffers : 0);
    EXPECT_EQ(g_filterBytes, c.filter ? int64_t(expected.size()) : 0);
    EXPECT_EQ(client->buffersSent - sentBefore, c.buffers);
    EXPECT_EQ(client->bytes - bytesBefore, int64_t(expected.size()));
    EXPECT_EQ(client->queuedSends, 0);
    EXPECT_EQ(client->moreToSend, 0);
    EXPECT_EQ(client->sendBuffer, nullptr);
    EXPECT_EQ(ReceiveAtLeast(listener.get(), child, expected.size()), expected);
    ClosePair(client, child);
  }
}

TEST_F(SocketTest, AWriteOverManyBuffersGoesOutInGatheredBatches) {
  struct CASE {
    size_t length;
    int32_t queueLimit;
    std::vector<int> calls;
  };
  // 256-byte buffers: the pieces of one write wait for each other up to a batch of
  // 16, and never fill a limited send queue.
  const CASE cases[] = {
      {2000, 0, {8}},
      {256 * 20, 0, {16, 4}},
      {256 * 6, 4, {3, 3}},
  };
  LINKREF<TESTSOCKLINK> listener(NewListener(4));
  for (const CASE& c : cases) {
    SCOPED_TRACE(int(c.length));
    GATHERLINK* client = OpenGatherClient(control, listener.get(), buffers.group);
    TCPSOCKLINK* child = Connected(listener.get(), client);
    ASSERT_NE(child, nullptr);
    client->sendQueueLimit = c.queueLimit;
    std::string text;
    for (size_t i = 0; i < c.length; ++i) text += char('a' + i % 26);
    ASSERT_EQ(client->Write(TEXTSPAN(text.data(), int32_t(text.size()))), 1);
    EXPECT_EQ(client->calls, c.calls);
    EXPECT_EQ(client->queuedSends, 0);
    EXPECT_EQ(client->sendsHeld.load(), 0);
    EXPECT_EQ(ReceiveAtLeast(listener.get(), child, text.size()), text);
    ClosePair(client, child);
  }
}

TEST_F(SocketTest, AGatheredSendThatFailsIsHandledOnceWithItsOwnError) {
  // Four 100-byte buffers queued; the first gathered call fails. Its error is
  // the one the link acts on: no single send repeats the call that failed.
  struct CASE {
    const char* name;
    int32_t failWith;
    int reportedWritable;
    std::vector<int> calls;
    std::vector<int32_t> singles;
    int32_t error;
    int blocked;
  } cases[] = {
      {"would block", winsock::WSAEWOULDBLOCK, 0, {4}, {}, 0, 1},
      // Reported writable and still full: the first piece goes out blocking,
      // the next call would block again and the pass waits for the next report.
      {"would block after a writable report", winsock::WSAEWOULDBLOCK, 1, {4, 3}, {100}, 0, 1},
      {"reset", winsock::WSAECONNRESET, 0, {4}, {}, winsock::WSAECONNRESET, 0},
  };
  LINKREF<TESTSOCKLINK> listener(NewListener(4));
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.name);
    GATHERLINK* client = OpenGatherClient(control, listener.get(), buffers.group);
    TCPSOCKLINK* child = Connected(listener.get(), client);
    ASSERT_NE(child, nullptr);
    const std::string expected = QueueHundreds(client, 4, 'a');
    ASSERT_EQ(expected.size(), 400u);
    client->failWith = c.failWith;
    client->sendResumed = c.reportedWritable;
    client->sendAttempted = 0;
    client->SendPending(0);
    EXPECT_EQ(client->calls, c.calls);
    EXPECT_EQ(client->singles, c.singles);
    EXPECT_EQ(client->errorCode, c.error);
    EXPECT_EQ(client->sendBlocked, c.blocked);
    if (c.blocked) {
      // Everything still queued arrives, in order, once the socket takes bytes.
      EXPECT_EQ(client->moreToSend, 1);
      client->failWith = 0;
      EXPECT_EQ(ReceiveAtLeast(listener.get(), child, expected.size(), client), expected);
    }
    ClosePair(client, child);
  }
}

// A half-closing link whose peer has ended goes on sending. A peer that only
// ended its sending takes the bytes; a peer that has gone altogether answers
// them with a reset, which no socket event reports after the end: the pass that
// sent them finds it, though nothing more is sent after them.
TEST_F(SocketTest, AHalfClosingLinkFindsAGonePeerByTheBytesItSendsAfterTheEnd) {
  struct CASE {
    const char* name;
    bool peerGone;  // closed altogether, not only its sending
    int queued;     // 100-byte buffers sent after the end (several go in one gathered call)
  } cases[] = {
      {"peer gone, one buffer", true, 1},
      {"peer gone, buffers gathered in one call", true, 3},
      {"peer only ended its sending", false, 3},
  };
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.name);
    LINKREF<TESTSOCKLINK> listener(NewListener(4));
    GATHERLINK* client = OpenGatherClient(control, listener.get(), buffers.group);
    TCPSOCKLINK* child = Connected(listener.get(), client);
    ASSERT_NE(child, nullptr);
    client->halfClose = 1;
    child->halfClose = 1;  // an end of its own sending leaves it reading
    if (c.peerGone)
      child->Close(1);
    else
      child->EndSending();
    ASSERT_TRUE(Pump(listener.get(), nullptr, [&] {
      Step(client);
      return client->peerEnded != 0;
    }));
    ASSERT_EQ(client->closing, 0);
    const std::string sent = QueueHundreds(client, c.queued, 'k');
    ASSERT_EQ(sent.size(), size_t(c.queued) * 100);
    client->SendPending(0);
    EXPECT_EQ(client->calls.size(), c.queued > 1 ? 1u : 0u);
    if (c.peerGone) {
      EXPECT_EQ(client->closing, 1);
      EXPECT_EQ(client->reset, 1);
      EXPECT_EQ(client->errorCode, winsock::WSAECONNRESET);
      EXPECT_EQ(client->IsConnected(nullptr), 0);
      client->Close(1);
      client->Release();
      child->Release();
    } else {
      EXPECT_EQ(client->errorCode, 0);
      EXPECT_EQ(client->IsConnected(nullptr), 1);
      EXPECT_EQ(ReceiveAtLeast(listener.get(), child, sent.size()), sent);
      ClosePair(client, child);
    }
  }
}

TEST_F(SocketTest, AGatheredSendThatMeetsACloseLeavesNoBufferBehind) {
  // The close clears the send chain while a gathered send is under way: whether
  // the send took every piece or stopped inside one, nothing is put back on the
  // cleared chain and the link lets go of every buffer (the test's own hold on
  // each is the only one left).
  const size_t limits[] = {1u << 20, 150, 0};
  LINKREF<TESTSOCKLINK> listener(NewListener(4));
  for (size_t limit : limits) {
    SCOPED_TRACE(int(limit));
    GATHERLINK* client = OpenGatherClient(control, listener.get(), buffers.group);
    TCPSOCKLINK* child = Connected(listener.get(), client);
    ASSERT_NE(child, nullptr);
    client->limit = limit;
    std::vector<IOBUFFER*> queued;
    for (int i = 0; i < 6; ++i) {
      IOBUFFER* b = client->Take();
      ASSERT_NE(b, nullptr);
      std::string text(100, char('a' + i));
      b->Write(text.data(), text.size());
      b->StartRead(b->Used());
      b->AddRef();
      queued.push_back(b);
      client->sendChain.Append(b);
      ++client->queuedSends;
    }
    client->closeWhileSending = true;
    client->SendPending(0);
    EXPECT_EQ(client->calls, std::vector<int>{6});
    EXPECT_TRUE(client->sendChain.IsEmpty());
    EXPECT_EQ(client->sendBuffer, nullptr);
    EXPECT_EQ(client->queuedSends, 0);
    for (IOBUFFER* b : queued) {
      EXPECT_EQ(b->RefCount(), 1);
      b->Release();
    }
    client->Release();
    child->Close(1);
    child->Release();
  }
}

namespace {

// A gathering client that also takes batches of sends: it records each batch's
// sends and mark, and sends their bytes on its socket as the script says: per
// batch call the bytes the socket takes (the rest of the batch does not go), or
// kRefuse for a call that fails with `failWith`. Calls past the script take all.
class BATCHLINK : public GATHERLINK {
  WD_CLASSINFO(BATCHLINK, "BATCHLINK", "tBSL")
 public:
  using GATHERLINK::GATHERLINK;
  static constexpr int32_t kRefuse = -1;
  int OffersBatchSend() override { return 1; }
  int32_t TCPsendBatch(const SENDSLICE* slices, int count) override {
    std::vector<int32_t> lengths;
    std::string joined;
    for (int i = 0; i < count; ++i) {
      lengths.push_back(slices[i].length);
      joined.append(slices[i].data, size_t(slices[i].length));
    }
    batches.push_back(lengths);
    const size_t call = batches.size() - 1;
    marks.push_back(MoreFollowsSend());
    const int32_t takes = call < script.size() ? script[call] : int32_t(joined.size());
    if (takes == kRefuse) {
      pendingError = batchFailWith;
      return -1;
    }
    joined.resize(std::min(joined.size(), size_t(takes)));
    inGathered = true;
    const int32_t sent = TESTSOCKLINK::TCPsend(joined.data(), int32_t(joined.size()), 0, 0);
    inGathered = false;
    if (closeWhileSending) Close(1);
    return sent;
  }
  std::vector<std::vector<int32_t>> batches;
  std::vector<int32_t> script;
  int32_t batchFailWith = 0;
};

}  // namespace

TEST_F(SocketTest, SendsOfTheLimitGoOutInBatchesWithExactCountsAndNothingHeldBack) {
  // Three 250-byte buffers queued under a send limit of 100: the single sends
  // would be 100, 100, 50 per buffer. They go to the socket as batches of those
  // same sends, all marked as followed by more; the pass's last send goes alone
  // and unmarked, so nothing it sent waits in the socket. However the socket
  // takes a batch (a send in part, a would-block or a failure after some sends)
  // every byte it took is counted once, arrives once and in order, and what it
  // did not take goes out later.
  struct CASE {
    const char* name;
    std::vector<int32_t> script;  // per batch call: the bytes the socket takes
    int32_t failWith;
    std::vector<std::vector<int32_t>> firstBatches;  // the calls' sends, from the first on
    int32_t error;    // the link's error at the end of the pass
    int blocked;      // the pass ended waiting for the socket
    size_t arrives;   // the bytes that arrive (all of them unless the link failed)
  } cases[] = {
      {"all taken", {}, 0, {{100, 100, 50, 100, 100, 50, 100, 100}}, 0, 0, 750},
      // A send taken in part: the rest of its piece goes by the gathered send,
      // with the next buffer's head; then batches again.
      {"a send taken in part", {230}, 0, {{100, 100, 50, 100, 100, 50, 100, 100}}, 0, 0, 750},
      // A would-block after some sends: the next call finds the socket full and
      // the pass waits; the rest arrives once the socket takes bytes.
      {"would block midway", {150, BATCHLINK::kRefuse}, winsock::WSAEWOULDBLOCK,
       {{100, 100, 50, 100, 100, 50, 100, 100}}, 0, 1, 750},
      // A failure after some sends: what went is counted, the rest never goes.
      // (The 50 left of the first buffer went gathered with 50 of the second.)
      {"reset midway", {200, BATCHLINK::kRefuse}, winsock::WSAECONNRESET,
       {{100, 100, 50, 100, 100, 50, 100, 100}, {100, 100, 100, 100}}, winsock::WSAECONNRESET, 0, 300},
  };
  LINKREF<TESTSOCKLINK> listener(NewListener(4));
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.name);
    auto* client = OpenGatherClient<BATCHLINK>(control, listener.get(), buffers.group);
    TCPSOCKLINK* child = Connected(listener.get(), client);
    ASSERT_NE(child, nullptr);
    std::string expected;
    for (int i = 0; i < 3; ++i) {
      IOBUFFER* b = client->Take();
      ASSERT_NE(b, nullptr);
      std::string text;
      for (int k = 0; k < 250; ++k) text += char('a' + (i * 7 + k / 10) % 26);
      b->Write(text.data(), text.size());
      b->StartRead(b->Used());
      expected += text;
      client->sendChain.Append(b);
      ++client->queuedSends;
    }
    client->script = c.script;
    client->batchFailWith = c.failWith;
    const int64_t bytesBefore = client->bytes;
    const int32_t sentBefore = client->unreportedSent;
    control->maximumSendSize = 100;
    client->SendPending(0);
    ASSERT_GE(client->batches.size(), c.firstBatches.size());
    for (size_t i = 0; i < c.firstBatches.size(); ++i) EXPECT_EQ(client->batches[i], c.firstBatches[i]) << i;
    for (const auto& batch : client->batches) {
      EXPECT_GE(batch.size(), 2u);
      for (int32_t n : batch) EXPECT_LE(n, 100);
    }
    for (int32_t n : client->singles) EXPECT_LE(n, 100);
    EXPECT_EQ(client->errorCode, c.error);
    EXPECT_EQ(client->sendBlocked, c.blocked);
    if (c.blocked) {
      EXPECT_EQ(client->moreToSend, 1);
      client->script.clear();
      client->batches.clear();
    }
    if (!c.error) {
      EXPECT_EQ(ReceiveAtLeast(listener.get(), child, expected.size(), client), expected);
      EXPECT_EQ(client->queuedSends, 0);
      EXPECT_EQ(client->sendBuffer, nullptr);
      EXPECT_TRUE(client->sendChain.IsEmpty());
      // The pass's last call is unmarked: nothing it sent stays in the socket.
      ASSERT_FALSE(client->marks.empty());
      EXPECT_EQ(client->marks.back(), 0);
      EXPECT_EQ(UnsentBytesOfLocalPort(client->GetLocalPort()), 0);
    } else {
      std::string got;
      Pump(listener.get(), nullptr, [&] {
        got += DrainReceived(child);
        return got.size() >= c.arrives || !child->connection || child->errorCode || child->peerClosed;
      });
      got += DrainReceived(child);
      EXPECT_EQ(got, expected.substr(0, c.arrives));
    }
    // Each byte the socket took counted once, as the single sends count them.
    EXPECT_EQ(client->bytes - bytesBefore, int64_t(c.arrives));
    EXPECT_EQ(client->unreportedSent - sentBefore, int32_t(c.arrives));
    control->maximumSendSize = 0;
    ClosePair(client, child);
  }
}

namespace {

// A client whose send calls each take a little while (single, or gathered when
// `gather` is set), so that another sending thread or a close meets one under way.
class SLOWSENDLINK : public TESTSOCKLINK {
  WD_CLASSINFO(SLOWSENDLINK, "SLOWSENDLINK", "tSSL")
 public:
  using TESTSOCKLINK::TESTSOCKLINK;
  int32_t TCPsendGathered(IOBUFFER* const* buffers, int count, int32_t most) override {
    if (!gather) return 0;
    std::string joined;
    for (int i = 0; i < count; ++i)
      joined.append(reinterpret_cast<const char*>(buffers[i]->Cursor()), buffers[i]->Remaining());
    if (most > 0 && joined.size() > size_t(most)) joined.resize(size_t(most));
    std::this_thread::sleep_for(std::chrono::microseconds(100));
    return TESTSOCKLINK::TCPsend(joined.data(), int32_t(joined.size()), 0, 0);
  }
  int32_t TCPsend(const char* data, int32_t length, uint32_t address, uint16_t to) override {
    std::this_thread::sleep_for(std::chrono::microseconds(100));
    return TESTSOCKLINK::TCPsend(data, length, address, to);
  }
  bool gather = false;
};

// Whether each writer's records ("<letter><3 digits>.") came in their order
// from 0 on without a gap; `whole` also asks that all `count` of each came.
bool RecordsInOrder(const std::string& got, const char* writers, int count, bool whole,
                    std::string* why) {
  if (got.size() % 5 != 0) {
    *why = "a record cut: " + std::to_string(got.size()) + " bytes";
    return false;
  }
  std::string letters(writers);
  std::vector<int> next(letters.size(), 0);
  for (size_t at = 0; at < got.size(); at += 5) {
    const size_t who = letters.find(got[at]);
    const int number = std::atoi(got.substr(at + 1, 3).c_str());
    if (who == std::string::npos || number != next[who] || got[at + 4] != '.') {
      *why = "unexpected record " + got.substr(at, 5) + " at " + std::to_string(at);
      return false;
    }
    ++next[who];
  }
  for (size_t w = 0; whole && w < letters.size(); ++w)
    if (next[w] != count) {
      *why = std::string(1, letters[w]) + " stopped at " + std::to_string(next[w]);
      return false;
    }
  return true;
}

}  // namespace

TEST_F(SocketTest, ThreadsSendingOnOneLinkKeepEachOnesOrderStallNothingAndMeetACloseSafely) {
  // Two threads write records on one link at once; a send call runs outside
  // the link's lock, so one finds the other sending and leaves its data to it.
  // Without a close every record arrives, each writer's in order, and nothing
  // stays queued; with a close meeting the senders the link lets go of every
  // buffer, what arrived is each writer's records in order, and the socket is
  // let go only after the call using it (the sanitizer build catches a use of
  // a freed buffer). Bounded rounds, each thread a bounded number of writes.
  struct CASE {
    const char* name;
    bool gather;
    bool close;
  } cases[] = {
      {"single sends", false, false},
      {"gathered sends", true, false},
      {"single sends and a close", false, true},
      {"gathered sends and a close", true, true},
  };
  constexpr int kRecords = 40;
  constexpr int kRounds = 8;
  const char writers[] = "AB";
  LINKREF<TESTSOCKLINK> listener(NewListener(4));
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.name);
    for (int round = 0; round < kRounds; ++round) {
      SCOPED_TRACE(round);
      auto* client = new SLOWSENDLINK(control, LINK_OUTBOUND, 0);
      client->AddRef();
      client->gather = c.gather;
      client->port = listener->port;
      client->SetMode(0, 0);
      client->Open("127.0.0.1", buffers.group, 0);
      TCPSOCKLINK* child = Connected(listener.get(), client);
      ASSERT_NE(child, nullptr);
      std::atomic<int> ready{0};
      auto writer = [&](char letter) {
        ++ready;
        // Bounded: both threads start within the test's set-up of them.
        while (ready.load() < 2) std::this_thread::yield();
        for (int i = 0; i < kRecords; ++i) {
          char record[8];
          std::snprintf(record, sizeof record, "%c%03d.", letter, i);
          client->Write(TEXTSPAN(record, 5));
        }
      };
      std::thread a(writer, writers[0]);
      std::thread b(writer, writers[1]);
      std::thread closer;
      if (c.close)
        closer = std::thread([&, round] {
          std::this_thread::sleep_for(std::chrono::microseconds(150 * (round + 1)));
          client->Close(1);
        });
      a.join();
      b.join();
      if (closer.joinable()) closer.join();
      EXPECT_EQ(client->sendBuffer, nullptr);
      EXPECT_TRUE(client->sendChain.IsEmpty());
      EXPECT_EQ(client->sending, 0);
      std::string why;
      if (!c.close) {
        EXPECT_EQ(client->queuedSends, 0);
        const std::string got = ReceiveAtLeast(listener.get(), child, 2 * kRecords * 5);
        EXPECT_TRUE(RecordsInOrder(got, writers, kRecords, true, &why)) << why;
      } else {
        EXPECT_EQ(client->socket, client->values.invalidSocket);
        // What came before the close, up to the peer's end.
        std::string got;
        Pump(listener.get(), nullptr, [&] {
          got += DrainReceived(child);
          return !child->connection || child->errorCode || child->peerClosed;
        });
        got += DrainReceived(child);
        EXPECT_TRUE(RecordsInOrder(got, writers, kRecords, false, &why)) << why;
      }
      client->Close(1);
      client->Release();
      child->Close(1);
      child->Release();
    }
  }
}
