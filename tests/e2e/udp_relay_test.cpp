// The program as a datagram port relay: its TELNET service on the datagram
// protocol with a fixed target carries each peer's datagrams to a datagram echo
// target and the replies back to that peer; a PC the user list does not know
// gets nothing through; the program stops cleanly afterwards.
#include "program.h"
#include "support/udpecho.h"

#include <set>

namespace {

TEST_F(Program, ADatagramRelayCarriesEachPeersDatagramsToItsTargetAndBack) {
  ECHOTARGET target;
  Configure("", "TCP/IP Protocol = UDP\nTCP/IP Outbound Port = " + std::to_string(target.port));
  // The fixed target: the default TELNET server.
  Dir().Write("KESTRIL.INI",
              ReadFile(Dir().Path() + "/KESTRIL.INI") + "\n[Application Servers]\nTELNET Server = 127.0.0.1\n");
  RUN run(Dir(), WENDRAKE_PROGRAM);
  ASSERT_TRUE(Eventually([&] { return SystemLog(Dir()).find("is now ready") != std::string::npos; }))
      << SystemLog(Dir()) << run.Errors();

  // Two peers on the gateway PC (the shipped user list holds it), each from a
  // port of its own.
  const int first = DatagramSocket("127.0.0.1");
  const int second = DatagramSocket("127.0.0.1");
  ASSERT_GE(first, 0);
  ASSERT_GE(second, 0);
  const uint16_t port = uint16_t(telnetPort);
  std::string reply;
  // The first exchange is tried again until the relay answers (bounded).
  ASSERT_TRUE(Eventually([&] { return SendTo(first, port, "hello") && Receive(first, &reply, 500); }))
      << SystemLog(Dir());
  EXPECT_EQ(reply, "hello");
  for (int round = 0; round < 5; ++round) {
    const std::string a = "first " + std::to_string(round);
    const std::string b = "second " + std::to_string(round);
    ASSERT_TRUE(SendTo(first, port, a));
    ASSERT_TRUE(SendTo(second, port, b));
    std::string gotA, gotB;
    ASSERT_TRUE(Receive(first, &gotA));
    ASSERT_TRUE(Receive(second, &gotB));
    EXPECT_EQ(gotA, a);
    EXPECT_EQ(gotB, b);
  }

  // A PC the user list does not know: nothing reaches the target from it.
  const int stranger = DatagramSocket("127.0.0.2");
  ASSERT_GE(stranger, 0);
  ASSERT_TRUE(SendTo(stranger, port, "stranger"));
  EXPECT_FALSE(Receive(stranger, &reply, 1500)) << reply;
  for (const auto& [from, bytes] : target.Seen()) EXPECT_NE(bytes, "stranger");
  // The target saw the two peers from two ports of the gateway's.
  std::set<uint16_t> ports;
  for (const auto& [from, bytes] : target.Seen()) ports.insert(from);
  EXPECT_EQ(ports.size(), 2u);

  close(first);
  close(second);
  close(stranger);
  ASSERT_EQ(kill(run.Pid(), SIGTERM), 0);
  EXPECT_EQ(run.Wait(), 0) << run.Errors();
  const std::string log = SystemLog(Dir());
  EXPECT_NE(log.find("Starting application TELNET"), std::string::npos) << log;
  EXPECT_EQ(log.find("system error"), std::string::npos) << log;
}

}  // namespace
