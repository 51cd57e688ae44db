// Test support for datagram relays: datagram sockets on 127.0.0.0/8 with
// bounded reads, and a target that echoes every datagram on a thread of its
// own and notes the port each came from.
#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

// A datagram socket bound to `from` (any port), its reads bounded.
inline int DatagramSocket(const char* from) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  timeval t{0, 200000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &t, sizeof t);
  const int size = 1 << 20;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  ::inet_pton(AF_INET, from, &local.sin_addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

inline uint16_t LocalPortOf(int fd) {
  sockaddr_in a{};
  socklen_t n = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
  return ntohs(a.sin_port);
}

inline bool SendTo(int fd, uint16_t port, const std::string& bytes) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return ::sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) ==
         ssize_t(bytes.size());
}

// The next datagram within `ms` (false when none came).
inline bool Receive(int fd, std::string* got, int ms = 10000) {
  std::vector<char> buffer(70000);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < deadline) {
    const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
    if (n >= 0) {
      got->assign(buffer.data(), size_t(n));
      return true;
    }
  }
  return false;
}

// The target: answers every datagram with the same bytes, and notes from which
// port each came. It stops with the test.
class ECHOTARGET {
 public:
  ECHOTARGET() {
    fd = DatagramSocket("127.0.0.1");
    port = LocalPortOf(fd);
    thread = std::thread([this] {
      std::vector<char> buffer(70000);
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
      while (!stop && std::chrono::steady_clock::now() < deadline) {
        sockaddr_in from{};
        socklen_t n = sizeof from;
        const ssize_t got = ::recvfrom(fd, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &n);
        if (got < 0) continue;
        {
          std::lock_guard<std::mutex> lock(mutex);
          seen.push_back({ntohs(from.sin_port), std::string(buffer.data(), size_t(got))});
        }
        ::sendto(fd, buffer.data(), size_t(got), 0, reinterpret_cast<sockaddr*>(&from), n);
      }
    });
  }
  ~ECHOTARGET() {
    stop = true;
    thread.join();
    ::close(fd);
  }
  std::vector<std::pair<uint16_t, std::string>> Seen() {
    std::lock_guard<std::mutex> lock(mutex);
    return seen;
  }

  int fd = -1;
  uint16_t port = 0;

 private:
  std::atomic<bool> stop{false};
  std::thread thread;
  std::mutex mutex;
  std::vector<std::pair<uint16_t, std::string>> seen;
};
