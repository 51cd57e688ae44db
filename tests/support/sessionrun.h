// Short sessions against a service on 127.0.0.1: each connects, reads until a
// text (the service's welcome) has come, and closes. Several clients run at
// once, each on a thread of its own, every wait bounded.
#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct SESSIONRUN {
  int64_t sessions = 0;    // sessions that got their text
  int64_t missing = 0;     // sessions whose text never came (or that could not connect)
  int64_t notConnected = 0;  // of those: the connect failed
  int64_t ended = 0;         // of those: the service ended the connection before the text
  std::string firstEnd;      // what such a session got before the end
  double seconds = 0;      // the whole run, from the first connect to the last close
  double slowestMs = 0;    // the longest wait for a text that came
};

// How a session went.
enum SESSIONEND { SESSION_WELCOMED = 1, SESSION_NOT_CONNECTED = 0, SESSION_ENDED = -1, SESSION_TIMED_OUT = -2 };

// One session: SESSION_WELCOMED when `text` came within `waitMs`. What came
// before an end goes to `seen` when given.
inline int OneSession(uint16_t port, const std::string& text, int waitMs, double* tookMs,
                      std::string* seenOut = nullptr) {
  const auto started = std::chrono::steady_clock::now();
  const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return 0;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int got = SESSION_NOT_CONNECTED;
  if (::connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) {
    std::string seen;
    got = SESSION_TIMED_OUT;
    char buffer[1024];
    const auto deadline = started + std::chrono::milliseconds(waitMs);
    while (seen.find(text) == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                            deadline - std::chrono::steady_clock::now())
                            .count();
      if (left <= 0) break;
      pollfd p{s, POLLIN, 0};
      if (::poll(&p, 1, int(left)) != 1) break;
      const ssize_t n = ::recv(s, buffer, sizeof buffer, 0);
      if (n <= 0) {
        got = SESSION_ENDED;
        break;
      }
      seen.append(buffer, size_t(n));
    }
    if (seen.find(text) != std::string::npos) got = SESSION_WELCOMED;
    if (seenOut) *seenOut = seen;
  }
  ::close(s);
  *tookMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
  return got;
}

// `clients` threads make `perClient` sessions each, one after another.
inline SESSIONRUN RunSessions(uint16_t port, int clients, int perClient, const std::string& text,
                              int waitMs = 10000) {
  std::atomic<int64_t> ok{0}, missing{0}, notConnected{0}, ended{0};
  std::mutex firstLock;
  std::string firstEnd;
  std::vector<double> slowest(size_t(clients), 0.0);
  const auto started = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      for (int i = 0; i < perClient; ++i) {
        double took = 0;
        std::string seen;
        const int how = OneSession(port, text, waitMs, &took, &seen);
        if (how == SESSION_WELCOMED) {
          ok.fetch_add(1);
          slowest[size_t(c)] = std::max(slowest[size_t(c)], took);
          continue;
        }
        missing.fetch_add(1);
        if (how == SESSION_NOT_CONNECTED) notConnected.fetch_add(1);
        if (how == SESSION_ENDED && ended.fetch_add(1) == 0) {
          std::lock_guard<std::mutex> hold(firstLock);
          firstEnd = seen.empty() ? "(nothing)" : seen;
        }
      }
    });
  }
  for (std::thread& t : threads) t.join();
  SESSIONRUN run;
  run.sessions = ok.load();
  run.missing = missing.load();
  run.notConnected = notConnected.load();
  run.ended = ended.load();
  run.firstEnd = firstEnd;
  run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  for (double ms : slowest) run.slowestMs = std::max(run.slowestMs, ms);
  return run;
}
