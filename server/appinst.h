// A service's worker instance with its request queue, one client request as the
// service processes it, and a service's client or server connection.
//
// "App-Request-Monitor" calls the queue runner of every instance that has work,
// unless the instance runs workers of its own (StartWorkers): then those take
// its queue, several at once, never two requests of one client connection at
// the same time. Lock order: the local-request lock, then the pending chain,
// then an instance's queue.
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

#include "comms/dataconn.h"
#include "comms/datareq.h"
#include "platform/chain.h"
#include "platform/semaphor.h"
#include "platform/sharedword.h"
#include "platform/timer.h"

class APPDEFINITION;
class APPINSTANCE;
class APPUSER;
class APPREQUEST;
class APPCONNECTION;
class PGMTHREAD;

using APPRUNNER = void (*)(APPINSTANCE* instance);
// Serves one request a worker took (TakeRequest) and gives it back (DoneWith).
using APPRUNONE = void (*)(APPINSTANCE* instance, APPREQUEST* request);
// May the thread that submits the request to the instance serve it itself?
using APPRUNHEREFILTER = int (*)(APPINSTANCE* instance, const APPREQUEST* request);
using APPSERVICEROUTINE = int (*)(void* request);

class APPINSTANCE : public STORABLE {
  WD_CLASSINFO(APPINSTANCE, "APPINSTANCE", "APPI")
 public:
  explicit APPINSTANCE(APPDEFINITION* definition = nullptr);
  ~APPINSTANCE() override;

  // Slot order: RequestStop, Start, Stop; the TCP layer adds its own after them.
  virtual void RequestStop();
  virtual int Start(APPRUNNER routine);
  virtual int Stop();

  APPREQUEST* Queue(APPREQUEST* request, int lock);
  // Tells the runner that work is queued: the instance's own workers when it
  // has them, else "App-Request-Monitor".
  void Wake();
  // Starts the instance's own workers (count of them, at most kMaxWorkers), each
  // running the runner whenever work is queued; the monitor no longer runs it.
  // 1 when at least one started (or some run already).
  int StartWorkers(int32_t count);
  // Ends the own workers and waits for them (not for the caller, when it is one).
  void StopWorkers();
  int32_t Workers() const { return m_workerCount.load(std::memory_order_acquire); }
  static constexpr int32_t kMaxWorkers = 8;
  APPREQUEST* NextRequest();
  // A worker takes the next request to process: held by a reference of the
  // worker's and marked in process until DoneWith. Passed over (left queued in
  // their order): a request another worker processes still, and one whose client
  // connection another request taken is in process for. Null when nothing can
  // be taken or the instance stops taking requests. With `only`, that request
  // alone is taken, when it can be.
  APPREQUEST* TakeRequest(const APPREQUEST* only = nullptr);
  // Something queued could be taken now.
  int HasTakeable();
  // The worker is done with a request it took: one a stop found in process is
  // ended now, then the worker's reference goes.
  void DoneWith(APPREQUEST* request);
  // No request is taken from now on; waits until the workers have given back
  // the requests they process (not those of the caller, when it is a worker,
  // and not beyond a bounded time: such a request is ended when it is given back).
  void StopTaking();
  // Ends, once each, the requests of this instance that hold a connection run
  // by the monitor (any request when null): queued ones and those taken
  // earlier that still wait (for a server, a line, an object). One in process
  // is left to its worker, who ends it when done.
  void EndRequests(const CONNECTIONMONITOR* runs);
  APPREQUEST* SubmitRequest(DATAREQUEST* request);
  // Hook for instance monitors: byte counts into the user's counters on 3 and 5.
  static void OnConnectionEvent(DATACONNECTION* connection, int event);

  CHAIN<APPREQUEST> queue;  // FIFO; its recursive mutex is the queue lock
  APPDEFINITION* definition = nullptr;
  ESEMAPHORE workEvent;     // manual reset
  int32_t stop = 0;
  APPRUNNER runner = nullptr;
  // With both set and workers running, a fresh request submitted on a thread
  // within a RUNHERE scope that the filter lets through is served by that
  // thread at the scope's end instead of by a worker woken for it (when it
  // cannot be taken then, the workers are woken for it).
  APPRUNONE runOne = nullptr;
  APPRUNHEREFILTER mayRunHere = nullptr;
  PGMTHREAD* thread = nullptr;  // always null: every instance is shared
  int32_t shared = 1;
  // Finishes the requests still queued (each taken counts as dequeued).
  void FinishQueued();

 private:
  // Queues the request; a fresh one (1) is refused, null, once the instance
  // stops, as is any request already ended.
  APPREQUEST* Append(APPREQUEST* request, int lock, int fresh);
  // Leaves the queued fresh request (one runOne may serve: mayRunHere asked
  // before it was queued) to this thread's RUNHERE scope: 1 when the scope
  // took it.
  int ServeLaterHere(APPREQUEST* request);
  static void ServeHere(void* request);
  // A request may be taken now (under the queue lock).
  int Takeable(const APPREQUEST* request) const;
  // The client connection a request is processed for: its inbound one, else its message's.
  static const void* ClientOf(const APPREQUEST* request);
  static void WorkerMain(void* instance);
  // A worker takes a wake that came while it was at work: 1 when there was one.
  int TakeWake();
  // A worker with nothing to take waits for a wake (at most the idle time);
  // 0 when the workers end.
  int WaitForWake();

  // Posted, while the instance stops, when a request in process is given back.
  ESEMAPHORE m_doneEvent;
  int32_t m_inProcess = 0;         // requests taken and not given back (under the queue lock)
  // The client connections of the requests in process (compared, never used;
  // under the queue lock).
  std::vector<const void*> m_busyClients;
  // The own workers (under the wake mutex, which a worker takes only to sleep
  // and a wake only to rouse a sleeping one); the wakes not yet taken (bounded
  // by the number of workers), the workers at work and those asleep, and the
  // workers' end mark.
  std::vector<PGMTHREAD*> m_workers;
  std::mutex m_wakeMutex;
  std::condition_variable m_wakeCondition;
  std::atomic<int32_t> m_wakes{0};
  std::atomic<int32_t> m_running{0};
  std::atomic<int32_t> m_sleeping{0};
  std::atomic<int32_t> m_workersEnd{0};
  std::atomic<int32_t> m_workerCount{0};
};

class APPREQUEST : public REQUESTPROCESS {
  WD_CLASSINFO(APPREQUEST, "APPREQUEST", "APRQ")
 public:
  enum SLOT : int { INBOUND = 0, OUTBOUND = 1 };

  explicit APPREQUEST(APPINSTANCE* instance = nullptr);
  ~APPREQUEST() override;

  // REQUESTPROCESS's first own operation: 1 queued again, 0 freed.
  int Restart(int lock, DATAOBJECT* object) override;
  // Added operations in slot order: Free, RequestId, Completed, Retry.
  virtual void Free(int abort);
  virtual uint32_t RequestId();
  virtual void Completed(APPDEFINITION* definition);
  virtual void Retry(int reason);

  // The caller holds the request once; the restart consumes that hold.
  int DelayRestart(int32_t seconds, int flag);
  static void RestartTimerCallback(void* request);
  void LogRequest(APPDEFINITION* definition);
  void Dequeued(APPINSTANCE* instance);
  // Queued or taken by that instance (under the queue lock).
  void TakeInstance(APPINSTANCE* instance);
  // The same for a request taken off the queue with its node (unlinked), which
  // becomes its node on the active-request chain: 1 when so, else the caller
  // frees the node (never under the queue lock).
  int Dequeued(APPINSTANCE* instance, bSPOINTER* node);
  void SetConnection(int slot, APPCONNECTION* connection);

  APPINSTANCE* instance = nullptr;
  int32_t holdCount = 0;        // while not 0 the queue skips the request
  int32_t queuedCount = 0;      // times queued minus times taken
  int32_t resultCode = 0;
  int32_t active = 0;           // in the definition's active-request chain
  // Skipped by the queue while held (set under the queue lock, asked by its holder).
  SHAREDWORD deferred;
  int32_t restartFlag = 0;
  int32_t connectFailed = 0;
  uint32_t serviceWord = 0;
  // Set by the socket event thread when the browser goes, read by the worker.
  SHAREDWORD cancelled;
  int32_t logged = 0;
  int32_t completed = 0;
  int32_t resultFailed = 0;
  int32_t serviceFlag = 0;
  int32_t local = 0;
  int32_t saveOutput = 0;
  int32_t logSuppressed = 0;
  int32_t abandoned = 0;
  int32_t serviceFlag2 = 0;
  int32_t serviceFlag3 = 0;
  // Taken by a worker that is not done with it yet (set under the queue lock,
  // given back without it), with kEndWhenDone when a stop found it in process:
  // its worker ends it when done. One word, changed atomically.
  int32_t inProcess = 0;
  static constexpr int32_t kEndWhenDone = 0x40000000;
  // A stop found it in process: its worker ends it when done.
  int EndsWhenDone() const {
    return (std::atomic_ref<int32_t>(const_cast<int32_t&>(inProcess)).load() & kEndWhenDone) ? 1 : 0;
  }
  // The client connection it was taken for (compared only; set under the queue
  // lock, read by the worker that took it).
  const void* takenFor = nullptr;
  // Free gave back the request's own reference: never twice, and the request
  // is not queued again.
  int32_t ownReleased = 0;
  int32_t lineWaited = 0;  // has waited for a line: Free takes it off that chain
  int32_t freed = 0;       // Free ran; set under the line-waiting chain's mutex once lineWaited
  int32_t settled = 0;     // counted as settled by its definition (once)
  APPCONNECTION* inbound = nullptr;   // counted reference
  APPCONNECTION* outbound = nullptr;  // counted reference
  APPSERVICEROUTINE serviceRoutine = nullptr;
  bSPOINTER* activeNode = nullptr;    // node in the definition's active-request chain
  // The delayed restart's timer, or null. A timer of its own on the timer list
  // (never a member), since the restart it runs may let another thread free the
  // request while the list still looks at the timer.
  TIMER* restartTimer = nullptr;
  int IsRestartQueued() const { return restartTimer && restartTimer->IsQueued(); }

 private:
  // Counts the request as settled with the definition that counted it in progress.
  void Settle();
  APPDEFINITION* m_countedBy = nullptr;  // the definition that counted it in progress
  // Takes the delay off the timer list; 1 when it was still queued.
  int CancelRestartTimer();

  CHAIN<APPREQUEST>* m_activeChain = nullptr;  // the chain activeNode is linked in
};

// Login states of APPCONNECTION (a service's UserLogin may answer further codes).
enum APPLOGINSTATE : int32_t {
  LOGIN_NONE = 0,
  LOGIN_OK = 1,
  LOGIN_NO_USER = 2,
  LOGIN_BLOCKED = 3,
  LOGIN_SERVER_DOWN = 5,
};

class APPCONNECTION : public DATACONNECTION {
  WD_CLASSINFO(APPCONNECTION, "APPCONNECTION", "APCN")
 public:
  static constexpr int kClientNameSize = 64;

  APPCONNECTION(LINKCONTROL* linkControl = nullptr, const char* name = nullptr,
                const char* hostText = nullptr, const char* portText = nullptr,
                const char* linkKindText = nullptr);
  // For accepted links: client name, definition and word D of the model.
  APPCONNECTION(APPCONNECTION& model, int rememberModel, int32_t userValueArg);
  // A logged-in connection is logged out; an owner request's slot is cleared.
  ~APPCONNECTION() override;

  // Counters shown by the status records, in slot order.
  virtual uint32_t ReceivedBytes() { return 0; }
  virtual uint32_t EstimatedSize() { return TotalSize(); }
  virtual uint32_t TotalSize() { return 0; }
  virtual uint32_t SentBytes() { return 0; }
  virtual uint32_t SendTotal() { return 0; }

  // No user name logs the connection out. Takes the definition's user-table lock.
  int32_t Login(const char* userName, const char* clientName, const char* password);
  const char* ApplicationName() const;

  APPDEFINITION* definition = nullptr;
  // Not counted. Set and cleared by the event thread that submits a request
  // and by the worker that serves one, so changed atomically.
  std::atomic<APPREQUEST*> ownerRequest{nullptr};
  APPUSER* user = nullptr;             // counted
  uint32_t serviceWordA = 0;
  int32_t loginState = LOGIN_NONE;
  uint32_t serviceWordB = 5;
  uint32_t serviceWordC = 0;
  uint32_t serviceWordD = 0;  // 0 on a client connection shows "Inbound"
  uint32_t lineValue = 0;
  char clientName[kClientNameSize] = {};
  // Set while a refused login (blocked, or without a user) is taken back: that
  // logout is never deferred.
  int32_t undoLogin = 0;
};

// A connection accepted from a client (not one the service opened itself).
int IsClientConnection(const DATACONNECTION* connection);
// Moves the link's unreported byte counts into the logged-in user's counters
// (a client connection: accepted and returned; a server connection: received
// and sent outbound) and clears them on the link.
void MoveLinkCounts(APPCONNECTION* connection);
