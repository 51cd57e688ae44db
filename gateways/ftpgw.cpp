// The gateway's own FTP commands: PORT (the gateway announces a data port of
// its own to the server) and the data commands (the two data connections of a
// transfer relay to each other), and opening those data connections.
#include <cstdio>
#include <cstdlib>

#include "comms/linkopen.h"
#include "comms/tcpiface.h"
#include "comms/tcpsockl.h"
#include "gateways/ftpappl.h"
#include "platform/strutil.h"
#include "server/appuser.h"

namespace {

FTPCONNECTION* HoldServerOf(FTPCONNECTION* client) {
  TELCONNECTION* peer = client ? client->HoldPeer() : nullptr;
  auto* server = dynamic_cast<FTPCONNECTION*>(peer);
  if (!server && peer) peer->Release();
  return server;
}

// The reply that refuses a command; the client's next line is read.
int Refuse(FTPCONNECTION* client, uint32_t textId) {
  if (client) {
    SendFtpText(client, textId);
    ResumeClient(client);
  }
  return 0;
}

void TakeUser(FTPCONNECTION* data, APPUSER* user) {
  if (!user || data->user) return;
  data->user = user;
  user->AddRef();
}

// Reading starts on a data connection. One whose link is not connected yet (a
// port waiting for its peer, a connect under way) only loses its mark: a read
// on that socket would fail it.
void StartDataReceive(FTPCONNECTION* data) {
  COMMLINK* link = data->HoldLink();
  const int connected = link && link->connection;
  if (link) link->Release();
  if (connected) {
    ResumeClient(data);
    return;
  }
  data->receiveSuspended = 0;
  if (data->monitor) data->monitor->Wake();
}

}  // namespace

int OpenDataConnection(FTPPORTREQUEST* request, FTPAPPINSTANCE* instance) {
  auto* control = request ? dynamic_cast<FTPCONNECTION*>(request->connection) : nullptr;
  FTPDEFINITION* definition = instance ? instance->FtpDefinition() : nullptr;
  if (!control || !definition) return 0;
  COMMLINK* controlLink = control->HoldLink();
  LINKINTERFACE* line = controlLink ? controlLink->line : nullptr;
  FTPCONNECTION* data = nullptr;
  char localPort[16] = {};
  if (request->fromClient) {
    auto* model = dynamic_cast<APPCONNECTION*>(definition->listening);
    if (model) data = new FTPCONNECTION(*model, 0, 0, 1);
    if (data) {
      CopyText(data->host, request->host, sizeof data->host);
      TakeUser(data, control->user);
    }
    // From the port below the service's own (none when the service's is 0).
    const int servicePort = std::atoi(control->port);
    if (servicePort > 1) std::snprintf(localPort, sizeof localPort, "%d", servicePort - 1);
  } else {
    auto* model = dynamic_cast<APPCONNECTION*>(instance->templateConnection);
    if (model) data = new FTPCONNECTION(*model, 0, control->DeliversResults(), 1);
    if (data) {
      // With "Secure Listen" only the server may connect to the port.
      CopyText(data->host, definition->SecureListen() ? request->host : "", sizeof data->host);
      TELCONNECTION* client = control->HoldPeer();
      TakeUser(data, client && client->user ? client->user : control->user);
      if (client) client->Release();
    }
    // The port listens on the address the server connection leaves from.
    if (!line && controlLink)
      line = FindLinkInterface(dynamic_cast<TCPCONTROL*>(controlLink->control),
                               dynamic_cast<TCPSOCKLINK*>(controlLink), 1);
  }
  if (controlLink) controlLink->Release();
  if (!data) return 0;
  data->AddRef();
  CopyText(data->port, request->port, sizeof data->port);
  data->relay = 1;
  // Reusable while it serves, its link recyclable with it (the open copies the
  // mark); its end takes both away (SettleDataEnd), so it is never parked.
  data->reusable = 1;
  data->receiveSuspended = 1;
  FTPCONNECTION::PairData(control, data);
  request->dataConnection = data;

  data->AddRef();  // the monitor chain's, given back when the open fails
  int ok = 0;
  if (request->fromClient) {
    ok = OpenLink(data, OPEN_ACTIVE_OUTBOUND, 1, 1, definition->monitor, definition->listening, nullptr,
                  localPort, line);
  } else {
    // A listening child of the template's link, for one peer: the socket
    // events of the outbound side reach it through the template.
    ok = OpenLink(data, OPEN_OUTBOUND, 1, 1, instance->monitor, instance->templateConnection, nullptr, "0",
                  line);
  }
  if (!ok) {
    data->Release();
    control->UnpairData();
    request->dataConnection = nullptr;
  } else {
    // The control connection waits while the transfer runs.
    control->SetIdle(1);
  }
  data->Release();
  return ok;
}

FTPPORTREQUEST* MakeServerDataPort(FTPAPPINSTANCE* instance, FTPCONNECTION* server) {
  COMMLINK* held = server ? server->HoldLink() : nullptr;
  auto* socketLink = dynamic_cast<TCPSOCKLINK*>(held);
  char serverAddress[64] = {};
  char localAddress[64] = {};
  const int known = socketLink && socketLink->GetPeerAddressText(TEXTSPAN(serverAddress, int32_t(sizeof serverAddress))) &&
                    socketLink->GetLocalAddressText(TEXTSPAN(localAddress, int32_t(sizeof localAddress)));
  if (held) held->Release();
  if (!known) return nullptr;
  auto* request = new FTPPORTREQUEST(serverAddress, localAddress);
  request->AddRef();
  request->connection = server;
  if (!OpenDataConnection(request, instance)) {
    request->Finish();
    return nullptr;
  }
  auto* data = static_cast<FTPCONNECTION*>(request->dataConnection);
  uint16_t port = 0;
  if (COMMLINK* dataLink = data->HoldLink()) {
    if (auto* listening = dynamic_cast<TCPSOCKLINK*>(dataLink)) port = listening->GetLocalPort();
    dataLink->Release();
  }
  if (port == 0) {
    DropDataConnection(server);
    request->Finish();
    return nullptr;
  }
  request->SetPortNumber(port);
  StartDataReceive(data);
  return request;
}

int FTPPORTREQUEST::Execute(APPINSTANCE* base) {
  auto* instance = dynamic_cast<FTPAPPINSTANCE*>(base);
  auto* client = dynamic_cast<FTPCONNECTION*>(connection);
  FTPCONNECTION* server = HoldServerOf(client);
  if (!instance || !server) {
    if (server) server->Release();
    return Refuse(client, FTPTEXT_INVALID);
  }
  // The last transfer's ports and data connections go.
  for (FTPCONNECTION* side : {client, server}) {
    if (side->portRequest) {
      side->portRequest->Release();
      side->portRequest = nullptr;
    }
    DropDataConnection(side);
  }
  FTPPORTREQUEST* own = MakeServerDataPort(instance, server);
  if (!own) {
    server->Release();
    return Refuse(client, FTPTEXT_CONNECT_FAILED);
  }
  AddRef();
  client->portRequest = this;
  own->AddRef();
  server->portRequest = own;
  // The server answers the gateway's PORT; that answer is the client's.
  const int queued = server->QueueRequest(own);
  if (!queued) {
    own->Finish();
    DropDataConnection(server);
    SendFtpText(client, FTPTEXT_CONNECT_FAILED);
  }
  ResumeClient(client);
  server->Release();
  return queued;
}

int FTPCMDREQUEST::Execute(APPINSTANCE* base) {
  auto* instance = dynamic_cast<FTPAPPINSTANCE*>(base);
  auto* client = dynamic_cast<FTPCONNECTION*>(connection);
  FTPCONNECTION* server = HoldServerOf(client);
  if (!server) return Refuse(client, FTPTEXT_DROPPED);
  if (IsDataCommand()) {
    FTPCONNECTION* serverData = server->HoldPaired();
    FTPCONNECTION* clientData = serverData ? client->HoldPaired() : nullptr;
    uint32_t refusal = serverData ? 0u : uint32_t(FTPTEXT_NO_DATA_PORT);
    if (serverData && !clientData) {
      if (!client->portRequest)
        refusal = FTPTEXT_NO_DATA_PORT;
      else if (!instance || !OpenDataConnection(client->portRequest, instance))
        refusal = FTPTEXT_DATA_PORT_FAILED;
      else
        clientData = client->HoldPaired();
    }
    if (serverData && clientData) {
      // The two data connections relay to each other from now on.
      TELCONNECTION::Pair(clientData, serverData);
      TELCONNECTION::Pair(serverData, clientData);
      StartDataReceive(clientData);
      StartDataReceive(serverData);
    } else if (!refusal) {
      refusal = FTPTEXT_DATA_PORT_FAILED;
    }
    if (clientData) clientData->Release();
    if (serverData) serverData->Release();
    if (refusal) {
      server->Release();
      return Refuse(client, refusal);
    }
  }
  const int queued = server->QueueRequest(this);
  server->Release();
  ResumeClient(client);
  return queued;
}
