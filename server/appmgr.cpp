/*
 * Takes the server's services from load to stop: types switched on in the configuration are read
 * in, each gets a definition, the definitions are started, and one thread passes queued requests
 * to the runners of instances that have no workers of their own. The calls run in the order
 * LoadTypes, CreateDefinitions, StartApplications, StopApplications, since each works on the chain
 * or thread that an earlier one set up. Two keyword tables tie a service name to its access bit
 * and to its type holder or options field. The words stop and hasWork and the event workEvent
 * carry the signals to the thread; hasWork says which definitions to look into, and the instance
 * queues decide.
 */
#include "server/appmgr.h"

#include <atomic>
#include <cstring>
#include <string>

#include "comms/dataconn.h"
#include "comms/reqmon.h"
#include "platform/abend.h"
#include "platform/logfile.h"
#include "platform/pgmthrea.h"
#include "platform/strtable.h"
#include "platform/strutil.h"
#include "platform/sysserv.h"
#include "server/appcfg.h"
#include "server/appinst.h"
#include "server/appsvc.h"
#include "server/svrcfg.h"
#include "server/svrsys.h"

APPTYPE* HttpTypeHolder = nullptr;
APPTYPE* TelnetTypeHolder = nullptr;
APPTYPE* FtpTypeHolder = nullptr;

namespace {
// The keyword rows keep their texts as integers; LoadType casts user2 back to a pointer, so only
// texts that live as long as the table, such as literals, may go in.
uintptr_t Text(const char* text) { return reinterpret_cast<uintptr_t>(text); }

// String numbers of the manager's texts.
constexpr uint32_t kStrInvalidProfileValue = 100;
constexpr uint32_t kStrStarting = 101;
constexpr uint32_t kStrStopping = 102;
constexpr uint32_t kStrCannotStart = 103;
constexpr uint32_t kStrAbnormalEnd = 104;
constexpr uint32_t kStrErrorWithApplication = 130;

// The fallback keeps messages readable when the string resource has no such number, so it must
// carry the same trailing blank that the name is appended after.
const char* StringText(uint32_t number, const char* fallback) {
  const char* text = FindStringResource(number);
  return text ? text : fallback;
}

// The row of a keyword table whose name equals the text exactly, or null.
const KEYWORDREC* ExactRow(const KEYWORDREC* table, const char* name) {
  if (!name) return nullptr;
  // The end row has a live word of 0 and is never compared, so an empty name finds nothing
  // although that row's own name is empty.
  for (const KEYWORDREC* row = table; row->live; ++row)
    if (std::strcmp(row->name, name) == 0) return row;
  return nullptr;
}

// Only rows of ApplicationTable may come here: user1 is followed as the address of a holder, while
// in ApplicationServersTable it is a field number. Because the holder is read at each call, a
// module that fills it later is seen without a change to the table.
APPTYPE* TypeOfRow(const KEYWORDREC* row) {
  if (!row || !row->user1) return nullptr;
  return *reinterpret_cast<APPTYPE**>(row->user1);
}

// Does nothing while there is no server system or no main window, so starting and stopping also
// work without one.
void PostToMainWindow(uint32_t command, LPARAM data = 0) {
  if (ServerSystem && ServerSystem->mainWindow)
    PostAppCommand(reinterpret_cast<void*>(ServerSystem->mainWindow), command, data);
}

void WriteTypeLog(APPDEFINITION* definition, uint32_t number, const char* fallback) {
  if (definition->type && definition->type->log)
    definition->type->log->Write(StringText(number, fallback), definition->name);
}

// The shared words are plain int32_t members. The acquire here pairs with the release in
// StoreWord, so a thread that sees a stored value also sees what was written before it.
int32_t LoadWord(int32_t& word) {
  return std::atomic_ref<int32_t>(word).load(std::memory_order_acquire);
}
void StoreWord(int32_t& word, int32_t value) {
  std::atomic_ref<int32_t>(word).store(value, std::memory_order_release);
}

// An instance has work when requests wait in its queue and it has been started;
// one with workers of its own is theirs.
int InstanceHasWork(APPINSTANCE* instance) {
  return instance->runner && instance->Workers() == 0 && !LoadWord(instance->stop) && !instance->queue.IsEmpty();
}

// One scan of the definitions: the first started instance with work, held by one
// reference, or null. A definition's has-work word is cleared when it is scanned and
// set again when a further instance of it still has work, so that instance is found
// by the next scan.
APPINSTANCE* FindInstanceWithWork(SVRAPPMANAGER* manager) {
  APPINSTANCE* found = nullptr;
  CITERATOR<APPDEFINITION> walk;
  for (APPDEFINITION* definition = walk.First(&manager->definitions); definition && !found;
       definition = walk.Next()) {
    if (!LoadWord(definition->hasWork)) continue;
    // Cleared before the instances are looked at, not after: a word set while the scan is under
    // way then stays set for the next scan instead of being wiped out.
    StoreWord(definition->hasWork, 0);
    CITERATOR<APPINSTANCE> instances;
    for (APPINSTANCE* instance = instances.First(&definition->instances); instance;
         instance = instances.Next()) {
      if (!InstanceHasWork(instance)) continue;
      if (found) {
        // With work in instances A and B, the scan clears the word, takes A, meets B and sets the
        // word again. With work in A alone the word stays 0.
        StoreWord(definition->hasWork, 1);
        break;
      }
      found = instance;
      // Taken while the chains are still being walked, so the instance cannot go away between the
      // end of the scan and its runner. The monitor gives this reference back after the run.
      found->AddRef();
    }
    instances.End();
  }
  walk.End();
  return found;
}
}  // namespace

// value = access bit; user1 = address of the type holder; user2 = configuration section.
KEYWORDREC ApplicationTable[12] = {
    {"HTTP", 0, 1, int32_t(0x80000000u), uintptr_t(&HttpTypeHolder), Text("HTTP Configuration")},
    {"TELNET", 0, 1, 0x10000000, uintptr_t(&TelnetTypeHolder), Text("TELNET Configuration")},
    {"FTP", 0, 1, 0x20000000, uintptr_t(&FtpTypeHolder), Text("FTP Configuration")},
    {"POP", 0, 1, 0x01000000, 0, Text("POP Configuration")},
    {"SMTP", 0, 1, 0x00800000, 0, Text("SMTP Configuration")},
    {"SOCKS", 0, 1, 0x08000000, 0, Text("SOCKS Configuration")},
    {"DNS", 0, 1, 0x04000000, 0, Text("DNS Configuration")},
    {"DHCP", 0, 1, 0, 0, Text("DHCP Configuration")},
    {"NAT", 0, 1, 0x00080000, 0, Text("NAT Configuration")},
    {"RMEDIA", 0, 1, 0x02000000, 0, Text("RMEDIA Configuration")},
    {"RTSP", 0, 1, 0x02000000, 0, Text("RTSP Configuration")},
    {"", 0, 0, 0, 0, 0},
};

// value = access bit; user1 = APPSERVERFIELD; user2 = display name text or 0.
KEYWORDREC ApplicationServersTable[6] = {
    {"NNTP", 0, 1, 0x00200000, SERVER_NNTP, 0},
    {"POP", 0, 1, 0x01000000, SERVER_POP3, Text("POP3")},
    {"SMTP", 0, 1, 0x00800000, SERVER_SMTP, 0},
    {"DNS", 0, 1, 0x04000000, SERVER_NONE, Text("Domain Name")},
    {"IMAP", 0, 1, 0x00400000, SERVER_NONE, 0},
    {"", 0, 0, 0, 0, 0},
};

// A row of the application table counts only when its type is loaded. "HTTP" with a filled holder
// gives 0x80000000; with an empty holder it has no second row and gives the default bit with
// unlisted set to 1. "POP" has no holder at all, falls through to the servers table and gives
// 0x01000000 with unlisted 0.
uint32_t LookUpAccessBit(const char* name, int* unlisted) {
  if (unlisted) *unlisted = 0;
  const KEYWORDREC* row = ExactRow(ApplicationTable, name);
  if (row && TypeOfRow(row)) return uint32_t(row->value);
  row = ExactRow(ApplicationServersTable, name);
  if (row) return uint32_t(row->value);
  if (unlisted) *unlisted = 1;
  return APPDEFINITION::kDefaultAccessBit;
}

SVRAPPMANAGER::SVRAPPMANAGER() = default;

SVRAPPMANAGER::~SVRAPPMANAGER() {
  // The thread must end first, because it walks the definitions that are released below.
  StopMonitor();
  // The types belong to their service modules; only the definitions are ours.
  types.Clear(0);
  ReleaseDefinitions();
}

// Returns 0 at the first service whose settings are refused, with errorText filled by LoadType;
// later services are then not tried. A null configuration also gives 0, but leaves errorText as it
// was.
int SVRAPPMANAGER::LoadTypes(SVRCFG* configuration, LOGFILE* systemLog, char* errorText) {
  if (!configuration) return 0;
  struct SWITCH {
    const char* name;
    int32_t on;
  };
  // The order matters beyond loading: types are appended in it, and definitions are created and
  // started in the order of the types. NAT needs the prerelease switch as well as its own.
  const SWITCH order[] = {
      {"HTTP", configuration->appHttp},
      {"TELNET", configuration->appTelnet},
      {"FTP", configuration->appFtp},
      {"SOCKS", configuration->appSocks},
      {"DHCP", configuration->appDhcp},
      {"DNS", configuration->appDns},
      {"NAT", configuration->appNat && configuration->prereleaseFeatures},
      {"RMEDIA", configuration->appRmedia},
      {"RTSP", configuration->appRtsp},
  };
  int result = 1;
  for (const SWITCH& service : order) {
    if (!service.on) continue;
    if (!LoadType(service.name, configuration, errorText)) {
      result = 0;
      break;
    }
  }
  // Every service writes into the one system log.
  const int level = configuration->technicalSupport ? configuration->logFormatSupport
                                                    : configuration->logFormat;
  // Runs after a failed load too, and then covers the refused type as well, since LoadType appends
  // a type before it reads its settings.
  CITERATOR<APPTYPE> walk;
  for (APPTYPE* type = walk.First(&types); type; type = walk.Next()) {
    BindTypeLog(type, systemLog, level);
    if (type->log) type->log->Enable(configuration->logApplicationRequests);
  }
  walk.End();
  return result;
}

int SVRAPPMANAGER::LoadType(const char* name, SVRCFG* configuration, char* errorText) {
  const KEYWORDREC* row = ExactRow(ApplicationTable, name);
  APPTYPE* type = TypeOfRow(row);
  if (!type) return 1;  // no module for this service: nothing to load
  types.Append(type);
  const char* section = reinterpret_cast<const char*>(row->user2);
  if (type->configuration && !type->configuration->ReadSettings(configuration, section)) {
    // Stays empty when the configuration names no bad key; FormatError then leaves out the first
    // sentence.
    char reason[SVRSYSTEM::kPathSize] = {};
    if (type->configuration->badKey) {
      CopyText(reason, StringText(kStrInvalidProfileValue, "Invalid profile value for "),
               sizeof(reason));
      AppendText(reason, type->configuration->badKey, sizeof(reason));
    }
    if (errorText) FormatError(errorText, reason, name);
    return 0;
  }
  return 1;
}

// Works in passes: one definition for each loaded type, then the server's options handed to each
// definition, then the security settings read back into the options. Without a server system only
// the first pass has an effect. Returns the number of definitions.
int32_t SVRAPPMANAGER::CreateDefinitions() {
  CITERATOR<APPTYPE> types_;
  for (APPTYPE* type = types_.First(&types); type; type = types_.Next()) AddDefinition(type);
  types_.End();

  SVROPTIONS* options = ServerSystem ? &ServerSystem->options : nullptr;
  CITERATOR<APPDEFINITION> walk;
  for (APPDEFINITION* definition = walk.First(&definitions); definition; definition = walk.Next()) {
    if (!options) continue;
    definition->CacheOptions(&options->cache, 0);
    definition->ProxyOptions(&options->proxies, 0);
    definition->SecurityOptions(options->security, 0);
    const KEYWORDREC* row = ExactRow(ApplicationServersTable, definition->name);
    // Only names in the servers table can have a server field. "SMTP" leads to SERVER_SMTP, while
    // "HTTP" has no row there and keeps its server name untouched.
    char* server = row ? ServerField(&options->servers, int32_t(row->user1)) : nullptr;
    if (server) {
      TEXTSPAN span(server, int32_t(std::strlen(server)));
      definition->ServerNameChanged(&span, 0);
    }
  }
  walk.End();

  if (options) {
    options->services.TransferServices(1);
    // Only the first definition with content security fills the options' record.
    for (APPDEFINITION* definition = walk.First(&definitions); definition;
         definition = walk.Next()) {
      if (!definition->security) continue;
      // The last argument gives the direction: 0 above hands the options to the definition, 1 here
      // fills the options from it.
      definition->SecurityOptions(options->security, 1);
      break;
    }
    walk.End();
  }
  return definitions.Count();
}

void SVRAPPMANAGER::AddDefinition(APPTYPE* type) {
  if (!type) return;
  APPDEFINITION* definition = type->CreateDefinition();
  if (!definition) Abend("STG101", type, sizeof(void*));
  definition->type = type;
  // Type and definition point at each other; ReleaseDefinitions has to undo this side before the
  // definition goes.
  type->definition = definition;
  definitions.Append(definition);
  // StartApplications takes this one off again whether the start works or not, so the count falls
  // back to 0 once each definition has been tried.
  std::atomic_ref<int32_t>(pendingStarts).fetch_add(1);
}

// A service that cannot start is logged and passed over, and does not change the result. A 0 from
// the first line means that nothing was started; a 0 from the end means that the monitor thread
// failed while the services are already up.
int SVRAPPMANAGER::StartApplications() {
  if (DataManager && !DataManager->StartThread()) return 0;

  CITERATOR<APPDEFINITION> walk;
  for (APPDEFINITION* definition = walk.First(&definitions); definition; definition = walk.Next()) {
    // Names the definition whose start is in progress; it is null again after the loop.
    currentDefinition = definition;
    PostToMainWindow(CMD_START_PROGRESS);
    if (definition->StartApplication()) {
      std::atomic_ref<int32_t>(definition->running).store(1);
      std::atomic_ref<int32_t>(runningDefinitions).fetch_add(1);
      std::atomic_ref<int32_t>(pendingStarts).fetch_sub(1);
      WriteTypeLog(definition, kStrStarting, "Starting application ");
      PostToMainWindow(CMD_START_PROGRESS);
    } else {
      std::atomic_ref<int32_t>(pendingStarts).fetch_sub(1);
      WriteTypeLog(definition, kStrCannotStart, "WARNING: Unable to start application ");
      if (definition->startProblem[0] && definition->type && definition->type->log)
        definition->type->log->Write((std::string(definition->name) + ": ").c_str(), definition->startProblem);
      PostToMainWindow(CMD_NO_ACTIVE_APPS);
    }
  }
  walk.End();
  currentDefinition = nullptr;

  // StopMonitor leaves the word at 1, and a new thread would leave its loop at once if it were not
  // cleared before the start.
  StoreWord(stop, 0);
  workEvent.Reset();
  monitorThread = new PGMTHREAD(nullptr, nullptr, nullptr, 0);
  // The manager's own reference, given back by StopMonitor or by the failure branch below.
  monitorThread->AddRef();
  monitorThread->SetName("App-Request-Monitor");
  if (!monitorThread->Start(&AppRequestMonitor, this)) {
    monitorThread->Release();
    monitorThread = nullptr;
    return 0;
  }
  return 1;
}

void SVRAPPMANAGER::StopMonitor() {
  if (!monitorThread) return;
  // The word is set before the event is posted, so the thread finds it set when it wakes.
  StoreWord(stop, 1);
  workEvent.Post();
  // A thread that waited for its own end would never return, so a call from the monitor thread
  // itself skips the wait.
  if (monitorThread->ThreadId() != 0 && monitorThread->ThreadId() != PGMTHREAD::CurrentId())
    monitorThread->WaitForEnd();
  PGMTHREAD* ended = monitorThread;
  // Cleared so that a further call returns at once; the destructor calls this again after
  // StopApplications has done so.
  monitorThread = nullptr;
  ended->Release();
}

int SVRAPPMANAGER::StopApplications() {
  // Ended first, so that the monitor calls no runner while the services are being stopped.
  StopMonitor();
  if (DataManager) DataManager->StopThread();

  int result = 1;
  CITERATOR<APPDEFINITION> walk;
  for (APPDEFINITION* definition = walk.First(&definitions); definition; definition = walk.Next()) {
    PostToMainWindow(CMD_NO_ACTIVE_APPS);
    result = definition->StopApplication();
    if (result) {
      WriteTypeLog(definition, kStrStopping, "Stopping application ");
      // A definition whose start failed stops too; the count never goes below 0.
      if (LoadWord(runningDefinitions) > 0)
        std::atomic_ref<int32_t>(runningDefinitions).fetch_sub(1);
    } else {
      WriteTypeLog(definition, kStrAbnormalEnd, "WARNING: Abnormal termination of application ");
    }
  }
  walk.End();
  PostToMainWindow(CMD_NO_ACTIVE_APPS);
  return result;
}

void SVRAPPMANAGER::ReleaseDefinitions() {
  CITERATOR<APPDEFINITION> walk;
  // The types outlive the definitions, so the pointer back is cleared before the chain lets go of
  // them. The comparison leaves alone a type that has since been given another definition.
  for (APPDEFINITION* definition = walk.First(&definitions); definition; definition = walk.Next())
    if (definition->type && definition->type->definition == definition)
      definition->type->definition = nullptr;
  walk.End();
  definitions.Clear(1);
}

// No reference is added for the caller: the pointer is good only while the definition stays in the
// chain. The same holds for FindType.
APPDEFINITION* SVRAPPMANAGER::FindDefinition(const char* name) {
  if (!name) return nullptr;
  CITERATOR<APPDEFINITION> walk;
  APPDEFINITION* definition = walk.First(&definitions);
  while (definition && std::strcmp(definition->name, name) != 0) definition = walk.Next();
  walk.End();
  return definition;
}

APPTYPE* SVRAPPMANAGER::FindType(const char* name) {
  if (!name) return nullptr;
  CITERATOR<APPTYPE> walk;
  APPTYPE* type = walk.First(&types);
  while (type && std::strcmp(type->name, name) != 0) type = walk.Next();
  walk.End();
  return type;
}

// The buffer must have room for SVRSYSTEM::kPathSize bytes. With the error "Invalid profile value
// for Port" and the name "FTP" the text becomes "Invalid profile value for Port. Error with
// application FTP."
void SVRAPPMANAGER::FormatError(char* buffer, const char* configurationError, const char* name) {
  if (!buffer) return;
  TEXTSPAN out(buffer, SVRSYSTEM::kPathSize);
  buffer[0] = 0;
  if (configurationError && *configurationError) {
    out.Append(configurationError);
    out.Append(". ");
  }
  out.Append(StringText(kStrErrorWithApplication, "Error with application "));
  out.Append(name ? name : "");
  out.Append(".");
}

void AppRequestMonitor(void* argument) {
  SVRAPPMANAGER* manager = static_cast<SVRAPPMANAGER*>(argument);
  while (!LoadWord(manager->stop)) {
    manager->workEvent.Wait(-1);
    // Reset before the scan: a post that arrives during the scan then ends the next wait at once,
    // where a later reset would swallow it.
    manager->workEvent.Reset();
    // Each instance's runner is called with no chain held; after every call the
    // scan starts again from the first definition, until a scan finds nothing.
    while (!LoadWord(manager->stop)) {
      APPINSTANCE* instance = FindInstanceWithWork(manager);
      if (!instance) break;
      // The service may be stopped and let go of while its runner runs: after
      // the runner it is reached only through the chain, where it is found
      // only while it is still there (only compared until then).
      const APPDEFINITION* ran = instance->definition;
      instance->runner(instance);
      // A runner may clear its definition's word while an instance of it still has
      // work: the word is set again so the next scan finds it.
      CITERATOR<APPDEFINITION> walk;
      for (APPDEFINITION* definition = walk.First(&manager->definitions); definition;
           definition = walk.Next()) {
        if (definition != ran) continue;
        CITERATOR<APPINSTANCE> others;
        for (APPINSTANCE* other = others.First(&definition->instances); other;
             other = others.Next()) {
          if (InstanceHasWork(other)) {
            // If the runner cleared the word while a second instance still had requests queued,
            // the next scan would pass this definition over and the requests would lie until
            // something set the word again.
            StoreWord(definition->hasWork, 1);
            break;
          }
        }
        others.End();
        break;
      }
      walk.End();
      // Ends the reference taken by the scan; the instance must not be touched after this.
      instance->Release();
    }
  }
}
