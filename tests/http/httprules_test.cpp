// The cache as a browser and an origin see it through the service: for each
// case an origin with a script of replies (in the order it is reached), a
// browser's requests one after another, whether each reached the origin and
// what the origin was sent, and what the browser received.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pathorigin.h"
#include "proxyfix.h"

namespace {

using HttpRules = ProxyExchange;

std::string Date(int64_t offset) {
  char text[kTimeTextSize];
  return TIMEVALUE(uint32_t(int64_t(CurrentTime()) + offset)).Format(text, 0, 1);
}

// An origin for any number of kept connections: the n-th request it reads
// (body included) gets the n-th reply of its script (the last one once the
// script is used up); "{PORT}" in a reply stands for its own port. It keeps
// every request head it read.
class SCRIPTORIGIN {
 public:
  explicit SCRIPTORIGIN(std::vector<std::string> replies) : port(0), m_replies(std::move(replies)) {
    m_server = std::make_unique<LOOPBACKSERVER>(16, [this](int fd) { Serve(fd); });
    port = m_server->port;
  }
  ~SCRIPTORIGIN() { m_server.reset(); }
  SCRIPTORIGIN(const SCRIPTORIGIN&) = delete;
  SCRIPTORIGIN& operator=(const SCRIPTORIGIN&) = delete;

  std::vector<std::string> Heads() {
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_heads;
  }
  uint16_t port;

 private:
  void Serve(int fd) {
    for (int turns = 0; turns < 32; ++turns) {
      const std::string head = ReadHead(fd);
      if (head.size() < 4 || head.compare(head.size() - 4, 4, "\r\n\r\n") != 0) return;
      const size_t field = head.find("\r\nContent-Length: ");
      if (field != std::string::npos) ReadBytes(fd, size_t(std::atol(head.c_str() + field + 18)));
      std::string reply;
      {
        std::lock_guard<std::mutex> guard(m_mutex);
        reply = m_replies[std::min(m_heads.size(), m_replies.size() - 1)];
        m_heads.push_back(head);
      }
      for (size_t at = reply.find("{PORT}"); at != std::string::npos; at = reply.find("{PORT}"))
        reply.replace(at, 6, std::to_string(port));
      if (!SendAll(fd, reply)) return;
    }
  }

  std::vector<std::string> m_replies;
  std::mutex m_mutex;
  std::vector<std::string> m_heads;
  std::unique_ptr<LOOPBACKSERVER> m_server;
};

// A reply of the origin: status line, header lines, a body framed by its length.
std::string Reply(const std::string& status, const std::string& lines, const std::string& body = "doc") {
  return "HTTP/1.1 " + status + "\r\n" + lines + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// One request of the browser and what is expected of it.
struct STEP {
  std::string request;  // method and path ("GET /"), then extra header lines
  std::string status;   // "304", or "299 Custom" to check the reason too
  size_t origin;        // requests the origin has had after this step
  std::vector<std::string> has = {};     // header lines (or names) of the answer
  std::vector<std::string> lacks = {};   // header names the answer has not
  std::vector<std::string> sent = {};    // header lines the origin got with this step's request
  std::vector<std::string> unsent = {};  // texts the origin did not get with it
};

struct CASE {
  const char* name;
  std::vector<std::string> replies;
  std::vector<STEP> steps;
};

// The value of a header of the answer's head ("" when absent); a line is
// "Name: value" with the name in any case.
bool HasLine(const std::string& head, const std::string& line) {
  std::string lower = head, wanted = "\r\n" + line;
  for (char& c : lower) c = char(std::tolower(static_cast<unsigned char>(c)));
  for (char& c : wanted) c = char(std::tolower(static_cast<unsigned char>(c)));
  return lower.find(wanted) != std::string::npos;
}

TEST_F(HttpRules, WhatIsKeptServedAndCheckedUpstream) {
  cfg->cacheEnabled = 1;
  cfg->cacheRefreshMethod = 1;
  Run();
  const std::string lastModified = Date(-100000);
  const std::vector<CASE> cases = {
      {"no-store on a second line",
       {Reply("200 OK", "Cache-Control: max-age=3600\r\nCache-Control: no-store\r\n")},
       {{"GET /", "200", 1}, {"GET /", "200", 2}}},
      {"private on a second line",
       {Reply("200 OK", "Cache-Control: max-age=3600\r\nCache-Control: private\r\n")},
       {{"GET /", "200", 1}, {"GET /", "200", 2}}},
      {"s-maxage before max-age",
       {Reply("200 OK", "Date: " + Date(-10) + "\r\nCache-Control: s-maxage=1, max-age=3600\r\n")},
       {{"GET /", "200", 1}, {"GET /", "200", 2}}},
      {"s-maxage and max-age on two lines",
       {Reply("200 OK", "Date: " + Date(-10) + "\r\nCache-Control: max-age=3600\r\nCache-Control: s-maxage=1\r\n")},
       {{"GET /", "200", 1}, {"GET /", "200", 2}}},
      {"neither freshness nor a validator", {Reply("200 OK", "Date: " + Date(0) + "\r\n")},
       {{"GET /", "200", 1}, {"GET /", "200", 2}}},
      {"a negative max-age", {Reply("200 OK", "Cache-Control: max-age=-3600\r\n")},
       {{"GET /", "200", 1}, {"GET /", "200", 2}}},
      {"a max-age in single quotes", {Reply("200 OK", "Cache-Control: max-age='3600'\r\n")},
       {{"GET /", "200", 1}, {"GET /", "200", 2}}},
      {"an Age beyond Expires minus Date",
       {Reply("200 OK", "Date: " + Date(0) + "\r\nExpires: " + Date(3600) + "\r\nAge: 7200\r\n")},
       {{"GET /", "200", 1}, {"GET /", "200", 2}}},
      {"an Age list", {Reply("200 OK", "Date: " + Date(0) + "\r\nCache-Control: max-age=3600\r\nAge: 7200, 0\r\n")},
       {{"GET /", "200", 1}, {"GET /", "200", 2}}},
      {"Expires on two lines",
       {Reply("200 OK", "Date: " + Date(0) + "\r\nExpires: " + Date(3600) + "\r\nExpires: " + Date(3600) + "\r\n")},
       {{"GET /", "200", 1}, {"GET /", "200", 2}}},
      {"Expires with a two-digit year",
       {Reply("200 OK", "Date: " + Date(0) + "\r\nExpires: Thu, 18 Aug 50 02:01:18 GMT\r\n")},
       {{"GET /", "200", 1}, {"GET /", "200", 2}}},
      {"a 201 with only Last-Modified", {Reply("201 Created", "Last-Modified: " + lastModified + "\r\n")},
       {{"GET /", "201", 1}, {"GET /", "201", 2}}},
      {"a 200 fresh by its Last-Modified", {Reply("200 OK", "Last-Modified: " + lastModified + "\r\n")},
       {{"GET /", "200", 1}, {"GET /", "200", 1, {"Last-Modified: " + lastModified, "Age"}}}},
      {"a hit: the kept status line, an Age, nothing made up",
       {Reply("299 Custom", "Date: " + Date(-5) + "\r\nCache-Control: max-age=3600\r\nAge: 100\r\n")},
       {{"GET /", "299 Custom", 1},
        {"GET /", "299 Custom", 1, {"Age: 10"}, {"Last-Modified", "Set-Cookie"}}}},
      {"a 203 kept as it came",
       {Reply("203 Non-Authoritative Information", "Cache-Control: max-age=3600\r\n")},
       {{"GET /", "203", 1}, {"GET /", "203 Non-Authoritative Information", 1, {"Age"}}}},
      {"a stale copy checked with its entity tag, the 304 refreshing it",
       {Reply("200 OK", "ETag: \"v1\"\r\nCache-Control: max-age=0\r\nX-Note: one\r\n"),
        "HTTP/1.1 304 Not Modified\r\nETag: \"v1\"\r\nCache-Control: max-age=3600\r\nX-Note: two\r\n\r\n"},
       {{"GET /", "200", 1},
        {"GET /", "200", 2, {"X-Note: two", "ETag: \"v1\""}, {}, {"If-None-Match: \"v1\""}, {"If-Modified-Since"}},
        {"GET /", "200", 2, {"X-Note: two", "Cache-Control: max-age=3600"}}}},
      {"must-revalidate: checked with its Last-Modified as a date alone",
       {Reply("200 OK", "Last-Modified: " + lastModified + "\r\nCache-Control: max-age=0, must-revalidate\r\n"),
        "HTTP/1.1 304 Not Modified\r\n\r\n"},
       {{"GET /", "200", 1}, {"GET /", "200", 2, {}, {}, {"If-Modified-Since: " + lastModified}, {"length="}}}},
      {"a browser's matching entity tag: 304 from a fresh copy",
       {Reply("200 OK", "ETag: \"v1\"\r\nCache-Control: max-age=3600\r\nContent-Type: text/plain\r\n")},
       {{"GET /", "200", 1},
        {"GET /\r\nIf-None-Match: \"v0\", W/\"v1\"", "304", 1, {"ETag: \"v1\"", "Date", "Cache-Control"},
         {"Content-Type", "Content-Length"}},
        {"GET /\r\nIf-None-Match: \"v9\"", "200", 1}}},
      {"headers named in Connection: dropped both ways, never kept",
       {Reply("200 OK", "Connection: X-Hop\r\nX-Hop: secret\r\nKeep-Alive: timeout=5\r\nCache-Control: max-age=3600\r\n")},
       {{"GET /\r\nConnection: X-Mine\r\nX-Mine: 1", "200", 1, {}, {"X-Hop", "Keep-Alive"}, {}, {"X-Mine"}},
        {"GET /", "200", 1, {"Age"}, {"X-Hop", "Keep-Alive"}}}},
      {"a Vary split over two lines", {Reply("200 OK", "Cache-Control: max-age=3600\r\nVary: \r\nVary: *\r\n")},
       {{"GET /", "200", 1}, {"GET /", "200", 2}}},
      {"a cookie never handed to another browser",
       {Reply("200 OK", "Cache-Control: max-age=3600\r\nSet-Cookie: id=first\r\n")},
       {{"GET /", "200", 1, {"Set-Cookie: id=first"}},
        {"GET /\r\nCache-Control: only-if-cached", "200", 1, {}, {"Set-Cookie"}}}},
      {"a DELETE with a body goes to the origin and ends the kept copy",
       {Reply("200 OK", "Cache-Control: max-age=3600\r\n"), Reply("200 OK", "", "gone")},
       {{"GET /", "200", 1},
        {"DELETE /\r\nContent-Length: 4\r\n\r\nbody", "200", 2},
        {"GET /", "200", 3}}},
      {"a POST ends the copies of its target and of its Location and Content-Location",
       {Reply("200 OK", "Cache-Control: max-age=3600\r\n"), Reply("200 OK", "Cache-Control: max-age=3600\r\n"),
        Reply("200 OK", "Cache-Control: max-age=3600\r\n"),
        Reply("200 OK", "Location: http://127.0.0.1:{PORT}/other\r\nContent-Location: /third\r\n", "posted")},
       {{"GET /", "200", 1},
        {"GET /other", "200", 2},
        {"GET /third", "200", 3},
        {"GET /", "200", 3},
        {"POST /\r\nContent-Length: 4\r\n\r\nform", "200", 4},
        {"GET /", "200", 5},
        {"GET /other", "200", 6},
        {"GET /third", "200", 7}}},
      {"a failed POST leaves the copy its Location names",
       {Reply("200 OK", "Cache-Control: max-age=3600\r\n"),
        Reply("500 Server Error", "Location: http://127.0.0.1:{PORT}/other\r\n", "failed")},
       {{"GET /other", "200", 1}, {"POST /\r\nContent-Length: 4\r\n\r\nform", "500", 2}, {"GET /other", "200", 2}}},
  };
  // Every case's origin listens until the end, so no later case gets an earlier
  // one's port (the cache names its copies by host and port).
  std::vector<std::unique_ptr<SCRIPTORIGIN>> origins;
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.name);
    origins.push_back(std::make_unique<SCRIPTORIGIN>(c.replies));
    SCRIPTORIGIN& origin = *origins.back();
    int n = 0;
    for (const STEP& step : c.steps) {
      SCOPED_TRACE("step " + std::to_string(++n) + ": " + step.request.substr(0, step.request.find('\r')));
      const size_t space = step.request.find(' ');
      const size_t lineEnd = step.request.find("\r\n");
      const std::string method = step.request.substr(0, space);
      const std::string path = step.request.substr(space + 1, lineEnd == std::string::npos ? std::string::npos
                                                                                           : lineEnd - space - 1);
      std::string request = method + " " + Url(origin.port, path) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
      std::string body;
      if (lineEnd != std::string::npos) {
        std::string rest = step.request.substr(lineEnd + 2);
        const size_t blank = rest.find("\r\n\r\n");
        if (blank != std::string::npos) {
          body = rest.substr(blank + 4);
          rest.resize(blank);
        }
        request += rest + "\r\n";
      }
      request += "Connection: close\r\n\r\n" + body;
      const std::string answer = Ask(request);
      const std::string head = answer.substr(0, answer.find("\r\n\r\n") + 2);
      EXPECT_EQ(answer.compare(0, 9, "HTTP/1.1 "), 0) << head;
      EXPECT_EQ(answer.compare(9, step.status.size(), step.status), 0) << head;
      const std::vector<std::string> heads = origin.Heads();
      EXPECT_EQ(heads.size(), step.origin) << head;
      for (const std::string& line : step.has) EXPECT_TRUE(HasLine(head, line)) << line << " in\n" << head;
      for (const std::string& name : step.lacks) EXPECT_FALSE(HasLine(head, name + ":")) << name << " in\n" << head;
      if (heads.size() == step.origin && !heads.empty()) {
        for (const std::string& line : step.sent) EXPECT_TRUE(HasLine(heads.back(), line)) << line << " in\n" << heads.back();
        for (const std::string& text : step.unsent)
          EXPECT_EQ(heads.back().find(text), std::string::npos) << text << " in\n" << heads.back();
      }
    }
  }
}

}  // namespace
