// Two copies of the built program lending a line: the lender with a simulated
// modem, the borrower with a line through the lender. The borrower's line
// follows the lender's (start, connect, update notices, stop), a browse
// through the borrower has the lender dial, and a PC the lender does not know
// cannot register as a borrower.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "http/httplent.h"
#include "pagesrig.h"

namespace {

constexpr const char* kPassword = "lend-pw";

// One copy of the program on an installation of its own (the installation
// fixture used as a plain object, so that a test can run two of them).
class GATEWAY : public Installation {
 public:
  void TestBody() override {}
  // Installs with `ini` lines added to their sections ("[Section]\nKey = value")
  // and `phonebook` as the dial-up entries.
  void Setup(const std::string& ini, const std::string& phonebook) {
    Install(kPassword);
    Add(ini);
    Dir().Write("PHONEBK.INI", phonebook);
  }
  using Installation::Add;
  bool Run() { return Start() != nullptr && !HasFailure(); }
  void Stop() { TearDown(); }
  int Port() const { return httpPort; }
  std::string Base() const { return "http://127.0.0.1:" + std::to_string(httpPort); }
  // The gateway's status text, asked straight of it from `from`.
  std::string Status(const std::string& query = "", const std::string& from = "127.0.0.1") {
    return Curl(Base() + "/Gateway-Status-Query" + query, {"--interface", from}, false).body;
  }
  // The gateway's line 1 as its status text shows it ("Proxy Connected", ...).
  std::string LineOne() {
    std::smatch found;
    const std::string text = Status();
    return std::regex_search(text, found, std::regex("Line 1 (\\w+ \\w+) Rate (\\d+)")) ? found[1].str() : "";
  }
  CURLREPLY LineCommand(const std::string& action) {
    return Curl(Base() + "/Gateway-Administration",
                {"--data", std::string("?pswd=") + kPassword + "&Gateway-Connection=line=1&connect=" + action},
                false);
  }
  using Installation::Dir;
  using Installation::Curl;
  std::string Log() { return SystemLog(Dir()); }
};

class Lend : public ::testing::Test {
 protected:
  void TearDown() override {
    borrower.Stop();
    lender.Stop();
  }
  // The lender with a simulated modem as its line 1 (dialled upon request,
  // so lent to be dialled), the borrower with a line
  // through the lender as its line 1 (`borrowerLine`: more settings of that
  // line); both running.
  void StartPair(const std::string& borrowerLine = "") {
    lender.Setup("[Server Communications]\nEnable Proxy Networking = YES\nTCP/IP Outbound Interfaces = DYNAMIC\n"
                 "[Network Interface - Line 1]\nPhonebook Entry = Modem\nConnect Upon Request = YES\n"
                 "[Authorized Users]\nNeighbour = 127.0.0.1\n",
                 "[Modem]\nBackend=simulated\nDevice Type=modem\nDevice Name=Sim Modem\nUser Name=erin\n"
                 "Password=\"\"\nSimulated Delay=1\nSimulated Speed=28800\nSimulated Address=127.1.0.1\n");
    ASSERT_FALSE(HasFatalFailure());
    borrower.Setup("[Server Communications]\nUse Proxy Networking = YES\nEnable Proxy Networking = YES\n"
                   "TCP/IP Outbound Interfaces = DYNAMIC\n"
                   "[HTTP Configuration]\nTCP/IP Outbound Port = " + std::to_string(lender.Port()) + "\n"
                   "[Network Interface - Line 1]\nPhonebook Entry = Wendrake Satellite (via 127.0.0.1:" +
                       std::to_string(lender.Port()) + ")\n" + borrowerLine +
                       "[Authorized Users]\nNeighbour = 127.0.0.1\n",
                   "");
    ASSERT_FALSE(HasFatalFailure());
    // Gateways of one network answer on one port: the lender's notices reach the borrower's.
    lender.Add("[HTTP Configuration]\nTCP/IP Outbound Port = " + std::to_string(borrower.Port()) + "\n");
    ASSERT_TRUE(lender.Run() && borrower.Run());
  }
  GATEWAY lender;
  GATEWAY borrower;
};

TEST_F(Lend, TheBorrowerFollowsTheLendersLine) {
  StartPair();
  ASSERT_FALSE(HasFatalFailure());
  // A lent line starts down; the lender is asked nothing until it is wanted.
  // (A program answers before its lines are made: the status lists them once they are.)
  ASSERT_TRUE(Eventually([&] { return lender.LineOne() == "External AutoDial"; }, 10000)) << lender.Status();
  ASSERT_TRUE(Eventually([&] { return borrower.LineOne() == "Proxy Closed"; }, 10000)) << borrower.Status();
  EXPECT_EQ(Count(lender.Log(), "Satellite connection opened by"), 0u) << lender.Log();
  // Brought up, it starts the borrowing and asks the lender for its line:
  // the lender registers the borrower and dials, and its update notice
  // brings the borrower's line up with the lender's rate.
  ASSERT_EQ(borrower.LineCommand("up").status, 200);
  ASSERT_TRUE(Eventually([&] { return Count(lender.Log(), "Satellite connection opened by 127.0.0.1") == 1; }, 10000))
      << lender.Log();
  EXPECT_TRUE(Eventually([&] { return lender.LineOne() == "External Connected"; }, 20000)) << lender.Status();
  EXPECT_TRUE(Eventually([&] { return borrower.LineOne() == "Proxy Connected"; }, 20000)) << borrower.Status();
  EXPECT_NE(borrower.Status().find("Rate 28800"), std::string::npos) << borrower.Status();

  // The lender's line goes down and up at a peer's line command; the
  // borrower's line follows each update notice.
  const struct {
    const char* action;
    const char* lender;
    const char* borrower;
    const char* rate;
  } steps[] = {{"down", "External AutoDial", "Proxy Closed", "0"},
               {"up,", "External Connected", "Proxy Connected", "28800"},
               {"down", "External AutoDial", "Proxy Closed", "0"},
               {"up", "External Connected", "Proxy Connected", "28800"}};
  // The borrower's own number goes with its connect (it is 32 bits wide).
  const uint32_t number = ReadGatewayStatusText(borrower.Status()).identification;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.action);
    const std::string action = step.action;
    const CURLREPLY reply = lender.LineCommand(action == "up," ? action + std::to_string(number) : action);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.Header("Content-Type"), "text/plain");
    EXPECT_TRUE(Eventually([&] { return lender.LineOne() == step.lender; }, 20000)) << lender.Status();
    EXPECT_TRUE(Eventually([&] { return borrower.LineOne() == step.borrower; }, 20000)) << borrower.Status();
    EXPECT_NE(borrower.Status().find(std::string("Rate ") + step.rate), std::string::npos) << borrower.Status();
  }

  // The borrower lets the line go: the lender forgets it.
  ASSERT_EQ(borrower.LineCommand("down").status, 200);
  EXPECT_TRUE(Eventually([&] { return Count(lender.Log(), "Satellite connection closed by 127.0.0.1") >= 1; }, 10000))
      << lender.Log() << borrower.Status() << borrower.Log();
  EXPECT_TRUE(Eventually([&] { return borrower.LineOne() == "Proxy Closed"; }, 10000)) << borrower.Status();
}

TEST_F(Lend, ABrowseThroughTheBorrowerDialsTheLendersLine) {
  // The origin on a loopback address of no line or subnet of the borrower's,
  // so that reaching it needs a line.
  ORIGIN origin("127.0.3.1");
  ASSERT_TRUE(origin.Running());
  const std::string page = "<html><body>A page over a lent line</body></html>\n";
  origin.Serve("lent.html", page);
  StartPair("Connect Upon Request = YES\n");
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(Eventually([&] { return lender.LineOne() == "External AutoDial"; }, 10000)) << lender.Status();
  ASSERT_TRUE(Eventually([&] { return borrower.LineOne() == "Proxy AutoDial"; }, 10000)) << borrower.Status();
  // Nothing but the browse asks for the line: the borrower starts the
  // borrowing and asks the lender to dial, the page comes through the lender.
  const CURLREPLY reply = borrower.Curl(origin.Url("/lent.html"), {"--max-time", "30"});
  EXPECT_EQ(reply.status, 200) << reply.head;
  EXPECT_EQ(reply.body, page);
  EXPECT_NE(origin.Requests().find("GET /lent.html"), std::string::npos) << origin.Requests();
  EXPECT_TRUE(Eventually([&] { return lender.LineOne() == "External Connected"; }, 20000)) << lender.Status();
  EXPECT_TRUE(Eventually([&] { return borrower.LineOne() == "Proxy Connected"; }, 20000)) << borrower.Status();
  EXPECT_EQ(Count(lender.Log(), "Satellite connection opened by 127.0.0.1"), 1u) << lender.Log();
}

TEST_F(Lend, ABrowseOverALenderThatNeverAnswersEndsAndStopsAsking) {
  // In the lender's place a server that takes each connection and closes it
  // at once, noting it.
  TEMPDIR mute;
  const ORIGINRUN closer(mute, "closer",
                         "import socket, sys\n"
                         "log, ready = sys.argv[1], sys.argv[2]\n"
                         "server = socket.socket()\n"
                         "server.bind(('127.0.0.1', 0))\n"
                         "server.listen(16)\n"
                         "open(ready + '.part', 'w').write(str(server.getsockname()[1]))\n"
                         "import os; os.rename(ready + '.part', ready)\n"
                         "while True:\n"
                         "    peer, _ = server.accept()\n"
                         "    open(log, 'a').write('connection\\n')\n"
                         "    peer.close()\n",
                         {mute / "connections.txt", mute / "port"}, mute / "port");
  ASSERT_TRUE(closer.Up());
  ORIGIN origin("127.0.3.1");
  ASSERT_TRUE(origin.Running());
  origin.Serve("lent.html", "never reached\n");
  borrower.Setup("[Server Communications]\nUse Proxy Networking = YES\nEnable Proxy Networking = YES\n"
                 "TCP/IP Outbound Interfaces = DYNAMIC\n"
                 "[HTTP Configuration]\nTCP/IP Outbound Port = " + std::to_string(closer.port) + "\n"
                 "[Network Interface - Line 1]\nPhonebook Entry = Wendrake Satellite (via 127.0.0.1:" +
                     std::to_string(closer.port) + ")\nConnect Upon Request = YES\n"
                     "[Authorized Users]\nNeighbour = 127.0.0.1\n",
                 "");
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(borrower.Run());
  // The browser gets a failure page, not a page from nowhere and not silence;
  // the line goes back to waiting for demand.
  const CURLREPLY reply = borrower.Curl(origin.Url("/lent.html"), {"--max-time", "60"});
  EXPECT_GE(reply.status, 400) << reply.head;
  EXPECT_EQ(origin.Requests(), "");
  EXPECT_TRUE(Eventually([&] { return borrower.LineOne() == "Proxy AutoDial"; }, 10000)) << borrower.Status();
  // Asked once for the start and at most once for a connect: no request
  // went on asking after the lender failed to answer.
  const auto asked = [&] { return Count(mute.Read("connections.txt"), "connection"); };
  const size_t seen = asked();
  EXPECT_GE(seen, 1u);
  EXPECT_LE(seen, 2u);
  EXPECT_FALSE(Eventually([&] { return asked() > seen; }, 3000)) << asked();
}

TEST_F(Lend, OnlyConfiguredPeersRegister) {
  lender.Setup("[Server Communications]\nEnable Proxy Networking = YES\n"
               "[Authorized Users]\nNeighbour = 127.0.0.3\n",
               "");
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(lender.Run());
  // A full-width number (every gateway's is 32 bits) from the configured peer
  // registers; the same start from PCs the lender does not know does not.
  const struct {
    const char* from;
    const char* query;
    int registers;
  } cases[] = {{"127.0.0.2", "?Start,4000000001", 0}, {"127.0.0.4", "?Start,7", 0},
               {"127.0.0.3", "?Start,4000000001", 1}, {"127.0.0.3", "?Stop", 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.from) + c.query);
    const std::string text = lender.Status(c.query, c.from);
    if (c.registers) {
      EXPECT_EQ(ReadGatewayStatusText(text).identified, 1) << text;
    } else {
      EXPECT_EQ(text.find("Gateway-Status"), std::string::npos) << text;
    }
  }
  EXPECT_TRUE(Eventually([&] { return Count(lender.Log(), "Satellite connection closed by 127.0.0.3") == 1; }, 10000))
      << lender.Log();
  const std::string log = lender.Log();
  EXPECT_EQ(Count(log, "Satellite connection opened by 127.0.0.3"), 1u) << log;
  EXPECT_EQ(Count(log, "Satellite connection opened by 127.0.0.2"), 0u) << log;
  EXPECT_EQ(Count(log, "Satellite connection opened by 127.0.0.4"), 0u) << log;
}

}  // namespace
