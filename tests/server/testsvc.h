// Test support: a small service type standing in for the gateways. It plugs
// into the framework like a real service (type, definition, one shared
// instance, a user table with its lock) and lets a test say what the service
// does with each request. PumpRequests stands in for "App-Request-Monitor".
#pragma once
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "server/appcfg.h"
#include "server/appdef.h"
#include "server/appinst.h"
#include "server/appuser.h"
#include "server/svrsys.h"

// The service's log: records every request line it is asked to write.
class TESTLOG : public APPLOG {
 public:
  using APPLOG::APPLOG;
  void LogRequest(APPREQUEST* request, const char* applicationName, const char* userName,
                  const char* cacheMark) override;

  std::vector<std::string> lines;  // "<command> by <user>[ from <cache mark>]"
};

class TESTTYPE : public APPTYPE {
  WD_CLASSINFO(TESTTYPE, "TESTTYPE", "tsTP")
 public:
  explicit TESTTYPE(const char* name);
  APPDEFINITION* CreateDefinition() override;

  TESTLOG* TestLog() { return static_cast<TESTLOG*>(log); }
};

class TESTDEFINITION : public APPDEFINITION {
  WD_CLASSINFO(TESTDEFINITION, "TESTDEFINITION", "tsDF")
 public:
  explicit TESTDEFINITION(APPTYPE* type);
  ~TESTDEFINITION() override;

  // Binds the connection to the account named by its client name (or, when
  // unknown clients are admitted, to a temporary entry), then counts.
  int32_t UserLogin(APPCONNECTION* connection, int login) override;
  // An account of the service's user table (the table holds one reference).
  APPUSER* AddAccount(const char* name, uint32_t accessMask = APPUSER::kAllServices);

  // What the service does with a request it takes; the default logs it
  // through Completed and frees it.
  std::function<void(APPREQUEST*)> process;
  std::vector<std::string> processed;  // command texts in the order processed
  int32_t admitUnknown = 0;
  MSEMAPHORE userTable;
  std::vector<APPUSER*> accounts;
};

// The runner of the test service's instance (the service layer's default runner).
void TestRunner(APPINSTANCE* instance);
// Runs every instance with queued work until all queues are empty; answers the
// passes made (bounded by maxPasses).
int PumpRequests(APPDEFINITION* definition, int maxPasses = 50);
// A client request on the connection (or none), with a request number.
DATAREQUEST* NewClientRequest(const char* command, DATACONNECTION* connection = nullptr);
// A client connection accepted from `host` for the definition, holding one reference.
APPCONNECTION* NewClientConnection(APPDEFINITION* definition, const char* host,
                                   const char* clientName = "");
// Runs the timer's callback through the platform timer list as if it were due.
void FireTimer(TIMER* timer);

// A started server root with the test service: type, definition and one instance.
class SERVERFIXTURE : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  SVRAPPMANAGER& Manager() { return ServerSystem->manager; }

  TESTTYPE* type = nullptr;
  TESTDEFINITION* definition = nullptr;
  APPINSTANCE* instance = nullptr;
  SVRSYSTEM* previousRoot = nullptr;
};

// An APPREQUEST that counts the live ones, to see exactly when one is released.
class COUNTEDREQUEST : public APPREQUEST {
  WD_CLASSINFO(COUNTEDREQUEST, "COUNTEDREQUEST", "tsRQ")
 public:
  explicit COUNTEDREQUEST(APPINSTANCE* instance) : APPREQUEST(instance) { ++live; }
  ~COUNTEDREQUEST() override { --live; }
  static std::atomic<int> live;
};
