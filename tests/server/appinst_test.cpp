// Instances, requests and connections: the queue discipline with holds,
// restarts and delayed restarts, when a request is released, retries, and the
// connection slots a request owns.
#include "server/appinst.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <initializer_list>
#include <thread>
#include <vector>

#include "comms/commlink.h"
#include "platform/spsystem.h"
#include "server/testsvc.h"
#include "support/linktest.h"

namespace {

using RequestTest = SERVERFIXTURE;

// Waits (bounded) until the condition holds; answers whether it did.
template <class CONDITION>
bool WaitUntil(CONDITION condition, int milliseconds) {
  for (int waited = 0; waited < milliseconds && !condition(); waited += 5)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return condition();
}

COUNTEDREQUEST* NewCounted(APPINSTANCE* instance) {
  COUNTEDREQUEST* request = new COUNTEDREQUEST(instance);
  request->AddRef();  // held by itself until Free
  return request;
}

// A counted request for the client's request `command`, holding the client's
// connection.
COUNTEDREQUEST* NewClientsRequest(APPINSTANCE* instance, APPCONNECTION* client, const char* command) {
  COUNTEDREQUEST* request = NewCounted(instance);
  DATAREQUEST* message = NewClientRequest(command, client);
  request->message = message;
  message->process = request;
  request->SetConnection(APPREQUEST::INBOUND, client);
  return request;
}

TEST_F(RequestTest, HeldRequestIsDeferredAndQueuedExactlyOnceWhenItsHoldGoes) {
  const int before = COUNTEDREQUEST::live;
  COUNTEDREQUEST* request = NewCounted(instance);
  request->holdCount = 1;
  instance->Queue(request, 0);
  EXPECT_EQ(request->queuedCount, 1);
  EXPECT_EQ(instance->NextRequest(), nullptr);
  EXPECT_EQ(request->deferred, 1);
  EXPECT_EQ(request->queuedCount, 0);
  EXPECT_EQ(request->active, 1);
  EXPECT_EQ(definition->activeRequests.Count(), 1);

  // The holder gives its hold back with the restart.
  EXPECT_EQ(request->Restart(1, nullptr), 1);
  EXPECT_EQ(request->holdCount, 0);
  EXPECT_EQ(request->deferred, 0);
  EXPECT_EQ(instance->queue.Count(), 1);
  EXPECT_EQ(instance->NextRequest(), request);
  EXPECT_EQ(instance->NextRequest(), nullptr);
  // Taken twice, still one entry in the active chain.
  EXPECT_EQ(definition->activeRequests.Count(), 1);
  request->Free(0);
  EXPECT_EQ(COUNTEDREQUEST::live, before);
  EXPECT_EQ(definition->activeRequests.Count(), 0);
}

TEST_F(RequestTest, RestartCancelsADelayedRestartAndQueuesOnce) {
  COUNTEDREQUEST* request = NewCounted(instance);
  instance->Queue(request, 0);
  ASSERT_EQ(instance->NextRequest(), request);
  ++request->holdCount;  // the delay's hold
  ASSERT_EQ(request->DelayRestart(30, 0), 1);
  EXPECT_TRUE(request->IsRestartQueued());
  DATAOBJECT* object = reinterpret_cast<DATAOBJECT*>(request);  // only tested for null
  EXPECT_EQ(request->Restart(1, object), 1);
  EXPECT_FALSE(request->IsRestartQueued());
  EXPECT_EQ(request->holdCount, 0);
  EXPECT_EQ(request->restartFlag, 1);
  EXPECT_EQ(instance->queue.Count(), 1);
  EXPECT_EQ(instance->NextRequest(), request);
  request->Free(0);
}

TEST_F(RequestTest, DelayedRestartFiresOnTheTimerListAndConsumesTheHold) {
  COUNTEDREQUEST* request = NewCounted(instance);
  instance->Queue(request, 0);
  ASSERT_EQ(instance->NextRequest(), request);
  ++request->holdCount;
  ASSERT_EQ(request->DelayRestart(0, 1), 1);  // below a second counts as one
  EXPECT_EQ(instance->queue.Count(), 0);
  FireTimer(request->restartTimer);
  EXPECT_EQ(request->holdCount, 0);
  EXPECT_EQ(request->restartFlag, 1);
  EXPECT_EQ(instance->NextRequest(), request);
  EXPECT_EQ(instance->NextRequest(), nullptr);
  request->Free(0);
}

TEST_F(RequestTest, DelayedRestartMayEndTheRequestItRuns) {
  // Without an instance the restart frees the request inside the timer's run;
  // the timer list must not be left holding a timer inside the freed request.
  const int before = COUNTEDREQUEST::live;
  COUNTEDREQUEST* request = NewCounted(nullptr);
  request->holdCount = 1;
  ASSERT_EQ(request->DelayRestart(5, 0), 1);
  FireTimer(request->restartTimer);
  EXPECT_EQ(COUNTEDREQUEST::live, before);
  // A delay taken back with its request leaves nothing on the list.
  COUNTEDREQUEST* other = NewCounted(instance);
  const int32_t queued = SpBlock.control->timers.Count();
  ASSERT_EQ(other->DelayRestart(5, 0), 1);
  EXPECT_EQ(SpBlock.control->timers.Count(), queued + 1);
  other->Free(0);
  EXPECT_EQ(SpBlock.control->timers.Count(), queued);
  EXPECT_EQ(COUNTEDREQUEST::live, before);
}

TEST_F(RequestTest, FreeLeavesAQueuedRequestToTheQueue) {
  const int before = COUNTEDREQUEST::live;
  COUNTEDREQUEST* request = NewCounted(instance);
  instance->Queue(request, 0);
  request->Free(1);
  EXPECT_EQ(COUNTEDREQUEST::live, before + 1) << "still queued: not released";
  // The runner takes it (no client request any more) and ends it.
  PumpRequests(definition);
  EXPECT_EQ(COUNTEDREQUEST::live, before);
  EXPECT_TRUE(definition->processed.empty());
}

TEST_F(RequestTest, RestartWithoutInstanceFreesTheRequest) {
  const int before = COUNTEDREQUEST::live;
  COUNTEDREQUEST* request = NewCounted(nullptr);
  request->holdCount = 1;
  EXPECT_EQ(request->Restart(1, nullptr), 0);
  EXPECT_EQ(COUNTEDREQUEST::live, before);
}

TEST_F(RequestTest, DestroyedInstanceFreesWhatItsQueueHolds) {
  const int before = COUNTEDREQUEST::live;
  APPINSTANCE* second = new APPINSTANCE(definition);
  second->AddRef();
  for (int i = 0; i < 3; ++i) second->Queue(NewCounted(second), 0);
  EXPECT_EQ(COUNTEDREQUEST::live, before + 3);
  second->Release();
  EXPECT_EQ(COUNTEDREQUEST::live, before);
}

TEST_F(RequestTest, RetryResetsTheAttemptAndASuppressedAttemptCountsAsLogged) {
  APPCONNECTION* client = NewClientConnection(definition, "127.0.0.2");
  APPCONNECTION* server = NewClientConnection(definition, "127.0.0.20");
  definition->process = [&](APPREQUEST* request) {
    if (definition->processed.size() == 1) {
      request->SetConnection(APPREQUEST::OUTBOUND, server);
      request->resultCode = 9989;
      request->connectFailed = 1;
      request->resultFailed = 1;
      request->logSuppressed = 1;
      request->LogRequest(nullptr);  // suppressed: nothing written
      request->Retry(1);
      EXPECT_EQ(request->outbound, nullptr);
      EXPECT_EQ(request->resultCode + request->connectFailed + request->resultFailed, 0);
      EXPECT_EQ(request->logged, 1);
      EXPECT_EQ(request->logSuppressed, 0);
      request->LogRequest(nullptr);  // already counted as logged
      request->Restart(0, nullptr);
      return;
    }
    request->Completed(nullptr);
    request->Completed(nullptr);  // once only
    request->Free(0);
  };
  definition->SubmitRequest(NewClientRequest("GET /retry", client));
  PumpRequests(definition);
  EXPECT_EQ(definition->processed.size(), 2u);
  EXPECT_EQ(type->TestLog()->lines, (std::vector<std::string>{"GET /retry by 127.0.0.2"}));
  EXPECT_EQ(server->RefCount(), 1);
  EXPECT_EQ(client->RefCount(), 1);
  server->Release();
  client->Release();
}

TEST_F(RequestTest, SlotsCountTheirConnectionsAndMarkOnlyTheFirstOwner) {
  APPCONNECTION* connection = NewClientConnection(definition, "127.0.0.2");
  COUNTEDREQUEST* first = NewCounted(instance);
  COUNTEDREQUEST* second = NewCounted(instance);
  first->SetConnection(APPREQUEST::INBOUND, connection);
  second->SetConnection(APPREQUEST::OUTBOUND, connection);
  EXPECT_EQ(connection->RefCount(), 3);
  EXPECT_EQ(connection->ownerRequest, first);
  first->SetConnection(APPREQUEST::INBOUND, connection);  // the same: nothing
  EXPECT_EQ(connection->RefCount(), 3);
  first->SetConnection(APPREQUEST::INBOUND, nullptr);
  EXPECT_EQ(connection->ownerRequest, nullptr);
  EXPECT_EQ(connection->RefCount(), 2);
  second->Free(0);
  EXPECT_EQ(connection->RefCount(), 1);
  first->Free(0);
  connection->Release();
}

TEST_F(RequestTest, AbortedFreeDisconnectsOnlyConnectionsItOwnsAndFinishesTheRequest) {
  APPCONNECTION* client = NewClientConnection(definition, "127.0.0.2");
  DATAREQUEST* message = NewClientRequest("GET /abort", client);
  APPREQUEST* request = instance->SubmitRequest(message);
  ASSERT_NE(request, nullptr);
  EXPECT_EQ(message->process, request);
  EXPECT_EQ(client->ownerRequest, request);
  ASSERT_EQ(instance->NextRequest(), request);
  message->AddRef();  // the reference its finish gives back
  message->AddRef();  // as a server connection's queue holds it
  request->Free(1);
  EXPECT_EQ(client->ownerRequest, nullptr);
  EXPECT_EQ(client->RefCount(), 1);
  EXPECT_EQ(message->sendEnabled, 0) << "an ended request is never sent";
  message->Release();
  client->Release();
}

TEST_F(RequestTest, WakeMarksTheDefinitionAndPostsTheMonitorsEvent) {
  ServerSystem->manager.workEvent.Reset();
  instance->workEvent.Reset();
  definition->hasWork = 0;
  instance->Wake();
  EXPECT_EQ(definition->hasWork, 1);
  EXPECT_EQ(instance->workEvent.IsPosted(), 1);
  EXPECT_EQ(ServerSystem->manager.workEvent.IsPosted(), 1);
  instance->RequestStop();
  EXPECT_EQ(instance->stop, 1);
}

TEST_F(RequestTest, DestroyedConnectionLeavesItsOwnersSlotAndLogsOut) {
  definition->AddAccount("frank");
  APPCONNECTION* connection = NewClientConnection(definition, "127.0.0.2", "frank");
  ASSERT_EQ(connection->Login("frank", nullptr, nullptr), LOGIN_OK);
  EXPECT_EQ(Manager().activeUsers, 1);
  connection->Release();
  EXPECT_EQ(Manager().activeUsers, 0);
}

// A stop while a worker processes a request: whatever the stop does (wait for
// the worker, or end the instance's requests from another thread or from the
// worker itself), the request is freed only once the worker is done with it,
// exactly once, and no request is taken after the stop.
TEST_F(RequestTest, AStopWhileAWorkerProcessesARequestFreesItOnlyOnceTheWorkerIsDone) {
  enum STOP { kWaitsForTheWorker, kEndsFromAnotherThread, kEndsFromTheWorker };
  struct CASE {
    const char* name;
    STOP stop;
    bool queuedAgain;  // an event restarts the request while it is processed
  } cases[] = {
      {"stop waits, request queued again", kWaitsForTheWorker, true},
      {"stop waits, request not queued", kWaitsForTheWorker, false},
      {"ended from another thread, queued again", kEndsFromAnotherThread, true},
      {"ended from another thread, not queued", kEndsFromAnotherThread, false},
      {"the worker stops its own service", kEndsFromTheWorker, true},
  };
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.name);
    APPINSTANCE* runner = new APPINSTANCE(definition);
    runner->AddRef();
    const int before = COUNTEDREQUEST::live;
    APPCONNECTION* client = NewClientConnection(definition, "127.0.0.2");
    COUNTEDREQUEST* request = NewClientsRequest(runner, client, "GET /busy");
    DATAREQUEST* message = request->message;
    runner->Queue(request, 0);

    std::atomic<bool> taken{false}, go{false}, done{false}, intact{true};
    std::thread worker([&] {
      APPREQUEST* mine = runner->TakeRequest();
      if (mine != request) {
        intact = false;
        taken = true;
        return;
      }
      taken = true;
      WaitUntil([&] { return go.load(); }, 10000);
      if (c.stop == kEndsFromTheWorker) {
        runner->StopTaking();  // its own: no wait
        runner->EndRequests(nullptr);
      }
      // Everything the worker reaches is still there.
      if (mine->message != message || mine->inbound != client || COUNTEDREQUEST::live != before + 1)
        intact = false;
      done = true;
      runner->DoneWith(mine);
    });
    ASSERT_TRUE(WaitUntil([&] { return taken.load(); }, 10000));
    EXPECT_EQ(request->inProcess, 1);
    if (c.queuedAgain) request->Restart(0, nullptr);

    std::atomic<bool> stopReturned{false}, doneWhenStopReturned{false};
    std::thread stopper;
    if (c.stop == kWaitsForTheWorker) {
      stopper = std::thread([&] {
        runner->StopTaking();
        doneWhenStopReturned = done.load();
        stopReturned = true;
        runner->EndRequests(nullptr);
      });
      // A stop that does not wait would return now, before the worker is done.
      WaitUntil([&] { return stopReturned.load(); }, 200);
    } else if (c.stop == kEndsFromAnotherThread) {
      runner->EndRequests(nullptr);
      EXPECT_EQ(request->EndsWhenDone(), 1);
    }
    go = true;
    worker.join();
    if (stopper.joinable()) {
      stopper.join();
      EXPECT_TRUE(doneWhenStopReturned.load());
    }
    EXPECT_EQ(runner->queue.Count(), 0) << "queued again, then taken off by the stop";
    EXPECT_TRUE(intact.load());
    EXPECT_EQ(COUNTEDREQUEST::live, before) << "ended once the worker was done";
    EXPECT_EQ(client->ownerRequest, nullptr);
    EXPECT_EQ(client->RefCount(), 1);
    if (c.stop != kEndsFromAnotherThread) {
      // Nothing is taken once the stop has begun.
      COUNTEDREQUEST* late = NewCounted(runner);
      runner->Queue(late, 0);
      EXPECT_EQ(runner->TakeRequest(), nullptr);
      EXPECT_EQ(runner->queue.Count(), 1);
    }
    runner->Release();  // ends what is still queued
    EXPECT_EQ(COUNTEDREQUEST::live, before);
    client->Release();
  }
}

// A request taken before the stop and waiting elsewhere (for its server, a
// line, an object) is in no queue: the stop ends it once, while its service
// is there, so its client's logout finds the service's user table. Ending
// again, freeing again or a late restart changes nothing.
TEST_F(RequestTest, AStopEndsATakenRequestThatWaitsOnceAndItsClientLogsOutOfALiveService) {
  definition->AddAccount("frank");
  const int before = COUNTEDREQUEST::live;
  APPCONNECTION* client = NewClientConnection(definition, "127.0.0.2", "frank");
  ASSERT_EQ(client->Login("frank", nullptr, nullptr), LOGIN_OK);
  EXPECT_EQ(Manager().activeUsers, 1);
  COUNTEDREQUEST* request = NewClientsRequest(instance, client, "GET /waits");
  client->Release();  // the request holds the client's connection now
  instance->Queue(request, 0);
  APPREQUEST* taken = instance->TakeRequest();
  ASSERT_EQ(taken, request);
  instance->DoneWith(taken);  // processed: it now waits, queued nowhere
  ASSERT_EQ(COUNTEDREQUEST::live, before + 1);
  request->AddRef();  // a connection event still holds it

  instance->StopTaking();
  instance->EndRequests(nullptr);
  EXPECT_EQ(request->cancelled + request->resultFailed, 2);
  EXPECT_EQ(request->inbound, nullptr);
  EXPECT_EQ(Manager().activeUsers, 0) << "logged out while the service is there";
  instance->EndRequests(nullptr);  // nothing left to end
  request->Free(1);                // a second end releases nothing
  EXPECT_EQ(request->Restart(0, nullptr), 1);
  EXPECT_EQ(instance->queue.Count(), 0) << "an ended request is not queued again";
  EXPECT_EQ(COUNTEDREQUEST::live, before + 1);
  request->Release();
  EXPECT_EQ(COUNTEDREQUEST::live, before);
}

// A request that arrives while its instance stops is refused at once (its
// caller answers it): queued, it would never be taken, the stop's end of
// requests has looked already, and it would outlive its connection's monitor.
TEST_F(RequestTest, AStoppingInstanceRefusesANewRequest) {
  APPCONNECTION* client = NewClientConnection(definition, "127.0.0.2");
  DATAREQUEST* message = NewClientRequest("GET /late", client);
  message->AddRef();
  instance->StopTaking();
  EXPECT_EQ(instance->SubmitRequest(message), nullptr);
  EXPECT_EQ(definition->SubmitRequest(message), 0);
  EXPECT_EQ(instance->queue.Count(), 0);
  EXPECT_EQ(message->process, nullptr);
  EXPECT_EQ(client->ownerRequest, nullptr);
  message->Finish();
  client->Release();
}

// A connection event runs under the service's lock and may look at a waiting
// request and its message, or restart it. A stop that ends the request
// meanwhile waits until the event is done: the event finds the request whole,
// and the stop takes back the restart the event made, so the request ends once
// and is left on no queue.
TEST_F(RequestTest, AStopEndsAWaitingRequestOnlyOnceAConnectionEventUnderTheServiceLockIsDone) {
  const int before = COUNTEDREQUEST::live;
  APPCONNECTION* client = NewClientConnection(definition, "127.0.0.2");
  COUNTEDREQUEST* request = NewClientsRequest(instance, client, "GET /event");
  DATAREQUEST* message = request->message;
  instance->Queue(request, 0);
  APPREQUEST* taken = instance->TakeRequest();
  ASSERT_EQ(taken, request);
  instance->DoneWith(taken);  // processed: it now waits, queued nowhere
  request->AddRef();          // the event's own hold
  const int32_t held = request->RefCount();

  definition->lock.Enter();  // the event is being handled
  std::atomic<bool> ended{false};
  std::thread stopper([&] {
    instance->StopTaking();
    instance->EndRequests(nullptr);
    ended = true;
  });
  // The stop has picked the request (it holds it) and waits for the lock; a
  // stop that did not wait would have ended it by now.
  EXPECT_TRUE(WaitUntil([&] { return request->RefCount() > held || ended.load(); }, 10000));
  WaitUntil([&] { return ended.load(); }, 200);
  const bool waited = !ended.load();
  EXPECT_TRUE(waited) << "ended while the event holds the service's lock";
  if (waited) {
    EXPECT_EQ(message->process, request) << "the event finds the request whole";
    EXPECT_EQ(request->inbound, client);
  }
  request->Restart(0, nullptr);  // the event restarts it
  definition->lock.Leave();
  stopper.join();

  EXPECT_EQ(request->message, nullptr);
  EXPECT_EQ(request->inbound, nullptr);
  EXPECT_EQ(instance->queue.Count(), 0) << "the restart taken back by the stop";
  EXPECT_EQ(request->queuedCount, 0);
  EXPECT_EQ(COUNTEDREQUEST::live, before + 1) << "only the event's hold is left";
  request->Release();
  EXPECT_EQ(COUNTEDREQUEST::live, before);
  client->Release();
}

// A stop ends a request that waits (for its server, a line, an object) and
// was taken behind an earlier request of the same client: that earlier one
// owns the client's connection still, or owned it and has gone. The client
// gets no answer from the ended request, so its connection is closed now, as
// it is for the owner's end, not left open until its monitor stops.
TEST_F(RequestTest, AStopClosesTheClientOfEveryRequestItEndsOwnerOrNot) {
  enum EARLIER { kNone, kGone, kInProcess };
  struct CASE {
    const char* name;
    EARLIER earlier;  // the client's request before the one that waits
  } cases[] = {
      {"the waiting request owns the connection", kNone},
      {"its owner was answered and has gone", kGone},
      {"its owner is still in process", kInProcess},
  };
  SMALLBUFFERS buffers;
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.name);
    const int before = COUNTEDREQUEST::live;
    APPINSTANCE* runner = new APPINSTANCE(definition);
    runner->AddRef();
    APPCONNECTION* client = NewClientConnection(definition, "127.0.0.2");
    COMMLINK* link = new COMMLINK(LINK_BOTH, nullptr);
    link->AddRef();
    link->Open("browser", buffers.group, 0);
    client->SetLink(link, 1);
    ASSERT_EQ(client->Open(nullptr, 0, 3), 0);

    COUNTEDREQUEST* earlier = c.earlier == kNone ? nullptr : NewClientsRequest(runner, client, "GET /first");
    COUNTEDREQUEST* waiting = NewClientsRequest(runner, client, "GET /waits");
    EXPECT_EQ(client->ownerRequest, earlier ? earlier : waiting);
    if (c.earlier == kGone) {
      runner->Queue(earlier, 0);
      ASSERT_EQ(runner->TakeRequest(), earlier);
      runner->DoneWith(earlier);
      earlier->Free(0);  // answered: the connection has no owner now
      EXPECT_EQ(client->ownerRequest, nullptr);
    }
    // Taken and processed: it waits, queued nowhere.
    runner->Queue(waiting, 0);
    ASSERT_EQ(runner->TakeRequest(), waiting);
    runner->DoneWith(waiting);
    APPREQUEST* inProcess = nullptr;
    if (c.earlier == kInProcess) {
      runner->Queue(earlier, 0);
      inProcess = runner->TakeRequest();
      ASSERT_EQ(inProcess, earlier);
    }

    runner->EndRequests(nullptr);
    EXPECT_EQ(client->closeRequested, 1) << "the client is closed at the stop";
    EXPECT_EQ(COUNTEDREQUEST::live, before + (inProcess ? 1 : 0)) << "the waiting request ended";
    if (inProcess) {
      // The worker ends its own once done with it.
      EXPECT_EQ(earlier->EndsWhenDone(), 1);
      runner->DoneWith(inProcess);
    }
    EXPECT_EQ(COUNTEDREQUEST::live, before);
    runner->Release();
    client->Release();
  }
}

// The connections of two browsers, let go at the end.
struct TWOCLIENTS {
  explicit TWOCLIENTS(APPDEFINITION* definition)
      : a(NewClientConnection(definition, "127.0.0.2")), b(NewClientConnection(definition, "127.0.0.3")) {}
  ~TWOCLIENTS() {
    a->Release();
    b->Release();
  }
  APPCONNECTION* a;
  APPCONNECTION* b;
};

void FreeAll(std::initializer_list<APPREQUEST*> requests) {
  for (APPREQUEST* request : requests) request->Free(1);
}

// Several workers take one queue: a request whose client connection another
// worker is serving, or that another worker still holds (restarted while it
// is processed), is passed over and left queued in its place; once given back
// it is the next taken. Requests without a client connection never wait.
TEST_F(RequestTest, WorkersNeverTakeTwoRequestsOfOneClientOrOneRequestTwiceAtOnce) {
  const int before = COUNTEDREQUEST::live;
  TWOCLIENTS clients(definition);
  COUNTEDREQUEST* a1 = NewClientsRequest(instance, clients.a, "GET /a1");
  COUNTEDREQUEST* a2 = NewClientsRequest(instance, clients.a, "GET /a2");
  COUNTEDREQUEST* b1 = NewClientsRequest(instance, clients.b, "GET /b1");
  COUNTEDREQUEST* loose = NewCounted(instance);  // no client connection
  for (APPREQUEST* request : std::initializer_list<APPREQUEST*>{a1, a2, b1, loose}) instance->Queue(request, 0);

  APPREQUEST* first = instance->TakeRequest();
  EXPECT_EQ(first, a1);
  first->Restart(0, nullptr);  // an event queues it again while it is processed
  struct STEP {
    const char* name;
    APPREQUEST* taken;  // what a second worker takes now
  } steps[] = {{"a1 is held, a2's client is busy", b1}, {"no client to wait for", loose}, {"only a's left", nullptr}};
  std::vector<APPREQUEST*> held;
  for (const STEP& step : steps) {
    SCOPED_TRACE(step.name);
    APPREQUEST* taken = instance->TakeRequest();
    EXPECT_EQ(taken, step.taken);
    if (taken) held.push_back(taken);
  }
  EXPECT_EQ(instance->HasTakeable(), 0);
  EXPECT_EQ(instance->queue.Count(), 2);
  EXPECT_EQ(a2->queuedCount, 1);

  // Given back: the client's requests come in their queue order, one at a time.
  instance->DoneWith(first);
  EXPECT_EQ(instance->HasTakeable(), 1);
  APPREQUEST* next = instance->TakeRequest();
  EXPECT_EQ(next, a2);
  EXPECT_EQ(instance->TakeRequest(), nullptr) << "a1 waits while a2 is served";
  instance->DoneWith(next);
  EXPECT_EQ(instance->TakeRequest(), a1);
  instance->DoneWith(a1);
  for (APPREQUEST* request : held) instance->DoneWith(request);
  EXPECT_EQ(instance->queue.Count(), 0);
  FreeAll({a1, a2, b1, loose});
  EXPECT_EQ(COUNTEDREQUEST::live, before);
}

// A stop made by one of several workers waits for the requests the others
// process, never for those it holds itself.
TEST_F(RequestTest, AStopByOneOfSeveralWorkersWaitsOnlyForTheOthers) {
  const int before = COUNTEDREQUEST::live;
  TWOCLIENTS clients(definition);
  COUNTEDREQUEST* mine = NewClientsRequest(instance, clients.a, "GET /mine");
  COUNTEDREQUEST* theirs = NewClientsRequest(instance, clients.b, "GET /theirs");
  instance->Queue(theirs, 0);  // taken first, by the other worker
  instance->Queue(mine, 0);
  std::atomic<bool> taken{false}, go{false}, done{false};
  std::thread other([&] {
    APPREQUEST* request = instance->TakeRequest();
    taken = true;
    WaitUntil([&] { return go.load(); }, 10000);
    done = true;
    instance->DoneWith(request);
  });
  ASSERT_TRUE(WaitUntil([&] { return taken.load(); }, 10000));
  std::atomic<bool> stopped{false}, otherDoneFirst{false};
  std::thread stopper([&] {
    APPREQUEST* request = instance->TakeRequest();
    instance->StopTaking();
    otherDoneFirst = done.load();
    stopped = true;
    instance->DoneWith(request);
  });
  WaitUntil([&] { return stopped.load(); }, 200);
  EXPECT_FALSE(stopped.load()) << "returned while the other worker still processes";
  go = true;
  other.join();
  // The other's request back, the stop returns at once: not after the bounded wait.
  EXPECT_TRUE(WaitUntil([&] { return stopped.load(); }, 5000));
  stopper.join();
  EXPECT_TRUE(otherDoneFirst.load());
  FreeAll({mine, theirs});
  EXPECT_EQ(COUNTEDREQUEST::live, before);
}

// An instance with workers of its own: they run its runner, several at once,
// and "App-Request-Monitor" leaves it to them; the stop ends every one of them.
TEST_F(RequestTest, OwnWorkersRunTheQueueAndEndWithTheStop) {
  static std::atomic<int> running{0}, most{0}, ran{0};
  static std::atomic<bool> release{false};
  running = most = ran = 0;
  release = false;
  APPINSTANCE* pool = new APPINSTANCE(definition);
  pool->AddRef();
  pool->Start([](APPINSTANCE* self) {
    const int now = ++running;
    for (int seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
    }
    for (int turns = 0; turns < 1000; ++turns) {
      APPREQUEST* request = self->TakeRequest();
      if (!request) break;
      ++ran;
      // Holds its request until released, so the others take theirs meanwhile.
      WaitUntil([] { return release.load(); }, 10000);
      request->Free(1);
      self->DoneWith(request);
    }
    --running;
  });
  ASSERT_EQ(pool->StartWorkers(3), 1);
  EXPECT_EQ(pool->Workers(), 3);
  const int before = COUNTEDREQUEST::live;
  std::vector<APPCONNECTION*> clients;
  for (const char* host : {"127.0.0.2", "127.0.0.3", "127.0.0.4"}) {
    clients.push_back(NewClientConnection(definition, host));
    pool->Queue(NewClientsRequest(pool, clients.back(), "GET /x"), 0);
  }
  EXPECT_TRUE(WaitUntil([] { return most.load() == 3; }, 10000)) << most.load();
  release = true;
  EXPECT_TRUE(WaitUntil([&] { return ran.load() == 3 && running.load() == 0; }, 10000));
  EXPECT_EQ(COUNTEDREQUEST::live, before);
  // Still woken after an idle spell.
  release = false;
  pool->Queue(NewClientsRequest(pool, clients.front(), "GET /later"), 0);
  EXPECT_TRUE(WaitUntil([] { return ran.load() == 4; }, 10000));
  release = true;
  EXPECT_TRUE(WaitUntil([] { return running.load() == 0; }, 10000));
  EXPECT_EQ(COUNTEDREQUEST::live, before);
  pool->StopTaking();
  pool->Stop();
  EXPECT_EQ(pool->Workers(), 0);
  EXPECT_EQ(running.load(), 0);
  pool->Release();
  for (APPCONNECTION* client : clients) client->Release();
}

}  // namespace
