// Where a server's reply ends, as the receive hook and the request monitor
// decide it together: heads split anywhere (between their two line feeds
// too), a chunked body in one buffer, more bytes than announced, bodies that
// run to an orderly close or are cut by a reset, a head ended by Ctrl-Z at the
// close, and heads that are binary, truncated or too long.
#include "http/httpreqm.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "comms/commlink.h"
#include "http/httpconn.h"
#include "http/httpflow.h"
#include "http/httpreq.h"
#include "http/httpresp.h"
#include "replyfeed.h"
#include "support/linktest.h"

TEST(HttpReplyFraming, WhereARepliesHeadAndBodyEnd) {
  enum END { OPEN, CLOSE, RESET };
  struct CASE {
    const char* what;
    std::vector<std::string> pieces;
    END end;
    const char* status;  // of the reply handed on; null: none yet
    std::string body;
    int complete;        // its body object is marked complete
    int surplus;         // bytes behind the reply were dropped
  } cases[] = {
      {"head split between its line feeds", {"HTTP/1.0 200 OK\n", "\nbody"}, CLOSE, "200", "body", 1, 0},
      {"head split between CR LF and CR LF", {"HTTP/1.0 200 OK\r\n", "\r\nbody"}, CLOSE, "200", "body", 1, 0},
      {"chunked body in one buffer",
       {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n"}, OPEN, "200", "hello", 1,
       0},
      {"130 bytes for a length of 100",
       {"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n" + std::string(100, 'a') + std::string(30, 'b')}, OPEN,
       "200", std::string(100, 'a'), 1, 1},
      {"no length, orderly close", {"HTTP/1.0 200 OK\r\n\r\nto the", " close"}, CLOSE, "200", "to the close", 1, 0},
      {"no length, reset", {"HTTP/1.0 200 OK\r\n\r\nto the"}, RESET, "200", "to the", 0, 0},
      {"length, reset", {"HTTP/1.0 200 OK\r\nContent-Length: 9\r\n\r\nto the"}, RESET, "200", "to the", 0, 0},
      {"Ctrl-Z ends the head at the close", {"HTTP/1.0 200 OK\r\nX: y\r\n\x1a"}, CLOSE, "200", "", 1, 0},
      {"Ctrl-Z right behind the status line", {"HTTP/1.0 204 No Content\x1a"}, CLOSE, "204", "", 0, 0},
      {"Ctrl-Z before the close waits", {"HTTP/1.0 200 OK\r\nX: y\r\n\x1a"}, OPEN, nullptr, "", 0, 0},
      // Bytes that are no status line: a reply without a head, all body up to
      // the close, handed on as it came.
      {"binary head", {std::string("\x00\x01\xff\xfe\r\n\r\n", 8)}, CLOSE, "", "", 0, 0},
      {"binary head still arriving", {std::string("\x00\x01\xff\xfe\r\n\r\n", 8)}, OPEN, nullptr, "", 0, 0},
      {"first bytes that may still be a head", {"HTT"}, OPEN, nullptr, "", 0, 0},
      {"few bytes of no head at the close", {"hi"}, CLOSE, "", "", 0, 0},
      {"truncated head", {"HTTP/1.1 20"}, CLOSE, "456", "", 0, 0},
      {"oversized head", {"HTTP/1.1 200 OK\r\nX: " + std::string(kMaxReplyHead + 16, 'x')}, OPEN, "456", "", 0, 0},
  };
  SMALLBUFFERS buffers(kMaxReplyHead + 4096);
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.what);
    WAITINGSERVER waiting;
    HTTPCONNECTION* server = waiting.server;
    auto* link = new COMMLINK(LINK_OUTBOUND);
    link->AddRef();
    link->reset = c.end == RESET;
    server->SetLink(link, 0);
    if (HTTPRESPONSE* reply = waiting.Feed(c.pieces, c.end != OPEN, buffers.pool, c.status)) {
      DATAOBJECT* body = reply->body;
      if (c.status[0] == '2') {
        // A refusal carries its page, a headless reply what came.
        EXPECT_EQ(body ? body->Data() : std::string(), c.body);
        EXPECT_EQ(int(body && body->complete), c.complete);
      }
      reply->Finish();
    }
    EXPECT_EQ(server->surplusDropped, c.surplus);
    server->SetLink(nullptr, 0);
    link->Release();
  }
}
