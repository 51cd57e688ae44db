#include "gateways/telconn.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>

#include "comms/commlink.h"
#include "comms/tcpsockl.h"
#include "platform/bufferpo.h"
#include "platform/dataobj.h"
#include "platform/memorypo.h"
#include "platform/spsystem.h"
#include "platform/strutil.h"
#include "server/appcfg.h"
#include "server/appdef.h"
#include "gateways/telappl.h"

namespace {

TELCONNECTION* ConnectionOf(COMMLINK* link) {
  return link ? dynamic_cast<TELCONNECTION*>(link->owner) : nullptr;
}

// What waits on the way from a relaying side to its peer: the buffers the
// side's link received that were not taken yet, the messages queued on the
// peer (either queue: both go out through its link) and the buffers on the
// peer link's send chain.
int32_t RelayBacklog(COMMLINK* sourceLink, DATACONNECTION* peer, COMMLINK* peerLink) {
  int32_t waiting = sourceLink ? sourceLink->ReceivedCount() : 0;
  if (peer) waiting += peer->QueuedRequests() + peer->QueuedResults();
  if (peerLink) waiting += peerLink->SendCount();
  return waiting;
}

// A paused side reads again once what waits on its way has come down to half
// the window: the reads then refill the window while the other half still
// goes out, rather than the sending side running dry before each read.
int BacklogLetsReadOn(int32_t waiting) { return waiting <= kRelayWindow / 2; }

// A relaying side whose peer went reads on: its pause waited for the peer's
// sends, which no longer come, and only its reads see its own end (what it
// still receives has nowhere to go and is dropped). A rate limit's pause
// ends by its own timer.
void ReadOnWithoutPeer(TELCONNECTION* connection) {
  if (!connection || !connection->relay) return;
  COMMLINK* link = connection->HoldLink();
  if (!link) return;
  link->ResumeReceiveLocked([&] { return link->receivePaused && !link->throttled; });
  link->Release();
}

// After a relayed message went out: once the link's send chain is empty the
// peer, which may have paused for it, reads on.
void ResumeAfterSend(DATACONNECTION* connection) {
  COMMLINK* link = connection ? connection->HoldLink() : nullptr;
  if (!link) return;
  if (link->SendCount() == 0) ResumePeerReceive(link);
  link->Release();
}

}  // namespace

void HalfCloseLink(DATACONNECTION* connection) {
  COMMLINK* link = connection ? connection->HoldLink() : nullptr;
  if (!link) return;
  // Under the lock the receive step runs under, which reads the mark.
  COMMLINK* locked = link->Lock();
  link->halfClose = 1;
  link->Unlock(locked);
  link->Release();
}

namespace {

// The buffers a link's bytes are put in: its pool, the system's without one.
BUFFERGROUP* GroupOf(COMMLINK* link) {
  BUFFERGROUP* pool = link ? link->pool : nullptr;
  if (!pool) pool = SpBlock.control ? &SpBlock.control->bufferGroup : nullptr;
  return pool;
}

}  // namespace

IOBUFFER* BufferWith(COMMLINK* link, const void* bytes, size_t length) {
  BUFFERGROUP* pool = GroupOf(link);
  if (!pool) return nullptr;
  IOBUFFER* buffer = pool->GetBuffer(int32_t(length));
  if (!buffer) return nullptr;
  buffer->StartWrite();
  if (buffer->Write(bytes, length) != length) {
    buffer->Release();
    return nullptr;
  }
  buffer->StartRead(length);
  return buffer;
}

IOBUFFER* CarryOver(COMMLINK* link, IOBUFFER* buffer, size_t end) {
  if (!link || !buffer) return nullptr;
  const size_t used = buffer->Used();
  if (end >= used) return nullptr;
  IOBUFFER* next = link->GetCarryOverBuffer(0, 0);
  if (next) next->Write(buffer->Start() + end, used - end);
  buffer->StartWrite();
  buffer->Skip(end);
  return next;
}

// ---- TELCONNECTION -------------------------------------------------------------------

TELCONNECTION::TELCONNECTION(LINKCONTROL* linkControl, const char* nameArg, const char* hostText,
                             const char* portText)
    : TCPCONNECTION(linkControl, nameArg, hostText, portText) {}

TELCONNECTION::TELCONNECTION(APPCONNECTION& model, int32_t first, int32_t deliver)
    : TCPCONNECTION(model, first, deliver) {
  if (auto* from = dynamic_cast<TELCONNECTION*>(&model)) {
    relay = from->relay;
    keepLineMode = from->keepLineMode;
    cutTerminator = from->cutTerminator;
    terminator = from->terminator;
    secondTerminator = from->secondTerminator;
    hostSeparator = from->hostSeparator;
    modelWords[0] = from->modelWords[0];
    modelWords[1] = from->modelWords[1];
  }
}

TELCONNECTION::~TELCONNECTION() {
  Unpair();
  SetPendingLogin(nullptr);
  if (IOBUFFER* held = TakeHeldOver()) held->Release();
  for (IOBUFFER* kept : m_unread) kept->Release();
}

void TELCONNECTION::HoldOver(IOBUFFER* buffer) {
  IOBUFFER* old;
  {
    std::lock_guard<std::mutex> lock(m_peerGuard);
    old = m_heldOver;
    m_heldOver = buffer;
  }
  if (old) old->Release();
}

IOBUFFER* TELCONNECTION::TakeHeldOver() {
  std::lock_guard<std::mutex> lock(m_peerGuard);
  IOBUFFER* held = m_heldOver;
  m_heldOver = nullptr;
  return held;
}

TELCONNECTION* TELCONNECTION::EndClient(std::vector<IOBUFFER*>& unread) {
  std::lock_guard<std::mutex> lock(m_peerGuard);
  m_ended = 1;
  if (m_peer) {
    m_peer->AddRef();
    return m_peer;
  }
  m_unread.insert(m_unread.end(), unread.begin(), unread.end());
  unread.clear();
  return nullptr;
}

int TELCONNECTION::PairUnlessEnded(TELCONNECTION* client, TELCONNECTION* server,
                                   std::vector<IOBUFFER*>* unread) {
  TELCONNECTION* old;
  {
    std::lock_guard<std::mutex> lock(client->m_peerGuard);
    if (client->m_ended) {
      unread->insert(unread->end(), client->m_unread.begin(), client->m_unread.end());
      client->m_unread.clear();
      return 0;
    }
    old = client->m_peer;
    client->m_peer = server;
    if (server) server->AddRef();
  }
  if (old) old->Release();
  return 1;
}

int TELCONNECTION::EndedWithNothing() {
  std::lock_guard<std::mutex> lock(m_peerGuard);
  return m_ended && m_unread.empty();
}

TELCONNECTION* TELCONNECTION::HoldPeer() { return HoldPaired(m_peerGuard, m_peer); }

void TELCONNECTION::Pair(TELCONNECTION* a, TELCONNECTION* b) {
  if (a) SetPaired(a->m_peerGuard, a->m_peer, b);
}

void TELCONNECTION::Unpair() { UnpairBoth(this, &TELCONNECTION::m_peerGuard, &TELCONNECTION::m_peer); }

void TELCONNECTION::SetPendingLogin(DATAREQUEST* request) { SetPaired(m_peerGuard, m_pendingLogin, request); }

DATAREQUEST* TELCONNECTION::TakePendingLogin() {
  std::lock_guard<std::mutex> lock(m_peerGuard);
  DATAREQUEST* taken = m_pendingLogin;
  m_pendingLogin = nullptr;
  return taken;
}

int TELCONNECTION::HasPendingLogin() {
  std::lock_guard<std::mutex> lock(m_peerGuard);
  return m_pendingLogin ? 1 : 0;
}

// ---- TELSTDCONNECTION ----------------------------------------------------------------

TELSTDCONNECTION::TELSTDCONNECTION(APPCONNECTION& model, int32_t first, int32_t deliver)
    : TELCONNECTION(model, first, deliver) {
  if (auto* from = dynamic_cast<TELSTDCONNECTION*>(&model)) {
    rawData = from->rawData;
    holdAfterMessage = from->holdAfterMessage;
    replyCodes = from->replyCodes;
    endMarkerMode = from->endMarkerMode;
    markerLength = from->markerLength;
    std::memcpy(marker, from->marker, sizeof marker);
  }
}

void TELSTDCONNECTION::SetEndMarker(const char* text) {
  std::memset(marker, 0, sizeof marker);
  const size_t length = text ? std::min(std::strlen(text), sizeof marker - 1) : 0;
  if (length) std::memcpy(marker, text, length);
  markerLength = int32_t(length);
  endMarkerMode = length ? 1 : 0;
  markerPos = -1;
  messageDone = 0;
}

// ---- requests ------------------------------------------------------------------------

TELREQUEST::TELREQUEST(IOBUFFER* received, COMMLINK* link) : TCPREQUEST(received, link) {}

TELREQUEST::TELREQUEST(int32_t internal) : TCPREQUEST(internal) {}

int32_t TELREQUEST::FormatCommand(TEXTSPAN* buffer, int) {
  if (buffer && buffer->text && buffer->length > 0) buffer->text[0] = 0;
  if (buffer) buffer->length = 0;
  return 0;
}

int TELREQUEST::ParseArguments(const char*) { return 0; }

int TELREQUEST::Execute(APPINSTANCE*) { return 0; }

TELDATAREQUEST::TELDATAREQUEST(const char* text, DATACONNECTION* target) : TELREQUEST(int32_t(1)) {
  const char* bytes = text ? text : "";
  buffer = BufferWith(target ? target->link : nullptr, bytes, std::strlen(bytes));
}

TELCMDREQUEST::TELCMDREQUEST(IOBUFFER* received, COMMLINK* link) : TELDATAREQUEST(received, link) {
  if (received)
    TakeCommand(reinterpret_cast<const char*>(received->Cursor()), received->Remaining());
}

TELCMDREQUEST::TELCMDREQUEST(const char* text, DATACONNECTION* target) : TELDATAREQUEST(text, target) {
  if (text) TakeCommand(text, std::strlen(text));
}

void TELCMDREQUEST::TakeCommand(const char* text, size_t length) {
  // The command ends at a NUL the framer left in place of its terminator.
  const void* nul = std::memchr(text, 0, length);
  if (nul) length = size_t(static_cast<const char*>(nul) - text);
  while (length > 0 && (text[length - 1] == '\r' || text[length - 1] == '\n')) --length;
  std::string line(text, length);
  SetCommand(line.c_str(), int32_t(line.size()));
  const char* cursor = line.c_str();
  ScanWord(&cursor, commandWord, int(sizeof commandWord), 1, 1);
}

char* TELCMDREQUEST::GetCommandWord(TEXTSPAN* buffer, int) {
  if (!buffer || !buffer->text || buffer->length <= 0) return nullptr;
  if (body && (body->altData || body->altStart > 0)) {
    CopyText(buffer->text, PieceStart() < body->altStart ? "Part1" : "Part2", buffer->length);
    return buffer->text;
  }
  CopyText(buffer->text, commandWord, buffer->length);
  return buffer->text;
}

char* TELCMDREQUEST::GetCommand(TEXTSPAN* buffer) {
  char* text = DATAREQUEST::GetCommand(buffer);
  // A password never reaches a status row or a log.
  if (text && std::strcmp(commandWord, "PASS") == 0 && buffer->length > 4) {
    CopyText(text, "PASS ****", buffer->length + 1 > 10 ? 10 : buffer->length + 1);
    buffer->length = int32_t(std::strlen(text));
  }
  return text;
}

int TELCMDREQUEST::ParseArguments(const char* cursor) {
  const char* p = cursor ? cursor : "";
  while (*p == ' ' || *p == '\t') ++p;
  argumentText = p;
  return 1;
}

int TELCMDREQUEST::Execute(APPINSTANCE*) {
  auto* client = dynamic_cast<TELCONNECTION*>(connection);
  TELCONNECTION* server = client ? client->HoldPeer() : nullptr;
  if (!server) return 0;
  const int queued = server->QueueRequest(this);
  server->Release();
  return queued;
}

TELEXTREQUEST::TELEXTREQUEST() : TELCMDREQUEST(static_cast<IOBUFFER*>(nullptr), nullptr) {
  word1 = 1;
  endCall = 1;
}

TELEXTREQUEST::~TELEXTREQUEST() {
  if (loginRequest) {
    loginRequest->Finish();
    loginRequest = nullptr;
  }
  if (pendingCommand) {
    if (pendingCommand->result) pendingCommand->result->Finish();
    pendingCommand->Finish();
    pendingCommand = nullptr;
  }
  if (reply) {
    reply->Finish();
    reply = nullptr;
  }
  SetServerConnection(nullptr);
}

void TELEXTREQUEST::SetServerConnection(DATACONNECTION* server) {
  if (server) server->AddRef();
  DATACONNECTION* old = serverConnection;
  serverConnection = server;
  if (old) old->Release();
}

int TELEXTREQUEST::SendSubCommand(const char* text, int advance) {
  if (!serverConnection) {
    ok = 0;
    return 0;
  }
  auto* command = new TELCMDREQUEST(text, serverConnection);
  command->AddRef();
  return QueueSubCommand(command, advance);
}

int TELEXTREQUEST::QueueSubCommand(TELCMDREQUEST* command, int advance) {
  if (!command) {
    ok = 0;
    return 0;
  }
  command->process = process;
  command->extendedOwner = 1;
  command->connection = connection;
  if (serverConnection && serverConnection->QueueRequest(command)) {
    if (pendingCommand) {
      if (pendingCommand->result) pendingCommand->result->Finish();
      pendingCommand->Finish();
    }
    pendingCommand = command;
    ok = 1;
    if (advance) ++state;
    return 1;
  }
  ok = 0;
  command->Finish();
  return 0;
}

int TELEXTREQUEST::TakeReply(int check) {
  COMMLINK* link = serverConnection ? serverConnection->HoldLink() : nullptr;
  const int connected = link && link->IsConnected(nullptr);
  if (link) link->Release();
  if (!connected || !pendingCommand) return 0;
  DATARESULT* taken = pendingCommand->result;
  if (taken) {
    // The reply now belongs to this request.
    taken->request = nullptr;
    pendingCommand->result = nullptr;
  }
  pendingCommand->Finish();
  pendingCommand = nullptr;
  if (reply) reply->Finish();
  reply = taken;
  if (!reply) return 0;
  if (!check) return 1;
  const char* status = reply->GetStatus();
  if (!status || status[0] != '2') return 0;
  reply->Finish();
  reply = nullptr;
  return 1;
}

TELOPENREQUEST::TELOPENREQUEST(IOBUFFER* received, COMMLINK* link) : TELREQUEST(received, link) {}

TELOPENREQUEST::TELOPENREQUEST(const char* hostText, const char* addressText, int32_t internal)
    : TELREQUEST(internal) {
  if (hostText) CopyText(host, hostText, int(sizeof host));
  if (addressText) CopyText(address, addressText, int(sizeof address));
}

TELOPENREQUEST::~TELOPENREQUEST() {
  if (serverConnection) serverConnection->Release();
  serverConnection = nullptr;
}

int TELOPENREQUEST::ParseArguments(const char* cursor) { return ParseOpenArguments(cursor, host, port); }

TELUSERREQUEST::TELUSERREQUEST(IOBUFFER* received, COMMLINK* link) : TELCMDREQUEST(received, link) {
  CopyText(commandWord, "USER", int(sizeof commandWord));
}

TELUSERREQUEST::TELUSERREQUEST(const char* hostText, const char* user, const char* addressText)
    : TELCMDREQUEST(static_cast<IOBUFFER*>(nullptr), nullptr) {
  word1 = 1;
  CopyText(commandWord, "USER", int(sizeof commandWord));
  if (user) CopyText(userName, user, int(sizeof userName));
  if (hostText && *hostText) MakeOpenRequest(hostText, nullptr, addressText);
}

TELUSERREQUEST::~TELUSERREQUEST() {
  if (openRequest) {
    openRequest->Finish();
    openRequest = nullptr;
  }
}

void TELUSERREQUEST::MakeOpenRequest(const char* hostText, const char* portText,
                                     const char* addressText) {
  if (openRequest) openRequest->Finish();
  // Internal: both sides stay in line mode until the server's first message.
  openRequest = new TELOPENREQUEST(hostText, addressText, 1);
  openRequest->AddRef();
  if (portText) CopyText(openRequest->port, portText, int(sizeof openRequest->port));
  hasHost = 1;
}

int TELUSERREQUEST::ParseArguments(const char* cursor) {
  char host[kTelHostSize], port[kTelPortSize];
  int withHost = 0;
  if (!ParseUserArguments(cursor, separator, userName, host, port, secret, &withHost)) return 0;
  if (withHost) MakeOpenRequest(host, port, nullptr);
  return 1;
}

int32_t TELUSERREQUEST::FormatCommand(TEXTSPAN* buffer, int withLineEnd) {
  if (!buffer || !buffer->text || buffer->length <= 0) return 0;
  std::string line = useCommandText ? commandText : "USER";
  line += ' ';
  line += userName;
  if (withLineEnd) line += "\r\n";
  CopyText(buffer->text, line.c_str(), buffer->length);
  buffer->length = int32_t(std::strlen(buffer->text));
  return buffer->length;
}

char* TELUSERREQUEST::GetCommand(TEXTSPAN* buffer) {
  if (!buffer || !buffer->text || buffer->length <= 0) return nullptr;
  const int32_t room = buffer->length;
  FormatCommand(buffer, 0);
  if (openRequest) {
    std::string text = buffer->text;
    text += separator;
    text += openRequest->host;
    CopyText(buffer->text, text.c_str(), room);
    buffer->length = int32_t(std::strlen(buffer->text));
  }
  return buffer->text;
}

// ---- results -------------------------------------------------------------------------

TELRESPONSE::TELRESPONSE(DATAREQUEST* forRequest, IOBUFFER* received) : TCPRESPONSE(received) {
  if (forRequest) {
    request = forRequest;
    forRequest->result = this;
  }
}

TELSTDRESPONSE::TELSTDRESPONSE(DATAREQUEST* forRequest, IOBUFFER* received, int noParse)
    : TELDATARESPONSE(forRequest, received) {
  if (noParse || !received || received->Remaining() == 0) return;
  const char* text = reinterpret_cast<const char*>(received->Cursor());
  const size_t length = received->Remaining();
  size_t code = 0;
  while (code < length && code < 4 && text[code] != ' ' && text[code] != '-' && text[code] != '\r' &&
         text[code] != '\n' && text[code] != 0)
    ++code;
  if (code <= 3) std::memcpy(statusCode, text, code);
  statusCode[code <= 3 ? code : 0] = 0;
  size_t from = code <= 3 ? code : 0;
  while (from < length && (text[from] == ' ' || text[from] == '-')) ++from;
  size_t to = from;
  while (to < length && text[to] != '\r' && text[to] != '\n' && text[to] != 0) ++to;
  SetStatusText(std::string(text + from, to - from).c_str());
}

void TELSTDRESPONSE::SetStatus(const char* status) {
  std::memset(statusCode, 0, sizeof statusCode);
  if (status) std::strncpy(statusCode, status, 3);
}

// ---- texts ---------------------------------------------------------------------------

TELTEXTSETTINGS TextSettingsOf(DATACONNECTION* connection) {
  TELTEXTSETTINGS settings;
  auto* app = dynamic_cast<APPCONNECTION*>(connection);
  APPDEFINITION* definition = app ? app->definition : nullptr;
  APPCFG* configuration = definition && definition->type ? definition->type->configuration : nullptr;
  if (configuration) {
    settings.connectBanner = configuration->connectBanner;
    settings.errorResponse = configuration->errorResponse;
  }
  return settings;
}

TELDATARESPONSE* MakeTextResponse(DATACONNECTION* connection, const char* text, int withPrompt,
                                  int withPrefix) {
  COMMLINK* link = connection ? connection->HoldLink() : nullptr;
  if (!link) return nullptr;
  TELDATARESPONSE* made = nullptr;
  if (link->IsConnected(nullptr)) {
    const TELTEXTSETTINGS settings = TextSettingsOf(connection);
    std::string bytes;
    const char* body = text ? text : "";
    if (withPrefix && settings.errorResponse && *settings.errorResponse) {
      bytes = settings.errorResponse;
      bytes += ' ';
      while (*body == ' ' || *body == '\t' || *body == '\r' || *body == '\n') ++body;
    }
    bytes += body;
    if (withPrompt && settings.connectBanner) bytes += kTelPrompt;
    if (IOBUFFER* buffer = BufferWith(link, bytes.data(), bytes.size())) {
      made = new TELDATARESPONSE(nullptr, buffer);
      made->AddRef();
    }
  }
  link->Release();
  return made;
}

int QueueFinished(DATAREQBASE* message, DATACONNECTION* connection, int asResult) {
  // The caller's reference keeps the message until this finish: the sending
  // loop finishes it only once this finish is pending, and the queue holds a
  // reference of its own.
  const int queued = asResult ? connection->QueueResult(static_cast<DATARESULT*>(message))
                              : connection->QueueRequest(static_cast<DATAREQUEST*>(message));
  if (queued) message->Finish();
  return queued;
}

namespace {

// Queues the buffer on the connection as a data request, which takes it; 1
// when queued.
int QueueDataBuffer(DATACONNECTION* target, IOBUFFER* buffer) {
  // The bytes are data, not text: a NUL among them goes like any other byte.
  auto* send = new TELDATAREQUEST(static_cast<IOBUFFER*>(nullptr), nullptr);
  send->AddRef();
  send->buffer = buffer;
  const int queued = buffer && target->QueueRequest(send);
  send->Finish();
  return queued;
}

// DATA held as one block has no buffers to share: it is copied in pieces a
// buffer of the link's first size takes.
int TakeCopiedPieces(DATAOBJECT* object, COMMLINK* link, const std::function<int(IOBUFFER*)>& take) {
  const BUFFERGROUP* group = GroupOf(link);
  const size_t piece = group && group->thresholds[0] > 1 ? size_t(group->thresholds[0] - 1) : 2048;
  const std::string bytes = object->Data();
  for (size_t at = 0; at < bytes.size(); at += piece) {
    const size_t length = std::min(piece, bytes.size() - at);
    IOBUFFER* buffer = BufferWith(link, bytes.data() + at, length);
    if (!buffer || buffer->Remaining() != length) {
      if (buffer) buffer->Release();
      return 0;
    }
    if (!take(buffer)) return 0;
  }
  return 1;
}

// Hands the object's bytes, piece by piece in order, to take (which takes each
// piece's reference; 0 stops): DATA, then ALT-DATA when it goes on where DATA
// ends, as clones of the object's own buffers (which share their bytes),
// paged-out ones brought back first. 1 when every piece was taken.
int TakeObjectPieces(DATAOBJECT* object, COMMLINK* link, const std::function<int(IOBUFFER*)>& take) {
  if (!object) return 0;
  if (!object->data) return 1;
  if (object->data->IsBlockKind()) return TakeCopiedPieces(object, link, take);
  const int parts = object->altData && int64_t(object->DataLength()) == object->altStart ? 2 : 1;
  for (int part = 0; part < parts; ++part) {
    CHAINDESC* chain = object->DataChain(part);
    bSPOINTER* node = nullptr;
    // Each buffer takes one turn, or two when it has to be paged in first.
    for (int32_t turns = 2 * (chain && chain->buffers ? chain->buffers->buffers.Count() : 0) + 2;
         turns > 0; --turns) {
      int pagedOut = 0;
      IOBUFFER* clone = object->CloneNextBuffer(part, node, &pagedOut);
      if (!clone) {
        if (pagedOut == 1 && object->PageInData(part)) continue;
        if (pagedOut) return 0;
        break;  // the end of the part
      }
      if (clone->Remaining() == 0) {
        clone->Release();
        continue;
      }
      if (!take(clone)) return 0;
    }
  }
  return 1;
}

}  // namespace

int QueueObjectData(DATAOBJECT* object, DATACONNECTION* target) {
  if (!target) return 0;
  return TakeObjectPieces(object, target->link, [&](IOBUFFER* piece) { return QueueDataBuffer(target, piece); });
}

int WriteObjectData(DATAOBJECT* object, COMMLINK* link) {
  if (!link) return 0;
  return TakeObjectPieces(object, link, [&](IOBUFFER* piece) {
    return link->QueueSend(piece, 0) ? 1 : 0;  // takes the piece's reference
  });
}

TELSTDRESPONSE* MakeStatusResponse(DATAREQUEST* request, const char* text) {
  const char* reply = text ? text : "";
  DATACONNECTION* client = request ? request->connection : nullptr;
  TELSTDRESPONSE* made = nullptr;
  if (client) {
    COMMLINK* link = client->HoldLink();
    IOBUFFER* buffer = BufferWith(link, reply, std::strlen(reply));
    if (link) link->Release();
    if (!buffer) return nullptr;
    made = new TELSTDRESPONSE(request, buffer, 0);
  } else {
    made = new TELSTDRESPONSE(request, nullptr, 1);
    const size_t length = std::strlen(reply);
    made->SetStatus(std::string(reply, std::min<size_t>(length, 3)).c_str());
    const char* rest = reply + std::min<size_t>(length, 3);
    while (*rest == ' ' || *rest == '\t') ++rest;
    made->SetStatusText(rest);
  }
  made->AddRef();
  return made;
}

int DropsRefusedInput(TCPCONNECTION* client, IOBUFFER* buffer) {
  if (!client || !buffer || buffer->Remaining() == 0) return 0;
  if (client->loginState == LOGIN_NONE || client->loginState == LOGIN_OK) return 0;
  buffer->Release();
  return 1;
}

int SendText(DATACONNECTION* connection, const char* text, int withPrompt, int withPrefix) {
  TELDATARESPONSE* response = MakeTextResponse(connection, text, withPrompt, withPrefix);
  if (!response) {
    if (connection) connection->Disconnect(1, 0);
    return 0;
  }
  if (QueueFinished(response, connection, 1)) return 1;
  response->Finish();
  connection->Disconnect(1, 0);
  return 0;
}

void ResumeClient(DATACONNECTION* client) {
  if (!client) return;
  auto* tel = dynamic_cast<TELCONNECTION*>(client);
  IOBUFFER* held = tel ? tel->TakeHeldOver() : nullptr;
  if (COMMLINK* link = client->HoldLink()) {
    if (held) {
      // Ahead of anything received later.
      MSEMLOCK lock(link->ChainMutex());
      if (link->receiveChain.IsEmpty())
        link->receiveChain.Append(held);
      else
        link->receiveChain.InsertBefore(held, link->receiveChain.First());
      held = nullptr;
    }
    link->ResumeReceiveLocked();
    link->Release();
  }
  if (held) held->Release();
  client->ResumeReceive();
  if (client->monitor) client->monitor->Wake();
}

int QueueCloseMarker(DATACONNECTION* connection, int asResult) {
  if (!connection) return 0;
  DATAREQBASE* marker = asResult ? static_cast<DATAREQBASE*>(new TCPDISCRESPONSE())
                                 : static_cast<DATAREQBASE*>(new TCPDISCREQUEST());
  marker->AddRef();
  if (QueueFinished(marker, connection, asResult)) return 1;
  marker->Finish();
  connection->Disconnect(1, 0);
  return 0;
}

void ReportRelayFailure(DATACONNECTION* connection) {
  auto* client = dynamic_cast<TELCONNECTION*>(connection);
  if (!client) return;
  if (client->fixedTarget) client->closeAfterReply = 1;
  SendText(client, kTelConnectFailedText, 1, 1);
  if (!client->fixedTarget) ResumeClient(client);
}

void StartRelayOnConnect(TELCONNECTION* server) {
  if (!server || server->DeliversResults()) return;
  TELCONNECTION* client = server->HoldPeer();
  if (!client) {
    // The client's end, queued behind its bytes, ends this side's sending.
    if (server->clientLeft) HalfCloseLink(server);
    return;
  }
  if (DATAREQUEST* login = server->TakePendingLogin()) {
    login->Finish();
    login->Release();
    if (!server->keepLineMode) server->relay = 1;
    if (!client->keepLineMode) client->relay = 1;
  }
  // Bytes pass between the two from now on: each side's end is passed on
  // to the other as an end.
  HalfCloseLink(server);
  HalfCloseLink(client);
  client->Release();
}

void SettleServerEnd(TELCONNECTION* server, void (*report)(DATACONNECTION* client)) {
  if (!server) return;
  server->LetGoOfCurrentRequest();
  if (DATAREQUEST* login = server->TakePendingLogin()) {
    login->Finish();
    login->Release();
  }
  TELCONNECTION* client = server->HoldPeer();
  server->Unpair();
  if (!client) return;
  if (server->wasConnected) {
    // Whatever the server sent goes out first; then the client closes.
    QueueCloseMarker(client, 1);
    ReadOnWithoutPeer(client);
  } else {
    if (!client->keepLineMode) client->relay = 0;
    (report ? report : &ReportRelayFailure)(client);
  }
  client->Release();
}

namespace {

// Whether anything waits to be sent to the connection.
int BytesWaitFor(DATACONNECTION* connection) {
  if (connection->QueuedRequests() > 0) return 1;
  COMMLINK* link = connection->HoldLink();
  const int waiting = link && link->SendCount() > 0;
  if (link) link->Release();
  return waiting;
}

// What a relaying client sent that no request took yet: the bytes held over
// behind a command, then the buffers its link received, in order. A port
// relay's client is held back until its server connection exists.
std::vector<IOBUFFER*> TakeUnread(TELCONNECTION* client) {
  std::vector<IOBUFFER*> unread;
  if (!client->relay) return unread;
  if (IOBUFFER* held = client->TakeHeldOver()) unread.push_back(held);
  COMMLINK* link = client->HoldLink();
  if (!link) return unread;
  // Bounded by what the link holds: every turn takes one buffer out.
  for (int32_t guard = link->ReceivedCount(); guard > 0; --guard) {
    IOBUFFER* buffer = link->NextReceivedRaw();
    if (!buffer) break;
    if (buffer->Remaining() > 0)
      unread.push_back(buffer);
    else
      buffer->Release();
  }
  link->Release();
  return unread;
}

}  // namespace

void SettleClientEnd(TELCONNECTION* client) {
  if (!client) return;
  std::vector<IOBUFFER*> unread = TakeUnread(client);
  // Without a server connection yet the bytes wait on the client for the
  // open, which finds the client ended.
  TELCONNECTION* server = client->EndClient(unread);
  if (!server) return;
  SettleServerAfterClient(server, unread);
  server->Release();
}

int SettleServerAfterClient(TELCONNECTION* server, std::vector<IOBUFFER*>& unread) {
  // Marked before the pair is undone: the server's connect, handled on its
  // own loop, either still finds the client or finds this mark.
  server->clientLeft = 1;
  server->Unpair();
  ReadOnWithoutPeer(server);
  size_t next = 0;
  while (next < unread.size() && QueueDataBuffer(server, unread[next])) ++next;
  // A buffer that could not be queued was let go; what follows it goes too.
  for (size_t i = next + 1; i < unread.size(); ++i) unread[i]->Release();
  unread.clear();
  // What the client sent before it left still reaches the server, once its
  // connection stands when it is still being made; with nothing for it yet,
  // a connect under way is given up.
  if (server->connected || BytesWaitFor(server)) {
    QueueCloseMarker(server, 0);
    return 1;
  }
  server->Disconnect(1, 0);
  return 0;
}

// ---- UDPCONNECTION -------------------------------------------------------------------

UDPCONNECTION::UDPCONNECTION(APPCONNECTION& model, int32_t first, int32_t deliver)
    : TELCONNECTION(model, first, deliver) {
  protocol = kProtocolUdp;
  relay = 1;
  keepLineMode = 1;
  // The model carries the service's "UDP Reply Timeout".
  if (model.words[0] > 0) quietSeconds = model.words[0];
}

UDPCONNECTION::~UDPCONNECTION() { SetOwnerConnection(nullptr); }

void UDPCONNECTION::SetOwnerConnection(TELCONNECTION* owner) { SetPaired(m_ownerGuard, m_owner, owner); }

TELCONNECTION* UDPCONNECTION::HoldOwnerConnection() { return HoldPaired(m_ownerGuard, m_owner); }

void UDPCONNECTION::StayOpen() { StartTimer(quietSeconds, 0); }

void UDPCONNECTION::OnTimer() {
  COMMLINK* link = HoldLink();
  if (link) {
    if (!link->closing) link->SetClosed(1, 0, kLinkOrderlyClose, 0);
    link->Release();
  }
  Disconnect(1, 0);
}

int QueueDatagram(DATAREQBASE* message, DATACONNECTION* connection, int asResult) {
  if (!message) return 0;
  COMMLINK* link = connection ? connection->HoldLink() : nullptr;
  int queued = 0;
  if (link) {
    const int32_t waiting = connection->QueuedRequests() + connection->QueuedResults() + link->SendCount();
    if (waiting < kDatagramBacklog) queued = QueueFinished(message, connection, asResult);
    link->Release();
  }
  if (!queued) message->Finish();
  return queued;
}

namespace {

// A datagram read into a buffer that holds the largest one moves into a buffer
// of its own size, so that what waits on the way holds no more than its bytes.
IOBUFFER* CompactDatagram(COMMLINK* link, IOBUFFER* buffer) {
  if (!buffer || buffer->Size() <= buffer->Remaining() * 2) return buffer;
  IOBUFFER* fitted = BufferWith(link, buffer->Cursor(), buffer->Remaining());
  if (!fitted) return buffer;
  buffer->Release();
  return fitted;
}

}  // namespace

// ---- the relay -----------------------------------------------------------------------

int RelayToPeer(DATAREQBASE* message, TELCONNECTION* source, TELCONNECTION* peer, int asResult) {
  COMMLINK* peerLink = peer ? peer->HoldLink() : nullptr;
  int queued = 0;
  if (peerLink) {
    COMMLINK* link = source ? source->HoldLink() : nullptr;
    // Too much waits on the way already: read on once enough has been sent.
    if (link && RelayBacklog(link, peer, peerLink) + 1 > kRelayWindow) link->PauseReceive();
    if (link) link->Release();
    queued = QueueFinished(message, peer, asResult);
    peerLink->Release();
  }
  return queued;
}

TELREQMONITOR::TELREQMONITOR(LINKCONTROL* linkControl, int32_t loopDirection)
    : TCPREQMONITOR(linkControl, loopDirection) {}

DATACONNECTION* TELREQMONITOR::CreateConnection(DATACONNECTION* model, int rememberModel,
                                                int32_t userValue) {
  auto* from = dynamic_cast<APPCONNECTION*>(model);
  if (!from) return REQUESTMONITOR::CreateConnection(model, rememberModel, userValue);
  TELCONNECTION* made = new TELCONNECTION(*from, rememberModel, userValue);
  made->AddRef();
  return made;
}

DATACONNECTION* TELSTDREQMONITOR::CreateConnection(DATACONNECTION* model, int rememberModel,
                                                   int32_t userValue) {
  auto* from = dynamic_cast<APPCONNECTION*>(model);
  if (!from) return REQUESTMONITOR::CreateConnection(model, rememberModel, userValue);
  TELSTDCONNECTION* made = new TELSTDCONNECTION(*from, rememberModel, userValue);
  made->AddRef();
  return made;
}

REQUESTMONITOR* TELSTDREQMONITOR::CreateMonitor(int32_t loopDirection) {
  TELSTDREQMONITOR* made = new TELSTDREQMONITOR(control, loopDirection);
  made->owner = owner;
  made->AddRef();
  return made;
}

REQUESTMONITOR* TELREQMONITOR::CreateMonitor(int32_t loopDirection) {
  TELREQMONITOR* made = new TELREQMONITOR(control, loopDirection);
  made->owner = owner;
  made->AddRef();
  return made;
}

DATAREQUEST* TELREQMONITOR::CreateRequest(IOBUFFER* buffer, DATACONNECTION* connection) {
  if (!buffer) return nullptr;
  auto* client = dynamic_cast<TELCONNECTION*>(connection);
  if (buffer->Remaining() == 0 || !client) return TCPREQMONITOR::CreateRequest(buffer, connection);
  COMMLINK* link = connection->link;
  if (client->protocol == kProtocolUdp) {
    // A datagram at a datagram service's port, its sender in front.
    auto* request = new TELDATAREQUEST(CompactDatagram(link, buffer), link);
    request->AddRef();
    return request;
  }
  if (DropsRefusedInput(client, buffer)) return nullptr;
  if (client->relay || client->protocol == 17 || client->protocol == 999) {
    auto* request = new TELDATAREQUEST(buffer, link);
    request->AddRef();
    return request;
  }
  return CreateCommand(buffer, client);
}

DATAREQUEST* TELREQMONITOR::CreateCommand(IOBUFFER* buffer, TELCONNECTION* client) {
  COMMLINK* link = client->link;
  // One line at a time: what follows it waits until this command is done.
  const uint8_t* bytes = buffer->Cursor();
  const size_t length = buffer->Remaining();
  size_t end = FindLineEnd(bytes, length, uint8_t(client->terminator),
                           uint8_t(client->secondTerminator));
  if (end == 0) end = length;
  if (end < length) {
    client->HoldOver(BufferWith(link, reinterpret_cast<const char*>(bytes) + end, length - end));
    buffer->SetRemaining(end);
  }
  // The line as text: TELNET commands out, the terminator and what follows cut.
  std::string line(reinterpret_cast<const char*>(buffer->Cursor()), buffer->Remaining());
  if (IsTerminatorRest(reinterpret_cast<const uint8_t*>(line.data()), line.size())) {
    // What is left of a CR LF or CR NUL cut between two reads.
    buffer->Release();
    ResumeClient(client);
    return nullptr;
  }
  line.resize(FilterTelnetCommands(reinterpret_cast<uint8_t*>(line.data()), line.size(), &client->filter));
  line.resize(std::strlen(line.c_str()));
  CutLineEnd(line.data());
  line.resize(std::strlen(line.c_str()));

  if (!client->relay && IsHelpLine(line.c_str())) {
    buffer->Release();
    SendText(client, TelnetHelpText(client->hostSeparator).c_str(), 1, 0);
    ResumeClient(client);
    return nullptr;
  }
  char word[kTelWordSize];
  const char* rest = nullptr;
  TELREQUEST* request = nullptr;
  int parsed = 0;
  switch (ClassifyDialogueLine(line.c_str(), word, &rest)) {
    case TELLINE_OPEN:
      request = new TELOPENREQUEST(static_cast<IOBUFFER*>(nullptr), link);
      parsed = request->ParseArguments(rest);
      break;
    case TELLINE_HOST:
      request = new TELOPENREQUEST(static_cast<IOBUFFER*>(nullptr), link);
      parsed = request->ParseArguments(word);
      break;
    case TELLINE_USER: {
      TELCONNECTION* peer = client->HoldPeer();
      if (peer) {
        peer->Release();
        // Line mode kept with a server: the line goes on as it came.
        auto* passed = new TELDATAREQUEST(buffer, link);
        passed->AddRef();
        return passed;
      }
      auto* user = new TELUSERREQUEST(static_cast<IOBUFFER*>(nullptr), link);
      user->separator = client->hostSeparator;
      request = user;
      parsed = request->ParseArguments(rest);
      break;
    }
    default:
      break;
  }
  buffer->Release();
  if (request) {
    request->AddRef();
    if (parsed) {
      // Reading waits until the command is done.
      if (link) link->PauseReceive();
      return request;
    }
    request->Finish();
  }
  if (client->relay) {
    client->Disconnect(1, 0);
  } else {
    SendText(client, kTelInvalidText, 1, 1);
    ResumeClient(client);
  }
  return nullptr;
}

int TELREQMONITOR::ProcessRequest(DATAREQUEST* request) {
  auto* client = dynamic_cast<TELCONNECTION*>(request->connection);
  const uint32_t tag = request->ClassTag();
  const int marker = IsDisconnectRequest(request);
  if (client && client->protocol == kProtocolUdp && tag == MakeTag("TTRD"))
    return TakeClientDatagram(request, client, owner);
  if (client && (tag == MakeTag("TTRD") || marker)) {
    TELCONNECTION* peer = client->HoldPeer();
    COMMLINK* peerLink = peer ? peer->HoldLink() : nullptr;
    int relayed = 0;
    if (peer && peerLink && (!marker || peer->connected || peer->passDisconnect))
      relayed = RelayToPeer(request, client, peer, 0);
    if (peerLink) peerLink->Release();
    if (peer) peer->Release();
    if (relayed) return 1;
    if (marker && !peer) return TCPREQMONITOR::ProcessRequest(request);
    request->Finish();
    return 1;
  }
  if (marker) return TCPREQMONITOR::ProcessRequest(request);
  if (!owner || !owner->SubmitRequest(request)) {
    if (request->connection && request->connection->closeAfterReply)
      request->connection->Disconnect(1, 0);
    request->Finish();
  }
  return 1;
}

DATARESULT* TELREQMONITOR::CreateResult(IOBUFFER* buffer, DATACONNECTION* connection) {
  if (!buffer) return nullptr;
  auto* server = dynamic_cast<TELCONNECTION*>(connection);
  if (server && server->protocol == kProtocolUdp && buffer->Remaining() > 0) {
    DATARESULT* reply = new TELDATARESPONSE(nullptr, CompactDatagram(connection->link, buffer));
    reply->AddRef();
    return reply;
  }
  if (server) {
    if (DATAREQUEST* login = server->TakePendingLogin()) {
      // The server spoke first: from now on bytes pass through.
      if (!server->keepLineMode) server->relay = 1;
      if (TELCONNECTION* client = server->HoldPeer()) {
        if (!client->keepLineMode) client->relay = 1;
        client->Release();
      }
      if (server->DeliversResults()) {
        server->currentRequest = login;
      } else {
        login->Finish();
      }
      login->Release();
    }
  }
  DATARESULT* result = nullptr;
  if (buffer->Remaining() > 0) {
    result = new TELDATARESPONSE(nullptr, buffer);
  } else {
    buffer->Release();
    result = new TCPDISCRESPONSE();
  }
  result->AddRef();
  if (connection && connection->rearmSeconds > 0) {
    connection->SetIdle(0);
    connection->StartTimer(connection->rearmSeconds, 1);
  }
  return result;
}

int TELREQMONITOR::ProcessResult(DATARESULT* result) {
  auto* server = dynamic_cast<TELCONNECTION*>(result->connection);
  const int marker = IsDisconnectResult(result);
  if (auto* session = dynamic_cast<UDPCONNECTION*>(server)) {
    // A datagram relay's end closes only its own socket, never the service's port.
    if (!marker) RelayDatagramReply(result, session);
    else result->Finish();
    return 1;
  }
  if (server && !server->DeliversResults() &&
      (result->ClassTag() == MakeTag("TTSD") || marker)) {
    TELCONNECTION* client = server->HoldPeer();
    int relayed = client ? RelayToPeer(result, server, client, 1) : 0;
    if (client) client->Release();
    if (relayed) return 1;
    if (marker && !client) return TCPREQMONITOR::ProcessResult(result);
    result->Finish();
    return 1;
  }
  return TCPREQMONITOR::ProcessResult(result);
}

int TELREQMONITOR::SendRequest(DATAREQUEST* request, DATACONNECTION* connection) {
  if (!connection || !connection->link) return 1;
  if (IsDisconnectRequest(request)) return TCPREQMONITOR::SendRequest(request, connection);
  connection->SetIdle(0);
  auto* tcp = dynamic_cast<TCPREQUEST*>(request);
  auto* server = dynamic_cast<TCPCONNECTION*>(connection);
  if (server && server->DeliversResults() && tcp) {
    server->currentRequest = request;
    tcp->currentOf = server;
  }
  if (STATUSROW row{connection}) row->SetRequest(request);
  auto* tel = dynamic_cast<TELREQUEST*>(request);
  if (tel && !tel->buffer) {
    char command[kCommandBufferSize];
    TEXTSPAN span(command, int32_t(sizeof command));
    if (tel->FormatCommand(&span, 1) > 0) {
      if (COMMLINK* link = connection->HoldLink()) {
        link->Write(TEXTSPAN(command, span.length), 0);
        link->Release();
      }
    }
    request->sent = 1;
    if (request->DequeuedCount() >= request->QueuedCount()) request->Finish();
    return 1;
  }
  const int sent = TCPREQMONITOR::SendRequest(request, connection);
  ResumeAfterSend(connection);
  return sent;
}

int TELREQMONITOR::SendResult(DATARESULT* result, DATACONNECTION* connection) {
  if (!connection || !connection->link) return 1;
  auto* tel = dynamic_cast<TELRESPONSE*>(result);
  if (tel && !tel->buffer && !IsDisconnectResult(result)) {
    char text[kCommandBufferSize];
    TEXTSPAN span(text, int32_t(sizeof text));
    int32_t n = tel->FormatText(&span);
    if (n > 0) {
      if (COMMLINK* link = connection->HoldLink()) {
        link->Write(TEXTSPAN(text, n), 0);
        link->Release();
      }
    }
    if (result->IsDone()) result->Finish();
    return 1;
  }
  const int sent = TCPREQMONITOR::SendResult(result, connection);
  ResumeAfterSend(connection);
  return sent;
}

// ---- link hooks ----------------------------------------------------------------------

namespace {

// Adds what arrived since the buffer was last looked at to the received total.
void CountFramed(TELCONNECTION* connection, IOBUFFER* buffer) {
  const size_t used = buffer->Used();
  size_t fresh = used;
  if (connection->framedBuffer == buffer && connection->framedUsed <= used)
    fresh = used - connection->framedUsed;
  connection->framedBuffer = buffer;
  connection->framedUsed = used;
  connection->receivedBytes += uint32_t(fresh);
  if (STATUSROW row{connection}) row->UpdateCounters();
}

// The ask that takes a buffer of the group's largest size: a streaming relay
// then pays one read and one hand-off between threads per large buffer instead
// of per small one. 0, the first size, when the group has one size.
int32_t LargerBufferAsk(const BUFFERGROUP* group) {
  if (!group || !group->pools[1]) return 0;
  // Pool i + 1 serves the asks from the threshold of pool i on.
  int i = 0;
  while (i < 3 && group->pools[i + 2] && group->thresholds[i + 1] > 0) ++i;
  return group->thresholds[i];
}

// Relay: every buffer is a message; reading pauses while too much waits on the
// way to the peer (received here and not yet taken, queued to send there).
// Whatever drains those resumes reading: the peer's send chain running empty,
// or a relayed message sent.
int FrameWhole(COMMLINK* link, TELCONNECTION* connection, IOBUFFER* buffer) {
  // A read that filled its buffer means more is waiting: larger buffers while
  // the bytes stream, the pool's first size again once they trickle.
  link->nextBufferSize = buffer->Remaining() == 0 ? LargerBufferAsk(link->pool) : 0;
  TELCONNECTION* peer = connection->HoldPeer();
  COMMLINK* peerLink = peer ? peer->HoldLink() : nullptr;
  // A full buffer goes on to the peer before the next read: the peer's sends
  // start with it, instead of waiting until a whole window has been read.
  if (peerLink && buffer->Remaining() == 0) link->handOnNow = 1;
  // Without a peer only a side still waiting for it (its receiving suspended
  // until its server connection exists) holds what it reads.
  if (RelayBacklog(link, peer, peerLink) + 1 > kRelayWindow && (peer || connection->receiveSuspended)) {
    link->PauseReceive();
    // The peer's send may have come down to half the window between the count
    // and the pause, and found nothing paused to resume; or the peer went
    // meanwhile, and with it what would resume this side: looked at once more.
    TELCONNECTION* still = peer ? connection->HoldPeer() : nullptr;
    if (still) still->Release();
    if (!link->throttled && (BacklogLetsReadOn(RelayBacklog(link, peer, peerLink)) || (peer && !still)))
      link->ResumeReceive(0);
  }
  if (peerLink) peerLink->Release();
  if (peer) peer->Release();
  connection->framedBuffer = nullptr;
  return 1;
}

}  // namespace

int FrameServerReply(COMMLINK* link, TELCONNECTION* connection, IOBUFFER* buffer, TELREPLYSTATE* state) {
  CountFramed(connection, buffer);
  const size_t used = buffer->Used();
  const size_t end = ScanReplyEnd(buffer->Start(), used, state);
  if (end == 0) {
    // A reply longer than a buffer goes on in pieces; a closing link's last
    // bytes are a message of their own.
    if (link->closing || buffer->Remaining() == 0) {
      connection->framedBuffer = nullptr;
      return used > 0 ? 1 : 0;
    }
    return 0;
  }
  // The bytes after the reply begin the next one; they were counted here
  // already, so the buffer that carries them starts as looked at.
  IOBUFFER* carried = CarryOver(link, buffer, end);
  connection->framedBuffer = carried;
  connection->framedUsed = carried ? carried->Used() : 0;
  return 2;
}

int FrameLine(COMMLINK* link, IOBUFFER* buffer) {
  TELCONNECTION* connection = ConnectionOf(link);
  if (!connection) return 1;
  const size_t used = buffer->Used();
  if (connection->protocol == kProtocolUdp) {
    // Each datagram is a message of its own; its sender's header is not counted.
    if (used > size_t(kDatagramHeaderSize)) connection->receivedBytes += uint32_t(used - kDatagramHeaderSize);
    if (STATUSROW row{connection}) row->UpdateCounters();
    connection->framedBuffer = nullptr;
    return 1;
  }
  CountFramed(connection, buffer);

  if (!connection->relay || connection->HasPendingLogin()) {
    const size_t end = FindLineEnd(buffer->Start(), used, uint8_t(connection->terminator),
                                   uint8_t(connection->secondTerminator));
    if (end == 0) {
      // The last bytes of a closing link count only from a side opened actively;
      // an unterminated last line of a client is not a command.
      if (link->closing) return connection->activeOpen ? 1 : 0;
      // A line longer than a buffer goes as it is (and is refused as a command).
      if (buffer->Remaining() > 0) return 0;
    }
    // The buffer holds a line: it goes whole; the command reader takes the lines
    // one at a time. Reading waits until the command is done.
    if (!connection->keepLineMode) link->PauseReceive();
    connection->framedBuffer = nullptr;
    return 1;
  }
  return FrameWhole(link, connection, buffer);
}

int FrameReply(COMMLINK* link, IOBUFFER* buffer) {
  auto* connection = link ? dynamic_cast<TELSTDCONNECTION*>(link->owner) : nullptr;
  if (!connection || !buffer) return FrameLine(link, buffer);
  if (connection->rawData || connection->relay || !connection->terminator) {
    CountFramed(connection, buffer);
    return FrameWhole(link, connection, buffer);
  }
  const size_t used = buffer->Used();
  size_t end = 0;
  if (connection->endMarkerMode && connection->markerLength > 0) {
    CountFramed(connection, buffer);
    // The buffer holds the message read so far from its start.
    int32_t dots = 0;
    end = FindEndMarker(buffer->Start(), used, connection->marker, size_t(connection->markerLength), &dots);
    connection->stuffedDots = dots;
    if (end == 0) {
      const size_t room = used + buffer->Remaining();
      if (link->closing || (connection->countBytes && buffer->Remaining() <= room / 16)) {
        connection->framedBuffer = nullptr;
        return used > 0 ? 1 : 0;
      }
      return 0;
    }
    connection->messageDone = 1;
  } else {
    if (connection->inbound || !connection->replyCodes) return FrameLine(link, buffer);
    TELREPLYSTATE state;
    const int framed = FrameServerReply(link, connection, buffer, &state);
    connection->multiLine = state.multiLine;
    if (framed < 2) return framed;
    if (connection->holdAfterMessage) link->PauseReceive();
    return 1;
  }
  CarryOver(link, buffer, end);
  if (connection->holdAfterMessage && !connection->inbound) link->PauseReceive();
  connection->framedBuffer = nullptr;
  return 1;
}

void ResumePeerReceive(COMMLINK* link) {
  TELCONNECTION* connection = ConnectionOf(link);
  if (!connection) return;
  TELCONNECTION* peer = connection->HoldPeer();
  if (peer) {
    if (COMMLINK* peerLink = peer->HoldLink()) {
      // Only a relay's pause is ended here, once what waits on the peer's way
      // to this link is down to half the window; a rate limit ends by its own
      // timer.
      if (peerLink->receivePaused && !peerLink->throttled && peer->relay) {
        peerLink->ResumeReceiveLocked([&] {
          return peerLink->receivePaused && BacklogLetsReadOn(RelayBacklog(peerLink, connection, link));
        });
      }
      peerLink->Release();
    }
    peer->Release();
  }
  if (connection->rearmSeconds > 0) {
    connection->SetIdle(0);
    connection->StartTimer(connection->rearmSeconds, 1);
  }
  // A connection that closes once its output is out is looked at again now.
  if (connection->closeAfterReply && connection->monitor) connection->monitor->Wake();
}

int PrepareSend(COMMLINK* link, IOBUFFER* buffer) {
  TELCONNECTION* connection = ConnectionOf(link);
  // Only a datagram connection's link is looked at more closely.
  auto* socketLink = buffer && connection && connection->protocol == kProtocolUdp ? dynamic_cast<TCPSOCKLINK*>(link)
                                                                                    : nullptr;
  if (socketLink && socketLink->IsDatagram() && link->control && link->control->datagramHeaders) {
    // A datagram goes where its header says; one without a whole header, or
    // with no address or port in it, goes nowhere.
    uint32_t address = 0;
    uint16_t port = 0;
    if (!ReadDatagramHeader(buffer->Cursor(), buffer->Remaining(), &address, &port) || !address || !port)
      return 1;
    buffer->Skip(kDatagramHeaderSize);
    socketLink->datagramTargetAddress = address;
    socketLink->datagramTargetPort = port;
  }
  if (connection && buffer) {
    connection->sentBytes += uint32_t(buffer->Remaining());
    if (STATUSROW row{connection}) row->UpdateCounters();
  }
  return 0;
}

void InstallRelayHooks(LINKCONTROL* control) {
  if (!control) return;
  if (!control->receiveHook) control->receiveHook = &FrameLine;
  if (!control->sendEmptyHook) control->sendEmptyHook = &ResumePeerReceive;
  if (!control->sendFilter) {
    control->sendFilter = &PrepareSend;
    // It counts what goes out; it drops only datagrams, which never go
    // gathered.
    control->sendFilterKeepsAll = 1;
  }
  control->datagramHeaders = 1;
}
