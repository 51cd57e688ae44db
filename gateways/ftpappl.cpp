#include "gateways/ftpappl.h"

#include "gateways/ftpside.h"

#include <cstdlib>
#include <cstring>

#include "gateways/ftpclient.h"
#include "platform/strutil.h"
#include "platform/trace.h"
#include "server/appmgr.h"
#include "server/appstat.h"
#include "server/appuser.h"
#include "server/svrsys.h"

namespace {

constexpr uint32_t kFtpControlTrace = 1;
const FTPSETTINGS kDefaultFtpSettings{};

FTPDEFINITION* FtpDefinitionOf(DATACONNECTION* connection) {
  auto* app = dynamic_cast<APPCONNECTION*>(connection);
  return app ? dynamic_cast<FTPDEFINITION*>(app->definition) : nullptr;
}

FTPCFG* FtpConfigurationOf(const APPDEFINITION* definition) {
  return definition && definition->type ? dynamic_cast<FTPCFG*>(definition->type->configuration) : nullptr;
}

// A data connection carries one transfer: once it ends it is let go, never
// parked nor kept listening for another (nothing would take it up again). Its
// reusable mark and its link's recyclable mark, set while it serves, go.
void ClearReuseMarks(DATACONNECTION* data) {
  data->reusable = 0;
  if (COMMLINK* link = data->HoldLink()) {
    link->recyclable = 0;
    link->Release();
  }
}

// A data connection ended: it leaves its control connection, and its relay
// peer closes once what was queued for it is sent. peerTakesResults: the peer
// is on the client side (messages to it are results).
void SettleDataEnd(FTPCONNECTION* data, int peerTakesResults) {
  // Its end is told before its monitor settles the link: cleared now, the
  // link closes instead of being kept.
  ClearReuseMarks(data);
  if (FTPCONNECTION* control = data->HoldPaired()) {
    data->UnpairData();
    control->SetIdle(0);
    control->Release();
  }
  TELCONNECTION* peer = data->HoldPeer();
  data->Unpair();
  if (!peer) return;
  peer->Unpair();
  if (auto* other = dynamic_cast<FTPCONNECTION*>(peer)) {
    if (FTPCONNECTION* itsControl = other->HoldPaired()) {
      other->UnpairData();
      itsControl->SetIdle(0);
      itsControl->Release();
    }
  }
  ClearReuseMarks(peer);
  // A marker relayed before says the same; this one covers a link that ended
  // without one.
  QueueCloseMarker(peer, peerTakesResults);
  peer->Release();
}

}  // namespace

void DropDataConnection(FTPCONNECTION* control) {
  if (!control) return;
  FTPCONNECTION* data = control->HoldPaired();
  control->UnpairData();
  if (!data) return;
  ClearReuseMarks(data);
  data->Disconnect(1, 0);
  data->Release();
}

// ---- FTPAPPTYPE ----------------------------------------------------------------------

FTPAPPTYPE::FTPAPPTYPE() : TELAPPTYPE("FTP", "FTP", 0, 1) {
  configuration = new FTPCFG;
  configuration->AddRef();
}

APPDEFINITION* FTPAPPTYPE::CreateDefinition() {
  auto* made = new FTPDEFINITION(this);
  definition = made;
  return made;
}

// ---- FTPDEFINITION -------------------------------------------------------------------

FTPDEFINITION::FTPDEFINITION(APPTYPE* typeArg) : TELDEFINITION(typeArg, 0) {
  CopyText(name, "FTP", sizeof name);
  APPINSTANCE* first = new FTPAPPINSTANCE(this);
  first->AddRef();
  instances.Append(first);
}

const FTPSETTINGS& FTPDEFINITION::FtpSettings() const {
  FTPCFG* configuration = FtpConfigurationOf(this);
  return configuration ? configuration->ftp : kDefaultFtpSettings;
}

int32_t FTPDEFINITION::SecureListen() const {
  FTPCFG* configuration = FtpConfigurationOf(this);
  return configuration ? configuration->secureListen : 0;
}

TCPREQMONITOR* FTPDEFINITION::NewMonitor(WINSOCKCONTROL* controlArg, int32_t direction) {
  auto* made = new FTPREQMONITOR(controlArg, direction);
  made->statusCallback = direction == REQUESTMONITOR::kInbound ? &HandleFtpClientEvent : &HandleFtpServerEvent;
  return made;
}

int FTPDEFINITION::StartApplication() {
  FTPCFG* configuration = FtpConfigurationOf(this);
  if (!control) {
    control = new WINSOCKCONTROL;
    control->AddRef();
  }
  if (!control->receiveHook) control->receiveHook = &FrameFtpData;
  if (!control->holdsReadAhead) control->holdsReadAhead = &HoldsFtpDataReadAhead;
  if (!listening) {
    auto* made = new FTPCONNECTION(control, name, nullptr, nullptr, 0);
    made->AddRef();
    const char* separator = configuration ? configuration->hostSeparator : "";
    made->hostSeparator = separator[0] ? separator[0] : '@';
    listening = made;
  }
  // Clients end their lines with LF (a CR before it is cut with the line).
  if (auto* tel = dynamic_cast<TELCONNECTION*>(listening)) {
    tel->terminator = '\n';
    tel->secondTerminator = 0;
  }
  FtpOutboundPortNumber = configuration ? std::atoi(configuration->outboundPort) : 0;
  return TELDEFINITION::StartApplication();
}

int FTPDEFINITION::StopApplication() {
  {
    CITERATOR<APPINSTANCE> walk;
    for (APPINSTANCE* each = walk.First(&instances); each; each = walk.Next())
      if (auto* instance = dynamic_cast<FTPAPPINSTANCE*>(each)) EndFtpClientConversations(instance);
  }
  pool.Empty();
  return TELDEFINITION::StopApplication();
}

TCPAPPINSTANCE* FTPDEFINITION::NewInstance(TCPAPPINSTANCE* parentArg) {
  return AdoptInstance(new FTPAPPINSTANCE(this), parentArg);
}

void FTPDEFINITION::ReportConnectFailure(DATACONNECTION* connection) {
  if (!connection) return;
  SendFtpText(connection, FTPTEXT_CONNECT_FAILED);
  ResumeClient(connection);
}

const char* FTPDEFINITION::GetTargetHost(DATACONNECTION*) { return nullptr; }

int FTPDEFINITION::CheckServerReply(const char*, const char*) { return 1; }

int FTPDEFINITION::Park(FTPCONNECTION* connection, int notClean) {
  const int parked = pool.Park(connection, notClean, FtpSettings());
  if (parked) {
    if (STATUSROW row{connection}) {
      row->SetLabel(kFtpIdleText);
      row->Refresh(1);
    }
  }
  return parked;
}

// ---- FTPAPPINSTANCE ------------------------------------------------------------------

FTPDEFINITION* FTPAPPINSTANCE::FtpDefinition() const { return dynamic_cast<FTPDEFINITION*>(definition); }

int FTPAPPINSTANCE::Start(APPRUNNER routine) {
  if (!control) {
    control = new WINSOCKCONTROL;
    control->AddRef();
  }
  if (!control->receiveHook) control->receiveHook = &FrameFtpData;
  if (!control->holdsReadAhead) control->holdsReadAhead = &HoldsFtpDataReadAhead;
  {
    std::lock_guard<std::mutex> run(clientRun);
    clientStopped = 0;
  }
  if (!templateConnection) {
    TCPDEFINITION* owner = Definition();
    templateConnection = new FTPCONNECTION(control, owner ? owner->name : "FTP", "", "0", 0);
    templateConnection->AddRef();
  }
  return TELAPPINSTANCE::Start(routine);
}

TCPCONNECTION* FTPAPPINSTANCE::NewConnection(int32_t deliver) {
  auto* model = dynamic_cast<APPCONNECTION*>(templateConnection);
  if (!model) return nullptr;
  auto* made = new FTPCONNECTION(*model, 0, deliver, 0);
  made->AddRef();
  return made;
}

int FTPAPPINSTANCE::ProcessRequest(APPREQUEST* process) {
  auto* request = dynamic_cast<TELREQUEST*>(process ? process->message : nullptr);
  if (!request) return 0;
  const uint32_t tag = request->ClassTag();
  // The FTP client's requests are logged by the proxy that made them.
  if (tag == MakeTag("tfQF")) return RunFtpFileRequest(this, process, static_cast<FTPFILEREQUEST*>(request));
  const int login = tag == MakeTag("tTRU");
  if (!login && tag != MakeTag("tfQC") && tag != MakeTag("tfQP")) return TELAPPINSTANCE::ProcessRequest(process);
  process->deferred = 0;
  APPCONNECTION* client = process->inbound;
  if (client) client->AddRef();
  if (client) client->ownerRequest = process;
  if (client && !client->connected) {
    process->Free(1);
    client->Release();
    return 0;
  }
  WD_TRACE(TRC_APP, kFtpControlTrace, "cpp", "Process Request", static_cast<void*>(process),
           static_cast<void*>(request));
  process->LogRequest(definition);
  // A failed log-in has told the client once already (the failure report of
  // the server side).
  // A log-in may be sent, and let go, by the server side before Execute ends.
  request->AddRef();
  const int result = request->Execute(this);
  const int waiting = process->holdCount > 0 || process->queuedCount > 0;
  if (waiting) {
    request->Release();
    if (client) client->Release();
    return result;
  }
  // The log-in's open request ran under this request too: it must not point at
  // it once it is gone.
  if (auto* user = dynamic_cast<TELUSERREQUEST*>(request); user && user->openRequest &&
                                                          user->openRequest->process == process)
    user->openRequest->process = nullptr;
  if (result) {
    // The request lives on with its connection (queued, or parked as the
    // client's PORT). A log-in waiting for the server's greeting is still to be
    // sent: sending it finishes it.
    request->process = nullptr;
    process->message = nullptr;
    if (!login) request->Finish();
  }
  definition->lock.Enter();
  if (client && client->ownerRequest == process) client->ownerRequest = nullptr;
  definition->lock.Leave();
  DATAREQUEST* still = process->message;
  process->Free(0);
  if (still) still->Finish();
  request->Release();
  if (client) client->Release();
  return result;
}

void FTPAPPINSTANCE::EndCancelled(APPREQUEST* process) {
  if (auto* request = dynamic_cast<FTPFILEREQUEST*>(process->message)) {
    RunFtpFileRequest(this, process, request);
    return;
  }
  TELAPPINSTANCE::EndCancelled(process);
}

// ---- status events -------------------------------------------------------------------

void HandleFtpClientEvent(DATACONNECTION* connection, int event) {
  auto* client = dynamic_cast<FTPCONNECTION*>(connection);
  FTPDEFINITION* definition = FtpDefinitionOf(connection);
  if (!client || !definition) {
    APPDEFINITION::OnConnectionEvent(connection, event);
    return;
  }
  if (event == CONN_CONNECTED) {
    // The connection's status row came with its open report, which the monitor
    // makes before this one: a second row would outlive the connection it shows.
    if (!client->IsData()) {
      client->wasConnected = 1;
      if (AdmitsClient(client, definition->accessBit)) {
        SendFtpText(client, FTPTEXT_WELCOME);
      } else {
        WD_TRACE(TRC_APP, kFtpControlTrace, "cpi", "User Login Failed", static_cast<void*>(client),
                 client->loginState);
        client->closeAfterReply = 1;
        client->GiveUpSlot();
        SendFtpText(client, client->loginState == LOGIN_SERVER_DOWN ? FTPTEXT_UNAVAILABLE
                                                                   : FTPTEXT_NOT_AUTHORIZED);
      }
    }
    APPDEFINITION::OnConnectionEvent(connection, event);
    return;
  }
  if (event == CONN_CLOSED || event == CONN_FORCED || event == CONN_OPEN_FAILED) {
    client->SetIdle(0);
    if (client->IsData()) {
      SettleDataEnd(client, 0);
    } else {
      DropDataConnection(client);
      // The relay's handling: a request under way is cancelled, the server
      // closes once what the client sent has gone.
      HandleClientConnectionEvent(connection, event);
      return;
    }
  }
  APPDEFINITION::OnConnectionEvent(connection, event);
}

void HandleFtpServerEvent(DATACONNECTION* connection, int event) {
  auto* server = dynamic_cast<FTPCONNECTION*>(connection);
  if (!server) {
    APPINSTANCE::OnConnectionEvent(connection, event);
    return;
  }
  FTPDEFINITION* definition = FtpDefinitionOf(connection);
  if (event == CONN_OPENED && server->IsData() && server->DeliversResults()) {
    if (COMMLINK* link = server->HoldLink()) {
      link->recyclable = 0;
      link->Release();
    }
  } else if (event == CONN_CONNECTED) {
    server->wasConnected = 1;
    FtpClientConnectionEvent(server, event);
    if (!server->IsData() && !server->DeliversResults()) {
      // A target the client may not reach through the gateway is never relayed,
      // also once the client has left. The client counts as what it was when
      // the open was taken: its link may be gone by now.
      TELCONNECTION* client = server->HoldPeer();
      const int refused =
          client || server->clientLeft ? IsRefusedServerConnection(server, server->clientIsGateway) : 0;
      RecordServerAccess(server, definition, !refused);
      if (refused) {
        server->Unpair();
        server->wasConnected = 0;
        server->openError = kTelNoHost;
        server->SetPendingLogin(nullptr);
        server->Disconnect(1, 0);
        if (definition) definition->ReportConnectFailure(client);
      }
      if (client) client->Release();
    }
  } else if (event == CONN_OPEN_FAILED || event == CONN_CLOSED || event == CONN_FORCED) {
    // A connection an FTP client request runs on tells the request first.
    FtpClientConnectionEvent(server, event);
    if (server->poolNode && definition) definition->Unpool(server);
    server->SetIdle(0);
    if (server->IsData()) {
      SettleDataEnd(server, 1);
    } else {
      DropDataConnection(server);
      // The relay's handling: the client hears of a server never reached, or
      // closes after the server's last reply.
      HandleServerConnectionEvent(connection, event);
      return;
    }
  }
  APPINSTANCE::OnConnectionEvent(connection, event);
}

// ---- the module ----------------------------------------------------------------------

namespace {
int g_ftpModules = 0;
}

FTPCLASS_INIT::FTPCLASS_INIT() {
  if (g_ftpModules++ > 0) return;
  auto* type = new FTPAPPTYPE;
  type->AddRef();
  FtpTypeHolder = type;
  InstallFtpClientHooks();
}

FTPCLASS_INIT::~FTPCLASS_INIT() {
  if (--g_ftpModules > 0) return;
  APPTYPE* type = FtpTypeHolder;
  FtpTypeHolder = nullptr;
  FtpClientHooks = nullptr;
  if (type) type->Release();
}
