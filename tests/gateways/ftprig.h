// Test support for the FTP service on 127.0.0.1: a scripted FTP server on a
// thread of its own that answers each command with the reply its script holds
// and records the commands in the order they came; a plain active-mode FTP
// client; and a real FTP server (the Python FTP server library) serving a
// directory. Every wait is bounded (a poll of at most kFtpWaitMs each time) and
// every loop ends by itself.
#pragma once
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/freeport.h"

inline constexpr int kFtpWaitMs = 15000;

// ---- sockets -------------------------------------------------------------------------

// A listening socket on the address (port 0: any), or -1; *port gets the port.
inline int FtpListen(const char* address, uint16_t* port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(*port);
  ::inet_pton(AF_INET, address, &at.sin_addr);
  socklen_t len = sizeof at;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 || ::listen(fd, 8) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&at), &len) != 0) {
    ::close(fd);
    return -1;
  }
  *port = ntohs(at.sin_port);
  return fd;
}

// A connection to address:port (from `from` when given), or -1.
inline int FtpConnect(const char* address, uint16_t port, const char* from = nullptr) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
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
  ::inet_pton(AF_INET, address, &to.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Waits for the socket to become readable: 1, or 0 after kFtpWaitMs.
inline int FtpReadable(int fd, int ms = kFtpWaitMs) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, ms) == 1 ? 1 : 0;
}

inline int FtpAccept(int listener, std::string* peer = nullptr, uint16_t* peerPort = nullptr) {
  if (!FtpReadable(listener)) return -1;
  sockaddr_in from{};
  socklen_t len = sizeof from;
  int fd = ::accept4(listener, reinterpret_cast<sockaddr*>(&from), &len, SOCK_CLOEXEC);
  if (fd >= 0 && peer) {
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
    *peer = text;
  }
  if (fd >= 0 && peerPort) *peerPort = ntohs(from.sin_port);
  return fd;
}

inline bool FtpSendAll(int fd, const std::string& bytes) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += size_t(n);
  }
  return true;
}

// Everything until the peer closes (bounded by kFtpWaitMs of silence).
inline std::string FtpReadAll(int fd) {
  std::string all;
  char chunk[65536];
  while (FtpReadable(fd)) {
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) break;
    all.append(chunk, size_t(n));
  }
  return all;
}

// Reads and drops until the peer closes: true then, false after kFtpWaitMs
// of silence.
inline bool FtpPeerCloses(int fd) {
  char chunk[65536];
  for (int turn = 0; turn < 100000; ++turn) {
    if (!FtpReadable(fd)) return false;
    if (::recv(fd, chunk, sizeof chunk, 0) <= 0) return true;
  }
  return false;
}

// One line ended by LF (CR LF kept), "" when the peer closed or went silent.
// `pending` holds bytes read past the line.
inline std::string FtpReadLine(int fd, std::string* pending) {
  for (int turn = 0; turn < 100000; ++turn) {
    const size_t lf = pending->find('\n');
    if (lf != std::string::npos) {
      std::string line = pending->substr(0, lf + 1);
      pending->erase(0, lf + 1);
      return line;
    }
    if (!FtpReadable(fd)) return "";
    char chunk[4096];
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return "";
    pending->append(chunk, size_t(n));
  }
  return "";
}

// One whole reply, multi-line replies included ("" when none came).
inline std::string FtpReadReply(int fd, std::string* pending) {
  std::string first = FtpReadLine(fd, pending);
  if (first.size() < 4 || first[3] != '-') return first;
  std::string all = first;
  const std::string close = first.substr(0, 3) + " ";
  for (int turn = 0; turn < 1000; ++turn) {
    std::string line = FtpReadLine(fd, pending);
    if (line.empty()) break;
    all += line;
    if (line.compare(0, 4, close) == 0) break;
  }
  return all;
}

// ---- a scripted server ---------------------------------------------------------------

// One turn of the script: the command line it expects (CR LF left out; a
// trailing '*' takes any rest), the reply, and what goes over the data
// connection (to the address of the last PORT) before the final reply.
struct FTPSCRIPTSTEP {
  std::string expect;
  std::string reply;
  // SEND_AND_HOLD: the bytes go as far as the peer reads them, and the data
  // connection stays open until the peer closes it (bounded wait).
  // SEND_THEN_CLOSE and SEND_THEN_RESET: the bytes are sent, then the data
  // connection stays open until the test calls Go (bounded wait) and is then
  // closed in order, or reset. SEND_SLOWLY: the bytes go in 32 pieces a tenth
  // of a second apart, then the data connection is closed.
  enum DATA { NONE, SEND, RECEIVE, SEND_AND_HOLD, SEND_THEN_CLOSE, SEND_THEN_RESET, SEND_SLOWLY } data = NONE;
  std::string bytes;        // SEND: sent, then the data connection closed
  std::string finalReply;   // sent after the data went (or came)
  // The data connection is made this long after the reply, or (connectOnGo)
  // only once the test calls Go (bounded wait): the peer may have given the
  // transfer up meanwhile.
  int connectDelayUs = 0;
  int connectOnGo = 0;
};

class FTPSCRIPTSERVER {
 public:
  explicit FTPSCRIPTSERVER(std::vector<FTPSCRIPTSTEP> script,
                           std::string greeting = "220 Scripted server ready.\r\n",
                           int connections = 1)
      : m_script(std::move(script)), m_greeting(std::move(greeting)), m_connections(connections) {
    m_listener = FtpListen("127.0.0.1", &port);
    m_thread = std::thread([this] { Run(); });
  }
  ~FTPSCRIPTSERVER() {
    m_stop = true;
    if (m_thread.joinable()) m_thread.join();
    if (m_listener >= 0) ::close(m_listener);
  }
  FTPSCRIPTSERVER(const FTPSCRIPTSERVER&) = delete;
  FTPSCRIPTSERVER& operator=(const FTPSCRIPTSERVER&) = delete;

  // Waits until the script ran out or the server stopped; then the commands
  // received, each as sent (without CR LF).
  std::vector<std::string> Commands() {
    if (m_thread.joinable()) m_thread.join();
    std::lock_guard<std::mutex> lock(m_guard);
    return m_commands;
  }
  // Where the data connections came from, and what came over them.
  std::vector<std::string> DataPeers() {
    std::lock_guard<std::mutex> lock(m_guard);
    return m_dataPeers;
  }
  std::string Received() {
    std::lock_guard<std::mutex> lock(m_guard);
    return m_received;
  }
  // For each SEND_AND_HOLD: whether every byte went and whether the peer
  // then closed the data connection ("not connected" when the peer's port
  // refused the connection).
  std::vector<std::string> Held() {
    std::lock_guard<std::mutex> lock(m_guard);
    return m_held;
  }
  // A SEND_THEN_CLOSE or SEND_THEN_RESET step ends its data connection now;
  // a connectOnGo step makes its data connection now.
  void Go() { m_go = true; }
  // Where the control connection came from.
  std::string ControlPeer() {
    std::lock_guard<std::mutex> lock(m_guard);
    return m_controlPeer;
  }

  uint16_t port = 0;

 private:
  static bool Matches(const std::string& expect, const std::string& line) {
    if (!expect.empty() && expect.back() == '*')
      return line.compare(0, expect.size() - 1, expect, 0, expect.size() - 1) == 0;
    return line == expect;
  }

  void Run() {
    size_t step = 0;
    for (int c = 0; c < m_connections && !m_stop; ++c) {
      std::string peer;
      const int fd = FtpAccept(m_listener, &peer);
      if (fd < 0) return;
      {
        std::lock_guard<std::mutex> lock(m_guard);
        m_controlPeer = peer;
      }
      FtpSendAll(fd, m_greeting);
      std::string pending, dataAddress;
      uint16_t dataPort = 0;
      while (step < m_script.size() && !m_stop) {
        std::string line = FtpReadLine(fd, &pending);
        if (line.empty()) break;  // closed: the next connection goes on with the script
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
        {
          std::lock_guard<std::mutex> lock(m_guard);
          m_commands.push_back(line);
        }
        const FTPSCRIPTSTEP& s = m_script[step];
        if (!Matches(s.expect, line)) {
          FtpSendAll(fd, "500 Unexpected command.\r\n");
          continue;
        }
        ++step;
        if (line.compare(0, 5, "PORT ") == 0) TakePort(line.substr(5), &dataAddress, &dataPort);
        FtpSendAll(fd, s.reply);
        if (s.data != FTPSCRIPTSTEP::NONE) {
          if (s.connectDelayUs > 0) ::usleep(useconds_t(s.connectDelayUs));
          for (int turn = 0; s.connectOnGo && turn < kFtpWaitMs / 10 && !m_go && !m_stop; ++turn)
            ::usleep(10 * 1000);
          const int data = FtpConnect(dataAddress.c_str(), dataPort);
          if (data < 0 && s.data == FTPSCRIPTSTEP::SEND_AND_HOLD) {
            std::lock_guard<std::mutex> lock(m_guard);
            m_held.push_back("not connected");
          }
          if (data >= 0) {
            sockaddr_in local{};
            socklen_t len = sizeof local;
            ::getpeername(data, reinterpret_cast<sockaddr*>(&local), &len);
            std::lock_guard<std::mutex> lock(m_guard);
            m_dataPeers.push_back(dataAddress + ":" + std::to_string(ntohs(local.sin_port)));
          }
          if (data >= 0 && s.data == FTPSCRIPTSTEP::SEND) FtpSendAll(data, s.bytes);
          if (data >= 0 && s.data == FTPSCRIPTSTEP::SEND_AND_HOLD) {
            // A peer that neither reads nor closes stops the send after the wait.
            timeval limit{kFtpWaitMs / 1000, 0};
            ::setsockopt(data, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
            const bool all = FtpSendAll(data, s.bytes);
            const bool closed = FtpPeerCloses(data);
            std::lock_guard<std::mutex> lock(m_guard);
            m_held.push_back(std::string(all ? "all sent" : "cut short") + (closed ? ", closed by the peer" : ", left open"));
          }
          if (data >= 0 && (s.data == FTPSCRIPTSTEP::SEND_THEN_CLOSE || s.data == FTPSCRIPTSTEP::SEND_THEN_RESET)) {
            FtpSendAll(data, s.bytes);
            for (int turn = 0; turn < kFtpWaitMs / 10 && !m_go && !m_stop; ++turn) ::usleep(10 * 1000);
            if (s.data == FTPSCRIPTSTEP::SEND_THEN_RESET) {
              linger abrupt{1, 0};  // the close sends a reset
              ::setsockopt(data, SOL_SOCKET, SO_LINGER, &abrupt, sizeof abrupt);
            }
          }
          if (data >= 0 && s.data == FTPSCRIPTSTEP::SEND_SLOWLY) {
            const size_t piece = s.bytes.size() / 32 + 1;
            for (size_t at = 0; at < s.bytes.size() && !m_stop; at += piece) {
              if (!FtpSendAll(data, s.bytes.substr(at, piece))) break;
              ::usleep(100 * 1000);
            }
          }
          if (data >= 0 && s.data == FTPSCRIPTSTEP::RECEIVE) {
            std::string got = FtpReadAll(data);
            std::lock_guard<std::mutex> lock(m_guard);
            m_received += got;
          }
          if (data >= 0) ::close(data);
          FtpSendAll(fd, s.finalReply);
        }
        if (line == "QUIT") break;
      }
      // Wait for the peer to close, so that its last lines are recorded too.
      for (int turn = 0; turn < 1000 && !m_stop; ++turn) {
        std::string line = FtpReadLine(fd, &pending);
        if (line.empty()) break;
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
        std::lock_guard<std::mutex> lock(m_guard);
        m_commands.push_back(line);
      }
      ::close(fd);
    }
  }

  static void TakePort(const std::string& args, std::string* address, uint16_t* port) {
    unsigned n[6] = {};
    if (std::sscanf(args.c_str(), "%u,%u,%u,%u,%u,%u", &n[0], &n[1], &n[2], &n[3], &n[4], &n[5]) != 6)
      return;
    *address = std::to_string(n[0]) + "." + std::to_string(n[1]) + "." + std::to_string(n[2]) +
               "." + std::to_string(n[3]);
    *port = uint16_t(n[4] * 256 + n[5]);
  }

  std::vector<FTPSCRIPTSTEP> m_script;
  std::string m_greeting;
  int m_connections;
  int m_listener = -1;
  std::atomic<bool> m_stop{false};
  std::atomic<bool> m_go{false};
  std::thread m_thread;
  std::mutex m_guard;
  std::vector<std::string> m_commands;
  std::vector<std::string> m_dataPeers;
  std::vector<std::string> m_held;
  std::string m_received;
  std::string m_controlPeer;
};

// ---- a plain active-mode client ------------------------------------------------------

class FTPTESTCLIENT {
 public:
  // Connects from `from` (a 127.x address, so that it acts as another PC).
  FTPTESTCLIENT(uint16_t port, const char* from = "127.0.0.1") : m_from(from) {
    m_fd = FtpConnect("127.0.0.1", port, from);
  }
  ~FTPTESTCLIENT() {
    if (m_fd >= 0) ::close(m_fd);
  }
  FTPTESTCLIENT(const FTPTESTCLIENT&) = delete;
  FTPTESTCLIENT& operator=(const FTPTESTCLIENT&) = delete;

  bool Connected() const { return m_fd >= 0; }
  std::string Reply() { return FtpReadReply(m_fd, &m_pending); }
  // Sends a command line (CR LF added) and answers the reply.
  std::string Command(const std::string& line) {
    if (!FtpSendAll(m_fd, line + "\r\n")) return "";
    return Reply();
  }
  // PORT for a fresh listening socket on the client's address; the reply.
  std::string Port() {
    if (m_data >= 0) ::close(m_data);
    uint16_t port = 0;
    m_data = FtpListen(m_from.c_str(), &port);
    std::string args = m_from;
    for (char& c : args)
      if (c == '.') c = ',';
    return Command("PORT " + args + "," + std::to_string(port >> 8) + "," +
                   std::to_string(port & 0xFF));
  }
  // A data command after Port: its first reply, the bytes that came (or the
  // bytes sent) and the final reply. peer gets where the data connection came from.
  struct TRANSFER {
    std::string first, data, last, peer;
    uint16_t peerPort = 0;
  };
  TRANSFER Transfer(const std::string& line, const std::string* upload = nullptr) {
    TRANSFER t;
    t.first = Command(line);
    if (t.first.compare(0, 1, "1") == 0) {
      const int fd = FtpAccept(m_data, &t.peer, &t.peerPort);
      if (fd >= 0) {
        if (upload)
          FtpSendAll(fd, *upload);
        else
          t.data = FtpReadAll(fd);
        ::close(fd);
      }
      t.last = Reply();
    }
    ::close(m_data);
    m_data = -1;
    return t;
  }
  // Did the gateway close the control connection (bounded wait)?
  bool Closed() {
    char chunk[4096];
    for (int turn = 0; turn < 1000; ++turn) {
      if (!FtpReadable(m_fd)) return false;
      if (::recv(m_fd, chunk, sizeof chunk, 0) <= 0) return true;
    }
    return false;
  }
  int Fd() const { return m_fd; }

 private:
  std::string m_from;
  int m_fd = -1;
  int m_data = -1;
  std::string m_pending;
};

// ---- a real FTP server ---------------------------------------------------------------

// The Python FTP server library serving a directory to anonymous users with
// write access, on 127.0.0.1 and a free port; Running() is false when the
// library is not installed.
class PYFTPSERVER {
 public:
  explicit PYFTPSERVER(const std::string& directory) {
    if (!Available()) return;
    Start({"-m", "pyftpdlib", "-i", "127.0.0.1", "-p", kPortArgument, "-d", directory, "-w"});
  }
  ~PYFTPSERVER() {
    if (m_pid > 0) {
      ::kill(m_pid, SIGTERM);
      int status = 0;
      ::waitpid(m_pid, &status, 0);
    }
  }
  PYFTPSERVER(const PYFTPSERVER&) = delete;
  PYFTPSERVER& operator=(const PYFTPSERVER&) = delete;

  bool Running() const { return m_running; }
  uint16_t port = 0;

 protected:
  PYFTPSERVER() = default;
  static constexpr const char* kPortArgument = "<port>";
  static bool Available() { return std::system("/usr/bin/python3 -c 'import pyftpdlib' >/dev/null 2>&1") == 0; }
  // Runs python3 with the arguments (kPortArgument stands for a free port,
  // kept in `port`), its output silenced; running once it accepts. The port is
  // one held for this test process: a port the system hands out could be given
  // to another process's connection before the server has bound it.
  void Start(std::vector<std::string> arguments) {
    port = PickLoopbackPort();
    for (std::string& a : arguments)
      if (a == kPortArgument) a = std::to_string(port);
    arguments.insert(arguments.begin(), "python3");
    std::vector<char*> argv;
    for (std::string& a : arguments) argv.push_back(a.data());
    argv.push_back(nullptr);
    m_pid = ::fork();
    if (m_pid == 0) {
      const int null = ::open("/dev/null", O_WRONLY);
      if (null >= 0) {
        ::dup2(null, 1);
        ::dup2(null, 2);
      }
      ::execv("/usr/bin/python3", argv.data());
      ::_exit(127);
    }
    // Ready once it accepts.
    for (int turn = 0; turn < 300 && m_pid > 0; ++turn) {
      const int probe = FtpConnect("127.0.0.1", port);
      if (probe >= 0) {
        ::close(probe);
        m_running = true;
        return;
      }
      ::usleep(50 * 1000);
    }
  }

 private:
  pid_t m_pid = -1;
  bool m_running = false;
};
