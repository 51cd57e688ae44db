// Service definitions: the base contract every service inherits, request
// submission, cancelling, and the login counting shared by all services.
#include "server/appdef.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <chrono>
#include <thread>
#include <vector>

#include "comms/commlink.h"
#include "platform/spsystem.h"
#include "platform/strutil.h"
#include "server/testsvc.h"
#include "support/abendtest.h"
#include "support/tempdir.h"

namespace {

using DefinitionTest = SERVERFIXTURE;

TEST_F(DefinitionTest, ServiceInNoTableGetsTheDefaultBitAndIsMarkedUnlisted) {
  // The fixture's service appears in no table, so its access bit comes from the class constant,
  // and the configuration records that the service was not listed.
  EXPECT_EQ(definition->accessBit, APPDEFINITION::kDefaultAccessBit);
  EXPECT_EQ(type->configuration->unlistedApplication, 1);
}

TEST_F(DefinitionTest, SubmitQueueAndResumeNeedAnInstanceAndTheirOwnRequest) {
  TESTTYPE* bare = new TESTTYPE("BARE");
  bare->AddRef();
  APPDEFINITION* empty = bare->CreateDefinition();
  DATAREQUEST* orphan = NewClientRequest("GET /");
  // A definition without an instance has no queue to put the request in. The refused request stays
  // with the caller, and the test goes on using it below.
  EXPECT_EQ(empty->SubmitRequest(orphan), 0);
  APPREQUEST* loose = new APPREQUEST;
  loose->AddRef();
  EXPECT_EQ(empty->QueueRequest(loose), 0);
  // Not an APPREQUEST's message, or a message its process no longer owns.
  EXPECT_EQ(definition->ResumeRequest(orphan), 0);
  EXPECT_EQ(definition->QueueRequest(loose), 1);
  // Queueing is what ties a request to an instance; the test never sets this field itself.
  EXPECT_EQ(loose->instance, instance);
  APPREQUEST* taken = instance->NextRequest();
  ASSERT_EQ(taken, loose);
  // Resuming needs the link in both directions: the process must name the request as its message,
  // and the request must name that process. With just one half set the call returns 0. With both
  // set, the process goes back into the queue.
  loose->message = orphan;
  orphan->process = nullptr;
  EXPECT_EQ(definition->ResumeRequest(orphan), 0);
  orphan->process = loose;
  EXPECT_EQ(definition->ResumeRequest(orphan), 1);
  EXPECT_EQ(instance->queue.Count(), 1);
  EXPECT_EQ(instance->NextRequest(), loose);
  loose->Free(1);  // finishes the orphan request too
  empty->Release();
  // The definition has been released, so the type's pointer to it is cleared before the type goes
  // and cannot be followed during its destruction.
  bare->definition = nullptr;
  bare->Release();
}

TEST_F(DefinitionTest, SubmittedRequestsRunInOrderAndAreLoggedOnceUnderTheClientName) {
  APPCONNECTION* client = NewClientConnection(definition, "127.0.0.2");
  ASSERT_EQ(definition->SubmitRequest(NewClientRequest("GET /a", client)), 1);
  ASSERT_EQ(definition->SubmitRequest(NewClientRequest("GET /b", client)), 1);
  EXPECT_EQ(definition->hasWork, 1);
  // One reference is the test's own and each of the two waiting requests holds another, which
  // makes 3. Nothing is processed before PumpRequests, so the count is still stable here.
  EXPECT_EQ(client->RefCount(), 3);  // one per request's inbound slot
  PumpRequests(definition);
  EXPECT_EQ(definition->processed, (std::vector<std::string>{"GET /a", "GET /b"}));
  EXPECT_EQ(type->TestLog()->lines,
            (std::vector<std::string>{"GET /a by 127.0.0.2", "GET /b by 127.0.0.2"}));
  // Freed requests left the active chain and gave their connection back.
  EXPECT_EQ(definition->activeRequests.Count(), 0);
  // Only the test's own reference is left. A higher count would mean that a finished request had
  // kept its connection.
  EXPECT_EQ(client->RefCount(), 1);
  EXPECT_EQ(client->ownerRequest, nullptr);
  client->Release();
}

TEST_F(DefinitionTest, LocalRequestsAreLoggedUnderTheServersOwnUserName) {
  CopyText(ServerSystem->options.users.localUserName, "GATEWAY",
           sizeof(ServerSystem->options.users.localUserName));
  // Replaces the fixture's default processing. The local flag is set before Completed, so it is in
  // place by the time the line is logged. The request has no client connection, so the name in the
  // line can only come from the options.
  definition->process = [](APPREQUEST* request) {
    request->local = 1;
    request->Completed(nullptr);
    request->Free(1);
  };
  definition->SubmitRequest(NewClientRequest("GET /local"));
  PumpRequests(definition);
  EXPECT_EQ(type->TestLog()->lines, (std::vector<std::string>{"GET /local by GATEWAY"}));
  EXPECT_EQ(definition->LogRequest(nullptr), 0);
}

// The log learns where a result came from: one served from the cache names it.
TEST_F(DefinitionTest, AResultServedFromTheCacheIsLoggedWithTheCacheMark) {
  definition->process = [](APPREQUEST* request) {
    char command[64] = {};
    TEXTSPAN span(command, sizeof(command));
    request->message->GetCommand(&span);
    if (std::strcmp(command, "GET /none") != 0) {
      // The result is built on the request's message and is found through it later, so the lambda
      // need not keep the pointer. "GET /none" gets no result at all, and logging must cope with
      // that.
      DATARESULT* result = new DATARESULT(request->message);
      result->fromCache = std::strcmp(command, "GET /hit") == 0;
    }
    request->Completed(nullptr);
    request->Free(1);
  };
  for (const char* command : {"GET /hit", "GET /miss", "GET /none"})
    definition->SubmitRequest(NewClientRequest(command));
  PumpRequests(definition);
  // Nothing follows "by" because these requests were created without a connection and there is no
  // client to name.
  EXPECT_EQ(type->TestLog()->lines,
            (std::vector<std::string>{"GET /hit by  from cache", "GET /miss by ", "GET /none by "}));
}

TEST_F(DefinitionTest, CancelCountsEveryActiveRequestAndEndsTheUnmarkedOnes) {
  std::vector<APPREQUEST*> parked;
  // The handler only remembers the requests and neither completes nor frees them, so all three
  // stay on the active chain for CancelRequests to find.
  definition->process = [&](APPREQUEST* request) { parked.push_back(request); };
  for (const char* command : {"GET /1", "GET /2", "GET /3"})
    definition->SubmitRequest(NewClientRequest(command));
  PumpRequests(definition);
  ASSERT_EQ(parked.size(), 3u);
  ASSERT_EQ(definition->activeRequests.Count(), 3);
  parked[0]->resultFailed = 1;  // already failed: counted, not restarted
  EXPECT_EQ(definition->CancelRequests(), 3);
  // The sum reaches 3 when both unmarked requests are cancelled and the first of them is also
  // marked abandoned: 1 + 1 + 1.
  EXPECT_EQ(parked[1]->cancelled + parked[1]->abandoned + parked[2]->cancelled, 3);
  EXPECT_EQ(parked[0]->cancelled, 0);
  // Three were counted but only two went back into the queue. The failed one is left as it is, so
  // the return value is not the number of requests restarted.
  EXPECT_EQ(instance->queue.Count(), 2);
  PumpRequests(definition);  // the runner ends the cancelled ones
  EXPECT_EQ(definition->activeRequests.Count(), 1);
  // Cancelling again counts the one left, already marked.
  EXPECT_EQ(definition->CancelRequests(), 1);
  EXPECT_EQ(instance->queue.Count(), 0);
  // No runner will finish this one, so the test frees it, which also takes it off the active
  // chain.
  parked[0]->Free(1);
  EXPECT_EQ(definition->activeRequests.Count(), 0);
}

// The active chain counts no reference: a request whose last reference went stays
// linked until its destructor gets the chain's lock. Cancelling meanwhile leaves it
// alone; a reference taken then would bring it back, queue it and destroy it twice.
TEST_F(DefinitionTest, CancelLeavesARequestWhoseLastReferenceWent) {
  // Compared again at the end: a higher number means the request was never destroyed, a lower one
  // that it was destroyed twice.
  const int before = COUNTEDREQUEST::live;
  auto* request = new COUNTEDREQUEST(instance);
  request->AddRef();
  instance->Queue(request, 0);
  // Taking the request from the queue does not take it off the active chain. That is the state of
  // a request being worked on.
  ASSERT_EQ(instance->NextRequest(), request);
  ASSERT_EQ(definition->activeRequests.Count(), 1);
  MSEMAPHORE& chainLock = definition->activeRequests.Mutex();
  // Holding the chain's lock keeps the destructor on the other thread from unlinking the request,
  // which stretches a very short moment long enough to cancel in it.
  ASSERT_EQ(chainLock.Reserve(-1), 1);
  // The count is read through its base taken now: reaching the base through
  // the request would read the type word its destructor rewrites meanwhile.
  const BASEITEM* counted = request;
  std::thread last([request] { request->Release(); });
  // The count drops before the destructor waits for the chain's lock (bounded wait).
  for (int i = 0; i < 5000 && counted->RefCount() != 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // This is EXPECT and not ASSERT because the lock still has to be released and the thread joined.
  // Returning early would destroy a joinable std::thread, which ends the program.
  EXPECT_EQ(counted->RefCount(), 0);
  definition->CancelRequests();
  EXPECT_EQ(instance->queue.Count(), 0);
  // Must come before the join: the other thread's destructor is waiting for this lock, so joining
  // first would never return.
  chainLock.Release();
  last.join();
  EXPECT_EQ(COUNTEDREQUEST::live, before);
  EXPECT_EQ(definition->activeRequests.Count(), 0);
}

TEST_F(DefinitionTest, UserNameIsTheLoggedInUsersNameElseTheHost) {
  APPUSER* account = definition->AddAccount("alice");
  APPCONNECTION* client = NewClientConnection(definition, "127.0.0.2", "alice");
  EXPECT_STREQ(definition->UserName(nullptr), "");
  // The connection already carries the client name "alice", but a name merely claimed does not
  // count: until the login succeeds the host is shown.
  EXPECT_STREQ(definition->UserName(client), "127.0.0.2");
  ASSERT_EQ(client->Login("alice", nullptr, nullptr), LOGIN_OK);
  EXPECT_EQ(client->user, account);
  EXPECT_STREQ(definition->UserName(client), "alice");
  // A server connection shows its host whatever user it carries.
  client->inbound = 0;
  EXPECT_STREQ(definition->UserName(client), "127.0.0.2");
  // Put back so that the connection ends as the client connection it was created as.
  client->inbound = 1;
  client->Release();  // logs out
  EXPECT_EQ(Manager().activeUsers, 0);
}

// Login counting: each case is a sequence of logins (+) and logouts (-) on
// connections 0..2 of one account, with the counters expected at the end.
struct LOGINCASE {
  const char* name;
  // With 0 the account stops being active at its last logout. Any other value leaves it active and
  // queues logoutTimer to finish the logout later.
  int32_t keepUserActive;
  const char* steps;  // "+0+1-0" ...
  // Expected right after the steps, before the test fires the timer. activeUsers counts accounts
  // with a login or a deferred logout, while userLogins counts the connections logged in to this
  // one account.
  int32_t activeUsers, highestUsers, deferredLogouts, userLogins, timerQueued;
};

class LoginCountTest : public SERVERFIXTURE, public ::testing::WithParamInterface<LOGINCASE> {};

TEST_P(LoginCountTest, CountersFollowLoginsAndLogouts) {
  const LOGINCASE& c = GetParam();
  ServerSystem->configuration.keepUserActive = c.keepUserActive;
  APPUSER* account = definition->AddAccount("bob");
  APPCONNECTION* connections[3];
  for (APPCONNECTION*& connection : connections)
    connection = NewClientConnection(definition, "127.0.0.3", "bob");
  // Each step is a sign and a connection digit: "+0-0+1" logs connection 0 in, logs it out and
  // logs connection 1 in. A login without a name is the logout. It returns LOGIN_NONE even on a
  // connection that was not logged in.
  for (const char* step = c.steps; step[0] && step[1]; step += 2) {
    APPCONNECTION* connection = connections[step[1] - '0'];
    if (step[0] == '+')
      EXPECT_EQ(connection->Login("bob", nullptr, nullptr), LOGIN_OK);
    else
      EXPECT_EQ(connection->Login(nullptr, nullptr, nullptr), LOGIN_NONE);
  }
  EXPECT_EQ(Manager().activeUsers, c.activeUsers) << c.name;
  EXPECT_EQ(Manager().highestUsers, c.highestUsers) << c.name;
  EXPECT_EQ(Manager().deferredLogouts, c.deferredLogouts) << c.name;
  EXPECT_EQ(account->loggedIn, c.userLogins) << c.name;
  EXPECT_EQ(account->logoutTimer.IsQueued(), c.timerQueued) << c.name;
  if (account->logoutTimer.IsQueued()) {
    // The timer is run by hand, so the test need not wait for the delay. Firing it settles the
    // deferred logout.
    FireTimer(&account->logoutTimer);
    EXPECT_EQ(Manager().deferredLogouts, 0) << c.name;
    EXPECT_EQ(Manager().activeUsers, account->loggedIn ? 1 : 0) << c.name;
  }
  // Releasing logs out the connections still logged in, which can queue the timer again. After
  // "+0-0+1" the release of connection 1 does so, hence the second check for a queued timer below.
  for (APPCONNECTION* connection : connections) connection->Release();
  EXPECT_EQ(Manager().activeSessions, 0) << c.name;
  if (account->logoutTimer.IsQueued()) FireTimer(&account->logoutTimer);
  EXPECT_EQ(Manager().activeUsers, 0) << c.name;
  EXPECT_EQ(Manager().deferredLogouts, 0) << c.name;
}

// In "deferred twice" the first logout defers, the login on connection 1 takes the timer back
// without counting a new active user, and the last logout defers again. That leaves one active
// user, one deferred logout and no logins.
INSTANTIATE_TEST_SUITE_P(
    Sequences, LoginCountTest,
    ::testing::Values(LOGINCASE{"one login", 0, "+0", 1, 1, 0, 1, 0},
                      LOGINCASE{"second login keeps one active user", 0, "+0+1", 1, 1, 0, 2, 0},
                      LOGINCASE{"last logout without delay", 0, "+0+1-0-1", 0, 1, 0, 0, 0},
                      LOGINCASE{"logout of a connection not logged in", 0, "+0-1-1", 1, 1, 0, 1, 0},
                      LOGINCASE{"last logout deferred", 60, "+0-0", 1, 1, 1, 0, 1},
                      LOGINCASE{"login during a deferred logout", 60, "+0-0+1", 1, 1, 0, 1, 0},
                      LOGINCASE{"deferred twice", 60, "+0-0+1-1", 1, 1, 1, 0, 1}),
    [](const ::testing::TestParamInfo<LOGINCASE>& info) {
      std::string name = info.param.name;
      for (char& ch : name)
        if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
      return name;
    });

TEST_F(DefinitionTest, SecondLoginOnOneConnectionIsCountedOnce) {
  APPUSER* account = definition->AddAccount("oscar");
  APPCONNECTION* client = NewClientConnection(definition, "127.0.0.8", "oscar");
  ASSERT_EQ(client->Login("oscar", nullptr, nullptr), LOGIN_OK);
  ASSERT_EQ(client->Login("oscar", nullptr, nullptr), LOGIN_OK);
  EXPECT_EQ(account->loggedIn, 1);
  // Two references are what a single login leaves. If the repeated login took another, this would
  // be 3 and the logout could not balance it.
  EXPECT_EQ(account->RefCount(), 2);
  EXPECT_EQ(Manager().activeSessions, 1);
  client->Release();
  EXPECT_EQ(account->loggedIn, 0);
  EXPECT_EQ(Manager().activeUsers, 0);
  EXPECT_EQ(Manager().activeSessions, 0);
}

TEST_F(DefinitionTest, RefusedLoginsLeaveEveryCounterAsItWas) {
  APPUSER* blocked = definition->AddAccount("mallory", 0);
  definition->AddAccount("carol");
  APPCONNECTION* carol = NewClientConnection(definition, "127.0.0.4", "carol");
  // Carol stays logged in throughout, so every counter starts at 1. A refused login that counted
  // down by mistake would show as well as one that counted up.
  ASSERT_EQ(carol->Login("carol", nullptr, nullptr), LOGIN_OK);

  APPCONNECTION* other = NewClientConnection(definition, "127.0.0.5", "mallory");
  EXPECT_EQ(other->Login("mallory", nullptr, nullptr), LOGIN_BLOCKED);
  EXPECT_EQ(other->user, nullptr);
  EXPECT_EQ(blocked->loggedIn, 0);
  CopyText(other->clientName, "nobody", sizeof(other->clientName));
  EXPECT_EQ(other->Login("nobody", nullptr, nullptr), LOGIN_NO_USER);
  ServerSystem->shutdownInProgress = 1;
  // Carol's account is valid and a login to it has just succeeded, so the refusal comes from the
  // shutdown flag alone.
  EXPECT_EQ(other->Login("carol", "carol", nullptr), LOGIN_SERVER_DOWN);
  EXPECT_EQ(other->user, nullptr);
  ServerSystem->shutdownInProgress = 0;

  // Even with the logout delay, a blocked login is taken back at once.
  ServerSystem->configuration.keepUserActive = 60;
  CopyText(other->clientName, "mallory", sizeof(other->clientName));
  EXPECT_EQ(other->Login("mallory", nullptr, nullptr), LOGIN_BLOCKED);
  EXPECT_FALSE(blocked->logoutTimer.IsQueued());

  EXPECT_EQ(Manager().activeUsers, 1);
  EXPECT_EQ(Manager().highestUsers, 1);
  EXPECT_EQ(Manager().deferredLogouts, 0);
  EXPECT_EQ(Manager().activeSessions, 1);
  other->Release();
  // The delay is switched off before carol leaves. Otherwise her logout would be deferred and
  // activeUsers would still be 1 below.
  ServerSystem->configuration.keepUserActive = 0;
  carol->Release();
  EXPECT_EQ(Manager().activeUsers, 0);
  EXPECT_EQ(Manager().activeSessions, 0);
}

TEST_F(DefinitionTest, TemporaryEntryIsReleasedAtItsLastLogout) {
  // Lets a name without an account log in by creating a temporary entry for it. Without this the
  // login would end in LOGIN_NO_USER.
  definition->admitUnknown = 1;
  APPCONNECTION* guest = NewClientConnection(definition, "127.0.0.9", "guest");
  ASSERT_EQ(guest->Login("guest", nullptr, nullptr), LOGIN_OK);
  APPUSER* entry = guest->user;
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->temporary, 1);
  EXPECT_EQ(entry->RefCount(), 2);
  EXPECT_EQ(Manager().activeUsers, 1);
  // The entry's last reference goes with the logout (the sanitizer sees a leak
  // or a second release).
  EXPECT_EQ(guest->Login(nullptr, nullptr, nullptr), LOGIN_NONE);
  EXPECT_EQ(guest->user, nullptr);
  EXPECT_EQ(Manager().activeUsers, 0);

  // With the logout delay the entry goes when its timer runs, after the
  // timer list is done with the entry's own timer.
  ServerSystem->configuration.keepUserActive = 60;
  ASSERT_EQ(guest->Login("guest", nullptr, nullptr), LOGIN_OK);
  // The entry of the first login is gone, so the pointer has to be fetched again.
  entry = guest->user;
  EXPECT_EQ(guest->Login(nullptr, nullptr, nullptr), LOGIN_NONE);
  EXPECT_EQ(Manager().deferredLogouts, 1);
  // The connection has given up its reference and one remains, which keeps the entry alive until
  // its timer has run. After FireTimer the pointer must not be used, so only the shared counters
  // are checked.
  EXPECT_EQ(entry->RefCount(), 1);
  FireTimer(&entry->logoutTimer);
  EXPECT_EQ(Manager().deferredLogouts, 0);
  EXPECT_EQ(Manager().activeUsers, 0);
  guest->Release();
}

TEST_F(DefinitionTest, LastLogoutWritesTheTransferLineOnlyWhenBytesMoved) {
  TEMPDIR dir;
  LOGFILE systemLog("SYSTEM");
  systemLog.SetDirectory(dir.Path().c_str());
  ASSERT_EQ(systemLog.Open(1), 1);
  BindTypeLog(type, &systemLog, LOG_FULL);
  type->log->Enable(1);
  ServerSystem->configuration.logUserStatistics = 1;
  APPUSER* account = definition->AddAccount("dave");
  APPCONNECTION* client = NewClientConnection(definition, "127.0.0.6", "dave");

  // The first session moves no bytes and must leave no line. The second one fills the counters
  // before it logs out.
  ASSERT_EQ(client->Login("dave", nullptr, nullptr), LOGIN_OK);
  client->Login(nullptr, nullptr, nullptr);
  ASSERT_EQ(client->Login("dave", nullptr, nullptr), LOGIN_OK);
  account->transferCounters[UC_ACCEPTED] = 10;
  account->transferCounters[UC_RETURNED] = 2000;
  account->transferCounters[UC_CACHE] = 500;
  client->Login(nullptr, nullptr, nullptr);
  // Closed before the file is read, so that the lines have reached the disk.
  systemLog.Close();

  const std::string text = dir.Read("SYSTEM.TXT");
  // The first and last match being the same place rules out a second line. The text missing
  // altogether would pass too, so the next check makes sure that it is there.
  EXPECT_EQ(text.find("USER dave sent 0"), text.rfind("USER dave sent 0")) << text;
  EXPECT_NE(text.find("USER dave sent 0 bytes outbound, received 0 bytes, 10 bytes accepted, "
                      "2000 bytes returned, 500 bytes from cache"),
            std::string::npos)
      << text;
  // Writing the line also resets the counters, so the next session does not report these bytes
  // again.
  EXPECT_EQ(account->transferCounters[UC_ACCEPTED], 0u);
  EXPECT_EQ(account->transferCounters[UC_RETURNED], 0u);
  client->Release();
}

TEST_F(DefinitionTest, EndedConnectionMovesLinkBytesAndLogsOut) {
  APPUSER* account = definition->AddAccount("erin");
  struct CASE {
    int32_t inbound, event, stillLoggedIn;
    // The link's bytes are booked by direction: received and sent count as accepted and returned
    // on a client connection, but as received and sent on a server connection.
    int counterReceived, counterSent;
  } cases[] = {
      {1, CONN_FORCED, 0, UC_ACCEPTED, UC_RETURNED},
      {0, CONN_CLOSED, 1, UC_RECEIVED, UC_SENT},
  };
  for (const CASE& c : cases) {
    APPCONNECTION* connection = NewClientConnection(definition, "127.0.0.7", "erin");
    COMMLINK* link = new COMMLINK(LINK_BOTH);
    link->AddRef();
    connection->SetLink(link, 1);
    ASSERT_EQ(connection->Login("erin", nullptr, nullptr), LOGIN_OK);
    // Changed only after the login, so both cases log in the same way and differ just in how the
    // connection ends.
    connection->inbound = c.inbound;
    link->unreportedReceived = 300;
    link->unreportedSent = 40;
    APPDEFINITION::OnConnectionEvent(connection, c.event);
    EXPECT_EQ(account->transferCounters[c.counterReceived], 300u);
    EXPECT_EQ(account->transferCounters[c.counterSent], 40u);
    // The bytes are moved, not copied. Left in the link, they would be added again at the next
    // event.
    EXPECT_EQ(link->unreportedReceived + link->unreportedSent, 0);
    // Only the first case is logged out by the event itself. In the second the login lasts until
    // the Release below, and the check after the loop shows that it ended there.
    EXPECT_EQ(connection->loginState == LOGIN_OK, c.stillLoggedIn != 0);
    connection->Release();
    // Both cases share one account, so the counters start again from zero.
    for (uint32_t& counter : account->transferCounters) counter = 0;
  }
  EXPECT_EQ(Manager().activeUsers, 0);
}

TEST_F(DefinitionTest, ForcedStopDoesNotWaitForAThreadHoldingTheInstances) {
  std::atomic<int> holding{0}, done{0};
  std::thread holder([&] {
    definition->instances.Mutex().Reserve(-1);
    holding = 1;
    // The holder gives the lock back after at most about ten seconds, 2000 waits of 5 ms, so the
    // test cannot hang for good.
    for (int i = 0; i < 2000 && !done; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    definition->instances.Mutex().Release();
  });
  // Terminate may be called only once the other thread really holds the lock, so its signal is
  // awaited here for about two seconds at most.
  for (int i = 0; i < 2000 && !holding; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_EQ(holding, 1);
  definition->Terminate();
  // The instance is told to stop and the definition is marked as having work, which a runner has
  // to see to act on the stop.
  EXPECT_EQ(instance->stop, 1);
  EXPECT_EQ(definition->hasWork, 1);
  // Set before the join, so that the holder leaves its loop at once instead of waiting out its
  // full time.
  done = 1;
  holder.join();
}

TEST(Definition, BaseTypeHasNoDefinitionOfItsOwn) {
  APPTYPE* type = new APPTYPE("BASE");
  type->AddRef();
  // A concrete service type has to override CreateDefinition, as TESTTYPE does. Calling it on the
  // base type ends the program with this code instead of returning null.
  EXPECT_ABEND(type->CreateDefinition(), "PVF001");
  type->Release();
}

}  // namespace
