// The application manager: the loaded service types and their definitions, the
// application tables and the thread "App-Request-Monitor".
//
// The definitions chain's recursive mutex is the definitions-chain mutex: released
// around each definition's LoadData and each cache-option change; the activity
// probe takes it with a 50 ms time-out; the forced stop closes it so that every
// waiter is freed and later takers pass.
#pragma once
#include <cstdint>

#include "platform/chain.h"
#include "platform/keyword.h"
#include "platform/semaphor.h"
#include "server/appdef.h"

class SVRCFG;
class LOGFILE;
class PGMTHREAD;

// Type holders: filled by the service modules at module start (null: not loaded).
extern APPTYPE* HttpTypeHolder;
extern APPTYPE* TelnetTypeHolder;
extern APPTYPE* FtpTypeHolder;

// Application table (name exact, no abbreviation). The 32-bit value word cannot
// hold an address here, so: value = access bit; user1 = address of the type holder
// (APPTYPE**, 0 for a service without a module); user2 = configuration section text.
// Ends with a live word of 0.
extern KEYWORDREC ApplicationTable[12];
// Application-servers table: value = access bit; user1 = APPSERVERFIELD (none for
// DNS and IMAP); user2 = display name text or 0 (the row name).
extern KEYWORDREC ApplicationServersTable[6];
// Access bit of a definition name: the application table row when live and with a
// type holder; else the application-servers row; else 0x00100000.
uint32_t LookUpAccessBit(const char* name, int* unlisted);

class SVRAPPMANAGER {
 public:
  SVRAPPMANAGER();
  ~SVRAPPMANAGER();

  int LoadTypes(SVRCFG* configuration, LOGFILE* systemLog, char* errorText);
  int LoadType(const char* name, SVRCFG* configuration, char* errorText);
  int32_t CreateDefinitions();
  void AddDefinition(APPTYPE* type);
  int StartApplications();
  int StopApplications();
  void ReleaseDefinitions();
  // Stops "App-Request-Monitor" when it runs and waits for its end.
  void StopMonitor();
  // Exact, case-sensitive; null for no match or a null name.
  APPDEFINITION* FindDefinition(const char* name);
  APPTYPE* FindType(const char* name);
  // "<configuration's error>. " + "Error with application " + name + "." (256 bytes).
  static void FormatError(char* buffer, const char* configurationError, const char* name);

  CHAIN<APPTYPE> types;
  CHAIN<APPDEFINITION> definitions;  // its mutex: the definitions-chain mutex
  APPDEFINITION* currentDefinition = nullptr;
  int32_t initialRequestsSubmitted = 0;
  // Login counting (kept here, read by the activity probe): a login that ends
  // blocked is undone, so the counts never drift.
  int32_t activeUsers = 0;
  int32_t activeSessions = 0;
  int32_t highestUsers = 0;
  int32_t deferredLogouts = 0;
  int32_t runningDefinitions = 0;
  int32_t pendingStarts = 0;
  ESEMAPHORE workEvent;
  int32_t stop = 0;
  PGMTHREAD* monitorThread = nullptr;  // "App-Request-Monitor"
};

// Routine of "App-Request-Monitor" (argument: the manager). A definition's has-work
// flag is cleared only when none of its instances has work.
void AppRequestMonitor(void* manager);
