// Instances, requests and connections: the queue discipline with holds,
// restarts and delayed restarts, when a request is released, retries, and the
// connection slots a request owns.
#include "server/appinst.h"

#include <gtest/gtest.h>

#include "platform/spsystem.h"
#include "server/testsvc.h"

namespace {

using RequestTest = SERVERFIXTURE;

COUNTEDREQUEST* NewCounted(APPINSTANCE* instance) {
  COUNTEDREQUEST* request = new COUNTEDREQUEST(instance);
  request->AddRef();  // held by itself until Free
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
  request->Free(1);
  EXPECT_EQ(client->ownerRequest, nullptr);
  EXPECT_EQ(client->RefCount(), 1);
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

}  // namespace
