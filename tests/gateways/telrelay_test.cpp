// The TELNET service on 127.0.0.1 over real sockets, against scripted servers:
// the dialogue's texts byte for byte, every byte value and a megabyte each way
// through the relay, every byte delivered when either side closes right after
// a large write, failed and refused opens answered with another try, targets
// at the gateway itself refused to other PCs, the port relay to a fixed target,
// USER with a server that waits for its client, bytes a client sent before
// it left delivered once the server connection stands, and a relay ended by
// one side while the other still sends.
#include "gateways/telappl.h"

#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "os/ossock.h"
#include "platform/pgmthrea.h"
#include "platform/spsystem.h"
#include "platform/strutil.h"
#include "server/appmgr.h"
#include "server/appuser.h"
#include "server/svrsys.h"
#include "support/iobuftest.h"
#include "support/sockwait.h"
#include "support/svcroot.h"
#include "admitall.h"
#include "telpeers.h"

namespace {

using TESTTELNET = ADMITSALL<TELDEFINITION>;

const std::string kWelcome = std::string(kTelWelcomeText) + kTelPrompt;
const std::string kFailed = std::string(kTelConnectFailedText) + kTelPrompt;
constexpr size_t kMegabyte = 1 << 20;

class RelaySockets : public SERVICEROOT {
 protected:
  void SetUp() override {
    SERVICEROOT::SetUp();
    type = new TELAPPTYPE("TELNET", "TELNET", 1, 1);
    type->AddRef();
    OnLoopback(type->Settings());
    definition = new TESTTELNET(type, 1);
    definition->AddRef();
    type->definition = definition;
    // The service as the manager holds it: its port is one of the gateway's own.
    Hold(definition);
    StartMonitor();
  }
  void TearDown() override {
    if (started) StopService(definition, true);
    StopMonitor();
    LetGo(definition);
    type->definition = nullptr;
    definition->Release();
    type->Release();
    SERVICEROOT::TearDown();
  }

  void Start() {
    ASSERT_EQ(definition->StartApplication(), 1);
    started = 1;
    port = uint16_t(std::atoi(definition->ListeningPort()));
  }

  // A client (from `from`, any when null) that has read the welcome text.
  int Client(const char* from = nullptr) {
    int fd = ConnectFrom(from, port);
    EXPECT_GE(fd, 0);
    if (fd >= 0) {
      EXPECT_EQ(ReadBytes(fd, kWelcome.size()), kWelcome);
    }
    return fd;
  }

  static std::string OpenLine(uint16_t target) {
    return "open 127.0.0.1:" + std::to_string(target) + "\r\n";
  }

  // A client relayed to the target on 127.0.0.1, as a port relay (the fixed
  // target set to it) or through the dialogue's open command; the service
  // starts first if it has not. -1 when the client could not connect.
  int RelayClient(bool portRelay, uint16_t target) {
    CopyText(ServerSystem->options.servers.telnetServer, portRelay ? "127.0.0.1" : "",
             sizeof ServerSystem->options.servers.telnetServer);
    if (portRelay) {
      CopyText(type->Settings()->outboundPort, std::to_string(target).c_str(),
               sizeof type->Settings()->outboundPort);
    }
    if (!started) Start();
    int fd = portRelay ? ConnectFrom(nullptr, port) : Client();
    if (fd >= 0 && !portRelay && !SendAll(fd, OpenLine(target))) {
      ::close(fd);
      fd = -1;
    }
    return fd;
  }

  TELAPPTYPE* type = nullptr;
  TESTTELNET* definition = nullptr;
  int started = 0;
  uint16_t port = 0;
};

}  // namespace

TEST_F(RelaySockets, TheDialogueAnswersByteForByteAndOpensTheHostNamed) {
  Start();
  SCRIPTEDSERVER server([](int fd) {
    SendAll(fd, "server says hi\r\n");
    std::string line = ReadUntil(fd, "\n");
    SendAll(fd, "got " + line);
  });
  int fd = Client();
  ASSERT_GE(fd, 0);
  struct CASE {
    std::string line;
    std::string answer;
  } refused[] = {
      {"localhost\r\n", std::string(kTelInvalidText) + kTelPrompt},
      {"co 127.0.0.1\r\n", std::string(kTelInvalidText) + kTelPrompt},
      {std::string("open\r\0", 6), std::string(kTelInvalidText) + kTelPrompt},
      {"user bob@\r\n", std::string(kTelInvalidText) + kTelPrompt},
      {"open none\r\n", kFailed},
      {"OPEN *\r\n", kFailed},
      {"open 127.0.0.1:" + std::to_string(UnusedPort()) + "\r\n", kFailed},
  };
  for (const CASE& c : refused) {
    SCOPED_TRACE(c.line);
    ASSERT_TRUE(SendAll(fd, c.line));
    EXPECT_EQ(ReadBytes(fd, c.answer.size()), c.answer);
  }
  // IAC DO 1 in front of the command is taken out; CR NUL ends the line.
  ASSERT_TRUE(SendAll(fd, "\xFF\xFD\x01" "o 127.0.0.1:" + std::to_string(server.port) +
                              std::string("\r\0", 2)));
  EXPECT_EQ(ReadUntil(fd, "\r\n"), "server says hi\r\n");
  ASSERT_TRUE(SendAll(fd, "plain line\n"));
  EXPECT_EQ(ReadUntil(fd, "\n"), "got plain line\n");
  ::close(fd);
}

// A stop leaves nothing behind that keeps the service from relaying once it is
// started again: each run opens a server through the dialogue and relays.
TEST_F(RelaySockets, AServiceStoppedAndStartedAgainRelays) {
  for (int run = 0; run < 3; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    Start();
    SCRIPTEDSERVER server([](int fd) {
      std::string line = ReadUntil(fd, "\n");
      SendAll(fd, "got " + line);
    });
    int fd = Client();
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(SendAll(fd, OpenLine(server.port)));
    ASSERT_TRUE(SendAll(fd, "line " + std::to_string(run) + "\n"));
    EXPECT_EQ(ReadUntil(fd, "\n"), "got line " + std::to_string(run) + "\n");
    ::close(fd);
    server.Wait();
    if (run == 2) break;  // the fixture stops the last run
    TCPAPPINSTANCE* instance = definition->FirstInstance();
    WaitFor([&] {
      return definition->monitor->Connections().Count() <= 1 &&
             (!instance || !instance->monitor || instance->monitor->Connections().Count() <= 1);
    }, 5000);
    ASSERT_EQ(definition->StopApplication(), 1);
    started = 0;
  }
}

TEST_F(RelaySockets, EveryByteValuePassesBothWaysUnchanged) {
  std::string all;
  for (int round = 0; round < 4; ++round)
    for (int b = 0; b < 256; ++b) all += char(b);
  Start();
  std::string atServer;
  SCRIPTEDSERVER server([&](int fd) {
    atServer = ReadBytes(fd, all.size());
    SendAll(fd, all);
  });
  int fd = Client();
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(SendAll(fd, OpenLine(server.port)));
  ASSERT_TRUE(SendAll(fd, all));
  EXPECT_TRUE(ReadBytes(fd, all.size()) == all);
  EXPECT_TRUE(atServer == all) << atServer.size() << " bytes at the server";
  ::close(fd);
}

TEST_F(RelaySockets, AMegabyteEachWay) {
  const std::string up = PatternBytes(kMegabyte, 1);
  const std::string down = PatternBytes(kMegabyte, 2);
  Start();
  std::string atServer;
  SCRIPTEDSERVER server([&](int fd) {
    atServer = ReadBytes(fd, up.size());
    SendAll(fd, down);
  });
  int fd = Client();
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(SendAll(fd, OpenLine(server.port)));
  ASSERT_TRUE(SendAll(fd, up));
  const std::string atClient = ReadBytes(fd, down.size());
  server.Wait();
  EXPECT_TRUE(atServer == up) << atServer.size() << " of " << up.size() << " bytes";
  EXPECT_TRUE(atClient == down) << atClient.size() << " of " << down.size() << " bytes";
  ::close(fd);
}

// Whichever side closes right after a large write (while the relay is paused
// for flow control), the other side gets every byte, then the end.
TEST_F(RelaySockets, EveryByteArrivesWhenOneSideClosesRightAfterALargeWrite) {
  const std::string bulk = PatternBytes(kMegabyte, 3);
  Start();
  for (const bool serverCloses : {true, false}) {
    SCOPED_TRACE(serverCloses ? "the server closes" : "the client closes");
    std::string atServer;
    bool serverSawTheEnd = false;
    SCRIPTEDSERVER server([&](int fd) {
      if (serverCloses)
        SendAll(fd, bulk);
      else
        serverSawTheEnd = ReadToEnd(fd, &atServer);
    });
    int fd = Client();
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(SendAll(fd, OpenLine(server.port)));
    if (serverCloses) {
      std::string got;
      EXPECT_TRUE(ReadToEnd(fd, &got));
      EXPECT_TRUE(got == bulk) << got.size() << " of " << bulk.size() << " bytes";
      ::close(fd);
    } else {
      ASSERT_TRUE(SendAll(fd, bulk));
      ::close(fd);
      server.Wait();
      EXPECT_TRUE(serverSawTheEnd);
      EXPECT_TRUE(atServer == bulk) << atServer.size() << " of " << bulk.size() << " bytes";
    }
  }
}

// A client that ends its sending right behind its question still gets the
// whole answer, which the server sends only once it has seen that end; then
// the server's end reaches the client.
TEST_F(RelaySockets, AClientThatEndsItsSendingStillGetsTheWholeAnswer) {
  const std::string question = PatternBytes(100000, 4);
  const std::string answer = PatternBytes(kMegabyte, 5);
  Start();
  std::string atServer;
  bool serverSawTheEnd = false;
  SCRIPTEDSERVER server([&](int fd) {
    SendAll(fd, "ready\n");
    serverSawTheEnd = ReadToEnd(fd, &atServer);
    SendAll(fd, answer);
  });
  int fd = Client();
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(SendAll(fd, OpenLine(server.port)));
  // The relay stands once the server speaks.
  ASSERT_EQ(ReadBytes(fd, 6), "ready\n");
  ASSERT_TRUE(SendAll(fd, question));
  ASSERT_EQ(::shutdown(fd, SHUT_WR), 0);
  std::string got;
  EXPECT_TRUE(ReadToEnd(fd, &got));
  server.Wait();
  ::close(fd);
  EXPECT_TRUE(serverSawTheEnd);
  EXPECT_TRUE(atServer == question) << atServer.size() << " of " << question.size() << " bytes";
  EXPECT_TRUE(got == answer) << got.size() << " of " << answer.size() << " bytes";
}

TEST_F(RelaySockets, TargetsAtTheGatewayItselfAreRefusedToOtherPcsAndItsServicePortsToAll) {
  Start();
  SCRIPTEDSERVER server([](int fd) { SendAll(fd, "local service\r\n"); });
  struct CASE {
    const char* from;   // 127.0.0.2 stands for another PC
    uint16_t target;
    bool refused;
  } cases[] = {
      {"127.0.0.2", server.port, true},
      {nullptr, port, true},  // the gateway's own TELNET port, even from the gateway PC
  };
  for (const CASE& c : cases) {
    SCOPED_TRACE(std::string(c.from ? c.from : "127.0.0.1") + " to " + std::to_string(c.target));
    int fd = Client(c.from);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(SendAll(fd, OpenLine(c.target)));
    EXPECT_EQ(ReadBytes(fd, kFailed.size()), kFailed);
    ::close(fd);
  }
  // The gateway PC itself reaches a loopback service.
  int fd = Client();
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(SendAll(fd, OpenLine(server.port)));
  EXPECT_EQ(ReadUntil(fd, "\r\n"), "local service\r\n");
  ::close(fd);
}

TEST_F(RelaySockets, UserWithAServerThatWaitsForItsClientRelaysAtOnce) {
  Start();
  std::string first;
  SCRIPTEDSERVER server([&](int fd) {
    first = ReadUntil(fd, "\n");  // says nothing until the client does
    SendAll(fd, "welcome " + first);
  });
  int fd = Client();
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(SendAll(fd, "user bob@127.0.0.1:" + std::to_string(server.port) + "\r\n"));
  // The relay stands once connected; what the client types reaches the server.
  ASSERT_TRUE(SendAll(fd, "hello\n"));
  EXPECT_EQ(ReadUntil(fd, "\n"), "welcome hello\n");
  server.Wait();
  EXPECT_EQ(first, "hello\n");  // no log-in command of the gateway's own
  ::close(fd);
}

namespace {

// Both monitors of the service hold no connection but their listening and
// template ones (bounded wait).
bool OnlyTheServicesOwnConnectionsLeft(TESTTELNET* definition) {
  TCPAPPINSTANCE* instance = definition->FirstInstance();
  return WaitFor(
      [&] {
        return definition->monitor->Connections().Count() <= 1 &&
               (!instance || !instance->monitor || instance->monitor->Connections().Count() <= 1);
      },
      10000);
}

}  // namespace

TEST_F(RelaySockets, APortRelayToAFixedTargetPassesEarlyBytesAndClosesAfterAFailure) {
  CopyText(ServerSystem->options.servers.telnetServer, "127.0.0.1",
           sizeof ServerSystem->options.servers.telnetServer);
  {
    std::string atServer;
    SCRIPTEDSERVER server([&](int fd) {
      atServer = ReadBytes(fd, 6);
      SendAll(fd, "pong\r\n");
    });
    CopyText(type->Settings()->outboundPort, std::to_string(server.port).c_str(),
             sizeof type->Settings()->outboundPort);
    Start();
    // No welcome: the bytes sent at once wait for the connection.
    int fd = ConnectFrom(nullptr, port);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(SendAll(fd, "ping\r\n"));
    EXPECT_EQ(ReadBytes(fd, 6), "pong\r\n");
    server.Wait();
    EXPECT_EQ(atServer, "ping\r\n");
    ::close(fd);
  }
  // Nothing listens at the target: the failure text, then the end, also for
  // a client that sent bytes meanwhile (they have nowhere to go).
  CopyText(type->Settings()->outboundPort, std::to_string(UnusedPort()).c_str(),
           sizeof type->Settings()->outboundPort);
  for (const std::string& sent :
       {std::string(), std::string("ping\r\n"), PatternBytes(256 * 1024, 10)}) {
    SCOPED_TRACE(std::to_string(sent.size()) + " bytes sent");
    int fd = ConnectFrom(nullptr, port);
    ASSERT_GE(fd, 0);
    std::thread sender([&] { SendAll(fd, sent); });
    std::string got;
    EXPECT_TRUE(ReadToEnd(fd, &got)) << std::strerror(errno);
    sender.join();
    EXPECT_EQ(got, kFailed);
    ::close(fd);
  }
  EXPECT_TRUE(OnlyTheServicesOwnConnectionsLeft(definition));
}

TEST_F(RelaySockets, ARefusedClientIsToldWhyAndClosed) {
  Start();
  struct CASE {
    int serverUp;
    uint32_t mask;
    std::string text;
  } cases[] = {
      {0, APPUSER::kAllServices, std::string(kTelUnavailableText) + kTelPrompt},
      {1, ~definition->accessBit, std::string(kTelNotAuthorizedText) + kTelPrompt},
  };
  for (const CASE& c : cases) {
    for (const bool asksAnyway : {false, true}) {
      SCOPED_TRACE(c.text + (asksAnyway ? " (and an open sent at once)" : ""));
      ServerSystem->serversStarted = c.serverUp;
      definition->mask = c.mask;
      // What a refused client sends is never carried out: no server hears of it.
      SCRIPTEDSERVER server([](int) {});
      int fd = ConnectFrom(nullptr, port);
      ASSERT_GE(fd, 0);
      if (asksAnyway) {
        ASSERT_TRUE(SendAll(fd, OpenLine(server.port)));
      }
      std::string got;
      EXPECT_TRUE(ReadToEnd(fd, &got));
      EXPECT_EQ(got, c.text);
      ::close(fd);
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      EXPECT_FALSE(server.accepted);
    }
  }
  ServerSystem->serversStarted = 1;
  definition->mask = APPUSER::kAllServices;
}

// Relays open through the dialogue or as a port relay to the fixed target end
// at both of their ends when the service stops under them, after every byte
// relayed so far has arrived; the next start relays again.
TEST_F(RelaySockets, OpenRelaysEndAtBothEndsWhenTheServiceStops) {
  constexpr int kRelays = 3;
  for (const bool portRelay : {false, true}) {
    SCOPED_TRACE(portRelay ? "port relay" : "dialogue");
    CopyText(ServerSystem->options.servers.telnetServer, portRelay ? "127.0.0.1" : "",
             sizeof ServerSystem->options.servers.telnetServer);
    std::string heard[kRelays], afterThat[kRelays];
    std::atomic<bool> hasHeard[kRelays] = {};
    bool serverSawTheEnd[kRelays] = {};
    std::unique_ptr<SCRIPTEDSERVER> servers[kRelays];
    int clients[kRelays];
    for (int i = 0; i < kRelays; ++i) {
      servers[i] = std::make_unique<SCRIPTEDSERVER>([&, i](int fd) {
        SendAll(fd, "ready " + std::to_string(i) + "\r\n");
        heard[i] = ReadUntil(fd, "\n");
        hasHeard[i] = true;
        serverSawTheEnd[i] = ReadToEnd(fd, &afterThat[i]);
      });
      if (portRelay) {
        CopyText(type->Settings()->outboundPort, std::to_string(servers[i]->port).c_str(),
                 sizeof type->Settings()->outboundPort);
      }
      if (i == 0) Start();
      clients[i] = portRelay ? ConnectFrom(nullptr, port) : Client();
      ASSERT_GE(clients[i], 0);
      if (!portRelay) {
        ASSERT_TRUE(SendAll(clients[i], OpenLine(servers[i]->port)));
      }
      // The relay stands once the server has spoken through it.
      ASSERT_EQ(ReadUntil(clients[i], "\r\n"), "ready " + std::to_string(i) + "\r\n");
      ASSERT_TRUE(SendAll(clients[i], "from client " + std::to_string(i) + "\n"));
    }
    // What the clients sent has reached their servers before the stop.
    for (int i = 0; i < kRelays; ++i) ASSERT_TRUE(WaitFor([&] { return hasHeard[i].load(); }));
    ASSERT_EQ(definition->StopApplication(), 1);
    started = 0;
    for (int i = 0; i < kRelays; ++i) {
      SCOPED_TRACE("relay " + std::to_string(i));
      std::string rest;
      // The end, or a reset; not a read that waits in vain.
      const bool ended = ReadToEnd(clients[i], &rest) || errno == ECONNRESET;
      EXPECT_TRUE(ended) << std::strerror(errno);
      EXPECT_EQ(rest, "");
      ::close(clients[i]);
      servers[i]->Wait();
      EXPECT_EQ(heard[i], "from client " + std::to_string(i) + "\n");
      EXPECT_TRUE(serverSawTheEnd[i]);
      EXPECT_EQ(afterThat[i], "");
    }
  }
}

// Both ends of a relay closing at the same moment, through the dialogue and as
// a port relay: each end gets every byte the other sent before its end, and
// the service lets go of both connections; a full close of both ends at once
// ends the relay as well.
TEST_F(RelaySockets, BothEndsClosingAtOnceEndTheRelayWithEveryByteDelivered) {
  const std::string up = PatternBytes(256 * 1024, 6);
  const std::string down = PatternBytes(256 * 1024, 7);
  constexpr int kRounds = 3;
  for (const bool portRelay : {false, true}) {
    for (int round = 0; round < kRounds; ++round) {
      for (const bool halfClose : {true, false}) {
        SCOPED_TRACE(std::string(portRelay ? "port relay" : "dialogue") + ", round " +
                     std::to_string(round) + (halfClose ? ", sending ended" : ", closed"));
        std::atomic<bool> go{false};
        std::string atServer;
        bool serverSawTheEnd = false;
        SCRIPTEDSERVER server([&](int fd) {
          SendAll(fd, "ready\n");
          if (!WaitFor([&] { return go.load(); }, 10000)) return;
          if (!halfClose) return;  // the script's end closes the socket
          std::thread sender([&] {
            SendAll(fd, down);
            ::shutdown(fd, SHUT_WR);
          });
          serverSawTheEnd = ReadToEnd(fd, &atServer);
          sender.join();
        });
        int fd = RelayClient(portRelay, server.port);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(ReadBytes(fd, 6), "ready\n");
        go = true;
        if (halfClose) {
          std::thread sender([&] {
            SendAll(fd, up);
            ::shutdown(fd, SHUT_WR);
          });
          std::string atClient;
          EXPECT_TRUE(ReadToEnd(fd, &atClient));
          sender.join();
          server.Wait();
          EXPECT_TRUE(atClient == down) << atClient.size() << " of " << down.size() << " bytes";
          EXPECT_TRUE(serverSawTheEnd);
          EXPECT_TRUE(atServer == up) << atServer.size() << " of " << up.size() << " bytes";
        }
        ::close(fd);
        server.Wait();
        EXPECT_TRUE(OnlyTheServicesOwnConnectionsLeft(definition));
      }
    }
  }
}

namespace {

// A listener on 127.0.0.1 whose accept queue one connection fills: a
// connection opened to it meanwhile stays connecting (its SYN is dropped and
// sent again about a second later) until Free() lets the first one go.
// Without `full` it is a plain listener that connections reach at once.
class FULLLISTENER {
 public:
  explicit FULLLISTENER(bool full = true) {
    m_listen = ListenOnLoopback(full ? 0 : 4, &port);
    if (full) m_filler = ConnectFrom(nullptr, port);
  }
  ~FULLLISTENER() {
    if (m_filler >= 0) ::close(m_filler);
    ::close(m_listen);
  }
  // Takes the connection that filled the queue; the next accept waits for
  // the one that was kept connecting.
  void Free() {
    if (m_filler < 0) return;
    int first = ::accept(m_listen, nullptr, nullptr);
    if (first >= 0) ::close(first);
  }
  int Accept() { return ::accept(m_listen, nullptr, nullptr); }
  FULLLISTENER(const FULLLISTENER&) = delete;
  FULLLISTENER& operator=(const FULLLISTENER&) = delete;

  uint16_t port = 0;

 private:
  int m_listen = -1;
  int m_filler = -1;
};

}  // namespace

// The client sends and leaves while the gateway's connection to the server is
// still being made: what it sent reaches the server once that connection
// stands, then the end. A client that sent nothing is simply closed. Either
// way the service keeps no connection. A port relay's client that sends and
// ends at once may be gone before its connection is even opened: its bytes
// still go (rounds, so that its end is met both before and after);
// so they do when the connection stands at once, while the client's end is
// being handled.
TEST_F(RelaySockets, BytesSentBeforeTheServerConnectionStandsReachItAfterTheClientLeft) {
  struct CASE {
    bool portRelay;
    std::string sent;
    bool held;  // the connection to the server is kept connecting
    int rounds;
  } cases[] = {
      {false, "typed ahead\r\n", true, 1},
      {false, "", true, 1},
      {true, "sent at once\r\n", true, 4},
      {true, "", true, 2},
      {true, "sent at once\r\n", false, 40},
  };
  for (const CASE& c : cases) {
    for (int round = 0; round < c.rounds; ++round) {
      const std::string& sent = c.sent;
      SCOPED_TRACE(std::string(c.portRelay ? "port relay, " : "dialogue, ") +
                   std::to_string(sent.size()) + " bytes sent" + (c.held ? ", held" : "") +
                   ", round " + std::to_string(round));
      FULLLISTENER server(c.held);
      int fd = RelayClient(c.portRelay, server.port);
      ASSERT_GE(fd, 0);
      ASSERT_TRUE(SendAll(fd, sent));
      ASSERT_EQ(::shutdown(fd, SHUT_WR), 0);
      auto serverGetsWhatWasSent = [&] {
        if (sent.empty()) return;
        server.Free();
        int at = server.Accept();
        EXPECT_GE(at, 0) << "the connection to the server was given up";
        if (at >= 0) {
          BoundSocket(at);
          std::string atServer;
          EXPECT_TRUE(ReadToEnd(at, &atServer));
          ::close(at);
          EXPECT_EQ(atServer, sent);
        }
      };
      // A relay that stands passes the client's end to the server and ends
      // the client once the server's end comes back.
      if (!c.held) serverGetsWhatWasSent();
      // The gateway closes the client once it has handled its end, with the
      // connection to the server still being made.
      std::string got;
      EXPECT_TRUE(ReadToEnd(fd, &got));
      EXPECT_EQ(got, "");
      ::close(fd);
      if (c.held) serverGetsWhatWasSent();
      // With nothing to deliver the connect may be given up at once.
      EXPECT_TRUE(OnlyTheServicesOwnConnectionsLeft(definition));
    }
  }
}

// One side of a relay closes while the other still sends, through the
// dialogue and as a port relay: a client still sending gets the whole answer
// of a server that closed, then the end (a reset may follow it, since it
// sends on); a server still sending sees the end of a client that closed.
// A server that resets once its whole answer is in the gateway's socket (the
// reset may then come while part of it still waits to be read) is answered the
// same way. Either way the service lets go of both connections, also when the
// relay had paused the side still sending because the closing side did not read.
TEST_F(RelaySockets, ASideThatClosesWhileTheOtherStillSendsEndsTheRelayAfterItsAnswer) {
  const std::string answer = PatternBytes(64 * 1024, 8);
  const std::string chunk = PatternBytes(16 * 1024, 9);
  // Sends until the relay ends, at most 256 chunks; false when it ended.
  auto sendOn = [&](int fd, const std::atomic<bool>& stop) {
    for (int i = 0; i < 256 && !stop; ++i)
      if (!SendAll(fd, chunk)) return false;
    return true;
  };
  enum ENDING { SERVERCLOSES, SERVERRESETS, CLIENTCLOSES };
  const char* const endings[] = {", the server closes", ", the server resets",
                                 ", the client closes"};
  for (const bool portRelay : {false, true}) {
    for (const ENDING ending : {SERVERCLOSES, SERVERRESETS, CLIENTCLOSES}) {
      const bool serverCloses = ending != CLIENTCLOSES;
      SCOPED_TRACE(std::string(portRelay ? "port relay" : "dialogue") + endings[ending]);
      std::string atServer;
      bool serverSawTheEnd = false;
      std::atomic<bool> stop{false};
      SCRIPTEDSERVER server([&](int fd) {
        ReadUntil(fd, "\n");
        if (serverCloses) {
          SendAll(fd, answer);
          if (ending == SERVERRESETS) {
            // Reset as soon as the gateway's socket holds the whole answer (a
            // wait bounded in turns and time: the gateway reads on while its
            // client does).
            const auto until =
                std::chrono::steady_clock::now() + std::chrono::seconds(kPeerTimeoutSeconds);
            int unsent = 1;
            for (int turn = 0;
                 turn < 10000000 && (::ioctl(fd, SIOCOUTQ, &unsent) != 0 || unsent > 0) &&
                 std::chrono::steady_clock::now() < until;
                 ++turn)
              std::this_thread::yield();
            EXPECT_EQ(unsent, 0) << "the answer never reached the gateway";
            linger hard{1, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
          }
          return;  // closes with the client's bytes unread
        }
        // Sends on past the client's end, then waits for the relay's end.
        SendAll(fd, "ready\n");
        sendOn(fd, stop);
        serverSawTheEnd = ReadToEnd(fd, &atServer) || errno == ECONNRESET;
      });
      int fd = RelayClient(portRelay, server.port);
      ASSERT_GE(fd, 0);
      ASSERT_TRUE(SendAll(fd, "hello\n"));
      if (serverCloses) {
        std::thread sender([&] { sendOn(fd, stop); });
        std::string got;
        const bool ended = ReadToEnd(fd, &got) || errno == ECONNRESET;
        stop = true;
        sender.join();
        EXPECT_TRUE(ended) << std::strerror(errno);
        EXPECT_TRUE(got == answer) << got.size() << " of " << answer.size() << " bytes";
        ::close(fd);
        server.Wait();
      } else {
        ASSERT_EQ(ReadUntil(fd, "ready\n"), "ready\n");
        ::close(fd);  // with the server's bytes unread
        server.Wait();
        EXPECT_TRUE(serverSawTheEnd) << std::strerror(errno);
        EXPECT_EQ(atServer, "");
      }
      EXPECT_TRUE(OnlyTheServicesOwnConnectionsLeft(definition));
    }
  }
}

namespace {

// The buffers the system's pools have handed out and not had back.
int32_t BuffersHandedOut() {
  SPCONTROL* control = SpBlock.control;
  return control->smallBufferPool.HandedOut() + control->largeBufferPool.HandedOut() +
         control->hugeBufferPool.HandedOut();
}

}  // namespace

// Odd-sized streams both ways at once, one reader stalled at first: every byte
// arrives in order, the stalled side's source stops being read (the buffers
// held for the relay stay within a window per direction, however much is
// written), and the client's end, sent behind bytes still queued, reaches the
// server only after all of them.
TEST_F(RelaySockets, StreamsBothWaysWithAStalledReaderStayExactAndBounded) {
  struct CASE {
    const char* name;
    size_t up, down;
    bool serverStalls;  // else the client stalls
  };
  const CASE cases[] = {
      {"server stalls", 20 * kMegabyte + 12345, 3 * kMegabyte + 777, true},
      {"client stalls", 3 * kMegabyte + 4093, 20 * kMegabyte + 1, false},
  };
  // The buffers a relay may hold per direction: its window, the one being
  // read and one being taken on; the rest of the service (its listener, the
  // dialogue) holds a few.
  const int32_t bound = 2 * (kRelayWindow + 2) + 8;
  Start();
  const int32_t before = BuffersHandedOut();
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string up = PatternBytes(c.up, 7);
    const std::string down = PatternBytes(c.down, 8);
    std::atomic<bool> done{false};
    std::atomic<int32_t> most{0};
    // Samples what the pools hold out, bounded in turns (and so in time).
    std::thread watch([&] {
      for (int turn = 0; turn < 60000 && !done; ++turn) {
        const int32_t now = BuffersHandedOut() - before;
        if (now > most) most = now;
        std::this_thread::sleep_for(std::chrono::microseconds(500));
      }
    });
    // The stalled reader waits before its first read while the other side writes on.
    auto stallThenRead = [](int fd, std::string* got, bool stall) {
      if (stall) std::this_thread::sleep_for(std::chrono::milliseconds(400));
      return ReadToEnd(fd, got);
    };
    std::string atServer;
    bool serverSawTheEnd = false;
    SCRIPTEDSERVER server([&](int fd) {
      std::thread sender([&] { SendAll(fd, down); });
      serverSawTheEnd = stallThenRead(fd, &atServer, c.serverStalls);
      sender.join();
    });
    int fd = RelayClient(false, server.port);
    ASSERT_GE(fd, 0);
    std::thread sender([&] {
      SendAll(fd, up);
      ::shutdown(fd, SHUT_WR);
    });
    std::string atClient;
    const bool clientSawTheEnd = stallThenRead(fd, &atClient, !c.serverStalls);
    sender.join();
    server.Wait();
    done = true;
    watch.join();
    ::close(fd);
    EXPECT_TRUE(serverSawTheEnd);
    EXPECT_TRUE(clientSawTheEnd);
    EXPECT_TRUE(atServer == up) << atServer.size() << " of " << up.size() << " bytes";
    EXPECT_TRUE(atClient == down) << atClient.size() << " of " << down.size() << " bytes";
    EXPECT_LE(most.load(), bound);
  }
}
