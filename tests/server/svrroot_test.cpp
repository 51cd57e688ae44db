// The server root: the start and stop on "Server-Control" driven as the main window
// drives them, the activity probe, the forced stop, the disk-full answer, the swap
// files, the system log and the midnight callback.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <chrono>
#include <cstring>
#include <thread>
#include <unistd.h>

#include "comms/dataconn.h"
#include "platform/abend.h"
#include "platform/bufferpo.h"
#include "platform/pgmthrea.h"
#include "platform/spsystem.h"
#include "platform/strutil.h"
#include "server/appstat.h"
#include "server/rootsvc.h"
#include "support/sockwait.h"

namespace {

class ServerRoot : public ROOTFIXTURE {};

TEST_F(ServerRoot, StartsAndStopsEveryEnabledServiceOnServerControl) {
  Enable({"HTTP", "TELNET", "FTP"});
  ASSERT_EQ(root->OpenSystemLog(dir.Path().c_str(), 0, 1), 1);
  StartControlThread();
  ASSERT_TRUE(WaitForMessage(CMD_READY));
  EXPECT_EQ(DataOf(CMD_READY), 0);
  EXPECT_EQ(root->serversStarted, 1);
  EXPECT_EQ(root->manager.runningDefinitions, 3);
  EXPECT_EQ(root->manager.definitions.Count(), 3);
  // The data is loaded after every start, in chain order, then the swap files open.
  EXPECT_EQ(RootJournal.Entries(),
            (std::vector<std::string>{"settings HTTP Configuration", "settings TELNET Configuration",
                                      "settings FTP Configuration", "cache0 HTTP", "proxy0 HTTP",
                                      "security0 HTTP", "cache0 TELNET", "proxy0 TELNET",
                                      "security0 TELNET", "cache0 FTP", "proxy0 FTP", "security0 FTP",
                                      "start HTTP", "start TELNET", "start FTP", "load HTTP",
                                      "load TELNET", "load FTP"}));
  EXPECT_TRUE(dir.Exists("WDRKBUFS.TMP"));
  EXPECT_TRUE(dir.Exists("WDRKBUFL.TMP"));
  EXPECT_EQ(SpBlock.control->bufferGroup.maxSize, 32768);

  // What the main window sees, in order: 3118 before the loading, 3114 and 3115 before
  // the first load, 3110 last.
  std::vector<uint32_t> codes = Codes();
  auto at = [&](uint32_t code) { return std::find(codes.begin(), codes.end(), code) - codes.begin(); };
  EXPECT_LT(at(CMD_RESTORE_VIEW), at(CMD_LOADING_CACHE));
  EXPECT_LT(at(CMD_LOADING_CACHE), at(CMD_LINE_MENUS));
  EXPECT_EQ(at(CMD_READY), long(codes.size()) - 1);
  EXPECT_EQ(CountOf(CMD_START_FAILED), 0);

  // Requests queued on the services are run by "App-Request-Monitor".
  auto* ftp = static_cast<ROOTDEFINITION*>(root->manager.FindDefinition("FTP"));
  QueueWork(ftp->Instance(0), 7);
  EXPECT_TRUE(WaitFor([] { return RootJournal.Count("run FTP 7") == 1; }));

  // The main window's stop: the event, then 3109 once everything has stopped.
  root->controlStopEvent.Post();
  ASSERT_TRUE(WaitForMessage(CMD_STOP_DONE));
  control->WaitForEnd();
  control->Release();
  control = nullptr;
  EXPECT_EQ(root->serversStarted, 0);
  EXPECT_EQ(root->manager.definitions.Count(), 0);
  EXPECT_EQ(root->manager.runningDefinitions, 0);
  EXPECT_EQ(RootJournal.Count("stop HTTP") + RootJournal.Count("stop TELNET") +
                RootJournal.Count("stop FTP"),
            3);

  // Every service wrote its start and stop into the one system log.
  root->systemLog.Flush();
  const std::string log = dir.Read("SYSTEM.TXT");
  for (const char* name : {"HTTP", "TELNET", "FTP"}) {
    EXPECT_NE(log.find(std::string("Starting application ") + name), std::string::npos) << name;
    EXPECT_NE(log.find(std::string("Stopping application ") + name), std::string::npos) << name;
  }

  // The swap files go with the root.
  NewRoot();
  EXPECT_FALSE(dir.Exists("WDRKBUFS.TMP"));
  EXPECT_FALSE(dir.Exists("WDRKBUFL.TMP"));
}

// Starts that fail end with their reason posted in 3112; none hangs.
TEST_F(ServerRoot, FailedStartsEndWithTheirReason) {
  struct CASE {
    const char* what;
    std::initializer_list<const char*> enabled;
    const char* failingSettings;
    const char* failingLoad;
    int reason;
    std::vector<std::string> loaded;
  } cases[] = {
      {"nothing enabled", {}, nullptr, nullptr, 134, {}},
      {"only services without a module", {"SOCKS", "DNS"}, nullptr, nullptr, 134, {}},
      {"settings of TELNET", {"HTTP", "TELNET", "FTP"}, "TELNET", nullptr, 100, {}},
      {"data of the second of three", {"HTTP", "TELNET", "FTP"}, nullptr, "TELNET", 135,
       {"load HTTP", "load TELNET"}},
  };
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.what);
    RootJournal.Clear();
    RootBehaviour.clear();
    received.clear();
    NewRoot();
    Enable(c.enabled);
    if (c.failingSettings) RootBehaviour[c.failingSettings].settings = 0;
    if (c.failingLoad) RootBehaviour[c.failingLoad].load = 0;

    StartControlThread();
    ASSERT_TRUE(WaitForMessage(CMD_START_FAILED));
    EXPECT_EQ(DataOf(CMD_START_FAILED), c.reason);
    EXPECT_EQ(CountOf(CMD_READY), 0);
    std::vector<std::string> loads;
    for (const std::string& e : RootJournal.Entries())
      if (e.rfind("load ", 0) == 0) loads.push_back(e);
    EXPECT_EQ(loads, c.loaded);
    if (c.reason == 100) {
      EXPECT_STREQ(root->startErrorText, "Error with application TELNET.");
    }
    if (c.reason == 135) {
      EXPECT_EQ(CountOf(CMD_LOADING_CACHE), 1);
      EXPECT_EQ(CountOf(CMD_LINE_MENUS), 1);
    }
    EXPECT_FALSE(dir.Exists("WDRKBUFS.TMP")) << "no swap files after a failed start";
    // The shell's answer to 3112 is the shutdown: the thread ends.
    StopControlThread();
    EXPECT_EQ(root->manager.definitions.Count(), 0);
  }
}

TEST_F(ServerRoot, OneServiceFailingToStartLeavesTheOthersServing) {
  Enable({"HTTP", "TELNET", "FTP"});
  RootBehaviour["TELNET"].start = 0;
  StartControlThread();
  ASSERT_TRUE(WaitForMessage(CMD_READY));
  EXPECT_EQ(CountOf(CMD_NO_ACTIVE_APPS), 1);
  EXPECT_EQ(root->manager.runningDefinitions, 2);
  auto* http = static_cast<ROOTDEFINITION*>(root->manager.FindDefinition("HTTP"));
  QueueWork(http->Instance(0), 1);
  EXPECT_TRUE(WaitFor([] { return RootJournal.Count("run HTTP 1") == 1; }));
}

TEST_F(ServerRoot, SetUpModeCreatesDefinitionsButStartsAndLoadsNothing) {
  Enable({"HTTP", "FTP"});
  root->setupMode = 1;
  StartControlThread();
  ASSERT_TRUE(WaitForMessage(CMD_READY));
  EXPECT_EQ(Codes(), (std::vector<uint32_t>{CMD_RESTORE_VIEW, CMD_READY}));
  EXPECT_EQ(root->manager.definitions.Count(), 2);
  EXPECT_EQ(root->manager.monitorThread, nullptr);
  for (const std::string& e : RootJournal.Entries()) {
    EXPECT_NE(e.rfind("start ", 0), 0u) << e;
    EXPECT_NE(e.rfind("load ", 0), 0u) << e;
  }
  StopControlThread();
  EXPECT_EQ(RootJournal.Count("stop HTTP"), 0) << "set-up mode stops no application";
}

TEST_F(ServerRoot, StopRequestedDuringStartLoadsNoFurtherData) {
  Enable({"HTTP", "TELNET"});
  root->stopRequestedDuringStart = 1;
  StartControlThread();
  ASSERT_TRUE(WaitForMessage(CMD_READY));
  EXPECT_EQ(RootJournal.Count("load HTTP"), 0);
}

// A thread that reserves a semaphore and keeps it until told to let go.
struct HOLDER {
  MSEMAPHORE* semaphore = nullptr;
  std::atomic<int> holding{0};
  std::atomic<int> letGo{0};
  std::atomic<int> passed{0};
  int32_t timeout = -1;
};

void HoldRoutine(void* argument) {
  HOLDER* h = static_cast<HOLDER*>(argument);
  h->semaphore->Reserve(-1);
  h->holding = 1;
  for (int i = 0; i < 800 && !h->letGo; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  h->semaphore->Release();
}

void WaitRoutine(void* argument) {
  HOLDER* h = static_cast<HOLDER*>(argument);
  if (h->semaphore->Reserve(h->timeout)) {
    h->passed = 1;
    h->semaphore->Release();
  }
}

PGMTHREAD* StartThread(PGMROUTINE routine, void* argument) {
  PGMTHREAD* thread = new PGMTHREAD(nullptr, nullptr, nullptr, 0);
  thread->AddRef();
  thread->Start(routine, argument);
  return thread;
}

void Join(PGMTHREAD* thread) {
  thread->WaitForEnd();
  thread->Release();
}

TEST_F(ServerRoot, ProbeAnswersNotBusyWhenTheChainIsHeldAndBusyForRealWork) {
  Enable({"HTTP", "FTP"});
  ASSERT_EQ(root->StartServers(), 0);
  APPDEFINITION* http = root->manager.FindDefinition("HTTP");

  EXPECT_EQ(root->IsBusy(1, 0), 0) << "servers active is 0";
  root->serversActive = 1;
  EXPECT_EQ(root->IsBusy(1, 0), 0);

  // A request taken from the queue is in progress until its processing ends.
  APPINSTANCE* instance = http->instances.First()->As<APPINSTANCE>();
  ASSERT_NE(instance, nullptr);
  APPREQUEST* request = new APPREQUEST(nullptr);
  request->AddRef();
  request->Dequeued(instance);
  EXPECT_EQ(root->IsBusy(0, 1), 1) << "a request in progress";

  // Another thread keeps the definitions chain: the probe gives up after 50 ms.
  HOLDER h;
  h.semaphore = &root->manager.definitions.Mutex();
  PGMTHREAD* holder = StartThread(&HoldRoutine, &h);
  ASSERT_TRUE(WaitFor([&] { return h.holding == 1; }));
  EXPECT_EQ(root->IsBusy(1, 0), 0);
  h.letGo = 1;
  Join(holder);
  EXPECT_EQ(root->IsBusy(0, 1), 1);
  // Ended, yet still held by someone: linked in the chain but no longer work.
  request->AddRef();
  request->Free(0);
  EXPECT_EQ(http->activeRequests.Count(), 1);
  EXPECT_EQ(root->IsBusy(1, 1), 0) << "an ended request still referenced";
  // Destroyed without being freed (a stop): settled all the same.
  APPREQUEST* dropped = new APPREQUEST(nullptr);
  dropped->AddRef();
  dropped->Dequeued(instance);
  EXPECT_EQ(root->IsBusy(0, 1), 1);
  dropped->Release();
  EXPECT_EQ(root->IsBusy(0, 1), 0);
  http->activeRequests.Clear(1);

  // Logins: users logged in keep it busy unless ignored; deferred logouts alone do not.
  root->manager.activeUsers = 2;
  root->manager.deferredLogouts = 1;
  EXPECT_EQ(root->IsBusy(0, 0), 1);
  EXPECT_EQ(root->IsBusy(0, 1), 0);
  root->manager.deferredLogouts = 2;
  EXPECT_EQ(root->IsBusy(0, 0), 0);
  root->manager.activeUsers = root->manager.deferredLogouts = 0;

  // Pending work counts only when asked.
  http->hasWork = 1;
  EXPECT_EQ(root->IsBusy(0, 0), 0);
  EXPECT_EQ(root->IsBusy(1, 0), 1);
  http->hasWork = 0;

  EXPECT_EQ(root->CancelAllRequests(), 4);
  root->StopServers(0);
}

TEST_F(ServerRoot, ForcedStopFreesEveryThreadWaitingOnTheChainAndTerminatesEachDefinition) {
  Enable({"HTTP", "FTP"});
  root->setupMode = 1;  // definitions without threads
  ASSERT_EQ(root->StartServers(), 0);
  SpBlock.control->messageLoop = 1;

  HOLDER h;
  h.semaphore = &root->manager.definitions.Mutex();
  PGMTHREAD* holder = StartThread(&HoldRoutine, &h);
  ASSERT_TRUE(WaitFor([&] { return h.holding == 1; }));
  HOLDER w1, w2;
  w1.semaphore = w2.semaphore = h.semaphore;
  PGMTHREAD* waiter1 = StartThread(&WaitRoutine, &w1);
  PGMTHREAD* waiter2 = StartThread(&WaitRoutine, &w2);
  ASSERT_TRUE(WaitFor([&] {
    return waiter1->WaitingFor() == h.semaphore && waiter2->WaitingFor() == h.semaphore;
  }));
  EXPECT_EQ(w1.passed + w2.passed, 0);

  root->StopServers(1);
  EXPECT_TRUE(WaitFor([&] { return w1.passed == 1 && w2.passed == 1; }));
  EXPECT_EQ(root->forcedStop, 1);
  EXPECT_EQ(root->serversStarted, 0);
  EXPECT_EQ(SpBlock.control->messageLoop, 0);
  EXPECT_EQ(root->controlStopEvent.IsPosted(), 1);
  EXPECT_EQ(RootJournal.Count("terminate HTTP"), 1);
  EXPECT_EQ(RootJournal.Count("terminate FTP"), 1);
  // Later takers pass although the holder still has it.
  EXPECT_EQ(h.semaphore->Reserve(10), 1);
  h.semaphore->Release();
  EXPECT_NE(root->manager.FindDefinition("FTP"), nullptr);

  h.letGo = 1;
  Join(holder);
  Join(waiter1);
  Join(waiter2);
  // A normal stop after the forced one finds the stop event the forced stop posted.
  root->StopServers(0);
  EXPECT_EQ(root->manager.definitions.Count(), 0);
}

// The forced stop (the window's time-out) comes while the stop on the server-control
// thread frees the definitions: it never walks a definition being freed.
TEST_F(ServerRoot, AForcedStopDuringTheStopNeverWalksFreedDefinitions) {
  Enable({"HTTP", "FTP"});
  root->setupMode = 1;  // definitions without threads
  ASSERT_EQ(root->StartServers(), 0);
  ASSERT_EQ(root->manager.definitions.Count(), 2);
  std::atomic<int> ready{0};
  auto together = [&ready] {
    ++ready;
    for (int spin = 0; ready.load() < 2 && spin < 100000000; ++spin) {
    }
  };
  std::thread stop([&] {
    together();
    root->StopServers(0);
  });
  std::thread forced([&] {
    together();
    root->StopServers(1);
  });
  stop.join();
  forced.join();
  EXPECT_EQ(root->manager.definitions.Count(), 0);
  EXPECT_EQ(root->forcedStopDone, 1);
}

// A fatal error marks the server as stopping for good and stops it by force once
// the other threads run again.
TEST_F(ServerRoot, FatalErrorStopsTheServersByForce) {
  Enable({"HTTP", "FTP"});
  root->setupMode = 1;
  ASSERT_EQ(root->StartServers(), 0);
  EXPECT_EXIT(
      {
        if (chdir(dir.Path().c_str()) != 0) std::abort();
        AddAbendStep(ABEND_THREADS_RESUMED, [](const char*, uintptr_t) {
          std::fprintf(stderr, "words %d%d%d terminated %d\n", ServerSystem->shutdownInProgress,
                       ServerSystem->forcedStop, ServerSystem->fatalError,
                       RootJournal.Count("terminate HTTP") + RootJournal.Count("terminate FTP"));
        });
        TestAbend(nullptr);
      },
      ::testing::ExitedWithCode(1), "words 111 terminated 2");
}

struct WRITER {
  std::atomic<int> answer{-1};
};

void WriterRoutine(void* argument) {
  static_cast<WRITER*>(argument)->answer = DiskFullCallback(nullptr, nullptr, nullptr, 2);
}

TEST_F(ServerRoot, OneDiskFullAnswerWakesEveryWaitingWriter) {
  WRITER a, b;
  PGMTHREAD* first = StartThread(&WriterRoutine, &a);
  PGMTHREAD* second = StartThread(&WriterRoutine, &b);
  // Read as the writers count themselves in: whole, with the product's atomic steps.
  ASSERT_TRUE(WaitFor([&] { return std::atomic_ref<int32_t>(root->diskFullWaiters).load() == 2; }));
  DrainMessages();
  EXPECT_EQ(CountOf(EVT_DISK_FULL), 1) << "reported once for both writers";
  EXPECT_EQ(root->diskFullReported, 1);
  EXPECT_EQ(a.answer + b.answer, -2) << "both wait for the answer";

  root->AnswerDiskFull();
  EXPECT_TRUE(WaitFor([&] { return a.answer == 1 && b.answer == 1; }));
  Join(first);
  Join(second);
  EXPECT_EQ(root->diskFullReported, 0);

  // A disk that fills again is reported again.
  WRITER c;
  PGMTHREAD* third = StartThread(&WriterRoutine, &c);
  ASSERT_TRUE(WaitFor([&] { return std::atomic_ref<int32_t>(root->diskFullWaiters).load() == 1; }));
  DrainMessages();
  EXPECT_EQ(CountOf(EVT_DISK_FULL), 2);
  // A forced stop ends the wait without a retry.
  root->StopServers(1);
  EXPECT_TRUE(WaitFor([&] { return c.answer == 0; }));
  Join(third);
}

TEST_F(ServerRoot, DiskFullWithNobodyToAnswerFailsTheWriteAtOnce) {
  root->mainWindow = 0;
  EXPECT_EQ(DiskFullCallback(nullptr, nullptr, nullptr, 2), 0);
  EXPECT_EQ(root->diskFullReported, 0);
}

TEST_F(ServerRoot, SystemLogKeepsItsBackupListAndStartsANewDayAtMidnight) {
  ASSERT_EQ(root->OpenSystemLog(dir.Path().c_str(), 3, 1), 1);
  ASSERT_TRUE(root->systemLog.IsOpen());
  const std::string name = root->systemLog.GetFileName(0);
  EXPECT_EQ(name.rfind(dir.Path(), 0), 0u) << name;
  root->systemLog.WriteLine("first day");
  root->systemLog.Flush();

  MidnightCallback(nullptr);
  // Sent from the window's own thread: handled at once.
  EXPECT_EQ(CountOf(CMD_NEW_DAY), 1);
  EXPECT_TRUE(root->systemLog.IsOpen());
  root->systemLog.WriteLine("second day");
  root->systemLog.Close();
  const std::string text = dir.Read(name.substr(dir.Path().size() + 1));
  EXPECT_NE(text.find("first day"), std::string::npos);
  EXPECT_NE(text.find("second day"), std::string::npos) << "the same day's file is appended to";
  EXPECT_TRUE(dir.Exists("LOG.INI"));

  // A closed log stays closed.
  received.clear();
  MidnightCallback(nullptr);
  EXPECT_FALSE(root->systemLog.IsOpen());
  EXPECT_EQ(CountOf(CMD_NEW_DAY), 1);
}

TEST_F(ServerRoot, SwapFilesOpenInTheGivenDirectoryAndFailClearly) {
  TEMPDIR other;
  EXPECT_EQ(root->OpenBufferFiles(other.Path().c_str()), 1);
  EXPECT_TRUE(other.Exists("WDRKBUFS.TMP"));
  EXPECT_TRUE(other.Exists("WDRKBUFL.TMP"));
  root->CloseBufferFiles();
  EXPECT_FALSE(other.Exists("WDRKBUFS.TMP"));
  EXPECT_FALSE(other.Exists("WDRKBUFL.TMP"));
  EXPECT_EQ(root->OpenBufferFiles((other.Path() + "/missing").c_str()), 0);
  root->CloseBufferFiles();
}

TEST_F(ServerRoot, ReconnectAlwaysAnswersThatItCannot) {
  Enable({"HTTP"});
  root->setupMode = 1;
  ASSERT_EQ(root->StartServers(), 0);
  for (const char* name : {"HTTP", "NOSUCH"}) {
    received.clear();
    ReconnectApplication(const_cast<char*>(name));
    DrainMessages();
    EXPECT_EQ(DataOf(CMD_RECONNECT_FAILED), 155) << name;
  }
  root->StopServers(0);
}

TEST_F(ServerRoot, InitialRequestsThatCannotBeSubmittedAreReportedInvalid) {
  SubmitInitialRequests(nullptr);
  DrainMessages();
  EXPECT_EQ(DataOf(CMD_DEBUG_COMMAND), 153);
}

APPCONNECTION* registered = nullptr;
APPCONNSTATUS* Register(APPCONNECTION* connection) {
  registered = connection;
  return nullptr;
}

TEST_F(ServerRoot, DataConnectionsAreRegisteredForTheStatusViewWhenOpened) {
  REGISTERCONNFN saved = RegisterConnectionStatus;
  RegisterConnectionStatus = &Register;
  APPCONNECTION* connection = new APPCONNECTION;
  connection->AddRef();
  registered = nullptr;
  for (int event : {CONN_CONNECTED, CONN_CLOSED}) DataConnectionCallback(connection, event);
  EXPECT_EQ(registered, nullptr);
  DataConnectionCallback(connection, CONN_OPENED);
  EXPECT_EQ(registered, connection);
  DataConnectionCallback(nullptr, CONN_OPENED);
  RegisterConnectionStatus = nullptr;
  DataConnectionCallback(connection, CONN_OPENED);  // no hook: nothing to do
  RegisterConnectionStatus = saved;
  connection->Release();
}

}  // namespace
