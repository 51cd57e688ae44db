// The HTTP request log: the lines of each detail level, the facts gathered from
// a request, and secrets kept out of the log.
#include "http/httplog.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "http/httpmeth.h"
#include "http/httpresp.h"
#include "server/appinst.h"

namespace {

// Baseline that the table rows edit. The result flag, the retry count, the server and the location
// keep their defaults, so a row switches on just what it is about. The id 0x2a is what appears as
// ID=2a in the expected lines, because ids are printed in hexadecimal.
HTTPLOGFACTS Facts() {
  HTTPLOGFACTS facts;
  facts.application = "HTTP";
  facts.user = "alice";
  facts.requestId = 0x2a;
  facts.target = "www.example.com";
  facts.command = "GET http://www.example.com/ HTTP/1.0";
  facts.hostAndPath = "www.example.com/index.html";
  facts.status = "200";
  facts.statusText = "OK";
  return facts;
}

// Every row compares the whole composed line, so spacing and punctuation count as well as words.
// Without hasResult the full level yields a request line, and with it a result line. The last
// check, outside the table, covers the length limit.
TEST(HttpLog, LinesOfEachDetailLevel) {
  struct {
    const char* label;
    // A plain function pointer, which works because the lambdas in the table capture nothing. A
    // lambda with a capture would not convert to it.
    void (*change)(HTTPLOGFACTS&);
    int detail;
    // The attempt number is resetCount plus one: 2 gives "attempt #3", 1 gives "attempt #2", and 0
    // leaves the attempt out. An empty string means that this level writes no line for these
    // facts.
    const char* line;
  } cases[] = {
      {"request line", [](HTTPLOGFACTS&) {}, LOG_FULL,
       "HTTP request from alice to www.example.com (ID=2a),  GET http://www.example.com/ HTTP/1.0"},
      {"empty host and no command",
       [](HTTPLOGFACTS& f) {
         // Empty facts must not leave gaps in the sentence. The user turns into <client>, the
         // target into ? and the command into <Command missing>.
         f.target.clear();
         f.command.clear();
         f.user.clear();
       },
       LOG_FULL, "HTTP request from <client> to ? (ID=2a),  <Command missing>"},
      {"result line", [](HTTPLOGFACTS& f) { f.hasResult = 1, f.server = "origin.lan"; }, LOG_FULL,
       "HTTP result from origin.lan to alice (ID=2a),    Status: 200 OK"},
      {"result after two retries",
       [](HTTPLOGFACTS& f) { f.hasResult = 1, f.resetCount = 2, f.server = "origin.lan"; }, LOG_FULL,
       "HTTP attempt #3 result from origin.lan to alice (ID=2a),    Status: 200 OK"},
      {"redirect", [](HTTPLOGFACTS& f) {
         // The location is printed because it is set, while the server is left empty here and so
         // shows as <server>.
         f.hasResult = 1, f.status = "302", f.statusText = "Found", f.location = "http://b/";
       },
       LOG_FULL,
       "HTTP result from <server> to alice (ID=2a),    Status: 302 Found,  Moved To Location: http://b/"},
      {"brief result", [](HTTPLOGFACTS& f) { f.hasResult = 1; }, LOG_BRIEF,
       "HTTP request from alice for www.example.com/index.html; result = 200 OK"},
      {"brief retry", [](HTTPLOGFACTS& f) { f.hasResult = 1, f.resetCount = 1; }, LOG_BRIEF,
       "HTTP request from alice for www.example.com/index.html; attempt #2; result = 200 OK"},
      {"brief request writes nothing", [](HTTPLOGFACTS&) {}, LOG_BRIEF, ""},
      {"sites level writes nothing", [](HTTPLOGFACTS& f) { f.hasResult = 1; }, LOG_SITES, ""},
      {"password in the command masked",
       [](HTTPLOGFACTS& f) { f.command = "GET http://wendrake/Gateway-Administration?pswd=s3cret&x=1"; },
       LOG_FULL,
       "HTTP request from alice to www.example.com (ID=2a),  GET "
       "http://wendrake/Gateway-Administration?pswd=****&x=1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // A fresh copy for each row, so that the edits of one case can't leak into the next.
    HTTPLOGFACTS facts = Facts();
    c.change(facts);
    EXPECT_EQ(HTTPLOG::ComposeLine(facts, c.detail), c.line);
  }
  // The 20000 bytes exceed the room of a line, so the line is cut to exactly kLineSize. Testing
  // for equality also catches a cut that comes too early, which an upper bound would let pass.
  HTTPLOGFACTS longCommand = Facts();
  longCommand.command.assign(20000, 'x');
  EXPECT_EQ(HTTPLOG::ComposeLine(longCommand, LOG_FULL).size(), size_t(HTTPLOG::kLineSize));
}

// A pswd value ends at an ampersand or a blank, and an empty one gets no stars. A masked header
// loses everything up to its line end, and its name has to stand alone: ";COOKIE:" counts, but
// "X-Authorization:" does not. In a URL the user name stays and only the password goes, so
// u:secret@h becomes u:****@h.
TEST(HttpLog, SecretsAreMasked) {
  struct {
    const char* text;
    // Also checks the blank after the colon: "Cookie:id=7" comes out as "Cookie: ****", with a
    // blank the input did not have.
    const char* masked;
  } cases[] = {
      {"/Gateway-Administration?pswd=abc", "/Gateway-Administration?pswd=****"},
      {"?PSWD=abc&next=1 HTTP/1.0", "?PSWD=****&next=1 HTTP/1.0"},
      {"?pswd=&x", "?pswd=&x"},
      {"?pswd=a ?pswd=b", "?pswd=**** ?pswd=****"},
      {"GET / HTTP/1.0\r\nAuthorization: Basic YTpi\r\nCookie:id=7\r\nHost: h\r\n",
       "GET / HTTP/1.0\r\nAuthorization: ****\r\nCookie: ****\r\nHost: h\r\n"},
      {"GET / HTTP/1.0\nproxy-authorization: Basic eA==", "GET / HTTP/1.0\nproxy-authorization: ****"},
      {"X-Authorization: keep", "X-Authorization: keep"},
      {"GET http://u:secret@h/?pswd=p", "GET http://u:****@h/?pswd=****"},
      // Each mark of a secret in any case, and texts that only come near one.
      {"GET http://U:S@h/", "GET http://U:****@h/"},
      {"x;COOKIE: a", "x;COOKIE: ****"},
      {"x;set-cookie:a", "x;set-cookie: ****"},
      {"?PsWd=z", "?PsWd=****"},
      {"GET http://h/cookie?a=b:c HTTP/1.1", "GET http://h/cookie?a=b:c HTTP/1.1"},
      {"?pswd x=1 Cookie = 2 authorization", "?pswd x=1 Cookie = 2 authorization"},
      {"HTTP result from 127.0.0.1 to <client> (ID=1f),  Status: 200 OK",
       "HTTP result from 127.0.0.1 to <client> (ID=1f),  Status: 200 OK"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(MaskLogSecrets(c.text), c.masked) << c.text;
}

TEST(HttpLog, GathersASubmittedRequestWithoutConnection) {
  char code[4];
  const std::string text =
      "GET http://h.lan/a?pswd=x HTTP/1.0\r\nAuthorization: Basic YTpi\r\n\r\n";
  // With null for both leading pointers there is no connection to ask, so the host and the command
  // have to come from the request text.
  HTTPREQUEST* request = MakeHttpRequest(nullptr, nullptr, text.data(), int32_t(text.size()), 1, code);
  ASSERT_NE(request, nullptr);
  APPREQUEST* app = new APPREQUEST(nullptr);
  // The test takes its own reference and gives it back with Release at the end.
  app->AddRef();
  app->message = request;

  // Facts gathered for one detail level make that level's line as all of them do.
  auto linesOfEachLevelAgree = [app](const char* stage) {
    // The casts give the braced list one element type, as the loop needs. The null pointer in the
    // next list is cast for the same reason.
    for (int detail : {int(LOG_FULL), int(LOG_BRIEF)}) {
      for (const char* target : {static_cast<const char*>(nullptr), "the cache"}) {
        // Two separate structs, so that a fact skipped for this level can't be hidden by one left
        // over from the full gathering.
        HTTPLOGFACTS all, some;
        // A failed ASSERT inside the lambda leaves only the lambda, and the test then carries on
        // with its later steps.
        ASSERT_EQ(HTTPLOG::GatherFacts(app, nullptr, nullptr, target, &all), 1);
        ASSERT_EQ(HTTPLOG::GatherFacts(app, nullptr, nullptr, target, &some, detail), 1);
        EXPECT_EQ(HTTPLOG::ComposeLine(some, detail), HTTPLOG::ComposeLine(all, detail))
            << stage << ", level " << detail << ", target " << (target ? target : "none");
      }
    }
  };
  linesOfEachLevelAgree("request");

  HTTPLOGFACTS facts;
  ASSERT_EQ(HTTPLOG::GatherFacts(app, nullptr, nullptr, nullptr, &facts), 1);
  EXPECT_EQ(facts.application, "HTTP");
  EXPECT_EQ(facts.target, "h.lan");
  std::string line = HTTPLOG::ComposeLine(facts, LOG_FULL);
  // The logged command runs past the request line into the headers, so one line holds two secrets
  // to mask: the pswd value in the URL and the Authorization header.
  EXPECT_NE(line.find("GET http://h.lan/a?pswd=**** HTTP/1.0\r\nAuthorization: ****"), std::string::npos);
  EXPECT_EQ(line.find("YTpi"), std::string::npos);

  // A reply the proxy made itself names the gateway as its server.
  HTTPRESPONSE* reply = BuildStatusResponse(request, "200", nullptr, 0, 0);
  ASSERT_NE(reply, nullptr);
  // Attaching a reply turns the same request into one with a result, so the agreement check is run
  // again for the result lines.
  request->result = reply;
  linesOfEachLevelAgree("result");
  // Fills the struct used above a second time, so the new user and the result must replace what
  // the first gathering left there.
  ASSERT_EQ(HTTPLOG::GatherFacts(app, "HTTP", "bob", nullptr, &facts), 1);
  EXPECT_EQ(HTTPLOG::ComposeLine(facts, LOG_FULL),
            "HTTP result from Wendrake to bob (ID=" + [&] {
              char hex[16];
              std::snprintf(hex, sizeof(hex), "%x", request->requestId.id);
              return std::string(hex);
            }() + "),    Status: 200 OK");
  reply->Release();

  // The request is detached before app is released, because the test releases the request itself
  // on a later line.
  app->message = nullptr;
  app->Release();
  request->Release();
  EXPECT_EQ(HTTPLOG::GatherFacts(nullptr, nullptr, nullptr, nullptr, &facts), 0);
}

// Two services of one host are told apart in the log by the port their URL names.
TEST(HttpLog, TheUrlsPortIsPartOfTheTarget) {
  const struct {
    const char* url;
    const char* target;
    const char* hostAndPath;
  } cases[] = {
      {"http://127.0.0.1:8090/hello.txt", "127.0.0.1:8090", "127.0.0.1:8090/hello.txt"},
      {"http://127.0.0.1:8091/hello.txt", "127.0.0.1:8091", "127.0.0.1:8091/hello.txt"},
      {"http://h.lan/hello.txt", "h.lan", "h.lan/hello.txt"},
      {"ftp://127.0.0.1:2100/hello.txt", "127.0.0.1:2100", "127.0.0.1:2100/hello.txt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    char code[4];
    const std::string text = std::string("GET ") + c.url + " HTTP/1.0\r\n\r\n";
    HTTPREQUEST* request = MakeHttpRequest(nullptr, nullptr, text.data(), int32_t(text.size()), 1, code);
    ASSERT_NE(request, nullptr);
    APPREQUEST* app = new APPREQUEST(nullptr);
    app->AddRef();
    app->message = request;
    HTTPLOGFACTS facts;
    ASSERT_EQ(HTTPLOG::GatherFacts(app, nullptr, nullptr, nullptr, &facts), 1);
    EXPECT_EQ(facts.target, c.target);
    EXPECT_EQ(facts.hostAndPath, c.hostAndPath);
    app->message = nullptr;
    app->Release();
    request->Release();
  }
}

// The result of FindKeyword is used without a null test, so a miss must also return a record, one
// whose live field is zero. "GE" checks that the beginning of GET does not count as GET.
TEST(HttpLog, LocalRequestWords) {
  HTTPLOCAL local;
  ASSERT_NE(local.buffer, nullptr);
  EXPECT_EQ(local.bufferSize, HTTPLOCAL::kBufferSize);
  for (const char* word : {"FTP", "HTTP", "DELETE", "GET", "HEAD", "POST", "PUT", "TRACE"})
    EXPECT_TRUE(FindKeyword(local.commands, word, 0, 0)->live) << word;
  for (const char* word : {"CONNECT", "OPTIONS", "GE"})
    EXPECT_FALSE(FindKeyword(local.commands, word, 0, 0)->live) << word;
}

}  // namespace
