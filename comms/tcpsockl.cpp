#include "comms/tcpsockl.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

#include "os/osthread.h"
#include "platform/abend.h"
#include "platform/textspan.h"
#include "platform/trace.h"

namespace {
constexpr uint32_t kLoopback = 0x0100007Fu;  // 127.0.0.1, network order
constexpr int32_t kMessageTooLongFallback = 10040;
constexpr int32_t kSmallSend = 512;
// What a link asks of its pool for a read while data streams in: more than a
// small buffer holds, so the group hands out its next size.
constexpr int32_t kStreamingBufferAsk = 16 * 1024;
// Receive steps at most when a failed send reads what the peer sent before it ended.
constexpr int kReadBeforeCloseSteps = 1024;

// Trace events of the bytes a link moves.
constexpr uint32_t kTraceSent = 0x2107;
constexpr uint32_t kTraceReceived = 0x2108;

std::atomic<uint16_t> g_nextLocalPort{kLocalPortFirst};
int g_tcpModules = 0;

int64_t NowSeconds() { return int64_t(std::time(nullptr)); }

// A link's socket as its listener's look-up reads it: under the children's
// lock, not the link's own, so a child's socket changes and is read whole.
void StoreSocket(TCPSOCKET& field, TCPSOCKET value) {
  std::atomic_ref<TCPSOCKET>(field).store(value, std::memory_order_relaxed);
}
TCPSOCKET LoadSocket(const TCPSOCKET& field) {
  return std::atomic_ref<TCPSOCKET>(const_cast<TCPSOCKET&>(field)).load(std::memory_order_relaxed);
}
}  // namespace

TCPSOCKET TCPSOCKLINK::SocketNow() const { return LoadSocket(socket); }

uint16_t NextLocalPort() { return g_nextLocalPort.load(); }
void SetNextLocalPort(uint16_t port) {
  if (port < kLocalPortFirst || port >= kLocalPortFirst + kLocalPortCount) port = kLocalPortFirst;
  g_nextLocalPort.store(port);
}

// ---- construction ----------------------------------------------------------

TCPSOCKLINK::TCPSOCKLINK(TCPCONTROL* control_, int32_t kind, int32_t limit)
    : COMMLINK(kind, control_), tcpControl(control_) {
  acceptLimit = limit;
  blocking = 1;
  queued = 1;
}

TCPSOCKLINK::TCPSOCKLINK(TCPSOCKLINK* listener, int32_t kind)
    : COMMLINK(kind, listener->control), tcpControl(listener->tcpControl) {
  queued = 1;
  port = listener->listening ? listener->port : listener->localPort;
  // An accepted child shares its listener's local port; a child made for an
  // outbound connection binds a port of its own (the listener's is taken).
  localPort = listener->acceptedSocket != listener->values.invalidSocket ? listener->localPort : 0;
  socket = listener->acceptedSocket;
  listener->acceptedSocket = listener->values.invalidSocket;
  acceptedSocket = listener->values.invalidSocket;
  standbySocket = listener->values.invalidSocket;
  active = listener->active;
  inactive = listener->inactive;
  ownerThread = listener->ownerThread;
  protocol = listener->protocol;
  protocolNumber = listener->protocolNumber;
  remoteAddress = listener->acceptedPeerAddress;
  wakeEvent = listener->wakeEvent;
  datagramSourceAddress = listener->datagramSourceAddress;
  datagramTargetAddress = listener->datagramTargetAddress;
  datagramTargetPort = listener->datagramTargetPort;
  datagramSourcePort = listener->datagramSourcePort;
  values = listener->values;
  framed = listener->framed;  // the children speak the listener's framing
  parent = listener;
  m_childLock = std::make_unique<MSEMAPHORE>(1);
}

TCPSOCKLINK::~TCPSOCKLINK() {
  // The concrete link closes with discard first (the socket calls are its own).
  SetLine(nullptr);
  childBySocket.clear();
  children.Clear(0);
}

int TCPSOCKLINK::IsAsyncSelect() const { return CommSettings.asyncSelect; }

int TCPSOCKLINK::OnOwnerThread() const { return ownerThread == 0 || ownerThread == OsThreadId(); }

int32_t TCPSOCKLINK::LastError() {
  int32_t e = TCPGetLastError();
  return e == values.wouldBlock ? 0 : e;
}

char* TCPSOCKLINK::TCPGetHostName(uint32_t, TEXTSPAN) { return nullptr; }

int32_t TCPSOCKLINK::ReadSocket(IOBUFFER* buffer) {
  int32_t got = TCPrecv(reinterpret_cast<char*>(buffer->Cursor()), int32_t(buffer->Remaining()), 0);
  return got > 0 ? got : 0;
}

// ---- ports and lines -------------------------------------------------------

uint16_t TCPSOCKLINK::SetPort(const char* text, int local) {
  uint16_t value = 0;
  if (text && *text) {
    char* end = nullptr;
    long number = std::strtol(text, &end, 10);
    if (end && *end == 0 && number >= 0 && number <= 65535 && std::isdigit(uint8_t(text[0]))) {
      value = uint16_t(number);
    } else if (std::strlen(text) <= 64) {
      char name[65];
      std::strcpy(name, text);
      value = GetServicePort(name);
      for (int pass = 0; pass < 2 && value == 0; ++pass) {
        for (char* c = name; *c; ++c) *c = char(pass == 0 ? std::tolower(uint8_t(*c)) : std::toupper(uint8_t(*c)));
        value = GetServicePort(name);
      }
    }
  }
  if (value == 0 && tcpControl) value = tcpControl->defaultPort;
  (local ? localPort : port) = value;
  return value;
}

void TCPSOCKLINK::SetLine(LINKINTERFACE* newLine) {
  if (newLine == line) return;
  if (line) {
    if (auto* face = dynamic_cast<TCPINTERFACE*>(line); face && linePosition)
      face->lineLinks.Remove(linePosition);
    linePosition = nullptr;
    if (line->enabled) --LinksOnEnabledLines;
    SetIdle(0);
  }
  COMMLINK::SetLine(newLine);
  if (newLine) {
    if (auto* face = dynamic_cast<TCPINTERFACE*>(newLine)) linePosition = face->lineLinks.Append(this);
    if (newLine->enabled) ++LinksOnEnabledLines;
  }
}

char* TCPSOCKLINK::GetLineAddress(TEXTSPAN buffer) {
  if (!buffer.text || buffer.length <= 0) return buffer.text;
  buffer.text[0] = 0;
  if (line && !line->satellite) AddressToText(line->address, buffer);
  return buffer.text;
}

TCPSOCKLINK* TCPSOCKLINK::FindChild(TCPSOCKET s) {
  MSEMLOCK lock(children.Mutex());
  // Every event of a connection asks for its link: the walk over all children
  // is made once per socket.
  if (auto known = childBySocket.find(s); known != childBySocket.end()) {
    if (LoadSocket(known->second->socket) == s) return known->second;
    childBySocket.erase(known);  // that child has another socket now
  }
  CITERATOR<TCPSOCKLINK> walk;
  for (TCPSOCKLINK* child = walk.First(&children); child; child = walk.Next())
    if (LoadSocket(child->socket) == s) {
      walk.End();
      // A socket that is no socket stays out: several children may have it.
      if (s != values.invalidSocket) childBySocket[s] = child;
      return child;
    }
  return nullptr;
}

TCPSOCKLINK* TCPSOCKLINK::HoldChild(TCPSOCKET s) {
  MSEMLOCK lock(children.Mutex());
  // A child on the chain leaves it (under this lock) before its memory goes:
  // found here it is still there to be held.
  TCPSOCKLINK* child = FindChild(s);
  return child && child->AddRefIfLive() ? child : nullptr;
}

void TCPSOCKLINK::ForgetChild(TCPSOCKLINK* child) {
  MSEMLOCK lock(children.Mutex());
  // Every entry: a child that had another socket before may have one under each.
  std::erase_if(childBySocket, [child](const auto& entry) { return entry.second == child; });
}

// ---- locking ---------------------------------------------------------------

MSEMAPHORE& TCPSOCKLINK::LockMutex() { return m_childLock ? *m_childLock : Mutex(); }

COMMLINK* TCPSOCKLINK::Lock() {
  // The link's own lock, also for an accepted child: its listener's lock
  // guards only what is the listener's (see the lock order in the header).
  LockMutex().Reserve();
  return this;
}

void TCPSOCKLINK::Unlock(COMMLINK* locked) {
  // Exactly the mutex Lock took: which one it is never changes.
  static_cast<TCPSOCKLINK*>(locked ? locked : this)->LockMutex().Release();
}

// ---- open ------------------------------------------------------------------

int TCPSOCKLINK::BindRoundRobin(uint32_t address) {
  for (int32_t tries = 0; tries < kLocalPortCount; ++tries) {
    uint16_t candidate = g_nextLocalPort.load();
    uint16_t next = candidate + 1 >= kLocalPortFirst + kLocalPortCount ? kLocalPortFirst : uint16_t(candidate + 1);
    g_nextLocalPort.compare_exchange_strong(candidate, next);
    if (TCPSocketBind(candidate, address)) {
      // The ports tried before were taken: their error is handled, and must not
      // be taken later for a failure of this link (an event would close it).
      errorCode = 0;
      lastSocketError = 0;
      if (inboundCapable)
        port = candidate;
      else
        localPort = candidate;
      return 1;
    }
    int32_t e = TCPGetLastError();
    errorCode = e ? e : values.addressInUse;
    if (e != values.addressInUse) return 0;
  }
  return 0;
}

int TCPSOCKLINK::Open(const char* host, BUFFERGROUP* bufferPool, int32_t limit) {
  if (protocol == -1) protocol = kProtocolTcp;
  int result = COMMLINK::Open(host, bufferPool, limit);
  if (result) return result;
  queued = 1;
  closeEvent = 0;
  pendingError = 0;
  socketLetGo = 0;
  socketErrorAtLetGo = 0;
  // An accepted child (or a link given its socket) is open already; a child made
  // for an outbound connection goes on to connect.
  if (socket != values.invalidSocket && (parent || !host)) return errorCode;
  COMMLINK* held = nullptr;
  bool locked = false;

  if (inboundCapable) {
    // A listener binds to the address given before the open, else to any.
    uint32_t bindAddress = localAddress;
    const bool roundRobin = acceptLimit != 0 && port == 0;
    bool bindDone = false;
    for (int32_t tries = 0;; ++tries) {
      socket = TCPSocketOpen(1, control ? control->receiveBufferSize : 0);
      if (socket == values.invalidSocket) {
        errorCode = TCPGetLastError();
        if (!errorCode) errorCode = kLinkAlreadyOpen;
        return errorCode;
      }
      SetMode(0, modeOption);
      bindDone = false;
      if (roundRobin)
        BindRoundRobin(bindAddress);
      else if (!TCPSocketBind(port, bindAddress))
        errorCode = TCPGetLastError();
      if (errorCode) break;
      bindDone = true;
      if (port == 0) port = GetLocalPort();
      if (IsDatagram()) {
        pending = 0;
        listening = 0;
        break;
      }
      if (TCPSocketListen()) {
        pending = 1;
        listening = 1;
        break;
      }
      errorCode = TCPGetLastError();
      // Two sockets that allow address reuse can both bind one port while neither
      // listens yet (another process taking the same round-robin port); the second
      // learns it only here. It takes the next port on a fresh socket.
      if (!roundRobin || errorCode != values.addressInUse || tries + 1 >= kLocalPortCount) break;
      TCPSocketClose(socket);
      port = 0;
      errorCode = 0;
      lastSocketError = 0;
    }
    if (bindDone) {
      localAddress = CommSettings.localLoop ? kLoopback : TCPGetLocalAddress(0);
      localPort = port;
      remoteAddress = values.noneAddress;
      if (acceptLimit == 0 && host && *host) remoteAddress = ResolveHost(host, 0);
    }
  } else {
    StoreSocket(socket, TCPSocketOpen(0, 0));
    if (socket == values.invalidSocket) {
      errorCode = TCPGetLastError();
      if (!errorCode) errorCode = kLinkAlreadyOpen;
      return errorCode;
    }
    refused = 0;
    TCPSetBlockingMode(blocking);
    if (wakeConnection && !localPort && BindRoundRobin(localAddress)) bound = 1;
    // The reply to an asynchronous lookup is handled under this link's lock on the
    // event thread; holding the lock until the link's state is settled keeps that
    // reply (which stores the address and connects) from landing before the
    // lookup's own answer is stored here and overwriting what it did.
    held = Lock();
    locked = true;
    remoteAddress = values.noneAddress;
    if ((!IsDatagram() || connectedDatagrams) && host && *host)
      remoteAddress = ResolveHost(host, CommSettings.asyncDns);
    if (!errorCode) {
      if ((remoteAddress != values.noneAddress && remoteAddress != values.anyAddress) ||
          (IsDatagram() && !connectedDatagrams))
        Connect();
      else if (remoteAddress == values.anyAddress || lookupPending)
        pending = 1;
      else
        errorCode = values.hostNotFound;
    }
  }
  if (inboundCapable && !IsDatagram() && acceptLimit && !errorCode && !IsAsyncSelect()) OpenWakeConnection();
  if (!errorCode && !pending) {
    SetConnected(1, wakeConnection);
    sendProgress = 1;
  }
  if (locked) Unlock(held);
  return errorCode;
}

int TCPSOCKLINK::OpenWakeConnection() {
  TCPSOCKLINK* wake = NewLink(LINK_NEITHER, 1);
  if (!wake) return errorCode = kLinkAlreadyOpen;
  wake->wakeConnection = 1;
  wake->SetMode(1, 0);
  wake->localAddress = localAddress;
  wake->port = localPort;
  char text[32] = {};
  AddressToText(localAddress, TEXTSPAN(text, int32_t(sizeof text)));
  if (wake->Open(text, pool, 1) != 0) {
    wake->Close(1);
    wake->Release();
    return errorCode = kLinkAlreadyOpen;
  }
  // Connected: from now on a wake never waits in its send. A full wake socket
  // means wakes are already waiting, so one that does not fit is not missed.
  wake->SetMode(0, 0);
  MSEMLOCK lock(m_wakeMutex);
  wakeLink = wake;
  return 0;
}

// ---- connecting ------------------------------------------------------------

int TCPSOCKLINK::Connect() {
  pending = 1;
  if (!localAddress && line && !line->satellite) {
    if (CommSettings.localHostRouting && IsLocalIpAddress(remoteAddress)) {
      localAddress = values.noneAddress;
      SetLine(nullptr);
    } else {
      localAddress = line->address;
    }
  }
  if ((localAddress || localPort) && !wakeConnection && !bound) {
    const uint32_t bindAddress = localAddress == values.noneAddress ? values.anyAddress : localAddress;
    // A local port asked for but taken: any port will do.
    if (TCPSocketBind(localPort, bindAddress) || (localPort && TCPSocketBind(0, bindAddress)))
      bound = 1;
    else
      errorCode = TCPGetLastError();
  }
  if (errorCode) {
    pending = 0;
    return errorCode;
  }
  if (TCPSocketConnect(remoteAddress)) {
    pending = 0;
    return errorCode;
  }
  int32_t e = TCPGetLastError();
  if (e == values.wouldBlock || e == values.inProgress || e == 0) return 0;  // under way
  return ConnectFailed(e);
}

int TCPSOCKLINK::ConnectFailed(int32_t error) {
  errorCode = error;
  lastSocketError = error;
  if (error == values.connectionRefused)
    refused = 1;
  else
    reset = 1;
  pending = 0;
  if (RetryThroughOwner()) return 0;
  ClassifyError(error, 0);
  return errorCode;
}

int TCPSOCKLINK::OnConnectEvent(int32_t error) {
  if (!pending || listening) {
    errorCode = kLinkNotOpen;
    return errorCode;
  }
  if (error == 0) {
    SetConnected(1, 0);
    sendProgress = 1;
    if (IsAsyncSelect() && control) control->UpdateLink(this);
    return 0;
  }
  return ConnectFailed(error);
}

int TCPSOCKLINK::RetryThroughOwner() {
  if (errorCode == kLinkLineDown || errorCode == kLinkConnectTimeout) return 0;
  if (!owner || !owner->RetryConnect(this)) return 0;
  lastSocketError = 0;
  errorCode = 0;
  refused = 0;
  reset = 0;
  pending = 0;
  closing = 0;
  // A socket whose connect failed is not used again: the retry starts on a new one.
  if (socket != values.invalidSocket) TCPSocketClose(socket);
  eventMask = 0;
  bound = 0;
  StoreSocket(socket, TCPSocketOpen(0, 0));
  if (socket == values.invalidSocket) {
    errorCode = TCPGetLastError();
    if (!errorCode) errorCode = kLinkAlreadyOpen;
    return 0;
  }
  TCPSetBlockingMode(blocking);
  Connect();
  if (errorCode) return 0;
  if (!pending) {
    SetConnected(1, 0);
    sendProgress = 1;
  }
  // The new socket is told of its own connect (and close) events.
  if (IsAsyncSelect() && control) control->UpdateLink(this);
  return 1;
}

// ---- errors ----------------------------------------------------------------

int TCPSOCKLINK::ClassifyError(int32_t error, int forReceive) {
  if (!closing) {
    if (error == values.connectionRefused) {
      refused = 1;
      closing = 1;
    } else if (error == values.connectionReset) {
      if (shutdownSent && forReceive)
        errorCode = 0;
      else
        reset = 1;
      closing = 1;
    } else if (error == values.notConnected) {
      errorCode = 0;
      closing = 1;
    } else if (error == values.timedOut || error == values.hostNotFound) {
      closing = 1;
    } else if (dataReady == 0) {
      dataReady = 1;
    }
  }
  peerClosed = 0;
  connection = 0;
  return errorCode ? 1 : 0;
}

// ---- state -----------------------------------------------------------------

int TCPSOCKLINK::GetLocalHostName(char* buffer, int32_t length, int) {
  if (buffer && length > 0) buffer[0] = 0;
  return 0;
}

int TCPSOCKLINK::CanRecycle() {
  return recyclable && !closeMode && socket != values.invalidSocket && standbySocket != values.invalidSocket;
}

int TCPSOCKLINK::Recycle() {
  if (!CanRecycle()) return kLinkAlreadyOpen;
  if (control) control->ReleaseLink(this);
  TCPSocketClose(socket);
  socket = standbySocket;
  standbySocket = values.invalidSocket;
  localAddressKnown = peerAddressKnown = 0;  // the next connection has ends of its own
  eventMask = 0;
  listening = 1;
  pending = 1;
  connection = closing = peerClosed = shutdownSent = receivePosted = 0;
  halfClose = peerEnded = endWanted = 0;
  closedState = dataReady = sendResumed = sendProgress = errorCode = 0;
  if (notifyPending)
    SetNotify(0, 0);
  else if (IsAsyncSelect() && control)
    control->UpdateLink(this);
  return 0;
}

void TCPSOCKLINK::Wake() {
  TCPSOCKLINK* listener = parent ? parent : this;
  // The wake link is taken and used under the listener's wake mutex: a close on
  // another thread waits for a send under way instead of releasing the link
  // beneath it, and a wake after the close finds no link.
  MSEMLOCK lock(listener->m_wakeMutex);
  TCPSOCKLINK* target = listener->IsDatagram() ? listener : listener->wakeLink;
  if (!target || !listener->wakeEnabled || !listener->active) return;
  if (!target->COMMLINK::IsConnected(nullptr)) return;
  const char message[4] = {0, 0, 0, 0};
  target->TCPsend(message, 4, listener->localAddress, listener->localPort);
}

int TCPSOCKLINK::IsConnected(STORABLE* request) {
  if (!open) return 0;
  if (!IsAsyncSelect() || request) {
    const bool child = std::atomic_ref<TCPSOCKLINK*>(parent).load(std::memory_order_acquire) != nullptr;
    if (!closing && (connection || pending) && (!child || OnOwnerThread())) {
      int32_t status = TCPSocketStatus();
      if (status == values.wouldBlock) status = 0;
      if (status) {
        if (pending && !connection && !listening) {
          // A connect under way has failed.
          ConnectFailed(status);
          if (errorCode) Wake();
        } else {
          COMMLINK* held = Lock();
          const int failed = FailConnection(status);
          Unlock(held);
          if (failed) Wake();
        }
      }
    }
  }
  return COMMLINK::IsConnected(nullptr);
}

void TCPSOCKLINK::SetMode(int32_t blockingMode, int32_t option) {
  COMMLINK::SetMode(blockingMode, option);
  if (open && socket != values.invalidSocket) TCPSetBlockingMode(blockingMode);
}

void TCPSOCKLINK::SetActive(int32_t activeValue) {
  active = activeValue ? 1 : 0;
  inactive = active ? 0 : 1;
}

int TCPSOCKLINK::Shutdown(int32_t reason) {
  // Under the link's own lock: a loop's stop or linger shuts a link whose
  // event the event thread may be handling (and closing it) meanwhile.
  struct SELFHOLD {
    TCPSOCKLINK* link;
    COMMLINK* held;
    ~SELFHOLD() { link->Unlock(held); }
  } selfHold{this, Lock()};
  if ((outboundCapable && !inboundCapable) || parent) {
    if (connection && !closing) {
      shutdownSent = 1;
      if (TCPSocketShutdown(socket, 0)) {
        if (halfClose && peerEnded) {
          BothEnded();
          return 1;
        }
        ResumeReceive(0);
        return 1;
      }
    }
  } else if (inboundCapable) {
    if (active && (!shutdownSent || reason)) {
      shutdownSent = 1;
      Wake();
      return 1;
    }
  }
  closing = 1;
  peerClosed = 0;
  Wake();
  return 0;
}

void TCPSOCKLINK::EndSending() {
  if (!halfClose) {
    Shutdown(0);
    return;
  }
  COMMLINK* held = Lock();
  if (connection && !closing && !shutdownSent && !endWanted) {
    int now;
    {
      MSEMLOCK lock(ChainMutex());
      now = !sendBuffer && sendChain.IsEmpty();
      endWanted = 1;
    }
    // Otherwise the send pass shuts the side once it has sent the rest.
    if (now) ShutSending();
  }
  Unlock(held);
}

void TCPSOCKLINK::ShutSending() {
  endWanted = 0;
  if (shutdownSent || !connection || closing) return;
  shutdownSent = 1;
  if (!TCPSocketShutdown(socket, 0)) {
    closing = 1;
    peerClosed = 0;
    Wake();
    return;
  }
  if (peerEnded) BothEnded();
}

void TCPSOCKLINK::BothEnded() {
  closing = 1;
  connection = 0;
  peerClosed = 1;
  if (wakeEvent) wakeEvent->Post();
  Wake();
}

int TCPSOCKLINK::DeliverPeerEnd() {
  IOBUFFER* end = receiveBuffer && receiveBuffer->Used() == 0 ? receiveBuffer : NewBuffer(0);
  if (!end) return 0;
  if (end == receiveBuffer) receiveBuffer = nullptr;
  peerEnded = 1;
  COMMLINK::PauseReceive();
  end->StartRead(0);
  AppendReceived(end);
  if (wakeEvent) wakeEvent->Post();
  if (IsAsyncSelect() && control) control->UpdateLink(this);
  if (shutdownSent) BothEnded();
  return 1;
}

void TCPSOCKLINK::ResumeReceive(int wake) {
  // Not paused: nothing to resume, and the lock (which every event of the
  // link holds) is not waited for. A pause that comes meanwhile is one that
  // followed this resume.
  if (!receivePaused) {
    if (wake && !peerEnded) Wake();
    return;
  }
  int resumed = 0;
  int rearmFailed = 0;
  int ready = 0;
  {
    // Looked at and changed under the lock the receive step holds: a step
    // under way on another thread (which may pause the link again, and hands
    // its buffers on) ends first.
    RECEIVELOCK lock(this);
    // Nothing follows the peer's end.
    if (peerEnded) return;
    if (receivePaused) {
      COMMLINK::ResumeReceive(wake);
      resumed = 1;
      if (IsAsyncSelect() && connection && control) rearmFailed = control->UpdateLink(this) != 0;
      ready = dataReady;
    }
  }
  if (resumed ? !rearmFailed || ready : wake) Wake();
}

void TCPSOCKLINK::PauseReceive() {
  RECEIVELOCK lock(this);
  if (receivePaused || (shutdownSent && !halfClose)) return;
  COMMLINK::PauseReceive();
  if (IsAsyncSelect() && control) control->UpdateLink(this);
}

int32_t TCPSOCKLINK::AcceptBackoffMs() const {
  if (acceptRetryAtMs == 0) return 0;
  int64_t left = acceptRetryAtMs - OsClockMs();
  return left > 0 ? int32_t(left) : 0;
}

// ---- accepting -------------------------------------------------------------

TCPSOCKLINK* TCPSOCKLINK::AcceptConnection(TCPSOCKET, int locked) {
  if (pendingAccepts > 0) --pendingAccepts;
  if (IsDatagram()) return nullptr;
  COMMLINK* held = locked ? nullptr : Lock();
  struct UNLOCK {
    TCPSOCKLINK* link;
    COMMLINK* held;
    ~UNLOCK() {
      if (held) link->Unlock(held);
    }
  } unlock{this, held};

  if (!TCPSocketAccept()) {
    int32_t e = TCPGetLastError();
    if (e == values.wouldBlock) return nullptr;
    // The listener goes on serving: a lack of descriptors or a failed handshake is
    // not its own failure. It leaves the socket alone for a while so that a
    // connection it cannot take yet does not keep it busy.
    lastSocketError = e;
    acceptBackoffMs = acceptBackoffMs ? acceptBackoffMs * 2 : kAcceptBackoffFirstMs;
    if (acceptBackoffMs > kAcceptBackoffMostMs) acceptBackoffMs = kAcceptBackoffMostMs;
    acceptRetryAtMs = OsClockMs() + acceptBackoffMs;
    return nullptr;
  }
  acceptBackoffMs = 0;
  acceptRetryAtMs = 0;
  if (!shutdownSent) {
    if (acceptLimit == 0) {
      if (remoteAddress == values.noneAddress || remoteAddress == acceptedPeerAddress) {
        listening = 0;
        notifyPending = 1;
        SetConnected(1, 0);
        sendProgress = 1;
        standbySocket = socket;
        socket = acceptedSocket;
        acceptedSocket = values.invalidSocket;
        localAddressKnown = peerAddressKnown = 0;  // this connection's ends are read anew
        return this;
      }
      TCPSocketClose(acceptedSocket);
      acceptedSocket = values.invalidSocket;
      closing = 1;
      refused = 1;
      peerClosed = 0;
      return nullptr;
    }
    TCPSOCKLINK* child = NewAcceptedLink(LINK_BOTH);
    // Every slot taken: a client that is asking for nothing gives way.
    if (!child && acceptLimit > 0 && GiveWayToNewClient()) child = NewAcceptedLink(LINK_BOTH);
    if (child) {
      // The wake peer is the accepted end of our own wake connection: it comes from
      // the wake link's address and port, never from a client.
      int isWake = 0;
      {
        MSEMLOCK lock(children.Mutex());
        isWake = !IsAsyncSelect() && !wakePeer && wakeLink &&
                 acceptedPeerAddress == wakeLink->localAddress &&
                 NetToHostShort(acceptedPeerPort) == wakeLink->localPort;
        if (isWake) wakePeer = child;
      }
      // On the chain already: a close of the listener may meet the child now.
      COMMLINK* childHeld = child->Lock();
      if (isWake)
        child->wakeConnection = 1;
      else
        child->notifyPending = 1;
      child->Open(nullptr, pool, sendQueueLimit);
      child->SetMode(0, 0);
      child->SetConnected(1, child->wakeConnection);
      child->sendProgress = 1;
      if (!isWake) child->counted = 1;
      child->Unlock(childHeld);
      if (isWake) return nullptr;
      if (tcpControl) std::atomic_ref<int32_t>(tcpControl->acceptedLinks).fetch_add(1);
      return child;
    }
  }
  if (acceptedSocket != values.invalidSocket) {
    TCPSocketShutdown(acceptedSocket, 1);
    TCPSocketClose(acceptedSocket);
    acceptedSocket = values.invalidSocket;
  }
  return nullptr;
}

int32_t TCPSOCKLINK::ChildrenHoldingSlots() {
  int32_t holding = 0;
  CITERATOR<TCPSOCKLINK> walk;
  for (TCPSOCKLINK* child = walk.First(&children); child; child = walk.Next())
    if (!child->closing && !child->holdsNoSlot.load() && !child->wakeConnection) ++holding;
  walk.End();
  return holding;
}

int TCPSOCKLINK::GiveWayToNewClient() {
  TCPSOCKLINK* oldest = nullptr;
  {
    // The children are in the order they were accepted: the first one found
    // waiting is the oldest.
    CITERATOR<TCPSOCKLINK> walk;
    for (TCPSOCKLINK* child = walk.First(&children); child; child = walk.Next()) {
      if (child->closing || child->wakeConnection || child->holdsNoSlot.load() ||
          !child->waitsForRequest.load())
        continue;
      if (child->AddRefIfLive()) {
        oldest = child;
        break;
      }
    }
    walk.End();
  }
  if (!oldest) return 0;
  int closed = 0;
  {
    COMMLINK* held = oldest->Lock();
    // Still waiting: its client asked for nothing meanwhile.
    if (!oldest->closing && oldest->waitsForRequest.load()) {
      oldest->SetClosed(1, 1, -1, 0);
      closed = 1;
    }
    oldest->Unlock(held);
  }
  oldest->Release();
  return closed;
}

TCPSOCKLINK* TCPSOCKLINK::NewListenerLink() {
  TCPSOCKLINK* link;
  {
    MSEMLOCK lock(Mutex());
    link = NewLink(inboundCapable && !outboundCapable ? LINK_INBOUND : LINK_BOTH, acceptLimit);
    if (!link) return nullptr;
    if (tcpControl) link->parentPosition = tcpControl->links.Append(link);
    link->port = 0;
    link->localAddress = 0;
    link->connectionValue = connectionValue;
  }
  if (link->Open("", pool, sendQueueLimit) != 0) {
    link->Close(1);
    link->Release();
    return nullptr;
  }
  return link;
}

// ---- close -----------------------------------------------------------------

void TCPSOCKLINK::CloseSockets() {
  if (!open || socket == values.invalidSocket) return;
  // Senders on other threads ask IsConnected meanwhile.
  open = 0;
  socketLetGo = 1;
  socketErrorAtLetGo = lastSocketError;
  if (connection || pending || lookupPending || peerClosed) {
    listening = 0;
    pending = 0;
    connection = 0;
    if (!(shutdownSent && !closeMode)) TCPSocketShutdown(socket, 1);
  }
  {
    // A send call outside the link's lock still uses the socket: the sender
    // closes it once the call has returned (the shutdown above ends the call).
    MSEMLOCK lock(m_sendMutex);
    if (sending) {
      closeDeferred = 1;
    } else {
      TCPSocketClose(socket);
      StoreSocket(socket, values.invalidSocket);
    }
  }
  eventMask = 0;
  if (standbySocket != values.invalidSocket) {
    TCPSocketClose(standbySocket);
    standbySocket = values.invalidSocket;
  }
}

int TCPSOCKLINK::EndedBadly() {
  if (COMMLINK::EndedBadly()) return 1;
  const int32_t own = socketLetGo ? socketErrorAtLetGo : lastSocketError;
  return own != 0 && own != values.wouldBlock && own != values.inProgress ? 1 : 0;
}

int TCPSOCKLINK::Close(int discard) {
  // Under the link's own lock: a receive step or send pass under way on
  // another thread ends (or is out in its send call) before the state and
  // the buffers are let go. A listener's lock comes before its children's.
  struct SELFHOLD {
    TCPSOCKLINK* link;
    COMMLINK* held;
    ~SELFHOLD() { link->Unlock(held); }
  } selfHold{this, Lock()};
  if (discard && !discarded) {
    discarded = 1;
    if (TCPSOCKLINK* listener = parent) {
      // The listener is there while the child names it: its own close takes
      // each child's lock to clear the name.
      {
        MSEMLOCK lock(listener->children.Mutex());
        CITERATOR<TCPSOCKLINK> walk;
        for (TCPSOCKLINK* c = walk.First(&listener->children); c; c = walk.Next())
          if (c == this) {
            listener->ForgetChild(this);
            walk.RemoveCurrent();
            walk.End();
            break;
          }
        if (listener->wakePeer == this) listener->wakePeer = nullptr;
      }
      // Asked by senders without the link's lock (IsConnected).
      std::atomic_ref<TCPSOCKLINK*>(parent).store(nullptr, std::memory_order_release);
      parentPosition = nullptr;
    }
    if (IsListener() || !children.IsEmpty()) {
      for (int32_t guard = children.Count(); guard >= 0 && !children.IsEmpty(); --guard) {
        TCPSOCKLINK* child = nullptr;
        int live = 0;
        {
          MSEMLOCK lock(children.Mutex());
          childBySocket.clear();
          child = children.RemoveFirst();
          // One being destroyed leaves on its own: its close finds it gone.
          live = child && child->AddRefIfLive();
          if (child && child == wakePeer) wakePeer = nullptr;
        }
        if (!child) break;
        if (!live) continue;
        int owned;
        {
          COMMLINK* childHeld = child->Lock();
          child->parent = nullptr;
          child->parentPosition = nullptr;
          owned = child->owner != nullptr;
          child->Unlock(childHeld);
        }
        // One with an owner is closed and released by it.
        if (!owned) {
          if (child->open || !child->discarded) child->Close(1);
          child->Release();
        }
        child->Release();
      }
      MSEMLOCK lock(children.Mutex());
      wakePeer = nullptr;
    }
    if (parentPosition && tcpControl) {
      tcpControl->links.Remove(parentPosition);
      parentPosition = nullptr;
    }
    SetLine(nullptr);
  }
  TCPSOCKLINK* wake = nullptr;
  {
    MSEMLOCK lock(m_wakeMutex);
    wake = wakeLink;
    wakeLink = nullptr;
  }
  if (wake) {
    wake->Close(1);
    wake->Release();
  }
  if (IsListener()) {
    // Each child closes under its own lock, which comes before the chain's:
    // they are held and taken off the walk first.
    std::vector<TCPSOCKLINK*> held;
    {
      CITERATOR<TCPSOCKLINK> walk;
      for (TCPSOCKLINK* child = walk.First(&children); child; child = walk.Next())
        if (child->AddRefIfLive()) held.push_back(child);
    }
    for (TCPSOCKLINK* child : held) {
      child->Close(0);
      child->Release();
    }
  }
  if (open && control && IsAsyncSelect()) control->ReleaseLink(this);
  CloseSockets();
  if (counted) {
    counted = 0;
    if (tcpControl) std::atomic_ref<int32_t>(tcpControl->acceptedLinks).fetch_sub(1);
  }
  return COMMLINK::Close(discard);
}

// ---- sending ---------------------------------------------------------------

int TCPSOCKLINK::Flush() {
  int start;
  {
    MSEMLOCK lock(ChainMutex());
    start = !sendChain.IsEmpty() && !shutdownSent && (!moreToSend || !sendBlocked);
    if (!sendChain.IsEmpty() || sendBuffer) moreToSend = 1;
  }
  if (start) SendPending(0);
  return errorCode ? 1 : 0;
}

int TCPSOCKLINK::SendPending(int force) {
  int emptied = 0;
  int result = SendPass(force, &emptied);
  // Told outside the link's lock: the hook resumes the peer link, which takes
  // its own lock.
  if (emptied && control && control->sendEmptyHook) control->sendEmptyHook(this);
  return result;
}

int32_t TCPSOCKLINK::SendBlocking(const char* data, int32_t length) {
  if (IsAsyncSelect() && control) control->ReleaseLink(this);
  TCPSetBlockingMode(1);
  int32_t sent = TCPsend(data, length, datagramTargetAddress, datagramTargetPort);
  int32_t error = sent > 0 ? 0 : TCPGetLastError();
  TCPSetBlockingMode(blocking);
  // The error stays the send's: the mode switches must not replace it.
  if (error) pendingError = error;
  return sent;
}

namespace {
// The link whose send call the thread makes outside the link's lock.
thread_local const TCPSOCKLINK* t_sendingOutside = nullptr;
// The link whose send call the thread makes with more of the pass behind it.
thread_local const TCPSOCKLINK* t_moreFollows = nullptr;

// Marks the thread's send calls for the link as followed by more while it lives.
struct MOREFOLLOWS {
  MOREFOLLOWS(const TCPSOCKLINK* link, int more) { t_moreFollows = more ? link : nullptr; }
  ~MOREFOLLOWS() { t_moreFollows = nullptr; }
  MOREFOLLOWS(const MOREFOLLOWS&) = delete;
  MOREFOLLOWS& operator=(const MOREFOLLOWS&) = delete;
};
}  // namespace

int TCPSOCKLINK::SendsOutsideLock() const { return t_sendingOutside == this ? 1 : 0; }

int TCPSOCKLINK::MoreFollowsSend() const { return t_moreFollows == this ? 1 : 0; }

void TCPSOCKLINK::LeaveLockForSend(COMMLINK*& held) {
  t_sendingOutside = this;
  Unlock(held);
  held = nullptr;
}

void TCPSOCKLINK::RetakeLockAfterSend(COMMLINK*& held) {
  held = Lock();
  t_sendingOutside = nullptr;
  // The call's error becomes the one the next error read takes.
  if (sendError) {
    pendingError = sendError;
    sendError = 0;
  }
}

void TCPSOCKLINK::EndSendingMark() {
  MSEMLOCK lock(m_sendMutex);
  sending = 0;
  sendAgain = 0;
  if (closeDeferred) {
    closeDeferred = 0;
    TCPSocketClose(socket);
    StoreSocket(socket, values.invalidSocket);
  }
}

int TCPSOCKLINK::SendPass(int force, int* emptied) {
  // The link is held for the pass: a close on another thread while a send call
  // runs outside the lock must not let it go beneath the sender.
  struct KEEP {
    TCPSOCKLINK* link;
    int held;
    ~KEEP() {
      if (held) link->Release();
    }
  } keep{this, !IsBlocked() && AddRefIfLive()};
  struct UNLOCK {
    TCPSOCKLINK* link;
    COMMLINK* held;
    ~UNLOCK() { link->Unlock(held); }
  } unlock{this, Lock()};
  if (!connection || shutdownSent) return COMMLINK::IsConnected(nullptr);
  if (force && !IsConnected(this)) return 0;
  {
    MSEMLOCK lock(ChainMutex());
    if (sendBuffer || !sendChain.IsEmpty()) moreToSend = 1;
  }
  if (sending) {
    // Another thread sends on the link: it takes what waits before it leaves.
    sendAgain = 1;
    return connection && !errorCode ? 1 : 0;
  }
  {
    MSEMLOCK lock(m_sendMutex);
    sending = 1;
  }
  struct MARK {
    TCPSOCKLINK* link;
    ~MARK() { link->EndSendingMark(); }
  } mark{this};
  sendProgress = 0;
  for (;;) {
    sendAgain = 0;
    SendRounds(force, emptied, unlock.held);
    // Data queued by a thread that found the link sending goes now, unless the
    // socket is full (the report that it takes bytes again starts a pass).
    if (!sendAgain || !connection || errorCode || shutdownSent || sendBlocked) break;
    MSEMLOCK lock(ChainMutex());
    if (sendBuffer || !sendChain.IsEmpty()) moreToSend = 1;
  }
  // A peer that has ended its sending may be gone altogether: it answers the
  // bytes just sent with a reset, which no event reports any more (the socket's
  // close was reported with the end). Nothing may follow these bytes to meet
  // the reset, so the socket is asked for it now.
  if (peerEnded && sendProgress && connection && !errorCode) {
    LeaveLockForSend(unlock.held);
    int32_t error = TCPSocketError();
    RetakeLockAfterSend(unlock.held);
    if (error == values.wouldBlock) error = 0;
    if (error && connection && !errorCode) FailConnection(error);
  }
  return connection && !errorCode ? 1 : 0;
}

void TCPSOCKLINK::SendRounds(int force, int* emptied, COMMLINK*& held) {
  while (moreToSend && connection && !errorCode) {
    if (force && !IsConnected(this)) break;
    // Reports that the socket takes bytes, counted from before this round's calls.
    const uint32_t writeEventsBefore = writeEvents;
    if (sendBuffer) {
      if (parent && !OnOwnerThread()) break;
      // Each call carries at most the control's send limit (0: no limit), and
      // only the small try after a would-block carries less.
      int32_t most = tcpControl ? tcpControl->maximumSendSize : 0;
      // A datagram goes in one send whatever the limit: cut, it would be two.
      if (IsDatagram()) most = 0;
      // The small try probes a socket that would block; once the socket has
      // reported that it takes bytes again, whole pieces go at once.
      if (sendCap > 0 && sendResumed) sendCap = 0;
      if (sendCap > 0 && (most == 0 || most > sendCap)) most = sendCap;
      // A piece smaller than what one call may carry takes the pieces queued
      // behind it along. A gathered call that fails is handled below as the
      // single send's failure: its error is the one the link records.
      int gatherFailed = 0;
      // Whole sends of the limit, and those queued behind them, go to the socket
      // together in one call, each still a send of its own.
      if (most > 0 && sendCap <= 0) {
        const int batched = SendBatch(emptied, most, held);
        if (batched > 0) continue;
        gatherFailed = batched < 0;
      }
      if (!gatherFailed && sendBuffer->Remaining() > 0 &&
          (most == 0 || int64_t(sendBuffer->Remaining()) < most)) {
        const int gathered = SendGathered(emptied, most, held);
        if (gathered > 0) continue;
        gatherFailed = gathered < 0;
      }
      // The buffer is held while its bytes go out: a close (which takes the
      // link's lock while the call runs outside it) may take it off the link
      // and let it go meanwhile.
      IOBUFFER* piece;
      int queuedBehind = 0;
      {
        MSEMLOCK lock(ChainMutex());
        piece = sendBuffer;
        if (piece) piece->AddRef();
        queuedBehind = !sendChain.IsEmpty();
      }
      if (!piece) continue;  // a close took it during the gathered try
      struct HOLD {
        IOBUFFER* buffer;
        ~HOLD() { buffer->Release(); }
      } hold{piece};
      int32_t n = int32_t(piece->Remaining());
      if (most > 0 && n > most) n = most;
      const char* data = reinterpret_cast<const char*>(piece->Cursor());
      // The rest of the piece, or the pieces queued behind it, go out next.
      const int more =
          !IsDatagram() && (piece->Remaining() > size_t(n) || (queuedBehind && SendsWholeChain()));
      int32_t sent = 0;
      if (gatherFailed) {
        sent = -1;
      } else if (n > 0) {
        LeaveLockForSend(held);
        {
          MOREFOLLOWS mark(this, more);
          sent = TCPsend(data, n, datagramTargetAddress, datagramTargetPort);
        }
        RetakeLockAfterSend(held);
      }
      if (sent <= 0 && n > 0) {
        int32_t e = TCPGetLastError();
        // A close while the call ran has ended the link: nothing more to do here.
        if (!connection) break;
        if ((e == values.wouldBlock || e == 0) && writeEvents != writeEventsBefore) {
          // The socket reported that it takes bytes after the call began: try again.
          continue;
        }
        if (e == values.wouldBlock || e == 0) {
          // Reported writable and still full: this piece goes out blocking, but
          // never on the event thread, which must not wait for a peer.
          const int retryBlocking = sendResumed && !sendAttempted && !OnEventThread();
          sendAttempted = 1;
          if (retryBlocking) {
            sent = SendBlocking(data, n);
            if (sent <= 0) e = TCPGetLastError();
          }
          if (sent <= 0 && (e == values.wouldBlock || e == 0)) {
            // Smaller pieces from now on; the pass goes on once the socket takes more.
            int32_t limit = tcpControl ? tcpControl->maximumSendSize : 0;
            if (limit == 0 || limit > kSmallSend) sendCap = kSmallSend;
            sendBlocked = 1;
            sendResumed = 0;
            if (IsAsyncSelect() && control) control->UpdateLink(this);
            break;
          }
        }
        if (sent <= 0) {
          FailConnection(e);
          break;
        }
      }
      if (sent > 0) {
        // The small try after a would-block went out: whole pieces again.
        sendCap = 0;
        piece->Skip(size_t(sent));
        CountMoved(0, sent);
        sendProgress = 1;
        sendAttempted = 1;
        if (TraceOn(TRC_COMM)) {
          TEXTSPAN shown(const_cast<char*>(data), sent);
          WD_TRACE(TRC_COMM, kTraceSent, "cpihid", "Sent", this, sent, int(port), protocol, &shown);
        }
      }
      if (piece->Remaining() == 0) {
        // Off the link, unless a close has taken it already.
        MSEMLOCK lock(ChainMutex());
        if (sendBuffer == piece) {
          sendBuffer = nullptr;
          piece->Release();
          if (queuedSends > 0) --queuedSends;
          ++buffersSent;
        }
      }
      continue;
    }
    IOBUFFER* next = nullptr;
    int nowEmpty = 0;
    {
      MSEMLOCK lock(ChainMutex());
      if (!sendChain.IsEmpty()) {
        next = sendChain.RemoveFirst();
        nowEmpty = sendChain.IsEmpty();
      }
    }
    if (!next) {
      moreToSend = 0;
      sendBlocked = 0;
      sendCap = 0;  // drained: the socket takes whole pieces again
      if (IsAsyncSelect() && control) control->UpdateLink(this);
      if (endWanted) ShutSending();
      break;
    }
    if (control && control->sendFilter && control->sendFilter(this, next)) {
      next->Release();
      MSEMLOCK lock(ChainMutex());
      if (queuedSends > 0) --queuedSends;
      ++buffersSent;
    } else {
      if (framed && next->Remaining() >= 4) {
        uint32_t length;
        std::memcpy(&length, next->Cursor(), 4);
        length = HostToNetLong(length);
        std::memcpy(next->Cursor(), &length, 4);
      }
      // A close since it left the chain has let go of everything the link held.
      MSEMLOCK lock(ChainMutex());
      if (discarded) {
        next->Release();
        break;
      }
      sendBuffer = next;
    }
    if (nowEmpty) *emptied = 1;
  }
}

int32_t TCPSOCKLINK::TCPsendGathered(IOBUFFER* const*, int, int32_t) { return 0; }

int TCPSOCKLINK::SendsWholeChain() const {
  const LINKSENDFILTER filter = control ? control->sendFilter : nullptr;
  return !IsDatagram() && (!filter || control->sendFilterKeepsAll);
}

int32_t TCPSOCKLINK::TCPSocketError() { return TCPSocketStatus(); }

int TCPSOCKLINK::SendGathered(int* emptied, int32_t most, COMMLINK*& held) {
  // Pieces that need their own handling (a filter that may drop, a length word,
  // a target per datagram) go one by one.
  if (framed || !SendsWholeChain()) return 0;
  constexpr int kMostPieces = 16;
  IOBUFFER* pieces[kMostPieces];
  int count = 0;
  int more = 0;  // queued bytes the call does not reach go out next
  {
    // The queued buffers stay on the chain while they go out, each held for the
    // send: a close that clears the chain meanwhile frees none of them under it.
    MSEMLOCK lock(ChainMutex());
    if (!sendBuffer || sendChain.IsEmpty()) return 0;
    pieces[count++] = sendBuffer;
    // Pieces beyond what one call may carry would not go out in it.
    int64_t gathered = int64_t(sendBuffer->Remaining());
    bSPOINTER* node = sendChain.First();
    for (; count < kMostPieces && node != EndNode() && (most == 0 || gathered < most);
         node = node->next) {
      pieces[count] = node->As<IOBUFFER>();
      gathered += int64_t(pieces[count++]->Remaining());
    }
    more = (most > 0 && gathered > most) || node != EndNode();
    for (int i = 0; i < count; ++i) pieces[i]->AddRef();
  }
  LeaveLockForSend(held);
  int32_t sent;
  {
    MOREFOLLOWS mark(this, more);
    sent = TCPsendGathered(pieces, count, most);
  }
  RetakeLockAfterSend(held);
  TakeSent(pieces, count, sent, 1, emptied);
  // A link without gathered sends sends singly; a failed call (nothing went out)
  // is the caller's to handle with the error it left.
  if (sent == 0) return 0;
  if (sent < 0) return -1;
  CountMoved(0, sent);
  sendProgress = 1;
  sendAttempted = 1;
  return 1;
}

void TCPSOCKLINK::TakeSent(IOBUFFER* const* pieces, int count, int32_t sent, int tracePieces,
                           int* emptied) {
  const LINKSENDFILTER filter = control ? control->sendFilter : nullptr;
  int32_t left = sent > 0 ? sent : 0;
  int whole = 0;    // pieces sent to their end
  int partly = 0;   // the piece after them was sent in part
  for (; whole < count && left > 0; ++whole) {
    IOBUFFER* piece = pieces[whole];
    const int32_t n = std::min(left, int32_t(piece->Remaining()));
    // The first piece met the filter when it left the chain. A queued piece meets
    // it here once its bytes start to go: it leaves the chain below, whole or as
    // the one being sent. Pieces not reached meet it when they leave the chain.
    if (whole > 0 && filter) filter(this, piece);
    if (tracePieces && TraceOn(TRC_COMM)) {
      TEXTSPAN shown(reinterpret_cast<char*>(piece->Cursor()), n);
      WD_TRACE(TRC_COMM, kTraceSent, "cpihid", "Sent", this, n, int(port), protocol, &shown);
    }
    piece->Skip(size_t(n));
    left -= n;
    if (piece->Remaining() > 0) {
      partly = 1;
      break;
    }
  }
  // What went out comes off the front, unless a close has taken it already.
  MSEMLOCK lock(ChainMutex());
  auto sentOne = [this](IOBUFFER* piece) {
    piece->Release();
    if (queuedSends > 0) --queuedSends;
    ++buffersSent;
  };
  if (whole > 0 && sendBuffer == pieces[0]) {
    sendBuffer = nullptr;
    sentOne(pieces[0]);
  }
  int i = 1;
  for (; i < whole && !sendChain.IsEmpty() && sendChain.FirstObject() == pieces[i]; ++i)
    sentOne(sendChain.RemoveFirst());
  // A queued piece sent in part (it has met the filter) becomes the one being
  // sent, with the chain's reference.
  if (partly && i == whole && whole > 0 && !sendBuffer && !sendChain.IsEmpty() &&
      sendChain.FirstObject() == pieces[whole]) {
    sendBuffer = sendChain.RemoveFirst();
    if (sendChain.IsEmpty()) *emptied = 1;
  }
  if (whole == count && sendChain.IsEmpty()) *emptied = 1;
  for (int j = 0; j < count; ++j) pieces[j]->Release();
}

int32_t TCPSOCKLINK::TCPsendBatch(const SENDSLICE*, int) { return 0; }

int TCPSOCKLINK::SendBatch(int* emptied, int32_t most, COMMLINK*& held) {
  // Pieces that need their own handling go one by one, as for a gathered send.
  if (most <= 0 || framed || !SendsWholeChain() || !OffersBatchSend()) return 0;
  constexpr int kMostPieces = 16;
  constexpr int kMostSlices = 32;
  IOBUFFER* pieces[kMostPieces];
  SENDSLICE slices[kMostSlices];
  int count = 0;
  int used = 0;
  {
    // Held and left on the chain while they go out, as for a gathered send.
    MSEMLOCK lock(ChainMutex());
    if (!sendBuffer || int64_t(sendBuffer->Remaining()) < most) return 0;
    IOBUFFER* piece = sendBuffer;
    bSPOINTER* node = sendChain.First();
    while (piece && count < kMostPieces && used < kMostSlices) {
      const char* data = reinterpret_cast<const char*>(piece->Cursor());
      int64_t left = int64_t(piece->Remaining());
      for (; left > 0 && used < kMostSlices; ++used) {
        const int32_t n = int32_t(std::min<int64_t>(left, most));
        slices[used] = {data, n};
        data += n;
        left -= n;
      }
      pieces[count++] = piece;
      if (left > 0) break;
      piece = nullptr;
      if (node != EndNode()) {
        piece = node->As<IOBUFFER>();
        node = node->next;
      }
    }
    // Everything queued fits: its last send goes alone, without the mark, so
    // that nothing it sent stays held back.
    if (!piece) --used;
    if (used < 2) return 0;
    for (int i = 0; i < count; ++i) pieces[i]->AddRef();
  }
  LeaveLockForSend(held);
  int32_t sent;
  {
    MOREFOLLOWS mark(this, 1);
    sent = TCPsendBatch(slices, used);
  }
  RetakeLockAfterSend(held);
  // Each send shows in the trace as a single send of its bytes would.
  if (TraceOn(TRC_COMM)) {
    int32_t left = sent > 0 ? sent : 0;
    for (int i = 0; i < used && left > 0; ++i) {
      const int32_t n = std::min(left, slices[i].length);
      TEXTSPAN shown(const_cast<char*>(slices[i].data), n);
      WD_TRACE(TRC_COMM, kTraceSent, "cpihid", "Sent", this, n, int(port), protocol, &shown);
      left -= n;
    }
  }
  TakeSent(pieces, count, sent, 0, emptied);
  if (sent == 0) return 0;
  if (sent < 0) return -1;
  CountMoved(0, sent);
  sendProgress = 1;
  sendAttempted = 1;
  return 1;
}

// ---- receiving -------------------------------------------------------------

int TCPSOCKLINK::HasReceivedData() {
  if (inactive && connection && !IsConnected(nullptr)) return 0;
  if (!parent || OnOwnerThread())
    if (!ReceiveStep()) {
      MSEMLOCK lock(ChainMutex());
      if (receiveChain.IsEmpty()) return 0;
    }
  return COMMLINK::HasReceivedData();
}

int TCPSOCKLINK::ReceiveStep() {
  // The step runs from the request monitor, the listener and the event thread:
  // always under the link's lock, so that two of them never fill one buffer.
  COMMLINK* held = Lock();
  int result = ReceiveStepLocked();
  Unlock(held);
  return result;
}

void TCPSOCKLINK::CompleteReceive(IOBUFFER* buffer) {
  if (receiveRateLimit > 0) {
    int64_t now = NowSeconds();
    if (rateWindowStart == 0) rateWindowStart = now;
    int64_t pause = int64_t(rateWindowBytes) / receiveRateLimit + rateWindowStart - now;
    if (pause > 0) {
      pauseSeconds = int32_t(pause);
      throttled = 1;
      PauseReceive();
      throttled = 1;
    }
  }
  buffer->StartRead(buffer->Used());
  AppendReceived(buffer);
  receiveBuffer = carryOverBuffer;
  carryOverBuffer = nullptr;
  carriedOver = receiveBuffer && receiveBuffer->Used() > 0;
  if (receiveBuffer) dataReady = dataReady ? dataReady : 1;
  // The event thread receives only while it handles the link's event, and that
  // ends by posting the link's wake event and waking the monitor once for every
  // buffer it received: a post or wake per buffer would only repeat it.
  if (IsAsyncSelect() && OnEventThread()) return;
  if (wakeEvent) wakeEvent->Post();
  if (IsAsyncSelect()) Wake();
}

int TCPSOCKLINK::ReadLengthWord() {
  while (lengthBytesRead < 4) {
    int32_t got = TCPrecv(reinterpret_cast<char*>(lengthWord) + lengthBytesRead, 4 - lengthBytesRead, 0);
    if (got <= 0) return got == 0 ? -1 : -2;
    lengthBytesRead += got;
  }
  return 1;
}

void WriteDatagramHeader(uint8_t* header, uint32_t address, uint16_t port) {
  std::memcpy(header, &address, 4);
  header[4] = uint8_t(port >> 8);
  header[5] = uint8_t(port & 0xFF);
  header[6] = header[7] = 0;
}

int ReadDatagramHeader(const uint8_t* bytes, size_t length, uint32_t* address, uint16_t* port) {
  if (!bytes || length < size_t(kDatagramHeaderSize)) return 0;
  std::memcpy(address, bytes, 4);
  *port = uint16_t((bytes[4] << 8) | bytes[5]);
  return 1;
}

int TCPSOCKLINK::DatagramHeaders() const {
  return IsDatagram() && !wakeConnection && !framed && control && control->datagramHeaders;
}

int TCPSOCKLINK::IsOwnWake(int32_t got) const {
  // A datagram listener wakes its poll with 4 bytes sent to itself.
  const TCPSOCKLINK* listener = parent ? parent : this;
  return IsDatagram() && got == 4 && datagramSourceAddress == listener->localAddress &&
         datagramSourcePort == listener->localPort;
}

int TCPSOCKLINK::ReceiveStepLocked() {
  if (closing) {
    closeEvent = 0;
    dataReady = 0;
    if (!control || !control->receiveHook || !receiveBuffer || wakeConnection || shutdownSent) {
      MSEMLOCK lock(ChainMutex());
      if (!receiveChain.IsEmpty()) MarkHeld(receiveChain.LastObject(), 0);
      return 0;
    }
    if (receiveBuffer->Used() > 0 && control->receiveHook(this, receiveBuffer)) {
      IOBUFFER* done = receiveBuffer;
      receiveBuffer = nullptr;
      CompleteReceive(done);
    }
    return 0;
  }
  if (!open || socket == values.invalidSocket) return 0;
  if (receivePaused) return 1;

  // The wake connection's bytes only wake the poll: read and dropped.
  if (wakeConnection) {
    char scratch[64];
    int32_t got = TCPrecv(scratch, int32_t(sizeof scratch), 0);
    if (got == 0) {
      closing = 1;
      connection = 0;
      return 0;
    }
    if (got < 0) {
      int32_t e = TCPGetLastError();
      if (e == values.wouldBlock || e == 0) return 1;
      errorCode = e;
      return ClassifyError(e, 1) ? 0 : 1;
    }
    return 1;
  }

  // Carried-over bytes may hold the next message whole (two replies in one
  // read): they are framed before the socket is read, which may have nothing
  // more to give.
  if (carriedOver) {
    carriedOver = 0;
    if (receiveBuffer && control && control->receiveHook && receiveBuffer->Used() > 0 &&
        control->receiveHook(this, receiveBuffer)) {
      IOBUFFER* done = receiveBuffer;
      receiveBuffer = nullptr;
      CompleteReceive(done);
      return 1;
    }
  }

  if (!receiveBuffer) {
    if (framed) {
      int word = ReadLengthWord();
      if (word < 0) {
        if (word == -1) goto peerClosedStep;
        int32_t e = TCPGetLastError();
        if (e == values.wouldBlock || e == 0) return 1;
        errorCode = e;
        lastSocketError = e;
        return ClassifyError(e, 1) ? 0 : 1;
      }
      uint32_t raw;
      std::memcpy(&raw, lengthWord, 4);
      int32_t length = int32_t(NetToHostLong(raw));
      lengthBytesRead = 0;
      if (length == 0) return 1;  // an empty message is skipped
      if (length < 0 || length > bufferSize) {
        errorCode = values.messageTooLong ? values.messageTooLong : kMessageTooLongFallback;
        lastSocketError = errorCode;
        closing = 1;
        connection = 0;
        return 0;
      }
      receiveBuffer = NewBuffer(length + 4);
      if (!receiveBuffer) return 1;
      uint32_t hostLength = uint32_t(length);
      receiveBuffer->Write(&hostLength, 4);
      receiveBuffer->SetRemaining(size_t(length));
    } else if (DatagramHeaders()) {
      // One datagram per buffer, whole, with room for its sender in front.
      receiveBuffer = NewBuffer(kDatagramHeaderSize + kLargestDatagram);
      if (!receiveBuffer) return 1;
      receiveBuffer->Skip(kDatagramHeaderSize);
    } else {
      int32_t asked = 0;
      if (smallBuffersLeft > 0)
        --smallBuffersLeft;
      else
        asked = nextBufferSize;
      // While data streams in, a larger buffer per read (when the pool has one).
      if (asked == 0 && streaming && !(control && control->receiveHook))
        receiveBuffer = NewBuffer(kStreamingBufferAsk);
      if (!receiveBuffer) receiveBuffer = NewBuffer(asked);
      if (!receiveBuffer) return 1;
    }
    if (receiveRateLimit > 0 && rateWindowStart == 0) {
      rateWindowStart = NowSeconds();
      rateWindowBytes = 0;
    }
  }

  {
    int32_t room = int32_t(receiveBuffer->Remaining());
    int32_t most = tcpControl ? tcpControl->maximumReceiveSize : 0;
    if (most > 0 && room > most) room = most;
    if (room <= 0) {
      IOBUFFER* done = receiveBuffer;
      receiveBuffer = nullptr;
      CompleteReceive(done);
      return 1;
    }
    int32_t got = TCPrecv(reinterpret_cast<char*>(receiveBuffer->Cursor()), room, 0);
    streaming = got == room ? 1 : 0;
    // An empty datagram carries nothing; on a datagram socket no read means an end.
    if (got == 0 && IsDatagram()) return 1;
    if (got == 0) goto peerClosedStep;
    if (got < 0) {
      int32_t e = TCPGetLastError();
      if (e == values.wouldBlock || e == 0) return 1;
      errorCode = e;
      lastSocketError = e;
      return ClassifyError(e, 1) ? 0 : 1;
    }
    // After our shutdown the rest is only drained, unless the link half-closes.
    if (shutdownSent && !halfClose) return 1;
    if (IsOwnWake(got)) return 1;
    if (DatagramHeaders() && receiveBuffer->Used() == size_t(kDatagramHeaderSize))
      WriteDatagramHeader(receiveBuffer->Start(), datagramSourceAddress, datagramSourcePort);
    if (TraceOn(TRC_COMM)) {
      TEXTSPAN shown(reinterpret_cast<char*>(receiveBuffer->Cursor()), got);
      WD_TRACE(TRC_COMM, kTraceReceived, "cpihid", "Received", this, got, int(port), protocol,
               &shown);
    }
    receiveBuffer->Skip(size_t(got));
    CountMoved(got, 0);
    rateWindowBytes += got;
    int complete;
    if (control && control->receiveHook) {
      complete = control->receiveHook(this, receiveBuffer);
      if (!complete && receiveBuffer->Remaining() == 0) {
        MarkHeld(receiveBuffer, 1);
        complete = 1;
      }
    } else {
      complete = framed ? receiveBuffer->Remaining() == 0 : 1;
    }
    if (complete && receiveBuffer->Used() > 0) {
      IOBUFFER* done = receiveBuffer;
      receiveBuffer = nullptr;
      CompleteReceive(done);
    }
    return 1;
  }

peerClosedStep:
  const int ending = halfClose && connection && !closing && !wakeConnection;
  if (connection && !closing && !shutdownSent) peerClosed = 1;
  closing = 1;
  connection = 0;
  // Bytes the framer held back for more are a message of their own now: no
  // later receive step may come to hand them on.
  if (control && control->receiveHook && receiveBuffer && receiveBuffer->Used() > 0 && !wakeConnection &&
      control->receiveHook(this, receiveBuffer)) {
    IOBUFFER* done = receiveBuffer;
    receiveBuffer = nullptr;
    CompleteReceive(done);
  }
  if (ending) {
    // Only the peer's sending has ended: the link stays up for ours.
    closing = 0;
    connection = 1;
    peerClosed = 0;
    if (DeliverPeerEnd()) return 1;
    peerClosed = !shutdownSent;
    closing = 1;
    connection = 0;
  }
  if (wakeEvent) wakeEvent->Post();
  return 0;
}

int TCPSOCKLINK::FailConnection(int32_t error) {
  // The peer may have answered before it ended the connection (an early answer,
  // then a reset while the rest was still being sent): what it sent is read and
  // handed on before the close is.
  ReadBeforeClose();
  // Reads that met the peer's end leave the close to this error.
  if (!errorCode) {
    closing = 0;
    errorCode = error;
  }
  lastSocketError = error;
  return ClassifyError(error, 0);
}

void TCPSOCKLINK::ReadBeforeClose() {
  if (IsDatagram() || wakeConnection || !open || closing || !connection) return;
  // Read even while paused: the connection is over, and what the socket holds
  // is bounded by its receive buffer.
  int32_t paused = receivePaused;
  // Each step reads or ends the loop (one that frames carried-over bytes reads
  // at the next); the bound only guards against a peer that never stops.
  for (int step = 0; step < kReadBeforeCloseSteps && open && !closing && connection; ++step) {
    // A receive hook whose consumer is behind pauses the link again: the
    // bytes are read all the same.
    if (receivePaused) {
      paused = 1;
      receivePaused = 0;
    }
    const int64_t before = bytes;
    const int32_t carried = carriedOver;
    if (!ReceiveStepLocked() || (bytes == before && !carried)) break;
  }
  if (!receivePaused) receivePaused = paused;
}

IOBUFFER* TCPSOCKLINK::WaitForData() {
  // Taken like every received buffer: reading held back for it goes on.
  if (IOBUFFER* first = NextReceived()) return first;
  int wasBlocking = blocking;
  if (!wasBlocking) TCPSetBlockingMode(1);
  IOBUFFER* buffer = nullptr;
  // Each round either receives, or ends because the link failed or closed.
  for (;;) {
    buffer = NextReceived();
    if (buffer) break;
    if (!open || errorCode || closing || !connection || peerEnded) break;
    if (!ReceiveStep()) {
      buffer = NextReceived();
      break;
    }
  }
  if (!wasBlocking && open) TCPSetBlockingMode(0);
  return buffer;
}

// ---- module ----------------------------------------------------------------

DTCPLINK_INIT::DTCPLINK_INIT() {
  if (g_tcpModules++ != 0) return;
  LocalInterfaces = new CHAIN<LINKINTERFACE>(0);
  LocalInterfaces->AddRef();
}

DTCPLINK_INIT::~DTCPLINK_INIT() {
  if (--g_tcpModules != 0) return;
  CHAIN<LINKINTERFACE>* faces = LocalInterfaces;
  LocalInterfaces = nullptr;
  faces->Clear(1);
  faces->Release();
}
