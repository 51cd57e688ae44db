// The application manager: the application tables, loading the enabled service
// types, creating and starting their definitions, and "App-Request-Monitor".
#include "server/appmgr.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "server/rootsvc.h"
#include "support/sockwait.h"

namespace {

// Waits (bounded) until the journal holds the entry the number of times.
bool JournalReaches(const std::string& entry, int count) {
  return WaitFor([&] { return RootJournal.Count(entry) >= count; });
}

TEST(ApplicationTables, AccessBitComesFromTheFirstTableThatKnowsTheName) {
  APPTYPE* saved = HttpTypeHolder;
  APPTYPE http("HTTP");
  struct CASE {
    const char* name;
    int httpLoaded;
    uint32_t bit;
    int unlisted;
  } cases[] = {
      {"HTTP", 1, 0x80000000u, 0},
      {"HTTP", 0, 0x00100000u, 1},  // no module: in neither table
      {"POP", 0, 0x01000000u, 0},   // application row without a module: servers table
      {"DNS", 0, 0x04000000u, 0},
      {"NNTP", 0, 0x00200000u, 0},
      {"IMAP", 0, 0x00400000u, 0},
      {"http", 1, 0x00100000u, 1},  // exact, case-sensitive
      {"HTT", 1, 0x00100000u, 1},   // no abbreviation
      {"TCPIP", 1, 0x00100000u, 1},
      {"", 1, 0x00100000u, 1},
  };
  for (const CASE& c : cases) {
    HttpTypeHolder = c.httpLoaded ? &http : nullptr;
    int unlisted = -1;
    EXPECT_EQ(LookUpAccessBit(c.name, &unlisted), c.bit) << c.name << " " << c.httpLoaded;
    EXPECT_EQ(unlisted, c.unlisted) << c.name;
  }
  EXPECT_EQ(LookUpAccessBit(nullptr, nullptr), 0x00100000u);
  HttpTypeHolder = saved;
}

TEST(ApplicationTables, ErrorTextNamesTheServiceAfterTheSettingsOwnReason) {
  char text[SVRSYSTEM::kPathSize];
  SVRAPPMANAGER::FormatError(text, nullptr, "TELNET");
  EXPECT_STREQ(text, "Error with application TELNET.");
  SVRAPPMANAGER::FormatError(text, "", "FTP");
  EXPECT_STREQ(text, "Error with application FTP.");
  SVRAPPMANAGER::FormatError(text, "Invalid profile value for Connect Banner", "TELNET");
  EXPECT_STREQ(text, "Invalid profile value for Connect Banner. Error with application TELNET.");
  // Cut to the buffer, never past it.
  const std::string longReason(400, 'x');
  SVRAPPMANAGER::FormatError(text, longReason.c_str(), "HTTP");
  EXPECT_EQ(std::strlen(text), size_t(SVRSYSTEM::kPathSize - 1));
}

class AppManager : public ROOTFIXTURE {
 protected:
  SVRAPPMANAGER& Manager() { return root->manager; }
  std::vector<std::string> TypeNames() {
    std::vector<std::string> names;
    for (bSPOINTER* n = Manager().types.First(); n != EndNode(); n = n->next)
      names.push_back(n->As<APPTYPE>()->name);
    return names;
  }
};

TEST_F(AppManager, LoadsTheEnabledServicesThatHaveAModule) {
  struct CASE {
    std::initializer_list<const char*> enabled;
    int prerelease;
    std::vector<std::string> loaded;
  } cases[] = {
      {{}, 0, {}},
      {{"SOCKS", "DHCP", "DNS", "RMEDIA", "RTSP"}, 0, {}},  // no modules: nothing, no failure
      {{"NAT"}, 0, {}},
      {{"NAT"}, 1, {}},
      {{"FTP", "HTTP"}, 0, {"HTTP", "FTP"}},  // fixed order, not the INI's
      {{"HTTP", "TELNET", "FTP", "SOCKS"}, 0, {"HTTP", "TELNET", "FTP"}},
  };
  for (const CASE& c : cases) {
    SVRCFG& cfg = root->configuration;
    cfg.appHttp = cfg.appTelnet = cfg.appFtp = cfg.appSocks = cfg.appDhcp = cfg.appDns = 0;
    cfg.appNat = cfg.appRmedia = cfg.appRtsp = 0;
    cfg.prereleaseFeatures = c.prerelease;
    Enable(c.enabled);
    Manager().types.Clear(0);
    EXPECT_EQ(Manager().LoadTypes(&cfg, &root->systemLog, root->startErrorText), 1);
    EXPECT_EQ(TypeNames(), c.loaded);
    EXPECT_STREQ(root->startErrorText, "");
  }
  // Each type read its own section of the program INI.
  EXPECT_EQ(RootJournal.Count("settings TELNET Configuration"), 1);
}

TEST_F(AppManager, SettingsFailureStopsTheLoadingAndNamesTheService) {
  Enable({"HTTP", "TELNET", "FTP"});
  RootBehaviour["TELNET"].settings = 0;
  RootBehaviour["TELNET"].badKey = "Connect Banner";
  EXPECT_EQ(Manager().LoadTypes(&root->configuration, &root->systemLog, root->startErrorText), 0);
  EXPECT_EQ(TypeNames(), (std::vector<std::string>{"HTTP", "TELNET"}));
  EXPECT_EQ(RootJournal.Count("settings FTP Configuration"), 0) << "FTP is not looked up";
  EXPECT_STREQ(root->startErrorText,
               "Invalid profile value for Connect Banner. Error with application TELNET.");

  // Without a reason of its own only the service is named.
  Manager().types.Clear(0);
  RootBehaviour["TELNET"].badKey = nullptr;
  EXPECT_EQ(Manager().LoadTypes(&root->configuration, &root->systemLog, root->startErrorText), 0);
  EXPECT_STREQ(root->startErrorText, "Error with application TELNET.");
}

TEST_F(AppManager, DefinitionsGetTheOptionRecordsAtStartAndAreFoundByExactName) {
  Enable({"HTTP", "FTP"});
  ASSERT_EQ(Manager().LoadTypes(&root->configuration, &root->systemLog, root->startErrorText), 1);
  EXPECT_EQ(Manager().CreateDefinitions(), 2);
  EXPECT_EQ(Manager().pendingStarts, 2);
  for (const char* name : {"HTTP", "FTP"}) {
    for (const char* call : {"cache0", "proxy0", "security0"})
      EXPECT_EQ(RootJournal.Count(std::string(call) + " " + name), 1) << call << " " << name;
    EXPECT_EQ(RootJournal.Count(std::string("security1 ") + name), 0)
        << "no definition has content security";
  }
  APPDEFINITION* http = Manager().FindDefinition("HTTP");
  ASSERT_NE(http, nullptr);
  EXPECT_EQ(http->type, types[0]);
  EXPECT_EQ(types[0]->definition, http);
  EXPECT_EQ(Manager().FindDefinition("http"), nullptr);
  EXPECT_EQ(Manager().FindDefinition(nullptr), nullptr);
  EXPECT_EQ(Manager().FindType("FTP"), types[2]);
  EXPECT_EQ(Manager().FindType("TELNET"), nullptr);
  Manager().ReleaseDefinitions();
  EXPECT_EQ(Manager().definitions.Count(), 0);
  EXPECT_EQ(types[0]->definition, nullptr);
}

TEST_F(AppManager, AFailedStartIsReportedAndTheOthersStillRun) {
  Enable({"HTTP", "TELNET", "FTP"});
  RootBehaviour["TELNET"].start = 0;
  ASSERT_EQ(Manager().LoadTypes(&root->configuration, &root->systemLog, root->startErrorText), 1);
  ASSERT_EQ(Manager().CreateDefinitions(), 3);
  ASSERT_EQ(Manager().StartApplications(), 1);
  EXPECT_EQ(Manager().runningDefinitions, 2);
  EXPECT_EQ(Manager().pendingStarts, 0);
  EXPECT_EQ(Manager().currentDefinition, nullptr);
  ASSERT_NE(Manager().monitorThread, nullptr);
  DrainMessages();
  // Each start posts 3103 before it; a success posts 3103 again, a failure 3104.
  EXPECT_EQ(Codes(), (std::vector<uint32_t>{CMD_START_PROGRESS, CMD_START_PROGRESS,
                                            CMD_START_PROGRESS, CMD_NO_ACTIVE_APPS,
                                            CMD_START_PROGRESS, CMD_START_PROGRESS}));

  received.clear();
  EXPECT_EQ(Manager().StopApplications(), 1);
  EXPECT_EQ(Manager().monitorThread, nullptr);
  EXPECT_EQ(Manager().runningDefinitions, 0) << "the failed start is not counted down";
  DrainMessages();
  EXPECT_EQ(CountOf(CMD_NO_ACTIVE_APPS), 4);
  EXPECT_EQ(RootJournal.Count("stop TELNET"), 1);
}

TEST_F(AppManager, MonitorRunsEveryInstanceThatHasWorkAfterOneWake) {
  Enable({"HTTP", "FTP"});
  RootBehaviour["HTTP"].instances = 2;
  ASSERT_EQ(Manager().LoadTypes(&root->configuration, &root->systemLog, root->startErrorText), 1);
  ASSERT_EQ(Manager().CreateDefinitions(), 2);
  ASSERT_EQ(Manager().StartApplications(), 1);
  auto* http = static_cast<ROOTDEFINITION*>(Manager().FindDefinition("HTTP"));
  auto* ftp = static_cast<ROOTDEFINITION*>(Manager().FindDefinition("FTP"));
  ASSERT_NE(http->Instance(1), nullptr);

  // Work on both instances of one definition and on another definition, one wake:
  // the second instance is not skipped because the first cleared the word.
  {
    MSEMLOCK hold(Manager().definitions.Mutex());  // nothing runs until all is queued
    QueueWork(http->Instance(0), 1);
    QueueWork(http->Instance(1), 2);
    QueueWork(ftp->Instance(0), 3);
    QueueWork(http->Instance(1), 4);
  }
  EXPECT_TRUE(JournalReaches("run HTTP 1", 1));
  EXPECT_TRUE(JournalReaches("run HTTP 2", 1));
  EXPECT_TRUE(JournalReaches("run FTP 3", 1));
  EXPECT_TRUE(JournalReaches("run HTTP 4", 1));

  // Later work is run again; an instance that is not started is left alone.
  QueueWork(ftp->Instance(0), 5);
  EXPECT_TRUE(JournalReaches("run FTP 5", 1));
  Manager().StopApplications();
  EXPECT_EQ(RootJournal.Count("run HTTP 1"), 1);
}

// A runner whose service is stopped and let go of while it runs (as a test's
// service is): the monitor reads nothing of the service after the runner.
std::atomic<int> g_serviceGone{0};
SVRAPPMANAGER* g_runningManager = nullptr;

void RunnerWhoseServiceGoes(APPINSTANCE* instance) {
  APPDEFINITION* definition = instance->definition;
  instance->FinishQueued();
  {
    MSEMLOCK lock(g_runningManager->definitions.Mutex());
    for (bSPOINTER* node = g_runningManager->definitions.First(); node != EndNode(); node = node->next) {
      if (node->As<APPDEFINITION>() != definition) continue;
      g_runningManager->definitions.Remove(node);
      break;
    }
  }
  definition->StopApplication();
  if (definition->type && definition->type->definition == definition) definition->type->definition = nullptr;
  definition->Release();  // the manager's chain held the last reference
  ++g_serviceGone;
}

TEST_F(AppManager, AServiceLetGoOfWhileItsRunnerRunsIsNotReadByTheMonitorAfterwards) {
  Enable({"FTP"});
  ASSERT_EQ(Manager().LoadTypes(&root->configuration, &root->systemLog, root->startErrorText), 1);
  ASSERT_EQ(Manager().CreateDefinitions(), 1);
  ASSERT_EQ(Manager().StartApplications(), 1);
  auto* ftp = static_cast<ROOTDEFINITION*>(Manager().FindDefinition("FTP"));
  ASSERT_NE(ftp, nullptr);
  g_serviceGone = 0;
  g_runningManager = &Manager();
  ftp->Instance(0)->runner = &RunnerWhoseServiceGoes;
  QueueWork(ftp->Instance(0), 1);
  EXPECT_TRUE(JournalReaches("stop FTP", 1));
  // The monitor goes on serving: a stop waits for its thread.
  Manager().StopApplications();
  EXPECT_EQ(g_serviceGone.load(), 1);
  EXPECT_EQ(Manager().FindDefinition("FTP"), nullptr);
}

}  // namespace
