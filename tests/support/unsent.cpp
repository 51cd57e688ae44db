/*
 * Scans the process's descriptors for a connected IPv4 TCP socket by local port and asks the
 * kernel for its unsent bytes.
 */
#include "support/unsent.h"

#include <linux/sockios.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

int UnsentBytesOfLocalPort(uint16_t localPort) {
  // The test's sockets are among the process's first descriptors.
  for (int fd = 0; fd < 4096; ++fd) {
    sockaddr_in local{};
    socklen_t length = sizeof local;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0) continue;
    if (local.sin_family != AF_INET || ntohs(local.sin_port) != localPort) continue;
    int type = 0;
    socklen_t typeLength = sizeof type;
    if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &typeLength) != 0 || type != SOCK_STREAM) continue;
    sockaddr_in peer{};
    length = sizeof peer;
    // A listener shares its port with the connections it accepted but has no peer, so it is
    // skipped here.
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0) continue;
    int unsent = -1;
    // Leaves out bytes sent but not yet acknowledged, which SIOCOUTQ would count.
    if (::ioctl(fd, SIOCOUTQNSD, &unsent) != 0) return -1;
    return unsent;
  }
  return -1;
}
