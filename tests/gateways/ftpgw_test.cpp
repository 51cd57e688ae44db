// The FTP gateway on 127.0.0.1 over real sockets: against a scripted server
// (the exact commands the server sees, the data connection to the client made
// from the service port minus 1) and against a real FTP server (listings,
// downloads of an empty and a multi-megabyte file compared byte for byte, an
// upload, two transfers in a row, two clients at once, QUIT closing both
// sides), and the replies that refuse what the gateway does not carry.
#include "gateways/ftpappl.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <set>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "comms/tcpsockl.h"
#include "admitall.h"
#include "ftprig.h"
#include "telpeers.h"
#include "gateways/ftpside.h"
#include "gateways/ftpclient.h"
#include "platform/dataobj.h"
#include "platform/semaphor.h"
#include "os/ossock.h"
#include "platform/pgmthrea.h"
#include "platform/spsystem.h"
#include "platform/strutil.h"
#include "server/appmgr.h"
#include "server/appuser.h"
#include "server/svrsys.h"
#include "support/sockwait.h"
#include "support/tracerec.h"
#include "support/svcroot.h"
#include "support/tempdir.h"

using ::testing::AnyOf;
using ::testing::ElementsAre;

namespace {

using TESTFTP = ADMITSALL<FTPDEFINITION>;

const std::string kWelcome =
    "220-Welcome to the Wendrake FTP Gateway. Specify the host\r\n"
    "220-to connect to by using the command 'OPEN host-address'\r\n"
    "220 or the user name 'username@host-address'\r\n";

class FtpGateway : public SERVICEROOT {
 protected:
  void SetUp() override {
    SERVICEROOT::SetUp();
    type = new FTPAPPTYPE;
    type->AddRef();
    auto* cfg = dynamic_cast<FTPCFG*>(type->configuration);
    ASSERT_NE(cfg, nullptr);
    OnLoopback(cfg);
    const std::string servicePort = ServicePort();
    ASSERT_NE(servicePort, "0");
    CopyText(cfg->tcpipServicePort, servicePort.c_str(), sizeof cfg->tcpipServicePort);
    CopyText(cfg->outboundPort, "21", sizeof cfg->outboundPort);
    cfg->secureListen = 1;
    definition = new TESTFTP(type);
    definition->AddRef();
    type->definition = definition;
    Hold(definition);
    StartMonitor();
    ASSERT_EQ(definition->StartApplication(), 1);
    started = 1;
    port = uint16_t(std::atoi(definition->ListeningPort()));
    ASSERT_NE(port, 0);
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

  // The service's port: none given (one the program takes in turn).
  virtual std::string ServicePort() { return ""; }

  // A client that has read the gateway's welcome and logged in to the server.
  void LogIn(FTPTESTCLIENT& client, uint16_t serverPort, const std::string& password = "guest") {
    ASSERT_TRUE(client.Connected());
    ASSERT_EQ(client.Reply(), kWelcome);
    ASSERT_EQ(client.Command("USER anonymous@127.0.0.1:" + std::to_string(serverPort)).substr(0, 3), "331");
    ASSERT_EQ(client.Command("PASS " + password).substr(0, 3), "230");
  }

  FTPAPPTYPE* type = nullptr;
  TESTFTP* definition = nullptr;
  int started = 0;
  uint16_t port = 0;
};

// A turn of the script without a data connection.
FTPSCRIPTSTEP Step(const char* expect, const char* reply) {
  FTPSCRIPTSTEP step;
  step.expect = expect;
  step.reply = reply;
  return step;
}

std::string RandomBytes(size_t n, unsigned seed) {
  std::mt19937 generator(seed);
  std::string bytes(n, '\0');
  for (char& c : bytes) c = char(generator() & 0xFF);
  return bytes;
}

// Each connection is reported open once while it lives: every open report
// makes a status row, and a second row would keep showing a connection after it
// has gone.
class OPENREPORTS {
 public:
  OPENREPORTS() {
    Self() = this;
    m_saved = DataConnectionHook;
    DataConnectionHook = &Note;
  }
  ~OPENREPORTS() {
    DataConnectionHook = m_saved;
    Self() = nullptr;
  }
  int Repeated() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_repeated;
  }

 private:
  static OPENREPORTS*& Self() {
    static OPENREPORTS* self = nullptr;
    return self;
  }
  static void Note(DATACONNECTION* connection, int event) {
    OPENREPORTS* self = Self();
    if (!self) return;
    std::lock_guard<std::mutex> lock(self->m_mutex);
    if (event == CONN_OPENED) {
      if (!self->m_open.insert(connection).second) ++self->m_repeated;
    } else if (event == CONN_CLOSED || event == CONN_FORCED || event == CONN_OPEN_FAILED) {
      self->m_open.erase(connection);
    }
  }
  CONNECTIONCALLBACK m_saved = nullptr;
  std::mutex m_mutex;
  std::set<DATACONNECTION*> m_open;
  int m_repeated = 0;
};

// Data connections to the clients leave from the port below the service's: the
// service gets a port whose lower neighbour this test process holds, which the
// ports the program's listeners take in turn (shared with the other test
// processes) cannot promise.
class FtpGatewayTransfers : public FtpGateway {
 protected:
  std::string ServicePort() override { return std::to_string(PickLoopbackPortWithOneBelow()); }
  // Installed before the service starts and taken away after it has stopped:
  // the service's threads report connections until then.
  OPENREPORTS reports;
};

}  // namespace

TEST_F(FtpGatewayTransfers, TheServerSeesTheClientsCommandsAndTheGatewaysOwnPortInOrder) {
  FTPSCRIPTSERVER server({
      Step("USER anonymous", "331 Password please.\r\n"),
      Step("PASS guest", "230 Logged in.\r\n"),
      Step("PORT 127,0,0,1,*", "200 PORT command successful.\r\n"),
      {"LIST", "150 Here it comes.\r\n", FTPSCRIPTSTEP::SEND, "a.txt\r\nb.txt\r\n", "226 Done.\r\n"},
      Step("PORT 127,0,0,1,*", "200 PORT command successful.\r\n"),
      {"RETR empty", "150 Opening.\r\n", FTPSCRIPTSTEP::SEND, "", "226 Done.\r\n"},
      Step("PORT 127,0,0,1,*", "200 PORT command successful.\r\n"),
      {"STOR up.bin", "150 Send it.\r\n", FTPSCRIPTSTEP::RECEIVE, "", "226 Stored.\r\n"},
      Step("QUIT", "221 Bye.\r\n"),
  });
  FTPTESTCLIENT client(port);
  LogIn(client, server.port);
  EXPECT_EQ(client.Port(), "200 PORT command successful.\r\n");
  FTPTESTCLIENT::TRANSFER list = client.Transfer("LIST");
  EXPECT_EQ(list.first, "150 Here it comes.\r\n");
  EXPECT_EQ(list.data, "a.txt\r\nb.txt\r\n");
  EXPECT_EQ(list.last, "226 Done.\r\n");
  EXPECT_EQ(client.Port(), "200 PORT command successful.\r\n");
  FTPTESTCLIENT::TRANSFER empty = client.Transfer("RETR empty");
  EXPECT_EQ(empty.first, "150 Opening.\r\n");
  EXPECT_EQ(empty.data, "");
  EXPECT_EQ(empty.last, "226 Done.\r\n");
  EXPECT_EQ(client.Port(), "200 PORT command successful.\r\n");
  const std::string upload = RandomBytes(300000, 7);
  FTPTESTCLIENT::TRANSFER stored = client.Transfer("STOR up.bin", &upload);
  EXPECT_EQ(stored.last, "226 Stored.\r\n");
  EXPECT_EQ(client.Command("QUIT"), "221 Bye.\r\n");
  EXPECT_TRUE(client.Closed());
  EXPECT_EQ(reports.Repeated(), 0);
  // The gateway reaches the client's data port from the port below its own
  // (held free for it by this test), for every transfer in turn.
  const uint16_t below = uint16_t(port - 1);
  EXPECT_EQ(list.peerPort, below);
  EXPECT_EQ(empty.peerPort, below);
  EXPECT_EQ(stored.peerPort, below);

  const std::vector<std::string> commands = server.Commands();
  ASSERT_EQ(commands.size(), 9u);
  const char* expected[] = {"USER anonymous", "PASS guest", "PORT", "LIST", "PORT", "RETR empty", "PORT", "STOR up.bin", "QUIT"};
  for (size_t i = 0; i < commands.size(); ++i)
    EXPECT_EQ(commands[i].substr(0, std::strlen(expected[i])), expected[i]) << i;
  // The server never sees the client's own address or port: only the gateway's.
  EXPECT_EQ(commands[2].substr(0, 15), "PORT 127,0,0,1,");
  EXPECT_EQ(server.Received(), upload);
}

TEST_F(FtpGateway, WhatTheGatewayCannotCarryIsAnsweredAndTheSessionGoesOn) {
  FTPSCRIPTSERVER server({
      Step("USER anonymous", "331 Password please.\r\n"),
      Step("PASS guest", "230 Logged in.\r\n"),
      Step("SYST", "215 UNIX Type: L8\r\n"),
      Step("QUIT", "221 Bye.\r\n"),
  });
  FTPTESTCLIENT client(port);
  ASSERT_EQ(client.Reply(), kWelcome);
  struct CASE {
    const char* line;
    const char* reply;
  } before[] = {
      {"SYST", "500 Invalid Command.\r\n"},
      {"PORT 127,0,0,1,4,1", "500 Invalid Command.\r\n"},
      {"LIST", "425 A data port must be specified!\r\n"},
      {"USER anonymous", "420 A host address must be specified.\r\n"},
      {"PASV", "502 Command not implemented.\r\n"},
  };
  for (const CASE& c : before) EXPECT_EQ(client.Command(c.line), c.reply) << c.line;
  ASSERT_EQ(client.Command("USER anonymous@127.0.0.1:" + std::to_string(server.port)), "331 Password please.\r\n");
  ASSERT_EQ(client.Command("PASS guest"), "230 Logged in.\r\n");
  const CASE after[] = {
      {"LIST", "425 A data port must be specified!\r\n"},
      {"PORT 127,0,0,1,256,1", "500 Invalid Command.\r\n"},
      {"PORT 127,0,0,1,4", "500 Invalid Command.\r\n"},
      // Data goes to the client's own address only.
      {"PORT 127,0,0,9,4,1", "500 Invalid Command.\r\n"},
      {"EPSV", "502 Command not implemented.\r\n"},
      {"OPEN 127.0.0.1", "500 Invalid Command.\r\n"},
      {"SYST", "215 UNIX Type: L8\r\n"},
  };
  for (const CASE& c : after) EXPECT_EQ(client.Command(c.line), c.reply) << c.line;
  EXPECT_EQ(client.Command("QUIT"), "221 Bye.\r\n");
  EXPECT_TRUE(client.Closed());
  const std::vector<std::string> commands = server.Commands();
  EXPECT_EQ(commands, (std::vector<std::string>{"USER anonymous", "PASS guest", "SYST", "QUIT"}));
}

// What a client hides in a line (TELNET commands before the word, a CR or NUL
// inside it), the long and extended forms of PORT and PASV, and a PORT to one
// of the client's privileged ports never reach the server unchecked.
TEST_F(FtpGateway, NoLineGetsPastTheGuardInDisguise) {
  FTPSCRIPTSERVER server({
      Step("USER anonymous", "331 Password please.\r\n"),
      Step("PASS guest", "230 Logged in.\r\n"),
      Step("ABOR", "226 Aborted.\r\n"),
      Step("SIZE a\xFF\xFF", "550 No such file.\r\n"),
      Step("QUIT", "221 Bye.\r\n"),
  });
  FTPTESTCLIENT client(port);
  LogIn(client, server.port);
  const struct {
    std::string line;
    const char* reply;
  } cases[] = {
      {"\xFF\xF4PORT 127,0,0,9,4,1", "500 Invalid Command.\r\n"},
      {"\xFF\xFB\x01PORT 127,0,0,9,4,1", "500 Invalid Command.\r\n"},
      {"PORT 127,0,0,1,0,21", "500 Invalid Command.\r\n"},
      {"\xFF\xF4PORT 127,0,0,1,3,255", "500 Invalid Command.\r\n"},
      {"LPRT 4,4,127,0,0,9,2,4,1", "502 Command not implemented.\r\n"},
      {"lpsv", "502 Command not implemented.\r\n"},
      {"\xFF\xF4" "EPSV", "502 Command not implemented.\r\n"},
      {std::string("NOOP\0DELE f", 11), "500 Invalid Command.\r\n"},
      {"NOOP\rDELE f", "500 Invalid Command.\r\n"},
      // The urgent abort clients send: the command word behind the TELNET
      // commands goes on alone; a data byte 255 (IAC IAC) stays one.
      {"\xFF\xF4\xFF\xF2" "ABOR", "226 Aborted.\r\n"},
      {"SIZE a\xFF\xFF", "550 No such file.\r\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(client.Command(c.line), c.reply) << c.line;
  EXPECT_EQ(client.Command("QUIT"), "221 Bye.\r\n");
  EXPECT_TRUE(client.Closed());
  EXPECT_EQ(server.Commands(), (std::vector<std::string>{"USER anonymous", "PASS guest", "ABOR", "SIZE a\xFF\xFF", "QUIT"}));
}

// A server that writes several replies at once (a preliminary and a final
// reply, a multi-line reply and the next): each reaches the client, none waits
// for more bytes from the server.
TEST_F(FtpGateway, RepliesThatArriveInOneReadAllReachTheClient) {
  struct CASE {
    const char* command;
    std::vector<std::string> replies;
  } cases[] = {
      {"NOOP", {"125 Starting.\r\n", "226 Done.\r\n"}},
      {"STAT", {"211-Status follows\r\n211-  connected\r\n211 End.\r\n", "200 Next.\r\n"}},
      {"HELP", {"214 One.\r\n", "214 Two.\r\n", "214 Three.\r\n"}},
  };
  std::vector<FTPSCRIPTSTEP> script{Step("USER anonymous", "331 Password please.\r\n"),
                                    Step("PASS guest", "230 Logged in.\r\n")};
  for (const CASE& c : cases) {
    std::string all;
    for (const std::string& r : c.replies) all += r;
    script.push_back(Step(c.command, all.c_str()));
  }
  script.push_back(Step("QUIT", "221 Bye.\r\n"));
  FTPSCRIPTSERVER server(script);
  FTPTESTCLIENT client(port);
  LogIn(client, server.port);
  for (const CASE& c : cases) {
    EXPECT_EQ(client.Command(c.command), c.replies[0]) << c.command;
    for (size_t i = 1; i < c.replies.size(); ++i) EXPECT_EQ(client.Reply(), c.replies[i]) << c.command;
  }
  EXPECT_EQ(client.Command("QUIT"), "221 Bye.\r\n");
  EXPECT_TRUE(client.Closed());
}

TEST_F(FtpGateway, AServerThatCannotBeReachedGetsOneReply) {
  FTPTESTCLIENT client(port);
  ASSERT_EQ(client.Reply(), kWelcome);
  const uint16_t nobody = [] {
    uint16_t p = 0;
    const int fd = FtpListen("127.0.0.1", &p);
    ::close(fd);
    return p;
  }();
  EXPECT_EQ(client.Command("USER anonymous@127.0.0.1:" + std::to_string(nobody)),
            "420 Unable to connect to the specified host.\r\n");
  // Nothing more follows, and the next command is read.
  EXPECT_EQ(client.Command("SYST"), "500 Invalid Command.\r\n");
}

// A target given by name is checked once its connection stands: the gateway's
// loopback is for the gateway PC only (127.0.0.3 stands for another PC).
TEST_F(FtpGateway, ANamedTargetOnTheGatewaysLoopbackIsForTheGatewayPcOnly) {
  struct CASE {
    const char* from;
    bool refused;
  } cases[] = {{"127.0.0.1", false}, {"127.0.0.3", true}};
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.from);
    FTPSCRIPTSERVER server({Step("USER anonymous", "331 Password please.\r\n"), Step("QUIT", "221 Bye.\r\n")});
    FTPTESTCLIENT client(port, c.from);
    ASSERT_TRUE(client.Connected());
    ASSERT_EQ(client.Reply(), kWelcome);
    const std::string reply = client.Command("USER anonymous@localhost:" + std::to_string(server.port));
    if (c.refused) {
      EXPECT_EQ(reply, "420 Unable to connect to the specified host.\r\n");
      // The session goes on without a server, which heard nothing.
      EXPECT_EQ(client.Command("SYST"), "500 Invalid Command.\r\n");
      EXPECT_TRUE(server.Commands().empty());
    } else {
      EXPECT_EQ(reply, "331 Password please.\r\n");
      EXPECT_EQ(client.Command("QUIT"), "221 Bye.\r\n");
      EXPECT_EQ(server.Commands(), (std::vector<std::string>{"USER anonymous", "QUIT"}));
    }
  }
}

TEST_F(FtpGateway, ARefusedPcIsToldWhyAndClosed) {
  definition->mask = 0;
  for (const bool asksAnyway : {false, true}) {
    SCOPED_TRACE(asksAnyway ? "a log-in sent at once" : "nothing sent");
    // What a refused client sends is never carried out: no server hears of it.
    SCRIPTEDSERVER server([](int) {});
    FTPTESTCLIENT client(port, "127.0.0.1");
    ASSERT_TRUE(client.Connected());
    if (asksAnyway) {
      ASSERT_TRUE(FtpSendAll(client.Fd(), "USER anonymous@127.0.0.1:" + std::to_string(server.port) + "\r\n"));
    }
    EXPECT_EQ(client.Reply(), "555 You are not authorized to access the Wendrake FTP Gateway!\r\n");
    EXPECT_TRUE(client.Closed());
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(server.accepted);
  }
}

TEST_F(FtpGatewayTransfers, ARealServerListsServesAndStoresForTwoClientsAtOnce) {
  TEMPDIR dir;
  const std::string big = RandomBytes(5 * 1024 * 1024 + 17, 11);
  dir.Write("big.bin", big);
  dir.Write("empty.bin", "");
  // A server for each client: the Python FTP server library itself stalls a
  // transfer now and then when two of its sessions transfer at once (seen with
  // its own client and no gateway between), so the test would measure it.
  PYFTPSERVER server(dir.Path());
  PYFTPSERVER second(dir.Path());
  if (!server.Running() || !second.Running()) GTEST_SKIP() << "the Python FTP server library is not installed";

  auto session = [&](const char* from, uint16_t serverPort, const std::string& name, std::string* failure) {
    FTPTESTCLIENT client(port, from);
    auto check = [&](bool ok, const std::string& what) {
      if (!ok && failure->empty()) *failure = std::string(from) + ": " + what;
    };
    if (!client.Connected()) return check(false, "no connection");
    check(client.Reply() == kWelcome, "welcome");
    check(client.Command("USER anonymous@127.0.0.1:" + std::to_string(serverPort)).substr(0, 3) == "331", "USER");
    check(client.Command("PASS guest").substr(0, 3) == "230", "PASS");
    check(client.Command("TYPE I").substr(0, 3) == "200", "TYPE");
    // Two transfers in a row, then an upload read back.
    for (int turn = 0; turn < 2; ++turn) {
      check(client.Port().substr(0, 3) == "200", "PORT");
      FTPTESTCLIENT::TRANSFER t = client.Transfer("RETR big.bin");
      check(t.data.size() == big.size() && t.data == big, "RETR big.bin: " + std::to_string(t.data.size()));
      check(t.last.substr(0, 3) == "226", "RETR end: " + t.last);
    }
    check(client.Port().substr(0, 3) == "200", "PORT");
    FTPTESTCLIENT::TRANSFER e = client.Transfer("RETR empty.bin");
    check(e.first.substr(0, 1) == "1" && e.data.empty() && e.last.substr(0, 3) == "226", "RETR empty.bin: [" + e.first + "][" + e.last + "]");
    const std::string upload = RandomBytes(1024 * 1024 + 3, unsigned(name.size()));
    check(client.Port().substr(0, 3) == "200", "PORT");
    FTPTESTCLIENT::TRANSFER s = client.Transfer("STOR " + name, &upload);
    check(s.last.substr(0, 3) == "226", "STOR end: " + s.last);
    check(client.Port().substr(0, 3) == "200", "PORT");
    FTPTESTCLIENT::TRANSFER back = client.Transfer("RETR " + name);
    check(back.data == upload, "upload read back");
    check(client.Port().substr(0, 3) == "200", "PORT");
    FTPTESTCLIENT::TRANSFER list = client.Transfer("LIST");
    check(list.data.find("big.bin") != std::string::npos, "LIST: " + list.data);
    check(client.Command("QUIT").substr(0, 3) == "221", "QUIT");
    check(client.Closed(), "closed after QUIT");
  };
  std::string failureA, failureB;
  // Both from the gateway PC itself: another PC may not reach the gateway's
  // loopback address, where the server listens.
  std::thread other([&] { session("127.0.0.1", second.port, "from2.bin", &failureB); });
  session("127.0.0.1", server.port, "from1.bin", &failureA);
  other.join();
  EXPECT_EQ(failureA, "");
  EXPECT_EQ(failureB, "");
  // Each data connection carried one transfer and went with its end: none is
  // kept listening for another on either side once the sessions are over
  // (the listening and the template connection stay).
  TCPAPPINSTANCE* instance = definition->FirstInstance();
  ASSERT_NE(instance, nullptr);
  EXPECT_TRUE(WaitFor([&] {
    return definition->monitor->Connections().Count() <= 1 && instance->monitor->Connections().Count() <= 1;
  }, 10000)) << definition->monitor->Connections().Count() << " client-side and "
             << instance->monitor->Connections().Count() << " server-side connections stay";
}

// ---- the FTP client of ftp:// URLs over the service's connections ---------------------

namespace {

class FtpClientOverLinks : public FtpGateway {
 protected:
  // Runs the request on the service's instance until it has ended (bounded);
  // answers whether it did.
  bool Run(FTPFILEREQUEST* request) {
    TCPAPPINSTANCE* instance = definition->FirstInstance();
    if (!instance) return false;
    request->AddRef();  // the test's, beside the process's
    if (!instance->SubmitRequest(request)) return false;
    return WaitFor([&] { return Ended(request); }, 20000);
  }
  // The request has ended and the step that ended it is over. Steps run under
  // the instance's run lock, so taking it once the end is seen makes what the
  // last step left (the reply for the proxy, the object's marks) safe to read.
  bool Ended(FTPFILEREQUEST* request) {
    if (request->state != 99) return false;
    auto* ftp = dynamic_cast<FTPAPPINSTANCE*>(definition->FirstInstance());
    if (!ftp) return request->result != nullptr;
    std::lock_guard<std::mutex> lock(ftp->clientRun);
    return request->result != nullptr;
  }
  // Read under the object's store mutex, under which the service's threads
  // append to it.
  static std::string ObjectText(DATAOBJECT* object) {
    if (!object) return std::string();
    MSEMHOLD hold(object->store ? &object->store->Mutex() : nullptr);
    return object->Data();
  }
};

struct CLIENTCASE {
  const char* name;
  const char* path;
  int64_t start;
  std::string held;  // what the object holds before
  std::vector<FTPSCRIPTSTEP> script;
  std::string replyStart;    // the reply the proxy gets begins so
  std::string replyHas;      // and holds this
  std::string object;        // what the object holds after
};

}  // namespace

TEST_F(FtpClientOverLinks, EachKindOfRetrievalSendsItsCommandsInOrderAndFillsTheObject) {
  const FTPSCRIPTSTEP user = Step("USER anonymous", "331 Password please.\r\n");
  const FTPSCRIPTSTEP pass = Step("PASS *", "230 Logged in.\r\n");
  const FTPSCRIPTSTEP port = Step("PORT 127,0,0,1,*", "200 PORT command successful.\r\n");
  const std::string listing = "-rw-r--r-- 1 ftp ftp 5 Jan 01 2020 a b#<.txt\r\n";
  const CLIENTCASE cases[] = {
      {"a whole file: its size from the 150 reply, no MDTM, SIZE or REST", "/f.bin", -1, "",
       {user, pass, port, Step("CWD /f.bin", "550 Not a directory.\r\n"), Step("TYPE I", "200 Binary.\r\n"),
        {"RETR /f.bin", "150 Opening BINARY mode data connection for f.bin (5 bytes).\r\n",
         FTPSCRIPTSTEP::SEND, "hello", "226 Done.\r\n"}},
       "200 Requested action has started.", "Content-Length = 5,", "hello"},
      {"a directory: CWD works, TYPE A and LIST", "/pub", -1, "",
       {user, pass, port, Step("CWD /pub", "250 Okay.\r\n"), Step("TYPE A", "200 Ascii.\r\n"),
        {"LIST /pub", "150 Here it comes.\r\n", FTPSCRIPTSTEP::SEND, listing, "226 Done.\r\n"}},
       "200 Requested action has started.", "Content-Type = text/directory", listing},
      {"a range from byte 3: MDTM, SIZE, the REST probe, then REST 3", "/r.bin", 3, "abc",
       {user, pass, port, Step("TYPE I", "200 Binary.\r\n"), Step("MDTM /r.bin", "213 20200101000000\r\n"),
        Step("SIZE /r.bin", "213 10\r\n"), Step("REST 0", "350 Restarting at 0. Send STORE or RETRIEVE.\r\n"),
        Step("REST 3", "350 Restarting at 3. Send STORE or RETRIEVE.\r\n"),
        {"RETR /r.bin", "150 Opening.\r\n", FTPSCRIPTSTEP::SEND, "defghij", "226 Done.\r\n"}},
       "200 Requested action has started.", "Content-Start = 3,", "abcdefghij"},
      {"a refused log-in: the server's reply goes to the proxy", "/f.bin", -1, "",
       {user, Step("PASS *", "530 Login incorrect.\r\n")}, "530 Login incorrect.", "", ""},
  };
  for (const CLIENTCASE& c : cases) {
    SCOPED_TRACE(c.name);
    FTPSCRIPTSERVER server(c.script);
    auto* object = new DATAOBJECT(nullptr, "ftp object", 1, 0);
    object->AddRef();
    if (!c.held.empty()) object->SetData(c.held);
    FTPFILEREQUEST* request =
        CreateFtpFileRequest(0, "127.0.0.1", c.path, object, nullptr, nullptr, nullptr, server.port);
    ASSERT_NE(request, nullptr);
    request->SetRange(c.start, 0);
    ASSERT_TRUE(Run(request)) << "state " << int(request->state);
    std::vector<std::string> commands = server.Commands();
    // What the server saw is the script in order, and nothing else (never QUIT).
    ASSERT_EQ(commands.size(), c.script.size());
    for (size_t i = 0; i < commands.size(); ++i) {
      const std::string& expect = c.script[i].expect;
      EXPECT_EQ(commands[i].substr(0, expect.back() == '*' ? expect.size() - 1 : std::string::npos),
                expect.back() == '*' ? expect.substr(0, expect.size() - 1) : expect);
    }
    const std::string reply = request->ReplyText();
    EXPECT_EQ(reply.compare(0, c.replyStart.size(), c.replyStart), 0) << reply;
    EXPECT_NE(reply.find(c.replyHas), std::string::npos) << reply;
    EXPECT_EQ(ObjectText(object), c.object);
    request->Release();
    object->Release();
  }
}

namespace {

// The service ends transfers by their size and keeps server connections.
class FtpClientEnds : public FtpClientOverLinks {
 protected:
  void SetUp() override {
    FtpClientOverLinks::SetUp();
    cfg = dynamic_cast<FTPCFG*>(type->configuration);
    ASSERT_NE(cfg, nullptr);
    cfg->ftp.useEstimatedSize = 1;
    cfg->idleConnectionTimeout = 1;
    cfg->ftp.persistentConnections = 2;
    cfg->ftp.persistentTimeout = 60;
  }
  // Runs the request as Run does while the program's timers are served
  // (the shell's tick does that in the program).
  bool RunTicking(FTPFILEREQUEST* request) {
    TCPAPPINSTANCE* instance = definition->FirstInstance();
    if (!instance) return false;
    request->AddRef();
    if (!instance->SubmitRequest(request)) return false;
    return WaitFor([&] {
      SpBlock.control->timers.RunDueTimers();
      return Ended(request);
    }, 20000);
  }
  FTPFILEREQUEST* NewRequest(const char* path, DATAOBJECT* object, uint16_t serverPort) {
    return CreateFtpFileRequest(0, "127.0.0.1", path, object, nullptr, nullptr, nullptr, serverPort);
  }
  // Runs a retrieval of the path until its header reply came (the server has
  // said "150"): the request, with a reference of the caller's, or null.
  FTPFILEREQUEST* StartRetrieval(const char* path, DATAOBJECT* object, uint16_t serverPort) {
    TCPAPPINSTANCE* instance = definition->FirstInstance();
    FTPFILEREQUEST* request = instance ? NewRequest(path, object, serverPort) : nullptr;
    if (!request) return nullptr;
    request->AddRef();
    if (!instance->SubmitRequest(request) || !WaitFor([&] { return request->headersSent != 0; }, 20000)) {
      request->Release();
      return nullptr;
    }
    return request;
  }
  FTPCFG* cfg = nullptr;
};

struct HELDOBJECT {
  HELDOBJECT() : p(new DATAOBJECT(nullptr, "ftp object", 1, 0)) { p->AddRef(); }
  ~HELDOBJECT() { p->Release(); }
  DATAOBJECT* p;
};

const FTPSCRIPTSTEP kUser = Step("USER anonymous", "331 Password please.\r\n");
const FTPSCRIPTSTEP kPass = Step("PASS *", "230 Logged in.\r\n");
const FTPSCRIPTSTEP kPort = Step("PORT 127,0,0,1,*", "200 PORT command successful.\r\n");

// What a SEND_AND_HOLD step of the scripted server saw of a transfer the
// gateway gave up: its data connection closed before all went, or (the end
// came before the server connected) the data port closed already.
auto ClosedOrRefused() { return ElementsAre(AnyOf("cut short, closed by the peer", "not connected")); }

std::string Bytes(size_t size) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) bytes[i] = char((i * 7 + 1) & 0xFF);
  return bytes;
}

}  // namespace

// The server connection goes out on a line chosen for it: an outside host
// with no line up fails at once without a connection (nothing is sent
// anywhere), a line that is up is chosen and the request learns which, and a
// request that wants no line goes without one.
TEST_F(FtpClientOverLinks, TheServerConnectionGoesOutOnALineChosenForIt) {
  TCPAPPINSTANCE* instance = definition->FirstInstance();
  ASSERT_NE(instance, nullptr);
  CHAIN<LINKINTERFACE> lines(1);
  instance->control->lines = &lines;
  auto* down = new LINKINTERFACE("down");
  down->AddRef();
  down->enabled = 1;
  auto* up = new LINKINTERFACE("up");
  up->AddRef();
  up->enabled = 1;
  up->up = 1;
  const FTPSCRIPTSTEP user = Step("USER anonymous", "331 Password please.\r\n");
  const FTPSCRIPTSTEP pass = Step("PASS *", "230 Logged in.\r\n");
  struct CASE {
    const char* name;
    LINKINTERFACE* line;  // the line in the list beside the down one (or none)
    const char* host;
    int32_t noLine;
    LINKINTERFACE* chosen;
  } const cases[] = {
      {"an outside host with no line up", nullptr, "192.0.2.7", 0, nullptr},
      {"the line that is up", up, "127.0.0.1", 0, up},
      {"no line wanted", up, "127.0.0.1", 1, nullptr},
  };
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.name);
    lines.Clear(1);
    down->AddRef();
    lines.Append(down);
    if (c.line) {
      c.line->AddRef();
      lines.Append(c.line);
    }
    FTPSCRIPTSERVER server({user, pass, Step("PORT 127,0,0,1,*", "200 PORT command successful.\r\n"),
                            Step("CWD /f.bin", "550 Not a directory.\r\n"), Step("TYPE I", "200 Binary.\r\n"),
                            {"RETR /f.bin", "150 Opening (2 bytes).\r\n", FTPSCRIPTSTEP::SEND, "ok",
                             "226 Done.\r\n"}});
    HELDOBJECT object;
    FTPFILEREQUEST* request =
        CreateFtpFileRequest(0, c.host, "/f.bin", object.p, nullptr, nullptr, nullptr, server.port);
    ASSERT_NE(request, nullptr);
    request->noLine = c.noLine;
    request->mayDial = 0;
    ASSERT_TRUE(Run(request)) << "state " << int(request->state);
    EXPECT_EQ(request->line, c.chosen);
    if (c.line) {
      EXPECT_EQ(ObjectText(object.p), "ok");
    } else {
      EXPECT_EQ(request->resultCode, kTelNoLine);
      EXPECT_EQ(request->ReplyText(), FtpText(FTPTEXT_CONNECT_FAILED));
      EXPECT_TRUE(server.Commands().empty());
    }
    request->Release();
  }
  lines.Clear(1);
  instance->control->lines = nullptr;
  down->Release();
  up->Release();
}

TEST_F(FtpClientEnds, AServerThatKeepsTheDataLinkOpenIsClosedOnceEveryExpectedByteCame) {
  FTPSCRIPTSERVER server({kUser, kPass, kPort, Step("CWD /f.bin", "550 Not a directory.\r\n"),
                          Step("TYPE I", "200 Binary.\r\n"),
                          {"RETR /f.bin", "150 Opening data connection for f.bin (5 bytes).\r\n",
                           FTPSCRIPTSTEP::SEND_AND_HOLD, "hello", "226 Done.\r\n"}});
  HELDOBJECT object;
  FTPFILEREQUEST* request = NewRequest("/f.bin", object.p, server.port);
  ASSERT_NE(request, nullptr);
  ASSERT_TRUE(RunTicking(request)) << "state " << int(request->state);
  ASSERT_TRUE(WaitFor([&] { return !server.Held().empty(); }, 20000));
  EXPECT_EQ(server.Held(), (std::vector<std::string>{"all sent, closed by the peer"}));
  EXPECT_EQ(ObjectText(object.p), "hello");
  EXPECT_EQ(object.p->complete, 1);
  EXPECT_EQ(request->ReplyText().rfind("200 Requested action has started.", 0), 0u) << request->ReplyText();
  request->Release();
}

// A retrieval of unknown size goes into its object as it arrives and ends
// with its data link: closed in order, the file came whole, also when a read found nothing just before the close (a
// read event whose bytes were taken already leaves the socket layer's "would
// block" behind, which is no failure); reset, the file is cut and the proxy
// is told the connection dropped.
TEST_F(FtpClientOverLinks, HowTheDataLinkEndsDecidesWhetherAFileOfUnknownSizeCameWhole) {
  const std::string file = Bytes(200000);
  TCPAPPINSTANCE* instance = definition->FirstInstance();
  ASSERT_NE(instance, nullptr);
  struct CASE {
    const char* name;
    FTPSCRIPTSTEP::DATA end;
    int emptyRead;  // a read that finds nothing before the end
    int whole;
  } const cases[] = {
      {"closed in order", FTPSCRIPTSTEP::SEND_THEN_CLOSE, 0, 1},
      {"closed in order after a read that found nothing", FTPSCRIPTSTEP::SEND_THEN_CLOSE, 1, 1},
      {"reset", FTPSCRIPTSTEP::SEND_THEN_RESET, 0, 0},
  };
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.name);
    FTPSCRIPTSERVER server({kUser, kPass, kPort, Step("CWD /f.bin", "550 Not a directory.\r\n"),
                            Step("TYPE I", "200 Binary.\r\n"),
                            {"RETR /f.bin", "150 Opening.\r\n", c.end, file, "226 Done.\r\n"}});
    HELDOBJECT object;
    FTPFILEREQUEST* request =
        CreateFtpFileRequest(0, "127.0.0.1", "/f.bin", object.p, nullptr, nullptr, nullptr, server.port);
    ASSERT_NE(request, nullptr);
    request->AddRef();  // the test's, beside the process's
    ASSERT_NE(instance->SubmitRequest(request), nullptr);
    // Every byte came over the data link, which the server keeps open.
    ASSERT_TRUE(WaitFor([&] { return request->headersSent != 0; }, 20000));
    auto* side = dynamic_cast<FTPLINKSIDE*>(request->serverSide);
    ASSERT_NE(side, nullptr);
    FTPCONNECTION* data = side->Control() ? side->Control()->HoldPaired() : nullptr;
    ASSERT_NE(data, nullptr);
    EXPECT_TRUE(WaitFor([&] { return data->dataBytes == int32_t(file.size()); }, 20000)) << data->dataBytes;
    // They are in the object while the transfer is still under way.
    EXPECT_TRUE(WaitFor([&] { return ObjectText(object.p).size() == file.size(); }, 20000))
        << ObjectText(object.p).size();
    if (c.emptyRead) {
      COMMLINK* link = data->HoldLink();
      auto* socketLink = dynamic_cast<TCPSOCKLINK*>(link);
      ASSERT_NE(socketLink, nullptr);
      COMMLINK* locked = link->Lock();
      char byte = 0;
      if (socketLink->TCPrecv(&byte, 1, 1) < 0) socketLink->TCPGetLastError();
      EXPECT_EQ(link->lastSocketError, socketLink->values.wouldBlock);
      link->Unlock(locked);
      link->Release();
    }
    data->Release();
    server.Go();
    ASSERT_TRUE(WaitFor([&] { return Ended(request); }, 20000));
    if (c.whole) {
      EXPECT_EQ(request->ReplyText().rfind("200 Requested action has started.", 0), 0u) << request->ReplyText();
      EXPECT_EQ(object.p->complete, 1);
      EXPECT_TRUE(ObjectText(object.p) == file) << ObjectText(object.p).size() << " bytes";
    } else {
      EXPECT_EQ(request->ReplyText(), FtpText(FTPTEXT_DROPPED));
      EXPECT_EQ(object.p->complete, 0);
    }
    request->Release();
  }
}

// The control connection says nothing while a file comes slowly for longer
// than the service's idle time-out: the data's arrival keeps it, and the file
// comes whole.
TEST_F(FtpClientEnds, AQuietControlConnectionStandsWhileTheDataStillFlows) {
  const std::string file = Bytes(64 * 1024);
  // The service's connections are given the fixture's one-second idle time-out.
  TCPAPPINSTANCE* instance = definition->FirstInstance();
  ASSERT_TRUE(instance && instance->templateConnection);
  instance->templateConnection->rearmSeconds = cfg->idleConnectionTimeout;
  FTPSCRIPTSERVER server({kUser, kPass, kPort, Step("CWD /f.bin", "550 Not a directory.\r\n"),
                          Step("TYPE I", "200 Binary.\r\n"),
                          {"RETR /f.bin", "150 Opening.\r\n", FTPSCRIPTSTEP::SEND_SLOWLY, file, "226 Done.\r\n"}});
  HELDOBJECT object;
  FTPFILEREQUEST* request = NewRequest("/f.bin", object.p, server.port);
  ASSERT_NE(request, nullptr);
  ASSERT_TRUE(RunTicking(request)) << "state " << int(request->state);
  EXPECT_EQ(request->ReplyText().rfind("200 Requested action has started.", 0), 0u) << request->ReplyText();
  EXPECT_EQ(object.p->complete, 1);
  EXPECT_TRUE(ObjectText(object.p) == file) << ObjectText(object.p).size() << " bytes";
  request->Release();
}

TEST_F(FtpClientEnds, AFullRangeClosesTheDataLinkAndTheControlConnectionServesTheNextUrl) {
  const std::string file = Bytes(16 * 1024 * 1024);
  FTPSCRIPTSERVER server({kUser, kPass, kPort, Step("CWD /big", "550 Not a directory.\r\n"),
                          Step("TYPE I", "200 Binary.\r\n"), Step("MDTM /big", "213 20260101000000\r\n"),
                          Step("SIZE /big", "213 16777216\r\n"), Step("REST 1", "350 Restarting at 1.\r\n"),
                          Step("REST 0", "350 Restarting at 0.\r\n"),
                          {"RETR /big", "150 Opening.\r\n", FTPSCRIPTSTEP::SEND_AND_HOLD, file,
                           "426 Connection closed; transfer aborted.\r\n"},
                          // The parked connection, its transfer cut short, is made ready again.
                          Step("ABOR", "225 No transfer to abort.\r\n"), Step("NOOP", "200 Ok.\r\n"), kPort,
                          Step("CWD /small", "550 Not a directory.\r\n"), Step("TYPE I", "200 Binary.\r\n"),
                          {"RETR /small", "150 Opening (6 bytes).\r\n", FTPSCRIPTSTEP::SEND, "second",
                           "226 Done.\r\n"}});
  {
    HELDOBJECT object;
    FTPFILEREQUEST* request = NewRequest("/big", object.p, server.port);
    ASSERT_NE(request, nullptr);
    request->SetRange(0, 100);
    ASSERT_TRUE(Run(request)) << "state " << int(request->state);
    EXPECT_EQ(ObjectText(object.p), file.substr(0, 100));
    request->Release();
  }
  // The server's "426" settles the parked connection; then it serves again.
  ASSERT_TRUE(WaitFor([&] { return definition->pool.CountReady() == 1; }, 20000));
  // The rest of the file was never read: the server's send stopped at the close.
  EXPECT_EQ(server.Held(), (std::vector<std::string>{"cut short, closed by the peer"}));
  HELDOBJECT object;
  FTPFILEREQUEST* next = NewRequest("/small", object.p, server.port);
  ASSERT_NE(next, nullptr);
  ASSERT_TRUE(Run(next)) << "state " << int(next->state);
  EXPECT_EQ(ObjectText(object.p), "second");
  next->Release();
  // One control connection served both (the server takes only one).
  const std::vector<std::string> commands = server.Commands();
  ASSERT_GE(commands.size(), 16u);
  EXPECT_EQ(commands[10], "ABOR");
}

// A transfer under way ends three ways: the proxy aborts it (the server
// connection is parked owing its final reply), the server cancels every
// request (a shutdown while busy) or the service stops (then the request ends
// as if its server connection had dropped: the proxy is told so, nothing is
// parked). Each time the data link is closed, the object stays incomplete and
// the sanitizer's leak check at the end sees every piece released. (The server
// connects to the data port just after its "150"; the end may come before it
// does, and then the port is closed already and refuses the server.)
TEST_F(FtpClientEnds, ATransferUnderWayEndsWhenAbortedCancelledOrStopped) {
  const std::string file = Bytes(16 * 1024 * 1024);
  enum HOW { CANCEL, ABORT, STOP };
  struct CASE {
    const char* name;
    HOW how;
    int32_t parked;  // server connections in the pool afterwards
  } const cases[] = {
      {"every request is cancelled", CANCEL, 0},
      {"the proxy aborts it", ABORT, 1},
      // Last: the service does not start again.
      {"the service stops", STOP, 0},
  };
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.name);
    FTPSCRIPTSERVER server({kUser, kPass, kPort, Step("CWD /big", "550 Not a directory.\r\n"),
                            Step("TYPE I", "200 Binary.\r\n"),
                            {"RETR /big", "150 Opening.\r\n", FTPSCRIPTSTEP::SEND_AND_HOLD, file,
                             "426 Connection closed; transfer aborted.\r\n"}});
    HELDOBJECT object;
    FTPFILEREQUEST* request = StartRetrieval("/big", object.p, server.port);
    ASSERT_NE(request, nullptr);
    if (c.how == ABORT) {
      EXPECT_EQ(AbortFtpFileRequest(request, 0), 0);
    } else if (c.how == CANCEL) {
      definition->CancelRequests();
    } else {
      started = 0;
      EXPECT_EQ(definition->StopApplication(), 1);
    }
    ASSERT_TRUE(WaitFor([&] { return Ended(request); }, 20000));
    if (c.how == ABORT) {
      EXPECT_EQ(request->aborted, 1);
    } else {
      EXPECT_EQ(request->ReplyText(), FtpText(FTPTEXT_DROPPED));
    }
    EXPECT_EQ(object.p->complete, 0);
    EXPECT_EQ(definition->pool.Count(), c.parked);
    ASSERT_TRUE(WaitFor([&] { return !server.Held().empty(); }, 20000));
    EXPECT_THAT(server.Held(), ClosedOrRefused());
    request->Release();
  }
}

// The proxy's request ends while the server is about to connect to the data
// port, connects or has just connected, or before it connects at all: the
// data port and any connection it took are closed all the same, so the server
// finds its connection closed or refused (one the gateway still held open, or
// a port still listening, would keep the server sending for as long as it
// waits).
TEST_F(FtpClientEnds, ATransferEndedAroundTheServersDataConnectLeavesNoDataConnectionOpen) {
  const std::string file = Bytes(16 * 1024 * 1024);
  struct CASE {
    const char* name;
    int delayUs;   // from the "150" to the server's connect
    int afterEnd;  // the server connects only once the request has ended
  } const cases[] = {
      {"the server connects at once", 0, 0}, {"a quarter of a millisecond later", 250, 0},
      {"half a millisecond later", 500, 0},  {"a millisecond later", 1000, 0},
      {"two milliseconds later", 2000, 0},   {"five milliseconds later", 5000, 0},
      {"once the request has ended", 0, 1},
  };
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.name);
    FTPSCRIPTSTEP retr{"RETR /big", "150 Opening.\r\n", FTPSCRIPTSTEP::SEND_AND_HOLD, file,
                       "426 Connection closed; transfer aborted.\r\n"};
    retr.connectDelayUs = c.delayUs;
    retr.connectOnGo = c.afterEnd;
    FTPSCRIPTSERVER server({kUser, kPass, kPort, Step("CWD /big", "550 Not a directory.\r\n"),
                            Step("TYPE I", "200 Binary.\r\n"), retr});
    HELDOBJECT object;
    FTPFILEREQUEST* request = StartRetrieval("/big", object.p, server.port);
    ASSERT_NE(request, nullptr);
    definition->CancelRequests();
    ASSERT_TRUE(WaitFor([&] { return Ended(request); }, 20000));
    EXPECT_EQ(request->ReplyText(), FtpText(FTPTEXT_DROPPED));
    EXPECT_EQ(object.p->complete, 0);
    server.Go();
    ASSERT_TRUE(WaitFor([&] { return !server.Held().empty(); }, 40000));
    EXPECT_THAT(server.Held(), ClosedOrRefused());
    request->Release();
  }
}

TEST_F(FtpClientEnds, AnUploadAndALogInOnlyOverTheServicesConnections) {
  const std::string file = Bytes(300000);
  FTPSCRIPTSERVER server({kUser, kPass, kPort, Step("TYPE I", "200 Binary.\r\n"),
                          {"STOR /up.bin", "150 Send it.\r\n", FTPSCRIPTSTEP::RECEIVE, "", "226 Stored.\r\n"}},
                         "220 Scripted server ready.\r\n");
  {
    // The object goes out as the command that carries it is sent.
    TRACEREC trace(TRC_APP);
    HELDOBJECT object;
    object.p->SetData(file);
    FTPFILEREQUEST* request =
        CreateFtpFileRequest(1, "127.0.0.1", "/up.bin", object.p, nullptr, nullptr, nullptr, server.port);
    ASSERT_NE(request, nullptr);
    request->SetRange(0, int64_t(file.size()));
    ASSERT_TRUE(Run(request)) << "state " << int(request->state);
    EXPECT_EQ(request->ReplyText().rfind("200 Requested action has started.", 0), 0u) << request->ReplyText();
    request->Release();
    EXPECT_TRUE(trace.Has("Request Sent"));
  }
  ASSERT_TRUE(WaitFor([&] { return server.Received().size() >= file.size(); }, 20000)) << server.Received().size();
  EXPECT_EQ(server.Received(), file);

  FTPSCRIPTSERVER greeter({kUser, kPass}, "220 Hello there.\r\n");
  HELDOBJECT object;
  FTPFILEREQUEST* login = NewRequest("/?login", object.p, greeter.port);
  ASSERT_NE(login, nullptr);
  ASSERT_TRUE(Run(login)) << "state " << int(login->state);
  EXPECT_EQ(login->ReplyText().rfind("200 Requested action completed successfully.", 0), 0u) << login->ReplyText();
  EXPECT_NE(ObjectText(object.p).find("220 Hello there."), std::string::npos) << ObjectText(object.p);
  EXPECT_NE(ObjectText(object.p).find("230 Logged in."), std::string::npos) << ObjectText(object.p);
  login->Release();
}
