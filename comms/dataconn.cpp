#include "comms/dataconn.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <utility>
#include <vector>

#include "comms/heldscope.h"
#include "platform/spsystem.h"
#include "platform/timevalu.h"
#include "platform/trace.h"

namespace {

// Connection traces: COMM category, event 3, the text first.
constexpr uint32_t kConnectionTrace = 3;

void CopyText(char* out, size_t size, const char* text) {
  if (!text) {
    out[0] = '\0';
    return;
  }
  size_t n = std::min(std::strlen(text), size - 1);
  std::memcpy(out, text, n);
  out[n] = '\0';
}

TIMERCONTROL* Timers() { return SpBlock.control ? &SpBlock.control->timers : nullptr; }

// The monitor that serves the connection, read once: its final pass lets go of
// it on the monitor's own thread (none once the connection has left it for good).
CONNECTIONMONITOR* ServingMonitor(DATACONNECTION* connection) {
  return std::atomic_ref<CONNECTIONMONITOR*>(connection->monitor).load(std::memory_order_acquire);
}

}  // namespace

void CountOnLine(LINKINTERFACE* line, LINECOUNTER counter) {
  // Counted from every thread that opens or serves a connection of the line.
  if (line) std::atomic_ref<int32_t>(line->lineManagerWords[counter]).fetch_add(1, std::memory_order_relaxed);
}

// ---------------------------------------------------------------- DATATRANSPORT

DATATRANSPORT::DATATRANSPORT() = default;

DATATRANSPORT::DATATRANSPORT(const char* name, uint32_t bufferSize, int mode, int externalBuffer) {
  Set(name ? name : "", bufferSize, mode, 0);
  SetExternalBuffer(externalBuffer);
}

DATATRANSPORT::DATATRANSPORT(const DATATRANSPORT& other)
    : BASEITEM(), STORABLE(), STREAMDEST(), LINKOWNER() {
  Set(other.Name(), other.RecordSize(), other.Mode(), 0);
}

DATATRANSPORT::~DATATRANSPORT() {
  COMMLINK* old = link;
  link = nullptr;
  if (!old) return;
  {
    // Under the link's lock, under which its event thread reads the owner and
    // asks it for a reference: that one finds the owner gone, or holds the
    // lock until it learnt that no reference is to be had.
    COMMLINK* held = old->Lock();
    if (old->owner == this) old->SetOwner(nullptr);
    old->Unlock(held);
  }
  if (ownLink) {
    old->Close(1);
    old->Release();
  }
}

void DATATRANSPORT::SetLink(COMMLINK* newLink, int own) {
  std::lock_guard<std::mutex> guard(m_linkGuard);
  link = newLink;
  ownLink = own ? 1 : 0;
  if (newLink) newLink->SetOwner(this);
}

COMMLINK* DATATRANSPORT::HoldLink() {
  std::lock_guard<std::mutex> guard(m_linkGuard);
  if (link) link->AddRef();
  return link;
}

int DATATRANSPORT::Open(const char* name, uint32_t bufferSize, int mode) {
  if (!Set(name ? name : "", bufferSize, mode, allocateBuffer)) return -1;
  m_buffer.StartWrite();
  SetResult(0);
  SetEnd(0);
  if (link && !link->open) {
    int rc = link->Open(Name(), nullptr, 0);
    if (rc != 0) {
      m_buffer.Free();
      return rc;
    }
  }
  m_open = 1;
  return 0;
}

int DATATRANSPORT::Close() {
  if (link) link->Close(1);
  m_buffer.Free();
  m_open = 0;
  return Result();
}

int DATATRANSPORT::RetryConnect(COMMLINK* failed) {
  (void)failed;
  return 0;
}

int DATATRANSPORT::ReadRecord() {
  m_buffer.StartRead(0);
  if (!link) return kLinkNotOpen;
  IOBUFFER* received = link->WaitForData();
  if (!received) return link->errorCode ? link->errorCode : kLinkNotOpen;
  const uint8_t* from = received->Cursor();
  size_t n = received->Remaining();
  // A framed buffer starts with its message length.
  if (link->framed && n >= 4) {
    from += 4;
    n -= 4;
  }
  n = std::min(n, m_buffer.Size());
  if (n > 0) std::memcpy(m_buffer.Start(), from, n);
  received->Release();
  m_buffer.StartRead(n);
  return 0;
}

int DATATRANSPORT::WriteRecord() {
  if (!link) return kLinkNotOpen;
  size_t used = m_buffer.Used();
  int ok = link->Write(TEXTSPAN(reinterpret_cast<char*>(m_buffer.Start()), int32_t(used)), 0);
  m_buffer.StartWrite();
  if (!ok) return link->errorCode ? link->errorCode : kLinkNotOpen;
  return 0;
}

// ---------------------------------------------------------------- DATACONNECTION

DATACONNECTION::DATACONNECTION(LINKCONTROL* linkControl, const char* name, const char* hostText,
                               const char* portText, const char* linkKindText)
    : DATATRANSPORT(name, 4096, 3, 0), control(linkControl) {
  CopyText(host, sizeof host, hostText);
  CopyText(port, sizeof port, portText);
  CopyText(linkKind, sizeof linkKind, linkKindText);
  timer = new TIMER();
  timer->AddRef();
}

DATACONNECTION::DATACONNECTION(DATACONNECTION& from, int rememberModel, int32_t userValueArg)
    : DATATRANSPORT(from.Name(), 4096, 3, 0) {
  std::memcpy(host, from.host, sizeof host);
  std::memcpy(port, from.port, sizeof port);
  std::memcpy(linkKind, from.linkKind, sizeof linkKind);
  protocol = from.protocol;
  protocolOption = from.protocolOption;
  control = from.control;
  activeOpen = from.activeOpen;
  rearmWhileThrottled = from.rearmWhileThrottled;
  rearmSeconds = from.rearmSeconds;
  idleMarkingOff = from.idleMarkingOff;
  copiedWord = from.copiedWord;
  inbound = from.inbound;
  monitor = from.monitor;
  rawReceive = from.rawReceive;
  userValue = userValueArg;
  if (rememberModel) model = &from;
  timer = new TIMER();
  timer->AddRef();
}

std::mutex& DATACONNECTION::StatusRowLock() {
  static std::mutex lock;
  return lock;
}

int DATACONNECTION::ClaimStatusRecord(CONNECTIONSTATUS* row) {
  std::lock_guard<std::mutex> hold(StatusRowLock());
  if (statusRecord && statusRecord != row) return 0;
  statusRecord = row;
  return 1;
}

void DATACONNECTION::ForgetStatusRecord(CONNECTIONSTATUS* row) {
  std::lock_guard<std::mutex> hold(StatusRowLock());
  if (statusRecord == row) statusRecord = nullptr;
}

void DATACONNECTION::CloseStatusRecord() {
  CONNECTIONSTATUS* row = nullptr;
  {
    std::lock_guard<std::mutex> hold(StatusRowLock());
    row = statusRecord;
    statusRecord = nullptr;
    if (row && !row->Hold()) row = nullptr;  // being destroyed: nothing to close
  }
  if (!row) return;
  row->Close();
  row->Unhold();
}

STATUSROW::STATUSROW(const DATACONNECTION* connection) {
  if (!connection) return;
  std::lock_guard<std::mutex> hold(DATACONNECTION::StatusRowLock());
  if (connection->statusRecord && connection->statusRecord->Hold()) m_row = connection->statusRecord;
}

STATUSROW::~STATUSROW() {
  if (m_row) m_row->Unhold();
}

DATACONNECTION::~DATACONNECTION() {
  Detach(1);
  if (IsOpen()) Close();
  CloseStatusRecord();
  SetIdle(0);
  if (secondNode && monitor) {
    CHAIN<DATACONNECTION>& second = monitor->SecondConnections();
    if (!second.IsClearing() && secondNode->IsLinked()) second.Remove(secondNode);
  }
  secondNode = nullptr;
  if (acceptedMonitor) ClearAccepted();
  {
    MSEMLOCK lock(QueueMutex());
    for (int32_t guard = requestQueue.Count(); guard > 0 && !requestQueue.IsEmpty(); --guard) {
      DATAREQUEST* request = requestQueue.RemoveFirst();
      if (request) ReleaseDequeued(request, request->NoteDequeued());
    }
    for (int32_t guard = resultQueue.Count(); guard > 0 && !resultQueue.IsEmpty(); --guard) {
      DATARESULT* result = resultQueue.RemoveFirst();
      if (result) ReleaseDequeued(result, result->NoteDequeued());
    }
  }
  // The timer is no longer queued: every queueing held this connection.
  TIMER* own = timer;
  timer = nullptr;
  own->data = nullptr;
  own->Release();
}

MSEMAPHORE& DATACONNECTION::QueueMutex() {
  if (m_queuesShared && link) return link->Mutex();
  return m_mutex;
}

int DATACONNECTION::Enqueue(DATAREQBASE* message, bCHAIN& queue) {
  if (!message || !message->NoteQueued()) return 0;
  message->AddRef();
  bSPOINTER* node;
  {
    MSEMLOCK lock(QueueMutex());
    node = queue.Append(message);
  }
  if (node == EndNode()) {
    ReleaseDequeued(message, message->NoteDequeued());
    return 0;
  }
  // A result queued within a SENDHERE scope is sent when the scope ends.
  CONNECTIONMONITOR* serving = ServingMonitor(this);
  if (serving && !(&queue == &resultQueue && SENDHERE::Defer(this))) serving->WakeFor(this);
  return 1;
}

DATAREQBASE* DATACONNECTION::Dequeue(bCHAIN& queue, int* finishAfter) {
  MSEMLOCK lock(QueueMutex());
  DATAREQBASE* message = StorableCast<DATAREQBASE>(queue.RemoveFirst());
  int finish = message ? message->NoteDequeued() : 0;
  if (finishAfter) *finishAfter = finish;
  return message;
}

int DATACONNECTION::QueueRequest(DATAREQUEST* request) { return Enqueue(request, requestQueue); }

int DATACONNECTION::QueueResult(DATARESULT* result) { return Enqueue(result, resultQueue); }

DATAREQUEST* DATACONNECTION::DequeueRequest(int* finishAfter) {
  return static_cast<DATAREQUEST*>(Dequeue(requestQueue, finishAfter));
}

DATARESULT* DATACONNECTION::DequeueResult(int* finishAfter) {
  return static_cast<DATARESULT*>(Dequeue(resultQueue, finishAfter));
}

void DATACONNECTION::ReleaseDequeued(DATAREQBASE* message, int finishAfter) {
  if (!message) return;
  if (finishAfter) message->Finish();
  message->Release();
}

int32_t DATACONNECTION::QueuedRequests() {
  MSEMLOCK lock(QueueMutex());
  return requestQueue.Count();
}

int32_t DATACONNECTION::QueuedResults() {
  MSEMLOCK lock(QueueMutex());
  return resultQueue.Count();
}

void DATACONNECTION::Attach(DATACONNECTION* listenerConnection) {
  ResumeTimers();
  CHAIN<DATACONNECTION>* chain = nullptr;
  if (listenerConnection && listenerConnection->acceptedMonitor)
    chain = &listenerConnection->acceptedMonitor->Connections();
  else if (monitor)
    chain = &monitor->Connections();
  if (chain) {
    // Linked and named under the chain's lock: a walk that finds the
    // connection in the chain also finds it attached, and can take it out.
    MSEMAPHORE* chainMutex = chain->HasMutex() ? &chain->Mutex() : nullptr;
    if (chainMutex) chainMutex->Reserve(-1);
    listener = listenerConnection;
    // Before the connection is in the chain: a thread that finds it there
    // (the loop's walk) guards its queues with the same mutex as this one.
    if (link) m_queuesShared = 1;
    bSPOINTER* node = chain->Append(this);
    if (node != EndNode()) {
      SetMonitorNode(node);
      SetAttachedChain(chain);
    }
    if (chainMutex) chainMutex->Release();
  } else if (link) {
    m_queuesShared = 1;
  }
}

int DATACONNECTION::Detach(int leaveMonitor) {
  if (leaveMonitor)
    EndTimers();
  else
    CancelTimer();
  int unlinked = 0;
  CHAIN<DATACONNECTION>* chain =
      leaveMonitor ? std::atomic_ref<CHAIN<DATACONNECTION>*>(m_attachedChain).load(std::memory_order_acquire)
                   : nullptr;
  if (chain) {
    // Looked at under the chain's lock: another thread may take the node out
    // meanwhile (a listener's tidy-up empties its accepted chain and forgets
    // the chain here). A chain being emptied has freed the node already.
    MSEMLOCK lock(chain->Mutex());
    if (m_attachedChain == chain) {
      if (!chain->IsClearing() && monitorNode && monitorNode->IsLinked()) {
        chain->Remove(monitorNode);
        unlinked = 1;
      }
      if (listener && listener->acceptedMonitor && chain == &listener->acceptedMonitor->Connections())
        listener = nullptr;
      // Asked from other threads whether the connection is still attached.
      SetMonitorNode(nullptr);
      SetAttachedChain(nullptr);
    }
  }
  if (link) m_queuesShared = 0;
  return unlinked;
}

void DATACONNECTION::TimerCallback(void* data) {
  DATACONNECTION* connection = static_cast<DATACONNECTION*>(data);
  if (!connection) return;
  connection->OnTimer();
  // The reference this run's queueing took; possibly the last one.
  connection->Release();
}

void DATACONNECTION::CancelTimer() {
  std::lock_guard<std::mutex> guard(m_timerGuard);
  CancelTimerLocked();
}

void DATACONNECTION::EndTimers() {
  std::lock_guard<std::mutex> guard(m_timerGuard);
  m_timersEnded = 1;
  CancelTimerLocked();
}

void DATACONNECTION::ResumeTimers() {
  std::lock_guard<std::mutex> guard(m_timerGuard);
  m_timersEnded = 0;
}

void DATACONNECTION::CancelTimerLocked() {
  TIMERCONTROL* timers = Timers();
  if (!timer || !timers || !timers->RemoveTimer(timer, 1)) return;
  // Off the list before it ran: give back the holds of that queueing. The
  // caller holds the connection too, so this is never its last reference.
  timer->Release();
  DropReference();
}

int DATACONNECTION::StartTimer(int32_t seconds, int inactivity) {
  std::lock_guard<std::mutex> guard(m_timerGuard);
  // Whatever is armed now, it is not the wait for a request (AwaitRequest says so after).
  requestTimerArmed = 0;
  if (seconds == 0) {
    inactivityTimer = 0;
    CancelTimerLocked();
    return 0;
  }
  TIMERCONTROL* timers = Timers();
  if (!timers || !timer || m_timersEnded) return 0;
  if (inactivity && timer->IsQueued() && !inactivityTimer) return 0;
  CancelTimerLocked();
  inactivityTimer = inactivity ? 1 : 0;
  if (inactivity) {
    COMMLINK* held = HoldLink();
    bytesAtArming = held ? held->bytes : 0;
    if (held) held->Release();
  }
  timer->callback = &DATACONNECTION::TimerCallback;
  timer->data = this;
  timer->interval = uint32_t(seconds > 0 ? seconds : 0);
  timer->rearmKind = TS_NONE;
  timer->periodic = 0;
  timer->due = TIMEVALUE();
  // The queueing holds the connection and the list holds the timer until it
  // runs or is taken off again.
  AddRef();
  timer->AddRef();
  timer->releaseAfterRun = 1;
  int queued = timers->AddTimer(timer, 1);
  if (!queued) {
    timer->Release();
    DropReference();
  }
  return queued;
}

int32_t DATACONNECTION::SecondsUntilDue() const {
  if (!timer || !timer->IsQueued()) return -1;
  int64_t left = int64_t(timer->due.value) - int64_t(CurrentTime());
  // Short intervals are timed exactly by the process clock.
  if (timer->deadlineMs != 0) left = (timer->deadlineMs - ProcessClockMs()) / 1000;
  return int32_t(std::max<int64_t>(left, 0));
}

int DATACONNECTION::RetryConnect(COMMLINK* retryingLink) {
  COMMLINK* onLink = retryingLink ? retryingLink : link;
  int32_t attempt = connectAttempts++;
  LINKCONTROL* settings = control ? control : (onLink ? onLink->control : nullptr);
  int32_t retries = settings ? settings->connectRetries : 0;
  int32_t timeout = settings ? settings->connectTimeout : 0;
  LINKINTERFACE* line = onLink ? onLink->line : nullptr;
  // Without a connect timer there is no time left to judge: the count alone decides.
  int32_t left = SecondsUntilDue();
  if (attempt < retries && (left < 0 || left >= timeout / 4)) {
    WD_TRACE(TRC_COMM, kConnectionTrace, "cppii", "Connect Retry", static_cast<void*>(this),
             static_cast<void*>(onLink), connectAttempts, left);
    CountOnLine(line, LINECOUNT_RETRIES);
    return 1;
  }
  if (retries != 0) CountOnLine(line, LINECOUNT_CONNECT_FAILED);
  return 0;
}

void DATACONNECTION::OnTimer() {
  COMMLINK* held = HoldLink();
  if (!held) {
    WD_TRACE(TRC_COMM, kConnectionTrace, "cppii", "Connect Timeout", static_cast<void*>(this),
             static_cast<void*>(nullptr), inactivityTimer, 0);
    if (inactivityTimer && !idleMarkingOff) timedOutIdle = 1;
    return;
  }
  {
    // The lock a resume of the link's receiving takes (the link's Lock); the
    // link's own mutex comes after it, never before.
    RECEIVELOCK lock(held);
    int quiet = inactivityTimer && held->bytes == bytesAtArming ? 1 : 0;
    WD_TRACE(TRC_COMM, kConnectionTrace, "cppii", "Connect Timeout", static_cast<void*>(this),
             static_cast<void*>(held), inactivityTimer, quiet);
    if (inactivityTimer && !idleMarkingOff) {
      timedOutIdle = 1;
      SetIdle(quiet);
    } else if (requestTimerArmed && !held->waitsForRequest.load()) {
      // The request came as the timer ran out: the connection goes on.
      requestTimerArmed = 0;
    } else if (!held->closing) {
      if (held->throttled) {
        if (rearmWhileThrottled) StartTimer(rearmSeconds, inactivityTimer);
        held->ResumeReceive(1);
      } else {
        held->SetClosed(1, 1, kLinkConnectTimeout, 0);
        if (CONNECTIONMONITOR* serving = ServingMonitor(this)) serving->WakeFor(this);
      }
    }
  }
  held->Release();
}

void DATACONNECTION::AwaitRequest(int32_t seconds) {
  COMMLINK* held = HoldLink();
  if (!held) return;
  held->waitsForRequest.store(1);
  held->Release();
  if (seconds > 0) {
    idleTimerArmed = 0;
    if (StartTimer(seconds, 0)) requestTimerArmed = 1;
  }
}

void DATACONNECTION::RequestArrived() {
  if (COMMLINK* held = HoldLink()) {
    held->waitsForRequest.store(0);
    held->Release();
  }
  if (requestTimerArmed || idleTimerArmed) {
    idleTimerArmed = 0;
    StartTimer(0, 0);
  }
}

int32_t DATACONNECTION::FirstRequestSeconds(const LINKCONTROL* settings) {
  if (!settings || settings->requestTimeout <= 0) return 0;
  if (settings->activityTimeout > 0 && settings->activityTimeout < settings->requestTimeout)
    return settings->activityTimeout;
  return settings->requestTimeout;
}

void DATACONNECTION::GiveUpSlot() {
  shortLinger = 1;
  if (COMMLINK* held = HoldLink()) {
    held->holdsNoSlot.store(1);
    held->Release();
  }
}

void DATACONNECTION::SetIdle(int idle) {
  COMMLINK* held = HoldLink();
  if (!held) return;
  {
    MSEMLOCK lock(held->Mutex());
    if (idle) {
      if (!idleMark) {
        idleMark = 1;
        held->SetIdle(1);
      }
    } else if (idleMark) {
      idleMark = 0;
      timedOutIdle = 0;
      held->SetIdle(0);
    }
  }
  held->Release();
}

void DATACONNECTION::Disconnect(int close, int mode) {
  if (close && link && link->receivePosted) {
    // A reader waits on a posted receive buffer: it must see the end now.
    // The loop finishes the close: the link's own wake need not reach it.
    link->SetClosed(close, mode, -1, 0);
    if (CONNECTIONMONITOR* serving = ServingMonitor(this)) serving->WakeFor(this);
    return;
  }
  if (close && parked && !reusable) {
    parked = 0;
    Release();
    return;
  }
  closeRequested = close;
  closeMode = mode;
  if (close) {
    receiveSuspended = 1;
    if (CONNECTIONMONITOR* serving = ServingMonitor(this)) serving->WakeFor(this);
  }
}

void DATACONNECTION::ResumeReceive() {
  if (!receiveSuspended) return;
  receiveSuspended = 0;
  CONNECTIONMONITOR* serving = ServingMonitor(this);
  if (link && serving && link->HasReceivedData()) serving->WakeFor(this);
}

int DATACONNECTION::ForceDisconnect() {
  CONNECTIONMONITOR* serving = ServingMonitor(this);
  // Read before its chain's lock is taken: a listener's stop may take the
  // connection out of the chain meanwhile (Detach looks again under the lock).
  CHAIN<DATACONNECTION>* attached =
      std::atomic_ref<CHAIN<DATACONNECTION>*>(m_attachedChain).load(std::memory_order_acquire);
  CHAIN<DATACONNECTION>* chain = attached ? attached
                                 : serving ? &serving->Connections()
                                           : nullptr;
  int unlinked = 0;
  {
    MSEMAPHORE* chainMutex = chain && chain->HasMutex() ? &chain->Mutex() : nullptr;
    if (chainMutex) chainMutex->Reserve(-1);
    if (connected) {
      connected = 0;
      WD_TRACE(TRC_COMM, kConnectionTrace, "cp", "Disconnect Forced", static_cast<void*>(this));
      if (openReported && serving) serving->ReportStatus(this, CONN_FORCED);
      CloseStatusRecord();
    }
    unlinked = Detach(1);
    if (chainMutex) chainMutex->Release();
  }
  if (IsOpen()) Close();
  return unlinked;
}

DATACONNECTION* DATACONNECTION::CreateAccepted(COMMLINK* acceptedLink) {
  if (!acceptedLink) return nullptr;
  DATACONNECTION* made = nullptr;
  // The serving monitor's factory makes the connection, so that a service's
  // accepted connections are of its own class.
  if (acceptedMonitor) {
    made = acceptedMonitor->CreateConnection(this, 0, 0);
  } else if (monitor) {
    made = monitor->CreateConnection(this, 0, 0);
  } else {
    made = new DATACONNECTION(*this, 0, 0);
    made->AddRef();
  }
  if (!made) {
    acceptedLink->Release();
    return nullptr;
  }
  if (acceptedMonitor) made->monitor = acceptedMonitor;
  made->SetLink(acceptedLink, 1);
  if (made->DATATRANSPORT::Open("", 0, Mode()) != 0) {
    made->Release();
    return nullptr;
  }
  return made;
}

// The connections accepted under this one leave their chain with the chain's
// reference. A timer still queued for one holds a reference of its own that
// only its run or its cancelling gives back; no monitor serves the connection
// any more, so the timer is taken off and kept off, or the connection outlives
// the stop.
void DATACONNECTION::ClearAccepted() {
  CHAIN<DATACONNECTION>& chain = acceptedMonitor->Connections();
  // One hold of the chain's lock over both steps: a connection another thread
  // still holds (a walk's list) finds itself detached, never a node the clear
  // freed, and none is attached in between.
  MSEMAPHORE* chainMutex = chain.HasMutex() ? &chain.Mutex() : nullptr;
  if (chainMutex) chainMutex->Reserve(-1);
  CITERATOR<DATACONNECTION> walk;
  for (DATACONNECTION* child = walk.First(&chain); child; child = walk.Next()) {
    child->EndTimers();
    if (child->m_attachedChain == &chain) {
      child->SetMonitorNode(nullptr);
      child->SetAttachedChain(nullptr);
      if (child->listener == this) child->listener = nullptr;
    }
  }
  walk.End();
  chain.Clear(1);
  if (chainMutex) chainMutex->Release();
}

void DATACONNECTION::CloseAccepted() {
  if (acceptedMonitor) {
    ClearAccepted();
    return;
  }
  if (!monitor) return;
  CHAIN<DATACONNECTION>& chain = monitor->Connections();
  CITERATOR<DATACONNECTION> walk;
  DATACONNECTION* child = walk.First(&chain);
  // Bounded by the chain: every step removes a node or moves on.
  while (child) {
    if (child->listener == this) {
      // Told it left before its node goes: taking out the chain's last node
      // gives back the chain's lock, and a thread that then looks at the
      // connection under that lock must not find the freed node named.
      child->SetMonitorNode(nullptr);
      child->SetAttachedChain(nullptr);
      child->listener = nullptr;
      walk.RemoveCurrent();
      child->EndTimers();
      child->Release();
      child = walk.Object();
    } else {
      child = walk.Next();
    }
  }
  walk.End();
}

// ---------------------------------------------------------------- SENDHERE

namespace {

thread_local HELDONTHREAD<DATACONNECTION> t_sendHere;

// Bounds the rounds at a scope's end: sending one result may queue another;
// what is left then goes to the loop.
constexpr int kSendHereRounds = 8;

}  // namespace

SENDHERE::SENDHERE() { t_sendHere.Enter(); }

SENDHERE::~SENDHERE() {
  if (!t_sendHere.Outermost()) {
    t_sendHere.Leave();
    return;
  }
  // The scope stays open while its connections are served: results queued
  // meanwhile are taken by the next round, not sent from within a send.
  for (int round = 0; round <= kSendHereRounds && !t_sendHere.Empty(); ++round) {
    for (DATACONNECTION* connection : t_sendHere.Take()) {
      CONNECTIONMONITOR* monitor = ServingMonitor(connection);
      const int last = round == kSendHereRounds;
      if (monitor && (last || !monitor->SendQueuedNow(connection) || connection->QueuedResults() > 0))
        monitor->WakeFor(connection);
      connection->Release();
    }
  }
  t_sendHere.Leave();
}

int SENDHERE::Defer(DATACONNECTION* connection) { return t_sendHere.Keep(connection); }

// ---------------------------------------------------------------- RUNHERE

namespace {

struct RUNHERESTATE {
  int depth = 0;
  std::vector<std::pair<RUNHERE::WORK, void*>> work;
};
thread_local RUNHERESTATE t_runHere;

}  // namespace

RUNHERE::RUNHERE() { ++t_runHere.depth; }

RUNHERE::~RUNHERE() {
  if (t_runHere.depth > 1) {
    --t_runHere.depth;
    return;
  }
  // Closed before the work runs: what the work hands on takes the usual way.
  t_runHere.depth = 0;
  std::vector<std::pair<WORK, void*>> taken;
  taken.swap(t_runHere.work);
  for (const auto& [work, argument] : taken) work(argument);
}

int RUNHERE::Open() { return t_runHere.depth > 0 ? 1 : 0; }

int RUNHERE::Later(WORK work, void* argument) {
  if (t_runHere.depth <= 0) return 0;
  t_runHere.work.emplace_back(work, argument);
  return 1;
}
