// The outbound dispatch through the running service: what an origin server
// sees of a forwarded request, an idle server connection serving the next
// request, CONNECT refused and allowed, and no request looping back into the
// gateway or reaching its loopback for another PC.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <iterator>
#include <string>
#include <vector>

#include "http/httpflow.h"
#include "proxyfix.h"

namespace {

using HttpDispatch = ProxyExchange;

const char kHello[] = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 5\r\n\r\nhello";

TEST_F(HttpDispatch, AForwardedGetReachesTheOriginCleanedAndItsAnswerComesBack) {
  cfg->useGatewayIdentification = 1;
  CopyText(cfg->gatewayIdentification, "gw.test", sizeof cfg->gatewayIdentification);
  Run();
  std::string seen;
  std::atomic<bool> read{false};
  SCRIPTEDSERVER origin([&](int fd) {
    seen = ReadHead(fd);
    AnswerThenClose(fd, kHello, read);
  });
  const std::string answer = Ask("GET " + Url(origin.port, "/a/b?c=1") +
                                 " HTTP/1.0\r\nHost: elsewhere.test\r\nConnection: X-Secret\r\n"
                                 "X-Secret: 1\r\nProxy-Authorization: Basic eDp5\r\nKeep-Alive: 300\r\n"
                                 "Proxy-Connection: keep-alive\r\nAccept: */*\r\n\r\n");
  read = true;
  origin.Wait();
  EXPECT_EQ(StatusOf(answer), "200") << answer;
  EXPECT_EQ(BodyOf(answer), "hello");
  EXPECT_EQ(seen.substr(0, seen.find("\r\n")), "GET /a/b?c=1 HTTP/1.0") << seen;
  EXPECT_NE(seen.find("\r\nHost: 127.0.0.1:" + std::to_string(origin.port) + "\r\n"), std::string::npos) << seen;
  for (const char* gone : {"elsewhere.test", "X-Secret", "Proxy-Authorization", "Keep-Alive", "Proxy-Connection"})
    EXPECT_EQ(seen.find(gone), std::string::npos) << gone << "\n" << seen;
  EXPECT_NE(seen.find("\r\nAccept: */*\r\n"), std::string::npos) << seen;
  EXPECT_NE(seen.find("\r\nVia: 1.0 gw.test\r\n"), std::string::npos) << seen;
}

// Both origins close their connections while parked: neither outlives the stop.
TEST_F(HttpDispatch, AnIdleServerConnectionServesTheNextRequestToTheSameHostAndPortOnly) {
  cfg->persistentServerConnections = 1;
  cfg->maximumPersistentConnections = 4;
  cfg->persistentConnectionTimeout = 60;
  Run();
  std::string first, second;
  std::atomic<bool> read{false};
  // One connection only: a second one would never be accepted.
  SCRIPTEDSERVER origin([&](int fd) {
    first = ReadHead(fd);
    SendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\none");
    second = ReadHead(fd);
    AnswerThenClose(fd, "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\ntwo", read);
  });
  SCRIPTEDSERVER other([&](int fd) {
    ReadHead(fd);
    AnswerThenClose(fd, "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nother", read);
  });
  EXPECT_EQ(BodyOf(Ask("GET " + Url(origin.port, "/1") + " HTTP/1.0\r\n\r\n")), "one");
  // The parked connection to one port never carries a request for another.
  EXPECT_EQ(BodyOf(Ask("GET " + Url(other.port, "/x") + " HTTP/1.0\r\n\r\n")), "other");
  EXPECT_EQ(BodyOf(Ask("GET " + Url(origin.port, "/2") + " HTTP/1.0\r\n\r\n")), "two");
  read = true;
  origin.Wait();
  other.Wait();
  EXPECT_EQ(first.substr(0, first.find("\r\n")), "GET /1 HTTP/1.0");
  EXPECT_EQ(second.substr(0, second.find("\r\n")), "GET /2 HTTP/1.0");
}

TEST_F(HttpDispatch, ConnectIsAllowedOnlyToUsersAndPortsThatMayTunnel) {
  Account("notunnel", "127.0.0.3", APPUSER::kAllServices & ~0x40000000u);
  struct CASE {
    const char* name;
    const char* from;
    int security;
    int listed;  // the origin's port is among the tunnel ports
    bool reaches;
  } cases[] = {
      {"allowed", "127.0.0.1", 1, 1, true},
      {"security off", "127.0.0.1", 0, 1, false},
      {"port not listed", "127.0.0.1", 1, 0, false},
      {"user may not tunnel", "127.0.0.3", 1, 1, false},
  };
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.name);
    SCRIPTEDSERVER origin([](int) {});
    cfg->httpSecurity = c.security;
    cfg->tunnelPorts = {c.listed ? int32_t(origin.port) : 443};
    Run();
    const std::string answer =
        Ask("CONNECT 127.0.0.1:" + std::to_string(origin.port) + " HTTP/1.0\r\n\r\n", c.from);
    if (c.reaches) {
      origin.Wait();
      EXPECT_TRUE(origin.accepted);
    } else {
      EXPECT_EQ(StatusOf(answer), "475") << answer;
      EXPECT_FALSE(origin.accepted);
    }
    Drop();
  }
}

// A tunnel's server connection that is refused, or that still stands when the
// service stops, leaves nothing behind: its connection, link and user are
// released (the sanitizer build's leak check at exit is the proof). A server
// that closes at once is the "allowed" row of the test above.
TEST_F(HttpDispatch, ARefusedOrStillStandingTunnelLeavesNoServerConnectionBehind) {
  Account("tunneller", "127.0.0.1");
  enum END { kRefused, kStoppedWhileOpen };
  struct CASE {
    const char* name;
    END end;
    const char* status;  // the browser's answer
  } cases[] = {
      {"refused", kRefused, "471"},
      {"service stopped while the tunnel stands", kStoppedWhileOpen, "200"},
  };
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<bool> release{false};
    SCRIPTEDSERVER origin([&](int) {
      if (c.end == kStoppedWhileOpen) WaitFor([&] { return release.load(); }, 10000);
    });
    const uint16_t target = c.end == kRefused ? UnusedPort() : origin.port;
    cfg->tunnelPorts = {int32_t(target)};
    Run();
    const std::string connect = "CONNECT 127.0.0.1:" + std::to_string(target) + " HTTP/1.0\r\n\r\n";
    std::string answer;
    if (c.end == kStoppedWhileOpen) {
      const int fd = ConnectFrom("127.0.0.1", port);
      ASSERT_GE(fd, 0);
      ASSERT_TRUE(SendAll(fd, connect));
      answer = ReadUntil(fd, "\r\n\r\n");
      Drop();
      release = true;
      std::string rest;
      ReadToEnd(fd, &rest);
      ::close(fd);
    } else {
      answer = Ask(connect);
      Drop();
    }
    release = true;
    EXPECT_EQ(StatusOf(answer), c.status) << answer;
    if (c.end == kRefused) {
      EXPECT_FALSE(origin.accepted);
    }
  }
}

// A request on its way when the service stops is in no queue: it waits for
// its server. The stop ends it once, while the service is there: the browser
// is closed, the request leaves the service's chain, and the browser's logout
// later finds the service's user table (the sanitizer build's check).
TEST_F(HttpDispatch, AServiceStoppedWhileARequestWaitsForItsServerEndsItOnce) {
  Account("waiter", "127.0.0.1");
  enum WAIT { kConnectPending, kAnswerPending };
  struct CASE {
    const char* name;
    WAIT wait;
    const char* method;
  } cases[] = {
      {"CONNECT while its connect is pending", kConnectPending, "CONNECT"},
      {"GET while its connect is pending", kConnectPending, "GET"},
      {"GET while the server keeps its answer", kAnswerPending, "GET"},
      {"CONNECT while the tunnel stands", kAnswerPending, "CONNECT"},
  };
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<bool> release{false};
    SCRIPTEDSERVER origin([&](int) { WaitFor([&] { return release.load(); }, 10000); });
    // A listener that never accepts and whose queue is full: a connect to it
    // stays pending.
    const int full = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(full, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(full, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
    ASSERT_EQ(::listen(full, 0), 0);
    socklen_t length = sizeof at;
    ::getsockname(full, reinterpret_cast<sockaddr*>(&at), &length);
    const uint16_t fullPort = ntohs(at.sin_port);
    std::vector<int> fillers;
    for (int i = 0; i < 2; ++i) {
      const int filler = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      ::connect(filler, reinterpret_cast<sockaddr*>(&at), sizeof at);
      fillers.push_back(filler);
    }
    const uint16_t target = c.wait == kConnectPending ? fullPort : origin.port;
    cfg->tunnelPorts = {int32_t(target)};
    Run();
    const std::string ask = std::string(c.method) == "CONNECT"
                                ? "CONNECT 127.0.0.1:" + std::to_string(target) + " HTTP/1.0\r\n\r\n"
                                : "GET " + Url(target, "/held") + " HTTP/1.0\r\n\r\n";
    const int fd = ConnectFrom("127.0.0.1", port);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(SendAll(fd, ask));
    // On its way: its server connection is made (and, for a server that
    // answers the connect, accepted).
    EXPECT_TRUE(WaitFor([&] {
      return Instance()->monitor->Connections().Count() >= 2 && (c.wait == kConnectPending || origin.accepted);
    }, 10000));
    ASSERT_EQ(definition->StopApplication(), 1);
    started = 0;
    EXPECT_EQ(definition->activeRequests.Count(), 0) << "every request ended by the stop";
    // Closed, in order or by a reset: anything but the read's time-out.
    std::string rest;
    const bool ended = ReadToEnd(fd, &rest) || (errno != EAGAIN && errno != EWOULDBLOCK);
    EXPECT_TRUE(ended) << "the browser is closed";
    ::close(fd);
    Drop();
    release = true;
    for (int filler : fillers) ::close(filler);
    ::close(full);
  }
}

// A tunnel: the exact answer line first, then bytes both ways as they came;
// the server's early bytes wait for the answer, the browser's bytes sent
// behind its CONNECT are not lost, the server's end closes the browser after
// everything, and the relayed bytes reach the user's counters.
TEST_F(HttpDispatch, ATunnelRelaysBothWaysAfterItsAnswerAndCountsForTheUser) {
  Account("tunneller", "127.0.0.1");
  std::string upload(300000, '\0');
  for (size_t i = 0; i < upload.size(); ++i) upload[i] = char((i * 7919) >> 3);
  std::string download = upload;
  std::reverse(download.begin(), download.end());
  std::string seen;
  SCRIPTEDSERVER origin([&](int fd) {
    SendAll(fd, "early ");  // before the browser has its answer
    seen = ReadBytes(fd, 5 + upload.size());
    SendAll(fd, download);
  });
  cfg->tunnelPorts = {int32_t(origin.port)};
  Run();
  const int fd = ConnectFrom("127.0.0.1", port);
  ASSERT_GE(fd, 0);
  // The first bytes of the tunnel ride with the CONNECT itself.
  ASSERT_TRUE(SendAll(fd, "CONNECT 127.0.0.1:" + std::to_string(origin.port) + " HTTP/1.1\r\n\r\nhello"));
  const std::string head = ReadUntil(fd, "\r\n\r\n");
  EXPECT_EQ(head.substr(0, head.find("\r\n") + 2), "HTTP/1.0 200 Connection established\r\n") << head;
  EXPECT_EQ(head.find("Connection:"), std::string::npos) << head;
  // The user the gateway counts for: the one its browser connection logged in.
  APPUSER* user = nullptr;
  {
    CITERATOR<DATACONNECTION> walk;
    for (DATACONNECTION* c = walk.First(&definition->monitor->Connections()); c && !user; c = walk.Next())
      if (auto* app = dynamic_cast<APPCONNECTION*>(c); app && app->user) (user = app->user)->AddRef();
    walk.End();
  }
  ASSERT_NE(user, nullptr);
  ASSERT_TRUE(SendAll(fd, upload));
  std::string back = head.substr(head.find("\r\n\r\n") + 4);
  std::string rest;
  EXPECT_TRUE(ReadToEnd(fd, &rest));
  back += rest;
  ::close(fd);
  origin.Wait();
  EXPECT_TRUE(seen == "hello" + upload) << seen.size();
  EXPECT_TRUE(back == "early " + download) << back.size();
  // Each side's counts reach the user at its own close: the server side's may
  // be handled after the browser has read the end.
  auto count = [&](int which) { return user->Transfer(which); };
  EXPECT_TRUE(WaitFor([&] {
    return count(UC_RETURNED) >= uint32_t(6 + download.size()) && count(UC_SENT) >= uint32_t(upload.size()) &&
           count(UC_RECEIVED) >= uint32_t(download.size());
  }, 5000)) << count(UC_RETURNED);
  EXPECT_GE(count(UC_ACCEPTED), uint32_t(upload.size()));
  EXPECT_GE(count(UC_SENT), uint32_t(upload.size()));
  EXPECT_GE(count(UC_RECEIVED), uint32_t(download.size()));
  user->Release();
}

TEST_F(HttpDispatch, NothingLoopsBackIntoTheGatewayAndLoopbackIsOnlyForTheGatewayPC) {
  Account("other", "127.0.0.2");
  Run();
  {
    SCOPED_TRACE("the gateway PC reaches a server on its own loopback");
    std::atomic<bool> read{false};
    SCRIPTEDSERVER origin([&](int fd) {
      ReadHead(fd);
      AnswerThenClose(fd, kHello, read);
    });
    const std::string answer = Ask("GET " + Url(origin.port) + " HTTP/1.0\r\n\r\n", "127.0.0.1");
    read = true;
    EXPECT_EQ(BodyOf(answer), "hello") << answer;
  }
  {
    SCOPED_TRACE("another PC does not");
    SCRIPTEDSERVER origin([](int) {});
    const std::string answer = Ask("GET " + Url(origin.port) + " HTTP/1.0\r\n\r\n", "127.0.0.2");
    EXPECT_EQ(StatusOf(answer), "403") << answer;
    EXPECT_FALSE(origin.accepted);
  }
  // The gateway's own address and proxy port, by number or by name, are its
  // own pages: answered here, never sent to itself.
  const int32_t serverSide = Instance()->monitor->Connections().Count();
  for (const char* host : {"127.0.0.1", "localhost", "LocalHost"}) {
    SCOPED_TRACE(host);
    const std::string answer =
        Ask("GET http://" + std::string(host) + ":" + std::to_string(port) + "/no-such-page HTTP/1.0\r\n\r\n");
    EXPECT_EQ(StatusOf(answer), "404") << answer;
    EXPECT_EQ(Instance()->monitor->Connections().Count(), serverSide) << "no server connection was made";
  }
}

}  // namespace
