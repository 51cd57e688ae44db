/*
 * Builds a small service around the server's framework classes so that tests can drive requests
 * without the real monitor. A test queues requests on an instance, PumpRequests calls that
 * instance's runner, and TestRunner records each command and hands the request to the test's
 * callback or completes it itself. SERVERFIXTURE puts its own root in the global ServerSystem for
 * the length of a test and sets the earlier one back afterwards. Objects are reference counted, so
 * the helpers differ in whether the caller receives a reference.
 */
#include "server/testsvc.h"

#include <gtest/gtest.h>

#include <cstring>

#include "platform/spsystem.h"
#include "platform/strutil.h"

std::atomic<int> COUNTEDREQUEST::live{0};

void TESTLOG::LogRequest(APPREQUEST* request, const char* applicationName, const char* userName,
                         const char* cacheMark) {
  (void)applicationName;
  std::string line;
  if (request && request->message) {
    char command[256] = {};
    TEXTSPAN span(command, sizeof(command));
    request->message->GetCommand(&span);
    line = command;
  }
  line += " by ";
  // A name passed in wins; otherwise the definition of the inbound connection is asked. With
  // neither, the line ends in " by " before any cache mark.
  if (userName) {
    line += userName;
  } else if (request && request->inbound && request->inbound->definition) {
    line += request->inbound->definition->UserName(request->inbound);
  }
  if (cacheMark) line += std::string(" from ") + cacheMark;
  lines.push_back(line);
}

TESTTYPE::TESTTYPE(const char* nameArg) : APPTYPE(nameArg) {
  configuration = new APPCFG;
  configuration->AddRef();
  log = new TESTLOG(nameArg);
}

// The single reference taken here is the one the fixture's TearDown releases; the returned pointer
// brings no second one.
APPDEFINITION* TESTTYPE::CreateDefinition() {
  TESTDEFINITION* made = new TESTDEFINITION(this);
  made->AddRef();
  definition = made;
  return made;
}

TESTDEFINITION::TESTDEFINITION(APPTYPE* typeArg) : APPDEFINITION(typeArg) {
  CopyText(name, typeArg ? typeArg->name : "TEST", sizeof(name));
  userTableLock = &userTable;
}

TESTDEFINITION::~TESTDEFINITION() {
  for (APPUSER* user : accounts) user->Release();
  accounts.clear();
}

APPUSER* TESTDEFINITION::AddAccount(const char* userName, uint32_t accessMask) {
  APPUSER* user = new APPUSER("?", userName);
  user->AddRef();
  user->accessMask = accessMask;
  accounts.push_back(user);
  return user;
}

// Binding happens only at a login of a connection without a user, and before the base call, so the
// base method already sees the user. Logouts and unmatched names go to the base as well.
int32_t TESTDEFINITION::UserLogin(APPCONNECTION* connection, int login) {
  if (login && connection && !connection->user) {
    for (APPUSER* user : accounts) {
      if (std::strcmp(user->name, connection->clientName) == 0) {
        connection->user = user;
        user->AddRef();
        break;
      }
    }
    if (!connection->user && admitUnknown) {
      // A temporary entry: its one reference goes at its last logout.
      APPUSER* user = new APPUSER(connection->host, connection->clientName);
      user->AddRef();
      user->temporary = 1;
      connection->user = user;
      // This second reference belongs to the connection, as it does for a user found in the table.
      user->AddRef();
    }
  }
  return APPDEFINITION::UserLogin(connection, login);
}

void TestRunner(APPINSTANCE* instance) {
  auto* definition = static_cast<TESTDEFINITION*>(instance->definition);
  // Cleared before the queue is drained, so a value set while requests are processed is kept.
  definition->hasWork = 0;
  for (int taken = 0; taken < 1000; ++taken) {
    APPREQUEST* request = instance->NextRequest();
    if (!request) break;
    if (request->message && !request->resultFailed) {
      char command[256] = {};
      TEXTSPAN span(command, sizeof(command));
      request->message->GetCommand(&span);
      definition->processed.push_back(command);
      if (definition->process) {
        // The callback takes over the request: nothing here completes or frees it afterwards.
        definition->process(request);
      } else {
        request->Completed(definition);
        request->Free(1);
      }
    } else if (!request->restartFlag) {
      // Cancelled or without a client request: the service ends it.
      request->Free(1);
    }
  }
}

// Answers the number of passes that ran something: with one request that queues nothing further,
// pass 0 runs it, pass 1 finds every queue empty and the result is 1.
int PumpRequests(APPDEFINITION* definition, int maxPasses) {
  for (int pass = 0; pass < maxPasses; ++pass) {
    int ran = 0;
    // The next node is read after the runner returns, so a runner must not remove its own instance
    // from the list.
    for (bSPOINTER* node = definition->instances.First(); node != EndNode(); node = node->next) {
      APPINSTANCE* instance = node->As<APPINSTANCE>();
      if (!instance || instance->queue.IsEmpty()) continue;
      (instance->runner ? instance->runner : &TestRunner)(instance);
      ran = 1;
    }
    if (!ran) return pass;
  }
  return maxPasses;
}

DATAREQUEST* NewClientRequest(const char* command, DATACONNECTION* connection) {
  DATAREQUEST* request = new DATAREQUEST(command, 1);
  request->connection = connection;
  return request;
}

APPCONNECTION* NewClientConnection(APPDEFINITION* definition, const char* host,
                                   const char* clientName) {
  APPCONNECTION* connection = new APPCONNECTION(nullptr, "client", host, "8080", "Windows Sockets");
  connection->AddRef();
  connection->definition = definition;
  CopyText(connection->clientName, clientName, sizeof(connection->clientName));
  return connection;
}

void FireTimer(TIMER* timer) {
  TIMERCONTROL& timers = SpBlock.control->timers;
  ASSERT_TRUE(timer->IsQueued());
  // The timer is taken off the list while its due time is moved into the past, then added again
  // and run.
  timers.RemoveTimer(timer, 1);
  timer->due = TIMEVALUE(CurrentTime() - 1);
  timer->deadlineMs = 0;
  ASSERT_EQ(timers.AddTimer(timer, 0), 1);
  timers.RunDueTimers();
}

void SERVERFIXTURE::SetUp() {
  previousRoot = ServerSystem;
  ServerSystem = new SVRSYSTEM;
  ServerSystem->AddRef();
  ServerSystem->serversStarted = 1;
  type = new TESTTYPE("TESTSVC");
  type->AddRef();
  definition = static_cast<TESTDEFINITION*>(type->CreateDefinition());
  instance = new APPINSTANCE(definition);
  instance->AddRef();
  definition->instances.Append(instance);
  instance->Start(&TestRunner);
}

void SERVERFIXTURE::TearDown() {
  definition->Release();
  type->definition = nullptr;
  type->Release();
  ServerSystem->Release();
  ServerSystem = previousRoot;
}
