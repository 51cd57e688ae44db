// Data transport and data connections. A DATATRANSPORT is a record stream whose
// records are read from and written to a link, and the link's owner. A
// DATACONNECTION is one connection of a service (its listening connection, one
// accepted from a client, or one to a server): it owns a link, two queues of
// messages waiting to be sent, a timer for connect, inactivity and linger
// time-outs, and a status record. The request monitor that serves it runs its
// state changes.
//
// Locking: the queues are guarded by the connection's own mutex, and by the
// link's mutex once the connection is attached with a link. An armed timer
// holds a reference on the connection (and the timer list one on the timer), so
// a timer that fires while the connection is being let go never touches freed
// memory; the callback gives its reference back after it ran.
#pragma once
#include <atomic>
#include <cstdint>
#include <mutex>

#include "comms/commlink.h"
#include "comms/datareq.h"
#include "comms/linkctl.h"
#include "platform/baseitem.h"
#include "platform/chain.h"
#include "platform/objstrea.h"
#include "platform/semaphor.h"
#include "platform/sharedword.h"
#include "platform/timer.h"

class DATACONNECTION;

// Connection status events told to the monitor's status callback.
enum CONNECTIONEVENT : int {
  CONN_OPENED = 1,        // active open, or a listener's open
  CONN_CONNECTED = 2,     // the link reported its connection
  CONN_FORCED = 3,        // disconnected by force
  CONN_OPEN_FAILED = 4,   // open failed, or closed before a connection was reported
  CONN_CLOSED = 5,        // closed after a connection was reported
};

// Adds one to a counter of the line (none: nothing).
void CountOnLine(LINKINTERFACE* line, LINECOUNTER counter);

// What a connection asks of the request monitor that serves it. The request
// monitor implements it.
class CONNECTIONMONITOR {
 public:
  virtual ~CONNECTIONMONITOR() = default;
  // Makes the monitor's loop look at its connections again.
  virtual void Wake() = 0;
  // Makes the loop look at this connection (work arrived for it); the loop
  // then need not look at the others.
  virtual void WakeFor(DATACONNECTION* connection) {
    (void)connection;
    Wake();
  }
  // Runs the loop's send step for this connection on the calling thread, which
  // holds none of the locks the loop takes: 1 when it ran, 0 when the
  // connection is not in a state the send step alone serves (the caller then
  // wakes the loop for it).
  virtual int SendQueuedNow(DATACONNECTION* connection) {
    (void)connection;
    return 0;
  }
  // A new connection copied from the model, with a reference taken; null when none.
  virtual DATACONNECTION* CreateConnection(DATACONNECTION* model, int rememberModel,
                                           int32_t userValue) = 0;
  // The chain the loop serves (its mutex guards membership: attach, detach,
  // forced disconnects and walks; a connection's own serving is under its
  // ServeMutex).
  virtual CHAIN<DATACONNECTION>& Connections() = 0;
  // The chain kept for the services.
  virtual CHAIN<DATACONNECTION>& SecondConnections() = 0;
  // Tells the installed status callback of an event (nothing when none is installed).
  virtual void ReportStatus(DATACONNECTION* connection, int event) = 0;
};

// Within the outermost scope on this thread, results queued on connections are
// sent by this thread when the scope ends (the loop's send step, run here),
// instead of waking their monitors' loops: a reply made whole on a worker goes
// out without a hand-over to the loop. The scope is opened only where the
// thread holds no lock the loop takes while it serves a connection.
class SENDHERE {
 public:
  SENDHERE();
  ~SENDHERE();
  SENDHERE(const SENDHERE&) = delete;
  SENDHERE& operator=(const SENDHERE&) = delete;
  // Within a scope: keeps the connection (with a reference) to be served at
  // its end and answers 1; 0 outside any scope.
  static int Defer(DATACONNECTION* connection);
};

// Within the outermost scope on this thread, work handed to Later runs on this
// thread when the scope ends instead of waking another thread for it. The
// socket event thread opens one around its receive step's hold of a
// connection: a request that step hands to its service is then served by the
// thread that read it once the connection's serve mutex is given back, and
// the answer goes out from it too (the send scope around it ends after).
class RUNHERE {
 public:
  using WORK = void (*)(void* argument);
  RUNHERE();
  ~RUNHERE();
  RUNHERE(const RUNHERE&) = delete;
  RUNHERE& operator=(const RUNHERE&) = delete;
  // Within a scope: keeps the work to run at the outermost scope's end and
  // answers 1; 0 outside any scope (or while its work runs).
  static int Later(WORK work, void* argument);
  // A scope is open on this thread and takes work (its work is not running).
  static int Open();
};

class DATATRANSPORT : public STORABLE, public STREAMDEST, public LINKOWNER {
  WD_CLASSINFO(DATATRANSPORT, "DATATRANSPORT", "TRNa")
 public:
  DATATRANSPORT();
  // Sets the stream without taking its buffer.
  DATATRANSPORT(const char* name, uint32_t bufferSize, int mode, int externalBuffer);
  // The other's name, buffer size and mode; no link.
  DATATRANSPORT(const DATATRANSPORT& other);
  // Clears the link's owner; an owned link is closed (buffers discarded) and released.
  ~DATATRANSPORT() override;

  // Takes the stream buffer and opens the link when it is not open. 0; -1 when
  // the buffer could not be had; the link's error code when it would not open.
  int Open(const char* name, uint32_t bufferSize = 0, int mode = 3) override;
  // Closes the link (buffers discarded) and frees the stream buffer.
  int Close() override;
  // Retry a failed connect? Not here.
  int RetryConnect(COMMLINK* link) override;
  // One received buffer into the stream buffer: 0, or the link's error code.
  int ReadRecord() override;
  // The stream buffer's bytes to the link: 0, or the link's error code.
  int WriteRecord() override;

  // Replaces the link (the old one is not released); the connection code uses it
  // when it creates or adopts a link. The link's owner becomes this transport.
  void SetLink(COMMLINK* newLink, int own);
  // The link with a reference taken, or null; the caller releases it.
  COMMLINK* HoldLink();

  COMMLINK* link = nullptr;
  int32_t ownLink = 0;
  int32_t allocateBuffer = 1;

 protected:
  std::mutex m_linkGuard;  // the link pointer changes and is taken under it
};

class DATACONNECTION : public DATATRANSPORT {
  WD_CLASSINFO(DATACONNECTION, "DATACONNECTION", "DCNN")
 public:
  static constexpr int kHostSize = 256;
  static constexpr int kPortSize = 64;
  static constexpr int kLinkKindSize = 64;
  // How long a refused client's connection lingers once it has been told.
  static constexpr int32_t kShortLingerSeconds = 2;

  // Transport named `name` with a 4096-byte buffer and mode 3; an absent text
  // leaves its field empty.
  DATACONNECTION(LINKCONTROL* linkControl = nullptr, const char* name = nullptr,
                 const char* hostText = nullptr, const char* portText = nullptr,
                 const char* linkKindText = nullptr);
  // A copy for an accepted connection: the model's settings, its monitor and control.
  DATACONNECTION(DATACONNECTION& model, int rememberModel, int32_t userValueArg);
  ~DATACONNECTION() override;

  // 1 when queued; 0 for a message that is done (never queued again).
  int QueueRequest(DATAREQUEST* request);
  int QueueResult(DATARESULT* result);
  // The loop's side of the queues: removes the first message (counting it
  // dequeued) and says whether the loop must finish it when done with it.
  DATAREQUEST* DequeueRequest(int* finishAfter);
  DATARESULT* DequeueResult(int* finishAfter);
  // The loop is done with a dequeued message: finishes it when asked, then gives
  // back the queue's reference.
  static void ReleaseDequeued(DATAREQBASE* message, int finishAfter);
  int32_t QueuedRequests();
  int32_t QueuedResults();
  // The mutex that guards the queues now.
  MSEMAPHORE& QueueMutex();
  MSEMAPHORE& Mutex() { return m_mutex; }

  // Joins the monitor's chain (the listener's accepted monitor when it has one).
  void Attach(DATACONNECTION* listenerConnection);
  // Leaves the timer (and with leaveMonitor the chain): 1 when this call took
  // the connection out of its chain, so that its caller, and no other thread,
  // gives back the chain's reference. Having left the chain, the connection
  // arms no timer until it is attached or opened again.
  int Detach(int leaveMonitor);
  // Arms the timer (seconds 0 cancels it). An inactivity timer never replaces a
  // queued timer that is not one. 1 when queued; never once the connection has
  // left its monitor (see EndTimers).
  int StartTimer(int32_t seconds, int inactivity);
  int IsTimerQueued() const { return timer && timer->IsQueued(); }
  // Seconds until the timer is due; -1 when it is not queued.
  int32_t SecondsUntilDue() const;

  // An open (a first one or a reconnect) arms timers again after EndTimers.
  void ResumeTimers();
  int RetryConnect(COMMLINK* retryingLink) override;
  virtual void OnTimer();
  virtual int32_t BytesRemaining() { return 0; }

  void SetIdle(int idle);
  // The client of an accepted connection has no request in hand (it has sent
  // none yet, or its last one was answered on a kept connection): its link may
  // give way to a new client while every slot of the listener is taken, and
  // with `seconds` above 0 the connection is closed unless a whole request
  // comes within them.
  void AwaitRequest(int32_t seconds);
  // A whole request came: neither applies any more.
  void RequestArrived();
  // The bound for an accepted client's first whole request: the control's
  // request time-out, at most its activity time-out; 0 when it sets none.
  static int32_t FirstRequestSeconds(const LINKCONTROL* settings);
  // The client was refused: its connection holds none of the listener's slots
  // and lingers only briefly once it has been told.
  void GiveUpSlot();
  void Disconnect(int close, int mode);
  void ResumeReceive();
  // 1 when this call took the connection out of its chain (see Detach).
  int ForceDisconnect();
  DATACONNECTION* CreateAccepted(COMMLINK* acceptedLink);
  void CloseAccepted();
  // Empties the chain of the connections this listener accepted, each told it
  // left the chain.
  void ClearAccepted();

  char host[kHostSize] = {};
  char port[kPortSize] = {};
  char linkKind[kLinkKindSize] = {};
  SHAREDWORD protocol{-1};
  SHAREDWORD protocolOption{-1};
  int32_t words[2] = {0, 0};
  SHAREDWORD activeOpen;
  SHAREDWORD inbound{1};
  SHAREDWORD userValue;
  SHAREDWORD connected;
  SHAREDWORD notLooped;
  SHAREDWORD linkOption;
  SHAREDWORD shortConnectTimeout;
  SHAREDWORD openRefused;
  // Written by a worker as it settles an answer while the thread sending the
  // answer before reads it: each read and write is whole.
  std::atomic<int32_t> closeAfterReply{0};
  SHAREDWORD reusable;
  SHAREDWORD parked;
  SHAREDWORD closeRequested;
  SHAREDWORD closeMode;
  SHAREDWORD receiveSuspended;
  SHAREDWORD sendBusy;
  SHAREDWORD openReported;
  SHAREDWORD connectTimerArmed;
  SHAREDWORD idleTimerArmed;
  SHAREDWORD recycleWord;
  SHAREDWORD rawReceive;
  SHAREDWORD openError;
  SHAREDWORD acceptsInProgress;
  SHAREDWORD rearmWhileThrottled;
  SHAREDWORD idleMark;
  SHAREDWORD inactivityTimer;
  SHAREDWORD timedOutIdle;
  SHAREDWORD idleMarkingOff;
  SHAREDWORD rearmSeconds;
  int64_t bytesAtArming = 0;
  SHAREDWORD requestTimerArmed;  // the timer waits for a whole request (AwaitRequest)
  SHAREDWORD shortLinger;        // a refused client: kShortLingerSeconds after its answer
  CONNECTIONSTATUS* statusRecord = nullptr;
  bSPOINTER* monitorNode = nullptr;
  bSPOINTER* secondNode = nullptr;
  SHAREDWORD messagesHandled;
  SHAREDWORD resultsHandled;
  SHAREDWORD connectAttempts;
  int64_t bodyBytesSent = 0;  // a body past 2 GB counts on
  SHAREDWORD headBytes;
  SHAREDWORD connectTimeout;
  SHAREDWORD copiedWord;
  TIMER* timer = nullptr;  // its callback runs OnTimer with this connection
  LINKCONTROL* control = nullptr;
  DATACONNECTION* model = nullptr;
  DATACONNECTION* listener = nullptr;
  CONNECTIONMONITOR* monitor = nullptr;
  CONNECTIONMONITOR* acceptedMonitor = nullptr;
  CHAIN<DATAREQUEST> requestQueue{0};
  CHAIN<DATARESULT> resultQueue{0};
  SHAREDWORD holdSending;
  // Set while the connection waits on its monitor's list of connections with
  // work (the list holds a reference then).
  std::atomic<int32_t> workMarked{0};

  // Is the connection in `chain` now? Asked under the chain's mutex.
  int IsIn(const CHAIN<DATACONNECTION>& chain) const {
    return m_attachedChain == &chain && monitorNode && monitorNode->IsLinked();
  }
  // Is the connection still in its monitor's chain? Asked without the
  // chain's mutex, by a thread serving it while a stop may take it out.
  int InMonitor() const {
    return std::atomic_ref<bSPOINTER* const>(monitorNode).load(std::memory_order_acquire) != nullptr;
  }
  // Names the connection's node in its monitor's chain (null: out of it),
  // under the chain's mutex.
  void SetMonitorNode(bSPOINTER* node) {
    std::atomic_ref<bSPOINTER*>(monitorNode).store(node, std::memory_order_release);
  }

  // Held by the thread that runs the monitor's steps for this connection (its
  // receive, hand-over to the service, send and close): one thread at a time
  // serves a connection, while others serve other connections beside it.
  // Taken before the chain's mutex, never while a thread holds that.
  MSEMAPHORE& ServeMutex() { return m_serve; }

  // ---- the status row: its pointer changes only under StatusRowLock (see STATUSROW)
  // Makes `row` the connection's row unless another one is: 1 when `row` is it now.
  int ClaimStatusRecord(CONNECTIONSTATUS* row);
  // Clears the pointer when it is `row`.
  void ForgetStatusRecord(CONNECTIONSTATUS* row);
  // Takes the row off the connection and closes it.
  void CloseStatusRecord();
  static std::mutex& StatusRowLock();

 private:
  static void TimerCallback(void* data);
  int Enqueue(DATAREQBASE* message, bCHAIN& queue);
  DATAREQBASE* Dequeue(bCHAIN& queue, int* finishAfter);
  // Takes the timer off the list; gives back the holds of that queueing.
  void CancelTimer();
  void CancelTimerLocked();
  // Takes the timer off, and keeps it off until the connection is attached or
  // opened again: once no monitor serves the connection nothing would take a
  // timer off that a thread still at work on it (a send finishing re-arms the
  // idle timer) queues afterwards, and its queueing would hold the connection
  // on past the stop.
  void EndTimers();
  // The monitor chain the connection was attached to, or null. Changed under
  // that chain's mutex; ForceDisconnect reads it before taking the mutex.
  CHAIN<DATACONNECTION>* m_attachedChain = nullptr;
  void SetAttachedChain(CHAIN<DATACONNECTION>* chain) {
    std::atomic_ref<CHAIN<DATACONNECTION>*>(m_attachedChain).store(chain, std::memory_order_release);
  }
  SHAREDWORD m_queuesShared;
  MSEMAPHORE m_mutex;
  MSEMAPHORE m_serve;
  std::mutex m_timerGuard;  // arming and cancelling
  int32_t m_timersEnded = 0;  // under m_timerGuard: see EndTimers
};

// A connection's status row held for a scope: null when the connection has none
// or its row is being destroyed. The pointer is read and the row held under
// StatusRowLock, which every change of the pointer takes, so another thread
// attaching, closing or freeing the row never leaves a reader half-way. The row
// is used outside that lock (its own methods take the display lock).
class STATUSROW {
 public:
  explicit STATUSROW(const DATACONNECTION* connection);
  ~STATUSROW();
  STATUSROW(const STATUSROW&) = delete;
  STATUSROW& operator=(const STATUSROW&) = delete;
  explicit operator bool() const { return m_row != nullptr; }
  CONNECTIONSTATUS* operator->() const { return m_row; }
  CONNECTIONSTATUS* get() const { return m_row; }

 private:
  CONNECTIONSTATUS* m_row = nullptr;
};
