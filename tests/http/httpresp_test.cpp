// HTTP responses: the status tables' exact bytes, replies made by the proxy,
// server replies with their framing, and the cacheability test.
#include "http/httpresp.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "http/httpmeth.h"

namespace {

// A smart pointer with this deleter gives back one counted reference instead of deleting the
// object. Whatever goes into one must therefore already hold a reference for it: an object fresh
// from new needs an AddRef first, as in Parse.
template <class T>
struct RELEASE {
  void operator()(T* item) const {
    if (item) item->Release();
  }
};
using RESPONSE = std::unique_ptr<HTTPRESPONSE, RELEASE<HTTPRESPONSE>>;
using REQUEST = std::unique_ptr<HTTPREQUEST, RELEASE<HTTPREQUEST>>;

// The text goes in with its own length and the code buffer is dropped, so a caller learns the
// outcome only from the returned pointer.
REQUEST MakeRequest(const std::string& text, const HTTPCFG* settings = nullptr) {
  char code[4];
  return REQUEST(MakeHttpRequest(nullptr, settings, text.data(), int32_t(text.size()), 0, code));
}

// The response comes back even when the head does not parse; the outcome goes only into *ok. The
// callers declare the request before the response, so the response is destroyed first and its
// request outlives it.
RESPONSE Parse(const std::string& text, HTTPREQUEST* request, int* ok) {
  // The length is passed explicitly so that a NUL inside the text reaches the parser instead of
  // cutting the head short. The "NUL in the head" row depends on this.
  HTTPRESPONSE* response = new HTTPRESPONSE(request, text.data(), int32_t(text.size()), 0);
  response->AddRef();
  *ok = response->ParseHead();
  return RESPONSE(response);
}

// A missing body and an empty one both give "". A test that must tell them apart has to look at
// the body pointer itself.
std::string Body(HTTPRESPONSE* response) { return response->body ? response->body->Data() : ""; }

// The key picks a table row and is not always the code sent: "R200" answers with 473, and "480_a"
// gives the same line as "480". The named cases pin literal bytes, while the loop over the tables
// compares each reply with its own row.
TEST(HttpResponse, StatusLinesKeepTheirExactBytes) {
  struct {
    const char* key;
    const char* line;
  } cases[] = {
      {"200", "HTTP/1.0 200 OK\r\n"},
      {"480", "HTTP/1.0 480 Wendrake Gateway is Dialing\r\n"},
      {"480_a", "HTTP/1.0 480 Wendrake Gateway is Dialing\r\n"},
      {"481", "HTTP/1.0 481 Wendrake Welcome\r\n"},
      {"482", "HTTP/1.0 482 Wendrake Gateway is Dialed\r\n"},
      {"R200", "HTTP/1.0 473 Invalid Submitted Request\r\n"},
      {"304", "HTTP/1.0 304 NOT MODIFIED\r\n"},
      {"e404", "HTTP/1.0 404 Not Found\r\n"},  // keys are looked up ignoring case
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    // The builder's pointer is wrapped without an AddRef, unlike the object made in Parse, so it
    // is taken to arrive with a reference for the caller.
    RESPONSE response(BuildStatusResponse(nullptr, c.key, nullptr, 0, 0));
    ASSERT_TRUE(response);
    // The only addition to the status line is the blank line that ends the head, so equality also
    // proves that no header was added.
    EXPECT_EQ(response->Head(), std::string(c.line) + "\r\n");
    EXPECT_EQ(response->generated, 1);
    EXPECT_EQ(response->noBody, 1);
  }
  // Every row of both tables parses back to its own status line.
  for (const HTTPSTATUSROW* table : {HttpStatusTable(), HttpFallbackStatusTable()}) {
    // The tables carry no count; a row with a null key ends the walk.
    for (const HTTPSTATUSROW* row = table; row->key; ++row) {
      SCOPED_TRACE(row->key);
      // The fourth argument is 0 for rows of the main table and 1 for those of the fallback table,
      // so each key is looked up in the table it came from.
      RESPONSE response(BuildStatusResponse(nullptr, row->key, nullptr, table != HttpStatusTable(), 0));
      ASSERT_TRUE(response);
      std::string expected(row->statusText);
      // The last two characters of the row's text give way to a line end and a blank line. A text
      // shorter than two characters would wrap the position round, and replace would throw.
      expected.replace(expected.size() - 2, 2, "\r\n\r\n");
      EXPECT_EQ(response->Head(), expected);
    }
  }
  EXPECT_FALSE(BuildStatusResponse(nullptr, "999", nullptr, 0, 0));
  // The suffix belongs to the key: the whole "474_c" is looked up, and the row it finds names its
  // own template.
  EXPECT_STREQ(FindStatusRow(HttpStatusTable(), "474_c", 0)->templateFile, "blocked.htm");
}

TEST(HttpResponse, GeneratedPagesCarryTheirLengthAndEscapeExtraText) {
  HTTPCFG settings;
  std::strcpy(settings.gatewayIdentification, "gw");
  settings.useGatewayIdentification = 1;
  SetHttpTypeSettings(&settings);
  // The same key gives different replies from the two builders: "Connection established" here,
  // "OK" from BuildStatusResponse in the test above.
  RESPONSE tunnel(BuildErrorResponse(nullptr, "200", nullptr));
  ASSERT_TRUE(tunnel);
  EXPECT_EQ(tunnel->Head(), "HTTP/1.0 200 Connection established\r\nVia: 1.0 gw\r\n\r\n");
  EXPECT_EQ(tunnel->body, nullptr);
  // The settings are taken out again before the next replies are built, whose expected heads have
  // no Via line. They are also a local variable that ends with this test.
  SetHttpTypeSettings(nullptr);

  RESPONSE invalid(BuildErrorResponse(nullptr, "457", "<script>x</script>"));
  ASSERT_TRUE(invalid);
  std::string page = Body(invalid.get());
  // The extra text lands behind the fixed sentence with its angle brackets escaped. The 18
  // characters passed in become 30, as each of the four brackets grows from one character to four.
  // Content-Length below must count the escaped page.
  EXPECT_EQ(page,
            "<HTML><HEAD><TITLE>Invalid Request</TITLE></HEAD>\r\n<BODY><H1>Invalid Request</H1>"
            "The request received was invalid.&lt;script&gt;x&lt;/script&gt;</BODY></HTML>");
  EXPECT_EQ(invalid->Head(), "HTTP/1.0 457 Invalid Request\r\nContent-Length: " +
                                 std::to_string(page.size()) + "\r\n\r\n");
  EXPECT_EQ(invalid->hasBody, 1);
  EXPECT_EQ(invalid->body->complete, 1);
  char expires[64];
  // The expiry date sits in the body object's own headers. The exact comparison of the head above
  // shows that it is not among the reply's headers.
  TCPOBJECT* object = dynamic_cast<TCPOBJECT*>(invalid->body);
  ASSERT_NE(object, nullptr);
  EXPECT_EQ(object->GetHeader(TEXTSPAN(expires, int32_t(sizeof(expires))), "Expires"), 1);
  EXPECT_STREQ(expires, "Mon, 01 Jan 1990 00:00:00 GMT");

  HTTPCFG older;
  older.supportHttp11 = 0;
  // These settings travel as an argument, since none are installed any more. The exact head also
  // shows that this refusal carries an Allow list and no Content-Length.
  RESPONSE refused(BuildErrorResponse(nullptr, "405", nullptr, &older));
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->Head(),
            "HTTP/1.0 405 Method Not Allowed\r\nAllow: CONNECT, GET, HEAD, POST, PUT, DELETE, *\r\n\r\n");
  EXPECT_FALSE(BuildErrorResponse(nullptr, "999", nullptr));  // in neither table
  EXPECT_FALSE(BuildErrorResponse(nullptr, "304", nullptr));  // no refusal: no page of its own
}

TEST(HttpResponse, StatusReplyToHeadSendsNoBody) {
  REQUEST head = MakeRequest("HEAD / HTTP/1.0\r\n\r\n");
  TCPOBJECT* object = new TCPOBJECT(nullptr, nullptr, 0, 0);
  object->AddRef();
  RESPONSE reply(BuildStatusResponse(head.get(), "200", object, 0, 0));
  ASSERT_TRUE(reply);
  // The reply to HEAD still has the object attached; headOnly is what marks it as a head without a
  // body. Code that tests only the body pointer would miss this.
  EXPECT_EQ(reply->headOnly, 1);
  EXPECT_EQ(reply->body, object);
}

// One server reply and what parsing must make of it. When ok is 0 the loop compares nothing else
// in the row.
struct FRAMECASE {
  const char* label;
  std::string text;
  const char* request;  // request head, or null
  int ok;
  // 1 when the text does not open with a usable status line, such as "RTSP/1.0", code 000 or a
  // code of four digits. That is no parse failure: ok stays 1, the status is empty and hasBody is
  // 0.
  int simple;
  const char* status;
  int hasBody;
  // 0 when no length is known. A range can supply it: bytes 100-199 give 199 - 100 + 1 = 100. A
  // 304 or a reply to HEAD keeps its stated 10 although hasBody is 0.
  int32_t length;
  int chunked;
  // Set in these rows only when there is a Transfer-Encoding that does not end in chunked. A reply
  // with neither a coding nor a length expects hasBody 1, length 0 and 0 here.
  int runsToClose;
  // -1 unless the Content-Range is readable as a whole: text after the total, or an end before the
  // start, leaves it at -1. A Content-Length beside the bad range still counts.
  int32_t rangeStart;
  const char* forwarded;  // header block written back, or null
};

TEST(HttpResponse, ReadsServerRepliesAndTheirFraming) {
  // Transfer-Encoding outranks Content-Length, even a bad one: lengths 1 and 2 together fail the
  // parse on their own but pass beside chunked, and neither header is then forwarded. Without a
  // coding, equal lengths merge into one. 4294967296 is 2^32, more than the int32_t length can
  // hold.
  const FRAMECASE cases[] = {
      {"plain", "HTTP/1.1 200 OK\r\nContent-Length: 12\r\n\r\n", nullptr, 1, 0, "200", 1, 12, 0, 0,
       -1, "Content-Length: 12\r\n\r\n"},
      {"no reason phrase", "HTTP/1.0 404\r\n\r\n", nullptr, 1, 0, "404", 1, 0, 0, 0, -1, "\r\n"},
      {"HTTP/0.9 reply is all body", "<html>hello", nullptr, 1, 1, "", 0, 0, 0, 0, -1, nullptr},
      {"code of four digits", "HTTP/1.0 2000 OK\r\n\r\n", nullptr, 1, 1, "", 0, 0, 0, 0, -1, nullptr},
      {"code 0", "HTTP/1.0 000 OK\r\n\r\n", nullptr, 1, 1, "", 0, 0, 0, 0, -1, nullptr},
      {"other protocol", "RTSP/1.0 200 OK\r\n\r\n", nullptr, 1, 1, "", 0, 0, 0, 0, -1, nullptr},
      {"length 0 has no body", "HTTP/1.0 200 OK\r\nContent-Length: 0\r\n\r\n", nullptr, 1, 0, "200",
       0, 0, 0, 0, -1, nullptr},
      {"chunked outranks a length",
       "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\nA: 1\r\n\r\n", nullptr,
       1, 0, "200", 1, 0, 1, 0, -1, "A: 1\r\n\r\n"},
      {"last coding chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, Chunked\r\n\r\n", nullptr,
       1, 0, "200", 1, 0, 1, 0, -1, "\r\n"},
      {"other coding runs to the close",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\nContent-Length: 5\r\n\r\n", nullptr, 1, 0,
       "200", 1, 0, 0, 1, -1, "\r\n"},
      {"other coding beside unreadable lengths",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunoed\r\nContent-Length: \xff\xff\r\n"
       "Content-Length: 7\r\n\r\n",
       nullptr, 1, 0, "200", 1, 0, 0, 1, -1, "\r\n"},
      {"chunked beside differing lengths",
       "HTTP/1.1 200 OK\r\nContent-Length: 1\r\nContent-Length: 2\r\nTransfer-Encoding: chunked\r\n\r\n",
       nullptr, 1, 0, "200", 1, 0, 1, 0, -1, "\r\n"},
      {"two equal lengths", "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nContent-Length: 3\r\n\r\n",
       nullptr, 1, 0, "200", 1, 3, 0, 0, -1, "Content-Length: 3\r\n\r\n"},
      {"two different lengths", "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\n",
       nullptr, 0, 0, "200", 0, 0, 0, 0, -1, nullptr},
      {"length not a number", "HTTP/1.1 200 OK\r\nContent-Length: 3;x\r\n\r\n", nullptr, 0, 0, "200",
       0, 0, 0, 0, -1, nullptr},
      {"length beyond the store", "HTTP/1.1 200 OK\r\nContent-Length: 4294967296\r\n\r\n", nullptr, 0,
       0, "200", 0, 0, 0, 0, -1, nullptr},
      {"range", "HTTP/1.1 206 Partial\r\nContent-Range: bytes 100-199/1000\r\n\r\n", nullptr, 1, 0,
       "206", 1, 100, 0, 0, 100, nullptr},
      {"range with text after the total",
       "HTTP/1.1 206 Partial\r\nContent-Range: bytes 100-199/1000x\r\nContent-Length: 100\r\n\r\n",
       nullptr, 1, 0, "206", 1, 100, 0, 0, -1, nullptr},
      {"range ending before it starts",
       "HTTP/1.1 206 Partial\r\nContent-Range: bytes 199-100/1000\r\n\r\n", nullptr, 1, 0, "206", 1,
       0, 0, 0, -1, nullptr},
      {"304 has no body", "HTTP/1.1 304 Not Modified\r\nContent-Length: 10\r\n\r\n", nullptr, 1, 0,
       "304", 0, 10, 0, 0, -1, nullptr},
      {"interim reply has no body", "HTTP/1.1 100 Continue\r\n\r\n", nullptr, 1, 0, "100", 0, 0, 0, 0,
       -1, nullptr},
      {"reply to HEAD has no body", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n",
       "HEAD / HTTP/1.0\r\n\r\n", 1, 0, "200", 0, 10, 0, 0, -1, nullptr},
      {"lines that are no headers are not passed on",
       "HTTP/1.1 200 OK\r\nContent-Length : 5\r\njunk line\r\nA: 1\r\n\r\n", nullptr, 1, 0, "200", 1,
       0, 0, 0, -1, "A: 1\r\n\r\n"},
      {"malformed header", "HTTP/1.1 200 OK\r\nA: x\ry\r\n\r\n", nullptr, 0, 0, "200", 0, 0, 0, 0, -1,
       nullptr},
      {"head ends inside a name", "HTTP/1.1 200 OK\r\nContent-Le", nullptr, 0, 0, "200", 0, 0, 0, 0,
       -1, nullptr},
      {"NUL in the head", std::string("HTTP/1.1 200 OK\r\nA: \0\r\n\r\n", 25), nullptr, 0, 0, "200",
       0, 0, 0, 0, -1, nullptr},
  };
  for (const FRAMECASE& c : cases) {
    SCOPED_TRACE(c.label);
    REQUEST request = c.request ? MakeRequest(c.request) : REQUEST();
    int ok = 0;
    RESPONSE response = Parse(c.text, request.get(), &ok);
    EXPECT_EQ(ok, c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(response->simple, c.simple);
    EXPECT_STREQ(response->statusCode, c.status);
    EXPECT_EQ(response->hasBody, c.hasBody);
    EXPECT_EQ(response->ContentLength(), c.length);
    EXPECT_EQ(response->chunked, c.chunked);
    EXPECT_EQ(response->runsToClose, c.runsToClose);
    EXPECT_EQ(response->rangeStart, c.rangeStart);
    // A null here leaves the forwarded headers unchecked; it does not mean that none are expected.
    if (c.forwarded) {
      EXPECT_EQ(response->HeaderText(), c.forwarded);
    }
  }
}

TEST(HttpResponse, StoredCopyKeepsHeadAndCopiesTheBody) {
  int ok = 0;
  RESPONSE reply = Parse("HTTP/1.1 200 Fine\r\nA: 1\r\nB: 2\r\n\r\n", nullptr, &ok);
  ASSERT_EQ(ok, 1);
  reply->body = new DATAOBJECT(nullptr, nullptr, 0, 0);
  reply->body->AddRef();
  reply->body->SetData(std::string_view("body bytes"));
  // The copy constructor is under test: the head must match, while a body with bytes must become a
  // separate object with the same content.
  RESPONSE copy(new HTTPRESPONSE(*reply));
  copy->AddRef();
  EXPECT_EQ(copy->Head(), reply->Head());
  ASSERT_NE(copy->body, nullptr);
  EXPECT_NE(copy->body, reply->body);
  EXPECT_EQ(copy->body->Data(), "body bytes");
  EXPECT_EQ(copy->body->complete, 1);

  // An empty storable body is shared.
  reply->body->Release();
  // The reference to the old body was given back just before this pointer is overwritten. The
  // first copy is not affected, because it has a body of its own.
  reply->body = new DATAOBJECT(nullptr, nullptr, 0, 0);
  reply->body->AddRef();
  reply->body->storable = 1;
  RESPONSE shared(new HTTPRESPONSE(*reply));
  shared->AddRef();
  EXPECT_EQ(shared->body, reply->body);
}

// -1 means a line that is no size, which keeps 0 free for the last chunk. "1a" is 1 * 16 + 10 =
// 26, and an extension after the semicolon is ignored. 7fffffff is the largest size taken;
// 80000000 is one more and refused, and forty digits must not wrap round to a valid size.
TEST(HttpResponse, ChunkSizeLines) {
  struct {
    std::string line;
    int64_t size;
  } cases[] = {
      {"1a\r\n", 26},        {"FF", 255},          {"0\r\n", 0},          {"0000", 0},
      {"10;name=v\r\n", 16}, {" 5 \r\n", 5},       {"7fffffff", INT32_MAX}, {"80000000", -1},
      {"", -1},               {"\r\n", -1},          {"zz\r\n", -1},         {"5 x", -1},
      {"-5", -1},             {"0x10", -1},         {std::string("1\0", 2), -1},
      {std::string(40, 'f'), -1},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseChunkSize(c.line), c.size) << c.line;
}

TEST(HttpResponse, ReasonPhraseGoesBackOnOneLine) {
  int ok = 0;
  RESPONSE response = Parse("HTTP/1.0 200 Fine\x01\x7f here\r\n\r\n", nullptr, &ok);
  ASSERT_EQ(ok, 1);
  char line[64];
  TEXTSPAN out(line, sizeof(line));
  // Each control byte becomes one space: \x01 and \x7f give two, and with the space already there
  // "Fine" and "here" end up three apart.
  EXPECT_STREQ(response->GetStatusLine(&out), "HTTP/1.0 200 Fine   here\r\n");
  char small[4];
  TEXTSPAN cut(small, sizeof(small));
  // A line that does not fit yields null and leaves the span at length 0, so no cut status line
  // can be sent by mistake.
  EXPECT_EQ(response->GetStatusLine(&cut), nullptr);
  EXPECT_EQ(cut.length, 0);
}

// The verdict and maxAge are checked apart, since max-age is recorded even when another directive
// forbids caching: "max-age=60, private" gives 0 and 60. A 301 may be cached as it stands, a 302
// only with max-age or Expires.
TEST(HttpResponse, Cacheability) {
  HTTPCFG all;
  all.allCachedRetrieves = 1;
  struct {
    const char* label;
    std::string head;
    const char* request;
    const HTTPCFG* settings;
    int cacheable;
    // -1 when there is no max-age. An Expires header can make a reply cacheable but does not fill
    // this in.
    int32_t maxAge;
  } cases[] = {
      {"plain 200", "HTTP/1.0 200 OK\r\n\r\n", nullptr, nullptr, 1, -1},
      {"max-age", "HTTP/1.0 200 OK\r\nCache-Control: max-age=3600\r\n\r\n", nullptr, nullptr, 1, 3600},
      {"private", "HTTP/1.0 200 OK\r\nCache-Control: private\r\n\r\n", nullptr, nullptr, 0, -1},
      {"no-store in a list", "HTTP/1.0 200 OK\r\nCache-Control: public, no-store\r\n\r\n", nullptr,
       nullptr, 0, -1},
      {"private after max-age", "HTTP/1.0 200 OK\r\nCache-Control: max-age=60, private\r\n\r\n",
       nullptr, nullptr, 0, 60},
      {"Pragma no-cache", "HTTP/1.0 200 OK\r\nPragma: No-Cache\r\n\r\n", nullptr, nullptr, 0, -1},
      {"all cached retrieves ignore Pragma", "HTTP/1.0 200 OK\r\nPragma: no-cache\r\n\r\n",
       "GET / HTTP/1.0\r\n\r\n", &all, 1, -1},
      {"Vary", "HTTP/1.0 200 OK\r\nVary: Accept-Encoding\r\n\r\n", nullptr, nullptr, 0, -1},
      {"206", "HTTP/1.0 206 Partial\r\n\r\n", nullptr, nullptr, 0, -1},
      {"204", "HTTP/1.0 204 No Content\r\n\r\n", nullptr, nullptr, 0, -1},
      {"404", "HTTP/1.0 404 Not Found\r\n\r\n", nullptr, nullptr, 0, -1},
      {"301", "HTTP/1.0 301 Moved\r\nLocation: /n\r\n\r\n", nullptr, nullptr, 1, -1},
      {"302 without freshness", "HTTP/1.0 302 Found\r\nLocation: /n\r\n\r\n", nullptr, nullptr, 0, -1},
      {"302 with max-age", "HTTP/1.0 302 Found\r\nCache-Control: max-age=5\r\n\r\n", nullptr, nullptr,
       1, 5},
      {"302 with Expires", "HTTP/1.0 302 Found\r\nExpires: Mon, 01 Jan 2035 00:00:00 GMT\r\n\r\n",
       nullptr, nullptr, 1, -1},
      {"reply to PUT", "HTTP/1.0 200 OK\r\n\r\n", "PUT /x HTTP/1.0\r\n\r\n", nullptr, 0, -1},
      {"reply to HEAD", "HTTP/1.0 200 OK\r\n\r\n", "HEAD /x HTTP/1.0\r\n\r\n", nullptr, 0, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // The settings reach the reply only through its request, so a row that names settings needs a
    // request as well.
    REQUEST request = c.request ? MakeRequest(c.request, c.settings) : REQUEST();
    int ok = 0;
    RESPONSE response = Parse(c.head, request.get(), &ok);
    ASSERT_EQ(ok, 1);
    EXPECT_EQ(response->IsCacheable(), c.cacheable);
    EXPECT_EQ(response->maxAge, c.maxAge);
  }
}

TEST(HttpResponse, MultipartAndHtml) {
  REQUEST plain = MakeRequest("GET / HTTP/1.0\r\n\r\n");
  int ok = 0;
  RESPONSE ranges = Parse(
      "HTTP/1.1 206 P\r\nContent-Type: multipart/byteranges; boundary=XYZ\r\n\r\n", plain.get(), &ok);
  // The first call takes the boundary and removes Content-Type from the headers; a second call
  // returns 0, so the work is done once.
  EXPECT_EQ(ranges->StartMultipart(), 1);
  EXPECT_EQ(ranges->multipart, 1);
  EXPECT_EQ(ranges->boundary, "XYZ");
  EXPECT_EQ(ranges->FindHeader("Content-Type"), nullptr);
  EXPECT_EQ(ranges->StartMultipart(), 0);

  RESPONSE mixed = Parse("HTTP/1.1 200 OK\r\nContent-Type: multipart/mixed; boundary=a\r\n\r\n",
                         plain.get(), &ok);
  // The return value alone does not say that the reply is multipart: here it is 1 while the
  // multipart flag stays 0. Only the flag tells this reply from the byte ranges above.
  EXPECT_EQ(mixed->StartMultipart(), 1);
  EXPECT_EQ(mixed->multipart, 0);
  RESPONSE noBoundary = Parse("HTTP/1.1 206 P\r\nContent-Type: multipart/byteranges\r\n\r\n",
                              plain.get(), &ok);
  // Byte ranges without a boundary cannot be split into parts, so the call returns 0.
  EXPECT_EQ(noBoundary->StartMultipart(), 0);

  RESPONSE html = Parse("HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\n\r\n", nullptr, &ok);
  // Parameters after the media type, such as the charset, do not matter.
  EXPECT_EQ(html->IsHtml(), 1);
  RESPONSE upper = Parse("HTTP/1.1 200 OK\r\nContent-Type: TEXT/HTML\r\n\r\n", nullptr, &ok);
  EXPECT_EQ(upper->IsHtml(), 0);  // the test is case-sensitive
}

}  // namespace
