#include "comms/reqmon.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "comms/linkopen.h"
#include "comms/locallink.h"
#include "support/linktest.h"

namespace {

// Status events per connection, in arrival order.
std::mutex g_eventsLock;
std::map<DATACONNECTION*, std::vector<int>> g_events;
std::atomic<int> g_hookCalls{0};

void RecordEvent(DATACONNECTION* connection, int event) {
  {
    std::lock_guard<std::mutex> lock(g_eventsLock);
    g_events[connection].push_back(event);
  }
  CallDataConnectionHook(connection, event);
}

std::vector<int> EventsOf(DATACONNECTION* connection) {
  std::lock_guard<std::mutex> lock(g_eventsLock);
  return g_events[connection];
}

std::atomic<int> g_connectionsGone{0};

class COUNTEDCONNECTION : public DATACONNECTION {
 public:
  using DATACONNECTION::DATACONNECTION;
  ~COUNTEDCONNECTION() override { ++g_connectionsGone; }
};

std::atomic<int> g_requestsGone{0};

class COUNTEDREQUEST : public DATAREQUEST {
 public:
  using DATAREQUEST::DATAREQUEST;
  ~COUNTEDREQUEST() override { ++g_requestsGone; }
};

// The depth of the echo monitors' Lock (taken on one thread at a time in the
// tests that look at it), and that depth when a result was let go.
std::atomic<int> g_lockDepth{0};
std::atomic<int> g_resultsGone{0};
std::atomic<int> g_depthWhenGone{-1};

class COUNTEDRESULT : public DATARESULT {
 public:
  using DATARESULT::DATARESULT;
  ~COUNTEDRESULT() override {
    g_depthWhenGone = g_lockDepth.load();
    ++g_resultsGone;
  }
};

// Waits (bounded) until the condition holds; answers whether it did.
template <class F>
bool WaitUntil(F condition) {
  for (int i = 0; i < 500; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return condition();
}

// Answers each received text with the same text; the outbound side takes the
// received text as a result.
class ECHOMONITOR : public REQUESTMONITOR {
 public:
  using REQUESTMONITOR::REQUESTMONITOR;

  DATAREQUEST* CreateRequest(IOBUFFER* buffer, DATACONNECTION*) override {
    depthWhenCreated = g_lockDepth.load();
    std::string text = UnreadBytes(buffer);
    buffer->Release();
    DATAREQUEST* request = new DATAREQUEST(text.c_str());
    request->AddRef();
    return request;
  }
  int ProcessRequest(DATAREQUEST* request) override {
    depthWhenProcessed = g_lockDepth.load();
    char text[256];
    TEXTSPAN span(text, sizeof text);
    request->GetCommand(&span);
    DATACONNECTION* on = request->connection;
    if (std::string(text) == "hold") {
      // Held here until the test lets go (bounded), as a long hand-over would be.
      holding.store(1);
      if (!WaitUntil([&] { return letGo.load() != 0; })) holdTimedOut.store(1);
      holding.store(0);
    }
    if (std::string(text) == "drop") {
      // Out of the monitor's chain: the chain's reference goes with it.
      on->ForceDisconnect();
      on->Release();
    }
    DATARESULT* result = new DATARESULT(request);
    result->AddRef();
    result->SetStatusText(text);
    if (std::string(text) != "drop") on->QueueResult(result);
    result->Finish();
    request->Finish();
    ++processed;
    return 1;
  }
  int SendResult(DATARESULT* result, DATACONNECTION* connection) override {
    char text[256];
    TEXTSPAN span(text, sizeof text);
    result->GetStatusText(&span);
    depthWhenSent = g_lockDepth.load();
    return WriteInPieces(connection, text);
  }
  void Lock() override { ++g_lockDepth; }
  void Unlock() override { --g_lockDepth; }
  // With sendsFinishedUnlocked, a result its makers have finished is sent
  // without the Lock; else as every monitor does by default.
  int SendsUnlocked(DATARESULT* result, DATACONNECTION* connection, int finishAfter) override {
    finishAfterSeen = finishAfter;
    if (sendsFinishedUnlocked.load()) return finishAfter;
    return REQUESTMONITOR::SendsUnlocked(result, connection, finishAfter);
  }
  // With receivesUnlocked, a received text is made into its request and
  // processed without the Lock, unless it begins with "keep".
  int ReceivesUnlocked(IOBUFFER* buffer, DATACONNECTION* connection) override {
    if (!receivesUnlocked.load()) return REQUESTMONITOR::ReceivesUnlocked(buffer, connection);
    return UnreadBytes(buffer).compare(0, 4, "keep") != 0 ? 1 : 0;
  }
  DATARESULT* CreateResult(IOBUFFER* buffer, DATACONNECTION*) override {
    std::lock_guard<std::mutex> lock(received);
    replies.push_back(UnreadBytes(buffer));
    buffer->Release();
    return nullptr;
  }
  int SendRequest(DATAREQUEST* request, DATACONNECTION* connection) override {
    char text[256];
    TEXTSPAN span(text, sizeof text);
    request->GetCommand(&span);
    ++sentRequests;
    return WriteInPieces(connection, text);
  }
  // With a watched peer, the text goes in two writes and what the peer had
  // received between them is kept.
  int WriteInPieces(DATACONNECTION* connection, char* text) {
    LOCALLINK* watched = watchedPeer.load();
    const size_t half = std::strlen(text) / 2;
    if (!watched || half == 0) return WriteText(connection, text);
    std::string rest(text + half);
    text[half] = 0;
    if (!WriteText(connection, text)) return 0;
    {
      std::lock_guard<std::mutex> lock(received);
      betweenPieces.push_back(DrainReceived(watched));
    }
    return WriteText(connection, rest.data());
  }
  static int WriteText(DATACONNECTION* connection, char* text) {
    COMMLINK* link = connection->HoldLink();
    int ok = link ? link->Write(TEXTSPAN(text, int32_t(std::strlen(text))), 0) : 0;
    if (link) link->Release();
    return ok;
  }

  std::atomic<int> processed{0};
  std::atomic<int> sentRequests{0};
  std::atomic<int> sendsFinishedUnlocked{0};
  std::atomic<int> depthWhenSent{-1};
  std::atomic<int> receivesUnlocked{0};
  std::atomic<int> depthWhenCreated{-1};
  std::atomic<int> depthWhenProcessed{-1};
  std::atomic<int> finishAfterSeen{-1};
  std::atomic<int> holding{0};
  std::atomic<int> letGo{0};
  std::atomic<int> holdTimedOut{0};
  std::mutex received;
  std::vector<std::string> replies;
  std::atomic<LOCALLINK*> watchedPeer{nullptr};
  std::vector<std::string> betweenPieces;
};

// A monitor with one connection over a local link whose other end the test
// holds as the peer. The loop passes over local links unless they are made
// active, which is done here.
class MONITORFIXTURE : public ::testing::Test {
 protected:
  void SetUp() override {
    control = new LINKCONTROL();
    control->AddRef();
    g_connectionsGone = 0;
    // Events are kept by connection address: a test's connections may reuse
    // the addresses of those of a test run before in the same process.
    std::lock_guard<std::mutex> lock(g_eventsLock);
    g_events.clear();
  }
  void TearDown() override {
    if (peer) {
      peer->Close(1);
      peer->Release();
    }
    if (monitor) {
      monitor->Stop();
      monitor->Release();
    }
    if (connection) connection->Release();
    control->Release();
  }

  void MakeMonitor(int32_t direction) {
    monitor = new ECHOMONITOR(control, direction);
    monitor->AddRef();
    monitor->statusCallback = &RecordEvent;
  }

  // Opens the monitor's connection (held by the test as well) and pairs the peer with it.
  void Connect(const char* name, int mode) { OpenPair(name, mode, &connection, &peer); }

  // A connection of the monitor (the test holds it too) and the peer of its link.
  void OpenPair(const char* name, int mode, DATACONNECTION** made, LOCALLINK** madePeer) {
    DATACONNECTION* opened = new COUNTEDCONNECTION(control, name, "127.0.0.1", "0", "Local");
    *made = opened;
    opened->AddRef();  // the monitor chain's reference
    opened->AddRef();  // the test's
    ASSERT_EQ(OpenLink(opened, mode, 0, 0, monitor, nullptr, nullptr, nullptr, nullptr), 1);
    opened->link->SetActive(1);
    LOCALLINK* other = new LOCALLINK(LINK_OUTBOUND, "peer");
    *madePeer = other;
    other->AddRef();
    other->SetWakeEvent(&peerEvent);
    ASSERT_EQ(other->Open(name, buffers.group, 0), 0);
  }

  // The end of a table row: the final pass lets the connection go, then the
  // monitor stops and everything of the row is let go.
  void EndRow(int32_t direction = REQUESTMONITOR::kInbound) {
    monitor->stopEvent.Post();
    Pass(direction);
    peer->Close(1);
    peer->Release();
    peer = nullptr;
    monitor->Stop();
    monitor->Release();
    monitor = nullptr;
    connection->Release();
    connection = nullptr;
  }

  std::string ReadPeer(size_t bytes) { return ReadFrom(peer, bytes); }
  static std::string ReadFrom(LOCALLINK* from, size_t bytes) {
    std::string got;
    WaitUntil([&] {
      got += DrainReceived(from);
      return got.size() >= bytes;
    });
    return got;
  }

  // One pass of the loop as the data manager runs it.
  void OnePass() { Pass(REQUESTMONITOR::kInbound); }
  void Pass(int32_t direction) {
    monitor->shared = 1;
    if (direction == REQUESTMONITOR::kInbound) REQUESTMONITOR::InboundConnectionLoop(monitor);
    else REQUESTMONITOR::OutboundConnectionLoop(monitor);
    monitor->shared = 0;
  }

  SMALLBUFFERS buffers;
  ESEMAPHORE peerEvent{1};
  LINKCONTROL* control = nullptr;
  ECHOMONITOR* monitor = nullptr;
  DATACONNECTION* connection = nullptr;
  LOCALLINK* peer = nullptr;
};

TEST_F(MONITORFIXTURE, InboundLoopOnItsOwnThreadEchoesAndReportsOpenConnectAndClose) {
  MakeMonitor(REQUESTMONITOR::kInbound);
  ASSERT_EQ(monitor->StartLoop(1), 1);  // no data manager thread: a thread of its own
  EXPECT_TRUE(monitor->HasOwnThread());
  Connect("srv", OPEN_LISTEN);
  ASSERT_TRUE(WaitUntil([&] { return connection->connected == 1; }));
  ASSERT_TRUE(peer->Write(TEXTSPAN(const_cast<char*>("ping"), 4), 0));
  EXPECT_EQ(ReadPeer(4), "ping");
  ASSERT_TRUE(peer->Write(TEXTSPAN(const_cast<char*>("pong"), 4), 0));
  EXPECT_EQ(ReadPeer(4), "pong");
  EXPECT_EQ(connection->messagesHandled, 2);
  EXPECT_EQ(connection->resultsHandled, 2);

  connection->Disconnect(1, 0);
  ASSERT_TRUE(WaitUntil([&] { return std::atomic_ref<bSPOINTER*>(connection->monitorNode).load() == nullptr; }));
  EXPECT_EQ(EventsOf(connection), (std::vector<int>{CONN_OPENED, CONN_CONNECTED, CONN_CLOSED}));
  EXPECT_EQ(monitor->Connections().Count(), 0);
}

TEST_F(MONITORFIXTURE, SharedLoopRunsOnTheDataManagerThreadAndItsFinalPassAtStop) {
  ASSERT_NE(DataManager, nullptr);
  ASSERT_EQ(DataManager->StartThread(), 1);
  MakeMonitor(REQUESTMONITOR::kInbound);
  ASSERT_EQ(monitor->StartLoop(1), 1);
  EXPECT_EQ(monitor->shared, 1);
  EXPECT_FALSE(monitor->HasOwnThread());
  Connect("shared-srv", OPEN_LISTEN);
  // Local links post the wake event only; the data manager runs monitors that were woken.
  monitor->Wake();
  ASSERT_TRUE(WaitUntil([&] { return connection->connected == 1; }));
  ASSERT_TRUE(peer->Write(TEXTSPAN(const_cast<char*>("hello"), 5), 0));
  monitor->Wake();
  EXPECT_EQ(ReadPeer(5), "hello");

  DataManager->StopThread();
  // The final pass let the connection go.
  EXPECT_EQ(connection->monitorNode, nullptr);
  EXPECT_EQ(monitor->running.load(), 0);
  EXPECT_EQ(monitor->Connections().Count(), 0);
}

// Wakes while work is marked and no walk has cleared the mark yet post nothing
// more: that walk sees the work. A walk clears the mark before it looks at any
// connection, so a wake after it posts again; work marked before a shared loop
// starts still reaches the data manager.
TEST_F(MONITORFIXTURE, OneWakeIsPostedPerWalkAndWorkMarkedBeforeTheSharedLoopIsNotLost) {
  ASSERT_NE(DataManager, nullptr);
  MakeMonitor(REQUESTMONITOR::kInbound);
  Connect("marked-srv", OPEN_LISTEN);
  struct STEP {
    const char* what;
    int walkFirst;  // one walk of the loop before the wakes
    int wakes;
    int posted;  // the monitor's wake event after the wakes
  };
  const STEP steps[] = {
      {"a walk clears the mark: the next wake posts", 1, 1, 1},
      {"further wakes while marked post nothing", 0, 3, 0},
      {"the next walk clears it again", 1, 2, 1},
  };
  for (const STEP& step : steps) {
    SCOPED_TRACE(step.what);
    if (step.walkFirst) {
      // One pass of the loop as the data manager runs it.
      monitor->shared = 1;
      REQUESTMONITOR::InboundConnectionLoop(monitor);
      monitor->shared = 0;
    }
    monitor->wakeEvent.Reset();
    for (int i = 0; i < step.wakes; ++i) monitor->Wake();
    EXPECT_EQ(monitor->wakeEvent.IsPosted(), step.posted);
  }
  // The mark is still set from before the start: the shared loop must be run.
  EXPECT_EQ(monitor->workPending.load(), 1);
  EXPECT_EQ(connection->connected, 1);  // the walk above saw the link connected
  // Local links post only their wake event: no wake after the start, so only
  // the start itself can hand the marked work over.
  ASSERT_TRUE(peer->Write(TEXTSPAN(const_cast<char*>("late"), 4), 0));
  ASSERT_EQ(DataManager->StartThread(), 1);
  ASSERT_EQ(monitor->StartLoop(1), 1);
  ASSERT_EQ(monitor->shared, 1);
  EXPECT_EQ(ReadPeer(4), "late");
  DataManager->StopThread();
}

// A wake that names a connection has the next walk serve the connections
// named since the last one; a wake naming none, or the links' own post of the
// wake event, has it serve all of them. Each row starts with a message waiting
// on both connections; the links' posts of the wake event are taken back
// unless the row keeps them.
TEST_F(MONITORFIXTURE, AWalkServesTheConnectionsNamedByTheWakesOrAllWhenOneNamedNone) {
  MakeMonitor(REQUESTMONITOR::kInbound);
  Connect("named-a", OPEN_LISTEN);
  DATACONNECTION* second = nullptr;
  LOCALLINK* secondPeer = nullptr;
  OpenPair("named-b", OPEN_LISTEN, &second, &secondPeer);
  ASSERT_NE(secondPeer, nullptr);
  OnePass();  // the first walk looks at all: both are connected
  ASSERT_EQ(connection->connected, 1);
  ASSERT_EQ(second->connected, 1);
  struct ROW {
    const char* what;
    int namesOfFirst, nameSecond, wakeAll, keepLinkPost;
    int servedFirst, servedSecond;
  };
  const ROW rows[] = {
      {"the second named", 0, 1, 0, 0, 0, 1},
      {"the first named twice", 2, 0, 0, 0, 1, 0},
      {"both named", 1, 1, 0, 0, 1, 1},
      {"none named", 0, 0, 1, 0, 1, 1},
      {"one named and a wake for all", 1, 0, 1, 0, 1, 1},
      {"the links' own posts", 0, 0, 0, 1, 1, 1},
  };
  int32_t handledFirst = connection->messagesHandled;
  int32_t handledSecond = second->messagesHandled;
  for (const ROW& row : rows) {
    SCOPED_TRACE(row.what);
    // Messages left from a row before are served first; their answers list
    // their connections again, which the second pass takes off.
    for (int pass = 0; pass < 2; ++pass) {
      monitor->Wake();
      OnePass();
    }
    DrainReceived(peer);
    DrainReceived(secondPeer);
    handledFirst = connection->messagesHandled;
    handledSecond = second->messagesHandled;

    ASSERT_TRUE(peer->Write(TEXTSPAN(const_cast<char*>("m1"), 2), 0));
    ASSERT_TRUE(secondPeer->Write(TEXTSPAN(const_cast<char*>("m2"), 2), 0));
    if (!row.keepLinkPost) monitor->wakeEvent.Reset();
    for (int i = 0; i < row.namesOfFirst; ++i) monitor->WakeFor(connection);
    if (row.nameSecond) monitor->WakeFor(second);
    if (row.wakeAll) monitor->Wake();
    OnePass();
    EXPECT_EQ(connection->messagesHandled - handledFirst, row.servedFirst);
    EXPECT_EQ(second->messagesHandled - handledSecond, row.servedSecond);
    if (row.servedFirst) {
      EXPECT_EQ(ReadFrom(peer, 2), "m1");
    }
    if (row.servedSecond) {
      EXPECT_EQ(ReadFrom(secondPeer, 2), "m2");
    }
  }
  // The final pass lets both connections go.
  monitor->stopEvent.Post();
  OnePass();
  EXPECT_EQ(monitor->Connections().Count(), 0);
  secondPeer->Close(1);
  secondPeer->Release();
  second->Release();
}

// A connection named by a wake and let go before the walk is passed over; the
// wake's hold on it is given back by that walk, or when the monitor goes.
TEST_F(MONITORFIXTURE, ConnectionNamedByAWakeAndLetGoBeforeTheWalkIsPassedOverAndFreed) {
  const struct {
    const char* what;
    int walkBeforeStop;
  } rows[] = {{"given back by the next walk", 1}, {"given back with the monitor", 0}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    g_connectionsGone = 0;
    MakeMonitor(REQUESTMONITOR::kInbound);
    COUNTEDCONNECTION* gone = new COUNTEDCONNECTION(control, "gone");
    gone->AddRef();  // the chain's
    gone->monitor = monitor;
    gone->Attach(nullptr);
    monitor->WakeFor(gone);
    EXPECT_EQ(gone->workMarked.load(), 1);
    gone->ForceDisconnect();
    gone->Release();  // the chain's reference: only the wake holds it now
    EXPECT_EQ(g_connectionsGone.load(), 0);
    if (row.walkBeforeStop) {
      OnePass();
      EXPECT_EQ(g_connectionsGone.load(), 1);
    }
    monitor->Stop();
    monitor->Release();
    monitor = nullptr;
    EXPECT_EQ(g_connectionsGone.load(), 1);
  }
}

// Results queued within a send-here scope go out from the thread that queued
// them when its outermost scope ends, with the loop's send step: in queue
// order, counted, and without waking the loop. A connection the send step
// alone does not serve keeps its results and is named for the loop instead,
// whose next walk sends them. A connection that closes after its reply has
// its side shut by that thread too, once the last result is out.
TEST_F(MONITORFIXTURE, ResultsQueuedInASendHereScopeGoOutFromThatThreadOrFromTheLoop) {
  struct ROW {
    const char* what;
    int queuedBefore;  // "x" queued outside the scope first
    int nested;        // queued within an inner scope
    int notConnected, closeAsked, closeAfterReply;
    const char* sentHere;  // what the peer has when the scope ended
  } rows[] = {
      {"a standing connection", 0, 0, 0, 0, 0, "ab"},
      {"after a result queued outside the scope", 1, 0, 0, 0, 0, "xab"},
      {"from an inner scope, at the outer one's end", 0, 1, 0, 0, 0, "ab"},
      {"closing after its reply: shut once both are out", 0, 0, 0, 0, 1, "ab"},
      {"not yet connected: the loop connects and sends", 0, 0, 1, 0, 0, ""},
      {"a close asked for: the loop closes", 0, 0, 0, 1, 0, ""},
  };
  for (const ROW& row : rows) {
    SCOPED_TRACE(row.what);
    MakeMonitor(REQUESTMONITOR::kInbound);
    Connect("here", OPEN_LISTEN);
    OnePass();  // connected
    ASSERT_EQ(connection->connected, 1);
    auto queue = [&](const char* text) {
      DATARESULT* result = new DATARESULT(nullptr);
      result->AddRef();
      result->SetStatusText(text);
      EXPECT_EQ(connection->QueueResult(result), 1);
      result->Finish();
    };
    if (row.queuedBefore) queue("x");
    if (row.notConnected) connection->connected = 0;
    if (row.closeAsked) connection->closeRequested = 1;
    connection->closeAfterReply = row.closeAfterReply;
    const int32_t handledBefore = connection->resultsHandled;
    {
      SENDHERE outer;
      if (row.nested) {
        SENDHERE inner;
        queue("a");
        queue("b");
      } else {
        queue("a");
        queue("b");
      }
      // Nothing goes before the outermost scope ends.
      EXPECT_EQ(DrainReceived(peer), "");
    }
    const std::string expected = row.sentHere;
    EXPECT_EQ(ReadFrom(peer, expected.size()), expected);
    if (!expected.empty()) {
      EXPECT_EQ(connection->resultsHandled - handledBefore, int32_t(expected.size()));
      EXPECT_EQ(connection->QueuedResults(), 0);
      // Named only by a result queued outside the scope.
      EXPECT_EQ(connection->workMarked.load(), row.queuedBefore);
      EXPECT_EQ(connection->link->shutdownSent, row.closeAfterReply);
    } else {
      EXPECT_EQ(connection->workMarked.load(), 1);
      OnePass();
      if (row.closeAsked) {
        EXPECT_EQ(connection->monitorNode, nullptr);
      } else {
        EXPECT_EQ(ReadPeer(2), "ab");
      }
    }
    EndRow();
  }
}

// While the loop is held up in the hand-over of one connection's message,
// another thread serves a second connection of the same monitor beside it:
// the thread that received its data hands its message over and sends the
// answer, and a result queued for it in a send-here scope goes out at the
// scope's end, neither waiting for the first connection. The first one's
// answer follows once it is let go, and the stop after it is clean.
TEST_F(MONITORFIXTURE, AConnectionIsServedWhileTheLoopIsBusyWithAnother) {
  MakeMonitor(REQUESTMONITOR::kInbound);
  ASSERT_EQ(monitor->StartLoop(0), 1);
  Connect("busy", OPEN_LISTEN);
  DATACONNECTION* other = nullptr;
  LOCALLINK* otherPeer = nullptr;
  OpenPair("beside", OPEN_LISTEN, &other, &otherPeer);
  ASSERT_TRUE(WaitUntil([&] { return connection->connected == 1 && other->connected == 1; }));

  ASSERT_TRUE(peer->Write(TEXTSPAN(const_cast<char*>("hold"), 4), 0));
  ASSERT_TRUE(WaitUntil([&] { return monitor->holding.load() == 1; }));

  ASSERT_TRUE(otherPeer->Write(TEXTSPAN(const_cast<char*>("ping"), 4), 0));
  ASSERT_TRUE(WaitUntil([&] { return other->link->ReceivedCount() > 0; }));
  EXPECT_EQ(monitor->ReceiveNow(other), 1);
  EXPECT_EQ(ReadFrom(otherPeer, 4), "ping");
  {
    SENDHERE here;
    DATARESULT* result = new DATARESULT(nullptr);
    result->AddRef();
    result->SetStatusText("pong");
    EXPECT_EQ(other->QueueResult(result), 1);
    result->Finish();
  }
  EXPECT_EQ(ReadFrom(otherPeer, 4), "pong");
  EXPECT_EQ(other->resultsHandled, 2);
  EXPECT_EQ(monitor->holding.load(), 1);

  monitor->letGo.store(1);
  EXPECT_EQ(ReadPeer(4), "hold");
  EXPECT_EQ(monitor->holdTimedOut.load(), 0);
  monitor->Stop();
  otherPeer->Close(1);
  otherPeer->Release();
  other->Release();
}

TEST_F(MONITORFIXTURE, ConnectionWithoutLinkIsDetachedAndReleasedOnTheNextWalk) {
  MakeMonitor(REQUESTMONITOR::kInbound);
  COUNTEDCONNECTION* bare = new COUNTEDCONNECTION(control, "bare");
  bare->AddRef();  // the chain's
  bare->monitor = monitor;
  bare->Attach(nullptr);
  ASSERT_EQ(monitor->Connections().Count(), 1);
  ASSERT_EQ(monitor->StartLoop(0), 1);
  monitor->Wake();
  ASSERT_TRUE(WaitUntil([&] { return g_connectionsGone.load() == 1; }));
  EXPECT_EQ(monitor->Connections().Count(), 0);
}

// A monitor that goes without a final pass (never started) lets go of the
// connections still attached: one that lives on no longer names the monitor
// or its chain, and leaving the chain later touches nothing of the monitor.
TEST_F(MONITORFIXTURE, AMonitorGoneWithConnectionsAttachedLeavesThemNamingNothingOfIt) {
  MakeMonitor(REQUESTMONITOR::kInbound);
  COUNTEDCONNECTION* kept = new COUNTEDCONNECTION(control, "kept");
  kept->AddRef();  // the chain's
  kept->AddRef();  // the test's
  kept->monitor = monitor;
  kept->Attach(nullptr);
  COUNTEDCONNECTION* chained = new COUNTEDCONNECTION(control, "chained");
  chained->AddRef();  // the chain's only
  chained->monitor = monitor;
  chained->Attach(nullptr);
  ASSERT_EQ(monitor->Connections().Count(), 2);
  monitor->Release();
  monitor = nullptr;
  EXPECT_EQ(g_connectionsGone.load(), 1) << "the chain's reference given back";
  EXPECT_EQ(kept->monitor, nullptr);
  EXPECT_EQ(kept->monitorNode, nullptr);
  kept->Detach(1);
  kept->Release();
  EXPECT_EQ(g_connectionsGone.load(), 2);
}

// A connection that another holder (a request, a pool) keeps past its
// monitor's final pass names the monitor until the monitor stops (a service's
// stop finds the requests that hold it by that name), then no more: what the
// holder does with it after the monitor is gone (a close, a queued result, a
// resume, a forced disconnect) reaches nothing of that monitor.
TEST_F(MONITORFIXTURE, AConnectionKeptPastItsMonitorsFinalPassNamesItUntilItStops) {
  for (const int shared : {0, 1}) {
    SCOPED_TRACE(shared ? "shared loop" : "loop of its own");
    if (shared) {
      ASSERT_EQ(DataManager->StartThread(), 1);
    }
    MakeMonitor(REQUESTMONITOR::kInbound);
    ASSERT_EQ(monitor->StartLoop(shared), 1);
    Connect(shared ? "kept-shared" : "kept-own", OPEN_LISTEN);
    monitor->Wake();
    ASSERT_TRUE(WaitUntil([&] { return connection->connected == 1; }));
    if (shared) {
      // The server's stop runs the shared loops' final passes before it stops
      // the services one by one.
      DataManager->StopThread();
      EXPECT_EQ(connection->monitorNode, nullptr);
      EXPECT_EQ(connection->monitor, monitor);
    }
    monitor->Stop();
    EXPECT_EQ(connection->monitorNode, nullptr);
    EXPECT_EQ(connection->monitor, nullptr);
    monitor->Release();
    monitor = nullptr;
    DATARESULT* result = new DATARESULT(static_cast<DATAREQUEST*>(nullptr));
    result->AddRef();
    EXPECT_EQ(connection->QueueResult(result), 1);
    result->Release();
    connection->receiveSuspended = 1;
    connection->ResumeReceive();
    connection->Disconnect(1, 0);
    connection->ForceDisconnect();
    EXPECT_EQ(EventsOf(connection), (std::vector<int>{CONN_OPENED, CONN_CONNECTED}));
    peer->Close(1);
    peer->Release();
    peer = nullptr;
    connection->Release();
    connection = nullptr;
  }
  EXPECT_EQ(g_connectionsGone.load(), 2);
}

TEST_F(MONITORFIXTURE, HandlerThatForcesTheDisconnectOfItsOwnConnectionDoesNotBreakTheWalk) {
  MakeMonitor(REQUESTMONITOR::kInbound);
  ASSERT_EQ(monitor->StartLoop(0), 1);
  Connect("drop-srv", OPEN_LISTEN);
  ASSERT_TRUE(WaitUntil([&] { return connection->connected == 1; }));
  ASSERT_TRUE(peer->Write(TEXTSPAN(const_cast<char*>("drop"), 4), 0));
  ASSERT_TRUE(WaitUntil([&] { return monitor->processed.load() == 1; }));
  ASSERT_TRUE(WaitUntil([&] { return std::atomic_ref<bSPOINTER*>(connection->monitorNode).load() == nullptr; }));
  EXPECT_EQ(EventsOf(connection), (std::vector<int>{CONN_OPENED, CONN_CONNECTED, CONN_FORCED}));
  // The loop still serves: the monitor stops cleanly afterwards.
  monitor->Stop();
  EXPECT_EQ(monitor->ThreadId(), 0u);
}

TEST_F(MONITORFIXTURE, WhileAcceptsAreInProgressNoConnectionIsServed) {
  MakeMonitor(REQUESTMONITOR::kInbound);
  DATACONNECTION* listening = new DATACONNECTION(control, "listening");
  listening->AddRef();
  monitor->listeningConnection = listening;
  listening->acceptsInProgress = 1;
  ASSERT_EQ(monitor->StartLoop(0), 1);
  Connect("busy-srv", OPEN_LISTEN);
  ASSERT_TRUE(peer->Write(TEXTSPAN(const_cast<char*>("wait"), 4), 0));
  monitor->Wake();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(connection->connected, 0);
  EXPECT_EQ(monitor->processed.load(), 0);
  listening->acceptsInProgress = 0;
  monitor->Wake();
  EXPECT_EQ(ReadPeer(4), "wait");
  monitor->Stop();
  monitor->listeningConnection = nullptr;
  listening->Release();
}

TEST_F(MONITORFIXTURE, OutboundLoopSendsOnlyEnabledRequestsAndFinishesTheOthers) {
  g_requestsGone = 0;  // (counted afresh each time the test runs)
  MakeMonitor(REQUESTMONITOR::kOutbound);
  ASSERT_EQ(monitor->StartLoop(0), 1);
  Connect("out-srv", OPEN_OUTBOUND);
  ASSERT_TRUE(WaitUntil([&] { return connection->connected == 1; }));

  g_requestsGone = 0;  // counted afresh in each run of the test
  DATAREQUEST* skipped = new COUNTEDREQUEST("skipped");
  skipped->AddRef();
  skipped->sendEnabled = 0;
  DATAREQUEST* sent = new DATAREQUEST("sent");
  sent->AddRef();
  ASSERT_EQ(connection->QueueRequest(skipped), 1);
  ASSERT_EQ(connection->QueueRequest(sent), 1);
  // Finished while still queued: released by the loop that takes it out.
  skipped->Finish();
  EXPECT_EQ(ReadPeer(4), "sent");
  EXPECT_TRUE(WaitUntil([] { return g_requestsGone.load() == 1; }));
  // (The loop counts the request once its bytes are out: the peer may read
  // them first.)
  EXPECT_TRUE(WaitUntil([&] { return monitor->sentRequests.load() == 1 && connection->messagesHandled == 1; }));
  EXPECT_EQ(monitor->sentRequests.load(), 1);
  EXPECT_EQ(connection->messagesHandled, 1);
  sent->Finish();

  // Bytes from the server come back as results.
  ASSERT_TRUE(peer->Write(TEXTSPAN(const_cast<char*>("reply"), 5), 0));
  ASSERT_TRUE(WaitUntil([&] {
    std::lock_guard<std::mutex> lock(monitor->received);
    return monitor->replies.size() == 1;
  }));
  EXPECT_EQ(monitor->replies[0], "reply");
}

TEST_F(MONITORFIXTURE, ThePiecesOfOneMessageLeaveTogetherAfterItIsWritten) {
  for (int32_t direction : {REQUESTMONITOR::kInbound, REQUESTMONITOR::kOutbound}) {
    const bool inbound = direction == REQUESTMONITOR::kInbound;
    SCOPED_TRACE(inbound ? "a result to the client" : "a request to the server");
    MakeMonitor(direction);
    auto pass = [&] { Pass(direction); };
    Connect("pieces", inbound ? OPEN_LISTEN : OPEN_OUTBOUND);
    pass();  // connected
    ASSERT_EQ(connection->connected, 1);
    monitor->watchedPeer = peer;
    if (inbound) {
      DATARESULT* result = new DATARESULT(nullptr);
      result->AddRef();
      result->SetStatusText("headbody");
      ASSERT_EQ(connection->QueueResult(result), 1);
      result->Finish();
    } else {
      DATAREQUEST* request = new DATAREQUEST("headbody");
      request->AddRef();
      ASSERT_EQ(connection->QueueRequest(request), 1);
      request->Finish();
    }
    pass();
    EXPECT_EQ(ReadPeer(8), "headbody");
    {
      std::lock_guard<std::mutex> lock(monitor->received);
      EXPECT_EQ(monitor->betweenPieces, std::vector<std::string>{""});
    }
    EndRow(direction);
  }
}

// A result is sent and let go under the monitor's Lock, unless the monitor
// says it may go without, which the echo monitor says for a result its maker
// has finished before the send step took it (the send step's is then the
// last hold on it). One its maker still holds is sent under the Lock, and
// goes when the maker lets it go.
TEST_F(MONITORFIXTURE, AResultGoesWithoutTheLockOnlyWhenTheMonitorSaysItMay) {
  struct ROW {
    const char* what;
    int monitorMay;
    int finishedFirst;  // the maker finished it before the send step
    int depthWhenSent;  // of the Lock
    int goneWithSend;   // let go by the send step itself
  } rows[] = {
      {"the default, finished", 0, 1, 1, 1},
      {"the default, still held", 0, 0, 1, 0},
      {"a monitor that may, finished", 1, 1, 0, 1},
      {"a monitor that may, still held", 1, 0, 1, 0},
  };
  for (const ROW& row : rows) {
    SCOPED_TRACE(row.what);
    MakeMonitor(REQUESTMONITOR::kInbound);
    monitor->sendsFinishedUnlocked = row.monitorMay;
    Connect("unlocked", OPEN_LISTEN);
    OnePass();  // connected
    ASSERT_EQ(connection->connected, 1);
    g_resultsGone = 0;
    g_depthWhenGone = -1;
    DATARESULT* result = new COUNTEDRESULT(nullptr);
    result->AddRef();
    result->SetStatusText("reply");
    ASSERT_EQ(connection->QueueResult(result), 1);
    if (row.finishedFirst) result->Finish();
    OnePass();
    EXPECT_EQ(ReadPeer(5), "reply");
    EXPECT_EQ(monitor->finishAfterSeen.load(), row.finishedFirst);
    EXPECT_EQ(monitor->depthWhenSent.load(), row.depthWhenSent);
    EXPECT_EQ(g_resultsGone.load(), row.goneWithSend);
    if (row.goneWithSend) {
      EXPECT_EQ(g_depthWhenGone.load(), row.depthWhenSent) << "let go as it was sent";
    } else {
      result->Finish();
      EXPECT_EQ(g_resultsGone.load(), 1);
    }
    EXPECT_EQ(g_lockDepth.load(), 0);
    EndRow();
  }
}

// A received buffer is made into its request and handed on under the
// monitor's Lock, unless the monitor says that one needs none; either way
// the answer goes out and the Lock is given back.
TEST_F(MONITORFIXTURE, AMessageIsReceivedWithoutTheLockOnlyWhenTheMonitorSaysItMay) {
  struct ROW {
    const char* what;
    int monitorMay;
    const char* text;
    int depth;  // of the Lock, when made and when processed
  } rows[] = {
      {"the default", 0, "text", 1},
      {"a monitor that may", 1, "text", 0},
      {"a monitor that may, not for this one", 1, "keep", 1},
  };
  for (const ROW& row : rows) {
    SCOPED_TRACE(row.what);
    MakeMonitor(REQUESTMONITOR::kInbound);
    monitor->receivesUnlocked = row.monitorMay;
    Connect("received", OPEN_LISTEN);
    OnePass();  // connected
    ASSERT_EQ(connection->connected, 1);
    ASSERT_TRUE(peer->Write(TEXTSPAN(const_cast<char*>(row.text), 4), 0));
    ASSERT_TRUE(WaitUntil([&] {
      OnePass();
      return monitor->processed.load() == 1;
    }));
    EXPECT_EQ(ReadPeer(4), row.text);
    EXPECT_EQ(monitor->depthWhenCreated.load(), row.depth);
    EXPECT_EQ(monitor->depthWhenProcessed.load(), row.depth);
    EXPECT_EQ(g_lockDepth.load(), 0);
    EndRow();
  }
}

TEST_F(MONITORFIXTURE, StopEndsAListenerThreadByAskingItSoItsLocksAreGivenBack) {
  MakeMonitor(REQUESTMONITOR::kInbound);
  static MSEMAPHORE held;
  static std::atomic<int> tidied{0};
  tidied = 0;
  ESEMAPHORE listenerEvent(1);
  monitor->listenerWaitEvent = &listenerEvent;
  DATACONNECTION* listening = new DATACONNECTION(control, "listening");
  listening->AddRef();
  auto routine = [](void* argument) {
    REQUESTMONITOR* m = static_cast<REQUESTMONITOR*>(argument);
    held.Reserve(-1);
    for (int i = 0; i < 100000 && !m->listenerStopRequested.load(); ++i) {
      m->listenerWaitEvent->Wait(1000);
      m->listenerWaitEvent->Reset();
    }
    held.Release();
    tidied = 1;
  };
  ASSERT_EQ(monitor->StartListener(listening, routine), 1);
  ASSERT_TRUE(WaitUntil([&] { return held.IsReserved(); }));
  monitor->Stop();
  EXPECT_EQ(tidied.load(), 1);
  EXPECT_EQ(monitor->listenerThread, nullptr);
  EXPECT_EQ(held.Reserve(0), 1);
  held.Release();
  monitor->listeningConnection = nullptr;
  listening->Release();
}

TEST(DataManager, OwnsTheSystemStoreAndHandsOutObjectAndRequestIds) {
  ASSERT_NE(DataManager, nullptr);
  EXPECT_EQ(SystemStore(), DataManager->systemStore);
  EXPECT_EQ(DataManager->systemStore->OwnerName(), "*system");
  EXPECT_EQ(DataManager->systemStore->StoreName(), "SystemGeneralStore");
  EXPECT_EQ(DataManager->systemStore->Ids(), DataManager->objectIds);
  EXPECT_EQ(RequestIdControl(), DataManager->requestIds);
  uint32_t before = DataManager->requestIds->NextId();
  DATAREQUEST* request = new DATAREQUEST("GET", 1);
  request->AddRef();
  EXPECT_EQ(request->requestId.id, before);
  request->Release();
}

TEST(DataManager, ConnectionHookIsCalledOnlyWhenInstalled) {
  g_hookCalls = 0;
  DataConnectionHook = nullptr;
  CallDataConnectionHook(nullptr, CONN_OPENED);  // nothing installed: nothing happens
  DataConnectionHook = [](DATACONNECTION*, int event) { g_hookCalls += event; };
  CallDataConnectionHook(nullptr, CONN_CLOSED);
  DataConnectionHook = nullptr;
  EXPECT_EQ(g_hookCalls.load(), CONN_CLOSED);
}

}  // namespace
