#include "server/appdef.h"

#include <atomic>
#include <cstring>
#include <vector>

#include "comms/reqmon.h"
#include "platform/abend.h"
#include "platform/spsystem.h"
#include "platform/strutil.h"
#include "platform/trace.h"
#include "server/appcfg.h"
#include "server/appinst.h"
#include "server/appmgr.h"
#include "server/appstat.h"
#include "server/appuser.h"
#include "server/svrsys.h"

namespace {

constexpr uint32_t kDefinitionTrace = 1;

// The server's login counters are shared by every service, each of which
// serialises only on its own user-table lock, so they change atomically.
void AddToCounter(int32_t& counter, int32_t delta) {
  std::atomic_ref<int32_t>(counter).fetch_add(delta, std::memory_order_relaxed);
}

int32_t ReadCounter(int32_t& counter) {
  return std::atomic_ref<int32_t>(counter).load(std::memory_order_relaxed);
}

SVRAPPMANAGER* Manager() { return ServerSystem ? &ServerSystem->manager : nullptr; }

void CountActiveUser(int32_t delta) {
  SVRAPPMANAGER* manager = Manager();
  if (!manager) return;
  AddToCounter(manager->activeUsers, delta);
  if (delta <= 0) return;
  std::atomic_ref<int32_t> highest(manager->highestUsers);
  int32_t now = ReadCounter(manager->activeUsers);
  int32_t seen = highest.load(std::memory_order_relaxed);
  while (now > seen && !highest.compare_exchange_weak(seen, now, std::memory_order_relaxed)) {
  }
}

void CountDeferredLogout(int32_t delta) {
  if (SVRAPPMANAGER* manager = Manager()) AddToCounter(manager->deferredLogouts, delta);
}

void CountSession(int32_t delta) {
  if (SVRAPPMANAGER* manager = Manager()) AddToCounter(manager->activeSessions, delta);
}

int32_t ActiveUsers() {
  SVRAPPMANAGER* manager = Manager();
  return manager ? ReadCounter(manager->activeUsers) : 0;
}

int32_t DeferredLogouts() {
  SVRAPPMANAGER* manager = Manager();
  return manager ? ReadCounter(manager->deferredLogouts) : 0;
}

// Logins are taken only while the servers run and no stop has begun.
int ServerTakesLogins() {
  return ServerSystem && ServerSystem->serversStarted && !ServerSystem->shutdownInProgress &&
         !ServerSystem->forcedStop && !ServerSystem->fatalError;
}

TIMERCONTROL* Timers() { return SpBlock.control ? &SpBlock.control->timers : nullptr; }

void ReleaseEntry(void* user) { static_cast<APPUSER*>(user)->Release(); }

// A linked account record follows its client entry's login count, unless the
// record is itself only a temporary entry.
void FollowLoginCount(APPUSER* user) {
  APPUSER* linked = user->linkedEntry;
  if (linked && linked != user && !linked->temporary) linked->loggedIn = user->loggedIn;
}

// The user's transfer line, when "Log User Statistics" is on; the counters
// start again from 0 once the line is written.
void LogUserTransfer(APPDEFINITION* definition, APPUSER* user) {
  if (!ServerSystem || !ServerSystem->configuration.logUserStatistics) return;
  if (!definition || !definition->type || !definition->type->log) return;
  if (definition->type->log->WriteTransferLine(user)) {
    for (int counter : {UC_ACCEPTED, UC_RETURNED, UC_RECEIVED, UC_SENT}) user->ClearTransfer(counter);
  }
}

}  // namespace

APPTYPE::APPTYPE(const char* nameArg) {
  if (nameArg) {
    CopyText(name, nameArg, sizeof(name));
  }
}

APPTYPE::~APPTYPE() {
  if (configuration) configuration->Release();
  configuration = nullptr;
  delete log;
  log = nullptr;
  if (localHandler) localHandler->Release();
  localHandler = nullptr;
}

APPDEFINITION* APPTYPE::CreateDefinition() { Abend("PVF001", this); }

void APPTYPE::ReadSettingsAgain(PROFILE* profile, const char* section) {
  if (configuration) configuration->ReadSettings(profile, section);
}

APPDEFINITION::APPDEFINITION(APPTYPE* typeArg) : type(typeArg) {
  if (!type) return;
  int unlisted = 0;
  accessBit = LookUpAccessBit(type->name, &unlisted);
  if (unlisted && type->configuration) type->configuration->unlistedApplication = 1;
}

APPDEFINITION::~APPDEFINITION() {
  // Instances first: they free the requests still queued, which then leave the
  // active-request chain themselves.
  instances.Clear(1);
  connections.Clear(1);
  activeRequests.Clear(1);
}

DATAREQUEST* APPDEFINITION::CreateRequest(TEXTSPAN* requestLine) {
  (void)requestLine;
  return nullptr;
}

int32_t APPDEFINITION::CancelRequests() {
  // The marks are set under the chain's mutex; the restarts run after it is
  // given up, since a restart takes an instance's queue lock, which the request
  // monitor holds while it moves requests into this chain.
  std::vector<APPREQUEST*> marked;
  int32_t count = 0;
  {
    CITERATOR<APPREQUEST> walk;
    for (APPREQUEST* request = walk.First(&activeRequests); request; request = walk.Next()) {
      ++count;
      if (request->resultFailed) continue;
      // The chain counts no reference: a request whose last reference went stays
      // linked until its destructor gets the chain's lock, and is left alone.
      if (!request->AddRefIfLive()) continue;
      request->cancelled = 1;
      request->resultFailed = 1;
      request->abandoned = 1;
      marked.push_back(request);
    }
  }
  for (APPREQUEST* request : marked) {
    request->Restart(0, nullptr);
    request->Release();
  }
  return count;
}

void* APPDEFINITION::ReservedOperation() { return nullptr; }

int APPDEFINITION::CheckResponse(APPREQUEST* request) {
  (void)request;
  return 0;
}

int APPDEFINITION::CheckRequest(APPREQUEST* request) {
  (void)request;
  return 0;
}

int APPDEFINITION::WriteIndex(const char* fileName) {
  (void)fileName;
  return 0;
}

int APPDEFINITION::WriteStatistics(const char* fileName, int append) {
  (void)fileName;
  (void)append;
  return 1;
}

void APPDEFINITION::Terminate() {
  // A forced stop must not wait for a thread that holds the chain: the closed
  // mutex is no longer waited for, and the walk below takes no lock.
  instances.Mutex().Close(1);
  for (bSPOINTER* node = instances.First(); node != EndNode(); node = node->next) {
    if (APPINSTANCE* instance = node->As<APPINSTANCE>()) instance->RequestStop();
  }
}

const char* APPDEFINITION::UserName(APPCONNECTION* connection) {
  if (!connection) return "";
  if (IsClientConnection(connection) && connection->user && connection->user->name[0])
    return connection->user->name;
  return connection->host;
}
APPRATINGSYS* APPDEFINITION::CreateRatingSystem(const char* ratingFileName) {
  (void)ratingFileName;
  return nullptr;
}

void APPDEFINITION::NetworkSettingsChanged(int applied) { (void)applied; }

void APPDEFINITION::LineStateChanged(LINKINTERFACE* line) { (void)line; }

int APPDEFINITION::SubmitRequest(DATAREQUEST* request) {
  APPINSTANCE* instance = instances.FirstObject();
  if (!instance || !request) return 0;
  return instance->SubmitRequest(request) ? 1 : 0;
}

int APPDEFINITION::QueueRequest(APPREQUEST* request) {
  if (!request) return 0;
  APPINSTANCE* instance = request->instance ? request->instance : instances.FirstObject();
  if (!instance) return 0;
  instance->Queue(request, 0);
  return 1;
}

void APPDEFINITION::RenameUser(const char* oldName, const char* newName) {
  (void)oldName;
  (void)newName;
}

int APPDEFINITION::ResumeRequest(DATAREQUEST* request) {
  APPREQUEST* process = request ? dynamic_cast<APPREQUEST*>(request->process) : nullptr;
  if (!process || !process->instance || process->message != request) return 0;
  process->instance->Queue(process, 0);
  return 1;
}
const char* APPDEFINITION::ResultSuppressed(DATARESULT* result) {
  (void)result;
  return nullptr;
}

int APPDEFINITION::SaveData(int final, void* window, uint32_t doneCommand, uintptr_t extra) {
  (void) final;
  (void)window;
  (void)doneCommand;
  (void)extra;
  return 1;
}

int APPDEFINITION::PrepareShutdown() { return 1; }
int APPDEFINITION::LoadData() { return 1; }
int APPDEFINITION::PrepareNetwork() { return 1; }

void APPDEFINITION::ViewOpened(void* pane, int32_t viewCode) {
  (void)pane;
  (void)viewCode;
}

void APPDEFINITION::ViewClosing(void* pane, int32_t viewCode) {
  (void)pane;
  (void)viewCode;
}

void APPDEFINITION::ServerReady() {}
int APPDEFINITION::StartApplication() { return 1; }
int APPDEFINITION::StopApplication() { return 1; }

int APPDEFINITION::LineConnectRequested(LINKINTERFACE* line) {
  (void)line;
  return 1;
}

int APPDEFINITION::LineHangupRequested(LINKINTERFACE* line) {
  (void)line;
  return 1;
}

int32_t APPDEFINITION::LoadSiteList(const char* fileName, int flag) {
  (void)fileName;
  (void)flag;
  return 0;
}

void APPDEFINITION::CacheOptions(APPCACHE* record, int direction) {
  (void)record;
  (void)direction;
}

void APPDEFINITION::ProxyOptions(APPPROXIES* record, int direction) {
  (void)record;
  (void)direction;
}

void APPDEFINITION::SecurityOptions(APPSECURITY* record, int direction) {
  (void)record;
  (void)direction;
}

void APPDEFINITION::ServerNameChanged(TEXTSPAN* serverName, int apply) {
  (void)serverName;
  (void)apply;
}

void APPDEFINITION::UserChanged(APPUSER* user, const char* text, int removed) {
  (void)user;
  (void)text;
  (void)removed;
}

void APPDEFINITION::OptionsChanged(uint32_t noticeCode) { (void)noticeCode; }

int32_t APPDEFINITION::UserLogin(APPCONNECTION* connection, int login) {
  if (!connection) return 0;
  APPUSER* user = connection->user;
  TIMERCONTROL* timers = Timers();
  if (login) {
    if (!ServerTakesLogins()) return LOGIN_SERVER_DOWN;
    const int32_t result = LOGIN_OK;
    if (user) user->currentDefinition = this;
    if (!user || (user->loggedIn == 0 && !user->deferredLogout)) CountActiveUser(1);
    if (user) {
      ++user->loggedIn;
      FollowLoginCount(user);
      if (user->deferredLogout) {
        user->deferredLogout = 0;
        CountDeferredLogout(-1);
        if (timers && user->logoutTimer.IsQueued()) timers->RemoveTimer(&user->logoutTimer);
      }
    }
    CountSession(1);
    WD_TRACE(TRC_APP, kDefinitionTrace, "cpppsoiioh", "User Login", static_cast<void*>(this),
             static_cast<void*>(connection), static_cast<void*>(user), user ? user->name : "",
             uint32_t(user ? user->temporary : 0), user ? user->loggedIn : 0, ActiveUsers(),
             connection->serviceWordC, int(result));
    return result;
  }

  if (connection->loginState != LOGIN_OK) return 0;
  int deferred = 0;
  if (user) {
    if (user->loggedIn > 0) --user->loggedIn;
    if (user->loggedIn == 0 && !user->deferredLogout) {
      const int32_t delay = ServerSystem ? ServerSystem->configuration.keepUserActive : 0;
      // A login taken back (it ended blocked) is never kept active.
      if (delay > 0 && !connection->undoLogin && timers) {
        user->deferredLogout = 1;
        deferred = 1;
        CountDeferredLogout(1);
        user->logoutTimer.callback = &APPDEFINITION::DeferredLogout;
        user->logoutTimer.data = user;
        user->logoutTimer.interval = uint32_t(delay);
        user->logoutTimer.periodic = 0;
        if (!timers->AddTimer(&user->logoutTimer, 1)) {
          // Without a timer the logout could never end: take it at once.
          user->deferredLogout = 0;
          deferred = 0;
          CountDeferredLogout(-1);
          CountActiveUser(-1);
        }
      } else {
        CountActiveUser(-1);
      }
    }
    FollowLoginCount(user);
  } else {
    CountActiveUser(-1);
  }
  CountSession(-1);
  WD_TRACE(TRC_APP, kDefinitionTrace, "cpppoiii", deferred ? "User Logout Deferred" : "User Logout",
           static_cast<void*>(this), static_cast<void*>(connection), static_cast<void*>(user),
           uint32_t(user ? user->temporary : 0), user ? user->loggedIn : 0, ActiveUsers(),
           DeferredLogouts());
  if (!deferred && user && user->loggedIn == 0) LogUserTransfer(this, user);
  if (user && user->loggedIn == 0 && !user->deferredLogout) {
    user->Normalize();
    if (user->temporary) user->Release();
  }
  return 0;
}

int APPDEFINITION::LogRequest(APPREQUEST* request) {
  if (!request || !type) return 0;
  DATAREQUEST* message = request->message;
  // A local request is logged under the server's own user name; otherwise the
  // log writer asks UserName.
  const char* userName = nullptr;
  if (request->local && ServerSystem) userName = ServerSystem->options.users.localUserName;
  STATUSROW held{message ? message->connection : nullptr};
  APPCONNSTATUS* status = dynamic_cast<APPCONNSTATUS*>(held.get());
  if (status) status->RefreshRequestText();
  // A result served from the memory or disk cache names the cache as its source.
  const char* cacheMark = message && message->result && message->result->fromCache ? "cache" : nullptr;
  if (type->log) type->log->LogRequest(request, nullptr, userName, cacheMark);
  if (type->applicationStatus && status) status->RequestStarted(message);
  return 1;
}

int APPDEFINITION::StartInstances() {
  CITERATOR<APPINSTANCE> walk;
  for (APPINSTANCE* instance = walk.First(&instances); instance; instance = walk.Next()) {
    if (!instance->Start(nullptr)) {
      walk.End();
      return 0;
    }
  }
  return 1;
}

int APPDEFINITION::StopInstances() {
  CITERATOR<APPINSTANCE> walk;
  for (APPINSTANCE* instance = walk.First(&instances); instance; instance = walk.Next()) {
    if (!instance->Stop()) {
      walk.End();
      return 0;
    }
  }
  return 1;
}

void APPDEFINITION::OnConnectionEvent(DATACONNECTION* connection, int event) {
  if (event == CONN_FORCED || event == CONN_CLOSED) {
    APPCONNECTION* app = dynamic_cast<APPCONNECTION*>(connection);
    if (app) {
      MoveLinkCounts(app);
      if (event == CONN_FORCED && app->loginState == LOGIN_OK)
        app->Login(nullptr, nullptr, nullptr);
    }
  }
  CallDataConnectionHook(connection, event);
}

void APPDEFINITION::DeferredLogout(void* data) {
  APPUSER* user = static_cast<APPUSER*>(data);
  if (!user) return;
  APPDEFINITION* definition = user->currentDefinition;
  MSEMAPHORE* lock = definition ? definition->userTableLock : nullptr;
  if (lock) lock->Reserve(-1);
  WD_TRACE(TRC_APP, kDefinitionTrace, "cpppoiii", "User Logout", static_cast<void*>(definition),
           static_cast<void*>(nullptr), static_cast<void*>(user), uint32_t(user->temporary),
           user->loggedIn, ActiveUsers(), DeferredLogouts());
  if (user->deferredLogout) {
    if (user->loggedIn == 0) LogUserTransfer(definition, user);
    user->deferredLogout = 0;
    CountDeferredLogout(-1);
    CountActiveUser(-1);
  }
  int release = 0;
  if (user->loggedIn == 0) {
    user->Normalize();
    release = user->temporary;
  }
  if (lock) lock->Release();
  // The timer list still looks at the user's timer when this returns, so a
  // temporary entry is let go by a timer of the list's own, due at once.
  TIMERCONTROL* timers = Timers();
  if (release && !(timers && timers->AddTimerIn(0, &ReleaseEntry, user))) user->Release();
}
