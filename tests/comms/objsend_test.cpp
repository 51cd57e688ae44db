#include "comms/objsend.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "comms/linkopen.h"
#include "comms/locallink.h"
#include "platform/bufferpo.h"
#include "platform/diskacce.h"
#include "support/iobuftest.h"
#include "support/linktest.h"
#include "support/objtest.h"
#include "support/tempdir.h"

namespace {

// A store whose DATA buffers are 64 bytes from a pool that pages to a swap
// file, and a connection over a local link whose peer the test reads.
class SENDFIXTURE : public ::testing::Test {
 protected:
  static constexpr int kBuffer = 64;

  void SetUp() override {
    swap.Open();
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
    swap.Close();
  }

  // An object whose DATA is the bytes in 64-byte buffers.
  DATAOBJECT* Object(const std::string& bytes) { return swap.Object(bytes); }
  void Append(DATAOBJECT* object, const std::string& bytes) { swap.Append(object, bytes); }
  std::string Sent() { return DrainReceived(peer); }
  // The last bytes of an object the result streams arrive, and it sends them
  // and ends.
  void SendTheRest(DATAOBJECT* object, const std::string& rest) {
    Append(object, rest);
    object->SetComplete(1, 0);
    result->streaming = 0;
    EXPECT_EQ(monitor->SendObjectData(object, connection, result), 1);
    EXPECT_EQ(Sent(), rest);
    EXPECT_EQ(result->bodySent, 1);
  }

  SWAPSTORE swap{kBuffer};
  DISKBUFFERPOOL& pool = swap.pool;
  DATASTORE*& store = swap.store;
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
    EXPECT_EQ(connection->bodyBytesSent, int64_t(c.count));
    // Once sent, a further call sends nothing.
    EXPECT_EQ(monitor->SendObjectData(object, connection, result), 1);
    EXPECT_EQ(Sent(), "");
  }
  object->Release();
}

TEST_F(SENDFIXTURE, TheBodyCountGoesOnPastTwoGigabytes) {
  // A long download on one browser connection: its count of body bytes sent
  // neither wraps nor stops at 2 GB.
  const std::string bytes = PatternBytes(2 * kBuffer, 5);
  DATAOBJECT* object = Object(bytes);
  object->SetComplete(1, 0);
  result->RewindBody();
  connection->bodyBytesSent = int64_t(INT32_MAX) - 10;
  EXPECT_EQ(monitor->SendObjectData(object, connection, result), 1);
  EXPECT_EQ(Sent(), bytes);
  EXPECT_EQ(connection->bodyBytesSent, int64_t(INT32_MAX) - 10 + int64_t(bytes.size()));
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
  SendTheRest(object, bytes.substr(2 * kBuffer));
  object->Release();
}

TEST_F(SENDFIXTURE, PagedOutBuffersAreBroughtBackAndTheSendGoesOn) {
  const std::string bytes = PatternBytes(6 * kBuffer, 5);
  DATAOBJECT* object = Object(bytes);
  object->SetComplete(1, 0);
  ASSERT_EQ(object->PageOutData(0), 6);
  // Without a disk store bound to the monitor the part comes back at once and
  // the message is queued again for the loop to go on: the send says it waits
  // for the part, so its sender does not count the message sent yet.
  EXPECT_EQ(monitor->SendObjectData(object, connection, result), REQUESTMONITOR::kAwaitingPageIn);
  EXPECT_EQ(result->bodySent, 0);
  EXPECT_EQ(connection->QueuedResults(), 1);
  EXPECT_EQ(monitor->SendObjectData(object, connection, result), 1);
  EXPECT_EQ(result->bodySent, 1);
  EXPECT_EQ(Sent(), bytes);
  int finishAfter = 0;
  DATACONNECTION::ReleaseDequeued(connection->DequeueResult(&finishAfter), finishAfter);
  object->Release();
}

TEST_F(SENDFIXTURE, APartThatCannotBePagedInFailsTheSendAfterWhatWent) {
  // The swap file is gone: the buffers after the first two can never come
  // back, so the send fails where it stands instead of waiting for ever, and
  // the message is not queued again.
  const std::string bytes = PatternBytes(6 * kBuffer, 7);
  DATAOBJECT* object = Object(bytes);
  object->SetComplete(1, 0);
  ASSERT_EQ(object->PageOutData(0), 6);
  // The first two are back in memory; the others stay in the swap file.
  bSPOINTER* node = object->DataChain(0)->buffers->buffers.First();
  for (int i = 0; i < 2; ++i, node = node->next) ASSERT_EQ(object->data->PageInBuffer(node->As<IOBUFFER>()), 1);
  pool.CloseSwapFile();
  EXPECT_EQ(monitor->SendObjectData(object, connection, result), 0);
  EXPECT_EQ(result->bodySent, 0);
  EXPECT_EQ(connection->QueuedResults(), 0);
  EXPECT_EQ(Sent(), bytes.substr(0, 2 * kBuffer));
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

TEST_F(SENDFIXTURE, TrimGivesBackOnlyWhatEveryReaderSent) {
  const std::string bytes = PatternBytes(4 * kBuffer, 6);
  DATAOBJECT* object = Object(bytes);
  object->SetComplete(1, 0);
  result->body = object;  // released with the result
  object->AddRef();
  result->trimInterval = 100;  // trimmed by hand below

  // Another holder still has the second buffer: the trim stops before it.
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
}

// A shared object read by a fast and a slow reader that no wait records: its
// memory goes back as far as the slow one has sent, and the rest once it has.
TEST_F(SENDFIXTURE, ASharedObjectIsTrimmedAsFarAsItsSlowestReaderHasSent) {
  const std::string bytes = PatternBytes(4 * kBuffer, 7);
  DATAOBJECT* shared = Object(bytes.substr(0, 2 * kBuffer));
  shared->shareable = 1;
  DATARESULT* slow = new DATARESULT();
  slow->AddRef();
  slow->streaming = 1;
  EXPECT_EQ(monitor->SendObjectData(shared, connection, slow), 1);
  EXPECT_EQ(Sent(), bytes.substr(0, 2 * kBuffer));
  EXPECT_EQ(slow->bodySent, 0);

  Append(shared, bytes.substr(2 * kBuffer));
  shared->SetComplete(1, 0);
  shared->SetDataState(1, 0);  // on disk: what is given back can be read again
  DATARESULT* fast = new DATARESULT();
  fast->AddRef();
  EXPECT_EQ(monitor->SendObjectData(shared, connection, fast), 1);
  EXPECT_EQ(Sent(), bytes);
  EXPECT_EQ(fast->bodySent, 1);
  fast->body = shared;
  shared->AddRef();
  fast->TrimSentBuffers(connection);
  EXPECT_EQ(fast->trimmedCount, 2);  // what the slow reader has sent, no more
  EXPECT_EQ(shared->complete, 1);

  slow->streaming = 0;
  EXPECT_EQ(monitor->SendObjectData(shared, connection, slow), 1);
  EXPECT_EQ(Sent(), bytes.substr(2 * kBuffer));  // every byte, none twice
  EXPECT_EQ(slow->bodySent, 1);
  slow->body = shared;
  shared->AddRef();
  slow->TrimSentBuffers(connection);
  EXPECT_EQ(slow->trimmedCount, 4);  // past the buffers already given back
  EXPECT_EQ(shared->IsExternal(), 1);
  slow->Release();  // each with its reference to the body
  fast->Release();
}

// A body kept whole (for the cache) while it still fills: what was sent goes
// to the swap file instead of being given up, except the last buffer (a
// writer may still add to it); the object stays complete-to-be and shareable,
// a reader from the start gets every byte back, and so does the cache.
TEST_F(SENDFIXTURE, AKeptBodyPagesOutWhatWasSentOnlyWhileItFills) {
  const std::string bytes = PatternBytes(6 * kBuffer, 10);
  DATAOBJECT* object = Object(bytes.substr(0, 4 * kBuffer));
  object->shareable = 1;
  result->body = object;  // released with the result
  object->AddRef();
  result->streaming = 1;
  result->trimToSwap = 100;  // paged out by hand below
  EXPECT_EQ(monitor->SendObjectData(object, connection, result), 1);
  EXPECT_EQ(Sent(), bytes.substr(0, 4 * kBuffer));
  result->TrimSentBuffers(connection);
  EXPECT_EQ(result->trimmedCount, 3);
  EXPECT_EQ(object->DataChain(0)->pagedOut, 3);
  EXPECT_EQ(object->DataLength(), uint32_t(4 * kBuffer));
  EXPECT_EQ(object->complete, 0);
  EXPECT_EQ(object->shareable, 1);
  EXPECT_EQ(result->trimToSwap, 100);

  // The rest arrives and goes; once complete nothing more is paged out (the
  // cache may be writing it).
  SendTheRest(object, bytes.substr(4 * kBuffer));
  result->TrimSentBuffers(connection);
  EXPECT_EQ(result->trimmedCount, 3);
  EXPECT_EQ(object->DataChain(0)->pagedOut, 3);

  // A later reader from the start: the paged-out buffers come back as it goes.
  DATARESULT* later = new DATARESULT();
  later->AddRef();
  std::string got;
  for (int turn = 0; turn < 10 && !later->bodySent; ++turn) {
    // A turn that stopped at a paged-out buffer says so; the next goes on.
    const int sent = monitor->SendObjectData(object, connection, later);
    EXPECT_EQ(sent, connection->QueuedResults() > 0 ? REQUESTMONITOR::kAwaitingPageIn : 1);
    got += Sent();
    int finishAfter = 0;
    if (connection->QueuedResults() > 0)
      DATACONNECTION::ReleaseDequeued(connection->DequeueResult(&finishAfter), finishAfter);
  }
  EXPECT_EQ(later->bodySent, 1);
  EXPECT_EQ(got, bytes);
  later->Release();
  EXPECT_EQ(object->Data(), bytes);
}

// An object that arrived in small pieces is packed into full buffers for a
// reader that has it to itself; while another reader stands part-way in its
// chain it is sent as it is, and that reader goes on where it stood.
TEST_F(SENDFIXTURE, PiecesArePackedOnlyWhenNoOtherReaderStandsInTheChain) {
  constexpr size_t kPiece = 10;
  const std::string bytes = PatternBytes(30 * kPiece, 9);
  DATAOBJECT* object = new (store) DATAOBJECT(store, "pieces");
  auto appendPieces = [&](size_t from, size_t to) {
    for (size_t at = from; at < to; at += kPiece) {
      IOBUFFER* b = pool.GetBuffer();
      FillBuffer(b, bytes.substr(at, kPiece));
      EXPECT_EQ(object->AppendBuffer(b, -1), 1);
      b->Release();
    }
  };
  const size_t half = bytes.size() / 2;
  appendPieces(0, half);
  DATARESULT* slow = new DATARESULT();
  slow->AddRef();
  slow->streaming = 1;
  EXPECT_EQ(monitor->SendObjectData(object, connection, slow), 1);
  EXPECT_EQ(Sent(), bytes.substr(0, half));

  appendPieces(half, bytes.size());
  object->SetComplete(1, 0);
  DATARESULT* fast = new DATARESULT();
  fast->AddRef();
  EXPECT_EQ(monitor->SendObjectData(object, connection, fast), 1);
  EXPECT_EQ(Sent(), bytes);
  EXPECT_EQ(object->data->BufferCount(), 30);  // the slow reader stands in it

  slow->streaming = 0;
  EXPECT_EQ(monitor->SendObjectData(object, connection, slow), 1);
  EXPECT_EQ(Sent(), bytes.substr(half));
  EXPECT_EQ(slow->bodySent, 1);

  // Alone now: packed into 64-byte buffers, every byte sent once.
  EXPECT_EQ(monitor->SendObjectData(object, connection, result), 1);
  EXPECT_EQ(Sent(), bytes);
  EXPECT_EQ(result->bodySent, 1);
  EXPECT_EQ(object->data->BufferCount(), int32_t((bytes.size() + kBuffer - 1) / kBuffer));
  slow->Release();
  fast->Release();
  object->Release();
}

// A buffer that cannot be cloned fails the send where it stands: it is not the
// end of the body, and the send goes on from there once memory is back.
TEST_F(SENDFIXTURE, ABufferThatCannotBeClonedFailsTheSend) {
  const std::string bytes = PatternBytes(4 * kBuffer, 8);
  DATAOBJECT* object = Object(bytes);
  object->SetComplete(1, 0);
  EXPECT_EQ(monitor->SendObjectData(object, connection, result), 1);
  EXPECT_EQ(Sent(), bytes);
  result->RewindBody();
  connection->bodyBytesSent = 0;
  result->remaining = 2 * kBuffer + 5;

  // Every descriptor the pool has is taken, and it may not make more.
  ALLOCATOR* descriptors = pool.DescriptorAllocator();
  descriptors->SetNoGrow(&pool);
  std::vector<IOBUFFER*> taken;
  for (int i = 0; i < 10000; ++i) {
    IOBUFFER* b = pool.GetBuffer(-1);
    if (!b) break;
    taken.push_back(b);
  }
  ASSERT_LT(taken.size(), 10000u);
  EXPECT_EQ(monitor->SendObjectData(object, connection, result), 0);
  EXPECT_EQ(result->bodySent, 0);
  EXPECT_EQ(result->buffersSent, 0);
  EXPECT_EQ(Sent(), "");

  descriptors->SetNoGrow(nullptr);
  for (IOBUFFER* b : taken) b->Release();
  EXPECT_EQ(monitor->SendObjectData(object, connection, result), 1);
  EXPECT_EQ(result->bodySent, 1);
  EXPECT_EQ(Sent(), bytes.substr(0, 2 * kBuffer + 5));
  object->Release();
}

// Paged-out buffers of an object's DATA.
int32_t PagedOut(DATAOBJECT* object) {
  CHAINDESC* chain = object->DataChain(0);
  int32_t out = 0;
  if (!chain || !chain->buffers) return 0;
  for (bSPOINTER* node = chain->buffers->buffers.First(); node != EndNode(); node = node->next)
    if (!node->As<IOBUFFER>()->HasData()) ++out;
  return out;
}

// The fixture with its monitor bound to a disk store whose thread brings
// paged-out parts back.
class BOUNDSENDFIXTURE : public SENDFIXTURE {
 protected:
  void SetUp() override {
    SENDFIXTURE::SetUp();
    disk = std::make_unique<DISKACCESS>(diskDir.Path().c_str(), ".DEF", ".DAT");
    ASSERT_EQ(disk->Open(1), 1);
    binding.disk = disk.get();
    monitor->BindDisk(&binding);
  }
  void TearDown() override {
    monitor->BindDisk(nullptr);
    disk->Close(1, nullptr, 0, 0);
    disk.reset();
    SENDFIXTURE::TearDown();
  }
  // One send with the pool's paging mutex held: the store's thread can bring
  // nothing back meanwhile, so what the send found paged out stays so unless
  // the sending thread brought it back itself.
  int SendHeld(DATAREQBASE* message, DATAOBJECT* object, int32_t* broughtBack) {
    MSEMHOLD paging(&pool.PagingMutex());
    const int32_t before = PagedOut(object);
    const int sent = monitor->SendObjectData(object, connection, message);
    *broughtBack = before - PagedOut(object);
    // Nor is the message queued again yet: that is the store thread's.
    EXPECT_EQ(connection->QueuedResults(), 0);
    return sent;
  }
  // Waits (bounded) until the store's thread queued the message again.
  int WaitQueued() {
    for (int i = 0; i < 10000 && connection->QueuedResults() == 0; ++i) usleep(1000);
    return connection->QueuedResults() > 0;
  }
  void TakeQueued() {
    int finishAfter = 0;
    DATACONNECTION::ReleaseDequeued(connection->DequeueResult(&finishAfter), finishAfter);
  }

  TEMPDIR diskDir;
  std::unique_ptr<DISKACCESS> disk;
  MONITORDISKBINDING binding;
};

// A body paged out to the swap file goes whole: the send stops at the first
// paged-out buffer, the store's thread (never the sending thread) brings back
// the part from where the reader stands and queues the message again, and the
// send goes on from there.
TEST_F(BOUNDSENDFIXTURE, APagedOutBodyGoesOnOnceTheStoresThreadBroughtItBack) {
  const std::string bytes = PatternBytes(20 * kBuffer, 12);
  DATAOBJECT* object = Object(bytes);
  object->AddRef();  // the test's (the disk store's thread takes and drops its own)
  object->SetComplete(1, 0);
  ASSERT_EQ(object->PageOutData(0), 20);
  std::string got;
  int waits = 0;
  for (int turn = 0; turn < 40 && !result->bodySent; ++turn) {
    int32_t broughtBack = 0;
    const int sent = SendHeld(result, object, &broughtBack);
    got += Sent();
    if (sent != REQUESTMONITOR::kAwaitingPageIn) {
      EXPECT_EQ(sent, 1);
      break;
    }
    ++waits;
    EXPECT_EQ(broughtBack, 0);
    EXPECT_EQ(result->bodySent, 0);
    ASSERT_TRUE(WaitQueued());
    TakeQueued();
  }
  EXPECT_EQ(result->bodySent, 1);
  EXPECT_EQ(got, bytes);
  EXPECT_EQ(waits, 1);
  // Every queueing the waits held was given back.
  EXPECT_EQ(result->QueuedCount(), result->DequeuedCount());
  object->Release();
}

// The browser goes while the part is brought back and the reply's maker
// finishes it: the finish waits for the page-in, the connection that went
// gets nothing queued, and the reply is let go once the wait is over.
TEST_F(BOUNDSENDFIXTURE, AConnectionThatWentWhileItsPartCameBackIsLeftAlone) {
  const std::string bytes = PatternBytes(12 * kBuffer, 13);
  DATAOBJECT* object = Object(bytes);
  object->AddRef();  // the test's (the disk store's thread takes and drops its own)
  object->SetComplete(1, 0);
  ASSERT_EQ(object->PageOutData(0), 12);
  DATARESULT* reply = new DATARESULT();
  reply->AddRef();  // the maker's, given up by its finish
  reply->AddRef();  // the test's
  int32_t broughtBack = 0;
  {
    MSEMHOLD paging(&pool.PagingMutex());
    EXPECT_EQ(SendHeld(reply, object, &broughtBack), REQUESTMONITOR::kAwaitingPageIn);
    reply->Finish();
    EXPECT_EQ(reply->IsDone(), 0);
    connection->ForceDisconnect();
  }
  ASSERT_TRUE(disk->WaitIdle(10000));
  EXPECT_EQ(connection->QueuedResults(), 0);
  EXPECT_EQ(reply->IsDone(), 1);
  EXPECT_EQ(reply->RefCount(), 1);
  reply->Release();
  object->Release();
}

// A part that cannot come back (the swap file went): the rest of the body can
// never follow what went, so the connection is closed rather than left to
// wait for ever.
TEST_F(BOUNDSENDFIXTURE, APartThatCannotComeBackClosesTheConnection) {
  const std::string bytes = PatternBytes(6 * kBuffer, 14);
  DATAOBJECT* object = Object(bytes);
  object->AddRef();  // the test's (the disk store's thread takes and drops its own)
  object->SetComplete(1, 0);
  ASSERT_EQ(object->PageOutData(0), 6);
  int32_t broughtBack = 0;
  {
    MSEMHOLD paging(&pool.PagingMutex());
    EXPECT_EQ(SendHeld(result, object, &broughtBack), REQUESTMONITOR::kAwaitingPageIn);
    pool.CloseSwapFile();
  }
  ASSERT_TRUE(disk->WaitIdle(10000));
  EXPECT_EQ(connection->QueuedResults(), 0);
  EXPECT_EQ(connection->closeRequested, 1);
  EXPECT_EQ(result->bodySent, 0);
  EXPECT_EQ(result->QueuedCount(), result->DequeuedCount());
  EXPECT_EQ(Sent(), "");
  object->Release();
}

}  // namespace
