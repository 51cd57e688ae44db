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

namespace {

// A Python ftplib client on the PC with that address (active mode: the PORT it
// sends names its own address). It logs in through the gateway to the server,
// lists, downloads, uploads and downloads again, and prints what it got.
constexpr const char* kFtplibClient = R"PY(
import ftplib, hashlib, io, sys
source, gateway, server = sys.argv[1], int(sys.argv[2]), sys.argv[3]
ftp = ftplib.FTP(timeout=30, source_address=(source, 0))
try:
    greeting = ftp.connect("127.0.0.1", gateway)
    print("greeting", greeting.splitlines()[-1])
    ftp.set_pasv(False)
    print("login", ftp.login("anonymous@" + server, "guest")[:3])
    print("names", sorted(ftp.nlst()))
    got = io.BytesIO()
    ftp.retrbinary("RETR hello.txt", got.write)
    print("hello", got.getvalue().decode())
    blob = bytes(range(256)) * 4096
    ftp.storbinary("STOR up.bin", io.BytesIO(blob))
    back = io.BytesIO()
    ftp.retrbinary("RETR up.bin", back.write)
    print("upload", len(back.getvalue()), "same" if back.getvalue() == blob else "differs")
    print("quit", ftp.quit()[:3])
except ftplib.all_errors as e:
    print("error", str(e).strip())
)PY";

}  // namespace

// Ordinary FTP clients (ftplib and curl, active mode): on the gateway PC they
// are served whole, list, download and upload. Other PCs of the LAN are told
// apart by their addresses: one the user list names is greeted, and its target
// on loopback (the gateway itself for another PC) gets the one refusal text; a
// PC the list does not name is told it may not use the gateway and closed,
// whatever client it runs.
TEST_F(FtpProgram, RealClientsAreServedOrRefusedByWhichPcTheyRunOn) {
  TEMPDIR served;
  served.Write("hello.txt", "hello through the gateway\n");
  PYFTPSERVER server(served.Path());
  if (!server.Running()) GTEST_SKIP() << "the Python FTP server library is not installed";
  Configure();
  Dir().Write("KESTRIL.INI", ReadFile(Dir().Path() + "/KESTRIL.INI") + "\n[Authorized Users]\nOffice = 127.0.0.2\n");
  Dir().Write("ftpclient.py", kFtplibClient);
  RUN run(Dir(), WENDRAKE_PROGRAM);
  ASSERT_TRUE(FtpReady()) << run.Errors();
  const std::string target = "127.0.0.1:" + std::to_string(server.port);
  auto ftplib = [&](const char* source) {
    return CommandOutput("timeout 90 python3 '" + Dir().Path() + "/ftpclient.py' " + source + " " +
                         std::to_string(ftpPort) + " " + target);
  };
  // curl logs in as "anonymous@host:port" (escaped in the URL) from the address
  // given, and sends PORT with that address; its exit code follows the body.
  auto curl = [&](const char* source) {
    return CommandOutput("timeout 90 curl -s -S --max-time 60 --interface " + std::string(source) +
                         " --ftp-port " + source + " --disable-eprt 'ftp://anonymous%40127.0.0.1%3A" +
                         std::to_string(server.port) + ":guest@127.0.0.1:" + std::to_string(ftpPort) +
                         "/hello.txt'; echo \"exit $?\"");
  };
  const std::string greeting = "greeting 220 or the user name 'username@host-address'\n";
  EXPECT_EQ(ftplib("127.0.0.1"), greeting +
                                     "login 230\n"
                                     "names ['hello.txt']\n"
                                     "hello hello through the gateway\n\n"
                                     "upload 1048576 same\n"
                                     "quit 221\n");
  EXPECT_EQ(curl("127.0.0.1"), "hello through the gateway\nexit 0\n");
  // A PC of the list: admitted, its target refused once.
  EXPECT_EQ(ftplib("127.0.0.2"), greeting + "error 420 Unable to connect to the specified host.\n");
  const std::string officeCurl = curl("127.0.0.2");
  EXPECT_NE(officeCurl.find("420"), std::string::npos) << officeCurl;
  EXPECT_EQ(officeCurl.find("hello through"), std::string::npos) << officeCurl;
  // Not in the list: the refusal, then the connection ends.
  EXPECT_EQ(ftplib("127.0.0.3"), "error 555 You are not authorized to access the Wendrake FTP Gateway!\n");
  const std::string refusedCurl = curl("127.0.0.3");
  EXPECT_NE(refusedCurl.find("exit 8"), std::string::npos) << refusedCurl;
  EXPECT_EQ(refusedCurl.find("hello through"), std::string::npos) << refusedCurl;
  StopsCleanly(run);
}

// lftp, a client that keeps its own session state (features asked, sizes and
// dates looked up before a transfer), on the gateway PC in active mode: it logs
// in as "user@host:port", lists, downloads an empty file and a file of several
// megabytes, uploads one, and every file arrives whole at the other end. Its
// settings make a failing step end the run instead of being tried again.
TEST_F(FtpProgram, LftpListsDownloadsAndUploadsThroughTheGateway) {
  TEMPDIR served;
  TEMPDIR local;
  auto pattern = [](size_t size, unsigned step) {
    std::string bytes(size, '\0');
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = char((i * step + 7) & 0xFF);
    return bytes;
  };
  struct FILECASE {
    const char* name;
    std::string bytes;
  };
  const FILECASE downloads[] = {{"empty.bin", ""}, {"big.bin", pattern(3 * 1024 * 1024 + 5, 131)}};
  for (const FILECASE& f : downloads) served.Write(f.name, f.bytes);
  const std::string uploaded = pattern(2 * 1024 * 1024 + 3, 17);
  local.Write("up.bin", uploaded);
  PYFTPSERVER server(served.Path());
  if (!server.Running()) GTEST_SKIP() << "the Python FTP server library is not installed";
  if (std::system("command -v lftp >/dev/null 2>&1") != 0) GTEST_SKIP() << "lftp is not installed";
  Configure();
  RUN run(Dir(), WENDRAKE_PROGRAM);
  ASSERT_TRUE(FtpReady()) << run.Errors();
  std::string script =
      "set net:max-retries 1\n"
      "set net:timeout 10\n"
      "set net:reconnect-interval-base 1\n"
      "set ftp:passive-mode off\n"
      "set ftp:ssl-allow no\n"
      "set cmd:fail-exit yes\n"
      "set xfer:clobber on\n"
      "open -u 'anonymous@127.0.0.1:" +
      std::to_string(server.port) + ",guest' -p " + std::to_string(ftpPort) + " 127.0.0.1\n" + "cls -1\n";
  for (const FILECASE& f : downloads) script += "get " + std::string(f.name) + " -o " + local / f.name + "\n";
  script += "put " + local / "up.bin" + " -o up.bin\nbye\n";
  Dir().Write("session.lftp", script);
  const std::string out =
      CommandOutput("timeout 120 lftp -f '" + Dir().Path() + "/session.lftp' </dev/null; echo \"exit $?\"");
  EXPECT_EQ(out, "big.bin\nempty.bin\nexit 0\n") << SystemLog(Dir());
  for (const FILECASE& f : downloads) {
    ASSERT_TRUE(local.Exists(f.name)) << f.name;
    const std::string got = local.Read(f.name);
    EXPECT_TRUE(got == f.bytes) << f.name << ": " << got.size() << " bytes of " << f.bytes.size();
  }
  const std::string stored = served.Read("up.bin");
  EXPECT_TRUE(stored == uploaded) << stored.size() << " bytes of " << uploaded.size();
  StopsCleanly(run);
}

// The sites log (the shipped "Logfile Format") tells each PC's access by the
// target's host and port, once the connection to it stands: an FTP login whose
// server refuses the connection is logged as refused and never as an access, a
// login that reaches its server as an access, and a TELNET session to another
// port of the same host as an access of its own.
TEST_F(FtpProgram, TheLogTellsAccessesOnceMadeAndRefusedOnesAsRefused) {
  TEMPDIR served;
  served.Write("hello.txt", "hello through the gateway\n");
  PYFTPSERVER server(served.Path());
  if (!server.Running()) GTEST_SKIP() << "the Python FTP server library is not installed";
  // A TELNET server of one session: it greets and waits for the client to end.
  uint16_t telnetTarget = 0;
  const int listener = FtpListen("127.0.0.1", &telnetTarget);
  ASSERT_GE(listener, 0);
  std::thread greeter([listener] {
    pollfd p{listener, POLLIN, 0};
    if (poll(&p, 1, 30000) != 1) return;
    const int s = accept(listener, nullptr, nullptr);
    if (s < 0) return;
    const std::string hello = "hello from the server\r\n";
    (void)!send(s, hello.data(), hello.size(), MSG_NOSIGNAL);
    char buffer[256];
    timeval tv{10, 0};
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    while (recv(s, buffer, sizeof buffer, 0) > 0) {
    }
    close(s);
  });
  const int closedPort = FreePort();
  Configure();
  RUN run(Dir(), WENDRAKE_PROGRAM);
  ASSERT_TRUE(FtpReady()) << run.Errors();
  {
    FTPTESTCLIENT client{uint16_t(ftpPort)};
    ASSERT_TRUE(client.Connected());
    client.Reply();
    EXPECT_EQ(client.Command("USER anonymous@127.0.0.1:" + std::to_string(closedPort)).substr(0, 4), "420 ");
  }
  {
    FTPTESTCLIENT client{uint16_t(ftpPort)};
    ASSERT_TRUE(client.Connected());
    client.Reply();
    EXPECT_EQ(client.Command("USER anonymous@127.0.0.1:" + std::to_string(server.port)).substr(0, 4), "331 ");
    EXPECT_EQ(client.Command("PASS guest").substr(0, 4), "230 ");
    EXPECT_EQ(client.Command("QUIT").substr(0, 4), "221 ");
  }
  {
    const int s = FtpConnect("127.0.0.1", uint16_t(telnetPort));
    ASSERT_GE(s, 0);
    std::string got;
    EXPECT_TRUE(ReadUntil(s, "Gateway> ", got)) << got;
    const std::string open = "OPEN 127.0.0.1 " + std::to_string(telnetTarget) + "\r\n";
    ASSERT_TRUE(FtpSendAll(s, open));
    EXPECT_TRUE(ReadUntil(s, "hello from the server", got)) << got;
    close(s);
  }
  greeter.join();
  close(listener);
  StopsCleanly(run);
  const std::string log = SystemLog(Dir());
  const std::string closed = "127.0.0.1:" + std::to_string(closedPort);
  EXPECT_NE(log.find("USER Local User was refused by " + closed + " using FTP"), std::string::npos) << log;
  EXPECT_EQ(log.find("accessed " + closed), std::string::npos) << log;
  EXPECT_NE(log.find("USER Local User accessed 127.0.0.1:" + std::to_string(server.port) + " using FTP"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("USER Local User accessed 127.0.0.1:" + std::to_string(telnetTarget) + " using TELNET"),
            std::string::npos)
      << log;
}
