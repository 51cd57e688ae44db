// The worker: how it reads a Range value and credentials written in a URL,
// and, through the running service, who is admitted (a PC from outside counted
// only where outside users are allowed), proxy loops, the banner of the day's
// first access, URL credentials as the origin sees them, a request that
// arrives behind one still being served, and the requests of several browsers
// served at once, each browser's in its order, also hits of a document the
// disk level holds.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

#include "gateways/tcpclien.h"
#include "http/httpflow.h"
#include "http/httpreqm.h"
#include "pathorigin.h"
#include "proxyfix.h"

TEST(HttpWorkerRange, TheRangeValueGivesAStartAndALength) {
  struct CASE {
    std::string value;
    int parsed;
    int64_t start, length;
  } cases[] = {
      {"bytes=100-199", 1, 100, 100},
      {"bytes=0-0", 1, 0, 1},  // the first byte, not the whole document
      {"bytes=5-", 1, 5, -1},
      {"bytes=7-7", 1, 7, 1},
      {" \t\r\n\b\x7f" "bytes=1-2", 1, 1, 2},
      {"BYTES=3-4", 1, 3, 2},
      {"bytes = 3-4", 1, 3, 2},
      {"bytes=-500", 0, 0, 0},        // a suffix range
      {"bytes=0-1,5-6", 0, 0, 0},     // a list
      {"bytes=9-3", 0, 0, 0},         // the last byte before the first
      {"items=1-2", 0, 0, 0},
      {"bytes", 0, 0, 0},
      {"bytes=", 0, 0, 0},
      {"bytes=1", 0, 0, 0},
      {"bytes=1-2x", 0, 0, 0},
      {"bytes=x-2", 0, 0, 0},
      {"", 0, 0, 0},
      {"\x01\xff" "bytes=1-2", 0, 0, 0},
      {"bytes=1-2\x01", 0, 0, 0},
      {"bytes=" + std::string(600, '1') + "-", 0, 0, 0},
      {"bytes=1-" + std::string(520, '9'), 0, 0, 0},
  };
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.value.substr(0, 40));
    int64_t start = 0, length = 0;
    EXPECT_EQ(ParseRangeRequest(c.value.c_str(), &start, &length), c.parsed);
    if (c.parsed) {
      EXPECT_EQ(start, c.start);
      EXPECT_EQ(length, c.length);
    }
  }
  int64_t start = 0, length = 0;
  EXPECT_EQ(ParseRangeRequest(nullptr, &start, &length), 0);
}

TEST(HttpWorkerCredentials, CredentialsBeforeTheSeparatorBecomeBasicAuthorization) {
  const std::string atLimit = std::string(186, 'u') + ":pass@h";  // separator at 191
  const std::string beyond = std::string(187, 'u') + ":pass@h";   // separator at 192
  struct CASE {
    std::string host;
    char separator;
    int taken;
    const char* authorization;
    std::string rest;
  } cases[] = {
      {"user:pw@host.test", '@', 1, "Basic dXNlcjpwdw==", "host.test"},
      {"user:pw@host.test", 0, 1, "Basic dXNlcjpwdw==", "host.test"},  // "@" when none is set
      {"user:pw!host.test", '!', 1, "Basic dXNlcjpwdw==", "host.test"},
      {"a:b@c@host.test", '@', 1, "Basic YTpi", "c@host.test"},
      {":@host.test", '@', 1, "Basic Og==", "host.test"},
      {"user@host.test", '@', 0, "", ""},  // no password part
      {"user:pw", '@', 0, "", ""},
      {"host.test", '@', 0, "", ""},
      {"", '@', 0, "", ""},
      {atLimit, '@', 1, nullptr, "h"},
      {beyond, '@', 0, "", ""},
      {std::string("u:p\0@h", 6), '@', 1, "Basic dTpwAA==", "h"},
      {"u:p\r\nX: y@h", '@', 1, "Basic dTpwDQpYOiB5", "h"},  // encoded, so no line break goes out
  };
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.host.substr(0, 40));
    std::string authorization = "unchanged", rest = "unchanged";
    EXPECT_EQ(TakeUrlCredentials(c.host, c.separator, &authorization, &rest), c.taken);
    if (!c.taken) {
      EXPECT_EQ(authorization, "unchanged");
      EXPECT_EQ(rest, "unchanged");
      continue;
    }
    if (c.authorization) {
      EXPECT_EQ(authorization, c.authorization);
    }
    EXPECT_EQ(authorization.compare(0, 6, "Basic "), 0);
    EXPECT_EQ(rest, c.rest);
  }
}

namespace {

using HttpWorker = ProxyExchange;

// An origin that answers one request and records its head.
struct ORIGIN {
  explicit ORIGIN(const char* body = "fine")
      : reply(std::string("HTTP/1.1 200 OK\r\nContent-Length: ") + std::to_string(std::strlen(body)) + "\r\n\r\n" +
              body),
        server([this](int fd) {
          seen = ReadHead(fd);
          AnswerThenClose(fd, reply, read);
        }) {}
  ~ORIGIN() { read = true; }
  std::string reply;
  std::string seen;
  std::atomic<bool> read{false};
  SCRIPTEDSERVER server;
};

TEST_F(HttpWorker, AdmissionAndProxyLoopsRefuseBeforeAnythingGoesOut) {
  Account("nohttp", "127.0.0.3", APPUSER::kAllServices & ~0x80000000u);
  struct CASE {
    const char* name;
    const char* from;
    int cascading;
    const char* headers;
    const char* status;  // the answer; "200" when the origin answered
    int borrower = 0;    // the PC is a gateway registered as borrowing lines
  } cases[] = {
      {"admitted", "127.0.0.1", 0, "", "200"},
      {"a user without HTTP", "127.0.0.3", 0, "", "459"},
      {"came through another proxy", "127.0.0.1", 0, "Via: 1.1 upstream.test\r\n", "403"},
      {"came from a gateway that borrows lines", "127.0.0.1", 0,
       "Via: 1.1 upstream.test\r\nWendrake: Client=pc\r\n", "200", 1},
      {"a browser's own private header is not trusted", "127.0.0.1", 0,
       "Via: 1.1 upstream.test\r\nWendrake: Client=pc\r\n", "403"},
      {"... in any letter case", "127.0.0.1", 0, "Via: 1.1 upstream.test\r\nWENDRAKE: Cached\r\n", "403"},
      {"cascading allowed", "127.0.0.1", 1, "Via: 1.1 upstream.test\r\n", "200"},
  };
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.name);
    cfg->allowProxyCascading = c.cascading;
    if (c.borrower) ServerSystem->lines.AddSatellite(c.from);
    Run();
    {
      ORIGIN origin;
      const std::string answer =
          Ask("GET " + Url(origin.server.port) + " HTTP/1.0\r\n" + c.headers + "\r\n", c.from);
      EXPECT_EQ(StatusOf(answer), c.status) << answer;
      EXPECT_EQ(origin.server.accepted.load(), std::string(c.status) == "200");
      if (std::string(c.status) != "200") {
        EXPECT_NE(answer.find(std::string("PAGE ") + c.status), std::string::npos);
      }
    }
    Drop();
    if (c.borrower) ServerSystem->lines.RemoveSatellite(c.from);
  }
}

TEST_F(HttpWorker, AServersPrivateHeaderNeverReachesTheGatewayThatAsked) {
  ServerSystem->lines.AddSatellite("127.0.0.1");
  Run();
  {
    ORIGIN origin;
    origin.reply = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nWendrake: Split=1\r\n\r\nok";
    const std::string answer =
        Ask("GET " + Url(origin.server.port) + " HTTP/1.0\r\nWendrake: Client=pc\r\n\r\n", "127.0.0.1");
    EXPECT_EQ(StatusOf(answer), "200") << answer;
    EXPECT_EQ(answer.find("Split=1"), std::string::npos) << answer;
  }
  Drop();
  ServerSystem->lines.RemoveSatellite("127.0.0.1");
}

// The system's view of a browser's side, except that PCs on 127.0.1.x reached
// the gateway over one of its outside lines; no names are looked up.
class OUTSIDERESOLVER : public CLIENTRESOLVER {
 public:
  std::string AddressOf(const std::string&) override { return ""; }
  std::string NameOf(const std::string&) override { return ""; }
  int Describe(COMMLINK* link, CLIENTSIDE* side) override {
    const int described = CLIENTRESOLVER::Describe(link, side);
    if (side->peerAddress.compare(0, 8, "127.0.1.") == 0) side->outside = 1;
    return described;
  }
};

class HttpOutsideLogin : public HttpWorker {
 protected:
  void SetUp() override {
    HttpWorker::SetUp();
    SetClientResolver(&resolver);
    Account("alice", "127.0.0.2");
    Account("lab", "127.0.1.*");
  }
  void TearDown() override {
    for (int fd : open) ::close(fd);
    open.clear();
    HttpWorker::TearDown();
    SetClientResolver(nullptr);
  }
  // A browser's connection, kept open until the test closes it (-1 when it failed).
  int Keep(const char* from) {
    const int fd = ConnectFrom(from, port);
    if (fd >= 0) open.push_back(fd);
    return fd;
  }
  void Close(int fd) {
    ::close(fd);
    std::erase(open, fd);
  }
  // The service's connections from browsers (its listening connection left out).
  int32_t BrowserConnections() { return definition->InboundMonitor()->Connections().Count() - 1; }
  // The services change these counts as single atomic steps from their threads.
  int32_t ActiveUsers() { return std::atomic_ref<int32_t>(ServerSystem->manager.activeUsers).load(); }
  int32_t HighestUsers() { return std::atomic_ref<int32_t>(ServerSystem->manager.highestUsers).load(); }

  OUTSIDERESOLVER resolver;
  std::vector<int> open;
};

// A PC from outside while outside users are not allowed is logged in only to be
// refused: the proxy resets its connection without a word, and it counts
// nowhere, not while its connection lasts and not at its close (a refused login
// is never kept active). Where outside users are allowed it is counted as usual.
TEST_F(HttpOutsideLogin, ARefusedPcFromOutsideIsNeverCountedAsAUser) {
  struct CASE {
    int allowExternal;
    int32_t keepUserActive;  // seconds a user's last logout is deferred
  } cases[] = {{1, 0}, {0, 0}, {0, 600}};
  for (const CASE& c : cases) {
    SCOPED_TRACE("outside allowed " + std::to_string(c.allowExternal) + " keep " +
                 std::to_string(c.keepUserActive));
    ServerSystem->configuration.allowExternalUsers = c.allowExternal;
    ServerSystem->configuration.keepUserActive = c.keepUserActive;
    ServerSystem->manager.highestUsers = 0;
    ASSERT_NE(Run(), 0);
    // Alice is in: one active user, the highest count so far.
    const int alice = Keep("127.0.0.2");
    ASSERT_GE(alice, 0);
    ASSERT_TRUE(WaitFor([&] { return ActiveUsers() == 1; }, 5000));
    ASSERT_EQ(HighestUsers(), 1);

    const int outsider = Keep("127.0.1.8");
    ASSERT_GE(outsider, 0);
    if (c.allowExternal) {
      EXPECT_TRUE(WaitFor([&] { return ActiveUsers() == 2; }, 5000));
      EXPECT_EQ(HighestUsers(), 2);
      Close(outsider);
      EXPECT_TRUE(WaitFor([&] { return ActiveUsers() == 1; }, 5000));
    } else {
      char byte = 0;
      errno = 0;
      EXPECT_EQ(::recv(outsider, &byte, 1, 0), -1) << "nothing is sent";
      EXPECT_EQ(errno, ECONNRESET) << "the connection is reset";
      EXPECT_TRUE(WaitFor([&] { return BrowserConnections() == 1; }, 5000));
      // The highest count shows whether it was counted while its connection lasted.
      EXPECT_EQ(HighestUsers(), 1);
      EXPECT_EQ(ActiveUsers(), 1) << "its close logs nobody out";
      EXPECT_EQ(ServerSystem->manager.deferredLogouts, 0);
      EXPECT_EQ(FindClientByName("lab8"), nullptr) << "an entry from outside goes with its PC";
      Close(outsider);
    }
    Close(alice);
    ASSERT_TRUE(WaitFor([&] { return BrowserConnections() == 0; }, 5000));
    EXPECT_TRUE(WaitFor([&] { return ActiveUsers() == (c.keepUserActive ? 1 : 0); }, 5000))
        << "alice's own last logout may be kept";
    EXPECT_EQ(HighestUsers(), c.allowExternal ? 2 : 1);
    Drop();
  }
}

TEST_F(HttpWorker, CredentialsInTheUrlGoToTheOriginAsAuthorization) {
  cfg->authorizationInUrl = 1;
  Run();
  ORIGIN origin;
  const std::string authority = "127.0.0.1:" + std::to_string(origin.server.port);
  const std::string answer =
      Ask("GET http://user:pw@" + authority + "/x HTTP/1.0\r\nHost: user:pw@" + authority + "\r\n\r\n");
  origin.read = true;
  origin.server.Wait();
  EXPECT_EQ(StatusOf(answer), "200") << answer;
  EXPECT_NE(origin.seen.find("\r\nAuthorization: Basic dXNlcjpwdw==\r\n"), std::string::npos) << origin.seen;
  EXPECT_NE(origin.seen.find("\r\nHost: " + authority + "\r\n"), std::string::npos) << origin.seen;
  EXPECT_EQ(origin.seen.find("user:pw"), std::string::npos) << origin.seen;
}

TEST_F(HttpWorker, TheFirstPageOfTheDayIsTheBannerThenTheRequestGoesOut) {
  Account("alice", "127.0.0.4", APPUSER::kAllServices, 1);
  cfg->loginBanner = 1;
  cfg->bannerUserAgents = {"Mozilla"};
  ServerSystem->lines.offline = 1;  // Work Offline: the banner needs no line
  Run();
  ORIGIN origin;
  const std::string request = "GET " + Url(origin.server.port, "/dir/?a=\"<b>") +
                              " HTTP/1.0\r\nUser-Agent: Mozilla/4.0\r\n\r\n";
  const std::string banner = Ask(request, "127.0.0.4");
  EXPECT_EQ(StatusOf(banner), "481") << banner;
  EXPECT_NE(banner.find("URL=http://127.0.0.1:" + std::to_string(origin.server.port) + "/dir/?a=%22%3Cb%3E"),
            std::string::npos)
      << banner;
  // Asked once a day: the browser's repeat goes on (to be refused here: this
  // PC may not reach the gateway's loopback).
  const std::string page = Ask(request, "127.0.0.4");
  EXPECT_EQ(StatusOf(page), "403") << page;
  EXPECT_FALSE(origin.server.accepted);
}

TEST_F(HttpWorker, ARequestBehindOneStillServedWaitsForItsAnswer) {
  cfg->persistentClientConnections = 1;
  Run();
  std::atomic<bool> secondSent{false}, read{false};
  // The first origin answers only after the second request is on its way.
  SCRIPTEDSERVER first([&](int fd) {
    ReadHead(fd);
    for (int turns = 0; turns < 2000 && !secondSent.load(); ++turns)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    AnswerThenClose(fd, "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nfirst", read);
  });
  ORIGIN second("second");
  const int fd = ConnectFrom("127.0.0.1", port);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(SendAll(fd, "GET " + Url(first.port, "/1") + " HTTP/1.1\r\nHost: a\r\n\r\n"));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_TRUE(SendAll(fd, "GET " + Url(second.server.port, "/2") + " HTTP/1.1\r\nHost: b\r\n\r\n"));
  secondSent = true;
  const std::string answers = ReadUntil(fd, "second");
  read = true;
  ::close(fd);
  const size_t one = answers.find("first"), two = answers.find("second");
  ASSERT_NE(one, std::string::npos) << answers;
  ASSERT_NE(two, std::string::npos) << answers;
  EXPECT_LT(one, two);
  EXPECT_EQ(answers.compare(0, 12, "HTTP/1.1 200"), 0) << answers;
  EXPECT_NE(answers.find("HTTP/1.1 200", one), std::string::npos) << answers;
}

// Several browsers at once, each with requests written in one send: cache
// hits and requests that go to the origin, mixed. The service's workers serve
// the browsers side by side, yet each browser gets its answers in the order
// it asked, every one whole, and the hits never reach the origin.
TEST_F(HttpWorker, PipelinedRequestsOfSeveralBrowsersAtOnceAreAnsweredInOrder) {
  cfg->cacheEnabled = 1;
  cfg->persistentClientConnections = 1;
  Run();
  PATHORIGIN origin;
  constexpr int kHits = 4;
  for (int n = 0; n < kHits; ++n) {
    const std::string path = "/c/" + std::to_string(n);
    const std::string answer = Ask("GET " + Url(origin.port, path) + " HTTP/1.0\r\n\r\n");
    EXPECT_EQ(BodyOf(answer), path) << answer;
  }
  struct CASE {
    const char* name;
    int browsers;
    int requests;  // on each
    bool misses;   // every other request goes to the origin
  } cases[] = {
      {"hits alone", 8, 12, false},
      {"hits and misses", 6, 10, true},
  };
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<int> browsers;
    std::vector<std::vector<std::string>> asked(size_t(c.browsers));
    for (int b = 0; b < c.browsers; ++b) {
      const int fd = ConnectFrom("127.0.0.1", port);
      ASSERT_GE(fd, 0);
      browsers.push_back(fd);
      std::string sent;
      for (int r = 0; r < c.requests; ++r) {
        const std::string path = c.misses && r % 2 ? "/u/" + std::to_string(b) + "-" + std::to_string(r)
                                                   : "/c/" + std::to_string((b + r) % kHits);
        asked[size_t(b)].push_back(path);
        sent += "GET " + Url(origin.port, path) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
                (r + 1 == c.requests ? "Connection: close\r\n" : "") + "\r\n";
      }
      ASSERT_TRUE(SendAll(fd, sent));
    }
    for (int b = 0; b < c.browsers; ++b) {
      SCOPED_TRACE("browser " + std::to_string(b));
      std::string stream;
      EXPECT_TRUE(ReadToEnd(browsers[size_t(b)], &stream));
      ::close(browsers[size_t(b)]);
      EXPECT_EQ(BodiesOf(stream), asked[size_t(b)]) << stream.substr(0, 2000);
    }
  }
  for (int n = 0; n < kHits; ++n) EXPECT_EQ(origin.Asked("/c/" + std::to_string(n)), 1) << "/c/" << n;
}

// A document too large for the memory level is kept by the disk level alone.
// Browsers ask for it at once, round after round, each round once the disk
// level has written what it had queued: the workers answer them side by side
// from the one object, and every browser gets the whole document.
TEST_F(HttpWorker, ConcurrentHitsOfADocumentHeldOnDiskAreAnsweredWhole) {
  cfg->cacheEnabled = 1;
  Run();
  PATHORIGIN origin;
  const std::string path = "/c/size/" + std::to_string(3 * cfg->memoryCacheSize);
  const std::string whole = OriginBody(path);
  const std::string first = Ask("GET " + Url(origin.port, path) + " HTTP/1.0\r\n\r\n");
  ASSERT_EQ(BodyOf(first), whole) << first.substr(0, 200);
  // The reply is stored once its request ends, after the browser has it.
  auto heldOnDisk = [&] {
    HTTPSITE* site = definition->FindSite(HttpSiteKey("127.0.0.1", origin.port).c_str());
    if (!site) return false;
    bool alone = false;
    {
      MSEMLOCK lock(definition->StoreMutex());
      DATAOBJECT* object = site->objects->FindObject(path);
      alone = object && !object->memoryLevel && object->diskLevel;
    }
    site->Release();
    return alone;
  };
  ASSERT_TRUE(WaitFor(heldOnDisk, 10000)) << "held by the disk level alone";
  constexpr int kRounds = 8;
  constexpr int kBrowsers = 6;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // Written out before the browsers ask.
    ASSERT_TRUE(definition->diskCache->WaitIdle(30000));
    EXPECT_TRUE(heldOnDisk());
    std::vector<std::string> answers(kBrowsers);
    std::vector<std::thread> browsers;
    for (int b = 0; b < kBrowsers; ++b)
      browsers.emplace_back([&, b] { answers[size_t(b)] = Ask("GET " + Url(origin.port, path) + " HTTP/1.0\r\n\r\n"); });
    for (std::thread& browser : browsers) browser.join();
    for (int b = 0; b < kBrowsers; ++b) {
      SCOPED_TRACE("browser " + std::to_string(b));
      EXPECT_EQ(StatusOf(answers[size_t(b)]), "200") << answers[size_t(b)].substr(0, 300);
      const std::string body = BodyOf(answers[size_t(b)]);
      EXPECT_EQ(body.size(), whole.size()) << answers[size_t(b)].substr(0, 300);
      EXPECT_TRUE(body == whole);
    }
  }
  EXPECT_EQ(origin.Asked(path), 1);
}

}  // namespace

// The dialing banner's turns of one user taken by several workers at once: each
// turn either clears the mark or sets it, so every second turn finds it, and the
// mark's set stays whole.
TEST(BannerTurns, WorkersOfOneUserTakeTurnsWhole) {
  BANNERTURNS turns;
  constexpr int kWorkers = 4;
  constexpr int kTurns = 5000;
  std::atomic<int> found{0};
  std::vector<std::thread> workers;
  for (int w = 0; w < kWorkers; ++w)
    workers.emplace_back([&, w] {
      const std::string other = "pc-" + std::to_string(w) + "-with-a-name-longer-than-a-short-string";
      for (int n = 0; n < kTurns; ++n) {
        found += turns.Take("alice-at-the-front-desk-pc", [] { return true; });
        turns.Take(other, [n] { return n % 3 == 0; });
      }
    });
  for (std::thread& t : workers) t.join();
  EXPECT_EQ(found.load(), kWorkers * kTurns / 2);
  EXPECT_EQ(turns.Marked("alice-at-the-front-desk-pc"), 0);
  EXPECT_EQ(turns.Take("nobody", nullptr), 0);
  EXPECT_EQ(turns.Marked("nobody"), 0);
}
