// Request monitors and the data manager.
//
// A REQUESTMONITOR serves the connections of one service in one direction: the
// inbound monitor serves the connections accepted from clients, an outbound
// monitor the connections the service opens to servers. Its connection loop
// turns received buffers into messages for the service, sends queued messages,
// reports connection state changes and disposes of closed connections. The
// protocol layer derives its monitor class and fills the message operations.
//
// A monitor either shares the data manager's thread "Comm-Request-Monitor" (one
// pass of its loop each time it has work) or runs its loop on a thread of its
// own (the monitor object is that thread). Threads are always stopped by
// telling them to stop and waiting; none is ever killed, so no mutex is left
// held by a dead thread.
//
// DMCONTROL, reached through DataManager, hands out object and request ids,
// owns the system store and runs the shared loops.
#pragma once
#include <atomic>
#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "comms/commlink.h"
#include "comms/dataconn.h"
#include "comms/datareq.h"
#include "comms/linkctl.h"
#include "platform/chain.h"
#include "platform/dataobj.h"
#include "platform/idcontrol.h"
#include "platform/pgmthrea.h"
#include "platform/semaphor.h"

class DISKACCESS;
class REQUESTMONITOR;

// A service's handler of connection status events (CONNECTIONEVENT).
using CONNECTIONCALLBACK = void (*)(DATACONNECTION* connection, int event);

// The module's default handler of connection events; none at load. Services'
// callbacks end by passing each event on through CallDataConnectionHook.
extern CONNECTIONCALLBACK DataConnectionHook;
// Passes the event to DataConnectionHook; nothing while none is installed.
void CallDataConnectionHook(DATACONNECTION* connection, int event);

// What the HTTP layer binds to a monitor: its second word is the disk store
// of the service's cache.
struct MONITORDISKBINDING {
  void* first = nullptr;
  DISKACCESS* disk = nullptr;
};

class REQUESTMONITOR : public PGMTHREAD, public LINKMONITOR, public CONNECTIONMONITOR {
  WD_CLASSINFO(REQUESTMONITOR, "REQUESTMONITOR", "DRQM")
 public:
  static constexpr int32_t kInbound = 1;
  static constexpr int32_t kOutbound = 2;

  REQUESTMONITOR(LINKCONTROL* linkControl, int32_t loopDirection);
  // Stops the monitor, releases the connections of both chains.
  ~REQUESTMONITOR() override;

  // One event of a link (an accept, data, a state change or an error). The
  // caller holds the listening link's lock; every path releases it.
  void OnLinkEvent(COMMLINK* link, COMMLINK* listeningLink, int blockingAccept) override;
  DATACONNECTION* CreateConnection(DATACONNECTION* model, int rememberModel,
                                   int32_t userValue) override;
  // Bracket every hand-over of one connection's messages to the protocol
  // layer; several connections are served at once.
  virtual void Lock() {}
  virtual void Unlock() {}
  // The protocol layer's operations; nothing here.
  virtual DATAREQUEST* CreateRequest(IOBUFFER* buffer, DATACONNECTION* connection);
  virtual DATARESULT* CreateResult(IOBUFFER* buffer, DATACONNECTION* connection);
  virtual int ProcessRequest(DATAREQUEST* request);
  virtual int ProcessResult(DATARESULT* result);
  virtual int SendRequest(DATAREQUEST* request, DATACONNECTION* connection);
  virtual int SendResult(DATARESULT* result, DATACONNECTION* connection);
  // May the send step run SendResult for the dequeued result, and let it go,
  // without the monitor's Lock? The caller holds the connection's serve mutex,
  // so what belongs to the connection alone is its own meanwhile; a monitor
  // that answers 1 takes the Lock itself around whatever else its send
  // touches. finishAfter: this dequeue settles a finish its makers asked for
  // (none of them holds the result any more). No, unless a monitor says so.
  virtual int SendsUnlocked(DATARESULT* result, DATACONNECTION* connection, int finishAfter);
  // May the receive step make the message of this received buffer and hand it
  // to the protocol layer (CreateRequest and ProcessRequest, or CreateResult
  // and ProcessResult) without the monitor's Lock? The caller holds the
  // connection's serve mutex, so what belongs to the connection alone is its
  // own meanwhile; a monitor that answers 1 takes the Lock itself around
  // whatever else that message touches. Asked before the buffer is looked
  // into. No, unless a monitor says so.
  virtual int ReceivesUnlocked(IOBUFFER* buffer, DATACONNECTION* connection);
  virtual REQUESTMONITOR* CreateMonitor(int32_t loopDirection);

  // Marks work pending and wakes the loop (and the data manager when shared);
  // the next walk looks at every connection.
  void Wake() override;
  // The same for work of one connection: the next walk looks at the
  // connections marked so since the last one, unless a Wake asked for all.
  void WakeFor(DATACONNECTION* connection) override;
  // Puts the connection on the list of those with work without waking the
  // loop (a caller holding a lock the connection's release may need wakes
  // after giving it back). No connection: the next walk looks at all.
  void MarkWork(DATACONNECTION* connection);
  // Wakes the loop for work marked before (the marked event; the data
  // manager when shared).
  void PostWork();
  int SendQueuedNow(DATACONNECTION* connection) override;
  // The thread that has just received data for a standing connection of this
  // monitor runs the loop's receive and send steps for it itself, instead of
  // waking the loop: the messages go to the protocol layer and their answers
  // out without a hand-over between threads. Answers 1 when it served the
  // connection; 0 leaves it to the loop (not connected yet, closing, a close
  // asked for, accepts in progress, the monitor stopping, or the loop busy),
  // and the caller wakes the loop for it. It never waits for another thread:
  // the connection's serve mutex, and for a shared monitor the data manager's
  // pass mutex, are only taken when free, so no other thread serves the
  // connection meanwhile (nor runs another shared monitor's pass); other
  // connections are served beside it, their messages handed to the protocol
  // layer under its Lock unless it needs none for them (ReceivesUnlocked; a
  // monitor that receives in parallel does not take the pass mutex). The
  // caller holds a reference on the connection and no lock the loop takes.
  int ReceiveNow(DATACONNECTION* connection);
  CHAIN<DATACONNECTION>& Connections() override { return connections; }
  CHAIN<DATACONNECTION>& SecondConnections() override { return secondConnections; }
  void ReportStatus(DATACONNECTION* connection, int event) override;

  // Posts the stop event, tells a waiting listener to stop, wakes the loop.
  void SignalStop();
  int IsStopPosted() { return stopEvent.IsPosted(); }
  // Records the listening connection and its routine; runs the routine once
  // inline (inline listener) or starts "Comm-Link-Monitor". 1 when it runs.
  int StartListener(DATACONNECTION* listening, PGMROUTINE routine);
  // Starts the loop: on the data manager's thread when asked and that thread
  // runs, else on the monitor's own thread. 1 when started.
  int StartLoop(int shareThread);
  // Ends the listener: inline, one last call of its routine; a thread is told
  // to stop (its wait event, else a wake of its listening link) and waited for.
  void StopListener();
  // Waits for the listener thread's end and lets it go.
  void WaitListenerEnd();
  // Ends the listener and the loop and leaves the data manager's chain.
  void Stop();
  // Is the monitor's own loop thread running?
  int HasOwnThread() const { return !shared && ThreadId() != 0; }
  // Does a listener serve the monitor (inline, or a running thread)?
  int ListenerServes() const;

  // The loop routines; the argument is the monitor. Shared monitors run one
  // walk per call, the final pass once their stop event is posted.
  static void InboundConnectionLoop(void* monitor);
  static void OutboundConnectionLoop(void* monitor);

  // Sends what can be sent now of a stored object's body: 1 when that went
  // onto the link; kAwaitingPageIn when the send stopped at a paged-out part,
  // with the message queued again to go on once the part is back (or left to
  // the disk store's thread to restart); 0 when a write to the link failed or
  // the part could not be brought back (the rest of the body cannot follow).
  static constexpr int kAwaitingPageIn = 2;
  int SendObjectData(DATAOBJECT* object, DATACONNECTION* connection, DATAREQBASE* message);
  // Has the paged-out part of the object the message sends brought back: 1
  // when the disk store the monitor is bound to does it on its thread, the
  // message then being queued on the connection again once the part is back
  // (and the connection closed when it cannot come back); 0 when it was
  // brought back, or tried, at once on this thread.
  int QueueRequestForDisk(DATAOBJECT* object, DATACONNECTION* connection, DATAREQUEST* request);
  int QueueResultForDisk(DATAOBJECT* object, DATACONNECTION* connection, DATARESULT* result);
  // Binds the monitor to the disk store of the service's cache (null unbinds).
  // Once it returned, no send of the monitor uses the store it replaced, so
  // that store may close.
  void BindDisk(MONITORDISKBINDING* binding);

  CHAIN<DATACONNECTION> connections{1};
  CHAIN<DATACONNECTION> secondConnections{1};
  ESEMAPHORE wakeEvent{1};
  ESEMAPHORE stopEvent{1};
  ESEMAPHORE* listenerWaitEvent = nullptr;
  PGMROUTINE loopRoutine = nullptr;
  // Cleared by the stop of an inline listener while the loop asks whether a
  // listener serves.
  std::atomic<PGMROUTINE> listenerRoutine{nullptr};
  std::atomic<int32_t> running{0};
  // Set as the loop starts; asked by every wake, also by an event thread
  // whose accept comes first.
  SHAREDWORD shared;
  // The protocol layer's receive step is safe for several connections on
  // several threads at once (its code runs under Lock and each connection's
  // serve mutex): ReceiveNow of a shared monitor then serves beside the data
  // manager's passes instead of only between them.
  int32_t receivesInParallel = 0;
  int32_t inlineListener = 0;
  std::atomic<int32_t> listenerStopRequested{0};
  std::atomic<int32_t> workPending{0};
  int32_t direction = 0;
  PGMTHREAD* listenerThread = nullptr;
  PGMTHREAD* acceptThread = nullptr;
  DATACONNECTION* listeningConnection = nullptr;
  LINKCONTROL* control = nullptr;
  MONITORDISKBINDING* diskBinding = nullptr;  // set through BindDisk
  bSPOINTER* monitorNode = nullptr;
  CONNECTIONCALLBACK statusCallback = nullptr;

 private:
  friend class DMCONTROL;
  // The page-in for a message of either kind (see QueueRequestForDisk).
  int QueueForDisk(DATAOBJECT* object, DATACONNECTION* connection, DATAREQBASE* message);
  // Held shared while a send uses the disk binding, whole while it changes.
  std::shared_mutex m_diskBindingLock;
  // One run of the loop frame: walks until stopped (or once when shared).
  void RunLoop(int inbound);
  // One walk over the connections (all of them, or those marked with work).
  void Walk(int inbound);
  // The walk over every connection of the chain.
  void WalkAll(int inbound);
  // The walk over the connections marked with work; 0 when it must be
  // followed by a walk over all of them.
  int WalkMarked(const std::vector<DATACONNECTION*>& marked, int inbound);
  // Takes the list of connections marked with work (their marks cleared).
  void TakeMarked(std::vector<DATACONNECTION*>& marked);
  // Gives back the list's references.
  static void ReleaseMarked(std::vector<DATACONNECTION*>& marked);
  // The per-connection steps; answers 2 while accepts are in progress (the
  // walk waits for their end), else 1 when the connection left the chain.
  // The caller holds the connection's serve mutex.
  int ServeConnection(DATACONNECTION* connection, int inbound);
  // ServeConnection under the connection's serve mutex, when the connection
  // is still in the chain (0 when not); the caller holds a reference.
  int ServeHeld(DATACONNECTION* connection, int inbound);
  // Is the connection in the chain now (looked at under the chain's mutex)?
  int Attached(DATACONNECTION* connection);
  // The connections of the chain now that the loop serves, each with a
  // reference the caller gives back.
  void TakeAttached(std::vector<DATACONNECTION*>& attached);
  // The link reported its connection: events 1 (when not yet told) and 2.
  void NoteConnected(DATACONNECTION* connection, COMMLINK* link, const char* text);
  // Hands on what the link received, at most `most` buffers (-1: all): 1 when
  // it stopped at that bound with more waiting.
  int ReceiveMessages(DATACONNECTION* connection, COMMLINK* link, int inbound, int32_t most = -1);
  // Sends what is queued, at most `most` messages (-1: all); answers how many
  // went onto the link. Its end shuts a connection closing after its reply.
  int32_t SendQueued(DATACONNECTION* connection, COMMLINK* link, int inbound, int32_t most = -1);
  // Reports and disposes of a connection whose link is closing.
  void HandleDisconnect(DATACONNECTION* connection, COMMLINK* link, int inbound);
  // The final pass: shuts links down and lets every connection go.
  void FinalPass();
  // Joins and leaves the data manager's chain.
  void JoinManager();
  void LeaveManager();
  // Ends and releases a helper thread (listener or accept thread).
  void EndHelperThread(PGMTHREAD*& thread, int wakeListener);
  // The listener thread's body: the routine, then the mark that it ended.
  static void ListenerThreadBody(void* monitor);
  PGMROUTINE m_listenerThreadRoutine = nullptr;
  // The listener thread runs its routine. The loop asks this, not the thread
  // record, which a stop on another thread lets go meanwhile.
  std::atomic<int32_t> m_listenerRuns{0};

  // Connections with work since the last walk, each with a reference; and
  // whether the next walk must look at every connection (a wake that named
  // none, or a connection that could not be listed).
  std::mutex m_workGuard;
  std::vector<DATACONNECTION*> m_withWork;
  std::atomic<int32_t> m_walkAll{1};
  ESEMAPHORE m_markedEvent{1};
  // A posted wake event asks the next walk to look at every connection.
  void TakeWakeEvent();

  // The connections the final pass took out, with the chain's references. They
  // name this monitor until it stops, so that a service's stop still finds the
  // requests that hold them; then they forget it and are let go, so that one
  // kept longer by another holder (a request, a pool) reaches nothing of it.
  std::mutex m_passedGuard;
  std::vector<DATACONNECTION*> m_passedOver;
  void LetGoOfPassedOver();
};

// Holds back, until the outermost scope on this thread ends, the wakes that
// work listed for connections would post: a worker that answers many
// messages in one pass wakes each monitor once, after the pass.
class MONITORWAKES {
 public:
  MONITORWAKES();
  ~MONITORWAKES();
  MONITORWAKES(const MONITORWAKES&) = delete;
  MONITORWAKES& operator=(const MONITORWAKES&) = delete;
  // Within a scope: keeps the monitor (with a reference) to be woken at its
  // end and answers 1; 0 outside any scope.
  static int Hold(REQUESTMONITOR* monitor);
};

// The listener routine of a listening connection (on "Comm-Link-Monitor", or
// inline when the sockets report events asynchronously).
void ListenerLoop(void* monitor);

class DMCONTROL : public STORABLE {
  WD_CLASSINFO(DMCONTROL, "DMCONTROL", "DMCT")
 public:
  DMCONTROL();
  ~DMCONTROL() override;

  // The routine of "Comm-Request-Monitor": one pass of every shared monitor
  // with work each time the work event is posted; the final passes at stop.
  static void RunRequestMonitors(void* manager);
  // Starts "Comm-Request-Monitor"; 1 when it runs.
  int StartThread();
  // Sets stop, posts the work event and waits for the thread's end.
  void StopThread();
  int ThreadRuns() const { return thread && thread->ThreadId() != 0; }

  IDCONTROL* objectIds = nullptr;
  IDCONTROL* requestIds = nullptr;
  DATASTORE* systemStore = nullptr;
  CHAIN<REQUESTMONITOR> monitors{1};
  PGMTHREAD* thread = nullptr;
  ESEMAPHORE workEvent{1};
  std::atomic<int32_t> stop{0};
  // Held by this thread for each pass of a shared monitor: the shared monitors'
  // protocol code runs one pass at a time, and a thread that answers for one of
  // them elsewhere does so only while it holds this too.
  MSEMAPHORE passMutex{1};

 private:
  DATASTORE* m_replacedStore = nullptr;
  IDCONTROL* m_replacedIds = nullptr;
};

extern DMCONTROL* DataManager;

// The request module's initialisation: the first instance creates the data
// manager, the last one releases it.
class DREQCONN_INIT {
 public:
  DREQCONN_INIT();
  ~DREQCONN_INIT();
};
static DREQCONN_INIT dreqconn_init;
