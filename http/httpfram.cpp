// The HTTP service's connection events and its receive hook.
//
// The outbound hook turns a server connection that fails to connect or is lost
// into a failed result of the request it serves (the worker then answers with
// the failure page or retries); the inbound hook logs a browser's PC in when
// its connection is accepted (a PC it refuses is not left logged in), abandons
// the request of a browser that went away and counts the bytes served from the
// cache. The receive hook counts what arrives and hands every buffer to the
// request monitor, which collects heads and bodies itself.
#include <cstring>

#include "comms/commlink.h"
#include "gateways/ftpclient.h"
#include "gateways/tcpapp.h"
#include "gateways/tcpclien.h"
#include "gateways/telappl.h"
#include "http/httpcfg.h"
#include "http/httpconn.h"
#include "http/httpdefi.h"
#include "http/httpflow.h"
#include "http/httpreq.h"
#include "http/httpreqm.h"
#include "platform/strutil.h"
#include "platform/trace.h"
#include "server/appcfg.h"
#include "server/appuser.h"
#include "server/svrsys.h"

namespace {

constexpr uint32_t kControlTrace = 1;

HTTPDEFINITION* HttpDefinitionOf(DATACONNECTION* connection) {
  auto* app = dynamic_cast<APPCONNECTION*>(connection);
  if (app) {
    if (auto* http = dynamic_cast<HTTPDEFINITION*>(app->definition)) return http;
  }
  auto* monitor = connection ? dynamic_cast<HTTPREQMONITOR*>(connection->monitor) : nullptr;
  return monitor ? monitor->httpDefinition : nullptr;
}

// The request the connection serves: the one it belongs to, else the one whose
// message went out on it.
APPREQUEST* ServedRequest(HTTPCONNECTION* connection) {
  if (APPREQUEST* owner = connection->ownerRequest.load()) return owner;
  DATAREQUEST* sent = connection->currentRequest;
  return sent ? dynamic_cast<APPREQUEST*>(sent->process) : nullptr;
}

// A tunnel's other side goes with this one: dropped after a broken end (or a
// link that is gone); after an orderly one it closes once everything relayed
// to it is sent.
void CloseRelayPartner(HTTPCONNECTION* connection, int peerIsBrowser) {
  TELCONNECTION* peer = connection->HoldPeer();
  if (!peer) return;
  // A half-open tunnel closed for its quiet time ends in order too: the side
  // that already ended its sending gets what was relayed to it, then the end.
  int timedOut = 0;
  if (connection->halfOpenSeconds > 0) {
    if (COMMLINK* link = connection->HoldLink()) {
      timedOut = link->errorCode == kLinkConnectTimeout;
      link->Release();
    }
  }
  const int bad = !timedOut && LinkEndedBadly(connection, 1);
  connection->Unpair();
  if (bad) peer->Disconnect(1, 1);
  else QueueCloseMarker(peer, peerIsBrowser);
  peer->Release();
}

int RefusedFromOutside(const TCPCONNECTION* client) {
  return client->arrivedFromOutside && !AllowExternalUsers() ? 1 : 0;
}

}  // namespace

void HandleOutboundEvent(DATACONNECTION* connection, int event) {
  auto* server = dynamic_cast<HTTPCONNECTION*>(connection);
  if (!server) {
    APPINSTANCE::OnConnectionEvent(connection, event);
    return;
  }
  server->lastEvent = event;
  HTTPDEFINITION* definition = HttpDefinitionOf(connection);
  if (event == CONN_CONNECTED && definition) {
    // The tail of a split download is connected: the split point may move.
    const HTTPCFG* cfg = definition->Settings();
    definition->lock.Enter();
    APPREQUEST* served = ServedRequest(server);
    auto* tail = served ? dynamic_cast<HTTPREQUEST*>(served->message) : nullptr;
    if (tail && tail->splitTailMark && tail->splitHead && cfg && cfg->dynamicAdjustment)
      AdjustSplit(tail->splitHead, tail);
    definition->lock.Leave();
  }
  if (event != CONN_OPEN_FAILED && event != CONN_CLOSED) {
    // Tunnels are the relay layer's; plain exchanges need nothing more.
    if (server->relay) {
      HandleServerConnectionEvent(connection, event);
    } else {
      APPINSTANCE::OnConnectionEvent(connection, event);
    }
    return;
  }
  const std::string name = OutboundFailureCode(event, connection);
  CopyText(server->failureName, name.c_str(), sizeof server->failureName);

  if (definition) definition->lock.Enter();
  APPREQUEST* process = ServedRequest(server);
  if (process && (process->connectFailed || process->resultFailed)) process = nullptr;
  // A reply that has begun is ended by the request monitor as at the close
  // (cut short, or the end of a body that runs to the close); a reply already
  // handed over stands.
  if (process && (server->CurrentResponse() || !server->pendingInput.empty())) {
    if (auto* monitor = dynamic_cast<HTTPREQMONITOR*>(server->monitor)) {
      monitor->EndReply(server);
      process = nullptr;
    }
  }
  if (process && process->message && process->message->result) process = nullptr;
  // The request is held as well as its process: the worker may finish it
  // while the drop is logged and the process restarted.
  HTTPREQUEST* request = nullptr;
  if (process) {
    process->AddRef();
    request = dynamic_cast<HTTPREQUEST*>(process->message);
    if (request && !request->AddRefIfLive()) request = nullptr;
    // Nothing that still arrives on this connection goes to the request.
    if (DATAREQUEST* sent = server->currentRequest; sent && sent->process == process) server->LetGoOfCurrentRequest();
  }
  if (definition) definition->lock.Leave();
  if (process) {
    int32_t error = server->failureCode ? server->failureCode : server->openError;
    if (!error) {
      if (COMMLINK* link = server->HoldLink()) {
        error = link->errorCode;
        link->Release();
      }
    }
    WD_TRACE(TRC_APP, kControlTrace, "cppppi", "Outbound Disconnect", static_cast<void*>(process),
             static_cast<void*>(request), static_cast<void*>(server),
             static_cast<void*>(process->waitedObject), error);
    if (definition && definition->type && definition->type->log)
      definition->type->log->LogLinkEvent(server, request, "dropped");
    process->resultCode = error;
    process->connectFailed = 1;
    process->resultFailed = 1;
    if (request) request->noRetry = 0;
    process->Restart(0, nullptr);
    if (request) request->Release();
    process->Release();
  }
  CloseRelayPartner(server, 1);
  server->EndStreamPairing();
  if (server->idleNode && definition) definition->ReleaseOutbound(server);
  server->SetIdle(0);
  APPINSTANCE::OnConnectionEvent(connection, event);
}

void HandleInboundEvent(DATACONNECTION* connection, int event) {
  auto* client = dynamic_cast<HTTPCONNECTION*>(connection);
  if (!client) {
    APPDEFINITION::OnConnectionEvent(connection, event);
    return;
  }
  client->lastEvent = event;
  if (event == CONN_CONNECTED) {
    client->wasConnected = 1;
    // A PC from outside where outside users are not allowed is refused: its
    // login is taken back at once, so it never counts as a user.
    // A PC that is refused is told so when its request comes, and holds no
    // slot meanwhile.
    if (!LogInUnlessRefused(client, &RefusedFromOutside)) client->GiveUpSlot();
    if (RefusedFromOutside(client)) {
      WD_TRACE(TRC_APP, kControlTrace, "cppii", "User Login Failed",
               static_cast<void*>(HttpDefinitionOf(connection)), static_cast<void*>(client),
               client->arrivedFromOutside, client->loginState);
      client->Disconnect(1, 1);
      return;
    }
    // Closed after its answer unless result processing keeps it. A browser
    // may end its sending behind its request and still read the answer.
    client->closeAfterReply = 1;
    HalfCloseLink(client);
    APPDEFINITION::OnConnectionEvent(connection, CONN_OPENED);
    return;
  }
  if (client->answeredFromCache && (event == CONN_CLOSED || event == CONN_FORCED) && client->user) {
    if (COMMLINK* link = client->HoldLink()) {
      client->user->AddTransfer(UC_CACHE, uint32_t(link->SendCount()));
      link->Release();
    }
  }
  if (event != CONN_CLOSED) {
    if (client->relay) HandleClientConnectionEvent(connection, event);
    else APPDEFINITION::OnConnectionEvent(connection, event);
    return;
  }
  const std::string name = OutboundFailureCode(event, connection);
  CopyText(client->failureName, name.c_str(), sizeof client->failureName);
  if (auto* monitor = dynamic_cast<HTTPREQMONITOR*>(client->monitor)) monitor->DropWaitingRequest(client);
  HTTPDEFINITION* definition = HttpDefinitionOf(connection);
  if (definition) definition->lock.Enter();
  APPREQUEST* process = client->ownerRequest;
  if (process && (process->cancelled || process->resultFailed)) process = nullptr;
  if (process) process->AddRef();
  // Only the process is held: a worker answering from the cache may finish its
  // message meanwhile, so the message is named in the trace, never looked into.
  void* message = process ? static_cast<void*>(process->message) : nullptr;
  void* outbound = process ? static_cast<void*>(process->outbound) : nullptr;
  if (definition) definition->lock.Leave();
  if (process) {
    WD_TRACE(TRC_APP, kControlTrace, "cpppp", "Inbound Disconnect", static_cast<void*>(process), message,
             static_cast<void*>(client), outbound);
    // The worker winds it down.
    process->cancelled = 1;
    process->Restart(0, nullptr);
    process->Release();
  }
  CloseRelayPartner(client, 0);
  client->EndStreamPairing();
  APPDEFINITION::OnConnectionEvent(connection, event);
}

int FrameHttpStream(COMMLINK* link, IOBUFFER* buffer) {
  auto* connection = link ? dynamic_cast<TCPCONNECTION*>(link->owner) : nullptr;
  if (!connection || !buffer) return 0;
  auto* http = dynamic_cast<HTTPCONNECTION*>(connection);
  if (http && http->relay) {
    // A tunnel: every buffer passes as it came, reading paused while the
    // other side has too much waiting; the bytes count for the status row.
    const uint32_t before = http->receivedBytes;
    const int ready = FrameLine(link, buffer);
    http->relayedBytes += int64_t(http->receivedBytes - before);
    // A half-open tunnel lives on while this side keeps sending.
    if (http->halfOpenSeconds > 0 && http->receivedBytes != before) http->StartTimer(http->halfOpenSeconds, 0);
    return ready;
  }
  // A server stops being read while the buffers already received wait for
  // the request monitor: reading faster than the monitor takes them (a whole
  // reply before the monitor has even seen its head) would only pile them up.
  // The monitor reads on once it has taken enough of them: the end of each
  // of its bursts looks again.
  if (http && !connection->inbound && !link->receivePaused && link->ReceivedCount() >= kStreamReceivedBuffers) {
    if (http->streamingReply) http->streamPaused = 1;
    link->PauseReceive();
  }
  // Only the bytes not yet counted: a buffer seen before comes back grown.
  const size_t used = buffer->Used();
  size_t fresh = used;
  if (auto* tel = dynamic_cast<TELCONNECTION*>(connection)) {
    if (tel->framedBuffer == buffer && tel->framedUsed <= used) fresh = used - tel->framedUsed;
    tel->framedBuffer = nullptr;
    tel->framedUsed = 0;
  }
  connection->receivedBytes += uint32_t(fresh);
  // A server's reply shows its progress on the connection's status row, as the
  // gateways' transfers do (the row copies the counts under its own lock).
  if (http && !connection->inbound && fresh > 0)
    if (STATUSROW row{connection}) row->UpdateCounters();
  return 1;
}
int StreamIsBehind(HTTPCONNECTION* server) {
  HTTPCONNECTION* client = server ? server->HoldStreamPeer() : nullptr;
  if (!client) return 0;
  int behind = 0;
  if (COMMLINK* link = client->HoldLink()) {
    behind = link->SendCount() >= kStreamWindowBuffers ||
             server->streamedBytes - int64_t(client->bodyBytesSent) > kStreamAheadBytes;
    link->Release();
  }
  client->Release();
  // Or the server's own received buffers still wait for the monitor (half
  // of what pauses it, so that reading does not stop and start by the buffer).
  if (!behind) {
    if (COMMLINK* link = server->HoldLink()) {
      behind = link->ReceivedCount() > kStreamReceivedBuffers / 2;
      link->Release();
    }
  }
  return behind;
}

void ResumeStreamingServer(COMMLINK* link) {
  ResumePeerReceive(link);
  // An ftp:// transfer held for this browser reads on.
  if (FtpClientHooks && FtpClientHooks->FtpConsumerDrained) FtpClientHooks->FtpConsumerDrained(link);
  auto* client = link ? dynamic_cast<HTTPCONNECTION*>(link->owner) : nullptr;
  HTTPCONNECTION* server = client && !client->relay ? client->HoldStreamPeer() : nullptr;
  if (!server) return;
  if (!client->inbound) {
    // A server's sends drained: the browser whose body it passes on reads on.
    ResumeUploadingBrowser(server);
    server->Release();
    return;
  }
  if (server->streamPaused && !StreamIsBehind(server)) {
    if (COMMLINK* serverLink = server->HoldLink()) {
      serverLink->ResumeReceiveLocked([&] {
        server->streamPaused = 0;
        return serverLink->receivePaused != 0;
      });
      serverLink->Release();
    }
  }
  server->Release();
}
