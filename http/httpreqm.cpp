#include "http/httpreqm.h"

#include <strings.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "gateways/telappl.h"
#include "gateways/telframe.h"
#include "http/htmlpars.h"
#include "http/httpcach.h"
#include "http/httpcmds.h"
#include "http/httpdefi.h"
#include "http/httpflow.h"
#include "http/httplent.h"
#include "http/httpmeth.h"
#include "http/httpobj.h"
#include "http/httpparts.h"
#include "http/httpreq.h"
#include "http/httpresp.h"
#include "http/httpsplt.h"
#include "platform/abend.h"
#include "platform/bufferpo.h"
#include "platform/spsystem.h"
#include "platform/strutil.h"
#include "server/appinst.h"
#include "platform/trace.h"

namespace {

HTTPCONNECTION* HttpConnectionOf(DATACONNECTION* connection) {
  return dynamic_cast<HTTPCONNECTION*>(connection);
}

// A reply's private header is the lender's own only on a request sent over a
// lent line; a server's is dropped. Neither goes on to the browser as it came.
void SettlePrivateHeader(HTTPRESPONSE* reply, HTTPREQUEST* request) {
  if (!request || !request->viaGateway) reply->DropPrivateHeader();
  else if (reply->PrivateHeader()) reply->OmitHeader(kPrivateHeader);
}

// The monitor's Lock for the scope, when asked for (it nests).
class MONITORLOCK {
 public:
  MONITORLOCK(REQUESTMONITOR* monitor, int take) : m_monitor(take ? monitor : nullptr) {
    if (m_monitor) m_monitor->Lock();
  }
  ~MONITORLOCK() {
    if (m_monitor) m_monitor->Unlock();
  }
  MONITORLOCK(const MONITORLOCK&) = delete;
  MONITORLOCK& operator=(const MONITORLOCK&) = delete;

 private:
  REQUESTMONITOR* m_monitor;
};

// Ends the receive burst: the link reads on.
void SendDone(DATACONNECTION* connection) {
  if (!connection) return;
  // Only a paused link is woken: one reading on reports its next bytes itself,
  // and a wake would cost the event thread and the monitor a round for nothing.
  if (COMMLINK* link = connection->HoldLink()) {
    link->ResumeReceive(0);
    link->Release();
  }
  connection->ResumeReceive();
}

}  // namespace

size_t FindHeadEnd(const char* bytes, size_t length) {
  // A blank line: LF LF, with an optional CR before each LF.
  for (size_t i = 0; i < length; ++i) {
    if (bytes[i] != '\n') continue;
    size_t j = i + 1;
    if (j < length && bytes[j] == '\r') ++j;
    if (j < length && bytes[j] == '\n') return j + 1;
  }
  return 0;
}

size_t FindRequestHeadEnd(const char* bytes, size_t length) {
  // A request line that names no version is the old simple form: no header
  // follows it, so it is whole at its line end.
  if (const void* lf = std::memchr(bytes, '\n', length)) {
    const char* lineEnd = static_cast<const char*>(lf);
    const char* text = bytes;
    while (text < lineEnd && (*text == ' ' || *text == '\t' || *text == '\r')) ++text;
    if (text < lineEnd && RequestLineVersion(bytes, lineEnd).empty()) return size_t(lineEnd - bytes) + 1;
  }
  return FindHeadEnd(bytes, length);
}

CHUNKS DecodeChunks(std::string& in, std::string& out, int64_t limit) {
  // Bounded by the input: every turn takes one chunk or stops.
  for (;;) {
    const size_t lineEnd = in.find('\n');
    if (lineEnd == std::string::npos) return in.size() <= kMaxChunkLine ? CHUNKS::more : CHUNKS::broken;
    if (lineEnd > kMaxChunkLine) return CHUNKS::broken;
    std::string line = in.substr(0, lineEnd);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const int64_t size = ParseChunkSize(std::string_view(line).substr(0, line.find(';')));
    if (size < 0 || int64_t(out.size()) + size > limit) return CHUNKS::broken;
    if (size == 0) {
      // The last chunk: trailer lines up to the blank line are dropped.
      size_t at = lineEnd + 1;
      for (int lines = 0; lines <= kMaxHeaderLines; ++lines) {
        const size_t end = in.find('\n', at);
        if (end == std::string::npos) return in.size() - at <= kMaxChunkLine ? CHUNKS::more : CHUNKS::broken;
        const size_t textLength = end > at && in[end - 1] == '\r' ? end - 1 - at : end - at;
        at = end + 1;
        if (textLength == 0) {
          in.erase(0, at);
          return CHUNKS::ended;
        }
      }
      return CHUNKS::broken;
    }
    // The chunk's bytes and the line end behind them. Bytes of a chunk not
    // yet whole are taken as they come: what is left of it is told by a size
    // line of its own (never longer than the one it replaces), so a large
    // chunk is never held whole.
    const size_t come = in.size() - (lineEnd + 1);
    if (come < size_t(size)) {
      if (come > 0) {
        out.append(in, lineEnd + 1, come);
        char left[24];
        std::snprintf(left, sizeof left, "%llx\n", static_cast<unsigned long long>(size_t(size) - come));
        in.assign(left);
      }
      return CHUNKS::more;
    }
    size_t after = lineEnd + 1 + size_t(size);
    if (after >= in.size()) return CHUNKS::more;
    if (in[after] == '\r') ++after;
    if (after >= in.size()) return CHUNKS::more;
    if (in[after] != '\n') return CHUNKS::broken;
    out.append(in, lineEnd + 1, size_t(size));
    in.erase(0, after + 1);
  }
}

HTTPREQMONITOR::HTTPREQMONITOR(LINKCONTROL* linkControl, int32_t loopDirection,
                               const HTTPCFG* settingsArg, HTTPDEFINITION* definition)
    : TELREQMONITOR(linkControl, loopDirection), settings(settingsArg), httpDefinition(definition) {
  m_text.resize(size_t(kMaxRequestHead));
}

const HTTPCFG& HTTPREQMONITOR::Settings() const {
  static const HTTPCFG defaults{};
  // A service's monitor follows the service's current settings.
  if (httpDefinition)
    if (const HTTPCFG* current = httpDefinition->Settings()) return *current;
  return settings ? *settings : defaults;
}

DATACONNECTION* HTTPREQMONITOR::CreateConnection(DATACONNECTION* model, int rememberModel,
                                                 int32_t userValue) {
  auto* from = dynamic_cast<APPCONNECTION*>(model);
  if (!from) return REQUESTMONITOR::CreateConnection(model, rememberModel, userValue);
  HTTPCONNECTION* made = new HTTPCONNECTION(*from, rememberModel, userValue);
  made->AddRef();
  return made;
}

REQUESTMONITOR* HTTPREQMONITOR::CreateMonitor(int32_t loopDirection) {
  auto* made = new HTTPREQMONITOR(control, loopDirection, settings, httpDefinition);
  made->owner = owner;
  made->statusCallback = statusCallback;
  made->AddRef();
  return made;
}

HTTPREQUEST* HTTPREQMONITOR::CreateRequestFromText(const char* text, int32_t length,
                                                   char code[4], int decodeEscapes,
                                                   std::string* parsedText, size_t* bodyAt) {
  std::strcpy(code, "457");
  if (!text) return nullptr;
  // Only a decoded text is parsed from the monitor's buffer, which is shared;
  // a browser's head is the caller's own, and is parsed on the caller's
  // thread beside the others.
  const int shared = decodeEscapes ? 1 : 0;
  if (shared) section.Enter();
  if (decodeEscapes) {
    std::string copy(text, length < 0 ? std::strlen(text) : size_t(length));
    // The decoded length counts no NUL: the text is all of it.
    int32_t n = EscapeDecode(copy.c_str(), TEXTSPAN(m_text.data(), int32_t(m_text.size())), 0);
    if (n > 0) {
      text = m_text.data();
      length = n;
    } else if (n < 0) {
      // A bad escape or a text beyond the buffer: not a request.
      section.Leave();
      return nullptr;
    }
  }
  HTTPREQUEST* request =
      MakeHttpRequest(httpDefinition, &Settings(), text, length, decodeEscapes, code);
  if (request && parsedText) {
    const size_t total = length < 0 ? std::strlen(text) : size_t(length);
    parsedText->assign(text, total);
    const char* at = request->cursor;
    if (bodyAt) *bodyAt = at && at >= text && at <= text + total ? size_t(at - text) : total;
  }
  if (shared) section.Leave();
  if (!request && std::strcmp(code, "405") != 0) std::strcpy(code, "457");
  return request;
}

void HTTPREQMONITOR::RefuseRequest(HTTPCONNECTION* client, HTTPREQUEST* request,
                                   const char* code) {
  if (!code || !code[0]) code = "457";
  // The code's page from its template, as every status page; the built-in
  // page when the template cannot be read.
  HTTPRESPONSE* reply = StatusTemplateReply(&Settings(), request, code);
  if (!reply) reply = BuildErrorResponse(request, code, nullptr, &Settings());
  if (request) request->Finish();
  client->discardInput = 1;
  client->pendingInput.clear();
  client->pendingBody.clear();
  if (!reply) {
    client->Disconnect(1, 0);
    return;
  }
  client->closeAfterReply = 1;
  if (!QueueFinished(reply, client, 1)) {
    reply->Finish();
    client->Disconnect(1, 0);
  }
}

int HTTPREQMONITOR::TakeBody(HTTPCONNECTION* client, HTTPREQUEST* request) {
  if (request->chunkedBody) {
    const CHUNKS read = DecodeChunks(client->pendingInput, client->pendingBody, kMaxRequestBody);
    client->bodyCount = int64_t(client->pendingBody.size());
    if (read == CHUNKS::broken) return -1;
    // More than the window came and more is to come: the body goes on as it
    // arrives, in chunks.
    if (read == CHUNKS::more) return MayStreamBody(client, request) ? 2 : 0;
    // The body goes on with its length: every server can read that, and the
    // forwarded head has one framing only.
    request->OmitHeader("Transfer-Encoding");
    request->SetHeader("Content-Length", std::to_string(client->pendingBody.size()).c_str());
  } else {
    const int64_t wanted = request->BodyLength();
    const int64_t missing = wanted - int64_t(client->pendingBody.size());
    if (missing > 0 && !client->pendingInput.empty()) {
      size_t take = client->pendingInput.size() < size_t(missing) ? client->pendingInput.size()
                                                                   : size_t(missing);
      client->pendingBody.append(client->pendingInput, 0, take);
      client->pendingInput.erase(0, take);
    }
    client->bodyCount = int64_t(client->pendingBody.size());
    if (client->bodyCount < wanted) return 0;
  }
  if (!request->body) {
    request->body = new DATAOBJECT(nullptr, nullptr, 0, 0);
    request->body->AddRef();
    request->bodyBorrowed = 0;
  }
  request->body->SetData(std::string_view(client->pendingBody), 1);
  client->pendingBody.clear();
  client->messageEnded = 1;
  return 1;
}

DATAREQUEST* HTTPREQMONITOR::CreateRequest(IOBUFFER* buffer, DATACONNECTION* connection) {
  if (!buffer) return nullptr;
  HTTPCONNECTION* client = HttpConnectionOf(connection);
  // Tunnels relay as the relay layer does.
  if (!client || client->relay) {
    if (client && buffer->Remaining() == 0) TimeHalfOpenTunnel(client);
    return TELREQMONITOR::CreateRequest(buffer, connection);
  }
  if (buffer->Remaining() == 0 && client->uploadRequest) {
    // The browser ended its sending inside a body it passes on: the server
    // would wait for the rest for ever. The exchange ends here.
    buffer->Release();
    client->browserEnded = 1;
    StopUpload(client);
    client->Disconnect(1, 1);
    return nullptr;
  }
  if (buffer->Remaining() == 0) {
    buffer->Release();
    // The browser ended its sending. The answer to the request it sent whole
    // (still with its server, or on its way) and those of requests it wrote
    // before still go out in full, and a tunnel it asked for passes the end on
    // once it stands; then the connection ends. A browser that closed
    // altogether instead is found out when that answer is sent. A cut head or
    // body, or an end with nothing asked, ends the connection here: at once
    // when nothing is left to send, else once the answers given before are
    // out (the last one counts as sent once it is on the link, whose bytes may
    // still wait for the socket, or for the batch of a send on another thread).
    const int answerDue = client->awaitingReply && !client->readingBody;
    client->browserEnded = 1;
    if (answerDue) {
      SendDone(client);
      return nullptr;
    }
    DropWaitingRequest(client);
    COMMLINK* link = client->HoldLink();
    const int sending = link && link->HasSendWork(nullptr);
    if (link) link->Release();
    if (client->QueuedResults() > 0 || (sending && client->resultsHandled > 0)) {
      client->persistent = 0;
      client->closeAfterReply = 1;
    } else {
      client->Disconnect(1, 0);
    }
    return nullptr;
  }
  if (client->uploadRequest) {
    // More of a body on its way to the server.
    client->pendingInput.append(reinterpret_cast<const char*>(buffer->Cursor()), buffer->Remaining());
    buffer->Release();
    FeedUpload(client);
    return nullptr;
  }
  if (client->discardInput) {
    buffer->Release();
    SendDone(client);
    return nullptr;
  }
  client->pendingInput.append(reinterpret_cast<const char*>(buffer->Cursor()), buffer->Remaining());
  buffer->Release();
  return TakeRequest(client);
}

DATAREQUEST* HTTPREQMONITOR::TakeRequest(HTTPCONNECTION* client) {
  // Further bytes of an announced body.
  HTTPREQUEST* current = client->CurrentRequest();
  if (current && client->readingBody) {
    const int taken = TakeBody(client, current);
    if (taken < 0) {
      // Broken chunks: the request goes no further.
      client->readingBody = 0;
      client->ForgetMessages();
      client->currentRequest = nullptr;
      RefuseRequest(client, current, "457");
      return nullptr;
    }
    if (taken == 0) {
      SendDone(client);
      return nullptr;
    }
    if (taken == 2) {
      // Its chunks go on to the server as they arrive from now on.
      client->readingBody = 0;
      StartUpload(client, current);
      FeedUpload(client);
      return current;
    }
    current->evaluated = 1;
    client->readingBody = 0;
    return current;
  }

  if (client->awaitingReply) {
    // A request written behind one still unanswered is taken once the
    // answer is out; until then the browser's further bytes are not read
    // beyond one head's worth.
    if (client->pendingInput.size() < size_t(kMaxRequestHead)) SendDone(client);
    return nullptr;
  }
  const size_t end = FindRequestHeadEnd(client->pendingInput.data(), client->pendingInput.size());
  if (end == 0) {
    if (client->pendingInput.size() >= size_t(kMaxRequestHead)) {
      RefuseRequest(client, nullptr, "457");
      return nullptr;
    }
    SendDone(client);
    return nullptr;
  }
  if (end > size_t(kMaxRequestHead)) {
    RefuseRequest(client, nullptr, "457");
    return nullptr;
  }
  std::string head = client->pendingInput.substr(0, end);
  client->pendingInput.erase(0, end);

  char code[4];
  HTTPREQUEST* request = CreateRequestFromText(head.c_str(), int32_t(head.size()), code, 0);
  if (!request || !request->parsed) {
    RefuseRequest(client, request, request ? "457" : code);
    return nullptr;
  }
  request->connection = client;
  client->SetCurrentRequest(request);
  client->currentRequest = request;
  client->bodyCount = 0;
  client->pendingBody.clear();
  if (MayStreamBody(client, request)) {
    // The body follows the request to its server as it arrives.
    StartUpload(client, request);
    FeedUpload(client);
    return request;
  }
  if (request->hasBody && request->BodyLength() > kMaxRequestBody) {
    // Held whole, it would be too large.
    client->ForgetMessages();
    client->currentRequest = nullptr;
    RefuseRequest(client, request, "457");
    return nullptr;
  }
  if (request->hasBody && (request->BodyLength() > 0 || request->chunkedBody)) {
    const int taken = TakeBody(client, request);
    if (taken < 0) {
      client->ForgetMessages();
      client->currentRequest = nullptr;
      RefuseRequest(client, request, "457");
      return nullptr;
    }
    if (taken == 2) {
      StartUpload(client, request);
      FeedUpload(client);
      return request;
    }
    // 1: the whole body came with the head.
    if (taken > 0) request->evaluated = 1;
  }
  SendDone(client);
  return request;
}

void HTTPREQMONITOR::DropWaitingRequest(HTTPCONNECTION* client) {
  HTTPREQUEST* waiting = client ? client->CurrentRequest() : nullptr;
  if (!waiting || !client->readingBody) return;
  client->readingBody = 0;
  client->ForgetMessages();
  client->currentRequest = nullptr;
  waiting->Finish();
}

int HTTPREQMONITOR::ProcessRequest(DATAREQUEST* request) {
  HTTPCONNECTION* client = HttpConnectionOf(request ? request->connection : nullptr);
  auto* http = dynamic_cast<HTTPREQUEST*>(request);
  WD_TRACE(TRC_APP, 1, "cppooo", "Evaluate Request", client, request, http ? http->evaluated : 0,
           client ? client->readingBody : 0, client ? client->messageEnded : 0);
  if (!client || !http) return TELREQMONITOR::ProcessRequest(request);

  if (!http->evaluated && http->hasBody) {
    // The request waits for its body.
    client->expectedLength = http->BodyLength();
    client->readingBody = 1;
    client->messageEnded = 0;
    client->lengthUnknown = client->expectedLength == 0;
    http->evaluated = 1;
    // The body is taken here before anything goes upstream, so a browser
    // waiting to be asked for it is asked here.
    if (http->IsHttp11() && http->HasHeader("Expect", "100-continue")) {
      if (COMMLINK* link = client->HoldLink()) {
        char interim[] = "HTTP/1.1 100 Continue\r\n\r\n";
        link->Write(TEXTSPAN(interim, int32_t(sizeof interim - 1)), 0);
        link->Release();
      }
    }
    SendDone(client);
    return 1;
  }

  const HTTPCFG& cfg = Settings();
  if (http->ClassTag() == MakeTag("HCON")) {
    // Once handed on, the tunnel is paired and answered from the server's
    // side under the monitor's Lock; it is handed on under it too, so that
    // none of that starts before this step is done with the connection.
    MONITORLOCK lock(this, 1);
    return SubmitTunnel(client, http);
  }
  if (cfg.persistentClientConnections && http->IsHttp11() && !http->HasHeader("Connection", "close"))
    client->persistent = 1;
  else
    client->persistent = 0;
  client->discardInput = 1;
  client->ForgetMessages();
  client->currentRequest = nullptr;
  if (client->persistent) {
    client->discardInput = 0;
    client->readingBody = 0;
    client->framerState = 0;
    client->nulFix = 0;
  } else {
    client->closeAfterReply = 1;
    // The replies are counted from this request on: the shutdown after the
    // reply waits for its own, not for those earlier requests got.
    client->resultsHandled = 0;
    // (What is pending of a body passed on in chunks is still the body's.)
    if (!client->uploadRequest) client->pendingInput.clear();
  }
  SendDone(client);
  client->awaitingReply = 1;
  const int submitted = owner && owner->SubmitRequest(request);
  if (!submitted) {
    client->Disconnect(1, 0);
    request->Finish();
  }
  return submitted ? 1 : 0;
}

void HTTPREQMONITOR::TakePipelinedRequest(HTTPCONNECTION* client) {
  client->awaitingReply = 0;
  const int waiting = !client->relay && !client->closeAfterReply && !client->discardInput &&
                      !client->readingBody && !client->pendingInput.empty();
  // Taken and handed to the service as the receive step does it: the bytes
  // and the connection are this step's alone (see ReceivesUnlocked).
  DATAREQUEST* next = waiting ? TakeRequest(client) : nullptr;
  // A browser that ended its sending gets nothing more than it asked for.
  if (!next && client->browserEnded && !client->relay) {
    client->persistent = 0;
    client->closeAfterReply = 1;
  }
  // A kept connection with nothing asked: it waits for the next request at most
  // the activity time-out, and gives way to a new browser meanwhile.
  if (!next && !client->relay && !client->closeAfterReply && !client->tunnelAsked)
    client->AwaitRequest(client->control ? client->control->activityTimeout : 0);
  if (!next) return;
  next->connection = client;
  ++client->messagesHandled;
  if (STATUSROW row{client}) row->SetRequest(next);
  // This runs while the answer before is sent and not yet counted: a close
  // after the next answer must not count that one as its own.
  ProcessRequest(next);
  if (client->closeAfterReply && client->awaitingReply) client->resultsHandled = -1;
}

int HTTPREQMONITOR::SubmitTunnel(HTTPCONNECTION* client, DATAREQUEST* request) {
  // What the browser sends behind CONNECT belongs to the tunnel: it stays
  // unread (bytes already read kept in pendingInput) until the answer is out;
  // so does its end, should it come first.
  client->awaitingReply = 1;
  client->tunnelAsked = 1;
  client->persistent = 0;
  client->discardInput = 0;
  client->closeAfterReply = 1;
  client->resultsHandled = 0;
  client->ForgetMessages();
  client->currentRequest = nullptr;
  client->receiveSuspended = 1;
  if (COMMLINK* link = client->HoldLink()) {
    link->PauseReceive();
    link->Release();
  }
  const int submitted = owner && owner->SubmitRequest(request);
  if (!submitted) {
    client->Disconnect(1, 0);
    request->Finish();
  }
  return submitted ? 1 : 0;
}

namespace {

// Bytes one side of a new tunnel had read before it became one go to the
// other side ahead of anything newer; 0 when they could not be queued.
int PassHeldBytes(std::string& bytes, DATACONNECTION* to, int asResult) {
  if (bytes.empty()) return 1;
  COMMLINK* link = to->HoldLink();
  IOBUFFER* buffer = link ? BufferWith(link, bytes.data(), bytes.size()) : nullptr;
  if (link) link->Release();
  bytes.clear();
  if (!buffer) return 0;
  DATAREQBASE* message = asResult ? static_cast<DATAREQBASE*>(new TELDATARESPONSE(nullptr, buffer))
                                  : static_cast<DATAREQBASE*>(new TELDATAREQUEST(buffer, nullptr));
  message->AddRef();
  if (QueueFinished(message, to, asResult)) return 1;
  message->Finish();
  return 0;
}

}  // namespace

void TimeHalfOpenTunnel(HTTPCONNECTION* ended) {
  TELCONNECTION* peer = ended ? ended->HoldPeer() : nullptr;
  auto* open = dynamic_cast<HTTPCONNECTION*>(peer);
  // The server side carries the service's idle connection time-out.
  const int32_t seconds = open ? std::max(ended->rearmSeconds, open->rearmSeconds) : 0;
  if (open && seconds > 0 && !open->halfOpenSeconds) {
    open->halfOpenSeconds = seconds;
    open->StartTimer(seconds, 0);
  }
  if (peer) peer->Release();
}

void HTTPREQMONITOR::OpenTunnel(HTTPCONNECTION* client) {
  if (TELCONNECTION* peer = client->HoldPeer()) {
    auto* server = dynamic_cast<HTTPCONNECTION*>(peer);
    const int passed = PassHeldBytes(client->pendingInput, peer, 0) &&
                       (!server || PassHeldBytes(server->pendingInput, client, 1));
    if (!passed) {
      client->Disconnect(1, 1);
    } else if (client->browserEnded) {
      // The browser ended its sending before the tunnel stood: the server
      // hears that end behind the bytes before it, and may still answer.
      TimeHalfOpenTunnel(client);
      QueueCloseMarker(peer, 0);
    }
    SendDone(peer);
    peer->Release();
  }
  client->pendingInput.clear();
  SendDone(client);
}

int HTTPREQMONITOR::WriteReplyHead(HTTPRESPONSE* reply, DATACONNECTION* connection) {
  // A head is no longer than a request head may be.
  const std::string head = reply->Head();
  if (head.empty() || head.size() >= size_t(kMaxRequestHead)) return 0;
  COMMLINK* link = connection->HoldLink();
  if (!link) return 0;
  const int written = link->Write(TEXTSPAN(head.data(), int32_t(head.size())), 0);
  link->Release();
  return written;
}

namespace {

// The last chunk (with no trailer) behind a body sent in chunks.
int WriteLastChunk(DATACONNECTION* connection) {
  char last[] = "0\r\n\r\n";
  COMMLINK* link = connection->HoldLink();
  if (!link) return 0;
  const int written = link->Write(TEXTSPAN(last, int32_t(sizeof last - 1)), 0);
  link->Release();
  return written;
}

// A request body passed on in chunks ends with the last chunk once all of
// it went: 0 when that could not be written.
int EndBodyChunks(HTTPREQUEST* request, DATACONNECTION* connection) {
  if (!request->chunkFraming || !request->bodySent || request->chunksEnded) return 1;
  request->chunksEnded = WriteLastChunk(connection);
  return request->chunksEnded;
}

}  // namespace

int HTTPREQMONITOR::SendRequest(DATAREQUEST* request, DATACONNECTION* connection) {
  auto* http = dynamic_cast<HTTPREQUEST*>(request);
  if (!connection || !connection->link) return 1;
  if (!http) return TELREQMONITOR::SendRequest(request, connection);
  if (request->ClassTag() == MakeTag("HCON") && !http->upstreamProxy) {
    // A tunnel: nothing goes to the server; the two sides are paired and the
    // browser hears that the connection stands.
    request->sent = 1;
    // Where the name led matters, not only what it said: never into the
    // gateway's own services, nor to its loopback for another PC. The client
    // counts as what it was when the request was taken: it may be leaving now.
    const int refused =
        IsRefusedServerConnection(connection, ClientStanding(http->clientIsGateway, http->connection));
    if (!refused) http->RecordPeerAddress(connection);
    if (refused) {
      http->ended = 1;
      if (!http->AnswerTunnel("403") && http->connection) http->connection->Disconnect(1, 1);
      connection->Disconnect(1, 0);
      return 0;
    }
    if (http->PairTunnel("200", "HTTPS")) return 1;
    http->ended = 1;
    connection->Disconnect(1, 0);
    return 0;
  }
  // Where the name led, for a direct request as for a tunnel: a server at the
  // gateway itself is never asked on behalf of another PC.
  if (!http->upstreamProxy && !http->ended &&
      IsRefusedServerConnection(connection, ClientStanding(http->clientIsGateway, http->connection))) {
    if (auto* server = dynamic_cast<HTTPCONNECTION*>(connection)) server->failureCode = kRefusedTargetError;
    request->sent = 1;
    connection->Disconnect(1, 0);
    return 0;
  }
  int sent = 1;
  if (!http->ended && http->bodyStreams && http->headWritten) {
    // More of a body that arrives from the browser: only its new bytes, on
    // the connection that carries its head (a connection of a retry never
    // gets a body that was partly given back).
    if (http->currentOf != connection) {
      connection->Disconnect(1, 0);
      return 0;
    }
    if (http->body && http->body->complete) http->streaming = 0;
    sent = http->body ? SendObjectData(http->body, connection, request) : 0;
    sent = sent && EndBodyChunks(http, connection);
    if (sent && http->bodySent) request->sent = 1;
    if (!sent) connection->Disconnect(1, 0);
    // Not counted as a message again.
    return 0;
  }
  if (!http->ended) {
    if (auto* server = dynamic_cast<TCPCONNECTION*>(connection)) {
      server->currentRequest = request;
      http->currentOf = server;
    }
    http->RecordPeerAddress(connection);
    section.Enter();
    TEXTSPAN span(m_text.data(), int32_t(m_text.size()));
    if (http->WriteHead(&span, http->upstreamProxy ? HTTPREQUEST::kUpstreamForm : 0) && span.length > 0) {
      if (COMMLINK* link = connection->HoldLink()) {
        sent = link->Write(TEXTSPAN(m_text.data(), span.length), 0);
        link->Release();
      }
    } else {
      sent = 0;
    }
    section.Leave();
    if (sent && http->bodyStreams) {
      // The body follows as the browser sends it: the browser's connection
      // reads on as this one's sends drain.
      connection->bodyBytesSent = 0;
      if (httpDefinition) httpDefinition->lock.Enter();
      http->headWritten = 1;
      auto* process = dynamic_cast<APPREQUEST*>(http->process);
      auto* client = process ? HttpConnectionOf(process->inbound) : nullptr;
      if (client) client->AddRef();
      if (httpDefinition) httpDefinition->lock.Leave();
      if (auto* server = HttpConnectionOf(connection); server && client) {
        server->SetStreamPeer(client);
        client->SetStreamPeer(server);
      }
      if (client) client->Release();
      if (http->body && http->body->complete) http->streaming = 0;
      if (http->body) sent = SendObjectData(http->body, connection, request);
      sent = sent && EndBodyChunks(http, connection);
    } else if (sent && http->body && http->body->DataLength() > 0) {
      sent = SendObjectData(http->body, connection, request);
    }
    if (connection->rearmSeconds > 0) {
      connection->SetIdle(0);
      connection->StartTimer(connection->rearmSeconds, 1);
    }
  }
  if (STATUSROW row{connection}) row->SetRequest(request);
  WD_TRACE(TRC_APP, 1, "cppo", "Request Sent", connection, request, sent);
  // A body still arriving is sent on as it comes: the request is queued again.
  request->sent = !http->bodyStreams || http->bodySent || !sent || http->ended;
  if (request->IsDone()) request->Finish();
  if (!sent) connection->Disconnect(1, 0);
  return sent;
}

int HTTPREQMONITOR::SendResult(DATARESULT* result, DATACONNECTION* connection) {
  auto* reply = dynamic_cast<HTTPRESPONSE*>(result);
  if (!connection || !connection->link) return 1;
  if (!reply) return TELREQMONITOR::SendResult(result, connection);
  // A reply held for its rating check waits.
  if (reply->ratingWanted && !reply->ratingDone) return 0;
  // A reply whose body streams in is queued again for every piece, and once
  // more at its end; a send may take the last piece before those queueings
  // are dequeued. Once all of it is out, they send nothing, count for no
  // answer, and above all do not end the browser's exchange again: that would
  // take its next request while the one before is still unanswered, and the
  // two answers could go out in either order.
  if (reply->sentWhole) return 0;
  HTTPCONNECTION* client = HttpConnectionOf(connection);
  int written = 1;
  int finished = 1;
  {
    if (!reply->simple && !reply->headSent) {
      reply->headSent = 1;
      connection->bodyBytesSent = 0;
      written = WriteReplyHead(reply, connection);
    }
    if (written && reply->body && !reply->noBody && reply->hasBody && !reply->headOnly) {
      written = SendObjectData(reply->body, connection, reply);
      // Done once the object is whole, or once nothing more will come into
      // it (a body cut short goes as far as it came); never while the send
      // waits for a part to be paged in: the reply goes on when it is back.
      finished = written != kAwaitingPageIn &&
                         (reply->body->complete || (!reply->streaming && !reply->moreData))
                     ? 1
                     : 0;
      if (reply->chunkFraming) {
        // In chunks: done once the last chunk follows the whole body; one cut
        // short gets none (its connection is dropped).
        if (written && !reply->chunksEnded && reply->bodySent && reply->body->complete) {
          written = WriteLastChunk(connection);
          reply->chunksEnded = written;
        }
        finished = reply->chunksEnded;
      }
    }
  }
  if (STATUSROW row{connection}) row->SetResult(result);
  WD_TRACE(TRC_APP, 1, "cppoo", "Result Sent", connection, result, written, finished);
  // A tunnel's answer is out: both sides read on. The server's side is
  // another thread's, so under the monitor's Lock.
  if (client && client->relayPending && written) {
    MONITORLOCK lock(this, 1);
    client->relayPending = 0;
    OpenTunnel(client);
  }
  if (!written) {
    connection->Disconnect(1, 0);
    return 0;
  }
  // A reply whose object is still arriving is queued again as bytes come; it
  // counts as answered (and a connection closing after it closes) only once
  // all of it is out.
  if (finished) reply->sentWhole = 1;
  // Answered before the browser sent all of its body: the rest is not taken.
  if (finished && client && client->uploadRequest) StopUpload(client);
  if (finished && result->IsDone()) result->Finish();
  // The answer is out: a request the browser wrote behind it is next.
  if (finished && client && client->awaitingReply) TakePipelinedRequest(client);
  return finished;
}

int HTTPREQMONITOR::ReceivesUnlocked(IOBUFFER* buffer, DATACONNECTION* connection) {
  if (direction != kInbound || !buffer || buffer->Remaining() == 0) return 0;
  HTTPCONNECTION* client = HttpConnectionOf(connection);
  // tunnelAsked is set by this connection's receive step before anything of
  // a tunnel begins, and stays set: a tunnel's side never gets here.
  return client && !client->tunnelAsked && !client->relay ? 1 : 0;
}

int HTTPREQMONITOR::SendsUnlocked(DATARESULT* result, DATACONNECTION* connection, int finishAfter) {
  if (!finishAfter || direction != kInbound) return 0;
  auto* reply = dynamic_cast<HTTPRESPONSE*>(result);
  HTTPCONNECTION* client = HttpConnectionOf(connection);
  // A tunnel's sides are paired, answered and opened from the server's side
  // too; tunnelAsked is set by this connection's receive step, before any of it.
  if (!reply || !client || client->tunnelAsked) return 0;
  // Finished by its makers, so unpaired: no request, no server connection,
  // no object waiter reaches it any more. One whose body streams in is still
  // the server side's (its head and its flags change at the body's end).
  return !reply->request && !reply->streaming && !reply->moreData && !reply->ratingWanted &&
                 reply->trimInterval <= 0 && reply->trimToSwap <= 0
             ? 1
             : 0;
}

DATARESULT* HTTPREQMONITOR::FailReply(HTTPCONNECTION* server) {
  server->failureCode = 9996;
  server->pendingInput.clear();
  server->pendingBody.clear();
  server->readingBody = 0;
  // Nothing of a reply reaches the browser before the whole of it has been
  // read, so a reply broken anywhere is answered with the "456" page.
  if (HTTPRESPONSE* broken = server->CurrentResponse(); broken && broken->body)
    broken->body->SetComplete(0, 0);
  auto* request = dynamic_cast<HTTPREQUEST*>(server->currentRequest);
  if (!request && !server->CurrentResponse()) {
    // Nothing was asked (a server talking before the request went out): there
    // is nobody to answer, the connection just ends.
    server->messageEnded = 1;
    server->Disconnect(1, 0);
    return nullptr;
  }
  HTTPRESPONSE* reply = BuildErrorResponse(request, "456", nullptr, &Settings());
  if (!reply) Abend("STG101");
  server->SetCurrentResponse(reply);
  server->messageEnded = 1;
  server->Disconnect(1, 0);
  return reply;
}

int HTTPREQMONITOR::TakeReplyBody(HTTPCONNECTION* server, HTTPRESPONSE* reply, int closed) {
  std::string& in = server->pendingInput;
  if (server->chunkedBody) {
    const CHUNKS read = DecodeChunks(in, server->pendingBody, INT32_MAX);
    if (read == CHUNKS::ended) server->messageEnded = 1;
    return read == CHUNKS::broken ? 0 : 1;
  }
  if (server->lengthUnknown) {
    server->pendingBody += in;
    in.clear();
    // Only an orderly close ends such a body; a reset cuts it.
    if (closed && !LinkEndedBadly(server, 0)) server->messageEnded = 1;
    return 1;
  }
  // A streaming reply's earlier bytes are in its object already.
  const int64_t held = server->streamedBytes + int64_t(server->pendingBody.size());
  int64_t missing = server->expectedLength - held;
  if (missing > 0) {
    size_t take = in.size() < size_t(missing) ? in.size() : size_t(missing);
    server->pendingBody.append(in, 0, take);
    in.erase(0, take);
  }
  if (server->streamedBytes + int64_t(server->pendingBody.size()) >= server->expectedLength) {
    server->lengthReached = 1;
    server->messageEnded = 1;
    // A server that sends more than it announced is not read further, and
    // its connection is not used again: what follows is no reply of ours.
    if (!in.empty()) server->surplusDropped = 1;
    in.clear();
  }
  (void)reply;
  return 1;
}

DATARESULT* HTTPREQMONITOR::CreateResult(IOBUFFER* buffer, DATACONNECTION* connection) {
  if (!buffer) return nullptr;
  HTTPCONNECTION* server = HttpConnectionOf(connection);
  if (!server || server->relay) {
    if (server && buffer->Remaining() == 0) TimeHalfOpenTunnel(server);
    return TELREQMONITOR::CreateResult(buffer, connection);
  }
  const int closed = buffer->Remaining() == 0;
  server->pendingInput.append(reinterpret_cast<const char*>(buffer->Cursor()), buffer->Remaining());
  buffer->Release();
  // What a server says before anything was asked of it (a tunnel's server
  // speaking first: the pass that sees the connect reads before it sends) is
  // no reply yet: it waits, within a head's bound, for the request or for the
  // tunnel, which hands it on.
  const int unasked = server->messagesHandled == 0 && !server->currentRequest && !server->CurrentResponse();
  if (unasked && !closed) {
    if (server->pendingInput.size() > kMaxReplyHead) return FailReply(server);
    SendDone(server);
    return nullptr;
  }
  return TakeReply(server, closed);
}

void HTTPREQMONITOR::EndReply(HTTPCONNECTION* server) {
  if (!server || server->relay || (!server->CurrentResponse() && server->pendingInput.empty())) return;
  DATARESULT* result = TakeReply(server, 1);
  if (!result) return;
  result->connection = server;
  ProcessResult(result);
}

DATARESULT* HTTPREQMONITOR::TakeReply(HTTPCONNECTION* server, int closed) {
  DATACONNECTION* connection = server;
  if (closed) server->serverClosed = 1;

  HTTPRESPONSE* reply = server->CurrentResponse();
  auto* request = dynamic_cast<HTTPREQUEST*>(server->currentRequest);
  if (!reply && (!request || server->failureCode)) {
    // No reply without a request: once a reply has ended and nothing more was
    // asked, or after a failure, what the server sends answers nothing of
    // ours. It is dropped and the connection is not used again (it closes: a
    // parked one leaves the pool, and the next exchange takes another).
    if (!server->pendingInput.empty()) {
      server->surplusDropped = 1;
      server->pendingInput.clear();
      closed = 1;
    }
    if (closed) server->Disconnect(1, 0);
    return nullptr;
  }
  // Bounded by the input: each turn takes one head (interim replies are
  // dropped and the request waits for the final one).
  for (int turn = 0; !reply && turn < 100; ++turn) {
    if (server->lengthReached || (closed && server->pendingInput.empty())) {
      // Nothing is awaited: the bytes are dropped; a close ends the link.
      server->pendingInput.clear();
      if (closed) server->Disconnect(1, 0);
      return nullptr;
    }
    if (!server->headReceived && !server->firstBytesChecked) {
      // The first bytes of the exchange tell whether the reply has a head at
      // all: one that does not begin with "HTTP/" is body to the close.
      const size_t seen = server->pendingInput.size() < 5 ? server->pendingInput.size() : 5;
      const int mayBeHead = server->pendingInput.compare(0, seen, "HTTP/", seen) == 0;
      if (mayBeHead && seen < 5 && !closed) {
        SendDone(server);
        return nullptr;
      }
      server->firstBytesChecked = 1;
      if (!mayBeHead) server->headless = 1;
    }
    if (server->headless && !server->headReceived) {
      // A reply without head (an old server's, or the answer to a simple
      // request): all of it is body.
      if (request && request->rangeRequest) return FailReply(server);
      reply = new HTTPRESPONSE(request, "", 0, 0);
      reply->AddRef();
      reply->simple = 1;
      reply->hasBody = 1;
      server->lengthUnknown = 1;
    } else {
      size_t end = FindHeadEnd(server->pendingInput.data(), server->pendingInput.size());
      if (end == 0 && closed && !server->pendingInput.empty() && server->pendingInput.back() == '\x1a') {
        // A head that ends with Ctrl-Z at the close is complete without its
        // blank line.
        server->pendingInput.pop_back();
        server->pendingInput += server->pendingInput.empty() || server->pendingInput.back() != '\n' ? "\r\n\r\n"
                                                                                                     : "\r\n";
        end = FindHeadEnd(server->pendingInput.data(), server->pendingInput.size());
      }
      if (end == 0) {
        if (closed || server->pendingInput.size() > kMaxReplyHead) return FailReply(server);
        SendDone(server);
        return nullptr;
      }
      std::string head = server->pendingInput.substr(0, end);
      server->pendingInput.erase(0, end);
      reply = new HTTPRESPONSE(request, head.c_str(), int32_t(head.size()), 0);
      reply->AddRef();
      // A head that begins as one but does not parse is no reply.
      if (!reply->ParseHead() || reply->simple) {
        reply->Release();
        return FailReply(server);
      }
      server->headReceived = 1;
      if (reply->statusCode[0] == '1' && reply->StatusNumber() != 101) {
        // An interim reply: the final one follows on the same connection.
        reply->Release();
        reply = nullptr;
        continue;
      }
      server->chunkedBody = reply->chunked;
      server->lengthUnknown = 0;
      server->expectedLength = reply->hasBody ? reply->ContentLength() : 0;
      if (reply->hasBody && !reply->chunked && server->expectedLength == 0)
        server->lengthUnknown = 1;
    }
    server->SetCurrentResponse(reply);
    reply->Release();
    server->totalSize = reply->totalSize;
    server->bodyCount = 0;
    server->pendingBody.clear();
    server->messageEnded = 0;
    server->lengthReached = 0;
    server->readingBody = reply->hasBody;
    if (!reply->hasBody) server->messageEnded = 1;
    if (request && request->continuing && !ContinuesStoredObject(server, reply, request)) return FailReply(server);
  }
  if (!reply) return FailReply(server);

  if (server->readingBody && !server->messageEnded) {
    if (!TakeReplyBody(server, reply, closed)) {
      if (!server->streamingReply) return FailReply(server);
      // Handed on already: the reply ends cut short where its chunks broke,
      // and nothing more is read from this server.
      server->pendingInput.clear();
      server->serverClosed = 1;
      closed = 1;
    }
    server->bodyCount = server->streamedBytes + int64_t(server->pendingBody.size());
    if (!server->streamingReply && !server->messageEnded && !closed) BeginStreaming(server, reply, request);
    if (server->streamingReply) FeedReplyObject(server, reply, closed);
    else if (request && request->splitTailMark) FeedSplitTail(server, reply, request);
    else if (request && request->requestKind) CutStatusText(server);
    // A reply read whole before it goes on (one that cannot go to the browser
    // as it arrives) is held only up to a bound: beyond it the reply fails
    // rather than growing with what the server sends.
    // One announced beyond it fails at once.
    const int64_t announced = server->chunkedBody || server->lengthUnknown ? 0 : server->expectedLength;
    const int64_t held = int64_t(server->pendingBody.size());
    if (!server->streamingReply && !(request && (request->splitTailMark || request->requestKind)) &&
        (held > int64_t(kMaxHeldReply) || announced > int64_t(kMaxHeldReply))) {
      WD_TRACE(TRC_APP, 1, "cppii", "Reply Too Large", server, reply, int32_t(held), int32_t(announced));
      return FailReply(server);
    }
  }
  if (!server->messageEnded && !closed) {
    if (connection->rearmSeconds > 0) {
      connection->SetIdle(0);
      connection->StartTimer(connection->rearmSeconds, 1);
    }
    if (server->streamingReply) StreamDone(server);
    else SendDone(server);
    return nullptr;
  }
  if (reply->hasBody && !server->streamingReply) {
    if (!reply->body) {
      reply->body = new DATAOBJECT(nullptr, nullptr, 0, 0);
      reply->body->AddRef();
    }
    reply->body->SetData(std::string_view(server->pendingBody), 1);
    server->pendingBody.clear();
  }
  server->readingBody = 0;
  // A streaming reply was paired with its request when it was handed on.
  if (!server->streamingReply) reply->AddRef();
  return reply;
}

int HTTPREQMONITOR::BeginStreaming(HTTPCONNECTION* server, HTTPRESPONSE* reply, HTTPREQUEST* request) {
  // Framed by its length, by chunks or by the close; no revalidation. (An
  // ftp:// URL through an upstream proxy is answered by it in HTTP, and
  // streams as any other reply.)
  if (!request || !MayStreamReply(request, reply)) return 0;
  auto* process = dynamic_cast<APPREQUEST*>(request->process);
  if (httpDefinition) httpDefinition->lock.Enter();
  int streams = 0;
  HTTPCACHEUSE* use = request->cacheUse;
  HTTPOBJECT* object = use ? use->object : nullptr;
  const int fresh = !object || (object->DataLength() == 0 && object->AltDataLength() == 0 && !object->partial &&
                                object->bufferChain && !object->complete);
  if (fresh && !(use && use->revalidationReply) && server->currentRequest == request && !process->cancelled) {
    // The body goes straight into the object the request fills, else into one
    // of its own.
    DATAOBJECT* body = object;
    if (body) body->AddRef();
    else body = new DATAOBJECT(nullptr, nullptr, 0, 0);
    if (!object) body->AddRef();
    if (reply->body) reply->body->Release();
    reply->body = body;
    // Chunks and a body to the close tell no total: the object grows to its end.
    const int64_t total = server->chunkedBody || server->lengthUnknown ? 0 : server->expectedLength;
    body->expectedTotal = int32_t(total > INT32_MAX ? INT32_MAX : total);
    if (server->chunkedBody) {
      // The browser gets the decoded bytes, framed by the close.
      reply->OmitHeader("Transfer-Encoding");
      reply->RemoveHeader("Content-Length");
    }
    reply->streaming = 1;
    reply->moreData = 1;
    // Parts a server pushes one after another are relayed, never kept.
    if (reply->IsMultipartStream()) {
      if (use) use->mayStore = 0;
      body->storable = 0;
    }
    // Byte ranges in several parts are read part by part as they pass: the
    // reply is whole only once its closing delimiter came, and one that does
    // not read as parts goes no further.
    server->byteParts.reset();
    server->bytePartsRead = 0;
    if (reply->IsSuccess()) {
      const std::string boundary = ByteRangesBoundary(reply->HeaderValue("Content-Type", 255));
      if (!boundary.empty()) server->byteParts = std::make_unique<BYTEPARTSREADER>(boundary);
    }
    // A page the rating check reads waits for its head before it goes out.
    if (httpDefinition && reply->IsHtml() && httpDefinition->NeedsInspection(reply)) reply->ratingWanted = 1;
    request->SetVersion(reply->statusCode);
    reply->AddVia();
    SettlePrivateHeader(reply, request);
    server->streamingReply = 1;
    server->streamedBytes = 0;
    if (auto* client = dynamic_cast<HTTPCONNECTION*>(process->inbound)) {
      server->SetStreamPeer(client);
      client->SetStreamPeer(server);
    }
    // The request finds the reply paired with it (the pairing's reference)
    // and result processing answers the browser with its head at once.
    reply->AddRef();
    request->result = reply;
    reply->request = request;
    // A page whose links are fetched is read by the link parser as it passes.
    if (httpDefinition && reply->IsHtml() && reply->IsSuccess())
      BeginLinkFeed(process, PARSESETUP{httpDefinition->Settings(), httpDefinition->Security(), nullptr});
    process->Restart(0, nullptr);
    streams = 1;
  }
  if (httpDefinition) httpDefinition->lock.Leave();
  WD_TRACE(TRC_APP, 1, "cppi", "Reply Streams", server, reply, streams);
  return streams;
}

namespace {

// The text holds the end of an HTML head or the start of its body: "<"
// followed by "/head" or "body", in any case.
int EndsHtmlHead(std::string_view text) {
  for (size_t at = text.find('<'); at != std::string_view::npos; at = text.find('<', at + 1)) {
    const std::string_view rest = text.substr(at + 1, 5);
    if (rest.size() >= 5 && strncasecmp(rest.data(), "/head", 5) == 0) return 1;
    if (rest.size() >= 4 && strncasecmp(rest.data(), "body", 4) == 0) return 1;
  }
  return 0;
}

// Moves up to `limit` of the connection's received body bytes (a reply's
// from a server, or a request's from a browser) into a part of the object:
// its data (offset -1) or, for a split's tail (`filler` set), its second
// piece from the offset on. With wholeOnly, bytes that would not fill a
// buffer stay where they are. The bytes moved.
size_t MoveBodyBytes(HTTPCONNECTION* connection, DATAOBJECT* object, int64_t offset, APPREQUEST* filler,
                     size_t limit, int* ok, int wholeOnly = 0) {
  const std::string& bytes = connection->pendingBody;
  const size_t end = bytes.size() < limit ? bytes.size() : limit;
  COMMLINK* link = connection->HoldLink();
  size_t at = 0;
  *ok = 1;
  // Bounded by the bytes: every turn moves one buffer's worth.
  while (*ok && at < end) {
    // Each buffer is filled as far as it holds: a part-filled one would keep
    // its whole block for the object's life all the same.
    BUFFERGROUP* group = link && link->pool ? link->pool : SpBlock.control ? &SpBlock.control->bufferGroup : nullptr;
    IOBUFFER* buffer = group ? group->GetBuffer(int32_t(kStreamPiece)) : nullptr;
    size_t piece = 0;
    if (buffer && wholeOnly && end - at < buffer->DataSize()) {
      buffer->Release();
      break;
    }
    if (buffer) {
      piece = std::min(end - at, std::max(buffer->DataSize(), size_t(1)));
      buffer->StartWrite();
      if (buffer->Write(bytes.data() + at, piece) == piece) {
        buffer->StartRead(piece);
      } else {
        buffer->Release();
        buffer = nullptr;
      }
    }
    *ok = buffer && object->AppendBuffer(buffer, offset < 0 ? -1 : int32_t(offset + int64_t(at)), filler);
    if (buffer) buffer->Release();
    if (*ok) at += piece;
  }
  if (link) link->Release();
  return at;
}

}  // namespace

int HTTPREQMONITOR::ContinuesStoredObject(HTTPCONNECTION* server, HTTPRESPONSE* reply, HTTPREQUEST* request) {
  DATAOBJECT* object = nullptr;
  if (httpDefinition) httpDefinition->lock.Enter();
  if (request->cacheUse && request->cacheUse->object) {
    object = request->cacheUse->object;
    object->AddRef();
  }
  if (httpDefinition) httpDefinition->lock.Leave();
  // Never spliced onto bytes of another document, nor at another place: the
  // held part is no longer kept, and the next request fetches the document
  // afresh.
  const int continues = object && ContinuesObject(reply, request->requestedStart, object);
  if (!continues) {
    WD_TRACE(TRC_APP, 1, "cpi", "Continuation Refused", server, reply, int32_t(request->requestedStart));
    if (object) object->storable = 0;
  }
  if (object) object->Release();
  return continues;
}

void HTTPREQMONITOR::FeedSplitTail(HTTPCONNECTION* server, HTTPRESPONSE* reply, HTTPREQUEST* request) {
  // The object the tail fills, held while its bytes go in: the head's side
  // may let the tail go meanwhile.
  DATAOBJECT* object = nullptr;
  if (httpDefinition) httpDefinition->lock.Enter();
  auto* filler = dynamic_cast<APPREQUEST*>(request->process);
  if (request->splitTailMark && request->splitObject && filler) {
    object = request->splitObject;
    object->AddRef();
  }
  if (httpDefinition) httpDefinition->lock.Leave();
  if (object && !ContinuesObject(reply, object->altStart, object)) {
    // Not the range asked for: the reply ends here, nothing more of it is
    // read, and its connection goes with it. The merge refuses the answer.
    server->messageEnded = 1;
    server->lengthReached = 1;
    server->surplusDropped = 1;
    server->reusable = 0;
    server->pendingInput.clear();
  } else if (object && object->altData && !server->pendingBody.empty()) {
    // Only the bytes the piece lacks: a server sending more never runs past the total.
    const int64_t end = int64_t(object->altStart) + object->AltDataLength();
    const int64_t room = object->expectedTotal > 0 ? int64_t(object->expectedTotal) - end : 0;
    int ok = 1;
    if (room > 0) MoveBodyBytes(server, object, end, filler, size_t(room), &ok);
  }
  if (object) object->Release();
  // What cannot go into the piece (bytes beyond it, or a tail let go) is not
  // kept: its bytes would only fill memory.
  server->streamedBytes += int64_t(server->pendingBody.size());
  server->pendingBody.clear();
}

void HTTPREQMONITOR::CutStatusText(HTTPCONNECTION* server) {
  // Another gateway's status text is read only as far as its reader takes
  // it: the reply ends there, the rest is not read, and the connection goes
  // with it.
  if (server->pendingBody.size() < kMaxGatewayStatusText || server->messageEnded) return;
  server->pendingBody.resize(kMaxGatewayStatusText);
  server->messageEnded = 1;
  server->lengthReached = 1;
  server->surplusDropped = 1;
  server->reusable = 0;
  server->pendingInput.clear();
}

void HTTPREQMONITOR::FeedReplyObject(HTTPCONNECTION* server, HTTPRESPONSE* reply, int closed) {
  std::string& bytes = server->pendingBody;
  DATAOBJECT* object = reply->body;
  if (bytes.empty() || !object) return;
  int more = 0;
  if (!closed && !server->messageEnded) {
    if (COMMLINK* link = server->HoldLink()) {
      more = link->ReceivedCount() > 0;
      link->Release();
    }
  }
  int ok = 1;
  // Parts are read before their bytes go on: nothing of a part that does
  // not read as one reaches the browser.
  int partsBroken = server->byteParts && server->byteParts->Failed();
  if (!partsBroken && server->byteParts && server->bytePartsRead < bytes.size()) {
    partsBroken = !server->byteParts->Feed(std::string_view(bytes).substr(server->bytePartsRead));
    server->bytePartsRead = bytes.size();
  }
  // The first part of a split download takes nothing beyond its split point
  // (its connection's expected size): there the split is settled -- joined,
  // the first part waiting for the later one, or going on alone -- before a
  // byte past it is in the object, where the browser could be sent it ahead
  // of the later part's own bytes.
  size_t limit = bytes.size();
  int heldBack = 0;
  if (server->expectedSize > 0 && server->expectedSize - server->streamedBytes < int64_t(limit)) {
    const int64_t room = server->expectedSize - server->streamedBytes;
    limit = room > 0 ? size_t(room) : 0;
    heldBack = 1;
  }
  const size_t at =
      partsBroken || limit == 0 ? 0 : MoveBodyBytes(server, object, -1, nullptr, limit, &ok, more && !heldBack);
  if (at == 0 && ok && !partsBroken) return;  // too few bytes yet, or held at the split point
  server->streamedBytes += int64_t(at);
  FeedLinkScan(object, std::string_view(bytes).substr(0, at));
  if (server->byteParts) server->bytePartsRead -= at < server->bytePartsRead ? at : server->bytePartsRead;
  // A page held for the rating check: its labels are all there once its head
  // ended (or its body began), or once kRatingHoldBytes came without either.
  const int labelsNow = reply->ratingWanted && !reply->labelsSeen &&
                        (server->streamedBytes >= kRatingHoldBytes || EndsHtmlHead(std::string_view(bytes).substr(0, at)));
  bytes.erase(0, at);
  if (!ok || partsBroken) {
    // No memory for the bytes, or parts that do not read as parts: the reply
    // cannot go on whole. (Whatever else the server sends is dropped.)
    if (partsBroken) {
      bytes.clear();
      server->bytePartsRead = 0;
      if (server->failureCode) return;
      WD_TRACE(TRC_APP, 1, "cppi", "Byte Ranges Unreadable", server, reply, int32_t(server->byteParts->PartsRead()));
    }
    server->failureCode = 9996;
    server->Disconnect(1, 1);
    return;
  }
  // The request's data callback: the browser (and whoever reads the object)
  // takes the new bytes.
  APPREQUEST* process = nullptr;
  if (httpDefinition) httpDefinition->lock.Enter();
  if (DATAREQUEST* request = server->currentRequest; request && request->result == reply)
    process = dynamic_cast<APPREQUEST*>(request->process);
  if (process) process->AddRef();
  if (httpDefinition) httpDefinition->lock.Leave();
  if (process) {
    OnObjectData(process, int32_t(at), object);
    if (labelsNow) {
      // The check runs on the worker; the page goes out once it passed.
      if (httpDefinition) httpDefinition->lock.Enter();
      reply->labelsSeen = 1;
      if (!process->cancelled) process->Restart(0, nullptr);
      if (httpDefinition) httpDefinition->lock.Leave();
    }
    process->Release();
  }
  // A split head whose object the tail's piece completed: its reply ends
  // here, and the rest the server sends is not read.
  if (object->partsJoined && object->complete && !server->messageEnded) {
    server->messageEnded = 1;
    server->lengthReached = 1;
    server->surplusDropped = 1;
    server->pendingInput.clear();
  }
  // The split was settled at its point and the first part goes on alone:
  // what was held back there follows at once (once: no split point now).
  if (heldBack && server->expectedSize == 0 && !bytes.empty() && !server->lengthReached && !object->partsJoined)
    FeedReplyObject(server, reply, closed);
}

void HTTPREQMONITOR::StreamDone(HTTPCONNECTION* server) {
  COMMLINK* link = server->HoldLink();
  if (!link) return;
  server->ResumeReceive();
  if (!StreamIsBehind(server)) {
    server->streamPaused = 0;
    link->ResumeReceive(1);
  } else {
    server->streamPaused = 1;
    link->PauseReceive();
    // The browser may have caught up meanwhile: its drain found nothing paused.
    if (!StreamIsBehind(server)) {
      server->streamPaused = 0;
      link->ResumeReceive(1);
    }
  }
  link->Release();
}

int HTTPREQMONITOR::ProcessResult(DATARESULT* result) {
  auto* reply = dynamic_cast<HTTPRESPONSE*>(result);
  HTTPCONNECTION* server = HttpConnectionOf(result ? result->connection : nullptr);
  WD_TRACE(TRC_APP, 1, "cppoo", "Evaluate Result", server, result, reply ? 1 : 0,
           server ? server->readingBody : 0);
  if (!reply || !server || server->relay) return TELREQMONITOR::ProcessResult(result);

  auto* request = dynamic_cast<HTTPREQUEST*>(server->currentRequest);
  // A streamed reply went on at its head; its end is handed on now.
  const int streamed = server->streamingReply;
  if (streamed) result->AddRef();
  if (request && !streamed) request->SetVersion(reply->statusCode);
  // A body cut short by the server's close (or, running to the close, by a
  // reset) is not the object.
  // So is a byte-range reply in parts whose closing delimiter never came.
  const int truncated = server->failureCode == 0 && ((server->serverClosed && !server->messageEnded) ||
                                                     (server->byteParts && !server->byteParts->Ended()));
  if (truncated) {
    int64_t missing = server->chunkedBody ? -1 : server->expectedLength - server->bodyCount;
    WD_TRACE(TRC_APP, 1, "cppiii", "Connection Truncated", server,
             request ? request->process : nullptr, 0, int32_t(missing),
             int32_t(server->expectedLength));
    server->failureCode = 9985;
    if (auto* process = dynamic_cast<APPREQUEST*>(request ? request->process : nullptr)) {
      process->resultCode = 9985;
      process->resultFailed = 1;
    }
    if (reply->body) reply->body->SetComplete(0, 0);
  } else if (server->byteParts && server->byteParts->Failed()) {
    // Parts that stopped reading as parts: the reply failed where it stands.
    if (auto* process = dynamic_cast<APPREQUEST*>(request ? request->process : nullptr)) {
      process->resultCode = 9996;
      process->resultFailed = 1;
    }
    if (reply->body) reply->body->SetComplete(0, 0);
  } else if (reply->body && server->failureCode == 0) {
    reply->body->SetComplete(1, 0);
  }
  if (reply->chunked) {
    // The browser gets the decoded body: with its length when all of it came;
    // cut short, with none (its connection then ends without an orderly close).
    reply->OmitHeader("Transfer-Encoding");
    if (!truncated)
      reply->SetHeader("Content-Length", std::to_string(reply->body ? reply->body->DataLength() : 0).c_str());
    else
      reply->RemoveHeader("Content-Length");
  }
  if (!streamed) {
    reply->AddVia();
    SettlePrivateHeader(reply, request);
  }

  // The reply leaves the connection and reaches its request under the
  // definition's section, so the connection's close never finds it in
  // neither place (and takes the request for one that got no answer).
  if (httpDefinition) httpDefinition->lock.Enter();
  server->ForgetMessages();
  server->readingBody = 0;
  server->framerState = 0;
  server->nulFix = 0;
  server->chunkedBody = 0;
  server->lengthReached = 0;
  server->messageEnded = 0;
  server->streamingReply = 0;
  server->streamedBytes = 0;
  server->streamPaused = 0;
  server->byteParts.reset();
  server->bytePartsRead = 0;
  reply->moreData = 0;
  reply->streaming = 0;
  // The upstream proxy's tunnel stands: its answer is the browser's, and the
  // two connections relay from now on.
  if (request && request->ClassTag() == MakeTag("HCON") && request->upstreamProxy && reply->statusCode[0] == '2' &&
      !truncated && !request->PairTunnel(nullptr, "HTTPS"))
    server->failureCode = 9996;
  const int delivered = DeliverResult(result);
  // The exchange is over: nothing is asked on this connection until the next
  // request goes out.
  if (request && server->currentRequest == request) server->LetGoOfCurrentRequest();
  if (httpDefinition) httpDefinition->lock.Leave();
  // (A body passed on paired the two sides as well.)
  server->EndStreamPairing();
  if (truncated || server->failureCode) server->Disconnect(1, 0);
  SendDone(server);
  if (streamed) {
    // The pairing's reference is the request's to give back.
    result->Release();
    return delivered;
  }
  if (!delivered) {
    result->Finish();
    return 0;
  }
  return 1;
}

// ---- request bodies passed on as they arrive ---------------------------------------

int HTTPREQMONITOR::MayStreamBody(HTTPCONNECTION* client, HTTPREQUEST* request) {
  if (!client || !request || !request->hasBody || request->ftp) return 0;
  // A body no larger than the window a browser may be ahead is taken whole,
  // as before: it costs no more, and a request whose body never comes
  // whole goes nowhere. Chunks tell no length: they are taken whole (and go
  // on with their length) until more than the window came before their end.
  if (request->chunkedBody) {
    if (int64_t(client->pendingBody.size()) <= kStreamAheadBytes) return 0;
  } else {
    const int64_t length = request->BodyLength();
    if (length <= kStreamAheadBytes || int64_t(client->pendingInput.size()) >= length) return 0;
  }
  return request->ClassTag() != MakeTag("HCON") && !IsLocalRequest(request);
}

void HTTPREQMONITOR::StartUpload(HTTPCONNECTION* client, HTTPREQUEST* request) {
  // A body in chunks goes on in chunks (their sizes those of its pieces),
  // its length told by none.
  const int chunked = request->chunkedBody;
  auto* body = new DATAOBJECT(nullptr, nullptr, 0, 0);
  body->AddRef();
  body->expectedTotal = chunked ? 0 : request->BodyLength();
  request->chunkFraming = chunked;
  if (request->body && !request->bodyBorrowed) request->body->Release();
  request->body = body;
  request->bodyBorrowed = 0;
  // Not complete until its last byte came; what every reader has sent of it
  // is given back as it goes. Once part of it went, it cannot go again to
  // another server.
  request->streaming = 1;
  request->trimInterval = kStreamTrimInterval;
  request->bodyStreams = 1;
  request->noRetry = 1;
  request->AddRef();
  client->uploadRequest = request;
  // (For chunks: more to come until the last chunk.)
  client->uploadLeft = chunked ? 1 : request->BodyLength();
  client->uploadTaken = 0;
  client->uploadPaused = 0;
  client->bodyCount = 0;
  client->expectedLength = chunked ? 0 : request->BodyLength();
  // A browser waiting to be asked for its body is asked now (unless it was
  // when its body was awaited): it goes on while the request is served.
  if (!request->evaluated && request->IsHttp11() && request->HasHeader("Expect", "100-continue")) {
    if (COMMLINK* link = client->HoldLink()) {
      char interim[] = "HTTP/1.1 100 Continue\r\n\r\n";
      link->Write(TEXTSPAN(interim, int32_t(sizeof interim - 1)), 0);
      link->Release();
    }
  }
  request->evaluated = 1;
}

namespace {

// The browser of a body passed on is ahead of the server's side: its server
// has a window of buffers waiting to be sent, or the bytes put into the object
// and not yet handed to the server's link pass kStreamAheadBytes (all of
// them while the request waits for its server).
int UploadIsBehind(HTTPCONNECTION* client) {
  HTTPCONNECTION* server = client->HoldStreamPeer();
  int behind;
  if (!server) {
    behind = client->uploadTaken > kStreamAheadBytes;
  } else {
    behind = client->uploadTaken - server->bodyBytesSent > kStreamAheadBytes;
    if (COMMLINK* link = server->HoldLink()) {
      if (link->SendCount() >= kStreamWindowBuffers) behind = 1;
      link->Release();
    }
    server->Release();
  }
  return behind;
}

}  // namespace

void ResumeUploadingBrowser(HTTPCONNECTION* client) {
  if (!client || !client->uploadPaused || UploadIsBehind(client)) return;
  if (COMMLINK* link = client->HoldLink()) {
    link->ResumeReceiveLocked([&] {
      client->uploadPaused = 0;
      return link->receivePaused != 0;
    });
    link->Release();
  }
}

void HTTPREQMONITOR::FeedUpload(HTTPCONNECTION* client) {
  HTTPREQUEST* request = client->uploadRequest;
  if (!request) return;
  // The body's bytes; what follows them is the browser's next request.
  if (request->chunkedBody && client->uploadLeft > 0) {
    // Up to the last chunk, within the largest body passed on.
    const CHUNKS read = DecodeChunks(client->pendingInput, client->pendingBody, kMaxStreamedBody - client->uploadTaken);
    if (read == CHUNKS::broken) {
      StopUpload(client);
      client->Disconnect(1, 1);
      return;
    }
    if (read == CHUNKS::ended) client->uploadLeft = 0;
  } else if (client->uploadLeft > 0 && !client->pendingInput.empty()) {
    const size_t take = int64_t(client->pendingInput.size()) < client->uploadLeft ? client->pendingInput.size()
                                                                                   : size_t(client->uploadLeft);
    client->pendingBody.append(client->pendingInput, 0, take);
    client->pendingInput.erase(0, take);
    client->uploadLeft -= int64_t(take);
  }
  DATAOBJECT* object = request->body;
  const int more = client->uploadLeft > 0;
  int ok = 1;
  // Full buffers while more is to come; the last bytes whatever they fill.
  const size_t at =
      object ? MoveBodyBytes(client, object, -1, nullptr, client->pendingBody.size(), &ok, more) : 0;
  client->pendingBody.erase(0, at);
  client->uploadTaken += int64_t(at);
  client->bodyCount = client->uploadTaken;
  if (!object || !ok) {
    // No memory for the bytes: the request cannot go on whole.
    StopUpload(client);
    client->Disconnect(1, 1);
    return;
  }
  const int whole = !more && client->pendingBody.empty();
  if (whole) object->SetComplete(1, 0);
  // The server's side sends what came, once its head went out (until then,
  // the head's send takes all there is).
  DATACONNECTION* server = nullptr;
  if (httpDefinition) httpDefinition->lock.Enter();
  auto* process = dynamic_cast<APPREQUEST*>(request->process);
  if (process && !process->cancelled && request->headWritten) server = process->outbound;
  if (server) server->AddRef();
  if (httpDefinition) httpDefinition->lock.Leave();
  if (server && (at > 0 || whole)) server->QueueRequest(request);
  if (server) server->Release();
  if (whole) {
    client->uploadRequest = nullptr;
    client->readingBody = 0;
    request->Release();
    SendDone(client);
    return;
  }
  COMMLINK* link = client->HoldLink();
  if (!link) return;
  if (!UploadIsBehind(client)) {
    client->uploadPaused = 0;
    link->Release();
    SendDone(client);
    return;
  }
  client->uploadPaused = 1;
  link->PauseReceive();
  link->Release();
  // The server's side may have caught up meanwhile: its drain found nothing paused.
  ResumeUploadingBrowser(client);
}

void HTTPREQMONITOR::StopUpload(HTTPCONNECTION* client) {
  HTTPREQUEST* request = client ? client->uploadRequest : nullptr;
  if (!request) return;
  client->uploadRequest = nullptr;
  client->uploadLeft = 0;
  client->pendingBody.clear();
  client->pendingInput.clear();
  client->readingBody = 0;
  // The rest of the body is read and dropped; the connection ends after the answer.
  client->discardInput = 1;
  client->persistent = 0;
  client->closeAfterReply = 1;
  // The server never gets a whole body: its connection is not used again.
  if (httpDefinition) httpDefinition->lock.Enter();
  auto* process = dynamic_cast<APPREQUEST*>(request->process);
  DATACONNECTION* server = process ? process->outbound : nullptr;
  if (server) server->AddRef();
  if (httpDefinition) httpDefinition->lock.Leave();
  if (server) {
    server->reusable = 0;
    server->closeAfterReply = 1;
    server->Release();
  }
  request->Release();
  if (client->uploadPaused) {
    client->uploadPaused = 0;
    SendDone(client);
  }
}
