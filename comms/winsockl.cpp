#include "comms/winsockl.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <vector>

#include "comms/dialer.h"
#include "os/osthread.h"
#include "comms/tcpiface.h"
#include "platform/strutil.h"
#include "platform/trace.h"

using namespace winsock;

namespace {
constexpr int32_t kPageSize = 4096;
// Trace events of the socket primitives (FUNCTION) and transfers (COMM).
enum : uint32_t {
  kTracePrimitive = 0x2111,
  kTraceTransfer = 0x2112,
  kTraceEvent = 0x2113,
};

// Urgent bytes read and dropped per status query, at most.
constexpr int kOobReads = 8;
// With more sockets than one array holds, a poll waits in slices of this length.
constexpr int64_t kPollSliceMs = 10;

SOCKADDR_IN MakeAddress(uint32_t address, uint16_t portHostOrder) {
  SOCKADDR_IN a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(portHostOrder);
  a.sin_addr.s_addr = address;
  return a;
}
SOCKADDR* Sa(SOCKADDR_IN& a) { return reinterpret_cast<SOCKADDR*>(&a); }

void SetOption(const WINSOCKFUNCTIONS& f, SOCKET s, int level, int name, int value) {
  if (f.setsockopt) f.setsockopt(s, level, name, reinterpret_cast<const char*>(&value), sizeof value);
}

// The first address of a host entry, or INADDR_NONE.
uint32_t FirstAddress(const HOSTENT* entry) {
  if (!entry || entry->h_length != 4 || !entry->h_addr_list || !entry->h_addr_list[0])
    return INADDR_NONE;
  uint32_t address;
  std::memcpy(&address, entry->h_addr_list[0], sizeof address);
  return address;
}

char* CopyOut(const char* text, TEXTSPAN buffer) {
  if (!text || !buffer.text || buffer.length <= 0) return nullptr;
  CopyText(buffer.text, text, size_t(buffer.length));
  return buffer.text;
}
}  // namespace

// ---- construction ----------------------------------------------------------

SOCKETVALUES WinsockSocketValues() {
  SOCKETVALUES v;
  v.invalidSocket = INVALID_SOCKET;
  v.anyAddress = INADDR_ANY;
  v.noneAddress = INADDR_NONE;
  v.callFailed = SOCKET_ERROR;
  v.hostNotFound = WSANO_DATA;
  v.systemNotReady = WSASYSNOTREADY;
  v.notConnected = WSAENOTCONN;
  v.connectionRefused = WSAECONNREFUSED;
  v.connectionReset = WSAECONNRESET;
  v.messageTooLong = WSAEMSGSIZE;
  v.wouldBlock = WSAEWOULDBLOCK;
  v.inProgress = WSAEWOULDBLOCK;
  v.timedOut = WSAETIMEDOUT;
  v.addressInUse = WSAEADDRINUSE;
  return v;
}

WINSOCKLINK::WINSOCKLINK(WINSOCKCONTROL* control_, const char* portText, int32_t kind,
                         int32_t limit)
    : TCPSOCKLINK(control_, kind, limit), wsControl(control_) {
  values = WinsockSocketValues();
  socket = acceptedSocket = standbySocket = INVALID_SOCKET;
  if (wsControl && StartWinsock(wsControl, 0, 0)) started = 1;
  if (inboundCapable && !IsAsyncSelect()) {
    readSet = new SOCKETARRAY{};
    writeSet = new SOCKETARRAY{};
    errorSet = new SOCKETARRAY{};
  }
  if (portText) SetPort(portText, 0);
}

WINSOCKLINK::WINSOCKLINK(WINSOCKLINK* listener, int32_t kind)
    : TCPSOCKLINK(listener, kind), wsControl(listener->wsControl) {
  // An accepted socket is given its window before any other thread knows the
  // link, and keeps it: every event of it, its wakes too, is handled on one
  // thread in the order it came.
  if (socket != INVALID_SOCKET && wsControl) selectWindow = wsControl->AcceptedWindow();
}

WINSOCKLINK::~WINSOCKLINK() {
  if (!discarded) Close(1);
  DropLookup();
  delete readSet;
  delete writeSet;
  delete errorSet;
  if (started && wsControl) StopWinsock(wsControl, 0, 0, 0);
}

// ---- link operations -------------------------------------------------------

int WINSOCKLINK::Open(const char* host, BUFFERGROUP* bufferPool, int32_t limit) {
  int result = TCPSOCKLINK::Open(host, bufferPool, limit);
  if (result == 0 && open && IsAsyncSelect() && control) {
    result = control->UpdateLink(this);
    if (result) {
      errorCode = result;
      Close(1);
    }
  }
  return result;
}

int WINSOCKLINK::Close(int discard) {
  // The link's state (its event mask too) is guarded by its own lock.
  COMMLINK* held = Lock();
  if (open && IsAsyncSelect() && control) control->ReleaseLink(this);
  int result = TCPSOCKLINK::Close(discard);
  Unlock(held);
  return result;
}

int WINSOCKLINK::GetLocalHostName(char* buffer, int32_t length, int asMailAddress) {
  if (!buffer || length <= 0) return 0;
  buffer[0] = 0;
  if (!Loaded() || !F().gethostname || F().gethostname(buffer, length) != 0) {
    buffer[0] = 0;
    return 0;
  }
  buffer[length - 1] = 0;
  if (asMailAddress && !std::strchr(buffer, '@')) {
    char* first = std::strchr(buffer, '.');
    if (first && std::strchr(first + 1, '.')) *first = '@';
  }
  return int(std::strlen(buffer));
}

void WINSOCKLINK::Wake() {
  const int32_t isActive = parent ? parent->active : active;
  if (!isActive) return;
  if (IsAsyncSelect()) {
    if (wsControl) PostLinkEvent(wsControl, this, 0);
    return;
  }
  TCPSOCKLINK::Wake();
}

int WINSOCKLINK::OnEventThread() const {
  return OnLibraryEventThread(wsControl ? wsControl->library : nullptr);
}

TCPSOCKLINK* WINSOCKLINK::NewLink(int32_t kind, int32_t limit) {
  auto* link = new WINSOCKLINK(wsControl, nullptr, kind, limit);
  link->port = port;
  link->AddRef();
  return link;
}

TCPSOCKLINK* WINSOCKLINK::NewAcceptedLink(int32_t kind) {
  // The count and the new child's entry under one hold of the chain's lock.
  MSEMLOCK lock(children.Mutex());
  // Children that are closing, or whose clients were refused, hold no slot.
  if (acceptLimit && children.Count() >= acceptLimit && ChildrenHoldingSlots() >= acceptLimit)
    return nullptr;
  auto* child = new WINSOCKLINK(this, kind);
  child->AddRef();
  child->parentPosition = children.Append(child);
  return child;
}

// ---- conversions -------------------------------------------------------------

uint32_t WINSOCKLINK::HostToNetLong(uint32_t v) { return Loaded() ? F().htonl(v) : htonl(v); }
uint16_t WINSOCKLINK::HostToNetShort(uint16_t v) { return Loaded() ? F().htons(v) : htons(v); }
uint32_t WINSOCKLINK::NetToHostLong(uint32_t v) { return Loaded() ? F().ntohl(v) : ntohl(v); }
uint16_t WINSOCKLINK::NetToHostShort(uint16_t v) { return Loaded() ? F().ntohs(v) : ntohs(v); }

char* WINSOCKLINK::AddressToText(uint32_t address, TEXTSPAN buffer) {
  if (!Loaded()) return FormatIpAddress(address, buffer);
  IN_ADDR in{address};
  return CopyOut(F().inet_ntoa(in), buffer);
}

// ---- names and lookups -------------------------------------------------------

uint32_t WINSOCKLINK::ResolveHost(const char* host, int asynchronous) {
  if (!Loaded() || !host || !*host) return INADDR_NONE;
  uint32_t address = F().inet_addr(host);
  if (address != INADDR_NONE) return address;
  if (asynchronous) {
    DropLookup();
    lookupPending = 1;
    lookupTries = 0;
    if (StartLookup(host)) return INADDR_ANY;  // the address follows
    lookupPending = 0;
  }
  address = FirstAddress(F().gethostbyname(host));
  WD_TRACE(TRC_FUNCTION, kTracePrimitive, "cspl", "ResolveHost", host, this, address);
  return address;
}

int WINSOCKLINK::StartLookup(const char* host) {
  WINSOCKDLL* library = wsControl ? wsControl->library : nullptr;
  if (!library) return 0;
  MSEMLOCK lock(m_lookupMutex);
  WINSOCKREQUEST* request = library->StartHostLookup(this, host, wsControl->cancelAllowed);
  lookup = request;
  return request != nullptr;
}

void WINSOCKLINK::DropLookup() {
  WINSOCKREQUEST* request;
  {
    MSEMLOCK lock(m_lookupMutex);
    request = lookup;
    lookup = nullptr;
  }
  if (request) request->library->DropWaitingLink(request, this);
}

void WINSOCKLINK::OnLookupDone(WINSOCKREQUEST* request, const char* host, uint32_t address,
                               int error) {
  {
    // A link that has left the lookup meanwhile hears nothing of it.
    MSEMLOCK lock(m_lookupMutex);
    if (lookup != request) return;
    lookup = nullptr;
  }
  request->library->DropWaitingLink(request, this);
  COMMLINK* held = Lock();
  if (!open || !lookupPending) {
    Unlock(held);
    return;
  }
  if (error == WSATRY_AGAIN && ++lookupTries < kLookupTries) {
    const int again = StartLookup(host);
    Unlock(held);
    if (again) return;
    held = Lock();
  }
  lookupPending = 0;
  lookupCompleted = 1;
  if (error || address == INADDR_NONE || address == INADDR_ANY) {
    errorCode = values.hostNotFound;
    lastSocketError = error ? error : values.hostNotFound;
    closing = 1;
  } else {
    remoteAddress = address;
    Connect();
    if (!errorCode && !pending) {
      SetConnected(1, 0);
      sendProgress = 1;
    }
    if (IsAsyncSelect() && control && open) control->UpdateLink(this);
  }
  Unlock(held);
  Wake();
}

char* WINSOCKLINK::TCPGetHostName(uint32_t address, TEXTSPAN buffer) {
  if (!Loaded()) return nullptr;
  HOSTENT* entry = F().gethostbyaddr(reinterpret_cast<const char*>(&address), 4, AF_INET);
  return entry ? CopyOut(entry->h_name, buffer) : nullptr;
}

int32_t WINSOCKLINK::TCPGetLastError() {
  if (!Loaded()) return kLinkAlreadyOpen;
  int32_t error;
  if (pendingError) {
    error = pendingError;
    pendingError = 0;
  } else {
    error = F().WSAGetLastError();
  }
  lastSocketError = error;
  if (error) WD_TRACE(TRC_FUNCTION, kTracePrimitive, "cpi", "TCPGetLastError", this, error);
  return error;
}

uint32_t WINSOCKLINK::TCPGetLocalAddress(int connectedOnly) {
  if (!Loaded()) return INADDR_NONE;
  uint32_t address = INADDR_NONE;
  if (connection && localAddressKnown && !IsDatagram()) {
    address = localAddress;
  } else if (socket != INVALID_SOCKET) {
    SOCKADDR_IN a{};
    int n = sizeof a;
    if (F().getsockname(socket, Sa(a), &n) == 0) {
      address = a.sin_addr.s_addr;
      if (connection) {
        localAddress = address;
        localPort = F().ntohs(a.sin_port);
        if (address != INADDR_ANY && address != INADDR_NONE) localAddressKnown = 1;
      }
    }
  }
  if (!connectedOnly && (address == INADDR_NONE || address == INADDR_ANY)) {
    char name[256] = {};
    if (F().gethostname(name, sizeof name - 1) == 0) {
      address = F().inet_addr(name);
      if (address == INADDR_NONE) address = FirstAddress(F().gethostbyname(name));
    }
  }
  return address == INADDR_ANY ? INADDR_NONE : address;
}

char* WINSOCKLINK::GetLocalAddressText(TEXTSPAN buffer) {
  uint32_t address = TCPGetLocalAddress(0);
  return address == INADDR_NONE ? nullptr : AddressToText(address, buffer);
}

uint16_t WINSOCKLINK::GetLocalPort() {
  if (!Loaded() || socket == INVALID_SOCKET) return 0;
  // A connected stream socket keeps the port its address was read with.
  if (connection && localAddressKnown && !IsDatagram()) return localPort;
  SOCKADDR_IN a{};
  int n = sizeof a;
  return F().getsockname(socket, Sa(a), &n) == 0 ? F().ntohs(a.sin_port) : 0;
}

char* WINSOCKLINK::GetPeerAddressText(TEXTSPAN buffer) {
  if (!Loaded() || socket == INVALID_SOCKET) return nullptr;
  // A connected stream socket's peer does not change: read once per connection.
  if (connection && peerAddressKnown && !IsDatagram()) return AddressToText(peerAddress, buffer);
  SOCKADDR_IN a{};
  int n = sizeof a;
  if (F().getpeername(socket, Sa(a), &n) != 0 || a.sin_addr.s_addr == INADDR_NONE) return nullptr;
  if (connection && !IsDatagram() && a.sin_addr.s_addr != INADDR_ANY) {
    peerAddress = a.sin_addr.s_addr;
    peerAddressKnown = 1;
  }
  return AddressToText(a.sin_addr.s_addr, buffer);
}

uint16_t WINSOCKLINK::GetServicePort(const char* name) {
  if (!Loaded() || !name) return 0;
  SERVENT* service = F().getservbyname(name, nullptr);
  return service ? F().ntohs(uint16_t(service->s_port)) : 0;
}

// ---- socket calls ------------------------------------------------------------

int WINSOCKLINK::TCPSetBlockingMode(int blockingMode) {
  if (!Loaded() || socket == INVALID_SOCKET) return 0;
  uint32_t nonBlocking = blockingMode ? 0 : 1;
  return F().ioctlsocket(socket, FIONBIO, &nonBlocking) == 0;
}

int WINSOCKLINK::TCPSocketAccept() {
  if (!Loaded()) return 0;
  SOCKADDR_IN a{};
  int n = sizeof a;
  SOCKET s = F().accept(socket, Sa(a), &n);
  WD_TRACE(TRC_FUNCTION, kTracePrimitive, "cpl", "TCPSocketAccept", this, s);
  if (s == INVALID_SOCKET) return 0;
  acceptedSocket = s;
  acceptedPeerAddress = n > 0 ? a.sin_addr.s_addr : INADDR_NONE;
  acceptedPeerPort = n > 0 ? a.sin_port : 0;
  // Keep-alive, urgent data in line and no delay come with the socket from
  // the listening one (TCPSocketListen): no call of its own for each.
  WD_TRACE(TRC_FUNCTION, kTracePrimitive, "cplh", "TCPSocketAccepted", this, acceptedPeerAddress,
           int(acceptedPeerPort));
  return 1;
}

int WINSOCKLINK::TCPSocketBind(uint16_t bindPort, uint32_t address) {
  if (!Loaded()) return 0;
  if (address == INADDR_NONE) address = INADDR_ANY;
  SOCKADDR_IN a = MakeAddress(address, bindPort == 0xFFFF ? 0 : bindPort);
  int result = F().bind(socket, Sa(a), sizeof a);
  WD_TRACE(TRC_FUNCTION, kTracePrimitive, "cphi", "TCPSocketBind", this, int(bindPort), result);
  if (result != 0) return 0;
  if (IsDatagram() && bindPort == 0) port = GetLocalPort();
  return 1;
}

int WINSOCKLINK::TCPSocketClose(TCPSOCKET s) {
  DropLookup();
  if (!Loaded() || s == INVALID_SOCKET) return 0;
  int result = F().closesocket(s);
  WD_TRACE(TRC_FUNCTION, kTracePrimitive, "cpli", "TCPSocketClose", this, s, result);
  closeEvent = 0;
  return result == 0;
}

void WINSOCKLINK::SetBufferSizes() {
  // The adaptive receive buffer follows the speed of the link's own line.
  int32_t receive = control ? control->receiveBufferSize : 0;
  auto* dialLine = dynamic_cast<WINSOCKINTERFACE*>(line);
  if (control && control->adaptiveReceive && dialLine && dialLine->ownLine) {
    const int64_t speed = dialLine->connectSpeed;
    if (speed > 0)
      receive = speed < 64000 ? 4096 : speed < 128000 ? 8192 : speed < 512000 ? 16384 : 32768;
  }
  if (receive > 0) SetOption(F(), socket, SOL_SOCKET, SO_RCVBUF, receive);
  if (control && control->sendBufferSize > 0)
    SetOption(F(), socket, SOL_SOCKET, SO_SNDBUF, control->sendBufferSize);
}

int WINSOCKLINK::TCPSocketConnect(uint32_t address) {
  if (!Loaded()) return 0;
  if (IsDatagram() && !connectedDatagrams) return 1;
  if (!IsDatagram()) {
    if (CommSettings.keepAlive) SetOption(F(), socket, SOL_SOCKET, SO_KEEPALIVE, 1);
    if (!outboundCapable) SetBufferSizes();
    SetOption(F(), socket, IPPROTO_TCP, TCP_NODELAY, 1);
  }
  SOCKADDR_IN a = MakeAddress(address, port);
  WD_TRACE(TRC_FUNCTION, kTracePrimitive, "cplh", "TCPSocketConnect", this, address, int(port));
  int result = F().connect(socket, Sa(a), sizeof a);
  if (result != 0) pendingError = F().WSAGetLastError();
  WD_TRACE(TRC_FUNCTION, kTracePrimitive, "cpii", "TCPSocketConnected", this, result, pendingError);
  return result == 0;
}

int WINSOCKLINK::TCPSocketListen() {
  if (!Loaded()) return 0;
  if (inboundCapable && !outboundCapable) SetBufferSizes();
  int32_t backlog = 1;
  if (acceptLimit) {
    backlog = acceptLimit;
    if (tcpControl && tcpControl->listenBacklog > 0 && tcpControl->listenBacklog < backlog)
      backlog = tcpControl->listenBacklog;
  }
  // What every accepted socket is to have, set once here: an accepted socket
  // takes the listening socket's options. The link hands a socket whole
  // buffers: each goes out at once, so a reply's body written after its head
  // never waits for the peer's delayed acknowledgement.
  if (!IsDatagram()) {
    SetOption(F(), socket, SOL_SOCKET, SO_KEEPALIVE, 1);
    SetOption(F(), socket, SOL_SOCKET, SO_OOBINLINE, 1);
    SetOption(F(), socket, IPPROTO_TCP, TCP_NODELAY, 1);
  }
  int result = F().listen(socket, backlog);
  WD_TRACE(TRC_FUNCTION, kTracePrimitive, "cpii", "TCPSocketListen", this, backlog, result);
  return result == 0;
}

TCPSOCKET WINSOCKLINK::TCPSocketOpen(int isListening, int32_t) {
  if (!Loaded()) return INVALID_SOCKET;
  const int32_t proto = protocol == kProtocolByNumber ? protocolNumber : protocol;
  SOCKET s = INVALID_SOCKET;
  if (proto == kProtocolIcmp || proto == kProtocolUdp)
    s = F().socket(AF_INET, SOCK_DGRAM, proto);
  else if (proto == kProtocolTcp)
    s = F().socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  else if (proto == kProtocolRaw)
    s = F().socket(AF_INET, SOCK_RAW, protocolNumber);
  WD_TRACE(TRC_FUNCTION, kTracePrimitive, "cpil", "TCPSocketOpen", this, proto, s);
  if (s == INVALID_SOCKET) return s;
  // A new socket: both ends are read again once it is connected.
  localAddressKnown = peerAddressKnown = 0;
  if ((isListening || proto != kProtocolTcp) && tcpControl && tcpControl->reuseAddress)
    SetOption(F(), s, SOL_SOCKET, SO_REUSEADDR, 1);
  // An outbound socket bound to a fixed local port may bind it again while an
  // earlier connection from it waits out its close, or beside one to another peer.
  if (!isListening && proto == kProtocolTcp) SetOption(F(), s, SOL_SOCKET, SO_REUSEADDR, 1);
  if (proto == kProtocolUdp) SetOption(F(), s, SOL_SOCKET, SO_BROADCAST, 1);
  if (proto == kProtocolRaw) SetOption(F(), s, IPPROTO_IP, IP_HDRINCL, 1);
  return s;
}

int32_t WINSOCKLINK::TCPrecv(char* buffer, int32_t length, int peek) {
  if (tcpControl && tcpControl->receiveFunction)
    return tcpControl->receiveFunction(this, buffer, length);
  if (!Loaded() || length <= 0) return 0;
  int32_t total = 0;
  int32_t result = 0;
  if (IsDatagram()) {
    SOCKADDR_IN from{};
    int n = sizeof from;
    result = F().recvfrom(socket, buffer, length, peek ? MSG_PEEK : 0, Sa(from), &n);
    if (result >= 0) {
      datagramSourceAddress = from.sin_addr.s_addr;
      datagramSourcePort = F().ntohs(from.sin_port);
      total = result;
    }
  } else {
    // Reads never cross a page boundary of the buffer, except while data streams:
    // then one read takes the whole room.
    while (total < length) {
      const uintptr_t at = reinterpret_cast<uintptr_t>(buffer + total);
      int32_t chunk = kPageSize - int32_t(at % kPageSize);
      if (chunk > length - total || (streaming && !peek)) chunk = length - total;
      result = F().recv(socket, buffer + total, chunk, peek ? MSG_PEEK : 0);
      if (result <= 0) break;
      total += result;
      if (result < chunk || peek) break;
    }
  }
  if (total > 0) {
    // A read that filled the buffer leaves more to read, and the library reports
    // the socket again only once it was read until drained.
    if (total == length && !peek && IsAsyncSelect() && dataReady == 0) dataReady = 1;
    // After a reported close the library reports nothing more: the link stays
    // ready until a read answers the end, which only follows every byte.
    if (closeEvent && !peek && dataReady == 0) dataReady = 1;
    if (!(wakeConnection && total == 4)) {
      TEXTSPAN data(buffer, total);
      WD_TRACE(TRC_COMM, kTraceTransfer, "cpid", "TCPrecv", this, total, &data);
    }
    return total;
  }
  if (closeEvent) {
    // The close the event window reported: its error, or the orderly end.
    const int32_t closeError = WSAGETSELECTERROR(closeEvent);
    closeEvent = 0;
    if (closeError) {
      pendingError = closeError;
      return -1;
    }
    return 0;
  }
  if (result < 0) {
    pendingError = F().WSAGetLastError();
    // Nothing more to read: what was signalled has been taken, so a poll does not
    // keep serving this link before all others.
    if (pendingError == values.wouldBlock && !peek) dataReady = 0;
  }
  return result < 0 ? -1 : 0;
}

int32_t WINSOCKLINK::TCPsend(const char* buffer, int32_t length, uint32_t address,
                             uint16_t toPort) {
  if (tcpControl && tcpControl->sendFunction)
    return tcpControl->sendFunction(this, const_cast<char*>(buffer), length);
  if (!Loaded()) return -1;
  int32_t result;
  if (IsDatagram() && !connectedDatagrams) {
    SOCKADDR_IN to = MakeAddress(address == 0 ? INADDR_NONE : address, toPort);
    result = F().sendto(socket, buffer, length, 0, Sa(to), sizeof to);
  } else {
    result = F().send(socket, buffer, length, MoreFollowsSend() ? MSG_MORE : 0);
  }
  if (result < 0) (SendsOutsideLock() ? sendError : pendingError) = F().WSAGetLastError();
  if (result > 0 && !(wakeConnection && length == 4)) {
    TEXTSPAN data(const_cast<char*>(buffer), result);
    WD_TRACE(TRC_COMM, kTraceTransfer, "cpid", IsDatagram() ? "TCPsendto" : "TCPsend", this,
             result, &data);
  }
  return result;
}

int32_t WINSOCKLINK::TCPsendGathered(IOBUFFER* const* buffers, int count, int32_t most) {
  if ((tcpControl && tcpControl->sendFunction) || !Loaded() || !F().WSASend || IsDatagram())
    return 0;
  constexpr int kMostPieces = 16;
  if (count > kMostPieces) count = kMostPieces;
  WSABUF pieces[kMostPieces];
  // The call carries at most `most` bytes: the piece that reaches it is cut there.
  int64_t left = most > 0 ? most : INT32_MAX;
  int used = 0;
  for (; used < count && left > 0; ++used) {
    const int64_t n = std::min<int64_t>(left, int64_t(buffers[used]->Remaining()));
    pieces[used].len = uint32_t(n);
    pieces[used].buf = reinterpret_cast<char*>(buffers[used]->Cursor());
    left -= n;
  }
  count = used;
  uint32_t sent = 0;
  if (F().WSASend(socket, pieces, uint32_t(count), &sent, MoreFollowsSend() ? MSG_MORE : 0, nullptr,
                  nullptr) != 0) {
    (SendsOutsideLock() ? sendError : pendingError) = F().WSAGetLastError();
    return -1;
  }
  int32_t traced = int32_t(sent);
  for (int i = 0; i < count && traced > 0; ++i) {
    const int32_t n = std::min(traced, int32_t(pieces[i].len));
    TEXTSPAN data(pieces[i].buf, n);
    WD_TRACE(TRC_COMM, kTraceTransfer, "cpid", "TCPsend", this, n, &data);
    traced -= n;
  }
  return int32_t(sent);
}

int WINSOCKLINK::OffersBatchSend() {
  return !(tcpControl && tcpControl->sendFunction) && Loaded() && F().WSASendBatch && !IsDatagram();
}

int32_t WINSOCKLINK::TCPsendBatch(const SENDSLICE* slices, int count) {
  if (!OffersBatchSend()) return 0;
  constexpr int kMostSends = 64;
  if (count > kMostSends) count = kMostSends;
  WSABUF sends[kMostSends];
  for (int i = 0; i < count; ++i) {
    sends[i].len = uint32_t(slices[i].length);
    sends[i].buf = const_cast<char*>(slices[i].data);
  }
  uint32_t sent = 0;
  if (F().WSASendBatch(socket, sends, uint32_t(count), &sent, MoreFollowsSend() ? MSG_MORE : 0) != 0) {
    (SendsOutsideLock() ? sendError : pendingError) = F().WSAGetLastError();
    return -1;
  }
  int32_t traced = int32_t(sent);
  for (int i = 0; i < count && traced > 0; ++i) {
    const int32_t n = std::min(traced, slices[i].length);
    TEXTSPAN data(sends[i].buf, n);
    WD_TRACE(TRC_COMM, kTraceTransfer, "cpid", "TCPsend", this, n, &data);
    traced -= n;
  }
  return int32_t(sent);
}

int WINSOCKLINK::TCPSocketShutdown(TCPSOCKET s, int closingForm) {
  const int abort = reset || refused || closeMode;
  DropLookup();
  if (IsDatagram()) return 1;
  if (!Loaded() || s == INVALID_SOCKET) return 0;
  const int own = s == socket;
  if (own && IsAsyncSelect() && (closingForm || CommSettings.blockOnShutdown) && control)
    control->ReleaseLink(this);
  if (CommSettings.blockOnShutdown) {
    uint32_t nonBlocking = 0;
    F().ioctlsocket(s, FIONBIO, &nonBlocking);
  }
  int result = 0;
  if (closingForm) {
    if (abort) {
      LINGER hard{1, 0};
      F().setsockopt(s, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&hard), sizeof hard);
    }
  } else {
    result = F().shutdown(s, abort ? SD_RECEIVE : SD_SEND);
    if (result != 0) pendingError = F().WSAGetLastError();
    if (own && !abort && IsAsyncSelect() && control) control->UpdateLink(this);
  }
  WD_TRACE(TRC_FUNCTION, kTracePrimitive, "cpii", "TCPSocketShutdown", this, abort, result);
  return result == 0;
}

int32_t WINSOCKLINK::PendingError() {
  int32_t stored = 0;
  int length = sizeof stored;
  if (F().getsockopt(socket, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&stored), &length) != 0) return 0;
  return stored;
}

int32_t WINSOCKLINK::TCPSocketError() {
  if (!Loaded() || socket == INVALID_SOCKET) return 0;
  // A connected socket in error shows in no error set (only urgent data does):
  // its pending error is read directly.
  const int32_t stored = PendingError();
  if (stored) WD_TRACE(TRC_FUNCTION, kTracePrimitive, "cpi", "TCPSocketError", this, stored);
  return stored;
}

int32_t WINSOCKLINK::TCPSocketStatus() {
  if (!Loaded() || socket == INVALID_SOCKET) return 0;
  auto inErrorState = [this](int32_t& failure) {
    SOCKETARRAY set{1, {socket}};
    TIMEVAL zero{0, 0};
    int n = F().select(0, nullptr, nullptr, &set, &zero);
    if (n < 0) failure = lastSocketError = F().WSAGetLastError();
    return n > 0;
  };
  int32_t stored = 0;
  if (!inErrorState(stored)) return 0;
  stored = PendingError();
  // Urgent data that is not read in line shows as an error state: read and drop it.
  for (int reads = 0; stored == 0 && !IsDatagram() && reads < kOobReads; ++reads) {
    char urgent[256];
    int n = F().recv(socket, urgent, sizeof urgent, MSG_OOB);
    if (n > 0) {
      TEXTSPAN data(urgent, n);
      WD_TRACE(TRC_COMM, kTraceTransfer, "cpd", "OOB-DATA", this, &data);
      int32_t ignored = 0;
      if (!inErrorState(ignored)) return 0;
      continue;
    }
    stored = n == 0 ? values.notConnected : F().WSAGetLastError();
    if (stored == values.notConnected && pending) stored = values.timedOut;
  }
  if (!stored) stored = lookupPending ? values.hostNotFound : values.connectionReset;
  WD_TRACE(TRC_FUNCTION, kTracePrimitive, "cpi", "TCPSocketStatus", this, stored);
  return stored;
}

// ---- the poll ----------------------------------------------------------------

TCPSOCKLINK* WINSOCKLINK::PollLinks(int32_t timeoutSeconds, int clear) {
  if (parent || !readSet || !Loaded() || socket == INVALID_SOCKET) return nullptr;
  if (clear) errorCode = 0;
  wakeEnabled = 1;

  // The children in order, from the one after the last round's first: a link
  // already known to be ready is served without a select, each in its turn.
  // Each is held while the round looks at it (under its own lock).
  std::vector<TCPSOCKLINK*> all;
  TCPSOCKLINK* peer = nullptr;
  {
    MSEMLOCK lock(children.Mutex());
    peer = wakePeer;
    CITERATOR<TCPSOCKLINK> walk;
    for (TCPSOCKLINK* c = walk.First(&children); c; c = walk.Next())
      if (c->AddRefIfLive()) all.push_back(c);
  }
  // Given back before any link is locked for the caller: a last reference
  // given back closes its link, under that link's lock.
  auto releaseAll = [&all] {
    for (TCPSOCKLINK* c : all) c->Release();
    all.clear();
  };
  const size_t count = all.size();
  const size_t start = count ? size_t(m_pollStart) % count : 0;
  m_pollStart = int32_t(count ? (start + 1) % count : 0);

  // What each socket is watched for; the listener and its wake peer come first,
  // so that they are in the array a wait is made on.
  enum : uint8_t { kRead = 1, kWrite = 2, kError = 4 };
  struct WATCH {
    SOCKET s;
    uint8_t what;
  };
  std::vector<WATCH> watched;
  watched.reserve(count + 1);
  watched.push_back({socket, kRead});
  TCPSOCKLINK* ready = nullptr;
  for (size_t i = 0; i < count; ++i) {
    TCPSOCKLINK* c = all[(start + i) % count];
    COMMLINK* childHeld = c->Lock();
    struct UNLOCK {
      TCPSOCKLINK* link;
      COMMLINK* held;
      ~UNLOCK() { link->Unlock(held); }
    } unlock{c, childHeld};
    if (!c->open || c->notifyPending) continue;
    if (clear && !c->closing && !c->errorCode) c->IsConnected(c);
    WD_TRACE(TRC_FUNCTION, kTracePrimitive, "cpl", "TCP-Select Status", c, c->socket);
    // A link held back for its consumer is neither served nor watched for
    // reading: the consumer wakes the poll once it has taken its buffers.
    const int reading = !c->receivePaused && !c->readAheadMost;
    if ((c->dataReady && (!c->shutdownSent || c->halfClose) && reading) ||
        (c->closing && !c->receivePosted)) {
      ready = c;
      ready->AddRef();
      break;
    }
    if (c->closing || c->errorCode || c->lookupPending) continue;
    uint8_t what = kError;
    if (reading && (c->listening || !c->pending)) what |= kRead;
    if ((c->moreToSend && !c->shutdownSent && (c->active || c->OnOwnerThread())) ||
        (c->outboundCapable && c->pending && !c->connection))
      what |= kWrite;
    if (c == peer)
      watched.insert(watched.begin() + 1, WATCH{c->socket, what});
    else
      watched.push_back({c->socket, what});
  }
  releaseAll();
  if (ready) {
    (void)ready->Lock();
    WD_TRACE(TRC_FUNCTION, kTracePrimitive, "cp", "TCP-Data-Pending", ready);
    wakeEnabled = 0;
    return ready;
  }

  // A socket array holds at most SOCKETARRAY_SIZE sockets per select. With more,
  // every array is looked at without waiting, and only when none has anything is
  // a wait made, on the first array (the listener and its wake peer), in slices
  // short enough that the bytes of the other arrays are not held up.
  const size_t arrays = (watched.size() + SOCKETARRAY_SIZE - 1) / SOCKETARRAY_SIZE;
  auto fill = [&](size_t array) {
    readSet->fd_count = writeSet->fd_count = errorSet->fd_count = 0;
    const size_t from = array * SOCKETARRAY_SIZE;
    const size_t to = std::min(watched.size(), from + SOCKETARRAY_SIZE);
    for (size_t i = from; i < to; ++i) {
      if (watched[i].what & kRead) readSet->fd_array[readSet->fd_count++] = watched[i].s;
      if (watched[i].what & kWrite) writeSet->fd_array[writeSet->fd_count++] = watched[i].s;
      if (watched[i].what & kError) errorSet->fd_array[errorSet->fd_count++] = watched[i].s;
    }
  };
  auto poll = [&](size_t array, int64_t waitMs) {
    fill(array);
    TIMEVAL t{int32_t(waitMs / 1000), int32_t(waitMs % 1000) * 1000};
    return F().select(0, readSet->fd_count ? readSet : nullptr,
                      writeSet->fd_count ? writeSet : nullptr,
                      errorSet->fd_count ? errorSet : nullptr, waitMs < 0 ? nullptr : &t);
  };
  int n = 0;
  if (arrays <= 1) {
    n = poll(0, timeoutSeconds < 0 ? -1 : int64_t(timeoutSeconds) * 1000);
  } else {
    const int64_t deadline = timeoutSeconds < 0 ? -1 : OsClockMs() + int64_t(timeoutSeconds) * 1000;
    for (;;) {
      for (size_t array = 0; array < arrays && n == 0; ++array) n = poll(array, 0);
      if (n != 0) break;
      int64_t slice = kPollSliceMs;
      if (deadline >= 0) {
        const int64_t left = deadline - OsClockMs();
        if (left <= 0) break;
        slice = std::min(slice, left);
      }
      n = poll(0, slice);
      if (n != 0) break;
    }
  }
  if (n < 0) {
    errorCode = TCPGetLastError();
    WD_TRACE(TRC_FUNCTION, kTracePrimitive, "cpi", "TCP-Select Failed!", this, errorCode);
    wakeEnabled = 0;
    return nullptr;
  }
  wakeEnabled = 0;
  if (n == 0) return nullptr;

  // Every socket the select found is marked, so that the next polls serve the
  // others without a select of their own; the first is handed over now. Each
  // link is held (by a reference) and marked under its own lock; only the one
  // handed over is locked again, so that no two links' locks are ever held.
  std::vector<TCPSOCKLINK*> marked;
  auto take = [this, &marked](SOCKET s) -> TCPSOCKLINK* {
    TCPSOCKLINK* link = s == socket ? this : HoldChild(s);
    if (!link) return nullptr;
    if (link == this) AddRef();
    marked.push_back(link);
    (void)link->Lock();
    return link;
  };
  for (uint32_t i = 0; i < readSet->fd_count; ++i) {
    TCPSOCKLINK* link = take(readSet->fd_array[i]);
    if (!link) continue;
    if (link->listening)
      ++link->pendingAccepts;
    else
      ++link->dataReady;
    link->Unlock(link);
  }
  for (uint32_t i = 0; i < writeSet->fd_count; ++i) {
    if (writeSet->fd_array[i] == socket) continue;
    TCPSOCKLINK* link = take(writeSet->fd_array[i]);
    if (!link) continue;
    if (link->pending && !link->connection)
      link->OnConnectEvent(0);
    else if (link->sendBlocked)
      link->sendResumed = 1;
    ++link->writeEvents;
    link->sendProgress = 1;
    link->sendAttempted = 0;
    link->Unlock(link);
  }
  for (uint32_t i = 0; i < errorSet->fd_count && marked.empty(); ++i)
    if (errorSet->fd_array[i] != socket && take(errorSet->fd_array[i])) marked.front()->Unlock(marked.front());
  if (marked.empty()) return nullptr;
  TCPSOCKLINK* found = marked.front();
  for (size_t i = 1; i < marked.size(); ++i) marked[i]->Release();
  (void)found->Lock();
  if (!(found->wakeConnection && found->dataReady))
    WD_TRACE(TRC_FUNCTION, kTracePrimitive, "cpl", "TCP-Select", found, found->socket);
  return found;
}

// ---- asynchronous events -------------------------------------------------------

void WINSOCKLINK::OnAsyncEvent(TCPSOCKET s, LPARAM event) {
  // The event is handled under the lock of the link it is for: the
  // listener's for its own socket, a child's own for the child's (held by a
  // reference from the chain until the monitor is done with it).
  TCPSOCKLINK* link = s == socket ? static_cast<TCPSOCKLINK*>(this) : HoldChild(s);
  if (!link) return;  // a socket that is gone (its number is never given to another one)
  struct LINKREF {
    TCPSOCKLINK* link;
    ~LINKREF() {
      if (link) link->Release();
    }
  } ref{link == this ? nullptr : link};
  COMMLINK* held = link->Lock();
  WD_TRACE(TRC_FUNCTION, kTraceEvent, "cpll", "TCP-AsyncSelect", link, s, uint32_t(event));
  if (link->open) {
    int32_t error = WSAGETSELECTERROR(event);
    const int what = WSAGETSELECTEVENT(event);
    if (what & (FD_READ | FD_OOB)) ++link->dataReady;
    if (what & FD_WRITE) {
      link->sendProgress = 1;
      link->sendResumed = 1;
      link->sendAttempted = 0;
      ++link->writeEvents;
    }
    if (what & FD_ACCEPT) {
      if (link->listening)
        ++link->pendingAccepts;
      else
        error = kLinkNotOpen;
    }
    if (what & FD_CONNECT) {
      // A failed connect is handed to the owner, whose retry clears the error.
      link->OnConnectEvent(error);
      error = 0;
    }
    if (what & FD_CLOSE) {
      if (link->pending && !link->connection && !link->listening) {
        link->errorCode = error ? error : values.connectionReset;
        if (static_cast<WINSOCKLINK*>(link)->RetryThroughOwner()) error = 0;
      } else if (!link->closing) {
        link->closeEvent = int32_t(event);
        ++link->dataReady;
        // A reset reported while the bytes the peer sent before it still wait
        // in the socket (an answer, then a close with ours unread): they are
        // read and handed on before the close, whatever reading waited for.
        if (error && link->connection) link->FailConnection(error);
      }
    }
    if (error) {
      link->errorCode = error;
      link->lastSocketError = error;
      link->ClassifyError(error, 0);
    }
  }
  // The monitor is cleared under the listener's lock before its stop waits
  // for the event in hand (FlushLinkEvents): read once, it serves this event.
  LINKMONITOR* monitor =
      control ? std::atomic_ref<LINKMONITOR*>(control->monitor).load(std::memory_order_acquire) : nullptr;
  if (monitor)
    monitor->OnLinkEvent(link, link, 0);  // gives the lock back
  else
    link->Unlock(held);
}

void WinsockControlEvent(BASEITEM* target, SOCKET s, LPARAM event) {
  auto* control = dynamic_cast<WINSOCKCONTROL*>(target);
  // The listener's own thread sets and clears the control's listening link.
  TCPSOCKLINK* listening =
      control ? std::atomic_ref<TCPSOCKLINK*>(control->listeningLink).load(std::memory_order_acquire) : nullptr;
  auto* listener = dynamic_cast<WINSOCKLINK*>(listening);
  if (listener && listener->open) listener->OnAsyncEvent(s, event);
}
