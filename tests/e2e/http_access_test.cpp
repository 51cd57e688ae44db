// What a PC of the LAN may reach through the running program: the gateway
// itself (loopback, its own names) is for the gateway PC alone, whichever way
// the request leaves it (a browser's request, ftp:// through the proxy, a
// request scheduled through the request form) and whatever name leads there;
// a copy kept for the gateway PC is not given to another PC.
#include <netdb.h>
#include <unistd.h>

#include <thread>

#include "notingftp.h"
#include "pagesrig.h"

namespace {

constexpr const char* kPassword = "s3cret-Pw";
constexpr const char* kOffice = "127.0.0.2";
constexpr const char* kForm = "http://wendrake/Gateway-User-Request";

// This machine's own name when it leads to a loopback address (a name the
// gateway has to look up to find that it is itself), else empty.
std::string LoopbackHostName() {
  char name[256] = {};
  if (gethostname(name, sizeof name - 1) != 0 || !name[0]) return {};
  addrinfo hints{};
  hints.ai_family = AF_INET;
  addrinfo* found = nullptr;
  if (getaddrinfo(name, nullptr, &hints, &found) != 0 || !found) return {};
  const auto* in = reinterpret_cast<const sockaddr_in*>(found->ai_addr);
  const bool loopback = (ntohl(in->sin_addr.s_addr) >> 24) == 127;
  freeaddrinfo(found);
  return loopback ? name : std::string();
}

class GatewayAccess : public Installation {
 protected:
  void SetUp() override {
    Install(kPassword);
    Add(std::string("[Authorized Users]\nOffice = ") + kOffice + "\n");
  }
  CURLREPLY From(const char* pc, const std::string& url, std::vector<std::string> options = {}) {
    options.insert(options.begin(), {"--interface", pc});
    return Curl(url, options);
  }
};

}  // namespace

TEST_F(GatewayAccess, TheGatewayItselfIsReachedByTheGatewayPcAlone) {
  ORIGIN origin;
  ASSERT_TRUE(origin.Running());
  origin.Serve("secret.html", "<html>gateway-only</html>");
  TEMPDIR ftpRoot;
  ftpRoot.Write("secret.txt", "ftp-gateway-only\n");
  NOTINGFTPSERVER ftp(Dir(), ftpRoot.Path());
  if (!ftp.Running()) GTEST_SKIP() << "the Python FTP server library is not installed";
  RUN* run = Start();
  const std::string name = LoopbackHostName();
  const std::string ftpPort = std::to_string(ftp.port);
  const std::string webPort = std::to_string(origin.port);

  struct TARGET {
    std::string url;
    const char* content;
  };
  std::vector<TARGET> targets = {
      {origin.Url("/secret.html"), "gateway-only"},
      {"ftp://127.0.0.1:" + ftpPort + "/secret.txt", "ftp-gateway-only"},
      {"ftp://anonymous:x@127.0.0.1:" + ftpPort + "/secret.txt", "ftp-gateway-only"},
  };
  // Names that only a look-up shows to be the gateway itself.
  if (!name.empty()) {
    targets.push_back({"http://" + name + ":" + webPort + "/secret.html", "gateway-only"});
    targets.push_back({"ftp://" + name + ":" + ftpPort + "/secret.txt", "ftp-gateway-only"});
  }
  for (const TARGET& target : targets) {
    SCOPED_TRACE(target.url);
    const CURLREPLY refused = From(kOffice, target.url);
    EXPECT_EQ(refused.body.find(target.content), std::string::npos) << refused.head;
    EXPECT_EQ(refused.status, 403) << refused.head << refused.error;
  }
  EXPECT_EQ(origin.Requests().find("secret.html"), std::string::npos) << origin.Requests();
  // A name is judged by the address it led to: the server may see the
  // connection, never a word on it.
  EXPECT_EQ(ftp.Count("login anonymous"), 0) << ftp.Log();
  EXPECT_EQ(ftp.Count("retr secret.txt"), 0) << ftp.Log();

  // The gateway PC reaches them, and what it fetched stays its own.
  for (const TARGET& target : targets) {
    SCOPED_TRACE(target.url);
    const CURLREPLY fetched = From("127.0.0.1", target.url);
    EXPECT_EQ(fetched.status, 200) << fetched.head << fetched.error;
    EXPECT_NE(fetched.body.find(target.content), std::string::npos) << fetched.body;
    const CURLREPLY again = From(kOffice, target.url);
    EXPECT_EQ(again.status, 403) << again.head;
    EXPECT_EQ(again.body.find(target.content), std::string::npos);
  }
  EXPECT_FALSE(run->Ended()) << run->Errors();
}

TEST_F(GatewayAccess, AScheduledRequestIsRunForThePcThatAskedForIt) {
  ORIGIN origin;
  ASSERT_TRUE(origin.Running());
  origin.Serve("office.html", "<html>asked by the office</html>");
  origin.Serve("named.html", "<html>asked by name</html>");
  origin.Serve("gateway.html", "<html>asked by the gateway pc</html>");
  RUN* run = Start();
  const std::string name = LoopbackHostName();
  const std::string form = "start=now&frequency=never&duration=once&web_url=";
  // The office's requests first: by the time the gateway PC's has run, theirs
  // have had their turn.
  CURLREPLY queued = From(kOffice, kForm, {"--data-binary", form + origin.Url("/office.html")});
  EXPECT_EQ(queued.status, 200) << queued.head << queued.body.substr(0, 400);
  if (!name.empty()) {
    const std::string byName = "http://" + name + ":" + std::to_string(origin.port) + "/named.html";
    queued = From(kOffice, kForm, {"--data-binary", form + byName});
    EXPECT_EQ(queued.status, 200) << queued.head << queued.body.substr(0, 400);
  }
  queued = From("127.0.0.1", kForm, {"--data-binary", form + origin.Url("/gateway.html")});
  EXPECT_EQ(queued.status, 200) << queued.head << queued.body.substr(0, 400);
  ASSERT_TRUE(Eventually([&] { return origin.Requests().find("/gateway.html") != std::string::npos; }, 20000))
      << origin.Requests();
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_EQ(origin.Requests().find("/office.html"), std::string::npos) << origin.Requests();
  EXPECT_EQ(origin.Requests().find("/named.html"), std::string::npos) << origin.Requests();

  // What the gateway PC's request fetched is not the office's to read.
  const CURLREPLY read = From(kOffice, origin.Url("/gateway.html"));
  EXPECT_EQ(read.status, 403) << read.head;
  EXPECT_EQ(read.body.find("asked by the gateway pc"), std::string::npos);
  EXPECT_FALSE(run->Ended()) << run->Errors();
}

TEST_F(GatewayAccess, CredentialsInAUrlAreNeverLoggedShownOrStored) {
  ORIGIN origin;
  ASSERT_TRUE(origin.Running());
  origin.Serve("page.html", "<html>the page</html>");
  TEMPDIR ftpRoot;
  ftpRoot.Write("file.txt", "the file\n");
  NOTINGFTPSERVER ftp(Dir(), ftpRoot.Path());
  if (!ftp.Running()) GTEST_SKIP() << "the Python FTP server library is not installed";
  RUN* run = Start();
  const std::string secret = "Pw4711hidden";
  // The log-in of an ftp:// URL, and a page's URL with credentials: both
  // served, the host being what follows the credentials.
  const CURLREPLY file =
      From("127.0.0.1", "ftp://anonymous:" + secret + "@127.0.0.1:" + std::to_string(ftp.port) + "/file.txt");
  EXPECT_EQ(file.status, 200) << file.head << file.error;
  EXPECT_EQ(file.body, "the file\n");
  EXPECT_GE(ftp.Count("login anonymous"), 1) << ftp.Log();
  const CURLREPLY page = From("127.0.0.1", "http://bob:" + secret + "@127.0.0.1:" + std::to_string(origin.port) + "/page.html");
  EXPECT_EQ(page.status, 200) << page.head << page.error;
  EXPECT_NE(page.body.find("the page"), std::string::npos);
  // Nothing the program shows or keeps holds the password: the log page, and
  // after a clean stop every file it wrote (the log, the cache's names).
  for (const char* command : {"Gateway-Log=x", "Gateway-Cache=x", "Gateway-Sites=x"}) {
    const CURLREPLY shown = From("127.0.0.1", std::string("http://wendrake/Gateway-Administration?pswd=") +
                                                  kPassword + "&" + command);
    EXPECT_EQ(shown.status, 200) << command << shown.head;
    EXPECT_EQ(shown.body.find(secret), std::string::npos) << command << shown.body.substr(0, 2000);
  }
  ASSERT_EQ(kill(run->Pid(), SIGTERM), 0);
  EXPECT_EQ(run->Wait(), 0) << run->Errors();
  for (const auto& entry : std::filesystem::recursive_directory_iterator(Dir().Path())) {
    if (!entry.is_regular_file() || entry.path().filename() == "KESTRIL.INI") continue;
    if (entry.path().string().find("ftp-") != std::string::npos) continue;  // the FTP server's own notes
    std::string text = ReadFile(entry.path().string());
    for (char& c : text) c = char(std::tolower(static_cast<unsigned char>(c)));
    std::string lower = secret;
    for (char& c : lower) c = char(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_EQ(text.find(lower), std::string::npos) << entry.path();
  }
}

TEST_F(GatewayAccess, WrongAdministratorPasswordsSlowAnotherPcAndAreLogged) {
  RUN* run = Start();
  const std::string admin = "http://wendrake/Gateway-Administration?pswd=";
  for (const char* pc : {kOffice, "127.0.0.1"}) {
    SCOPED_TRACE(pc);
    for (int i = 0; i < 6; ++i) EXPECT_EQ(From(pc, admin + "guess" + std::to_string(i)).status, 468);
    // At once after them the right password is heard only from the gateway PC.
    const CURLREPLY right = From(pc, admin + kPassword);
    EXPECT_EQ(right.status, std::string(pc) == kOffice ? 468 : 200) << right.head;
  }
  // Once its wait is over the office is heard again.
  std::this_thread::sleep_for(std::chrono::seconds(9));
  EXPECT_EQ(From(kOffice, admin + kPassword).status, 200);
  // The log tells of the office's wrong tries and the waits they set, never of
  // what was tried.
  ASSERT_EQ(kill(run->Pid(), SIGTERM), 0);
  EXPECT_EQ(run->Wait(), 0) << run->Errors();
  const std::string log = SystemLog(Dir());
  EXPECT_NE(log.find("Wrong administrator password from 127.0.0.2; its next try is heard after"), std::string::npos)
      << log;
  EXPECT_EQ(log.find("guess"), std::string::npos) << log;
}

TEST_F(GatewayAccess, WithOnlyListedSitesTheGatewaysOwnPagesStayAndNoSpellingOfAHostGetsPast) {
  Dir().Write("SITES.LST", "allowed.invalid\n");
  Add("[Content Security]\nSite Blocking Enabled = YES\nAccess Only Sites in List = YES\nSite List = " +
      (Dir() / "SITES.LST") + "\n");
  RUN* run = Start();
  // The proxy configuration file, through the proxy by either name and asked
  // of the gateway directly.
  for (const std::string& url : {std::string("http://wendrake/proxy"), Proxy() + "/proxy"}) {
    SCOPED_TRACE(url);
    const CURLREPLY pac = From(kOffice, url);
    EXPECT_EQ(pac.status, 200) << pac.head;
    EXPECT_NE(pac.body.find("FindProxyForURL"), std::string::npos);
  }
  const CURLREPLY direct = Curl(Proxy() + "/proxy", {"--interface", kOffice}, false);
  EXPECT_EQ(direct.status, 200) << direct.head;
  // Hosts the list does not hold, however the URL writes them, are refused
  // before any look-up; a listed one passes the list (and finds no server).
  const struct {
    const char* url;
    bool refused;
  } hosts[] = {
      {"http://other.invalid/", true},
      {"http://allowed.invalid.evil.invalid/", true},
      {"http://allowed.invalid@evil.invalid/", true},
      {"http://allowed.invalid/", false},
      {"http://ALLOWED.invalid./x", false},
      {"http://u:p@allowed.invalid/", false},
  };
  for (const auto& h : hosts) {
    SCOPED_TRACE(h.url);
    const CURLREPLY reply = From(kOffice, h.url);
    if (h.refused) {
      EXPECT_EQ(reply.status, 474) << reply.head;
    } else {
      EXPECT_NE(reply.status, 474) << reply.head;
      EXPECT_NE(reply.status, 0) << reply.error;
    }
  }
  EXPECT_FALSE(run->Ended()) << run->Errors();
}
