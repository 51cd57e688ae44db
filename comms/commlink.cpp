#include "comms/commlink.h"

#include <atomic>
#include <cstring>
#include <ctime>

#include "platform/abend.h"

LINKCONTROL* DefaultLinkControl = nullptr;

namespace {
// Held sends go out together once this many buffers wait.
constexpr int32_t kHeldSendBatch = 16;
int g_linkModules = 0;

// The hold mark a receive hook puts on a buffer it has not accepted whole.
char g_holdMark;

int64_t NowSeconds() { return int64_t(std::time(nullptr)); }
}  // namespace

// ---- construction ----------------------------------------------------------

COMMLINK::COMMLINK(int32_t kind, LINKCONTROL* linkControl)
    : control(linkControl ? linkControl : DefaultLinkControl), m_ownMutex(1) {
  inboundCapable = kind == LINK_BOTH || kind == LINK_INBOUND ? 1 : 0;
  outboundCapable = kind == LINK_BOTH || kind == LINK_OUTBOUND ? 1 : 0;
  framed = control ? control->framed : 0;
  mutex = &m_ownMutex;
  chainMutex = mutex;
}

COMMLINK::~COMMLINK() {
  // The kinds close with discard before they go; whatever is left is given back.
  if (!discarded) COMMLINK::Close(1);
  SetLine(nullptr);
}

void COMMLINK::UseMutex(MSEMAPHORE* connectionMutex) {
  bool chainsFollow = chainMutex == mutex;
  mutex = connectionMutex ? connectionMutex : &m_ownMutex;
  if (chainsFollow) chainMutex = mutex;
}

void COMMLINK::SetLine(LINKINTERFACE* newLine) {
  MSEMLOCK lock(*mutex);
  if (line == newLine) return;
  if (line) {
    if (idle) --line->idleLinks;
    --line->links;
  }
  line = newLine;
  if (line) {
    if (idle) ++line->idleLinks;
    ++line->links;
  }
}

// ---- buffers ---------------------------------------------------------------

void COMMLINK::MarkHeld(IOBUFFER* buffer, int held) { buffer->link[1] = held ? &g_holdMark : nullptr; }

int COMMLINK::IsHeld(const IOBUFFER* buffer) { return buffer->link[1] == &g_holdMark ? 1 : 0; }

IOBUFFER* COMMLINK::NewBuffer(int32_t size) {
  BUFFERGROUP* group = pool ? pool : (SpBlock.control ? &SpBlock.control->bufferGroup : nullptr);
  if (!group) return nullptr;
  IOBUFFER* buffer = size > 0 ? group->GetBuffer(size) : group->GetBuffer(0, 0);
  if (buffer) buffer->StartWrite();
  return buffer;
}

void COMMLINK::ReleaseChain(CHAIN<IOBUFFER>& chain) {
  MSEMLOCK lock(*chainMutex);
  for (int32_t guard = chain.Count(); guard >= 0 && !chain.IsEmpty(); --guard) chain.RemoveFirst()->Release();
}

void COMMLINK::AppendReceived(IOBUFFER* buffer) {
  MSEMLOCK lock(*chainMutex);
  receiveChain.Append(buffer);
  ++buffersReceived;
}

void COMMLINK::CountMoved(int32_t received, int32_t sent) {
  bytes += received + sent;
  if (line) line->AddTraffic(received, sent);
  // Taken by another thread (MoveLinkCounts) while the link moves more.
  if (received) unreportedReceived += received;
  if (sent) unreportedSent += sent;
}

int32_t COMMLINK::ReceivedCount() {
  MSEMLOCK lock(*chainMutex);
  return receiveChain.Count();
}

int32_t COMMLINK::SendCount() {
  MSEMLOCK lock(*chainMutex);
  return sendChain.Count();
}

int32_t COMMLINK::ReadSocket(IOBUFFER*) { return 0; }

int COMMLINK::EndedBadly() { return errorCode || reset || closeMode == 1 ? 1 : 0; }

int COMMLINK::HoldReadAhead(int32_t most) {
  MSEMLOCK lock(*chainMutex);
  // Below the mark (the consumer took buffers some other way): not held.
  readAheadMost = receiveChain.Count() < most ? 0 : most;
  return readAheadMost ? 1 : 0;
}

// Under the chain lock, after a received buffer was taken: 1 when the reading
// held back for the consumer is to go on (the caller wakes the link).
int COMMLINK::ReadAheadResumes() {
  if (readAheadMost == 0 || receiveChain.Count() > readAheadMost / 2) return 0;
  readAheadMost = 0;
  return 1;
}

IOBUFFER* COMMLINK::NextReceived() {
  {
    IOBUFFER* taken = nullptr;
    int resume = 0;
    {
      MSEMLOCK lock(*chainMutex);
      if (!receiveChain.IsEmpty()) {
        taken = receiveChain.RemoveFirst();
        resume = ReadAheadResumes();
      }
    }
    if (resume) Wake();
    if (taken) return taken;
  }
  if (queued || !HasReceivedData()) return nullptr;
  IOBUFFER* buffer = NewBuffer(nextBufferSize);
  if (!buffer) return nullptr;
  int32_t got = ReadSocket(buffer);
  if (got <= 0) {
    buffer->Release();
    return nullptr;
  }
  buffer->StartRead(size_t(got));
  // The reader expects that many bytes fewer now.
  if (nextBufferSize > 0) nextBufferSize = got < nextBufferSize ? nextBufferSize - got : 0;
  return buffer;
}

IOBUFFER* COMMLINK::NextReceivedRaw() {
  IOBUFFER* taken = nullptr;
  int resume = 0;
  {
    MSEMLOCK lock(*chainMutex);
    for (bSPOINTER* node = receiveChain.First(); node != EndNode(); node = node->next) {
      if (!IsHeld(node->As<IOBUFFER>())) {
        taken = receiveChain.Remove(node);
        resume = ReadAheadResumes();
        break;
      }
    }
  }
  if (resume) Wake();
  return taken;
}

IOBUFFER* COMMLINK::GetCarryOverBuffer(int32_t size, int extendCurrent) {
  RECEIVELOCK lock(this);
  if (extendCurrent && receiveBuffer) {
    size_t room = receiveBuffer->Size() - receiveBuffer->Used();
    size_t wanted = size > 0 && size_t(size) < room ? size_t(size) : room;
    receiveBuffer->SetRemaining(wanted);
    if (receiveBuffer->Used() > 0 && dataReady == 0) dataReady = 1;
    return receiveBuffer;
  }
  int32_t asked = 0;
  if (smallBuffersLeft > 0)
    --smallBuffersLeft;
  else
    asked = nextBufferSize;
  IOBUFFER* buffer = NewBuffer(asked);
  if (!buffer) return nullptr;
  if (size > 0 && size_t(size) < buffer->Size()) buffer->SetRemaining(size_t(size));
  if (carryOverBuffer) carryOverBuffer->Release();
  carryOverBuffer = buffer;
  return buffer;
}

int COMMLINK::QueueSend(IOBUFFER* buffer, int force) {
  if (!buffer) return 0;
  // The buffer's reference is taken on every path: the send chain keeps it, or it
  // is released here, so a caller never releases it after the call.
  int toChain;
  bool refused = false;
  bool wait = false;
  {
    MSEMLOCK lock(*chainMutex);
    toChain = queued || force || !sendChain.IsEmpty();
    if (toChain) {
      // A close that discarded the link's buffers (on another thread, after the
      // writer found the link connected) is final: nothing more stays on it.
      if (discarded || (sendQueueLimit > 0 && sendChain.Count() >= sendQueueLimit)) {
        refused = true;
      } else {
        ++queuedSends;
        sendChain.Append(buffer);
        // Held sends wait for a batch, and never fill the chain up to its limit.
        const int32_t count = sendChain.Count();
        wait = sendsHeld > 0 && !force && count < kHeldSendBatch &&
               (sendQueueLimit <= 0 || count + 1 < sendQueueLimit);
      }
    }
  }
  if (refused) {
    buffer->Release();
    return 0;
  }
  if (toChain) {
    if (!wait) Flush();
    return 1;
  }
  TEXTSPAN bytes(reinterpret_cast<char*>(buffer->Cursor()), int32_t(buffer->Remaining()));
  int result = Write(bytes, 0);
  buffer->Release();
  return result;
}

void COMMLINK::ReleaseSends() {
  if (--sendsHeld > 0) return;
  int waiting;
  {
    MSEMLOCK lock(*chainMutex);
    waiting = !sendChain.IsEmpty();
  }
  if (waiting) Flush();
}

int COMMLINK::PostReceiveBuffer() {
  IOBUFFER* buffer = postReceiveBuffers ? NewBuffer(0) : nullptr;
  if (!buffer) {
    receivePosted = 0;
    return 0;
  }
  MSEMLOCK lock(*chainMutex);
  receiveChain.Append(buffer);
  receivePosted = 1;
  return 1;
}

// ---- the base operations ---------------------------------------------------

int COMMLINK::Open(const char*, BUFFERGROUP* bufferPool, int32_t limit) {
  MSEMLOCK lock(*mutex);
  if (open) return kLinkAlreadyOpen;
  pool = bufferPool ? bufferPool : (SpBlock.control ? &SpBlock.control->bufferGroup : nullptr);
  int32_t poolSize = pool && pool->pools[0] ? pool->pools[0]->BufferSize() : 0;
  bufferSize = framed ? poolSize - 4 : poolSize;
  sendQueueLimit = limit;
  receiveRateLimit = control ? control->receiveRateLimit : 0;
  open = 1;
  discarded = 0;
  errorCode = 0;
  lastSocketError = 0;
  refused = 0;
  reset = 0;
  return 0;
}

int COMMLINK::Close(int discard) {
  MSEMLOCK lock(*mutex);
  if (discard) {
    discarded = 1;
    IOBUFFER* held[3] = {receiveBuffer, carryOverBuffer, sendBuffer};
    receiveBuffer = carryOverBuffer = sendBuffer = nullptr;
    for (IOBUFFER* buffer : held)
      if (buffer) buffer->Release();
    ReleaseChain(receiveChain);
    ReleaseChain(sendChain);
    queuedSends = 0;
  }
  if (line && idle) SetIdle(0);
  connection = 0;
  notifyPending = 0;
  open = 0;
  lookupPending = 0;
  pending = 0;
  receivePosted = 0;
  return 0;
}

COMMLINK* COMMLINK::Lock() { return nullptr; }

RECEIVELOCK::RECEIVELOCK(COMMLINK* link) : m_link(link), m_locked(link->Lock()) {
  if (!m_locked) link->Mutex().Reserve();
}

RECEIVELOCK::~RECEIVELOCK() {
  if (m_locked)
    m_link->Unlock(m_locked);
  else
    m_link->Mutex().Release();
}

void COMMLINK::Unlock(COMMLINK*) {}

int COMMLINK::GetLocalHostName(char* buffer, int32_t length, int) {
  if (buffer && length > 0) buffer[0] = 0;
  return 0;
}

int COMMLINK::CanRecycle() { return recyclable; }

int COMMLINK::Recycle() { return 0; }

void COMMLINK::Wake() {}

int COMMLINK::IsConnected(STORABLE*) {
  // Asked by senders on any thread while the link's own threads close it.
  return open && connection && errorCode == 0 && closing == 0 ? 1 : 0;
}

int COMMLINK::HasReceivedData() {
  MSEMLOCK lock(*chainMutex);
  return receiveChain.IsEmpty() ? 0 : 1;
}

int COMMLINK::HasSendWork(STORABLE* request) {
  int usable = request ? IsConnected(request) : (pending ? 1 : COMMLINK::IsConnected(nullptr));
  if (!usable) return 0;
  MSEMLOCK lock(*chainMutex);
  return moreToSend || sendBuffer || !sendChain.IsEmpty() ? 1 : 0;
}

int COMMLINK::SendPending(int force) { return force ? IsConnected(nullptr) : COMMLINK::IsConnected(nullptr); }

int COMMLINK::Read(TEXTSPAN target, TEXTSPAN* result) {
  if (!queued && ReceivedCount() == 0) return 0;
  IOBUFFER* buffer = NextReceived();
  if (!buffer) return 0;
  // A framed buffer starts with its length word, unless part of it was read already.
  if (framed && buffer->Used() == 0 && buffer->Remaining() >= 4) {
    uint8_t word[4];
    buffer->Read(word, sizeof word);
  }
  size_t room = target.length > 0 ? size_t(target.length) : 0;
  size_t copied = buffer->Read(target.text, room);
  if (result) {
    result->text = target.text;
    result->length = int32_t(copied);
  }
  if (buffer->Remaining() > 0) {
    // What did not fit is read next time.
    MSEMLOCK lock(*chainMutex);
    receiveChain.InsertBefore(buffer, receiveChain.First());
  } else {
    buffer->Release();
  }
  return 1;
}

int COMMLINK::Write(TEXTSPAN data, int force) {
  if (!queued && !force) return 0;
  if (!IsConnected(nullptr)) return 0;
  if (data.length <= 0) return 1;
  if (bufferSize <= 0) return 0;
  // A framed message travels in one buffer; the receiver refuses a longer one.
  if (framed && data.length > bufferSize) return 0;
  const char* next = data.text;
  int32_t left = data.length;
  bool first = true;
  // The pieces go out together.
  HoldSends();
  struct RELEASE {
    COMMLINK* link;
    ~RELEASE() { link->ReleaseSends(); }
  } release{this};
  while (left > 0) {
    IOBUFFER* buffer = NewBuffer(0);
    if (!buffer) return 0;
    size_t room = buffer->Size();
    if (framed && first) {
      uint32_t length = uint32_t(data.length);
      buffer->Write(&length, sizeof length);
      room -= sizeof length;
    }
    first = false;
    size_t n = size_t(left) < room ? size_t(left) : room;
    buffer->Write(next, n);
    next += n;
    left -= int32_t(n);
    buffer->StartRead(buffer->Used());
    if (!QueueSend(buffer, force)) return 0;  // the buffer is gone either way
  }
  return 1;
}

void COMMLINK::SetMode(int32_t blockingMode, int32_t option) {
  blocking = blockingMode;
  modeOption = option;
}

void COMMLINK::SetIdle(int idleMark) {
  MSEMLOCK lock(*mutex);
  int wanted = idleMark ? 1 : 0;
  if (!line || idle == wanted) return;
  idle = wanted;
  line->idleLinks += wanted ? 1 : -1;
}

void COMMLINK::SetConnected(int32_t value, int quiet) {
  if (value && !connection && active && owner && !quiet) notifyPending = 1;
  pending = 0;
  connection = value;
}

void COMMLINK::SetClosed(int32_t state, int32_t mode, int32_t code, int noWake) {
  closing = state;
  closedState = state;
  closeMode = mode;
  if (state) {
    pending = 0;
    peerClosed = 0;
    notifyPending = 0;
    receivePaused = 0;
  }
  if (code == kLinkOrderlyClose) {
    peerClosed = 1;
    closedState = 0;
  } else if (code != -1) {
    errorCode = code;
  }
  if (state && !noWake) Wake();
}

void COMMLINK::SetNotify(int32_t pendingValue, int quiet) {
  if (notifyPending && pendingValue == 0 && quiet == 0) {
    notifyPending = 0;
    if (control) {
      // Under the link's lock, as every change of its socket and event mask:
      // the loop asks this while the event thread may be closing the link.
      COMMLINK* held = Lock();
      control->UpdateLink(this);
      Unlock(held);
    }
    Wake();
    return;
  }
  notifyPending = pendingValue;
}

void COMMLINK::SetActive(int32_t activeValue) { active = activeValue; }

void COMMLINK::EndSending() { Shutdown(0); }

int COMMLINK::Shutdown(int32_t) {
  shutdownSent = 1;
  closing = 1;
  Wake();
  return 0;
}

void COMMLINK::PauseReceive() {
  RECEIVELOCK lock(this);
  receivePaused = 1;
  dataReady = 0;
}

void COMMLINK::ResumeReceive(int) {
  RECEIVELOCK lock(this);
  size_t held = receiveBuffer ? receiveBuffer->Used() : 0;
  if (held > 0 || (carryOverBuffer && carryOverBuffer->Used() > 0)) {
    if (dataReady == 0) dataReady = 1;
    if (receiveRateLimit > 0) {
      rateWindowStart = NowSeconds();
      rateWindowBytes = int32_t(held);
    }
  }
  throttled = 0;
  receivePaused = 0;
}

IOBUFFER* COMMLINK::WaitForData() {
  for (;;) {
    IOBUFFER* buffer = NextReceived();
    if (buffer) return buffer;
    if (errorCode || !wakeEvent) return nullptr;
    // A link that can deliver nothing more would wait for ever; what arrived
    // just before its end is still handed out.
    if (!open || closing || peerClosed || peerEnded || (!pending && !IsConnected(nullptr))) return NextReceived();
    wakeEvent->Wait(-1);
    wakeEvent->Reset();
  }
}

int COMMLINK::Flush() { return IsConnected(nullptr); }

// ---- module ----------------------------------------------------------------

DCOMLINK_INIT::DCOMLINK_INIT() {
  if (g_linkModules++ != 0) return;
  DefaultLinkControl = new LINKCONTROL();
  DefaultLinkControl->AddRef();
  LinkInterfaces = new CHAIN<LINKINTERFACE>(1);
  LinkInterfaces->AddRef();
}

DCOMLINK_INIT::~DCOMLINK_INIT() {
  if (--g_linkModules != 0) return;
  CHAIN<LINKINTERFACE>* lines = LinkInterfaces;
  LinkInterfaces = nullptr;
  lines->Clear(1);
  lines->Release();
  LINKCONTROL* control = DefaultLinkControl;
  DefaultLinkControl = nullptr;
  control->Release();
}
