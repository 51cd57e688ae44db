// A small echo service built on the request monitor, the listener and the
// object sender, over real loopback sockets through the sockets library, with
// asynchronous select through the event window and with the listener's poll.
// Plain clients drive it: a thousand at once, ten thousand exchanges, and
// peers that reset, half-close or stall. Every byte must come back once, and
// every connection must be accounted for in the status events.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "comms/dataconn.h"
#include "support/echosvc.h"
#include "support/loopclient.h"

namespace {

using Clock = std::chrono::steady_clock;

// A thousand clients at once and ten thousand exchanges in each mode; the poll
// serves them over several socket arrays.
struct MODE {
  int asyncSelect;
  int clients;
  int exchangesEach;
};
constexpr MODE kModes[] = {{1, 1000, 10}, {0, 1000, 10}};
constexpr int kResetPeers = 40;
constexpr int kHalfClosePeers = 40;
constexpr int kStallPeers = 16;
constexpr size_t kStallBytes = 128 * 1024;
constexpr auto kPhaseLimit = std::chrono::seconds(120);

// ---------------------------------------------------------------- the service

struct EVENTLOG {
  std::mutex lock;
  std::map<int32_t, std::vector<int>> events;  // by connection serial
  int Count(int event) {
    std::lock_guard<std::mutex> guard(lock);
    int n = 0;
    for (auto& [serial, list] : events)
      for (int e : list) n += e == event;
    return n;
  }
};
EVENTLOG g_log;

void RecordStatus(int32_t serial, int event) {
  std::lock_guard<std::mutex> guard(g_log.lock);
  g_log.events[serial].push_back(event);
}

// ---------------------------------------------------------------- the clients

struct CLIENT {
  int fd = -1;
  int id = 0;
  int exchange = 0;
  std::string expected;  // what must still come back
  std::string received;
  bool done = false;
};


std::string Message(int id, int exchange) {
  return "client " + std::to_string(id) + " exchange " + std::to_string(exchange) + " " +
         std::string(size_t(id % 50), char('a' + exchange % 26)) + "\n";
}

bool SendAll(int fd, const std::string& bytes) {
  size_t at = 0;
  // Bounded by the bytes: every turn sends some or fails.
  for (int turns = 0; at < bytes.size() && turns < 100000; ++turns) {
    ssize_t n = ::send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
    if (n > 0) {
      at += size_t(n);
    } else if (n < 0 && errno == EAGAIN) {
      pollfd p{fd, POLLOUT, 0};
      ::poll(&p, 1, 100);
    } else {
      return false;
    }
  }
  return at == bytes.size();
}

// Reads until `want` bytes arrived, the peer closed or the deadline passed.
std::string ReadUpTo(int fd, size_t want, Clock::time_point deadline) {
  std::string all;
  char buffer[16384];
  while (all.size() < want && Clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    all.append(buffer, size_t(n));
  }
  return all;
}

// Is the peer's side closed (EOF) within the deadline?
bool SeesEnd(int fd, Clock::time_point deadline) {
  char buffer[256];
  while (Clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n == 0) return true;
    if (n < 0 && errno != EAGAIN) return true;
  }
  return false;
}

// Drives every client's exchanges at once; answers the exchanges completed.
int RunExchanges(std::vector<CLIENT>& clients, int exchangesEach, Clock::time_point deadline) {
  int completed = 0;
  for (CLIENT& c : clients) {
    c.expected = Message(c.id, 0);
    if (!SendAll(c.fd, c.expected)) c.done = true;
  }
  std::vector<pollfd> fds;
  std::vector<CLIENT*> owners;
  char buffer[4096];
  while (Clock::now() < deadline) {
    fds.clear();
    owners.clear();
    for (CLIENT& c : clients)
      if (!c.done) {
        fds.push_back({c.fd, POLLIN, 0});
        owners.push_back(&c);
      }
    if (fds.empty()) break;
    if (::poll(fds.data(), fds.size(), 200) <= 0) continue;
    for (size_t i = 0; i < fds.size(); ++i) {
      if (!(fds[i].revents & (POLLIN | POLLERR | POLLHUP))) continue;
      CLIENT& c = *owners[i];
      ssize_t n = ::recv(c.fd, buffer, sizeof buffer, MSG_DONTWAIT);
      if (n <= 0) {
        if (n < 0 && errno == EAGAIN) continue;
        c.done = true;  // the server closed early: the exchange is lost
        continue;
      }
      c.received.append(buffer, size_t(n));
      if (c.received.size() < c.expected.size()) continue;
      if (c.received != c.expected) {
        c.done = true;  // a wrong or duplicated byte: counted as lost
        continue;
      }
      ++completed;
      c.received.clear();
      if (++c.exchange == exchangesEach) {
        c.done = true;
        continue;
      }
      c.expected = Message(c.id, c.exchange);
      if (!SendAll(c.fd, c.expected)) c.done = true;
    }
  }
  return completed;
}

void RaiseDescriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  rlim_t wanted = std::min<rlim_t>(limit.rlim_max, 16384);
  if (limit.rlim_cur < wanted) {
    limit.rlim_cur = wanted;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
}

template <class F>
bool WaitUntil(F condition, std::chrono::seconds limit = std::chrono::seconds(60)) {
  const auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return condition();
}

// ---------------------------------------------------------------- the test

class EchoService : public ::testing::TestWithParam<MODE> {};

TEST_P(EchoService, TenThousandExchangesWithManyClientsAndMisbehavingPeers) {
  RaiseDescriptorLimit();
  g_log.events.clear();
  const int asyncSelect = GetParam().asyncSelect;
  const int clientCount = GetParam().clients;
  const int exchangesEach = GetParam().exchangesEach;
  // The shared loop with asynchronous select, a thread of its own with the poll.
  ECHOSERVICE* service = StartEchoService(asyncSelect, &RecordStatus);
  ASSERT_NE(service, nullptr);
  struct STOP {
    ECHOSERVICE* service;
    ~STOP() { StopEchoService(service); }
  } stop{service};
  const uint16_t port = EchoServicePort(service);
  ASSERT_NE(port, 0);

  // Stalling peers: each sends a large block and reads nothing back for now,
  // so the service's sends to them would block while everyone else is served.
  std::vector<int> stalled;
  std::string stallBytes(kStallBytes, 's');
  for (int i = 0; i < kStallPeers; ++i) {
    int fd = ConnectLoopback(port);
    ASSERT_GE(fd, 0);
    stalled.push_back(fd);
  }
  std::vector<std::thread> stallWriters;
  std::atomic<int> stallSent{0};
  for (int fd : stalled)
    stallWriters.emplace_back([fd, &stallBytes, &stallSent] { stallSent += SendAll(fd, stallBytes); });

  // A thousand clients at once, ten exchanges each.
  std::vector<CLIENT> clients(clientCount);
  for (int i = 0; i < clientCount; ++i) {
    clients[i].id = i;
    clients[i].fd = ConnectLoopback(port);
    ASSERT_GE(clients[i].fd, 0) << "client " << i;
  }
  int completed = RunExchanges(clients, exchangesEach, Clock::now() + kPhaseLimit);
  EXPECT_EQ(completed, clientCount * exchangesEach);
  // Every exchange was answered once (the stalled peers add their own).
  EXPECT_GE(EchoServiceExchanges(service), clientCount * exchangesEach);

  // The stalled peers read their bytes back now: none lost, none doubled.
  for (int fd : stalled) {
    std::string back = ReadUpTo(fd, kStallBytes, Clock::now() + std::chrono::seconds(60));
    // Anything beyond would be a doubled byte; it would already be on its way.
    back += ReadUpTo(fd, 1, Clock::now() + std::chrono::milliseconds(50));
    EXPECT_EQ(back.size(), kStallBytes);
    EXPECT_EQ(back.find_first_not_of('s'), std::string::npos);
  }
  for (std::thread& t : stallWriters) t.join();
  EXPECT_EQ(stallSent.load(), kStallPeers);

  // Peers that reset after a request, and peers that half-close after their
  // answer (the service then closes its side too).
  const auto deadline = Clock::now() + std::chrono::seconds(60);
  for (int i = 0; i < kResetPeers; ++i) {
    int fd = ConnectLoopback(port);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(SendAll(fd, Message(5000 + i, 0)));
    linger hard{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    ::close(fd);
  }
  // The half-closing peers run at once, each on its own thread.
  std::atomic<int> halfClosedSeen{0};
  std::atomic<int> halfClosedEchoed{0};
  std::vector<std::thread> halfClosers;
  for (int i = 0; i < kHalfClosePeers; ++i)
    halfClosers.emplace_back([i, port, deadline, &halfClosedSeen, &halfClosedEchoed] {
      int fd = ConnectLoopback(port);
      if (fd < 0) return;
      std::string message = Message(6000 + i, 0);
      if (SendAll(fd, message) && ReadUpTo(fd, message.size(), deadline) == message) ++halfClosedEchoed;
      ::shutdown(fd, SHUT_WR);
      halfClosedSeen += SeesEnd(fd, deadline);
      ::close(fd);
    });
  for (std::thread& t : halfClosers) t.join();
  EXPECT_EQ(halfClosedEchoed.load(), kHalfClosePeers);
  EXPECT_EQ(halfClosedSeen.load(), kHalfClosePeers);

  for (CLIENT& c : clients) ::close(c.fd);
  for (int fd : stalled) ::close(fd);

  // Every connection is accounted for: opened, connected and closed once each.
  const int total = clientCount + kStallPeers + kResetPeers + kHalfClosePeers;
  EXPECT_TRUE(WaitUntil([&] { return EchoServiceConnections(service) == 0; }))
      << EchoServiceConnections(service) << " left";
  EXPECT_TRUE(WaitUntil([&] {
    return g_log.Count(CONN_CLOSED) + g_log.Count(CONN_OPEN_FAILED) >= total;
  }));
  EXPECT_EQ(EchoServiceSerials(service), total);
  {
    std::lock_guard<std::mutex> guard(g_log.lock);
    EXPECT_EQ(int(g_log.events.size()), total);
    // Opened, then connected and closed, or (a peer that reset before the loop
    // saw it) failed.
    const std::vector<int> served{CONN_OPENED, CONN_CONNECTED, CONN_CLOSED};
    const std::vector<int> failed{CONN_OPENED, CONN_OPEN_FAILED};
    int wrong = 0;
    for (auto& [serial, list] : g_log.events) {
      bool resetPeer = list == failed;
      if (list != served && !resetPeer) ++wrong;
    }
    EXPECT_EQ(wrong, 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, EchoService, ::testing::ValuesIn(kModes),
                         [](const ::testing::TestParamInfo<MODE>& info) {
                           return info.param.asyncSelect ? std::string("AsynchronousSelect")
                                                         : std::string("Poll");
                         });

}  // namespace
