#include "comms/datareq.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "comms/commlink.h"
#include "comms/dataconn.h"
#include "comms/objsend.h"
#include "platform/abend.h"

namespace {

// A body that arrives whole in a receive buffer at least this large is kept as
// that buffer; a smaller one is cheaper to copy than to hold a buffer for.
constexpr size_t kHeldBodyLeast = 4096;

std::mutex requestIdGuard;
IDCONTROL* builtInRequestIds = nullptr;
IDCONTROL* installedRequestIds = nullptr;

// Copies a field's value as NUL-terminated text into the buffer; answers the
// bytes copied. The buffer's length field is left alone.
int32_t CopyText(const FIELD* field, const TEXTSPAN* buffer) {
  if (!buffer || !buffer->text || buffer->length <= 0) return 0;
  if (!field) {
    buffer->text[0] = '\0';
    return 0;
  }
  return field->GetValue(*buffer, 1);
}

void ReleaseField(FIELD*& field) {
  if (field) field->Release();
  field = nullptr;
}

}  // namespace

// The built-in allocator goes before the platform that holds its memory.
namespace {
struct REQUESTIDSEND {
  ~REQUESTIDSEND() {
    std::lock_guard<std::mutex> lock(requestIdGuard);
    if (builtInRequestIds) builtInRequestIds->Release();
    builtInRequestIds = nullptr;
  }
} requestIdsEnd;
}  // namespace

IDCONTROL* RequestIdControl() {
  std::lock_guard<std::mutex> lock(requestIdGuard);
  if (installedRequestIds) return installedRequestIds;
  if (!builtInRequestIds) {
    builtInRequestIds = new IDCONTROL(0, 1);
    builtInRequestIds->AddRef();
  }
  return builtInRequestIds;
}

IDCONTROL* SetRequestIdControl(IDCONTROL* ids) {
  std::lock_guard<std::mutex> lock(requestIdGuard);
  IDCONTROL* old = installedRequestIds ? installedRequestIds : builtInRequestIds;
  installedRequestIds = ids;
  return old;
}

// ---------------------------------------------------------------- REQUESTPROCESS

REQUESTPROCESS::~REQUESTPROCESS() {
  if (message && message->process == this) message->process = nullptr;
  if (message && message->secondProcess == this) message->secondProcess = nullptr;
  message = nullptr;
  // A waiting step holds a reference, so it cannot be destroyed while it waits;
  // a step destroyed anyway still leaves the object's chain.
  if (waiting && waitedObject && waitNode && waitNode->IsLinked()) waitedObject->waiting.Remove(waitNode);
  waiting = 0;
  waitNode = nullptr;
}

bSPOINTER* REQUESTPROCESS::WaitForObject(DATAOBJECT* object) {
  if (!object) return EndNode();
  std::lock_guard<std::mutex> lock(m_waitLock);
  if (waiting) return waitNode;
  // The wait holds the step: the object's chain may outlive every other holder.
  AddRef();
  bSPOINTER* node = object->waiting.Append(this);
  if (node == EndNode()) {
    DropReference();
    return node;
  }
  waitedObject = object;
  waitNode = node;
  clearedWord = 0;
  waiting = 1;
  waitStarted = 1;
  return node;
}

void REQUESTPROCESS::StopWaiting(int alreadyUnlinked) {
  DATAOBJECT* object;
  bSPOINTER* node;
  {
    std::lock_guard<std::mutex> lock(m_waitLock);
    if (!waiting || !waitedObject || !waitNode) return;
    object = waitedObject;
    node = waitNode;
    waitNode = nullptr;
    waiting = 0;
  }
  if (!alreadyUnlinked) object->waiting.Remove(node);
  // Last: this may be the step's final reference.
  Release();
}

DATARESULT* REQUESTPROCESS::GetResult() const { return message ? message->result : nullptr; }

// ---------------------------------------------------------------- DATAREQBASE

DATAREQBASE::DATAREQBASE() : STREAMABLE(kMessageStreamFlags, 0) {}

DATAREQBASE::~DATAREQBASE() {
  bodyIterator.End();
  StopReading(this);
  DropBody();
}

DATASTORE* DATAREQBASE::TextStore() const { return textStore ? textStore : SystemStore(); }

FIELD* DATAREQBASE::NewText(const char* text, int32_t length) {
  DATASTORE* store = TextStore();
  ALLOCATOR* allocator = store ? store->FieldAllocator() : nullptr;
  void* entry = allocator ? allocator->AllocEntry() : nullptr;
  if (!entry) return nullptr;
  FIELD* field = ::new (entry) FIELD(static_cast<TABLE*>(store));
  size_t n = length < 0 ? (text ? std::strlen(text) : 0) : size_t(length);
  field->SetValue(std::string_view(text ? text : "", text ? n : 0));
  return field;
}

void DATAREQBASE::DropBody() {
  StopReading(this);
  DATAOBJECT* old = body;
  body = nullptr;
  if (old && !bodyBorrowed) old->Release();
  bodyBorrowed = 0;
}

int DATAREQBASE::AppendBody(IOBUFFER* first, DATACONNECTION* source, int32_t length) {
  if (!body) {
    // A body of its own: an object of the system store that the store does not list.
    body = new DATAOBJECT(nullptr, nullptr, 0, 0);
    if (!body) Abend("STG101", this, sizeof *this);
    body->AddRef();
    bodyBorrowed = 0;
  }
  if (length < 0) length = 0;
  // The usual case, a new body in one buffer: its bytes go into the body as
  // they are, without a copy on the way.
  if (first && body->DataLength() == 0 && !COMMLINK::IsHeld(first)) {
    const int32_t n = int32_t(std::min<size_t>(first->Remaining(), size_t(length)));
    // A large buffer that holds exactly the body becomes the body itself: the
    // body's chain takes a reference, and a send of the body clones it.
    if (first->Remaining() >= kHeldBodyLeast && first->Remaining() == size_t(n)) {
      body->bufferChain = 1;
      body->SetData(TEXTSPAN("", 0), 0);
      const int held = body->AppendBuffer(first, -1) && body->DataLength() == uint32_t(n);
      if (held) {
        first->Release();
        return 1;
      }
      body->SetData(std::string_view(), 1);  // back to a block, filled by the copy below
    }
    const std::string_view bytes(reinterpret_cast<const char*>(first->Cursor()), size_t(n));
    const int stored = body->SetData(bytes, 1) == n;
    first->Release();
    return stored ? 1 : 0;
  }
  // A body that arrives over several messages grows by each one's bytes.
  std::string bytes = body->DataLength() > 0 ? body->Data() : std::string();
  COMMLINK* link = source ? source->link : nullptr;
  int32_t done = 0;
  IOBUFFER* buffer = first;
  // Bounded by the bytes wanted: every buffer either adds bytes or ends the chain.
  while (buffer && done < length) {
    int32_t n = int32_t(std::min<size_t>(buffer->Remaining(), size_t(length - done)));
    if (n > 0) {
      bytes.append(reinterpret_cast<const char*>(buffer->Cursor()), size_t(n));
      done += n;
    }
    int more = COMMLINK::IsHeld(buffer);
    buffer->Release();
    buffer = nullptr;
    if (more && link && done < length) buffer = link->NextReceived();
    if (n <= 0 && !more) break;
  }
  if (buffer) buffer->Release();
  // Only the bytes that came: a chain shorter than the length is not padded.
  return body->SetData(std::string_view(bytes), 1) == int32_t(bytes.size()) ? 1 : 0;
}

void DATAREQBASE::RewindBody() {
  bodySent = 0;
  secondPart = 0;
  skip = 0;
  buffersSent = 0;
  trimmedCount = 0;
  sentSinceTrim = 0;
  trimPosition = nullptr;
  remaining = -1;
  bodyIterator.End();
}

int DATAREQBASE::NoteQueued() {
  std::lock_guard<std::mutex> lock(m_countLock);
  if (done) return 0;
  ++queuedCount;
  return 1;
}

int DATAREQBASE::NoteDequeued() {
  std::lock_guard<std::mutex> lock(m_countLock);
  ++dequeuedCount;
  return finishPending && dequeuedCount >= queuedCount ? 1 : 0;
}

int DATAREQBASE::SettleFinish() {
  if (dequeuedCount >= queuedCount) {
    finishPending = 0;
    done = 1;
    return 1;
  }
  finishPending = 1;
  return 0;
}

// ---------------------------------------------------------------- DATAREQUEST

DATAREQUEST::DATAREQUEST(const char* command, int allocateId) {
  isRequest = 1;
  if (allocateId) {
    IDCONTROL* ids = RequestIdControl();
    if (ids) ids->AllocateId(requestId);
  }
  if (command) SetCommand(command, 0);
}

DATAREQUEST::~DATAREQUEST() {
  ReleaseField(commandText);
  ReleaseField(secondText);
  ReleaseField(statusText);
  ReleaseField(credentialsText);
  if (result && result->request == this) result->request = nullptr;
  if (keptResult && keptResult->request == this) keptResult->request = nullptr;
  result = keptResult = nullptr;
  if (process && process->message == this) process->message = nullptr;
  if (secondProcess && secondProcess->message == this) secondProcess->message = nullptr;
  process = secondProcess = nullptr;
  if (peerLink && peerLink->peerBackLink == this) peerLink->peerBackLink = nullptr;
  if (peerBackLink && peerBackLink->peerLink == this) peerBackLink->peerLink = nullptr;
  peerLink = peerBackLink = nullptr;
}

void DATAREQUEST::PairPeer(DATAREQUEST* other) {
  peerLink = other;
  if (other) other->peerBackLink = this;
}

FIELD* DATAREQUEST::SetCommand(const char* text, int32_t length) {
  ReleaseField(commandText);
  if (text) commandText = NewText(text, length > 0 ? length : -1);
  return commandText;
}

char* DATAREQUEST::GetCommand(TEXTSPAN* buffer) {
  if (!buffer) return nullptr;
  if (!buffer->text) {
    buffer->length = commandText ? int32_t(commandText->Length()) : 0;
    return nullptr;
  }
  if (!commandText) {
    if (buffer->length > 0) buffer->text[0] = '\0';
    buffer->length = 0;
    return buffer->text;
  }
  buffer->length = CopyText(commandText, buffer);
  return buffer->text;
}

char* DATAREQUEST::GetCommandWord(TEXTSPAN* buffer, int ignored) {
  (void)ignored;
  char* text = GetCommand(buffer);
  if (!text) return text;
  int32_t n = 0;
  while (n < buffer->length && text[n] != ' ' && text[n] != '\n' && text[n] != '\t' && text[n])
    ++n;
  text[n] = '\0';
  buffer->length = n;
  return text;
}

char* DATAREQUEST::GetText2(TEXTSPAN* buffer) {
  if (!buffer || !buffer->text) return nullptr;
  if (secondText) CopyText(secondText, buffer);
  return buffer->text;
}

char* DATAREQUEST::GetCredentials(TEXTSPAN* buffer) {
  if (!buffer || !buffer->text) return nullptr;
  if (credentialsText) CopyText(credentialsText, buffer);
  return buffer->text;
}

FIELD* DATAREQBASE::SetOptionalText(FIELD*& field, const char* text) {
  if (!text) {
    ReleaseField(field);
    return nullptr;
  }
  if (field) {
    field->SetValue(std::string_view(text));
    return field;
  }
  field = NewText(text);
  return field;
}

FIELD* DATAREQUEST::SetText2(const char* text) {
  return SetOptionalText(secondText, text);
}

FIELD* DATAREQUEST::SetCredentials(const char* text) {
  return SetOptionalText(credentialsText, text);
}

char* DATAREQUEST::GetStatusText(TEXTSPAN* buffer) {
  if (!buffer || !buffer->text) return nullptr;
  CopyText(statusText, buffer);
  return buffer->text;
}

FIELD* DATAREQUEST::SetStatusText(const char* text) {
  ReleaseField(statusText);
  if (text) statusText = NewText(text);
  return statusText;
}

void DATAREQUEST::CopyStatusText(DATARESULT* from) {
  if (statusText)
    statusText->ClearValue();
  else
    statusText = NewText("");
  if (statusText && from && from->statusText) statusText->CopyValue(*from->statusText);
}

void DATAREQUEST::Reset(int keepResult) {
  ++resetCount;
  {
    std::lock_guard<std::mutex> lock(m_countLock);
    done = 0;
  }
  sent = 0;
  resetWord = 0;
  if (keepResult && result) {
    result->connection = nullptr;
    return;
  }
  DATARESULT* old = result;
  if (old) old->Finish();  // unpairs it from this request
  result = nullptr;
}

void DATAREQUEST::Finish() {
  {
    std::lock_guard<std::mutex> lock(m_countLock);
    if (finished) return;
    if (!SettleFinish()) return;
    finished = 1;
  }
  Release();
}

int DATAREQUEST::WriteBody(STREAMBUF* buffer) {
  STREAMHEADER header;
  header.length = 2;
  buffer->BeginWrite(header);
  uint8_t bytes[2] = {uint8_t(streamFlag & 0xFF), uint8_t(streamedFlag & 0xFF)};
  buffer->Write(bytes, sizeof bytes);
  buffer->EndWrite();
  return 1;
}

int DATAREQUEST::ReadBody(STREAMBUF* buffer) {
  STREAMHEADER header;
  buffer->BeginRead(&header);
  uint8_t bytes[2] = {0, 0};
  buffer->Read(bytes, sizeof bytes);  // a byte missing from the record reads as 0
  buffer->EndRead();
  streamFlag = bytes[0] ? 1 : 0;
  streamedFlag = bytes[1] ? 1 : 0;
  return 1;
}

uint32_t DATAREQUEST::BodySize(int headerOnly) {
  if (headerOnly && (m_headerFlags & kStreamMaySpan)) return 0;
  return body ? body->CacheSize() : 0;
}

// ---------------------------------------------------------------- DATARESULT

DATARESULT::DATARESULT(DATAREQUEST* forRequest, DATARESULT* model, int owner) {
  isRequest = 0;
  ownerMark = owner;
  if (forRequest) {
    request = forRequest;
    forRequest->result = this;
    m_objectId = forRequest->m_objectId;
    textStore = forRequest->textStore;
    if (model && model->statusText && forRequest->textStore) {
      statusText = NewText("");
      if (statusText) statusText->CopyValue(*model->statusText);
    }
  }
}

DATARESULT::~DATARESULT() {
  ReleaseField(statusText);
  Unpair();
}

void DATARESULT::Unpair() {
  DATAREQUEST* paired = request;
  request = nullptr;
  if (!paired) return;
  if (paired->result == this) paired->result = nullptr;
  if (paired->keptResult == this) paired->keptResult = nullptr;
}

char* DATARESULT::GetStatusText(TEXTSPAN* buffer) {
  if (!buffer || !buffer->text) return nullptr;
  CopyText(statusText, buffer);
  return buffer->text;
}

FIELD* DATARESULT::SetStatusText(const char* text) {
  ReleaseField(statusText);
  if (!text) return nullptr;
  // In the paired request's text store; the system store when unpaired.
  textStore = request ? request->textStore : nullptr;
  statusText = NewText(text);
  return statusText;
}

int DATARESULT::AppendBody(IOBUFFER* first, DATACONNECTION* source, int32_t length) {
  if (!body && request && request->body) {
    // The reply's body takes the place of what the request carried.
    body = request->body;
    bodyBorrowed = 1;
    body->SetData(std::string_view(), 1);
  }
  return DATAREQBASE::AppendBody(first, source, length);
}

int DATARESULT::IsStatusSuccess() {
  const char* status = GetStatus();
  if (!status || !*status) return 0;
  for (const char* p = status; *p; ++p)
    if (*p != '0') return 0;
  return 1;
}

void DATARESULT::Finish() {
  Unpair();
  {
    std::lock_guard<std::mutex> lock(m_countLock);
    if (ownerMark) return;
    if (!SettleFinish()) return;
    ownerMark = 1;
  }
  Release();
}

int DATARESULT::WriteBody(STREAMBUF* buffer) {
  STREAMHEADER header;
  header.length = 0;
  buffer->BeginWrite(header);
  buffer->EndWrite();
  return 1;
}

int DATARESULT::ReadBody(STREAMBUF* buffer) {
  STREAMHEADER header;
  buffer->BeginRead(&header);
  buffer->EndRead();
  return 1;
}

uint32_t DATARESULT::BodySize(int headerOnly) {
  if (headerOnly && (m_headerFlags & kStreamMaySpan)) return 0;
  return body ? body->CacheSize() : 0;
}
