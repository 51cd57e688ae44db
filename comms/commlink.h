// The link layer's base: COMMLINK is one endpoint of a byte stream (a socket, or
// an in-process pipe to another link) with a chain of received buffers and a
// chain of buffers waiting to be sent. The link kinds derive from it and reuse
// its behaviour; what follows is what every kind shares.
#pragma once
#include <atomic>
#include <cstdint>

#include "comms/linkctl.h"
#include "platform/baseitem.h"
#include "platform/bufferpo.h"
#include "platform/chain.h"
#include "platform/iobuffer.h"
#include "platform/semaphor.h"
#include "platform/sharedword.h"
#include "platform/spsystem.h"
#include "platform/textspan.h"

// Result codes of the link layer (0 = success).
inline constexpr int kLinkNotOpen = 9987;         // not open, or an event that does not fit the state
inline constexpr int kLinkConnectTimeout = 9988;
inline constexpr int kLinkLineDown = 9989;        // closed because its line went down
inline constexpr int kLinkAsyncRefused = 9993;    // asynchronous notification refused for a failed link
inline constexpr int kLinkOrderlyClose = 9997;    // close code: the peer closed in an orderly way
inline constexpr int kLinkIoError = 9998;
inline constexpr int kLinkAlreadyOpen = 9999;     // also: no partner to pair with

// Link kinds given to the constructor.
enum LINKKIND : int32_t {
  LINK_BOTH = 0,
  LINK_INBOUND = 1,   // listening or accepted
  LINK_OUTBOUND = 2,
  LINK_NEITHER = 3,   // a listener's wake link
};

class COMMLINK : public STORABLE {
  WD_CLASSINFO(COMMLINK, "COMMLINK", "CLNK")
 public:
  // A null control is DefaultLinkControl; the framed flag comes from the control.
  explicit COMMLINK(int32_t kind, LINKCONTROL* linkControl = nullptr);
  ~COMMLINK() override;

  // The name is the partner's for local links and the host for socket links. A
  // null pool is the system buffer group. 0, or 9999 when already open.
  virtual int Open(const char* partner, BUFFERGROUP* bufferPool, int32_t sendQueueLimit);
  // With discard every buffer goes back to its pool. Always clears the idle mark.
  virtual int Close(int discard);
  // The link whose mutex guards this link's state; none in the base (the
  // link's own mutex guards it then). Its receive state (the receive and
  // carry-over buffers, the pause) is changed only under that lock: see
  // RECEIVELOCK.
  virtual COMMLINK* Lock();
  virtual void Unlock(COMMLINK* locked);
  virtual int GetLocalHostName(char* buffer, int32_t length, int asMailAddress);
  virtual int CanRecycle();
  virtual void Wake();
  // Open, connected, without error and not closing.
  virtual int IsConnected(STORABLE* request = nullptr);
  virtual int HasReceivedData();
  // Connected (or pending, without a request) and something to send.
  virtual int HasSendWork(STORABLE* request = nullptr);
  virtual int SendPending(int force);
  // Copies the next received buffer into target (what does not fit stays at the
  // head of the receive chain); result gets the start and the bytes copied.
  virtual int Read(TEXTSPAN target, TEXTSPAN* result);
  virtual int Recycle();
  // Cuts the data into buffers and queues them; 1 when all was queued. A framed
  // message longer than one buffer is refused whole.
  virtual int Write(TEXTSPAN data, int force = 0);
  virtual void SetMode(int32_t blockingMode, int32_t option);
  virtual void SetIdle(int idleMark);
  virtual void SetConnected(int32_t connectionValue, int quiet);
  virtual void SetClosed(int32_t state, int32_t mode, int32_t code, int noWake);
  virtual void SetNotify(int32_t pendingValue, int quiet);
  virtual void SetActive(int32_t activeValue);
  virtual int Shutdown(int32_t reason);
  virtual void ResumeReceive(int wake);
  virtual void PauseReceive();
  // Resumes receiving (ResumeReceive(1)) under the lock the link receives
  // under (Lock), so that a receive under way on another thread is not
  // overtaken. `when` runs first under that lock; when it answers false the
  // link is left as it is. 1 when resumed.
  template <class WHEN>
  int ResumeReceiveLocked(WHEN&& when) {
    COMMLINK* locked = Lock();
    const bool resume = when();
    if (resume) ResumeReceive(1);
    Unlock(locked);
    return resume ? 1 : 0;
  }
  int ResumeReceiveLocked() {
    return ResumeReceiveLocked([] { return true; });
  }
  // The next received buffer, waiting on the wake event while there is none and
  // the link can still deliver; null once it cannot.
  virtual IOBUFFER* WaitForData();
  virtual int Flush();
  // Did the link end badly? An error it reported, a reset, a drop (close
  // mode 1), or, for a socket link, a socket call that failed while the link
  // still held its socket. A code recorded after the link let its socket go
  // is not the link's, and a call that would have waited is no failure.
  virtual int EndedBadly();

  IOBUFFER* NextReceived();
  IOBUFFER* NextReceivedRaw();
  // The reader of socket events stops reading ahead of the link's consumer
  // while this many received buffers wait; 1 when it is to stop now. Taking
  // buffers down to half of them wakes the link to read on.
  int HoldReadAhead(int32_t most);
  IOBUFFER* GetCarryOverBuffer(int32_t size, int extendCurrent);
  // Takes the buffer's reference on every path: queued on the send chain, or
  // written at once and released, or refused (0) and released.
  int QueueSend(IOBUFFER* buffer, int force);
  // Between these two, buffers queued on the send chain wait for each other (up to
  // a batch) so that they go out together; the end sends what waits.
  void HoldSends() { ++sendsHeld; }
  void ReleaseSends();
  int PostReceiveBuffer();

  // The owning connection's mutex guards the link from now on (null: the link's own).
  void UseMutex(MSEMAPHORE* connectionMutex);
  MSEMAPHORE& Mutex() { return *mutex; }
  // The lock both buffer chains are changed under.
  MSEMAPHORE& ChainMutex() { return *chainMutex; }
  void SetWakeEvent(ESEMAPHORE* event) { wakeEvent = event; }
  void SetOwner(LINKOWNER* linkOwner) { owner = linkOwner; }
  // Puts the link on a line (or none); the line's link count follows.
  void SetLine(LINKINTERFACE* newLine);
  int32_t ReceivedCount();
  int32_t SendCount();

  // A receive hook marks a buffer it has not accepted as a whole message.
  static void MarkHeld(IOBUFFER* buffer, int held);
  static int IsHeld(const IOBUFFER* buffer);

  SHAREDWORD inboundCapable;
  SHAREDWORD outboundCapable;
  SHAREDWORD open;
  SHAREDWORD discarded;
  SHAREDWORD connection;
  SHAREDWORD notifyPending;
  SHAREDWORD lookupPending;
  SHAREDWORD pending;
  SHAREDWORD closing;
  SHAREDWORD peerClosed;
  SHAREDWORD closeMode;
  SHAREDWORD reset;
  SHAREDWORD refused;
  SHAREDWORD shutdownSent;
  SHAREDWORD connectionValue;
  SHAREDWORD blocking;
  SHAREDWORD sendProgress;
  SHAREDWORD closeDone;
  SHAREDWORD closedState;
  SHAREDWORD lookupCompleted;
  SHAREDWORD receivePosted;
  SHAREDWORD recyclable;
  SHAREDWORD queued;
  SHAREDWORD receivePaused;
  SHAREDWORD throttled;
  SHAREDWORD moreToSend;
  SHAREDWORD idle;
  SHAREDWORD postReceiveBuffers;
  SHAREDWORD framed;
  SHAREDWORD active;
  SHAREDWORD acceptLimit;
  SHAREDWORD errorCode;
  SHAREDWORD lastSocketError;
  SHAREDWORD modeOption;
  SHAREDWORD receiveRateLimit;
  int64_t rateWindowStart = 0;   // seconds since 1970, 0 when none
  SHAREDWORD rateWindowBytes;
  SHAREDWORD pauseSeconds;
  SHAREDWORD dataReady;
  SHAREDWORD readAheadMost;  // held back while that many received buffers wait; 0 = not held
  // An accepted link whose client has no request in hand (none sent yet, or the
  // last one answered on a kept connection): when every slot of its listener is
  // taken, the oldest such link gives way to a new client. Set and cleared by
  // its connection.
  std::atomic<int32_t> waitsForRequest{0};
  // An accepted link that holds none of its listener's slots (its client was
  // refused: it is only told so and closed).
  std::atomic<int32_t> holdsNoSlot{0};
  LINKCONTROL* control = nullptr;
  LINKINTERFACE* line = nullptr;
  ESEMAPHORE* wakeEvent = nullptr;
  LINKOWNER* owner = nullptr;
  MSEMAPHORE* mutex = nullptr;
  SHAREDWORD sendQueueLimit;
  SHAREDWORD bufferSize;
  SHAREDWORD nextBufferSize;
  // Set by the receive hook: the buffer it completed is to be handed on before
  // the link reads again (a socket event's reading ends there, the rest is read
  // on the next turn).
  SHAREDWORD handOnNow;
  SHAREDWORD smallBuffersLeft;
  SHAREDWORD queuedSends;
  std::atomic<int32_t> sendsHeld{0};
  SHAREDWORD buffersReceived;
  SHAREDWORD buffersSent;
  int64_t bytes = 0;
  // Bytes the services counted on this link that no user's totals took yet.
  SHAREDWORD unreportedReceived;
  SHAREDWORD unreportedSent;
  BUFFERGROUP* pool = nullptr;
  CHAIN<IOBUFFER> receiveChain{0};
  CHAIN<IOBUFFER> sendChain{0};
  IOBUFFER* receiveBuffer = nullptr;
  IOBUFFER* carryOverBuffer = nullptr;
  IOBUFFER* sendBuffer = nullptr;

  // Half-close (relays): with halfClose set, the peer's orderly end arrives as
  // an empty received buffer and the link goes on sending; EndSending ends the
  // link's own sending once every queued byte has gone; the link closes once
  // both directions have ended.
  virtual void EndSending();
  SHAREDWORD halfClose;
  SHAREDWORD peerEnded;   // the peer's orderly end has been read (half-close)
  SHAREDWORD endWanted;   // the sending ends once the send queue has run empty

 protected:
  // Reads what the kind's socket holds into the buffer; the bytes read. The
  // base has no socket and reads nothing.
  virtual int32_t ReadSocket(IOBUFFER* buffer);
  // Puts the buffer at the end of the receive chain (counted as received).
  void AppendReceived(IOBUFFER* buffer);
  // Bytes the socket took or gave: the link's total, its line's traffic and
  // the counts a user's totals take next.
  void CountMoved(int32_t received, int32_t sent);
  // Releases every buffer of the chain.
  void ReleaseChain(CHAIN<IOBUFFER>& chain);
  // A buffer from the link's pool of the given size (0: the default), ready to fill.
  IOBUFFER* NewBuffer(int32_t size);

  MSEMAPHORE* chainMutex = nullptr;

 private:
  int ReadAheadResumes();

  MSEMAPHORE m_ownMutex;
};

// Holds the lock a link's receive state is changed under: the one the link's
// Lock() answers (a socket link's, an accepted one's too, is its own mutex),
// else the link's own mutex. The receive step holds it; so does every pause,
// resume and take of the carry-over buffer from another thread. Under it the
// link's own mutex and chain mutex may be taken, never the other way round.
class RECEIVELOCK {
 public:
  explicit RECEIVELOCK(COMMLINK* link);
  ~RECEIVELOCK();
  RECEIVELOCK(const RECEIVELOCK&) = delete;
  RECEIVELOCK& operator=(const RECEIVELOCK&) = delete;

 private:
  COMMLINK* m_link;
  COMMLINK* m_locked;
};

// The control given to links created without one.
extern LINKCONTROL* DefaultLinkControl;

// The link module's initialisation: the first instance creates DefaultLinkControl
// and LinkInterfaces, the last one releases them.
class DCOMLINK_INIT {
 public:
  DCOMLINK_INIT();
  ~DCOMLINK_INIT();
};
static DCOMLINK_INIT dcomlink_init;
