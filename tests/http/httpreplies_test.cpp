// Answers going out on several threads at once: the service's workers send
// the browsers' answers themselves while the event thread reads the next
// requests, so each browser must still get every answer whole and in the
// order it asked, also when it writes its next request while an answer is on
// its way, goes away in the middle of one, or when the service stops meanwhile;
// and a tunnel whose two ends close at once, each seen by its own thread,
// leaves nothing behind.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

// The platform's socket names first, then the system's socket headers.
#include "http/httpreqm.h"
#include "pathorigin.h"
#include "proxyfix.h"

#include <sys/socket.h>

namespace {

using HttpReplies = ProxyExchange;

// The documents the browsers ask for, all of them kept by the cache: small
// ones (the common hit), one of a few buffers, one of many.
const char* const kDocuments[] = {"/c/0", "/c/size/1000", "/c/size/1024", "/c/size/5000", "/c/size/20000"};
constexpr int kDocumentCount = int(sizeof kDocuments / sizeof kDocuments[0]);

// One answer framed by its Content-Length, taken from the front of what the
// browser has read (`held`, refilled from the socket as needed); "" when the
// connection ended, a read timed out or the answer has no length first.
std::string ReadAnswer(int fd, std::string& held) {
  // Bounded: every turn reads at least one byte, or ends.
  for (int turns = 0; turns < 100000; ++turns) {
    const size_t end = held.find("\r\n\r\n");
    if (end != std::string::npos) {
      const size_t field = held.find("Content-Length: ");
      if (field == std::string::npos || field > end) return "";
      const size_t whole = end + 4 + size_t(std::atol(held.c_str() + field + 16));
      if (held.size() >= whole) {
        std::string answer = held.substr(0, whole);
        held.erase(0, whole);
        return answer;
      }
    }
    char bytes[16384];
    const ssize_t n = ::recv(fd, bytes, sizeof bytes, 0);
    if (n <= 0) return "";
    held.append(bytes, size_t(n));
  }
  return "";
}

// How a browser goes away, each way once in the tests below.
enum LEAVE { kClose, kReset, kEndSending };
const struct LEAVING {
  const char* name;
  LEAVE leave;
} kLeaving[] = {
    {"closed", kClose},
    {"reset", kReset},
    {"sending ended", kEndSending},
};

// The browser goes away so; one that ends its sending first reads up to the
// close (into *read): true when the close came.
bool Leave(int fd, LEAVE leave, std::string* read) {
  bool closed = false;
  if (leave == kReset) {
    linger drop{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &drop, sizeof drop);
  }
  if (leave == kEndSending) {
    ::shutdown(fd, SHUT_WR);
    closed = ReadToEnd(fd, read);
  }
  ::close(fd);
  return closed;
}

std::string Get(uint16_t origin, const std::string& path, bool last) {
  return "GET http://127.0.0.1:" + std::to_string(origin) + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
         (last ? "Connection: close\r\n" : "") + "\r\n";
}

class HttpReplyHits : public HttpReplies {
 protected:
  // The service with its cache, and every document asked once through it.
  void RunFilled() {
    cfg->cacheEnabled = 1;
    cfg->persistentClientConnections = 1;
    Run();
    for (const char* path : kDocuments) {
      const std::string answer = Ask("GET " + Url(origin.port, path) + " HTTP/1.0\r\n\r\n");
      EXPECT_EQ(BodyOf(answer), OriginBody(path)) << path;
    }
  }
  // The hits never reached the origin again.
  void ExpectOnlyHits() {
    for (const char* path : kDocuments) EXPECT_EQ(origin.Asked(path), 1) << path;
  }
  // The service's browser connections have all gone (its listener stays).
  bool BrowsersGone() {
    return WaitFor([&] { return definition->InboundMonitor()->Connections().Count() <= 1; }, 10000);
  }

  PATHORIGIN origin;
};

// Browsers on kept connections, side by side, each asking round after round:
// one request at a time (its answer read before the next is written), written
// as one batch, or each written as soon as the one before has gone out, so
// that it arrives while the answer before is being sent on another thread.
TEST_F(HttpReplyHits, KeptBrowsersGetEveryAnswerWholeAndInTheirOrder) {
  RunFilled();
  enum WRITE { kOneAtATime, kAllAtOnce, kEachBehindTheLast };
  struct CASE {
    const char* name;
    WRITE write;
    int browsers;
    int requests;  // on each
  } cases[] = {
      {"one at a time", kOneAtATime, 12, 40},
      {"all at once", kAllAtOnce, 8, 30},
      {"each behind the last", kEachBehindTheLast, 8, 30},
  };
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::vector<std::string>> bodies(size_t(c.browsers));
    std::vector<std::vector<std::string>> asked(size_t(c.browsers));
    std::vector<std::thread> browsers;
    for (int b = 0; b < c.browsers; ++b) {
      browsers.emplace_back([&, b] {
        std::vector<std::string>& paths = asked[size_t(b)];
        for (int r = 0; r < c.requests; ++r) paths.push_back(kDocuments[(b + r * 3) % kDocumentCount]);
        const int fd = ConnectFrom("127.0.0.1", port);
        if (fd < 0) return;
        std::string held;
        std::vector<std::string>& got = bodies[size_t(b)];
        if (c.write == kAllAtOnce) {
          std::string all;
          for (int r = 0; r < c.requests; ++r) all += Get(origin.port, paths[size_t(r)], r + 1 == c.requests);
          SendAll(fd, all);
        }
        for (int r = 0; r < c.requests; ++r) {
          const bool last = r + 1 == c.requests;
          if (c.write == kOneAtATime && !SendAll(fd, Get(origin.port, paths[size_t(r)], last))) break;
          // The first request, then each next one before the answer to the
          // one before is read.
          if (c.write == kEachBehindTheLast && r == 0 && !SendAll(fd, Get(origin.port, paths[0], c.requests == 1)))
            break;
          if (c.write == kEachBehindTheLast && !last &&
              !SendAll(fd, Get(origin.port, paths[size_t(r) + 1], r + 2 == c.requests)))
            break;
          const std::string answer = ReadAnswer(fd, held);
          if (answer.empty()) break;
          got.push_back(BodyOf(answer));
        }
        ::close(fd);
      });
    }
    for (std::thread& browser : browsers) browser.join();
    for (int b = 0; b < c.browsers; ++b) {
      SCOPED_TRACE("browser " + std::to_string(b));
      std::vector<std::string> expected;
      for (const std::string& path : asked[size_t(b)]) expected.push_back(OriginBody(path));
      EXPECT_EQ(bodies[size_t(b)].size(), expected.size());
      EXPECT_TRUE(bodies[size_t(b)] == expected) << "an answer cut, mixed up or out of order";
    }
  }
  ExpectOnlyHits();
  EXPECT_TRUE(BrowsersGone());
}

// Browsers that go away while their answers are being sent: closed at once
// behind their requests, reset, or with their sending ended (those still get
// every answer, then the close). The service lets each connection go, and
// answers the next browser as ever.
TEST_F(HttpReplyHits, BrowsersThatLeaveWhileTheirAnswersGoOutAreLetGo) {
  RunFilled();
  constexpr int kRounds = 6;
  constexpr int kBrowsers = 8;
  constexpr int kRequests = 6;  // on each, written at once
  for (const LEAVING& c : kLeaving) {
    SCOPED_TRACE(c.name);
    for (int round = 0; round < kRounds; ++round) {
      std::vector<std::thread> browsers;
      std::atomic<int> whole{0};
      for (int b = 0; b < kBrowsers; ++b) {
        browsers.emplace_back([&, b] {
          const int fd = ConnectFrom("127.0.0.1", port);
          if (fd < 0) return;
          std::string all;
          std::vector<std::string> expected;
          for (int r = 0; r < kRequests; ++r) {
            const char* path = kDocuments[(b + r + round) % kDocumentCount];
            all += Get(origin.port, path, false);
            expected.push_back(OriginBody(path));
          }
          SendAll(fd, all);
          std::string held;
          if (!Leave(fd, c.leave, &held)) return;
          std::vector<std::string> got;
          for (int r = 0; r < kRequests; ++r) got.push_back(BodyOf(ReadAnswer(-1, held)));
          if (got == expected && held.empty()) whole.fetch_add(1);
        });
      }
      for (std::thread& browser : browsers) browser.join();
      if (c.leave == kEndSending) {
        EXPECT_EQ(whole.load(), kBrowsers) << "every answer, whole, then the close";
      }
    }
    EXPECT_TRUE(BrowsersGone());
    const std::string answer = Ask("GET " + Url(origin.port, kDocuments[1]) + " HTTP/1.0\r\n\r\n");
    EXPECT_EQ(BodyOf(answer), OriginBody(kDocuments[1]));
  }
  ExpectOnlyHits();
}

// The service stops while browsers are being answered on kept connections:
// every document a browser got whole before its connection ended is right,
// the stop ends every request, and the service starts again afterwards (its
// later rounds may go to the origin: only the documents it gives are checked).
TEST_F(HttpReplyHits, AServiceStoppedWhileAnswersGoOutEndsEveryConnection) {
  constexpr int kRounds = 3;
  constexpr int kBrowsers = 8;
  constexpr int kMostRequests = 400;  // on each
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    if (round == 0) RunFilled();
    else Run();
    std::atomic<int> answered{0};
    std::atomic<int> wrong{0};
    std::vector<std::thread> browsers;
    for (int b = 0; b < kBrowsers; ++b) {
      browsers.emplace_back([&, b] {
        const int fd = ConnectFrom("127.0.0.1", port);
        if (fd < 0) return;
        std::string held;
        for (int r = 0; r < kMostRequests; ++r) {
          const char* path = kDocuments[(b + r) % kDocumentCount];
          // Two on their way at a time: the next is read while one is sent.
          if (r == 0 && !SendAll(fd, Get(origin.port, path, false))) break;
          if (!SendAll(fd, Get(origin.port, kDocuments[(b + r + 1) % kDocumentCount], false))) break;
          const std::string answer = ReadAnswer(fd, held);
          if (answer.empty()) break;
          if (StatusOf(answer) == "200" && BodyOf(answer) != OriginBody(path)) wrong.fetch_add(1);
          answered.fetch_add(1);
        }
        ::close(fd);
      });
    }
    EXPECT_TRUE(WaitFor([&] { return answered.load() >= kBrowsers * 4; }, 15000));
    ASSERT_EQ(definition->StopApplication(), 1);
    started = 0;
    EXPECT_EQ(definition->activeRequests.Count(), 0) << "every request ended by the stop";
    for (std::thread& browser : browsers) browser.join();
    EXPECT_EQ(wrong.load(), 0);
    Drop();
  }
}

// Tunnels whose two ends finish at the same moment: the browser sends its last
// bytes and closes (or resets) while the server does the same, each end seen
// by a thread of its own. Nothing is left of either connection afterwards.
TEST_F(HttpReplies, TunnelsWhoseEndsCloseAtOnceLeaveNothingBehind) {
  Account("tunneller", "127.0.0.1");
  constexpr int kRounds = 12;
  // One server port for every tunnel: each round's server takes one connection.
  uint16_t target = 0;
  const int listening = ListenOnLoopback(16, &target);
  ASSERT_GE(listening, 0);
  cfg->tunnelPorts = {int32_t(target)};
  Run();
  for (const LEAVING& c : kLeaving) {
    SCOPED_TRACE(std::string("the browser ") + c.name);
    for (int round = 0; round < kRounds; ++round) {
      std::atomic<bool> go{false};
      std::thread server([&] {
        const int fd = ::accept(listening, nullptr, nullptr);
        if (fd < 0) return;
        BoundSocket(fd);
        ReadBytes(fd, 5);
        WaitFor([&] { return go.load(); }, 10000);
        SendAll(fd, "pong");
        ::close(fd);
      });
      const int fd = ConnectFrom("127.0.0.1", port);
      EXPECT_GE(fd, 0);
      const std::string head = fd >= 0 && SendAll(fd, "CONNECT 127.0.0.1:" + std::to_string(target) +
                                                          " HTTP/1.1\r\n\r\nhello")
                                   ? ReadUntil(fd, "\r\n\r\n")
                                   : "";
      EXPECT_EQ(StatusOf(head), "200") << head;
      // Both ends at once.
      go = true;
      if (fd >= 0) {
        SendAll(fd, "ping");
        std::string rest;
        Leave(fd, c.leave, &rest);
      }
      server.join();
    }
    EXPECT_TRUE(WaitFor([&] {
      return definition->InboundMonitor()->Connections().Count() <= 1 &&
             Instance()->monitor->Connections().Count() <= 1;
    }, 10000)) << "both sides of every tunnel let go";
  }
  ::close(listening);
}

}  // namespace
