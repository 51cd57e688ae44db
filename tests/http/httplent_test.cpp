// Lent lines: the gateway status text read (and written) as the two gateways
// exchange it, the request texts, and a borrowed line following its lender
// through the service's own request machinery, with a scripted lender running
// the instance's queue in the worker's place.
#include "http/httplent.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "comms/dialer.h"
#include "comms/linkctl.h"
#include "comms/tcpiface.h"
#include "http/httpreq.h"
#include "http/httpresp.h"
#include "httpcore.h"
#include "server/netiface.h"

TEST(GatewayStatusText, TheLendersStatusIsReadLineByLine) {
  const std::string longLine = "Line 1 External Connected Rate 28800" + std::string(20000, ' ') + "\r\n";
  struct CASE {
    const char* name;
    std::string text;
    int identified;
    uint32_t identification;
    int rated, connected, connecting;
    uint32_t highest;
  } cases[] = {
      {"connected line", "Wendrake 77 Gateway-Status\r\nLine 1 EXTERNAL CONNECTED Rate 28800\r\n\r\n", 1, 77, 1,
       1, 0, 28800},
      {"autodial, rate 0", "Wendrake 77\r\nLine 1 EXTERNAL AUTODIAL Rate 0\r\n\r\n", 1, 77, 1, 0, 0, 0},
      {"words as the writer writes them", "W 5\r\nLine 1 External Connecting Rate 0\r\nLine 2 External AutoDial Rate 0\r\n\r\n",
       1, 5, 2, 0, 1, 0},
      {"highest rate of several", "W 5\r\nline 1 external connected rate 9600\r\nLINE 2 External Connected Rate 33600\r\n\r\n",
       1, 5, 2, 2, 0, 33600},
      {"another word ends the reading", "W 5\r\nStatus ok\r\nLine 1 External Connected Rate 1\r\n\r\n", 1, 5, 0, 0,
       0, 0},
      {"lent and network lines skipped", "W 5\r\nLine 1 Proxy Connected Rate 100\r\nLine 2 Network Connected Rate 100\r\n\r\n",
       1, 5, 0, 0, 0, 0},
      {"unknown state skipped", "W 5\r\nLine 1 External Closed Rate 0\r\nLine 2 External Dialling Rate 5\r\n\r\n", 1, 5,
       0, 0, 0, 0},
      {"no rate word", "W 5\r\nLine 1 External Connected\r\n\r\n", 1, 5, 0, 1, 0, 0},
      {"rate not a number", "W 5\r\nLine 1 External Connected Rate 2x8\r\nLine 2 External Connected Rate -5\r\n\r\n", 1,
       5, 2, 2, 0, 0},
      {"rate beyond 32 bits", "W 5\r\nLine 1 External Connected Rate 99999999999\r\n\r\n", 1, 5, 1, 1, 0, 0},
      {"bare line feeds", "W 9\nLine 1 External Connected Rate 14400\n\n", 1, 9, 1, 1, 0, 14400},
      {"identification only", "W 4294967295", 1, 4294967295u, 0, 0, 0, 0},
      {"identification not a number", "W x1\r\nLine 1 External Connected Rate 1\r\n\r\n", 0, 0, 1, 1, 0, 1},
      {"identification too large", "W 4294967296\r\n\r\n", 0, 0, 0, 0, 0, 0},
      {"one word only", "W\r\n", 0, 0, 0, 0, 0, 0},
      {"empty", "", 0, 0, 0, 0, 0, 0},
      {"truncated: the last line has no line feed", "W 5\r\nLine 1 External Connected Rate 28800", 1, 5, 0, 0, 0, 0},
      {"truncated inside the list", "W 5\r\nLine 1 External Connected Rate 2400\r\nLine 2 Ext", 1, 5, 1, 1, 0, 2400},
      {"binary", std::string("W 5\r\nLine\0 1 External Connected Rate 1\r\n\x01\xff\r\n", 43), 1, 5, 0, 0, 0, 0},
      {"NUL inside a word", std::string("W 5\r\nLine 1 Exter\0nal Connected Rate 1\r\n\r\n", 42), 1, 5, 0, 0, 0, 0},
      {"blanks between words", "W  5\r\n  Line   1  External  Connected  Rate  300\r\n\r\n", 1, 5, 1, 1, 0, 300},
      {"oversized line read up to the limit", "W 5\r\n" + longLine, 1, 5, 0, 0, 0, 0},
      {"oversized text cut", "W 5\r\nLine 1 External Connected Rate 1200\r\n" + std::string(40000, 'L') +
       "\r\nLine 2 External Connected Rate 9999\r\n", 1, 5, 1, 1, 0, 1200},
  };
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.name);
    const LENDERSTATUS status = ReadGatewayStatusText(c.text);
    EXPECT_EQ(status.identified, c.identified);
    EXPECT_EQ(status.identification, c.identification);
    EXPECT_EQ(status.rated, c.rated);
    EXPECT_EQ(status.connected, c.connected);
    EXPECT_EQ(status.connecting, c.connecting);
    EXPECT_EQ(status.highestRate, c.highest);
  }
}

TEST(GatewayStatusText, RequestTextsForTheLenderAndTheBorrowers) {
  struct CASE {
    int32_t kind;
    const char* host;
    const char* body;
    std::string expected;
  } cases[] = {
      {LENT_START, "lender.test", "", "GET http://lender.test/Gateway-Status-Query?Start,305419896"},
      {LENT_CONNECT, "127.0.0.1:8080", "",
       "POST http://127.0.0.1:8080/Gateway-Administration\r\nContent-Length: 67\r\n\r\n"
       "?pswd=se%20cr%26t%3D&Gateway-Connection=line=1&connect=up,305419896"},
      {LENT_STOP, "lender.test", "", "GET http://lender.test/Gateway-Status-Query?Stop"},
      {LENT_NOTICE, "borrower.test", "", "POST http://borrower.test/Gateway-Status-Query?Update"},
      {LENT_NOTICE, "borrower.test", "W 1\r\n\r\n",
       "POST http://borrower.test/Gateway-Status-Query?Update\r\nContent-Type: text/plain\r\nContent-Length: 7\r\n\r\n"
       "W 1\r\n\r\n"},
      {LENT_NOTICE_RECEIVED, "x", "", ""},
      {0, "x", "", ""},
  };
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(LentRequestText(c.kind, c.host, 0x12345678u, "se cr&t=", c.body), c.expected);
  }
  EXPECT_NE(GatewayIdentification(), 0u);
  EXPECT_EQ(GatewayIdentification(), GatewayIdentification()) << "one number for the run";
}

namespace {

// One request the scripted lender saw.
struct SEEN {
  int32_t kind = 0;
  int32_t line = 0;
  std::string target;
  std::string body;
};

// The scripted lender in the worker's place: records each lent-line request
// and answers it with the status code and text set for the kind, then hands
// the exchange to the definition as the result processing does.
struct LENDER {
  std::mutex guard;
  std::vector<SEEN> seen;
  std::string code[6] = {"200", "200", "200", "200", "200", "200"};
  std::string text[6];

  std::vector<int32_t> Kinds() {
    std::lock_guard<std::mutex> lock(guard);
    std::vector<int32_t> kinds;
    for (const SEEN& s : seen) kinds.push_back(s.kind);
    return kinds;
  }
  size_t Count() {
    std::lock_guard<std::mutex> lock(guard);
    return seen.size();
  }
  SEEN At(size_t index) {
    std::lock_guard<std::mutex> lock(guard);
    return index < seen.size() ? seen[index] : SEEN();
  }
};
LENDER* g_lender = nullptr;

// A lender's answer to the request: the status code, the text as its body (counted).
HTTPRESPONSE* LenderReply(HTTPREQUEST* request, const std::string& code, const std::string& text) {
  const std::string head = "HTTP/1.0 " + code + " Answer\r\nContent-Type: text/plain\r\n\r\n";
  auto* reply = new HTTPRESPONSE(request, head.c_str(), -1, 0);
  reply->AddRef();
  reply->ParseHead();
  auto* body = new DATAOBJECT(nullptr, nullptr, 0, 0);
  body->AddRef();
  body->SetData(std::string_view(text));
  reply->body = body;
  return reply;
}

int ScriptedLender(HTTPAPPINSTANCE* instance, APPREQUEST* process) {
  auto* request = dynamic_cast<HTTPREQUEST*>(process->message);
  if (request && g_lender && request->requestKind > 0 && request->requestKind < 6) {
    const int32_t kind = request->requestKind;
    std::string code, text;
    {
      std::lock_guard<std::mutex> lock(g_lender->guard);
      g_lender->seen.push_back({kind, request->lentLineNumber, request->FormatUrl(0, 1, 1, 1, 1),
                                request->body ? request->body->Data() : std::string()});
      code = g_lender->code[kind];
      text = g_lender->text[kind];
    }
    HTTPRESPONSE* reply = code.empty() ? nullptr : LenderReply(request, code, text);
    static_cast<HTTPDEFINITION*>(instance->definition)->LentLineResult(request, reply);
    if (reply) reply->Release();
  }
  process->Free(1);
  return 0;
}

// The instance's queue runs through the scripted lender instead of the worker.
void ScriptedRunner(APPINSTANCE* base) {
  auto* instance = dynamic_cast<HTTPAPPINSTANCE*>(base);
  for (int32_t guard = base->queue.Count(); guard > 0; --guard) {
    APPREQUEST* process = base->NextRequest();
    if (!process) break;
    ScriptedLender(instance, process);
  }
}

// Runs that end with nothing read for their line, as when an answer is lost
// on the way; counted once ended.
std::atomic<int> g_endedUnanswered{0};
void UnansweredRunner(APPINSTANCE* base) {
  for (int32_t guard = base->queue.Count(); guard > 0; --guard) {
    APPREQUEST* process = base->NextRequest();
    if (!process) break;
    process->Free(1);
    ++g_endedUnanswered;
  }
}

// Runs that wait, unanswered, until the test answers them: each kept with its
// instance, in the order the service ran them.
struct HELD {
  HTTPAPPINSTANCE* instance;
  APPREQUEST* process;
};
std::mutex g_heldGuard;
std::vector<HELD> g_held;

void HoldingRunner(APPINSTANCE* base) {
  auto* instance = dynamic_cast<HTTPAPPINSTANCE*>(base);
  for (int32_t guard = base->queue.Count(); guard > 0; --guard) {
    APPREQUEST* process = base->NextRequest();
    if (!process) break;
    std::lock_guard<std::mutex> lock(g_heldGuard);
    g_held.push_back({instance, process});
  }
}

size_t HeldCount() {
  std::lock_guard<std::mutex> lock(g_heldGuard);
  return g_held.size();
}

// The scripted lender answers the oldest held run; false when none is held.
bool AnswerOldestHeld() {
  HELD oldest{};
  {
    std::lock_guard<std::mutex> lock(g_heldGuard);
    if (g_held.empty()) return false;
    oldest = g_held.front();
    g_held.erase(g_held.begin());
  }
  ScriptedLender(oldest.instance, oldest.process);
  return true;
}

class LentLines : public HttpServiceCore {
 protected:
  void SetUp() override {
    HttpServiceCore::SetUp();
    g_lender = &lender;
    ServerSystem->lines.started = 1;
    ServerSystem->options.admin.password = PASSWORD("a\\d%41m");
    line = new WINSOCKINTERFACE("Wendrake Satellite (via 127.0.0.1:8080)");
    line->AddRef();
    line->enabled = 1;
    line->satellite = 1;
    line->dialUp = 0;
    line->lineNumber = 1;
    line->port = 8080;
    CopyText(line->addressText, "127.0.0.1", sizeof line->addressText);
    ParseIpAddress("127.0.0.1", &line->address);
    line->AddRef();  // the chain's
    LinkInterfaces->Append(line);
    ServerSystem->lines.Line(1)->connectionRate = 19200;
    Make();
    Start();
    RunQueueWith(&ScriptedRunner);
  }
  void TearDown() override {
    // Whatever is still queued ends before the lines go.
    WaitFor([&] { return Instance()->queue.Count() == 0; }, 5000);
    Drop();
    g_lender = nullptr;
    FreeLinkInterfaces();
    line->Release();
    for (int n = 1; n <= kLineRecords; ++n) *LentLineRecord(n) = LENTLINE();
    ServerSystem->lines.started = 0;
    HttpServiceCore::TearDown();
  }
  // The line asks to connect, as the line selection or the menu does.
  void AskConnect() {
    line->SetState(LINE_CONFIGURED);
    NotifyLineStatus(line, nullptr);
  }
  bool SeenRequests(size_t count) { return WaitFor([&] { return lender.Count() >= count; }, 5000); }
  // A dial-up line of this gateway's own as line 2 (33600 bits per second),
  // in the chain; the caller's reference.
  WINSOCKINTERFACE* AddOwnLine() {
    auto* own = new WINSOCKINTERFACE("own");
    own->AddRef();
    own->enabled = 1;
    own->dialUp = 1;
    own->lineNumber = 2;
    own->connectSpeed = 33600;
    own->AddRef();  // the chain's
    LinkInterfaces->Append(own);
    return own;
  }

  LENDER lender;
  WINSOCKINTERFACE* line = nullptr;
};

}  // namespace

TEST_F(LentLines, TheLineFollowsWhatTheLenderReports) {
  struct CASE {
    const char* name;
    int code;                 // of the start query's answer (0: no answer at all)
    const char* status;
    int wanted;               // a connect is wanted when the status comes
    std::vector<int32_t> kinds;
    int32_t state;
    int up;
    uint32_t rate;
    int dialing, notReady;
  } cases[] = {
      {"connected at 28800", 200, "W 7\r\nLine 1 EXTERNAL CONNECTED Rate 28800\r\n\r\n", 0, {LENT_START},
       LINE_CONNECTED, 1, 28800, 0, 0},
      {"connected at rate 0: the configured rate", 200, "W 7\r\nLine 1 External Connected Rate 0\r\n\r\n", 0,
       {LENT_START}, LINE_CONNECTED, 1, 19200, 0, 0},
      {"connected without a rate word: not counted", 200, "W 7\r\nLine 1 External Connected\r\n\r\n", 0,
       {LENT_START}, kLineWaitingAtLender, 0, 0, 0, 0},
      {"autodial: idle at the lender", 200, "W 7\r\nLine 1 EXTERNAL AUTODIAL Rate 0\r\n\r\n", 0, {LENT_START},
       kLineWaitingAtLender, 0, 0, 0, 0},
      {"dialling at the lender", 200, "W 7\r\nLine 1 External Connecting Rate 0\r\n\r\n", 0, {LENT_START},
       kLineWaitingAtLender, 0, 0, 1, 0},
      {"autodial with a connect wanted", 200, "W 7\r\nLine 1 External AutoDial Rate 0\r\n\r\n", 1,
       {LENT_START, LENT_CONNECT}, 0, 0, 0, 0, 0},
      {"not ready", 472, "", 0, {LENT_START}, kLineWaitingAtLender, 0, 0, 0, 1},
      {"no status", 200, "", 0, {LENT_START}, kLineWaitingAtLender, 0, 0, 0, 0},
      {"no answer", 0, "", 0, {LENT_START}, kLineWaitingAtLender, 0, 0, 0, 0},
  };
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard<std::mutex> lock(lender.guard);
      lender.seen.clear();
      lender.code[LENT_START] = c.code ? std::to_string(c.code) : "";
      lender.text[LENT_START] = c.status;
      lender.code[LENT_CONNECT] = "";  // the connect's own answer is not looked at here
    }
    line->satelliteConnecting = line->satelliteUp = line->satelliteConnectRequested = 0;
    line->satelliteConnectWanted = c.wanted;
    line->up = 0;
    line->down = 1;
    ServerSystem->lines.SetLineDialing(ServerSystem->lines.Line(1), 0);
    LentLineRecord(1)->rate = 0;
    AskConnect();
    ASSERT_TRUE(SeenRequests(c.kinds.size()));
    // The line passes through "opening" before the lender's status is read:
    // wait for the state the case ends in (bounded; the checks below report a miss).
    WaitFor([&] {
      return Instance()->queue.Count() == 0 &&
             (c.state ? line->stateCode == c.state : line->stateCode != LINE_CONFIGURED);
    }, 5000);
    EXPECT_EQ(lender.Kinds(), c.kinds);
    EXPECT_EQ(lender.At(0).line, 1);
    EXPECT_EQ(lender.At(0).target, "http://127.0.0.1:8080/Gateway-Status-Query?Start," +
                                       std::to_string(GatewayIdentification()));
    EXPECT_EQ(line->satelliteConnecting, 1) << "the lender counts as answered";
    if (c.state) {
      EXPECT_EQ(line->stateCode, c.state);
    }
    EXPECT_EQ(line->up, c.up);
    EXPECT_EQ(line->satelliteUp, c.up);
    EXPECT_EQ(LentLineRecord(1)->rate, c.rate);
    EXPECT_EQ(line->connectSpeedK, c.up ? c.rate / 1000 : line->connectSpeedK);
    EXPECT_EQ(ServerSystem->lines.Line(1)->dialing, c.dialing);
    EXPECT_EQ(LentLineRecord(1)->notReady, c.notReady);
    if (c.kinds.size() > 1) {
      const SEEN post = lender.At(1);
      EXPECT_EQ(post.target, "http://127.0.0.1:8080/Gateway-Administration");
      EXPECT_EQ(post.body, "?pswd=a%5Cd%2541m&Gateway-Connection=line=1&connect=up," + std::to_string(GatewayIdentification()));
      EXPECT_EQ(line->satelliteConnectRequested, 1) << "a connect is under way";
      EXPECT_EQ(line->satelliteConnectWanted, 0);
    }
  }
}

TEST_F(LentLines, BringingTheLineUpAsksTheLenderForItsLine) {
  // The line layer's connect, by hand or on demand: a lender that has not
  // answered gets the start query and then the connect; one that has gets
  // the connect at once. Its answer finds the lender dialling.
  lender.text[LENT_START] = "W 31\r\nLine 1 External AutoDial Rate 0\r\n\r\n";
  lender.text[LENT_CONNECT] = "W 31\r\nLine 1 External Connecting Rate 0\r\n\r\n";
  const struct {
    const char* name;
    int answered;
    int onDemand;
    std::vector<int32_t> kinds;
  } cases[] = {
      {"by hand, lender not asked yet", 0, 0, {LENT_START, LENT_CONNECT}},
      {"on demand, lender not asked yet", 0, 1, {LENT_START, LENT_CONNECT}},
      {"by hand, lender answered", 1, 0, {LENT_CONNECT}},
      {"on demand, lender answered", 1, 1, {LENT_CONNECT}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard<std::mutex> lock(lender.guard);
      lender.seen.clear();
    }
    line->satelliteConnecting = c.answered;
    line->satelliteUp = line->satelliteConnectRequested = line->satelliteConnectWanted = 0;
    line->up = line->connecting = 0;
    line->down = 0;
    ServerSystem->lines.SetLineDialing(ServerSystem->lines.Line(1), 0);
    ConnectLinkInterface(1, 1, c.onDemand);
    ASSERT_TRUE(SeenRequests(c.kinds.size()));
    // The queue empties when the answer's run begins; the line's state is its end.
    WaitFor([&] {
      return Instance()->queue.Count() == 0 && ServerSystem->lines.Line(1)->dialing == 1 &&
             line->stateCode == kLineWaitingAtLender;
    }, 5000);
    EXPECT_EQ(lender.Kinds(), c.kinds);
    EXPECT_EQ(line->stateCode, kLineWaitingAtLender);
    EXPECT_EQ(line->satelliteConnectRequested, 1) << "the lender dials";
    EXPECT_EQ(line->up, 0) << "up only when the lender's line is";
  }
}

TEST_F(LentLines, AConnectGoesOnceAndTheStopEndsTheBorrowing) {
  lender.text[LENT_START] = "W 31\r\nLine 1 External AutoDial Rate 0\r\n\r\n";
  lender.text[LENT_CONNECT] = "W 31\r\nLine 1 External Connecting Rate 0\r\n\r\n";
  AskConnect();
  ASSERT_TRUE(SeenRequests(1));
  WaitFor([&] { return line->stateCode == kLineWaitingAtLender; }, 5000);
  EXPECT_EQ(LentLineRecord(1)->lenderIdentification, 31u);
  // Connect: the POST, whose answer finds the lender dialling.
  line->SetState(LINE_CONNECT_REQUESTED);
  NotifyLineStatus(line, nullptr);
  ASSERT_TRUE(SeenRequests(2));
  WaitFor([&] {
    return Instance()->queue.Count() == 0 && ServerSystem->lines.Line(1)->dialing == 1 &&
           line->stateCode == kLineWaitingAtLender;
  }, 5000);
  EXPECT_EQ(line->stateCode, kLineWaitingAtLender);
  EXPECT_EQ(line->satelliteConnectRequested, 1);
  // A second connect while the lender dials is not sent; neither is a second start.
  line->SetState(LINE_CONNECT_REQUESTED);
  NotifyLineStatus(line, nullptr);
  AskConnect();
  // The stop: the line goes down and the lender is told.
  line->SetState(LINE_DISCONNECTING);
  NotifyLineStatus(line, nullptr);
  ASSERT_TRUE(SeenRequests(3));
  EXPECT_EQ(lender.Kinds(), (std::vector<int32_t>{LENT_START, LENT_CONNECT, LENT_STOP}));
  EXPECT_EQ(lender.At(2).target, "http://127.0.0.1:8080/Gateway-Status-Query?Stop");
  EXPECT_EQ(line->up, 0);
  EXPECT_EQ(line->satelliteConnecting + line->satelliteConnectRequested + line->satelliteUp, 0);
  // A later status names another lender number; a start goes again.
  lender.text[LENT_START] = "W 32\r\n\r\n";
  AskConnect();
  ASSERT_TRUE(SeenRequests(4));
  // Written by the lender's reading thread as one atomic step.
  auto identification = [] { return std::atomic_ref<uint32_t>(LentLineRecord(1)->lenderIdentification).load(); };
  WaitFor([&] { return identification() == 32u; }, 5000);
  EXPECT_EQ(identification(), 32u);
  // A line that is not lent is left to the line callback.
  line->satellite = 0;
  AskConnect();
  line->SetState(LINE_DISCONNECTING);
  NotifyLineStatus(line, nullptr);
  EXPECT_EQ(lender.Count(), 4u);
}

TEST_F(LentLines, BorrowersAreToldOfChangesAndOneThatDoesNotAnswerIsDropped) {
  ServerSystem->configuration.enableProxyNetworking = 1;
  auto* own = new WINSOCKINTERFACE("own");
  own->AddRef();
  own->enabled = 1;
  own->dialUp = 1;
  own->lineNumber = 2;
  own->AddRef();
  LinkInterfaces->Append(own);
  ServerSystem->lines.AddSatellite("127.0.0.5:81");
  ServerSystem->lines.AddSatellite("127.0.0.6:81");
  lender.code[LENT_NOTICE] = "404";

  // A lent line is no dial-up line of this gateway: no notice.
  definition->LineStateChanged(line);
  own->up = 1;
  own->SetState(LINE_CONNECTED);
  ServerSystem->lines.Line(2)->active = 1;
  own->connectSpeed = 33600;
  definition->LineStateChanged(own);
  ASSERT_TRUE(SeenRequests(2));
  const SEEN first = lender.At(0);
  EXPECT_EQ(first.kind, LENT_NOTICE);
  EXPECT_EQ(first.target, "http://127.0.0.5:81/Gateway-Status-Query?Update");
  const std::string expected = "Wendrake " + std::to_string(GatewayIdentification()) +
                               " Gateway-Status\r\nLine 1 Proxy Closed Rate 0\r\nLine 2 External Connected Rate 33600\r\n\r\n";
  EXPECT_EQ(first.body, expected);
  const LENDERSTATUS read = ReadGatewayStatusText(first.body);
  EXPECT_EQ(read.identification, GatewayIdentification());
  EXPECT_EQ(read.connected, 1);
  EXPECT_EQ(read.highestRate, 33600u);
  // Neither answered: both dropped from the borrowers.
  WaitFor([&] { return ServerSystem->lines.satellites.IsEmpty(); }, 5000);
  EXPECT_TRUE(ServerSystem->lines.satellites.IsEmpty());

  // At shutdown: the lent line brought down, each borrower told without a body.
  ServerSystem->lines.AddSatellite("127.0.0.7:81");
  lender.code[LENT_NOTICE] = "200";
  line->up = 1;
  line->down = 0;
  line->satelliteConnecting = 1;
  EXPECT_EQ(definition->PrepareShutdown(), 1);
  ASSERT_TRUE(SeenRequests(4));
  EXPECT_EQ(lender.Kinds(), (std::vector<int32_t>{LENT_NOTICE, LENT_NOTICE, LENT_STOP, LENT_NOTICE}));
  EXPECT_EQ(lender.At(2).target, "http://127.0.0.1:8080/Gateway-Status-Query?Stop") << "the lender is told first";
  EXPECT_EQ(lender.At(3).target, "http://127.0.0.7:81/Gateway-Status-Query?Update");
  EXPECT_EQ(lender.At(3).body, "");
  EXPECT_EQ(line->up, 0);
  WaitFor([&] { return Instance()->queue.Count() == 0; }, 5000);
  EXPECT_FALSE(ServerSystem->lines.satellites.IsEmpty()) << "a borrower that answered stays";
  own->Release();
}

// Notices are separate requests that a borrower may read in either order: one
// at a time goes to a borrower, and what changed while it was on its way goes
// after it, as the status at that time, so the last one read is the latest.
TEST_F(LentLines, ABorrowerHasOneNoticeOnItsWayAndReadsTheLatestLast) {
  ServerSystem->configuration.enableProxyNetworking = 1;
  WINSOCKINTERFACE* own = AddOwnLine();
  LINEINTERFACE* record = ServerSystem->lines.Line(2);
  const auto setOwn = [&](int up) {
    own->up = up;
    own->SetState(up ? LINE_CONNECTED : LINE_DISCONNECTED);
    record->active = up;
    definition->LineStateChanged(own);
  };
  RunQueueWith(&HoldingRunner);
  const struct {
    const char* name;
    const char* answer;  // the borrower's answer to each notice
    int release;         // this gateway lets its lines go while the first is on its way
    std::vector<std::string> read;  // what each notice the borrower got tells of line 2
  } cases[] = {
      {"changes while one is on its way: the status at the end follows it", "200", 0,
       {"Line 2 External Connected", "Line 2 External Closed"}},
      {"the release while one is on its way follows it without body", "200", 1,
       {"Line 2 External Connected", ""}},
      {"a borrower that did not take it gets nothing more", "404", 0, {"Line 2 External Connected"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard<std::mutex> lock(lender.guard);
      lender.seen.clear();
      lender.code[LENT_NOTICE] = c.answer;
    }
    ServerSystem->lines.AddSatellite("127.0.0.5:81");
    setOwn(1);
    ASSERT_TRUE(WaitFor([&] { return HeldCount() == 1; }, 5000));
    // Down, up and down again while the first is on its way.
    setOwn(0);
    setOwn(1);
    setOwn(0);
    if (c.release) definition->ReleaseLentLines();
    EXPECT_EQ(HeldCount(), 1u) << "nothing more goes while one is on its way";
    for (size_t answered = 0; answered < c.read.size(); ++answered) {
      ASSERT_TRUE(WaitFor([&] { return HeldCount() == 1; }, 5000)) << answered;
      ASSERT_TRUE(AnswerOldestHeld());
    }
    ASSERT_TRUE(WaitFor([&] { return Instance()->queue.Count() == 0; }, 5000));
    EXPECT_EQ(HeldCount(), 0u);
    ASSERT_EQ(lender.Count(), c.read.size());
    for (size_t i = 0; i < c.read.size(); ++i) {
      const SEEN seen = lender.At(i);
      EXPECT_EQ(seen.target, "http://127.0.0.5:81/Gateway-Status-Query?Update") << i;
      if (!c.read[i].empty())
        EXPECT_NE(seen.body.find(c.read[i]), std::string::npos) << i << ": " << seen.body;
      else
        EXPECT_EQ(seen.body, "") << i;
    }
  }
  own->Release();
}

TEST_F(LentLines, TheStatusTextShowsEachOwnLinesState) {
  WINSOCKINTERFACE* own = AddOwnLine();
  LINEINTERFACE* record = ServerSystem->lines.Line(2);
  const struct {
    const char* name;
    int active, dialing, connecting, up, uponRequest;
    const char* shown;
  } cases[] = {
      {"idle, connects upon request", 0, 0, 0, 0, 1, "AutoDial Rate 0"},
      {"idle", 0, 0, 0, 0, 0, "Closed Rate 0"},
      {"a dial asked for, its worker not yet at the line", 0, 1, 0, 0, 1, "Connecting Rate 0"},
      {"dialling", 1, 1, 1, 0, 1, "Connecting Rate 0"},
      {"connected", 1, 0, 0, 1, 1, "Connected Rate 33600"},
      {"active, the line not yet dialled", 1, 1, 0, 0, 0, "Connecting Rate 0"},
      {"active, neither dialled nor dialling", 1, 0, 0, 0, 0, "Closed Rate 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServerSystem->lines.SetLineActive(record, c.active);
    ServerSystem->lines.SetLineDialing(record, c.dialing);
    own->connecting = c.connecting;
    own->up = c.up;
    record->options[LO_CONNECT_UPON_REQUEST] = c.uponRequest;
    const std::string text = GatewayStatusText(&ServerSystem->lines, 1);
    EXPECT_NE(text.find(std::string("\r\nLine 2 External ") + c.shown + "\r\n"), std::string::npos) << text;
  }
  ServerSystem->lines.SetLineActive(record, 0);
  ServerSystem->lines.SetLineDialing(record, 0);
  own->up = 0;
  own->Release();
}

TEST_F(LentLines, AStatusPostedByTheLenderIsReadForItsLineOnly) {
  auto* request = dynamic_cast<HTTPREQUEST*>([&] {
    std::string text = "POST http://127.0.0.9/Gateway-Status-Query?Update HTTP/1.0\\r\\nContent-Length: 42\\r\\n\\r\\n"
                       "W 3\r\nLine 1 External Connected Rate 2400\r\n\r\n";
    TEXTSPAN span(text.data(), int32_t(text.size()));
    return definition->CreateRequest(&span);
  }());
  ASSERT_NE(request, nullptr);
  request->requestKind = LENT_NOTICE_RECEIVED;
  struct CASE {
    const char* peer;
    int32_t line;
  } peers[] = {{"127.0.0.1", 1}, {"127.0.0.2", 0}, {"", 0}, {nullptr, 0}};
  for (const auto& p : peers) EXPECT_EQ(FindLentLineByLender(p.peer), p.line) << (p.peer ? p.peer : "null");
  request->lentLineNumber = FindLentLineByLender("127.0.0.1");
  line->satelliteConnecting = 1;  // the line borrows
  definition->LentLineResult(request, nullptr);
  EXPECT_EQ(line->up, 1);
  EXPECT_EQ(LentLineRecord(1)->rate, 2400u);
  EXPECT_EQ(LentLineRecord(1)->lenderIdentification, 3u);
  // Not a lent line, or a line asked to disconnect: nothing changes.
  line->disconnectRequest = 1;
  EXPECT_EQ(definition->ReadLenderStatus(line, "W 4\r\n\r\n"), 0);
  EXPECT_EQ(LentLineRecord(1)->lenderIdentification, 3u);
  EXPECT_EQ(definition->ReadLenderStatus(nullptr, ""), 0);
  request->Release();
}

TEST_F(LentLines, NoticesAndAnswersThatCrossTheStopChangeNothing) {
  // What the lender reports in each: its line connected.
  const std::string connected = "W 3\r\nLine 1 External Connected Rate 2400\r\n\r\n";
  const struct {
    const char* name;
    int32_t kind;
    int borrowing;  // the lender answered the start, and no stop since
    int stopped;    // the borrower let the line go before it came
    int up;
  } cases[] = {
      {"a notice while the line borrows", LENT_NOTICE_RECEIVED, 1, 0, 1},
      {"a notice after the stop", LENT_NOTICE_RECEIVED, 1, 1, 0},
      {"a notice before the lender answered the start", LENT_NOTICE_RECEIVED, 0, 0, 0},
      {"the answer to a start after the stop", LENT_START, 1, 1, 0},
      {"the answer to a connect after the stop", LENT_CONNECT, 1, 1, 0},
      {"the answer to a start no longer awaited", LENT_START, 0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    line->Disconnect(0, 0);
    line->satelliteUp = line->satelliteConnectRequested = line->satelliteConnectWanted = 0;
    line->satelliteConnecting = c.borrowing;
    LentLineRecord(1)->rate = 0;
    if (c.stopped) {
      line->SetState(LINE_DISCONNECTING);
      NotifyLineStatus(line, nullptr);
      ASSERT_EQ(line->satelliteConnecting, 0);
    }
    const int notice = c.kind == LENT_NOTICE_RECEIVED;
    std::string text = notice ? "POST http://127.0.0.9/Gateway-Status-Query?Update HTTP/1.0\\r\\nContent-Length: " +
                                    std::to_string(connected.size()) + "\\r\\n\\r\\n" + connected
                              : "GET http://127.0.0.1:8080/Gateway-Status-Query?Start,1 HTTP/1.0\\r\\n\\r\\n";
    TEXTSPAN span(text.data(), int32_t(text.size()));
    auto* request = dynamic_cast<HTTPREQUEST*>(definition->CreateRequest(&span));
    ASSERT_NE(request, nullptr);
    request->requestKind = c.kind;
    request->lentLineNumber = 1;
    HTTPRESPONSE* reply = notice ? nullptr : LenderReply(request, "200", connected);
    definition->LentLineResult(request, reply);
    if (reply) reply->Release();
    request->Release();
    EXPECT_EQ(line->up, c.up);
    EXPECT_EQ(line->satelliteUp, c.up);
    EXPECT_EQ(line->satelliteConnecting, c.borrowing && !c.stopped ? 1 : 0);
    EXPECT_EQ(LentLineRecord(1)->rate, c.up ? 2400u : 0u);
  }
  // The queue empties when a run takes the last stop, before the lender sees it.
  EXPECT_TRUE(SeenRequests(3));
  EXPECT_EQ(lender.Kinds(), (std::vector<int32_t>{LENT_STOP, LENT_STOP, LENT_STOP}));
}

// A connect's answer and the lender's notices come on separate connections:
// a notice read while the connect was on its way stands, the answer (what the
// lender saw when it took the connect) is not read over it; without a notice
// the answer is read.
TEST_F(LentLines, ANoticeReadWhileAConnectWasOnItsWayIsNotUndoneByItsAnswer) {
  RunQueueWith(&HoldingRunner);
  lender.text[LENT_CONNECT] = "W 3\r\nLine 1 External Connecting Rate 0\r\n\r\n";
  const std::string connected = "W 3\r\nLine 1 External Connected Rate 2400\r\n\r\n";
  const struct {
    const char* name;
    int notice;
    int up;
    int32_t state;
  } cases[] = {
      {"the lender's line came up, noticed before the answer", 1, 1, LINE_CONNECTED},
      {"no notice: the answer finds the lender dialling", 0, 0, kLineWaitingAtLender},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    line->Disconnect(0, 0);
    line->satelliteConnecting = 1;  // the lender answered the start
    line->satelliteUp = line->satelliteConnectRequested = line->satelliteConnectWanted = 0;
    LentLineRecord(1)->rate = 0;
    line->SetState(LINE_CONNECT_REQUESTED);
    NotifyLineStatus(line, nullptr);
    ASSERT_TRUE(WaitFor([&] { return HeldCount() == 1; }, 5000));
    if (c.notice) {
      std::string text = "POST http://127.0.0.9/Gateway-Status-Query?Update HTTP/1.0\r\nContent-Length: " +
                         std::to_string(connected.size()) + "\r\n\r\n" + connected;
      TEXTSPAN span(text.data(), int32_t(text.size()));
      auto* notice = dynamic_cast<HTTPREQUEST*>(definition->CreateRequest(&span));
      ASSERT_NE(notice, nullptr);
      notice->requestKind = LENT_NOTICE_RECEIVED;
      notice->lentLineNumber = 1;
      definition->LentLineResult(notice, nullptr);
      notice->Release();
      ASSERT_EQ(line->up, 1);
    }
    ASSERT_TRUE(AnswerOldestHeld());
    ASSERT_TRUE(WaitFor([&] { return Instance()->queue.Count() == 0; }, 5000));
    EXPECT_EQ(lender.Kinds().back(), LENT_CONNECT);
    EXPECT_EQ(line->up, c.up);
    EXPECT_EQ(line->satelliteUp, c.up);
    EXPECT_EQ(line->stateCode, c.state);
    EXPECT_EQ(LentLineRecord(1)->rate, c.up ? 2400u : 0u);
  }
}

TEST_F(LentLines, ARequestWhoseRunEndedUnansweredIsReplacedAndDroppedOnce) {
  // Each start's run ends without its answer reaching the line, so the start
  // is still the line's pending request when the next one replaces it; the
  // last is dropped when the service stops. Each goes once, whatever ended it.
  RunQueueWith(&UnansweredRunner);
  g_endedUnanswered = 0;
  for (int round = 1; round <= 3; ++round) {
    SCOPED_TRACE(round);
    AskConnect();
    ASSERT_TRUE(WaitFor([&] { return g_endedUnanswered.load() >= round; }, 5000));
    LOCALREQUEST* pending = LentLineRecord(1)->pending;
    ASSERT_NE(pending, nullptr);
    EXPECT_EQ(pending->RefCount(), 1) << "only the line's own reference is left";
    EXPECT_EQ(line->satelliteConnecting, 0) << "nothing was read";
  }
  ForgetLentLineRequests();
  EXPECT_EQ(LentLineRecord(1)->pending, nullptr);
}
