// The relay layer on links without sockets: how the framer cuts a client's
// bytes into lines, which request a first line becomes, the dialogue's texts
// byte for byte, and how relayed bytes pause the sending side.
#include "gateways/telconn.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>

#include "support/linktest.h"
#include "support/objtest.h"

namespace {

// What waits on a relaying side's way to its peer: buffers its link received
// and nobody took yet, messages queued on the peer, buffers on the peer link's
// send chain. The fixture sets it up and clears it away.
struct BACKLOG {
  int received;
  int queued;
  int chained;
};

// A connection with an open, connected link over small buffers.
class RelayFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    client = MakeConnection('\r', '\n');
  }
  void TearDown() override {
    for (TELCONNECTION* c : made) {
      c->Unpair();
      DrainResults(c);
      if (COMMLINK* link = c->link) link->Close(1);
      c->Release();
    }
  }

  TELCONNECTION* MakeConnection(char terminator, char second, bool standard = false,
                                BUFFERGROUP* group = nullptr) {
    TELCONNECTION* c = standard ? new TELSTDCONNECTION() : new TELCONNECTION();
    c->AddRef();
    c->terminator = terminator;
    c->secondTerminator = second;
    auto* link = new COMMLINK(LINK_INBOUND);
    link->AddRef();  // the connection's, given up when it goes
    link->Open("test", group ? group : buffers.group, 0);
    link->SetConnected(1, 1);
    c->SetLink(link, 1);
    c->connected = 1;
    made.push_back(c);
    return c;
  }

  // A receive buffer as the link fills it (bytes written, not yet read).
  IOBUFFER* Received(const std::string& bytes) {
    IOBUFFER* b = buffers.group->GetBuffer(0);
    EXPECT_NE(b, nullptr);
    b->StartWrite();
    EXPECT_EQ(b->Write(bytes.data(), bytes.size()), bytes.size());
    return b;
  }

  // A framed message ready for the monitor.
  IOBUFFER* Message(const std::string& bytes) {
    IOBUFFER* b = buffers.group->GetBuffer(0);
    FillBuffer(b, bytes);
    return b;
  }

  // Every result queued on the connection, sent as text.
  static std::string DrainResults(TELCONNECTION* c) {
    std::string all;
    for (int32_t n = c->QueuedResults(); n > 0; --n) {
      int finishAfter = 0;
      DATARESULT* r = c->DequeueResult(&finishAfter);
      if (!r) break;
      if (auto* held = dynamic_cast<TCPMSGBASE*>(r); held && held->buffer)
        all += UnreadBytes(held->buffer);
      DATACONNECTION::ReleaseDequeued(r, finishAfter);
    }
    return all;
  }

  // Puts the backlog on the way from source to peer.
  void SetBacklog(TELCONNECTION* source, TELCONNECTION* peer, const BACKLOG& backlog) {
    {
      MSEMLOCK lock(source->link->ChainMutex());
      for (int i = 0; i < backlog.received; ++i) source->link->receiveChain.Append(Message("in"));
    }
    {
      MSEMLOCK lock(peer->link->ChainMutex());
      for (int i = 0; i < backlog.chained; ++i) peer->link->sendChain.Append(Message("out"));
    }
    for (int i = 0; i < backlog.queued; ++i) {
      auto* request = new TELDATAREQUEST("queued", peer);
      request->AddRef();
      EXPECT_EQ(QueueFinished(request, peer, 0), 1);
    }
  }
  void ClearBacklog(TELCONNECTION* source, TELCONNECTION* peer) {
    for (auto [link, chain] : {std::pair{source->link, &source->link->receiveChain},
                               std::pair{peer->link, &peer->link->sendChain}}) {
      MSEMLOCK lock(link->ChainMutex());
      for (int32_t n = chain->Count(); n > 0; --n) chain->RemoveFirst()->Release();
    }
    for (int32_t n = peer->QueuedRequests(); n > 0; --n) {
      int finishAfter = 0;
      DATACONNECTION::ReleaseDequeued(peer->DequeueRequest(&finishAfter), finishAfter);
    }
  }

  SMALLBUFFERS buffers{256};
  // Groups of two and of three sizes the relay reads choose between.
  struct SIZES {
    SIZES() {
      for (BUFFERPOOL* p : {small, large, huge}) p->AddRef();
      two->AddRef();
      three->AddRef();
    }
    ~SIZES() {
      three->Release();
      two->Release();
      for (BUFFERPOOL* p : {huge, large, small}) p->Release();
    }
    BUFFERPOOL* small = new BUFFERPOOL(0, 256, 4, 0);
    BUFFERPOOL* large = new BUFFERPOOL(0, 4096, 4, 0);
    BUFFERPOOL* huge = new BUFFERPOOL(0, 65536, 4, 0);
    BUFFERGROUP* two = new BUFFERGROUP(small, large);
    BUFFERGROUP* three = new BUFFERGROUP(small, large, huge);
  } sizes;
  TELREQMONITOR monitor{nullptr, REQUESTMONITOR::kInbound};
  TELCONNECTION* client = nullptr;
  std::vector<TELCONNECTION*> made;
};

}  // namespace

TEST_F(RelayFixture, TheFramerPassesABufferOnceItHoldsALineAndPausesReading) {
  struct CASE {
    std::string bytes;
    int complete;
  } cases[] = {
      {"open h\r\nnext", 1},
      {std::string("o h\r\0rest", 9), 1},
      {"open h", 0},
      {"open h\n", 0},  // a client line ends at CR
      {"open h\r", 1},
  };
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.bytes);
    COMMLINK* link = client->link;
    link->ResumeReceive(0);
    IOBUFFER* b = Received(c.bytes);
    EXPECT_EQ(FrameLine(link, b), c.complete);
    EXPECT_EQ(b->Used(), c.bytes.size());  // nothing cut: the command reader splits
    EXPECT_EQ(link->receivePaused, c.complete);  // until the command is done
    b->Release();
  }
}

// A server's replies through the standard framer: each ends at its last code
// line, the bytes after it begin the next message and count once, and reading
// holds after each reply when asked.
TEST_F(RelayFixture, ServerRepliesEndAtTheirLastCodeLineAndEveryByteCountsOnce) {
  auto* server = static_cast<TELSTDCONNECTION*>(MakeConnection('\r', '\n', true));
  server->inbound = 0;
  server->replyCodes = 1;
  server->holdAfterMessage = 1;
  COMMLINK* link = server->link;
  const std::string first = "220-Welcome\r\n220 ready\r\n";
  const std::string second = "331 Password required\r\n";
  // Two replies in one read, the second cut in two.
  IOBUFFER* b = Received(first + second.substr(0, 5));
  EXPECT_EQ(FrameReply(link, b), 1);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(b->Start()), b->Used()), first);
  EXPECT_EQ(server->multiLine, 0);
  EXPECT_EQ(link->receivePaused, 1);
  b->Release();
  IOBUFFER* next = link->carryOverBuffer;
  ASSERT_NE(next, nullptr);
  link->carryOverBuffer = nullptr;  // the framer's to look at now
  link->ResumeReceive(0);
  EXPECT_EQ(FrameReply(link, next), 0);  // not a whole reply yet
  EXPECT_EQ(link->receivePaused, 0);
  next->Write(second.data() + 5, second.size() - 5);
  EXPECT_EQ(FrameReply(link, next), 1);
  EXPECT_EQ(server->receivedBytes, uint32_t(first.size() + second.size()));
  next->Release();
}

TEST_F(RelayFixture, LinesAfterACommandWaitUntilItIsDoneAndComeFirst) {
  DATAREQUEST* first =
      monitor.CreateRequest(Message("open a.example\r\nlocalhost\r\nopen b.example\r\n"), client);
  ASSERT_NE(first, nullptr);
  EXPECT_STREQ(dynamic_cast<TELOPENREQUEST*>(first)->host, "a.example");
  first->Finish();
  // Something newer is already waiting on the link.
  IOBUFFER* newer = Message("newer");
  {
    MSEMLOCK lock(client->link->ChainMutex());
    client->link->receiveChain.Append(newer);
  }
  ResumeClient(client);
  IOBUFFER* next = client->link->NextReceived();
  ASSERT_NE(next, nullptr);
  EXPECT_EQ(UnreadBytes(next), "localhost\r\nopen b.example\r\n");
  // The invalid line is answered, and the one after it read next.
  EXPECT_EQ(monitor.CreateRequest(next, client), nullptr);
  EXPECT_EQ(DrainResults(client), std::string(kTelInvalidText) + kTelPrompt);
  IOBUFFER* third = client->link->NextReceived();
  ASSERT_NE(third, nullptr);
  EXPECT_EQ(UnreadBytes(third), "open b.example\r\n");
  DATAREQUEST* last = monitor.CreateRequest(third, client);
  ASSERT_NE(last, nullptr);
  EXPECT_STREQ(dynamic_cast<TELOPENREQUEST*>(last)->host, "b.example");
  last->Finish();
  IOBUFFER* after = client->link->NextReceived();
  ASSERT_NE(after, nullptr);
  EXPECT_EQ(UnreadBytes(after), "newer");
  after->Release();
}

TEST_F(RelayFixture, InRelayModeEveryBufferIsWholeAndALongLineIsOneMessage) {
  COMMLINK* link = client->link;
  client->relay = 1;
  IOBUFFER* b = Received(std::string("no\nend\0\xFF", 9));
  EXPECT_EQ(FrameLine(link, b), 1);
  EXPECT_EQ(b->Used(), 9u);  // nothing cut, nothing carried
  EXPECT_EQ(link->carryOverBuffer, nullptr);
  b->Release();

  client->relay = 0;
  IOBUFFER* full = Received(std::string(256, 'a'));  // fills the buffer without a CR
  EXPECT_EQ(FrameLine(link, full), 1);
  full->Release();
}

TEST_F(RelayFixture, FirstLinesBecomeRequestsOrTheInvalidCommandText) {
  struct CASE {
    std::string line;
    uint32_t tag;  // 0: no request
    const char* host;
    const char* port;
  } cases[] = {
      {std::string("open host.example.invalid\0\n", 27), MakeTag("TTRO"), "host.example.invalid", ""},
      {std::string("\xFF\xFD\x01o h.example:23\0\n", 19), MakeTag("TTRO"), "h.example", "23"},
      {std::string("con h.example 2323\0\0", 20), MakeTag("TTRO"), "h.example", "2323"},
      {std::string("127.0.0.1:7007\0\n", 16), MakeTag("TTRO"), "127.0.0.1", "7007"},
      {std::string("user bob@h.example\0\n", 20), MakeTag("tTRU"), nullptr, nullptr},
      {std::string("co h.example\0\n", 14), 0, nullptr, nullptr},
      {std::string("localhost\0\n", 11), 0, nullptr, nullptr},
      {std::string("open\0\n", 6), 0, nullptr, nullptr},
      {std::string("user bob@\0\n", 11), 0, nullptr, nullptr},
      {std::string("\x01\x02\x80\xFE\0\n", 6), 0, nullptr, nullptr},
  };
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.line);
    client->filter = TELFILTERSTATE();
    DATAREQUEST* request = monitor.CreateRequest(Message(c.line), client);
    if (c.tag == 0) {
      EXPECT_EQ(request, nullptr);
      EXPECT_EQ(DrainResults(client), std::string(kTelInvalidText) + kTelPrompt);
      EXPECT_EQ(client->link->receivePaused, 0);  // another try is read
      continue;
    }
    ASSERT_NE(request, nullptr);
    EXPECT_EQ(request->ClassTag(), c.tag);
    if (auto* open = dynamic_cast<TELOPENREQUEST*>(request)) {
      EXPECT_STREQ(open->host, c.host);
      EXPECT_STREQ(open->port, c.port);
    }
    if (auto* user = dynamic_cast<TELUSERREQUEST*>(request)) {
      EXPECT_STREQ(user->userName, "bob");
      ASSERT_NE(user->openRequest, nullptr);
      EXPECT_STREQ(user->openRequest->host, "h.example");
      EXPECT_EQ(user->openRequest->Internal(), 1);
      char shown[64];
      TEXTSPAN span(shown, int32_t(sizeof shown));
      EXPECT_STREQ(user->GetCommand(&span), "USER bob@h.example");
    }
    EXPECT_EQ(client->link->receivePaused, 1);
    EXPECT_EQ(DrainResults(client), "");
    request->Finish();
  }
}

// A client whose link has buffers as large as the program's.
class PromptFixture : public RelayFixture {
 protected:
  void SetUp() override { client = MakeConnection('\r', '\n', false, wide.group); }
  SMALLBUFFERS wide{4096};
};

// The prompt's own commands are listed on "help" and "?"; near misses stay invalid.
TEST_F(PromptFixture, HelpAndAQuestionMarkListThePromptsCommands) {
  const struct {
    std::string line;
    bool help;
  } cases[] = {
      {std::string("help\0\n", 6), true},      {std::string("HELP\r\n", 6), true},
      {std::string(" ? \0\n", 5), true},        {std::string("He\0\n", 4), true},
      {std::string("\xFF\xFD\x01?\0\n", 6), true}, {std::string("helpme\0\n", 8), false},
      {std::string("h\0\n", 3), false},        {std::string("? host\0\n", 8), false},
      {std::string("??\0\n", 4), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    client->filter = TELFILTERSTATE();
    EXPECT_EQ(monitor.CreateRequest(Message(c.line), client), nullptr);
    EXPECT_EQ(DrainResults(client), (c.help ? TelnetHelpText('@') : std::string(kTelInvalidText)) + kTelPrompt);
    EXPECT_EQ(client->link->receivePaused, 0);
  }
  const std::string help = TelnetHelpText('%');
  for (const char* named : {"OPEN host [port]", "CONNECT", "USER name%host", "HELP or ?"})
    EXPECT_NE(help.find(named), std::string::npos) << named;
}

TEST_F(RelayFixture, TheRestOfACutTerminatorPairIsNoCommand) {
  for (const std::string& rest : {std::string("\n"), std::string("\0", 1)}) {
    client->link->PauseReceive();
    EXPECT_EQ(monitor.CreateRequest(Message(rest), client), nullptr);
    EXPECT_EQ(DrainResults(client), "");
    EXPECT_EQ(client->link->receivePaused, 0);
  }
}

TEST_F(RelayFixture, TextsCarryTheErrorPrefixAndThePromptAsAsked) {
  EXPECT_EQ(SendText(client, kTelWelcomeText, 1, 0), 1);
  EXPECT_EQ(DrainResults(client),
            "Welcome to the Wendrake TELNET Gateway.\r\nPlease enter the host address or a "
            "command.\r\n\r\nGateway> ");
  EXPECT_EQ(SendText(client, kTelConnectFailedText, 0, 1), 1);
  EXPECT_EQ(DrainResults(client), "\r\nUnable to connect to the specified host.\r\n");
  // A link that is gone takes no text and the connection is closed.
  client->link->SetClosed(1, 0, -1, 1);
  EXPECT_EQ(SendText(client, kTelInvalidText, 1, 1), 0);
  EXPECT_EQ(client->closeRequested, 1);
}

TEST_F(RelayFixture, RelayedBytesPauseTheSourceWhileThePeerHasAWindowWaiting) {
  TELCONNECTION* server = MakeConnection('\n', 0);
  TELCONNECTION::Pair(client, server);
  TELCONNECTION::Pair(server, client);
  client->relay = server->relay = 1;
  // A window of buffers goes on freely; the next one waits behind them.
  for (int i = 0; i <= kRelayWindow; ++i) {
    SCOPED_TRACE(i);
    DATAREQUEST* request = monitor.CreateRequest(Message("data" + std::to_string(i)), client);
    ASSERT_NE(request, nullptr);
    request->connection = client;
    EXPECT_EQ(request->ClassTag(), MakeTag("TTRD"));
    monitor.ProcessRequest(request);
    EXPECT_EQ(server->QueuedRequests(), i + 1);
    EXPECT_EQ(client->link->receivePaused, i == kRelayWindow ? 1 : 0);
  }
  // Once the server's link has sent its queue the client reads again.
  for (int32_t n = server->QueuedRequests(); n > 0; --n) {
    int finishAfter = 0;
    DATAREQUEST* r = server->DequeueRequest(&finishAfter);
    DATACONNECTION::ReleaseDequeued(r, finishAfter);
  }
  ResumePeerReceive(server->link);
  EXPECT_EQ(client->link->receivePaused, 0);
  client->Unpair();
  EXPECT_EQ(server->HoldPeer(), nullptr);
}

TEST_F(RelayFixture, ARelayedReadPausesOnceAWindowWaitsOnItsWayToThePeer) {
  TELCONNECTION* server = MakeConnection('\n', 0);
  TELCONNECTION::Pair(client, server);
  TELCONNECTION::Pair(server, client);
  client->relay = server->relay = 1;
  constexpr int w = kRelayWindow;
  // The read being framed is one more buffer on the way.
  struct CASE {
    BACKLOG backlog;
    int paused;
  } cases[] = {
      {{w - 1, 0, 0}, 0},
      {{w, 0, 0}, 1},
      {{0, w - 1, 0}, 0},
      {{0, w, 0}, 1},  // taken and queued on the peer, not sent yet
      {{0, 0, w}, 1},
      {{1, w - 3, 1}, 0},
      {{1, w - 3, 2}, 1},
  };
  for (const CASE& c : cases) {
    SCOPED_TRACE(testing::Message() << c.backlog.received << "/" << c.backlog.queued << "/"
                                    << c.backlog.chained);
    SetBacklog(client, server, c.backlog);
    IOBUFFER* b = Received("relayed bytes");
    EXPECT_EQ(FrameLine(client->link, b), 1);
    b->Release();
    EXPECT_EQ(client->link->receivePaused, c.paused);
    ClearBacklog(client, server);
    client->link->ResumeReceive(0);
  }
}

TEST_F(RelayFixture, APausedRelayReadsAgainOnceHalfTheWindowIsLeft) {
  TELCONNECTION* server = MakeConnection('\n', 0);
  TELCONNECTION::Pair(client, server);
  TELCONNECTION::Pair(server, client);
  client->relay = server->relay = 1;
  constexpr int half = kRelayWindow / 2;
  // The server's link sent something: the client, paused, may read again.
  struct CASE {
    BACKLOG backlog;
    int resumed;
  } cases[] = {
      {{0, 0, 0}, 1},
      {{0, half, 0}, 1},
      {{0, half + 1, 0}, 0},
      {{half + 1, 0, 0}, 0},
      {{0, 0, half + 1}, 0},
      {{1, half - 2, 1}, 1},
      {{1, half - 1, 1}, 0},
  };
  for (const CASE& c : cases) {
    SCOPED_TRACE(testing::Message() << c.backlog.received << "/" << c.backlog.queued << "/"
                                    << c.backlog.chained);
    client->link->PauseReceive();
    SetBacklog(client, server, c.backlog);
    ResumePeerReceive(server->link);
    EXPECT_EQ(client->link->receivePaused, c.resumed ? 0 : 1);
    ClearBacklog(client, server);
  }
  // A pause that is not the relay's (a rate limit) is left to its own timer.
  client->link->PauseReceive();
  client->link->throttled = 1;
  ResumePeerReceive(server->link);
  EXPECT_EQ(client->link->receivePaused, 1);
  client->link->throttled = 0;
  client->link->ResumeReceive(0);
}

// While a relay's reads fill their buffers it reads into the group's largest
// buffers (each read, hand-off and send then moves as much as a buffer can
// hold), and back into the first size once a read leaves room; a group of one
// size is never asked for a buffer it has not got (the link would stall).
TEST_F(RelayFixture, ARelayReadsIntoTheLargestBuffersOnlyWhileItsReadsFillThem) {
  TELCONNECTION* sized = MakeConnection('\n', 0, false, sizes.two);
  TELCONNECTION* three = MakeConnection('\n', 0, false, sizes.three);
  TELCONNECTION* server = MakeConnection('\n', 0);
  struct CASE {
    TELCONNECTION* connection;
    size_t bytes;
    size_t nextSize;
  } cases[] = {
      {sized, 256, 4096},  // full: more is waiting
      {sized, 4096, 4096},
      {sized, 100, 256},   // room left: the bytes trickle
      {three, 256, 65536},  // straight to the largest, not the middle size
      {three, 65536, 65536},
      {three, 1000, 256},
      {client, 256, 256},  // one size only
      {client, 10, 256},
  };
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.bytes);
    TELCONNECTION::Pair(c.connection, server);
    c.connection->relay = 1;
    COMMLINK* link = c.connection->link;
    IOBUFFER* b = link->pool->GetBuffer(link->nextBufferSize);
    ASSERT_NE(b, nullptr);
    b->StartWrite();
    const std::string bytes(std::min(c.bytes, b->Size()), 'x');
    b->Write(bytes.data(), bytes.size());
    EXPECT_EQ(FrameLine(link, b), 1);
    b->Release();
    IOBUFFER* next = link->pool->GetBuffer(link->nextBufferSize);
    ASSERT_NE(next, nullptr);
    EXPECT_EQ(next->Size(), c.nextSize);
    next->Release();
    c.connection->Unpair();
  }
}

// While a side relays to a peer, a read that filled its buffer asks for that
// buffer to be handed on before the link reads again, so the peer's sends start
// with it rather than after a window of reads; a read that left room ends the
// reading anyway, and a side with no peer yet keeps what it reads.
TEST_F(RelayFixture, ARelayHandsEachFullBufferOnBeforeItReadsAgain) {
  TELCONNECTION* server = MakeConnection('\n', 0);
  struct CASE {
    bool paired;
    size_t bytes;
    int32_t handOn;
  } cases[] = {
      {true, 256, 1},
      {true, 100, 0},
      {false, 256, 0},
  };
  COMMLINK* link = client->link;
  for (const CASE& c : cases) {
    SCOPED_TRACE(testing::Message() << c.paired << " " << c.bytes);
    if (c.paired) TELCONNECTION::Pair(client, server);
    client->relay = 1;
    IOBUFFER* b = link->pool->GetBuffer(0);
    ASSERT_NE(b, nullptr);
    b->StartWrite();
    const std::string bytes(std::min(c.bytes, b->Size()), 'x');
    b->Write(bytes.data(), bytes.size());
    link->handOnNow = 0;
    EXPECT_EQ(FrameLine(link, b), 1);
    EXPECT_EQ(link->handOnNow, c.handOn);
    link->handOnNow = 0;
    b->Release();
    client->Unpair();
  }
}

TEST_F(RelayFixture, PasswordsAreNeverShownAndStatusCodesAreRead) {
  char shown[64];
  auto* pass = new TELCMDREQUEST(Message("pass secret\r\n"), nullptr);
  pass->AddRef();
  TEXTSPAN span(shown, int32_t(sizeof shown));
  EXPECT_STREQ(pass->GetCommand(&span), "PASS ****");
  pass->Finish();
  auto* retr = new TELCMDREQUEST(Message("retr a.txt\r\n"), nullptr);
  retr->AddRef();
  TEXTSPAN word(shown, int32_t(sizeof shown));
  EXPECT_STREQ(retr->GetCommandWord(&word), "RETR");
  TEXTSPAN whole(shown, int32_t(sizeof shown));
  EXPECT_STREQ(retr->GetCommand(&whole), "retr a.txt");
  retr->Finish();

  struct CASE {
    const char* reply;
    const char* code;
    int success;
  } cases[] = {{"250 ok\r\n", "250", 1}, {"331 password\r\n", "331", 0},
               {"123-more\r\n", "123", 0}, {"hello\r\n", "", 0}};
  for (const CASE& c : cases) {
    auto* r = new TELSTDRESPONSE(nullptr, Message(c.reply), 0);
    r->AddRef();
    EXPECT_STREQ(r->GetStatus(), c.code) << c.reply;
    EXPECT_EQ(r->IsStatusSuccess(), c.success) << c.reply;
    r->Finish();
  }
}

// A reply text becomes a result for a request without a client: the code and
// the text after it; a short or empty text gives what there is.
TEST(TelnetStatus, AReplyTextBecomesTheRequestsResult) {
  struct CASE {
    const char* text;
    const char* status;
    const char* statusText;
    int success;
  } cases[] = {
      {"226 Transfer complete", "226", "Transfer complete", 1},
      {"550 \t No such file", "550", "No such file", 0},
      {"22", "22", "", 1},
      {"", "", "", 0},
  };
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.text);
    DATAREQUEST request;
    TELSTDRESPONSE* made = MakeStatusResponse(&request, c.text);
    ASSERT_NE(made, nullptr);
    EXPECT_STREQ(made->GetStatus(), c.status);
    char text[64] = {};
    TEXTSPAN span(text, int32_t(sizeof text));
    made->GetStatusText(&span);
    EXPECT_STREQ(text, c.statusText);
    EXPECT_EQ(made->IsStatusSuccess(), c.success);
    EXPECT_EQ(request.result, made);
    made->request = nullptr;
    request.result = nullptr;
    made->Release();
  }
}

namespace {

// Objects whose DATA is held in 64-byte buffers of a pool that pages to a swap
// file, and the connection their bytes are queued on.
class ObjectDataFixture : public RelayFixture {
 protected:
  static constexpr int kBuffer = 64;

  void SetUp() override {
    RelayFixture::SetUp();
    swap.Open();
  }
  void TearDown() override {
    RelayFixture::TearDown();
    swap.Close();
  }

  DATAOBJECT* Object(const std::string& bytes) { return swap.Object(bytes); }

  // The bytes of every request queued on the connection, in order; counts
  // the buffers that share an object buffer's bytes rather than copy them.
  static std::string DrainRequests(TELCONNECTION* c, int32_t* shared) {
    std::string all;
    for (int32_t n = c->QueuedRequests(); n > 0; --n) {
      int finishAfter = 0;
      DATAREQUEST* r = c->DequeueRequest(&finishAfter);
      if (!r) break;
      if (auto* held = dynamic_cast<TCPMSGBASE*>(r); held && held->buffer) {
        if (held->buffer->cloneParent) ++*shared;
        all += UnreadBytes(held->buffer);
      }
      DATACONNECTION::ReleaseDequeued(r, finishAfter);
    }
    return all;
  }

  SWAPSTORE swap{kBuffer};
  DISKBUFFERPOOL& pool = swap.pool;
  DATASTORE*& store = swap.store;
};

}  // namespace

// An object's bytes go out as clones of its own buffers, byte for byte, also
// where buffers were paged out; no buffer of data is taken for a copy.
TEST_F(ObjectDataFixture, AnObjectIsQueuedAsSharedBuffersByteForByte) {
  struct CASE {
    const char* name;
    size_t bytes;
    int32_t pagedOut;  // buffers paged out first
  } cases[] = {
      {"one buffer", 10, 0},
      {"many buffers", 20 * kBuffer + 7, 0},
      {"some paged out", 12 * kBuffer, 5},
      {"all paged out", 6 * kBuffer + 1, -1},
  };
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string bytes = PatternBytes(c.bytes, int(c.bytes));
    DATAOBJECT* object = Object(bytes);
    object->SetComplete(1, 0);
    const int32_t buffers = int32_t((c.bytes + kBuffer - 1) / kBuffer);
    if (c.pagedOut) {
      ASSERT_GT(object->PageOutData(0, c.pagedOut), 0);
    }
    const int32_t dataBuffers = pool.HandedOut() - pool.ClonesOut();
    EXPECT_EQ(QueueObjectData(object, client), 1);
    // Every piece shares the object's bytes: the pool gave out clones only.
    EXPECT_EQ(pool.ClonesOut(), buffers);
    EXPECT_EQ(pool.HandedOut() - pool.ClonesOut(), dataBuffers);
    int32_t shared = 0;
    EXPECT_EQ(DrainRequests(client, &shared), bytes);
    EXPECT_EQ(shared, buffers);
    object->Release();
  }
}

TEST_F(ObjectDataFixture, DataHeldAsOneBlockIsQueuedInPieces) {
  const std::string bytes = PatternBytes(5000, 3);
  DATAOBJECT* object = new (store) DATAOBJECT(store, "block");
  ASSERT_EQ(object->SetData(bytes, 1), int32_t(bytes.size()));
  ASSERT_TRUE(object->data->IsBlockKind());
  EXPECT_EQ(QueueObjectData(object, client), 1);
  int32_t shared = 0;
  EXPECT_EQ(DrainRequests(client, &shared), bytes);
  EXPECT_EQ(shared, 0);
  object->Release();
}
