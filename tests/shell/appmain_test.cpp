// The main routine's pieces: the command-line keywords, the configuration directory
// rule, the saved-placement rule and the communications settings handed on.
#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <ctime>
#include <cstring>
#include <cstdlib>
#include <string>
#include <vector>

#include "comms/tcpctl.h"
#include "server/svrsys.h"
#include "platform/strutil.h"
#include "shell/appmain.h"
#include "support/tempdir.h"

namespace {

// Runs the parser on a made-up argv. The words are taken by value and argv points into their
// storage, so the program name has to be inserted before the pointers are gathered: a later insert
// could move the strings. The count passed on leaves out the closing null, as main's argc does.
APPCOMMANDLINE Read(std::vector<std::string> words) {
  words.insert(words.begin(), "/usr/bin/wendrake");
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  APPCOMMANDLINE flags;
  ReadCommandLine(int(words.size()), argv.data(), &flags);
  return flags;
}

// Keywords match in either case and may be cut short down to a fixed length: "mini" and "instal"
// are accepted, "min" and "insta" are one letter too short. A word longer than its keyword, such
// as "MINIMIZEDX", is ignored, and so are unknown words, without stopping the ones after them.
TEST(CommandLine, KeywordsTheirShortestFormsAndUnknownWords) {
  struct CASE {
    std::vector<std::string> words;
    int show, setup, service, support, debug;
  } cases[] = {
      {{}, 1, 0, 0, 0, 0},
      {{"mini"}, 2, 0, 0, 0, 0},
      {{"min"}, 1, 0, 0, 0, 0},  // too short
      {{"MINIMIZED"}, 2, 0, 0, 0, 0},
      {{"MINIMIZEDX"}, 1, 0, 0, 0, 0},
      {{"instal"}, 1, 1, 0, 0, 0},
      {{"insta"}, 1, 0, 0, 0, 0},
      {{"ser"}, 1, 0, 1, 0, 0},
      {{"se"}, 1, 0, 0, 0, 0},
      {{"support"}, 1, 0, 0, 1, 0},
      {{"SUPPORT"}, 1, 0, 0, 1, 0},
      {{"deb", "sup"}, 1, 0, 0, 1, 1},
      {{"bogus", "\t", "", "DEBUG"}, 1, 0, 0, 0, 1},
      {{"MINI SERVICE"}, 2, 0, 1, 0, 0},   // one argument holding two words
      {{"\"SERVICE\""}, 1, 0, 1, 0, 0},    // a quoted word
      {{std::string(300, 'S')}, 1, 0, 0, 0, 0},
  };
  for (const CASE& c : cases) {
    // The brackets keep empty and blank arguments visible in a failure message.
    std::string all;
    for (const std::string& w : c.words) all += "[" + w + "]";
    SCOPED_TRACE(all);
    const APPCOMMANDLINE f = Read(c.words);
    EXPECT_EQ(f.showCommand, c.show);
    EXPECT_EQ(f.setupMode, c.setup);
    EXPECT_EQ(f.serviceMode, c.service);
    EXPECT_EQ(f.support, c.support);
    EXPECT_EQ(f.debug, c.debug);
  }
}

// Keeps the working directory and $WENDRAKE of the test program.
class ConfigDirectory : public ::testing::Test {
 protected:
  void SetUp() override {
    char here[PATH_MAX];
    // A successful search changes the working directory, so the starting one is kept for TearDown.
    ASSERT_NE(getcwd(here, sizeof here), nullptr);
    m_cwd = here;
    // The flag tells an unset variable from one set to an empty text, which m_env alone could not.
    if (const char* env = std::getenv("WENDRAKE")) m_env = env, m_hadEnv = true;
  }
  void TearDown() override {
    // getcwd gave an absolute path, so the way back works from wherever the test ended.
    EXPECT_EQ(chdir(m_cwd.c_str()), 0);
    if (m_hadEnv)
      setenv("WENDRAKE", m_env.c_str(), 1);
    else
      unsetenv("WENDRAKE");
  }
  std::string Cwd() {
    char here[PATH_MAX];
    return getcwd(here, sizeof here) ? here : "";
  }
  std::string m_cwd, m_env;
  bool m_hadEnv = false;
};

TEST_F(ConfigDirectory, TheFirstCandidateThatHoldsTheProgramIniIsTaken) {
  TEMPDIR program, environment, empty;
  environment.Write("KESTRIL.INI", "[Applications]\n");
  char out[256];

  // The program's directory without the INI is passed over; $WENDRAKE holds it.
  setenv("WENDRAKE", environment.Path().c_str(), 1);
  // Success is 0 and has two effects, checked in turn: the path in the buffer and the changed
  // working directory.
  ASSERT_EQ(FindConfigDirectory(TEXTSPAN(out, sizeof out), program.Path().c_str()), 0);
  EXPECT_EQ(std::string(out), environment.Path());
  EXPECT_EQ(Cwd(), environment.Path());

  // With the INI the program's directory comes first.
  program.Write("KESTRIL.INI", "[Applications]\n");
  ASSERT_EQ(FindConfigDirectory(TEXTSPAN(out, sizeof out), program.Path().c_str()), 0);
  EXPECT_EQ(std::string(out), program.Path());

  // None: -1, an empty text, and the working directory left where it was.
  ASSERT_EQ(chdir(m_cwd.c_str()), 0);
  setenv("WENDRAKE", empty.Path().c_str(), 1);
  // Both ways to fail at once: the program's directory does not exist, and the one in the variable
  // exists without the INI.
  EXPECT_EQ(FindConfigDirectory(TEXTSPAN(out, sizeof out), (empty.Path() + "/missing").c_str()), -1);
  EXPECT_STREQ(out, "");
  EXPECT_EQ(Cwd(), m_cwd);
  unsetenv("WENDRAKE");
  EXPECT_EQ(FindConfigDirectory(TEXTSPAN(out, sizeof out), empty.Path().c_str()), -1);
  EXPECT_EQ(Cwd(), m_cwd);
}

// A window is left, top, width and height. The corner may not be negative, the sizes must be
// positive, and the far edges must stay below the screen size: 723 + 300 = 1023 fits in 1024,
// while 724 + 300 = 1024 does not. In the last row 2147483000 + 2000 exceeds the 32-bit maximum of
// 2147483647, so a wrapped, negative sum must not pass as fitting.
TEST(Placement, ASavedWindowIsUsedOnlyWhenItFitsTheScreen) {
  struct CASE {
    int32_t window[4];
    int fits;
  } cases[] = {
      {{10, 10, 300, 200}, 1},
      {{0, 0, 1, 1}, 1},
      {{-1, 10, 300, 200}, 0},
      {{10, -1, 300, 200}, 0},
      {{10, 10, 0, 200}, 0},
      {{10, 10, 300, 0}, 0},
      {{724, 10, 300, 200}, 0},  // right edge equals the screen width
      {{723, 10, 300, 200}, 1},
      {{10, 568, 300, 200}, 0},  // bottom edge equals the screen height
      {{2147483000, 10, 2000, 200}, 0},
  };
  for (const CASE& c : cases) {
    SCOPED_TRACE(testing::Message() << c.window[0] << "," << c.window[1] << "," << c.window[2] << ","
                                    << c.window[3]);
    EXPECT_EQ(SavedPlacementFits(c.window, 1024, 768), c.fits);
  }
}

TEST(CommSettings, EveryProgramSettingReachesTheCommunicationsLayer) {
  // CommSettings is global, so it is copied here and put back at the end for the tests that
  // follow.
  const COMMSETTINGS saved = CommSettings;
  SVRSYSTEM* root = new SVRSYSTEM;
  root->AddRef();
  SVRCFG& c = root->configuration;
  c.useAlternateDialer = 1;
  c.asynchronousDns = 0;
  c.asynchronousSelect = 0;
  c.useKeepAlive = 0;
  c.useLocalLoop = 0;
  c.dynamicRoutingUpdate = 1;
  c.phonebookRoutingUpdate = 1;
  c.multipleDefaultRoutes = 0;
  c.maximumDefaultRoutes = 3;
  c.fixedRoutingMetric = 7;
  c.blockOnShutdown = 0;
  c.lineUtilizationFactor = 80;
  c.localHostRouting = 0;
  std::strcpy(c.localSubnetMask, "255.255.0.0");
  c.dialingLimit = 4;
  c.useLocalNetworking = 1;
  c.defaultLocalNetworkSpeed = 100;
  c.useProxyNetworking = 1;
  ApplyCommSettings(c);
  const COMMSETTINGS& s = CommSettings;
  EXPECT_EQ(s.alternateDialer, 1);
  EXPECT_EQ(s.asyncDns, 0);
  EXPECT_EQ(s.asyncSelect, 0);
  EXPECT_EQ(s.keepAlive, 0);
  EXPECT_EQ(s.localLoop, 0);
  EXPECT_EQ(s.dynamicRoutingUpdate, 1);
  EXPECT_EQ(s.phonebookRoutingUpdate, 1);
  EXPECT_EQ(s.multipleDefaultRoutes, 0);
  EXPECT_EQ(s.maximumDefaultRoutes, 3);
  EXPECT_EQ(s.fixedRoutingMetric, 7);
  EXPECT_EQ(s.blockOnShutdown, 0);
  EXPECT_EQ(s.lineUtilizationFactor, 80);
  EXPECT_EQ(s.localHostRouting, 0);
  // The mask is held in network byte order: the bytes 255, 255, 0, 0 read as a little-endian
  // number give 0x0000FFFF.
  EXPECT_EQ(s.localSubnetMask, 0x0000FFFFu);
  EXPECT_EQ(s.dialingLimit, 4);
  EXPECT_EQ(s.localNetworking, 1);
  EXPECT_EQ(s.defaultLocalNetworkSpeed, 100);
  EXPECT_EQ(s.proxyNetworking, 1);
  CommSettings = saved;
  root->Release();
}

}  // namespace

// An automatic restart carries the failed run's display values over; a key that
// RESTART.INI lacks or that cannot be read leaves its setting as configured
// (the status display stays on, sampling stays at its interval), never zero.
TEST(RestartState, KeysMissingOrUnreadableLeaveTheirSettings) {
  struct CASE {
    const char* name;
    const char* keys;  // after the section's head
    int32_t statusDisplay;
    int32_t sampling;
    int32_t left;
  } cases[] = {
      {"every key", "Status Display = NO\nNetwork Sampling Interval = 7\nStartup Window = 5,6,300,200,0\n", 0, 7, 5},
      {"none of them", "", 1, 30, 40},
      {"unreadable", "Status Display = maybe\nNetwork Sampling Interval = 12abc\nStartup Window = 5,6\n", 1, 30, 40},
  };
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.name);
    TEMPDIR dir;
    auto* root = new SVRSYSTEM;
    root->AddRef();
    // ApplyRestartFile gets no path of its own, so the root has to name the directory that holds
    // RESTART.INI.
    CopyText(root->configDirectory, dir.Path().c_str(), sizeof root->configDirectory);
    root->configuration.autoRestart = 600;
    root->configuration.statusDisplay = 1;
    // The configured 40 and 30 differ from the file's 5 and 7, so the result shows which source
    // won. An unreadable value is dropped whole: "12abc" does not become 12, and "5,6" with too
    // few numbers does not change the left edge to 5.
    root->configuration.startupWindow[0] = 40;
    root->lines.samplingInterval = 30;
    const long now = long(std::time(nullptr));
    dir.Write("RESTART.INI", "[Restart Information]\nRestart in Progress = YES\nStop Time = " +
                                 std::to_string(now - 5) + "\n" + c.keys);
    ApplyRestartFile(root);
    // The restart itself is accepted in each case, whatever the display keys hold.
    EXPECT_EQ(root->restartRequested, 1);
    EXPECT_EQ(root->configuration.statusDisplay, c.statusDisplay);
    EXPECT_EQ(root->lines.samplingInterval, c.sampling);
    EXPECT_EQ(root->configuration.startupWindow[0], c.left);
    root->Release();
  }
}
