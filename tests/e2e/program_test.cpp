// The built program, started headless with a configuration directory of its own:
// it starts and becomes ready, a second copy leaves, a termination signal and a stop
// from outside end it cleanly with everything saved, failed starts end it with their
// reason, and a fatal error writes DIAGS.LOG and starts it again when configured.
//
// wendrake_e2e is the program with a small test service in the TELNET slot (it
// listens on its port while it runs); WENDRAKE_PROGRAM is the program itself.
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

#include "support/tempdir.h"

extern char** environ;

namespace {

// Bounded wait: true once the condition holds, false after `ms`.
template <class F>
bool Eventually(F condition, int ms = 30000) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return condition();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

int FreePort() {
  const int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t n = sizeof a;
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &n);
  close(s);
  return ntohs(a.sin_port);
}

bool Accepts(int port) {
  const int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool up = connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(s);
  return up;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Every system-log file of the directory, joined (the log's file name carries the date).
std::string SystemLog(const TEMPDIR& dir) {
  std::string all;
  for (const auto& entry : std::filesystem::directory_iterator(dir.Path()))
    if (entry.path().extension() == ".log" || entry.path().filename() == "SYSTEM.TXT")
      all += ReadFile(entry.path().string());
  return all;
}

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// One run of a program: its own configuration directory (also its TMPDIR, so copies
// of different tests never see each other), no display and no platform named (the
// program finds by itself that nobody can see it), standard error in a file.
class RUN {
 public:
  RUN(const TEMPDIR& dir, const char* program, std::vector<std::string> arguments = {},
      const std::string& workingDirectory = "")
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
    env.push_back("WENDRAKE=" + dir.Path());
    env.push_back("TMPDIR=" + dir.Path());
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

// A thread of the program's own (named like the program, unlike the window kit's
// threads) other than the main thread; 0 when none.
pid_t WorkerThread(pid_t pid) {
  const std::string task = "/proc/" + std::to_string(pid) + "/task";
  const std::string name = ReadFile(task + "/" + std::to_string(pid) + "/comm");
  for (const auto& entry : std::filesystem::directory_iterator(task)) {
    const pid_t tid = pid_t(std::atoi(entry.path().filename().c_str()));
    if (tid != pid && ReadFile(entry.path().string() + "/comm") == name) return tid;
  }
  return 0;
}

// Sends a command line to the running copy's single-copy channel, as another
// process would (the kit names it after the window class and title, and the user).
bool TellRunningCopy(const TEMPDIR& dir, const char* command) {
  const std::string path = dir.Path() + "/WendrakeApplicationWendrakeJolter-" + std::to_string(getuid());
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
  // added to their sections ("[Section]\nKey = value").
  void Configure(const std::string& serverConfiguration = "", const std::string& telnet = "") {
    std::string ini = ReadFile(std::string(WENDRAKE_DEFAULT_CONFIG) + "/KESTRIL.INI");
    ASSERT_FALSE(ini.empty());
    telnetPort = FreePort();
    ini = std::regex_replace(ini, std::regex("= 8080"), "= " + std::to_string(FreePort()));
    ini = std::regex_replace(ini, std::regex("= 2121"), "= " + std::to_string(FreePort()));
    ini = std::regex_replace(ini, std::regex("= 2323"), "= " + std::to_string(telnetPort));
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
    return Eventually([&] {
      return Accepts(telnetPort) && SystemLog(Dir()).find("is now ready") != std::string::npos;
    });
  }
  // A new configuration directory (one per case of a table).
  void Fresh() { m_dir = std::make_unique<TEMPDIR>(); }
  TEMPDIR& Dir() { return *m_dir; }

  int telnetPort = 0;

 private:
  std::unique_ptr<TEMPDIR> m_dir = std::make_unique<TEMPDIR>();
};

TEST_F(Program, StartsReadyAndStopsOnSigtermSavingEverything) {
  Configure();
  RUN run(Dir(), WENDRAKE_TEST_PROGRAM);
  ASSERT_TRUE(Ready()) << run.Errors();
  ASSERT_EQ(kill(run.Pid(), SIGTERM), 0);
  EXPECT_EQ(run.Wait(), 0) << run.Errors();
  EXPECT_FALSE(Accepts(telnetPort));
  // Saved without a question: the service's final save, the window's place in the
  // program INI, the users.
  EXPECT_TRUE(Dir().Exists("TELNET.SAVED"));
  EXPECT_NE(Dir().Read("KESTRIL.INI").find("Startup Window = "), std::string::npos);
  EXPECT_TRUE(Dir().Exists("USERS"));
  // The system log is written out as the program ends.
  const std::string log = SystemLog(Dir());
  EXPECT_EQ(Count(log, "Wendrake Jolter is now ready."), 1u) << log;
  EXPECT_EQ(Count(log, "System log started"), 1u);
  EXPECT_EQ(Count(log, "System log stopped"), 1u) << log;
  EXPECT_EQ(log.find("Continue with"), std::string::npos) << "no question asked";
}

TEST_F(Program, ASecondCopyBringsTheFirstForwardAndLeaves) {
  Configure();
  RUN first(Dir(), WENDRAKE_TEST_PROGRAM);
  ASSERT_TRUE(Ready()) << first.Errors();
  {
    RUN second(Dir(), WENDRAKE_TEST_PROGRAM);
    EXPECT_EQ(second.Wait(), 0) << second.Errors();
  }
  EXPECT_FALSE(first.Ended());
  EXPECT_TRUE(Accepts(telnetPort));
  ASSERT_EQ(kill(first.Pid(), SIGTERM), 0);
  EXPECT_EQ(first.Wait(), 0);
  const std::string log = SystemLog(Dir());
  EXPECT_EQ(Count(log, "Another copy is running"), 1u) << log;
  EXPECT_EQ(Count(log, "is now ready"), 1u) << "the second copy started nothing";
}

TEST_F(Program, AStopFromOutsideEndsItCleanly) {
  Configure();
  RUN run(Dir(), WENDRAKE_TEST_PROGRAM, {"SERVICE"});
  ASSERT_TRUE(Ready()) << run.Errors();
  // Anything but the two accepted commands is dropped.
  EXPECT_TRUE(TellRunningCopy(Dir(), "1239\n"));
  EXPECT_TRUE(TellRunningCopy(Dir(), "3119\n"));
  EXPECT_EQ(run.Wait(), 0) << run.Errors();
  EXPECT_TRUE(Dir().Exists("TELNET.SAVED"));
  EXPECT_NE(SystemLog(Dir()).find("Wendrake Jolter is being stopped by the SCM"), std::string::npos);
}

TEST_F(Program, FailedStartsEndWithTheirReason) {
  struct CASE {
    const char* what;
    std::string serverConfiguration;
    std::string telnet;
    const char* program;
    const char* reason;
  } cases[] = {
      {"malformed INI value", "Auto Restart = soon", "", WENDRAKE_TEST_PROGRAM,
       "Invalid profile value for Auto Restart"},
      {"malformed service value", "", "Test Start = maybe", WENDRAKE_TEST_PROGRAM,
       "Unable to Start Wendrake: Invalid profile value for"},
      {"no service starts, \"Auto Terminate\" on", "Auto Terminate = YES", "Test Start = NO",
       WENDRAKE_TEST_PROGRAM, "There are no active applications!"},
  };
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.what);
    Fresh();
    Configure(c.serverConfiguration, c.telnet);
    RUN run(Dir(), c.program);
    const int code = run.Wait();
    EXPECT_NE(code, 0);
    EXPECT_NE(code, -1) << "ended by itself";
    EXPECT_NE(run.Errors().find(c.reason), std::string::npos) << run.Errors();
    EXPECT_NE(SystemLog(Dir()).find(c.reason), std::string::npos);
    EXPECT_FALSE(Accepts(telnetPort));
  }
}

TEST_F(Program, WithoutAConfigurationDirectoryItEndsAtOnce) {
  TEMPDIR elsewhere;  // no program INI: neither the program's directory nor $WENDRAKE
  RUN run(Dir(), WENDRAKE_PROGRAM, {}, elsewhere.Path());
  EXPECT_EQ(run.Wait(), 1);
  EXPECT_NE(run.Errors().find("KESTRIL.INI"), std::string::npos) << run.Errors();
  EXPECT_NE(elsewhere.Read("DIAGS.LOG").find("Code INI100"), std::string::npos);
}

// A fatal error: DIAGS.LOG with its head, message 137 in the system log, exit code 1;
// with "Auto Restart" and a run that lasted long enough the program starts again.
TEST_F(Program, AFatalErrorWritesItsDiagnosticsAndRestartsWhenConfigured) {
  struct CASE {
    const char* what;
    int autoRestart;
    bool onWorker;
    bool relaunched;
  } cases[] = {{"no automatic restart", 0, false, false},
               {"fault on a worker, handed to the main thread", 0, true, false},
               {"automatic restart after 1 s", 1, false, true}};
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.what);
    Fresh();
    Configure("Auto Restart = " + std::to_string(c.autoRestart));
    RUN run(Dir(), WENDRAKE_TEST_PROGRAM);
    ASSERT_TRUE(Ready()) << run.Errors();
    // The restart rule needs the run to have lasted "Auto Restart" seconds.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100 * c.autoRestart + 100));
    if (c.onWorker) {
      const pid_t worker = WorkerThread(run.Pid());
      ASSERT_NE(worker, 0);
      ASSERT_EQ(syscall(SYS_tgkill, run.Pid(), worker, SIGSEGV), 0);
    } else {
      ASSERT_EQ(kill(run.Pid(), SIGSEGV), 0);
    }
    EXPECT_EQ(run.Wait(), 1) << run.Errors();

    const std::string diags = Dir().Read("DIAGS.LOG");
    EXPECT_TRUE(std::regex_search(diags, std::regex("^Wendrake Jolter Version 03\\.25\\.0474 Abend at "
                                                    "[A-Z][a-z]{2}, \\d{2} [A-Z][a-z]{2} \\d{4} "
                                                    "\\d{2}:\\d{2}:\\d{2} GMT\n\nCode EXE001 Data 0000000B\n")))
        << diags.substr(0, 200);
    EXPECT_NE(SystemLog(Dir()).find("Please record code 'EXE001-B'"), std::string::npos);
    EXPECT_EQ(Dir().Exists("RESTART.INI"), c.relaunched);
    if (c.relaunched) {
      // The new copy reads the restart file, disarms it and becomes ready.
      EXPECT_TRUE(Eventually([&] {
        return Dir().Read("RESTART.INI").find("Restart in Progress = NO") != std::string::npos;
      }));
      ASSERT_TRUE(Eventually([&] {
        return Accepts(telnetPort) && Count(SystemLog(Dir()), "is now ready") == 2;
      }));
      EXPECT_TRUE(Eventually([&] { return TellRunningCopy(Dir(), "3119\n"); }));
      EXPECT_TRUE(Eventually([&] { return !Accepts(telnetPort); }));
      // Its log lines are written out as it ends (the stop may come before it is ready).
      EXPECT_TRUE(Eventually([&] { return Count(SystemLog(Dir()), "System log stopped") == 2; }))
          << SystemLog(Dir()) << Dir().Read("stderr.txt");
      EXPECT_EQ(Count(SystemLog(Dir()), "System log started"), 2u);
    }
  }
}

// Reads from `s` until `what` has arrived (true) or the bounded wait ends.
bool ReadUntil(int s, const std::string& what, std::string& got, int ms = 20000) {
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

// The program itself on the shipped configuration: its TELNET gateway welcomes a
// client on the gateway PC, opens a server on loopback, relays both ways, and the
// program still stops cleanly afterwards with the client's account in its table.
TEST_F(Program, TheTelnetGatewayRelaysToALocalServerAndTheProgramStopsCleanly) {
  const int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(listener, 1), 0);
  socklen_t n = sizeof a;
  getsockname(listener, reinterpret_cast<sockaddr*>(&a), &n);
  const int serverPort = ntohs(a.sin_port);
  // The server greets, then echoes until its client goes (each wait bounded).
  std::thread server([listener] {
    pollfd p{listener, POLLIN, 0};
    if (poll(&p, 1, 30000) != 1) return;
    const int c = accept(listener, nullptr, nullptr);
    timeval tv{20, 0};
    setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    send(c, "hello from the server\r\n", 23, MSG_NOSIGNAL);
    char buffer[4096];
    for (int i = 0; i < 1000; ++i) {
      const ssize_t got = recv(c, buffer, sizeof buffer, 0);
      if (got <= 0) break;
      send(c, buffer, size_t(got), MSG_NOSIGNAL);
    }
    close(c);
  });

  Configure();
  RUN run(Dir(), WENDRAKE_PROGRAM);
  const bool ready = Ready();
  if (ready) {
    const int client = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in g{};
    g.sin_family = AF_INET;
    g.sin_port = htons(uint16_t(telnetPort));
    g.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(client, reinterpret_cast<sockaddr*>(&g), sizeof g), 0);
    std::string got;
    EXPECT_TRUE(ReadUntil(client, "Gateway> ", got)) << got;
    EXPECT_EQ(got.rfind("Welcome to the Wendrake TELNET Gateway.\r\n", 0), 0u) << got;
    const std::string open = "OPEN 127.0.0.1:" + std::to_string(serverPort) + "\r\n";
    send(client, open.data(), open.size(), MSG_NOSIGNAL);
    got.clear();
    EXPECT_TRUE(ReadUntil(client, "hello from the server\r\n", got)) << got << SystemLog(Dir());
    send(client, "ping\r\n", 6, MSG_NOSIGNAL);
    got.clear();
    EXPECT_TRUE(ReadUntil(client, "ping\r\n", got)) << got;
    close(client);
  }
  server.join();
  close(listener);
  ASSERT_TRUE(ready) << run.Errors();
  ASSERT_EQ(kill(run.Pid(), SIGTERM), 0);
  EXPECT_EQ(run.Wait(), 0) << run.Errors();
  const std::string log = SystemLog(Dir());
  EXPECT_NE(log.find("Starting application TELNET"), std::string::npos) << log;
  EXPECT_EQ(log.find("system error"), std::string::npos) << log;
  EXPECT_EQ(Count(log, "System log stopped"), 1u) << log;
}

}  // namespace
