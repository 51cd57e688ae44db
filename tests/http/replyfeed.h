// Test support for the server side of the HTTP request monitor without
// sockets: a monitor that keeps the replies it hands on, and the feeding of
// received pieces to it.
#pragma once
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "http/httpconn.h"
#include "http/httpreq.h"
#include "http/httpreqm.h"
#include "http/httpresp.h"
#include "platform/bufferpo.h"
#include "support/iobuftest.h"

class KEEPINGMONITOR : public HTTPREQMONITOR {
 public:
  using HTTPREQMONITOR::HTTPREQMONITOR;
  int DeliverResult(DATARESULT* result) override {
    delivered.push_back(dynamic_cast<HTTPRESPONSE*>(result));
    return 1;
  }
  std::vector<HTTPRESPONSE*> delivered;
};

// Each piece arrives as one received buffer of the server's connection (an
// empty piece is the close); every reply made is processed at once.
inline void FeedReply(HTTPREQMONITOR& monitor, HTTPCONNECTION* server, const std::vector<std::string>& pieces,
                      BUFFERPOOL* pool) {
  for (const std::string& piece : pieces) {
    IOBUFFER* b = pool->GetBuffer(0);
    ASSERT_NE(b, nullptr);
    FillBuffer(b, piece);
    DATARESULT* result = monitor.CreateResult(b, server);
    if (result) {
      result->connection = server;
      monitor.ProcessResult(result);
    }
  }
}

// A server connection that waits for the reply to a GET the monitor made.
struct WAITINGSERVER {
  WAITINGSERVER() : monitor(nullptr, REQUESTMONITOR::kOutbound) {
    server = new HTTPCONNECTION;
    server->AddRef();
    char code[4];
    request = monitor.CreateRequestFromText("GET http://h.test/ HTTP/1.1\r\nHost: h.test\r\n\r\n", -1, code, 0);
    EXPECT_NE(request, nullptr);
    server->currentRequest = request;
  }
  ~WAITINGSERVER() {
    server->Release();
    if (request) request->Release();
  }
  // The pieces arrive (then the close, when asked); the one reply handed on
  // with its status checked, or null when none is expected (status null).
  HTTPRESPONSE* Feed(std::vector<std::string> pieces, bool close, BUFFERPOOL* pool, const char* status) {
    if (close) pieces.push_back("");
    FeedReply(monitor, server, pieces, pool);
    if (!status) {
      EXPECT_TRUE(monitor.delivered.empty());
      return nullptr;
    }
    EXPECT_EQ(monitor.delivered.size(), 1u);
    if (monitor.delivered.size() != 1) return nullptr;
    EXPECT_STREQ(monitor.delivered[0]->statusCode, status);
    return monitor.delivered[0];
  }
  WAITINGSERVER(const WAITINGSERVER&) = delete;
  WAITINGSERVER& operator=(const WAITINGSERVER&) = delete;

  KEEPINGMONITOR monitor;
  HTTPCONNECTION* server = nullptr;
  HTTPREQUEST* request = nullptr;
};
