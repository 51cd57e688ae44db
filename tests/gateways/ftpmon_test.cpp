// The FTP request monitor on links without sockets: which request a client's
// line becomes, the replies that refuse the others, and how a server's first
// reply and later replies travel.
#include "gateways/ftpmon.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ftplinks.h"

namespace {

class FtpMonitorFixture : public ::testing::Test {
 protected:
  void SetUp() override { client = Make(0); }
  void TearDown() override {
    for (FTPCONNECTION* c : made) {
      c->Unpair();
      DrainQueuedResults(c);
      DropQueuedRequests(c);
      if (COMMLINK* link = c->link) link->Close(1);
      c->Release();
    }
  }

  FTPCONNECTION* Make(int data) {
    FTPCONNECTION* c = ConnectedFtpConnection(buffers.group, data);
    made.push_back(c);
    return c;
  }

  // A line as the framer delivers it.
  IOBUFFER* Line(const std::string& text) {
    IOBUFFER* b = buffers.group->GetBuffer(0);
    FillBuffer(b, text + "\r\n");
    return b;
  }

  static std::string Drain(FTPCONNECTION* c) { return DrainQueuedResults(c); }

  static std::string BufferText(DATAREQUEST* request) {
    auto* held = dynamic_cast<TCPMSGBASE*>(request);
    return held && held->buffer ? UnreadBytes(held->buffer) : std::string();
  }

  SMALLBUFFERS buffers{256};
  FTPREQMONITOR monitor{nullptr, REQUESTMONITOR::kInbound};
  FTPCONNECTION* client = nullptr;
  std::vector<FTPCONNECTION*> made;
};

}  // namespace

TEST_F(FtpMonitorFixture, BeforeAServerConnectionOnlyOpenAndUserWithAHostAreTaken) {
  struct CASE {
    const char* line;
    uint32_t tag;       // 0: refused
    const char* reply;  // the refusal, byte for byte
  } cases[] = {
      {"OPEN ftp.example.invalid", MakeTag("TTRO"), ""},
      {"o ftp.example.invalid:2121", MakeTag("TTRO"), ""},
      {"USER anonymous@ftp.example.invalid", MakeTag("tTRU"), ""},
      {"USER anonymous", 0, "420 A host address must be specified.\r\n"},
      {"USER anonymous@", 0, "500 Invalid Command.\r\n"},
      {"USER", 0, "500 Invalid Command.\r\n"},
      {"OPEN", 0, "500 Invalid Command.\r\n"},
      {"PORT 127,0,0,1,4,1", 0, "500 Invalid Command.\r\n"},
      {"RETR file", 0, "425 A data port must be specified!\r\n"},
      {"LIST", 0, "425 A data port must be specified!\r\n"},
      {"PASV", 0, "502 Command not implemented.\r\n"},
      {"SYST", 0, "500 Invalid Command.\r\n"},
      {"", 0, "500 Invalid Command.\r\n"},
      {"\x01\x80\xFF", 0, "500 Invalid Command.\r\n"},
  };
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.line);
    DATAREQUEST* request = monitor.CreateRequest(Line(c.line), client);
    if (c.tag == 0) {
      EXPECT_EQ(request, nullptr);
      EXPECT_EQ(Drain(client), c.reply);  // exactly one reply
      EXPECT_EQ(client->link->receivePaused, 0);
      continue;
    }
    ASSERT_NE(request, nullptr);
    EXPECT_EQ(request->ClassTag(), c.tag);
    EXPECT_EQ(Drain(client), "");
    EXPECT_EQ(client->link->receivePaused, 1);  // until the gateway has done it
    client->link->ResumeReceive(0);
    request->Finish();
  }
}

TEST_F(FtpMonitorFixture, WithAServerConnectionLinesAreRelayedAsTheyCame) {
  FTPCONNECTION* server = Make(0);
  TELCONNECTION::Pair(client, server);
  TELCONNECTION::Pair(server, client);
  struct CASE {
    const char* line;
    uint32_t tag;
    int data;
    const char* reply;
  } cases[] = {
      {"USER bob", MakeTag("tfQC"), 0, ""},
      {"PASS secret", MakeTag("TTRD"), 0, ""},
      {"TYPE I", MakeTag("TTRD"), 0, ""},
      {"MLST file", MakeTag("TTRD"), 0, ""},
      {"RETR file", MakeTag("tfQC"), 1, ""},
      {"STOR file", MakeTag("tfQC"), 1, ""},
      {"MLSD", MakeTag("tfQC"), 1, ""},
      {"EPSV", 0, 0, "502 Command not implemented.\r\n"},
      {"EPRT |1|127.0.0.1|5000|", 0, 0, "502 Command not implemented.\r\n"},
      // A second server is never opened while one is in use.
      {"OPEN other.example.invalid", 0, 0, "500 Invalid Command.\r\n"},
      // PORT names the client's own address only; these links have none.
      {"PORT 127,0,0,1,4,1", 0, 0, "500 Invalid Command.\r\n"},
      {"PORT 10,0,0,5,4,256", 0, 0, "500 Invalid Command.\r\n"},
  };
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.line);
    DATAREQUEST* request = monitor.CreateRequest(Line(c.line), client);
    if (c.tag == 0) {
      EXPECT_EQ(request, nullptr);
      EXPECT_EQ(Drain(client), c.reply);
      continue;
    }
    ASSERT_NE(request, nullptr);
    EXPECT_EQ(request->ClassTag(), c.tag);
    // The line travels as it came.
    EXPECT_EQ(BufferText(request), std::string(c.line) + "\r\n");
    if (auto* cmd = dynamic_cast<FTPCMDREQUEST*>(request)) {
      EXPECT_EQ(cmd->IsDataCommand(), c.data);
    }
    // What a status row shows of the line: never a password.
    char shown[64];
    TEXTSPAN span(shown, int32_t(sizeof shown));
    request->GetCommand(&span);
    EXPECT_EQ(std::string(shown), std::string(c.line).compare(0, 4, "PASS") == 0 ? "PASS ****" : c.line);
    client->link->ResumeReceive(0);
    request->Finish();
  }
}

TEST_F(FtpMonitorFixture, AfterUserTheServersGreetingIsKeptAndTheLogInSent) {
  FTPCONNECTION* server = Make(0);
  TELCONNECTION::Pair(server, client);
  auto* login = new TELUSERREQUEST("ftp.example.invalid", "bob", nullptr);
  login->AddRef();
  server->SetPendingLogin(login);

  IOBUFFER* greeting = buffers.group->GetBuffer(0);
  FillBuffer(greeting, "220-Welcome\r\n220 ready\r\n");
  EXPECT_EQ(monitor.CreateResult(greeting, server), nullptr);
  EXPECT_EQ(server->HasPendingLogin(), 0);
  ASSERT_EQ(server->QueuedRequests(), 1);  // the log-in goes to the server
  int finishAfter = 0;
  DATAREQUEST* queued = server->DequeueRequest(&finishAfter);
  char command[64];
  TEXTSPAN span(command, int32_t(sizeof command));
  static_cast<TELREQUEST*>(queued)->FormatCommand(&span, 1);
  EXPECT_STREQ(command, "USER bob\r\n");
  DATACONNECTION::ReleaseDequeued(queued, finishAfter);
  login->Finish();  // sent: done

  // The answer to USER is the client's: a reply with its line end back.
  IOBUFFER* reply = buffers.group->GetBuffer(0);
  FillBuffer(reply, "331 Password required\r\n");
  DATARESULT* result = monitor.CreateResult(reply, server);
  ASSERT_NE(result, nullptr);
  EXPECT_EQ(result->ClassTag(), MakeTag("tfRS"));
  EXPECT_STREQ(result->GetStatus(), "331");
  result->connection = server;
  EXPECT_EQ(monitor.ProcessResult(result), 1);
  EXPECT_EQ(Drain(client), "331 Password required\r\n");
}

TEST_F(FtpMonitorFixture, AServerThatDoesNotGreetEndsTheLogIn) {
  FTPCONNECTION* server = Make(0);
  auto* login = new TELUSERREQUEST("ftp.example.invalid", "bob", nullptr);
  login->AddRef();
  server->SetPendingLogin(login);  // the creator's part ends with the log-in
  IOBUFFER* busy = buffers.group->GetBuffer(0);
  FillBuffer(busy, "421 Too many users\r\n");
  DATARESULT* result = monitor.CreateResult(busy, server);
  ASSERT_NE(result, nullptr);
  EXPECT_EQ(server->HasPendingLogin(), 0);
  EXPECT_EQ(server->QueuedRequests(), 0);
  EXPECT_STREQ(result->GetStatus(), "421");
  result->Finish();
}

TEST_F(FtpMonitorFixture, DataConnectionsPassEveryBufferAndCopyTheirKind) {
  FTPCONNECTION* data = Make(1);
  DATAREQUEST* request = monitor.CreateRequest(Line("RETR looks like a command"), data);
  ASSERT_NE(request, nullptr);
  EXPECT_EQ(request->ClassTag(), MakeTag("TTRD"));
  request->Finish();
  DATACONNECTION* copy = monitor.CreateConnection(data, 0, 1);
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(static_cast<FTPCONNECTION*>(copy)->IsData(), 1);
  copy->Release();
}

namespace {

// Bytes as the link writes them into a receive buffer (not yet read).
IOBUFFER* Received(BUFFERGROUP* group, const std::string& bytes) {
  IOBUFFER* b = group->GetBuffer(0);
  b->StartWrite();
  b->Write(bytes.data(), bytes.size());
  return b;
}

std::string Carried(COMMLINK* link) {
  std::string carried;
  if (link->carryOverBuffer) {
    carried.assign(reinterpret_cast<char*>(link->carryOverBuffer->Start()),
                   link->carryOverBuffer->Used());
    link->carryOverBuffer->Release();
    link->carryOverBuffer = nullptr;
  }
  return carried;
}

}  // namespace

TEST_F(FtpMonitorFixture, AServersRepliesAreFramedWholeMultiLineIncluded) {
  FTPCONNECTION* server = Make(0);
  server->inbound = 0;
  struct CASE {
    std::string bytes;
    int complete;
    std::string message;
    std::string carried;
  } cases[] = {
      {"220 ready\r\n", 1, "220 ready\r\n", ""},
      {"220-Welcome\r\n220 ready\r\n331 x", 1, "220-Welcome\r\n220 ready\r\n", "331 x"},
      {"220-Welcome\r\n", 0, "", ""},
      {"220-Welcome\r\n221 not yet\r\n", 0, "", ""},
      {"150 Opening", 0, "", ""},
  };
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.bytes);
    IOBUFFER* b = Received(buffers.group, c.bytes);
    EXPECT_EQ(FrameFtpData(server->link, b), c.complete);
    if (c.complete) {
      EXPECT_EQ(std::string(reinterpret_cast<char*>(b->Start()), b->Used()), c.message);
    }
    EXPECT_EQ(Carried(server->link), c.carried);
    b->Release();
  }
  // A client's control connection hands on what holds a line; the monitor
  // takes one line at a time and keeps the rest until that one is done.
  IOBUFFER* lines = Received(buffers.group, "USER bob@h\r\nPASS x\r\n");
  EXPECT_EQ(FrameFtpData(client->link, lines), 1);
  lines->StartRead(lines->Used());
  DATAREQUEST* first = monitor.CreateRequest(lines, client);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->ClassTag(), MakeTag("tTRU"));
  IOBUFFER* held = client->TakeHeldOver();
  ASSERT_NE(held, nullptr);
  EXPECT_EQ(UnreadBytes(held), "PASS x\r\n");
  held->Release();
  first->Finish();
}

TEST_F(FtpMonitorFixture, AFetchingDataConnectionHandsOnFullBuffersAndTheLastBytes) {
  FTPCONNECTION* data = Make(1);
  data->userValue = 1;  // its data goes to the request that opened it
  data->inbound = 0;
  data->expectedSize = 300;
  IOBUFFER* b = Received(buffers.group, std::string(100, 'a'));
  EXPECT_EQ(FrameFtpData(data->link, b), 0);  // neither full nor all of it
  EXPECT_EQ(data->dataBytes, 100);
  b->Write(std::string(100, 'b').data(), 100);
  EXPECT_EQ(FrameFtpData(data->link, b), 0);
  EXPECT_EQ(data->dataBytes, 200);  // only new bytes are counted
  // Nearly full (at most a sixteenth left): handed on.
  b->Write(std::string(45, 'c').data(), 45);
  EXPECT_EQ(FrameFtpData(data->link, b), 1);
  EXPECT_EQ(data->dataBytes, 245);
  b->Release();
  data->expectedSize = 250;
  IOBUFFER* last = Received(buffers.group, std::string(5, 'd'));
  EXPECT_EQ(FrameFtpData(data->link, last), 1);  // all expected bytes came
  last->Release();
  data->expectedSize = 0;
  data->link->closing = 1;
  IOBUFFER* closing = Received(buffers.group, "e");
  EXPECT_EQ(FrameFtpData(data->link, closing), 1);
  data->link->closing = 0;
  closing->Release();
}

// Only a data connection's link is read no further ahead of the monitor than
// a plain stream: a control connection's framing waits for whole lines and
// replies, whichever side it is on.
TEST_F(FtpMonitorFixture, OnlyDataConnectionsAreHeldAheadOfTheMonitor) {
  struct CASE {
    const char* name;
    int isData;
    int inbound;
    int holds;
  } const cases[] = {
      {"data, fetching", 1, 0, 1},
      {"data, a client's", 1, 1, 1},
      {"a server's control", 0, 0, 0},
      {"a client's control", 0, 1, 0},
  };
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.name);
    FTPCONNECTION* connection = Make(c.isData);
    connection->inbound = c.inbound;
    EXPECT_EQ(HoldsFtpDataReadAhead(connection->link), c.holds);
  }
  EXPECT_EQ(HoldsFtpDataReadAhead(nullptr), 0);
}

TEST_F(FtpMonitorFixture, BytesCarriedToTheNextReplyAreCountedOnce) {
  FTPCONNECTION* server = Make(0);
  server->inbound = 0;
  const std::string first = "220-Welcome\r\n220 ready\r\n";
  const std::string second = "331 Password required\r\n";
  // Two replies in one read, the second cut in two: every byte counts once.
  IOBUFFER* b = Received(buffers.group, first + second.substr(0, 5));
  EXPECT_EQ(FrameFtpData(server->link, b), 1);
  b->Release();
  IOBUFFER* next = server->link->carryOverBuffer;
  ASSERT_NE(next, nullptr);
  next->AddRef();
  next->Write(second.data() + 5, second.size() - 5);
  EXPECT_EQ(FrameFtpData(server->link, next), 1);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(next->Start()), next->Used()), second);
  EXPECT_EQ(server->receivedBytes, uint32_t(first.size() + second.size()));
  next->Release();
  Carried(server->link);  // the link's own hold on it
}
