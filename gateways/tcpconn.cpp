/*
 * Turns received buffers into messages and relays them between a client and a server connection. A
 * buffer with bytes left is held by the request or result made from it; one without becomes a
 * disconnect marker, which closes the link it arrived on and, when sent on, winds down the other
 * side. A connection and its current request name each other without counting references, so each
 * clears the other's pointer before it goes. A result reaching a delivering connection restarts
 * the process waiting there; when that does not happen, the result is finished.
 */
#include "gateways/tcpconn.h"

#include <cstring>

#include "comms/linkctl.h"
#include "platform/memorypo.h"
#include "server/appdef.h"

namespace {

// The address a continued buffer's owner word points at.
char g_continuedMark;

}  // namespace

// The mark is an address, compared by IsContinued, so the value of g_continuedMark does not
// matter. Both settings overwrite link[0], so nothing else may keep a pointer there while the mark
// counts.
void MarkContinued(IOBUFFER* buffer, int continued) {
  if (buffer) buffer->link[0] = continued ? &g_continuedMark : nullptr;
}

int IsContinued(const IOBUFFER* buffer) {
  return buffer && buffer->link[0] == &g_continuedMark ? 1 : 0;
}

// ---- TCPCONNECTION -------------------------------------------------------------------

TCPCONNECTION::TCPCONNECTION(LINKCONTROL* linkControl, const char* nameArg, const char* hostText,
                             const char* portText)
    : APPCONNECTION(linkControl, nameArg, hostText, portText) {}

TCPCONNECTION::TCPCONNECTION(APPCONNECTION& model, int32_t first, int32_t deliver)
    : APPCONNECTION(model, first, deliver) {}

TCPCONNECTION::~TCPCONNECTION() {
  {
    // Held over the whole walk, so that the queue stays as it is while the back pointers are
    // cleared.
    MSEMLOCK lock(QueueMutex());
    for (bSPOINTER* node = requestQueue.First(); node != EndNode(); node = node->next) {
      DATAREQUEST* request = node->As<DATAREQUEST>();
      if (request && request->connection == this) request->connection = nullptr;
      if (node == requestQueue.Last()) break;
    }
  }
  LetGoOfCurrentRequest();
}

// The request's way back is cleared only when it still names this connection, since it may have
// become the current one of another. With no current request the cast gives null and nothing more
// happens.
void TCPCONNECTION::LetGoOfCurrentRequest() {
  DATAREQUEST* current = currentRequest;
  currentRequest = nullptr;
  if (auto* tcp = dynamic_cast<TCPREQUEST*>(current); tcp && tcp->currentOf == this) tcp->currentOf = nullptr;
}

// ---- messages ------------------------------------------------------------------------

TCPREQUEST::TCPREQUEST(IOBUFFER* received, COMMLINK*) : DATAREQUEST(nullptr, 1), TCPMSGBASE(received) {}

TCPREQUEST::TCPREQUEST(int32_t value) : DATAREQUEST(nullptr, 0) { word1 = value; }

TCPREQUEST::~TCPREQUEST() {
  // Mirror of LetGoOfCurrentRequest: a connection that has since taken another request keeps that
  // one.
  if (currentOf && currentOf->currentRequest == this) currentOf->currentRequest = nullptr;
  currentOf = nullptr;
  // Clears the pointer before releasing, so the second DropBuffer in the TCPMSGBASE destructor
  // finds nothing to release.
  DropBuffer();
}

TCPRESPONSE::TCPRESPONSE(IOBUFFER* received) : DATARESULT(nullptr, nullptr, 0), TCPMSGBASE(received) {}

TCPRESPONSE::~TCPRESPONSE() { DropBuffer(); }

char* TCPRESPONSE::GetStatusLine(TEXTSPAN* out) {
  if (out && out->text && out->length > 0) out->text[0] = 0;
  return nullptr;
}

int IsDisconnectRequest(DATAREQUEST* request) {
  return request && request->ClassTag() == MakeTag("tcQD") ? 1 : 0;
}

int IsDisconnectResult(DATARESULT* result) {
  return result && result->ClassTag() == MakeTag("tcRD") ? 1 : 0;
}

// ---- TCPREQMONITOR -------------------------------------------------------------------

TCPREQMONITOR::TCPREQMONITOR(LINKCONTROL* linkControl, int32_t loopDirection)
    : REQUESTMONITOR(linkControl, loopDirection) {
  listenerRoutine = &ListenerLoop;
}

TCPREQMONITOR::~TCPREQMONITOR() {
  if (text.text) MEMORYPOOL::FreeBlock(text.text);
  text = TEXTSPAN();
}

// The new connection is answered with one reference, which is the caller's to give up. userValue
// ends up as the mark that DeliversResults reads.
DATACONNECTION* TCPREQMONITOR::CreateConnection(DATACONNECTION* model, int rememberModel,
                                                int32_t userValue) {
  auto* from = dynamic_cast<APPCONNECTION*>(model);
  if (!from) return REQUESTMONITOR::CreateConnection(model, rememberModel, userValue);
  TCPCONNECTION* made = new TCPCONNECTION(*from, rememberModel, userValue);
  made->AddRef();
  return made;
}

REQUESTMONITOR* TCPREQMONITOR::CreateMonitor(int32_t loopDirection) {
  TCPREQMONITOR* made = new TCPREQMONITOR(control, loopDirection);
  // The copy shares the owner, so Lock on either monitor enters the same critical section.
  made->owner = owner;
  made->AddRef();
  return made;
}

// Without an owner both Lock and Unlock do nothing, so the owner must not change between the two
// calls.
void TCPREQMONITOR::Lock() {
  if (owner) owner->lock.Enter();
}

void TCPREQMONITOR::Unlock() {
  if (owner) owner->lock.Leave();
}

// Takes over the caller's reference to the buffer: the request holds it, or it is released here
// when no bytes remain. The request is answered with one reference for the caller.
DATAREQUEST* TCPREQMONITOR::CreateRequest(IOBUFFER* buffer, DATACONNECTION* connection) {
  if (!buffer) return nullptr;
  TCPREQUEST* request = nullptr;
  if (buffer->Remaining() > 0) {
    request = new TCPREQUEST(buffer, connection ? connection->link : nullptr);
  } else {
    buffer->Release();  // the peer closed
    request = new TCPDISCREQUEST();
  }
  request->AddRef();
  return request;
}

DATARESULT* TCPREQMONITOR::CreateResult(IOBUFFER* buffer, DATACONNECTION*) {
  if (!buffer) return nullptr;
  TCPRESPONSE* result = nullptr;
  if (buffer->Remaining() > 0) {
    result = new TCPRESPONSE(buffer);
  } else {
    buffer->Release();
    result = new TCPDISCRESPONSE();
  }
  result->AddRef();
  return result;
}

namespace {

// The peer of that side closed: its link is closed, waking its monitor.
void CloseLinkOf(DATACONNECTION* connection) {
  // HoldLink's reference keeps the link alive through SetClosed and is given back afterwards.
  COMMLINK* link = connection ? connection->HoldLink() : nullptr;
  if (!link) return;
  link->SetClosed(1, 0, -1, 0);
  link->Release();
}

}  // namespace

int TCPREQMONITOR::ProcessRequest(DATAREQUEST* request) {
  if (IsDisconnectRequest(request)) CloseLinkOf(request->connection);
  request->Finish();
  return 1;
}

// A disconnect marker on a delivering connection closes the link and is still delivered, so a
// process waiting for a reply is restarted when the peer closes. Without a waiting process the
// result is finished like any other.
int TCPREQMONITOR::ProcessResult(DATARESULT* result) {
  if (IsDisconnectResult(result)) CloseLinkOf(result->connection);
  auto* connection = dynamic_cast<TCPCONNECTION*>(result->connection);
  if (connection && connection->DeliversResults() && DeliverResult(result)) return 1;
  result->Finish();
  return 1;
}

int TCPREQMONITOR::DeliverResult(DATARESULT* result) {
  auto* connection = dynamic_cast<TCPCONNECTION*>(result ? result->connection : nullptr);
  if (!connection) return 0;
  // Read before the connection lets go of it. Letting go comes before the restart, so a later
  // result does not find the same request waiting.
  DATAREQUEST* waiting = connection->currentRequest;
  connection->LetGoOfCurrentRequest();
  auto* process = dynamic_cast<APPREQUEST*>(waiting ? waiting->process : nullptr);
  if (!process) return 0;
  // The waiting request finds its reply paired with it.
  if (!waiting->result && !result->request) {
    waiting->result = result;
    result->request = waiting;
  }
  // An answer of 0 makes ProcessResult finish the result itself.
  return process->Restart(0, nullptr);
}

// When no link can be held, the buffer stays with the message and is released with it, and a
// marker has no effect.
void TCPREQMONITOR::SendPending(TCPMSGBASE* message, DATACONNECTION* connection, int marker) {
  COMMLINK* link = connection->HoldLink();
  if (!link) return;
  if (message->buffer) {
    IOBUFFER* pending = message->buffer;
    // Cleared before QueueSend, which takes the reference; otherwise the message's destructor
    // would release the buffer a second time.
    message->buffer = nullptr;
    link->QueueSend(pending, 0);  // takes the buffer's reference on every path
  }
  if (marker) {
    // The order of these tests matters: a half-closing link that is still connected must be caught
    // first, or the later branches would close it whole and lose the peer's remaining answer.
    if (link->halfClose && link->IsConnected(nullptr)) {
      // The other side's end, relayed: this side's sending ends behind what
      // was queued before it, and its peer may still answer.
      link->EndSending();
    } else if (link->shutdownSent || link->receivePosted) {
      connection->Disconnect(1, 0);
    } else if (link->IsConnected(nullptr) || link->pending) {
      // Closed once every queued reply is out.
      connection->closeAfterReply = 1;
    } else {
      link->Shutdown(0);
    }
  }
  link->Release();
}

int TCPREQMONITOR::SendRequest(DATAREQUEST* request, DATACONNECTION* connection) {
  if (!connection || !connection->link) return 1;
  if (auto* message = dynamic_cast<TCPREQUEST*>(request))
    SendPending(message, connection, IsDisconnectRequest(request));
  // A request whose finish waits for its queues is finished by the loop once
  // the last queue lets it go (DATACONNECTION::ReleaseDequeued); finishing it
  // here would take the reference of the one that made it.
  return 1;
}

int TCPREQMONITOR::SendResult(DATARESULT* result, DATACONNECTION* connection) {
  if (!connection || !connection->link) return 1;
  if (auto* message = dynamic_cast<TCPRESPONSE*>(result))
    SendPending(message, connection, IsDisconnectResult(result));
  // Results, unlike requests, are finished here, and only once they are done.
  if (result->IsDone()) result->Finish();
  return 1;
}

// ---- helpers -------------------------------------------------------------------------

int32_t CollectMessageText(IOBUFFER* first, COMMLINK* link, TEXTSPAN* out, int release) {
  // For buffers of 4 and 3 bytes, counting answers 8. With a room of 10 the copy puts the NUL at
  // index 7 and also answers 8. For buffers of 6 and 8 bytes only 4 of the second fit: byte 9
  // becomes the NUL and 10 is answered, leaving 9 bytes of text.
  const int counting = !out || !out->text;
  const int32_t room = counting ? 0 : out->length;
  int32_t copied = 0;
  IOBUFFER* buffer = first;
  // Bounded by the buffers the message spans: each turn takes the next one.
  while (buffer) {
    size_t available = buffer->Remaining();
    if (counting) {
      copied += int32_t(available);
    } else {
      size_t take = available < size_t(room - copied) ? available : size_t(room - copied);
      std::memcpy(out->text + copied, buffer->Cursor(), take);
      copied += int32_t(take);
    }
    // Read before the release, after which the buffer may be gone.
    const int continued = IsContinued(buffer);
    // Buffers taken from the link here are this routine's to let go.
    if (release || buffer != first) buffer->Release();
    buffer = nullptr;
    // Once the room is full, continued buffers not yet taken stay on the link. Counting has no
    // room to fill and runs to the end of the message.
    if (!counting && copied >= room) break;
    if (continued && link) buffer = link->NextReceived();
  }
  if (counting) return copied + 1;
  if (room <= 0) return 0;
  if (copied >= room) {
    out->text[room - 1] = 0;
    return copied;
  }
  out->text[copied] = 0;
  return copied + 1;
}

namespace {

// Serves both queues: the member pointer picks QueueRequest or QueueResult, and MESSAGE follows
// from it.
template <class MARKER, class MESSAGE>
MARKER* QueueMarker(DATACONNECTION* connection, int (DATACONNECTION::*queue)(MESSAGE*)) {
  if (!connection) return nullptr;
  MARKER* marker = new MARKER();
  marker->AddRef();  // the maker's, given up by the finish below
  // The answer is kept across Finish, which must run in both cases so that a marker the queue
  // refused is let go as well.
  const int queued = (connection->*queue)(marker);
  // Finished now: released once the loop has handled it.
  marker->Finish();
  if (queued) return marker;
  connection->Disconnect(1, 0);
  return nullptr;
}

}  // namespace

TCPDISCREQUEST* QueueDisconnectRequest(DATACONNECTION* connection) {
  return QueueMarker<TCPDISCREQUEST>(connection, &DATACONNECTION::QueueRequest);
}

TCPDISCRESPONSE* QueueDisconnectResult(DATACONNECTION* connection) {
  return QueueMarker<TCPDISCRESPONSE>(connection, &DATACONNECTION::QueueResult);
}
