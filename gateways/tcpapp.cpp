#include "gateways/tcpapp.h"

#include <strings.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "comms/dialer.h"
#include "comms/linkopen.h"
#include "comms/tcpsockl.h"
#include "comms/tcpiface.h"
#include "comms/winsockd.h"
#include "gateways/tcpclien.h"
#include "platform/abend.h"
#include "platform/profile.h"
#include "platform/strutil.h"
#include "server/appuser.h"
#include "server/netiface.h"
#include "server/svrsys.h"

namespace {

// Module state shared by every TCP definition.
int32_t g_definitions = 0;
int32_t g_networkPrepared = 0;
int32_t g_settingsChanging = 0;

// The system settings of [Server Communications] the TCP layer reads; the
// configuration's defaults while no server root runs.
struct SYSTEMSETTINGS {
  int32_t connectionRetries = 0, connectionTimeout = 0, activityTimeout = 0, shutdownTimeout = 0;
  int32_t receiveWindowSize = 0, sendWindowSize = 0, adaptiveReceiveWindow = 0;
  int32_t sendLimiting = 1, largeBufferThreshold = 2, localHostDns = 0;
  int32_t winsockBlocking = 0, winsockCannotCancel = 0, winsockCannotReset = 0;
  int32_t secondaryWinsockLine = 2;
  std::string inboundWinsock, outboundWinsock, secondaryWinsockProfile, outboundInterfaces;
};

SYSTEMSETTINGS SystemSettings() {
  SYSTEMSETTINGS s;
  if (!ServerSystem) return s;
  const SVRCFG& c = ServerSystem->configuration;
  s.connectionRetries = c.connectionRetries;
  s.connectionTimeout = c.connectionTimeout;
  s.activityTimeout = c.activityTimeout;
  s.shutdownTimeout = c.shutdownTimeout;
  s.receiveWindowSize = c.receiveWindowSize;
  s.sendWindowSize = c.sendWindowSize;
  s.adaptiveReceiveWindow = c.adaptiveReceiveWindow;
  s.sendLimiting = c.sendLimiting;
  s.largeBufferThreshold = c.largeBufferThreshold;
  s.localHostDns = c.localHostDns;
  s.winsockBlocking = c.winsockBlocking;
  s.winsockCannotCancel = c.winsockCannotCancel;
  s.winsockCannotReset = c.winsockCannotReset;
  s.secondaryWinsockLine = c.secondaryWinsockLine;
  s.inboundWinsock = c.inboundWinsock;
  s.outboundWinsock = c.outboundWinsock;
  s.secondaryWinsockProfile = c.secondaryWinsockProfile;
  s.outboundInterfaces = c.outboundInterfaces;
  return s;
}

// A service value of 0 takes the system default.
int32_t OrDefault(int32_t value, int32_t systemDefault) { return value ? value : systemDefault; }

// What the definition's and every instance's sockets control share.
// "TCP/IP Connections" limits the links a listener accepts (given to its open).
void ConfigureControl(WINSOCKCONTROL* control, const TCPAPPCFG* cfg, const SYSTEMSETTINGS& s) {
  control->connectRetries = OrDefault(cfg->connectionRetries, s.connectionRetries);
  control->connectTimeout = OrDefault(cfg->connectionTimeout, s.connectionTimeout);
  control->activityTimeout = OrDefault(cfg->activityTimeout, s.activityTimeout);
  control->shutdownTimeout = OrDefault(cfg->shutdownTimeout, s.shutdownTimeout);
}

void SetLibrary(WINSOCKCONTROL* control, const std::string& name, int withFlags,
                const SYSTEMSETTINGS& s) {
  CopyText(control->libraryName, name.c_str(), sizeof(control->libraryName));
  control->blockingHook = withFlags ? s.winsockBlocking : 0;
  control->cancelAllowed = withFlags && s.winsockCannotCancel ? 0 : 1;
  control->cannotReset = withFlags ? s.winsockCannotReset : 0;
}

WINSOCKCONTROL* NewControl() {
  WINSOCKCONTROL* control = new WINSOCKCONTROL;
  control->AddRef();
  return control;
}


// The listening (or template) connection leaves its monitor's chain; the
// reference the open gave the chain goes with it.
void ReleaseConnection(TCPCONNECTION*& connection, int32_t& opened) {
  if (!connection) return;
  // Connections accepted under it go first: they name it as their listener.
  connection->CloseAccepted();
  // The chain's reference goes with whoever takes the connection out of the
  // chain: here, or the monitor's stop for a connection its loop served (a
  // datagram port).
  const int tookOut = connection->ForceDisconnect();
  if (opened && tookOut) connection->Release();
  opened = 0;
  connection->Release();
  connection = nullptr;
}

// Opens a listening (or template) connection, blocking, on the monitor; the
// monitor's chain holds a reference of its own while it is open.
int OpenHeld(TCPCONNECTION* connection, int mode, int32_t links, TCPREQMONITOR* monitor,
             int nonBlocking = 0, DATACONNECTION* listener = nullptr, const char* host = nullptr,
             LINKINTERFACE* line = nullptr) {
  connection->AddRef();  // the monitor chain's
  if (OpenLink(connection, mode, nonBlocking, links, monitor, listener, host, nullptr, line)) return 1;
  connection->Release();
  return 0;
}

// Why a service could not listen on its port, in the words of the one who runs it.
std::string ListenProblem(const char* port, int32_t error) {
  const std::string where = std::string("cannot listen on port ") + port + ": ";
  switch (error) {
    case winsock::WSAEADDRINUSE: return where + "another program uses it";
    case winsock::WSAEACCES: return where + "ports below 1024 need administrator rights";
    case winsock::WSAEADDRNOTAVAIL: return where + "the address is not one of this PC";
    default: return where + "error " + std::to_string(error);
  }
}

// Stops a monitor: its listener ends first (letting the accepted connections
// go), then the loop is told to stop and waited for. Signalling the loop before
// the listener has ended would run the loop's final pass beside the
// listener's last one over the same connections.
void StopMonitor(TCPREQMONITOR* monitor) {
  if (monitor) monitor->Stop();
}

// Ends one side: its monitor stops, a forced stop under way is waited for, then
// the listening (or template) connection, the monitor and the control go.
void ReleaseSide(TCPREQMONITOR*& monitor, TCPCONNECTION*& connection, int32_t& opened,
                 WINSOCKCONTROL*& control);

// A forced stop of the server under way is waited for.
void WaitForForcedStop() {
  if (!ServerSystem) return;
  if (std::atomic_ref<int32_t>(ServerSystem->forcedStop).load() &&
      !std::atomic_ref<int32_t>(ServerSystem->forcedStopDone).load())
    ServerSystem->controlStopEvent.Wait(-1);
}

void ReleaseSide(TCPREQMONITOR*& monitor, TCPCONNECTION*& connection, int32_t& opened,
                 WINSOCKCONTROL*& control) {
  StopMonitor(monitor);
  WaitForForcedStop();
  // The control leaves its sockets library first: the last one to leave waits
  // for the event window's thread, which may still hand events to the links of
  // these connections, so they stay until it is done.
  if (control) StopWinsock(control, 1);
  ReleaseConnection(connection, opened);
  if (monitor) {
    monitor->Release();
    monitor = nullptr;
  }
  if (control) control->Release();
  control = nullptr;
}

// Runs the operation on every secondary-line child of every instance.
template <class OPERATION>
void ForEachChild(CHAIN<APPINSTANCE>& instances, OPERATION operation) {
  CITERATOR<APPINSTANCE> walk;
  for (APPINSTANCE* each = walk.First(&instances); each; each = walk.Next()) {
    auto* instance = dynamic_cast<TCPAPPINSTANCE*>(each);
    if (!instance) continue;
    CITERATOR<APPINSTANCE> children;
    for (APPINSTANCE* child = children.First(&instance->children); child; child = children.Next())
      operation(child);
  }
}

// Closes the link of every connection of the monitor at once, buffers discarded.
void CloseLinks(TCPREQMONITOR* monitor, DATACONNECTION* own) {
  auto closeLink = [](DATACONNECTION* connection) {
    COMMLINK* link = connection ? connection->HoldLink() : nullptr;
    if (!link) return;
    link->SetClosed(1, 1, kLinkLineDown, 1);
    link->Close(1);
    link->Release();
  };
  if (monitor) {
    monitor->SignalStop();
    CITERATOR<DATACONNECTION> walk;
    for (DATACONNECTION* connection = walk.First(&monitor->Connections()); connection;
         connection = walk.Next())
      if (connection != own) closeLink(connection);
  }
  closeLink(own);
}

// The secondary line has a sockets library of its own only on systems of the
// Windows 95 family, which this platform never is.
LINKINTERFACE* SecondaryLine(const SYSTEMSETTINGS&) { return nullptr; }

}  // namespace

// ---- settings ------------------------------------------------------------------------

int32_t LoadMimeFileTypes(PROFILE* profile) {
  if (!profile || !MimeFileTypes || !MimeFileTypes->IsEmpty()) return 0;
  static const char* const kSection = "MIME File Types";
  int32_t size = profile->GetKeyNames(kSection, TEXTSPAN(static_cast<char*>(nullptr), 0));
  if (size <= 0) return 0;
  std::vector<char> names(size_t(size) + 2, 0);
  profile->GetKeyNames(kSection, TEXTSPAN(names.data(), int32_t(names.size())));
  int32_t loaded = 0;
  for (const char* key = names.data(); *key; key += std::strlen(key) + 1) {
    char value[256] = {};
    profile->GetString(kSection, key, TEXTSPAN(value, sizeof value));
    DATAVALUE* pair = new DATAVALUE(key, value);
    pair->AddRef();
    MimeFileTypes->Append(pair);
    ++loaded;
  }
  return loaded;
}

namespace {

// The keys of a TCP service's section in reading order.
struct TCPKEY {
  const char* key;
  int flag;  // 1 boolean, 0 integer
  int32_t TCPAPPCFG::*field;
};
const TCPKEY kTcpKeys[] = {
    {"Strict Compliance", 1, &TCPAPPCFG::strictCompliance},
    {"Secure Listen", 1, &TCPAPPCFG::secureListen},
    {"Synchronous Accept", 1, &TCPAPPCFG::synchronousAccept},
    {"Optimize DNS Lookup", 1, &TCPAPPCFG::optimizeDnsLookup},
    {"DNS Cache Timeout", 0, &TCPAPPCFG::dnsCacheTimeout},
    {"Connection Retries", 0, &TCPAPPCFG::connectionRetries},
    {"Connection Timeout", 0, &TCPAPPCFG::connectionTimeout},
    {"Activity Timeout", 0, &TCPAPPCFG::activityTimeout},
    {"Shutdown Timeout", 0, &TCPAPPCFG::shutdownTimeout},
    {"Idle Connection Timeout", 0, &TCPAPPCFG::idleConnectionTimeout},
    {"UDP Reply Timeout", 0, &TCPAPPCFG::udpReplyTimeout},
    {"Use Idle Detection", 1, &TCPAPPCFG::useIdleDetection},
    {"Drop Idle Connections", 1, &TCPAPPCFG::dropIdleConnections},
    {"TCP/IP Receive Window Multiple", 0, &TCPAPPCFG::receiveWindowMultiple},
    {"TCP/IP Send Window Multiple", 0, &TCPAPPCFG::sendWindowMultiple},
};

}  // namespace

int TCPAPPCFG::ReadSettings(PROFILE* profileArg, const char* sectionArg) {
  if (!profileArg) return APPCFG::ReadSettings(profileArg, sectionArg);
  LoadMimeFileTypes(profileArg);
  const char* bad = nullptr;
  int found = -1;
  std::string port = profileArg->Get(sectionArg, "TCP/IP Outbound Port", &found);
  if (found >= 0) CopyText(outboundPort, port.c_str(), sizeof(outboundPort));
  for (const TCPKEY& k : kTcpKeys) {
    int32_t value = this->*k.field;
    const int answer = k.flag ? profileArg->GetBool(sectionArg, k.key, &value)
                              : profileArg->GetInt(sectionArg, k.key, &value);
    if (answer == 0) this->*k.field = value;
    else if (answer > 0) bad = k.key;  // the default stays
  }
  if (bad) {
    profile = profileArg;
    if (sectionArg) CopyText(section, sectionArg, sizeof(section));
    badKey = bad;
    return 0;
  }
  return APPCFG::ReadSettings(profileArg, sectionArg);
}

// ---- type ----------------------------------------------------------------------------

TCPAPPTYPE::TCPAPPTYPE(const char* nameArg, const char* logName, int withConfiguration, int withLog)
    : APPTYPE(nameArg && *nameArg ? nameArg : "TCPIP") {
  if (withConfiguration) {
    configuration = new TCPAPPCFG;
    configuration->AddRef();
  }
  if (withLog) log = new APPLOG(logName && *logName ? logName : "TCPIP");
}

TCPAPPTYPE::~TCPAPPTYPE() {
  if (configuration) configuration->Release();
  configuration = nullptr;
  delete log;
  log = nullptr;
}

APPDEFINITION* TCPAPPTYPE::CreateDefinition() {
  TCPDEFINITION* made = new TCPDEFINITION(this, 0);
  made->AddRef();
  definition = made;
  return made;
}

// ---- definition ----------------------------------------------------------------------

TCPDEFINITION::TCPDEFINITION(APPTYPE* typeArg, int withInstance) : APPDEFINITION(typeArg) {
  CopyText(name, "TCPIP", sizeof(name));
  if (withInstance) {
    TCPAPPINSTANCE* instance = new TCPAPPINSTANCE(this);
    instance->AddRef();
    instances.Append(instance);
  }
  if (g_definitions++ == 0) BuildClientTable(this);
  clientTable = ClientTable();
  userTableLock = clientTable ? &clientTable->Mutex() : nullptr;
}

TCPDEFINITION::~TCPDEFINITION() {
  ReleaseSide(monitor, listening, m_listenOpened, control);
  if (--g_definitions == 0) ReleaseClientTable();
}

TCPAPPCFG* TCPDEFINITION::Settings() const {
  return type ? dynamic_cast<TCPAPPCFG*>(type->configuration) : nullptr;
}

TCPAPPINSTANCE* TCPDEFINITION::FirstInstance() {
  return instances.IsEmpty() ? nullptr : dynamic_cast<TCPAPPINSTANCE*>(instances.FirstObject());
}

TCPREQMONITOR* TCPDEFINITION::NewMonitor(WINSOCKCONTROL* controlArg, int32_t direction) {
  return new TCPREQMONITOR(controlArg, direction);
}

TCPAPPINSTANCE* AdoptInstance(TCPAPPINSTANCE* made, TCPAPPINSTANCE* parent) {
  made->AddRef();
  if (parent) {
    made->parent = parent;
    made->AddRef();  // the parent's chain
    parent->children.Append(made);
  }
  return made;
}

int AllowExternalUsers() { return ServerSystem ? ServerSystem->configuration.allowExternalUsers : 0; }

namespace {

// Whether the service itself takes a PC that the user list admitted: from
// outside only where that is allowed, and only with the service's bit in its
// account's access mask (a PC without an entry passes).
int ServiceTakes(const TCPCONNECTION* client, uint32_t accessBit) {
  if (client->arrivedFromOutside && !AllowExternalUsers()) return 0;
  if (!client->user) return 1;
  const APPUSER* account = client->user->linkedEntry ? client->user->linkedEntry : client->user;
  return (account->accessMask & accessBit) ? 1 : 0;
}

}  // namespace

int AdmitsClient(TCPCONNECTION* client, uint32_t accessBit) {
  if (!client) return 0;
  return LogInUnlessRefused(
      client, [accessBit](const TCPCONNECTION* admitted) { return !ServiceTakes(admitted, accessBit); });
}

TCPAPPINSTANCE* TCPDEFINITION::NewInstance(TCPAPPINSTANCE* parentArg) {
  return AdoptInstance(new TCPAPPINSTANCE(this), parentArg);
}

int TCPDEFINITION::StartApplication() {
  TCPAPPCFG* cfg = Settings();
  if (!cfg) return 0;
  const SYSTEMSETTINGS s = SystemSettings();
  if (!control) control = NewControl();
  const int listens = std::strcmp(cfg->tcpipServicePort, "0") != 0;

  if (!monitor) {
    monitor = NewMonitor(control, REQUESTMONITOR::kInbound);
    if (!monitor) return 0;
    monitor->AddRef();
  }
  monitor->owner = this;
  if (!monitor->statusCallback) monitor->statusCallback = &APPDEFINITION::OnConnectionEvent;
  monitor->inlineListener = CommSettings.asyncSelect;

  ConfigureControl(control, cfg, s);
  // Clients that connect at the same moment wait in the listen queue (up to
  // the service's connections) instead of having their handshakes dropped.
  if (control->listenBacklog < kTcpListenBacklog) control->listenBacklog = kTcpListenBacklog;
  control->synchronousAccept = cfg->synchronousAccept;
  control->maximumSendSize = cfg->tcpipSendLimit ? cfg->tcpipSendLimit : (s.sendLimiting ? 8192 : 0);
  SetLibrary(control, s.inboundWinsock, 1, s);

  int ok = 1;
  if (listens) {
    if (!listening) {
      listening = new TCPCONNECTION(control, name);
      listening->AddRef();
    }
    listening->definition = this;
    CopyText(listening->port, cfg->tcpipServicePort, sizeof(listening->port));
    CopyText(listening->linkKind, cfg->tcpipLink, sizeof(listening->linkKind));
    listening->protocol = cfg->ipProtocol == 17 ? 17 : 6;
    // A stream listener's connections are its accepted ones; a datagram port
    // is itself the connection every peer's datagrams arrive on.
    listening->notLooped = listening->protocol == 17 ? 0 : 1;
    if (!m_listenOpened) {
      m_listenOpened = OpenHeld(listening, OPEN_LISTEN, cfg->tcpipConnections, monitor);
      if (!m_listenOpened) {
        const std::string problem = ListenProblem(cfg->tcpipServicePort, listening->openError);
        CopyText(startProblem, problem.c_str(), sizeof startProblem);
      }
    }
    ok = m_listenOpened;
    CopyText(listenPort, ok ? cfg->tcpipServicePort : "", sizeof listenPort);
    if (ok && monitor->listenerRoutine) ok = monitor->StartListener(listening, monitor->listenerRoutine);
    if (ok) ok = monitor->StartLoop(sharedMonitor);
  }
  if (ok) ok = StartInstances();

  // A child instance for the secondary line: a start only succeeds when it is
  // made as well (never on this platform).
  TCPAPPINSTANCE* first = FirstInstance();
  LINKINTERFACE* secondary = SecondaryLine(s);
  if (ok && first && secondary && secondary->dialUp && secondaryLine &&
      !s.secondaryWinsockProfile.empty()) {
    TCPAPPINSTANCE* child = NewInstance(first);
    ok = child ? 1 : 0;
    if (child) child->Release();
  }
  return ok;
}

int TCPDEFINITION::StopApplication() {
  const int result = StopInstances();
  // Requests still holding a client's connection (waiting for a line, an
  // object) end before the clients' monitor and the service go.
  {
    CITERATOR<APPINSTANCE> walk;
    for (APPINSTANCE* instance = walk.First(&instances); instance; instance = walk.Next())
      instance->EndRequests(monitor);
  }
  ReleaseSide(monitor, listening, m_listenOpened, control);
  return result;
}

void TCPDEFINITION::Terminate() {
  CloseLinks(monitor, listening);
  APPDEFINITION::Terminate();
}

int TCPDEFINITION::LineConnectRequested(LINKINTERFACE*) {
  if (secondaryLine) ForEachChild(instances, [](APPINSTANCE* child) { child->Start(nullptr); });
  return 1;
}

int TCPDEFINITION::LineHangupRequested(LINKINTERFACE*) {
  if (secondaryLine) ForEachChild(instances, [](APPINSTANCE* child) { child->Stop(); });
  return 1;
}

const KEYWORDREC OutboundInterfaceKeywords[] = {
    {"ALL", 0, 1, OUTBOUND_ALL, 0, 0},
    {"DEFAULT", 3, 1, OUTBOUND_DEFAULT, 0, 0},
    {"DYNAMIC", 3, 1, OUTBOUND_DYNAMIC, 0, 0},
    {"", 0, 0, OUTBOUND_DEFAULT, 0, 0},
};

int OutboundInterfaceSelection(const char* setting, const char* const* lineNames, int lineCount,
                               std::string* names) {
  if (names) names->clear();
  const char* cursor = setting ? setting : "";
  char word[64] = {};
  size_t n = 0;
  while (*cursor == ' ' || *cursor == ',' || *cursor == '\t') ++cursor;
  while (cursor[n] && cursor[n] != ' ' && cursor[n] != ',' && cursor[n] != '\t') ++n;
  CopyText(word, cursor, n + 1 < sizeof word ? n + 1 : sizeof word);
  const KEYWORDREC* hit = FindKeyword(OutboundInterfaceKeywords, word, 1, 1);
  if (!hit->live) return OUTBOUND_DEFAULT;
  cursor += n;
  while (*cursor == ' ' || *cursor == ',' || *cursor == '\t') ++cursor;
  if (!names) return hit->value;
  if (hit->value == OUTBOUND_ALL) {
    *names = cursor;
  } else if (hit->value == OUTBOUND_DYNAMIC) {
    for (int i = 0; i < lineCount; ++i) {
      const char* line = lineNames[i] ? lineNames[i] : "";
      if (strcasecmp(line, "none") == 0) break;
      if (!*line) continue;
      std::string next = (names->empty() ? "\"" : ",\"") + std::string(line) + "\"";
      if (names->size() + next.size() > 255) break;
      *names += next;
    }
  }
  return hit->value;
}

namespace {

// The interface selection of "TCP/IP Outbound Interfaces" handed to the lines.
void ApplyInterfaceSelection(const SYSTEMSETTINGS& s) {
  std::vector<const char*> lineNames;
  if (ServerSystem) {
    for (int n = 1; n <= kUsedLines; ++n) {
      LINEINTERFACE* line = ServerSystem->lines.Line(n);
      lineNames.push_back(line ? line->phonebookEntry : "");
    }
  }
  std::string names;
  const int kind = OutboundInterfaceSelection(s.outboundInterfaces.c_str(), lineNames.data(),
                                              int(lineNames.size()), &names);
  if (kind == OUTBOUND_DEFAULT) return;
  RefreshLinkInterfaces(kind, names.c_str());
}

}  // namespace

int TCPDEFINITION::PrepareNetwork() {
  if (g_networkPrepared) return 1;
  g_networkPrepared = 1;
  ApplyInterfaceSelection(SystemSettings());
  return 1;
}

void TCPDEFINITION::NetworkSettingsChanged(int applied) {
  if (!applied) {
    g_settingsChanging = 0;
    return;
  }
  if (g_settingsChanging) return;
  g_settingsChanging = 1;
  const SYSTEMSETTINGS s = SystemSettings();
  ApplyInterfaceSelection(s);
  if (!ServerSystem) return;
  NETWORKINTERFACE& lines = ServerSystem->lines;
  for (int n = 1; n <= kUsedLines; ++n) {
    LINEINTERFACE* record = lines.Line(n);
    LINKINTERFACE* face = GetLinkInterface(n);
    if (!record || !face || !face->enabled || face->dialUp || face->up || face->freed ||
        record->dialing)
      continue;
    if (face->satellite) {
      int pending = record->options[LO_CONNECT_WHEN_LAUNCHED] ? 0 : 1;
      if (n > 1 && record->options[LO_CONNECT_IN_PARALLEL]) {
        LINEINTERFACE* before = lines.Line(n - 1);
        pending = before && !before->active ? 1 : 0;
      }
      record->dialOnDemandPending = pending;
    }
    lines.ConnectLine(n, 1, 0);
  }
}

// ---- content-security operations -----------------------------------------------------

APPRATINGSYS* TCPDEFINITION::CreateRatingSystem(const char* ratingFileName) {
  return CreatePicsRatingSystem(ratingFileName);
}

int32_t TCPDEFINITION::LoadSiteList(const char* fileName, int clear) {
  TCPSECURITY* settings = Security();
  return settings ? settings->LoadSiteList(fileName, clear) : -1;
}

void TCPDEFINITION::SecurityOptions(APPSECURITY* record, int direction) {
  TCPSECURITY* settings = Security();
  if (!settings || !record) return;
  if (direction)
    settings->CopyTo(record);
  else
    settings->Apply(*record);  // site list and VCR level included
}

// ---- instance ------------------------------------------------------------------------

TCPAPPINSTANCE::TCPAPPINSTANCE(TCPDEFINITION* definitionArg) : APPINSTANCE(definitionArg) {}

TCPAPPINSTANCE::~TCPAPPINSTANCE() {
  // Requests still queued (a lent line's stop or a notice sent at shutdown)
  // may hold connections of this side's monitor: they end while it is there.
  FinishQueued();
  ReleaseSide(monitor, templateConnection, m_templateOpened, control);
  children.Clear(1);
}

int TCPAPPINSTANCE::Start(APPRUNNER routine) {
  // A stop leaves its flag set; a restarted service runs its queue again.
  stop = 0;
  if (!APPINSTANCE::Start(routine)) return 0;
  TCPDEFINITION* owner = Definition();
  TCPAPPCFG* cfg = owner ? owner->Settings() : nullptr;
  if (!cfg) return 0;
  const SYSTEMSETTINGS s = SystemSettings();
  if (!control) control = NewControl();
  if (!monitor) {
    monitor = owner->NewMonitor(control, REQUESTMONITOR::kOutbound);
    if (!monitor) Abend("STG101", this, sizeof(void*));
    monitor->AddRef();
  }
  monitor->owner = owner;
  if (!monitor->statusCallback) monitor->statusCallback = &APPINSTANCE::OnConnectionEvent;

  ConfigureControl(control, cfg, s);
  control->adaptiveReceive = s.adaptiveReceiveWindow;
  control->receiveBufferSize = WindowSize(s.receiveWindowSize, cfg->receiveWindowMultiple);
  control->sendBufferSize = WindowSize(s.sendWindowSize, cfg->sendWindowMultiple);
  control->maximumSendSize = cfg->tcpipSendLimit ? cfg->tcpipSendLimit
                             : s.sendLimiting ? (control->sendBufferSize ? control->sendBufferSize : 8192)
                                              : 0;
  control->receiveRateLimit = cfg->receiveThrottle;
  control->synchronousAccept = 0;
  if (parent) SetLibrary(control, std::string(), 0, s);
  else SetLibrary(control, s.outboundWinsock, 1, s);

  if (cfg->tcpipConnections == 0) return 0;

  if (!templateConnection) {
    templateConnection = new TCPCONNECTION(control, owner->name, "", "0");
    templateConnection->AddRef();
  }
  TCPCONNECTION* model = templateConnection;
  model->definition = owner;
  CopyText(model->port, "0", sizeof(model->port));
  CopyText(model->linkKind, cfg->tcpipLink, sizeof(model->linkKind));
  model->SetIdle(cfg->useIdleDetection);
  model->idleMarkingOff = cfg->dropIdleConnections ? 0 : 1;
  model->rearmSeconds = cfg->idleConnectionTimeout;
  model->connectTimeout = 0;
  model->words[0] = cfg->udpReplyTimeout;
  model->protocol = cfg->ipProtocol == 17 ? 17 : 6;
  model->inbound = 0;
  model->notLooped = 1;  // a listener the loops pass over; its chain reference stays ours

  int ok = m_templateOpened;
  if (!m_templateOpened) ok = m_templateOpened = OpenHeld(model, OPEN_OUTBOUND, cfg->tcpipConnections, monitor);
  monitor->inlineListener = CommSettings.asyncSelect;
  if (ok && monitor->listenerRoutine) ok = monitor->StartListener(model, monitor->listenerRoutine);
  if (ok) ok = monitor->StartLoop(shared);
  return ok;
}

int TCPAPPINSTANCE::Stop() {
  // The worker gives back what it processes before anything is ended here.
  StopTaking();
  Wake();
  // The requests that hold a connection of a side's monitor end while that
  // monitor is still there: a connection left to outlive it would wake a
  // freed monitor when its request ends later (at shutdown, a lent line's
  // stop or a notice still queued).
  {
    CITERATOR<APPINSTANCE> walk;
    for (APPINSTANCE* child = walk.First(&children); child; child = walk.Next()) {
      if (auto* side = dynamic_cast<TCPAPPINSTANCE*>(child)) EndRequests(side->monitor);
      child->Stop();
    }
  }
  EndRequests(monitor);
  APPINSTANCE::Stop();
  ReleaseSide(monitor, templateConnection, m_templateOpened, control);
  return 1;
}

void TCPAPPINSTANCE::RequestStop() {
  CloseLinks(monitor, templateConnection);
  APPINSTANCE::RequestStop();
}

TCPCONNECTION* TCPAPPINSTANCE::NewConnection(int32_t deliver) {
  if (!templateConnection) return nullptr;
  TCPCONNECTION* made = new TCPCONNECTION(*templateConnection, 0, deliver);
  made->AddRef();
  return made;
}

int TCPAPPINSTANCE::ChooseLine(LINECHOICE* context, const char* host, int queue, int resume,
                               int mayDial, int32_t lineNumber) {
  if (!context || !context->request) return 0;
  APPREQUEST* request = context->request;
  auto* client = dynamic_cast<TCPCONNECTION*>(request->inbound);
  const int noLine = context->noLine || (client && client->arrivedFromOutside) ? 1 : 0;
  TCPDEFINITION* owner = Definition();
  TCPAPPCFG* cfg = owner ? owner->Settings() : nullptr;
  int32_t number = lineNumber ? lineNumber : (cfg ? cfg->restrictToLine : 0);
  LINKINTERFACE* line = context->line;
  if (!line && number) {
    line = GetLinkInterface(number);
    if (!line) number = 0;
  }
  if (line && (!line->up || line->unusable)) line = nullptr;
  if (!line && !number && !noLine) {
    COMMLINK* clientLink = client ? client->HoldLink() : nullptr;
    line = SelectLine(control, dynamic_cast<TCPSOCKLINK*>(clientLink), nullptr, context->mayDial, 0);
    if (clientLink) clientLink->Release();
  }
  CHAIN<LINKINTERFACE>* faces = control ? control->Lines() : nullptr;
  if (!line && !noLine && faces && !faces->IsEmpty()) {
    const SYSTEMSETTINGS s = SystemSettings();
    if (!control->IsLocalAddress(host, s.localHostDns)) {
      if (cfg && cfg->enableAutoDial && mayDial && !context->waitingForLine && ServerSystem) {
        if (queue && resume) context->waitingForLine = 1;
        ServerSystem->lines.WantLine(queue ? request : nullptr, resume, number);
      }
      return 0;
    }
  }
  context->line = line;
  context->waitingForLine = 0;
  if (line && line->lineNumber && ServerSystem) {
    if (LINEINTERFACE* record = ServerSystem->lines.Line(line->lineNumber))
      ++record->requestCounters[countingMark ? 0 : 1];
  }
  return 1;
}

TCPAPPINSTANCE* TCPAPPINSTANCE::SideFor(LINKINTERFACE* line) {
  if (line && line->dialControl && !children.IsEmpty()) {
    if (auto* child = dynamic_cast<TCPAPPINSTANCE*>(children.FirstObject())) return child;
  }
  return this;
}

int TCPAPPINSTANCE::ConnectToServer(TCPCONNECTION* connection, LINKINTERFACE* line, const char* host,
                                    int logOnConnect) {
  if (!connection) return 0;
  TCPAPPINSTANCE* side = SideFor(line);
  TCPDEFINITION* owner = Definition();
  APPLOG* log = owner && owner->type ? owner->type->log : nullptr;
  if (log && log->level == LOG_SITES && connection->user) {
    if (logOnConnect)
      connection->accessToLog = 1;
    else
      connection->user->RecordAccess(connection->host, owner->name);
  }
  return OpenHeld(connection, OPEN_ACTIVE_OUTBOUND, 1, side->monitor, 1, side->templateConnection,
                  host, line);
}

int TCPAPPINSTANCE::ConnectToServerLink(TCPCONNECTION* connection, LINKINTERFACE* line) {
  if (!connection) return 0;
  TCPAPPINSTANCE* side = SideFor(line);
  return OpenHeld(connection, OPEN_OUTBOUND, 1, side->monitor, 1, side->templateConnection,
                  nullptr, line);
}

void RecordServerAccess(TCPCONNECTION* server, APPDEFINITION* definition, int reached) {
  if (!server || !server->accessToLog.exchange(0)) return;
  APPUSER* user = server->user;
  APPLOG* log = definition && definition->type ? definition->type->log : nullptr;
  if (!user || !log) return;
  std::string target = server->host;
  if (server->port[0]) target += std::string(":") + server->port;
  if (reached) {
    user->RecordAccess(target.c_str(), definition->name);
    return;
  }
  const std::string line = std::string("USER ") + user->name + " was refused by " + target + " using " + definition->name;
  log->Write(line.c_str());
}

int32_t WindowSize(int32_t systemDefault, int32_t multiple) {
  const int64_t size = int64_t(systemDefault) * (multiple ? multiple : 1);
  return size > 65535 ? 65535 : int32_t(size);
}
