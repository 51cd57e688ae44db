#include "gateways/ftpside.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>

#include "gateways/ftpappl.h"
#include "gateways/ftpparse.h"
#include "platform/dataobj.h"
#include "platform/iobuffer.h"
#include "platform/strutil.h"
#include "platform/trace.h"
#include "server/appinst.h"
#include "server/appstat.h"
#include "server/appsvc.h"
#include "server/appuser.h"
#include "server/svrsys.h"

namespace {

// Guards the ties between connections and requests and each request's
// process while an event restarts it.
std::mutex& TieLock() {
  static std::mutex lock;
  return lock;
}

// Result codes of a server connection that ended (as the gateway's relay
// gives them): dropped after it stood, or never made.
constexpr int32_t kControlDropped = 9993;
constexpr int32_t kControlNeverMade = 9999;
// The most bytes of a retrieval one buffer of the object's chain takes.
constexpr size_t kObjectPiece = 16384;

FTPFILEREQUEST* HoldRequestOf(FTPCONNECTION* connection) {
  std::lock_guard<std::mutex> lock(TieLock());
  FTPFILEREQUEST* request = connection ? connection->fileRequest : nullptr;
  if (request) request->AddRef();
  return request;
}

// The event for the request, which is then restarted to take it.
void PostAndRestart(FTPFILEREQUEST* request, const FTPSTEPINPUT& input, const std::string& reply) {
  auto* side = dynamic_cast<FTPLINKSIDE*>(request->serverSide);
  if (!side) return;
  side->Post(input, reply);
  std::lock_guard<std::mutex> lock(TieLock());
  if (auto* process = dynamic_cast<APPREQUEST*>(request->process)) process->Restart(0, nullptr);
}

// The proxy's process waiting on the request, restarted (the caller holds the
// tie lock: the proxy may let go of the request meanwhile).
void RestartOrigin(FTPFILEREQUEST* request) {
  DATAREQUEST* partner = request->peerBackLink;
  auto* origin = partner ? dynamic_cast<APPREQUEST*>(partner->process) : nullptr;
  if (origin) origin->Restart(0, nullptr);
}

// The header reply goes to the proxy before the end of a file: a retrieval of
// a file (not a listing, nor the log-in replies) whose transfer goes on.
void OfferHead(FTPFILEREQUEST* request, const std::string& text) {
  if (!request->headersSent || request->state != 11 || request->upload || request->LoginOnly() ||
      request->isDirectory || text.empty() || text[0] != '2' || !request->dataNotice)
    return;
  std::lock_guard<std::mutex> lock(TieLock());
  if (request->headOffered) return;
  request->headText = text;
  request->headOffered = 1;
  RestartOrigin(request);
}

// The proxy's data callback for bytes that went into the object, once it
// may stream the answer.
void TellOrigin(FTPFILEREQUEST* request, size_t added) {
  APPREQUEST* origin = nullptr;
  {
    std::lock_guard<std::mutex> lock(TieLock());
    DATAREQUEST* partner = request->headOffered ? request->peerBackLink : nullptr;
    origin = partner ? dynamic_cast<APPREQUEST*>(partner->process) : nullptr;
    if (origin) origin->AddRef();
  }
  if (!origin) return;
  request->dataNotice(origin, int32_t(added), request->body);
  origin->Release();
}

// The browser a retrieval's bytes go to, when it has too much waiting to be
// sent (its key, only compared), else null.
const void* ConsumerBehind(FTPFILEREQUEST* request) {
  if (!request->consumerBehind) return nullptr;
  APPREQUEST* origin = nullptr;
  {
    std::lock_guard<std::mutex> lock(TieLock());
    DATAREQUEST* partner = request->headOffered ? request->peerBackLink : nullptr;
    origin = partner ? dynamic_cast<APPREQUEST*>(partner->process) : nullptr;
    if (origin) origin->AddRef();
  }
  if (!origin) return nullptr;
  const void* consumer = request->consumerBehind(origin, request->body);
  origin->Release();
  return consumer;
}

// The data connections not read while their browser catches up, each with
// the key of its browser and a reference. The count lets a browser's drain
// pass at once while none is held.
struct HELDDATA {
  FTPCONNECTION* data;
  const void* consumer;
};
std::mutex& HeldLock() {
  static std::mutex lock;
  return lock;
}
std::vector<HELDDATA>& Held() {
  static std::vector<HELDDATA> held;
  return held;
}
std::atomic<int32_t> g_heldCount{0};

// Takes the connection out of the held ones: 1 when it was there (its
// reference is then the caller's).
int Unhold(FTPCONNECTION* data) {
  std::lock_guard<std::mutex> lock(HeldLock());
  std::vector<HELDDATA>& held = Held();
  for (auto each = held.begin(); each != held.end(); ++each) {
    if (each->data != data) continue;
    held.erase(each);
    g_heldCount.fetch_sub(1);
    return 1;
  }
  return 0;
}

void ReadOn(FTPCONNECTION* data) {
  if (COMMLINK* link = data->HoldLink()) {
    link->ResumeReceiveLocked();
    link->Release();
  }
}

// The data connection is not read while its browser has too much waiting:
// the server is held back instead of the file piling up in the object. The
// browser's drain reads it on (ResumeHeldFtpData).
void HoldForConsumer(FTPCONNECTION* data, FTPFILEREQUEST* request) {
  const void* consumer = ConsumerBehind(request);
  if (!consumer) return;
  // Paused before it is listed: a drain that finds it listed always comes
  // after the pause, and so does the read on it gives.
  if (COMMLINK* link = data->HoldLink()) {
    link->PauseReceive();
    link->Release();
  }
  {
    std::lock_guard<std::mutex> lock(HeldLock());
    std::vector<HELDDATA>& held = Held();
    auto found = std::find_if(held.begin(), held.end(), [&](const HELDDATA& h) { return h.data == data; });
    if (found != held.end()) {
      found->consumer = consumer;
    } else {
      data->AddRef();
      held.push_back({data, consumer});
      g_heldCount.fetch_add(1);
    }
  }
  // The browser may have caught up before it was listed: its drain found
  // nothing held. (Read on also when a drain meanwhile took it off the list.)
  if (!ConsumerBehind(request)) {
    if (Unhold(data)) data->Release();
    ReadOn(data);
  }
}

std::string UnreadText(IOBUFFER* buffer) {
  if (!buffer) return std::string();
  std::string text(reinterpret_cast<const char*>(buffer->Cursor()), buffer->Remaining());
  // A framed reply may end in the terminator the framer turned to NUL.
  while (!text.empty() && text.back() == 0) text.pop_back();
  return text;
}

COMMLINK* LinkOf(FTPCONNECTION* connection) { return connection ? connection->HoldLink() : nullptr; }

// Appends bytes to the object's DATA: as buffers of its chain, a piece at a
// time, else (an object that keeps DATA as one block) joined to what it holds.
// A split's tail puts them at the end of the object's second piece instead
// (with its process, so that they never join DATA); what does not fit there
// is left out. The bytes that went in.
size_t AppendToObject(DATAOBJECT* object, COMMLINK* link, const char* bytes, size_t length,
                      APPREQUEST* secondPiece) {
  size_t at = 0;
  size_t most = kObjectPiece;
  // Bounded: every turn moves one piece, halves the piece or ends.
  while (at < length && most > 0) {
    const size_t piece = std::min(length - at, most);
    IOBUFFER* buffer = BufferWith(link, bytes + at, piece);
    const int32_t offset = secondPiece ? int32_t(object->altStart + int64_t(object->AltDataLength())) : -1;
    const int appended = buffer && object->AppendBuffer(buffer, offset, secondPiece);
    if (buffer) buffer->Release();
    if (appended)
      at += piece;
    else if (!buffer)
      most /= 2;  // no buffer that large: smaller pieces
    else
      break;  // DATA is one block
  }
  if (at < length && !secondPiece) {
    object->SetData(object->Data() + std::string(bytes + at, length - at));
    at = length;
  }
  return at;
}

}  // namespace

void ResumeHeldFtpData(const void* consumer) {
  if (g_heldCount.load() == 0) return;
  std::vector<FTPCONNECTION*> resumed;
  {
    std::lock_guard<std::mutex> lock(HeldLock());
    std::vector<HELDDATA>& held = Held();
    for (size_t i = 0; i < held.size();) {
      if (consumer && held[i].consumer != consumer) {
        ++i;
        continue;
      }
      resumed.push_back(held[i].data);
      held.erase(held.begin() + std::ptrdiff_t(i));
      g_heldCount.fetch_sub(1);
    }
  }
  for (FTPCONNECTION* data : resumed) {
    ReadOn(data);
    data->Release();
  }
}

// The user the transfer is charged to: the user of the client connection the
// request came from, else the user of the request's own connection.
static APPUSER* AccountingUser(FTPFILEREQUEST* request) {
  APPREQUEST* origin = request ? dynamic_cast<APPREQUEST*>(request->process) : nullptr;
  if (!origin) return nullptr;
  if (origin->inbound && origin->inbound->user) return origin->inbound->user;
  auto* own = origin->message ? dynamic_cast<APPCONNECTION*>(origin->message->connection) : nullptr;
  return own ? own->user : nullptr;
}

// A server connection of the request counts its bytes for the accounting user.
static void ChargeTo(FTPCONNECTION* connection, FTPFILEREQUEST* request) {
  APPUSER* user = connection ? AccountingUser(request) : nullptr;
  if (!user || connection->user == user) return;
  MoveLinkCounts(connection);  // what went before was someone else's
  user->AddRef();
  if (APPUSER* old = connection->user) old->Release();
  connection->user = user;
}

void TieFtpConnection(FTPCONNECTION* connection, FTPFILEREQUEST* request) {
  if (!connection) return;
  FTPFILEREQUEST* old = nullptr;
  {
    std::lock_guard<std::mutex> lock(TieLock());
    old = connection->fileRequest;
    if (request) request->AddRef();
    connection->fileRequest = request;
  }
  if (old) old->Release();
}

FTPLINKSIDE::FTPLINKSIDE(FTPAPPINSTANCE* instance) : m_instance(instance) {}

FTPLINKSIDE::~FTPLINKSIDE() {
  DropData();
  if (m_control) {
    TieFtpConnection(m_control, nullptr);
    m_control->Disconnect(1, 0);
    m_control->Release();
    m_control = nullptr;
  }
}

int32_t FTPLINKSIDE::TakePooled(FTPFILEREQUEST* request) {
  FTPDEFINITION* definition = m_instance ? m_instance->FtpDefinition() : nullptr;
  if (!definition) return FTPPOOLED_NONE;
  FTPCONNECTION* found = nullptr;
  const int32_t line = request->line ? request->line->lineNumber : request->lineNumber;
  const int32_t kind = TakePooledConnection(&definition->pool, request, Context(request),
                                            FtpOutboundPortNumber > 0 ? FtpOutboundPortNumber : 21, line,
                                            &found);
  if (!found) return FTPPOOLED_NONE;
  m_control = found;  // the pool's reference, handed over
  TieFtpConnection(m_control, request);
  ChargeTo(m_control, request);
  // Its replies come to this request from now on.
  m_control->receiveSuspended = 0;
  ResumeClient(m_control);
  return kind;
}

FTPSTEPCONTEXT FTPLINKSIDE::Context(FTPFILEREQUEST* request) {
  FTPDEFINITION* definition = m_instance ? m_instance->FtpDefinition() : nullptr;
  FTPSTEPCONTEXT context =
      FtpStepContext(definition ? definition->Settings() : nullptr,
                     definition ? &definition->FtpSettings() : nullptr, request ? request->body : nullptr);
  // The host's mail form needs the control link; until there is one the
  // fallback stands in and the name is asked again next time.
  if (m_hostMail.empty()) {
    char name[128] = {};
    if (COMMLINK* link = LinkOf(m_control)) {
      link->GetLocalHostName(name, int32_t(sizeof name), 1);
      link->Release();
    }
    if (name[0]) m_hostMail = name;
  }
  context.hostMail = m_hostMail.empty() ? "wendrake@" : m_hostMail.c_str();
  // The mail addresses: the accounting user's servers record, then the default.
  APPUSER* user = AccountingUser(request);
  m_userMail = user && user->servers ? user->servers->mailAddress : "";
  if (!m_userMail.empty()) context.userMail = m_userMail.c_str();
  m_defaultMail = ServerSystem ? ServerSystem->options.servers.mailAddress : "";
  if (!m_defaultMail.empty()) context.defaultMail = m_defaultMail.c_str();
  m_peer = m_control ? PeerAddressOf(m_control) : std::string();
  if (!m_peer.empty()) context.peerAddress = m_peer.c_str();
  return context;
}

void FTPLINKSIDE::Post(const FTPSTEPINPUT& input, const std::string& reply) {
  std::lock_guard<std::mutex> lock(m_lock);
  m_events.push_back({input, reply});
}

int FTPLINKSIDE::AddData(DATAOBJECT* object, COMMLINK* link, const char* bytes, size_t length,
                         int secondPiece, APPREQUEST* filler, TAKEN* taken) {
  std::lock_guard<std::mutex> lock(m_lock);
  // A range ends where it was asked to: bytes past it are not kept.
  size_t keep = length;
  if (m_limit >= 0) {
    const int64_t room = m_limit > m_kept ? m_limit - m_kept : 0;
    if (room < int64_t(keep)) keep = size_t(room);
  }
  taken->used = length;
  // A split head stops at the split point: the bytes past it wait while the
  // proxy is told the point was reached (it may stop the split, and they go
  // in then); once it was told, they are the tail's and left out.
  if (m_split >= 0 && m_split - m_kept < int64_t(keep)) {
    const int64_t room = m_split > m_kept ? m_split - m_kept : 0;
    if (room > 0 || !m_splitTold) {
      taken->atSplit = 1;
      taken->used = size_t(room);
      m_splitTold = 1;
    }
    keep = size_t(room);
  }
  // Once the proxy has its answer the object is the proxy's: late bytes of a
  // data link being closed are dropped.
  if (keep > 0 && object && !m_given && (filler || !secondPiece))
    taken->added = AppendToObject(object, link, bytes, keep, secondPiece ? filler : nullptr);
  m_kept += int64_t(keep);
  return m_limit < 0 || m_kept < m_limit;
}

void FTPLINKSIDE::SplitChanged(FTPFILEREQUEST* request) {
  DATAOBJECT* object = request ? request->body : nullptr;
  std::lock_guard<std::mutex> lock(m_lock);
  m_splitTold = 0;
  m_split = -1;
  if (request && request->splitMarked && object && object->altStart > 0)
    m_split = int64_t(object->altStart) - std::max<int64_t>(request->start, 0);
}

void FTPLINKSIDE::TakeData(FTPCONNECTION* data, FTPFILEREQUEST* request, const char* bytes, size_t length) {
  COMMLINK* link = LinkOf(data);
  // A tail's bytes go into the second piece with its process (never DATA).
  auto* filler = dynamic_cast<APPREQUEST*>(request->process);
  int more = 1;
  size_t done = 0;
  // Bounded: the bytes up to a split point, then the rest (in, or left out).
  for (int turn = 0; turn < 3 && done < length && more; ++turn) {
    TAKEN taken;
    more = AddData(request->body, link, bytes + done, length - done, request->secondPiece, filler, &taken);
    done += taken.used;
    ShowSplit(data);
    if ((taken.added > 0 || taken.atSplit) && request->dataNotice) TellOrigin(request, taken.added);
    if (!taken.atSplit) break;
  }
  if (more) HoldForConsumer(data, request);
  if (link) link->Release();
  // The control connection is quiet while the data flows: the data's arrival
  // starts its idle time-out again, as a reply would, so that a long transfer
  // is not cut by the end of its control connection.
  if (FTPCONNECTION* control = data->HoldPaired()) {
    if (control->rearmSeconds > 0) control->StartTimer(control->rearmSeconds, 1);
    control->Release();
  }
  if (!more) {
    // The range is full: the rest is not read. The server sees the data
    // link end; its final reply is taken before the control connection
    // serves again.
    data->limitReached = 1;
    data->endTimerArmed = 1;
    // The request learns that its data is all in before the server's reply
    // to the close can reach it.
    FTPSTEPINPUT input;
    input.event = FTPEVENT_DATA_ENDED;
    input.allExpected = 1;
    Post(input, std::string());
    data->CloseInOrder();
    return;
  }
  ArmEndTimer(data);
}

void FTPLINKSIDE::ShowSplit(FTPCONNECTION* data) {
  int64_t split;
  {
    std::lock_guard<std::mutex> lock(m_lock);
    split = m_split;
  }
  // The split point is the data connection's expected size while the object
  // is split; the size it had comes back when the split stops.
  const int32_t shown = data->expectedSize;
  if (split >= 0 && !m_splitShown) {
    m_sizeBeforeSplit = data->expectedSize;
    m_splitShown = 1;
  } else if (split < 0 && m_splitShown) {
    data->expectedSize = m_sizeBeforeSplit;
    m_splitShown = 0;
  }
  if (split >= 0) data->expectedSize = int32_t(split);
  if (data->expectedSize == shown) return;
  if (STATUSROW row{data}) row->Refresh(0);
}

void FTPLINKSIDE::ArmEndTimer(FTPCONNECTION* data) {
  if (m_splitShown) return;  // the split point is not the end of the file
  if (data->endTimerArmed || data->expectedSize <= 0 || data->dataBytes < data->expectedSize) return;
  FTPDEFINITION* definition = m_instance ? m_instance->FtpDefinition() : nullptr;
  const TCPAPPCFG* config = definition ? definition->Settings() : nullptr;
  if (!definition || !definition->FtpSettings().useEstimatedSize || !config ||
      config->idleConnectionTimeout <= 0)
    return;
  COMMLINK* link = LinkOf(data);
  const int closing = !link || link->closing;
  if (link) link->Release();
  if (closing) return;
  // Every expected byte is in: a server that keeps the data link open is
  // given the idle time-out, then the link is closed.
  data->endTimerArmed = 1;
  data->StartTimer(config->idleConnectionTimeout, 0);
}

void FTPLINKSIDE::Abort(FTPFILEREQUEST* request, int32_t reason) {
  FTPSTEPINPUT input;
  input.event = FTPEVENT_ABORT;
  input.code = reason;
  PostAndRestart(request, input, std::string());
}

void FTPLINKSIDE::PostNow(int32_t event, int32_t code, int32_t connected) {
  FTPSTEPINPUT input;
  input.event = event;
  input.code = code;
  input.dataConnected = connected;
  Post(input, std::string());
}

int FTPLINKSIDE::NextEvent(FTPFILEREQUEST* request, FTPSTEPINPUT* input) {
  (void)request;
  std::lock_guard<std::mutex> lock(m_lock);
  if (m_events.empty()) return 0;
  m_current = std::move(m_events.front().reply);
  *input = m_events.front().input;
  m_events.pop_front();
  input->reply = input->event == FTPEVENT_REPLY ? m_current.c_str() : nullptr;
  return 1;
}

void FTPLINKSIDE::Carry(FTPFILEREQUEST* request, const std::vector<FTPSTEPACTION>& actions) {
  for (const FTPSTEPACTION& action : actions) {
    switch (action.kind) {
      case FTPSTEPACTION::CONNECT:
        Connect(request);
        break;
      case FTPSTEPACTION::SEND:
        SendOnControl(action.text);
        break;
      case FTPSTEPACTION::DATA_PORT:
        OpenDataPort(request);
        break;
      case FTPSTEPACTION::DROP_DATA:
        DropData();
        break;
      case FTPSTEPACTION::TRANSFER:
        if (!m_data) {
          PostNow(FTPEVENT_DATA_FAILED, 0, 0);
          break;
        }
        m_data->expectedSize = action.value > 0 ? int32_t(action.value) : 0;
        {
          std::lock_guard<std::mutex> lock(m_lock);
          m_limit = action.value > 0 ? action.value : -1;
          m_kept = 0;
        }
        m_data->startPosition = int32_t(request->start > 0 ? request->start : 0);
        SendOnControl(action.text);
        break;
      case FTPSTEPACTION::UPLOAD:
        Upload(request);
        break;
      case FTPSTEPACTION::OBJECT_TEXT:
        if (DATAOBJECT* object = request->body) object->SetData(object->Data() + action.text);
        break;
      case FTPSTEPACTION::REPLY:
        m_proxyText = action.text;
        OfferHead(request, action.text);
        // Once the transfer's size is known the data connection knows when
        // all of it came.
        if (m_data && request->headersSent && request->contentLength > 0 &&
            (request->length <= 0 || request->contentLength < request->length)) {
          m_data->expectedSize = int32_t(request->contentLength);
          m_data->totalSize = int32_t(request->contentLength);
          // The bytes may all be in already (the framer hands each read on
          // while the size is unknown).
          ArmEndTimer(m_data);
        }
        break;
      case FTPSTEPACTION::FINISHED:
        Finished(request, action.value);
        break;
    }
  }
}

void FTPLINKSIDE::Connect(FTPFILEREQUEST* request) {
  if (m_control) {
    // A parked connection that would not take ABOR: a fresh one replaces it.
    TieFtpConnection(m_control, nullptr);
    m_control->Disconnect(1, 0);
    m_control->Release();
    m_control = nullptr;
  }
  auto* made = m_instance ? dynamic_cast<FTPCONNECTION*>(m_instance->NewConnection(1)) : nullptr;
  if (!made) {
    PostNow(FTPEVENT_CONTROL_FAILED, kControlNeverMade, 0);
    return;
  }
  m_control = made;
  ChargeTo(made, request);
  const int32_t port = request->portNumber > 0               ? request->portNumber
                       : FtpOutboundPortNumber > 0 ? FtpOutboundPortNumber
                                                   : 21;
  std::snprintf(made->port, sizeof made->port, "%d", int(port));
  CopyText(made->host, request->host.c_str(), sizeof made->host);
  made->serverPort = port;
  made->RememberLogin(request->userName.c_str(), request->LoginPassword(Context(request)));
  TieFtpConnection(made, request);
  TELOPENREQUEST* open = request->loginRequest ? request->loginRequest->openRequest : nullptr;
  const char* address = open && open->address[0] ? open->address : request->host.c_str();
  // The line: the proxy's request's, else the one asked for or the service's
  // restriction, else one chosen for the server; a dial may be started for a
  // later try, but this request does not wait for it.
  LINECHOICE choice;
  choice.request = dynamic_cast<APPREQUEST*>(request->process);
  choice.line = request->line;
  choice.noLine = request->noLine;
  choice.mayDial = request->mayDial;
  if (!choice.request ||
      !m_instance->ChooseLine(&choice, request->host.c_str(), 0, 0, request->mayDial, request->lineNumber)) {
    TieFtpConnection(made, nullptr);
    PostNow(FTPEVENT_CONTROL_FAILED, kTelNoLine, 0);
    return;
  }
  request->line = choice.line;
  if (choice.line && !request->lineNumber) request->lineNumber = choice.line->lineNumber;
  if (!m_instance->ConnectToServer(made, choice.line, address)) {
    TieFtpConnection(made, nullptr);
    PostNow(FTPEVENT_CONTROL_FAILED, kControlNeverMade, 0);
  }
}

void FTPLINKSIDE::SendOnControl(const std::string& text) {
  COMMLINK* link = LinkOf(m_control);
  if (!link) {
    PostNow(FTPEVENT_CONTROL_FAILED, kControlDropped, 1);
    return;
  }
  // What the status row shows: a password never.
  const std::string shown = text.compare(0, 5, "PASS ") == 0 ? "PASS ****" : text.substr(0, text.find('\r'));
  if (STATUSROW row{m_control}) {
    row->SetLabel(shown.c_str());
    row->Refresh(1);
  }
  COMMLINK* locked = link->Lock();
  link->Write(TEXTSPAN(const_cast<char*>(text.data()), int32_t(text.size())), 0);
  link->Unlock(locked);
  link->Release();
}

void FTPLINKSIDE::OpenDataPort(FTPFILEREQUEST* request) {
  DropData();
  FTPPORTREQUEST* port = m_control ? MakeServerDataPort(m_instance, m_control) : nullptr;
  auto* data = port ? dynamic_cast<FTPCONNECTION*>(port->dataConnection) : nullptr;
  if (!data) {
    if (port) port->Finish();
    PostNow(FTPEVENT_DATA_FAILED, 0, 0);
    return;
  }
  m_port = port;
  m_data = data;
  m_data->AddRef();
  TieFtpConnection(m_data, request);
  ChargeTo(m_data, request);
  char command[128] = {};
  TEXTSPAN span(command, int32_t(sizeof command));
  if (port->FormatCommand(&span, 1) <= 0) {
    PostNow(FTPEVENT_DATA_FAILED, 0, 0);
    return;
  }
  SendOnControl(std::string(command, size_t(span.length)));
}

void FTPLINKSIDE::DropData() {
  if (m_data) {
    if (Unhold(m_data)) m_data->Release();
    TieFtpConnection(m_data, nullptr);
    if (m_control) {
      DropDataConnection(m_control);
    } else {
      m_data->Disconnect(1, 0);
    }
    m_data->Release();
    m_data = nullptr;
  }
  if (m_port) {
    m_port->dataConnection = nullptr;
    m_port->Finish();
    m_port = nullptr;
  }
}

void FTPLINKSIDE::Upload(FTPFILEREQUEST* request) {
  DATAOBJECT* object = request->body;
  if (!m_data || !object) return;
  // One command carries the object: the data connection's monitor writes the
  // object's own buffers, shared rather than copied, when it sends it; the
  // data connection closes once they are sent, which ends the server's file.
  auto* send = new FTPCMDREQUEST(static_cast<IOBUFFER*>(nullptr), nullptr);
  send->AddRef();
  object->AddRef();
  send->body = object;
  const int queued = m_data->QueueRequest(send);
  send->Finish();
  if (!queued) {
    PostNow(FTPEVENT_DATA_FAILED, 0, 1);
    return;
  }
  QueueCloseMarker(m_data, 0);
}

void FTPLINKSIDE::Finished(FTPFILEREQUEST* request, int64_t how) {
  DropData();
  // The transfer's final reply may have come already, behind the event that
  // ended the conversation: then it is not owed any more and settles the
  // connection as the pool would (positive: clean; "426": ready once told
  // ABOR; any other refusal: not kept).
  char code[4] = {};
  if (how == 2 && request->headersSent) {
    std::lock_guard<std::mutex> lock(m_lock);
    for (const EVENT& event : m_events) {
      if (event.input.event != FTPEVENT_REPLY) continue;
      std::memcpy(code, event.reply.c_str(), std::min<size_t>(3, event.reply.size()));
      break;
    }
  }
  const int settled = code[0] == '2' || std::strcmp(code, "426") == 0;
  if (m_control) {
    FTPCONNECTION* control = m_control;
    m_control = nullptr;
    FTPDEFINITION* definition = m_instance ? m_instance->FtpDefinition() : nullptr;
    const int park = how && definition && definition->FtpSettings().KeepsConnections() && (!code[0] || settled);
    const int owed = how == 2 && !settled;
    if (park) {
      control->clean = how == 1 || code[0] == '2';
      // The reply still owed is taken as the parked connection's from now on,
      // also when it comes before the connection is in the pool (it would be
      // lost with the request's events otherwise).
      if (owed) control->resumePending = 1;
    }
    TieFtpConnection(control, nullptr);
    if (park) {
      definition->Park(control, owed && control->resumePending);
    } else {
      control->Disconnect(1, 0);
    }
    control->Release();
  }
  // Events still queued belong to the connections just let go.
  {
    std::lock_guard<std::mutex> lock(m_lock);
    m_events.clear();
  }
  GiveProxy(request);
}

void FTPLINKSIDE::GiveProxy(FTPFILEREQUEST* request) {
  {
    std::lock_guard<std::mutex> lock(m_lock);
    if (m_given) return;
    m_given = 1;
  }
  std::string text = m_proxyText.empty() ? request->ReplyText() : m_proxyText;
  if (text.empty()) text = FtpText(FTPTEXT_CONNECT_FAILED);
  // A retrieval that ended well filled its object (every expected byte came
  // though the server had not said so yet).
  // A split object is completed by the proxy when its two pieces are joined.
  const int good = text[0] == '2' && (request->completed || request->allArrived) && !request->upload &&
                   !request->splitMarked && !request->secondPiece;
  if (good && request->body && !request->LoginOnly()) request->body->SetComplete(1, 0);
  if (request->LoginOnly() && request->body) request->body->SetComplete(1, 0);
  // The proxy finds the answer as the request's result (made paired with it).
  // The proxy may let go of the request meanwhile (ForgetFtpOrigin), and
  // looks at the result under the tie lock while the file arrives.
  std::lock_guard<std::mutex> lock(TieLock());
  DATARESULT* earlier = request->result;
  request->result = nullptr;
  if (earlier) earlier->Finish();
  MakeStatusResponse(request, text.c_str());
  RestartOrigin(request);
}

void ForgetFtpOrigin(FTPFILEREQUEST* request) {
  if (!request) return;
  std::lock_guard<std::mutex> lock(TieLock());
  request->peerBackLink = nullptr;
}

int32_t FtpAnswerState(FTPFILEREQUEST* request, std::string* head) {
  if (!request) return FTPANSWER_NONE;
  std::lock_guard<std::mutex> lock(TieLock());
  if (request->result) return FTPANSWER_DONE;
  if (!request->headOffered) return FTPANSWER_NONE;
  if (head) *head = request->headText;
  return FTPANSWER_HEAD;
}

void FTPLINKSIDE::Detach(FTPFILEREQUEST* request) {
  (void)request;
  Finished(request, 0);
}

// ---- the monitor's and the connection events' entries ----------------------------

int DeliverFtpClientResult(DATARESULT* result, FTPCONNECTION* connection) {
  FTPFILEREQUEST* request = HoldRequestOf(connection);
  if (!request) return 0;
  auto* held = dynamic_cast<TCPMSGBASE*>(result);
  const int marker = IsDisconnectResult(result);
  FTPSTEPINPUT input;
  std::string reply;
  int post = 1;
  if (connection->IsData()) {
    if (marker) {
      input.event = FTPEVENT_DATA_ENDED;
      input.allExpected = connection->endTimerArmed;
    } else {
      post = 0;
      auto* side = dynamic_cast<FTPLINKSIDE*>(request->serverSide);
      if (held && held->buffer && side && request->body && !request->upload)
        side->TakeData(connection, request, reinterpret_cast<const char*>(held->buffer->Cursor()),
                       held->buffer->Remaining());
    }
  } else if (marker) {
    post = 0;  // the connection's close event tells
  } else {
    input.event = FTPEVENT_REPLY;
    reply = held ? UnreadText(held->buffer) : std::string();
    // The next reply is read while this one waits for the request.
    connection->receiveSuspended = 0;
    ResumeClient(connection);
  }
  if (post) PostAndRestart(request, input, reply);
  result->Finish();
  request->Release();
  return 1;
}

int FtpClientConnectionEvent(FTPCONNECTION* connection, int event) {
  if (event == CONN_CONNECTED && connection->IsData()) {
    // The server has connected to the data port: its bytes are read now.
    FTPFILEREQUEST* request = HoldRequestOf(connection);
    if (!request) return 0;
    connection->receiveSuspended = 0;
    ResumeClient(connection);
    request->Release();
    return 1;
  }
  if (event == CONN_CONNECTED) {
    // Where the name led matters: never into the gateway itself for a PC
    // that could not reach it there.
    FTPFILEREQUEST* request = HoldRequestOf(connection);
    if (!request) return 0;
    if (IsRefusedServerConnection(connection, request->clientIsGateway)) {
      connection->openError = kRefusedTargetError;
      connection->Disconnect(1, 0);
      request->Release();
      return 1;
    }
    request->Release();
    return 0;
  }
  if (event != CONN_OPEN_FAILED && event != CONN_CLOSED && event != CONN_FORCED) return 0;
  FTPFILEREQUEST* request = HoldRequestOf(connection);
  if (!request) return 0;
  TieFtpConnection(connection, nullptr);
  COMMLINK* link = connection->HoldLink();
  const int32_t linkError = link ? link->errorCode : 0;
  const int failed = connection->openError || (link && link->EndedBadly());
  if (link) link->Release();
  FTPSTEPINPUT input;
  if (connection->IsData()) {
    // A data connection that stood and closed in order ended its data.
    // One this side closed once its range was full or every expected byte
    // came ended its data too, whatever the server's side did then.
    if (connection->wasConnected && (!failed || connection->endTimerArmed)) {
      input.event = FTPEVENT_DATA_ENDED;
      input.allExpected = connection->endTimerArmed;
    } else {
      input.event = FTPEVENT_DATA_FAILED;
      input.dataConnected = connection->wasConnected;
    }
  } else {
    input.event = FTPEVENT_CONTROL_FAILED;
    int32_t code = connection->openError ? connection->openError : linkError;
    if (code != 9990 && code != 9989 && code != kRefusedTargetError)
      code = connection->wasConnected ? kControlDropped : kControlNeverMade;
    input.code = code;
  }
  PostAndRestart(request, input, std::string());
  request->Release();
  return 1;
}

namespace {

// Ends the conversation on the calling thread (the instance's run lock held):
// the server connection counts as dropped, so the proxy is told so, nothing is
// parked and the connections let go of the request.
void EndConversation(FTPFILEREQUEST* request) {
  auto* side = dynamic_cast<FTPLINKSIDE*>(request->serverSide);
  if (!side) return;
  FTPSTEPINPUT input;
  input.event = FTPEVENT_CONTROL_FAILED;
  input.code = kControlDropped;
  side->Carry(request, request->Step(input, side->Context(request)));
  side->Detach(request);
}

// Keeps the instance's list of conversations under way (run lock held): a
// request that goes on is in it once, with a reference; one that ended is not.
void TrackConversation(FTPAPPINSTANCE* instance, FTPFILEREQUEST* request, int going) {
  auto& live = instance->clientRequests;
  const auto at = std::find(live.begin(), live.end(), request);
  if (going && at == live.end()) {
    request->AddRef();
    live.push_back(request);
  } else if (!going && at != live.end()) {
    live.erase(at);
    request->Release();
  }
}

}  // namespace

void EndFtpClientConversations(FTPAPPINSTANCE* instance) {
  if (!instance) return;
  std::lock_guard<std::mutex> run(instance->clientRun);
  instance->clientStopped = 1;
  std::vector<FTPFILEREQUEST*> live;
  live.swap(instance->clientRequests);
  for (FTPFILEREQUEST* request : live) {
    EndConversation(request);
    // Its process ends through the queue: run once more if the instance is
    // still served, else finished with the queue.
    {
      std::lock_guard<std::mutex> lock(TieLock());
      if (auto* process = dynamic_cast<APPREQUEST*>(request->process)) process->Restart(0, nullptr);
    }
    request->Release();
  }
}

int RunFtpFileRequest(FTPAPPINSTANCE* instance, APPREQUEST* process, FTPFILEREQUEST* request) {
  process->deferred = 0;
  request->AddRef();
  // One step at a time, never beside the instance's stop.
  std::unique_lock<std::mutex> run(instance->clientRun);
  if (!request->serverSide) {
    auto* side = new FTPLINKSIDE(instance);
    request->ownedSide = side;
    request->serverSide = side;
  }
  int going = 0;
  // Cancelled (the server shuts down while busy) or stopped: it ends now.
  if (instance->clientStopped || process->resultFailed) {
    EndConversation(request);
  } else {
    going = request->Execute(instance);
  }
  TrackConversation(instance, request, going);
  if (!going) {
    if (auto* side = dynamic_cast<FTPLINKSIDE*>(request->serverSide)) side->Detach(request);
    // Restarted meanwhile: it comes back once more and ends then.
    if (process->holdCount == 0 && process->queuedCount == 0) {
      {
        std::lock_guard<std::mutex> lock(TieLock());
        request->process = nullptr;
      }
      process->message = nullptr;
      process->Free(0);
      request->Finish();
    }
  }
  run.unlock();
  request->Release();
  return going;
}
