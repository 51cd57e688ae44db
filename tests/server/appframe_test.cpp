// The framework end to end: a service's requests run on a monitor thread of
// their own, as under "App-Request-Monitor", while timers run on the test's
// thread standing in for the GUI thread. Requests are queued, held, resumed,
// restarted after a delay, retried and cancelled; a client logs in on two
// connections and its last logout is deferred; the system log gets the service
// lines and the status row follows the client's requests.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <thread>

#include "comms/commlink.h"
#include "platform/logfile.h"
#include "platform/spsystem.h"
#include "server/appstat.h"
#include "server/testsvc.h"
#include "support/tempdir.h"

namespace {

using namespace std::chrono_literals;

class FrameworkTest : public SERVERFIXTURE {
 protected:
  void SetUp() override {
    SERVERFIXTURE::SetUp();
    systemLog.SetDirectory(dir.Path().c_str());
    ASSERT_EQ(systemLog.Open(1), 1);
    BindTypeLog(type, &systemLog, LOG_BRIEF);
    type->log->Enable(1);
    PlatformTraceTable()->Enable(TRC_APP, 0);
    monitor = std::thread([this] {
      // Bounded: ends when told, or after a minute at the latest.
      for (int i = 0; i < 600 && !stopMonitor; ++i) {
        if (!Manager().workEvent.Wait(100)) continue;
        Manager().workEvent.Reset();
        PumpRequests(definition);
      }
    });
  }
  void TearDown() override {
    StopMonitor();
    PlatformTraceTable()->Disable();
    systemLog.Close();
    SERVERFIXTURE::TearDown();
  }
  void StopMonitor() {
    if (!monitor.joinable()) return;
    stopMonitor = 1;
    Manager().workEvent.Post();
    monitor.join();
  }
  // Runs due timers, as the GUI thread's tick does, until the condition holds
  // (at most ten seconds).
  template <class F>
  bool WaitFor(F condition) {
    for (int i = 0; i < 10000; ++i) {
      if (condition()) return true;
      SpBlock.control->timers.RunDueTimers();
      std::this_thread::sleep_for(1ms);
    }
    return condition();
  }

  TEMPDIR dir;
  LOGFILE systemLog{"SYSTEM"};
  std::thread monitor;
  std::atomic<int> stopMonitor{0};
};

TEST_F(FrameworkTest, RequestsOfALoggedInClientRunThroughEveryPath) {
  ServerSystem->configuration.keepUserActive = 60;
  ServerSystem->configuration.logUserStatistics = 1;
  APPUSER* account = definition->AddAccount("ivan");
  APPCONNECTION* first = NewClientConnection(definition, "127.0.0.2", "ivan");
  APPCONNECTION* second = NewClientConnection(definition, "127.0.0.2", "ivan");
  APPCONNECTION* server = NewClientConnection(definition, "127.0.0.30");
  server->inbound = 0;
  COMMLINK* serverLink = new COMMLINK(LINK_OUTBOUND);
  serverLink->AddRef();
  server->SetLink(serverLink, 1);
  serverLink->errorCode = kLinkLineDown;
  ASSERT_EQ(first->Login("ivan", nullptr, nullptr), LOGIN_OK);
  ASSERT_EQ(second->Login("ivan", nullptr, nullptr), LOGIN_OK);
  EXPECT_EQ(Manager().activeUsers, 1);
  APPCONNSTATUS* row = new APPCONNSTATUS;
  row->AddRef();
  row->Attach(first);

  std::mutex parkedLock;
  std::map<std::string, APPREQUEST*> parked;
  std::map<std::string, int> attempts;
  std::atomic<int> done{0};
  uint32_t retryId = 0;
  definition->process = [&](APPREQUEST* request) {
    char command[64] = {};
    TEXTSPAN span(command, sizeof(command));
    request->message->GetCommand(&span);
    const std::string path = std::string(command).substr(4);
    std::lock_guard<std::mutex> guard(parkedLock);
    const int attempt = ++attempts[path];
    if (path == "/retry" && attempt == 1) {
      // The server's line went down: log the link, retry on a fresh connection.
      retryId = request->RequestId();
      request->SetConnection(APPREQUEST::OUTBOUND, server);
      request->resultCode = kLinkLineDown;
      type->log->LogLinkEvent(server, request->message, "Failed");
      request->Retry(kLinkLineDown);
      request->Restart(0, nullptr);
      return;
    }
    if (path == "/delay" && attempt == 1) {
      ++request->holdCount;
      request->DelayRestart(1, 1);
      return;
    }
    if ((path == "/park" || path == "/hold" || path == "/cancel") && attempt == 1) {
      if (path == "/hold") ++request->holdCount;
      parked[path] = request;
      ++done;
      return;
    }
    if (path == "/delay") {
      EXPECT_EQ(request->restartFlag, 1);
    }
    request->Completed(nullptr);
    request->Free(1);
    ++done;
  };

  for (const char* command :
       {"GET /plain", "GET /retry", "GET /delay", "GET /park", "GET /hold", "GET /cancel"})
    ASSERT_EQ(definition->SubmitRequest(NewClientRequest(command, first)), 1);
  ASSERT_TRUE(WaitFor([&] { return done == 6; })) << done;

  APPREQUEST* park;
  APPREQUEST* hold;
  {
    std::lock_guard<std::mutex> guard(parkedLock);
    park = parked["/park"];
    hold = parked["/hold"];
  }
  // Data for the held request arrives while it is held: skipped as deferred;
  // its holder's restart then runs it once.
  hold->Restart(0, nullptr);
  ASSERT_TRUE(WaitFor([&] { return hold->deferred == 1; }));
  hold->Restart(1, nullptr);
  EXPECT_EQ(definition->ResumeRequest(park->message), 1);
  ASSERT_TRUE(WaitFor([&] { return done == 8; })) << done;
  EXPECT_EQ(definition->CancelRequests(), 1);
  ASSERT_TRUE(WaitFor([&] { return definition->activeRequests.Count() == 0; }));
  StopMonitor();

  EXPECT_EQ(attempts["/retry"], 2);
  EXPECT_EQ(attempts["/delay"], 2);
  EXPECT_EQ(attempts["/hold"], 2);
  EXPECT_EQ(attempts["/park"], 2);
  EXPECT_EQ(attempts["/cancel"], 1);
  std::vector<std::string> lines = type->TestLog()->lines;
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines, (std::vector<std::string>{"GET /delay by ivan", "GET /hold by ivan",
                                             "GET /park by ivan", "GET /plain by ivan",
                                             "GET /retry by ivan"}));
  EXPECT_EQ(first->RefCount(), 1);
  EXPECT_EQ(server->RefCount(), 1);

  // The row followed the client's requests; the last logout waits for the delay.
  account->transferCounters[UC_RETURNED] = 5120;
  second->Release();
  EXPECT_EQ(Manager().activeUsers, 1);
  first->Release();
  EXPECT_EQ(row->free, 1);
  EXPECT_EQ(Manager().deferredLogouts, 1);
  EXPECT_EQ(Manager().activeUsers, 1);
  FireTimer(&account->logoutTimer);
  EXPECT_EQ(Manager().deferredLogouts, 0);
  EXPECT_EQ(Manager().activeUsers, 0);
  EXPECT_EQ(Manager().highestUsers, 1);

  systemLog.Flush();
  const std::string text = dir.Read("SYSTEM.TXT");
  char idText[16];
  std::snprintf(idText, sizeof(idText), "%x", retryId);
  EXPECT_NE(text.find(std::string("Link Failed from 127.0.0.30 (ID=") + idText + "), Code = 9989"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("USER ivan sent 0 bytes outbound, received 0 bytes, 0 bytes accepted, "
                      "5120 bytes returned, 0 bytes from cache"),
            std::string::npos)
      << text;
  // Every step of the framework left its trace event.
  ASSERT_EQ(WriteTraceLog(PlatformTraceTable(), (dir / "TRACE.LOG").c_str()), 1);
  const std::string trace = dir.Read("TRACE.LOG");
  for (const char* event : {"User Login", "User Logout Deferred", "User Logout", "Restart Request",
                            "Delay Request Restart", "Retry Request", "Free Request"})
    EXPECT_NE(trace.find(event), std::string::npos) << event;
  row->Release();
  server->Release();
}

}  // namespace
