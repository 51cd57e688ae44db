// An instance's queue under load: several threads queue requests of many
// client connections while the instance's own workers take and give them back,
// and a stop or an end of requests comes in between. No request is lost, run
// twice or left behind, no two requests of one connection run at once, and a
// connection's requests run in the order they were queued.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "server/appdef.h"
#include "server/appinst.h"
#include "server/testsvc.h"
#include "support/sockwait.h"

namespace {

using QueueLoadTest = SERVERFIXTURE;

constexpr int kMaxClients = 16;
constexpr int kMaxRequests = 4096;

// A request numbered among all of a run and within its client connection's.
class SEQREQUEST : public COUNTEDREQUEST {
 public:
  SEQREQUEST(APPINSTANCE* instance, int indexArg, int clientArg, int seqArg)
      : COUNTEDREQUEST(instance), index(indexArg), client(clientArg), seq(seqArg) {}
  const int index;
  const int client;
  const int seq;
};

// What the workers saw (the runner is a plain function).
struct SEEN {
  std::array<std::atomic<int>, kMaxRequests> runs{};
  std::array<std::atomic<int>, kMaxClients> busy{};
  std::array<std::atomic<int>, kMaxClients> lastSeq{};
  std::atomic<int> total{0};
  std::atomic<int> takenAny{0};  // every request a worker took, of any kind
  std::atomic<int> overlaps{0};
  std::atomic<int> outOfOrder{0};

  void Clear() {
    for (auto& n : runs) n = 0;
    for (auto& n : busy) n = 0;
    for (auto& n : lastSeq) n = -1;
    total = takenAny = overlaps = outOfOrder = 0;
  }
};
SEEN g_seen;

// Takes what it can, runs each request (checking its connection is not run
// elsewhere and its turn has come), ends it and gives it back.
void CountingRunner(APPINSTANCE* self) {
  for (int turns = 0; turns < kMaxRequests; ++turns) {
    APPREQUEST* taken = self->TakeRequest();
    if (!taken) break;
    ++g_seen.takenAny;
    if (auto* request = dynamic_cast<SEQREQUEST*>(taken)) {
      if (g_seen.busy[request->client].exchange(1)) ++g_seen.overlaps;
      if (request->seq <= g_seen.lastSeq[request->client].load()) ++g_seen.outOfOrder;
      g_seen.lastSeq[request->client] = request->seq;
      ++g_seen.runs[request->index];
      if (request->seq % 7 == 0) std::this_thread::yield();
      g_seen.busy[request->client] = 0;
      ++g_seen.total;
    }
    taken->Free(1);
    self->DoneWith(taken);
  }
}

// A started instance of the definition whose runner counts what it takes.
APPINSTANCE* StartedPool(APPDEFINITION* definition) {
  APPINSTANCE* pool = new APPINSTANCE(definition);
  pool->AddRef();
  pool->Start(&CountingRunner);
  return pool;
}

// Queues a counted request of the client (its own reference held until Free).
void QueueSeq(APPINSTANCE* pool, APPCONNECTION* client, int index, int clientIndex, int seq) {
  auto* request = new SEQREQUEST(pool, index, clientIndex, seq);
  request->AddRef();
  request->SetConnection(APPREQUEST::INBOUND, client);
  pool->Queue(request, 0);
}

TEST_F(QueueLoadTest, ManySubmittersAndWorkersLoseDoubleAndReorderNothing) {
  enum MODE { kRunAll, kStopMidway, kEndWhileRunning };
  const struct {
    const char* name;
    int workers;
    int submitters;
    int clients;
    int perClient;
    MODE mode;
  } cases[] = {
      {"2 workers, all run", 2, 3, 6, 60, kRunAll},
      {"4 workers, all run", 4, 4, 12, 40, kRunAll},
      {"one worker per client", 8, 2, 8, 40, kRunAll},
      {"stop while queueing", 4, 3, 9, 60, kStopMidway},
      {"requests ended while the workers run", 3, 3, 6, 60, kEndWhileRunning},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_LE(c.clients, kMaxClients);
    const int total = c.clients * c.perClient;
    ASSERT_LE(total, kMaxRequests);
    g_seen.Clear();
    const int before = COUNTEDREQUEST::live;
    APPINSTANCE* pool = StartedPool(definition);
    ASSERT_EQ(pool->StartWorkers(c.workers), 1);

    std::vector<APPCONNECTION*> clients;
    for (int n = 0; n < c.clients; ++n)
      clients.push_back(NewClientConnection(definition, ("127.0.0." + std::to_string(n + 2)).c_str()));
    std::atomic<int> queued{0};
    // Each submitter queues the requests of its own clients, round by round.
    std::vector<std::thread> submitters;
    for (int s = 0; s < c.submitters; ++s) {
      submitters.emplace_back([&, s] {
        for (int seq = 0; seq < c.perClient; ++seq) {
          for (int client = s; client < c.clients; client += c.submitters) {
            QueueSeq(pool, clients[size_t(client)], client * c.perClient + seq, client, seq);
            ++queued;
          }
          if (seq % 16 == 0) std::this_thread::yield();
        }
      });
    }
    std::thread ender;
    std::atomic<bool> ending{true};
    if (c.mode == kStopMidway) {
      EXPECT_TRUE(WaitFor([&] { return g_seen.total.load() >= total / 4; }, 20000));
      pool->StopTaking();
    } else if (c.mode == kEndWhileRunning) {
      ender = std::thread([&] {
        for (int round = 0; round < 200 && ending.load(); ++round) {
          pool->EndRequests(nullptr);
          std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
      });
    }
    for (std::thread& submitter : submitters) submitter.join();
    EXPECT_EQ(queued.load(), total);
    if (c.mode == kRunAll) {
      EXPECT_TRUE(WaitFor([&] { return g_seen.total.load() == total; }, 20000)) << g_seen.total.load();
    } else if (c.mode == kEndWhileRunning) {
      ending = false;
      ender.join();
      // What was neither run nor ended yet is ended now.
      EXPECT_TRUE(WaitFor(
          [&] {
            MSEMLOCK guard(pool->queue.Mutex());
            return pool->queue.IsEmpty();
          },
          20000));
      pool->StopTaking();
    }
    pool->EndRequests(nullptr);
    EXPECT_TRUE(pool->queue.IsEmpty());

    int runTwice = 0;
    int notRun = 0;
    for (int n = 0; n < total; ++n) {
      runTwice += g_seen.runs[size_t(n)].load() > 1;
      notRun += g_seen.runs[size_t(n)].load() == 0;
    }
    EXPECT_EQ(runTwice, 0);
    if (c.mode == kRunAll) { EXPECT_EQ(notRun, 0); }
    EXPECT_EQ(g_seen.overlaps.load(), 0);
    EXPECT_EQ(g_seen.outOfOrder.load(), 0);
    EXPECT_TRUE(WaitFor([&] { return COUNTEDREQUEST::live.load() == before; }, 20000))
        << COUNTEDREQUEST::live.load() - before << " left";
    pool->StopTaking();
    pool->Stop();
    EXPECT_EQ(pool->Workers(), 0);
    EXPECT_EQ(COUNTEDREQUEST::live.load(), before);
    pool->Release();
    for (APPCONNECTION* client : clients) client->Release();
  }
}

// What the submitting thread served itself (APPINSTANCE::runOne).
std::atomic<int> g_servedHere{0};
std::thread::id g_servedOn;
void ServeOne(APPINSTANCE* self, APPREQUEST* taken) {
  g_servedOn = std::this_thread::get_id();
  ++g_servedHere;
  taken->Free(1);
  self->DoneWith(taken);
}
int AnyRequest(APPINSTANCE*, const APPREQUEST*) { return 1; }
int NoRequest(APPINSTANCE*, const APPREQUEST*) { return 0; }

// A request submitted within a RUNHERE scope, which the instance's filter lets
// through, is served by the submitting thread once the scope ends, and by no
// worker; otherwise the workers take it as before.
TEST_F(QueueLoadTest, ARequestSubmittedWithinARunHereScopeIsServedByThatThreadWhenTheScopeEnds) {
  const struct {
    const char* name;
    int scope;
    APPRUNHEREFILTER filter;
    int here;
  } cases[] = {
      {"within a scope, let through", 1, &AnyRequest, 1},
      {"within a scope, held back by the filter", 1, &NoRequest, 0},
      {"outside any scope", 0, &AnyRequest, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    g_seen.Clear();
    g_servedHere = 0;
    g_servedOn = std::thread::id();
    APPINSTANCE* pool = StartedPool(definition);
    ASSERT_EQ(pool->StartWorkers(2), 1);
    pool->runOne = &ServeOne;
    pool->mayRunHere = c.filter;
    APPCONNECTION* client = NewClientConnection(definition, "127.0.0.2");
    {
      std::optional<RUNHERE> scope;
      if (c.scope) scope.emplace();
      ASSERT_NE(pool->SubmitRequest(NewClientRequest("GET /a", client)), nullptr);
      // Not before the scope ends: the thread may still hold its connection.
      EXPECT_EQ(g_servedHere.load(), 0);
    }
    if (c.here) {
      EXPECT_EQ(g_servedHere.load(), 1);
      EXPECT_EQ(g_servedOn, std::this_thread::get_id());
    } else {
      EXPECT_TRUE(WaitFor([&] { return g_seen.takenAny.load() == 1; }, 10000));
      EXPECT_EQ(g_servedHere.load(), 0);
    }
    // Nothing was served twice.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(g_servedHere.load() + g_seen.takenAny.load(), 1);
    EXPECT_TRUE(pool->queue.IsEmpty());
    pool->StopTaking();
    pool->Stop();
    pool->Release();
    client->Release();
  }
}

// Workers that fall asleep between bursts are woken for every burst, however
// the bursts and the workers' sleep meet: every request of every burst is run.
TEST_F(QueueLoadTest, WorkersAsleepBetweenBurstsTakeEveryBurst) {
  const struct {
    const char* name;
    int workers;
    int burst;
  } cases[] = {
      {"one request at a time, one worker", 1, 1},
      {"one request at a time, four workers", 4, 1},
      {"bursts larger than the workers", 3, 7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    g_seen.Clear();
    const int before = COUNTEDREQUEST::live;
    APPINSTANCE* pool = StartedPool(definition);
    ASSERT_EQ(pool->StartWorkers(c.workers), 1);
    APPCONNECTION* client = NewClientConnection(definition, "127.0.0.2");
    int index = 0;
    for (int round = 0; round < 40; ++round) {
      for (int n = 0; n < c.burst; ++n, ++index) {
        QueueSeq(pool, client, index, 0, index);
      }
      ASSERT_TRUE(WaitFor([&] { return g_seen.total.load() == index; }, 20000)) << round;
      // Now and then long enough for the workers to be asleep.
      if (round % 4 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(3));
    }
    EXPECT_EQ(g_seen.outOfOrder.load(), 0);
    EXPECT_EQ(g_seen.overlaps.load(), 0);
    pool->StopTaking();
    pool->Stop();
    EXPECT_EQ(COUNTEDREQUEST::live.load(), before);
    pool->Release();
    client->Release();
  }
}

// Client requests submitted while the instance stops: each is either refused
// (its caller finishes it) or queued before the stop's sweep, which ends it.
// None is left on the queue of a stopped instance, where nothing takes it.
TEST_F(QueueLoadTest, SubmitsDuringAStopAreRefusedOrEndedNeverLeftQueued) {
  constexpr int kSubmitters = 3;
  constexpr int kEach = 150;
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE(round);
    APPINSTANCE* pool = new APPINSTANCE(definition);
    pool->AddRef();
    APPCONNECTION* client = NewClientConnection(definition, "127.0.0.2");
    std::atomic<int> accepted{0};
    std::atomic<int> refused{0};
    std::vector<std::thread> submitters;
    for (int s = 0; s < kSubmitters; ++s) {
      submitters.emplace_back([&] {
        for (int n = 0; n < kEach; ++n) {
          DATAREQUEST* message = NewClientRequest("GET /", client);
          if (pool->SubmitRequest(message)) {
            ++accepted;
          } else {
            message->Finish();
            ++refused;
          }
        }
      });
    }
    // The stop comes early in some rounds and late in others.
    EXPECT_TRUE(WaitFor([&] { return accepted.load() >= 20 * (round + 1); }, 20000));
    pool->StopTaking();
    pool->EndRequests(nullptr);
    for (std::thread& submitter : submitters) submitter.join();
    EXPECT_EQ(accepted.load() + refused.load(), kSubmitters * kEach);
    {
      MSEMLOCK guard(pool->queue.Mutex());
      EXPECT_TRUE(pool->queue.IsEmpty());
    }
    // Nothing was taken: the sweep ended everything queued before the stop.
    EXPECT_EQ(client->ownerRequest, nullptr);
    pool->Stop();
    pool->Release();
    client->Release();
  }
}

}  // namespace
