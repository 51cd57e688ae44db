#include "comms/linkopen.h"

#include <cstdio>
#include <cstring>

#include "comms/locallink.h"
#include "platform/trace.h"

namespace {

// Connection traces: COMM category, event 3.
constexpr uint32_t kOpenTrace = 3;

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

// The socket link of a connection (none until the socket links exist here).
COMMLINK* CreateSocketLink(DATACONNECTION*, int, int32_t, DATACONNECTION*) { return nullptr; }
void PrepareSocketLink(DATACONNECTION*, COMMLINK*, const char*, LINKINTERFACE*, char*) {}
void NoteSocketPort(DATACONNECTION*, COMMLINK*, int, int) {}
int IsWouldBlock(COMMLINK*, int32_t) { return 0; }
void DrainForHook(COMMLINK*) {}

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
      if (connection->statusRecord) {
        CONNECTIONSTATUS* record = connection->statusRecord;
        connection->statusRecord = nullptr;
        record->Close();
      }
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
  if (active && connection->statusRecord) connection->statusRecord->Refresh(1);
  connection->Release();
  return 1;
}

void REQUESTMONITOR::OnLinkEvent(COMMLINK* link, COMMLINK* listeningLink, int blockingAccept) {
  LISTENERLOCK lock(listeningLink);
  if (!link) return;
  if (link->notifyPending && !blockingAccept) {
    lock.Unlock();
    if (link->wakeEvent && link->wakeEvent != &wakeEvent) link->wakeEvent->Post();
    Wake();
    return;
  }
  DATACONNECTION* owner = OwnerConnection(link);
  if (link->IsConnected(nullptr)) {
    link->HasReceivedData();
  } else if (link->lastSocketError && !link->errorCode && !link->closing &&
             !IsWouldBlock(link, link->lastSocketError)) {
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
  if (link->wakeEvent && link->wakeEvent != &wakeEvent) link->wakeEvent->Post();
  lock.Unlock();
  Wake();
}
