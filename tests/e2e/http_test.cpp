// The program with the shipped configuration (its ports moved to free ones on
// 127.0.0.1): the HTTP service starts and listens on its port, and a
// termination signal stops the program cleanly with the port closed.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/freeport.h"
#include "support/tempdir.h"

// Runs the built program as a child process on a private copy of the shipped KESTRIL.INI, waits
// until it serves, ends it with SIGTERM and judges the exit status, the port and the log.
// Configuration, logs and captured stderr share one temporary directory, so the rewritten
// configuration has to be there before the spawn, and the final checks come after the child is
// reaped.
extern char** environ;

namespace {

uint16_t UnusedLoopbackPort() { return PickLoopbackPort(); }

bool Listens(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool up = ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
  ::close(fd);
  return up;
}

// Polls the condition every 20 ms for at most `ms`; its last answer.
template <class F>
bool Within(int ms, F condition) {
  // Only the sleeps are counted, not the time spent in the condition: 30000 means 1500 sleeps and
  // up to 1501 calls.
  for (int waited = 0; waited < ms; waited += 20) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Asked once more after the last sleep, so a change during that sleep still counts.
  return condition();
}

// The text of every log file in the directory.
std::string Logs(const std::string& directory) {
  std::string all;
  for (const auto& entry : std::filesystem::directory_iterator(directory)) {
    // The configuration and stderr.txt lie in the same directory and must not be searched as log
    // text.
    if (entry.path().extension() != ".log") continue;
    std::ifstream in(entry.path(), std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    all += text.str();
  }
  return all;
}

}  // namespace

TEST(HttpProgram, TheShippedHttpServiceListensAndTheProgramStopsCleanly) {
  TEMPDIR dir;
  std::ifstream shipped(std::string(WENDRAKE_DEFAULT_CONFIG) + "/KESTRIL.INI", std::ios::binary);
  std::stringstream read;
  read << shipped.rdbuf();
  std::string ini = read.str();
  // A configuration that could not be read leaves an empty string and stops the test here, before
  // anything is spawned.
  ASSERT_NE(ini.find("[HTTP Configuration]"), std::string::npos);
  const uint16_t httpPort = UnusedLoopbackPort();
  ini = WithServicePort(ini, 8080, httpPort);
  for (const int other : {2121, 2323}) ini = WithServicePort(ini, other, UnusedLoopbackPort());
  dir.Write("KESTRIL.INI", ini);

  // Its own configuration directory and no display: the program runs unseen.
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    const std::string entry = *e;
    // rfind from position 0 matches only at the start of the entry. Inherited values go first, so
    // the two added below are the sole ones of their name.
    if (entry.rfind("WENDRAKE=", 0) == 0 || entry.rfind("TMPDIR=", 0) == 0 ||
        entry.rfind("QT_QPA_PLATFORM=", 0) == 0 || entry.rfind("DISPLAY=", 0) == 0 ||
        entry.rfind("WAYLAND_DISPLAY=", 0) == 0)
      continue;
    env.push_back(entry);
  }
  env.push_back("WENDRAKE=" + dir.Path());
  env.push_back("TMPDIR=" + dir.Path());
  std::vector<char*> envp;
  // These pointers reach into the strings of env, which must not grow or change until the spawn is
  // done.
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string program = WENDRAKE_PROGRAM;
  char* argv[] = {program.data(), nullptr};
  const std::string errors = dir / "stderr.txt";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 2, errors.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  ASSERT_EQ(posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, envp.data()), 0);
  posix_spawn_file_actions_destroy(&actions);

  const bool listening = Within(30000, [&] {
    return Listens(httpPort) && Logs(dir.Path()).find("is now ready") != std::string::npos;
  });
  // A failed start must not leave the test here: the child still has to be signalled and reaped
  // below.
  EXPECT_TRUE(listening) << dir.Read("stderr.txt") << Logs(dir.Path());
  ASSERT_EQ(kill(pid, SIGTERM), 0);
  int status = 0;
  // A successful waitpid reaps the child and fills status; Within then returns at once, so it
  // isn't asked again.
  const bool ended = Within(60000, [&] { return waitpid(pid, &status, WNOHANG) == pid; });
  if (!ended) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  }
  ASSERT_TRUE(ended) << "the program stops by itself";
  // Death by the signal itself fails too: the program has to handle SIGTERM and exit with 0.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << dir.Read("stderr.txt");
  EXPECT_FALSE(Listens(httpPort));
  const std::string log = Logs(dir.Path());
  EXPECT_NE(log.find("Starting application HTTP"), std::string::npos) << log;
  EXPECT_EQ(log.find("system error"), std::string::npos) << log;
  EXPECT_EQ(log.find("Unable to start application"), std::string::npos) << log;
}
