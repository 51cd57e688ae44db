// Network lines over the dialer's simulated modem and simulated LAN adapters,
// with an injected clock; the test thread plays the main window: it receives the
// posted events and hands line state changes to the line manager.
#include "server/netiface.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "comms/dialer.h"
#include "comms/phonebk.h"
#include "comms/routes.h"
#include "comms/tcpiface.h"
#include "os/osiphlp.h"
#include "os/osroute.h"
#include "os/oswindow.h"
#include "platform/spsystem.h"
#include "platform/timevalu.h"
#include "support/configdir.h"
#include "support/simnet.h"
#include "testsvc.h"

namespace {

// Both clocks are atomics so that they can be read on another thread while the test thread moves
// them with Advance. Their start values are unrelated; what counts is the time passed between two
// readings.
std::atomic<uint32_t> g_now{1'700'000'000u};
std::atomic<int64_t> g_ms{5'000'000};
uint32_t FakeNow() { return g_now.load(); }
int64_t FakeMs() { return g_ms.load(); }
const CLOCKSOURCE kFakeClock{&FakeNow, &FakeMs};

// One message as the window procedure received it. For EVT_STATUS_TEXT the data was a heap string
// that has been deleted since, so that pointer must not be followed; the string itself is kept in
// texts.
struct POSTED {
  uint32_t message;
  WPARAM code;
  LPARAM data;
};

// A state change on its way to HandleLineState. The state is copied when it is reported, so the
// handler sees the state of that moment even if the link has moved on. The link is a bare pointer
// without a reference of its own.
struct STATECHANGE {
  LINKINTERFACE* link;
  int32_t state;
};

// Guards g_changes, which the status callback fills and Pump empties.
std::mutex g_changesLock;
std::deque<STATECHANGE> g_changes;

// The shell's line status callback: LAN lines are connected and disconnected at
// once, every other state goes to the main window (here: a queue the test drains).
void ShellLineStatus(LINKINTERFACE* link, const char*) {
  link->changeMark = 0;
  // The test of connecting keeps a link that is already on its way up from being connected a
  // second time. A configured link without a line number is not connected here and falls through
  // to the queue.
  if (link->stateCode == LINE_CONFIGURED && !link->dialControl && !link->dialUp && !link->connecting &&
      link->lineNumber) {
    link->Connect(1);
    return;
  }
  // A LAN line has no call to hang up, so the disconnect is carried out inside the callback. The
  // early return keeps the change out of the queue, and HandleLineState is not given it by Pump.
  if (link->stateCode == LINE_DISCONNECTING && !link->dialControl && !link->dialUp) {
    link->Disconnect(0, 1);
    return;
  }
  std::lock_guard<std::mutex> lock(g_changesLock);
  g_changes.push_back({link, link->stateCode});
}

// Builds one phonebook section. The extra text lands at its end, so its keys belong to this
// section, and it has to finish with a newline if another section is appended, as in Modem("ONE",
// ...) + Modem("TWO").
std::string Modem(const char* name, const char* extra = "") {
  return std::string("[") + name +
         "]\nBackend=simulated\nDevice Type=modem\nDevice Name=Sim Modem\nUser Name=erin\n"
         "Password=\"\"\nSimulated Delay=2\nSimulated Speed=28800\nSimulated Address=127.1.0.1\n" +
         extra;
}

std::atomic<int> g_credentialsAsked{0};
// Set to 1 by the credentials callback if a second thread got the lines mutex during the dial. The
// test resets it first, because a global would keep the result of an earlier run.
std::atomic<int> g_linesMutexFreeDuringDial{0};

int CredentialsWhileDialling(LINKINTERFACE*, char* user, char* password, char*, int32_t* save) {
  ++g_credentialsAsked;
  // Another thread must be able to take the lines mutex while the dial waits here.
  int free = 0;
  // The join below makes the probe's write to the plain int visible here before it is read, so
  // free needs no atomic.
  std::thread probe([&] {
    MSEMAPHORE& m = ServerSystem->lines.linesMutex;
    // The wait is bounded: if the dialling thread did hold the mutex, the probe gives up after its
    // timeout and free stays 0, which fails the test instead of hanging it in join.
    if (m.Reserve(2000)) {
      free = 1;
      m.Release();
    }
  });
  probe.join();
  g_linesMutexFreeDuringDial = free;
  std::strcpy(user, "erin");
  std::strcpy(password, "pw");
  *save = 0;
  return 1;
}

// Fixture that joins the fake clock, the simulated adapters and a real OSWINDOW. Nothing moves by
// itself on the test's side: Pump has to run for state changes and posted events to be handled,
// and Advance with RunTimers for timers to fire.
class Lines : public SERVERFIXTURE {
 protected:
  void SetUp() override {
    // The base fixture comes first because the lines below already use SpBlock and ServerSystem.
    SERVERFIXTURE::SetUp();
    previousClock = SetClockSource(&kFakeClock);
    savedMessage = SpBlock.control->privateMessage;
    // The same number is compared in the window procedure below and in Posted, so the three places
    // have to change together.
    SpBlock.control->privateMessage = 1124;
    window = OSWINDOW::Create([this](HWND, uint32_t message, WPARAM code, LPARAM data) -> LRESULT {
      posted.push_back({message, code, data});
      if (message == 1124 && code == EVT_STATUS_TEXT) {
        // The sender hands over a new[] string with the event, and the receiver must delete it.
        // The text is copied into texts before that.
        char* text = reinterpret_cast<char*>(data);
        texts.push_back(text);
        delete[] text;
      }
      // Stands in for the main window's answer to a redial event, whose data is the line number.
      // With autoRedial at 0 the event is merely recorded, so a test can count redials without
      // another dial starting.
      if (message == 1124 && code == EVT_REDIAL && autoRedial) Net().ConnectLine(int(data), 1, 0);
      return 0;
    });
    ServerSystem->mainWindow = reinterpret_cast<uintptr_t>(window);
    net.SetInterfaces({SimInterface("lo", 1, OSIF_LOOPBACK, "127.0.0.1", true),
                       SimInterface("eth0", 2, OSIF_ETHERNET, "127.5.0.2", true),
                       SimInterface("eth1", 3, OSIF_ETHERNET, "127.6.0.2", false),
                       SimInterface("ppp0", 7, OSIF_PPP, "127.1.0.1", true)});
    OsSetNetBackend(&net);
    OsRegisterRemoteAccessLibraries();
    OsRegisterIpHelperLibrary();
    InstallPhonebook(config.dir.Path().c_str());
    ProbeRemoteAccess();
    SetLineStatusCallback(&ShellLineStatus);
  }

  void TearDown() override {
    // Lines are stopped and the workers waited for while the callbacks, the window and the
    // simulated network are still in place, since a worker that is finishing may still report a
    // state or post an event.
    Net().Stop(1);
    Net().WaitForWorkers(10000);
    // A condition that is never true makes Pump use up its rounds: 20 of them, about 100 ms, to
    // handle what the stop has left behind.
    Pump([] { return false; }, 20);
    SetLineStatusCallback(nullptr);
    DialCredentialsCallback = nullptr;
    for (APPREQUEST* r : requests) {
      // The queue is emptied before the first Release, so that no request loses the fixture's
      // reference while it is still queued. For the later requests the loop finds nothing.
      while (instance->NextRequest()) {
      }
      r->Release();
    }
    OsRasShutdown();
    FreeLinkInterfaces();
    ReleaseRemoteAccess();
    OsRasSetPhonebook(nullptr);
    OsSetNetBackend(nullptr);
    DialsInProgress = 0;
    {
      // The queue is global and outlives the fixture. A change left in it names a link of this
      // test, whose interfaces were freed above, and the next test's Pump would hand it to
      // HandleLineState.
      std::lock_guard<std::mutex> lock(g_changesLock);
      g_changes.clear();
    }
    // The handle is withdrawn before the window is destroyed, so nothing is posted to a window
    // that is gone.
    ServerSystem->mainWindow = 0;
    OSWINDOW::Destroy(window);
    SpBlock.control->privateMessage = savedMessage;
    SetClockSource(previousClock);
    SERVERFIXTURE::TearDown();
  }

  NETWORKINTERFACE& Net() { return ServerSystem->lines; }
  LINEINTERFACE* L(int n) { return Net().Line(n); }

  // Lines named in the phonebook, each made a configured line in order.
  void MakeLines(const std::string& phonebook, const std::vector<std::string>& names) {
    config.dir.Write(kPhonebookFile, phonebook);
    std::string list;
    for (const std::string& n : names) list += "\"" + n + "\" ";
    CreateLines(list.c_str());
    for (size_t i = 0; i < names.size(); ++i)
      std::snprintf(L(int(i) + 1)->phonebookEntry, sizeof L(1)->phonebookEntry, "%s", names[i].c_str());
  }

  // The extra reference keeps the request alive after the server is done with it, so that a test
  // can still read connectFailed. TearDown gives it back. Requests expected to be destroyed within
  // a test are therefore made by hand instead.
  APPREQUEST* Request() {
    APPREQUEST* r = new APPREQUEST(instance);
    r->AddRef();
    requests.push_back(r);
    return r;
  }

  // Plays the main window until done (or a bounded number of 5 ms rounds).
  bool Pump(const std::function<bool()>& done, int rounds = 2000) {
    // The condition is tested after a round's work, so one round runs even if it already holds.
    // The default of 2000 rounds with 5 ms sleeps gives up after at least 10 seconds. Some tests
    // poll RefreshLines inside the condition, which therefore runs once per round.
    for (int i = 0; i < rounds; ++i) {
      std::deque<STATECHANGE> changes;
      {
        std::lock_guard<std::mutex> lock(g_changesLock);
        // The changes are swapped out under the lock and handled without it. HandleLineState can
        // lead back into ShellLineStatus, which takes the same non-recursive mutex and would
        // deadlock.
        changes.swap(g_changes);
      }
      for (const STATECHANGE& c : changes) Net().HandleLineState(c.link, c.state);
      window->DispatchPending();
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // One last look after the final sleep, for a condition that came true during it.
    return done();
  }

  // Counts since the start of the test, not since the last call; a test that loops over cases has
  // to clear posted itself.
  int Posted(uint32_t code, LPARAM data) {
    int count = 0;
    for (const POSTED& p : posted)
      if (p.message == 1124 && p.code == code && p.data == data) ++count;
    return count;
  }
  int Commands(uint32_t command) {
    int count = 0;
    for (const POSTED& p : posted)
      if (p.message == WM_COMMAND && p.code == command) ++count;
    return count;
  }
  int Queued() { return int(instance->queue.Count()); }
  // Moves both clocks by the same span, 10 seconds being 10 on one and 10000 on the other. No
  // timer fires here; RunTimers has to follow.
  void Advance(int seconds) {
    g_now += uint32_t(seconds);
    g_ms += int64_t(seconds) * 1000;
  }
  void RunTimers() { SpBlock.control->timers.RunDueTimers(); }

  CONFIGDIR config;
  OSSIMNET net;
  HWND window = nullptr;
  std::vector<POSTED> posted;
  std::vector<std::string> texts;
  // Holds one reference to each entry, released in TearDown.
  std::vector<APPREQUEST*> requests;
  int autoRedial = 0;
  uint32_t savedMessage = 0;
  const CLOCKSOURCE* previousClock = nullptr;
};

}  // namespace

TEST_F(Lines, ARequestDialsOnDemandWaitsAndRunsWhenTheLineConnects) {
  MakeLines(Modem("ISP"), {"ISP"});
  L(1)->options[LO_CONNECT_UPON_REQUEST] = 1;
  ASSERT_EQ(Net().Start(), 1);
  EXPECT_EQ(Net().CountUsableLines(), 1);

  APPREQUEST* request = Request();
  ASSERT_EQ(Net().WantLine(request, 0, 0), 1);
  // No Pump has run yet, so the dial cannot have been completed through the main window and the
  // request must still be on the waiting chain.
  EXPECT_EQ(Queued(), 0);  // waits for the line
  ASSERT_TRUE(Pump([&] { return L(1)->connected == 1; }));
  EXPECT_EQ(Queued(), 1);
  EXPECT_EQ(request->connectFailed, 0);
  EXPECT_EQ(Net().activeLines, 1);
  EXPECT_EQ(Net().linesDialing, 0);
  EXPECT_EQ(L(1)->connectedHere, 1);
  EXPECT_EQ(Posted(EVT_SPEED_WARNING, 1), 0);

  // A second request finds the line up and is restarted at once.
  APPREQUEST* second = Request();
  EXPECT_EQ(Net().WantLine(second, 0, 1), 1);
  // Nothing takes requests off the queue in this test, so the first is still there and the count
  // rises from 1 to 2.
  EXPECT_EQ(Queued(), 2);

  // Hanging up by hand: the line goes down and stays down.
  ASSERT_EQ(Net().ConnectLine(1, 0, 0), 1);
  ASSERT_TRUE(Pump([&] { return L(1)->active == 0 && L(1)->connected == 0; }));
  EXPECT_EQ(Net().activeLines, 0);
  // Neither a timer nor a posted event may be left, as either would bring back a line the user has
  // closed.
  EXPECT_EQ(L(1)->redialTimer.IsQueued(), 0);
  EXPECT_EQ(Posted(EVT_REDIAL, 1), 0);
}

// A request answered while it waits (cancelled, its client gone) leaves the chain
// then and goes at once; the line that comes later runs only the one still waiting.
TEST_F(Lines, ARequestAnsweredWhileItWaitsLeavesTheWaitingChain) {
  MakeLines(Modem("ISP"), {"ISP"});
  L(1)->options[LO_CONNECT_UPON_REQUEST] = 1;
  ASSERT_EQ(Net().Start(), 1);
  APPREQUEST* kept = Request();
  // Taken just before the counted request is made, so a return to this value later proves that the
  // request was destroyed and not merely unlinked.
  const int live = COUNTEDREQUEST::live;
  APPREQUEST* gone = new COUNTEDREQUEST(instance);
  gone->AddRef();
  ASSERT_EQ(Net().WantLine(gone, 0, 0), 1);
  ASSERT_EQ(Net().WantLine(kept, 0, 0), 1);
  EXPECT_EQ(Net().waitingRequests.Count(), 2);
  // This drops the last reference, so gone must not be touched afterwards. It is not in the
  // requests list either, or TearDown would release it again.
  gone->Free(1);
  EXPECT_EQ(Net().waitingRequests.Count(), 1);
  EXPECT_EQ(COUNTEDREQUEST::live, live);
  // The line comes up: only the request still there is restarted.
  ASSERT_TRUE(Pump([&] { return L(1)->connected == 1 && Queued() == 1; }));
  EXPECT_EQ(Net().waitingRequests.Count(), 0);
  EXPECT_EQ(instance->queue.First()->As<APPREQUEST>(), kept);
}

// Answers another request the moment it is restarted itself: what a worker thread
// answering that one does while the line's waiting requests are being restarted.
class ANSWERINGREQUEST : public APPREQUEST {
 public:
  using APPREQUEST::APPREQUEST;
  int Restart(int lock, DATAOBJECT* object) override {
    // The pointer is cleared before Free is called, so the other request is answered once even if
    // Restart runs again. A null answers also tells the test that Restart did run.
    if (APPREQUEST* other = std::exchange(answers, nullptr)) other->Free(1);
    return APPREQUEST::Restart(lock, object);
  }
  APPREQUEST* answers = nullptr;
};

// The waiting requests are taken off the chain together and restarted one by one; a
// request answered in between is never queued again (it would reach a worker freed).
TEST_F(Lines, ARequestAnsweredWhileTheWaitingOnesRestartIsNotQueuedAgain) {
  struct CASE {
    const char* name;
    const char* modem;
    int failed;
  } cases[] = {{"the dial fails", "Simulated Result=busy\n", 1}, {"the line comes", "", 0}};
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.name);
    // Compares addresses: true for every case but the first, which has nothing to clear away. The
    // Pump of the case before waited for zero workers, so no dial still uses the links freed here.
    if (&c != cases) {
      // The case before left no line up: its lines go before the next are made.
      Net().Stop(1);
      OsRasShutdown();
      FreeLinkInterfaces();
    }
    MakeLines(Modem("ISP", c.modem), {"ISP"});
    L(1)->options[LO_CONNECT_UPON_REQUEST] = 1;
    ASSERT_EQ(Net().Start(), 1);
    auto* first = new ANSWERINGREQUEST(instance);
    first->AddRef();
    requests.push_back(first);
    const int live = COUNTEDREQUEST::live;
    APPREQUEST* second = new COUNTEDREQUEST(instance);
    second->AddRef();
    // The order of the two WantLine calls below matters to the scenario: first is restarted while
    // second has already left the chain with it but has not been restarted yet. Freeing second at
    // that point must leave the queue with one entry, first.
    first->answers = second;
    ASSERT_EQ(Net().WantLine(first, 0, 0), 1);
    ASSERT_EQ(Net().WantLine(second, 0, 0), 1);
    // Waiting for the queue alone would be too early: the dial and its worker must have ended too,
    // so that a wrongly queued second request would have had time to show up.
    ASSERT_TRUE(Pump([&] { return Queued() > 0 && Net().linesDialing == 0 && Net().workers.load() == 0; }));
    EXPECT_EQ(first->answers, nullptr);
    EXPECT_EQ(COUNTEDREQUEST::live, live);
    EXPECT_EQ(Net().waitingRequests.Count(), 0);
    ASSERT_EQ(Queued(), 1);
    EXPECT_EQ(instance->queue.First()->As<APPREQUEST>(), first);
    EXPECT_EQ(first->connectFailed, c.failed);
    // Empties the queue for the next case, which expects exactly one entry. The fixture's
    // reference keeps first alive.
    while (instance->NextRequest()) {
    }
  }
}

TEST_F(Lines, ALineDialledAtLaunchSubmitsTheInitialRequestsAndWarnsOfASlowConnection) {
  MakeLines(Modem("ISP"), {"ISP"});
  L(1)->options[LO_CONNECT_WHEN_LAUNCHED] = 1;
  SVRCFG& c = ServerSystem->configuration;
  c.connectSpeedCheck = 1;
  std::strcpy(c.connectSpeedEntry, "MODEM");
  c.connectSpeeds[0] = 14400;
  // The simulated modem runs at 28800, equal to this entry, and the warning is still expected; a
  // speed need not lie below both values to be called slow.
  c.connectSpeeds[1] = 28800;
  Net().Start();
  EXPECT_EQ(Net().initialRequestsPending, 1);
  // The initial requests come as a WM_COMMAND through the window, so being connected is not enough
  // to end the wait.
  ASSERT_TRUE(Pump([&] { return L(1)->connected == 1 && Commands(CMD_INITIAL_REQUESTS) == 1; }));
  EXPECT_EQ(Net().initialRequestsPending, 0);
  EXPECT_EQ(Posted(EVT_SPEED_WARNING, 1), 1);
}

TEST_F(Lines, ABackupLineIsDialledWhenTheFirstFailsAndTheRequestsRunOverIt) {
  MakeLines(Modem("ONE", "Simulated Result=busy\n") + Modem("TWO"), {"ONE", "TWO"});
  L(1)->options[LO_CONNECT_UPON_REQUEST] = 1;
  L(2)->options[LO_CONNECT_IF_DROPS] = 1;
  Net().Start();
  APPREQUEST* request = Request();
  ASSERT_EQ(Net().WantLine(request, 0, 0), 1);
  ASSERT_TRUE(Pump([&] { return L(2)->connected == 1 && Queued() == 1; }));
  EXPECT_EQ(request->connectFailed, 0);
  EXPECT_EQ(L(1)->active, 0);
}

TEST_F(Lines, RequestsWaitThroughARedialTimerAndRunWhenTheLineIsBack) {
  MakeLines(Modem("ISP", "Simulated Drop After=40\n"), {"ISP"});
  L(1)->options[LO_REDIAL] = 1;
  ServerSystem->configuration.defaultRedialDelay = 30;
  autoRedial = 1;
  Net().Start();
  ASSERT_EQ(Net().ConnectLine(1, 1, 0), 1);
  ASSERT_TRUE(Pump([&] { return L(1)->connected == 1; }));
  // The drop is noticed by RefreshLines, so the condition calls it in each round until the redial
  // timer has been set up.
  ASSERT_TRUE(Pump([&] {
    Net().RefreshLines(0, 1);
    return Net().pendingRedials == 1;
  }));
  // Without "Connect Upon Request" only an urgent request waits for the redial.
  EXPECT_EQ(Net().WantLine(Request(), 0, 0), 0);
  APPREQUEST* urgent = Request();
  EXPECT_EQ(Net().WantLine(urgent, 1, 0), 1);
  // A late "closed" report of the dropped line keeps the redial.
  Net().LineDropped(GetLinkInterface(1), 1, LINE_DISCONNECTED);
  EXPECT_EQ(Net().pendingRedials, 1);
  EXPECT_EQ(Net().waitingRequests.Count(), 1);
  // Exactly the default redial delay. The timer then posts EVT_REDIAL, the window procedure dials
  // because autoRedial is set, and the urgent request is queued once the line is up.
  Advance(30);
  RunTimers();
  ASSERT_TRUE(Pump([&] { return L(1)->connected == 1 && Queued() == 1; }));
  EXPECT_EQ(urgent->connectFailed, 0);
  EXPECT_EQ(Net().waitingRequests.Count(), 0);
}

TEST_F(Lines, WithoutConnectUponRequestNothingIsDialledOrQueued) {
  MakeLines(Modem("ISP"), {"ISP"});
  Net().Start();
  APPREQUEST* request = Request();
  EXPECT_EQ(Net().WantLine(request, 0, 0), 0);
  EXPECT_EQ(Net().waitingRequests.Count(), 0);
  EXPECT_EQ(Net().linesDialing, 0);
  EXPECT_EQ(L(1)->dialing, 0);
  // Before the start no line is dialled either, and the reason goes to the status line.
  Net().Stop(1);
  EXPECT_EQ(Net().ConnectLine(1, 1, 0), 0);
  // Two rounds are enough to dispatch the status text, which is posted and not written directly.
  Pump([] { return false; }, 2);
  ASSERT_FALSE(texts.empty());
  EXPECT_NE(texts.back().find("is not ready. Try again later."), std::string::npos);
}

TEST_F(Lines, ARequestForAParallelLineGoesDownTheChainToTheFirstLineThatCanRun) {
  MakeLines(Modem("ONE") + Modem("TWO") + Modem("THREE"), {"ONE", "TWO", "THREE"});
  L(1)->options[LO_CONNECT_UPON_REQUEST] = 1;
  L(2)->options[LO_CONNECT_IN_PARALLEL] = 1;
  L(3)->options[LO_CONNECT_IN_PARALLEL] = 1;
  Net().Start();
  L(1)->connected = 1;  // line 1 is up; line 2 runs beside it, line 3 beside line 2
  EXPECT_EQ(Net().WantLine(nullptr, 0, 3), 1);
  EXPECT_EQ(L(2)->dialing, 1);
  EXPECT_EQ(L(3)->dialing, 0);
  ASSERT_TRUE(Pump([&] { return L(2)->connected == 1; }));
  // Takes back the pretended connection, so that the stop in TearDown does not meet a connected
  // line that was never dialled.
  L(1)->connected = 0;
}

TEST_F(Lines, AFailedDialFailsTheWaitingRequestsAndNoLineStaysDialling) {
  // Each failure ends the dial; 1157 included, so requests never wait for ever.
  const char* results[] = {"busy", "no answer", "error 1157", "error 777"};
  for (const char* result : results) {
    SCOPED_TRACE(result);
    // The temporary string behind c_str() lives until the end of this statement, and Modem copies
    // it into its result before that.
    MakeLines(Modem("ISP", (std::string("Simulated Result=") + result + "\n").c_str()), {"ISP"});
    L(1)->options[LO_CONNECT_UPON_REQUEST] = 1;
    Net().Start();
    APPREQUEST* request = Request();
    ASSERT_EQ(Net().WantLine(request, 0, 0), 1);
    // A failed request is queued like a successful one, so that it can answer its client;
    // connectFailed is what tells the two apart.
    ASSERT_TRUE(Pump([&] { return Queued() == 1; }));
    EXPECT_EQ(request->connectFailed, 1);
    // The request can be queued before the dialling worker has ended. The links are freed at the
    // end of the round, so the worker has to be gone by then.
    ASSERT_TRUE(Pump([&] { return Net().linesDialing == 0 && Net().workers.load() == 0; }));
    EXPECT_EQ(L(1)->dialing, 0);
    EXPECT_EQ(L(1)->active, 0);
    EXPECT_EQ(Net().activeLines, 0);
    while (instance->NextRequest()) {
    }
    Net().Stop(1);
    OsRasShutdown();
    FreeLinkInterfaces();
  }
}

TEST_F(Lines, RepeatDialingRedialsUntilTheCountThenGivesUp) {
  MakeLines(Modem("ISP", "Simulated Result=busy\n"), {"ISP"});
  L(1)->options[LO_REPEAT_DIALING] = 1;
  // The count covers dials, the first included: 3 allows the first dial and two redials.
  L(1)->options[LO_REPEAT_DIALING_COUNT] = 3;
  autoRedial = 1;
  Net().Start();
  ASSERT_EQ(Net().ConnectLine(1, 1, 0), 1);
  // Two redials follow the first failure and the second; the third ends it.
  ASSERT_TRUE(Pump([&] { return Posted(EVT_REDIAL, 1) == 2 && Net().linesDialing == 0 &&
                                Net().workers.load() == 0 && L(1)->redialPending == 0; }));
  // About 200 ms more, in which a third redial would show itself.
  Pump([] { return false; }, 40);
  EXPECT_EQ(Posted(EVT_REDIAL, 1), 2);
  EXPECT_EQ(L(1)->dialAttempts, 0);
  EXPECT_EQ(L(1)->active, 0);
}

TEST_F(Lines, ADroppedLineRedialsAtOnceOrAfterTheDefaultDelay) {
  for (int delay : {0, 10}) {
    SCOPED_TRACE(delay);
    MakeLines(Modem("ISP", "Simulated Drop After=40\n"), {"ISP"});
    L(1)->options[LO_REDIAL] = 1;
    ServerSystem->configuration.defaultRedialDelay = delay;
    // Posted counts from the start of the test, so the events of the first delay would otherwise
    // spoil the counts for the second.
    posted.clear();
    Net().Start();
    ASSERT_EQ(Net().ConnectLine(1, 1, 0), 1);
    ASSERT_TRUE(Pump([&] { return L(1)->connected == 1; }));
    // The poll of the refresh event sees the drop.
    ASSERT_TRUE(Pump([&] {
      Net().RefreshLines(0, 1);
      return L(1)->redialPending == 1;
    }));
    EXPECT_EQ(L(1)->connected, 0);
    if (delay == 0) {
      EXPECT_EQ(Posted(EVT_REDIAL, 1), 1);
    } else {
      EXPECT_EQ(Posted(EVT_REDIAL, 1), 0);
      EXPECT_EQ(Net().pendingRedials, 1);
      // Checks both sides of the limit: at 9 of the 10 seconds nothing may be posted, and one
      // second later the timer is due.
      Advance(9);
      RunTimers();
      Pump([] { return false; }, 2);
      EXPECT_EQ(Posted(EVT_REDIAL, 1), 0);
      Advance(1);
      RunTimers();
      ASSERT_TRUE(Pump([&] { return Posted(EVT_REDIAL, 1) == 1; }));
      EXPECT_EQ(Net().pendingRedials, 0);
    }
    Net().Stop(1);
    Net().WaitForWorkers(5000);
    Pump([] { return false; }, 20);
    OsRasShutdown();
    FreeLinkInterfaces();
    // autoRedial is off, so no dial followed the event and the flag is still set. The line object
    // stays in use after the links are freed, so the next case would take the old flag for its own
    // drop.
    L(1)->redialPending = 0;
  }
}

TEST_F(Lines, AFailedCallIsTriedAgainAfterTheRepeatFrequency) {
  MakeLines(Modem("ISP", "Simulated Result=no answer\n"), {"ISP"});
  L(1)->options[LO_REPEAT_FAILED_CALL] = 1;
  L(1)->options[LO_REPEAT_FAILED_FREQUENCY] = 45;
  Net().Start();
  ASSERT_EQ(Net().ConnectLine(1, 1, 0), 1);
  ASSERT_TRUE(Pump([&] { return L(1)->redialTimer.IsQueued() && Net().workers.load() == 0; }));
  EXPECT_EQ(Posted(EVT_REDIAL, 1), 0);
  // One second short of the 45 set above, then the last second: the redial must be tied to the
  // frequency of this option.
  Advance(44);
  RunTimers();
  EXPECT_EQ(Posted(EVT_REDIAL, 1), 0);
  Advance(1);
  RunTimers();
  ASSERT_TRUE(Pump([&] { return Posted(EVT_REDIAL, 1) == 1; }));
}

TEST_F(Lines, ALanLineConnectsOnlyWhileItsAdapterIsUp) {
  // An empty phonebook suffices, since a LAN line takes its adapter from the name in brackets and
  // not from a section.
  MakeLines("", {"Network Connection (via eth0)", "Network Connection (via eth1)"});
  Net().Start();
  ASSERT_NE(GetLinkInterface(1), nullptr);
  EXPECT_EQ(GetLinkInterface(1)->dialUp, 0);

  ASSERT_EQ(Net().ConnectLine(1, 1, 0), 1);
  ASSERT_TRUE(Pump([&] { return L(1)->connected == 1; }));

  // eth1 is down: the line is never shown connected, stays down and is tried
  // again after 90 seconds.
  Net().ConnectLine(2, 1, 0);
  ASSERT_TRUE(Pump([&] { return Net().workers.load() == 0 && L(2)->dialing == 0; }));
  Pump([] { return false; }, 20);
  EXPECT_EQ(L(2)->connected, 0);
  EXPECT_EQ(L(2)->active, 0);
  EXPECT_NE(GetLinkInterface(2)->stateCode, LINE_CONNECTED);
  EXPECT_EQ(GetLinkInterface(2)->up, 0);
  ASSERT_TRUE(L(2)->redialTimer.IsQueued());
  Advance(90);
  RunTimers();
  ASSERT_TRUE(Pump([&] { return Posted(EVT_REDIAL, 2) == 1; }));
  // An automatic dial never brings a LAN line up.
  EXPECT_EQ(Net().ConnectLine(2, 1, 1), 0);
}

TEST_F(Lines, TheInterfaceSelectionNamesTheLinesHandedToTheDialer) {
  const char* entries[] = {"A", "B", "none", "C"};
  for (int n = 1; n <= 4; ++n)
    std::snprintf(L(n)->phonebookEntry, sizeof L(n)->phonebookEntry, "%s", entries[n - 1]);
  const std::string longWord(70, 'D');
  // One setting with the kind and text expected for it. Leading blanks and commas are passed over,
  // and case does not matter. DYNAMIC may be shortened to two letters and drops what follows it,
  // while ALL hands on the rest of the setting unchanged.
  struct CASE {
    const char* setting;
    int kind;
    const char* text;
  } cases[] = {
      {"", kInterfacesDefault, ""},
      {"bogus A B", kInterfacesDefault, ""},
      {"DEFAULT", kInterfacesDefault, ""},
      {"de", kInterfacesDefault, ""},
      {"DYNAMIC", kInterfacesDynamic, "\"A\",\"B\""},
      {"dyn", kInterfacesDynamic, "\"A\",\"B\""},
      {" , Dy, ignored", kInterfacesDynamic, "\"A\",\"B\""},
      {"d", kInterfacesDefault, ""},  // one letter picks nothing
      {"ALL \"X\", Y", kInterfacesAll, "\"X\", Y"},
      {"al X", kInterfacesDefault, ""},  // ALL is never shortened
      {"ALLX", kInterfacesDefault, ""},
      {longWord.c_str(), kInterfacesDefault, ""},
  };
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.setting);
    // Filled beforehand to prove that the text is cleared for the default kind as well.
    std::string text = "left over";
    EXPECT_EQ(Net().SelectionText(c.setting, &text), c.kind);
    EXPECT_EQ(text, c.text);
  }
  // The text never passes 256 characters: the lines that do not fit are left out.
  for (int n = 1; n <= kUsedLines; ++n)
    std::snprintf(L(n)->phonebookEntry, sizeof L(n)->phonebookEntry, "%s", std::string(60, char('a' + n)).c_str());
  std::string text;
  EXPECT_EQ(Net().SelectionText("DYNAMIC", &text), kInterfacesDynamic);
  // Each name is 60 characters and 62 with its quotes. Four names and three commas make 251; a
  // fifth with its comma would make 314 and pass 256.
  EXPECT_EQ(text.size(), 4 * 62 + 3u);
}

// The first start makes the lines of the line sections through the dialer; a
// LAN line comes up by itself, a phonebook line waits to be dialled.
TEST_F(Lines, TheFirstStartMakesTheConfiguredLines) {
  // MakeLines is not used here, because it would create the links before Start has had the chance
  // to.
  config.dir.Write(kPhonebookFile, Modem("ISP"));
  std::snprintf(L(1)->phonebookEntry, sizeof L(1)->phonebookEntry, "Network Connection (via eth0)");
  std::snprintf(L(2)->phonebookEntry, sizeof L(2)->phonebookEntry, "ISP");
  // DYNAMIC takes the names from the lines' phonebook entries, so the two set above become links 1
  // and 2.
  std::snprintf(ServerSystem->configuration.outboundInterfaces,
                sizeof ServerSystem->configuration.outboundInterfaces, "DYNAMIC");
  ASSERT_EQ(GetLinkInterface(1), nullptr);
  ASSERT_EQ(Net().Start(), 1);
  ASSERT_NE(GetLinkInterface(1), nullptr);
  ASSERT_NE(GetLinkInterface(2), nullptr);
  EXPECT_STREQ(GetLinkInterface(1)->name, "Network Connection (via eth0)");
  EXPECT_EQ(GetLinkInterface(1)->dialUp, 0);
  EXPECT_STREQ(GetLinkInterface(2)->name, "ISP");
  EXPECT_EQ(GetLinkInterface(2)->dialUp, 1);
  EXPECT_EQ(GetLinkInterface(2)->up, 0);
  // A line counts as usable without being up: the phonebook line has not been dialled yet.
  EXPECT_EQ(Net().CountUsableLines(), 2);
  // Once per run: a second start leaves the list alone.
  EXPECT_EQ(Net().SelectInterfaces(), 0);
}

// "Active Request Count": the next line is dialled once that many data connections
// run on enabled lines, not before.
TEST_F(Lines, ALineIsAddedWhenTheActiveRequestCountIsReached) {
  MakeLines(Modem("ONE") + Modem("TWO"), {"ONE", "TWO"});
  L(2)->options[LO_CONNECT_IF_COUNT_EXCEEDED] = 1;
  L(2)->options[LO_ACTIVE_REQUEST_COUNT] = 3;
  Net().Start();
  ASSERT_EQ(Net().ConnectLine(1, 1, 0), 1);
  ASSERT_TRUE(Pump([&] { return L(1)->connected == 1 && Net().workers.load() == 0; }));
  // The counter is global. It is put back right after the last CheckRequestLines and before the
  // ASSERT, which would leave the function on failure and let the changed value reach other tests.
  const int32_t saved = LinksOnEnabledLines.load();
  for (int32_t links : {0, 2}) {
    LinksOnEnabledLines = links;
    Net().CheckRequestLines();
    EXPECT_EQ(L(2)->active, 0) << links;
    EXPECT_EQ(L(2)->dialing, 0) << links;
  }
  LinksOnEnabledLines = 3;
  Net().CheckRequestLines();
  LinksOnEnabledLines = saved;
  ASSERT_TRUE(Pump([&] { return L(2)->connected == 1; }));
}

TEST_F(Lines, DiallingNeverHoldsTheLinesMutexWhileItWaits) {
  // No saved password: the dial asks for credentials on the dialling thread.
  MakeLines("[ISP]\nBackend=simulated\nDevice Type=modem\nUser Name=erin\nSimulated Delay=2\n"
            "Simulated Address=127.1.0.1\n",
            {"ISP"});
  DialCredentialsCallback = &CredentialsWhileDialling;
  g_credentialsAsked = 0;
  g_linesMutexFreeDuringDial = 0;
  Net().Start();
  ASSERT_EQ(Net().ConnectLine(1, 1, 0), 1);
  ASSERT_TRUE(Pump([&] { return L(1)->connected == 1; }));
  // The number of times the dialer asks is left open; asking at least once shows that the mutex
  // probe really ran.
  EXPECT_GE(g_credentialsAsked.load(), 1);
  EXPECT_EQ(g_linesMutexFreeDuringDial.load(), 1);
}

TEST_F(Lines, SamplingFillsTheStatisticsFileAndTheSpareCredit) {
  MakeLines(Modem("ISP"), {"ISP"});
  // Divisor for the spare credit. The line carries 2880 bytes a second, a tenth of its speed of
  // 28800. Receiving 1000 and sending 200 leaves 1680, and 1680 / 1400 is cut down to 1.
  ServerSystem->configuration.lineUtilizationFactor = 1400;
  Net().Start();
  ASSERT_EQ(Net().ConnectLine(1, 1, 0), 1);
  ASSERT_TRUE(Pump([&] { return L(1)->connected == 1; }));
  std::string csv = config.dir.Path() + "/LINES.CSV";
  ASSERT_EQ(Net().OpenStatisticsFile(csv.c_str(), 0), 1);
  LINKINTERFACE* link = GetLinkInterface(1);
  NETWORKINTERFACE::SampleLines(&Net());  // the first sample starts the clock
  Advance(10);
  // Ten seconds have passed since the first sample, so 10000 and 2000 bytes give rates of 1000 and
  // 200.
  link->AddTraffic(10000, 2000);
  NETWORKINTERFACE::SampleLines(&Net());
  EXPECT_EQ(L(1)->receiveRate, 1000);
  EXPECT_EQ(L(1)->sendRate, 200);
  EXPECT_EQ(link->spareCredit, 1);  // (2880 - 1200) / 1400
  EXPECT_EQ(L(1)->maximumReceiveRate, 2880);
  // A null name closes the file, so its rows are written out before the test reads them.
  ASSERT_EQ(Net().OpenStatisticsFile(nullptr, 0), 1);
  std::ifstream in(csv);
  std::string header, first, second;
  std::getline(in, header);
  std::getline(in, first);
  std::getline(in, second);
  EXPECT_EQ(header, "\"Time\",\"Line 1 Receive\",\"Line 1 Send\",\"Total Receive\",\"Total Send\"");
  // The time column is cut off before comparing. With a single line the totals repeat its own
  // rates.
  EXPECT_EQ(second.substr(second.find(',') + 1), "1000,200,1000,200");
  // Appending adds rows without a second header.
  ASSERT_EQ(Net().OpenStatisticsFile(csv.c_str(), 1), 1);
  // Taken without moving the clock, so no time has passed since the sample before; it still has to
  // add its row.
  NETWORKINTERFACE::SampleLines(&Net());
  Net().OpenStatisticsFile(nullptr, 0);
  std::ifstream again(csv);
  int headers = 0, rows = 0;
  for (std::string line; std::getline(again, line) && rows < 100; ++rows)
    if (line.rfind("\"Time\"", 0) == 0) ++headers;
  EXPECT_EQ(headers, 1);
  // Counts every line of the file: the header, the two rows of the first round and the one
  // appended.
  EXPECT_EQ(rows, 4);
  // A file that cannot be made answers 0.
  EXPECT_EQ(Net().OpenStatisticsFile((config.dir.Path() + "/no/such/dir.csv").c_str(), 0), 0);
}

TEST_F(Lines, AnIdleLineIsHungUpUnlessAParallelLineWasBusy) {
  MakeLines(Modem("ONE") + Modem("TWO"), {"ONE", "TWO"});
  L(1)->options[LO_IDLE_DISCONNECT] = 1;
  L(1)->options[LO_IDLE_MINUTES] = 5;
  L(2)->options[LO_CONNECT_IN_PARALLEL] = 1;
  Net().Start();
  ASSERT_EQ(Net().ConnectLine(1, 1, 0), 1);
  // Line 2 runs beside line 1 and is dialled when line 1 connects.
  ASSERT_TRUE(Pump([&] { return L(1)->connected == 1 && L(2)->connected == 1; }));
  NETWORKINTERFACE::SampleLines(&Net());
  Advance(240);
  GetLinkInterface(2)->AddTraffic(500, 0);  // traffic on the parallel line only
  NETWORKINTERFACE::SampleLines(&Net());
  Advance(60);
  NETWORKINTERFACE::SampleLines(&Net());
  EXPECT_EQ(L(1)->idleHangup, 0);
  EXPECT_EQ(L(1)->connected, 1);
  Advance(240);
  NETWORKINTERFACE::SampleLines(&Net());
  EXPECT_EQ(L(1)->idleHangup, 1);
  ASSERT_TRUE(Pump([&] { return L(1)->active == 0 && Net().workers.load() == 0; }));
}

TEST_F(Lines, SatellitesAreAnnouncedOnceByName) {
  EXPECT_EQ(Net().AddSatellite("PC-7"), 1);
  // Repeating a known name is still answered with 1, but adds no second entry and announces
  // nothing.
  EXPECT_EQ(Net().AddSatellite("PC-7"), 1);
  EXPECT_EQ(Net().satellites.Count(), 1);
  Net().RemoveSatellite("PC-7");
  EXPECT_EQ(Net().satellites.Count(), 0);
  Pump([] { return false; }, 2);
  EXPECT_EQ(texts, (std::vector<std::string>{"Satellite connection opened by PC-7",
                                             "Satellite connection closed by PC-7"}));
}

// Line 1 dialled for a satellite is hung up when that satellite goes; a line that
// was up already, or one another satellite asked for, stays up.
TEST_F(Lines, ALineOpenedForASatelliteIsHungUpWhenTheSatelliteGoes) {
  // One satellite scenario: whether the line was up by hand before, who asks for it, who leaves,
  // and whether that must hang the line up.
  struct CASE {
    bool upBefore;
    const char* asker;
    const char* leaver;
    bool hungUp;
  } cases[] = {
      {false, "PC-7", "PC-7", true},
      {true, "PC-7", "PC-7", false},
      {false, "PC-7", "PC-8", false},
  };
  MakeLines(Modem("ISP"), {"ISP"});
  ASSERT_EQ(Net().Start(), 1);
  for (const CASE& c : cases) {
    SCOPED_TRACE(std::string(c.asker) + (c.upBefore ? " up before" : " down before") + ", " + c.leaver + " leaves");
    Net().AddSatellite("PC-7");
    Net().AddSatellite("PC-8");
    if (c.upBefore) {
      ASSERT_EQ(Net().ConnectLine(1, 1, 0), 1);
      ASSERT_TRUE(Pump([&] { return L(1)->connected == 1 && Net().workers.load() == 0; }));
    }
    ASSERT_EQ(Net().ConnectLineForSatellite(1, c.asker), 1);
    ASSERT_TRUE(Pump([&] { return L(1)->connected == 1 && Net().workers.load() == 0; }));
    // The mark is set only if the satellite's request caused the dial. On a line that was already
    // up it stays 0, which is what keeps the line up when the satellite leaves.
    EXPECT_EQ(L(1)->openedForSatellite, c.upBefore ? 0 : 1);
    Net().RemoveSatellite(c.leaver);
    // The result is ignored on purpose. Where the line must stay up, the condition does not come
    // true and the 200 rounds, about a second, give a wrong hang-up time to appear.
    Pump([&] { return Net().workers.load() == 0 && L(1)->active == 0; }, 200);
    EXPECT_EQ(L(1)->active == 0, c.hungUp);
    // Ready for the next case: both satellites gone, the line down.
    Net().RemoveSatellite("PC-7");
    Net().RemoveSatellite("PC-8");
    // The line may already be going down here: in the third case the removal of PC-7, which asked
    // for it, happens just above. A line still active is closed by hand.
    if (L(1)->active) { ASSERT_EQ(Net().ConnectLine(1, 0, 0), 1); }
    ASSERT_TRUE(Pump([&] { return L(1)->active == 0 && L(1)->connected == 0 && Net().workers.load() == 0; }));
  }
}

TEST(LineStatusText, EveryStateHasItsTextAndTheDetailFollows) {
  // The detail is used differently by state: it can be the whole text, pick one of several texts,
  // as "1" and "3" do for LINE_CANNOT_DIAL, or supply the error number within the text. withName
  // puts the line's name in front, and the last case shows one name replaced by a readable one.
  struct CASE {
    int32_t state;
    const char* detail;
    const char* name;
    int withName;
    const char* text;
  } cases[] = {
      {LINE_OPENING, "", "ISP", 1, "ISP : Opening Connection ..."},
      {LINE_CONNECTED, "", "ISP", 0, "Connection completed."},
      {LINE_FAILED, "", "ISP", 0, "The connection has dropped!"},
      {LINE_DIAL_ERROR_TEXT, "The line is busy.", "ISP", 0, "The line is busy."},
      {LINE_CANNOT_DIAL, "3", "ISP", 0, "You have not installed Dial-up Networking Scripting."},
      {LINE_CANNOT_DIAL, "1", "ISP", 0, "You have not installed Dial-up Networking support."},
      {LINE_DIAL_ERROR_1157, "", "ISP", 0, "A required Windows DLL is missing or corrupt."},
      {LINE_DIAL_ERROR_NUMBER, "777", "ISP", 0, "Connection failed : Undefined RAS error 777"},
      {LINE_CONNECTED, "", "Network Connection (via Dynamic IP Address)", 1,
       "Cable, DSL, or other Network Modem : Connection completed."},
  };
  for (const CASE& c : cases) {
    LINKINTERFACE* link = new LINKINTERFACE(c.name);
    // The test's own reference; the Release at the end of the round gives it back.
    link->AddRef();
    link->stateCode = c.state;
    link->SetStatusText(c.detail);
    char buffer[300];
    EXPECT_STREQ(FormatLineStatus(link, buffer, sizeof buffer, c.withName), c.text) << c.state;
    // Shorter than every text in the table, so each case is also cut off here. At most 7
    // characters and the closing zero may be written.
    char small[8];
    FormatLineStatus(link, small, sizeof small, c.withName);
    EXPECT_LT(std::strlen(small), sizeof small);
    link->Release();
  }
}
