#include "comms/linkopen.h"

#include <atomic>
#include <cstdio>
#include <cstring>

#include "comms/locallink.h"
#include "comms/tcpctl.h"
#include "comms/tcpsockl.h"
#include "comms/winsockc.h"
#include "comms/winsockd.h"
#include "comms/winsockl.h"
#include "os/ossock.h"
#include "platform/trace.h"

namespace {

// Connection traces: COMM category, event 3.
constexpr uint32_t kOpenTrace = 3;

// 127.0.0.1 in host order.
constexpr uint32_t kLoopbackAddress = 0x7F000001u;

// Seconds of the short connect time-out.
constexpr int32_t kShortConnectTimeout = 30;

DATACONNECTION* OwnerConnection(COMMLINK* link) {
  return link ? dynamic_cast<DATACONNECTION*>(link->owner) : nullptr;
}

// The caller of OnLinkEvent holds the listening link's lock; it is given back
// exactly once on every path.
class LISTENERLOCK {
 public:
  explicit LISTENERLOCK(COMMLINK* listening) : m_link(listening) {}
  ~LISTENERLOCK() { Unlock(); }
  void Unlock() {
    if (m_link) m_link->Unlock(m_link);
    m_link = nullptr;
  }

 private:
  COMMLINK* m_link;
};

// A reference given back when it goes out of scope.
struct HOLD {
  explicit HOLD(BASEITEM* held) : item(held) {}
  HOLD(const HOLD&) = delete;
  HOLD& operator=(const HOLD&) = delete;
  ~HOLD() {
    if (item) item->Release();
  }
  BASEITEM* item;
};

// Receive steps run for one event at most; a link that keeps data ready is
// served again at its next event.
constexpr int kReceiveStepsPerEvent = 64;
// Received buffers a link's consumer may leave waiting before the link's
// events stop reading ahead.
constexpr int32_t kReadAheadBuffers = 64;

// How long the poll of a listener waits before it looks at the stop request.
constexpr int32_t kPollSeconds = 1;

// The slice of the accept thread's wait for a connection.
constexpr int32_t kAcceptSliceMs = 200;

// A listening link in error that is not connected: the listener leaves it
// alone this long before it polls again.
constexpr int32_t kListenerErrorPauseMs = 100;

// The link kind a connection mode asks for: a listener for modes 0 and 1,
// a connecting link for the active modes.
int32_t KindOfMode(int mode) {
  return mode == OPEN_LISTEN || mode == OPEN_OUTBOUND ? LINK_INBOUND : LINK_OUTBOUND;
}

// A new link of the control's sockets library, with a reference; none for a
// control that is not a sockets library's.
COMMLINK* NewSocketLink(LINKCONTROL* control, const char* port, int32_t kind, int32_t limit) {
  WINSOCKCONTROL* sockets = dynamic_cast<WINSOCKCONTROL*>(control);
  if (!sockets) return nullptr;
  WINSOCKLINK* link = new WINSOCKLINK(sockets, port, kind, limit);
  link->AddRef();
  return link;
}

TCPSOCKLINK* SocketLink(COMMLINK* link) { return dynamic_cast<TCPSOCKLINK*>(link); }

// Waits until the link's socket has a connection (or data) for it; 1 when it has.
int WaitReadable(TCPSOCKLINK* link, int32_t ms) {
  winsock::SOCKETARRAY readable{};
  readable.fd_count = 1;
  readable.fd_array[0] = link->socket;
  winsock::TIMEVAL wait{ms / 1000, (ms % 1000) * 1000};
  return winsock::select(0, &readable, nullptr, nullptr, &wait) > 0 ? 1 : 0;
}

// Stops the further listening links of the control and their monitors.
void StopExtraListeners(TCPCONTROL* tcp) {
  // Bounded by the chain: every turn takes one link out.
  for (int32_t guard = tcp->links.Count(); guard > 0 && !tcp->links.IsEmpty(); --guard) {
    TCPSOCKLINK* further = tcp->links.RemoveFirst();
    if (!further) break;
    further->parentPosition = nullptr;
    DATACONNECTION* owner = OwnerConnection(further);
    REQUESTMONITOR* monitor = owner ? dynamic_cast<REQUESTMONITOR*>(owner->acceptedMonitor) : nullptr;
    if (monitor) {
      monitor->SignalStop();
      further->Shutdown(1);
      monitor->Stop();
    }
    COMMLINK* locked = further->Lock();
    further->Close(0);
    further->Unlock(locked);
  }
}

REQUESTMONITOR* MonitorOf(DATACONNECTION* connection) {
  return connection ? dynamic_cast<REQUESTMONITOR*>(connection->monitor) : nullptr;
}

// The socket link of a connection: a child of the listener's link, or a new
// link of the control's sockets library.
COMMLINK* CreateSocketLink(DATACONNECTION* connection, int mode, int32_t maximumAccepted,
                           DATACONNECTION* listener) {
  if (listener) {
    COMMLINK* held = listener->HoldLink();
    TCPSOCKLINK* parent = SocketLink(held);
    // The child's one reference (the listener's chain counts none) is the
    // connection's, given back when the connection lets its link go.
    TCPSOCKLINK* child = parent ? parent->NewAcceptedLink(KindOfMode(mode)) : nullptr;
    if (held) held->Release();
    if (!child) return nullptr;
    child->SetPort(connection->port, 0);
    return child;
  }
  return NewSocketLink(connection->control, connection->port, KindOfMode(mode), maximumAccepted);
}

void PrepareSocketLink(DATACONNECTION* connection, COMMLINK* link, const char* localPort,
                       LINKINTERFACE* line, char* lineAddress) {
  TCPSOCKLINK* socketLink = SocketLink(link);
  if (!socketLink) return;
  socketLink->protocol = connection->protocol < 0 ? kProtocolTcp : connection->protocol;
  socketLink->protocolNumber = connection->protocolOption;
  if (localPort && localPort[0]) socketLink->SetPort(localPort, 1);
  // A listener on a line listens on the line's address. A listening template
  // of an outbound connection listens on the loopback address without one,
  // never on every address of the host.
  if (socketLink->inboundCapable && line && line->address) socketLink->localAddress = line->address;
  else if (socketLink->inboundCapable && !connection->inbound)
    socketLink->localAddress = socketLink->HostToNetLong(kLoopbackAddress);
  if (line) {
    socketLink->SetLine(line);
    socketLink->GetLineAddress(TEXTSPAN(lineAddress, LINKINTERFACE::kAddressTextSize));
  }
}

// Writes the port the link got into the connection's port text.
void NoteSocketPort(DATACONNECTION* connection, COMMLINK* link, int active, int inbound) {
  TCPSOCKLINK* socketLink = SocketLink(link);
  if (!socketLink) return;
  int assigned = std::strcmp(connection->port, "0") == 0;
  if (assigned || !active) {
    std::snprintf(connection->port, sizeof connection->port, "%u", unsigned(socketLink->port));
    if (assigned)
      WD_TRACE(TRC_COMM, kOpenTrace, "cp", inbound ? "Inbound Port Assigned" : "Outbound Port Assigned",
               connection->port, static_cast<void*>(link));
  }
}

int IsWouldBlock(COMMLINK* link, int32_t error) {
  TCPSOCKLINK* socketLink = SocketLink(link);
  if (!socketLink) return 0;
  return error == socketLink->values.wouldBlock || error == socketLink->values.inProgress;
}

// A listening socket's recorded error comes from a call that failed for one
// client (an accept the client aborted, no descriptor free): only an error its
// own event reports is the listener's failure.
int IsListeningSocket(COMMLINK* link) {
  TCPSOCKLINK* socketLink = SocketLink(link);
  return socketLink && socketLink->listening ? 1 : 0;
}

// Lets a receive hook see the end of the last message of a closing link.
void DrainForHook(COMMLINK* link) {
  TCPSOCKLINK* socketLink = SocketLink(link);
  if (!socketLink) return;
  for (int i = 0; i < kReceiveStepsPerEvent && socketLink->dataReady; ++i)
    if (!socketLink->ReceiveStep()) break;
}

// Whether the link holds bytes to send (a send pass would have work).
int SendWaits(COMMLINK* link) {
  MSEMLOCK lock(link->ChainMutex());
  return link->moreToSend || link->sendBuffer || !link->sendChain.IsEmpty() ? 1 : 0;
}

// Receives what is ready on a connected link; a receive rate limit that
// throttled the link arms the owner's timer to resume it.
void ReceiveOnEvent(COMMLINK* link, DATACONNECTION* owner) {
  TCPSOCKLINK* socketLink = SocketLink(link);
  if (!socketLink) {
    link->HasReceivedData();
    return;
  }
  // A plain byte stream is not read further ahead of its consumer than a
  // bounded number of buffers: a fast sender would otherwise be read whole
  // into memory before any of it is handled. The consumer taking them wakes
  // the link. (A framing receive hook may hold buffers back until its message
  // is whole, so its links are not held, unless the control says that a link
  // of its is framed buffer by buffer.)
  LINKCONTROL* control = socketLink->control;
  const int holdAhead =
      !(control && control->receiveHook) || (control->holdsReadAhead && control->holdsReadAhead(link));
  int heldBack = 0;
  for (int i = 0; i < kReceiveStepsPerEvent; ++i) {
    // A read that filled its buffer is followed by another: more is likely waiting.
    if (!(socketLink->dataReady || socketLink->streaming) || socketLink->receivePaused ||
        !socketLink->IsConnected(nullptr))
      break;
    if (holdAhead && socketLink->HoldReadAhead(kReadAheadBuffers)) {
      heldBack = 1;
      break;
    }
    // The readiness is taken by this step; a receive that leaves bytes in its
    // buffer marks the link ready again, and the socket reports what remains.
    socketLink->dataReady = 0;
    socketLink->handOnNow = 0;
    int ok = socketLink->ReceiveStep();
    if (socketLink->throttled && owner) owner->StartTimer(socketLink->pauseSeconds, 0);
    // A buffer its consumer wants at once goes on before the next read.
    const int handOn = socketLink->handOnNow;
    socketLink->handOnNow = 0;
    if (!ok || handOn) break;
  }
  // Still streaming after the last step: the rest is read on the next turn, after
  // the other links had theirs.
  if (socketLink->streaming && CommSettings.asyncSelect && !socketLink->receivePaused && !heldBack) {
    if (!socketLink->dataReady) socketLink->dataReady = 1;
    socketLink->Wake();
  }
  // Sends went out or the socket takes bytes again: a pass for what waits.
  // With nothing waiting the pass would find nothing to send.
  if (socketLink->sendProgress && SendWaits(socketLink)) socketLink->SendPending(0);
}

// Turns an accepted link into a connection of the monitor (or of the listener's
// accepted monitor) and starts a further listener when the accepted links
// outgrow the listening ones. Answers 1 when the event was an accept.
int AcceptOnEvent(REQUESTMONITOR* monitor, COMMLINK* link, COMMLINK* listeningLink,
                  int blockingAccept, LISTENERLOCK& lock) {
  TCPSOCKLINK* socketLink = SocketLink(link);
  if (!socketLink || link->closing) return 0;
  // The listening socket's event reported its failure: it is closed, not accepted on.
  if (socketLink->listening && link->errorCode && !blockingAccept) return 0;
  if (socketLink->pendingAccepts <= 0 && !blockingAccept) return 0;
  TCPCONTROL* tcp = socketLink->tcpControl;
  if (tcp && tcp->synchronousAccept && !blockingAccept) {
    // The accept thread accepts.
    lock.Unlock();
    return 1;
  }
  TCPSOCKLINK* accepted = socketLink->AcceptConnection(socketLink->socket, listeningLink ? 1 : 0);
  lock.Unlock();
  if (accepted) {
    DATACONNECTION* owner = OwnerConnection(link);
    DATACONNECTION* listener = monitor->listeningConnection;
    if (listener) ++listener->acceptsInProgress;
    DATACONNECTION* connection = nullptr;
    if (accepted == socketLink) connection = owner;
    else if (owner) connection = owner->CreateAccepted(accepted);
    else accepted->Release();
    if (listener) --listener->acceptsInProgress;
    if (connection) {
      // Held until the accept is done: once its socket's events are asked for,
      // another event thread may handle them, end the link and let the
      // connection go.
      connection->AddRef();
      accepted->AddRef();
      HOLD holdConnection(connection);
      HOLD holdAccepted(accepted);
      REQUESTMONITOR* serving = MonitorOf(connection);
      if (!serving) serving = monitor;
      // The accepted link's own lock: its first event waits for what follows.
      COMMLINK* locked = accepted->Lock();
      accepted->GetPeerAddressText(TEXTSPAN(connection->host, DATACONNECTION::kHostSize));
      accepted->SetWakeEvent(&serving->wakeEvent);
      accepted->SetActive(1);
      // The client is to send its request: within the control's bound for it,
      // or, without one, it is marked idle after the activity time-out.
      LINKCONTROL* settings = connection->control ? connection->control : link->control;
      if (const int32_t bound = DATACONNECTION::FirstRequestSeconds(settings)) {
        connection->AwaitRequest(bound);
      } else {
        connection->AwaitRequest(0);
        if (settings && settings->activityTimeout > 0) {
          connection->idleTimerArmed = 1;
          connection->StartTimer(settings->activityTimeout, 1);
        }
      }
      accepted->Unlock(locked);
      // The open is reported at once, so that a connection that ends before
      // the loop sees it connected is still told as opened and failed.
      if (serving->statusCallback && !connection->openReported) {
        connection->openReported = 1;
        serving->ReportStatus(connection, CONN_OPENED);
      }
      if (connection != owner) connection->Attach(owner);
      // The socket's events are asked for once the connection is attached:
      // they may be handled on another event thread than this accept, and
      // there find the accept done, as they would on this one.
      if (CommSettings.asyncSelect && accepted->control) {
        locked = accepted->Lock();
        accepted->control->UpdateLink(accepted);
        accepted->Unlock(locked);
      }
      if (blockingAccept) accepted->Wake();
      // Only this connection has news for the loop (its open): the other
      // connections are not looked at for it.
      serving->WakeFor(connection);
    }
  }
  // The control's listener, read once: its stop clears it meanwhile (and
  // waits for this event before it lets the link go).
  TCPSOCKLINK* controlListener =
      tcp ? std::atomic_ref<TCPSOCKLINK*>(tcp->listeningLink).load(std::memory_order_acquire) : nullptr;
  if (controlListener) {
    int32_t n = tcp->links.Count();
    if (n < tcp->maximumLinks &&
        tcp->acceptedLinks + tcp->acceptPacingCount > tcp->acceptPacingFactor * n) {
      TCPSOCKLINK* further = controlListener->NewListenerLink();
      if (further) StartExtraListener(monitor, OwnerConnection(controlListener), further);
    }
  }
  return 1;
}

}  // namespace

const KEYWORDREC LinkKindTable[] = {
    {"Local", 0, 1, LINKKIND_LOCAL, MakeTag("LLNK"), 0},
    {"Windows Sockets", 0, 1, LINKKIND_SOCKETS, MakeTag("TWSL"), 0},
    {"TCP/IP Default", 0, 1, LINKKIND_SOCKETS, MakeTag("TWSL"), 0},
    {"", 0, 0, LINKKIND_NONE, 0, 0},
};

int32_t FindLinkKind(const char* text) {
  if (!text) return LINKKIND_NONE;
  return FindKeyword(LinkKindTable, text, 0, 0)->value;
}

int OpenLink(DATACONNECTION* connection, int mode, int openFlag, int32_t maximumAccepted,
             REQUESTMONITOR* monitor, DATACONNECTION* listener, const char* address,
             const char* localPort, LINKINTERFACE* line) {
  if (!connection) return 0;
  const char* target = address && address[0] ? address : connection->host;
  connection->monitor = monitor;
  // A connection opened again after leaving its monitor is timed again.
  connection->ResumeTimers();
  int active = mode == OPEN_ACTIVE_INBOUND || mode == OPEN_ACTIVE_OUTBOUND ? 1 : 0;
  connection->activeOpen = active;
  connection->inbound = mode == OPEN_LISTEN || mode == OPEN_ACTIVE_INBOUND ? 1 : 0;
  const int inbound = connection->inbound;
  const int reports = monitor && (active || listener) && monitor->statusCallback ? 1 : 0;

  COMMLINK* link = nullptr;
  const char* openName = "";
  int32_t kind = FindLinkKind(connection->linkKind);
  if (kind == LINKKIND_LOCAL) {
    openName = active ? target : "";
    link = new LOCALLINK(mode, connection->Name());
    link->AddRef();
  } else if (kind == LINKKIND_SOCKETS) {
    openName = target;
    link = CreateSocketLink(connection, mode, maximumAccepted, listener);
  }
  if (!link) {
    if (reports) monitor->ReportStatus(connection, CONN_OPEN_FAILED);
    return 0;
  }

  connection->AddRef();
  connection->SetLink(link, 1);
  link->connectionValue = connection->linkOption;
  link->postReceiveBuffers = 1;
  link->receiveRateLimit = connection->control ? connection->control->receiveRateLimit : 0;
  if (connection->reusable) link->recyclable = 1;
  link->SetMode(active && openFlag == 0 ? 1 : 0, 0);

  char lineAddress[LINKINTERFACE::kAddressTextSize] = {};
  if (kind == LINKKIND_SOCKETS) PrepareSocketLink(connection, link, localPort, line, lineAddress);
  // A datagram link opened toward a host talks to that host alone: its socket
  // is connected there, so it sends there and takes datagrams from there only.
  if (TCPSOCKLINK* socketLink = SocketLink(link);
      socketLink && active && socketLink->IsDatagram() && target && *target)
    socketLink->connectedDatagrams = 1;

  WD_TRACE(TRC_COMM, kOpenTrace, "ccccicpp",
           inbound ? "Inbound Connect Opened" : "Outbound Connect Opened", openName, target,
           connection->port, connection->protocol, lineAddress, static_cast<void*>(connection),
           static_cast<void*>(link));
  if (reports) {
    connection->openReported = 1;
    monitor->ReportStatus(connection, CONN_OPENED);
  }
  LINKCONTROL* settings = connection->control;
  int32_t protocol = connection->protocol < 0 ? 6 : connection->protocol;
  if (active && settings && settings->connectTimeout > 0 && protocol == 6) {
    int32_t seconds = connection->connectTimeout     ? connection->connectTimeout
                      : connection->shortConnectTimeout ? kShortConnectTimeout
                                                        : settings->connectTimeout;
    connection->connectTimerArmed = 1;
    connection->StartTimer(seconds, 0);
  }

  int rc = connection->DATATRANSPORT::Open(openName, 0, connection->Mode());
  if (rc != 0 || connection->closeRequested) {
    if (connection->connectTimerArmed) {
      connection->connectTimerArmed = 0;
      connection->StartTimer(0, 0);
    }
    CountOnLine(line, LINECOUNT_OPEN_FAILED);
    connection->openError = link->errorCode;
    connection->openRefused = link->refused;
    WD_TRACE(TRC_COMM, kOpenTrace, "cppii",
             inbound ? "Inbound Connect Failed" : "Outbound Connect Failed",
             static_cast<void*>(connection), static_cast<void*>(link), link->errorCode,
             link->lastSocketError);
    if (connection->openReported) {
      connection->openReported = 0;
      if (monitor) monitor->ReportStatus(connection, CONN_OPEN_FAILED);
      connection->CloseStatusRecord();
    }
    connection->Close();
    connection->SetLink(nullptr, 0);
    link->SetOwner(nullptr);
    link->Release();
    connection->Release();
    return 0;
  }

  CountOnLine(line, LINECOUNT_OPENED);
  if (kind == LINKKIND_SOCKETS) NoteSocketPort(connection, link, active, inbound);

  {
    CHAIN<DATACONNECTION>* chain = nullptr;
    if (listener && listener->acceptedMonitor) chain = &listener->acceptedMonitor->Connections();
    else if (monitor) chain = &monitor->Connections();
    MSEMAPHORE* chainMutex = chain && chain->HasMutex() ? &chain->Mutex() : nullptr;
    if (chainMutex) chainMutex->Reserve(-1);
    connection->Attach(listener);
    if (monitor) {
      link->SetWakeEvent(&monitor->wakeEvent);
      if (kind == LINKKIND_SOCKETS) link->SetActive(1);
    }
    if (listener) {
      COMMLINK* listening = listener->HoldLink();
      if (listening) {
        listening->Wake();
        listening->Release();
      }
      if (monitor && (link->connection || link->closing)) monitor->Wake();
    }
    if (chainMutex) chainMutex->Release();
  }
  if (STATUSROW row{active ? connection : nullptr}) row->Refresh(1);
  connection->Release();
  return 1;
}

void REQUESTMONITOR::OnLinkEvent(COMMLINK* link, COMMLINK* listeningLink, int blockingAccept) {
  // The lock the caller holds (the link's own, or the listener's for its
  // accepts) does not keep the link alive: once it is given back the link's
  // owner may let it go. The event holds a reference of its own, taken under
  // the lock and given back after it; a link whose last release already came
  // is being destroyed and has no event any more.
  HOLD hold(link && link->AddRefIfLive() ? link : nullptr);
  LISTENERLOCK lock(listeningLink);
  if (!hold.item) return;
  if (link->notifyPending && !blockingAccept) {
    lock.Unlock();
    if (link->wakeEvent && link->wakeEvent != &wakeEvent) link->wakeEvent->Post();
    Wake();
    return;
  }
  if (AcceptOnEvent(this, link, listeningLink, blockingAccept, lock)) return;

  DATACONNECTION* owner = OwnerConnection(link);
  if (link->IsConnected(nullptr)) {
    ReceiveOnEvent(link, owner);
  } else if (link->lastSocketError && !link->errorCode && !link->closing &&
             !IsWouldBlock(link, link->lastSocketError) && !IsListeningSocket(link)) {
    link->errorCode = link->lastSocketError;
  }
  if (link->errorCode) {
    WD_TRACE(TRC_COMM, 3, "cpii", "Link Error!", static_cast<void*>(link), link->errorCode,
             link->lastSocketError);
    if (!link->closing) link->SetClosed(1, 1, -1, 1);
  }
  if (link->closing && !link->closeDone) {
    int graceful = link->peerClosed && link->closedState == 0 && !link->shutdownSent;
    if (control && control->receiveHook) DrainForHook(link);
    // Left open only for a reader that waits on a posted receive buffer: it
    // must see the end itself. A connection served by the loop has had its
    // last data handed over already, so its close is finished here.
    if (!(graceful && link->receivePosted && link->postReceiveBuffers)) {
      if (owner) owner->StartTimer(0, 0);
      if (!link->CanRecycle()) {
        link->SetNotify(1, 0);
        link->Close(0);
      }
      link->closeDone = 1;
    }
  }
  // The event concerns the link's connection alone: it is listed with the
  // monitor that serves it while the lock keeps the link's owner.
  REQUESTMONITOR* serving = MonitorOf(owner);
  if (serving && serving != this && link->wakeEvent == &serving->wakeEvent) {
    serving->WakeFor(owner);
  } else if (link->wakeEvent && link->wakeEvent != &wakeEvent) {
    link->wakeEvent->Post();
  }
  // Data that the socket event window read for one of this monitor's
  // connections is handed on by the window's thread itself. Other events (room
  // to send more, above all) stay with the loop, which sends on beside this
  // thread's reading. The thread holds the connection and the monitor while it
  // answers: a stop waits for the event in hand once it has taken the monitor
  // from the control, and neither goes under this thread where it does not.
  DATACONNECTION* here = nullptr;
  if (serving == this && inlineListener && !blockingAccept && !link->closing &&
      SocketLink(link) && SocketLink(link)->OnEventThread() && link->ReceivedCount() > 0 &&
      owner->AddRefIfLive()) {
    if (AddRefIfLive()) here = owner;
    else owner->Release();
  }
  if (serving == this && !here) MarkWork(owner);
  lock.Unlock();
  if (here) {
    if (!ReceiveNow(here)) WakeFor(here);
    here->Release();
    Release();
  } else if (serving == this) {
    PostWork();
  } else {
    Wake();
  }
}

// ---------------------------------------------------------------- listening

void ListenerLoop(void* argument) {
  REQUESTMONITOR* monitor = static_cast<REQUESTMONITOR*>(argument);
  DATACONNECTION* listening = monitor->listeningConnection;
  COMMLINK* held = listening ? listening->HoldLink() : nullptr;
  TCPSOCKLINK* link = SocketLink(held);
  if (!link || !link->tcpControl) {
    if (held) held->Release();
    return;
  }
  TCPCONTROL* tcp = link->tcpControl;
  // Read by the event window's thread as the control's events come.
  std::atomic_ref<TCPSOCKLINK*> controlListener(tcp->listeningLink);
  if (!controlListener.load(std::memory_order_acquire)) controlListener.store(link, std::memory_order_release);
  // The control's events go to the monitor of its first listening link.
  if (tcp->listeningLink == link) std::atomic_ref<LINKMONITOR*>(tcp->monitor).store(monitor, std::memory_order_release);

  if (!CommSettings.asyncSelect) tcp->synchronousAccept = 0;
  if (tcp->synchronousAccept && !monitor->acceptThread && !monitor->IsStopPosted()) {
    PGMTHREAD* thread = new PGMTHREAD(nullptr, nullptr, nullptr, 0);
    thread->AddRef();
    thread->SetName("Comm-Accept-Monitor");
    thread->SetPriority(0, 1);
    monitor->acceptThread = thread;
    if (!thread->Start(&AcceptLoop, monitor)) {
      monitor->acceptThread = nullptr;
      thread->Release();
    }
  }
  if (!monitor->acceptThread) tcp->synchronousAccept = 0;

  if (monitor->inlineListener && !monitor->IsStopPosted()) {
    // The socket event window delivers the events from now on.
    link->Release();
    return;
  }

  // Each turn waits at most kPollSeconds, so a stop request is seen even when
  // its wake is lost; a listening link in error pauses before the next poll.
  while (!monitor->IsStopPosted() && !monitor->listenerStopRequested.load()) {
    // The link found comes locked (its own lock) and held.
    TCPSOCKLINK* pending = link->PollLinks(kPollSeconds, 0);
    if (monitor->IsStopPosted() || monitor->listenerStopRequested.load()) {
      if (pending) {
        pending->Unlock(pending);
        pending->Release();
      }
      break;
    }
    if (pending) {
      monitor->OnLinkEvent(pending, pending, 0);
      pending->Release();
      continue;
    }
    if (!link->errorCode) continue;
    if (tcp->dialLine && !link->IsConnected(nullptr) && !link->listening) {
      tcp->dialLine->lineManagerWords[kLineDialerWord] = link->errorCode;
      break;
    }
    // The listener keeps serving: a failed poll or accept is not the end of the
    // service. It pauses so that an error that stays does not become a busy loop.
    WD_TRACE(TRC_COMM, kOpenTrace, "cpii", "Link Error!", static_cast<void*>(link), link->errorCode,
             link->lastSocketError);
    link->errorCode = 0;
    monitor->stopEvent.Wait(kListenerErrorPauseMs);
  }

  COMMLINK* locked = link->Lock();
  int wasControlListener = std::atomic_ref<TCPSOCKLINK*>(tcp->listeningLink).load(std::memory_order_acquire) == link;
  if (wasControlListener) {
    std::atomic_ref<TCPSOCKLINK*>(tcp->listeningLink).store(nullptr, std::memory_order_release);
    std::atomic_ref<LINKMONITOR*>(tcp->monitor).store(nullptr, std::memory_order_release);
  }
  link->SetActive(0);
  link->Unlock(locked);
  // From here on no event of the control reaches this monitor; one the event
  // window is handling now (an accept, a receive, a close) is waited for, so
  // that nothing is added to the monitor's chain or used after the final pass.
  if (wasControlListener) FlushLinkEvents(dynamic_cast<WINSOCKCONTROL*>(tcp));
  if (!monitor->IsStopPosted()) monitor->SignalStop();
  listening->CloseAccepted();
  locked = link->Lock();
  link->Close(0);
  link->Unlock(locked);
  if (monitor->acceptThread) {
    PGMTHREAD* thread = monitor->acceptThread;
    if (thread->ThreadId() != 0) thread->WaitForEnd();
    monitor->acceptThread = nullptr;
    thread->Release();
  }
  if (wasControlListener) StopExtraListeners(tcp);
  link->Release();
}

void AcceptLoop(void* argument) {
  REQUESTMONITOR* monitor = static_cast<REQUESTMONITOR*>(argument);
  DATACONNECTION* listening = monitor->listeningConnection;
  COMMLINK* held = listening ? listening->HoldLink() : nullptr;
  TCPSOCKLINK* link = SocketLink(held);
  if (!link) {
    if (held) held->Release();
    return;
  }
  if (link->control) link->control->ReleaseLink(link);
  // The accept waits for the socket outside the listener's lock, so that the
  // listener's events are never held up by a blocking accept, and the stop
  // event is seen within a slice.
  while (!monitor->IsStopPosted() && !monitor->listenerStopRequested.load()) {
    if (!WaitReadable(link, kAcceptSliceMs)) continue;
    COMMLINK* locked = link->Lock();
    (void)locked;
    monitor->OnLinkEvent(link, link, 1);
  }
  link->Release();
}

int StartExtraListener(REQUESTMONITOR* monitor, DATACONNECTION* listener, COMMLINK* newListening) {
  DATACONNECTION* connection = listener ? monitor->CreateConnection(listener, 1, 0) : nullptr;
  if (!connection) {
    newListening->Release();
    return 0;
  }
  connection->SetLink(newListening, 1);
  connection->Attach(nullptr);
  TCPSOCKLINK* socketLink = SocketLink(newListening);
  if (socketLink) std::snprintf(connection->port, sizeof connection->port, "%u", unsigned(socketLink->port));
  REQUESTMONITOR* further = monitor->CreateMonitor(REQUESTMONITOR::kInbound);
  int ok = 0;
  if (further) {
    connection->acceptedMonitor = further;
    further->statusCallback = monitor->statusCallback;
    further->inlineListener = monitor->inlineListener;
    newListening->SetWakeEvent(&further->wakeEvent);
    newListening->SetActive(1);
    connection->notLooped = listener->notLooped;
    connection->linkOption = listener->linkOption;
    ok = further->StartListener(connection, &ListenerLoop) && further->StartLoop(monitor->shared);
  }
  if (!ok) {
    connection->ForceDisconnect();
    connection->Release();
    if (further) {
      further->Stop();
      further->Release();
    }
  }
  return ok;
}
