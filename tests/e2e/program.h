// Test support for the built program: a run of it with a configuration
// directory of its own (the shipped configuration on free ports of 127.0.0.1),
// its system log, and bounded waits on its sockets.
#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kit/kitinst.h"
#include "support/freeport.h"
#include "support/tempdir.h"

extern char** environ;


// Bounded wait: true once the condition holds, false after `ms`.
template <class F>
inline bool Eventually(F condition, int ms = 30000) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return condition();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

inline int FreePort() { return PickLoopbackPort(); }

// A connection to the port is taken within `ms`. The connect is bounded: a
// listener whose short queue is full drops the handshake, and a blocking
// connect would wait through its retries for minutes.
inline bool Accepts(int port, int ms = 1000) {
  const int s = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  if (s < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool up = connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  if (!up && errno == EINPROGRESS) {
    pollfd p{s, POLLOUT, 0};
    if (poll(&p, 1, ms) == 1) {
      int e = 0;
      socklen_t n = sizeof e;
      up = getsockopt(s, SOL_SOCKET, SO_ERROR, &e, &n) == 0 && e == 0;
    }
  }
  close(s);
  return up;
}

// The standard output and error of a shell command; the command bounds its
// own run (a "timeout" in front of it).
inline std::string CommandOutput(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(("{ " + command + "; } 2>&1").c_str(), "r");
  if (!pipe) return "(not started)";
  char buffer[4096];
  for (size_t n = 0; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
  ::pclose(pipe);
  return out;
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Every system-log file of the directory, joined (the log's file name carries the date).
inline std::string SystemLog(const TEMPDIR& dir) {
  std::string all;
  for (const auto& entry : std::filesystem::directory_iterator(dir.Path()))
    if (entry.path().extension() == ".log" || entry.path().filename() == "SYSTEM.TXT")
      all += ReadFile(entry.path().string());
  return all;
}

inline size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// One run of a program: its own configuration directory (also its TMPDIR, so copies
// of different tests never see each other; `environment` may name others), no display and no platform named (the
// program finds by itself that nobody can see it) unless `environment` names them,
// standard error in a file (standard output too `withOutput`, as a terminal shows
// both).
class RUN {
 public:
  RUN(const TEMPDIR& dir, const char* program, std::vector<std::string> arguments = {},
      const std::string& workingDirectory = "", const std::vector<std::string>& environment = {},
      bool withOutput = false)
      : m_err(dir / "stderr.txt") {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      const std::string entry = *e;
      if (entry.rfind("WENDRAKE=", 0) == 0 || entry.rfind("TMPDIR=", 0) == 0 ||
          entry.rfind("QT_QPA_PLATFORM=", 0) == 0 || entry.rfind("DISPLAY=", 0) == 0 ||
          entry.rfind("WAYLAND_DISPLAY=", 0) == 0)
        continue;
      env.push_back(entry);
    }
    // The folder's own WENDRAKE and TMPDIR unless `environment` names them.
    for (const char* key : {"WENDRAKE=", "TMPDIR="}) {
      bool named = false;
      for (const std::string& e : environment) named = named || e.rfind(key, 0) == 0;
      if (!named) env.push_back(key + dir.Path());
    }
    env.insert(env.end(), environment.begin(), environment.end());
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    arguments.insert(arguments.begin(), program);
    std::vector<char*> argv;
    for (std::string& a : arguments) argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 2, m_err.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (withOutput)
      posix_spawn_file_actions_adddup2(&actions, 2, 1);
    else
      posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    if (!workingDirectory.empty()) posix_spawn_file_actions_addchdir_np(&actions, workingDirectory.c_str());
    if (posix_spawn(&m_pid, program, &actions, nullptr, argv.data(), envp.data()) != 0) m_pid = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~RUN() {
    if (m_pid > 0 && !m_ended) {
      kill(m_pid, SIGKILL);
      waitpid(m_pid, nullptr, 0);
    }
  }
  pid_t Pid() const { return m_pid; }
  // The exit code once the program ended within `ms`; -1 when it did not, or ended
  // by a signal (the signal number + 1000).
  int Wait(int ms = 60000) {
    Eventually([&] { return Ended(); }, ms);
    if (!m_ended) return -1;
    if (WIFEXITED(m_status)) return WEXITSTATUS(m_status);
    return WIFSIGNALED(m_status) ? 1000 + WTERMSIG(m_status) : -1;
  }
  bool Ended() {
    if (m_ended) return true;
    if (waitpid(m_pid, &m_status, WNOHANG) == m_pid) m_ended = true;
    return m_ended;
  }
  std::string Errors() const { return ReadFile(m_err); }

 private:
  std::string m_err;
  pid_t m_pid = -1;
  int m_status = 0;
  bool m_ended = false;
};

// A worker thread of the program's own: the one that runs the services'
// requests, which the system knows by the name the program gave it (cut to 15
// characters); 0 when none.
inline pid_t WorkerThread(pid_t pid) {
  const std::string task = "/proc/" + std::to_string(pid) + "/task";
  for (const auto& entry : std::filesystem::directory_iterator(task)) {
    const pid_t tid = pid_t(std::atoi(entry.path().filename().c_str()));
    if (tid != pid && ReadFile(entry.path().string() + "/comm") == "App-Request-Mon\n") return tid;
  }
  return 0;
}

// Sends a command line to the running copy's single-copy channel, as another
// process would (the kit names it after the window class and title, the user and
// the configuration directory).
inline bool TellRunningCopy(const TEMPDIR& dir, const char* command) {
  const std::string path =
      dir.Path() + "/" +
      KitCopyServerName("Wendrake Application Wendrake Jolter",
                        std::filesystem::canonical(dir.Path()).c_str(), unsigned(getuid()));
  const int s = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  if (path.size() >= sizeof a.sun_path) return false;
  std::strcpy(a.sun_path, path.c_str());
  bool sent = connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
              write(s, command, std::strlen(command)) == ssize_t(std::strlen(command));
  close(s);
  return sent;
}

class Program : public ::testing::Test {
 protected:
  // The shipped configuration with free ports on 127.0.0.1, and `extra` lines
  // added to their sections ("[Section]\nKey = value"). The shipped keeping of
  // browser and server connections is left out: each test that needs it says
  // so (its own lines come first in the section), the others see every
  // connection end with its exchange.
  void Configure(const std::string& serverConfiguration = "", const std::string& telnet = "") {
    std::string ini = ReadFile(std::string(WENDRAKE_DEFAULT_CONFIG) + "/KESTRIL.INI");
    ASSERT_FALSE(ini.empty());
    ini = std::regex_replace(ini, std::regex("(Persistent (Client|Server) Connections|Maximum Persistent "
                                             "Connections|Persistent Connection Timeout) = [^\n]*\n"),
                             "");
    telnetPort = FreePort();
    httpPort = FreePort();
    ini = WithServicePort(ini, 8080, httpPort);
    ftpPort = FreePort();
    ini = WithServicePort(ini, 2121, ftpPort);
    ini = WithServicePort(ini, 2323, telnetPort);
    if (!serverConfiguration.empty())
      ini = std::regex_replace(ini, std::regex("\\[Server Configuration\\]\n"),
                               "[Server Configuration]\n" + serverConfiguration + "\n");
    if (!telnet.empty())
      ini = std::regex_replace(ini, std::regex("\\[TELNET Configuration\\]\n"),
                               "[TELNET Configuration]\n" + telnet + "\n");
    Dir().Write("KESTRIL.INI", ini);
  }
  // The service listens, and the program wrote that it is ready (the shell's own
  // lines reach the log file at once).
  bool Ready() {
    const bool ready = Eventually([&] {
      // The log first: each probe is a session of the service, whose queue is short.
      return SystemLog(Dir()).find("is now ready") != std::string::npos && Accepts(telnetPort);
    });
    if (!ready) {
      // What was missing, for the failure's report.
      const std::string log = SystemLog(Dir());
      std::fprintf(stderr, "not ready: the log %s \"is now ready\"; port %d: %s\n",
                   log.find("is now ready") != std::string::npos ? "says" : "does not say", telnetPort,
                   CommandOutput("timeout 5 ss -tan '( sport = :" + std::to_string(telnetPort) + " )'").c_str());
      std::fprintf(stderr, "the log's end: %s\n", log.substr(log.size() > 1500 ? log.size() - 1500 : 0).c_str());
    }
    return ready;
  }
  // A run of the built program on this folder, which an earlier run wrote to
  // as well: ready once the log says "is now ready" once more than before
  // (the services listen before the stored data is read back, the log's line
  // comes after) and `port` accepts.
  std::unique_ptr<RUN> RunAgain(int port) {
    const size_t readyBefore = Count(SystemLog(Dir()), "is now ready");
    auto run = std::make_unique<RUN>(Dir(), WENDRAKE_PROGRAM);
    const bool ready = Eventually([&] { return Count(SystemLog(Dir()), "is now ready") > readyBefore; }) &&
                       Eventually([&] { return Accepts(port); });
    EXPECT_TRUE(ready) << SystemLog(Dir()) << run->Errors();
    return run;
  }
  // A new configuration directory (one per case of a table).
  void Fresh() { m_dir = std::make_unique<TEMPDIR>(); }
  TEMPDIR& Dir() { return *m_dir; }

  int telnetPort = 0;
  int ftpPort = 0;
  // The HTTP proxy's port.
  int httpPort = 0;

 private:
  std::unique_ptr<TEMPDIR> m_dir = std::make_unique<TEMPDIR>();
};

// Reads from `s` until `what` has arrived (true) or the bounded wait ends.
inline bool ReadUntil(int s, const std::string& what, std::string& got, int ms = 20000) {
  timeval tv{0, 200000};
  setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return Eventually(
      [&] {
        char buffer[4096];
        const ssize_t n = recv(s, buffer, sizeof buffer, 0);
        if (n > 0) got.append(buffer, size_t(n));
        return got.find(what) != std::string::npos;
      },
      ms);
}

