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
