// An HTTP connection and the request it names as its current one: however
// the connection lets go of it, the request no longer names the connection,
// so either may go first.
#include "http/httpconn.h"

#include <gtest/gtest.h>

#include "replyfeed.h"

namespace {

TEST(HttpConnectionCurrent, ARequestLetGoOfNoLongerNamesItsConnectionWhichMayGoFirst) {
  enum WAY { kNextRequest, kForgotten, kLetGo };
  struct CASE {
    const char* name;
    WAY way;
  } cases[] = {
      {"the next request received replaces it", kNextRequest},
      {"the messages being received are forgotten", kForgotten},
      {"the reply's processing lets go of the request sent", kLetGo},
  };
  KEEPINGMONITOR monitor(nullptr, REQUESTMONITOR::kOutbound);
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.name);
    char code[4];
    HTTPREQUEST* request = monitor.CreateRequestFromText("GET http://h.test/a HTTP/1.1\r\nHost: h.test\r\n\r\n", -1,
                                                         code, 0);
    HTTPREQUEST* next = monitor.CreateRequestFromText("GET http://h.test/b HTTP/1.1\r\nHost: h.test\r\n\r\n", -1,
                                                      code, 0);
    ASSERT_NE(request, nullptr);
    ASSERT_NE(next, nullptr);
    auto* connection = new HTTPCONNECTION;
    connection->AddRef();
    if (c.way == kLetGo) {
      connection->currentRequest = request;  // sent on it
    } else {
      connection->SetCurrentRequest(request);  // being received on it
    }
    request->currentOf = connection;
    switch (c.way) {
      case kNextRequest:
        connection->SetCurrentRequest(next);
        EXPECT_EQ(connection->currentRequest, next);
        break;
      case kForgotten:
        connection->ForgetMessages();
        EXPECT_EQ(connection->currentRequest, nullptr);
        break;
      case kLetGo:
        connection->LetGoOfCurrentRequest();
        EXPECT_EQ(connection->currentRequest, nullptr);
        break;
    }
    EXPECT_EQ(request->currentOf, nullptr);
    // The connection goes first; the request's end then touches nothing of it.
    connection->Release();
    request->Release();
    next->Release();
  }
}

}  // namespace
