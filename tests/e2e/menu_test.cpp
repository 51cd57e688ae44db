// The main window's menu as a person uses it: the program on a virtual X server,
// the menu opened with the mouse and worked with the keyboard (xdotool), and what
// the command did seen from outside.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "pagesrig.h"

namespace {

// Xvfb on a free display, ended with the test. The server picks the display
// itself and says which (-displayfd): tests started at once never share one.
class XDISPLAY {
 public:
  XDISPLAY() {
    int said[2];
    if (pipe2(said, O_CLOEXEC) != 0) return;
    std::vector<std::string> args = {"Xvfb", "-displayfd", "3", "-screen", "0", "1024x768x24", "-nolisten", "tcp"};
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, said[1], 3);
    if (posix_spawnp(&m_pid, "Xvfb", &actions, nullptr, argv.data(), environ) != 0) m_pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(said[1]);
    // The display's number, a line once the server listens (bounded: 10 s).
    std::string number;
    for (int n = 0; m_pid > 0 && n < 100 && number.find('\n') == std::string::npos; ++n) {
      pollfd ready{said[0], POLLIN, 0};
      if (poll(&ready, 1, 100) <= 0) continue;
      char piece[16];
      const ssize_t got = read(said[0], piece, sizeof piece);
      if (got <= 0) break;
      number.append(piece, size_t(got));
    }
    close(said[0]);
    const size_t end = number.find('\n');
    if (end == std::string::npos || end == 0) {
      Stop();
      return;
    }
    name = ":" + number.substr(0, end);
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
  // Opens the window's first menu with a click on its bar and types the keys,
  // until `done` holds: a try whose menu had not opened yet when the keys went
  // (a loaded machine) is closed and made again with longer pauses. Bounded:
  // three tries of at most 6 s each.
  bool MenuKeys(const std::string& window, const std::vector<std::string>& keys,
                const std::function<bool()>& done) const {
    for (int turn = 1; turn <= 3; ++turn) {
      if (turn > 1) {
        Tool({"key", "Escape"});
        Tool({"key", "Escape"});
      }
      Tool({"mousemove", "--window", window, "20", "8", "click", "1"});
      std::this_thread::sleep_for(std::chrono::milliseconds(500 * turn));
      for (const std::string& key : keys) {
        Tool({"key", key});
        std::this_thread::sleep_for(std::chrono::milliseconds(300 * turn));
      }
      if (Eventually(done, 6000)) return true;
    }
    return false;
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
  const auto asked = [&] {
    return !display->Tool({"search", "--onlyvisible", "--name", "^Confirm Before Clearing$"}).empty();
  };
  ASSERT_TRUE(display->MenuKeys(window, {"c", "c"}, asked)) << "the question before clearing";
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
  ASSERT_TRUE(display->MenuKeys(window, {"Right", "l"}, [&] { return Dir().Exists("editor-args.txt"); }))
      << run.Errors();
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
