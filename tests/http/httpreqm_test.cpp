// The HTTP request monitor: requests made from heads and submitted texts, and
// the browser side over real sockets on 127.0.0.1 (heads and bodies cut
// anywhere, refused heads answered with their page, persistence).
#include "http/httpreqm.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "../gateways/telpeers.h"
#include "gateways/telappl.h"
#include "http/httpcach.h"
#include "http/httpflow.h"
#include "http/httplent.h"
#include "http/httpmeth.h"
#include "http/httpobj.h"
#include "http/httpreq.h"
#include "http/httpresp.h"
#include "os/ossock.h"
#include "platform/pgmthrea.h"
#include "platform/strutil.h"
#include "server/appmgr.h"
#include "server/svrsys.h"
#include "replyfeed.h"
#include "support/iobuftest.h"
#include "support/linktest.h"
#include "support/objtest.h"
#include "support/sockwait.h"
#include "support/svcroot.h"

namespace {

struct TEXTCASE {
  const char* text;
  int decode;
  int http11;
  const char* tag;   // null: no request
  const char* code;  // the code when there is none
  int parsed;
};

}  // namespace

TEST(HttpRequestText, MethodClassesRefusalsAndSubmittedEscapes) {
  const TEXTCASE cases[] = {
      {"GET http://h.test/a HTTP/1.0\r\n\r\n", 0, 1, "HGET", "", 1},
      {"get http://h.test/a HTTP/1.1\r\nHost: h.test\r\n\r\n", 0, 1, "HGET", "", 1},
      {"POST http://h.test/f HTTP/1.0\r\nContent-Length: 3\r\n\r\n", 0, 1, "HPST", "", 1},
      {"PROPFIND http://h.test/ HTTP/1.1\r\nHost: h.test\r\n\r\n", 0, 1, "HCMD", "", 1},
      {"CONNECT h.test:443 HTTP/1.0\r\n\r\n", 0, 1, "HCON", "", 1},
      {"TRACE http://h.test/ HTTP/1.1\r\n\r\n", 0, 0, nullptr, "405", 0},
      {"OPTIONS * HTTP/1.1\r\n\r\n", 0, 0, nullptr, "405", 0},
      {"", 0, 1, nullptr, "457", 0},
      {"\r\n\r\n", 0, 1, nullptr, "457", 0},
      {"G\x01T http://h.test/ HTTP/1.0\r\n\r\n", 0, 1, nullptr, "457", 0},
      {"GET http://h.test/a HTTP/1.0\\r\\nX-A: 1\\r\\n\\r\\n", 1, 1, "HGET", "", 1},
      {"GET http://h.test/a HTTP/1.0\\q", 1, 1, nullptr, "457", 0},
      // A request line without a target, or a simple line of another method
      // than GET, is no request.
      {"GARBAGE\r\n\r\n", 0, 1, "HCMD", "", 0},
      {"GARBAGE", 0, 1, "HCMD", "", 0},
      {"GET  \r\n\r\n", 0, 1, "HGET", "", 0},
      {"POST /f\r\n", 0, 1, "HPST", "", 0},
      {"GET /old\r\n", 0, 1, "HGET", "", 1},
      // Two lengths: ambiguous framing does not parse.
      {"POST http://h.test/ HTTP/1.0\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n", 0, 1,
       "HPST", "", 0},
  };
  for (const TEXTCASE& c : cases) {
    SCOPED_TRACE(c.text);
    HTTPCFG cfg;
    cfg.supportHttp11 = c.http11;
    HTTPREQMONITOR monitor(nullptr, REQUESTMONITOR::kInbound, &cfg);
    char code[4] = "xx";
    HTTPREQUEST* request = monitor.CreateRequestFromText(c.text, -1, code, c.decode);
    if (!c.tag) {
      EXPECT_EQ(request, nullptr);
      EXPECT_STREQ(code, c.code);
      continue;
    }
    ASSERT_NE(request, nullptr);
    char tag[5] = {};
    std::memcpy(tag, c.tag, 4);
    EXPECT_EQ(request->ClassTag(), MakeTag(tag));
    EXPECT_EQ(request->parsed, c.parsed);
    EXPECT_EQ(request->fromSubmittedText, c.decode);
    if (c.decode && c.parsed) {
      EXPECT_EQ(request->HeaderValue("X-A"), "1");
    }
    request->Release();
  }
}

// A head ends at its first blank line; a browser's request line without a
// version (the old simple form) has no headers and ends at its line end, as
// a reply's status line never does.
TEST(HttpRequestText, HeadEndsAtTheFirstBlankLineOrAtAVersionlessRequestLine) {
  struct CASE {
    std::string bytes;
    size_t end;         // as any head
    size_t requestEnd;  // as a browser's request
  } cases[] = {
      {"GET / HTTP/1.0\r\n\r\n", 18, 18},
      {"GET / HTTP/1.0\n\nbody", 16, 16},
      {"GET / HTTP/1.0\r\nA: b\r\n\r\nrest", 24, 24},
      {"GET / HTTP/1.0\r\nA: b\r\n", 0, 0},
      {"GET / HTTP/1.0\r\n\r", 0, 0},
      {"GET / HTTP/1.1 \t\r\n", 0, 0},
      {"", 0, 0},
      {std::string("\0\n\n", 3), 3, 2},
      {std::string(20000, 'x'), 0, 0},
      {"GET http://h/\r\n", 0, 15},
      {"GET http://h/\nA: b\n\n", 20, 14},
      {"GET http://h/ HTTP\r\n", 0, 20},
      {"GET http://h/ HTTP/1.0", 0, 0},
      {"GET http://h/", 0, 0},
      {"\r\n", 0, 0},
      {" \t\r\nGET / HTTP/1.0\r\n\r\n", 22, 22},
      {std::string("\x01\xff\0\n", 4), 0, 4},
      {"HTTP/1.1 200 OK\r\n", 0, 17},
  };
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.bytes.substr(0, 40));
    EXPECT_EQ(FindHeadEnd(c.bytes.data(), c.bytes.size()), c.end);
    EXPECT_EQ(FindRequestHeadEnd(c.bytes.data(), c.bytes.size()), c.requestEnd);
  }
}

// The chunk reader serves request and reply bodies: chunks are taken as
// their bytes arrive (a chunk not yet whole is never held whole: what is left
// of it waits under a size line of its own), the rest waits; a broken or
// oversized framing is told before the chunk's bytes are awaited, and
// nothing after the last chunk's blank line is taken.
TEST(HttpChunks, WholeChunksAreTakenBrokenAndOversizedFramingIsRefused) {
  struct CASE {
    const char* name;
    std::string in;
    int64_t limit;
    CHUNKS result;
    std::string out;
    std::string left;
  } cases[] = {
      {"one chunk and the last", "3\r\nabc\r\n0\r\n\r\n", 100, CHUNKS::ended, "abc", ""},
      {"bare line feeds", "3\nabc\n0\n\n", 100, CHUNKS::ended, "abc", ""},
      {"extension and upper-case hex", "A;name=v\r\n0123456789\r\n0\r\n\r\n", 100, CHUNKS::ended,
       "0123456789", ""},
      {"trailers dropped, the next request kept", "1\r\nx\r\n0\r\nT: 1\r\nU: 2\r\n\r\nGET /", 100,
       CHUNKS::ended, "x", "GET /"},
      {"binary bytes in a chunk", std::string("3\r\n\0\xff\n\r\n0\r\n\r\n", 13), 100, CHUNKS::ended,
       std::string("\0\xff\n", 3), ""},
      {"empty body", "0\r\n\r\n", 0, CHUNKS::ended, "", ""},
      {"size line cut", "1", 100, CHUNKS::more, "", "1"},
      {"chunk cut", "5\r\nab", 100, CHUNKS::more, "ab", "3\n"},
      {"chunk cut after its size line", "5;x=y\r\n", 100, CHUNKS::more, "", "5;x=y\r\n"},
      {"the rest of a cut chunk", "3\r\ncde\r\n0\r\n\r\n", 100, CHUNKS::ended, "cde", ""},
      {"line end after the chunk still coming", "2\r\nab\r", 100, CHUNKS::more, "", "2\r\nab\r"},
      {"second chunk cut", "2\r\nab\r\n3\r\nc", 100, CHUNKS::more, "abc", "2\n"},
      {"trailer cut", "0\r\nT: 1\r\n", 100, CHUNKS::more, "", "0\r\nT: 1\r\n"},
      {"nothing yet", "", 100, CHUNKS::more, "", ""},
      {"size not hexadecimal", "zz\r\nab\r\n", 100, CHUNKS::broken, "", ""},
      {"empty size line", "\r\nab\r\n", 100, CHUNKS::broken, "", ""},
      {"negative size", "-1\r\nab\r\n", 100, CHUNKS::broken, "", ""},
      {"size beyond 32 bits", "100000000\r\n", INT64_MAX, CHUNKS::broken, "", ""},
      {"size of 17 digits", "00000000000000001\r\nx\r\n", 100, CHUNKS::broken, "", ""},
      {"chunk longer than its size", "2\r\nabc\r\n0\r\n\r\n", 100, CHUNKS::broken, "", ""},
      {"size beyond the limit, told at once", "65\r\n", 100, CHUNKS::broken, "", ""},
      {"chunks adding up beyond the limit", "40\r\n" + std::string(64, 'a') + "\r\n30\r\n", 100,
       CHUNKS::broken, std::string(64, 'a'), ""},
      {"size line without end, too long", std::string(2000, '0'), 100, CHUNKS::broken, "", ""},
      {"size line too long", std::string(1100, ' ') + "1\r\nx\r\n", 100, CHUNKS::broken, "", ""},
      {"trailer without end, too long", "0\r\n" + std::string(2000, 'T'), 100, CHUNKS::broken, "", ""},
  };
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.name);
    std::string in = c.in, out;
    const CHUNKS result = DecodeChunks(in, out, c.limit);
    EXPECT_EQ(int(result), int(c.result));
    EXPECT_EQ(out, c.out);
    if (result != CHUNKS::broken) {
      EXPECT_EQ(in, c.left);
    }
  }
  // Fed a byte at a time, the chunks come out whole and the rest is left;
  // no more than a size line and a line end is ever held of them.
  const std::string whole = "4;a=b\r\nWiki\r\n5\r\npedia\r\n0\r\nX: y\r\n\r\nnext";
  std::string in, out;
  CHUNKS result = CHUNKS::more;
  for (size_t i = 0; i < whole.size() && result == CHUNKS::more; ++i) {
    in += whole[i];
    result = DecodeChunks(in, out, 100);
    EXPECT_LE(in.size(), 12u) << in;
  }
  EXPECT_EQ(int(result), int(CHUNKS::ended));
  EXPECT_EQ(out, "Wikipedia");
  EXPECT_EQ(in, "");
}

namespace {

// The browser side of an HTTP service: the relay definition with the HTTP
// monitor inbound; each submitted request is kept and answered at once with a
// reply whose body names the request's path and body.
class TESTHTTP : public TELDEFINITION {
 public:
  using TELDEFINITION::TELDEFINITION;
  int StartApplication() override {
    if (!control) {
      control = new WINSOCKCONTROL;
      control->AddRef();
    }
    control->receiveHook = &FrameHttpStream;
    return TELDEFINITION::StartApplication();
  }
  int SubmitRequest(DATAREQUEST* request) override {
    auto* http = dynamic_cast<HTTPREQUEST*>(request);
    if (!http) return 0;
    std::string body;
    if (http->body && http->body->DataLength() > 0) {
      char copy[4096];
      TEXTSPAN got(copy, int32_t(sizeof copy));
      int32_t n = http->body->GetData(got);
      body.assign(copy, size_t(n > 0 ? n : 0));
    }
    {
      std::lock_guard<std::mutex> lock(guard);
      paths.push_back(http->Path());
      bodies.push_back(body);
    }
    if (holdPath == http->Path()) {
      // Answered later, by the test.
      std::lock_guard<std::mutex> lock(guard);
      request->AddRef();
      held = http;
      // How much of the answer before had gone onto the link when it came.
      bodyBytesBeforeHeld = request->connection ? request->connection->bodyBytesSent : -1;
      return 1;
    }
    if (pagedOut && http->Path() == "/paged") {
      // A body held in buffers paged out to the swap file.
      DATAOBJECT* object = pagedOut->Object(pagedBytes);
      object->SetComplete(1, 0);
      EXPECT_GT(object->PageOutData(0), 0);
      Answer(http, object, pagedBytes.size());
      return 1;
    }
    std::string page = http->Path() == "/big" ? bigPage : http->Path() + "|" + body;
    auto* object = new DATAOBJECT(nullptr, nullptr, 0, 0);
    object->AddRef();
    object->SetData(std::string_view(page), 1);
    object->complete = 1;
    Answer(http, object, page.size(), twicePath == http->Path() ? &twice : nullptr);
    return 1;
  }
  // The request held back: 1 once it came.
  int Held() {
    std::lock_guard<std::mutex> lock(guard);
    return held ? 1 : 0;
  }
  // Answers the request held back as any other.
  void AnswerHeld() {
    HTTPREQUEST* http = nullptr;
    {
      std::lock_guard<std::mutex> lock(guard);
      std::swap(http, held);
    }
    if (!http) return;
    const std::string page = http->Path() + "|";
    auto* object = new DATAOBJECT(nullptr, nullptr, 0, 0);
    object->AddRef();
    object->SetData(std::string_view(page), 1);
    object->complete = 1;
    Answer(http, object, page.size());
    http->Release();
  }
  std::mutex guard;
  std::vector<std::string> paths;
  std::vector<std::string> bodies;
  HTTPCFG settings;
  std::string holdPath;         // a request for this path is answered by AnswerHeld
  HTTPREQUEST* held = nullptr;  // under guard
  int64_t bodyBytesBeforeHeld = -1;
  SWAPSTORE* pagedOut = nullptr;  // "/paged" is answered with pagedBytes from it
  std::string pagedBytes;
  std::string bigPage;  // the page of "/big"
  // A request for this path has its reply queued twice, as one whose body
  // streams in is (for a piece, then at its end); the reply, held.
  std::string twicePath;
  HTTPRESPONSE* twice = nullptr;

 protected:
  // The reply with the object as its body (its reference taken over), queued
  // on the request's connection; the request is done. With `twice`, the
  // reply is queued once more before, and kept there (a reference).
  static void Answer(HTTPREQUEST* http, DATAOBJECT* object, size_t length, HTTPRESPONSE** twice = nullptr) {
    auto* reply = new HTTPRESPONSE(http, "HTTP/1.0 200 OK\r\n\r\n", -1, 0);
    reply->AddRef();
    reply->ParseHead();
    reply->SetHeader("Content-Length", std::to_string(length).c_str());
    reply->body = object;
    reply->hasBody = 1;
    if (twice) {
      reply->AddRef();
      *twice = reply;
      http->connection->QueueResult(reply);
    }
    int queued = QueueFinished(reply, http->connection, 1);
    if (!queued) reply->Finish();
    http->Finish();
  }
  TCPREQMONITOR* NewMonitor(WINSOCKCONTROL* controlArg, int32_t direction) override {
    if (direction != REQUESTMONITOR::kInbound) return TELDEFINITION::NewMonitor(controlArg, direction);
    auto* made = new HTTPREQMONITOR(controlArg, direction, &settings);
    // Browsers get no dialogue; as the service's own connection events do, an
    // opened connection is half-closed: a browser may end its sending behind
    // its requests and still read their answers.
    made->statusCallback = [](DATACONNECTION* connection, int event) {
      if (event == CONN_OPENED) HalfCloseLink(connection);
    };
    return made;
  }
};

class HttpMonitorSockets : public SERVICEROOT {
 protected:
  void SetUp() override {
    SERVICEROOT::SetUp();
    type = new TELAPPTYPE("HTTP", "HTTP", 1, 1);
    type->AddRef();
    OnLoopback(type->Settings());
    definition = new TESTHTTP(type, 1);
    definition->AddRef();
    type->definition = definition;
  }
  void TearDown() override {
    if (started) StopService(definition, false);
    type->definition = nullptr;
    definition->Release();
    type->Release();
    SERVICEROOT::TearDown();
  }
  void Start() {
    ASSERT_EQ(definition->StartApplication(), 1);
    started = 1;
    port = uint16_t(std::atoi(definition->ListeningPort()));
  }
  // Sends the pieces one by one and reads until the gateway closes.
  std::string Exchange(const std::vector<std::string>& pieces, bool* closed) {
    int fd = ConnectFrom(nullptr, port);
    EXPECT_GE(fd, 0);
    std::string got;
    if (fd < 0) return got;
    for (const std::string& piece : pieces) SendAll(fd, piece);
    *closed = ReadToEnd(fd, &got);
    ::close(fd);
    return got;
  }

  // Starts the service with kept browser connections and writes the requests
  // on a new one at once: its socket, or -1.
  int StartKept(const std::string& requests) {
    definition->settings.persistentClientConnections = 1;
    Start();
    const int fd = port ? ConnectFrom(nullptr, port) : -1;
    if (fd >= 0 && !SendAll(fd, requests)) {
      ::close(fd);
      return -1;
    }
    return fd;
  }

  // Nothing more comes before the gateway closes the connection (closed here
  // too), and the service was asked for the paths in their order.
  void ExpectClosedAfter(int fd, const std::vector<std::string>& asked) {
    std::string rest;
    EXPECT_TRUE(ReadToEnd(fd, &rest));
    EXPECT_EQ(rest, "");
    ::close(fd);
    std::lock_guard<std::mutex> lock(definition->guard);
    EXPECT_EQ(definition->paths, asked);
  }

  TELAPPTYPE* type = nullptr;
  TESTHTTP* definition = nullptr;
  int started = 0;
  uint16_t port = 0;
};

std::string Reply(const std::string& page) {
  return "HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(page.size()) + "\r\n\r\n" + page;
}

}  // namespace

TEST_F(HttpMonitorSockets, HeadsAndBodiesCutAnywhereAreServedAndTheConnectionCloses) {
  Start();
  const std::string get = "GET http://h.test/a HTTP/1.0\r\nHost: h.test\r\n\r\n";
  const std::string post = "POST http://h.test/f HTTP/1.0\r\nContent-Length: 5\r\n\r\n";
  const std::string chunked = "POST http://h.test/c HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n";
  struct CASE {
    const char* name;
    std::vector<std::string> pieces;
    std::string page;
  } cases[] = {
      {"one write", {get}, "/a|"},
      {"head cut", {get.substr(0, 5), get.substr(5, 20), get.substr(25)}, "/a|"},
      {"blank line cut", {get.substr(0, get.size() - 1), "\n"}, "/a|"},
      {"post in one write", {post + "hello"}, "/f|hello"},
      {"body after head", {post, "he", "llo"}, "/f|hello"},
      {"body cut with the head", {post + "h", "ello"}, "/f|hello"},
      {"chunked body in one write", {chunked + "2\r\nhe\r\n3;x\r\nllo\r\n0\r\nT: 1\r\n\r\n"}, "/c|hello"},
      {"chunked body cut anywhere", {chunked + "2\r", "\nh", "e\r\n3\r\nl", "lo\r\n0\r\n", "\r\n"}, "/c|hello"},
      {"empty chunked body", {chunked, "0\r\n\r\n"}, "/c|"},
      // Bytes behind a request on a connection that is not kept are dropped.
      {"two requests", {get + get}, "/a|"},
  };
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.name);
    bool closed = false;
    EXPECT_EQ(Exchange(c.pieces, &closed), Reply(c.page));
    EXPECT_TRUE(closed);
  }
}

TEST_F(HttpMonitorSockets, RefusedHeadsGetTheirPageAndTheConnectionCloses) {
  definition->settings.supportHttp11 = 0;
  Start();
  struct CASE {
    std::string head;
    const char* status;
    int allowChecked;
  } cases[] = {
      {"TRACE http://h.test/ HTTP/1.1\r\n\r\n", "HTTP/1.0 405", 1},
      {"\x01\x02\x03 x\r\n\r\n", "HTTP/1.0 457", 0},
      {"GET http://h.test/ HTTP/1.0\r\nBad header line\r\n\r\n", "HTTP/1.0 457", 0},
      {"POST http://h.test/ HTTP/1.0\r\nContent-Length: 1\r\nTransfer-Encoding: chunked\r\n\r\n",
       "HTTP/1.0 457", 0},
      {"GET http://h.test/ HTTP/1.0\r\nX: " + std::string(kMaxRequestHead, 'a') + "\r\n\r\n",
       "HTTP/1.0 457", 0},
      {"POST http://h.test/ HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n", "HTTP/1.0 457", 0},
      // Broken chunks: refused while the body is read, before the request goes on.
      {"POST http://h.test/ HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nab\r\n", "HTTP/1.0 457", 0},
      {"POST http://h.test/ HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nabc\r\n0\r\n\r\n",
       "HTTP/1.0 457", 0},
      {"POST http://h.test/ HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n" + std::string(3000, '1'),
       "HTTP/1.0 457", 0},
      {"POST http://h.test/ HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n7fffffff\r\nabc", "HTTP/1.0 457", 0},
  };
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.head.substr(0, 60));
    bool closed = false;
    std::string got = Exchange({c.head}, &closed);
    EXPECT_EQ(got.compare(0, std::strlen(c.status), c.status), 0) << got.substr(0, 200);
    EXPECT_TRUE(closed);
    if (c.allowChecked) {
      size_t allow = got.find("Allow: ");
      ASSERT_NE(allow, std::string::npos);
      std::string line = got.substr(allow, got.find("\r\n", allow) - allow);
      EXPECT_EQ(line.find("TRACE"), std::string::npos) << line;
      EXPECT_EQ(line.find("OPTIONS"), std::string::npos) << line;
      EXPECT_NE(line.find("GET"), std::string::npos) << line;
    }
  }
  std::lock_guard<std::mutex> lock(definition->guard);
  EXPECT_TRUE(definition->paths.empty());
}

TEST_F(HttpMonitorSockets, APersistentConnectionServesUntilARequestAsksToClose) {
  definition->settings.persistentClientConnections = 1;
  Start();
  int fd = ConnectFrom(nullptr, port);
  ASSERT_GE(fd, 0);
  const char* paths[] = {"/1", "/2", "/3"};
  for (const char* path : paths) {
    SCOPED_TRACE(path);
    const bool last = std::strcmp(path, "/3") == 0;
    std::string head = std::string("GET http://h.test") + path + " HTTP/1.1\r\nHost: h.test\r\n" +
                       (last ? "Connection: close\r\n" : "") + "\r\n";
    ASSERT_TRUE(SendAll(fd, head));
    const std::string want = Reply(std::string(path) + "|");
    EXPECT_EQ(ReadBytes(fd, want.size()), want);
  }
  ExpectClosedAfter(fd, {"/1", "/2", "/3"});
}

// A kept connection's first reply has its body paged out and is sent in two
// steps (the page-in, then the body); the request behind it asks to close and
// is answered only later. The first reply counts as sent only once its body
// is out: the request behind it is taken then, and the connection closes
// after that request's own reply, not after the first one.
TEST_F(HttpMonitorSockets, APipelinedRequestBehindAPagedInReplyGetsItsOwnAnswerBeforeTheClose) {
  SWAPSTORE swap(64);
  swap.Open();
  definition->pagedOut = &swap;
  definition->pagedBytes = PatternBytes(8 * 64 + 10, 9);
  definition->holdPath = "/held";
  const int fd = StartKept(
      "GET http://h.test/paged HTTP/1.1\r\nHost: h.test\r\n\r\n"
      "GET http://h.test/held HTTP/1.1\r\nHost: h.test\r\nConnection: close\r\n\r\n");
  ASSERT_GE(fd, 0);
  const std::string first = "HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(definition->pagedBytes.size()) +
                            "\r\n\r\n" + definition->pagedBytes;
  EXPECT_EQ(ReadBytes(fd, first.size()), first);
  ASSERT_TRUE(WaitFor([&] { return definition->Held() == 1; }));
  {
    // The request behind was taken only once the whole answer before it had
    // gone, not while that one waited for its page-in.
    std::lock_guard<std::mutex> lock(definition->guard);
    EXPECT_EQ(definition->bodyBytesBeforeHeld, int64_t(definition->pagedBytes.size()));
  }
  definition->AnswerHeld();
  const std::string second = Reply("/held|");
  EXPECT_EQ(ReadBytes(fd, second.size()), second);
  ExpectClosedAfter(fd, {"/paged", "/held"});
  StopService(definition, false);
  started = 0;
  definition->pagedOut = nullptr;
  swap.Close();
}

// A reply queued twice on a kept connection (as one whose body streams in is,
// for a piece and at its end) goes out whole at its first queueing. The
// second sends nothing and does not end the exchange again: the request
// behind it is taken once, and the one written behind that waits until the
// answer before it is out, so the answers keep the browser's order.
TEST_F(HttpMonitorSockets, AReplyQueuedAgainAfterItWentOutWholeEndsItsExchangeOnce) {
  definition->twicePath = "/twice";
  definition->holdPath = "/held";
  const int fd = StartKept(
      "GET http://h.test/twice HTTP/1.1\r\nHost: h.test\r\n\r\n"
      "GET http://h.test/held HTTP/1.1\r\nHost: h.test\r\n\r\n"
      "GET http://h.test/last HTTP/1.1\r\nHost: h.test\r\nConnection: close\r\n\r\n");
  ASSERT_GE(fd, 0);
  const std::string first = Reply("/twice|");
  EXPECT_EQ(ReadBytes(fd, first.size()), first);
  ASSERT_TRUE(WaitFor([&] { return definition->Held() == 1; }));
  // Both queueings are through (the reply is done once the last of them is).
  HTTPRESPONSE* twice = definition->twice;
  ASSERT_NE(twice, nullptr);
  EXPECT_TRUE(WaitFor([&] { return twice->IsDone() != 0; }));
  {
    std::lock_guard<std::mutex> lock(definition->guard);
    const std::vector<std::string> asked = {"/twice", "/held"};
    EXPECT_EQ(definition->paths, asked) << "the last request was taken before the one before it was answered";
  }
  definition->AnswerHeld();
  const std::string rest = Reply("/held|") + Reply("/last|");
  EXPECT_EQ(ReadBytes(fd, rest.size()), rest);
  ExpectClosedAfter(fd, {"/twice", "/held", "/last"});
  definition->twice = nullptr;
  twice->Release();
}

// A kept browser ends its sending while the answer to its request is still
// on its way: more than the sockets hold, and it reads only after its end.
// The answer counted as sent once all of it was on the link; the browser
// still gets the whole of it, then the close.
TEST_F(HttpMonitorSockets, ABrowserThatEndsItsSendingGetsTheAnswerStillOnItsWayThenTheClose) {
  definition->bigPage = PatternBytes(size_t(16) << 20, 5);
  const int fd = StartKept("GET http://h.test/big HTTP/1.1\r\nHost: h.test\r\n\r\n");
  ASSERT_GE(fd, 0);
  const std::string head = ReadUntil(fd, "\r\n\r\n");
  EXPECT_EQ(head, "HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(definition->bigPage.size()) + "\r\n\r\n");
  ::shutdown(fd, SHUT_WR);
  std::string body;
  EXPECT_TRUE(ReadToEnd(fd, &body)) << "the close";
  EXPECT_EQ(body.size(), definition->bigPage.size());
  EXPECT_TRUE(body == definition->bigPage) << "the answer whole";
  ::close(fd);
}

TEST_F(HttpMonitorSockets, AnHttp10RequestIsNotKeptEvenWhenPersistenceIsOn) {
  definition->settings.persistentClientConnections = 1;
  Start();
  bool closed = false;
  EXPECT_EQ(Exchange({"GET http://h.test/x HTTP/1.0\r\n\r\n"}, &closed), Reply("/x|"));
  EXPECT_TRUE(closed);
}

namespace {

struct REPLYCASE {
  const char* name;
  std::vector<std::string> pieces;
  bool close;             // the server closes after the pieces
  int simpleRequest;
  const char* status;     // of the delivered reply; null: none delivered
  std::string body;
  int complete;           // a body object that is marked complete
  int failure;            // the connection's failure code
  const char* headHas;    // a line the forwarded head carries
  const char* headLacks;  // a header the forwarded head must not carry
};

}  // namespace

TEST(HttpReplyReading, BodiesByLengthChunksAndCloseWithTruncationAndBrokenFraming) {
  const std::string chunked =
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n6;x=y\r\n world\r\n";
  const REPLYCASE cases[] = {
      {"length", {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello"}, false, 0, "200", "hello",
       1, 0, "Content-Length: 5", nullptr},
      {"length cut anywhere", {"HTTP/1.1 200 OK\r\nCont", "ent-Length: 5\r\n\r", "\nhe", "llo"},
       false, 0, "200", "hello", 1, 0, nullptr, nullptr},
      {"more than announced", {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhello"}, false, 0,
       "200", "he", 1, 0, nullptr, nullptr},
      {"closed before the length", {"HTTP/1.0 200 OK\r\nContent-Length: 10\r\n\r\nhello"}, true,
       0, "200", "hello", 0, 9985, nullptr, nullptr},
      {"chunked", {chunked + "0\r\nT: 1\r\n\r\n"}, false, 0, "200", "hello world", 1, 0,
       "Content-Length: 11", "Transfer-Encoding"},
      {"chunked cut anywhere", {chunked.substr(0, 50), chunked.substr(50, 7), chunked.substr(57),
                                "0\r", "\n\r\n"},
       false, 0, "200", "hello world", 1, 0, nullptr, "Transfer-Encoding"},
      {"chunked closed before the last chunk", {chunked}, true, 0, "200", "hello world", 0, 9985,
       nullptr, nullptr},
      {"chunk size not hexadecimal", {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n"},
       false, 0, "456", "", 0, 9996, nullptr, nullptr},
      {"chunk without its line end", {chunked + "1\r\nab\r\n0\r\n\r\n"}, false, 0, "456", "", 0,
       9996, nullptr, nullptr},
      {"to the close", {"HTTP/1.0 200 OK\r\n\r\nabc", "def"}, true, 0, "200", "abcdef", 1, 0,
       nullptr, nullptr},
      {"interim then final", {"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nx"},
       false, 0, "200", "x", 1, 0, nullptr, nullptr},
      {"no body", {"HTTP/1.1 304 Not Modified\r\n\r\n"}, false, 0, "304", "", 0, 0, nullptr,
       nullptr},
      {"NUL in the head", {std::string("HTTP/1.1 200 OK\r\nX: a\0b\r\n\r\n", 27)}, false, 0, "456",
       "", 0, 9996, nullptr, nullptr},
      {"head never ends", {"HTTP/1.1 200 OK\r\nX: y\r\n"}, true, 0, "456", "", 0, 9996, nullptr,
       nullptr},
      {"simple request", {"<html>raw", " page"}, true, 1, "", "<html>raw page", 1, 0, nullptr,
       nullptr},
      {"still arriving", {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhe"}, false, 0, nullptr, "",
       0, 0, nullptr, nullptr},
      {"two lengths", {"HTTP/1.1 200 OK\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab"},
       false, 0, "456", "", 0, 9996, nullptr, nullptr},
  };
  SMALLBUFFERS buffers(4096);
  for (const REPLYCASE& c : cases) {
    SCOPED_TRACE(c.name);
    WAITINGSERVER waiting;
    HTTPCONNECTION* server = waiting.server;
    server->simpleRequest = c.simpleRequest;
    if (HTTPRESPONSE* reply = waiting.Feed(c.pieces, c.close, buffers.pool, c.status)) {
      DATAOBJECT* body = reply->body;
      if (std::strcmp(c.status, "456") != 0) {
        EXPECT_EQ(body ? body->Data() : std::string(), c.body);
        EXPECT_EQ(int(body && body->complete), c.complete);
      }
      std::string head = reply->Head();
      if (c.headHas) {
        EXPECT_NE(head.find(c.headHas), std::string::npos) << head;
      }
      if (c.headLacks) {
        EXPECT_EQ(head.find(c.headLacks), std::string::npos) << head;
      }
      reply->Finish();
    }
    EXPECT_EQ(server->failureCode, c.failure);
    EXPECT_EQ(server->CurrentResponse() != nullptr, c.status == nullptr);
  }
}

// A server that speaks before anything was asked of it (a tunnel's server
// greeting first, while the CONNECT is still to be paired) is not answering:
// its bytes wait whole for the request or the tunnel, and, once something is
// asked, are read as the start of the reply. Unasked bytes beyond a head's
// bound end the connection.
TEST(HttpReplyReading, BytesBeforeAnythingWasAskedWaitForTheRequest) {
  const std::string binary("\0\xff\r\n\x1a\x80 early", 11);
  struct CASE {
    const char* name;
    std::vector<std::string> unasked;  // arrive before the request goes out
    std::vector<std::string> asked;    // arrive after it
    const char* status;                // of the reply delivered at the end; null: none
    std::string body;
    int failure;
  } cases[] = {
      {"a greeting", {"early "}, {}, nullptr, "", 0},
      {"binary bytes", {binary}, {}, nullptr, "", 0},
      {"a reply's head before the request", {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhe"}, {"llo"},
       "200", "hello", 0},
      {"a head cut before the request", {"HTTP/1.1 2", "00 OK\r\nContent-Length: 1\r\n"}, {"\r\nx"}, "200",
       "x", 0},
      {"more than a head's bound", std::vector<std::string>(kMaxReplyHead / 4000 + 1, std::string(4000, 'z')), {},
       nullptr, "", 9996},
  };
  SMALLBUFFERS buffers(4096);
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.name);
    WAITINGSERVER waiting;
    HTTPCONNECTION* server = waiting.server;
    server->currentRequest = nullptr;
    FeedReply(waiting.monitor, server, c.unasked, buffers.pool);
    std::string all;
    for (const std::string& piece : c.unasked) all += piece;
    if (c.failure) {
      // Nothing was asked: no page answers it, the connection just ends.
      EXPECT_EQ(server->failureCode, c.failure);
      EXPECT_TRUE(waiting.monitor.delivered.empty());
      EXPECT_EQ(server->closeRequested, 1);
      continue;
    }
    EXPECT_TRUE(waiting.monitor.delivered.empty());
    EXPECT_EQ(server->CurrentResponse(), nullptr);
    EXPECT_TRUE(server->pendingInput == all) << server->pendingInput.size();
    if (!c.status) continue;
    // The request goes out; the rest of the reply comes.
    server->currentRequest = waiting.request;
    server->messagesHandled = 1;
    if (HTTPRESPONSE* reply = waiting.Feed(c.asked, false, buffers.pool, c.status)) {
      EXPECT_EQ(reply->body ? reply->body->Data() : std::string(), c.body);
      reply->Finish();
    }
    EXPECT_EQ(server->failureCode, 0);
  }
}

// Once the reply has been handed on and nothing more was asked, or once the
// reply failed, what the server still sends answers nothing: no second reply
// is made (not even a second "456" page), the bytes are dropped, and the
// connection closes rather than serving another exchange. A later read and
// the close after it make no reply either.
TEST(HttpReplyReading, NothingTheServerSendsAfterItsReplyEndedOrFailedBecomesAReply) {
  struct CASE {
    const char* name;
    std::vector<std::string> reply;  // the reply, read as it came
    const char* status;              // of the one reply handed on
    std::string body;
    int failure;
    std::vector<std::string> later;  // what the server sends in later reads
  } cases[] = {
      {"a whole second reply after a complete one", {"HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nx"}, "200", "x", 0,
       {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello"}},
      {"a second reply cut into pieces", {"HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\n", "x"}, "200", "x", 0,
       {"HTTP/1.1 404 Not", " Found\r\nContent-Length: 0\r\n\r\n"}},
      {"a body after a reply that has none", {"HTTP/1.1 304 Not Modified\r\n\r\n"}, "304", "", 0,
       {"<html>stray</html>"}},
      {"a reply after a broken head", {std::string("HTTP/1.1 200 OK\r\nX: a\0b\r\n\r\n", 27)}, "456", "", 9996,
       {"HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nx"}},
      {"more garbage after a broken head", {"HTTP/1.1 abc\r\n\r\n"}, "456", "", 9996, {"HTTP/1.1 xyz\r\n\r\n"}},
      {"a reply after broken chunks", {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n"}, "456", "", 9996,
       {"HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nx"}},
  };
  SMALLBUFFERS buffers(4096);
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.name);
    WAITINGSERVER waiting;
    HTTPCONNECTION* server = waiting.server;
    server->messagesHandled = 1;  // the request went out on it
    HTTPRESPONSE* reply = waiting.Feed(c.reply, false, buffers.pool, c.status);
    ASSERT_NE(reply, nullptr);
    if (std::strcmp(c.status, "456") != 0) {
      EXPECT_EQ(reply->body ? reply->body->Data() : std::string(), c.body);
    }
    EXPECT_EQ(server->failureCode, c.failure);
    EXPECT_EQ(server->surplusDropped, 0);

    std::vector<std::string> later = c.later;
    later.push_back("");  // and then the close
    FeedReply(waiting.monitor, server, later, buffers.pool);
    EXPECT_EQ(waiting.monitor.delivered.size(), 1u);
    for (size_t n = 1; n < waiting.monitor.delivered.size(); ++n)
      ADD_FAILURE() << "a reply without a request: " << waiting.monitor.delivered[n]->statusCode;
    EXPECT_EQ(server->CurrentResponse(), nullptr);
    EXPECT_TRUE(server->pendingInput.empty());
    EXPECT_EQ(server->surplusDropped, 1);
    EXPECT_EQ(server->closeRequested, 1);
    for (HTTPRESPONSE* delivered : waiting.monitor.delivered) delivered->Finish();
  }
}

// A reply that does not go to a browser as it arrives is read whole first;
// what is held of it is bounded: a body beyond the bound (running to the
// close, in chunks, or announced larger) fails with the "456" page, the
// held bytes are let go and the server's connection ends; one within it is
// read whole. Nor is a large chunk waited for whole.
// The rest of a partly held document (its first 4 of 10 bytes, kept with
// their Last-Modified) is asked for from byte 4: only a 206 from that byte of
// the same document is taken; any other answer is refused with the "456"
// page before a byte of it is read, and the held part is no longer kept.
TEST(HttpReplyReading, OnlyTheRestOfTheSameDocumentContinuesAPartHeld) {
  const std::string kept = "Mon, 01 Jan 2024 00:00:00 GMT";
  struct CASE {
    const char* name;
    std::string head;
    const char* status;
  } cases[] = {
      {"the rest of the same document",
       "HTTP/1.1 206 Partial\r\nContent-Range: bytes 4-9/10\r\nLast-Modified: " + kept + "\r\n", "206"},
      {"the rest, no date told", "HTTP/1.1 206 Partial\r\nContent-Range: bytes 4-9/10\r\n", "206"},
      {"the whole document instead", "HTTP/1.1 200 OK\r\nLast-Modified: " + kept + "\r\n", "456"},
      {"another place", "HTTP/1.1 206 Partial\r\nContent-Range: bytes 0-5/10\r\n", "456"},
      {"changed since",
       "HTTP/1.1 206 Partial\r\nContent-Range: bytes 4-9/10\r\nLast-Modified: Tue, 02 Jan 2024 00:00:00 GMT\r\n",
       "456"},
      {"not a success", "HTTP/1.1 412 Precondition Failed\r\n", "456"},
  };
  SMALLBUFFERS buffers(4096);
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.name);
    WAITINGSERVER waiting;
    auto* object = new HTTPOBJECT(nullptr, nullptr, "/doc", 1, 0);
    object->AddRef();
    object->SetData(std::string("abcd"));
    object->expectedTotal = 10;
    object->storable = 1;
    object->modified = TIMEVALUE(TIMEVALUE().Parse(kept.c_str(), 0));
    object->AddRef();  // the request's
    waiting.request->CacheUse().object = object;
    waiting.request->continuing = 1;
    waiting.request->rangeRequest = 1;
    waiting.request->requestedStart = 4;
    waiting.request->requestedLength = 6;
    if (HTTPRESPONSE* reply =
            waiting.Feed({c.head + "Content-Length: 6\r\n\r\n", "efghij"}, false, buffers.pool, c.status)) {
      if (std::strcmp(c.status, "456") == 0) {
        EXPECT_EQ(waiting.server->failureCode, 9996);
        EXPECT_EQ(waiting.server->closeRequested, 1);
        EXPECT_EQ(object->storable, 0);
      } else {
        EXPECT_EQ(waiting.server->failureCode, 0);
        EXPECT_EQ(reply->body ? reply->body->Data() : std::string(), "efghij");
        EXPECT_EQ(object->storable, 1);
      }
      reply->Finish();
    }
    EXPECT_EQ(object->Data(), "abcd") << "nothing joined yet";
    object->Release();
  }
}

TEST(HttpReplyReading, AReplyReadWholeIsHeldOnlyUpToItsBound) {
  const size_t piece = 1 << 20;
  const std::string megabyte(piece, 'b');
  const size_t beyond = kMaxHeldReply / piece + 1;
  char chunkLine[32];
  std::snprintf(chunkLine, sizeof chunkLine, "%zx\r\n", piece);
  struct CASE {
    const char* name;
    std::string head;       // first piece; empty: a headless reply
    std::string eachPiece;  // each further piece
    size_t pieces;
    const char* status;
    size_t bodyLength;      // of a reply read whole
    int32_t kind = 0;       // the request's kind (a lent line's status query)
  } cases[] = {
      {"headless, to the close", "", megabyte, beyond, "456", 0},
      {"a head, to the close", "HTTP/1.0 200 OK\r\n\r\n", megabyte, beyond, "456", 0},
      {"chunks without end", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n",
       chunkLine + megabyte + "\r\n", beyond, "456", 0},
      {"one chunk beyond the bound", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5000000\r\n", megabyte,
       beyond, "456", 0},
      {"announced beyond the bound",
       "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kMaxHeldReply + 1) + "\r\n\r\n", "x", 1, "456", 0},
      {"within the bound, to the close", "HTTP/1.0 200 OK\r\n\r\n", megabyte, 3, "200", 3 * piece},
      // Another gateway's status text is read as far as its reader takes it,
      // however long the reply would run.
      {"a status text, to the close", "HTTP/1.0 200 OK\r\n\r\n", megabyte, beyond, "200", kMaxGatewayStatusText,
       LENT_START},
      {"a status text, announced beyond the bound",
       "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kMaxHeldReply + 1) + "\r\n\r\n", megabyte, beyond,
       "200", kMaxGatewayStatusText, LENT_CONNECT},
  };
  SMALLBUFFERS buffers(int32_t(piece + 64));
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.name);
    WAITINGSERVER waiting;
    HTTPCONNECTION* server = waiting.server;
    server->simpleRequest = c.head.empty();
    waiting.request->requestKind = c.kind;
    std::vector<std::string> pieces;
    if (!c.head.empty()) pieces.push_back(c.head);
    // Fed one at a time so that nothing more than the test's own piece is
    // held beside the connection's bytes.
    FeedReply(waiting.monitor, server, pieces, buffers.pool);
    for (size_t n = 0; n < c.pieces && waiting.monitor.delivered.empty(); ++n) {
      FeedReply(waiting.monitor, server, {c.eachPiece}, buffers.pool);
      EXPECT_LE(server->pendingBody.size(), kMaxHeldReply + piece);
      EXPECT_LE(server->pendingInput.size(), piece + 64);
    }
    if (waiting.monitor.delivered.empty()) FeedReply(waiting.monitor, server, {""}, buffers.pool);
    ASSERT_EQ(waiting.monitor.delivered.size(), 1u);
    HTTPRESPONSE* reply = waiting.monitor.delivered[0];
    EXPECT_STREQ(reply->statusCode, c.status);
    if (std::strcmp(c.status, "456") == 0) {
      EXPECT_EQ(server->failureCode, 9996);
      EXPECT_EQ(server->closeRequested, 1);
      EXPECT_TRUE(server->pendingBody.empty());
    } else {
      EXPECT_EQ(server->failureCode, 0);
      EXPECT_EQ(reply->body ? reply->body->DataLength() : 0, int32_t(c.bodyLength));
      // Cut short: nothing more is read of it, and the connection is not used again.
      if (c.kind) {
        EXPECT_EQ(server->surplusDropped, 1);
      }
    }
    reply->Finish();
  }
}
