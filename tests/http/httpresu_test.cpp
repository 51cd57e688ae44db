// Result processing: the persistence of both connections for each kind of
// request and reply, and what becomes of a request whose server connection
// failed or whose browser went away.
#include "http/httpappl.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <cstdio>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "exchange.h"
#include "proxyfix.h"
#include "comms/commlink.h"
#include "comms/tcpiface.h"
#include "gateways/tcpsecur.h"
#include "gateways/urlfilt.h"
#include "http/htmlpars.h"
#include "http/httpcach.h"
#include "http/httpcfg.h"
#include "http/httpconn.h"
#include "http/httpdefi.h"
#include "http/httpflow.h"
#include "http/httpmeth.h"
#include "http/httpobj.h"
#include "http/httpreq.h"
#include "http/httpresp.h"
#include "http/httpsite.h"
#include "os/ossock.h"
#include "platform/pgmthrea.h"
#include "platform/spsystem.h"
#include "platform/strutil.h"
#include "platform/timevalu.h"
#include "server/appmgr.h"
#include "server/svrsys.h"
#include "replyfeed.h"
#include "support/linktest.h"
#include "support/sockwait.h"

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
  // A server that sent bytes behind its reply is not used again.
  {
    HTTPCFG on;
    on.persistentServerConnections = 1;
    HTTPREQUEST* request = Request(on, "GET http://h.test/ HTTP/1.1\r\nHost: h.test\r\n\r\n");
    HTTPRESPONSE* reply = Reply(request, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n", "ok");
    HTTPCONNECTION server;
    server.surplusDropped = 1;
    ApplyPersistence(on, request, reply, 1, nullptr, &server);
    EXPECT_EQ(server.reusable, 0);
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
  // A GET the worker is running for a browser over a server connection, both
  // connections made here (the test's references).
  APPREQUEST* RunningForBrowser(HTTPCONNECTION** server, HTTPCONNECTION** client) {
    *server = new HTTPCONNECTION;
    (*server)->AddRef();
    *client = new HTTPCONNECTION;
    (*client)->AddRef();
    APPREQUEST* process = Running(*server);
    process->SetConnection(APPREQUEST::INBOUND, *client);
    (*server)->currentRequest = dynamic_cast<HTTPREQUEST*>(process->message);
    return process;
  }
  // A streamed reply's end brings its request back once more, and result
  // processing ends it; the test's references are given back.
  void EndStreamedExchange(APPREQUEST* process, HTTPRESPONSE* reply, HTTPCONNECTION* client,
                           HTTPCONNECTION* server) {
    APPREQUEST* back = instance->NextRequest();
    EXPECT_EQ(back, process);
    if (back) {
      EXPECT_EQ(instance->ProcessResult(back, nullptr), 0);
    }
    reply->Release();
    client->Release();
    server->Release();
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

// A page of which only a part is held (a range of it, the first part of a
// document) is rated from the labels of what is there, as a whole page is:
// a label over the limit refuses it, one within it lets it pass.
TEST_F(ResultFixture, APartOfAPageIsRatedFromTheLabelsItHolds) {
  TCPSECURITY* security = definition->Security();
  ASSERT_NE(security, nullptr);
  security->contentRatingEnabled = 1;
  security->viewNonRatedSites = 1;
  security->vcrRatingEnabled = 1;
  const struct {
    const char* what;
    int level;  // the VCR level allowed: 1 lets an "adult" page pass, 2 does not
    int partial;
    int refused;
  } cases[] = {
      {"whole, over the limit", 2, 0, 1},
      {"a part, over the limit", 2, 1, 1},
      {"a part, within the limit", 1, 1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    security->vcr->level = uint8_t(c.level);
    const std::string page = "<html><head><meta name=\"Voluntary Content Rating\" content=\"adult\"></head><body>";
    auto* process = new APPREQUEST(instance);
    EXCHANGE exchange("GET http://h.test/page.html HTTP/1.1\r\nHost: h.test\r\n\r\n", page, process);
    exchange.request->process = process;
    exchange.response->SetHeader("Content-Type", "text/html");
    exchange.response->htmlTested = 0;
    exchange.object->partial = c.partial;
    exchange.response->AddRef();  // the inspection finishes a refused reply
    HTTPRESPONSE* answer = instance->InspectResponse(process, exchange.response, 1);
    ASSERT_NE(answer, nullptr);
    if (c.refused) {
      ASSERT_NE(answer, exchange.response);
      EXPECT_STREQ(answer->statusCode, "474");
      const std::string text = answer->body ? answer->body->Data() : std::string();
      EXPECT_NE(text.find("The VCR rating has blocked"), std::string::npos) << text;
      answer->Release();
    } else {
      EXPECT_EQ(answer, exchange.response);
      EXPECT_EQ(exchange.response->ratingDone, 1);
      exchange.response->Release();
    }
    exchange.request->process = nullptr;
  }
}

TEST_F(ResultFixture, AFailedServerConnectionIsRetriedWithinTheCountElseAnswered) {
  struct CASE {
    const char* what;
    int retrySetting;
    int maximum;
    const char* name;
    int32_t error;
    int attemptsBefore;
    int retried;
    int32_t linesUp = 1;
    int offline = 0;
    // A 200 reply broken after this many bytes (-1: none had come), with the
    // "Retry Receive Threshold" and the bytes held when the attempt began.
    int64_t received = -1;
    int32_t threshold = 0;
    int64_t base = 0;
    int countAfter = -1;  // the count of attempts after a retry, when not one more
  } cases[] = {
      {"dropped, retries on", 1, 2, "467", 0, 0, 1},
      {"dropped, the count used up", 1, 2, "467", 0, 2, 0},
      {"dropped, retries off", 0, 2, "467", 0, 0, 0},
      {"connect failed: the page at once", 1, 2, "466", 0, 0, 0},
      {"the line went down: another line", 0, 0, "470", 9989, 0, 1},
      {"the line went down, none up any more: the page", 0, 0, "470", 9989, 0, 0, 0},
      {"the line went down, working offline: the page", 0, 0, "470", 9989, 0, 0, 1, 1},
      {"broken mid-reply, the count used up, past the threshold: the count starts again", 1, 2, "467", 0, 2, 1, 1,
       0, 2000, 1000, 500, 1},
      {"broken mid-reply, the count used up, short of the threshold", 1, 2, "467", 0, 2, 0, 1, 0, 2000, 1000, 1500},
      {"broken mid-reply, the count used up, no threshold", 1, 2, "467", 0, 2, 0, 1, 0, 2000, 0, 0},
      {"broken mid-reply, within the count", 1, 2, "467", 0, 1, 1, 1, 0, 10, 1000, 0},
  };
  const int32_t linesUpBefore = LinesUp.load();
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.what);
    cfg->retryFailedRequests = c.retrySetting;
    cfg->maximumRetryCount = c.maximum;
    LinesUp.store(c.linesUp);
    ServerSystem->lines.offline = c.offline;
    auto* server = new HTTPCONNECTION;
    server->AddRef();
    APPREQUEST* process = Failed(server, c.name, c.error);
    auto* request = dynamic_cast<HTTPREQUEST*>(process->message);
    request->retryCount = c.attemptsBefore;
    request->retryBase = c.base;
    cfg->retryReceiveThreshold = c.threshold;
    if (c.received >= 0) {
      // The reply whose body broke off.
      const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n";
      auto* reply = new HTTPRESPONSE(request, head.c_str(), int32_t(head.size()), 0);
      ASSERT_TRUE(reply->ParseHead());
      reply->body = new DATAOBJECT(nullptr, nullptr, 0, 0);
      reply->body->AddRef();
      reply->body->SetData(std::string(size_t(c.received), 'x'));
      reply->AddRef();
      request->result = reply;
      reply->request = request;
    }
    const int alive = instance->ProcessResult(process, nullptr);
    EXPECT_EQ(alive, c.retried);
    if (c.retried) {
      EXPECT_EQ(request->retryCount, c.countAfter >= 0 ? c.countAfter : c.attemptsBefore + 1);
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
  LinesUp.store(linesUpBefore);
  ServerSystem->lines.offline = 0;
  cfg->retryReceiveThreshold = 0;
}

// An ftp:// transfer whose server connection dropped (525) before anything of
// its answer went out is tried again as a broken server connection would be;
// after the line went down, on another line while one is up and the gateway
// is not offline.
TEST_F(ResultFixture, ADroppedFtpTransferIsRetriedByTheRulesOfABrokenConnection) {
  struct CASE {
    const char* what;
    const char* reply;
    int32_t code;
    int retrySetting;
    int attemptsBefore;
    int retried;
    int32_t linesUp = 1;
    int offline = 0;
    int64_t received = 0;  // bytes the broken attempt held, beyond the base
    int32_t threshold = 0;
    const char* method = "GET";
    int answered = 0;  // its answer went out already
  } cases[] = {
      {"dropped, retries on", "525 dropped", 9993, 1, 0, 1},
      {"dropped, the count used up", "525 dropped", 9993, 1, 2, 0},
      {"dropped, past the threshold: the count starts again", "525 dropped", 9993, 1, 2, 1, 1, 0, 5000, 1000},
      {"dropped, retries off", "525 dropped", 9993, 0, 0, 0},
      {"another failure", "530 not logged in", 0, 1, 0, 0},
      {"an upload", "525 dropped", 9993, 1, 0, 0, 1, 0, 0, 0, "PUT"},
      {"its answer went out already", "525 dropped", 9993, 1, 0, 0, 1, 0, 0, 0, "GET", 1},
      {"the line went down: another line", "525 dropped", 9989, 0, 5, 1},
      {"the line went down, none up any more", "525 dropped", 9989, 1, 0, 0, 0},
      {"the line went down, working offline", "525 dropped", 9989, 1, 0, 0, 1, 1},
  };
  const int32_t linesUpBefore = LinesUp.load();
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.what);
    cfg->retryFailedRequests = c.retrySetting;
    cfg->maximumRetryCount = 2;
    cfg->retryReceiveThreshold = c.threshold;
    LinesUp.store(c.linesUp);
    ServerSystem->lines.offline = c.offline;
    const std::string head = std::string(c.method) + " ftp://h.test/f.bin HTTP/1.1\r\nHost: h.test\r\n" +
                             (std::string(c.method) == "PUT" ? "Content-Length: 0\r\n" : "") + "\r\n";
    HTTPREQUEST* request = Request(*cfg, head.c_str());
    ASSERT_NE(request, nullptr);
    auto* process = new APPREQUEST(instance);
    process->AddRef();
    process->message = request;
    request->process = process;
    request->retryCount = c.attemptsBefore;
    request->lineNumber = 3;
    auto* object = new DATAOBJECT(nullptr, nullptr, 0, 0);
    object->AddRef();
    object->SetData(std::string(size_t(c.received), 'x'));
    HTTPRESPONSE* out = nullptr;
    if (c.answered) {
      const std::string reply = "HTTP/1.1 200 OK\r\n\r\n";
      out = new HTTPRESPONSE(request, reply.c_str(), int32_t(reply.size()), 0);
      out->AddRef();
      request->result = out;
    }
    EXPECT_EQ(instance->BrokenFtpTransferRetried(process, request, c.reply, c.code, object), c.retried);
    EXPECT_EQ(request->ftpRetryDue, c.retried);
    if (c.threshold) {
      EXPECT_EQ(request->retryCount, 0);
    }
    if (c.code == 9989 && std::strncmp(c.reply, "525", 3) == 0) {
      EXPECT_EQ(request->lineNumber, 0) << "another line is chosen";
    }
    if (out) {
      request->result = nullptr;
      out->Release();
    }
    object->Release();
    process->message = nullptr;
    request->process = nullptr;
    process->Release();
    request->Release();
  }
  LinesUp.store(linesUpBefore);
  ServerSystem->lines.offline = 0;
  cfg->retryReceiveThreshold = 0;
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

// A cache hit or a page of the gateway's own (no server connection) for a
// request still wanted is answered without the service's lock: a worker
// answering it does not wait while another thread (the loop handing on the
// next request, another worker) holds that lock.
TEST_F(ResultFixture, AnAnswerWithoutAServerConnectionDoesNotWaitForTheServicesLock) {
  auto* client = new HTTPCONNECTION;
  client->AddRef();
  APPREQUEST* process = Running(nullptr);
  process->SetConnection(APPREQUEST::INBOUND, client);
  auto* request = dynamic_cast<HTTPREQUEST*>(process->message);
  HTTPRESPONSE* reply = Reply(request, "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n", "hello");
  std::promise<void> held;
  std::promise<void> letGo;
  std::thread holder([&] {
    definition->lock.Enter();
    held.set_value();
    letGo.get_future().wait();
    definition->lock.Leave();
  });
  held.get_future().wait();
  auto answered = std::async(std::launch::async, [&] { return instance->ProcessResult(process, reply); });
  // Bounded: a worker that waits for the lock is let go after this.
  const bool done = answered.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  letGo.set_value();
  holder.join();
  EXPECT_TRUE(done) << "the answer waited for the service's lock";
  EXPECT_EQ(answered.get(), 0) << "a browser connection without a link gets nothing";
  EXPECT_EQ(client->ownerRequest, nullptr);
  EXPECT_EQ(instance->NextRequest(), nullptr) << "the request ended";
  client->Release();
}

// ---- through the running service ------------------------------------------------

namespace {

// The running service with its worker, the failure pages from templates
// that show their code, and no cache unless a test sets one.
class ResultService : public ProxyExchange {
 protected:
  void SetUp() override {
    ProxyExchange::SetUp();
    cfg->tcpipConnections = 16;
    cfg->memoryCacheSize = 0;
    cfg->diskCacheSize = 0;
    cfg->diskCacheDirectory[0] = 0;
    const char* pages[][2] = {{"noconnfa.htm", "466"}, {"noconndr.htm", "467"}, {"noconnhr.htm", "471"},
                              {"inv_resp.htm", "456"}};
    for (const auto& page : pages) documents.Write(page[0], std::string("PAGE ") + page[1] + " [%s]");
  }
  // The requests the definition still runs.
  int32_t Running() { return definition->activeRequests.Count(); }
};

std::string Get(uint16_t origin, const char* path, const char* version = "HTTP/1.1") {
  return std::string("GET http://127.0.0.1:") + std::to_string(origin) + path + " " + version +
         "\r\nHost: 127.0.0.1\r\n\r\n";
}

}  // namespace

TEST_F(ResultService, WhatTheBrowserGetsWhenTheServerRefusesOrCloses) {
  struct CASE {
    const char* what;
    int listens;           // an origin accepts the connection
    const char* reply;     // what it writes before it closes (null: it closes at once)
    const char* status;    // the status the browser sees
  } cases[] = {
      {"nothing listens", 0, nullptr, " 471 "},
      {"closes without a reply", 1, nullptr, " 467 "},
      {"closes mid-head", 1, "HTTP/1.1 200 OK\r\nContent-", " 456 "},
      {"a body that runs to the close", 1, "HTTP/1.0 200 OK\r\n\r\nwhole", " 200 "},
  };
  const uint16_t port = Run();
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.what);
    std::unique_ptr<SCRIPTEDSERVER> origin;
    uint16_t originPort = 0;
    if (c.listens) {
      const char* reply = c.reply;
      origin = std::make_unique<SCRIPTEDSERVER>([reply](int fd) {
        ReadUntil(fd, "\r\n\r\n");
        if (reply) SendAll(fd, reply);
      });
      originPort = origin->port;
    } else {
      // A port nobody listens on: one that was just let go.
      SCRIPTEDSERVER gone([](int) {});
      originPort = gone.port;
    }
    const int browser = ConnectFrom(nullptr, port);
    ASSERT_GE(browser, 0);
    ASSERT_TRUE(SendAll(browser, Get(originPort, "/x")));
    std::string got;
    EXPECT_TRUE(ReadToEnd(browser, &got)) << "the browser's connection closes after the page";
    EXPECT_EQ(got.compare(0, 5, "HTTP/"), 0) << got;
    EXPECT_NE(got.substr(0, got.find("\r\n")).find(c.status), std::string::npos) << got;
    if (std::strcmp(c.status, " 200 ") == 0) {
      EXPECT_EQ(got.substr(got.size() - 5), "whole");
    }
    ::close(browser);
    EXPECT_TRUE(WaitFor([&] { return Running() == 0; })) << "no request is left behind";
  }
}

// A keep-alive browser connection: two answers on it, then an HTTP/1.0 request
// answered and closed. The origin closes its connection while it is parked: it
// leaves the pool and nothing of it outlives the stop.
TEST_F(ResultService, AKeepAliveBrowserGetsTwoAnswersOnOneConnection) {
  cfg->persistentClientConnections = 1;
  cfg->persistentServerConnections = 1;
  cfg->maximumPersistentConnections = 2;
  cfg->persistentConnectionTimeout = 60;
  const uint16_t port = Run();
  // One origin connection serves all three: the first reply is framed by its
  // length, the second is chunked.
  SCRIPTEDSERVER origin([](int fd) {
    ReadUntil(fd, "\r\n\r\n");
    SendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nfirst");
    ReadUntil(fd, "\r\n\r\n");
    SendAll(fd, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n6\r\nsecond\r\n0\r\n\r\n");
    ReadUntil(fd, "\r\n\r\n");
    // The connection stays open for more; the origin closes it while parked.
    SendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nthird");
  });
  const int browser = ConnectFrom(nullptr, port);
  ASSERT_GE(browser, 0);
  ASSERT_TRUE(SendAll(browser, Get(origin.port, "/a")));
  std::string first = ReadUntil(browser, "first");
  EXPECT_EQ(first.compare(0, 15, "HTTP/1.1 200 OK"), 0) << first;
  EXPECT_NE(first.find("Content-Length: 5"), std::string::npos) << first;
  EXPECT_EQ(first.find("Connection: close"), std::string::npos) << first;
  ASSERT_TRUE(SendAll(browser, Get(origin.port, "/b")));
  std::string second = ReadUntil(browser, "second");
  EXPECT_EQ(second.compare(0, 15, "HTTP/1.1 200 OK"), 0) << second;
  EXPECT_NE(second.find("Content-Length: 6"), std::string::npos) << second;
  // An HTTP/1.0 request on it is answered and closed.
  ASSERT_TRUE(SendAll(browser, Get(origin.port, "/c", "HTTP/1.0")));
  std::string third;
  EXPECT_TRUE(ReadToEnd(browser, &third));
  // In its own version: an HTTP/1.0 browser knows the connection ends.
  EXPECT_EQ(third.compare(0, 13, "HTTP/1.0 200 "), 0) << third;
  EXPECT_EQ(third.substr(third.size() < 5 ? 0 : third.size() - 5), "third") << third;
  ::close(browser);
  EXPECT_TRUE(WaitFor([&] { return Running() == 0; }));
  origin.Wait();
  EXPECT_TRUE(WaitFor([&] { return definition->IdleOutboundCount() == 0; }))
      << "the connection its origin closed leaves the pool";
  EXPECT_TRUE(origin.accepted);
}

TEST_F(ResultService, ATruncatedBodyIsNeverStoredAsComplete) {
  cfg->memoryCacheSize = 64 * 1024;
  const uint16_t port = Run();
  SCRIPTEDSERVER origin([](int fd) {
    ReadUntil(fd, "\r\n\r\n");
    SendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\nCache-Control: max-age=600\r\n\r\nonly part");
  });
  const int browser = ConnectFrom(nullptr, port);
  ASSERT_GE(browser, 0);
  ASSERT_TRUE(SendAll(browser, Get(origin.port, "/t")));
  std::string got;
  EXPECT_TRUE(ReadToEnd(browser, &got)) << "the browser's connection ends with the cut body";
  EXPECT_LT(got.size() - (got.find("\r\n\r\n") + 4), 100u) << got;
  ::close(browser);
  EXPECT_TRUE(WaitFor([&] { return Running() == 0; }));
  HTTPSITE* site = definition->FindSite(("127.0.0.1:" + std::to_string(origin.port)).c_str());
  if (site) {
    DATAOBJECT* object = site->objects->FindObject("/t");
    EXPECT_TRUE(!object || !object->complete) << "a cut body is not a stored object";
    site->Release();
  }
}

TEST_F(ResultService, ABrowserThatGoesAwayMidTransferLeavesNoRequestBehind) {
  const uint16_t port = Run();
  std::atomic<bool> serverSawClose{false};
  SCRIPTEDSERVER origin([&serverSawClose](int fd) {
    ReadUntil(fd, "\r\n\r\n");
    SendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\n\r\nbegun");
    // Gone either way: an orderly close, or a reset when the gateway drops
    // the connection with the rest of the body unread. A time-out is not.
    char chunk[65536];
    for (;;) {
      const ssize_t r = ::recv(fd, chunk, sizeof chunk, 0);
      if (r > 0) continue;
      serverSawClose = r == 0 || errno == ECONNRESET;
      break;
    }
  });
  const int browser = ConnectFrom(nullptr, port);
  ASSERT_GE(browser, 0);
  ASSERT_TRUE(SendAll(browser, Get(origin.port, "/big")));
  ASSERT_TRUE(WaitFor([&] { return origin.accepted && Running() == 1; }));
  ::close(browser);
  EXPECT_TRUE(WaitFor([&] { return Running() == 0; })) << "the request is wound down";
  origin.Wait();
  EXPECT_TRUE(serverSawClose) << "the server's connection is closed";
}

// A reply with a known length goes on at its head: the request is brought
// back with the reply paired while its body still arrives, every record the
// server's connection delivers goes into the reply's object at once, and the
// end (or the server's close, leaving the object incomplete) brings the
// request back once more, whatever the reply (a page whose links are
// fetched too).
TEST_F(ResultFixture, ABodyGoesIntoItsObjectRecordByRecordWhileTheReplyIsOnItsWay) {
  const std::string twelve = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: 12\r\n\r\n";
  const std::string chunked = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nTransfer-Encoding: chunked\r\n\r\n";
  struct CASE {
    const char* what;
    std::string head;
    std::vector<std::string> body;
    bool close;
    bool streams;
    int complete;
    std::string whole;
    // What the object holds after each piece but the last, when it differs
    // from the pieces themselves (chunks are decoded).
    std::vector<std::string> held = {};
    // The service fetches the links of the pages it passes on.
    int retrieveLinks = 0;
  } cases[] = {
      {"a length, all of it", twelve, {"abcd", "efgh", "ijkl"}, false, true, 1, "abcdefghijkl"},
      {"a length, one byte at a time", twelve, {"a", "b", "c", "d", "e", "f", "g", "h", "i", "j", "k", "l"}, false,
       true, 1, "abcdefghijkl"},
      {"a length, binary bytes", twelve, {std::string("\0\r\n\xff", 4), std::string("\r\n\r\n", 4), "HTTP"}, false,
       true, 1, std::string("\0\r\n\xff\r\n\r\nHTTP", 12)},
      {"a length, cut by the close", twelve, {"abcd", "efgh"}, true, true, 0, "abcdefgh"},
      {"chunked", chunked, {"4\r\nabcd\r\n", "4\r\nefgh\r\n", "0\r\n\r\n"}, false, true, 1, "abcdefgh",
       {"abcd", "abcdefgh"}},
      {"chunked, size lines and chunks split across records", chunked,
       {"4\r", "\nab", "cd\r\n6;ext=1\r\nefgh", "ij\r\n0\r\nTrailer: x\r\n\r\n"}, false, true, 1, "abcdefghij",
       {"", "ab", "abcdefgh"}},
      {"chunked, binary bytes that look like a last chunk", chunked,
       {std::string("8\r\n\0\r\n0\r\n\r\n\r\n", 13), "0\r\n\r\n"}, false, true, 1,
       std::string("\0\r\n0\r\n\r\n", 8), {std::string("\0\r\n0\r\n\r\n", 8)}},
      {"chunked, cut by the close inside a chunk (what came of it passes)", chunked, {"4\r\nabcd\r\n", "4\r\nef"},
       true, true, 0, "abcdef", {"abcd"}},
      {"chunked, a size line that is no number", chunked, {"4\r\nabcd\r\n", "zz\r\nabc\r\n"}, false, true, 0,
       "abcd", {"abcd"}},
      {"chunked, a size beyond any body", chunked, {"4\r\nabcd\r\n", "fffffffffff\r\nabc"}, false, true, 0, "abcd",
       {"abcd"}},
      {"a page", "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 8\r\n\r\n", {"<p>a", "</p>"},
       false, true, 1, "<p>a</p>"},
      {"a page whose links are fetched (read by the link parser as it passes)",
       "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 8\r\n\r\n", {"<p>a", "</p>"}, false, true,
       1, "<p>a</p>", {}, 1},
      {"not a 200", "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain\r\nContent-Length: 8\r\n\r\n",
       {"not ", "here"}, false, true, 1, "not here"},
      {"to the close", "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\n", {"abcd", "efgh"}, true, true, 1,
       "abcdefgh"},
      {"to the close, binary", "HTTP/1.1 200 OK\r\nContent-Type: image/png\r\n\r\n",
       {std::string("\0\r\n\r\n", 5), std::string("HTTP/1.1 200 OK\r\n\r\n", 19)}, true, true, 1,
       std::string("\0\r\n\r\nHTTP/1.1 200 OK\r\n\r\n", 24)},
  };
  SMALLBUFFERS buffers(4096);
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.what);
    HTTPCONNECTION* server = nullptr;
    HTTPCONNECTION* client = nullptr;
    APPREQUEST* process = RunningForBrowser(&server, &client);
    auto* request = dynamic_cast<HTTPREQUEST*>(process->message);
    HTTPREQMONITOR monitor(nullptr, REQUESTMONITOR::kOutbound, cfg, definition);
    cfg->retrieveHtmlLinks = c.retrieveLinks;

    FeedReply(monitor, server, {c.head}, buffers.pool);
    HTTPRESPONSE* reply = server->CurrentResponse();
    ASSERT_NE(reply, nullptr);
    reply->AddRef();
    APPREQUEST* back = instance->NextRequest();
    EXPECT_EQ(back != nullptr, c.streams);
    EXPECT_EQ(reply->moreData, c.streams ? 1 : 0);
    if (back) {
      EXPECT_EQ(request->result, reply);
      // The browser is gone in this fixture: the request stays for the end.
      EXPECT_EQ(instance->ProcessResult(back, nullptr), 1);
    }
    std::string sofar;
    for (size_t n = 0; n < c.body.size(); ++n) {
      FeedReply(monitor, server, {c.body[n]}, buffers.pool);
      sofar += c.body[n];
      if (c.streams && n + 1 < c.body.size()) {
        ASSERT_NE(reply->body, nullptr);
        EXPECT_EQ(reply->body->Data(), c.held.empty() ? sofar : c.held[n]);
        EXPECT_EQ(reply->body->complete, 0);
        EXPECT_EQ(instance->NextRequest(), nullptr);
      }
    }
    if (c.close) FeedReply(monitor, server, {""}, buffers.pool);
    EXPECT_EQ(reply->moreData, 0);
    ASSERT_NE(reply->body, nullptr);
    EXPECT_EQ(reply->body->Data(), c.whole);
    EXPECT_EQ(reply->body->complete, c.complete);
    EXPECT_EQ(server->streamingReply, 0);
    if (!c.complete) {
      EXPECT_EQ(server->failureCode, 9985);
    }
    EndStreamedExchange(process, reply, client, server);
    cfg->retrieveHtmlLinks = 0;
  }
}

// The first part of a split download takes no byte beyond its split point
// (its connection's expected size) into its object: a record that runs past
// it is held there until the split is settled; once the first part goes on
// alone (no split point any more) the rest follows.
TEST_F(ResultFixture, AFirstPartTakesNoByteBeyondItsSplitPoint) {
  SMALLBUFFERS buffers(4096);
  HTTPCONNECTION* server = nullptr;
  HTTPCONNECTION* client = nullptr;
  APPREQUEST* process = RunningForBrowser(&server, &client);
  HTTPREQMONITOR monitor(nullptr, REQUESTMONITOR::kOutbound, cfg, definition);
  FeedReply(monitor, server,
            {"HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: 12\r\n\r\n"},
            buffers.pool);
  HTTPRESPONSE* reply = server->CurrentResponse();
  ASSERT_NE(reply, nullptr);
  reply->AddRef();
  APPREQUEST* back = instance->NextRequest();
  ASSERT_EQ(back, process);
  EXPECT_EQ(instance->ProcessResult(back, nullptr), 1);
  server->expectedSize = 6;
  FeedReply(monitor, server, {"abcd"}, buffers.pool);
  FeedReply(monitor, server, {"efghij"}, buffers.pool);
  ASSERT_NE(reply->body, nullptr);
  EXPECT_EQ(reply->body->Data(), "abcdef");
  FeedReply(monitor, server, {"k"}, buffers.pool);
  EXPECT_EQ(reply->body->Data(), "abcdef") << "still held at the split point";
  server->expectedSize = 0;
  FeedReply(monitor, server, {"l"}, buffers.pool);
  EXPECT_EQ(reply->body->Data(), "abcdefghijkl");
  EXPECT_EQ(reply->body->complete, 1);
  EndStreamedExchange(process, reply, client, server);
}

namespace {

std::vector<std::string>* submittedLinks = nullptr;

int RecordLink(APPTYPE*, const char* text, int32_t, LOCALREQUEST*, int) {
  submittedLinks->push_back(text);
  return 1;
}

}  // namespace

// A page whose links are fetched, read by the link parser as it passes, has
// its links fetched once it has come whole, also when its browser went away
// before the request was ended (it had the page); a page whose browser went
// while it still came has none fetched.
TEST_F(ResultFixture, APageThatCameWholeHasItsLinksFetchedThoughItsBrowserWentMeanwhile) {
  const std::string page = "<html><head></head><body><img src=/i.gif>....<a href=/a.html>";
  const std::string head =
      "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: " + std::to_string(page.size()) + "\r\n\r\n";
  std::vector<std::string> made;
  submittedLinks = &made;
  LINKSUBMITFN saved = LinkRequestSubmitter;
  LinkRequestSubmitter = RecordLink;
  cfg->retrieveHtmlLinks = 1;
  cfg->htmlLinkLevel = 1;
  SMALLBUFFERS buffers(4096);
  for (int wentWhileItCame : {0, 1}) {
    SCOPED_TRACE(wentWhileItCame);
    made.clear();
    auto* server = new HTTPCONNECTION;
    server->AddRef();
    auto* client = new HTTPCONNECTION;
    client->AddRef();
    APPREQUEST* process = Running(server);
    process->SetConnection(APPREQUEST::INBOUND, client);
    auto* request = dynamic_cast<HTTPREQUEST*>(process->message);
    server->currentRequest = request;
    // The page fills a cache object (the link parser reads only those).
    auto* object = new HTTPOBJECT(nullptr, nullptr, "/", 1, 0);
    object->AddRef();  // the cache use's
    object->bufferChain = 1;
    request->CacheUse().object = object;
    HTTPREQMONITOR monitor(nullptr, REQUESTMONITOR::kOutbound, cfg, definition);
    FeedReply(monitor, server, {head, page.substr(0, 40)}, buffers.pool);
    HTTPRESPONSE* reply = server->CurrentResponse();
    ASSERT_NE(reply, nullptr);
    reply->AddRef();
    APPREQUEST* back = instance->NextRequest();
    ASSERT_EQ(back, process);
    EXPECT_EQ(instance->ProcessResult(back, nullptr), 1);
    // Its head came: the check of the page's head brings it back once more.
    for (int turns = 0; turns < 4 && (back = instance->NextRequest()); ++turns)
      EXPECT_EQ(instance->ProcessResult(back, nullptr), 1);
    if (wentWhileItCame) {
      process->cancelled = 1;
      EXPECT_EQ(instance->ProcessResult(process, nullptr), 0);
      // The server's side ends (its close, here).
      FeedReply(monitor, server, {""}, buffers.pool);
    } else {
      FeedReply(monitor, server, {page.substr(40)}, buffers.pool);
      EXPECT_EQ(reply->moreData, 0);
      EXPECT_EQ(reply->body->complete, 1);
      // The browser goes once the whole page came, before the request ends.
      process->cancelled = 1;
      back = instance->NextRequest();
      EXPECT_EQ(back, process);
      if (back) {
        EXPECT_EQ(instance->ProcessResult(back, nullptr), 0);
      }
    }
    EXPECT_EQ(made.size(), wentWhileItCame ? 0u : 2u);
    if (!wentWhileItCame && made.size() == 2) {
      EXPECT_NE(made[0].find("http://h.test/i.gif"), std::string::npos) << made[0];
      EXPECT_NE(made[1].find("http://h.test/a.html"), std::string::npos) << made[1];
    }
    EXPECT_EQ(instance->NextRequest(), nullptr);
    reply->Release();
    client->Release();
    server->Release();
  }
  LinkRequestSubmitter = saved;
  submittedLinks = nullptr;
  cfg->retrieveHtmlLinks = 0;
}

namespace {

// A link whose received buffers the test puts there.
class FILLEDLINK : public COMMLINK {
 public:
  FILLEDLINK() : COMMLINK(LINK_OUTBOUND) {}
  void Receive(BUFFERPOOL* pool, const char* bytes) {
    IOBUFFER* buffer = pool->GetBuffer(0);
    FillBuffer(buffer, bytes);
    AppendReceived(buffer);
  }
};

}  // namespace

// A reply whose body comes in small received buffers: while further
// received buffers wait on the server's link, the bytes wait until they fill
// a buffer of the object (not one part-filled buffer for each small one
// received); with nothing else waiting they go in at once (a slow server's
// bytes reach the browser as they come); the end takes the rest. Either way
// the object holds every byte in order.
TEST_F(ResultFixture, BodyBytesFillWholeObjectBuffersWhileMoreWaitOnTheLink) {
  IOBUFFER* probe = SpBlock.control ? SpBlock.control->bufferGroup.GetBuffer(int32_t(kStreamPiece)) : nullptr;
  ASSERT_NE(probe, nullptr);
  const size_t full = probe->DataSize();
  probe->Release();
  constexpr size_t kPiece = 1000;
  const size_t pieces = (2 * full + 500 + kPiece - 1) / kPiece;
  const std::string body = PatternBytes(pieces * kPiece, 11);
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
                           std::to_string(body.size()) + "\r\n\r\n";
  SMALLBUFFERS buffers(4096);
  for (const bool waiting : {true, false}) {
    SCOPED_TRACE(waiting ? "more received buffers waiting" : "nothing else waiting");
    auto* server = new HTTPCONNECTION;
    server->AddRef();
    auto* link = new FILLEDLINK;
    link->AddRef();
    server->SetLink(link, 1);
    auto* client = new HTTPCONNECTION;
    client->AddRef();
    APPREQUEST* process = Running(server);
    process->SetConnection(APPREQUEST::INBOUND, client);
    server->currentRequest = dynamic_cast<HTTPREQUEST*>(process->message);
    HTTPREQMONITOR monitor(nullptr, REQUESTMONITOR::kOutbound, cfg, definition);
    FeedReply(monitor, server, {head}, buffers.pool);
    HTTPRESPONSE* reply = server->CurrentResponse();
    ASSERT_NE(reply, nullptr);
    reply->AddRef();
    APPREQUEST* back = instance->NextRequest();
    ASSERT_EQ(back, process);
    EXPECT_EQ(instance->ProcessResult(back, nullptr), 1);
    if (waiting) link->Receive(buffers.pool, "x");
    for (size_t n = 0; n + 1 < pieces; ++n) {
      FeedReply(monitor, server, {body.substr(n * kPiece, kPiece)}, buffers.pool);
      const size_t sofar = (n + 1) * kPiece;
      ASSERT_NE(reply->body, nullptr);
      const size_t held = waiting ? sofar / full * full : sofar;
      EXPECT_EQ(reply->body->DataLength(), held);
      if (waiting) {
        EXPECT_EQ(reply->body->data->BufferCount(), int32_t(held / full));
      }
    }
    FeedReply(monitor, server, {body.substr((pieces - 1) * kPiece)}, buffers.pool);
    EXPECT_EQ(reply->body->Data(), body);
    EXPECT_EQ(reply->body->complete, 1);
    if (waiting) {
      EXPECT_EQ(reply->body->data->BufferCount(), int32_t((body.size() + full - 1) / full));
    }
    back = instance->NextRequest();
    EXPECT_EQ(back, process);
    if (back) {
      EXPECT_EQ(instance->ProcessResult(back, nullptr), 0);
    }
    if (IOBUFFER* left = link->NextReceived()) left->Release();
    reply->Release();
    client->Release();
    server->Release();
  }
}

// The receive hook stops reading a server once its link holds the most
// received buffers the monitor may have waiting (a browser's connection is
// read on), and a streaming reply's server counts as behind until the
// monitor has taken half of them. A server's bytes are told to its status
// row as they come (a browser's request is not a transfer to show).
TEST(HttpStreamFlow, AServerIsReadNoFurtherWhileItsReceivedBuffersWait) {
  SMALLBUFFERS buffers(64);
  struct COUNTINGROW : CONNECTIONSTATUS {
    int updates = 0;
    void UpdateCounters() override { ++updates; }
  };
  struct CASE {
    const char* what;
    int inbound;
    int streaming;
    int32_t waiting;
    int paused;
    int behind;
  } cases[] = {
      {"a streaming reply, a few buffers waiting", 0, 1, 3, 0, 0},
      {"a streaming reply, half the most waiting", 0, 1, kStreamReceivedBuffers / 2, 0, 0},
      {"a streaming reply, more than half waiting", 0, 1, kStreamReceivedBuffers / 2 + 1, 0, 1},
      {"a streaming reply, the most waiting", 0, 1, kStreamReceivedBuffers, 1, 1},
      {"a reply not yet streaming, the most waiting", 0, 0, kStreamReceivedBuffers, 1, 1},
      {"a browser's connection, the most waiting", 1, 0, kStreamReceivedBuffers, 0, 1},
  };
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.what);
    auto* server = new HTTPCONNECTION;
    server->AddRef();
    server->inbound = c.inbound;
    auto* client = new HTTPCONNECTION;
    client->AddRef();
    auto* link = new FILLEDLINK;
    link->AddRef();
    server->SetLink(link, 1);
    server->streamingReply = c.streaming;
    server->SetStreamPeer(client);
    client->SetStreamPeer(server);
    for (int32_t n = 0; n < c.waiting; ++n) link->Receive(buffers.pool, "w");
    IOBUFFER* arrived = buffers.pool->GetBuffer(0);
    // As the socket leaves it: written, not yet read.
    arrived->StartWrite();
    arrived->Write("a", 1);
    COUNTINGROW row;
    server->statusRecord = &row;
    EXPECT_EQ(FrameHttpStream(link, arrived), 1);
    server->statusRecord = nullptr;
    EXPECT_EQ(row.updates, c.inbound ? 0 : 1);
    arrived->Release();
    EXPECT_EQ(link->receivePaused, c.paused);
    EXPECT_EQ(server->streamPaused, c.paused && c.streaming ? 1 : 0);
    EXPECT_EQ(StreamIsBehind(server), c.behind);
    // Bounded by the buffers put there.
    for (int32_t n = 0; n <= c.waiting; ++n) {
      IOBUFFER* taken = link->NextReceived();
      if (!taken) break;
      taken->Release();
    }
    EXPECT_EQ(StreamIsBehind(server), 0);
    server->SetStreamPeer(nullptr);
    client->SetStreamPeer(nullptr);
    client->Release();
    server->Release();
  }
}

// An ftp:// transfer is held for its browser only while a drain of the
// browser's link will read it on: the link has a stream window queued, or it
// is still sending (buffers queued, or one the socket has taken in part while
// the browser reads nothing) and the object holds more than the stream's lead
// not yet handed to the browser. A link that sends nothing would never drain.
TEST_F(ResultFixture, AnFtpTransferIsHeldWhileItsBrowserIsStillSendingAndFarBehind) {
  SMALLBUFFERS buffers(64);
  const int64_t lead = kStreamAheadBytes;
  struct CASE {
    const char* what;
    int32_t queued;   // buffers on the link's send chain
    int partSent;     // one buffer the socket has taken in part
    int64_t ahead;    // object bytes not yet handed to the browser
    int behind;
  } const cases[] = {
      {"nothing to send, far ahead", 0, 0, 2 * lead, 0},
      {"one buffer queued, far ahead", 1, 0, 2 * lead, 1},
      {"one buffer sent in part, far ahead", 0, 1, 2 * lead, 1},
      {"one buffer sent in part, within the lead", 0, 1, lead, 0},
      {"a stream window queued, nothing ahead", kStreamWindowBuffers, 0, 0, 1},
      {"less than a window queued, nothing ahead", kStreamWindowBuffers - 1, 0, 0, 0},
  };
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.what);
    auto* client = new HTTPCONNECTION;
    client->AddRef();
    auto* link = new COMMLINK(LINK_INBOUND);
    link->AddRef();
    link->open = 1;
    link->connection = 1;
    client->SetLink(link, 1);
    auto* process = new APPREQUEST(instance);
    process->AddRef();
    process->SetConnection(APPREQUEST::INBOUND, client);
    auto* object = new DATAOBJECT(nullptr, nullptr, 0, 0);
    object->AddRef();
    const int64_t sent = 4096;
    object->SetData(std::string(size_t(sent + c.ahead), 'f'));
    client->bodyBytesSent = sent;
    for (int32_t n = 0; n < c.queued; ++n) link->sendChain.Append(buffers.pool->GetBuffer(0));
    if (c.partSent) link->sendBuffer = buffers.pool->GetBuffer(0);
    EXPECT_EQ(FtpBrowserBehind(process, object), c.behind ? static_cast<const void*>(link) : nullptr);
    link->Close(1);
    object->Release();
    process->SetConnection(APPREQUEST::INBOUND, nullptr);
    process->Release();
    client->Release();
  }
}
