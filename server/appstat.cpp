#include "server/appstat.h"

#include <cctype>
#include <chrono>
#include <cstring>
#include <string>

#include "comms/commlink.h"
#include "comms/dataconn.h"
#include "platform/dataobj.h"
#include "platform/keyword.h"
#include "platform/strtable.h"
#include "platform/strutil.h"
#include "platform/table.h"
#include "server/appdef.h"
#include "server/appinst.h"
#include "server/svrsys.h"

DISPLAYLOCK* DisplayLock = nullptr;
REGISTERCONNFN RegisterConnectionStatus = nullptr;

namespace {

// Texts of the connection rows.
constexpr uint32_t kTextTo = 440;
constexpr uint32_t kTextFrom = 441;
constexpr uint32_t kTextInbound = 442;
constexpr uint32_t kTextWaiting = 443;
constexpr uint32_t kTextActive = 444;
constexpr uint32_t kTextConnecting = 445;
constexpr uint32_t kTextLocating = 446;

const char* Text(uint32_t number) {
  const char* text = FindStringResource(number);
  return text ? text : "";
}

// Link kinds by the link's class tag.
const KEYWORDREC kLinkKinds[] = {
    {"Local", 0, 1, int32_t(MakeTag("LLNK")), 0, 0},
    {"TCPIP", 0, 1, int32_t(MakeTag("TCPS")), 0, 0},
    {"TCPIP", 0, 1, int32_t(MakeTag("TWSL")), 0, 0},
    {"", 0, 0, 0, 0, 0},
};

using RowHold = std::lock_guard<std::recursive_timed_mutex>;

// Numbers the connections rows show, so a view tells a row shown again for
// another connection from the one it showed.
uint64_t NextRowSerial() {
  static std::atomic<uint64_t> next{0};
  return next.fetch_add(1, std::memory_order_relaxed) + 1;
}

// Shutdown, a server stop or a fatal error: the records are left alone.
int ServerGoingDown() {
  return ServerSystem &&
         (ServerSystem->shutdownInProgress || ServerSystem->forcedStop || ServerSystem->fatalError);
}

// The client request the connection works for now.
DATAREQUEST* CurrentRequest(APPCONNECTION* connection) {
  APPREQUEST* owner = connection ? connection->ownerRequest.load() : nullptr;
  return owner ? owner->message : nullptr;
}

// Header names are ASCII: letters compare without regard to case.
char FoldAscii(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }

int StartsWithNoCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return 0;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (FoldAscii(text[i]) != FoldAscii(prefix[i])) return 0;
  }
  return 1;
}

// A byte that continues a header name ("Set-Cookie" is not "Cookie").
int IsHeaderNameByte(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '_';
}

}  // namespace

std::string MaskSecrets(std::string_view text) {
  static constexpr std::string_view kHeaders[] = {
      "Proxy-Authorization:", "Authorization:", "Set-Cookie:", "Cookie:"};
  static constexpr std::string_view kMask = "****";
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    // A header whose value is a secret, wherever it stands (a line of its own, or
    // run into a request line after a blank or ';'): the value up to the line's end.
    // Only a byte that begins one of the names is looked at further.
    const char first = FoldAscii(text[i]);
    bool candidate = false;
    for (std::string_view header : kHeaders) candidate = candidate || FoldAscii(header[0]) == first;
    const bool wordStart = candidate && (i == 0 || !IsHeaderNameByte(text[i - 1]));
    bool masked = false;
    if (wordStart) {
      for (std::string_view header : kHeaders) {
        if (!StartsWithNoCase(text.substr(i), header)) continue;
        out.append(text.substr(i, header.size()));
        out.append(" ");
        out.append(kMask);
        i += header.size();
        while (i < text.size() && text[i] != '\r' && text[i] != '\n') ++i;
        masked = true;
        break;
      }
    }
    if (masked) continue;
    // A URL's user information: the password after the first ':' before '@'.
    if (text[i] == ':' && text.substr(i, 3) == "://") {
      out.append("://");
      i += 3;
      size_t end = i;
      while (end < text.size() && !std::strchr("/?# \t\r\n", text[end])) ++end;
      const std::string_view authority = text.substr(i, end - i);
      const size_t at = authority.rfind('@');
      const size_t colon = at == std::string_view::npos ? at : authority.substr(0, at).find(':');
      if (colon != std::string_view::npos) {
        out.append(authority.substr(0, colon + 1));
        out.append(kMask);
        out.append(authority.substr(at));
      } else {
        out.append(authority);
      }
      i = end;
      continue;
    }
    out.push_back(text[i++]);
  }
  return out;
}

// ---------------------------------------------------------------- ACTIVITYDATA

ACTIVITYDATA::ACTIVITYDATA(int columnCount) {
  if (columnCount <= 0) return;
  columns = new FIELD*[size_t(columnCount) + 1]();
  DATASTORE* store = SystemStore();
  ALLOCATOR* allocator = store ? store->FieldAllocator() : nullptr;
  for (int i = 0; i < columnCount; ++i) {
    void* entry = allocator ? allocator->AllocEntry() : nullptr;
    if (!entry) break;
    FIELD* field = ::new (entry) FIELD(static_cast<TABLE*>(store));
    field->SetFlags(FIELD_TRACKCHANGES);
    columns[i] = field;
  }
}

ACTIVITYDATA::~ACTIVITYDATA() {
  if (display && display->record == this) display->record = nullptr;
  display = nullptr;
  if (!columns) return;
  for (FIELD** field = columns; *field; ++field) (*field)->Release();
  delete[] columns;
  columns = nullptr;
}

int ACTIVITYDATA::UpdateRow(int fill) { return display ? display->UpdateRow(fill) : 0; }

ACTIVITYDISPLAY::ACTIVITYDISPLAY(ACTIVITYDATA* recordArg) : record(recordArg) {
  if (record) {
    record->display = this;
  }
}

ACTIVITYDISPLAY::~ACTIVITYDISPLAY() {
  if (record && record->display == this) {
    record->display = nullptr;
  }
}

// ---------------------------------------------------------------- APPCONNSTATUS

APPCONNSTATUS::APPCONNSTATUS(CONNSTATUSPOOL* pool) : ACTIVITYDATA(CC_COUNT), m_pool(pool) {
  for (int i = 0; columns && i < CC_COUNT; ++i) columnFields[i] = columns[i];
}

APPCONNSTATUS::~APPCONNSTATUS() {
  // A connection's ending always clears `connection`, so one still set is alive.
  RowHold hold(m_rowLock);
  if (connection) connection->ForgetStatusRecord(this);
  connection = nullptr;
}

void APPCONNSTATUS::SetColumn(int column, const char* text) {
  if (column < 0 || column >= CC_COUNT || !columnFields[column]) return;
  columnFields[column]->SetValue(std::string_view(text ? text : ""));
}

void APPCONNSTATUS::ReadCounters(APPCONNECTION* from) {
  if (!from) return;
  if (sending) {
    sentBytes = from->SentBytes();
    sendTotal = from->SendTotal();
  } else {
    receivedBytes = from->ReceivedBytes();
    estimatedSize = from->EstimatedSize();
    totalSize = from->TotalSize();
  }
}

void APPCONNSTATUS::Fill(APPCONNECTION* from) {
  const char* client = from->clientName[0] ? from->clientName
                       : from->definition  ? from->definition->name
                                           : "";
  SetColumn(CC_CLIENT, client);
  const char* kind = "";
  if (COMMLINK* link = from->HoldLink()) {
    kind = FindKeywordByCode(kLinkKinds, int32_t(link->ClassTag()))->name;
    link->Release();
  }
  SetColumn(CC_LINK, kind);
  SetColumn(CC_PORT, from->port);
  DATAREQUEST* request = CurrentRequest(from);
  RequestColumns(request);
  ResultColumns(request);
  StateColumns(from);
}

void APPCONNSTATUS::RequestColumns(DATAREQUEST* request) {
  const uint32_t number = request ? uint32_t(request->requestId) : 0;
  // A label set for the row keeps its request text.
  if (number != requestNumber && !requestColumnHeld) textFetched = 0;
  requestNumber = number;
  if (!request) {
    SetColumn(CC_STATUS, "");
    if (!requestColumnHeld) requestText[0] = 0;
    if (!requestColumnHeld && columnFields[CC_CLIENT])
      SetColumn(CC_COMMAND, columnFields[CC_CLIENT]->Text(63).c_str());
    if (!stateHeld) SetColumn(CC_STATE, "");
    return;
  }
  if (!requestColumnHeld) {
    char word[64] = {};
    TEXTSPAN span(word, sizeof(word));
    request->GetCommandWord(&span, 0);
    SetColumn(CC_COMMAND, word);
  }
  ReadCounters(connection);
}

void APPCONNSTATUS::ResultColumns(DATAREQUEST* request) {
  DATARESULT* result = request ? request->result : nullptr;
  if (!result) {
    if (request && !stateHeld) SetColumn(CC_STATE, Text(kTextActive));
    SetColumn(CC_STATUS, "");
    return;
  }
  if (!stateHeld) {
    const char* status = result->GetStatus();
    SetColumn(CC_STATE, status ? status : "");
  }
  ReadCounters(connection);
  char text[128] = {};
  TEXTSPAN span(text, sizeof(text));
  result->GetStatusText(&span);
  SetColumn(CC_STATUS, MaskSecrets(text).c_str());
}

void APPCONNSTATUS::FetchRequestText(DATAREQUEST* request) {
  if (textFetched || !request) return;
  // The whole command is masked before it is cut, so no part of a secret shows.
  TEXTSPAN size;
  request->GetCommand(&size);
  std::string command(size_t(size.length > 0 ? size.length : 0) + 1, '\0');
  TEXTSPAN span(command.data(), int32_t(command.size()));
  request->GetCommand(&span);
  command.resize(std::strlen(command.c_str()));
  const std::string shown = MaskSecrets(command);
  if (shown.size() > size_t(kRequestTextSize - 1)) {
    std::memcpy(requestText, shown.data(), kRequestTextSize - 3);
    std::memcpy(requestText + kRequestTextSize - 3, "...", 3);
    requestText[kRequestTextSize] = 0;
  } else {
    CopyText(requestText, shown.c_str(), sizeof(requestText));
  }
  textFetched = 1;
}

void APPCONNSTATUS::StateColumns(APPCONNECTION* from) {
  if (!from) {
    SetColumn(CC_PEER, "");
    receivedBytes = estimatedSize = totalSize = sentBytes = sendTotal = 0;
    return;
  }
  if (!directionHeld) outbound = from->inbound ? 0 : 1;
  std::string peer = Text(outbound ? kTextTo : kTextFrom);
  peer += from->definition ? from->definition->UserName(from) : from->host;
  if (peer.size() > 255) peer.resize(255);
  SetColumn(CC_PEER, peer.c_str());
  receivedBytes = from->ReceivedBytes();
  estimatedSize = from->EstimatedSize();
  totalSize = from->TotalSize();
  sentBytes = from->SentBytes();
  sendTotal = from->SendTotal();

  COMMLINK* link = from->HoldLink();
  if (stateHeld) {
    idle = 1;
  } else if (IsClientConnection(from) && !outbound && from->serviceWordD == 0 &&
             !CurrentRequest(from)) {
    // A client's connection with no request in hand: it waits for the client.
    SetColumn(CC_STATE, Text(kTextInbound));
    idle = 1;
  } else {
    idle = 0;
    const char* state = Text(kTextWaiting);
    if (from->connected)
      state = CurrentRequest(from) ? Text(kTextWaiting) : Text(kTextActive);
    else if (outbound)
      state = !link || link->lookupPending ? Text(kTextLocating) : Text(kTextConnecting);
    SetColumn(CC_STATE, state);
  }
  lineValue = from->lineValue;
  if (lineValue == 0 && !IsClientConnection(from) && link && link->line)
    lineValue = uint32_t(link->line->lineNumber);
  if (link) link->Release();
}

void APPCONNSTATUS::Attach(APPCONNECTION* connectionArg) {
  RowHold hold(m_rowLock);
  // A row belongs to one connection, and a connection closes only its own row
  // when it ends: the connection this row showed before forgets it, and a
  // connection that has a row of its own keeps it (this one stays free).
  if (connection && connection != connectionArg) connection->ForgetStatusRecord(this);
  if (connectionArg && !connectionArg->ClaimStatusRecord(this)) {
    connection = nullptr;
    serial = 0;
    free = 1;
    if (m_pool) m_pool->GiveBack(this);  // taken for nothing: free again at once
    return;
  }
  free = 0;
  connection = connectionArg;
  serial = NextRowSerial();
  lineValue = 0;
  requestColumnHeld = directionHeld = stateHeld = 0;
  idle = outbound = textFetched = 0;
  requestNumber = 0;
  changed = 1;
  if (m_pool) m_pool->Changed();
  if (!connection) return;
  Fill(connection);
}

void APPCONNSTATUS::SetLabel(const char* text) {
  if (ServerGoingDown()) return;
  RowHold hold(m_rowLock);
  CopyText(requestText, text ? text : "", sizeof(requestText));
  textFetched = 1;
  requestColumnHeld = 1;
  SetColumn(CC_COMMAND, requestText);
  MarkChanged();
  if (display) display->Refresh();
}

std::string APPCONNSTATUS::CopyRequestText() {
  RowHold hold(m_rowLock);
  return requestText;
}

void APPCONNSTATUS::RefreshRequestText() {
  if (ServerGoingDown()) return;
  RowHold hold(m_rowLock);
  if (textFetched || !connection) return;
  DATAREQUEST* request = CurrentRequest(connection);
  if (!request) return;
  FetchRequestText(request);
  MarkChanged();
}

void APPCONNSTATUS::Progress() {
  if (ServerGoingDown()) return;
  RowHold hold(m_rowLock);
  if (!connection) return;
  const uint32_t before[5] = {receivedBytes, estimatedSize, totalSize, sentBytes, sendTotal};
  if (sending) {
    if (!sendTotal) sendTotal = connection->SendTotal();
    sentBytes = connection->SentBytes();
  } else {
    if (!estimatedSize) estimatedSize = connection->EstimatedSize();
    if (!totalSize) totalSize = connection->TotalSize();
    receivedBytes = connection->ReceivedBytes();
  }
  const uint32_t after[5] = {receivedBytes, estimatedSize, totalSize, sentBytes, sendTotal};
  if (std::memcmp(before, after, sizeof(before)) != 0) MarkChanged();
  if (changed && display) display->Refresh();
}

void APPCONNSTATUS::StateChanged(int notify) {
  if (ServerGoingDown()) return;
  RowHold hold(m_rowLock);
  if (!connection) return;
  StateColumns(connection);
  MarkChanged();
  if (notify && display) display->Refresh();
}

void APPCONNSTATUS::RequestStarted(DATAREQUEST* request) {
  if (ServerGoingDown()) return;
  RowHold hold(m_rowLock);
  if (!connection) return;
  RequestColumns(request);
  if (request && request->result)
    ResultColumns(request);
  else
    FetchRequestText(request);
  MarkChanged();
  if (display) display->Refresh();
}

void APPCONNSTATUS::ResultReceived(DATARESULT* result) {
  if (ServerGoingDown()) return;
  // The connection is read under the row's lock, which is given up before the
  // definition's lock is taken: a view copies the row under its lock while a
  // service holding its definition's lock may report here.
  APPCONNECTION* current = nullptr;
  {
    RowHold hold(m_rowLock);
    current = connection;
  }
  if (!current) return;
  APPDEFINITION* definition = current->definition;
  DATAREQUEST* request = nullptr;
  if (definition) definition->lock.Enter();
  request = CurrentRequest(current);
  if (!request && result) request = result->request;
  if (request) request->AddRef();
  if (definition) definition->lock.Leave();
  if (!request) return;
  RequestStarted(request);
  request->Release();
}

void APPCONNSTATUS::Closed() {
  {
    RowHold hold(m_rowLock);
    if (ServerGoingDown()) {
      // The row is left as it is, but the ending connection is forgotten.
      connection = nullptr;
      return;
    }
    if (free) return;  // closed already
    CloseLocked();
  }
  // Free: back to the pool, outside the row's lock (the pool's mutex comes first).
  if (m_pool) m_pool->GiveBack(this);
}

void APPCONNSTATUS::CloseLocked() {
  if (connection) {
    MoveLinkCounts(connection);
    connection->ForgetStatusRecord(this);
  }
  for (int i = 0; i < CC_COUNT; ++i) SetColumn(i, "");
  requestText[0] = 0;
  connection = nullptr;
  receivedBytes = estimatedSize = totalSize = sentBytes = sendTotal = 0;
  sending = 0;
  idle = 0;
  textFetched = 0;
  requestNumber = 0;
  serial = 0;
  changed = 1;
  free = 1;
  if (m_pool) m_pool->Changed();
  if (display) display->Remove();
}

void APPCONNSTATUS::MarkChanged() {
  changed = 1;
  if (m_pool) m_pool->Changed();
}

int APPCONNSTATUS::Snapshot(CONNROWCOPY* out, int clearChanged, int waitMs) {
  if (!out) return 0;
  std::unique_lock<std::recursive_timed_mutex> hold(m_rowLock, std::defer_lock);
  if (!hold.try_lock_for(std::chrono::milliseconds(waitMs > 0 ? waitMs : 0))) return 0;
  for (int i = 0; i < CC_COUNT; ++i)
    out->columns[i] = columnFields[i] ? columnFields[i]->Text() : std::string();
  out->requestText = requestText;
  out->serial = serial;
  out->free = free;
  out->changed = changed;
  out->idle = idle;
  out->outbound = outbound;
  out->sending = sending;
  out->lineValue = lineValue;
  out->receivedBytes = receivedBytes;
  out->estimatedSize = estimatedSize;
  out->totalSize = totalSize;
  out->sentBytes = sentBytes;
  out->sendTotal = sendTotal;
  if (clearChanged) changed = 0;
  return 1;
}

// ---------------------------------------------------------------- CONNSTATUSPOOL

CONNSTATUSPOOL::~CONNSTATUSPOOL() {
  std::vector<APPCONNSTATUS*> rows;
  {
    std::lock_guard<std::mutex> hold(m_mutex);
    rows.swap(m_rows);
    m_free.clear();
  }
  for (APPCONNSTATUS* row : rows) {
    {
      std::lock_guard<std::recursive_timed_mutex> rowHold(row->RowLock());
      row->m_pool = nullptr;
    }
    row->Release();
  }
}

APPCONNSTATUS* CONNSTATUSPOOL::Take() {
  std::lock_guard<std::mutex> hold(m_mutex);
  APPCONNSTATUS* row = nullptr;
  if (!m_free.empty()) {
    row = m_free.back();
    m_free.pop_back();
  } else {
    row = new APPCONNSTATUS(this);
    row->AddRef();  // the pool's
    m_rows.push_back(row);
  }
  row->inPool = 0;
  Changed();
  return row;
}

void CONNSTATUSPOOL::GiveBack(APPCONNSTATUS* row) {
  if (!row) return;
  APPCONNSTATUS* gone = nullptr;
  {
    std::lock_guard<std::mutex> hold(m_mutex);
    // Once: a row given back twice, or attached again meanwhile, stays as it is.
    if (row->inPool) return;
    if (int32_t(m_free.size()) < kSpareRows) {
      row->inPool = 1;
      m_free.push_back(row);
    } else {
      // Enough rows wait already: this one goes (its order among the rows is
      // kept by the others).
      for (size_t i = 0; i < m_rows.size(); ++i) {
        if (m_rows[i] != row) continue;
        m_rows.erase(m_rows.begin() + std::ptrdiff_t(i));
        gone = row;
        break;
      }
    }
    Changed();
  }
  if (gone) {
    {
      std::lock_guard<std::recursive_timed_mutex> rowHold(gone->RowLock());
      gone->m_pool = nullptr;
    }
    gone->Release();
  }
}

std::vector<APPCONNSTATUS*> CONNSTATUSPOOL::Rows() {
  std::lock_guard<std::mutex> hold(m_mutex);
  std::vector<APPCONNSTATUS*> rows;
  rows.reserve(m_rows.size());
  for (APPCONNSTATUS* row : m_rows)
    if (row->AddRefIfLive()) rows.push_back(row);
  return rows;
}

int32_t CONNSTATUSPOOL::Count() {
  std::lock_guard<std::mutex> hold(m_mutex);
  return int32_t(m_rows.size());
}

int32_t CONNSTATUSPOOL::InUse() {
  std::lock_guard<std::mutex> hold(m_mutex);
  return int32_t(m_rows.size() - m_free.size());
}
