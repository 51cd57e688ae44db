#include "server/appinst.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

#include "comms/reqmon.h"
#include "platform/pgmthrea.h"
#include "platform/spsystem.h"
#include "platform/strutil.h"
#include "platform/trace.h"
#include "server/appcfg.h"
#include "server/appdef.h"
#include "server/appuser.h"
#include "server/svrsys.h"

namespace {

constexpr uint32_t kRequestTrace = 2;

TIMERCONTROL* Timers() { return SpBlock.control ? &SpBlock.control->timers : nullptr; }

// An entry admitted to no service at all refuses every login.
int IsBlockedEntry(const APPUSER* user) { return user && user->accessMask == 0; }

// With "User Security" off a service admits PCs it does not know: their login
// stands without a user entry.
int KnownUsersOnly() { return !ServerSystem || ServerSystem->configuration.userSecurity; }

void DropHold(APPREQUEST* request) {
  if (request->holdCount > 0) --request->holdCount;
}

// A stop's wait for the worker to give back what it processes: rounds of one
// second, bounded.
constexpr int32_t kDoneWaitMs = 1000;
constexpr int kDoneWaitRounds = 30;

int IsStopping(APPINSTANCE* instance) { return std::atomic_ref<int32_t>(instance->stop).load(); }

// The requests this thread has taken and not given back, and of which
// instance: a stop made by a worker waits only for the others'.
struct TAKENHERE {
  const APPINSTANCE* instance = nullptr;
  int32_t count = 0;
};
thread_local TAKENHERE t_takenHere;

// A worker that finds no work to take waits for a wake this long before it
// looks again by itself.
constexpr int32_t kWorkerIdleMs = 1000;

// Ends a request its service stops under: marked so that no connection event
// restarts it, taken off the queue a late event put it on, then freed with its
// connections and its client request. All of it under the service's lock, as
// the service's own handling ends requests: connection events look at a
// connection's request and its message under that lock, so they find either
// the request whole or the connection let go of it, never a message being
// freed.
void EndStopped(APPINSTANCE* instance, APPREQUEST* request) {
  APPDEFINITION* definition = instance->definition;
  if (definition) definition->lock.Enter();
  request->cancelled = 1;
  request->resultFailed = 1;
  request->abandoned = 1;
  {
    MSEMLOCK lock(instance->queue.Mutex());
    for (bSPOINTER* node = instance->queue.First(); node != EndNode() && request->queuedCount > 0;) {
      bSPOINTER* next = node->next;
      if (node->As<APPREQUEST>() == request) {
        instance->queue.Remove(node);
        --request->queuedCount;
      }
      node = next;
    }
  }
  // Its client gets no answer from it any more: the connection closes, also
  // when the request is not the one that owns it (taken behind an earlier
  // request, which may have gone meanwhile), so the client is not left
  // waiting until its monitor stops.
  APPCONNECTION* client = request->inbound;
  if (client) client->AddRef();
  request->Free(1);
  if (client) {
    if (client->IsOpen() && !client->closeRequested) client->Disconnect(1, 1);
    client->Release();
  }
  if (definition) definition->lock.Leave();
}

}  // namespace

int IsClientConnection(const DATACONNECTION* connection) {
  return connection && connection->inbound && !connection->activeOpen;
}

void MoveLinkCounts(APPCONNECTION* connection) {
  if (!connection || !connection->user) return;
  COMMLINK* link = connection->HoldLink();
  if (!link) return;
  APPUSER* user = connection->user;
  // The link's threads go on adding to the counts while they are taken.
  const int32_t received = link->unreportedReceived.Exchange(0);
  const int32_t sent = link->unreportedSent.Exchange(0);
  // Several connections of one user move their counts at once.
  if (IsClientConnection(connection)) {
    user->AddTransfer(UC_ACCEPTED, uint32_t(received));
    user->AddTransfer(UC_RETURNED, uint32_t(sent));
  } else {
    user->AddTransfer(UC_RECEIVED, uint32_t(received));
    user->AddTransfer(UC_SENT, uint32_t(sent));
  }
  link->Release();
}

// ---------------------------------------------------------------- APPINSTANCE

APPINSTANCE::APPINSTANCE(APPDEFINITION* definitionArg)
    : definition(definitionArg), shared(definitionArg ? definitionArg->sharedMonitor : 1) {
  // Room for every request a worker can hold: taking one does not allocate.
  m_busyClients.reserve(size_t(kMaxWorkers) * 2);
}

APPINSTANCE::~APPINSTANCE() {
  Stop();
  FinishQueued();
}

void APPINSTANCE::FinishQueued() {
  MSEMLOCK lock(queue.Mutex());
  while (APPREQUEST* request = queue.RemoveFirst()) {
    if (request->queuedCount > 0) --request->queuedCount;
    request->Free(1);
  }
}

void APPINSTANCE::RequestStop() {
  std::atomic_ref<int32_t>(stop).store(1);
  Wake();
}

int APPINSTANCE::Start(APPRUNNER routine) {
  runner = routine;
  // Every instance is run by "App-Request-Monitor"; none gets a thread of its own.
  if (!routine || shared) return 1;
  return 0;
}

int APPINSTANCE::Stop() {
  StopWorkers();
  // Only an instance with a thread of its own has something more to stop.
  if (!thread) return 1;
  std::atomic_ref<int32_t>(stop).store(1);
  Wake();
  return 1;
}

int APPINSTANCE::StartWorkers(int32_t count) {
  if (count > kMaxWorkers) count = kMaxWorkers;
  std::lock_guard<std::mutex> guard(m_wakeMutex);
  if (!m_workers.empty()) return 1;
  m_workersEnd.store(0);
  m_wakes.store(0);
  m_running.store(0);
  m_sleeping.store(0);
  for (int32_t n = 0; n < count; ++n) {
    // The record holds itself until its thread ends; this reference is ours.
    auto* worker = new PGMTHREAD(nullptr, nullptr, nullptr, 1);
    worker->AddRef();
    char name[PGMTHREAD::kNameLength];
    std::snprintf(name, sizeof name, "%s-Worker-%d",
                  definition && definition->name[0] ? definition->name : "App", int(n + 1));
    worker->SetName(name);
    if (!worker->Start(&APPINSTANCE::WorkerMain, this)) {
      worker->Release();
      break;
    }
    m_workers.push_back(worker);
  }
  m_workerCount.store(int32_t(m_workers.size()), std::memory_order_release);
  return m_workers.empty() ? 0 : 1;
}

void APPINSTANCE::StopWorkers() {
  std::vector<PGMTHREAD*> ending;
  {
    std::lock_guard<std::mutex> guard(m_wakeMutex);
    m_workersEnd.store(1);
    ending.swap(m_workers);
    m_workerCount.store(0, std::memory_order_release);
  }
  m_wakeCondition.notify_all();
  const uint32_t self = PGMTHREAD::CurrentId();
  for (PGMTHREAD* worker : ending) {
    // A worker stopping its own service ends when it returns to its loop.
    if (worker->ThreadId() != 0 && worker->ThreadId() != self) worker->WaitForEnd();
    worker->Release();
  }
}

void APPINSTANCE::WorkerMain(void* argument) {
  auto* instance = static_cast<APPINSTANCE*>(argument);
  instance->m_running.fetch_add(1);
  while (instance->WaitForWake()) {
    // Passes until nothing queued can be taken: a request passed over while its
    // connection was busy is taken by the worker that freed the connection.
    // A wake that came meanwhile is one more pass before the worker sleeps.
    do {
      while (instance->runner && !IsStopping(instance)) {
        instance->runner(instance);
        if (!instance->HasTakeable()) break;
        if (instance->m_workersEnd.load()) return;
      }
    } while (instance->TakeWake() && !instance->m_workersEnd.load());
  }
}

int APPINSTANCE::TakeWake() {
  int32_t wakes = m_wakes.load();
  while (wakes > 0)
    if (m_wakes.compare_exchange_weak(wakes, wakes - 1)) return 1;
  return 0;
}

int APPINSTANCE::WaitForWake() {
  std::unique_lock<std::mutex> guard(m_wakeMutex);
  m_running.fetch_sub(1);
  // Counted as asleep before the wakes are looked at: a Wake that comes after
  // the look sees the sleeper and rouses it under the mutex.
  m_sleeping.fetch_add(1);
  m_wakeCondition.wait_for(guard, std::chrono::milliseconds(kWorkerIdleMs),
                           [this] { return m_wakes.load() > 0 || m_workersEnd.load(); });
  m_sleeping.fetch_sub(1);
  m_running.fetch_add(1);
  if (m_workersEnd.load()) return 0;
  TakeWake();
  return 1;
}

APPREQUEST* APPINSTANCE::Queue(APPREQUEST* request, int lock) { return Append(request, lock, 0); }

APPREQUEST* APPINSTANCE::Append(APPREQUEST* request, int lock, int fresh) {
  if (!request) return nullptr;
  // Whether this thread may serve it is asked while its message is still the
  // submitter's alone: once queued, a worker may take it and end it.
  const int serveHere =
      fresh && runOne && mayRunHere && RUNHERE::Open() && Workers() > 0 && mayRunHere(this, request);
  // The node is made before the lock and given back after it.
  bSPOINTER* node = bSPOINTER::Create(request);
  int refused = 0;
  {
    // The count and the append change together under the queue lock, whoever
    // calls; `lock` says that the caller also gives back its hold.
    MSEMLOCK guard(queue.Mutex());
    // A request already ended is never run again: the queue holds no
    // reference, and its own one is gone. A fresh one is refused once the
    // instance stops: the stop's sweep of the queue, made under this lock,
    // has passed or is to come after its own mark, so it would never be taken.
    refused = std::atomic_ref<int32_t>(request->ownReleased).load() || (fresh && IsStopping(this));
    if (!refused) {
      request->TakeInstance(this);
      ++request->queuedCount;
      request->deferred = 0;
      if (node)
        queue.AppendNode(node);
      else
        queue.Append(request);
    }
    if (lock) DropHold(request);
  }
  if (refused) {
    if (node) node->Free();
    return nullptr;
  }
  if ((thread || shared) && !(serveHere && ServeLaterHere(request))) Wake();
  return request;
}

int APPINSTANCE::ServeLaterHere(APPREQUEST* request) {
  // The request keeps its instance: a stop meanwhile is seen by the take.
  AddRef();
  request->AddRef();
  if (RUNHERE::Later(&APPINSTANCE::ServeHere, request)) return 1;
  request->Release();
  Release();
  return 0;
}

void APPINSTANCE::ServeHere(void* argument) {
  auto* request = static_cast<APPREQUEST*>(argument);
  APPINSTANCE* instance = request->instance;
  // Taken by a worker meanwhile, or still queued behind another request of
  // its client (whose worker takes it when done): the wake is the workers'.
  if (APPREQUEST* taken = instance->TakeRequest(request))
    instance->runOne(instance, taken);
  else
    instance->Wake();
  request->Release();
  instance->Release();
}

void APPINSTANCE::Wake() {
  if (definition) {
    std::atomic_ref<int32_t> hasWork(definition->hasWork);
    if (!hasWork.load(std::memory_order_relaxed)) hasWork.store(1);
  }
  if (const int32_t workers = m_workerCount.load(std::memory_order_acquire); workers > 0) {
    // A worker at work looks at the queue again before it sleeps: a sleeping
    // one is roused only when none is at work or more wakes came than there
    // are workers at work, so a steady flow is taken by as few workers as
    // keep up with it, each roused seldom. The wakes stay at most the number
    // of workers; the count is written even when it stays, so that the
    // worker who takes one of them later sees what was queued before.
    int32_t wakes = m_wakes.load();
    for (;;) {
      const int32_t next = wakes < workers ? wakes + 1 : wakes;
      if (m_wakes.compare_exchange_weak(wakes, next)) {
        wakes = next;
        break;
      }
    }
    if (m_sleeping.load() == 0) return;
    const int32_t running = m_running.load();
    if (running > 0 && wakes <= running) return;
    {
      // Taken so that a worker between its look at the wakes and its sleep
      // is asleep when roused.
      std::lock_guard<std::mutex> guard(m_wakeMutex);
    }
    m_wakeCondition.notify_one();
    return;
  }
  {
    std::lock_guard<std::mutex> guard(m_wakeMutex);
    if (!m_workers.empty()) {
      // Workers being started: the first pass of each looks at the queue.
      if (m_wakes.load() < int32_t(m_workers.size())) m_wakes.fetch_add(1);
      m_wakeCondition.notify_one();
      return;
    }
  }
  workEvent.Post();
  if (shared && ServerSystem) ServerSystem->manager.workEvent.Post();
}

APPREQUEST* APPINSTANCE::NextRequest() {
  MSEMLOCK guard(queue.Mutex());
  while (APPREQUEST* request = queue.RemoveFirst()) {
    request->Dequeued(this);
    if (request->holdCount == 0) return request;
    // Held: left out of the queue until its holder queues it again.
    request->deferred = 1;
  }
  return nullptr;
}

const void* APPINSTANCE::ClientOf(const APPREQUEST* request) {
  if (request->inbound) return request->inbound;
  return request->message ? request->message->connection : nullptr;
}

int APPINSTANCE::Takeable(const APPREQUEST* request) const {
  if (std::atomic_ref<int32_t>(const_cast<int32_t&>(request->inProcess)).load() != 0) return 0;
  const void* client = ClientOf(request);
  return !client || std::find(m_busyClients.begin(), m_busyClients.end(), client) == m_busyClients.end();
}

int APPINSTANCE::HasTakeable() {
  MSEMLOCK guard(queue.Mutex());
  if (IsStopping(this)) return 0;
  for (bSPOINTER* node = queue.First(); node != EndNode(); node = node->next) {
    const APPREQUEST* request = node->As<APPREQUEST>();
    if (request && Takeable(request)) return 1;
  }
  return 0;
}

APPREQUEST* APPINSTANCE::TakeRequest(const APPREQUEST* only) {
  // Nodes of held requests that leave the queue, given back after the lock.
  bSPOINTER* spare[4] = {};
  int spares = 0;
  auto unlinked = [&](bSPOINTER* node, APPREQUEST* queued) {
    queue.Remove(node, 0);
    if (queued->Dequeued(this, node)) return;
    if (spares < int(std::size(spare)))
      spare[spares++] = node;
    else
      node->Free();
  };
  APPREQUEST* request = nullptr;
  {
    MSEMLOCK guard(queue.Mutex());
    if (IsStopping(this)) return nullptr;
    // The first in queue order that no other worker holds, directly or through
    // its client connection (with none in process, the first); a held one
    // leaves the queue as in NextRequest.
    for (bSPOINTER* node = queue.First(); node != EndNode() && !request;) {
      bSPOINTER* next = node->next;
      APPREQUEST* queued = node->As<APPREQUEST>();
      if (queued && queued->holdCount != 0) {
        unlinked(node, queued);
        queued->deferred = 1;
      } else if (queued && (!only || queued == only) && Takeable(queued)) {
        unlinked(node, queued);
        request = queued;
      }
      node = next;
    }
    if (request) {
      request->AddRef();
      std::atomic_ref<int32_t>(request->inProcess).store(1, std::memory_order_relaxed);
      request->takenFor = ClientOf(request);
      if (request->takenFor) m_busyClients.push_back(request->takenFor);
      ++m_inProcess;
    }
  }
  for (int n = 0; n < spares; ++n) spare[n]->Free();
  if (!request) return nullptr;
  if (t_takenHere.count == 0) t_takenHere.instance = this;
  if (t_takenHere.instance == this) ++t_takenHere.count;
  return request;
}

void APPINSTANCE::DoneWith(APPREQUEST* request) {
  if (!request) return;
  // Its client connection stays busy until the request is given back whole
  // (an ending still looks at the connection); read before the request is
  // given back, when another worker may take it again.
  const void* client = request->takenFor;
  request->takenFor = nullptr;
  // Out of process; a stop that found it in process left it to be ended now.
  std::atomic_ref<int32_t> state(request->inProcess);
  int32_t was = state.load();
  while (was != 0 && !state.compare_exchange_weak(was, 0)) {
  }
  if (was & APPREQUEST::kEndWhenDone) EndStopped(this, request);
  request->Release();
  if (t_takenHere.instance == this && t_takenHere.count > 0 && --t_takenHere.count == 0)
    t_takenHere.instance = nullptr;
  // Only now may a stop waiting for the worker go on: nothing of this request
  // is touched any more.
  MSEMLOCK guard(queue.Mutex());
  if (client) {
    auto busy = std::find(m_busyClients.begin(), m_busyClients.end(), client);
    if (busy != m_busyClients.end()) m_busyClients.erase(busy);
  }
  if (m_inProcess > 0) --m_inProcess;
  // A stop waits for all of them, or, made by a worker, for all but its own.
  if (IsStopping(this)) m_doneEvent.Post();
}

void APPINSTANCE::StopTaking() {
  {
    MSEMLOCK guard(queue.Mutex());
    std::atomic_ref<int32_t>(stop).store(1);
  }
  // A worker stopping its own service cannot wait for what it holds itself.
  const int32_t own = t_takenHere.instance == this ? t_takenHere.count : 0;
  for (int round = 0; round < kDoneWaitRounds; ++round) {
    {
      MSEMLOCK guard(queue.Mutex());
      if (m_inProcess <= own) return;
      m_doneEvent.Reset();
    }
    m_doneEvent.Wait(kDoneWaitMs);
  }
}

void APPINSTANCE::EndRequests(const CONNECTIONMONITOR* runs) {
  auto holdsConnection = [runs](const APPREQUEST* request) {
    return !runs || (request->inbound && request->inbound->monitor == runs) ||
           (request->outbound && request->outbound->monitor == runs);
  };
  // Each request found is held by a reference of ours from the moment it is
  // found: neither the queue nor the active chain counts one, and the worker
  // or the Free that gives back the last other reference takes no lock of
  // these walks. One already on its way out is left to its destructor.
  std::vector<APPREQUEST*> ending;
  auto take = [&ending](APPREQUEST* request) {
    if (std::find(ending.begin(), ending.end(), request) != ending.end()) return true;
    if (!request->AddRefIfLive()) return false;
    ending.push_back(request);
    return true;
  };
  std::vector<APPREQUEST*> leftToWorkers;
  {
    MSEMLOCK lock(queue.Mutex());
    for (bSPOINTER* node = queue.First(); node != EndNode();) {
      bSPOINTER* next = node->next;
      APPREQUEST* request = node->As<APPREQUEST>();
      // A request queued again before it was taken (a restart) is on the
      // queue more than once, and ends once.
      if (request && holdsConnection(request) && take(request)) {
        queue.Remove(node);
        if (request->queuedCount > 0) --request->queuedCount;
      }
      node = next;
    }
    // Taken before and not queued now: waiting for its server, a line or an
    // object. Left alone it would outlive the connections' monitors and the
    // service itself. (The queue lock comes before the chain's.)
    if (definition) {
      CITERATOR<APPREQUEST> walk;
      for (APPREQUEST* request = walk.First(&definition->activeRequests); request; request = walk.Next()) {
        if (request->instance != this || request->queuedCount > 0 ||
            std::atomic_ref<int32_t>(request->ownReleased).load() || !holdsConnection(request))
          continue;
        take(request);
      }
    }
    // One in process is its worker's until given back: it is marked, unless
    // its worker gives it back meanwhile, and only our reference goes.
    auto inProcess = [](APPREQUEST* request) {
      std::atomic_ref<int32_t> state(request->inProcess);
      for (int32_t was = state.load(); was != 0;)
        if (state.compare_exchange_weak(was, was | APPREQUEST::kEndWhenDone)) return true;
      return false;
    };
    auto marked = std::stable_partition(ending.begin(), ending.end(),
                                        [&](APPREQUEST* request) { return !inProcess(request); });
    leftToWorkers.assign(marked, ending.end());
    ending.erase(marked, ending.end());
  }
  // Our references go after the lock: the last one destroys the request.
  for (APPREQUEST* request : leftToWorkers) request->Release();
  for (APPREQUEST* request : ending) {
    EndStopped(this, request);
    request->Release();
  }
}

APPREQUEST* APPINSTANCE::SubmitRequest(DATAREQUEST* request) {
  if (!request) return nullptr;
  // A stopping instance takes no request any more: one queued now would never
  // be taken, nor found by the stop's end of requests, and would outlive the
  // monitor of its connection. The caller answers the refusal.
  if (IsStopping(this)) return nullptr;
  APPREQUEST* made = new APPREQUEST(this);
  made->AddRef();
  made->message = request;
  request->process = made;
  made->instance = this;
  if (APPCONNECTION* connection = dynamic_cast<APPCONNECTION*>(request->connection))
    made->SetConnection(APPREQUEST::INBOUND, connection);
  if (!Append(made, 0, 1)) {
    // The stop came meanwhile: the request is let go without ending its
    // client's message or connection, which the caller answers.
    request->process = nullptr;
    made->Free(0);
    return nullptr;
  }
  return made;
}

void APPINSTANCE::OnConnectionEvent(DATACONNECTION* connection, int event) {
  if (event == CONN_FORCED || event == CONN_CLOSED)
    MoveLinkCounts(dynamic_cast<APPCONNECTION*>(connection));
  CallDataConnectionHook(connection, event);
}

// ---------------------------------------------------------------- APPREQUEST

APPREQUEST::APPREQUEST(APPINSTANCE* instanceArg) : instance(instanceArg) {}

APPREQUEST::~APPREQUEST() {
  CancelRestartTimer();
  if (m_activeChain && activeNode && !m_activeChain->IsClearing()) {
    Settle();
    MSEMLOCK guard(m_activeChain->Mutex());
    if (activeNode->IsLinked()) m_activeChain->Remove(activeNode);
  }
  activeNode = nullptr;
  active = 0;
  SetConnection(INBOUND, nullptr);
  SetConnection(OUTBOUND, nullptr);
}

int APPREQUEST::Restart(int lock, DATAOBJECT* object) {
  WD_TRACE(TRC_APP, kRequestTrace, "cpppoo", "Restart Request", static_cast<void*>(this),
           static_cast<void*>(instance), static_cast<void*>(message), uint32_t(lock),
           uint32_t(object != nullptr));
  if (IsRestartQueued()) {
    restartFlag = 0;
    // The hold the delay took is given back; the request is queued once below.
    if (CancelRestartTimer()) DropHold(this);
  }
  if (object) restartFlag = 1;
  if (instance) {
    instance->Queue(this, lock);
    return 1;
  }
  if (lock) DropHold(this);
  Free(1);
  return 0;
}

void APPREQUEST::Free(int abort) {
  WD_TRACE(TRC_APP, kRequestTrace, "cpppppioo", "Free Request", static_cast<void*>(this),
           static_cast<void*>(inbound), static_cast<void*>(outbound), static_cast<void*>(message),
           static_cast<void*>(waitedObject), queuedCount, uint32_t(waiting), uint32_t(abort));
  if (waiting) StopWaiting(0);
  waitedObject = nullptr;
  // A request answered while it waits for a line leaves that chain now, and a line
  // that comes or goes later does not queue it again.
  if (std::atomic_ref<int32_t>(lineWaited).load(std::memory_order_acquire) && ServerSystem)
    ServerSystem->lines.ForgetRequest(this);
  else
    freed = 1;
  for (APPCONNECTION** slot : {&inbound, &outbound}) {
    APPCONNECTION* connection = *slot;
    if (!connection) continue;
    APPREQUEST* owner = this;
    if (connection->ownerRequest.compare_exchange_strong(owner, nullptr)) {
      if (abort && connection->IsOpen()) connection->Disconnect(1, 1);
    }
    *slot = nullptr;
    connection->Release();
  }
  if (DATAREQUEST* request = message) {
    if (request->process == this) {
      request->process = nullptr;
      if (abort) {
        // Still queued on a server connection, it is only finished there when
        // taken out, never sent: its client connection may be gone by then.
        request->sendEnabled = 0;
        if (request->result) request->result->Finish();
        request->Finish();
      }
    }
    message = nullptr;
  }
  // Still queued or still waiting: the queue or the object's chain finishes it.
  // The request's own reference goes once, however often it is freed.
  if (queuedCount == 0 && !waiting && !std::atomic_ref<int32_t>(ownReleased).exchange(1)) {
    Settle();
    Release();
  }
}

void APPREQUEST::Settle() {
  if (!m_countedBy || std::atomic_ref<int32_t>(settled).exchange(1)) return;
  m_countedBy->requestsSettled.fetch_add(1, std::memory_order_acq_rel);
}

uint32_t APPREQUEST::RequestId() { return message ? uint32_t(message->requestId) : 0; }

void APPREQUEST::Completed(APPDEFINITION* definition) {
  if (completed || logSuppressed) return;
  if (!definition && instance) definition = instance->definition;
  if (definition) definition->LogRequest(this);
  completed = 1;
}

void APPREQUEST::Retry(int reason) {
  WD_TRACE(TRC_APP, kRequestTrace, "cpppiooi", "Retry Request", static_cast<void*>(this),
           static_cast<void*>(instance), static_cast<void*>(message),
           message ? message->resetCount : 0, uint32_t(reason), uint32_t(connectFailed),
           resultCode);
  SetConnection(OUTBOUND, nullptr);
  resultCode = 0;
  connectFailed = 0;
  completed = 0;
  resultFailed = 0;
  serviceFlag = 0;
  // An attempt whose line was suppressed counts as logged, so the retried
  // attempt is written only through Completed.
  if (logSuppressed) logged = 1;
  logSuppressed = 0;
}

int APPREQUEST::DelayRestart(int32_t seconds, int flag) {
  WD_TRACE(TRC_APP, kRequestTrace, "cpppio", "Delay Request Restart", static_cast<void*>(this),
           static_cast<void*>(instance), static_cast<void*>(message), seconds, uint32_t(flag));
  if (flag) restartFlag = 1;
  TIMERCONTROL* timers = Timers();
  if (!timers) return 0;
  CancelRestartTimer();  // a new delay replaces the one before
  TIMER* timer = new TIMER;
  timer->callback = &APPREQUEST::RestartTimerCallback;
  timer->data = this;
  timer->interval = uint32_t(seconds > 0 ? seconds : 1);
  timer->AddRef();  // the list's, given back after the run
  timer->releaseAfterRun = 1;
  if (!timers->AddTimer(timer, 1)) {
    timer->Release();
    return 0;
  }
  timer->AddRef();  // the request's own, so that it can take the delay back
  restartTimer = timer;
  return 1;
}

int APPREQUEST::CancelRestartTimer() {
  TIMER* timer = restartTimer;
  if (!timer) return 0;
  restartTimer = nullptr;
  TIMERCONTROL* timers = Timers();
  const int removed = timers && timers->RemoveTimer(timer) ? 1 : 0;
  if (removed) timer->Release();  // it will not run: the list's reference goes too
  timer->Release();
  return removed;
}

void APPREQUEST::RestartTimerCallback(void* data) {
  APPREQUEST* request = static_cast<APPREQUEST*>(data);
  if (!request) return;
  // The list keeps the timer until the run is over; the request lets go of it
  // now, before the restart can hand the request to another thread. The restart
  // flag the delay set stays as it is.
  if (TIMER* timer = request->restartTimer) {
    request->restartTimer = nullptr;
    timer->Release();
  }
  request->Restart(1, nullptr);
}

void APPREQUEST::LogRequest(APPDEFINITION* definition) {
  if (logged || logSuppressed) return;
  if (!definition && instance) definition = instance->definition;
  if (definition) definition->LogRequest(this);
  logged = 1;
}

int APPREQUEST::Dequeued(APPINSTANCE* instanceArg, bSPOINTER* node) {
  TakeInstance(instanceArg);
  if (queuedCount > 0) --queuedCount;
  if (active || !instanceArg || !instanceArg->definition || !node) return 0;
  CHAIN<APPREQUEST>& chain = instanceArg->definition->activeRequests;
  chain.AppendNode(node);
  m_activeChain = &chain;
  activeNode = node;
  m_countedBy = instanceArg->definition;
  m_countedBy->requestsInProgress.fetch_add(1, std::memory_order_acq_rel);
  active = 1;
  return 1;
}

void APPREQUEST::TakeInstance(APPINSTANCE* instanceArg) {
  // Threads that restart or feed the request read its instance without the
  // queue lock: a request queued and taken again by the same instance (nearly
  // always) leaves the word unwritten.
  if (instance != instanceArg) instance = instanceArg;
}

void APPREQUEST::Dequeued(APPINSTANCE* instanceArg) {
  TakeInstance(instanceArg);
  if (queuedCount > 0) --queuedCount;
  if (active || !instanceArg || !instanceArg->definition) return;
  CHAIN<APPREQUEST>& chain = instanceArg->definition->activeRequests;
  bSPOINTER* node = chain.Append(this);
  if (node == EndNode()) return;
  m_activeChain = &chain;
  activeNode = node;
  m_countedBy = instanceArg->definition;
  m_countedBy->requestsInProgress.fetch_add(1, std::memory_order_acq_rel);
  active = 1;
}

void APPREQUEST::SetConnection(int slot, APPCONNECTION* connection) {
  APPCONNECTION*& held = slot == OUTBOUND ? outbound : inbound;
  if (held == connection) return;
  APPCONNECTION* old = held;
  held = connection;
  if (connection) {
    connection->AddRef();
    APPREQUEST* none = nullptr;
    connection->ownerRequest.compare_exchange_strong(none, this);
  }
  if (old) {
    APPREQUEST* owner = this;
    old->ownerRequest.compare_exchange_strong(owner, nullptr);
    old->Release();
  }
}

// ---------------------------------------------------------------- APPCONNECTION

APPCONNECTION::APPCONNECTION(LINKCONTROL* linkControl, const char* name, const char* hostText,
                             const char* portText, const char* linkKindText)
    : DATACONNECTION(linkControl, name, hostText, portText, linkKindText) {}

APPCONNECTION::APPCONNECTION(APPCONNECTION& model, int rememberModel, int32_t userValueArg)
    : DATACONNECTION(model, rememberModel, userValueArg),
      definition(model.definition),
      serviceWordD(model.serviceWordD) {
  std::memcpy(clientName, model.clientName, sizeof(clientName));
}

APPCONNECTION::~APPCONNECTION() {
  if (loginState == LOGIN_OK) Login(nullptr, nullptr, nullptr);
  if (user) {
    APPUSER* held = user;
    user = nullptr;
    held->Release();
  }
  if (APPREQUEST* owner = ownerRequest.exchange(nullptr)) {
    if (owner->inbound == this) owner->inbound = nullptr;
    if (owner->outbound == this) owner->outbound = nullptr;
  }
}

int32_t APPCONNECTION::Login(const char* userName, const char* clientNameArg,
                             const char* password) {
  (void)password;  // the services check their access bits themselves
  MSEMAPHORE* lock = definition ? definition->userTableLock : nullptr;
  if (lock) lock->Reserve(-1);
  if (userName && loginState == LOGIN_OK) {
    // One login per connection: a second one first ends the first, so that
    // it is never counted twice and logged out once.
    loginState = definition ? definition->UserLogin(this, 0) : LOGIN_NONE;
    if (user) {
      APPUSER* held = user;
      user = nullptr;
      held->Release();
    }
  }
  if (userName) {
    if (clientNameArg) CopyText(clientName, clientNameArg, sizeof(clientName));
    SVRAPPMANAGER* manager = ServerSystem ? &ServerSystem->manager : nullptr;
    const int32_t highestBefore =
        manager ? std::atomic_ref<int32_t>(manager->highestUsers).load() : 0;
    if (definition) loginState = definition->UserLogin(this, 1);
    int32_t refused = LOGIN_OK;
    if (loginState == LOGIN_OK && IsBlockedEntry(user))
      refused = LOGIN_BLOCKED;
    else if (loginState == LOGIN_OK && !user && KnownUsersOnly())
      refused = LOGIN_NO_USER;
    if (refused != LOGIN_OK) {
      // The login just counted is taken back at once (a blocked entry is never
      // kept active), so no counter and no login count drifts.
      undoLogin = 1;
      definition->UserLogin(this, 0);
      undoLogin = 0;
      if (manager) {
        std::atomic_ref<int32_t> highest(manager->highestUsers);
        const int32_t active = std::atomic_ref<int32_t>(manager->activeUsers).load();
        highest.store(highestBefore > active ? highestBefore : active);
      }
      loginState = refused;
    }
    if (loginState == LOGIN_OK && user) {
      APPUSER* account = user->linkedEntry ? user->linkedEntry : user;
      const TIMEVALUE now(CurrentTime());
      account->SetLastAccess(&now);
    }
  } else if (loginState == LOGIN_OK) {
    loginState = definition ? definition->UserLogin(this, 0) : LOGIN_NONE;
  }
  // A refused or ended login leaves no user bound.
  if (loginState != LOGIN_OK && user) {
    APPUSER* held = user;
    user = nullptr;
    held->Release();
  }
  if (lock) lock->Release();
  return loginState;
}

const char* APPCONNECTION::ApplicationName() const {
  return definition ? definition->name : nullptr;
}
