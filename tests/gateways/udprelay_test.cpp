// The TELNET service as a datagram port relay on 127.0.0.1 over real sockets,
// against a datagram echo target: each peer's datagrams reach the target from a
// socket of the peer's own and the replies come back to that peer alone, every
// byte value and a datagram near the largest size pass unchanged, a peer quiet
// for its time gets a new socket, peers the relay may not take through get
// nothing through, and an empty datagram leaves the port serving.
#include "gateways/telappl.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "os/ossock.h"
#include "platform/spsystem.h"
#include "platform/strutil.h"
#include "server/appuser.h"
#include "server/svrsys.h"
#include "support/freeport.h"
#include "support/sockwait.h"
#include "support/svcroot.h"
#include "support/tracerec.h"
#include "support/udpecho.h"
#include "admitall.h"
#include "telpeers.h"

namespace {

using DATAGRAMTELNET = ADMITSALL<TELDEFINITION>;

class DatagramRelay : public SERVICEROOT {
 protected:
  void SetUp() override {
    SERVICEROOT::SetUp();
    type = new TELAPPTYPE("TELNET", "TELNET", 1, 1);
    type->AddRef();
    OnLoopback(type->Settings());
    type->Settings()->ipProtocol = 17;
    // A port of the tests' own: a datagram port bound to a port another test
    // process also took would share that port's datagrams with it.
    CopyText(type->Settings()->tcpipServicePort, std::to_string(PickLoopbackPort()).c_str(),
             sizeof type->Settings()->tcpipServicePort);
    definition = new DATAGRAMTELNET(type, 1);
    definition->AddRef();
    type->definition = definition;
    Hold(definition);
    StartMonitor();
  }
  void TearDown() override {
    if (started) {
      for (int fd : peers) ::close(fd);
      definition->StopApplication();
    }
    StopMonitor();
    LetGo(definition);
    type->definition = nullptr;
    definition->Release();
    type->Release();
    SERVICEROOT::TearDown();
  }

  // The relay to the target, started.
  void Start(uint16_t target) {
    CopyText(ServerSystem->options.servers.telnetServer, "127.0.0.1",
             sizeof ServerSystem->options.servers.telnetServer);
    CopyText(type->Settings()->outboundPort, std::to_string(target).c_str(),
             sizeof type->Settings()->outboundPort);
    ASSERT_EQ(definition->StartApplication(), 1);
    started = 1;
    port = uint16_t(std::atoi(definition->ListeningPort()));
    ASSERT_NE(port, 0);
  }
  // A peer on `from`, closed with the test.
  int Peer(const char* from = "127.0.0.1") {
    const int fd = DatagramSocket(from);
    EXPECT_GE(fd, 0);
    peers.push_back(fd);
    return fd;
  }
  // The relays standing now.
  int Relays() {
    TCPAPPINSTANCE* instance = definition->FirstInstance();
    if (!instance || !instance->monitor) return 0;
    int count = 0;
    CITERATOR<DATACONNECTION> walk;
    for (DATACONNECTION* c = walk.First(&instance->monitor->Connections()); c; c = walk.Next())
      if (dynamic_cast<UDPCONNECTION*>(c)) ++count;
    return count;
  }

  TELAPPTYPE* type = nullptr;
  DATAGRAMTELNET* definition = nullptr;
  int started = 0;
  uint16_t port = 0;
  std::vector<int> peers;
};

}  // namespace

TEST_F(DatagramRelay, EachPeersDatagramsReachTheTargetAndItsRepliesComeBackToItAlone) {
  ECHOTARGET target;
  Start(target.port);
  constexpr int kPeers = 3;
  constexpr int kRounds = 10;
  int fds[kPeers];
  for (int& fd : fds) fd = Peer();
  // Every peer has a datagram on the way in each round.
  std::map<int, std::vector<std::string>> got;
  for (int round = 0; round < kRounds; ++round) {
    for (int i = 0; i < kPeers; ++i)
      ASSERT_TRUE(SendTo(fds[i], port, "peer " + std::to_string(i) + " round " + std::to_string(round)));
    for (int i = 0; i < kPeers; ++i) {
      std::string reply;
      ASSERT_TRUE(Receive(fds[i], &reply)) << "peer " << i << " round " << round;
      got[i].push_back(reply);
    }
  }
  for (int i = 0; i < kPeers; ++i) {
    SCOPED_TRACE("peer " + std::to_string(i));
    ASSERT_EQ(got[i].size(), size_t(kRounds));
    for (int round = 0; round < kRounds; ++round)
      EXPECT_EQ(got[i][round], "peer " + std::to_string(i) + " round " + std::to_string(round));
  }
  // The target saw each peer from a port of its own, and only that peer there.
  std::map<uint16_t, std::set<char>> peersByPort;
  for (const auto& [from, bytes] : target.Seen()) peersByPort[from].insert(bytes[5]);
  EXPECT_EQ(peersByPort.size(), size_t(kPeers));
  for (const auto& [from, which] : peersByPort) EXPECT_EQ(which.size(), 1u) << "port " << from;
  EXPECT_EQ(Relays(), kPeers);

  // Every byte value, and a datagram near the largest there is, pass unchanged.
  std::string all;
  for (int b = 0; b < 256; ++b) all += char(b);
  std::string large(60000, '\0');
  for (size_t i = 0; i < large.size(); ++i) large[i] = char(i * 7 + i / 251);
  for (const std::string& bytes : {all, large}) {
    ASSERT_TRUE(SendTo(fds[0], port, bytes));
    std::string reply;
    ASSERT_TRUE(Receive(fds[0], &reply)) << bytes.size() << " bytes";
    EXPECT_TRUE(reply == bytes) << bytes.size() << " bytes sent, " << reply.size() << " back";
  }
}

TEST_F(DatagramRelay, APeerQuietForItsTimeGetsANewSocketAndTheOldOneCloses) {
  type->Settings()->udpReplyTimeout = 1;
  ECHOTARGET target;
  Start(target.port);
  const int fd = Peer();
  std::string reply;
  ASSERT_TRUE(SendTo(fd, port, "first"));
  ASSERT_TRUE(Receive(fd, &reply));
  EXPECT_EQ(reply, "first");
  EXPECT_EQ(Relays(), 1);
  // The program's timers are served as the shell's tick serves them.
  EXPECT_TRUE(WaitFor([&] {
    SpBlock.control->timers.RunDueTimers();
    return Relays() == 0;
  }, 10000)) << "the quiet relay still stands";
  ASSERT_TRUE(SendTo(fd, port, "second"));
  ASSERT_TRUE(Receive(fd, &reply));
  EXPECT_EQ(reply, "second");
  const auto seen = target.Seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_NE(seen[0].first, seen[1].first) << "the second datagram came from the closed relay's socket";
}

// A peer the relay may not take where the target is gets nothing through: a PC
// other than the gateway's to the gateway's own loopback target, a user
// without the service in its access mask.
TEST_F(DatagramRelay, APeerTheRelayMayNotTakeThereGetsNothingThrough) {
  ECHOTARGET target;
  Start(target.port);
  struct CASE {
    const char* from;
    uint32_t mask;
    const char* why;
  } cases[] = {
      {"127.0.0.2", APPUSER::kAllServices, "another PC to the gateway itself"},
      {"127.0.0.1", 0, "a user without the service"},
  };
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.why);
    definition->mask = c.mask;
    const int fd = Peer(c.from);
    ASSERT_TRUE(SendTo(fd, port, "let me through"));
    std::string reply;
    EXPECT_FALSE(Receive(fd, &reply, 1500)) << reply;
  }
  EXPECT_TRUE(target.Seen().empty());
  EXPECT_EQ(Relays(), 0);
  // The port still serves a peer it may take.
  definition->mask = APPUSER::kAllServices;
  const int fd = Peer();
  ASSERT_TRUE(SendTo(fd, port, "me"));
  std::string reply;
  ASSERT_TRUE(Receive(fd, &reply));
  EXPECT_EQ(reply, "me");
}

TEST_F(DatagramRelay, AnEmptyDatagramLeavesThePortServing) {
  ECHOTARGET target;
  Start(target.port);
  const int fd = Peer();
  ASSERT_TRUE(SendTo(fd, port, ""));
  // Given time to be read before the next one.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ASSERT_TRUE(SendTo(fd, port, "after the empty one"));
  std::string reply;
  ASSERT_TRUE(Receive(fd, &reply));
  EXPECT_EQ(reply, "after the empty one");
}

// A peer refused once is remembered for the quiet time of a relay: its further
// datagrams are dropped at the port without another login each.
TEST_F(DatagramRelay, ARefusedPeersFurtherDatagramsAreDroppedWithoutAnotherLogin) {
  ECHOTARGET target;
  Start(target.port);
  definition->mask = 0;
  TRACEREC trace(TRC_APP);
  const int fd = Peer();
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(SendTo(fd, port, "datagram " + std::to_string(i)));
    std::string reply;
    EXPECT_FALSE(Receive(fd, &reply, 300)) << reply;
  }
  const std::string text = trace.Text();
  size_t logins = 0;
  for (size_t at = text.find("User Login Failed"); at != std::string::npos;
       at = text.find("User Login Failed", at + 1))
    ++logins;
  EXPECT_EQ(logins, 1u) << text;
  EXPECT_TRUE(target.Seen().empty());
}
