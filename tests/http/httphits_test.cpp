// Cache hits served by the service's workers side by side: while the same
// documents are fetched again, dropped or stored anew by other requests every
// answer is whole and byte for byte the document; once they are done the
// site's count of the requests bound to it is back to nothing and the
// documents are still served; and hits still in process when the service
// stops end with it, never with bytes of another answer.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "proxyfix.h"
#include "pathorigin.h"

namespace {

using HttpHits = ProxyExchange;

constexpr int kDocuments = 4;

std::string DocumentPath(int n) { return "/c/size/" + std::to_string(1000 + n); }

// The body of an answer that ends where it should: its status, and its body
// when that is as long as the length it announced ("" otherwise).
struct ANSWER {
  std::string status;
  std::string body;
  bool whole = false;
};

ANSWER Read(const std::string& answer) {
  ANSWER read;
  if (answer.compare(0, 5, "HTTP/") == 0 && answer.size() > 12) read.status = answer.substr(9, 3);
  const size_t end = answer.find("\r\n\r\n");
  const size_t field = answer.find("Content-Length: ");
  if (end == std::string::npos || field == std::string::npos || field > end) return read;
  const size_t length = size_t(std::atol(answer.c_str() + field + 16));
  read.body = answer.substr(end + 4);
  read.whole = read.body.size() == length;
  return read;
}

// The requests bound to the origin's site. A site left without objects goes
// from the store once no request is bound to it: none then.
int32_t BoundRequests(HTTPDEFINITION* definition, uint16_t origin) {
  HTTPSITE* site = definition->FindSite(HttpSiteKey("127.0.0.1", origin).c_str());
  if (!site) return 0;
  const int32_t bound = site->requests.load();
  site->Release();
  return bound;
}

// Browsers ask for the documents over and over while one more browser does
// something to the same documents between their hits. Every answer a browser
// gets is the document it asked for, whole.
TEST_F(HttpHits, HitsWhileTheSameDocumentsAreFetchedDroppedOrStoredAnewAreWhole) {
  cfg->cacheEnabled = 1;
  Run();
  struct CASE {
    const char* name;
    // What the other browser sends for a document: the method, and the end
    // of the request line with the headers; no method: nothing, the
    // documents are only hit.
    const char* method;
    const char* rest;
    bool reachesOrigin;  // each of those requests goes to the origin
  } cases[] = {
      {"hits alone", nullptr, nullptr, false},
      {"fetched again (a check upstream asked for)", "GET", " HTTP/1.0\r\nCache-Control: no-cache\r\n\r\n", true},
      {"given up by a request that may not keep it", "GET", " HTTP/1.0\r\nCache-Control: no-store\r\n\r\n", true},
      {"dropped by a request that removes the document", "DELETE", " HTTP/1.0\r\n\r\n", true},
  };
  constexpr int kBrowsers = 6;
  constexpr int kRounds = 15;     // on each browser
  constexpr int kDisturbed = 12;  // requests of the other browser
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.name);
    // An origin of its own (a site of its own in the cache), its documents stored.
    PATHORIGIN origin;
    for (int n = 0; n < kDocuments; ++n) {
      const std::string answer = Ask("GET " + Url(origin.port, DocumentPath(n)) + " HTTP/1.0\r\n\r\n");
      ASSERT_EQ(BodyOf(answer), OriginBody(DocumentPath(n))) << answer.substr(0, 300);
    }
    std::vector<int> asked(kDocuments);
    for (int n = 0; n < kDocuments; ++n) asked[size_t(n)] = origin.Asked(DocumentPath(n));
    std::vector<std::vector<std::string>> answers(kBrowsers);
    std::atomic<int> done{0};
    std::vector<std::thread> browsers;
    for (int b = 0; b < kBrowsers; ++b) {
      browsers.emplace_back([&, b] {
        for (int r = 0; r < kRounds; ++r)
          answers[size_t(b)].push_back(
              Ask("GET " + Url(origin.port, DocumentPath((b + r) % kDocuments)) + " HTTP/1.0\r\n\r\n"));
        done.fetch_add(1);
      });
    }
    int sent = 0;
    if (c.method) {
      for (; sent < kDisturbed; ++sent) {
        const std::string path = DocumentPath(sent % kDocuments);
        const std::string answer = Ask(std::string(c.method) + " " + Url(origin.port, path) + c.rest);
        EXPECT_EQ(StatusOf(answer), "200") << path << ": " << answer.substr(0, 300);
      }
    }
    for (std::thread& browser : browsers) browser.join();
    EXPECT_EQ(done.load(), kBrowsers);
    for (int b = 0; b < kBrowsers; ++b) {
      for (int r = 0; r < kRounds; ++r) {
        const std::string path = DocumentPath((b + r) % kDocuments);
        const std::string& answer = answers[size_t(b)][size_t(r)];
        const ANSWER read = Read(answer);
        EXPECT_EQ(read.status, "200") << "browser " << b << " round " << r << ": " << answer.substr(0, 300);
        EXPECT_TRUE(read.whole && read.body == OriginBody(path))
            << "browser " << b << " round " << r << ": " << answer.substr(0, 300);
      }
    }
    // The requests are let go after their answers: each has left the site.
    EXPECT_TRUE(WaitFor([&] { return BoundRequests(definition, origin.port) == 0; }, 10000))
        << BoundRequests(definition, origin.port) << " requests still bound to the site";
    int reached = 0;
    for (int n = 0; n < kDocuments; ++n) reached += origin.Asked(DocumentPath(n)) - asked[size_t(n)];
    if (!c.method) {
      EXPECT_EQ(reached, 0);
    }
    if (c.reachesOrigin) {
      EXPECT_GE(reached, sent);
    }
    // Whatever happened meanwhile, the documents are served again, and kept:
    // asked once more, none goes to the origin.
    for (int round = 0; round < 2; ++round) {
      for (int n = 0; n < kDocuments; ++n) asked[size_t(n)] = origin.Asked(DocumentPath(n));
      for (int n = 0; n < kDocuments; ++n) {
        const std::string answer = Ask("GET " + Url(origin.port, DocumentPath(n)) + " HTTP/1.0\r\n\r\n");
        EXPECT_EQ(BodyOf(answer), OriginBody(DocumentPath(n))) << answer.substr(0, 300);
      }
    }
    for (int n = 0; n < kDocuments; ++n)
      EXPECT_EQ(origin.Asked(DocumentPath(n)), asked[size_t(n)]) << DocumentPath(n) << " not kept";
  }
}

// Kept-alive browsers send hit after hit; the service stops while their
// answers are being made and sent. Each browser gets its answers in order,
// each the document it asked for, up to where the stop cut the stream: the
// last one may end early, none carries bytes of another.
TEST_F(HttpHits, HitsInProcessWhenTheServiceStopsEndWithIt) {
  cfg->cacheEnabled = 1;
  cfg->persistentClientConnections = 1;
  Run();
  PATHORIGIN origin;
  for (int n = 0; n < kDocuments; ++n) {
    const std::string answer = Ask("GET " + Url(origin.port, DocumentPath(n)) + " HTTP/1.0\r\n\r\n");
    ASSERT_EQ(BodyOf(answer), OriginBody(DocumentPath(n))) << answer.substr(0, 300);
  }
  constexpr int kBrowsers = 6;
  constexpr int kBatches = 40;  // of requests written in one send, on each browser
  constexpr int kBatch = 8;
  std::atomic<int> answered{0};
  std::vector<std::string> streams(kBrowsers);
  std::vector<std::vector<std::string>> asked(kBrowsers);
  std::vector<std::thread> browsers;
  for (int b = 0; b < kBrowsers; ++b) {
    const int fd = ConnectFrom("127.0.0.1", port);
    ASSERT_GE(fd, 0);
    browsers.emplace_back([&, b, fd] {
      std::string& stream = streams[size_t(b)];
      for (int batch = 0; batch < kBatches; ++batch) {
        std::string sent;
        for (int r = 0; r < kBatch; ++r) {
          const std::string path = DocumentPath((b + batch + r) % kDocuments);
          asked[size_t(b)].push_back(path);
          sent += "GET " + Url(origin.port, path) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
        }
        if (!SendAll(fd, sent)) break;
        // The batch's answers (or the end of the stream), before the next.
        const size_t had = BodiesOf(stream).size();
        char buffer[16384];
        bool ended = false;
        for (int reads = 0; reads < 1000 && BodiesOf(stream).size() < had + kBatch; ++reads) {
          const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
          if (got <= 0) {
            ended = true;
            break;
          }
          stream.append(buffer, size_t(got));
        }
        answered.fetch_add(1);
        if (ended) break;
      }
      ::close(fd);
    });
  }
  // Some answers have gone out on every browser before the stop.
  EXPECT_TRUE(WaitFor([&] { return answered.load() >= kBrowsers; }, 20000));
  Drop();
  for (std::thread& browser : browsers) browser.join();
  int whole = 0;
  for (int b = 0; b < kBrowsers; ++b) {
    SCOPED_TRACE("browser " + std::to_string(b));
    const std::vector<std::string> bodies = BodiesOf(streams[size_t(b)]);
    ASSERT_LE(bodies.size(), asked[size_t(b)].size());
    for (size_t n = 0; n < bodies.size(); ++n) {
      const std::string expected = OriginBody(asked[size_t(b)][n]);
      if (n + 1 < bodies.size() || bodies[n].size() == expected.size()) {
        EXPECT_TRUE(bodies[n] == expected) << "answer " << n;
        ++whole;
      } else {
        EXPECT_EQ(expected.compare(0, bodies[n].size(), bodies[n]), 0) << "answer " << n << " cut short";
      }
    }
  }
  EXPECT_GE(whole, kBrowsers);
}

}  // namespace
