#include "gateways/telappl.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "comms/tcpiface.h"
#include "comms/tcpsockl.h"
#include "gateways/tcpclien.h"
#include "os/ossock.h"
#include "platform/strutil.h"
#include "platform/timevalu.h"
#include "platform/trace.h"
#include "server/appcfg.h"
#include "server/appmgr.h"
#include "server/appsvc.h"
#include "server/appuser.h"
#include "server/svrsys.h"

namespace {

constexpr uint32_t kTelnetTrace = 1;

TELDEFINITION* TelDefinitionOf(DATACONNECTION* connection) {
  auto* app = dynamic_cast<APPCONNECTION*>(connection);
  return app ? dynamic_cast<TELDEFINITION*>(app->definition) : nullptr;
}

APPCFG* ConfigurationOf(APPDEFINITION* definition) {
  return definition && definition->type ? definition->type->configuration : nullptr;
}

// Every relay pair of the monitor's connections is undone: a side that goes
// with its monitor must not be reached through its peer afterwards.
void UnpairAll(TCPREQMONITOR* monitor) {
  if (!monitor) return;
  CITERATOR<DATACONNECTION> walk;
  for (DATACONNECTION* connection = walk.First(&monitor->Connections()); connection;
       connection = walk.Next()) {
    if (auto* tel = dynamic_cast<TELCONNECTION*>(connection)) tel->Unpair();
  }
}

// The failure report of the client's own service.
void ReportFailureOf(DATACONNECTION* client) {
  if (TELDEFINITION* definition = TelDefinitionOf(client))
    definition->ReportConnectFailure(client);
  else
    ReportRelayFailure(client);
}

// The ports `portsOf` names for each service the manager holds (1 to 65535 kept).
template <class F>
std::vector<uint16_t> PortsOfServices(F portsOf) {
  std::vector<uint16_t> ports;
  if (!ServerSystem) return ports;
  CITERATOR<APPDEFINITION> walk;
  for (APPDEFINITION* definition = walk.First(&ServerSystem->manager.definitions); definition;
       definition = walk.Next()) {
    portsOf(definition, [&](int port) {
      if (port > 0 && port < 65536) ports.push_back(uint16_t(port));
    });
  }
  return ports;
}

}  // namespace

std::vector<uint16_t> ServicePorts() {
  return PortsOfServices([](APPDEFINITION* definition, auto add) {
    if (APPCFG* configuration = ConfigurationOf(definition)) add(std::atoi(configuration->tcpipServicePort));
    if (auto* tcp = dynamic_cast<TCPDEFINITION*>(definition)) {
      COMMLINK* held = tcp->listening ? tcp->listening->HoldLink() : nullptr;
      if (auto* socketLink = dynamic_cast<TCPSOCKLINK*>(held)) add(socketLink->GetLocalPort());
      if (held) held->Release();
    }
  });
}

std::vector<uint16_t> ListeningPorts() {
  return PortsOfServices([](APPDEFINITION* definition, auto add) {
    if (auto* tcp = dynamic_cast<TCPDEFINITION*>(definition)) add(std::atoi(tcp->ListeningPort()));
  });
}

int LinkAddresses(COMMLINK* link, uint32_t* peer, uint32_t* own) {
  auto* socketLink = dynamic_cast<TCPSOCKLINK*>(link);
  if (!socketLink) return 0;
  char text[64];
  if (!socketLink->GetPeerAddressText(TEXTSPAN(text, int32_t(sizeof text)))) return 0;
  uint32_t address = 0;
  if (!ParseIpAddress(text, &address)) return 0;
  *peer = address;
  *own = socketLink->TCPGetLocalAddress(1);
  return 1;
}

int IsGatewayClientLink(COMMLINK* clientLink) {
  uint32_t client = 0, reached = 0;
  return LinkAddresses(clientLink, &client, &reached) ? IsGatewayClient(client, reached) : 0;
}

int IsGatewayClientOf(DATACONNECTION* client) {
  COMMLINK* clientLink = client ? client->HoldLink() : nullptr;
  const int gateway = IsGatewayClientLink(clientLink);
  if (clientLink) clientLink->Release();
  return gateway;
}

int ClientStanding(int kept, DATACONNECTION* client) { return kept >= 0 ? kept : IsGatewayClientOf(client); }

int IsRefusedServerTarget(COMMLINK* serverLink, int clientIsGateway) {
  uint32_t target = 0, own = 0;
  if (!LinkAddresses(serverLink, &target, &own)) return 0;
  auto* socketLink = dynamic_cast<TCPSOCKLINK*>(serverLink);
  const uint16_t port = socketLink ? socketLink->port : 0;  // host order
  const std::vector<uint16_t> ports = ServicePorts();
  return IsRefusedTarget(target, port, own, clientIsGateway, ports.data(), ports.size());
}

int IsRefusedServerConnection(DATACONNECTION* server, int clientIsGateway) {
  COMMLINK* serverLink = server ? server->HoldLink() : nullptr;
  const int refused = IsRefusedServerTarget(serverLink, clientIsGateway);
  if (serverLink) serverLink->Release();
  return refused;
}

// ---- TELAPPTYPE ----------------------------------------------------------------------

TELAPPTYPE::TELAPPTYPE(const char* nameArg, const char* logName, int withConfig, int withLog)
    : TCPAPPTYPE(nameArg ? nameArg : "TELNET", logName ? logName : "TELNET", withConfig, withLog) {}

APPDEFINITION* TELAPPTYPE::CreateDefinition() {
  auto* made = new TELDEFINITION(this, 1);
  definition = made;
  return made;
}

// ---- TELDEFINITION -------------------------------------------------------------------

TELDEFINITION::TELDEFINITION(APPTYPE* typeArg, int withInstance) : TCPDEFINITION(typeArg, 0) {
  CopyText(name, "TELNET", sizeof name);
  secondaryLine = 1;
  if (withInstance) {
    APPINSTANCE* first = new TELAPPINSTANCE(this);
    first->AddRef();
    instances.Append(first);
  }
}

TCPREQMONITOR* TELDEFINITION::NewMonitor(WINSOCKCONTROL* controlArg, int32_t direction) {
  auto* made = new TELREQMONITOR(controlArg, direction);
  made->statusCallback = direction == REQUESTMONITOR::kInbound ? &HandleClientConnectionEvent
                                                               : &HandleServerConnectionEvent;
  return made;
}

int TELDEFINITION::StartApplication() {
  APPCFG* configuration = ConfigurationOf(this);
  if (!control) {
    control = new WINSOCKCONTROL;
    control->AddRef();
  }
  if (!listening) {
    auto* made = new TELCONNECTION(control, name);
    made->AddRef();
    // Clients end their lines with CR and LF (or CR and NUL).
    made->terminator = '\r';
    made->secondTerminator = '\n';
    const char* separator = configuration ? configuration->hostSeparator : "";
    made->hostSeparator = separator[0] ? separator[0] : '@';
    listening = made;
  }
  InstallRelayHooks(control);
  return TCPDEFINITION::StartApplication();
}

int TELDEFINITION::StopApplication() {
  UnpairAll(monitor);
  CITERATOR<APPINSTANCE> walk;
  for (APPINSTANCE* instance = walk.First(&instances); instance; instance = walk.Next()) {
    if (auto* tcp = dynamic_cast<TCPAPPINSTANCE*>(instance)) UnpairAll(tcp->monitor);
  }
  walk.End();
  return TCPDEFINITION::StopApplication();
}

TCPAPPINSTANCE* TELDEFINITION::NewInstance(TCPAPPINSTANCE* parentArg) {
  return AdoptInstance(new TELAPPINSTANCE(this), parentArg);
}

void TELDEFINITION::ReportConnectFailure(DATACONNECTION* connection) { ReportRelayFailure(connection); }

const char* TELDEFINITION::GetTargetHost(DATACONNECTION* connection) {
  auto* app = dynamic_cast<APPCONNECTION*>(connection);
  APPUSER* user = app ? app->user : nullptr;
  if (user && user->servers && user->servers->telnetServer[0]) return user->servers->telnetServer;
  if (ServerSystem && ServerSystem->options.servers.telnetServer[0])
    return ServerSystem->options.servers.telnetServer;
  return nullptr;
}

int TELDEFINITION::CheckServerReply(const char*, const char*) { return 0; }

// ---- TELAPPINSTANCE ------------------------------------------------------------------

TELAPPINSTANCE::TELAPPINSTANCE(TCPDEFINITION* definitionArg) : TCPAPPINSTANCE(definitionArg) {}

int TELAPPINSTANCE::Start(APPRUNNER routine) {
  if (!control) {
    control = new WINSOCKCONTROL;
    control->AddRef();
  }
  if (!templateConnection) {
    TCPDEFINITION* owner = Definition();
    templateConnection = new TELCONNECTION(control, owner ? owner->name : "TELNET", "", "0");
    templateConnection->AddRef();
  }
  InstallRelayHooks(control);
  return TCPAPPINSTANCE::Start(routine ? routine : &RunRelayInstance);
}

int TELAPPINSTANCE::Stop() {
  UnpairAll(monitor);
  // A request still on its way pairs its server connection with its client
  // when the connect completes, which may be after the undoing above. Once
  // the requests holding this side's connections have ended no pair is made
  // any more: those made meanwhile are undone before the side's monitor goes,
  // which would leave the two connections holding each other. (The stop
  // below ends the requests too and finds none left.)
  StopTaking();
  EndRequests(monitor);
  UnpairAll(monitor);
  return TCPAPPINSTANCE::Stop();
}

TCPCONNECTION* TELAPPINSTANCE::NewConnection(int32_t deliver) {
  auto* model = dynamic_cast<APPCONNECTION*>(templateConnection);
  if (!model) return nullptr;
  TELCONNECTION* made = model->protocol == kProtocolUdp ? new UDPCONNECTION(*model, 0, deliver)
                                                        : new TELCONNECTION(*model, 0, deliver);
  made->AddRef();
  return made;
}

namespace {

// The request's APPREQUEST waits for a line (suspended or queued again).
int IsWaiting(APPREQUEST* process) { return process && (process->holdCount > 0 || process->queuedCount > 0); }

}  // namespace

int TELAPPINSTANCE::ProcessRequest(APPREQUEST* process) {
  auto* request = dynamic_cast<TELREQUEST*>(process ? process->message : nullptr);
  if (!request) return 0;
  process->deferred = 0;
  APPCONNECTION* client = process->inbound;
  if (client) client->AddRef();
  if (client) client->ownerRequest = process;
  // A port relay's open runs also after its client ended: what the client
  // sent still goes to the server.
  auto opensForEnded = [&] {
    auto* relayClient = dynamic_cast<TELCONNECTION*>(client);
    return relayClient && relayClient->fixedTarget && request->ClassTag() == MakeTag("TTRO");
  };
  if (client && !client->connected && !opensForEnded()) {
    process->Free(1);
    client->Release();
    return 0;
  }
  WD_TRACE(TRC_APP, kTelnetTrace, "cpp", "Process Request", static_cast<void*>(process),
           static_cast<void*>(request));
  const uint32_t tag = request->ClassTag();
  // A datagram's bytes are no command to log: its relay's access is logged
  // once the relay stands.
  if (tag != MakeTag("TTRD")) process->LogRequest(definition);
  int result = 0;
  if (tag == MakeTag("TTRD")) {
    if (client && client->protocol == 17) result = ProcessDatagram(request);
  } else if (tag == MakeTag("TTRO")) {
    auto* open = static_cast<TELOPENREQUEST*>(request);
    if (!open->port[0]) {
      APPCFG* configuration = ConfigurationOf(definition);
      if (auto* tcp = dynamic_cast<TCPAPPCFG*>(configuration))
        CopyText(open->port, tcp->outboundPort, sizeof open->port);
    }
    result = open->Execute(this);
    // A refused open has told the client already (through the server side's
    // failure event), so it is not told twice.
  } else if (tag == MakeTag("tTRU")) {
    result = request->Execute(this);
    if (result && !IsWaiting(process)) {
      // Detached: a pending log-in holds its own reference on the request.
      request->process = nullptr;
      process->message = nullptr;
      request->Finish();
    }
  }
  if (!IsWaiting(process)) {
    definition->lock.Enter();
    if (client && client->ownerRequest == process) client->ownerRequest = nullptr;
    definition->lock.Leave();
    DATAREQUEST* still = process->message;
    process->Free(0);
    if (still) still->Finish();
  }
  if (client) client->Release();
  return result;
}

// ---- datagram relays ------------------------------------------------------------------

int IsGatewayDatagramPeer(uint32_t address) { return IsGatewayPcAddress(address); }

UDPCONNECTION* FindDatagramSession(APPDEFINITION* definition, TELCONNECTION* port, uint32_t address,
                                   uint16_t peerPort, int readyOnly) {
  auto* tcp = dynamic_cast<TCPDEFINITION*>(definition);
  TCPAPPINSTANCE* instance = tcp ? tcp->FirstInstance() : nullptr;
  TCPREQMONITOR* monitor = instance ? instance->monitor : nullptr;
  if (!monitor || !port) return nullptr;
  UDPCONNECTION* found = nullptr;
  CITERATOR<DATACONNECTION> walk;
  for (DATACONNECTION* connection = walk.First(&monitor->Connections()); connection;
       connection = walk.Next()) {
    auto* session = dynamic_cast<UDPCONNECTION*>(connection);
    if (!session || session->remoteAddress != address || session->remotePort != peerPort) continue;
    if (session->closeRequested || (readyOnly && !session->ready)) continue;
    TELCONNECTION* owner = session->HoldOwnerConnection();
    if (owner) owner->Release();
    if (owner != port) continue;
    session->AddRef();
    found = session;
    break;
  }
  walk.End();
  return found;
}

namespace {

// The peer's datagram goes to the relay's target; the relay waits for a reply.
void SendToTarget(DATAREQUEST* request, UDPCONNECTION* session) {
  if (!QueueDatagram(request, session, 0)) return;
  session->replyPending = 1;
  session->StayOpen();
}

// The sender a datagram request's header names; 0 when it names none.
int DatagramSender(DATAREQUEST* request, uint32_t* address, uint16_t* peerPort) {
  auto* data = dynamic_cast<TCPREQUEST*>(request);
  IOBUFFER* buffer = data ? data->buffer : nullptr;
  if (!buffer || !ReadDatagramHeader(buffer->Cursor(), buffer->Remaining(), address, peerPort)) return 0;
  return *address && *peerPort ? 1 : 0;
}

}  // namespace

void TELAPPINSTANCE::RememberRefusedPeer(uint32_t address, uint16_t peerPort, int32_t seconds) {
  const int64_t now = ProcessClockMs();
  std::lock_guard<std::mutex> lock(m_refusedGuard);
  if (m_refusedUntilMs.size() >= kMostRefusedPeers) {
    // Bounded: the lapsed go first; a table still full starts afresh.
    std::erase_if(m_refusedUntilMs, [now](const auto& entry) { return entry.second <= now; });
    if (m_refusedUntilMs.size() >= kMostRefusedPeers) m_refusedUntilMs.clear();
  }
  m_refusedUntilMs[(uint64_t(address) << 16) | peerPort] = now + int64_t(seconds) * 1000;
}

int TELAPPINSTANCE::IsRefusedPeer(uint32_t address, uint16_t peerPort) {
  std::lock_guard<std::mutex> lock(m_refusedGuard);
  const auto found = m_refusedUntilMs.find((uint64_t(address) << 16) | peerPort);
  if (found == m_refusedUntilMs.end()) return 0;
  if (found->second > ProcessClockMs()) return 1;
  m_refusedUntilMs.erase(found);
  return 0;
}

int TakeClientDatagram(DATAREQUEST* request, TELCONNECTION* port, APPDEFINITION* owner) {
  uint32_t address = 0;
  uint16_t peerPort = 0;
  auto* tcp = dynamic_cast<TCPDEFINITION*>(owner);
  auto* instance = tcp ? dynamic_cast<TELAPPINSTANCE*>(tcp->FirstInstance()) : nullptr;
  if (!DatagramSender(request, &address, &peerPort) || (instance && instance->IsRefusedPeer(address, peerPort))) {
    request->Finish();
    return 1;
  }
  if (UDPCONNECTION* session = FindDatagramSession(owner, port, address, peerPort, 1)) {
    SendToTarget(request, session);
    session->Release();
    return 1;
  }
  if (!owner || !owner->SubmitRequest(request)) request->Finish();
  return 1;
}

void RelayDatagramReply(DATARESULT* result, UDPCONNECTION* session) {
  auto* data = dynamic_cast<TCPRESPONSE*>(result);
  IOBUFFER* buffer = data ? data->buffer : nullptr;
  TELCONNECTION* port = session->HoldOwnerConnection();
  if (!port || !buffer || buffer->Remaining() < size_t(kDatagramHeaderSize)) {
    result->Finish();
  } else {
    // The reply leaves the service's port for the peer.
    WriteDatagramHeader(buffer->Cursor(), session->remoteAddress, session->remotePort);
    session->replyPending = 0;
    session->StayOpen();
    QueueDatagram(result, port, 1);
  }
  if (port) port->Release();
}

int TELAPPINSTANCE::ProcessDatagram(DATAREQUEST* request) {
  auto* port = dynamic_cast<TELCONNECTION*>(request ? request->connection : nullptr);
  auto* process = dynamic_cast<APPREQUEST*>(request ? request->process : nullptr);
  uint32_t address = 0;
  uint16_t peerPort = 0;
  if (!port || !process || !DatagramSender(request, &address, &peerPort)) return 0;
  // A relay opened for an earlier datagram of the peer takes this one behind it.
  if (IsRefusedPeer(address, peerPort)) return 0;
  UDPCONNECTION* session = FindDatagramSession(definition, port, address, peerPort, 0);
  if (!session) session = OpenDatagramSession(process, port, address, peerPort);
  if (!session) return 0;
  // The datagram travels on the relay from here.
  process->message = nullptr;
  request->process = nullptr;
  SendToTarget(request, session);
  // Later datagrams of the peer go straight to the relay, behind this one.
  session->ready = 1;
  session->Release();
  return 1;
}

UDPCONNECTION* TELAPPINSTANCE::OpenDatagramSession(APPREQUEST* process, TELCONNECTION* port,
                                                   uint32_t address, uint16_t peerPort) {
  auto* owner = dynamic_cast<TELDEFINITION*>(definition);
  TCPAPPCFG* settings = owner ? owner->Settings() : nullptr;
  if (!settings) return nullptr;
  auto* session = dynamic_cast<UDPCONNECTION*>(NewConnection(0));
  if (!session) return nullptr;
  session->remoteAddress = address;
  session->remotePort = peerPort;
  FormatIpAddress(address, TEXTSPAN(session->clientName, int32_t(sizeof session->clientName)));
  session->SetOwnerConnection(port);
  auto refuse = [&]() -> UDPCONNECTION* {
    RememberRefusedPeer(address, peerPort, session->quietSeconds);
    session->Release();
    return nullptr;
  };
  // The peer is admitted as a client of the service is: the user list, the
  // service's access bit, "Allow External Users".
  if (!AdmitsClient(session, owner->accessBit)) {
    WD_TRACE(TRC_APP, kTelnetTrace, "cpi", "User Login Failed", static_cast<void*>(session),
             session->loginState);
    return refuse();
  }
  const char* target = owner->GetTargetHost(session);
  if (!target || IsNoHost(target)) return refuse();
  CopyText(session->host, target, sizeof session->host);
  CopyText(session->port, settings->outboundPort, sizeof session->port);
  session->clientIsGateway = IsGatewayDatagramPeer(address);
  uint32_t numeric = 0;
  if (ParseIpAddress(target, &numeric)) {
    // A numeric target is checked now; a name once its socket stands.
    const std::vector<uint16_t> ports = ServicePorts();
    if (IsRefusedTarget(numeric, uint16_t(std::atoi(session->port)), 0xFFFFFFFFu, session->clientIsGateway,
                        ports.data(), ports.size()))
      return refuse();
  }
  LINECHOICE choice;
  choice.request = process;
  choice.mayDial = 1;
  choice.noLine = session->arrivedFromOutside;
  if (!ChooseLine(&choice, target, 0, 0, 1, 0)) return refuse();
  if (choice.line && choice.line->viaDialExtension) return refuse();
  if (!ConnectToServer(session, choice.line, target, 1)) return refuse();
  return session;
}

void RunRelayInstance(APPINSTANCE* base) {
  auto* instance = dynamic_cast<TELAPPINSTANCE*>(base);
  if (!instance) return;
  // A queueing thread sets the word meanwhile (APPINSTANCE::Wake): changed whole.
  if (instance->definition) std::atomic_ref<int32_t>(instance->definition->hasWork).store(0);
  // One pass: every request queued now.
  for (int32_t guard = instance->queue.Count(); guard > 0; --guard) {
    // Held and marked in process until done: a stop meanwhile leaves it alone.
    APPREQUEST* process = instance->TakeRequest();
    if (!process) break;
    if (!process->message || process->resultFailed) {
      instance->EndCancelled(process);
    } else {
      instance->ProcessRequest(process);
    }
    instance->DoneWith(process);
  }
}

void TELAPPINSTANCE::EndCancelled(APPREQUEST* process) {
  auto* request = dynamic_cast<TELREQUEST*>(process->message);
  if (request && request->endCall) request->Execute(this);
  if (!process->restartFlag) process->Free(0);
}

// ---- opening the server connection ---------------------------------------------------

int TELOPENREQUEST::Execute(APPINSTANCE* base) {
  auto* instance = dynamic_cast<TELAPPINSTANCE*>(base);
  if (!instance) return 0;
  auto* client = dynamic_cast<TELCONNECTION*>(connection);
  auto* process = dynamic_cast<APPREQUEST*>(this->process);
  // A client that ended with nothing for its server: no connection is made.
  if (client && client->EndedWithNothing()) return 0;
  TELCONNECTION* server = serverConnection;
  if (server) {
    server->AddRef();
  } else {
    server = dynamic_cast<TELCONNECTION*>(instance->NewConnection(Internal()));
    if (!server) return 0;
  }
  CopyText(server->port, port, sizeof server->port);
  CopyText(server->host, host, sizeof server->host);
  TELCONNECTION::Pair(server, client);
  const int relays = !Internal() || relayAtOnce;
  if (relays && !server->keepLineMode) server->relay = 1;

  int32_t code = 0;
  uint32_t numeric = 0;
  if (IsNoHost(host)) {
    code = kTelNoHost;
  } else if (client && client->arrivedFromOutside && !AllowExternalUsers()) {
    code = kTelExternalRefused;
  } else {
    // Kept for the check once the connection stands, which may come after the
    // client left.
    server->clientIsGateway = ClientStanding(clientIsGateway, client);
    if (ParseIpAddress(host, &numeric)) {
      // A numeric target is checked now; a name once its connection stands.
      const std::vector<uint16_t> ports = ServicePorts();
      const uint16_t targetPort = uint16_t(std::atoi(port));
      if (IsRefusedTarget(numeric, targetPort, 0xFFFFFFFFu, server->clientIsGateway, ports.data(),
                          ports.size()))
        code = kTelNoHost;
    }
  }
  int ok = 0;
  if (code == 0) {
    LINECHOICE choice;
    choice.request = process;
    choice.mayDial = allowDial;
    const int queue = server->protocol != 17;
    if (!instance->ChooseLine(&choice, host, queue, process ? process->queuedCount : 0, allowDial,
                              lineNumber)) {
      code = kTelNoLine;
      if (choice.waitingForLine) waitingForLine = 1;
    } else if (choice.line && choice.line->viaDialExtension) {
      code = kTelViaGateway;  // a relayed connection cannot go through another gateway
    } else {
      LINKINTERFACE* line = choice.line;
      int paired = 0;
      int connects = 1;
      if (client) {
        if (client->user && !server->user) {
          server->user = client->user;
          server->user->AddRef();
        }
        std::vector<IOBUFFER*> unread;
        paired = TELCONNECTION::PairUnlessEnded(client, server, &unread);
        if (paired) {
          if (relays && !client->keepLineMode) client->relay = 1;
        } else {
          // The client ended before its bytes had somewhere to go: they wait on
          // the server connection, then its end, as when it ends afterwards.
          connects = SettleServerAfterClient(server, unread);
        }
      }
      ok = !connects ? 0
           : listen  ? instance->ConnectToServerLink(server, line)
                     : instance->ConnectToServer(server, line, address[0] ? address : host, 1);
      if (!ok && paired) {
        if (!client->keepLineMode) client->relay = 0;
        TELCONNECTION::Pair(client, nullptr);
      }
      // The client reads on once its bytes have somewhere to go (they wait on
      // the server connection until it stands).
      if (ok && paired) ResumeClient(client);
    }
  }
  if (!ok && code != 0) {
    if (IsWaiting(process)) {
      server->Release();
      return 1;
    }
    server->openError = code;
    HandleServerConnectionEvent(server, CONN_OPEN_FAILED);
  }
  server->Release();
  return ok;
}

int TELUSERREQUEST::Execute(APPINSTANCE* base) {
  auto* instance = dynamic_cast<TELAPPINSTANCE*>(base);
  if (!instance) return 0;
  if (!openRequest) {
    SendText(connection, kTelNoHostText, 1, 1);
    return 0;
  }
  auto* client = dynamic_cast<TELCONNECTION*>(connection);
  auto* server = dynamic_cast<TELCONNECTION*>(instance->NewConnection(Internal()));
  if (!server) return 0;
  server->keepReplies = keepReplies;
  server->relay = 0;
  if (Internal()) server->keepLineMode = 1;
  server->SetPendingLogin(this);
  if (client && client->user) {
    server->user = client->user;
    server->user->AddRef();
  }
  openRequest->serverConnection = server;
  server->AddRef();
  openRequest->connection = connection;
  openRequest->process = process;
  if (!openRequest->port[0]) {
    APPCFG* configuration = ConfigurationOf(instance->definition);
    if (auto* tcp = dynamic_cast<TCPAPPCFG*>(configuration))
      CopyText(openRequest->port, tcp->outboundPort, sizeof openRequest->port);
  }
  // A service that never logs in itself has nothing to wait for: the relay
  // starts at once, so a server that waits for its client is not left waiting.
  auto* owner = dynamic_cast<TELDEFINITION*>(instance->definition);
  if (!Internal() && !server->DeliversResults() && owner && !owner->CheckServerReply(nullptr, nullptr)) {
    openRequest->relayAtOnce = 1;
    server->SetPendingLogin(nullptr);
  }
  const int ok = openRequest->Execute(instance);
  // The open request lets go of the connection: it lives on its monitor's chain.
  if (openRequest->serverConnection == server) {
    openRequest->serverConnection = nullptr;
    server->Release();
  }
  auto* app = dynamic_cast<APPREQUEST*>(process);
  if (!ok && app) app->resultCode = server->openError;
  if (!ok || IsWaiting(app)) server->SetPendingLogin(nullptr);
  server->Release();
  return ok;
}

// ---- status events -------------------------------------------------------------------

void HandleClientConnectionEvent(DATACONNECTION* connection, int event) {
  auto* client = dynamic_cast<TELCONNECTION*>(connection);
  TELDEFINITION* definition = TelDefinitionOf(connection);
  if (!client || !definition) {
    APPDEFINITION::OnConnectionEvent(connection, event);
    return;
  }
  if (client->protocol == kProtocolUdp) {
    // A datagram service's port is no client: its peers are admitted one by
    // one as their datagrams come.
    APPDEFINITION::OnConnectionEvent(connection, event == CONN_CONNECTED ? CONN_OPENED : event);
    return;
  }
  if (event == CONN_CONNECTED) {
    client->wasConnected = 1;
    if (AdmitsClient(client, definition->accessBit)) {
      if (const char* target = definition->GetTargetHost(client)) {
        auto* open = new TELOPENREQUEST(target, nullptr, 0);
        open->AddRef();
        open->connection = client;
        // Kept now: the open may run after the client ended.
        open->clientIsGateway = IsGatewayClientOf(client);
        // A port relay serves from the start, whoever speaks first.
        client->RequestArrived();
        client->keepLineMode = 1;
        client->relay = 1;
        client->fixedTarget = 1;
        client->receiveSuspended = 1;
        if (!definition->SubmitRequest(open)) {
          open->Finish();
          client->keepLineMode = 0;
          client->relay = 0;
          client->fixedTarget = 0;
          ResumeClient(client);
        }
      } else if (TextSettingsOf(client).connectBanner) {
        SendText(client, kTelWelcomeText, 1, 0);
      }
    } else {
      WD_TRACE(TRC_APP, kTelnetTrace, "cpi", "User Login Failed", static_cast<void*>(client),
               client->loginState);
      client->closeAfterReply = 1;
      client->GiveUpSlot();
      SendText(client,
               client->loginState == LOGIN_SERVER_DOWN ? kTelUnavailableText : kTelNotAuthorizedText,
               1, 1);
    }
    APPDEFINITION::OnConnectionEvent(connection, CONN_OPENED);
    return;
  }
  if (event == CONN_CLOSED || event == CONN_FORCED || event == CONN_OPEN_FAILED) {
    APPREQUEST* active = nullptr;
    // A port relay's open is left to run when the client itself ended: it
    // finds the client ended and takes what the client sent to the server.
    if (!(client->fixedTarget && event == CONN_CLOSED)) {
      definition->lock.Enter();
      active = client->ownerRequest;
      client->ownerRequest = nullptr;
      if (active) active->AddRef();
      definition->lock.Leave();
    }
    if (active) {
      if (active->inbound == client) active->SetConnection(APPREQUEST::INBOUND, nullptr);
      if (DATAREQUEST* request = active->message) request->connection = nullptr;
      active->cancelled = 1;
      active->resultFailed = 1;
      active->abandoned = 0;
      active->Restart(0, nullptr);
      active->Release();
    }
    SettleClientEnd(client);
  }
  APPDEFINITION::OnConnectionEvent(connection, event);
}

void HandleServerConnectionEvent(DATACONNECTION* connection, int event) {
  auto* server = dynamic_cast<TELCONNECTION*>(connection);
  if (!server) {
    APPINSTANCE::OnConnectionEvent(connection, event);
    return;
  }
  TELDEFINITION* definition = TelDefinitionOf(connection);
  if (auto* session = dynamic_cast<UDPCONNECTION*>(server)) {
    // A datagram relay is its peer's alone: its end touches no other connection.
    if (event == CONN_CONNECTED) {
      session->wasConnected = 1;
      const int refused = IsRefusedServerConnection(session, session->clientIsGateway);
      RecordServerAccess(session, definition, !refused);
      if (refused) {
        session->openError = kTelNoHost;
        session->Disconnect(1, 0);
      }
    } else if (event == CONN_OPEN_FAILED || event == CONN_CLOSED || event == CONN_FORCED) {
      RecordServerAccess(session, definition, 0);
    }
    APPINSTANCE::OnConnectionEvent(connection, event);
    return;
  }
  if (event == CONN_CONNECTED) {
    server->wasConnected = 1;
    server->LetGoOfCurrentRequest();
    TELCONNECTION* client = server->HoldPeer();
    // The client's standing was kept by the open: by now the client may have
    // left, or its link may be ending and no longer tell its address.
    const int refused =
        client || server->clientLeft ? IsRefusedServerConnection(server, server->clientIsGateway) : 0;
    RecordServerAccess(server, definition, !refused);
    if (refused) {
      // Never relayed: the client hears that the host could not be reached.
      server->Unpair();
      server->wasConnected = 0;
      server->openError = kTelNoHost;
      server->Disconnect(1, 0);
      if (client && definition) definition->ReportConnectFailure(client);
      else if (client) ReportRelayFailure(client);
    } else {
      StartRelayOnConnect(server);
    }
    if (client) client->Release();
  } else if (event == CONN_OPEN_FAILED || event == CONN_CLOSED || event == CONN_FORCED) {
    // A server connection that never stood: its access is logged as refused.
    RecordServerAccess(server, definition, 0);
    if (definition && definition->type && definition->type->log && server->currentRequest)
      definition->type->log->LogLinkEvent(server, server->currentRequest, "dropped");
    SettleServerEnd(server, definition ? &ReportFailureOf : nullptr);
  }
  APPINSTANCE::OnConnectionEvent(connection, event);
}

// ---- the module ----------------------------------------------------------------------

namespace {
int g_telModules = 0;
}

TELCLASS_INIT::TELCLASS_INIT() {
  if (g_telModules++ > 0) return;
  auto* type = new TELAPPTYPE(nullptr, nullptr, 1, 1);
  type->AddRef();
  TelnetTypeHolder = type;
}

TELCLASS_INIT::~TELCLASS_INIT() {
  if (--g_telModules > 0) return;
  APPTYPE* type = TelnetTypeHolder;
  TelnetTypeHolder = nullptr;
  if (type) type->Release();
}
