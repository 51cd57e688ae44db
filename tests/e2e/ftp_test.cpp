// The program itself on the shipped configuration: its FTP gateway welcomes a
// client on the gateway PC, logs it in to an FTP server on loopback (the Python
// FTP server library), carries its commands and a download, and the program
// still stops cleanly afterwards.
#include "program.h"

#include "gateways/ftprig.h"

namespace {

class FtpProgram : public Program {
 protected:
  // The program runs and its FTP gateway listens.
  bool FtpReady() { return Ready() && Eventually([&] { return Accepts(ftpPort); }); }

  // Stops the program and checks that it ended cleanly with the FTP service run.
  void StopsCleanly(RUN& run) {
    ASSERT_EQ(kill(run.Pid(), SIGTERM), 0);
    EXPECT_EQ(run.Wait(), 0) << run.Errors();
    const std::string log = SystemLog(Dir());
    EXPECT_NE(log.find("Starting application FTP"), std::string::npos) << log;
    EXPECT_EQ(log.find("system error"), std::string::npos) << log;
    EXPECT_EQ(Count(log, "System log stopped"), 1u) << log;
  }

  const std::string welcome =
      "220-Welcome to the Wendrake FTP Gateway. Specify the host\r\n"
      "220-to connect to by using the command 'OPEN host-address'\r\n"
      "220 or the user name 'username@host-address'\r\n";
};

}  // namespace

TEST_F(FtpProgram, TheFtpGatewayLogsInToALocalServerAndTheProgramStopsCleanly) {
  TEMPDIR served;
  served.Write("hello.txt", "hello through the gateway\n");
  PYFTPSERVER server(served.Path());
  if (!server.Running()) GTEST_SKIP() << "the Python FTP server library is not installed";
  Configure();
  RUN run(Dir(), WENDRAKE_PROGRAM);
  ASSERT_TRUE(FtpReady()) << run.Errors();
  {
    FTPTESTCLIENT client{uint16_t(ftpPort)};
    ASSERT_TRUE(client.Connected());
    EXPECT_EQ(client.Reply(), welcome);
    EXPECT_EQ(client.Command("LIST"), "425 A data port must be specified!\r\n");
    EXPECT_EQ(client.Command("USER anonymous@127.0.0.1:" + std::to_string(server.port)).substr(0, 4), "331 ");
    EXPECT_EQ(client.Command("PASS guest").substr(0, 4), "230 ");
    EXPECT_EQ(client.Command("PWD").substr(0, 4), "257 ");
    EXPECT_EQ(client.Command("TYPE I").substr(0, 4), "200 ");
    EXPECT_EQ(client.Command("SIZE hello.txt"), "213 26\r\n");
    EXPECT_EQ(client.Command("QUIT").substr(0, 4), "221 ");
    EXPECT_TRUE(client.Closed());
  }
  StopsCleanly(run);
}

TEST_F(FtpProgram, AFileDownloadedThroughTheGatewayArrivesWhole) {
  TEMPDIR served;
  std::string bytes(3 * 1024 * 1024 + 5, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = char((i * 131 + 7) & 0xFF);
  served.Write("big.bin", bytes);
  PYFTPSERVER server(served.Path());
  if (!server.Running()) GTEST_SKIP() << "the Python FTP server library is not installed";
  Configure();
  RUN run(Dir(), WENDRAKE_PROGRAM);
  ASSERT_TRUE(FtpReady()) << run.Errors();
  {
    FTPTESTCLIENT client{uint16_t(ftpPort)};
    ASSERT_EQ(client.Reply(), welcome);
    ASSERT_EQ(client.Command("USER anonymous@127.0.0.1:" + std::to_string(server.port)).substr(0, 4), "331 ");
    ASSERT_EQ(client.Command("PASS guest").substr(0, 4), "230 ");
    EXPECT_EQ(client.Command("TYPE I").substr(0, 4), "200 ");
    EXPECT_EQ(client.Port().substr(0, 4), "200 ");
    FTPTESTCLIENT::TRANSFER t = client.Transfer("RETR big.bin");
    EXPECT_TRUE(t.data == bytes) << t.data.size();
    EXPECT_EQ(t.last.substr(0, 4), "226 ");
    EXPECT_EQ(client.Command("QUIT").substr(0, 4), "221 ");
  }
  StopsCleanly(run);
}
