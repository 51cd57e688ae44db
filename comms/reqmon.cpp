#include "comms/reqmon.h"

#include <atomic>
#include <thread>

#include "comms/heldscope.h"
#include "os/osthread.h"
#include "platform/abend.h"
#include "platform/trace.h"

namespace {

// Connection loop traces: COMM category, event 3.
constexpr uint32_t kLoopTrace = 3;

// The most received buffers one turn of a connection hands on.
constexpr int32_t kBuffersPerTurn = 32;

// A helper thread told to stop is waited for in slices; between slices it is
// told again, so a wake that raced its wait is not lost.
constexpr int32_t kStopSliceMs = 50;

int g_requestModules = 0;

// The link of the connection with a reference, or null.
COMMLINK* HeldLink(DATACONNECTION* connection) { return connection->HoldLink(); }

// The link's sends wait for each other while it lives and go out at its end.
class HELDSENDS {
 public:
  explicit HELDSENDS(COMMLINK* link) : m_link(link) { m_link->HoldSends(); }
  ~HELDSENDS() { m_link->ReleaseSends(); }
  HELDSENDS(const HELDSENDS&) = delete;
  HELDSENDS& operator=(const HELDSENDS&) = delete;

 private:
  COMMLINK* m_link;
};

// The connection has left the monitor for good and no longer names it.
void ForgetMonitor(DATACONNECTION* connection, CONNECTIONMONITOR* leaving) {
  CONNECTIONMONITOR* expected = leaving;
  std::atomic_ref<CONNECTIONMONITOR*>(connection->monitor)
      .compare_exchange_strong(expected, nullptr, std::memory_order_acq_rel);
}

}  // namespace

CONNECTIONCALLBACK DataConnectionHook = nullptr;
DMCONTROL* DataManager = nullptr;

void CallDataConnectionHook(DATACONNECTION* connection, int event) {
  CONNECTIONCALLBACK hook = DataConnectionHook;
  if (hook) hook(connection, event);
}

// ---------------------------------------------------------------- REQUESTMONITOR

REQUESTMONITOR::REQUESTMONITOR(LINKCONTROL* linkControl, int32_t loopDirection)
    : PGMTHREAD(nullptr, nullptr, nullptr, 0), direction(loopDirection), control(linkControl) {}

REQUESTMONITOR::~REQUESTMONITOR() {
  Stop();
  std::vector<DATACONNECTION*> marked;
  TakeMarked(marked);
  ReleaseMarked(marked);
  // Connections still attached (a monitor never started has had no final
  // pass) leave the chains, so one that lives on names nothing of this monitor.
  for (CHAIN<DATACONNECTION>* chain : {&connections, &secondConnections}) {
    for (int32_t guard = chain->Count(); guard > 0 && !chain->IsEmpty(); --guard) {
      bSPOINTER* node = chain->First();
      DATACONNECTION* connection = node->As<DATACONNECTION>();
      if (connection && connection->monitorNode == node) connection->Detach(1);
      if (!chain->IsEmpty() && chain->First() == node) chain->Remove(node);
      if (!connection) continue;
      ForgetMonitor(connection, this);
      connection->Release();  // the chain's reference
    }
    chain->Clear(1);
  }
}

DATACONNECTION* REQUESTMONITOR::CreateConnection(DATACONNECTION* model, int rememberModel,
                                                 int32_t userValue) {
  if (!model) return nullptr;
  DATACONNECTION* made = new DATACONNECTION(*model, rememberModel, userValue);
  made->AddRef();
  return made;
}

DATAREQUEST* REQUESTMONITOR::CreateRequest(IOBUFFER*, DATACONNECTION*) { return nullptr; }
DATARESULT* REQUESTMONITOR::CreateResult(IOBUFFER*, DATACONNECTION*) { return nullptr; }
int REQUESTMONITOR::ProcessRequest(DATAREQUEST*) { return 0; }
int REQUESTMONITOR::ProcessResult(DATARESULT*) { return 0; }
int REQUESTMONITOR::SendRequest(DATAREQUEST*, DATACONNECTION*) { return 0; }
int REQUESTMONITOR::SendResult(DATARESULT*, DATACONNECTION*) { return 0; }
int REQUESTMONITOR::SendsUnlocked(DATARESULT*, DATACONNECTION*, int) { return 0; }
int REQUESTMONITOR::ReceivesUnlocked(IOBUFFER*, DATACONNECTION*) { return 0; }
REQUESTMONITOR* REQUESTMONITOR::CreateMonitor(int32_t) { return nullptr; }

void REQUESTMONITOR::Wake() {
  m_walkAll.store(1);
  // One post per batch of work: while the mark is still set, the walk that
  // clears it has not started yet and sees this work too.
  if (workPending.exchange(1)) return;
  wakeEvent.Post();
  if (shared && DataManager) DataManager->workEvent.Post();
}

void REQUESTMONITOR::WakeFor(DATACONNECTION* connection) {
  MarkWork(connection);
  PostWork();
}

void REQUESTMONITOR::MarkWork(DATACONNECTION* connection) {
  // A monitor told to stop lists nothing more: its final pass has let, or
  // lets, every connection go.
  if (!connection || stopEvent.IsPosted()) {
    m_walkAll.store(1);
    return;
  }
  // Already listed: the walk that takes the list has not cleared it yet.
  if (connection->workMarked.exchange(1, std::memory_order_acq_rel)) return;
  // A connection whose last reference is gone is being let go; the walk over
  // all connections sees whatever is left of it.
  if (!connection->AddRefIfLive()) {
    m_walkAll.store(1);
    return;
  }
  std::lock_guard<std::mutex> guard(m_workGuard);
  m_withWork.push_back(connection);
}

void REQUESTMONITOR::PostWork() {
  if (MONITORWAKES::Hold(this)) return;
  // As Wake, on the event that does not ask for a walk over all connections.
  if (workPending.exchange(1)) return;
  m_markedEvent.Post();
  if (shared && DataManager) DataManager->workEvent.Post();
}

void REQUESTMONITOR::TakeMarked(std::vector<DATACONNECTION*>& marked) {
  {
    std::lock_guard<std::mutex> guard(m_workGuard);
    marked.swap(m_withWork);
  }
  // Cleared before the connection is served: work that comes meanwhile lists
  // it again for the next walk.
  for (DATACONNECTION* connection : marked) connection->workMarked.store(0);
}

void REQUESTMONITOR::ReleaseMarked(std::vector<DATACONNECTION*>& marked) {
  for (DATACONNECTION* connection : marked) connection->Release();
  marked.clear();
}

void REQUESTMONITOR::ReportStatus(DATACONNECTION* connection, int event) {
  CONNECTIONCALLBACK callback = statusCallback;
  if (callback) callback(connection, event);
}

void REQUESTMONITOR::SignalStop() {
  stopEvent.Post();
  if (m_listenerRuns.load()) {
    listenerStopRequested.store(1);
    if (listenerWaitEvent) listenerWaitEvent->Post();
  }
  Wake();
}

int REQUESTMONITOR::ListenerServes() const {
  if (inlineListener && listenerRoutine.load()) return 1;
  return m_listenerRuns.load() ? 1 : 0;
}

void REQUESTMONITOR::ListenerThreadBody(void* argument) {
  auto* monitor = static_cast<REQUESTMONITOR*>(argument);
  monitor->m_listenerThreadRoutine(monitor);
  monitor->m_listenerRuns.store(0);
}

int REQUESTMONITOR::StartListener(DATACONNECTION* listening, PGMROUTINE routine) {
  listeningConnection = listening;
  listenerRoutine = routine;
  if (!routine) return 0;
  if (inlineListener) {
    routine(this);
    return 1;
  }
  PGMTHREAD* thread = new PGMTHREAD(nullptr, nullptr, nullptr, 0);
  thread->AddRef();
  thread->SetName("Comm-Link-Monitor");
  thread->SetPriority(0, 1);
  listenerThread = thread;
  m_listenerThreadRoutine = routine;
  m_listenerRuns.store(1);
  if (!thread->Start(&REQUESTMONITOR::ListenerThreadBody, this)) {
    m_listenerRuns.store(0);
    listenerThread = nullptr;
    thread->Release();
    return 0;
  }
  return 1;
}

int REQUESTMONITOR::StartLoop(int shareThread) {
  SetPriority(0, 1);
  running.store(1);
  loopRoutine = direction == kInbound ? &InboundConnectionLoop : &OutboundConnectionLoop;
  if (shareThread && DataManager && DataManager->ThreadRuns()) {
    shared = 1;
    JoinManager();
    // Work that arrived before the loop was started: a mark set then posted
    // only the monitor's own event, so it is cleared to have the manager's posted.
    workPending.store(0, std::memory_order_release);
    Wake();
    return 1;
  }
  shared = 0;
  if (!Start(loopRoutine, this)) {
    running.store(0);
    return 0;
  }
  JoinManager();
  return 1;
}

void REQUESTMONITOR::JoinManager() {
  if (!DataManager || monitorNode) return;
  AddRef();
  bSPOINTER* node = DataManager->monitors.Append(this);
  if (node == EndNode()) {
    DropReference();
    return;
  }
  monitorNode = node;
}

void REQUESTMONITOR::LeaveManager() {
  if (!DataManager || !monitorNode) return;
  CHAIN<REQUESTMONITOR>& chain = DataManager->monitors;
  // A chain being emptied takes its nodes and references itself.
  if (chain.IsClearing()) return;
  bSPOINTER* node = nullptr;
  {
    MSEMLOCK lock(chain.Mutex());
    node = monitorNode;
    monitorNode = nullptr;
    if (node && node->IsLinked()) chain.Remove(node);
    else node = nullptr;
  }
  // The chain's reference; the caller still holds the monitor.
  if (node) DropReference();
}

void REQUESTMONITOR::EndHelperThread(PGMTHREAD*& thread, int wakeListener) {
  PGMTHREAD* helper = thread;
  if (!helper) return;
  if (helper->ThreadId() != 0 && helper->ThreadId() != PGMTHREAD::CurrentId()) {
    listenerStopRequested.store(1);
    // Bounded by the helper's own loop: it looks at the stop request after
    // every wake; each slice wakes it again.
    while (helper->ThreadId() != 0) {
      if (listenerWaitEvent) listenerWaitEvent->Post();
      if (wakeListener && listeningConnection) {
        COMMLINK* link = HeldLink(listeningConnection);
        if (link) {
          link->Wake();
          link->Release();
        }
      }
      if (helper->Handle() && OsWaitThread(helper->Handle(), kStopSliceMs)) break;
    }
    helper->WaitForEnd();
  }
  thread = nullptr;
  helper->Release();
}

void REQUESTMONITOR::StopListener() {
  if (inlineListener && listenerRoutine.load()) {
    SignalStop();
    // It sees the stop event and tidies up.
    if (PGMROUTINE routine = listenerRoutine.exchange(nullptr)) routine(this);
    return;
  }
  if (listenerThread) {
    stopEvent.Post();
    EndHelperThread(listenerThread, 1);
  }
}

void REQUESTMONITOR::WaitListenerEnd() {
  if (!listenerThread) return;
  if (listenerThread->ThreadId() != 0 && listenerThread->ThreadId() != PGMTHREAD::CurrentId())
    listenerThread->WaitForEnd();
  PGMTHREAD* thread = listenerThread;
  listenerThread = nullptr;
  thread->Release();
}

void REQUESTMONITOR::Stop() {
  StopListener();
  if (!shared && ThreadId() != 0 && ThreadId() != PGMTHREAD::CurrentId()) {
    // The loop sees the stop event at its next wake and runs its final pass.
    SignalStop();
    WaitForEnd();
  }
  // Once out of the data manager's chain no pass of a shared loop runs any
  // more, so a shared monitor's final pass is run here.
  LeaveManager();
  if (shared && running.load()) {
    stopEvent.Post();
    FinalPass();
  }
  running.store(0);
  LetGoOfPassedOver();
}

void REQUESTMONITOR::LetGoOfPassedOver() {
  std::vector<DATACONNECTION*> passed;
  {
    std::lock_guard<std::mutex> guard(m_passedGuard);
    passed.swap(m_passedOver);
  }
  for (DATACONNECTION* connection : passed) {
    ForgetMonitor(connection, this);
    connection->Release();
  }
}

// ---------------------------------------------------------------- the loops

void REQUESTMONITOR::InboundConnectionLoop(void* monitor) {
  static_cast<REQUESTMONITOR*>(monitor)->RunLoop(1);
}

void REQUESTMONITOR::OutboundConnectionLoop(void* monitor) {
  static_cast<REQUESTMONITOR*>(monitor)->RunLoop(0);
}

void REQUESTMONITOR::RunLoop(int inbound) {
  if (shared) {
    TakeWakeEvent();
    if (!stopEvent.IsPosted()) Walk(inbound);
    if (stopEvent.IsPosted()) FinalPass();
    return;
  }
  ESEMAPHORE* events[2] = {&wakeEvent, &m_markedEvent};
  // Ends when the stop event is posted; every wait ends with a wake.
  while (!stopEvent.IsPosted()) {
    ESEMAPHORE::WaitAny(events, 2, -1);
    m_markedEvent.Reset();
    TakeWakeEvent();
    if (stopEvent.IsPosted()) break;
    Walk(inbound);
  }
  FinalPass();
}

void REQUESTMONITOR::TakeWakeEvent() {
  // The wake event is also posted by the links themselves (an end or a close
  // they found): that work is not listed, so every connection is looked at.
  if (!wakeEvent.IsPosted()) return;
  wakeEvent.Reset();
  m_walkAll.store(1);
}

void REQUESTMONITOR::Walk(int inbound) {
  // Cleared before any connection is looked at: work marked from now on posts
  // again, work marked before is seen by this walk.
  workPending.store(0, std::memory_order_seq_cst);
  std::vector<DATACONNECTION*> marked;
  TakeMarked(marked);
  // Most wakes name the connection with work: a walk over those alone keeps a
  // monitor of many idle keep-alive connections from looking at each of them
  // for every message.
  int all = m_walkAll.exchange(0);
  if (!all && !WalkMarked(marked, inbound)) all = 1;
  if (all) WalkAll(inbound);
  ReleaseMarked(marked);
}

int REQUESTMONITOR::Attached(DATACONNECTION* connection) {
  MSEMLOCK lock(connections.Mutex());
  return !connections.IsClearing() && connection->IsIn(connections) ? 1 : 0;
}

int REQUESTMONITOR::ServeHeld(DATACONNECTION* connection, int inbound) {
  MSEMLOCK serve(connection->ServeMutex());
  if (!Attached(connection)) return 0;
  return ServeConnection(connection, inbound);
}

int REQUESTMONITOR::WalkMarked(const std::vector<DATACONNECTION*>& marked, int inbound) {
  for (DATACONNECTION* connection : marked) {
    if (stopEvent.IsPosted() && !shared) return 1;
    // The list holds a reference on each of them.
    const int restart = ServeHeld(connection, inbound);
    // Accepts in progress: the walk over all of them waits for their end.
    if (restart == 2) return 0;
  }
  return 1;
}

int REQUESTMONITOR::SendQueuedNow(DATACONNECTION* connection) {
  if (!connection || stopEvent.IsPosted()) return 0;
  const int inbound = direction == kInbound;
  // One message a round: it goes onto the link's send chain under the
  // connection's serve mutex, as the walk serves a connection (the loop and
  // this thread never serve the same connection at once, and the messages
  // keep their order); the socket write follows once the mutex is given back,
  // so the loop and the thread that received the next request never sleep on
  // it for the length of a send. A last round without a message runs the send step's
  // end for a connection that closes after its reply, now that it is out.
  // Bounded by the messages queued now, and a round that sent none ends it.
  const int32_t rounds = 1 + (inbound ? connection->QueuedResults() : connection->QueuedRequests());
  int sendable = 0;
  for (int32_t round = 0; round <= rounds; ++round) {
    const int closing = round == rounds;
    COMMLINK* link = nullptr;
    int32_t sent = 0;
    int idle = 0;
    {
      MSEMLOCK serve(connection->ServeMutex());
      if (connection->notLooped || !Attached(connection)) return 0;
      link = HeldLink(connection);
      if (!link) return 0;
      // Only the send step of a standing connection runs here; a connect, a
      // close or a close asked for is the loop's.
      sendable = link->active && connection->connected && !link->closing && !connection->closeRequested &&
                 !(listeningConnection && listeningConnection->acceptsInProgress > 0);
      // Nothing queued (a receive step sent it already): no send step to run,
      // unless the connection closes after its reply.
      idle = sendable && !closing && !connection->closeAfterReply &&
             (inbound ? connection->QueuedResults() : connection->QueuedRequests()) == 0;
      if (sendable && !idle) {
        connection->AddRef();
        if (closing) {
          SendQueued(connection, link, inbound, 0);
        } else {
          // Sends made meanwhile by another thread queue behind this one's
          // and go out with it.
          link->HoldSends();
          sent = SendQueued(connection, link, inbound, 1);
        }
        connection->Release();
      }
    }
    if (sendable && !closing && !idle) link->ReleaseSends();
    link->Release();
    if (!sendable || closing || idle) break;
    const int32_t left = inbound ? connection->QueuedResults() : connection->QueuedRequests();
    if (sent > 0 && left > 0) continue;
    if (sent == 0 || !connection->closeAfterReply) break;
    round = rounds - 1;
  }
  return sendable;
}

namespace {

// A mutex reserved only when it is free (or already this thread's); given back
// at the end of the scope. No contention probe: that one waits a millisecond.
class TRYHOLD {
 public:
  explicit TRYHOLD(MSEMAPHORE* sem) : m_sem(sem && sem->Reserve(0, 1) ? sem : nullptr) {}
  ~TRYHOLD() {
    if (m_sem) m_sem->Release();
  }
  TRYHOLD(const TRYHOLD&) = delete;
  TRYHOLD& operator=(const TRYHOLD&) = delete;
  int Held() const { return m_sem ? 1 : 0; }

 private:
  MSEMAPHORE* m_sem;
};

}  // namespace

int REQUESTMONITOR::ReceiveNow(DATACONNECTION* connection) {
  if (!connection || stopEvent.IsPosted() || !running.load()) return 0;
  // A shared monitor: the data manager's thread runs the passes of all shared
  // monitors one after another, so their protocol code never runs on two
  // threads at once. This thread answers only between those passes and holds
  // the next one off until it is done, its sends below included.
  // A monitor whose receive step is safe beside the passes does not wait
  // for them.
  const int betweenPasses = shared && !receivesInParallel;
  TRYHOLD pass(betweenPasses && DataManager ? &DataManager->passMutex : nullptr);
  if (betweenPasses && !pass.Held()) return 0;
  // Answers the requests queue are sent by the send step below; what is still
  // queued when the scope ends goes out then, or wakes the loop.
  SENDHERE here;
  // Requests the receive step hands to its service are served here once the
  // serve mutex below is given back (and before the sends above).
  RUNHERE run;
  // Under the connection's serve mutex, as the walk serves it: the loop and
  // this thread never serve the same connection at once. Never waited for: a
  // thread serving the connection now serves it again when the caller marks it.
  TRYHOLD serve(&connection->ServeMutex());
  if (!serve.Held()) return 0;
  if (connection->notLooped || !Attached(connection)) return 0;
  COMMLINK* link = HeldLink(connection);
  if (!link) return 0;
  struct HOLD {
    COMMLINK* link;
    ~HOLD() { link->Release(); }
  } hold{link};
  // Only a standing connection: its connect, its close or a close asked for
  // are the loop's, which reports them in their order.
  auto standing = [&] {
    return link->active && connection->connected && !link->closing && !connection->closeRequested &&
           connection->InMonitor() &&
           !(listeningConnection && listeningConnection->acceptsInProgress > 0);
  };
  if (!standing()) return 0;
  const int inbound = direction == kInbound;
  connection->AddRef();
  ReceiveMessages(connection, link, inbound);
  // What the messages queued goes out as the loop's walk sends it: unless the
  // link is closing, also when a message asked for a close, which the loop
  // then carries out (the caller wakes it).
  if (connection->InMonitor() && !link->closing) SendQueued(connection, link, inbound);
  const int served = standing();
  connection->Release();
  return served;
}

void REQUESTMONITOR::TakeAttached(std::vector<DATACONNECTION*>& attached) {
  CITERATOR<DATACONNECTION> walk;
  for (DATACONNECTION* connection = walk.First(&connections); connection; connection = walk.Next()) {
    if (connection->notLooped) continue;
    // The chain's reference keeps it while the chain's mutex is held.
    connection->AddRef();
    attached.push_back(connection);
  }
  walk.End();
}

void REQUESTMONITOR::WalkAll(int inbound) {
  // The connections are taken from the chain first and served after its mutex
  // is given back: serving one never holds up a thread that adds, removes or
  // serves another. One that left meanwhile is passed over. Accepts in
  // progress start the walk again once the accepting thread had its turn.
  for (;;) {
    std::vector<DATACONNECTION*> attached;
    TakeAttached(attached);
    int again = 0;
    for (DATACONNECTION* connection : attached) {
      if (!again && !(stopEvent.IsPosted() && !shared)) again = ServeHeld(connection, inbound) == 2;
      connection->Release();
    }
    if (!again || (stopEvent.IsPosted() && !shared)) return;
    std::this_thread::yield();
  }
}

int REQUESTMONITOR::ServeConnection(DATACONNECTION* connection, int inbound) {
  if (connection->notLooped) return 0;
  COMMLINK* link = HeldLink(connection);
  if (!link) {
    // Its link is gone: the connection leaves the monitor, with the chain's
    // reference when this thread took it out.
    if (connection->Detach(1)) connection->Release();
    return 1;
  }
  struct HOLD {
    COMMLINK* link;
    ~HOLD() { link->Release(); }
  } hold{link};
  if (!link->active) return 0;
  if (listeningConnection && listeningConnection->acceptsInProgress > 0) return 2;

  // A listener (or the socket event window) runs the receive steps of its
  // links as their events come; without one the loop reads what is waiting.
  if (!ListenerServes()) link->HasReceivedData();

  if (connection->closeRequested && !link->closeDone) {
    int32_t mode = connection->closeMode;
    connection->Disconnect(0, 0);
    link->postReceiveBuffers = 0;
    link->receivePosted = 0;
    link->SetClosed(1, mode, -1, 0);
  }

  if (!connection->connected) {
    if (inbound) {
      if (link->IsConnected(nullptr)) {
        NoteConnected(connection, link,
                      connection->openReported ? "Inbound Connect Complete" : "Inbound Connect");
        if (link->notifyPending) link->SetNotify(0, 0);
      }
    } else {
      if (link->lookupCompleted) {
        link->lookupCompleted = 0;
        if (link->errorCode) {
          WD_TRACE(TRC_COMM, kLoopTrace, "cppii", "Outbound Connect Failed",
                   static_cast<void*>(connection), static_cast<void*>(link), link->errorCode,
                   link->lastSocketError);
          connection->Disconnect(1, 0);
          return 0;
        }
        WD_TRACE(TRC_COMM, kLoopTrace, "cpp", "Outbound Host Located",
                 static_cast<void*>(connection), static_cast<void*>(link));
        if (STATUSROW row{connection}) row->Refresh(1);
      }
      if (link->IsConnected(nullptr)) {
        CountOnLine(link->line, LINECOUNT_CONNECTED);
        if (connection->connectAttempts > 0) CountOnLine(link->line, LINECOUNT_RETRIED_CONNECTED);
        NoteConnected(connection, link, "Outbound Connect Completed");
      }
      if (link->notifyPending) link->SetNotify(0, 0);
    }
  }

  // A turn hands on a bounded number of buffers: a link that received much
  // more than its consumer has taken yet (a fast transfer) would otherwise
  // keep the loop from every other connection until all of it is handled.
  // The rest waits for the next walk, after the connections marked meanwhile.
  const int more = ReceiveMessages(connection, link, inbound, kBuffersPerTurn);
  if (!connection->InMonitor()) return 1;
  if (more && !link->closing) WakeFor(connection);

  if (link->closing) {
    if (ListenerServes() && !link->closeDone) {
      // The listener finishes the close first; this loop may have been the
      // one that saw the end, so the listener is told to look at the link.
      if (link->notifyPending) link->SetNotify(0, 0);
      link->Wake();
      return 0;
    }
    // Buffers the link received between the pass above and its close are
    // handed over before the disconnect: they come before the end.
    ReceiveMessages(connection, link, inbound);
    if (!connection->InMonitor()) return 1;
    HandleDisconnect(connection, link, inbound);
    return 1;
  }
  SendQueued(connection, link, inbound);
  return 0;
}

void REQUESTMONITOR::NoteConnected(DATACONNECTION* connection, COMMLINK* link, const char* text) {
  connection->connected = 1;
  if (connection->connectTimerArmed) {
    connection->connectTimerArmed = 0;
    connection->StartTimer(0, 0);
  }
  WD_TRACE(TRC_COMM, kLoopTrace, "cpp", text, static_cast<void*>(connection),
           static_cast<void*>(link));
  if (statusCallback) {
    if (!connection->openReported) {
      connection->openReported = 1;
      ReportStatus(connection, CONN_OPENED);
    }
    ReportStatus(connection, CONN_CONNECTED);
  }
  if (STATUSROW row{connection}) row->Refresh(1);
}

int REQUESTMONITOR::ReceiveMessages(DATACONNECTION* connection, COMMLINK* link, int inbound,
                                    int32_t most) {
  // Bounded by what the link holds: every turn takes one buffer out.
  int32_t handed = 0;
  for (int32_t guard = link->ReceivedCount(); guard > 0; --guard) {
    if (most >= 0 && handed >= most) return link->ReceivedCount() > 0 ? 1 : 0;
    if (connection->receiveSuspended || !connection->connected) break;
    if (!connection->InMonitor()) break;
    IOBUFFER* buffer = connection->rawReceive ? link->NextReceivedRaw() : link->NextReceived();
    if (!buffer) break;
    // A client's bytes that make no whole request yet leave its wait for one
    // as it is: trickling bytes keep no connection (nor its slot).
    if (!inbound && connection->idleTimerArmed) {
      connection->idleTimerArmed = 0;
      connection->StartTimer(0, 0);
    }
    WD_TRACE(TRC_COMM, kLoopTrace, "cpi", "Message Received", static_cast<void*>(connection),
             int32_t(buffer->Remaining()));
    // Messages a monitor makes from its connection's own state alone are
    // handed on without the Lock, so the connections of a service served on
    // several threads do not wait for each other (see ReceivesUnlocked).
    const int locked = !ReceivesUnlocked(buffer, connection);
    if (locked) Lock();
    if (inbound) {
      DATAREQUEST* request = CreateRequest(buffer, connection);
      if (request) {
        connection->RequestArrived();
        request->connection = connection;
        ++connection->messagesHandled;
        if (STATUSROW row{connection}) row->SetRequest(request);
        ProcessRequest(request);
      }
    } else {
      DATARESULT* result = CreateResult(buffer, connection);
      if (result) {
        result->connection = connection;
        if (STATUSROW row{connection}) row->SetResult(result);
        if (ProcessResult(result)) ++connection->resultsHandled;
      }
    }
    if (locked) Unlock();
    ++handed;
  }
  return 0;
}

int32_t REQUESTMONITOR::SendQueued(DATACONNECTION* connection, COMMLINK* link, int inbound, int32_t most) {
  if (connection->sendBusy) connection->sendBusy = link->HasSendWork(nullptr);
  int32_t sent = 0;
  if (inbound) {
    // Bounded by the queue: every turn removes one result.
    for (int32_t guard = connection->QueuedResults(); guard > 0 && !connection->sendBusy; --guard) {
      if (most >= 0 && sent >= most) break;
      int finishAfter = 0;
      DATARESULT* result = connection->DequeueResult(&finishAfter);
      if (!result) break;
      if (connection->idleTimerArmed) {
        connection->idleTimerArmed = 0;
        connection->StartTimer(0, 0);
      }
      {
        // The pieces of one answer (its head, its body) go out together, once
        // the monitor's lock is left: a receive step need not wait for a send.
        // A monitor may send without that lock at all (see SendsUnlocked).
        HELDSENDS held(link);
        const int locked = !SendsUnlocked(result, connection, finishAfter);
        if (locked) Lock();
        if (SendResult(result, connection)) ++connection->resultsHandled;
        DATACONNECTION::ReleaseDequeued(result, finishAfter);
        if (locked) Unlock();
      }
      ++sent;
      if (!connection->InMonitor()) return sent;
      connection->sendBusy = link->HasSendWork(nullptr);
    }
  } else {
    for (int32_t guard = connection->QueuedRequests(); guard > 0; --guard) {
      if (most >= 0 && sent >= most) break;
      if (!connection->connected || connection->holdSending) break;
      if (connection->sendBusy) connection->sendBusy = link->HasSendWork(nullptr);
      if (connection->sendBusy) break;
      int finishAfter = 0;
      DATAREQUEST* request = connection->DequeueRequest(&finishAfter);
      if (!request) break;
      if (connection->idleTimerArmed) {
        connection->idleTimerArmed = 0;
        connection->StartTimer(0, 0);
      }
      {
        // What the request sends goes out once the monitor's lock is left.
        HELDSENDS held(link);
        Lock();
        if (request->sendEnabled && !request->sent && SendRequest(request, connection))
          ++connection->messagesHandled;
        // A request not to be sent is only finished when that is pending.
        DATACONNECTION::ReleaseDequeued(request, finishAfter);
        Unlock();
      }
      ++sent;
      if (!connection->InMonitor()) return sent;
      connection->sendBusy = link->HasSendWork(nullptr);
    }
  }
  // Linger: all replies are out, so our side is shut and the timer gives the
  // peer the shutdown time-out to close its side.
  int32_t handled = inbound ? connection->resultsHandled : connection->messagesHandled;
  if (connection->closeAfterReply && handled > 0 && !link->HasSendWork(nullptr) && !link->closing &&
      !link->shutdownSent && connection->QueuedRequests() == 0 &&
      connection->QueuedResults() == 0 && link->Shutdown(0)) {
    connection->connectTimerArmed = 1;
    int32_t linger = control ? control->shutdownTimeout : 0;
    if (connection->shortLinger && (linger <= 0 || linger > DATACONNECTION::kShortLingerSeconds))
      linger = DATACONNECTION::kShortLingerSeconds;
    connection->StartTimer(linger, 0);
  }
  return sent;
}

void REQUESTMONITOR::HandleDisconnect(DATACONNECTION* connection, COMMLINK* link, int inbound) {
  Lock();
  if (connection->connectTimerArmed) {
    connection->connectTimerArmed = 0;
    connection->StartTimer(0, 0);
  }
  int wasConnected = connection->connected;
  connection->connected = 0;
  int abnormal = link->reset || link->refused || link->closeMode ? 1 : 0;
  WD_TRACE(TRC_COMM, kLoopTrace, "cppi", inbound ? "Inbound Disconnect" : "Outbound Disconnect",
           static_cast<void*>(connection), static_cast<void*>(link), abnormal);
  if (connection->openReported && statusCallback) {
    connection->openReported = 0;
    ReportStatus(connection, wasConnected ? CONN_CLOSED : CONN_OPEN_FAILED);
  }
  connection->CloseStatusRecord();
  // A link that still reports closing after a recycle was not recycled.
  int stays = 0;
  if (connection->reusable && link->CanRecycle()) {
    if (link->Recycle() == 0 && !link->closing) {
      connection->recycleWord = 0;
      stays = 1;
    }
  } else if (!connection->closeAfterReply && link->Recycle() == 0 && !link->closing) {
    // Recycled: the connection stays in the chain with its link.
    stays = 1;
  }
  // The chain's reference goes with the connection only when this thread took
  // it out: one that another thread's tidy-up took out went with its reference.
  if (!stays && connection->ForceDisconnect()) {
    if (connection->reusable && !connection->closeAfterReply) {
      connection->parked = 1;
    } else {
      connection->Release();
    }
  }
  Unlock();
}

void REQUESTMONITOR::FinalPass() {
  running.store(0);
  {
    // Shut once the chain's mutex is given back: a shutdown takes the link's
    // lock, which its event thread holds while it attaches or detaches.
    std::vector<COMMLINK*> links;
    CITERATOR<DATACONNECTION> walk;
    for (DATACONNECTION* connection = walk.First(&connections); connection; connection = walk.Next()) {
      if (connection->model) continue;
      if (COMMLINK* link = HeldLink(connection)) links.push_back(link);
    }
    walk.End();
    for (COMMLINK* link : links) {
      link->Shutdown(0);
      link->Release();
    }
  }
  // Each round takes out what the chain held at its start; one that added
  // nothing ends it (a connection attached meanwhile makes another round).
  for (int taken = 1; taken;) {
    taken = 0;
    std::vector<DATACONNECTION*> attached;
    TakeAttached(attached);
    for (DATACONNECTION* connection : attached) {
      int unlinked = 0;
      {
        // Not while another thread serves it: a worker's send step ends first.
        MSEMLOCK serve(connection->ServeMutex());
        {
          // Taken out under the chain's lock: a listener tidying up on another
          // thread takes its accepted connections out of the same chain, and
          // only the one that unlinks a connection gives up the chain's
          // reference.
          MSEMLOCK lock(connections.Mutex());
          if (!connections.IsClearing() && connection->IsIn(connections)) {
            connection->Detach(1);
            unlinked = 1;
          }
        }
        if (unlinked && connection->closeAfterReply) connection->ForceDisconnect();
      }
      if (unlinked) {
        taken = 1;
        // The chain's reference, given back when the monitor stops.
        std::lock_guard<std::mutex> guard(m_passedGuard);
        m_passedOver.push_back(connection);
      }
      connection->Release();
    }
  }
  // No walk follows: the list's references are given back now.
  std::vector<DATACONNECTION*> marked;
  TakeMarked(marked);
  ReleaseMarked(marked);
}

// ---------------------------------------------------------------- MONITORWAKES

namespace {

thread_local HELDONTHREAD<REQUESTMONITOR> t_heldWakes;

}  // namespace

MONITORWAKES::MONITORWAKES() { t_heldWakes.Enter(); }

MONITORWAKES::~MONITORWAKES() {
  const int outermost = t_heldWakes.Outermost();
  t_heldWakes.Leave();
  if (!outermost) return;
  for (REQUESTMONITOR* monitor : t_heldWakes.Take()) {
    monitor->PostWork();
    monitor->Release();
  }
}

int MONITORWAKES::Hold(REQUESTMONITOR* monitor) { return t_heldWakes.Keep(monitor); }

// ---------------------------------------------------------------- DMCONTROL

DMCONTROL::DMCONTROL() {
  objectIds = new IDCONTROL(0, 1);
  objectIds->AddRef();
  requestIds = new IDCONTROL(0, 1);
  requestIds->AddRef();
  systemStore = new DATASTORE(1, kSystemOwnerName, kSystemStoreName, nullptr, nullptr, 0, objectIds);
  systemStore->AddRef();
  m_replacedStore = SetSystemStore(systemStore);
  m_replacedIds = SetRequestIdControl(requestIds);
}

DMCONTROL::~DMCONTROL() {
  StopThread();
  // Bounded by the chain: every turn takes one monitor out.
  for (int32_t guard = monitors.Count(); guard > 0 && !monitors.IsEmpty(); --guard) {
    REQUESTMONITOR* monitor = monitors.RemoveFirst();
    if (!monitor) break;
    monitor->monitorNode = nullptr;
    monitor->Release();
  }
  if (SystemStore() == systemStore) SetSystemStore(nullptr);
  SetRequestIdControl(nullptr);
  systemStore->Release();
  requestIds->Release();
  objectIds->Release();
  (void)m_replacedStore;
  (void)m_replacedIds;
}

int DMCONTROL::StartThread() {
  if (ThreadRuns()) return 1;
  stop.store(0);
  if (!thread) {
    thread = new PGMTHREAD(nullptr, nullptr, nullptr, 0);
    thread->AddRef();
    thread->SetName("Comm-Request-Monitor");
    thread->SetPriority(0, 1);
  }
  if (!thread->Start(&DMCONTROL::RunRequestMonitors, this)) {
    thread->Release();
    thread = nullptr;
    return 0;
  }
  return 1;
}

void DMCONTROL::StopThread() {
  if (!thread) return;
  stop.store(1);
  workEvent.Post();
  if (thread->ThreadId() != 0 && thread->ThreadId() != PGMTHREAD::CurrentId()) thread->WaitForEnd();
  PGMTHREAD* ended = thread;
  thread = nullptr;
  ended->Release();
}

void DMCONTROL::RunRequestMonitors(void* argument) {
  DMCONTROL* manager = static_cast<DMCONTROL*>(argument);
  // Every wait ends with a post of the work event; stop ends the loop.
  while (!manager->stop.load()) {
    manager->workEvent.Wait(-1);
    manager->workEvent.Reset();
    if (manager->stop.load()) break;
    CITERATOR<REQUESTMONITOR> walk;
    for (REQUESTMONITOR* monitor = walk.First(&manager->monitors); monitor; monitor = walk.Next()) {
      if (!monitor->shared || !monitor->running.load()) continue;
      if (!monitor->workPending.exchange(0)) continue;
      if (!monitor->loopRoutine) continue;
      MSEMLOCK pass(manager->passMutex);
      monitor->loopRoutine(monitor);
    }
    walk.End();
  }
  // The final passes of the shared monitors.
  CITERATOR<REQUESTMONITOR> walk;
  for (REQUESTMONITOR* monitor = walk.First(&manager->monitors); monitor; monitor = walk.Next()) {
    if (!monitor->shared) continue;
    monitor->SignalStop();
    if (monitor->running.load() && monitor->loopRoutine) {
      MSEMLOCK pass(manager->passMutex);
      monitor->loopRoutine(monitor);
    }
    monitor->WaitListenerEnd();
    monitor->StopListener();
  }
  walk.End();
}

// ---------------------------------------------------------------- module

DREQCONN_INIT::DREQCONN_INIT() {
  if (g_requestModules++ != 0) return;
  DataManager = new DMCONTROL();
  DataManager->AddRef();
}

DREQCONN_INIT::~DREQCONN_INIT() {
  if (--g_requestModules != 0) return;
  DMCONTROL* manager = DataManager;
  DataManager = nullptr;
  if (manager) manager->Release();
}
