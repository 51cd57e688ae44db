// Browsers' requests taken on the service's event threads side by side: kept
// connections write their requests in batches (several heads in one send),
// some for documents the cache holds, some for documents it may not keep,
// while the service's settings are applied again, its user list changes, or
// it stops. Every browser gets its answers in the order it asked, each the
// document it asked for; a document the cache may not keep reaches the
// origin exactly once for each time it was asked (no request lost, none
// handed to the service twice); and a stop ends what is in flight without
// bytes of another answer and without a request left behind.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "pathorigin.h"
#include "proxyfix.h"

namespace {

class HttpInbound : public ProxyExchange {
 protected:
  static constexpr int kBrowsers = 6;
  // The origin takes at most 64 connections, and a document not kept may
  // take one of its own: 6 x 8 of them, and the 4 that stored the others.
  static constexpr int kBatches = 8;  // on each browser
  static constexpr int kBatch = 6;     // requests written in one send

  // A browser's requests: the first of each batch asks for one of its own
  // that the origin says not to keep, the others for documents the cache holds.
  static bool Kept(int n) { return n % kBatch != 0; }
  static std::string PathOf(int browser, int n) {
    if (Kept(n)) return "/c/size/" + std::to_string(1000 + (browser + n) % 4);
    return "/u/" + std::to_string(browser) + "/" + std::to_string(n);
  }

  // What each browser asked for and what came back on its connection.
  struct BROWSERS {
    std::vector<std::vector<std::string>> asked = std::vector<std::vector<std::string>>(kBrowsers);
    std::vector<std::string> streams = std::vector<std::string>(kBrowsers);
    std::atomic<int> batches{0};  // batches answered (or ended) on all browsers
    std::vector<std::thread> threads;
  };

  // The browsers connect, then each sends its batches, every one once the
  // answers of the one before are in (or its connection ended).
  void StartBrowsers(BROWSERS& browsers, uint16_t origin) {
    for (int b = 0; b < kBrowsers; ++b) {
      const int fd = ConnectFrom("127.0.0.1", port);
      ASSERT_GE(fd, 0);
      browsers.threads.emplace_back([this, &browsers, b, fd, origin] {
        std::string& stream = browsers.streams[size_t(b)];
        std::vector<std::string>& asked = browsers.asked[size_t(b)];
        for (int batch = 0; batch < kBatches; ++batch) {
          std::string sent;
          for (int r = 0; r < kBatch; ++r) {
            const std::string path = PathOf(b, batch * kBatch + r);
            asked.push_back(path);
            sent += "GET " + Url(origin, path) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
          }
          if (!SendAll(fd, sent)) break;
          const size_t want = asked.size();
          char buffer[16384];
          bool ended = false;
          // Bounded by the reads and by the socket's time-out on each.
          for (int reads = 0; reads < 2000 && BodiesOf(stream).size() < want; ++reads) {
            const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
            if (got <= 0) {
              ended = true;
              break;
            }
            stream.append(buffer, size_t(got));
          }
          browsers.batches.fetch_add(1);
          if (ended) break;
        }
        ::close(fd);
      });
    }
  }

  static void Join(BROWSERS& browsers) {
    for (std::thread& thread : browsers.threads) thread.join();
    browsers.threads.clear();
  }

  // Each browser's answers are, in order, the documents it asked for: all of
  // them (whole), or when cut, a prefix whose last answer may end early.
  // Answers the number of whole answers.
  static int CheckAnswers(const BROWSERS& browsers, bool all) {
    int whole = 0;
    for (int b = 0; b < kBrowsers; ++b) {
      SCOPED_TRACE("browser " + std::to_string(b));
      const std::vector<std::string> bodies = BodiesOf(browsers.streams[size_t(b)]);
      const std::vector<std::string>& asked = browsers.asked[size_t(b)];
      EXPECT_LE(bodies.size(), asked.size());
      if (all) { EXPECT_EQ(bodies.size(), asked.size()); }
      for (size_t n = 0; n < bodies.size() && n < asked.size(); ++n) {
        const std::string expected = OriginBody(asked[n]);
        if (n + 1 < bodies.size() || bodies[n].size() == expected.size()) {
          EXPECT_TRUE(bodies[n] == expected) << "answer " << n << " for " << asked[n];
          ++whole;
        } else {
          EXPECT_FALSE(all) << "answer " << n << " cut short";
          EXPECT_EQ(expected.compare(0, bodies[n].size(), bodies[n]), 0) << "answer " << n << " cut short";
        }
      }
    }
    return whole;
  }

  // The documents not kept reach the origin once for each time they were
  // asked: exactly (all answered), or at most (a stop cut the stream).
  static void CheckOrigin(const BROWSERS& browsers, PATHORIGIN& origin, bool all) {
    for (int b = 0; b < kBrowsers; ++b) {
      const std::vector<std::string>& asked = browsers.asked[size_t(b)];
      for (size_t n = 0; n < asked.size(); ++n) {
        if (Kept(int(n))) continue;
        const int reached = origin.Asked(asked[n]);
        if (all) EXPECT_EQ(reached, 1) << asked[n];
        else EXPECT_LE(reached, 1) << asked[n];
      }
    }
  }

  // The cached documents, stored before the browsers start.
  void StoreDocuments(PATHORIGIN& origin) {
    for (int n = 0; n < 4; ++n) {
      const std::string path = "/c/size/" + std::to_string(1000 + n);
      const std::string answer = Ask("GET " + Url(origin.port, path) + " HTTP/1.0\r\n\r\n");
      ASSERT_EQ(BodyOf(answer), OriginBody(path)) << answer.substr(0, 300);
    }
  }
};

// While the browsers' requests are taken on the event threads, something
// else changes the service: every request is still answered, in order, once.
TEST_F(HttpInbound, RequestsTakenSideBySideWhileTheServiceChangesAreAnsweredOnceInOrder) {
  cfg->cacheEnabled = 1;
  cfg->persistentClientConnections = 1;
  // The browsers' PC has an account: accounts of other PCs come and go.
  Account("browsers", "127.0.0.1");
  Run();
  struct CASE {
    const char* name;
    // One change, made over and over while the browsers ask (n: its turn).
    std::function<void(int n)> change;
  } cases[] = {
      {"nothing else happens", nullptr},
      {"the cache settings are applied again",
       [this](int n) {
         APPCACHE record;
         definition->CacheOptions(&record, 0);
         record.memoryCacheSize = n % 2 ? 128 : 64;
         definition->CacheOptions(&record, 1);
       }},
      {"accounts of other PCs are added and removed",
       [](int n) {
         USEROPTIONS& users = ServerSystem->options.users;
         const std::string name = "other" + std::to_string(n);
         const std::string address = "127.0.0." + std::to_string(100 + n % 50);
         APPUSER* user = new APPUSER(address.c_str(), name.c_str(), nullptr, 0, users.Store());
         user->AddRef();
         users.AddUser(user, 0, 0);
         users.RemoveUser(user);
         user->Release();
       }},
  };
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.name);
    PATHORIGIN origin;
    StoreDocuments(origin);
    BROWSERS browsers;
    StartBrowsers(browsers, origin.port);
    // Bounded by the count and by the browsers' end.
    for (int n = 0; n < 200 && c.change && browsers.batches.load() < kBrowsers * kBatches; ++n) {
      c.change(n);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    Join(browsers);
    EXPECT_EQ(CheckAnswers(browsers, true), kBrowsers * kBatches * kBatch);
    CheckOrigin(browsers, origin, true);
    // Every request has been let go: none is left in the service.
    EXPECT_TRUE(WaitFor([&] { return !definition->IsBusy(); }, 10000));
  }
}

// The service stops while the browsers' requests are being taken and
// answered: what each browser got is its answers in order up to the cut, no
// document reached the origin twice, and nothing is left behind (the
// sanitizer's leak check at the end sees every request let go).
TEST_F(HttpInbound, RequestsTakenSideBySideWhenTheServiceStopsEndWithIt) {
  cfg->cacheEnabled = 1;
  cfg->persistentClientConnections = 1;
  Run();
  struct CASE {
    const char* name;
    int batchesBefore;  // answered on all browsers before the stop
  } cases[] = {
      {"at the first answers", 1},
      {"in the middle of the stream", kBrowsers * kBatches / 2},
  };
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.name);
    if (!definition) Run();
    PATHORIGIN origin;
    StoreDocuments(origin);
    BROWSERS browsers;
    StartBrowsers(browsers, origin.port);
    EXPECT_TRUE(WaitFor([&] { return browsers.batches.load() >= c.batchesBefore; }, 20000));
    Drop();
    Join(browsers);
    EXPECT_GE(CheckAnswers(browsers, false), 1);
    CheckOrigin(browsers, origin, false);
  }
}

}  // namespace
