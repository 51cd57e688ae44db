#include "comms/objsend.h"

#include <gtest/gtest.h>

#include <string>

#include "comms/linkopen.h"
#include "comms/locallink.h"
#include "platform/bufferpo.h"
#include "support/iobuftest.h"
#include "support/linktest.h"
#include "support/tempdir.h"

namespace {

// A store whose DATA buffers are 64 bytes from a pool that pages to a swap
// file, and a connection over a local link whose peer the test reads.
class SENDFIXTURE : public ::testing::Test {
 protected:
  static constexpr int kBuffer = 64;

  void SetUp() override {
    ASSERT_EQ(pool.OpenSwapFile(dir.Path().c_str(), "WDRKBUFS.TMP"), 1);
    store->SetBufferGroup(&group);
    control = new LINKCONTROL();
    control->AddRef();
    monitor = new REQUESTMONITOR(control, REQUESTMONITOR::kInbound);
    monitor->AddRef();
    connection = new DATACONNECTION(control, "sender", "127.0.0.1", "0", "Local");
    connection->AddRef();
    connection->AddRef();  // the monitor chain's
    ASSERT_EQ(OpenLink(connection, OPEN_LISTEN, 0, 0, monitor, nullptr, nullptr, nullptr, nullptr), 1);
    peer = new LOCALLINK(LINK_OUTBOUND, "reader");
    peer->AddRef();
    ASSERT_EQ(peer->Open("sender", linkBuffers.group, 0), 0);
    result = new DATARESULT();
    result->AddRef();
  }
  void TearDown() override {
    result->Release();
    peer->Close(1);
    peer->Release();
    connection->ForceDisconnect();
    connection->Release();
    connection->Release();
    monitor->Release();
    control->Release();
    store->Release();
    ids->Release();
    EXPECT_EQ(pool.HandedOut(), 0);
    pool.CloseSwapFile();
  }

  // An object whose DATA is the bytes in 64-byte buffers.
  DATAOBJECT* Object(const std::string& bytes) {
    DATAOBJECT* object = new (store) DATAOBJECT(store, "body");
    Append(object, bytes);
    return object;
  }
  void Append(DATAOBJECT* object, const std::string& bytes) {
    for (size_t at = 0; at < bytes.size(); at += kBuffer) {
      IOBUFFER* b = pool.GetBuffer();
      FillBuffer(b, bytes.substr(at, kBuffer));
      EXPECT_EQ(object->AppendBuffer(b, -1), 1);
      b->Release();
    }
  }
  std::string Sent() { return DrainReceived(peer); }

  TEMPDIR dir;
  DISKBUFFERPOOL pool{0, kBuffer, 2, 0};
  BUFFERGROUP group{&pool};
  IDCONTROL* ids = new IDCONTROL(0, 1);
  DATASTORE* store = new DATASTORE(1, "owner", "SendStore", nullptr, nullptr, 0, ids);
  SMALLBUFFERS linkBuffers{256};
  LINKCONTROL* control = nullptr;
  REQUESTMONITOR* monitor = nullptr;
  DATACONNECTION* connection = nullptr;
  LOCALLINK* peer = nullptr;
  DATARESULT* result = nullptr;
};

TEST_F(SENDFIXTURE, ByteRangesAcrossBuffersSendExactlyTheRange) {
  const std::string bytes = PatternBytes(4 * kBuffer, 3);
  struct CASE {
    int32_t skip, remaining;
    size_t from, count;
  } cases[] = {
      {100, 50, 100, 50},     // 28 bytes of the second buffer, 22 of the third
      {0, -1, 0, 256},        // the whole body
      {64, 64, 64, 64},       // exactly the second buffer
      {250, 100, 250, 6},     // a range past the end is cut to the end
      {0, 0, 0, 0},           // nothing at all, and done
      {300, -1, 256, 0},      // a start past the end sends nothing
  };
  DATAOBJECT* object = Object(bytes);
  object->SetComplete(1, 0);
  for (const CASE& c : cases) {
    SCOPED_TRACE(testing::Message() << c.skip << "/" << c.remaining);
    result->RewindBody();
    result->skip = c.skip;
    result->remaining = c.remaining;
    connection->bodyBytesSent = 0;
    EXPECT_EQ(monitor->SendObjectData(object, connection, result), 1);
    EXPECT_EQ(result->bodySent, 1);
    EXPECT_EQ(Sent(), bytes.substr(c.from, c.count));
    EXPECT_EQ(connection->bodyBytesSent, int32_t(c.count));
    // Once sent, a further call sends nothing.
    EXPECT_EQ(monitor->SendObjectData(object, connection, result), 1);
    EXPECT_EQ(Sent(), "");
  }
  object->Release();
}

TEST_F(SENDFIXTURE, AnObjectStillArrivingIsSentAsItGrows) {
  const std::string bytes = PatternBytes(5 * kBuffer + 10, 4);
  DATAOBJECT* object = Object(bytes.substr(0, 2 * kBuffer));
  result->streaming = 1;
  EXPECT_EQ(monitor->SendObjectData(object, connection, result), 1);
  EXPECT_EQ(result->bodySent, 0);
  EXPECT_EQ(Sent(), bytes.substr(0, 2 * kBuffer));
  // Nothing new yet: nothing sent, still not done.
  EXPECT_EQ(monitor->SendObjectData(object, connection, result), 1);
  EXPECT_EQ(Sent(), "");
  Append(object, bytes.substr(2 * kBuffer));
  object->SetComplete(1, 0);
  result->streaming = 0;
  EXPECT_EQ(monitor->SendObjectData(object, connection, result), 1);
  EXPECT_EQ(Sent(), bytes.substr(2 * kBuffer));
  EXPECT_EQ(result->bodySent, 1);
  object->Release();
}

TEST_F(SENDFIXTURE, PagedOutBuffersAreBroughtBackAndTheSendGoesOn) {
  const std::string bytes = PatternBytes(6 * kBuffer, 5);
  DATAOBJECT* object = Object(bytes);
  object->SetComplete(1, 0);
  ASSERT_EQ(object->PageOutData(0), 6);
  // Without a disk store bound to the monitor the part comes back at once and
  // the message is queued again for the loop to go on.
  EXPECT_EQ(monitor->SendObjectData(object, connection, result), 1);
  EXPECT_EQ(result->bodySent, 0);
  EXPECT_EQ(connection->QueuedResults(), 1);
  EXPECT_EQ(monitor->SendObjectData(object, connection, result), 1);
  EXPECT_EQ(result->bodySent, 1);
  EXPECT_EQ(Sent(), bytes);
  int finishAfter = 0;
  DATACONNECTION::ReleaseDequeued(connection->DequeueResult(&finishAfter), finishAfter);
  object->Release();
}

TEST_F(SENDFIXTURE, BlockDataCountsOnlyTheBytesOfTheRange) {
  DATAOBJECT* object = new (store) DATAOBJECT(store, "block");
  ASSERT_EQ(object->SetData("abcdefgh", 1), 8);
  ASSERT_TRUE(object->data->IsBlockKind());
  result->skip = 2;
  result->remaining = 3;
  EXPECT_EQ(monitor->SendObjectData(object, connection, result), 1);
  EXPECT_EQ(Sent(), "cde");
  EXPECT_EQ(connection->bodyBytesSent, 3);
  EXPECT_EQ(result->bodySent, 1);
  object->Release();
}

TEST_F(SENDFIXTURE, TrimGivesBackOnlyWhatEveryReaderSentAndNeverAShareableObject) {
  const std::string bytes = PatternBytes(4 * kBuffer, 6);
  DATAOBJECT* object = Object(bytes);
  object->SetComplete(1, 0);
  result->body = object;  // released with the result
  object->AddRef();
  result->trimInterval = 100;  // trimmed by hand below

  // Another reader still holds the second buffer: the trim stops before it.
  bSPOINTER* node = nullptr;
  IOBUFFER* first = object->CloneNextBuffer(0, node);
  IOBUFFER* held = object->CloneNextBuffer(0, node);
  first->Release();
  EXPECT_EQ(monitor->SendObjectData(object, connection, result), 1);
  EXPECT_EQ(Sent(), bytes);
  result->TrimSentBuffers(connection);
  EXPECT_EQ(result->trimmedCount, 1);
  held->Release();
  result->TrimSentBuffers(connection);
  // Nothing was saved, so the first trim left the object incomplete: its last
  // buffer stays for a writer that may still append.
  EXPECT_EQ(result->trimmedCount, 3);
  EXPECT_EQ(object->complete, 0);

  // A shareable object may have readers no wait records: nothing is trimmed.
  DATAOBJECT* shared = Object(bytes);
  shared->SetComplete(1, 0);
  shared->shareable = 1;
  DATARESULT* reader = new DATARESULT();
  reader->AddRef();
  reader->body = shared;
  shared->AddRef();
  EXPECT_EQ(monitor->SendObjectData(shared, connection, reader), 1);
  EXPECT_EQ(Sent(), bytes);
  reader->TrimSentBuffers(connection);
  EXPECT_EQ(reader->trimmedCount, 0);
  EXPECT_EQ(shared->Data(), bytes);
  reader->Release();  // with its body
}

}  // namespace
