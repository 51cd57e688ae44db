// The main window's menu as a person uses it: the program on a virtual X server,
// the menu opened with the mouse and worked with the keyboard (xdotool), and what
// the command did seen from outside.
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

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
  // The X server ends (as when the desktop session goes away).
  void End() { Stop(); }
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

// An origin whose one document stays fresh for ten minutes; each request it
// answers is a line of requests.txt, with "ims=1" when it asked If-Modified-Since.
constexpr const char* kFreshOrigin = R"PY(
import email.utils
def serve(c, peer):
  c.settimeout(30)
  data = b''
  try:
    for _ in range(100):
      head, data = next_head(c, data)
      if head is None:
        return
      text = head.decode('latin-1')
      log('requests.txt', '%s ims=%d' % (text.split('\r\n')[0], 'if-modified-since:' in text.lower()))
      body = b'kept while fresh\n'
      date = email.utils.formatdate(usegmt=True).encode()
      c.sendall(b'HTTP/1.1 200 OK\r\nDate: %s\r\nLast-Modified: Mon, 01 Jan 2024 00:00:00 GMT\r\n'
                b'Content-Type: text/plain\r\nCache-Control: max-age=600\r\nContent-Length: %d\r\n\r\n'
                % (date, len(body)) + body)
  except OSError:
    pass
  finally:
    c.close()
)PY";

// The X server ends under the running program, while it serves or while a stop
// from outside is under way: the program stops in its own order and ends with 0,
// never with a fatal error, and it saved what it keeps: the next run, without a
// display, finds the document in its cache (under the shipped refresh method it
// checks it upstream once, with the kept copy's date).
TEST_F(Menus, WhenTheDisplayEndsTheGatewayStopsInOrderAndKeepsItsCache) {
  const struct {
    const char* name;
    bool stopFirst;  // a termination signal just before the X server ends
  } cases[] = {{"while serving", false}, {"during a stop", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fresh();
    if (!display) display = std::make_unique<XDISPLAY>();
    ASSERT_TRUE(display->Up());
    Configure();
    const int originPort = FreePort();
    ORIGINRUN origin(Dir(), "origin", std::string(kPyOriginHead) + kFreshOrigin + kPyAcceptLoop,
                     {std::to_string(originPort), Dir().Path(), Dir() / "origin.up"}, Dir() / "origin.up");
    ASSERT_TRUE(origin.Up()) << Dir().Read("origin.log");
    const std::string url = "http://127.0.0.1:" + std::to_string(originPort) + "/fresh.txt";
    auto run = std::make_unique<RUN>(
        Dir(), WENDRAKE_PROGRAM, std::vector<std::string>{}, "",
        std::vector<std::string>{"DISPLAY=" + display->name,
                                 std::string("LSAN_OPTIONS=suppressions=") + WENDRAKE_X11_LEAKS});
    ASSERT_TRUE(Ready()) << run->Errors();
    ASSERT_FALSE(display->Window("^Wendrake Jolter$").empty()) << "the main window is on the display";
    ASSERT_EQ(Fetch(url), "kept while fresh\n");

    if (c.stopFirst) {
      ASSERT_EQ(kill(run->Pid(), SIGTERM), 0);
    }
    display->End();
    display.reset();
    EXPECT_EQ(run->Wait(), 0) << run->Errors() << SystemLog(Dir());
    EXPECT_EQ(run->Errors().find("fatal error"), std::string::npos) << run->Errors();
    EXPECT_FALSE(Dir().Exists("DIAGS.LOG")) << Dir().Read("DIAGS.LOG");
    run.reset();

    run = RunAgain(httpPort);
    EXPECT_EQ(Fetch(url), "kept while fresh\n");
    EXPECT_EQ(Dir().Read("requests.txt"), "GET /fresh.txt HTTP/1.1 ims=0\nGET /fresh.txt HTTP/1.1 ims=1\n")
        << "the second run checks the copy it kept";
    ASSERT_EQ(kill(run->Pid(), SIGTERM), 0);
    EXPECT_EQ(run->Wait(), 0) << run->Errors();
  }
}

}  // namespace
