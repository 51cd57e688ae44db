// Test support for the server root and the application manager: the framework's
// test service, registered in the HTTP, TELNET and FTP slots of the application
// table, with settings, start, data load and stop that answer what the test asks,
// and a fixture with a root, a temporary configuration directory and a message
// window standing in for the main window.
#pragma once
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "os/oswindow.h"
#include "server/appcfg.h"
#include "server/appdef.h"
#include "server/appinst.h"
#include "server/svrsys.h"
#include "server/testsvc.h"
#include "support/tempdir.h"

// What each service of the test does, by name (defaults: everything succeeds).
struct ROOTBEHAVIOUR {
  int settings = 1;
  const char* badKey = nullptr;
  int start = 1;
  int stop = 1;
  int load = 1;
  int instances = 1;
};

// Every call the services received, in order: "<call> <service>".
class ROOTJOURNAL {
 public:
  void Add(const std::string& entry);
  std::vector<std::string> Entries();
  int Count(const std::string& entry);
  void Clear();

 private:
  std::mutex m_lock;
  std::vector<std::string> m_entries;
};

extern ROOTJOURNAL RootJournal;
extern std::map<std::string, ROOTBEHAVIOUR> RootBehaviour;

class ROOTCFG : public APPCFG {
 public:
  int ReadSettings(PROFILE* profile, const char* section) override;
};

class ROOTTYPE : public TESTTYPE {
  WD_CLASSINFO(ROOTTYPE, "ROOTTYPE", "rtTP")
 public:
  explicit ROOTTYPE(const char* name);
  APPDEFINITION* CreateDefinition() override;
};

// Runs its requests with the framework's TestRunner; journals "run <service> <command>".
// The HTTP stand-in knows the local-request command GET; a request is made from
// any request text.
class ROOTDEFINITION : public TESTDEFINITION {
  WD_CLASSINFO(ROOTDEFINITION, "ROOTDEFINITION", "rtDF")
 public:
  explicit ROOTDEFINITION(APPTYPE* type);

  DATAREQUEST* CreateRequest(TEXTSPAN* line) override;
  int StartApplication() override;
  int StopApplication() override;
  int LoadData() override;
  void Terminate() override;
  int32_t CancelRequests() override;
  void CacheOptions(APPCACHE* record, int direction) override;
  void ProxyOptions(APPPROXIES* record, int direction) override;
  void SecurityOptions(APPSECURITY* record, int direction) override;
  void ServerNameChanged(TEXTSPAN* serverName, int apply) override;

  APPINSTANCE* Instance(int index);
};

// Submits the client request "REQ <id>" to the instance (queued, which wakes
// "App-Request-Monitor").
void QueueWork(APPINSTANCE* instance, uint32_t id);

class ROOTFIXTURE : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // A new root over the same directory and main window (the next program run).
  void NewRoot();
  // Enables the services by name in [Applications] (HTTP, TELNET, FTP, ...).
  void Enable(std::initializer_list<const char*> names);
  // Runs "Server-Control" as the main window does on command 3111.
  void StartControlThread();
  // Posts the server-control stop event and waits for the thread's end.
  void StopControlThread();
  // Handles the main window's messages until one with the code arrives (at most
  // the time given); 1 when it came.
  int WaitForMessage(uint32_t code, int milliseconds = 20000);
  // Handles what is queued now.
  void DrainMessages();
  // The codes of every command and event received so far, in order.
  std::vector<uint32_t> Codes();
  LPARAM DataOf(uint32_t code);
  int CountOf(uint32_t code);

  TEMPDIR dir;
  SVRSYSTEM* root = nullptr;
  HWND window = nullptr;
  PGMTHREAD* control = nullptr;
  std::vector<std::pair<uint32_t, LPARAM>> received;
  APPTYPE* types[3] = {};

 private:
  APPTYPE* m_savedHolders[3] = {};
  uint32_t m_savedMessage = 0;
};
