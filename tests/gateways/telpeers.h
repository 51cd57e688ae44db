// Test support for the relay services: plain sockets on 127.0.0.0/8 with
// bounded waits, and a scripted server that serves one connection on a thread
// of its own.
#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>

#include "support/freeport.h"

// Every read and write of these sockets gives up after this long, so that a
// test that goes wrong ends instead of hanging.
inline constexpr int kPeerTimeoutSeconds = 20;

inline void BoundSocket(int fd) {
  timeval t{kPeerTimeoutSeconds, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &t, sizeof t);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &t, sizeof t);
}

// A connected socket from `from` (any when null) to 127.0.0.1:port, or -1.
inline int ConnectFrom(const char* from, uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  BoundSocket(fd);
  if (from) {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, from, &local.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
      ::close(fd);
      return -1;
    }
  }
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

inline bool SendAll(int fd, const std::string& bytes) {
  size_t done = 0;
  // Each turn sends at least one byte or gives up.
  while (done < bytes.size()) {
    ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += size_t(n);
  }
  return true;
}

// Reads exactly n bytes (fewer when the peer closes or a read times out).
inline std::string ReadBytes(int fd, size_t n) {
  std::string got;
  char chunk[65536];
  while (got.size() < n) {
    size_t want = n - got.size() < sizeof chunk ? n - got.size() : sizeof chunk;
    ssize_t r = ::recv(fd, chunk, want, 0);
    if (r <= 0) break;
    got.append(chunk, size_t(r));
  }
  return got;
}

// Reads until the text has arrived (or the peer closes, or a read times out).
inline std::string ReadUntil(int fd, const std::string& text) {
  std::string got;
  char c;
  while (got.size() < text.size() || got.compare(got.size() - text.size(), text.size(), text) != 0) {
    if (::recv(fd, &c, 1, 0) != 1) break;
    got += c;
  }
  return got;
}

// Reads until the peer closes; true when it did close (not a time-out).
inline bool ReadToEnd(int fd, std::string* got) {
  char chunk[65536];
  for (;;) {
    ssize_t r = ::recv(fd, chunk, sizeof chunk, 0);
    if (r == 0) return true;
    if (r < 0) return false;
    got->append(chunk, size_t(r));
  }
}

// A socket listening on 127.0.0.1 at a port the system chose (put in *port),
// whose accepts give up too.
inline int ListenOnLoopback(int backlog, uint16_t* port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at);
  ::listen(fd, backlog);
  socklen_t length = sizeof at;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&at), &length);
  *port = ntohs(at.sin_port);
  BoundSocket(fd);
  return fd;
}

// A listening socket on 127.0.0.1 with a port the system chose; serves one
// connection with the script on its own thread.
class SCRIPTEDSERVER {
 public:
  explicit SCRIPTEDSERVER(std::function<void(int fd)> script) {
    m_listen = ListenOnLoopback(4, &port);
    m_thread = std::thread([this, script] {
      int fd = ::accept(m_listen, nullptr, nullptr);
      if (fd < 0) return;
      accepted = true;
      BoundSocket(fd);
      script(fd);
      ::close(fd);
    });
  }
  ~SCRIPTEDSERVER() {
    ::shutdown(m_listen, SHUT_RDWR);
    Wait();
    ::close(m_listen);
  }
  // Waits until the script has ended (its reads are bounded).
  void Wait() {
    if (m_thread.joinable()) m_thread.join();
  }
  SCRIPTEDSERVER(const SCRIPTEDSERVER&) = delete;
  SCRIPTEDSERVER& operator=(const SCRIPTEDSERVER&) = delete;

  uint16_t port = 0;
  std::atomic<bool> accepted{false};  // set by the script's thread, asked by the test's

 private:
  int m_listen = -1;
  std::thread m_thread;
};

// A port on 127.0.0.1 where nothing listens (taken and given back at once).
inline uint16_t UnusedPort() { return PickLoopbackPort(); }
