// A loopback port nothing listens on, for a server a test starts itself.
#pragma once
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <fstream>
#include <regex>
#include <string>

#include "support/turnports.h"

// A port one test process picks is held by a lock file until that process
// ends, so test processes running side by side never pick the same port in
// the time between one picking it and its server binding it. Where no lock
// file can be made, the bind check below is all there is.
inline bool ReserveTestPort(uint16_t port) {
  static const std::string folder = [] {
    const std::string made = "/tmp/wendrake-test-ports";
    ::mkdir(made.c_str(), 0777);
    return made;
  }();
  const std::string path = folder + "/" + std::to_string(port);
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return true;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return false;
  }
  return true;  // the descriptor stays open: the lock lasts as long as the process
}

// Ports come from below the system's range of assigned ports: a service that
// asks the system for a port can then never be handed one a test has picked
// and is about to connect to (its clients would reach the wrong server). For
// the same reason they leave out the range the program's own listeners
// without a port take in turn, which holds no lock files.
inline bool IsRoundRobinPort(int port) { return port >= kTurnPortFirst && port < kTurnPortFirst + kTurnPortCount; }

// 127.0.0.1 at the port.
inline sockaddr_in LoopbackAt(uint16_t port) {
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(port);
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return at;
}

// Whether this process can bind the port on 127.0.0.1 now.
inline bool LoopbackPortBindable(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const sockaddr_in at = LoopbackAt(port);
  const bool free = ::bind(fd, reinterpret_cast<const sockaddr*>(&at), sizeof at) == 0;
  ::close(fd);
  return free;
}

inline uint16_t PickLoopbackPort() {
  static std::atomic<uint32_t> next{uint32_t(::getpid()) * 2654435761u};
  int low = 32768;
  if (std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range"); range) range >> low;
  const int first = low - 20000 >= 1024 ? low - 20000 : 1024;
  const int span = low - first;
  for (int tries = 0; span > 100 && tries < 500; ++tries) {
    const uint16_t port = uint16_t(first + int(next.fetch_add(7919) % uint32_t(span)));
    if (IsRoundRobinPort(port) || !ReserveTestPort(port)) continue;
    if (LoopbackPortBindable(port)) return port;
  }
  // No room below the assigned range: let the system choose.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in at = LoopbackAt(0);
  ::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at);
  socklen_t length = sizeof at;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&at), &length);
  ::close(fd);
  return ntohs(at.sin_port);
}

// A port for a service of the program that also uses the port just below its
// own (the FTP gateway connects to its clients' data ports from there): both
// are held for this process, so no other test's server, probe or listener
// without a port sits on either. 0 when no such pair was found.
inline uint16_t PickLoopbackPortWithOneBelow() {
  for (int tries = 0; tries < 100; ++tries) {
    const uint16_t port = PickLoopbackPort();
    const uint16_t below = uint16_t(port - 1);
    if (below > 1024 && !IsRoundRobinPort(below) && ReserveTestPort(below) && LoopbackPortBindable(below))
      return port;
  }
  return 0;
}

// The configuration text with every service port of the shipped value `shipped`
// set to `port`. The whole value is matched: a port put in before whose digits
// begin with another shipped value (21213 against 2121) stays as it is.
inline std::string WithServicePort(const std::string& ini, int shipped, int port) {
  return std::regex_replace(ini, std::regex("= " + std::to_string(shipped) + "(\r?\n)"),
                            "= " + std::to_string(port) + "$1");
}
