// Result processing: the persistence of both connections for each kind of
// request and reply, and what becomes of a request whose server connection
// failed or whose browser went away.
#include <gtest/gtest.h>

#include <string>

#include "http/httpappl.h"
#include "http/httpcfg.h"
#include "http/httpconn.h"
#include "http/httpdefi.h"
#include "http/httpflow.h"
#include "http/httpmeth.h"
#include "http/httpobj.h"
#include "http/httpreq.h"
#include "http/httpresp.h"
#include "server/svrsys.h"

namespace {

HTTPREQUEST* Request(const HTTPCFG& cfg, const std::string& head) {
  char code[4];
  HTTPREQUEST* request = MakeHttpRequest(nullptr, &cfg, head.data(), int32_t(head.size()), 0, code);
  EXPECT_NE(request, nullptr) << head;
  return request;
}

HTTPRESPONSE* Reply(HTTPREQUEST* request, const std::string& head, const char* body) {
  auto* reply = new HTTPRESPONSE(request, head.c_str(), -1, 0);
  reply->AddRef();
  EXPECT_EQ(reply->ParseHead(), 1) << head;
  if (body) {
    reply->body = new DATAOBJECT(nullptr, nullptr, 0, 0);
    reply->body->AddRef();
    reply->body->SetData(std::string_view(body), 1);
    reply->body->SetComplete(1, 0);
  }
  return reply;
}

}  // namespace

TEST(HttpPersistence, BothSidesFollowVersionConnectionValueAndFraming) {
  struct CASE {
    const char* what;
    const char* requestVersion;
    const char* requestExtra;
    const char* replyHead;
    const char* body;        // a whole body received (null: none yet)
    int success;
    int http10Persistence;
    int clientKept;          // the browser's connection stays open
    const char* connection;  // the Connection value the browser sees (null: none)
    int serverKept;          // the server's connection is reusable
  } cases[] = {
      {"1.1 both ways with a length", "HTTP/1.1", "", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n", "ok", 1, 0,
       1, nullptr, 1},
      {"a body that ran to the close gets its length", "HTTP/1.1", "",
       "HTTP/1.1 200 OK\r\n\r\n", "abc", 1, 0, 1, nullptr, 1},
      {"a body still arriving without length closes", "HTTP/1.1", "", "HTTP/1.1 200 OK\r\n\r\n", nullptr, 1, 0,
       0, "close", 1},
      {"server asks to close", "HTTP/1.1", "", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n",
       "", 1, 0, 1, nullptr, 0},
      {"1.0 client, server said keep-alive", "HTTP/1.0", "",
       "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: Keep-Alive\r\n\r\n", "ok", 1, 0, 0, "close", 1},
      {"1.0 client, nothing said", "HTTP/1.0", "", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n", "ok", 1, 0, 0,
       nullptr, 1},
      {"1.0 server without 1.0 persistence", "HTTP/1.1", "",
       "HTTP/1.0 200 OK\r\nContent-Length: 2\r\nConnection: keep-alive\r\n\r\n", "ok", 1, 0, 1, nullptr, 0},
      {"1.0 server with 1.0 persistence", "HTTP/1.1", "",
       "HTTP/1.0 200 OK\r\nContent-Length: 2\r\nConnection: keep-alive\r\n\r\n", "ok", 1, 1, 1, nullptr, 1},
      {"1.0 server with 1.0 persistence, no header", "HTTP/1.1", "",
       "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\n", "ok", 1, 1, 1, nullptr, 0},
      {"a failure closes both", "HTTP/1.1", "", "HTTP/1.1 404 Not Found\r\nContent-Length: 2\r\n\r\n", "no", 0, 0,
       0, "close", 0},
      {"no body by status", "HTTP/1.1", "", "HTTP/1.1 304 Not Modified\r\n\r\n", nullptr, 1, 0, 1, nullptr, 1},
  };
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.what);
    HTTPCFG cfg;
    cfg.persistentClientConnections = 1;
    cfg.persistentServerConnections = 1;
    cfg.http10Persistence = c.http10Persistence;
    HTTPREQUEST* request =
        Request(cfg, std::string("GET http://h.test/ ") + c.requestVersion + "\r\nHost: h.test\r\n" + c.requestExtra + "\r\n");
    ASSERT_NE(request, nullptr);
    HTTPRESPONSE* reply = Reply(request, c.replyHead, c.body);
    HTTPCONNECTION client;
    HTTPCONNECTION server;
    client.closeAfterReply = 1;
    ApplyPersistence(cfg, request, reply, c.success, &client, &server);
    EXPECT_EQ(client.closeAfterReply, c.clientKept ? 0 : 1);
    const std::string head = reply->Head();
    if (c.connection) {
      EXPECT_NE(head.find(std::string("Connection: ") + c.connection), std::string::npos) << head;
    } else {
      EXPECT_EQ(head.find("Connection:"), std::string::npos) << head;
    }
    if (c.clientKept && c.body) {
      EXPECT_NE(head.find("Content-Length: " + std::to_string(std::string(c.body).size())), std::string::npos)
          << head;
    }
    EXPECT_EQ(server.reusable, c.serverKept);
    reply->Finish();
    request->Finish();
  }
  // With persistence off nothing is kept.
  HTTPCFG off;
  HTTPREQUEST* request = Request(off, "GET http://h.test/ HTTP/1.1\r\nHost: h.test\r\n\r\n");
  HTTPRESPONSE* reply = Reply(request, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n", "ok");
  HTTPCONNECTION client;
  HTTPCONNECTION server;
  ApplyPersistence(off, request, reply, 1, &client, &server);
  EXPECT_EQ(client.closeAfterReply, 1);
  EXPECT_EQ(server.reusable, 0);
  EXPECT_NE(reply->Head().find("Connection: close"), std::string::npos);
  reply->Finish();
  request->Finish();
}

namespace {

// A definition and its instance that are never started: result processing
// runs on them as the worker would call it.
class ResultFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    previousRoot = ServerSystem;
    ServerSystem = new SVRSYSTEM;
    ServerSystem->AddRef();
    type = new HTTPAPPTYPE;
    type->AddRef();
    cfg = type->Settings();
    cfg->memoryCacheSize = 0;
    cfg->diskCacheSize = 0;
    definition = dynamic_cast<HTTPDEFINITION*>(type->CreateDefinition());
    ASSERT_NE(definition, nullptr);
    definition->type = type;
    instance = dynamic_cast<HTTPAPPINSTANCE*>(definition->FirstInstance());
    ASSERT_NE(instance, nullptr);
  }
  void TearDown() override {
    type->definition = nullptr;
    definition->Release();
    type->Release();
    ServerSystem->Release();
    ServerSystem = previousRoot;
  }
  // A GET the worker is running, served over the server connection.
  APPREQUEST* Running(HTTPCONNECTION* server) {
    HTTPREQUEST* request = Request(*cfg, "GET http://h.test/ HTTP/1.1\r\nHost: h.test\r\n\r\n");
    auto* process = new APPREQUEST(instance);
    process->AddRef();
    process->message = request;
    request->process = process;
    process->Dequeued(instance);
    process->SetConnection(APPREQUEST::OUTBOUND, server);
    return process;
  }
  // The same, its server connection failed.
  APPREQUEST* Failed(HTTPCONNECTION* server, const char* name, int32_t error) {
    APPREQUEST* process = Running(server);
    std::snprintf(server->failureName, sizeof server->failureName, "%s", name);
    process->connectFailed = 1;
    process->resultFailed = 1;
    process->resultCode = error;
    return process;
  }

  SVRSYSTEM* previousRoot = nullptr;
  HTTPAPPTYPE* type = nullptr;
  HTTPCFG* cfg = nullptr;
  HTTPDEFINITION* definition = nullptr;
  HTTPAPPINSTANCE* instance = nullptr;
};

}  // namespace

TEST_F(ResultFixture, AFailedServerConnectionIsRetriedWithinTheCountElseAnswered) {
  struct CASE {
    const char* what;
    int retrySetting;
    int maximum;
    const char* name;
    int32_t error;
    int attemptsBefore;
    int retried;
  } cases[] = {
      {"dropped, retries on", 1, 2, "467", 0, 0, 1},
      {"dropped, the count used up", 1, 2, "467", 0, 2, 0},
      {"dropped, retries off", 0, 2, "467", 0, 0, 0},
      {"connect failed: the page at once", 1, 2, "466", 0, 0, 0},
      {"the line went down: another line", 0, 0, "470", 9989, 0, 1},
  };
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.what);
    cfg->retryFailedRequests = c.retrySetting;
    cfg->maximumRetryCount = c.maximum;
    auto* server = new HTTPCONNECTION;
    server->AddRef();
    APPREQUEST* process = Failed(server, c.name, c.error);
    auto* request = dynamic_cast<HTTPREQUEST*>(process->message);
    request->retryCount = c.attemptsBefore;
    const int alive = instance->ProcessResult(process, nullptr);
    EXPECT_EQ(alive, c.retried);
    if (c.retried) {
      EXPECT_EQ(request->retryCount, c.attemptsBefore + 1);
      EXPECT_EQ(process->connectFailed, 0);
      EXPECT_EQ(process->outbound, nullptr) << "the next attempt takes a new connection";
      EXPECT_EQ(request->result, nullptr);
      EXPECT_EQ(instance->NextRequest(), process) << "queued again";
      process->Free(1);
    } else {
      EXPECT_EQ(instance->NextRequest(), nullptr);
    }
    server->Release();
  }
}

TEST_F(ResultFixture, ABrowserThatWentAwayLeavesNoRequestAndEndsTheServerSide) {
  auto* server = new HTTPCONNECTION;
  server->AddRef();
  auto* client = new HTTPCONNECTION;
  client->AddRef();
  APPREQUEST* process = Running(server);
  auto* request = dynamic_cast<HTTPREQUEST*>(process->message);
  process->SetConnection(APPREQUEST::INBOUND, client);
  server->currentRequest = request;
  HTTPRESPONSE* reply = Reply(request, "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n", "hello");
  process->cancelled = 1;
  EXPECT_EQ(instance->ProcessResult(process, reply), 0);
  EXPECT_EQ(client->ownerRequest, nullptr);
  EXPECT_EQ(server->ownerRequest, nullptr);
  EXPECT_EQ(server->currentRequest, nullptr);
  EXPECT_EQ(client->QueuedResults(), 0) << "nothing is answered";
  EXPECT_EQ(instance->NextRequest(), nullptr);
  client->Release();
  server->Release();
}
