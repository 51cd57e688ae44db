// Lent lines, the borrowing side, and the gateway status text both sides read.
#include "http/httplent.h"

#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <random>
#include <utility>
#include <vector>

#include "comms/dialer.h"
#include "comms/linkctl.h"
#include "comms/tcpiface.h"
#include "http/httpdefi.h"
#include "http/httpreq.h"
#include "http/httpresp.h"
#include "platform/dataobj.h"
#include "platform/strutil.h"
#include "platform/sysserv.h"
#include "server/appmgr.h"
#include "server/localreq.h"
#include "server/locsched.h"
#include "server/netiface.h"
#include "server/svrsys.h"

namespace {

// ---- words of the status text -------------------------------------------------

int SameWord(std::string_view word, const char* expected) {
  const size_t length = std::strlen(expected);
  if (word.size() != length) return 0;
  for (size_t i = 0; i < length; ++i)
    if (std::toupper(static_cast<unsigned char>(word[i])) != expected[i]) return 0;
  return 1;
}

// The blank-separated words of a line (at most `count`).
int SplitWords(std::string_view line, std::string_view* words, int count) {
  int found = 0;
  size_t at = 0;
  while (found < count) {
    while (at < line.size() && line[at] == ' ') ++at;
    if (at >= line.size()) break;
    size_t end = at;
    while (end < line.size() && line[end] != ' ') ++end;
    words[found++] = line.substr(at, end - at);
    at = end;
  }
  return found;
}

// A word of decimal digits that fits 32 bits.
int ReadNumber(std::string_view word, uint32_t* value) {
  if (word.empty() || word.size() > 10) return 0;
  uint64_t number = 0;
  for (char c : word) {
    if (c < '0' || c > '9') return 0;
    number = number * 10 + uint64_t(c - '0');
  }
  if (number > 0xFFFFFFFFull) return 0;
  *value = uint32_t(number);
  return 1;
}

// ---- what the borrowing side keeps --------------------------------------------

LENTLINE g_lentLines[kLineRecords];
std::mutex g_lentGuard;                      // the records' pending requests and the definition
HTTPDEFINITION* g_lentDefinition = nullptr;  // counted
LINESTATUSFN g_previousCallback = nullptr;
std::atomic<int> g_hookInstalled{0};

NETWORKINTERFACE* Lines() { return ServerSystem ? &ServerSystem->lines : nullptr; }

SVRCFG* Config() { return ServerSystem ? &ServerSystem->configuration : nullptr; }

void PassOn(LINKINTERFACE* line, const char* text) {
  if (g_previousCallback) g_previousCallback(line, text);
}

// The line's new state to the main window, a reference taken for it.
void PostLineState(LINKINTERFACE* line) {
  void* window = ServerSystem ? reinterpret_cast<void*>(ServerSystem->mainWindow) : nullptr;
  if (!window) return;
  line->AddRef();
  if (!PostLineStateEvent(window, line)) line->Release();
}

void SetRate(LINKINTERFACE* line, uint32_t rate) {
  if (LENTLINE* record = LentLineRecord(line->lineNumber)) record->rate = rate;
  if (auto* face = dynamic_cast<WINSOCKINTERFACE*>(line)) {
    face->connectSpeed = rate;
    face->connectSpeedK = rate / 1000;
  }
}

uint32_t LineRate(LINKINTERFACE* line) {
  if (auto* face = dynamic_cast<WINSOCKINTERFACE*>(line)) return face->connectSpeed;
  LENTLINE* record = LentLineRecord(line->lineNumber);
  return record ? record->rate : 0;
}

// The definition that sends the requests, counted for the caller.
HTTPDEFINITION* HeldDefinition() {
  std::lock_guard<std::mutex> guard(g_lentGuard);
  if (g_lentDefinition) g_lentDefinition->AddRef();
  return g_lentDefinition;
}

// A request taken out of a line's record, with the record's reference: its
// run (if any) ends, and the reference goes.
void DropRequest(LOCALREQUEST* request) {
  if (!request) return;
  request->Cancel(0);
  request->Release();
}

// The request of a text for the service, marked with the line number and
// kind; null when none could be made. It comes with the reference it was
// made with (the queue's: Queue takes it, or Cancel gives it back).
LOCALREQUEST* MakeLentRequest(HTTPDEFINITION* definition, int32_t lineNumber, int32_t kind,
                              const std::string& text) {
  if (!definition || !definition->type) return nullptr;
  LOCALREQUEST* made =
      ParseRequestLine(definition->type, text.c_str(), -1, nullptr, 0, nullptr, nullptr, 0, 0);
  if (!made) return nullptr;
  if (auto* request = dynamic_cast<HTTPREQUEST*>(made->request)) {
    request->lentLineNumber = lineNumber;
    request->requestKind = kind;
  }
  return made;
}

// Makes the request of a text for the service and queues it, marked with the
// line number and kind. With a line it becomes the line's pending request,
// the previous one cancelled. 1 when queued.
//
// The record holds a reference of its own on its pending request, set and
// cleared only under g_lentGuard; whoever takes the request out of the record
// gets that reference and is the only one to cancel and release it. The
// request is held here until it is queued, as another thread may take it out
// of the record (and cancel it) meanwhile.
int SendLentRequest(HTTPDEFINITION* definition, int32_t lineNumber, int32_t kind,
                    const std::string& text, int remember) {
  if (!definition || !definition->type) return 0;
  LENTLINE* record = remember ? LentLineRecord(lineNumber) : nullptr;
  LOCALREQUEST* made = MakeLentRequest(definition, lineNumber, kind, text);
  if (made) made->AddRef();  // held until queued
  if (record) {
    // The new request (or none) takes the previous one's place.
    LOCALREQUEST* previous = made;
    if (made) made->AddRef();  // the record's
    {
      std::lock_guard<std::mutex> guard(g_lentGuard);
      std::swap(previous, record->pending);
      record->noticeRead = 0;
    }
    DropRequest(previous);
  }
  if (!made) return 0;
  const int queued = made->Queue(1, 0);
  if (!queued) {
    LOCALREQUEST* taken = nullptr;
    if (record) {
      std::lock_guard<std::mutex> guard(g_lentGuard);
      if (record->pending == made) std::swap(taken, record->pending);
    }
    if (taken) taken->Release();
    made->Cancel(0);  // the reference it was made with
  }
  made->Release();
  return queued;
}

// ---- what the lending side keeps ------------------------------------------------
//
// Notices are separate requests: two on their way to one borrower at once
// could be read there in either order, and an older status read last would
// stand. So each borrower has at most one notice on its way; a change while
// it is under way makes another notice due, which goes (with the status of
// that time) once the one on its way has ended.

enum NOTICEBODY : int32_t {
  NOTICE_NONE = 0,
  NOTICE_BARE = 1,    // without body: this gateway lets its lines go
  NOTICE_STATUS = 2,  // with this gateway's status text
};

struct NOTICESLOT {
  LOCALREQUEST* onItsWay = nullptr;  // counted
  int32_t due = NOTICE_NONE;
};
std::map<std::string, NOTICESLOT> g_notices;  // by borrower, under g_lentGuard

// A notice whose run has ended without its result being read (as when the
// service dropped it) holds its borrower's place no longer.
int RunEnded(LOCALREQUEST* request) {
  return std::atomic_ref<int32_t>(request->finished).load() &&
         !std::atomic_ref<int32_t>(request->inUse).load();
}

// The notice due after `pending` and the one asked for now: a notice without
// body is the last word of a gateway that lets its lines go.
int32_t LaterNotice(int32_t pending, int32_t asked) {
  return pending == NOTICE_BARE || asked == NOTICE_BARE ? NOTICE_BARE : asked;
}

std::string NoticeBody(int32_t body) {
  if (body != NOTICE_STATUS || !Lines()) return std::string();
  SVRCFG* c = Config();
  return GatewayStatusText(Lines(), c && c->enableProxyNetworking);
}

// Sends the borrower the notice, or, while one is on its way there, makes it
// due. `text` is the body when it goes now.
void SendNotice(HTTPDEFINITION* definition, const std::string& borrower, int32_t body,
                std::string_view text) {
  LOCALREQUEST* made =
      MakeLentRequest(definition, 0, LENT_NOTICE, LentRequestText(LENT_NOTICE, borrower.c_str(), 0, nullptr, text));
  if (!made) return;
  LOCALREQUEST* ended = nullptr;
  int goes = 0;
  {
    std::lock_guard<std::mutex> guard(g_lentGuard);
    NOTICESLOT& slot = g_notices[borrower];
    if (slot.onItsWay && RunEnded(slot.onItsWay)) std::swap(ended, slot.onItsWay);
    if (slot.onItsWay) {
      slot.due = LaterNotice(slot.due, body);
    } else {
      made->AddRef();  // the slot's
      slot.onItsWay = made;
      slot.due = NOTICE_NONE;
      goes = 1;
    }
  }
  if (ended) ended->Release();
  if (goes && made->Queue(1, 0)) return;
  if (goes) {
    LOCALREQUEST* taken = nullptr;
    {
      std::lock_guard<std::mutex> guard(g_lentGuard);
      auto found = g_notices.find(borrower);
      if (found != g_notices.end() && found->second.onItsWay == made) {
        taken = made;
        g_notices.erase(found);
      }
    }
    if (taken) taken->Release();
  }
  made->Cancel(0);  // the reference it was made with
}

int IsBorrower(const std::string& name) {
  NETWORKINTERFACE* lines = Lines();
  if (!lines) return 0;
  MSEMLOCK lock(lines->satellites.Mutex());
  for (bSPOINTER* node = lines->satellites.First(); node != EndNode(); node = node->next)
    if (name == node->As<DATAVALUE>()->name) return 1;
  return 0;
}

// The notice on its way to a borrower has ended (taken: the borrower took it):
// the borrower's place is free, and a notice due goes now.
void NoticeEnded(HTTPDEFINITION* definition, HTTPREQUEST* request, int taken) {
  LOCALREQUEST* done = nullptr;
  std::string borrower;
  int32_t due = NOTICE_NONE;
  {
    std::lock_guard<std::mutex> guard(g_lentGuard);
    for (auto at = g_notices.begin(); at != g_notices.end(); ++at) {
      if (!at->second.onItsWay || at->second.onItsWay->request != request) continue;
      done = at->second.onItsWay;
      due = at->second.due;
      borrower = at->first;
      g_notices.erase(at);
      break;
    }
  }
  if (!done) return;
  done->Release();
  if (taken && due != NOTICE_NONE && IsBorrower(borrower))
    SendNotice(definition, borrower, due, NoticeBody(due));
}

// Forgets the line's pending request when it is this one: 1 when it was,
// with whether a notice of the lender was read since it went.
int ForgetPending(int32_t lineNumber, HTTPREQUEST* request, int* noticeRead = nullptr) {
  LENTLINE* record = LentLineRecord(lineNumber);
  if (!record || !request) return 0;
  LOCALREQUEST* forgotten = nullptr;
  {
    std::lock_guard<std::mutex> guard(g_lentGuard);
    if (record->pending && record->pending->request == request) {
      forgotten = record->pending;
      record->pending = nullptr;
      if (noticeRead) *noticeRead = record->noticeRead;
    }
  }
  if (!forgotten) return 0;
  forgotten->Release();
  return 1;
}

// The lender as the requests name it: its host, and its port when the line has one.
std::string LenderHost(LINKINTERFACE* line) {
  std::string host = line->addressText;
  auto* face = dynamic_cast<TCPINTERFACE*>(line);
  if (face && face->port) host += ":" + std::to_string(face->port);
  return host;
}

std::string AdministratorPassword() {
  return ServerSystem ? std::string(ServerSystem->options.admin.password.Text()) : std::string();
}

// A form value with every byte but letters, digits and "-._~" written as %XX,
// so that "&", "=", "%" and the escape character of request texts in a
// password reach the lender as typed.
std::string FormEscape(std::string_view value) { return PercentEscape(value, kFormSafe); }

}  // namespace

// ---- the status text ----------------------------------------------------------------

LENDERSTATUS ReadGatewayStatusText(std::string_view text) {
  LENDERSTATUS status;
  if (text.size() > kMaxGatewayStatusText) text = text.substr(0, kMaxGatewayStatusText);
  size_t at = 0;
  for (int lineIndex = 0; at < text.size(); ++lineIndex) {
    const size_t end = text.find('\n', at);
    // The identification line need not end; the line list only counts ended lines.
    if (end == std::string_view::npos && lineIndex > 0) break;
    std::string_view line = text.substr(at, end == std::string_view::npos ? text.size() - at : end - at);
    at = end == std::string_view::npos ? text.size() : end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    std::string_view words[6];
    const int count = SplitWords(line, words, 6);
    if (lineIndex == 0) {
      uint32_t number = 0;
      if (count >= 2 && ReadNumber(words[1], &number)) {
        status.identified = 1;
        status.identification = number;
      }
      continue;
    }
    if (count < 1 || !SameWord(words[0], "LINE")) break;
    if (count < 4 || !SameWord(words[2], "EXTERNAL")) continue;
    const int connected = SameWord(words[3], "CONNECTED");
    const int connecting = SameWord(words[3], "CONNECTING");
    if (!connected && !connecting && !SameWord(words[3], "AUTODIAL")) continue;
    status.connected += connected;
    status.connecting += connecting;
    if (count >= 5 && SameWord(words[4], "RATE")) {
      ++status.rated;
      uint32_t rate = 0;
      if (count >= 6 && ReadNumber(words[5], &rate) && rate > status.highestRate) status.highestRate = rate;
    }
  }
  return status;
}

std::string GatewayStatusText(NETWORKINTERFACE* lines, int listLines) {
  char buffer[160];
  std::snprintf(buffer, sizeof buffer, "Wendrake %u Gateway-Status\r\n", GatewayIdentification());
  std::string text = buffer;
  if (listLines && lines) {
    for (int32_t n = 1; n <= lines->lineCount && n <= kLineRecords; ++n) {
      LINKINTERFACE* link = GetLinkInterface(n);
      LINEINTERFACE* record = lines->Line(n);
      if (!link || !record) continue;
      const char* kind = link->satellite ? "Proxy" : (!link->dialUp ? "Network" : "External");
      const char* state = "Closed";
      uint32_t rate = 0;
      if (record->active && link->connecting) {
        state = "Connecting";
      } else if (record->active && link->up) {
        state = "Connected";
        rate = LineRate(link);
      } else if (record->dialing) {
        // A dial just asked for (a peer's line command is answered at once)
        // is under way before its worker reaches the line.
        state = "Connecting";
      } else if (!record->active && record->options[LO_CONNECT_UPON_REQUEST]) {
        state = "AutoDial";
      }
      std::snprintf(buffer, sizeof buffer, "Line %ld %s %s Rate %lu\r\n", long(n), kind, state,
                    static_cast<unsigned long>(rate));
      text += buffer;
    }
  }
  text += "\r\n";
  return text;
}

int ReadGatewayNumber(const char** cursor, uint32_t* value) {
  const char* at = *cursor;
  while (*at >= '0' && *at <= '9' && at - *cursor <= 10) ++at;
  if (!ReadNumber(std::string_view(*cursor, size_t(at - *cursor)), value)) return 0;
  *cursor = at;
  return 1;
}

uint32_t GatewayIdentification() {
  static const uint32_t number = [] {
    std::random_device source;
    uint32_t value = 0;
    for (int tries = 0; tries < 8 && value == 0; ++tries) value = source();
    return value ? value : 0x57440001u;
  }();
  return number;
}

LENTLINE* LentLineRecord(int32_t lineNumber) {
  return lineNumber >= 1 && lineNumber <= kLineRecords ? &g_lentLines[lineNumber - 1] : nullptr;
}

int32_t FindLentLineByLender(const char* peerAddress) {
  if (!peerAddress || !*peerAddress) return 0;
  uint32_t peer = 0;
  const int numeric = ParseIpAddress(peerAddress, &peer);
  NETWORKINTERFACE* lines = Lines();
  const int32_t count = lines ? lines->lineCount : kUsedLines;
  for (int32_t n = 1; n <= count && n <= kLineRecords; ++n) {
    LINKINTERFACE* link = GetLinkInterface(n);
    if (!link || !link->satellite) continue;
    if ((numeric && link->address && link->address == peer) || std::strcmp(link->addressText, peerAddress) == 0)
      return n;
  }
  return 0;
}

int IsPeerGateway(const char* peerAddress) {
  if (!peerAddress || !*peerAddress) return 0;
  NETWORKINTERFACE* lines = Lines();
  if (lines && lines->IsSatellite(peerAddress)) return 1;
  return FindLentLineByLender(peerAddress) != 0;
}

std::string LentRequestText(int32_t kind, const char* host, uint32_t identification,
                            const char* password, std::string_view body) {
  const std::string target = std::string("http://") + (host ? host : "");
  char number[16];
  std::snprintf(number, sizeof number, "%u", identification);
  switch (kind) {
    case LENT_START:
      return "GET " + target + "/Gateway-Status-Query?Start," + number;
    case LENT_CONNECT: {
      const std::string form = "?pswd=" + FormEscape(password ? password : "") +
                               "&Gateway-Connection=line=1&connect=up," + number;
      return "POST " + target + "/Gateway-Administration\r\nContent-Length: " +
             std::to_string(form.size()) + "\r\n\r\n" + form;
    }
    case LENT_STOP:
      return "GET " + target + "/Gateway-Status-Query?Stop";
    case LENT_NOTICE:
      if (body.empty()) return "POST " + target + "/Gateway-Status-Query?Update";
      return "POST " + target + "/Gateway-Status-Query?Update\r\nContent-Type: text/plain\r\nContent-Length: " +
             std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
    default:
      return std::string();
  }
}

// ---- the hook ----------------------------------------------------------------------

void LentLineAction(LINKINTERFACE* line, const char* text) {
  NETWORKINTERFACE* lines = Lines();
  if (!line || !lines || !lines->started) return;
  line->postedMark = 0;
  if (!line->satellite) {
    PassOn(line, text);
    return;
  }
  const int32_t state = line->stateCode;
  int32_t kind = 0;
  if (state == LINE_CONFIGURED) {
    if (line->satelliteConnecting) return;
    if (!line->IsAddressValid(nullptr) && ServerSystem) {
      std::string address;
      const std::string lineName = line->name;
      ServerSystem->options.users.FindFirst([&](APPUSER* user) {
        if (lineName != user->name) return false;
        address = std::string(user->Address()).substr(0, 64);
        return true;
      });
      if (!address.empty()) {
        CopyText(line->addressText, address.c_str(), sizeof line->addressText);
        uint32_t value = 0;
        if (ParseIpAddress(line->addressText, &value)) line->address = value;
      }
    }
    line->disconnectRequest = 0;
    line->satelliteConnectRequested = 0;
    line->satelliteUp = 0;
    kind = LENT_START;
  } else if (state == LINE_CONNECT_REQUESTED) {
    if (!line->satelliteConnecting || line->satelliteUp || line->satelliteConnectRequested) return;
    line->satelliteUp = 0;
    line->satelliteConnectWanted = 0;
    line->satelliteConnectRequested = 1;
    kind = LENT_CONNECT;
  } else if (state == LINE_DISCONNECTING) {
    const int wasAnswered = line->satelliteConnecting || line->satelliteConnectRequested;
    line->Disconnect(0, 1);
    if (!wasAnswered) return;
    line->satelliteUp = 0;
    line->satelliteConnecting = 0;
    line->satelliteConnectWanted = 0;
    line->satelliteConnectRequested = 0;
    kind = LENT_STOP;
  } else {
    PassOn(line, text);
    return;
  }
  HTTPDEFINITION* definition = HeldDefinition();
  if (!definition) return;
  const std::string request = LentRequestText(kind, LenderHost(line).c_str(), GatewayIdentification(),
                                              AdministratorPassword().c_str(), {});
  const int freed = text && std::strcmp(text, "FREED") == 0;
  SendLentRequest(definition, line->lineNumber, kind, request, !freed);
  definition->Release();
}

void InstallLentLineHook(HTTPDEFINITION* definition) {
  HTTPDEFINITION* previous = nullptr;
  {
    std::lock_guard<std::mutex> guard(g_lentGuard);
    previous = g_lentDefinition;
    g_lentDefinition = definition;
    if (definition) definition->AddRef();
  }
  if (previous) previous->Release();
  if (definition && !g_hookInstalled.exchange(1)) g_previousCallback = SetLineStatusCallback(&LentLineAction);
}

void ForgetLentLineRequests() {
  std::vector<LOCALREQUEST*> pending, notices;
  {
    std::lock_guard<std::mutex> guard(g_lentGuard);
    for (LENTLINE& record : g_lentLines) {
      if (record.pending) pending.push_back(record.pending);
      record.pending = nullptr;
    }
    for (auto& [borrower, slot] : g_notices)
      if (slot.onItsWay) notices.push_back(slot.onItsWay);
    g_notices.clear();
  }
  for (LOCALREQUEST* request : pending) DropRequest(request);
  // Notices on their way go on; only the places they held are given up.
  for (LOCALREQUEST* request : notices) request->Release();
}

// ---- the definition's part ------------------------------------------------------------

void HTTPDEFINITION::LentLineResult(HTTPREQUEST* request, DATARESULT* result) {
  if (!request) return;
  const int32_t lineNumber = request->lentLineNumber;
  auto* response = dynamic_cast<HTTPRESPONSE*>(result);
  switch (request->requestKind) {
    case LENT_START:
    case LENT_CONNECT: {
      // The answer to a request the line no longer waits for (the borrowing
      // stopped, or a newer request went since) tells nothing of it now.
      int noticeRead = 0;
      if (!ForgetPending(lineNumber, request, &noticeRead)) break;
      LENTLINE* record = LentLineRecord(lineNumber);
      if (record) record->notReady = 0;
      std::string text;
      if (response) {
        if (record && std::strncmp(response->GetStatus(), "472", 3) == 0) record->notReady = 1;
        if (response->IsSuccess() && response->body) {
          text = response->body->Data();
          if (text.size() > kMaxGatewayStatusText) text.resize(kMaxGatewayStatusText);
        }
      }
      // The answer and the lender's notices come on separate connections.
      // A notice read since the request went is either as new as the answer
      // or followed by one that is (the lender notices each change once the
      // notice before it was taken), so the answer is not read over it.
      if (!noticeRead) ReadLenderStatus(GetLinkInterface(lineNumber), text);
      break;
    }
    case LENT_STOP:
      ForgetPending(lineNumber, request);
      break;
    case LENT_NOTICE: {
      // The borrower as the notice named it (its port kept).
      const int taken = response && response->IsSuccess();
      if (!taken && Lines()) {
        std::string borrower = request->Host();
        if (request->port > 0 && request->port != 80) borrower += ":" + std::to_string(request->port);
        Lines()->RemoveSatellite(borrower.c_str());
      }
      NoticeEnded(this, request, taken);
      break;
    }
    case LENT_NOTICE_RECEIVED: {
      // Applied only while the line borrows: a notice that crosses the stop
      // would bring a line let go back up; one that comes before the lender
      // answered the start is followed by that answer, which holds the status.
      LINKINTERFACE* line = GetLinkInterface(lineNumber);
      if (!line || !line->satellite || !line->satelliteConnecting) break;
      std::string text;
      if (request->body) {
        text = request->body->Data();
        if (text.size() > kMaxGatewayStatusText) text.resize(kMaxGatewayStatusText);
      }
      ReadLenderStatus(line, text);
      if (LENTLINE* record = LentLineRecord(lineNumber)) {
        std::lock_guard<std::mutex> guard(g_lentGuard);
        if (record->pending) record->noticeRead = 1;
      }
      break;
    }
    default:
      break;
  }
}

int HTTPDEFINITION::ReadLenderStatus(LINKINTERFACE* line, std::string_view text) {
  NETWORKINTERFACE* lines = Lines();
  LINEINTERFACE* record = line && lines ? lines->Line(line->lineNumber) : nullptr;
  if (!record || line->disconnectRequest || !line->satellite) return 0;
  const LENDERSTATUS status = ReadGatewayStatusText(text);
  LENTLINE* lent = LentLineRecord(line->lineNumber);
  if (lent && status.identified)
    std::atomic_ref<uint32_t>(lent->lenderIdentification).store(status.identification, std::memory_order_relaxed);
  const uint32_t highest = status.highestRate ? status.highestRate : uint32_t(record->connectionRate);
  line->satelliteConnecting = 1;  // the lender answered
  if (status.rated) {
    line->satelliteConnectRequested = 0;
    if (status.connected) {
      line->satelliteUp = 1;
      line->satelliteConnectWanted = 0;
      SetRate(line, highest);
    } else {
      line->satelliteUp = 0;
      line->satelliteConnectRequested = status.connecting ? 1 : 0;
    }
    if (line->satelliteUp) {
      if (line->up)
        line->changeMark = 1;
      else
        line->Connect(1);
      return 1;
    }
    if (line->satelliteConnectWanted) {
      line->SetState(LINE_CONNECT_REQUESTED);
      LentLineAction(line, "");
      return 1;
    }
    if (line->satelliteConnectRequested) {
      line->changeMark = 1;
      lines->SetLineDialing(record, 1);
      line->SetState(kLineWaitingAtLender);
      line->postedMark = 0;
      PostLineState(line);
      return 1;
    }
  }
  if (line->up) {
    if (auto* face = dynamic_cast<TCPINTERFACE*>(line))
      face->MarkDown();
    else
      line->up = 0, line->down = 1;
    line->satelliteConnectRequested = 0;
    line->satelliteUp = 0;
  }
  line->SetState(kLineWaitingAtLender);
  line->postedMark = 0;
  line->changeMark = 1;
  // The line is no longer active here: requests that waited for it end
  // instead of asking again, so a lender that does not answer (or will not
  // dial) is not asked over and over.
  if (record->active) {
    lines->SetLineActive(record, 0);
    lines->LineDropped(line, 0);
  }
  PostLineState(line);
  return 1;
}

void HTTPDEFINITION::SendLineNotices(LINKINTERFACE* line) {
  NETWORKINTERFACE* lines = Lines();
  SVRCFG* c = Config();
  if (!lines || lines->satellites.IsEmpty()) return;
  if (line && !(line->dialUp && c && c->enableProxyNetworking && !ServerSystem->shutdownInProgress)) return;
  SendNotices(NOTICE_STATUS);
}

void HTTPDEFINITION::SendNotices(int32_t body) {
  NETWORKINTERFACE* lines = Lines();
  if (!lines) return;
  std::vector<std::string> borrowers;
  {
    CITERATOR<DATAVALUE> walk;
    for (DATAVALUE* value = walk.First(&lines->satellites); value; value = walk.Next())
      borrowers.emplace_back(value->name);
  }
  const std::string text = NoticeBody(body);
  for (const std::string& borrower : borrowers) SendNotice(this, borrower, body, text);
}

void HTTPDEFINITION::ReleaseLentLines() {
  NETWORKINTERFACE* lines = Lines();
  const int32_t count = lines ? lines->lineCount : 0;
  for (int32_t n = 1; n <= count && n <= kLineRecords; ++n) {
    LINKINTERFACE* link = GetLinkInterface(n);
    if (link && link->satellite) ConnectLinkInterface(n, 0, 1);
  }
  SendNotices(NOTICE_BARE);
}
