// The TCP layer's messages and monitor without sockets: which message a
// received buffer becomes, how a disconnect marker settles its connection,
// and copying a message that goes on over several buffers into text.
#include "gateways/tcpconn.h"

#include <gtest/gtest.h>

#include <string>

#include "support/linktest.h"

namespace {

class TcpMessages : public ::testing::Test {
 protected:
  IOBUFFER* Buffer(const std::string& bytes) {
    IOBUFFER* b = buffers.group->GetBuffer(0);
    EXPECT_NE(b, nullptr);
    FillBuffer(b, bytes);
    return b;
  }

  SMALLBUFFERS buffers{64};
  TCPREQMONITOR monitor{nullptr, REQUESTMONITOR::kInbound};
};

}  // namespace

TEST_F(TcpMessages, ABufferBecomesAMessageAnEmptyOneADisconnectMarker) {
  struct CASE {
    const char* bytes;
    int inbound;
    uint32_t tag;
  } cases[] = {
      {"GET / HTTP/1.0\r\n", 1, MakeTag("tcRQ")},
      {"", 1, MakeTag("tcQD")},
      {"220 ready\r\n", 0, MakeTag("tcRS")},
      {"", 0, MakeTag("tcRD")},
  };
  for (const CASE& c : cases) {
    SCOPED_TRACE(std::string(c.inbound ? "request " : "result ") + c.bytes);
    IOBUFFER* b = Buffer(c.bytes);
    b->AddRef();  // the test's own, to see whether the message kept the buffer
    DATAREQBASE* message = nullptr;
    if (c.inbound) {
      DATAREQUEST* request = monitor.CreateRequest(b, nullptr);
      ASSERT_NE(request, nullptr);
      EXPECT_EQ(request->ClassTag(), c.tag);
      EXPECT_EQ(IsDisconnectRequest(request), c.bytes[0] ? 0 : 1);
      message = request;
    } else {
      DATARESULT* result = monitor.CreateResult(b, nullptr);
      ASSERT_NE(result, nullptr);
      EXPECT_EQ(result->ClassTag(), c.tag);
      EXPECT_EQ(IsDisconnectResult(result), c.bytes[0] ? 0 : 1);
      message = result;
    }
    auto* held = dynamic_cast<TCPMSGBASE*>(message);
    ASSERT_NE(held, nullptr);
    EXPECT_EQ(held->buffer, c.bytes[0] ? b : nullptr);
    EXPECT_EQ(b->RefCount(), c.bytes[0] ? 2 : 1);
    message->Finish();  // releases the message and with it the buffer
    EXPECT_EQ(b->RefCount(), 1);
    b->Release();
  }
  EXPECT_EQ(monitor.CreateRequest(nullptr, nullptr), nullptr);
  EXPECT_EQ(monitor.CreateResult(nullptr, nullptr), nullptr);
}

TEST_F(TcpMessages, CollectingAMessageOverContinuedBuffers) {
  struct CASE {
    const char* what;
    int room;  // -1: count only
    int32_t answer;
    std::string text;
    std::string left;  // what the link still holds afterwards
  } cases[] = {
      {"room of 10 for 25 bytes", 10, 10, "abcdefghi", "klmnopqrstuvwxynext message"},
      {"count only", -1, 26, "", "next message"},
      {"room of 25: the last byte becomes the NUL", 25, 25, "abcdefghijklmnopqrstuvwx", "next message"},
      {"room to spare", 40, 26, "abcdefghijklmnopqrstuvwxy", "next message"},
      {"room of 1", 1, 1, "", "klmnopqrstuvwxynext message"},
  };
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.what);
    COMMLINK link(LINK_INBOUND);
    IOBUFFER* first = Buffer("abcdefghij");
    MarkContinued(first, 1);
    IOBUFFER* second = Buffer("klmnopqrst");
    MarkContinued(second, 1);
    link.receiveChain.Append(second);
    link.receiveChain.Append(Buffer("uvwxy"));
    link.receiveChain.Append(Buffer("next message"));
    std::string out(64, '#');
    TEXTSPAN span(out.data(), c.room);
    EXPECT_EQ(CollectMessageText(first, &link, c.room < 0 ? nullptr : &span, 1), c.answer);
    if (c.room >= 0) {
      EXPECT_EQ(std::string(out.c_str()), c.text);
    }
    // The message's buffers are taken as far as the room goes; the next message stays.
    EXPECT_EQ(DrainReceived(&link), c.left);
  }
  // A buffer that is not continued ends the message there.
  COMMLINK link(LINK_INBOUND);
  link.receiveChain.Append(Buffer("later"));
  char out[16];
  TEXTSPAN span(out, sizeof out);
  EXPECT_EQ(CollectMessageText(Buffer("alone"), &link, &span, 1), 6);
  EXPECT_STREQ(out, "alone");
  EXPECT_EQ(DrainReceived(&link), "later");
}

namespace {

// A connection on a plain link whose state each case sets.
struct MARKEDCONNECTION {
  explicit MARKEDCONNECTION(BUFFERGROUP* group) {
    connection = new TCPCONNECTION(nullptr, "server", "host.example.invalid", "21");
    connection->AddRef();
    link = new COMMLINK(LINK_OUTBOUND);
    link->AddRef();
    link->Open("peer", group, 0);
    connection->SetLink(link, 0);
  }
  ~MARKEDCONNECTION() {
    connection->SetLink(nullptr, 0);
    connection->Release();
    link->Close(1);
    link->Release();
  }
  TCPCONNECTION* connection;
  COMMLINK* link;
};

}  // namespace

TEST_F(TcpMessages, ADisconnectMarkerClosesOnlyOnceTheRepliesAreOut) {
  struct CASE {
    const char* what;
    int connected, shutdownSent;
    int closeAfterReply, closeRequested, shutdown;
  } cases[] = {
      {"connected: closes after its replies", 1, 0, 1, 0, 0},
      {"shut down already: disconnect now", 1, 1, 0, 1, 1},
      {"not connected: shut the link down", 0, 0, 0, 0, 1},
  };
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.what);
    MARKEDCONNECTION m(buffers.group);
    m.link->connection = c.connected;
    m.link->shutdownSent = c.shutdownSent;
    for (int request = 0; request < 2; ++request) {
      // Results go to a client, requests to a server: both settle the same way.
      MARKEDCONNECTION side(buffers.group);
      side.link->connection = c.connected;
      side.link->shutdownSent = c.shutdownSent;
      int finishAfter = 0;
      if (request) {
        ASSERT_NE(QueueDisconnectRequest(side.connection), nullptr);
        DATAREQUEST* marker = side.connection->DequeueRequest(&finishAfter);
        EXPECT_EQ(monitor.SendRequest(marker, side.connection), 1);
        DATACONNECTION::ReleaseDequeued(marker, finishAfter);
      } else {
        ASSERT_NE(QueueDisconnectResult(side.connection), nullptr);
        DATARESULT* marker = side.connection->DequeueResult(&finishAfter);
        EXPECT_EQ(monitor.SendResult(marker, side.connection), 1);
        DATACONNECTION::ReleaseDequeued(marker, finishAfter);
      }
      EXPECT_EQ(side.connection->closeAfterReply, c.closeAfterReply);
      EXPECT_EQ(side.connection->closeRequested, c.closeRequested);
      EXPECT_EQ(side.link->shutdownSent, c.shutdown);
    }
  }
}

TEST_F(TcpMessages, AnOrdinaryMessageHandsItsBufferToTheLink) {
  MARKEDCONNECTION m(buffers.group);
  m.link->connection = 1;
  m.link->queued = 1;  // keep what is sent on the send chain to look at it
  DATAREQUEST* request = monitor.CreateRequest(Buffer("USER anonymous\r\n"), m.connection);
  ASSERT_EQ(m.connection->QueueRequest(request), 1);
  request->Finish();  // pending until the loop is done with it
  int finishAfter = 0;
  DATAREQUEST* taken = m.connection->DequeueRequest(&finishAfter);
  ASSERT_EQ(taken, request);
  EXPECT_EQ(monitor.SendRequest(taken, m.connection), 1);
  EXPECT_EQ(dynamic_cast<TCPREQUEST*>(taken)->buffer, nullptr);
  DATACONNECTION::ReleaseDequeued(taken, finishAfter);
  ASSERT_EQ(m.link->sendChain.Count(), 1);
  EXPECT_EQ(UnreadBytes(m.link->sendChain.FirstObject()), "USER anonymous\r\n");
  // Without a link nothing is sent and the answer is still 1.
  TCPCONNECTION bare(nullptr, "bare");
  DATAREQUEST* lone = monitor.CreateRequest(Buffer("x"), nullptr);
  EXPECT_EQ(monitor.SendRequest(lone, &bare), 1);
  lone->Finish();
}
