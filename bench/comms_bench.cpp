// Request/response round trips per second and bulk throughput over one
// connection through the socket layer (an echo service on the request monitor,
// the listener and the object sender, with asynchronous select and the shared
// loop), against the same client talking to a plain epoll echo server written
// here. At the end each pair is printed as a ratio (service / plain epoll).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/echosvc.h"
#include "support/loopclient.h"

namespace {

// ---------------------------------------------------------------- plain epoll echo

class EPOLLECHO {
 public:
  // The socket is bound and listening before the thread starts, so a client can connect as soon as
  // the constructor returns; the kernel queues it until Run accepts it.
  EPOLLECHO() {
    m_listen = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(m_listen, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(m_listen, reinterpret_cast<sockaddr*>(&at), sizeof at);
    ::listen(m_listen, 128);
    // The port was left at 0 in the bind, so the kernel picked a free one; getsockname reads it
    // back.
    socklen_t len = sizeof at;
    ::getsockname(m_listen, reinterpret_cast<sockaddr*>(&at), &len);
    port = ntohs(at.sin_port);
    m_epoll = ::epoll_create1(EPOLL_CLOEXEC);
    Watch(m_listen, EPOLLIN);
    ::pipe2(m_stop, O_CLOEXEC);
    Watch(m_stop[0], EPOLLIN);
    m_thread = std::thread([this] { Run(); });
  }
  // One byte in the stop pipe wakes the endless epoll_wait. The join must come before the closes,
  // since Run uses the descriptors and m_pending without a lock.
  ~EPOLLECHO() {
    char c = 0;
    (void)!::write(m_stop[1], &c, 1);
    m_thread.join();
    for (auto& [fd, pending] : m_pending) ::close(fd);
    ::close(m_listen);
    ::close(m_epoll);
    ::close(m_stop[0]);
    ::close(m_stop[1]);
  }
  uint16_t port = 0;

 private:
  void Watch(int fd, uint32_t events) {
    epoll_event e{};
    e.events = events;
    e.data.fd = fd;
    ::epoll_ctl(m_epoll, EPOLL_CTL_ADD, fd, &e);
  }
  void Modify(int fd, uint32_t events) {
    epoll_event e{};
    e.events = events;
    e.data.fd = fd;
    ::epoll_ctl(m_epoll, EPOLL_CTL_MOD, fd, &e);
  }
  void Drop(int fd) {
    ::epoll_ctl(m_epoll, EPOLL_CTL_DEL, fd, nullptr);
    ::close(fd);
    // Without the erase, a later connection given the same descriptor number would inherit this
    // one's unsent bytes.
    m_pending.erase(fd);
  }
  // Sends what waits for the socket; 0 when the connection failed.
  int Flush(int fd) {
    // Sends from the front until the string is empty or the socket is full. With 65536 bytes
    // waiting and 20000 taken, 45536 stay and are tried again; on EAGAIN they wait for EPOLLOUT.
    std::string& out = m_pending[fd];
    while (!out.empty()) {
      ssize_t n = ::send(fd, out.data(), out.size(), MSG_NOSIGNAL);
      if (n > 0) {
        out.erase(0, size_t(n));
      } else if (n < 0 && errno == EAGAIN) {
        Modify(fd, EPOLLIN | EPOLLOUT);
        return 1;
      } else {
        return 0;
      }
    }
    // With nothing left to send, EPOLLOUT must go: the epoll set is level-triggered and would
    // report the writable socket again and again.
    Modify(fd, EPOLLIN);
    return 1;
  }
  void Run() {
    epoll_event events[64];
    char buffer[65536];
    for (;;) {
      // An interrupted wait returns -1, which skips the inner loop and waits again.
      int n = ::epoll_wait(m_epoll, events, 64, -1);
      for (int i = 0; i < n; ++i) {
        int fd = events[i].data.fd;
        if (fd == m_stop[0]) return;
        if (fd == m_listen) {
          int c = ::accept4(m_listen, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
          if (c >= 0) {
            // Makes an empty entry at once, so that the destructor also closes connections that
            // never sent anything.
            m_pending[c];
            Watch(c, EPOLLIN);
          }
          continue;
        }
        // Output that waited goes first. After a failed Flush the descriptor is closed, so the
        // recv below must be skipped.
        if (events[i].events & EPOLLOUT && !Flush(fd)) {
          Drop(fd);
          continue;
        }
        // Hang-ups and errors go on to recv as well, whose result of 0 or -1 leads to Drop.
        if (!(events[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR))) continue;
        ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
        if (got <= 0) {
          if (got < 0 && errno == EAGAIN) continue;
          Drop(fd);
          continue;
        }
        // New bytes join behind those still waiting, which keeps the echo in order. One recv per
        // event is enough, as epoll reports the socket again while input remains.
        m_pending[fd].append(buffer, size_t(got));
        if (!Flush(fd)) Drop(fd);
      }
    }
  }

  int m_listen = -1;
  int m_epoll = -1;
  int m_stop[2] = {-1, -1};
  std::map<int, std::string> m_pending;
  std::thread m_thread;
};

// ---------------------------------------------------------------- the servers

ECHOSERVICE* Service() {
  // Started on the first call and shared by all later ones; a null result is kept too, so a failed
  // start is not tried again.
  static ECHOSERVICE* service = [] {
    ECHOSERVICE* s = StartEchoService(1, nullptr);
    if (!s) std::fprintf(stderr, "the echo service did not start\n");
    return s;
  }();
  return service;
}

EPOLLECHO* Plain() {
  static EPOLLECHO plain;
  return &plain;
}

// The benchmark's argument picks the server: 0 the service, 1 the plain echo. The first call for a
// server also starts it, which happens before the timed loop.
uint16_t PortOf(int which) {
  if (which) return Plain()->port;
  return Service() ? EchoServicePort(Service()) : 0;
}


// ---------------------------------------------------------------- the client

// One 64-byte request and its echo per iteration.
void BM_RoundTrip(benchmark::State& state) {
  int fd = ConnectLoopback(PortOf(int(state.range(0))), 1);
  if (fd < 0) {
    state.SkipWithError("no connection");
    return;
  }
  const std::string request(64, 'r');
  char back[256];
  for (auto _ : state) {
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != ssize_t(request.size())) {
      state.SkipWithError("send failed");
      break;
    }
    size_t got = 0;
    // TCP may deliver the echo in pieces, so the reads are added up to 64 bytes.
    while (got < request.size()) {
      ssize_t n = ::recv(fd, back, sizeof back, 0);
      if (n <= 0) break;
      got += size_t(n);
    }
    if (got != request.size()) {
      state.SkipWithError("short echo");
      break;
    }
  }
  state.SetItemsProcessed(int64_t(state.iterations()));
  ::close(fd);
}

// 16 MB through one connection and back per iteration, writing and reading at once.
void BM_Bulk(benchmark::State& state) {
  constexpr size_t kTotal = 16u << 20;
  int fd = ConnectLoopback(PortOf(int(state.range(0))), 1);
  if (fd < 0) {
    state.SkipWithError("no connection");
    return;
  }
  std::string chunk(65536, 'b');
  std::vector<char> in(65536);
  // The slowest pass shows a stall that the mean would hide.
  double worstMs = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    size_t sent = 0, received = 0;
    while (received < kTotal) {
      // POLLOUT is asked for only while bytes remain to be sent; afterwards a writable socket
      // would make poll return at once, over and over, while the echo is awaited.
      pollfd p{fd, short(POLLIN | (sent < kTotal ? POLLOUT : 0)), 0};
      if (::poll(&p, 1, 5000) <= 0) break;
      if (p.revents & POLLOUT) {
        // Sends may be partial, so the rest need not be a whole chunk: with 16750000 of 16777216
        // bytes sent, n is 27216.
        size_t n = std::min(chunk.size(), kTotal - sent);
        // POLLOUT promises some room, not room for the whole chunk. A blocking send could wait
        // here while the echo goes unread.
        ssize_t w = ::send(fd, chunk.data(), n, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (w > 0) sent += size_t(w);
      }
      if (p.revents & POLLIN) {
        ssize_t r = ::recv(fd, in.data(), in.size(), MSG_DONTWAIT);
        if (r == 0) break;
        if (r > 0) received += size_t(r);
      }
    }
    // A time-out, a poll error and an early close all leave the inner loop short of the total and
    // are told apart from a full pass only here.
    if (received != kTotal) {
      state.SkipWithError("echo incomplete");
      break;
    }
    const double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    if (ms > worstMs) worstMs = ms;
  }
  state.counters["worst_ms"] = worstMs;
  // Counts each byte once, though it travels both ways.
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kTotal));
  ::close(fd);
}

// ArgName puts "plain:0" or "plain:1" into the run's name, which RATIOREPORTER searches for. Real
// time is used because the servers work on other threads, whose CPU time the client thread's clock
// would miss.
BENCHMARK(BM_RoundTrip)->Arg(0)->Arg(1)->ArgName("plain")->UseRealTime();
BENCHMARK(BM_Bulk)->Arg(0)->Arg(1)->ArgName("plain")->UseRealTime()->Unit(benchmark::kMillisecond);

// Prints the usual table, then service time / plain epoll time per benchmark.
class RATIOREPORTER : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      // Aggregates such as means and failed runs are left out, so they cannot overwrite a measured
      // time.
      if (r.run_type != Run::RT_Iteration || r.iterations == 0 || r.error_occurred) continue;
      std::string name = r.benchmark_name();
      // "BM_Bulk/plain:1/real_time" is kept as "BM_Bulk" in m_plain; its partner with "plain:0"
      // gets the same key in m_service.
      size_t slash = name.find('/');
      std::string kind = name.substr(0, slash);
      int plain = name.find("plain:1") != std::string::npos;
      (plain ? m_plain : m_service)[kind] = r.GetAdjustedRealTime();
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    std::printf("\nService time / plain epoll time (1.00 = as fast; lower is better):\n");
    for (auto& [kind, service] : m_service) {
      auto it = m_plain.find(kind);
      // A filter on the command line may have left out the plain partner; then there is no ratio
      // to print.
      if (it == m_plain.end() || it->second <= 0) continue;
      std::printf("%-14s %.2f\n", kind.c_str(), service / it->second);
    }
  }

 private:
  std::map<std::string, double> m_service, m_plain;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RATIOREPORTER reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  // The service is shared by all the benchmarks, so it is stopped only after the last run.
  if (Service()) StopEchoService(Service());
  return 0;
}
