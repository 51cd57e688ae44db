// Test support: an origin server for many connections at once, whose bodies
// tell the path asked for (or, under /c/size/<n>, n bytes of a pattern), and
// the bodies of the answers read from one browser's connection.
#pragma once
#include <algorithm>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "proxyfix.h"

// The body the origin gives a path: for /c/size/<n>, n bytes of a pattern
// that shows where each byte was; for any other path the path itself.
inline std::string OriginBody(const std::string& path) {
  static const std::string sized = "/c/size/";
  if (path.compare(0, sized.size(), sized) != 0) return path;
  const size_t length = size_t(std::atol(path.c_str() + sized.size()));
  std::string body(length, '\0');
  for (size_t i = 0; i < length; ++i) body[i] = char('a' + (i / 7 + i) % 26);
  return body;
}

// A server on 127.0.0.1 for up to `most` connections, each served by `serve`
// on a thread of its own; going, it ends them all (serve's reads then end).
class LOOPBACKSERVER {
 public:
  LOOPBACKSERVER(int most, std::function<void(int fd)> serve) : m_serve(std::move(serve)) {
    m_listen = ListenOnLoopback(64, &port);
    m_acceptor = std::thread([this, most] {
      for (int accepted = 0; accepted < most; ++accepted) {
        const int fd = ::accept(m_listen, nullptr, nullptr);
        if (fd < 0) return;
        BoundSocket(fd);
        std::lock_guard<std::mutex> guard(m_mutex);
        m_fds.push_back(fd);
        m_serving.emplace_back([this, fd] { m_serve(fd); });
      }
    });
  }
  ~LOOPBACKSERVER() {
    ::shutdown(m_listen, SHUT_RDWR);
    m_acceptor.join();
    {
      std::lock_guard<std::mutex> guard(m_mutex);
      for (int fd : m_fds) ::shutdown(fd, SHUT_RDWR);
    }
    for (std::thread& serving : m_serving) serving.join();
    for (int fd : m_fds) ::close(fd);
    ::close(m_listen);
  }
  LOOPBACKSERVER(const LOOPBACKSERVER&) = delete;
  LOOPBACKSERVER& operator=(const LOOPBACKSERVER&) = delete;

  uint16_t port = 0;

 private:
  std::function<void(int fd)> m_serve;
  int m_listen = -1;
  std::thread m_acceptor;
  std::mutex m_mutex;
  std::vector<int> m_fds;
  std::vector<std::thread> m_serving;
};

// An origin for any number of connections, each served on a thread of its
// own: every request is answered with OriginBody, kept for an hour under /c/,
// never stored elsewhere. It records the paths asked for.
class PATHORIGIN {
 public:
  PATHORIGIN() : port(m_server.port) {}
  PATHORIGIN(const PATHORIGIN&) = delete;
  PATHORIGIN& operator=(const PATHORIGIN&) = delete;

  // How many requests for the path reached the origin.
  int Asked(const std::string& path) {
    std::lock_guard<std::mutex> guard(m_mutex);
    return int(std::count(m_asked.begin(), m_asked.end(), path));
  }

 private:
  static constexpr int kMostConnections = 64;
  static constexpr int kMostRequests = 256;  // on one connection

  void Serve(int fd) {
    for (int turns = 0; turns < kMostRequests; ++turns) {
      const std::string head = ReadHead(fd);
      const size_t space = head.find(' ');
      const size_t end = space == std::string::npos ? space : head.find(' ', space + 1);
      if (end == std::string::npos) return;
      std::string path = head.substr(space + 1, end - space - 1);
      if (path.compare(0, 7, "http://") == 0) path.erase(0, path.find('/', 7));
      {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_asked.push_back(path);
      }
      const char* keep = path.compare(0, 3, "/c/") == 0 ? "max-age=3600" : "no-store";
      const std::string body = OriginBody(path);
      if (!SendAll(fd, "HTTP/1.1 200 OK\r\nCache-Control: " + std::string(keep) + "\r\nContent-Length: " +
                           std::to_string(body.size()) + "\r\n\r\n" + body))
        return;
    }
  }

  std::mutex m_mutex;
  std::vector<std::string> m_asked;
  // Last: it goes first, its connections ended before what they use.
  LOOPBACKSERVER m_server{kMostConnections, [this](int fd) { Serve(fd); }};

 public:
  const uint16_t port;
};

// The bodies of the answers on one connection, in the order they came (each
// framed by its Content-Length).
inline std::vector<std::string> BodiesOf(const std::string& stream) {
  std::vector<std::string> bodies;
  size_t at = 0;
  while (at < stream.size()) {
    const size_t end = stream.find("\r\n\r\n", at);
    const size_t field = stream.find("Content-Length: ", at);
    if (end == std::string::npos || field == std::string::npos || field > end) break;
    const size_t length = size_t(std::atoi(stream.c_str() + field + 16));
    bodies.push_back(stream.substr(end + 4, length));
    at = end + 4 + length;
  }
  return bodies;
}
