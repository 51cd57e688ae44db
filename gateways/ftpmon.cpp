#include "gateways/ftpmon.h"

#include <cstring>
#include <string_view>

#include "comms/tcpsockl.h"
#include "gateways/ftpparse.h"
#include "gateways/ftpside.h"
#include "platform/bufferpo.h"
#include "platform/iobuffer.h"
#include "platform/trace.h"

std::string PeerAddressOf(DATACONNECTION* connection) {
  COMMLINK* held = connection ? connection->HoldLink() : nullptr;
  std::string text;
  if (auto* socketLink = dynamic_cast<TCPSOCKLINK*>(held)) {
    char address[64] = {};
    if (socketLink->GetPeerAddressText(TEXTSPAN(address, int32_t(sizeof address)))) text = address;
  }
  if (held) held->Release();
  return text;
}

int SendFtpText(DATACONNECTION* connection, uint32_t textId) {
  return SendText(connection, FtpText(textId), 0, 0);
}

int FrameFtpData(COMMLINK* link, IOBUFFER* buffer) {
  auto* connection = link ? dynamic_cast<FTPCONNECTION*>(link->owner) : nullptr;
  if (!connection || !buffer) return FrameLine(link, buffer);
  const size_t used = buffer->Used();
  if (connection->IsData() && connection->DeliversResults()) {
    // Count only what arrived since this buffer was last looked at.
    size_t fresh = used;
    if (connection->framedBuffer == buffer && connection->framedUsed <= used)
      fresh = used - connection->framedUsed;
    connection->framedBuffer = buffer;
    connection->framedUsed = used;
    connection->receivedBytes += uint32_t(fresh);
    connection->dataBytes += int32_t(fresh);
    if (FTPCONNECTION* control = connection->HoldPaired()) {
      if (STATUSROW row{control}) row->UpdateCounters();
      control->Release();
    }
    const size_t room = used + buffer->Remaining();
    const int allCame = connection->expectedSize > 0 && connection->dataBytes >= connection->expectedSize;
    // While the size is not known every read goes on at once: once it is
    // known, bytes held back here could be all there is, and nothing would
    // look at them again.
    const int sizeUnknown = connection->expectedSize <= 0;
    if (link->closing || allCame || sizeUnknown || buffer->Remaining() <= room / 16) {
      connection->framedBuffer = nullptr;
      return 1;
    }
    return 0;
  }
  if (connection->IsData() || connection->inbound || !connection->replyCodes || connection->relay)
    return FrameLine(link, buffer);

  // A server's replies.
  FTPREPLYSTATE state;
  return FrameServerReply(link, connection, buffer, &state) > 0 ? 1 : 0;
}

int HoldsFtpDataReadAhead(COMMLINK* link) {
  auto* connection = link ? dynamic_cast<FTPCONNECTION*>(link->owner) : nullptr;
  return connection && connection->IsData() ? 1 : 0;
}

DATACONNECTION* FTPREQMONITOR::CreateConnection(DATACONNECTION* model, int rememberModel,
                                                int32_t userValue) {
  auto* from = dynamic_cast<APPCONNECTION*>(model);
  if (!from) return REQUESTMONITOR::CreateConnection(model, rememberModel, userValue);
  auto* ftp = dynamic_cast<FTPCONNECTION*>(model);
  auto* made = new FTPCONNECTION(*from, rememberModel, userValue, ftp ? ftp->IsData() : 0);
  made->AddRef();
  return made;
}

REQUESTMONITOR* FTPREQMONITOR::CreateMonitor(int32_t loopDirection) {
  auto* made = new FTPREQMONITOR(control, loopDirection);
  made->owner = owner;
  made->AddRef();
  return made;
}

namespace {

constexpr uint32_t kFtpMonitorTrace = 1;

}  // namespace

int FTPREQMONITOR::SendRequest(DATAREQUEST* request, DATACONNECTION* connection) {
  auto* data = dynamic_cast<FTPCONNECTION*>(connection);
  auto* command = dynamic_cast<FTPCMDREQUEST*>(request);
  if (!command || !data || !data->IsData() || !data->DeliversResults() || command->sent || !command->body)
    return TELREQMONITOR::SendRequest(request, connection);
  data->SetIdle(0);
  COMMLINK* link = data->HoldLink();
  const int written = link && WriteObjectData(command->body, link);
  if (link) link->Release();
  if (STATUSROW row{connection}) row->SetRequest(request);
  WD_TRACE(TRC_APP, kFtpMonitorTrace, "cppi", "Request Sent", static_cast<void*>(connection),
           static_cast<void*>(request), written);
  if (!written) {
    COMMLINK* failed = data->HoldLink();
    if (failed) {
      failed->SetClosed(1, 1, kLinkAlreadyOpen, 0);
      failed->Release();
    }
    data->Disconnect(1, 1);
  }
  // Sent; its maker finished it when it queued it, so the loop lets it go
  // once its queue has.
  command->sent = 1;
  return 1;
}

DATAREQUEST* FTPREQMONITOR::CreateRequest(IOBUFFER* buffer, DATACONNECTION* connection) {
  if (!buffer) return nullptr;
  auto* client = dynamic_cast<FTPCONNECTION*>(connection);
  if (buffer->Remaining() == 0 || !client) return TCPREQMONITOR::CreateRequest(buffer, connection);
  if (!client->IsData() && DropsRefusedInput(client, buffer)) return nullptr;
  if (client->relay || client->IsData()) {
    auto* request = new TELDATAREQUEST(buffer, connection->link);
    request->AddRef();
    return request;
  }
  return CreateClientRequest(buffer, client);
}

DATAREQUEST* FTPREQMONITOR::CreateClientRequest(IOBUFFER* buffer, FTPCONNECTION* client) {
  COMMLINK* link = client->link;
  // One line at a time: what follows it waits until this one is done.
  const uint8_t* bytes = buffer->Cursor();
  const size_t length = buffer->Remaining();
  size_t end = FindLineEnd(bytes, length, uint8_t(client->terminator), uint8_t(client->secondTerminator));
  if (end == 0) end = length;
  if (end < length) {
    client->HoldOver(BufferWith(link, bytes + end, length - end));
    buffer->SetRemaining(end);
  }
  // TELNET commands go before the command word is read: a word behind them
  // would otherwise pass unchecked.
  std::string line;
  int hadIac = 0;
  if (!ReadFtpClientLine(std::string_view(reinterpret_cast<const char*>(buffer->Cursor()), buffer->Remaining()),
                         &line, &hadIac)) {
    buffer->Release();
    SendFtpText(client, FTPTEXT_INVALID);
    ResumeClient(client);
    return nullptr;
  }
  if (hadIac) {
    // What is relayed is the command as read here.
    const std::string clean = DoubleTelnetIac(line) + "\r\n";
    IOBUFFER* rebuilt = BufferWith(link, clean.data(), clean.size());
    if (!rebuilt) {
      buffer->Release();
      SendFtpText(client, FTPTEXT_INVALID);
      ResumeClient(client);
      return nullptr;
    }
    buffer->Release();
    buffer = rebuilt;
  }

  TELCONNECTION* peer = client->HoldPeer();
  const int connected = peer ? 1 : 0;
  if (peer) peer->Release();

  FTPCOMMANDLINE command;
  ClassifyFtpLine(line.c_str(), &command);
  TELREQUEST* request = nullptr;
  DATAREQUEST* relayed = nullptr;
  uint32_t refusal = FTPTEXT_INVALID;
  int parsed = 0;
  switch (command.value) {
    case FTPWORD_OPEN:
      // One server per client connection: a second OPEN would leave the first
      // server's replies mixed into the second's.
      if (connected) break;
      request = new TELOPENREQUEST(static_cast<IOBUFFER*>(nullptr), link);
      parsed = request->ParseArguments(command.rest);
      break;
    case FTPWORD_PORT: {
      if (!connected) break;
      auto* port = new FTPPORTREQUEST(static_cast<IOBUFFER*>(nullptr), link);
      request = port;
      FTPPORTARGS args;
      // The data connection goes to the client's own address only: anything
      // else would make the gateway connect and send wherever a client names.
      parsed = AcceptClientPort(command.rest, PeerAddressOf(client).c_str(), &args) &&
               port->ParseArguments(command.rest);
      break;
    }
    case FTPWORD_USER:
      if (connected) {
        relayed = new FTPCMDREQUEST(buffer, link);
        buffer = nullptr;
        break;
      }
      {
        auto* user = new TELUSERREQUEST(static_cast<IOBUFFER*>(nullptr), link);
        user->separator = client->hostSeparator;
        request = user;
        parsed = user->ParseArguments(command.rest);
        // The FTP service has no default host: a user name alone names none.
        if (parsed && !user->hasHost) {
          parsed = 0;
          refusal = FTPTEXT_NO_HOST;
        }
      }
      break;
    case FTPWORD_DATA:
      if (!connected) {
        refusal = FTPTEXT_NO_DATA_PORT;
        break;
      }
      {
        auto* data = new FTPCMDREQUEST(buffer, link);
        buffer = nullptr;
        data->MarkDataCommand(command.dataWord);
        relayed = data;
      }
      break;
    case FTPWORD_PASSIVE:
      // Passive data connections would run around the gateway.
      refusal = FTPTEXT_NOT_IMPLEMENTED;
      break;
    default:
      if (connected && command.word[0]) {
        relayed = new TELDATAREQUEST(buffer, link);
        buffer = nullptr;
        // What the status row shows; a password never.
        relayed->SetCommand(std::strcmp(command.word, "PASS") == 0 ? "PASS ****" : line.c_str());
        if (std::strcmp(command.word, "QUIT") == 0) client->quitSent = 1;
      }
      break;
  }
  if (buffer) buffer->Release();
  if (relayed) {
    relayed->AddRef();
    // Commands the gateway executes itself are taken in order: reading waits.
    if (relayed->ClassTag() == MakeTag("tfQC") && link) link->PauseReceive();
    return relayed;
  }
  if (request) {
    request->AddRef();
    if (parsed) {
      if (link) link->PauseReceive();
      return request;
    }
    request->Finish();
  }
  SendFtpText(client, refusal);
  ResumeClient(client);
  return nullptr;
}

DATARESULT* FTPREQMONITOR::CreateResult(IOBUFFER* buffer, DATACONNECTION* connection) {
  if (!buffer) return nullptr;
  auto* server = dynamic_cast<FTPCONNECTION*>(connection);
  if (!server) return TELREQMONITOR::CreateResult(buffer, connection);
  if (server->HasPendingLogin()) {
    DATAREQUEST* login = server->TakePendingLogin();
    const char* text = reinterpret_cast<const char*>(buffer->Cursor());
    if (login && buffer->Remaining() >= 3 && std::strncmp(text, "220", 3) == 0) {
      // The server's greeting stays with the gateway; the log-in goes out now
      // and the server's answer to it is the client's first reply from there.
      buffer->Release();
      if (!server->QueueRequest(login)) login->Finish();
      login->Release();
      return nullptr;
    }
    if (login) {
      if (server->DeliversResults())
        server->currentRequest = login;
      else
        login->Finish();
      login->Release();
    }
  }
  DATARESULT* result = nullptr;
  if (buffer->Remaining() > 0) {
    // On a connection the program opened, the reply belongs to the request
    // waiting on it (on a data connection: the transfer command).
    DATAREQUEST* owner = nullptr;
    if (server->DeliversResults())
      owner = server->IsData() ? static_cast<DATAREQUEST*>(server->transferRequest) : server->currentRequest;
    result = new FTPRESPONSE(owner, buffer, server->rawData);
  } else {
    buffer->Release();
    result = new TCPDISCRESPONSE();
  }
  result->AddRef();
  if (server->DeliversResults() && !server->IsData()) {
    // Reading waits until the request has taken this reply.
    server->receiveSuspended = 1;
  }
  return result;
}

int FTPREQMONITOR::DeliverResult(DATARESULT* result) {
  auto* connection = dynamic_cast<FTPCONNECTION*>(result ? result->connection : nullptr);
  // A reply owed by a connection being parked is the pool's, whether or not
  // the request it served has let it go yet.
  if (connection && connection->resumePending && !connection->IsData() && !IsDisconnectResult(result))
    return TakeOwedReply(result, connection);
  if (connection && DeliverFtpClientResult(result, connection)) return 1;
  return TELREQMONITOR::DeliverResult(result);
}

int TakeOwedReply(DATARESULT* result, FTPCONNECTION* connection) {
  // A parked connection whose transfer was cut short: the server's final
  // reply to it. A positive one leaves the connection clean; after "426"
  // (the transfer aborted) it is told ABOR before it serves again; any other
  // refusal keeps it from serving at all.
  auto* held = dynamic_cast<TCPMSGBASE*>(result);
  const char* text = held && held->buffer ? reinterpret_cast<const char*>(held->buffer->Cursor()) : "";
  const size_t length = held && held->buffer ? held->buffer->Remaining() : 0;
  char code[4] = {};
  if (length >= 3) std::memcpy(code, text, 3);
  const int positive = code[0] == '2';
  if (!positive && std::strcmp(code, "426") != 0) return 0;
  connection->clean = positive;
  connection->resumePending = 0;
  result->Finish();
  return 1;
}

int FTPREQMONITOR::ProcessRequest(DATAREQUEST* request) {
  auto* client = dynamic_cast<FTPCONNECTION*>(request->connection);
  const int relayedLine = client && !client->IsData() && !client->relay &&
                          request->ClassTag() == MakeTag("TTRD");
  if (client) client->AddRef();
  const int answer = TELREQMONITOR::ProcessRequest(request);
  // A relayed line is done once queued: the client's next line is read.
  if (relayedLine) ResumeClient(client);
  if (client) client->Release();
  return answer;
}

namespace {

// A final reply (not "1xx", not a line before the last of a multi-line reply)
// to a client that sent QUIT.
int IsFinalAnswerToQuit(DATARESULT* result, TELCONNECTION* client) {
  auto* ftp = dynamic_cast<FTPCONNECTION*>(client);
  auto* held = dynamic_cast<TCPMSGBASE*>(result);
  if (!ftp || !ftp->quitSent || !held || !held->buffer) return 0;
  const uint8_t* bytes = held->buffer->Cursor();
  const size_t length = held->buffer->Remaining();
  return length >= 4 && bytes[0] >= '2' && bytes[0] <= '5';
}

}  // namespace

int FTPREQMONITOR::ProcessResult(DATARESULT* result) {
  auto* server = dynamic_cast<FTPCONNECTION*>(result->connection);
  if (server && !server->DeliversResults() && result->ClassTag() == MakeTag("tfRS")) {
    TELCONNECTION* client = server->HoldPeer();
    if (client) {
      // Data flows with the relay's flow control. A reply goes straight on:
      // control connections keep line mode, so a pause of the server's
      // reading would never be ended by the client's side running empty.
      const int ending = !server->IsData() && IsFinalAnswerToQuit(result, client);
      if (server->IsData())
        RelayToPeer(result, server, client, 1);
      else
        QueueFinished(result, client, 1);
      if (ending) {
        // The answer to QUIT ends the session on both sides once it is out.
        QueueCloseMarker(client, 1);
        QueueCloseMarker(server, 0);
      }
      client->Release();
    }
    result->Finish();  // released by the loop that sends it, or now
    return 1;
  }
  return TELREQMONITOR::ProcessResult(result);
}
