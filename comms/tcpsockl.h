// TCPSOCKLINK: the link over an IP socket. A listening link accepts connections
// (as child links, or for a single-connection listener by becoming the
// connection itself); an outbound link resolves its host and connects; datagram
// links send and receive datagrams. It is written against abstract socket
// primitives and a table of the socket layer's special values, which the
// concrete socket link of the sockets library fills; nothing here calls the
// operating system.
#pragma once
#include <cstdint>
#include <memory>
#include <unordered_map>

#include "comms/commlink.h"
#include "comms/tcpctl.h"
#include "comms/tcpiface.h"

using TCPSOCKET = uint32_t;

// The socket layer's special values, in this order.
struct SOCKETVALUES {
  TCPSOCKET invalidSocket = 0xFFFFFFFFu;
  uint32_t anyAddress = 0;
  uint32_t noneAddress = 0xFFFFFFFFu;
  int32_t callFailed = -1;
  int32_t hostNotFound = 0;
  int32_t systemNotReady = 0;
  int32_t notConnected = 0;
  int32_t connectionRefused = 0;
  int32_t connectionReset = 0;
  int32_t messageTooLong = 0;
  int32_t wouldBlock = 0;
  int32_t inProgress = 0;
  int32_t timedOut = 0;
  int32_t addressInUse = 0;
};

// Protocols.
inline constexpr int32_t kProtocolIcmp = 1;
inline constexpr int32_t kProtocolTcp = 6;
inline constexpr int32_t kProtocolUdp = 17;
inline constexpr int32_t kProtocolRaw = 255;
inline constexpr int32_t kProtocolByNumber = 999;

// The header a datagram link puts in front of each datagram it receives when its
// control asks for it (datagramHeaders): the sender's address (4 bytes, network
// order), its port (2 bytes, network order) and 2 unused bytes. A buffer for one
// datagram holds the largest one there is behind the header.
inline constexpr int32_t kDatagramHeaderSize = 8;
inline constexpr int32_t kLargestDatagram = 65507;
void WriteDatagramHeader(uint8_t* header, uint32_t address, uint16_t port);
// The address (network order) and port (host order) of a header; 0 when the
// bytes are fewer than a header.
int ReadDatagramHeader(const uint8_t* bytes, size_t length, uint32_t* address, uint16_t* port);

// The local port range taken round-robin by listeners without a port and by the
// outbound end of a wake connection.
inline constexpr uint16_t kLocalPortFirst = 30000;
inline constexpr int32_t kLocalPortCount = 1000;
// The next port to try (for tests: where the round starts).
uint16_t NextLocalPort();
void SetNextLocalPort(uint16_t port);

// After a failed accept a listener leaves its socket alone this long (doubling up
// to the most), so that a lack of descriptors does not turn into a busy loop.
inline constexpr int32_t kAcceptBackoffFirstMs = 50;
inline constexpr int32_t kAcceptBackoffMostMs = 1000;

class OSWINDOW;

class TCPSOCKLINK : public COMMLINK {
  WD_CLASSINFO(TCPSOCKLINK, "TCPSOCKLINK", "TCPS")
 public:
  // A new link: protocol TCP, blocking, inactive.
  TCPSOCKLINK(TCPCONTROL* tcpControl, int32_t kind, int32_t limit);
  // An accepted child of a listener: takes the listener's accepted socket.
  TCPSOCKLINK(TCPSOCKLINK* listener, int32_t kind);
  ~TCPSOCKLINK() override;

  // ---- link operations ----
  // Listens (inbound capable) or resolves and connects (outbound). The error code.
  int Open(const char* host, BUFFERGROUP* bufferPool, int32_t limit) override;
  int Close(int discard) override;
  // Every link locks itself (an accepted child too: its data path meets no
  // other link's); the locked link, which Unlock gives back.
  COMMLINK* Lock() override;
  void Unlock(COMMLINK* locked) override;
  int GetLocalHostName(char* buffer, int32_t length, int asMailAddress) override;
  int CanRecycle() override;
  int Recycle() override;
  // Sends the 4-byte wake message through the listener's wake connection; any
  // thread may call it, also while the listener closes.
  void Wake() override;
  int IsConnected(STORABLE* request = nullptr) override;
  // Runs one receive step (on the link's thread) and answers whether received
  // buffers wait.
  int HasReceivedData() override;
  // The send pass; with force it runs only while IsConnected(this) holds.
  int SendPending(int force) override;
  void SetMode(int32_t blockingMode, int32_t option) override;
  void SetActive(int32_t activeValue) override;
  int Shutdown(int32_t reason) override;
  void EndSending() override;
  void ResumeReceive(int wake) override;
  void PauseReceive() override;
  IOBUFFER* WaitForData() override;
  int Flush() override;
  int EndedBadly() override;

  // ---- socket primitives (filled by the sockets library's link) ----
  virtual TCPSOCKLINK* NewLink(int32_t kind, int32_t limit) = 0;
  // None when the listener already has as many children as its accept limit.
  virtual TCPSOCKLINK* NewAcceptedLink(int32_t kind) = 0;
  // Waits up to the time-out (negative: without limit) for an event of the
  // listener or a child; the link, with its own lock held (Lock) and a
  // reference the caller gives back, or none.
  virtual TCPSOCKLINK* PollLinks(int32_t timeoutSeconds, int clear) = 0;
  virtual uint32_t HostToNetLong(uint32_t value) = 0;
  virtual uint16_t HostToNetShort(uint16_t value) = 0;
  virtual uint32_t NetToHostLong(uint32_t value) = 0;
  virtual uint16_t NetToHostShort(uint16_t value) = 0;
  virtual char* AddressToText(uint32_t address, TEXTSPAN buffer) = 0;
  // The address; "any" while an asynchronous lookup runs; "none" when unknown.
  virtual uint32_t ResolveHost(const char* host, int asynchronous) = 0;
  virtual char* TCPGetHostName(uint32_t address, TEXTSPAN buffer);
  virtual int32_t TCPGetLastError() = 0;
  virtual char* GetLocalAddressText(TEXTSPAN buffer) = 0;
  virtual uint32_t TCPGetLocalAddress(int connectedOnly) = 0;
  virtual uint16_t GetLocalPort() = 0;
  virtual char* GetPeerAddressText(TEXTSPAN buffer) = 0;
  virtual uint16_t GetServicePort(const char* name) = 0;
  virtual int TCPSetBlockingMode(int blockingMode) = 0;
  // Accepts into acceptedSocket and stores the peer; 1 on success.
  virtual int TCPSocketAccept() = 0;
  virtual int TCPSocketBind(uint16_t bindPort, uint32_t address) = 0;
  virtual int TCPSocketClose(TCPSOCKET s) = 0;
  virtual int TCPSocketConnect(uint32_t address) = 0;
  virtual int TCPSocketListen() = 0;
  virtual TCPSOCKET TCPSocketOpen(int listening, int32_t bufferSize) = 0;
  // Bytes read, 0 when the peer closed, negative on error.
  virtual int32_t TCPrecv(char* buffer, int32_t length, int peek) = 0;
  // Bytes sent, negative on error.
  virtual int32_t TCPsend(const char* buffer, int32_t length, uint32_t address,
                          uint16_t toPort) = 0;
  // The buffers' remaining bytes, in order, in one call carrying at most `most`
  // bytes (0: no limit): bytes sent, negative on error, 0 when the link offers
  // no gathered send (the pieces go one by one).
  virtual int32_t TCPsendGathered(IOBUFFER* const* buffers, int count, int32_t most);
  // One send of a batch: its bytes.
  struct SENDSLICE {
    const char* data;
    int32_t length;
  };
  // Each slice a send of its own, all handed to the socket in one call and all
  // marked alike (MoreFollowsSend): the bytes taken (whole slices in order, then
  // at most one in part), negative on error (nothing went), 0 when the link
  // offers no batch send (the slices go one by one).
  virtual int32_t TCPsendBatch(const SENDSLICE* slices, int count);
  // Whether the link offers the batch send now (it answers 0 when it does not).
  virtual int OffersBatchSend() { return 0; }
  // Orderly shutdown (not closing) or the closing form; 1 on success.
  virtual int TCPSocketShutdown(TCPSOCKET s, int closingForm) = 0;
  // The socket's pending error, 0 when none.
  virtual int32_t TCPSocketStatus() = 0;
  // The error a connected socket holds, taken from it (a reset that came after
  // the events stopped reporting one); 0 when none. The status by default.
  virtual int32_t TCPSocketError();

  // ---- own operations ----
  // The port (local: the local port) from a number up to 65535 or a service name.
  uint16_t SetPort(const char* text, int local);
  // Leaves the old line and joins the new one (none: no line), counts kept.
  void SetLine(LINKINTERFACE* newLine);
  // The address text of the link's line; empty without a line or on a satellite.
  char* GetLineAddress(TEXTSPAN buffer);
  TCPSOCKLINK* FindChild(TCPSOCKET s);
  // The child with the socket, with a reference the caller gives back; none
  // when no child has it or the one that has it is being destroyed.
  TCPSOCKLINK* HoldChild(TCPSOCKET s);
  // Drops the child's entry of the socket look-up (it is leaving the children).
  void ForgetChild(TCPSOCKLINK* child);
  // Accepts one connection on a readable listening socket: the new child, the
  // listener itself (single-connection), or none.
  TCPSOCKLINK* AcceptConnection(TCPSOCKET s, int locked);
  // Of the accepted children: those that hold a slot of the accept limit (not
  // closing, not refused). Under the children's lock.
  int32_t ChildrenHoldingSlots();
  // Every slot is taken: the oldest child whose client has no request in hand
  // is closed so that a new client may have its slot. 1 when one gave way.
  // Called under the listener's lock (a child's lock comes after it).
  int GiveWayToNewClient();
  // A further listening link of the same kind on the control; none on failure.
  TCPSOCKLINK* NewListenerLink();
  // How long the listener still leaves its socket alone after a failed accept (ms).
  int32_t AcceptBackoffMs() const;
  // One receive step under the link's lock: 1 when it went well, 0 when the link
  // failed or ended.
  int ReceiveStep();
  // A connect under way ended (from the poll's write set or the asynchronous
  // connect event): connected on 0, else failed (the owner may retry). The error code.
  int OnConnectEvent(int32_t error);
  // Records a failed call's error; 1 when an error code is set.
  int ClassifyError(int32_t error, int forReceive);
  // Under the link's lock, once a send, the socket's status or its close event
  // has found the connection failed: reads and hands on what the peer sent
  // before it ended, then records the error and closes. 1 when an error code is set.
  int FailConnection(int32_t error);
  int IsListener() const { return inboundCapable && !parent; }
  int IsDatagram() const { return protocol != kProtocolTcp; }
  // Each datagram received is put behind a header naming its sender.
  int DatagramHeaders() const;
  // A datagram of `got` bytes just read is the listener's own wake.
  int IsOwnWake(int32_t got) const;
  // Whether the caller runs on the thread that delivers the socket events (which
  // must never wait in a blocking send).
  virtual int OnEventThread() const { return 0; }
  int OnOwnerThread() const;

  TCPSOCKET socket = 0xFFFFFFFFu;
  // The socket as a thread that does not hold the link's lock reads it (a
  // wake posted for the link): whole, as the link's close changes it.
  TCPSOCKET SocketNow() const;
  TCPSOCKET acceptedSocket = 0xFFFFFFFFu;
  TCPSOCKET standbySocket = 0xFFFFFFFFu;
  uint16_t port = 0;
  uint32_t localAddress = 0;
  uint16_t localPort = 0;
  uint32_t remoteAddress = 0;
  uint32_t acceptedPeerAddress = 0;
  uint16_t acceptedPeerPort = 0;  // network order
  SHAREDWORD pendingAccepts;
  int32_t protocol = kProtocolTcp;
  int32_t protocolNumber = -1;
  uint32_t datagramSourceAddress = 0;
  uint32_t datagramTargetAddress = 0;
  uint16_t datagramTargetPort = 0;
  uint16_t datagramSourcePort = 0;
  SHAREDWORD connectedDatagrams;
  uint32_t ownerThread = 0;  // 0 = any thread
  uint8_t lengthWord[4] = {};
  int32_t lengthBytesRead = 0;
  SHAREDWORD inactive{1};
  SHAREDWORD wakeConnection;
  SHAREDWORD wakeEnabled;
  SHAREDWORD counted;
  SHAREDWORD listening;
  SHAREDWORD sendBlocked;
  SHAREDWORD sendResumed;
  SHAREDWORD sendAttempted;
  // One thread at a time sends on the link, its send calls made outside the
  // link's lock. A thread that finds the link sending leaves its data queued
  // and marks it; the sender takes it before it leaves.
  SHAREDWORD sending;
  SHAREDWORD sendAgain;
  // Reports that the socket takes bytes again: one that came while a send call
  // ran outside the lock is not lost to the would-block the call returned.
  uint32_t writeEvents = 0;
  // The error of a send call made outside the lock, kept apart from the
  // receive side's until the sender has the lock again.
  SHAREDWORD sendError;
  // A close while a send call ran outside the lock leaves the socket to the
  // sender, which lets it go once the call has returned.
  SHAREDWORD closeDeferred;
  // The calling thread makes a send call for this link outside its lock.
  int SendsOutsideLock() const;
  // The send call the calling thread makes for this link is followed at once by
  // another of the same pass: the socket may hold a small tail back to join the
  // next. A pass's last call never is, so nothing it sent stays held.
  int MoreFollowsSend() const;
  SHAREDWORD localAddressKnown;
  SHAREDWORD bound;
  SHAREDWORD closeEvent;
  SHAREDWORD pendingError;
  SHAREDWORD eventMask;          // the asynchronous notification armed for the socket
  OSWINDOW* selectWindow = nullptr;  // the window its socket reports to (none: the control's)
  SHAREDWORD sendCap;            // most bytes per send after one would have blocked
  SHAREDWORD streaming;          // the last read filled its buffer: more is likely waiting
  SHAREDWORD carriedOver;        // the receive buffer begins with bytes the framer carried over
  int64_t acceptRetryAtMs = 0;    // the listener's socket is left alone until then
  SHAREDWORD acceptBackoffMs;
  TCPCONTROL* tcpControl = nullptr;
  // The listener of an accepted child: set at the child's making, cleared
  // under the child's lock when it leaves the listener.
  TCPSOCKLINK* parent = nullptr;
  TCPSOCKLINK* wakeLink = nullptr;
  TCPSOCKLINK* wakePeer = nullptr;
  bSPOINTER* linePosition = nullptr;
  bSPOINTER* parentPosition = nullptr;
  // The locks of a listener and its accepted children, always taken in this
  // order (a later one may be taken while an earlier one is held, never the
  // other way round), so that no two threads can wait for each other:
  //   1. the listener's lock (Lock): its own state (the listening socket, the
  //      accepts waiting and their back-off, active) and each accept;
  //   2. a child's lock (Lock, a mutex of its own, m_childLock): the child's
  //      whole state, its receive step, its send pass and its close;
  //   3. the listener's children.Mutex(): the children chain, childBySocket
  //      and wakePeer, taken briefly; a child leaves the chain under it alone,
  //      so a child under the listener's lock may still be closing: a child
  //      found is held by a reference (HoldChild) before its lock is awaited;
  //   4. m_sendMutex and m_wakeMutex (innermost).
  // A child's Mutex (its ChainMutex, and its connection's queues) is not its
  // lock: like every link's it is taken briefly, under the link's own lock or
  // another's, and no link's lock is awaited under it. A relay's side reads its
  // peer's queues and chains under its own lock while the peer, under its
  // lock, reads the side's: were a child's lock its Mutex, the two would wait
  // for each other. A link made without a listener locks its Mutex: a
  // child's lock may be held when it is taken, never the other way round.
  // The control's count of accepted links changes atomically.
  CHAIN<TCPSOCKLINK> children{1};
  // Children found by their socket (under the children's lock): filled by
  // FindChild, an entry leaves with its child; one whose socket changed is
  // found again by the walk.
  std::unordered_map<TCPSOCKET, TCPSOCKLINK*> childBySocket;
  SOCKETVALUES values;
  // The connected socket's peer, read once per connection.
  uint32_t peerAddress = 0;
  SHAREDWORD peerAddressKnown;
  // The last socket code when the link let its socket go; what is recorded
  // after that (a call on a socket no longer there) is not the link's.
  SHAREDWORD socketLetGo;
  SHAREDWORD socketErrorAtLetGo;

 protected:
  int32_t ReadSocket(IOBUFFER* buffer) override;
  // Binds round-robin in the local port range to the address; 1 when bound.
  int BindRoundRobin(uint32_t address);
  // Connects to the remote address; the error code.
  int Connect();
  // Stores a failed connect (refused or reset) and asks the owner to retry.
  int ConnectFailed(int32_t error);
  // Asks the owner after a failed connect; 1 when the retried connect left no error.
  int RetryThroughOwner();
  // Makes the listener's wake connection; 0 or 9999.
  int OpenWakeConnection();
  int IsAsyncSelect() const;
  // The socket-layer error to store for a failed call (would-block counts as 0).
  int32_t LastError();

 private:
  int SendPass(int force, int* emptied);
  // The queued pieces all go out, one after another on one stream: no filter
  // may drop one, and the link is no datagram link.
  int SendsWholeChain() const;
  // The send pass's rounds, under the link's lock (given up around each send call).
  void SendRounds(int force, int* emptied, COMMLINK*& held);
  // Under the link's lock: the orderly shutdown of the sending side; a
  // half-closing link whose peer has ended closes with it.
  void ShutSending();
  // Under the link's lock: both directions of a half-closing link have ended.
  void BothEnded();
  // Under the link's lock, at the peer's orderly end of a half-closing link:
  // the end goes to the reader as an empty buffer and nothing more is read; 0
  // when no buffer could be had (the link closes as a whole).
  int DeliverPeerEnd();
  // Sends the sending buffer with the buffers queued behind it in one call of at
  // most `most` bytes (0: no limit); 1 when bytes went out, 0 when the single send
  // is to go on (nothing to gather, or no gathered send), -1 when the call failed.
  int SendGathered(int* emptied, int32_t most, COMMLINK*& held);
  // Sends the sending buffer with the buffers queued behind it, each cut at
  // `most` bytes as the single send cuts it (most > 0), as one batch of sends
  // all followed by more: the pass's last send is left out to go alone. 1 when
  // bytes went out, 0 when the single send is to go on (less than two sends to
  // make, or no batch send), -1 when the call failed.
  int SendBatch(int* emptied, int32_t most, COMMLINK*& held);
  // Under the link's lock, after a gathered or batch call over `pieces` (the
  // sending buffer, then queued ones, each held by the caller) took `sent`
  // bytes: those come off the pieces, pieces sent whole off the link, a queued
  // one sent in part becomes the sending buffer; the caller's holds are let go.
  // With `tracePieces` each piece's bytes are traced as sent.
  void TakeSent(IOBUFFER* const* pieces, int count, int32_t sent, int tracePieces, int* emptied);
  // Around a send call of the sending thread: gives the link's lock up, and
  // takes it again (`held` follows).
  void LeaveLockForSend(COMMLINK*& held);
  void RetakeLockAfterSend(COMMLINK*& held);
  // Under the link's lock, as the sender leaves: clears the sending mark and
  // lets a socket go that a close left to it.
  void EndSendingMark();
  // One send with the socket switched to blocking for it (notification released).
  int32_t SendBlocking(const char* data, int32_t length);
  int ReceiveStepLocked();
  // What a failed connection's socket still holds, read and handed on.
  void ReadBeforeClose();
  // Reads the framed length word; 1 when the whole word is in and a buffer is ready.
  int ReadLengthWord();
  void CompleteReceive(IOBUFFER* buffer);
  void CloseSockets();

  // Guards the wake link while a wake sends on it (any thread) against its
  // release when the listener closes. The innermost lock of the links: no link,
  // chain or control lock is taken while it is held, and the send under it
  // never blocks.
  MSEMAPHORE m_wakeMutex{1};
  // Guards the sending mark against the socket's close (which may run without
  // the link's lock). Innermost: nothing is locked while it is held.
  MSEMAPHORE m_sendMutex{1};
  // A child's lock (see the lock order above); none for a link made without a
  // listener, which locks its Mutex.
  std::unique_ptr<MSEMAPHORE> m_childLock;
  MSEMAPHORE& LockMutex();
};

// The TCP link module: LocalInterfaces and the module counters.
class DTCPLINK_INIT {
 public:
  DTCPLINK_INIT();
  ~DTCPLINK_INIT();
};
static DTCPLINK_INIT dtcplink_init;
