// Submitted request texts completed into requests, the refusal page codes of
// failed outbound connections, and line breaks written for pages.
#include "http/httpdefi.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "http/httpconn.h"
#include "http/httpreq.h"
#include "http/httpreqm.h"

// The doubled backslashes put the two characters "\" and "r" or "n" into the text, so decoding
// them is part of what is tested. In the POST row the length of 5 keeps "hello" and drops "+more".
TEST(HttpSubmittedText, BareLinesGainTheBrowserHeadersAndFullHeadsKeepTheirs) {
  struct CASE {
    const char* text;
    const char* host;     // expected "Host" (null: no request)
    const char* accept;   // expected "Accept" ("" when absent)
    // For a bare line this is the address up to its last slash, or one level up when it already
    // ends in one: "/a/b.html" gives "/a/", and "/a/" gives "/". The root stays as it is.
    const char* referer;  // expected "Referer" ("" when absent)
    const char* maxForwards;
    const char* body;
  } cases[] = {
      {"GET http://h.test/a/b.html HTTP/1.0", "h.test", "*/*", "http://h.test/a/", "", ""},
      {"http://h.test/a/", "h.test", "*/*", "http://h.test/", "", ""},
      {"http://h.test:8080/x", "h.test", "*/*", "http://h.test:8080/", "", ""},
      {"GET http://h.test/a HTTP/1.0\\r\\nHost: other.test\\r\\n\\r\\n", "other.test", "", "", "", ""},
      {"TRACE http://h.test/ HTTP/1.1", "h.test", "*/*", "http://h.test/", "1", ""},
      {"TRACE http://h.test/ HTTP/1.1\\r\\nHost: h.test\\r\\nMax-Forwards: 5\\r\\n\\r\\n", "h.test", "",
       "", "5", ""},
      {"POST http://h.test/f HTTP/1.0\\r\\nHost: h.test\\r\\nContent-Length: 5\\r\\n\\r\\nhello+more",
       "h.test", "", "", "", "hello"},
      {"", nullptr, "", "", "", ""},
      {"GET http://h.test/ HTTP/1.0\\q", nullptr, "", "", "", ""},
  };
  HTTPREQMONITOR monitor(nullptr, REQUESTMONITOR::kInbound);
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.text);
    HTTPREQUEST* request = MakeSubmittedRequest(&monitor, c.text);
    // An empty text and an unknown escape such as "\q" yield no request at all.
    if (!c.host) {
      EXPECT_EQ(request, nullptr);
      continue;
    }
    ASSERT_NE(request, nullptr);
    EXPECT_EQ(request->HeaderValue("Host"), c.host);
    EXPECT_EQ(request->HeaderValue("Accept"), c.accept);
    EXPECT_EQ(request->HeaderValue("Referer"), c.referer);
    EXPECT_EQ(request->HeaderValue("Max-Forwards"), c.maxForwards);
    EXPECT_EQ(request->body ? request->body->Data() : std::string(), c.body);
    EXPECT_EQ(request->fromSubmittedText, 1);
    request->Release();
  }
}

// A known error number chooses the page before the kind does, so 9988 gives 466 even for a dropped
// reply. A close before any reply stays 465 even with 9996. Other errors, such as 12345, fall back
// on the kind, and a kind without a page gives an empty code.
TEST(HttpOutboundFailure, EachKindAndErrorChoosesItsPage) {
  struct CASE {
    int kind;
    int32_t error;
    const char* code;
  } cases[] = {
      {kOutboundClosedBeforeReply, 0, "465"},
      {kOutboundClosedBeforeReply, 9996, "465"},
      {kOutboundConnectFailed, 0, "466"},
      {kOutboundDroppedReceiving, 0, "467"},
      {kOutboundDroppedReceiving, 9988, "466"},
      {1, 9988, "466"},
      {kOutboundConnectFailed, 9989, "470"},
      {kOutboundDroppedReceiving, 9990, "470"},
      {kOutboundDroppedReceiving, 9996, "456"},
      {kOutboundConnectFailed, 12345, "466"},
      {1, 0, ""},
      {6, 9996, ""},
  };
  for (const CASE& c : cases) {
    SCOPED_TRACE(std::to_string(c.kind) + "/" + std::to_string(c.error));
    auto* connection = new HTTPCONNECTION;
    connection->AddRef();
    connection->failureCode = c.error;
    EXPECT_EQ(OutboundFailureCode(c.kind, connection), c.code);
    connection->Release();
  }
  // Without a connection there is no error to read, and the code is empty whatever the kind.
  EXPECT_EQ(OutboundFailureCode(kOutboundConnectFailed, nullptr), "");
}

TEST(HttpLineBreaks, LineFeedsBecomeBreaksCutToTheBuffer) {
  struct CASE {
    const char* text;
    // Counts the terminating null: with 6, "ab<BR" takes five characters and the null, so a tag
    // may be cut in the middle. With 1 only the null fits, yet the answer is still 1.
    int32_t size;
    int answer;
    const char* out;
  } cases[] = {
      {"a\nb", 64, 1, "a<BR>b"},
      {"\n\n", 64, 1, "<BR><BR>"},
      {"no breaks", 64, 0, ""},
      {"", 64, 0, ""},
      {"ab\ncd", 6, 1, "ab<BR"},
      {"ab\ncd", 1, 1, ""},
  };
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.text);
    // Zeroed so that rows without a line feed, which answer 0, can be compared with an empty
    // string.
    char buffer[64] = {};
    EXPECT_EQ(LineBreaksToHtml(c.text, buffer, c.size), c.answer);
    EXPECT_STREQ(buffer, c.out);
  }
}
