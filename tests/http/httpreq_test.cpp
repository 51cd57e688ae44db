// HTTP requests: the request line and target, the method classes, the framing
// check of browsers' requests, the request line written upstream, persistence
// headers, submitted lines and range fetches.
#include "http/httpreq.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "http/httpmeth.h"

namespace {

// Builds HTTP requests from literal text, without a connection or socket, and checks what parsing
// and later rewriting make of them. Requests come from Make, which hands the text to
// MakeHttpRequest and wraps the result in REQUEST, whose deleter gives the reference back through
// Release. Most tests walk a table whose label goes into SCOPED_TRACE, so a failure names its row.
// A request can exist and still have parsed at 0, so tests check the pointer first, then parsed,
// and only then the fields. Data objects created with new are outside REQUEST and pair AddRef with
// Release by hand.
struct RELEASE {
  void operator()(HTTPREQUEST* request) const {
    if (request) request->Release();
  }
};
using REQUEST = std::unique_ptr<HTTPREQUEST, RELEASE>;

// Returns an empty REQUEST when the text is refused outright; the reason is then in code, if the
// caller passed one. The settings object must outlive the request: HeaderQuestions changes a
// setting after the request is made and sees the answer change.
REQUEST Make(const std::string& text, const HTTPCFG* settings = nullptr, int submitted = 0,
             std::string* code = nullptr) {
  // Room for a three-digit code and its terminator. Zeroing it makes an accepted request read back
  // as an empty code.
  char out[4] = {};
  // The length is passed beside the pointer, so a NUL inside the text reaches the parser instead
  // of ending the text early.
  HTTPREQUEST* request = MakeHttpRequest(nullptr, settings, text.data(), int32_t(text.size()),
                                         submitted, out);
  if (code) *code = out;
  return REQUEST(request);
}

// Reads the tag's four bytes in memory order, so the expected values can be written as plain
// letters such as "HGET", and a mismatch prints readably.
std::string Tag(HTTPREQUEST* request) {
  uint32_t tag = request->ClassTag();
  return std::string(reinterpret_cast<const char*>(&tag), 4);
}

// One request text and what it should parse to. With parsed at 0 only tag and method are compared
// and the later fields are just fillers; for CONNECT rows path, params and query are not compared
// either.
struct TARGETCASE {
  const char* label;
  // A std::string rather than a char pointer, because one row carries a NUL in its target and must
  // keep the bytes behind it.
  std::string text;
  int parsed;
  const char* tag;
  const char* method;
  const char* host;
  int32_t port;
  const char* path;
  const char* params;
  const char* query;
  const char* version;
  // 1 for a request line without a version and for HTTP/0.9, otherwise 0.
  int simple;
  // The default lets rows without credentials leave the field out while the empty value is still
  // checked.
  const char* userInfo = "";
};

// The version is the line's last word, so "GET /a b HTTP/1.0" has the path "/a b", and "GET
// HTTP/1.1" has a version but no target and fails. Credentials end at the last "@": "a:b@c@h:21"
// gives user info "a:b@c", host "h" and port 21. Ports fail by value (70000) and also by digit
// count: "00000000000080" is refused although it amounts to 80.
TEST(HttpRequest, ParsesTheRequestLine) {
  const TARGETCASE cases[] = {
      {"absolute with port", "GET http://Example.com:8080/a/b.html HTTP/1.0\r\n\r\n", 1, "HGET",
       "GET", "Example.com", 8080, "/a/b.html", "", "", "HTTP/1.0", 0},
      {"credentials are kept apart from the host", "GET http://u:p@h.org/ HTTP/1.1\r\n\r\n", 1, "HGET", "GET",
       "h.org", 0, "/", "", "", "HTTP/1.1", 0, "u:p"},
      {"the last separator ends the credentials", "GET ftp://a:b@c@h:21/f HTTP/1.0\r\n\r\n", 1, "HGET", "GET",
       "h", 21, "/f", "", "", "HTTP/1.0", 0, "a:b@c"},
      {"a user without a password", "GET ftp://anonymous@files.lan/x HTTP/1.0\r\n\r\n", 1, "HGET", "GET",
       "files.lan", 0, "/x", "", "", "HTTP/1.0", 0, "anonymous"},
      {"ftp scheme", "GET ftp://files.lan/pub/x.zip HTTP/1.0\r\n\r\n", 1, "HGET", "GET",
       "files.lan", 0, "/pub/x.zip", "", "", "HTTP/1.0", 0},
      {"origin form with params and query", "GET /cgi;v=1?q=2 HTTP/1.0\r\n\r\n", 1, "HGET", "GET",
       "", 0, "/cgi", ";v=1", "?q=2", "HTTP/1.0", 0},
      {"empty path", "GET http://h HTTP/1.0\r\n\r\n", 1, "HGET", "GET", "h", 0, "/", "", "",
       "HTTP/1.0", 0},
      {"no target", "GET HTTP/1.1\r\n\r\n", 0, "HGET", "GET", "", 0, "", "", "", "", 0},
      {"no target, blanks only", "GET   HTTP/1.0\r\n\r\n", 0, "HGET", "GET", "", 0, "", "", "", "", 0},
      {"no target nor version", "GET\r\n", 0, "HGET", "GET", "", 0, "", "", "", "", 0},
      {"lower-case method", "get / HTTP/1.0\r\n\r\n", 1, "HGET", "GET", "", 0, "/", "", "",
       "HTTP/1.0", 0},
      {"no version is simple", "GET /old\r\n", 1, "HGET", "GET", "", 0, "/old", "", "", "", 1},
      {"blanks after the version", "GET / HTTP/1.0 \t \r\n\r\n", 1, "HGET", "GET", "", 0, "/", "", "",
       "HTTP/1.0", 0},
      {"path with a blank", "GET /a b HTTP/1.0\r\n\r\n", 1, "HGET", "GET", "", 0, "/a b", "", "",
       "HTTP/1.0", 0},
      {"HTTP/0.9 is simple", "GET / HTTP/0.9\r\n", 1, "HGET", "GET", "", 0, "/", "", "",
       "HTTP/0.9", 1},
      {"abbreviation is another method", "GE / HTTP/1.0\r\n\r\n", 1, "HCMD", "GE", "", 0, "/", "",
       "", "HTTP/1.0", 0},
      {"asterisk method", "* / HTTP/1.0\r\n\r\n", 1, "HCMD", "*", "", 0, "/", "", "", "HTTP/1.0",
       0},
      {"CONNECT", "CONNECT secure.lan:443 HTTP/1.0\r\n\r\n", 1, "HCON", "CONNECT", "secure.lan",
       443, "", "", "", "HTTP/1.0", 0},
      {"secure scheme refused", "GET https://h/ HTTP/1.0\r\n\r\n", 0, "HGET", "GET", "", 0, "",
       "", "", "", 0},
      {"other scheme refused", "GET gopher://h/ HTTP/1.0\r\n\r\n", 0, "HGET", "GET", "", 0, "",
       "", "", "", 0},
      {"scheme without slashes", "GET http:h/ HTTP/1.0\r\n\r\n", 0, "HGET", "GET", "", 0, "", "",
       "", "", 0},
      {"port beyond 65535", "GET http://h:70000/ HTTP/1.0\r\n\r\n", 0, "HGET", "GET", "", 0, "",
       "", "", "", 0},
      {"port of many digits", "GET http://h:00000000000080/ HTTP/1.0\r\n\r\n", 0, "HGET", "GET",
       "", 0, "", "", "", "", 0},
      {"CONNECT without port", "CONNECT secure.lan HTTP/1.0\r\n\r\n", 0, "HCON", "CONNECT", "", 0,
       "", "", "", "", 0},
      {"CONNECT without version", "CONNECT h:443\r\n\r\n", 0, "HCON", "CONNECT", "", 0, "", "",
       "", "", 0},
      {"CONNECT to an address literal", "CONNECT [::1]:443 HTTP/1.0\r\n\r\n", 0, "HCON",
       "CONNECT", "", 0, "", "", "", "", 0},
      {"CONNECT port with letters", "CONNECT h:44x HTTP/1.0\r\n\r\n", 0, "HCON", "CONNECT", "",
       0, "", "", "", "", 0},
      {"control character in the target", std::string("GET /a\x01 HTTP/1.0\r\n\r\n"), 0, "HGET",
       "GET", "", 0, "", "", "", "", 0},
      {"NUL in the target", std::string("GET /a\0b HTTP/1.0\r\n\r\n", 22), 0, "HGET", "GET", "",
       0, "", "", "", "", 0},
      {"lone carriage return in the line", "GET /a\rb HTTP/1.0\r\n\r\n", 0, "HGET", "GET", "", 0,
       "", "", "", "", 0},
      {"malformed header", "GET / HTTP/1.0\r\nA: x\ry\r\n\r\n", 0, "HGET", "GET", "", 0, "", "",
       "", "", 0},
  };
  for (const TARGETCASE& c : cases) {
    SCOPED_TRACE(c.label);
    REQUEST request = Make(c.text);
    // Even a line that does not parse yields an object here; a null pointer is kept for the
    // refusals that carry a code.
    ASSERT_TRUE(request);
    EXPECT_EQ(request->parsed, c.parsed);
    // Class and method come from the first word alone, so they are compared before the failed rows
    // are skipped. "GE" must stay its own method and not be taken for a short GET.
    EXPECT_EQ(Tag(request.get()), c.tag);
    EXPECT_STREQ(request->method, c.method);
    if (!c.parsed) continue;
    EXPECT_EQ(request->Host(), c.host);
    EXPECT_EQ(request->UserInfo(), c.userInfo);
    EXPECT_EQ(request->port, c.port);
    // A CONNECT target is only host and port, with no path, parameters or query to compare.
    if (request->ClassTag() != MakeTag("HCON")) {
      EXPECT_EQ(request->Path(), c.path);
      EXPECT_EQ(request->GetRequestParams(), c.params);
      EXPECT_EQ(request->GetRequestQuery(), c.query);
    }
    EXPECT_STREQ(request->version, c.version);
    EXPECT_EQ(request->simple, c.simple);
  }
}

// These heads give no object at all, only a code: 457 for a missing or unusable method, 405 for a
// method that the settings switch off. The lower-case "options" row shows that the switch applies
// whatever the method's case.
TEST(HttpRequest, RefusedAndEmptyHeadsMakeNoRequest) {
  HTTPCFG older;
  older.supportHttp11 = 0;
  struct {
    const char* label;
    std::string text;
    const HTTPCFG* settings;
    const char* code;
  } cases[] = {
      {"empty", "", nullptr, "457"},
      {"blank lines only", "\r\n\r\n", nullptr, "457"},
      {"TRACE without HTTP 1.1", "TRACE / HTTP/1.1\r\n\r\n", &older, "405"},
      {"OPTIONS without HTTP 1.1", "options * HTTP/1.1\r\n\r\n", &older, "405"},
      {"method of 64 characters", std::string(64, 'M') + " / HTTP/1.0\r\n\r\n", nullptr, "457"},
      {"binary method", "\x80\x81 / HTTP/1.0\r\n\r\n", nullptr, "457"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::string code;
    EXPECT_FALSE(Make(c.text, c.settings, 0, &code));
    EXPECT_EQ(code, c.code);
  }
  std::string code;
  // The same TRACE line as in the table, now without settings: it is accepted and leaves the code
  // empty, so the 405 above came from the setting and not from the method.
  REQUEST trace = Make("TRACE / HTTP/1.1\r\n\r\n", nullptr, 0, &code);
  ASSERT_TRUE(trace);
  EXPECT_EQ(code, "");
  EXPECT_EQ(Tag(trace.get()), "HTRC");
}

// A request parses only if its body's extent can be told in a single way. Differing lengths, a
// length beside chunked, or chunked from an HTTP/1.0 sender could be read differently by the next
// server, which would then see another boundary between requests. Header names count too: 63
// characters pass, while 64 are refused, since a name kept cut could pass for another one.
TEST(HttpRequest, AmbiguousFramingIsRefused) {
  struct {
    const char* label;
    std::string text;
    int parsed;
    // The announced length. 0 stands both for a request without a body and for rows that fail to
    // parse, where it is not compared.
    int32_t body;
  } cases[] = {
      {"POST with a length", "POST /f HTTP/1.0\r\nContent-Length: 5\r\n\r\n", 1, 5},
      {"POST without length has no body", "POST /f HTTP/1.0\r\n\r\n", 1, 0},
      {"two equal lengths", "POST /f HTTP/1.0\r\nContent-Length: 5\r\ncontent-length: 5\r\n\r\n", 1,
       5},
      {"blanks around the length", "PUT /f HTTP/1.0\r\nContent-Length:  7 \r\n\r\n", 1, 7},
      {"GET with length 0", "GET / HTTP/1.0\r\nContent-Length: 0\r\n\r\n", 1, 0},
      {"two different lengths", "POST /f HTTP/1.0\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\n",
       0, 0},
      {"length and chunked", "POST /f HTTP/1.1\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n",
       0, 0},
      {"folded transfer coding", "POST /f HTTP/1.1\r\nTransfer-Encoding:\r\n chunked\r\n\r\n", 0, 0},
      {"chunked twice", "POST /f HTTP/1.1\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n",
       0, 0},
      {"chunked after another coding", "POST /f HTTP/1.1\r\nTransfer-Encoding: gzip, chunked\r\n\r\n", 0, 0},
      {"another coding alone", "POST /f HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n", 0, 0},
      {"empty transfer coding", "POST /f HTTP/1.1\r\nTransfer-Encoding:\r\n\r\n", 0, 0},
      {"chunked from an HTTP/1.0 sender", "POST /f HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n", 0, 0},
      {"chunked on GET", "GET / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", 0, 0},
      {"chunked on CONNECT", "CONNECT h:443 HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", 0, 0},
      {"length of 0 and chunked", "POST /f HTTP/1.1\r\nContent-Length: 0\r\nTransfer-Encoding: chunked\r\n\r\n",
       0, 0},
      {"length not a number", "POST /f HTTP/1.0\r\nContent-Length: 5x\r\n\r\n", 0, 0},
      {"negative length", "POST /f HTTP/1.0\r\nContent-Length: -1\r\n\r\n", 0, 0},
      {"empty length", "POST /f HTTP/1.0\r\nContent-Length:\r\n\r\n", 0, 0},
      {"length beyond 32 bits", "POST /f HTTP/1.0\r\nContent-Length: 99999999999\r\n\r\n", 0, 0},
      {"length beyond the body limit",
       "POST /f HTTP/1.0\r\nContent-Length: " + std::to_string(int64_t(kMaxStreamedBody) + 1) + "\r\n\r\n", 0, 0},
      {"length beyond what is held whole, passed on as it comes",
       "POST /f HTTP/1.0\r\nContent-Length: " + std::to_string(kMaxRequestBody + 1) + "\r\n\r\n", 1,
       kMaxRequestBody + 1},
      {"GET announcing a body", "GET / HTTP/1.0\r\nContent-Length: 5\r\n\r\n", 0, 0},
      {"CONNECT announcing a body", "CONNECT h:443 HTTP/1.0\r\nContent-Length: 5\r\n\r\n", 0, 0},
      {"name with a blank", "POST /f HTTP/1.0\r\nContent-Length : 5\r\n\r\n", 0, 0},
      {"line without colon", "GET / HTTP/1.0\r\nHost a\r\n\r\n", 0, 0},
      {"two hosts", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 0, 0},
      {"other method with a body", "PROPFIND / HTTP/1.1\r\nContent-Length: 3\r\n\r\n", 1, 3},
      {"header name of 63 characters", "GET / HTTP/1.1\r\n" + std::string(63, 'N') + ": v\r\n\r\n", 1, 0},
      {"header name of 64 characters (kept cut)", "GET / HTTP/1.1\r\n" + std::string(64, 'N') + ": v\r\n\r\n",
       0, 0},
      {"long name ending like Content-Length",
       "POST /f HTTP/1.1\r\n" + std::string(60, 'X') + "-Content-Length: 5\r\n\r\n", 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    REQUEST request = Make(c.text);
    // A framing error leaves a request with parsed at 0, not a null pointer, so the caller still
    // has an object to answer.
    ASSERT_TRUE(request);
    EXPECT_EQ(request->parsed, c.parsed);
    if (!c.parsed) continue;
    EXPECT_EQ(request->BodyLength(), c.body);
    EXPECT_EQ(request->hasBody, c.body ? 1 : 0);
    // A request without a body is evaluated as soon as its head is read; one that announces a body
    // stays at 0 until the body has been supplied.
    EXPECT_EQ(request->evaluated, c.body ? 0 : 1);
  }
  // One plain "chunked" (any case, blanks around it) announces a body of
  // unknown length on a method that carries one.
  for (const char* text : {"POST /f HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n",
                           "PUT /f HTTP/1.1\r\ntransfer-encoding:  Chunked \r\n\r\n",
                           "PROPFIND /f HTTP/1.1\r\nTransfer-Encoding: CHUNKED\r\n\r\n"}) {
    SCOPED_TRACE(text);
    REQUEST chunked = Make(text);
    ASSERT_TRUE(chunked);
    EXPECT_EQ(chunked->parsed, 1);
    EXPECT_EQ(chunked->chunkedBody, 1);
    EXPECT_EQ(chunked->hasBody, 1);
    EXPECT_EQ(chunked->evaluated, 0);
    // The length stays 0 for a chunked body although hasBody is 1, so code that looks at
    // BodyLength alone would take this request for one without a body.
    EXPECT_EQ(chunked->BodyLength(), 0);
  }
  // Of two equal lengths one goes upstream.
  REQUEST twice = Make("POST /f HTTP/1.0\r\nContent-Length: 5\r\nContent-Length: 5\r\n\r\n");
  EXPECT_EQ(twice->Head(0), "POST /f HTTP/1.0\r\nContent-Length: 5\r\n\r\n");
}

TEST(HttpRequest, WritesTheRequestLineInOriginOrAbsoluteForm) {
  struct {
    const char* label;
    const char* text;
    // Not a plain flag: 0 asks for origin form, 1 for absolute form, and kUpstreamForm for the
    // absolute form that also carries FTP credentials. Credentials of an http URL are left out in
    // that form as well.
    int absoluteForm;
    const char* line;
  } cases[] = {
      {"origin form", "GET http://h:81/p;x?y HTTP/1.0\r\n\r\n", 0, "GET /p;x?y HTTP/1.0\r\n"},
      {"absolute form", "GET http://h:81/p;x?y HTTP/1.0\r\n\r\n", 1,
       "GET http://h:81/p;x?y HTTP/1.0\r\n"},
      {"ftp absolute", "GET ftp://h/f HTTP/1.0\r\n\r\n", 1, "GET ftp://h/f HTTP/1.0\r\n"},
      {"OPTIONS root as asterisk", "OPTIONS http://h/ HTTP/1.1\r\n\r\n", 0, "OPTIONS * HTTP/1.1\r\n"},
      {"OPTIONS root absolute", "OPTIONS http://h/ HTTP/1.1\r\n\r\n", 1,
       "OPTIONS http://h/ HTTP/1.1\r\n"},
      {"OPTIONS root with a query keeps its path", "OPTIONS http://h/?x=1 HTTP/1.1\r\n\r\n", 0,
       "OPTIONS /?x=1 HTTP/1.1\r\n"},
      {"OPTIONS root with parameters keeps its path", "OPTIONS http://h/;p HTTP/1.1\r\n\r\n", 0,
       "OPTIONS /;p HTTP/1.1\r\n"},
      {"other method keeps its root", "PROPFIND http://h/ HTTP/1.1\r\n\r\n", 0,
       "PROPFIND / HTTP/1.1\r\n"},
      {"CONNECT", "CONNECT h:443 HTTP/1.0\r\n\r\n", 0, "CONNECT h:443 HTTP/1.0\r\n"},
      {"blanks in the path stay in one word", "GET /a b\tc HTTP/1.0\r\n\r\n", 0,
       "GET /a%20b%09c HTTP/1.0\r\n"},
      {"path after a blank never joins the host", "PRGET http://www.ex http:/p.f HTTP/1.1\r\n\r\n",
       1, "PRGET http://www.ex/http:/p.f HTTP/1.1\r\n"},
      {"path after a blank in origin form", "PRGET http://www.ex http:/p.f HTTP/1.1\r\n\r\n", 0,
       "PRGET /http:/p.f HTTP/1.1\r\n"},
      {"CONNECT port 0", "CONNECT h:0 HTTP/1.0\r\n\r\n", 1, "CONNECT h:0 HTTP/1.0\r\n"},
      {"URL credentials never shown", "GET ftp://u:p@h/f HTTP/1.0\r\n\r\n", 1, "GET ftp://h/f HTTP/1.0\r\n"},
      {"an FTP log-in goes to an upstream proxy", "GET ftp://u:p@h/f HTTP/1.0\r\n\r\n",
       HTTPREQUEST::kUpstreamForm, "GET ftp://u:p@h/f HTTP/1.0\r\n"},
      {"a page's credentials never go on", "GET http://u:p@h/f HTTP/1.0\r\n\r\n", HTTPREQUEST::kUpstreamForm,
       "GET http://h/f HTTP/1.0\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    REQUEST request = Make(c.text);
    ASSERT_TRUE(request && request->parsed);
    char line[256];
    EXPECT_EQ(request->FormatRequestLine(line, sizeof(line), c.absoluteForm), 1);
    EXPECT_STREQ(line, c.line);
    // Too small for any line in the table. The call reports 0 but still fills the buffer with the
    // first seven characters and a terminator, so its text must not be used without looking at the
    // answer.
    char small[8];
    EXPECT_EQ(request->FormatRequestLine(small, sizeof(small), c.absoluteForm), 0);
    EXPECT_EQ(std::strlen(small), sizeof(small) - 1);
  }
  REQUEST request = Make("GET http://h/x HTTP/1.0\r\nA: 1\r\n\r\n");
  char room[64];
  TEXTSPAN head(room, sizeof(room));
  EXPECT_EQ(request->WriteHead(&head, 0), 1);
  EXPECT_STREQ(room, "GET /x HTTP/1.0\r\nA: 1\r\n\r\n");
  EXPECT_EQ(head.length, int32_t(std::strlen(room)));
  // Unlike FormatRequestLine, WriteHead leaves nothing behind when the room runs out: length 0 and
  // an empty string, so no half-written head can be sent by mistake.
  char tiny[10];
  TEXTSPAN cut(tiny, sizeof(tiny));
  EXPECT_EQ(request->WriteHead(&cut, 0), 0);
  EXPECT_EQ(cut.length, 0);
  EXPECT_STREQ(tiny, "");
  EXPECT_EQ(request->FormatUrl(1, 1, 1, 1, 1), "http://h/x");
}

// A submitted line without a version is not treated as simple. It gets HTTP/1.1 if persistent
// server connections are on and HTTP/1.0 if they are off, and headers after such a line are still
// read.
TEST(HttpRequest, SubmittedLinesGetAVersionBySetting) {
  HTTPCFG settings;
  settings.persistentServerConnections = 1;
  REQUEST newer = Make("GET http://h/x\r\n", &settings, 1);
  EXPECT_STREQ(newer->version, "HTTP/1.1");
  EXPECT_EQ(newer->simple, 0);
  settings.persistentServerConnections = 0;
  REQUEST older = Make("GET http://h/x\r\nAccept: */*\r\n\r\n", &settings, 1);
  EXPECT_STREQ(older->version, "HTTP/1.0");
  EXPECT_EQ(older->parsed, 1);
  EXPECT_EQ(older->HeaderValue("Accept"), "*/*");
}

// The first Connection header is rewritten where it stands and further ones go; if there is none,
// one is appended. Headers named in the old value are dropped with it: "Keep-Alive, Upgrade"
// removes both of those headers. Host and Content-Length stay even when listed, because without
// them the receiver would lose the target or the end of the body.
TEST(HttpRequest, PersistenceLeavesOneConnectionHeaderAndDropsHopByHopHeaders) {
  struct {
    const char* label;
    const char* headers;
    // With both at 0 the request ends up with no Connection header at all.
    int close, keepAlive;
    const char* expected;
  } cases[] = {
      {"two become one", "Connection: a\r\nConnection: b\r\n", 1, 0, "Connection: close\r\n"},
      {"added when absent", "A: 1\r\n", 0, 1, "A: 1\r\nConnection: Keep-Alive\r\n"},
      {"removed with no wanted value", "Connection: close\r\nA: 1\r\n", 0, 0, "A: 1\r\n"},
      {"every listed name omitted",
       "Connection: Keep-Alive, Upgrade\r\nKeep-Alive: 300\r\nUpgrade: x\r\nA: 1\r\n", 1, 0,
       "Connection: close\r\nA: 1\r\n"},
      {"hop-by-hop headers never forwarded",
       "Proxy-Authorization: Basic eA==\r\nTE: trailers\r\nTrailer: X\r\nProxy-Connection: keep-alive\r\nA: 1\r\n",
       1, 0, "A: 1\r\nConnection: close\r\n"},
      {"framing headers cannot be listed away",
       "Connection: Content-Length, Host\r\nHost: h\r\nContent-Length: 3\r\n", 1, 0,
       "Connection: close\r\nHost: h\r\nContent-Length: 3\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // POST, because one row carries Content-Length: 3, and a GET that announces a body does not
    // parse.
    REQUEST request = Make(std::string("POST /x HTTP/1.1\r\n") + c.headers + "\r\n");
    ASSERT_TRUE(request->parsed);
    request->SetPersistence(c.close, c.keepAlive);
    EXPECT_EQ(request->HeaderText(), std::string(c.expected) + "\r\n");
  }
}

TEST(HttpRequest, CompletesSubmittedUrls) {
  struct {
    const char* line;
    // The whole capacity of the buffer including the terminator, not the length of the text.
    int size;
    int answer;
    const char* result;
  } cases[] = {
      {"www.example.com/a", 128, 1, "GET HTTP://www.example.com/a"},
      {"//h/x", 128, 1, "GET HTTP://h/x"},
      {"http://h/x", 128, 1, "GET http://h/x"},
      {"  http://h/x", 128, 1, "GET http://h/x"},
      {"GET http://h/ HTTP/1.0", 128, 1, "GET http://h/ HTTP/1.0"},
      {"connect h:443 HTTP/1.0", 128, 1, "connect h:443 HTTP/1.0"},
      {"h/x\nAccept: */*", 128, 1, "GET HTTP://h/x\nAccept: */*"},
      {"", 128, 0, ""},
      {"www.example.com/a", 20, 0, "www.example.com/a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    std::string line(size_t(c.size), '\0');
    std::strcpy(line.data(), c.line);
    EXPECT_EQ(CompleteRequestLine(line.data(), c.size), c.answer);
    EXPECT_STREQ(line.c_str(), c.result);
  }
}

TEST(HttpRequest, HeaderQuestions) {
  HTTPCFG settings;
  // An entry need not equal the whole header: "Lynx" matches the agent "Lynx/2.8".
  settings.bannerUserAgents = {"Mozilla/2", "Lynx"};
  REQUEST a = Make(
      "GET /x?q HTTP/1.0\r\nAuthorization: Basic YTpi\r\nCookie: c=1\r\nUser-Agent: Lynx/2.8\r\n"
      "If-Modified-Since: Sun, 06 Nov 1994 08:49:37 GMT; length=1234\r\n\r\n",
      &settings);
  REQUEST b = Make("GET /x HTTP/1.0\r\nAuthorization: Basic YTpi\r\n\r\n", &settings);
  REQUEST c = Make("GET /x;p HTTP/1.0\r\n\r\n", &settings);
  EXPECT_EQ(a->SameAuthorization(b.get()), 1);
  EXPECT_EQ(a->SameCookie(b.get()), 0);
  // Neither request has a cookie, and two absent values count as the same; one present and one
  // absent, as in the line before, do not.
  EXPECT_EQ(b->SameCookie(c.get()), 1);
  EXPECT_EQ(a->SameAuthorization(nullptr), 0);
  EXPECT_EQ(a->IsBannerAgent(), 1);
  EXPECT_EQ(b->IsBannerAgent(), 0);
  EXPECT_EQ(a->IfModifiedSince(), 1);
  // Taken from the "length=1234" parameter behind the date, not from the date itself.
  EXPECT_EQ(a->imsLength, 1234);
  EXPECT_EQ(b->IfModifiedSince(), 0);
  EXPECT_EQ(a->IsQueryCacheable(), 0);
  // Changed after the requests were made, yet the next answer differs: the setting is looked up at
  // each call. It opens up queries only; the target with parameters, "/x;p", stays uncacheable.
  settings.cacheQueryResponses = 1;
  EXPECT_EQ(a->IsQueryCacheable(), 1);
  EXPECT_EQ(b->IsQueryCacheable(), 1);
  EXPECT_EQ(c->IsQueryCacheable(), 0);
  REQUEST emptyParams = Make("GET /x; HTTP/1.0\r\n\r\n");
  EXPECT_EQ(emptyParams->IsQueryCacheable(), 0);
  REQUEST head = Make("HEAD /x HTTP/1.0\r\nIf-Modified-Since: Sun, 06 Nov 1994 08:49:37 GMT\r\n\r\n");
  EXPECT_EQ(head->IfModifiedSince(), 0);  // GET only
  REQUEST folder = Make("GET /dir/ HTTP/1.0\r\n\r\n");
  // A path that ends in a slash counts as text although it has no file extension to judge by.
  EXPECT_EQ(folder->IsTextTarget(), 1);
}

// The request becomes one for a byte range of a known object. It is raised to HTTP/1.1, the
// browser's Accept headers and conditions go, and its Range is replaced. The new condition ties
// the range to the held version: If-Match with the object's ETag, or If-Unmodified-Since with its
// date when there is no ETag. Without it, bytes of a changed document could be joined to the old
// ones.
TEST(HttpRequest, RangeFetchRewritesTheConditionalHeaders) {
  TCPOBJECT* tagged = new TCPOBJECT(nullptr, nullptr, 0, 0);
  tagged->AddRef();
  tagged->AddHeader("ETag", "\"v1\"");
  REQUEST request = Make(
      "GET /big HTTP/1.0\r\nAccept: */*\r\nAccept-Language: de\r\nIf-Modified-Since: x\r\n"
      "Range: bytes=0-\r\nUser-Agent: Browser\r\n\r\n");
  // Both ends are inclusive, so 1000 to 1999 asks for 1000 bytes.
  request->PrepareRangeFetch(tagged, 1000, 1999);
  EXPECT_EQ(request->Head(0),
            "GET /big HTTP/1.1\r\nIf-Match: \"v1\"\r\nRange: bytes=1000-1999\r\n"
            "User-Agent: Wendrake (Version 03.25.0474)\r\nPragma: no-cache\r\n\r\n");
  tagged->Release();

  TCPOBJECT* dated = new TCPOBJECT(nullptr, nullptr, 0, 0);
  dated->AddRef();
  dated->modified = TIMEVALUE(784111777);  // Sun, 06 Nov 1994 08:49:37 GMT
  // The browser's own If-Match must disappear even though this object has no ETag to replace it;
  // left in, it would test for a version unrelated to the held one.
  REQUEST plain = Make("GET /big HTTP/1.0\r\nIf-Match: old\r\n\r\n");
  plain->PrepareRangeFetch(dated, 5, 9);
  EXPECT_EQ(plain->Head(0),
            "GET /big HTTP/1.1\r\nRange: bytes=5-9\r\nIf-Unmodified-Since: Sun, 06 Nov 1994 08:49:37 GMT\r\n"
            "User-Agent: Wendrake (Version 03.25.0474)\r\nPragma: no-cache\r\n\r\n");
  dated->Release();
}

TEST(HttpRequest, SplitCopyAndReset) {
  REQUEST request = Make("GET http://h:8/x?q HTTP/1.1\r\nA: 1\r\nWendrake: Client=pc\r\n\r\n");
  // The cast relies on the GET line having produced an HTTPGETREQUEST. The copy is counted
  // separately from the original, hence its own AddRef and Release.
  HTTPGETREQUEST* copy = new HTTPGETREQUEST(*static_cast<HTTPGETREQUEST*>(request.get()));
  copy->AddRef();
  EXPECT_EQ(copy->Head(1), request->Head(1));
  char word[8];
  TEXTSPAN out(word, sizeof(word));
  // The mark changes the command word only when the second argument asks for it; with 0 the plain
  // method is still returned.
  copy->secondPartMark = 1;
  EXPECT_STREQ(copy->GetCommandWord(&out, 1), "Part2");
  EXPECT_STREQ(copy->GetCommandWord(&out, 0), "GET");
  copy->Release();

  // Text that is no HTTP version is accepted too and comes back unchanged from GetVersion.
  request->SetVersion("404");
  char code[8];
  TEXTSPAN recorded(code, sizeof(code));
  EXPECT_STREQ(request->GetVersion(&recorded), "404");
  // Reset prepares the request for another attempt: it counts the reset, empties the status code
  // and removes the "Wendrake" header, while ordinary headers such as "A" survive.
  request->Reset(0);
  EXPECT_EQ(request->resetCount, 1);
  EXPECT_STREQ(request->statusCode, "");
  EXPECT_EQ(request->FindHeader("Wendrake"), nullptr);
  EXPECT_EQ(request->HeaderText(), "A: 1\r\n\r\n");
}

}  // namespace

namespace {

// An answer of 0 means bytes are still to be fetched, and 1 that no fetch is planned. With 100 of
// 1000 bytes held, a request for everything from 0 becomes start 100 and length 900. Start 50 with
// length 5000 is first cut to the total and gives the same 100 and 900. A start of 2000 lies
// beyond the total, so the request is left as it was.
TEST(HttpRequest, RangeFetchPlanFromTheHeldBytes) {
  struct {
    const char* label;
    int held;
    int32_t total;
    // A length of -1 means up to the end, and a start of -1 marks a range counted from the end.
    // For the latter the whole remainder is fetched.
    int32_t start, length;
    int checkOnly;
    int answer;
    int32_t first, count;
  } cases[] = {
      {"all held up to the wanted end", 100, 1000, 0, 100, 0, 1, 0, 100},
      {"rest of the object", 100, 1000, 0, -1, 0, 0, 100, 900},
      {"suffix range wants the whole object", 100, 1000, -1, 0, 0, 0, 100, 900},
      {"length past the total is cut", 100, 1000, 50, 5000, 0, 0, 100, 900},
      {"start beyond the total", 100, 1000, 2000, 10, 0, 1, 2000, 10},
      {"check only changes nothing", 100, 1000, 0, -1, 1, 0, 0, -1},
      {"unknown total counts the held bytes", 100, 0, 0, -1, 0, 1, 0, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    DATAOBJECT* object = new DATAOBJECT(nullptr, "partial", 1, 0);
    object->AddRef();
    object->SetData(std::string(size_t(c.held), 'b'));
    // With 0 the total is unknown and the 100 held bytes are taken as the whole object, so nothing
    // is left to fetch.
    object->expectedTotal = c.total;
    // Set beforehand so that the check below can see a planned fetch clear it: the object is about
    // to grow and must not pass for whole meanwhile.
    object->complete = 1;
    REQUEST request = Make("GET /big HTTP/1.0\r\n\r\n");
    request->requestedStart = c.start;
    request->requestedLength = c.length;
    EXPECT_EQ(request->PlanRangeFetch(object, c.checkOnly), c.answer);
    EXPECT_EQ(request->requestedStart, c.first);
    EXPECT_EQ(request->requestedLength, c.count);
    EXPECT_EQ(request->gapFetch, 0);
    // A check-only call also answers 0 when bytes are missing, but it must leave the request's
    // range untouched, so there is no Range header to compare.
    if (!c.answer && !c.checkOnly) {
      EXPECT_EQ(object->complete, 0);
      // The header's end is inclusive: start 100 and count 900 give "bytes=100-999".
      EXPECT_EQ(request->HeaderValue("Range"),
                "bytes=" + std::to_string(c.first) + "-" + std::to_string(c.first + c.count - 1));
    }
    object->Release();
  }
}

}  // namespace

namespace {

// The announced length decides the body's size, not the text at hand: "hello world" with length 5
// is cut to "hello", and "hi" is filled up with three NULs so that exactly the promised bytes can
// be sent.
TEST(HttpRequest, SubmittedBodyIsCutToTheAnnouncedLength) {
  struct {
    const char* label;
    std::string text;
    // With 1 the body is what follows the head; with 0 it is taken from the beginning of the span,
    // so length 4 yields "POST".
    int fromCursor;
    std::string body;
  } cases[] = {
      {"body after the head", "POST /f HTTP/1.0\r\nContent-Length: 5\r\n\r\nhello world", 1,
       "hello"},
      {"short body is padded", "POST /f HTTP/1.0\r\nContent-Length: 5\r\n\r\nhi", 1,
       std::string("hi\0\0\0", 5)},
      {"no body text", "POST /f HTTP/1.0\r\nContent-Length: 3\r\n\r\n", 1, std::string(3, '\0')},
      {"from the span's start", "POST /f HTTP/1.0\r\nContent-Length: 4\r\n\r\nxy", 0, "POST"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    REQUEST request = Make(c.text, nullptr, 1);
    ASSERT_TRUE(request && request->parsed);
    // The announced body is still missing at this point. SetBodyFromText has to supply it and mark
    // both the body complete and the request evaluated.
    EXPECT_EQ(request->evaluated, 0);
    TEXTSPAN span(c.text.data(), int32_t(c.text.size()));
    ASSERT_EQ(request->SetBodyFromText(span, c.fromCursor), 1);
    EXPECT_EQ(request->body->Data(), c.body);
    EXPECT_EQ(request->body->complete, 1);
    EXPECT_EQ(request->evaluated, 1);
  }
}

}  // namespace
