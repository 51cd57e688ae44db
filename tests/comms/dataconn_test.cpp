#include "comms/dataconn.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "comms/locallink.h"
#include "platform/spsystem.h"
#include "platform/timevalu.h"
#include "support/linktest.h"

namespace {

std::atomic<uint32_t> g_now{1797285600};
std::atomic<int64_t> g_clock{5000};
uint32_t FakeNow() { return g_now.load(); }
int64_t FakeClock() { return g_clock.load(); }
const CLOCKSOURCE kFakeClocks = {&FakeNow, &FakeClock};

std::atomic<int> g_connectionsGone{0};

class COUNTEDCONNECTION : public DATACONNECTION {
 public:
  using DATACONNECTION::DATACONNECTION;
  ~COUNTEDCONNECTION() override { ++g_connectionsGone; }
};

// A stand-in for the request monitor: records wakes and status events.
class FAKEMONITOR : public CONNECTIONMONITOR {
 public:
  ~FAKEMONITOR() override {
    connections.Clear(1);
    second.Clear(1);
  }
  void Wake() override { ++wakes; }
  // Several threads may queue at once.
  void WakeFor(DATACONNECTION* connection) override {
    {
      std::lock_guard<std::mutex> hold(namedLock);
      named.push_back(connection);
    }
    Wake();
  }
  DATACONNECTION* CreateConnection(DATACONNECTION* model, int remember, int32_t user) override {
    DATACONNECTION* c = new COUNTEDCONNECTION(*model, remember, user);
    c->AddRef();
    return c;
  }
  CHAIN<DATACONNECTION>& Connections() override { return connections; }
  CHAIN<DATACONNECTION>& SecondConnections() override { return second; }
  void ReportStatus(DATACONNECTION* connection, int event) override {
    (void)connection;
    events.push_back(event);
  }

  CHAIN<DATACONNECTION> connections{1};
  CHAIN<DATACONNECTION> second{1};
  std::atomic<int> wakes{0};
  std::mutex namedLock;
  std::vector<DATACONNECTION*> named;  // the connections wakes named
  std::vector<int> events;
};

class RECORDINGSTATUS : public CONNECTIONSTATUS {
 public:
  void Close() override { ++closes; }
  int closes = 0;
};

class DataConnTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_oldClocks = SetClockSource(&kFakeClocks);
    g_connectionsGone = 0;
    control = new LINKCONTROL();
    control->AddRef();
  }
  void TearDown() override {
    control->Release();
    ReleaseSystemStore();
    SetClockSource(m_oldClocks);
  }
  static TIMERCONTROL& Timers() { return SpBlock.control->timers; }
  // Moves both clocks on and runs the timers that are due.
  static void Tick(uint32_t seconds) {
    g_now += seconds;
    g_clock += int64_t(seconds) * 1000;
    Timers().RunDueTimers();
  }
  // A connection with a reference held by the test.
  COUNTEDCONNECTION* Make(const char* name = "conn") {
    COUNTEDCONNECTION* c = new COUNTEDCONNECTION(control, name, "127.0.0.1", "80", "Local");
    c->AddRef();
    c->monitor = &monitor;
    return c;
  }
  // An open, connected link on a line, owned by the connection; the test holds
  // a reference of its own.
  COMMLINK* GiveLink(DATACONNECTION* c) {
    COMMLINK* link = new COMMLINK(LINK_BOTH, control);
    link->AddRef();
    link->AddRef();
    link->Open("peer", buffers.group, 0);
    link->SetActive(1);
    link->SetConnected(1, 1);
    link->SetLine(&line);
    c->SetLink(link, 1);
    return link;
  }

  LINKCONTROL* control = nullptr;
  FAKEMONITOR monitor;
  LINKINTERFACE line{"Test Line"};
  SMALLBUFFERS buffers{64};
  const CLOCKSOURCE* m_oldClocks = nullptr;
};

TEST_F(DataConnTest, ConstructionAndTheAcceptedCopy) {
  COUNTEDCONNECTION* c = Make("svc");
  EXPECT_EQ(c->ClassTag(), MakeTag("DCNN"));
  EXPECT_STREQ(c->Name(), "svc");
  EXPECT_EQ(c->RecordSize(), 4096u);
  EXPECT_STREQ(c->host, "127.0.0.1");
  EXPECT_EQ(c->protocol, -1);
  EXPECT_EQ(c->inbound, 1);
  EXPECT_EQ(c->allocateBuffer, 1);
  DATACONNECTION noTexts(nullptr, nullptr, nullptr, nullptr, nullptr);
  EXPECT_STREQ(noTexts.host, "");
  EXPECT_STREQ(noTexts.linkKind, "");

  c->rawReceive = c->rearmWhileThrottled = 1;
  c->rearmSeconds = 7;
  c->protocol = 17;
  c->connected = 1;
  COUNTEDCONNECTION copy(*c, 1, 42);
  EXPECT_STREQ(copy.Name(), "svc");
  EXPECT_STREQ(copy.port, "80");
  EXPECT_EQ(copy.protocol, 17);
  EXPECT_EQ(copy.rawReceive, 1);
  EXPECT_EQ(copy.rearmSeconds, 7);
  EXPECT_EQ(copy.control, control);
  EXPECT_EQ(copy.monitor, &monitor);
  EXPECT_EQ(copy.userValue, 42);
  EXPECT_EQ(copy.model, c);
  EXPECT_EQ(copy.connected, 0);  // state is not copied
  c->Release();
}

TEST_F(DataConnTest, QueuesKeepOrderWakeTheMonitorAndDrainAtTheEnd) {
  COUNTEDCONNECTION* c = Make();
  std::vector<DATAREQUEST*> sent;
  for (int i = 0; i < 3; ++i) {
    DATAREQUEST* r = new DATAREQUEST(std::to_string(i).c_str());
    r->AddRef();
    ASSERT_EQ(c->QueueRequest(r), 1);
    sent.push_back(r);
  }
  EXPECT_EQ(monitor.wakes, 3);
  EXPECT_EQ(sent[0]->RefCount(), 2);
  EXPECT_EQ(sent[0]->QueuedCount(), 1);
  for (int i = 0; i < 3; ++i) {
    int finish = 0;
    DATAREQUEST* r = c->DequeueRequest(&finish);
    ASSERT_EQ(r, sent[size_t(i)]);
    EXPECT_EQ(r->DequeuedCount(), 1);
    DATACONNECTION::ReleaseDequeued(r, finish);
  }
  EXPECT_EQ(c->DequeueRequest(nullptr), nullptr);

  // Messages still queued when the connection goes are counted out and the
  // pending finishes are completed; the others keep their holders' references.
  sent[1]->Finish();  // not queued: released now
  DATARESULT* pending = new DATARESULT(sent[0]);
  pending->AddRef();
  ASSERT_EQ(c->QueueResult(pending), 1);
  pending->Finish();
  ASSERT_EQ(c->QueueRequest(sent[2]), 1);
  EXPECT_EQ(sent[2]->RefCount(), 2);
  c->Release();
  EXPECT_EQ(g_connectionsGone, 1);
  EXPECT_EQ(sent[2]->RefCount(), 1);
  EXPECT_EQ(sent[0]->result, nullptr);  // the pending result was finished
  sent[0]->Release();
  sent[2]->Release();
}

// A walk over the chain under its lock (a monitor's final pass, a listener
// tidying up) takes out and gives back only what it finds attached: a connection
// it sees in the chain must already name the chain and its node, or the walk
// skips it and a second one hands back its reference again.
TEST_F(DataConnTest, AWalkUnderTheChainsLockNeverSeesAHalfAttachedConnection) {
  constexpr int kRounds = 100000;
  COUNTEDCONNECTION* c = Make();
  std::atomic<bool> done{false};
  std::thread attacher([&] {
    for (int i = 0; i < kRounds; ++i) {
      c->Attach(nullptr);
      c->Detach(1);
    }
    done = true;
  });
  int seen = 0, halfAttached = 0;
  for (int i = 0; i < 10 * kRounds && !done; ++i) {
    CITERATOR<DATACONNECTION> walk;
    for (DATACONNECTION* found = walk.First(&monitor.connections); found; found = walk.Next()) {
      ++seen;
      if (!found->IsIn(monitor.connections)) ++halfAttached;
    }
    walk.End();
  }
  attacher.join();
  EXPECT_EQ(halfAttached, 0) << "of " << seen << " sightings";
  EXPECT_EQ(monitor.connections.Count(), 0);
  c->Release();
}

TEST_F(DataConnTest, AttachedQueuesUseTheLinksMutex) {
  COUNTEDCONNECTION* c = Make();
  COMMLINK* link = GiveLink(c);
  EXPECT_EQ(&c->QueueMutex(), &c->Mutex());
  c->Attach(nullptr);
  EXPECT_EQ(monitor.connections.Count(), 1);
  EXPECT_EQ(&c->QueueMutex(), &link->Mutex());
  c->Detach(1);
  EXPECT_EQ(monitor.connections.Count(), 0);
  EXPECT_EQ(&c->QueueMutex(), &c->Mutex());

  // Under a listener with its own accepted monitor the connection joins that monitor.
  FAKEMONITOR accepted;
  COUNTEDCONNECTION* listener = Make("listener");
  listener->acceptedMonitor = &accepted;
  c->Attach(listener);
  EXPECT_EQ(accepted.connections.Count(), 1);
  EXPECT_EQ(monitor.connections.Count(), 0);
  EXPECT_EQ(c->listener, listener);
  c->Detach(1);
  EXPECT_EQ(accepted.connections.Count(), 0);
  EXPECT_EQ(c->listener, nullptr);
  link->Release();
  c->Release();
  listener->acceptedMonitor = nullptr;
  listener->Release();
}

// Retries after a refused connect: the count, and the time left on the connect timer.
TEST_F(DataConnTest, RetryConnectCountsAttemptsAgainstTheTimeLeft) {
  struct CASE {
    int32_t retries, timeout, elapsed;
    int answers[4];
    int32_t retried, failed;
  } cases[] = {
      {3, 60, 0, {1, 1, 1, 0}, 3, 1},
      {3, 60, 45, {1, 1, 1, 0}, 3, 1},   // 15 s left: a quarter of 60
      {3, 60, 46, {0, 0, 0, 0}, 0, 4},   // 14 s left
      {3, 61, 46, {1, 1, 1, 0}, 3, 1},   // 61 / 4 is 15 as well
      {3, 61, 47, {0, 0, 0, 0}, 0, 4},
      {0, 60, 0, {0, 0, 0, 0}, 0, 0},    // no retries: no failure counted
  };
  for (const CASE& k : cases) {
    SCOPED_TRACE(::testing::Message() << k.retries << "/" << k.timeout << "/" << k.elapsed);
    control->connectRetries = k.retries;
    control->connectTimeout = k.timeout;
    COUNTEDCONNECTION* c = Make();
    COMMLINK* link = GiveLink(c);
    std::fill(std::begin(line.lineManagerWords), std::end(line.lineManagerWords), 0);
    ASSERT_EQ(c->StartTimer(k.timeout, 0), 1);
    g_now += uint32_t(k.elapsed);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(c->RetryConnect(link), k.answers[i]) << i;
    EXPECT_EQ(c->connectAttempts, 4);
    EXPECT_EQ(line.lineManagerWords[LINECOUNT_RETRIES], k.retried);
    EXPECT_EQ(line.lineManagerWords[LINECOUNT_CONNECT_FAILED], k.failed);
    c->StartTimer(0, 0);
    link->Release();
    c->Release();
    EXPECT_EQ(g_connectionsGone, 1);
    g_connectionsGone = 0;
  }

  // Without a connect timer the count alone decides.
  control->connectRetries = 2;
  control->connectTimeout = 60;
  COUNTEDCONNECTION* c = Make();
  COMMLINK* link = GiveLink(c);
  EXPECT_EQ(c->RetryConnect(link), 1);
  EXPECT_EQ(c->RetryConnect(link), 1);
  EXPECT_EQ(c->RetryConnect(link), 0);
  link->Release();
  c->Release();
}

TEST_F(DataConnTest, ConnectTimeoutClosesTheLinkWith9988) {
  int32_t timersBefore = Timers().Count();
  COUNTEDCONNECTION* c = Make();
  COMMLINK* link = GiveLink(c);
  link->SetConnected(0, 1);
  ASSERT_EQ(c->StartTimer(30, 0), 1);
  EXPECT_EQ(c->RefCount(), 2);  // the armed timer holds the connection
  Tick(29);
  EXPECT_EQ(link->closing, 0);
  Tick(1);
  EXPECT_EQ(link->closing, 1);
  EXPECT_EQ(link->errorCode, kLinkConnectTimeout);
  EXPECT_EQ(link->closeMode, 1);
  EXPECT_FALSE(c->IsTimerQueued());
  EXPECT_EQ(c->RefCount(), 1);

  // A link already closing is left alone.
  link->errorCode = 0;
  ASSERT_EQ(c->StartTimer(5, 0), 1);
  Tick(5);
  EXPECT_EQ(link->errorCode, 0);

  // A throttled link is resumed instead, and the timer armed again when asked.
  link->closing = 0;
  link->throttled = link->receivePaused = 1;
  c->rearmWhileThrottled = 1;
  c->rearmSeconds = 10;
  ASSERT_EQ(c->StartTimer(5, 0), 1);
  Tick(5);
  EXPECT_EQ(link->throttled, 0);
  EXPECT_EQ(link->receivePaused, 0);
  EXPECT_EQ(link->closing, 0);
  EXPECT_TRUE(c->IsTimerQueued());
  EXPECT_EQ(c->SecondsUntilDue(), 10);
  c->Detach(1);  // takes the timer off, with its hold
  EXPECT_EQ(c->RefCount(), 1);
  link->Release();
  c->Release();
  EXPECT_EQ(g_connectionsGone, 1);
  EXPECT_EQ(Timers().Count(), timersBefore);
}

// A connection that has left its monitor is served by nothing that would
// take a timer off again: one armed afterwards (a send finishing on another
// thread re-arms the idle timer) is refused, or its hold would keep the
// connection past the stop. Joining a monitor again, or opening again, times
// it again.
TEST_F(DataConnTest, AConnectionThatLeftItsMonitorArmsNoTimerUntilItJoinsAgain) {
  int32_t timersBefore = Timers().Count();
  struct CASE {
    const char* what;
    int32_t seconds;
    int inactivity;
  } cases[] = {{"connect timer", 30, 0}, {"idle timer", 120, 1}};
  for (const CASE& k : cases) {
    SCOPED_TRACE(k.what);
    COUNTEDCONNECTION* c = Make();
    ASSERT_EQ(c->StartTimer(k.seconds, k.inactivity), 1);
    c->Detach(1);
    EXPECT_EQ(c->StartTimer(k.seconds, k.inactivity), 0);
    EXPECT_FALSE(c->IsTimerQueued());
    EXPECT_EQ(c->RefCount(), 1);
    // Joined again: timed again.
    c->Attach(nullptr);
    ASSERT_EQ(c->StartTimer(k.seconds, k.inactivity), 1);
    // Leaving the timer only, not the chain: still timed.
    c->Detach(0);
    EXPECT_EQ(c->StartTimer(k.seconds, k.inactivity), 1);
    // Opened again after leaving: timed again.
    c->Detach(1);
    c->ResumeTimers();
    EXPECT_EQ(c->StartTimer(k.seconds, k.inactivity), 1);
    EXPECT_EQ(c->RefCount(), 2);
    c->Detach(1);
    EXPECT_EQ(c->RefCount(), 1);
    c->Release();
  }
  EXPECT_EQ(g_connectionsGone, 2);
  EXPECT_EQ(Timers().Count(), timersBefore);
}

TEST_F(DataConnTest, InactivityTimerMarksAQuietConnectionIdle) {
  COUNTEDCONNECTION* c = Make();
  COMMLINK* link = GiveLink(c);
  ASSERT_EQ(c->StartTimer(20, 1), 1);
  Tick(20);
  EXPECT_EQ(c->timedOutIdle, 1);
  EXPECT_EQ(c->idleMark, 1);
  EXPECT_EQ(link->idle, 1);
  EXPECT_EQ(line.idleLinks, 1);
  EXPECT_EQ(link->closing, 0);  // no close for an inactivity timer

  // Marked once however often.
  c->SetIdle(1);
  EXPECT_EQ(line.idleLinks, 1);

  // Traffic since arming clears the mark.
  ASSERT_EQ(c->StartTimer(20, 1), 1);
  link->bytes += 100;
  Tick(20);
  EXPECT_EQ(c->idleMark, 0);
  EXPECT_EQ(c->timedOutIdle, 0);
  EXPECT_EQ(line.idleLinks, 0);

  // An inactivity timer does not replace a connect timer; a connect timer replaces it.
  ASSERT_EQ(c->StartTimer(60, 0), 1);
  EXPECT_EQ(c->StartTimer(20, 1), 0);
  EXPECT_EQ(c->SecondsUntilDue(), 60);
  ASSERT_EQ(c->StartTimer(20, 1), 0);
  c->StartTimer(0, 0);
  ASSERT_EQ(c->StartTimer(20, 1), 1);
  ASSERT_EQ(c->StartTimer(45, 0), 1);
  EXPECT_EQ(c->inactivityTimer, 0);
  EXPECT_EQ(c->RefCount(), 2);  // one hold however often it was armed

  // With idle marking off an inactivity timer takes the time-out path.
  c->idleMarkingOff = 1;
  ASSERT_EQ(c->StartTimer(0, 0), 0);
  ASSERT_EQ(c->StartTimer(20, 1), 1);
  Tick(20);
  EXPECT_EQ(c->idleMark, 0);
  EXPECT_EQ(link->errorCode, kLinkConnectTimeout);
  link->Release();
  c->Release();
  EXPECT_EQ(line.idleLinks, 0);
}

// The timer of a connection let go by everyone else still runs safely, and a
// timer taken off before the connection goes never runs.
TEST_F(DataConnTest, TimerFiringAfterTheConnectionWasLetGoIsHarmless) {
  int32_t timersBefore = Timers().Count();
  COUNTEDCONNECTION* c = Make();
  COMMLINK* link = GiveLink(c);
  ASSERT_EQ(c->StartTimer(5, 0), 1);
  c->Release();  // the creator lets go; only the timer holds it now
  EXPECT_EQ(g_connectionsGone, 0);
  Tick(5);
  EXPECT_EQ(g_connectionsGone, 1);
  EXPECT_EQ(link->errorCode, kLinkConnectTimeout);
  EXPECT_EQ(Timers().Count(), timersBefore);
  link->Release();

  COUNTEDCONNECTION* d = Make();
  ASSERT_EQ(d->StartTimer(5, 1), 1);
  d->Detach(1);
  d->Release();
  EXPECT_EQ(g_connectionsGone, 2);
  Tick(10);  // nothing left to run
  EXPECT_EQ(Timers().Count(), timersBefore);
}

TEST_F(DataConnTest, TimersArmedFromSeveralThreadsHoldTheConnectionOnce) {
  COUNTEDCONNECTION* c = Make();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([c, t] {
      for (int i = 0; i < 200; ++i) c->StartTimer(i % 3 == 0 ? 0 : 5 + t, (i + t) % 2);
    });
  for (std::thread& t : threads) t.join();
  EXPECT_LE(c->RefCount(), 2);
  EXPECT_EQ(c->RefCount(), c->IsTimerQueued() ? 2 : 1);
  c->StartTimer(0, 0);
  EXPECT_EQ(c->RefCount(), 1);
  c->Release();
  EXPECT_EQ(g_connectionsGone, 1);
}

TEST_F(DataConnTest, ForcedDisconnectReportsEvent3AndLeavesTheMonitor) {
  COUNTEDCONNECTION* c = Make();
  COMMLINK* link = GiveLink(c);
  ASSERT_EQ(c->Open(nullptr, 0, 3), 0);
  c->Attach(nullptr);
  RECORDINGSTATUS status;
  c->statusRecord = &status;
  c->connected = 1;
  c->openReported = 1;
  ASSERT_EQ(c->StartTimer(30, 0), 1);

  c->ForceDisconnect();
  EXPECT_EQ(monitor.events, std::vector<int>{CONN_FORCED});
  EXPECT_EQ(status.closes, 1);
  EXPECT_EQ(c->statusRecord, nullptr);
  EXPECT_EQ(c->connected, 0);
  EXPECT_EQ(monitor.connections.Count(), 0);
  EXPECT_FALSE(c->IsTimerQueued());
  EXPECT_FALSE(c->IsOpen());
  EXPECT_EQ(link->open, 0);

  // Not connected: no event.
  c->ForceDisconnect();
  EXPECT_EQ(monitor.events.size(), 1u);
  link->Release();
  c->Release();
}

TEST_F(DataConnTest, DisconnectRequestsAndParkedConnections) {
  COUNTEDCONNECTION* c = Make();
  COMMLINK* link = GiveLink(c);
  c->Disconnect(1, 2);
  EXPECT_EQ(c->closeRequested, 1);
  EXPECT_EQ(c->closeMode, 2);
  EXPECT_EQ(c->receiveSuspended, 1);
  EXPECT_EQ(monitor.wakes, 1);
  c->Disconnect(0, 0);
  EXPECT_EQ(c->closeRequested, 0);
  c->ResumeReceive();
  EXPECT_EQ(c->receiveSuspended, 0);

  // A reader waiting on a posted receive buffer sees the end at once.
  link->receivePosted = 1;
  c->Disconnect(1, 1);
  EXPECT_EQ(link->closing, 1);
  EXPECT_EQ(c->closeRequested, 0);
  link->receivePosted = 0;
  link->Release();

  // A parked connection that is no longer reusable goes at once.
  c->parked = 1;
  c->Disconnect(1, 0);
  EXPECT_EQ(g_connectionsGone, 1);
}

// Every change that leaves the monitor's loop something to do for a connection
// names that connection in its wake: the loop may serve only the connections
// named since its last walk.
TEST_F(DataConnTest, WorkForTheLoopNamesItsConnectionInTheWake) {
  struct ROW {
    const char* what;
    std::function<void(DATACONNECTION* c, COMMLINK* link)> make;
  } rows[] = {
      {"a result queued",
       [](DATACONNECTION* c, COMMLINK*) {
         DATARESULT* r = new DATARESULT();
         r->AddRef();
         c->QueueResult(r);
         r->Release();
       }},
      {"a request queued",
       [](DATACONNECTION* c, COMMLINK*) {
         DATAREQUEST* r = new DATAREQUEST("q");
         r->AddRef();
         c->QueueRequest(r);
         r->Release();
       }},
      {"a close asked for", [](DATACONNECTION* c, COMMLINK*) { c->Disconnect(1, 0); }},
      {"a close asked for while a reader waits on a posted receive",
       [](DATACONNECTION* c, COMMLINK* link) {
         link->receivePosted = 1;
         c->Disconnect(1, 1);
         link->receivePosted = 0;
       }},
      {"receiving resumed with data waiting",
       [this](DATACONNECTION* c, COMMLINK* link) {
         c->receiveSuspended = 1;
         IOBUFFER* buffer = buffers.pool->GetBuffer(0);
         ASSERT_NE(buffer, nullptr);
         FillBuffer(buffer, "x");
         {
           MSEMLOCK lock(link->ChainMutex());
           link->receiveChain.Append(buffer);
         }
         c->ResumeReceive();
       }},
      {"the connect timer ran out",
       [](DATACONNECTION* c, COMMLINK* link) {
         link->SetConnected(0, 1);
         ASSERT_EQ(c->StartTimer(5, 0), 1);
         Tick(5);
         EXPECT_EQ(link->closing, 1);
       }},
  };
  for (const ROW& row : rows) {
    SCOPED_TRACE(row.what);
    monitor.named.clear();
    COUNTEDCONNECTION* c = Make();
    COMMLINK* link = GiveLink(c);
    row.make(c, link);
    EXPECT_NE(std::find(monitor.named.begin(), monitor.named.end(), c), monitor.named.end());
    c->Detach(1);
    link->Release();
    c->Release();
  }
}

// The transport's records travel over a pair of local links.
TEST_F(DataConnTest, TransportRecordsTravelOverLocalLinks) {
  LOCALLINK* serverLink = new LOCALLINK(LINK_INBOUND, "records");
  LOCALLINK* clientLink = new LOCALLINK(LINK_OUTBOUND, nullptr);
  serverLink->AddRef();
  clientLink->AddRef();
  ESEMAPHORE wake;
  serverLink->SetWakeEvent(&wake);
  COUNTEDCONNECTION* server = Make("server");
  COUNTEDCONNECTION* client = Make("records");
  server->SetLink(serverLink, 1);
  client->SetLink(clientLink, 1);
  ASSERT_EQ(serverLink->Open(nullptr, buffers.group, 0), 0);
  ASSERT_EQ(client->Open("records", 0, 3), 0);  // opens the link towards the listener
  ASSERT_EQ(server->Open("server", 0, 3), 0);
  EXPECT_EQ(clientLink->owner, static_cast<LINKOWNER*>(client));

  STREAMBUF& out = client->Buffer();
  out.StartWrite();
  out.Write("hello", 5);
  ASSERT_EQ(client->WriteRecord(), 0);
  EXPECT_EQ(out.Used(), 0u);
  ASSERT_EQ(server->ReadRecord(), 0);
  std::string got(reinterpret_cast<const char*>(server->Buffer().Cursor()),
                  server->Buffer().Remaining());
  EXPECT_EQ(got, "hello");

  // Once the peer has gone, reading and writing answer an error, not success.
  client->Close();
  EXPECT_NE(server->ReadRecord(), 0);
  EXPECT_EQ(server->Buffer().Remaining(), 0u);
  server->Buffer().StartWrite();
  server->Buffer().Write("x", 1);
  EXPECT_NE(server->WriteRecord(), 0);

  // Opening towards a name nobody listens on answers the link's error.
  COUNTEDCONNECTION* stray = Make("nobody");
  stray->SetLink(new LOCALLINK(LINK_OUTBOUND, nullptr), 1);
  stray->link->AddRef();
  EXPECT_EQ(stray->Open("nobody", 0, 3), kLinkAlreadyOpen);
  EXPECT_FALSE(stray->IsOpen());
  stray->Release();
  server->Release();
  client->Release();
  EXPECT_EQ(g_connectionsGone, 3);
}

TEST_F(DataConnTest, AcceptedConnectionsAreMadeAndClosedUnderTheirListener) {
  COUNTEDCONNECTION* listener = Make("listener");
  std::vector<COMMLINK*> links;
  for (int i = 0; i < 3; ++i) {
    COMMLINK* accepted = new COMMLINK(LINK_INBOUND, control);
    accepted->AddRef();
    accepted->AddRef();  // the test's own, to see the child let go of it
    links.push_back(accepted);
    accepted->Open("client", buffers.group, 0);
    DATACONNECTION* child = listener->CreateAccepted(accepted);
    ASSERT_NE(child, nullptr);
    // Made by the listener's monitor, so of the service's own class.
    EXPECT_NE(dynamic_cast<COUNTEDCONNECTION*>(child), nullptr);
    EXPECT_EQ(child->link, accepted);
    EXPECT_EQ(child->ownLink, 1);
    EXPECT_EQ(accepted->owner, static_cast<LINKOWNER*>(child));
    EXPECT_TRUE(child->IsOpen());
    child->Attach(listener);
  }
  // A connection of another listener stays.
  COUNTEDCONNECTION* stranger = Make("stranger");
  stranger->Attach(nullptr);
  EXPECT_EQ(monitor.connections.Count(), 4);
  listener->CloseAccepted();
  EXPECT_EQ(monitor.connections.Count(), 1);
  EXPECT_EQ(monitor.connections.FirstObject(), stranger);
  EXPECT_EQ(g_connectionsGone, 3);
  for (COMMLINK* l : links) {
    EXPECT_EQ(l->RefCount(), 1);  // the children are gone and released their links
    EXPECT_EQ(l->owner, nullptr);
    l->Release();
  }

  // With an accepted monitor the children go there and are all released together.
  FAKEMONITOR accepted;
  listener->acceptedMonitor = &accepted;
  for (int i = 0; i < 2; ++i) {
    COMMLINK* link = new COMMLINK(LINK_INBOUND, control);
    link->AddRef();
    link->Open("client", buffers.group, 0);
    DATACONNECTION* child = listener->CreateAccepted(link);
    ASSERT_NE(child, nullptr);
    EXPECT_EQ(child->monitor, &accepted);
    child->Attach(listener);
  }
  EXPECT_EQ(accepted.connections.Count(), 2);
  listener->CloseAccepted();
  EXPECT_EQ(accepted.connections.Count(), 0);
  EXPECT_EQ(g_connectionsGone, 5);
  listener->acceptedMonitor = nullptr;
  stranger->Detach(1);
  stranger->Release();
  listener->Release();
}

// Service threads queue while a loop thread sends: order per thread is kept and
// every message is released once.
TEST_F(DataConnTest, QueueingFromSeveralThreadsWhileTheLoopRemoves) {
  constexpr int kThreads = 3, kEach = 150;
  COUNTEDCONNECTION* c = Make();
  COMMLINK* link = GiveLink(c);
  c->Attach(nullptr);
  std::atomic<int> producersLeft{kThreads};
  std::vector<std::thread> producers;
  for (int t = 0; t < kThreads; ++t)
    producers.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        DATAREQUEST* r = new DATAREQUEST(nullptr);
        r->AddRef();
        r->serviceWords[0] = t;
        r->serviceWords[1] = i;
        c->QueueRequest(r);
        r->Finish();
      }
      --producersLeft;
    });
  int last[kThreads] = {-1, -1, -1};
  int taken = 0;
  bool ordered = true;
  // Bounded in count; ends once every message was taken.
  for (int spins = 0; spins < 2000000 && taken < kThreads * kEach; ++spins) {
    int finish = 0;
    DATAREQUEST* r = c->DequeueRequest(&finish);
    if (!r) {
      std::this_thread::yield();
      continue;
    }
    int t = r->serviceWords[0];
    if (r->serviceWords[1] <= last[t]) ordered = false;
    last[t] = r->serviceWords[1];
    ++taken;
    DATACONNECTION::ReleaseDequeued(r, finish);
  }
  for (std::thread& p : producers) p.join();
  EXPECT_EQ(taken, kThreads * kEach);
  EXPECT_TRUE(ordered);
  EXPECT_EQ(producersLeft, 0);
  c->Detach(1);
  link->Release();
  c->Release();
  EXPECT_EQ(g_connectionsGone, 1);
}

}  // namespace
