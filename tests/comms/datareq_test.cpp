#include "comms/datareq.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "comms/commlink.h"
#include "comms/dataconn.h"
#include "platform/objstrea.h"
#include "support/iobuftest.h"
#include "support/linktest.h"

namespace {

std::atomic<int> g_requestsGone{0};
std::atomic<int> g_resultsGone{0};

class COUNTEDREQUEST : public DATAREQUEST {
 public:
  using DATAREQUEST::DATAREQUEST;
  ~COUNTEDREQUEST() override { ++g_requestsGone; }
};

class COUNTEDRESULT : public DATARESULT {
 public:
  COUNTEDRESULT(DATAREQUEST* request, const char* code = nullptr, int owner = 0)
      : DATARESULT(request, nullptr, owner), m_code(code) {}
  ~COUNTEDRESULT() override { ++g_resultsGone; }
  const char* GetStatus() override { return m_code; }

 private:
  const char* m_code;
};

// A step that records its restarts and queues its message again, as a service step does.
class RESUMINGSTEP : public REQUESTPROCESS {
 public:
  int Restart(int lock, DATAOBJECT* object) override {
    (void)lock;
    ++restarts;
    lastObject = object;
    if (resumeConnection && message) resumeConnection->QueueRequest(message);
    return 1;
  }
  int restarts = 0;
  DATAOBJECT* lastObject = nullptr;
};

class DataReqTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_requestsGone = 0;
    g_resultsGone = 0;
  }
  // Message texts live in the system store; it goes once every message has gone.
  void TearDown() override { ReleaseSystemStore(); }
  static std::string Command(DATAREQUEST* r) {
    char text[64];
    TEXTSPAN span(text, sizeof text);
    r->GetCommand(&span);
    return std::string(text, size_t(span.length));
  }
};

TEST_F(DataReqTest, ClassesAnswerNamesAndTags) {
  COUNTEDREQUEST* request = new COUNTEDREQUEST("GET /", 1);
  request->AddRef();
  COUNTEDRESULT* result = new COUNTEDRESULT(request);
  result->AddRef();
  REQUESTPROCESS* step = new REQUESTPROCESS();
  step->AddRef();
  EXPECT_EQ(request->ClassTag(), MakeTag("DRQa"));
  EXPECT_EQ(result->ClassTag(), MakeTag("DRSa"));
  EXPECT_EQ(step->ClassTag(), MakeTag("DRQP"));
  EXPECT_EQ(request->m_headerFlags & kMessageStreamFlags, kMessageStreamFlags);
  EXPECT_EQ(request->isRequest, 1);
  EXPECT_EQ(result->isRequest, 0);
  EXPECT_EQ(request->sendEnabled, 1);
  EXPECT_EQ(request->remaining, -1);
  EXPECT_EQ(request->serviceSigned[0], -1);
  EXPECT_NE(request->requestId.id, 0u);
  // Each request asked for an id gets a new one; one that did not ask has none.
  DATAREQUEST other("x", 1), plain("y", 0);
  EXPECT_NE(other.requestId.id, request->requestId.id);
  EXPECT_EQ(plain.requestId.id, 0u);
  result->Release();
  request->Release();
  step->Release();
}

TEST_F(DataReqTest, CommandTextsAndTheirFirstWord) {
  struct CASE {
    const char* command;
    const char* word;
  } cases[] = {
      {"GET /index.html HTTP/1.0", "GET"},
      {"NOOP", "NOOP"},
      {"RETR\tfile", "RETR"},
      {"QUIT\r\nmore", "QUIT\r"},
      {nullptr, ""},
  };
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.command ? c.command : "(none)");
    DATAREQUEST request(c.command);
    char text[64];
    TEXTSPAN span(text, sizeof text);
    request.GetCommandWord(&span);
    EXPECT_EQ(std::string(text), c.word);
    EXPECT_EQ(span.length, int32_t(std::string(c.word).size()));
    EXPECT_EQ(Command(&request), c.command ? c.command : "");
  }

  // A buffer without room only learns the length; a short one gets a cut text.
  DATAREQUEST request("RETR some-long-file-name");
  TEXTSPAN lengthOnly(static_cast<char*>(nullptr), 0);
  EXPECT_EQ(request.GetCommand(&lengthOnly), nullptr);
  EXPECT_EQ(lengthOnly.length, 24);
  char small[5];
  TEXTSPAN cut(small, sizeof small);
  request.GetCommand(&cut);
  EXPECT_STREQ(small, "RETR");
  EXPECT_EQ(cut.length, 4);

  // A length cuts the command; replacing it releases the old field.
  request.SetCommand("LIST -la", 4);
  EXPECT_EQ(Command(&request), "LIST");
  request.SetCommand(nullptr);
  EXPECT_EQ(Command(&request), "");
  EXPECT_EQ(request.commandText, nullptr);
}

TEST_F(DataReqTest, OptionalTextsAndStatusTexts) {
  DATAREQUEST request("USER");
  char text[32] = "unchanged";
  TEXTSPAN span(text, sizeof text);
  // Absent texts leave the buffer alone.
  request.GetText2(&span);
  EXPECT_STREQ(text, "unchanged");
  request.GetCredentials(&span);
  EXPECT_STREQ(text, "unchanged");

  request.SetCredentials("anna:secret");
  request.GetCredentials(&span);
  EXPECT_STREQ(text, "anna:secret");
  EXPECT_EQ(span.length, int32_t(sizeof text));  // the length field is kept
  FIELD* kept = request.SetCredentials("bert:pw");
  EXPECT_EQ(kept, request.credentialsText);  // the field is reused
  request.SetCredentials(nullptr);
  EXPECT_EQ(request.credentialsText, nullptr);
  request.SetText2("host.example");
  request.GetText2(&span);
  EXPECT_STREQ(text, "host.example");

  // The status text: absent empties the buffer; copying from a result.
  request.GetStatusText(&span);
  EXPECT_STREQ(text, "");
  DATARESULT* result = new DATARESULT(&request);
  result->AddRef();
  result->SetStatusText("200 OK");
  request.CopyStatusText(result);
  request.GetStatusText(&span);
  EXPECT_STREQ(text, "200 OK");
  // A result without a status text empties the request's, keeping the field.
  DATARESULT bare(nullptr);
  FIELD* field = request.statusText;
  request.CopyStatusText(&bare);
  EXPECT_EQ(request.statusText, field);
  request.GetStatusText(&span);
  EXPECT_STREQ(text, "");

  // A result modelled on another copies its status text when the request has a store.
  request.textStore = SystemStore();
  DATARESULT copy(&request, result, 1);
  copy.GetStatusText(&span);
  EXPECT_STREQ(text, "200 OK");
  result->Release();
}

TEST_F(DataReqTest, StatusSuccessIsARunOfZeros) {
  struct CASE {
    const char* code;
    int success;
  } cases[] = {{"0", 1}, {"000", 1}, {"200", 0}, {"", 0}, {nullptr, 0}, {"00a", 0}};
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.code ? c.code : "(none)");
    COUNTEDRESULT result(nullptr, c.code, 1);
    EXPECT_EQ(result.IsStatusSuccess(), c.success);
  }
}

TEST_F(DataReqTest, StreamBodyCarriesTwoFlagBytesAndShortRecordsReadAsZero) {
  uint8_t storage[256];
  STREAMBUF buffer;
  buffer.Attach(storage, sizeof storage);
  DATAREQUEST out("X");
  out.streamFlag = 0x101;  // only the low byte travels
  out.streamedFlag = 7;
  buffer.StartWrite();
  ASSERT_EQ(out.WriteBody(&buffer), 1);
  size_t written = buffer.Used();

  DATAREQUEST in;
  buffer.StartRead(written);
  EXPECT_EQ(in.ReadBody(&buffer), 1);
  EXPECT_EQ(in.streamFlag, 1);
  EXPECT_EQ(in.streamedFlag, 1);

  // Records of one byte and of none: the missing flags read as 0.
  for (int bytes = 1; bytes >= 0; --bytes) {
    SCOPED_TRACE(bytes);
    buffer.StartWrite();
    STREAMHEADER header;
    header.length = uint32_t(bytes);
    buffer.BeginWrite(header);
    uint8_t one = 1;
    if (bytes) buffer.Write(&one, 1);
    buffer.EndWrite();
    size_t used = buffer.Used();
    DATAREQUEST reader;
    reader.streamFlag = reader.streamedFlag = 5;
    buffer.StartRead(used);
    EXPECT_EQ(reader.ReadBody(&buffer), 1);
    EXPECT_EQ(reader.streamFlag, bytes ? 1 : 0);
    EXPECT_EQ(reader.streamedFlag, 0);
  }

  // A result's body is one empty record.
  DATARESULT result;
  buffer.StartWrite();
  EXPECT_EQ(result.WriteBody(&buffer), 1);
  size_t resultBytes = buffer.Used();
  EXPECT_GT(resultBytes, 0u);
  buffer.StartRead(resultBytes);
  EXPECT_EQ(result.ReadBody(&buffer), 1);
  EXPECT_EQ(buffer.Remaining(), 0u);
}

// Bodies arrive in buffers and land in a stored object.
class BodyTest : public DataReqTest {
 protected:
  IOBUFFER* Buffer(const std::string& bytes, int held) {
    IOBUFFER* b = buffers.group->GetBuffer(0);
    FillBuffer(b, bytes);
    COMMLINK::MarkHeld(b, held);
    return b;
  }
  SMALLBUFFERS buffers{16};
};

TEST_F(BodyTest, BodyIsCopiedFromBuffersAcrossTheLinkIntoAStoredObject) {
  COMMLINK* link = new COMMLINK(LINK_BOTH);
  link->AddRef();
  ASSERT_EQ(link->Open("peer", buffers.group, 0), 0);
  DATACONNECTION* source = new DATACONNECTION(nullptr, "source");
  source->AddRef();
  source->SetLink(link, 0);

  // The first buffer is handed over; the rest of the message waits on the link.
  // The last one carries bytes of the next message, which are not taken.
  IOBUFFER* parts[3] = {Buffer("0123456789abcdef", 1), Buffer("ghijklmnopqrstuv", 1),
                        Buffer("wxyz++next", 0)};
  for (IOBUFFER* b : parts) b->AddRef();  // to see each one let go
  IOBUFFER* first = parts[0];
  link->receiveChain.Append(parts[1]);
  link->receiveChain.Append(parts[2]);
  link->receiveChain.Append(Buffer("other message", 0));

  COUNTEDREQUEST* request = new COUNTEDREQUEST("PUT");
  request->AddRef();
  ASSERT_EQ(request->AppendBody(first, source, 36), 1);
  ASSERT_NE(request->body, nullptr);
  EXPECT_EQ(request->body->Data(), "0123456789abcdefghijklmnopqrstuvwxyz");
  EXPECT_EQ(request->BodySize(0), 36u);
  // The three buffers went back to the pool; the next message stays queued.
  for (IOBUFFER* b : parts) {
    EXPECT_EQ(b->RefCount(), 1);
    b->Release();
  }
  EXPECT_EQ(link->ReceivedCount(), 1);

  // A result without a body of its own fills its request's body object.
  COUNTEDRESULT* result = new COUNTEDRESULT(request);
  result->AddRef();
  ASSERT_EQ(result->AppendBody(Buffer("reply", 0), nullptr, 5), 1);
  EXPECT_EQ(result->body, request->body);
  EXPECT_EQ(result->bodyBorrowed, 1);
  EXPECT_EQ(request->body->Data(), "reply");

  // A chain shorter than the length ends with the bytes that came, unpadded; no
  // source, no more. A body over several messages grows by each one, binary
  // bytes included.
  DATAREQUEST shortBody;
  ASSERT_EQ(shortBody.AppendBody(Buffer("abc", 1), nullptr, 10), 1);
  EXPECT_EQ(shortBody.body->Data(), "abc");
  ASSERT_EQ(shortBody.AppendBody(Buffer(std::string("\0\xff", 2), 0), nullptr, 2), 1);
  ASSERT_EQ(shortBody.AppendBody(Buffer("defgh", 0), nullptr, 3), 1);
  EXPECT_EQ(shortBody.body->Data(), std::string("abc\0\xff" "def", 8));
  // A new body from one buffer takes the length's bytes of it, binary bytes
  // included; an empty buffer gives an empty body.
  DATAREQUEST lone;
  ASSERT_EQ(lone.AppendBody(Buffer(std::string("ab\0cd", 5), 0), nullptr, 4), 1);
  EXPECT_EQ(lone.body->Data(), std::string("ab\0c", 4));
  DATAREQUEST empty;
  ASSERT_EQ(empty.AppendBody(Buffer("", 0), nullptr, 8), 1);
  EXPECT_EQ(empty.body->DataLength(), 0u);

  result->Release();  // the borrowed body stays with the request
  EXPECT_EQ(request->body->RefCount(), 1);
  request->Release();
  EXPECT_EQ(g_requestsGone, 1);
  source->Release();
  link->Close(1);
  link->Release();
}

TEST_F(BodyTest, ABodyInOneLargeBufferHoldsTheBufferItself) {
  // A whole body in one large received buffer is kept as that buffer, not copied;
  // a small one, a buffer with more than the body, or a body that goes on in
  // further buffers is copied as before. Either way the bytes are the same.
  struct CASE {
    const char* name;
    size_t bytes;
    int32_t length;
    int held;      // more of the message waits on the link
    bool asReply;  // a result filling its request's body
    bool kept;
  } cases[] = {
      {"large, exactly the body", 4096, 4096, 0, false, true},
      {"large, as a reply's body", 6000, 6000, 0, true, true},
      {"below the size", 4095, 4095, 0, false, false},
      {"more bytes than the body", 6000, 5000, 0, false, false},
      {"the body goes on in a further buffer", 6000, 6000, 1, false, false},
  };
  SMALLBUFFERS large{8192};
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.name);
    std::string bytes(c.bytes, '\0');
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = char('a' + i % 23);
    IOBUFFER* b = large.group->GetBuffer(0);
    ASSERT_NE(b, nullptr);
    FillBuffer(b, bytes);
    COMMLINK::MarkHeld(b, c.held);
    b->AddRef();  // to see who holds it
    DATAREQUEST* request = new DATAREQUEST();
    request->AddRef();
    DATARESULT* result = nullptr;
    DATAREQBASE* filled = request;
    if (c.asReply) {
      ASSERT_EQ(request->AppendBody(Buffer("asked", 0), nullptr, 5), 1);
      result = new DATARESULT(request);
      result->AddRef();
      filled = result;
    }
    ASSERT_EQ(filled->AppendBody(b, nullptr, c.length), 1);
    ASSERT_NE(filled->body, nullptr);
    EXPECT_EQ(filled->body->Data(), bytes.substr(0, size_t(c.length)));
    EXPECT_EQ(filled->BodySize(0), uint32_t(c.length));
    EXPECT_EQ(b->RefCount(), c.kept ? 2 : 1);
    if (result) result->Release();
    request->Release();
    // Gone with the body: only the test's hold is left.
    EXPECT_EQ(b->RefCount(), 1);
    b->Release();
  }
}

TEST_F(BodyTest, RewindStartsTheSendFromTheBeginning) {
  DATAREQUEST request;
  request.bodySent = request.secondPart = 1;
  request.skip = 100;
  request.remaining = 50;
  request.buffersSent = 3;
  request.trimmedCount = 2;
  request.sentSinceTrim = 1;
  request.RewindBody();
  EXPECT_EQ(request.bodySent + request.secondPart + request.skip + request.buffersSent +
                request.trimmedCount + request.sentSinceTrim,
            0);
  EXPECT_EQ(request.remaining, -1);
  EXPECT_EQ(request.trimPosition, nullptr);
}

// Finishing against the queues: a message is released exactly once, by Finish
// when no queue holds it, else by the last removal.
TEST_F(DataReqTest, FinishWhileQueuedIsCompletedByTheLastRemoval) {
  DATACONNECTION* connection = new DATACONNECTION(nullptr, "c");
  connection->AddRef();
  COUNTEDREQUEST* request = new COUNTEDREQUEST("GET");
  request->AddRef();
  ASSERT_EQ(connection->QueueRequest(request), 1);
  ASSERT_EQ(connection->QueueRequest(request), 1);  // queued twice
  request->Finish();
  EXPECT_EQ(g_requestsGone, 0);
  EXPECT_EQ(request->IsFinishPending(), 1);
  request->Finish();  // pending already: still nothing
  EXPECT_EQ(g_requestsGone, 0);

  int finish = -1;
  DATAREQUEST* first = connection->DequeueRequest(&finish);
  EXPECT_EQ(first, request);
  EXPECT_EQ(finish, 0);  // still queued once more
  DATACONNECTION::ReleaseDequeued(first, finish);
  EXPECT_EQ(g_requestsGone, 0);
  DATAREQUEST* second = connection->DequeueRequest(&finish);
  EXPECT_EQ(finish, 1);
  DATACONNECTION::ReleaseDequeued(second, finish);
  EXPECT_EQ(g_requestsGone, 1);

  // Finish with no queue holding it releases at once; a second Finish does nothing.
  COUNTEDREQUEST* once = new COUNTEDREQUEST("X");
  once->AddRef();
  once->AddRef();  // a holder besides the finisher
  once->Finish();
  once->Finish();
  EXPECT_EQ(once->RefCount(), 1);
  EXPECT_EQ(once->IsDone(), 1);
  // A done message is never queued again and the counts stay.
  EXPECT_EQ(connection->QueueRequest(once), 0);
  EXPECT_EQ(once->QueuedCount(), 0);
  once->Release();
  EXPECT_EQ(g_requestsGone, 2);
  connection->Release();
}

TEST_F(DataReqTest, ResultsWithAnOwnerAreNeverReleasedByFinish) {
  COUNTEDREQUEST* request = new COUNTEDREQUEST("GET");
  request->AddRef();
  COUNTEDRESULT* owned = new COUNTEDRESULT(request, "0", 1);
  owned->AddRef();
  EXPECT_EQ(request->result, owned);
  owned->Finish();
  EXPECT_EQ(g_resultsGone, 0);
  EXPECT_EQ(owned->RefCount(), 1);
  EXPECT_EQ(request->result, nullptr);  // unpaired all the same
  EXPECT_EQ(owned->request, nullptr);

  // An unowned result is released by Finish and unpairs from its request.
  COUNTEDRESULT* plain = new COUNTEDRESULT(request);
  plain->AddRef();
  request->keptResult = plain;
  plain->Finish();
  EXPECT_EQ(g_resultsGone, 1);
  EXPECT_EQ(request->result, nullptr);
  EXPECT_EQ(request->keptResult, nullptr);
  owned->Release();
  request->Release();
}

TEST_F(DataReqTest, ResetKeepsOrFinishesThePairedResult) {
  COUNTEDREQUEST* request = new COUNTEDREQUEST("GET");
  request->AddRef();
  COUNTEDRESULT* result = new COUNTEDRESULT(request);
  result->AddRef();
  DATACONNECTION* connection = new DATACONNECTION(nullptr, "c");
  connection->AddRef();
  result->connection = connection;
  request->sent = 1;

  request->Reset(1);
  EXPECT_EQ(request->resetCount, 1);
  EXPECT_EQ(request->sent, 0);
  EXPECT_EQ(request->result, result);
  EXPECT_EQ(result->connection, nullptr);

  request->Reset(0);
  EXPECT_EQ(request->resetCount, 2);
  EXPECT_EQ(request->result, nullptr);
  EXPECT_EQ(g_resultsGone, 1);
  request->Release();
  connection->Release();
}

TEST_F(DataReqTest, DestroyingARequestClearsEveryPointerBackToIt) {
  COUNTEDREQUEST* request = new COUNTEDREQUEST("GET");
  request->AddRef();
  DATARESULT* result = new DATARESULT(request, nullptr, 1);
  result->AddRef();
  REQUESTPROCESS* step = new REQUESTPROCESS();
  step->AddRef();
  step->message = request;
  request->process = step;
  DATAREQUEST* peer = new DATAREQUEST("peer");
  peer->AddRef();
  request->PairPeer(peer);
  peer->PairPeer(request);
  EXPECT_EQ(step->GetResult(), result);

  request->Release();
  EXPECT_EQ(result->request, nullptr);
  EXPECT_EQ(step->message, nullptr);
  EXPECT_EQ(peer->peerLink, nullptr);
  EXPECT_EQ(peer->peerBackLink, nullptr);
  EXPECT_EQ(step->GetResult(), nullptr);
  result->Release();
  step->Release();
  peer->Release();
}

// A step waits for a stored object while it is filled, and resumes on its
// connection when the filling side restarts it.
TEST_F(DataReqTest, StepWaitsForAnObjectAndResumes) {
  DATAOBJECT* object = new DATAOBJECT(nullptr, "waited", 1, 0);
  object->AddRef();
  DATACONNECTION* connection = new DATACONNECTION(nullptr, "c");
  connection->AddRef();
  COUNTEDREQUEST* request = new COUNTEDREQUEST("GET");
  request->AddRef();
  RESUMINGSTEP* step = new RESUMINGSTEP();
  step->AddRef();
  step->message = request;
  request->process = step;
  step->resumeConnection = connection;

  bSPOINTER* node = step->WaitForObject(object);
  ASSERT_NE(node, EndNode());
  EXPECT_EQ(step->waiting, 1);
  EXPECT_EQ(step->waitStarted, 1);
  EXPECT_EQ(object->waiting.Count(), 1);
  // The wait holds a real reference: the step outlives its creator's release.
  EXPECT_EQ(step->RefCount(), 2);
  step->Release();
  EXPECT_EQ(step->RefCount(), 1);

  // The filler: data arrives, every waiting step leaves the chain and restarts.
  object->SetData(std::string_view("filled"), 1);
  for (int guard = object->waiting.Count(); guard > 0 && !object->waiting.IsEmpty(); --guard) {
    REQUESTPROCESS* waiter = object->waiting.FirstObject();
    waiter->AddRef();
    waiter->StopWaiting(0);
    waiter->Restart(0, object);
    waiter->Release();
  }
  EXPECT_EQ(object->waiting.Count(), 0);
  EXPECT_EQ(connection->QueuedRequests(), 1);
  int finish = 0;
  DATAREQUEST* resumed = connection->DequeueRequest(&finish);
  EXPECT_EQ(resumed, request);
  DATACONNECTION::ReleaseDequeued(resumed, finish);
  // The step went with its last reference and told its message.
  EXPECT_EQ(request->process, nullptr);

  // A second StopWaiting changes nothing.
  REQUESTPROCESS* idle = new REQUESTPROCESS();
  idle->AddRef();
  idle->StopWaiting(0);
  EXPECT_EQ(idle->RefCount(), 1);
  idle->WaitForObject(object);
  idle->StopWaiting(0);
  idle->StopWaiting(0);
  EXPECT_EQ(idle->RefCount(), 1);
  idle->Release();

  request->Release();
  connection->Release();
  object->Release();
}

// Several service threads finish messages while a loop thread removes them:
// every message is released exactly once.
TEST_F(DataReqTest, FinishRacingTheLoopReleasesEachMessageOnce) {
  constexpr int kMessages = 400;
  DATACONNECTION* connection = new DATACONNECTION(nullptr, "c");
  connection->AddRef();
  std::vector<COUNTEDREQUEST*> requests;
  for (int i = 0; i < kMessages; ++i) {
    COUNTEDREQUEST* r = new COUNTEDREQUEST("GET");
    r->AddRef();
    ASSERT_EQ(connection->QueueRequest(r), 1);
    requests.push_back(r);
  }
  std::thread finisher([&] {
    for (COUNTEDREQUEST* r : requests) r->Finish();
  });
  std::thread loop([&] {
    // Bounded: one removal per queued message at most.
    for (int i = 0; i < kMessages; ++i) {
      int finish = 0;
      DATAREQUEST* r = connection->DequeueRequest(&finish);
      if (!r) break;
      DATACONNECTION::ReleaseDequeued(r, finish);
    }
  });
  finisher.join();
  loop.join();
  EXPECT_EQ(g_requestsGone, kMessages);
  EXPECT_EQ(connection->QueuedRequests(), 0);
  connection->Release();
}

}  // namespace
