// The main window's menu as a person uses it: the program on a virtual X server,
// the menu opened with the mouse and worked with the keyboard (xdotool), and what
// the command did seen from outside.
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "pagesrig.h"

namespace {

// Xvfb on the first free display from :90, ended with the test.
class XDISPLAY {
 public:
  XDISPLAY() {
    for (int n = 90; n <= 120 && m_pid <= 0; ++n) {
      const std::string lock = "/tmp/.X" + std::to_string(n) + "-lock";
      const std::string socket = "/tmp/.X11-unix/X" + std::to_string(n);
      if (access(lock.c_str(), F_OK) == 0 || access(socket.c_str(), F_OK) == 0) continue;
      name = ":" + std::to_string(n);
      std::vector<std::string> args = {"Xvfb", name, "-screen", "0", "1024x768x24", "-nolisten", "tcp"};
      std::vector<char*> argv;
      for (std::string& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      posix_spawn_file_actions_t actions;
      posix_spawn_file_actions_init(&actions);
      posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
      posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
      if (posix_spawnp(&m_pid, "Xvfb", &actions, nullptr, argv.data(), environ) != 0) m_pid = -1;
      posix_spawn_file_actions_destroy(&actions);
      if (m_pid > 0 && !Eventually([&] { return access(socket.c_str(), F_OK) == 0; }, 10000)) Stop();
    }
  }
  ~XDISPLAY() { Stop(); }
  bool Up() const { return m_pid > 0; }
  // xdotool on this display; its output.
  std::string Tool(std::vector<std::string> args) const {
    args.insert(args.begin(), {"env", "DISPLAY=" + name, "timeout", "10", "xdotool"});
    return Capture(args);
  }
  // The first visible window whose title matches, or "" after a bounded wait.
  std::string Window(const std::string& title) const {
    std::string id;
    Eventually([&] {
      id = Tool({"search", "--onlyvisible", "--name", title});
      id = id.substr(0, id.find('\n'));
      return !id.empty();
    }, 20000);
    return id;
  }
  std::string name;

 private:
  void Stop() {
    if (m_pid <= 0) return;
    kill(m_pid, SIGTERM);
    waitpid(m_pid, nullptr, 0);
    m_pid = -1;
  }
  pid_t m_pid = -1;
};

class Menus : public Program {
 protected:
  void SetUp() override {
    if (OnPath("Xvfb").empty() || OnPath("xdotool").empty())
      GTEST_SKIP() << "needs Xvfb and xdotool (scripts/install-deps installs them)";
    display = std::make_unique<XDISPLAY>();
    ASSERT_TRUE(display->Up()) << "no virtual X server could start";
  }
  // One fetch through the gateway's proxy; the body.
  std::string Fetch(const std::string& url) {
    return Capture({"curl", "-s", "--max-time", "20", "-x", "http://127.0.0.1:" + std::to_string(httpPort), url});
  }
  std::unique_ptr<XDISPLAY> display;
};

// "&File", "&Clear", "&Cache" and Yes to the question: the cached page is fetched
// from its origin again.
TEST_F(Menus, ClearingTheCacheFromTheMenuSendsTheNextFetchToTheOrigin) {
  ORIGIN origin;
  ASSERT_TRUE(origin.Running());
  origin.Serve("page.txt", "from the origin\n");
  // Changed a day ago: the cache keeps it fresh for a while by its Last-Modified.
  std::filesystem::last_write_time(origin.FilePath("page.txt"),
                                   std::filesystem::file_time_type::clock::now() - std::chrono::hours(24));
  Configure();
  RUN run(Dir(), WENDRAKE_PROGRAM, {}, "",
          {"DISPLAY=" + display->name, std::string("LSAN_OPTIONS=suppressions=") + WENDRAKE_X11_LEAKS});
  ASSERT_TRUE(Ready()) << run.Errors();
  ASSERT_TRUE(Eventually([&] { return Accepts(httpPort); })) << run.Errors();

  const std::string url = origin.Url("/page.txt");
  EXPECT_EQ(Fetch(url), "from the origin\n");
  EXPECT_EQ(Fetch(url), "from the origin\n");
  EXPECT_EQ(Count(origin.Requests(), "GET /page.txt"), 1u) << "the second fetch came from the cache";

  const std::string window = display->Window("^Wendrake Jolter$");
  ASSERT_FALSE(window.empty());
  display->Tool({"mousemove", "--window", window, "20", "8", "click", "1"});
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  display->Tool({"key", "c"});
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  display->Tool({"key", "c"});
  const std::string question = display->Window("^Confirm Before Clearing$");
  ASSERT_FALSE(question.empty()) << "the question before clearing";
  display->Tool({"mousemove", "--window", question, "10", "10"});
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  display->Tool({"key", "Return"});
  ASSERT_TRUE(Eventually([&] { return display->Tool({"search", "--onlyvisible", "--name", "^Confirm"}).empty(); },
                         10000));

  EXPECT_EQ(Fetch(url), "from the origin\n");
  EXPECT_EQ(Count(origin.Requests(), "GET /page.txt"), 2u) << "after the clear the origin is asked again";

  ASSERT_EQ(kill(run.Pid(), SIGTERM), 0);
  EXPECT_EQ(run.Wait(), 0) << run.Errors();
}

// "&View", "Wendrake &Log": the system log is copied to SYSTEM.LOG and the copy
// opened in the configured editor, whose path holds a blank, with the copy as its one
// argument.
TEST_F(Menus, TheLogOpensInTheConfiguredEditor) {
  const std::string editor = Dir() / "my editor.sh";
  Dir().Write("my editor.sh", "#!/bin/sh\nfor a in \"$@\"; do echo \"$a\"; done > \"$WENDRAKE/editor-args.txt\"\n");
  ASSERT_EQ(chmod(editor.c_str(), 0700), 0);
  Configure("Logfile Editor = \"" + editor + "\"");
  RUN run(Dir(), WENDRAKE_PROGRAM, {}, "",
          {"DISPLAY=" + display->name, std::string("LSAN_OPTIONS=suppressions=") + WENDRAKE_X11_LEAKS});
  ASSERT_TRUE(Ready()) << run.Errors();

  const std::string window = display->Window("^Wendrake Jolter$");
  ASSERT_FALSE(window.empty());
  display->Tool({"mousemove", "--window", window, "20", "8", "click", "1"});
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  display->Tool({"key", "Right"});
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  display->Tool({"key", "l"});
  ASSERT_TRUE(Eventually([&] { return Dir().Exists("editor-args.txt"); }, 20000)) << run.Errors();
  EXPECT_EQ(Dir().Read("editor-args.txt"), "SYSTEM.LOG\n");
  EXPECT_NE(Dir().Read("SYSTEM.LOG").find("is now ready"), std::string::npos);

  ASSERT_EQ(kill(run.Pid(), SIGTERM), 0);
  EXPECT_EQ(run.Wait(), 0) << run.Errors();
}

}  // namespace
