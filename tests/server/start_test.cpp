// The server core started the way the main routine starts it, headless, on a
// configuration directory seeded from the shipped default configuration: the
// program INI read, the user store opened and read, the servers started on
// "Server-Control" with the test services standing in for the gateways, local
// requests queued, the stop; then a second start in the same directory.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/spsystem.h"
#include "platform/strutil.h"
#include "server/appuser.h"
#include "server/localreq.h"
#include "server/rootsvc.h"
#include "server/svrcfg.h"

namespace {

class MainStart : public ROOTFIXTURE {
 protected:
  void SetUp() override {
    ROOTFIXTURE::SetUp();
    std::filesystem::copy_file(std::string(WENDRAKE_DEFAULT_CONFIG) + "/" + kProgramIni, dir / kProgramIni);
    timersBefore = SpBlock.control->timers.Count();
  }

  void TearDown() override {
    root->options.users.Close(0);
    ROOTFIXTURE::TearDown();
    EXPECT_EQ(SpBlock.control->timers.Count(), timersBefore) << "a schedule stayed on the timer list";
  }

  // The main routine's steps before the servers start; 1 when each succeeded.
  int ReadEverything() {
    SVRCFG& c = root->configuration;
    if (!c.Load((dir / kProgramIni).c_str())) return 0;
    if (!c.ReadConfiguration()) return 0;
    if (!root->options.users.Open((dir / c.userStorageDirectory).c_str())) return 0;
    return c.ReadUsers(nullptr);
  }

  // The program ends: the main window saves the requests and stops the server,
  // the main routine closes the users and the configuration and lets the root go.
  void Shutdown() {
    SaveLocalRequests(kRequestFile);
    StopControlThread();
    root->options.users.Close(0);
    root->configuration.Close();
  }

  // A new program run in the same directory.
  void NextRun() {
    NewRoot();
    received.clear();
    RootJournal.Clear();
  }

  int32_t timersBefore = 0;
};

TEST_F(MainStart, ARestartFindsItsUsersAndItsScheduledRequestsOnce) {
  // An administrator's settings on top of the shipped file.
  {
    PROFILE ini((dir / kProgramIni).c_str());
    ini.SetString("Application Requests", "Simultaneous Request Support", "YES");
    ini.SetString("Application Requests", "Maximum Simultaneous Requests", "3");
    ini.SetString("Application Requests", "Request Delay", "7");
    ini.SetString("Server Startup", "Initial Request File", "INITIAL.REQ");
    ASSERT_EQ(ini.Write(), 0);
  }
  dir.Write("INITIAL.REQ", "; started at every start\nAT 22:00 EVERYDAY; GET http://initial/\n");

  ASSERT_EQ(ReadEverything(), 1) << root->configuration.errorKey;
  EXPECT_EQ(root->localState.simultaneousSupport, 1);
  EXPECT_EQ(root->localState.maximumSimultaneous, 3);
  EXPECT_EQ(root->localState.requestDelay, 7);
  // "Add Local User": the gateway PC is a user from the first start.
  APPUSER* local = root->options.users.FindUserByAddress("127.0.0.1");
  ASSERT_NE(local, nullptr);
  EXPECT_STREQ(local->name, "Local User");
  APPUSER* alice = new APPUSER("127.9.0.5", "alice", nullptr, 0, root->options.users.Store());
  alice->AddRef();
  ASSERT_EQ(root->options.users.AddUser(alice, 0, 1), 1);
  alice->Release();

  StartControlThread();
  ASSERT_TRUE(WaitForMessage(CMD_READY));
  EXPECT_EQ(root->manager.runningDefinitions, 3);
  const int32_t timersReady = SpBlock.control->timers.Count();  // the lines' own timers too
  // After ready: the request file (none yet), then a scheduled request and the
  // initial request file, as the main window submits them.
  EXPECT_EQ(LoadLocalRequests(kRequestFile), 0);
  ASSERT_EQ(SubmitLocalRequest("AT 23:30 EVERYDAY; GET http://daily/"), 1);
  SubmitInitialRequests(const_cast<char*>("@INITIAL.REQ"));
  ASSERT_TRUE(WaitForMessage(CMD_DEBUG_COMMAND));
  EXPECT_EQ(DataOf(CMD_DEBUG_COMMAND), 0);
  EXPECT_EQ(root->localRequests.Count(), 2);
  EXPECT_EQ(SpBlock.control->timers.Count(), timersReady + 2);

  Shutdown();
  // The stop took every local request and its schedule with it.
  EXPECT_EQ(root->localRequests.Count(), 0);
  EXPECT_EQ(SpBlock.control->timers.Count(), timersReady);
  EXPECT_EQ(dir.Mode(kRequestFile), 0600u);

  // The next run in the same directory.
  NextRun();
  ASSERT_EQ(ReadEverything(), 1) << root->configuration.errorKey;
  EXPECT_NE(root->options.users.FindUser("alice"), nullptr);
  EXPECT_NE(root->options.users.FindUserByAddress("127.9.0.5"), nullptr);
  EXPECT_NE(root->options.users.FindUser("Local User"), nullptr);
  EXPECT_EQ(root->options.users.Store()->Rows().Count(), 2) << "the local user is added once";
  StartControlThread();
  ASSERT_TRUE(WaitForMessage(CMD_READY));
  EXPECT_EQ(LoadLocalRequests(kRequestFile), 1) << "only the submitted request was saved";
  SubmitInitialRequests(const_cast<char*>("@INITIAL.REQ"));
  EXPECT_EQ(root->localRequests.Count(), 2) << "the initial request is there once";
  int initial = 0, daily = 0;
  for (bSPOINTER* node = root->localRequests.First(); node != EndNode(); node = node->next) {
    LOCALREQUEST* request = node->As<LOCALREQUEST>();
    char command[64] = {};
    TEXTSPAN span(command, sizeof command);
    request->request->GetCommand(&span);
    initial += std::string(command) == "GET http://initial/";
    daily += std::string(command) == "GET http://daily/";
  }
  EXPECT_EQ(initial, 1);
  EXPECT_EQ(daily, 1);
  Shutdown();
  NextRun();
  ASSERT_EQ(ReadEverything(), 1);
  StartControlThread();
  ASSERT_TRUE(WaitForMessage(CMD_READY));
  EXPECT_EQ(LoadLocalRequests(kRequestFile), 1) << "restarts never duplicate a schedule";
  Shutdown();
}

// A start that cannot go on ends with its reason, never a hang: a malformed key
// stops the main routine before the servers, a service that fails ends the start.
TEST_F(MainStart, AStartThatFailsEndsWithItsReason) {
  {
    PROFILE ini((dir / kProgramIni).c_str());
    ini.SetString("Server Configuration", "User Security", "yes");
    ASSERT_EQ(ini.Write(), 0);
  }
  EXPECT_EQ(ReadEverything(), 0);
  ASSERT_NE(root->configuration.errorKey, nullptr);
  EXPECT_STREQ(root->configuration.errorKey, "User Security");
  root->configuration.Close();

  std::filesystem::copy_file(std::string(WENDRAKE_DEFAULT_CONFIG) + "/" + kProgramIni, dir / kProgramIni,
                             std::filesystem::copy_options::overwrite_existing);
  struct CASE {
    const char* what;
    const char* failingSettings;
    const char* failingLoad;
    int reason;
  } cases[] = {
      {"settings of FTP", "FTP", nullptr, 100},
      {"data of TELNET", nullptr, "TELNET", 135},
  };
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.what);
    NextRun();
    RootBehaviour.clear();
    if (c.failingSettings) RootBehaviour[c.failingSettings].settings = 0;
    if (c.failingLoad) RootBehaviour[c.failingLoad].load = 0;
    ASSERT_EQ(ReadEverything(), 1) << root->configuration.errorKey;
    StartControlThread();
    ASSERT_TRUE(WaitForMessage(CMD_START_FAILED));
    EXPECT_EQ(DataOf(CMD_START_FAILED), c.reason);
    EXPECT_EQ(CountOf(CMD_READY), 0);
    Shutdown();
    EXPECT_EQ(root->manager.definitions.Count(), 0);
  }
}

}  // namespace
