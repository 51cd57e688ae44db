/*
 * Implements the FTP control and data connections and the pool that parks control connections
 * between requests. A control connection is paired with its data connection and answers progress
 * questions by asking that partner, held by a reference for the length of the call. The pool owns
 * one reference to each connection it holds, and poolNode is set exactly while it does; both
 * change under the chain's mutex. Park adds at the front and drops from the back, while FindPooled
 * hands the pool's reference to the caller.
 */
#include "gateways/ftpconn.h"

#include <cstring>

#include "comms/commlink.h"
#include "gateways/ftpmsg.h"
#include "platform/trace.h"
#include "server/appuser.h"

namespace {

constexpr uint32_t kFtpConnectionTrace = 3;

void SetKind(FTPCONNECTION* c, int data) {
  // Every FTP connection frames its own lines; a data connection passes its
  // bytes and its end on unchanged.
  c->keepLineMode = 1;
  c->rawData = data ? 1 : 0;
  c->passDisconnect = data ? 1 : 0;
}

// Clamps to the range 0 to INT32_MAX: -5 gives 0, and 3000000000 gives 2147483647.
int32_t NotBelowZero(int64_t v) { return v < 0 ? 0 : int32_t(v > INT32_MAX ? INT32_MAX : v); }

}  // namespace

FTPCONNECTION::FTPCONNECTION(LINKCONTROL* linkControl, const char* nameArg, const char* hostText,
                             const char* portText, int data)
    : TELCONNECTION(linkControl, nameArg, hostText, portText) {
  SetKind(this, data);
  replyCodes = 1;
}

FTPCONNECTION::FTPCONNECTION(APPCONNECTION& modelArg, int32_t first, int32_t deliver, int data)
    : TELCONNECTION(modelArg, first, deliver) {
  SetKind(this, data);
  if (auto* from = dynamic_cast<FTPCONNECTION*>(&modelArg)) replyCodes = from->replyCodes;
}

FTPCONNECTION::~FTPCONNECTION() {
  UnpairData();
  if (portRequest) {
    portRequest->Release();
    portRequest = nullptr;
  }
  if (transferRequest) {
    transferRequest->Finish();
    transferRequest = nullptr;
  }
}

// Old pairings of both sides are undone first, so each connection has at most one partner. A null
// data connection just unpairs the control side. Each pointer is set under its own connection's
// guard.
void FTPCONNECTION::PairData(FTPCONNECTION* control, FTPCONNECTION* data) {
  if (!control) return;
  control->UnpairData();
  if (!data) return;
  data->UnpairData();
  SetPaired(control->m_pairGuard, control->m_paired, data);
  SetPaired(data->m_pairGuard, data->m_paired, control);
}

void FTPCONNECTION::UnpairData() { UnpairBoth(this, &FTPCONNECTION::m_pairGuard, &FTPCONNECTION::m_paired); }

// The partner comes back with a reference that the caller must release, or null when there is
// none.
FTPCONNECTION* FTPCONNECTION::HoldPaired() { return ::HoldPaired(m_pairGuard, m_paired); }

uint32_t FTPCONNECTION::ReceivedBytes() {
  if (poolNode) return 0;
  // A restarted transfer counts from the file's beginning: start position 1000 plus 500 bytes
  // received gives 1500.
  if (IsData()) return uint32_t(NotBelowZero(int64_t(dataBytes) + startPosition));
  if (!transferActive) return 0;
  FTPCONNECTION* data = HoldPaired();
  const uint32_t n = data ? data->ReceivedBytes() : 0;
  if (data) data->Release();
  return n;
}

uint32_t FTPCONNECTION::EstimatedSize() {
  if (poolNode) return 0;
  // A size set on this connection wins over one worked out from the expected bytes or asked of the
  // partner.
  if (estimatedSize > 0) return uint32_t(estimatedSize);
  if (IsData()) return expectedSize > 0 ? uint32_t(NotBelowZero(int64_t(expectedSize) + startPosition)) : 0;
  FTPCONNECTION* data = HoldPaired();
  const uint32_t n = data ? data->EstimatedSize() : 0;
  if (data) data->Release();
  return n;
}

uint32_t FTPCONNECTION::TotalSize() {
  if (poolNode) return 0;
  if (totalSize > 0) return uint32_t(totalSize);
  return uint32_t(NotBelowZero(int64_t(expectedSize) + startPosition));
}

int32_t FTPCONNECTION::BytesRemaining() {
  if (poolNode) return 0;
  // The start position stays out, since both figures count this transfer alone: 800 expected and
  // 300 received leave 500.
  if (IsData()) return NotBelowZero(int64_t(expectedSize) - dataBytes);
  FTPCONNECTION* data = HoldPaired();
  const int32_t n = data ? data->BytesRemaining() : 0;
  if (data) data->Release();
  return n;
}

void FTPCONNECTION::OnTimer() {
  // One timer serves two purposes; endTimerArmed tells the end-of-data wait from the base class's
  // timeout.
  if (!endTimerArmed) {
    DATACONNECTION::OnTimer();
    return;
  }
  WD_TRACE(TRC_COMM, kFtpConnectionTrace, "cp", "FTP End-Of-Data Timeout", static_cast<void*>(this));
  CloseInOrder();
}

void FTPCONNECTION::CloseInOrder() {
  COMMLINK* held = HoldLink();
  if (!held) return;
  {
    MSEMLOCK lock(held->Mutex());
    // Tested under the link's mutex, so a link already closing is not closed a second time with
    // another result.
    if (!held->closing) held->SetClosed(1, 1, kLinkOrderlyClose, 0);
  }
  held->Release();
}

void FTPCONNECTION::RememberLogin(const char* user, const char* passwordText) {
  // The flags keep a null user or password apart from an empty one, which the pool key comparison
  // treats as different.
  m_hasUser = user ? 1 : 0;
  m_user = user ? user : "";
  m_hasPassword = passwordText ? 1 : 0;
  m_password = passwordText ? passwordText : "";
}

// The key's text pointers lead into this connection, so use the key only while the connection is
// held and its log-in unchanged. Without a link or line the number is 0, which matches only
// requests for any line.
FTPPOOLKEY FTPCONNECTION::PoolKey() {
  FTPPOOLKEY key;
  key.host = host;
  key.port = serverPort;
  key.user = m_hasUser ? m_user.c_str() : nullptr;
  key.password = m_hasPassword ? m_password.c_str() : nullptr;
  COMMLINK* held = HoldLink();
  key.line = held && held->line ? held->line->lineNumber : 0;
  if (held) held->Release();
  return key;
}

// Clears what the last transfer left behind. Host, port and log-in stay, because the server
// session still belongs to them.
void FTPCONNECTION::ResetForReuse() {
  receivedBytes = sentBytes = 0;
  dataBytes = startPosition = 0;
  expectedSize = totalSize = estimatedSize = 0;
  endTimerArmed = 0;
  limitReached = 0;
  transferActive = 0;
  multiLine = 0;
  std::memset(closingPrefix, 0, sizeof closingPrefix);
  if (STATUSROW row{this}) row->Refresh(1);
}

// ---- the pool ------------------------------------------------------------------------

FTPPOOL::~FTPPOOL() { Empty(); }

int32_t FTPPOOL::Count() {
  MSEMLOCK lock(m_chain.Mutex());
  return m_chain.Count();
}

int32_t FTPPOOL::CountReady() {
  MSEMLOCK lock(m_chain.Mutex());
  int32_t ready = 0;
  for (bSPOINTER* node = m_chain.First(); node != EndNode(); node = node->next) {
    // Connections still owing an interrupted transfer's final reply are not counted.
    auto* c = node->As<FTPCONNECTION>();
    if (c && !c->resumePending) ++ready;
  }
  return ready;
}

int FTPPOOL::Park(FTPCONNECTION* connection, int notClean, const FTPSETTINGS& settings) {
  if (!connection) return 0;
  if (!settings.KeepsConnections()) {
    connection->Disconnect(1, 0);
    return 0;
  }
  FTPCONNECTION* oldest[16];
  int dropped = 0;
  {
    MSEMLOCK lock(m_chain.Mutex());
    connection->SetIdle(1);
    MoveLinkCounts(connection);
    if (APPUSER* held = connection->user) {
      connection->user = nullptr;
      held->Release();
    }
    connection->AddRef();
    // The newest goes to the front, so the last node is the one parked longest.
    connection->poolNode = m_chain.InsertBefore(connection, m_chain.First());
    connection->StartTimer(settings.persistentTimeout, 0);
    if (notClean) connection->resumePending = 1;
    // The oldest go while the pool holds more than it may keep.
    int32_t count = m_chain.Count();
    // With a limit of 2 and two already parked, the count is 3 and one is dropped. The limit is at
    // least 1 here, so the connection just parked is not the one to go. One call drops at most 16,
    // the size of the array.
    while (count > settings.persistentConnections && dropped < 16) {
      auto* last = static_cast<FTPCONNECTION*>(m_chain.RemoveLast());
      --count;
      if (!last) break;
      last->poolNode = nullptr;
      oldest[dropped++] = last;
    }
  }
  if (STATUSROW row{connection}) row->Refresh(1);
  // Receiving goes on so that an interrupted transfer's final reply is taken.
  if (notClean) connection->ResumeReceive();
  // Disconnecting waits until the pool's mutex is released; each Release gives back the pool's
  // reference.
  for (int i = 0; i < dropped; ++i) {
    oldest[i]->StartTimer(0, 0);
    oldest[i]->Disconnect(1, 0);
    oldest[i]->Release();
  }
  return connection->poolNode ? 1 : 0;
}

FTPCONNECTION* FTPPOOL::FindPooled(const FTPPOOLKEY& wanted) {
  FTPCONNECTION* found = nullptr;
  {
    MSEMLOCK lock(m_chain.Mutex());
    for (bSPOINTER* node = m_chain.First(); node != EndNode(); node = node->next) {
      auto* c = node->As<FTPCONNECTION>();
      // The search runs from the most recently parked. Connections that are unfinished, closing or
      // no longer connected are passed over but stay in the pool.
      if (!c || c->resumePending || c->closeRequested) continue;
      COMMLINK* held = c->HoldLink();
      const int usable = held && held->IsConnected(nullptr);
      if (held) held->Release();
      if (!usable || !PoolKeyMatches(c->PoolKey(), wanted)) continue;
      m_chain.Remove(node);
      c->poolNode = nullptr;
      found = c;  // the pool's reference goes to the caller
      break;
    }
  }
  if (!found) return nullptr;
  // The idle timer is stopped first, so that the parking timeout does not run on into the new
  // request.
  found->StartTimer(0, 0);
  found->SetIdle(0);
  found->ResetForReuse();
  return found;
}

// Also works for a connection that is not parked: only one found in the pool loses the pool's
// reference, and that comes last because it may be the final one.
void FTPPOOL::Unpool(FTPCONNECTION* connection) {
  if (!connection) return;
  connection->StartTimer(0, 0);
  int held = 0;
  {
    MSEMLOCK lock(m_chain.Mutex());
    if (connection->poolNode) {
      m_chain.Remove(connection->poolNode);
      connection->poolNode = nullptr;
      held = 1;
    }
  }
  connection->SetIdle(0);
  if (STATUSROW row{connection}) row->Refresh(1);
  if (held) connection->Release();
}

void FTPPOOL::Empty() {
  // Takes one connection per turn and holds the mutex only for the removal. The turn limit ends
  // the loop even if others keep parking connections.
  for (int turn = 0; turn < 100000; ++turn) {
    FTPCONNECTION* c = nullptr;
    {
      MSEMLOCK lock(m_chain.Mutex());
      c = static_cast<FTPCONNECTION*>(m_chain.RemoveFirst());
      if (c) c->poolNode = nullptr;
    }
    if (!c) return;
    c->StartTimer(0, 0);
    if (c->monitor) c->Disconnect(1, 1);
    c->Release();
  }
}
