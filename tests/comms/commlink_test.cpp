#include "comms/commlink.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "support/linktest.h"

namespace {

// A queued link whose sends stay in its send chain until the test moves them,
// and which counts how often it was woken.
class HOLDLINK : public COMMLINK {
  WD_CLASSINFO(HOLDLINK, "HOLDLINK", "tHLK")
 public:
  explicit HOLDLINK(LINKCONTROL* c = nullptr) : COMMLINK(LINK_BOTH, c) { queued = 1; }
  ~HOLDLINK() override {
    if (!discarded) Close(1);
  }
  void Wake() override { ++wakes; }

  // Moves what was sent to this link's own receive chain, as a loop back.
  void LoopBack() {
    for (int32_t n = SendCount(); n > 0; --n) {
      IOBUFFER* b;
      {
        MSEMLOCK lock(ChainMutex());
        b = sendChain.RemoveFirst();
      }
      AppendReceived(b);
    }
  }
  void AddReceived(IOBUFFER* b) { AppendReceived(b); }

  int wakes = 0;
};

class OWNER : public LINKOWNER {
 public:
  int RetryConnect(COMMLINK*) override { return 0; }
};

class CommLinkTest : public ::testing::Test {
 protected:
  // A connected link over 64-byte buffers (the caller takes the reference).
  HOLDLINK* Connected(LINKCONTROL* control = nullptr, int32_t limit = 0) {
    HOLDLINK* link = new HOLDLINK(control);
    EXPECT_EQ(link->Open(nullptr, buffers.group, limit), 0);
    link->SetConnected(1, 1);
    return link;
  }
  std::string SentBytes(HOLDLINK* link) {
    std::string all;
    MSEMLOCK lock(link->ChainMutex());
    for (bSPOINTER* n = link->sendChain.First(); n != EndNode(); n = n->next)
      all += UnreadBytes(n->As<IOBUFFER>());
    return all;
  }

  SMALLBUFFERS buffers{64};
};

TEST_F(CommLinkTest, WriteCutsDataIntoBuffersKeptInOrder) {
  LINKREF<HOLDLINK> link(Connected());
  EXPECT_EQ(link->bufferSize, 64);
  std::string data = PatternBytes(200, 1);
  ASSERT_EQ(link->Write(TEXTSPAN(data.data(), int32_t(data.size()))), 1);
  EXPECT_EQ(link->SendCount(), 4);  // 64 + 64 + 64 + 8
  EXPECT_EQ(link->queuedSends, 4);
  EXPECT_EQ(SentBytes(link.get()), data);
  EXPECT_TRUE(link->HasSendWork());

  // A second write goes behind the first.
  std::string more = PatternBytes(10, 2);
  ASSERT_EQ(link->Write(TEXTSPAN(more.data(), 10)), 1);
  EXPECT_EQ(SentBytes(link.get()), data + more);

  // Nothing to write is no failure and queues nothing.
  EXPECT_EQ(link->Write(TEXTSPAN(more.data(), 0)), 1);
  EXPECT_EQ(link->SendCount(), 5);

  link->LoopBack();
  EXPECT_EQ(link->buffersReceived, 5);
  EXPECT_EQ(DrainReceived(link.get()), data + more);
  EXPECT_FALSE(link->HasReceivedData());
}

TEST_F(CommLinkTest, WriteNeedsAQueuedConnectedLink) {
  LINKREF<HOLDLINK> link(Connected());
  EXPECT_EQ(link->Open(nullptr, buffers.group, 0), kLinkAlreadyOpen);
  const char text[] = "hello";

  link->queued = 0;
  EXPECT_EQ(link->Write(TEXTSPAN(text, 5)), 0);
  EXPECT_EQ(link->Write(TEXTSPAN(text, 5), 1), 1);  // forced
  link->queued = 1;

  link->SetClosed(1, 0, -1, 1);
  EXPECT_FALSE(link->IsConnected());
  EXPECT_EQ(link->Write(TEXTSPAN(text, 5)), 0);
  EXPECT_EQ(link->SendCount(), 1);
}

TEST_F(CommLinkTest, FullSendChainRefusesAndGivesTheBufferBack) {
  LINKREF<HOLDLINK> link(Connected(nullptr, 2));
  int32_t before = buffers.pool->HandedOut();
  std::string data = PatternBytes(64 * 3, 3);
  EXPECT_EQ(link->Write(TEXTSPAN(data.data(), int32_t(data.size()))), 0);
  EXPECT_EQ(link->SendCount(), 2);  // what was queued stays queued
  EXPECT_EQ(buffers.pool->HandedOut(), before + 2);
  EXPECT_EQ(SentBytes(link.get()), data.substr(0, 128));

  link->Close(1);
  EXPECT_EQ(link->SendCount(), 0);
  EXPECT_EQ(link->queuedSends, 0);
  EXPECT_EQ(buffers.pool->HandedOut(), before);
}

// A link whose send queue is switched off while a write is under way (between the
// write's own check and the hand-over of its first buffer), as another thread may.
class QUEUEDROPLINK : public HOLDLINK {
  WD_CLASSINFO(QUEUEDROPLINK, "QUEUEDROPLINK", "tQDL")
 public:
  int IsConnected(STORABLE* request = nullptr) override {
    int connected = HOLDLINK::IsConnected(request);
    if (dropQueue) queued = 0;
    return connected;
  }
  int dropQueue = 0;
};

// Every buffer handed to QueueSend is released exactly once, whichever way it goes.
TEST_F(CommLinkTest, EveryBufferHandedToTheSendQueueIsReleasedOnce) {
  const int32_t before = buffers.pool->HandedOut();
  {
    // Refused by a full chain: the buffer goes back to the pool at once.
    LINKREF<HOLDLINK> link(Connected(nullptr, 1));
    IOBUFFER* first = buffers.pool->GetBuffer(0);
    IOBUFFER* second = buffers.pool->GetBuffer(0);
    FillBuffer(first, "one");
    FillBuffer(second, "two");
    EXPECT_EQ(link->QueueSend(first, 0), 1);
    EXPECT_EQ(link->QueueSend(second, 0), 0);
    EXPECT_EQ(buffers.pool->HandedOut(), before + 1);
    EXPECT_EQ(SentBytes(link.get()), "one");
  }
  EXPECT_EQ(buffers.pool->HandedOut(), before);
  {
    // A link without a send queue: the direct write fails and the buffer is
    // released once.
    LINKREF<HOLDLINK> link(Connected());
    link->queued = 0;
    IOBUFFER* b = buffers.pool->GetBuffer(0);
    FillBuffer(b, "direct");
    EXPECT_EQ(link->QueueSend(b, 0), 0);
    EXPECT_EQ(buffers.pool->HandedOut(), before);
    EXPECT_EQ(link->SendCount(), 0);
  }
  {
    // Queued after a close that discarded everything (a write racing the
    // close): refused and released, not left on the closed link's chain.
    LINKREF<HOLDLINK> link(Connected());
    link->Close(1);
    IOBUFFER* b = buffers.pool->GetBuffer(0);
    FillBuffer(b, "late");
    EXPECT_EQ(link->QueueSend(b, 1), 0);
    EXPECT_EQ(link->SendCount(), 0);
    EXPECT_EQ(buffers.pool->HandedOut(), before);
  }
  {
    // The queue goes away during a write: its buffer is released once, not by
    // both the queue and the write.
    LINKREF<QUEUEDROPLINK> link(new QUEUEDROPLINK());
    ASSERT_EQ(link->Open(nullptr, buffers.group, 0), 0);
    link->SetConnected(1, 1);
    link->dropQueue = 1;
    const char text[] = "lost write";
    EXPECT_EQ(link->Write(TEXTSPAN(text, 10)), 0);
    EXPECT_EQ(buffers.pool->HandedOut(), before);
    EXPECT_EQ(link->SendCount(), 0);
  }
  EXPECT_EQ(buffers.pool->HandedOut(), before);
}

TEST_F(CommLinkTest, FramedMessagesTravelInOneBufferWithTheirLength) {
  LINKCONTROL* control = new LINKCONTROL();
  control->AddRef();
  control->framed = 1;
  {
    LINKREF<HOLDLINK> link(Connected(control));
    ASSERT_EQ(link->framed, 1);
    EXPECT_EQ(link->bufferSize, 60);

    std::string fits = PatternBytes(60, 4);
    ASSERT_EQ(link->Write(TEXTSPAN(fits.data(), 60)), 1);
    ASSERT_EQ(link->SendCount(), 1);
    uint32_t word = 0;
    {
      MSEMLOCK lock(link->ChainMutex());
      IOBUFFER* b = link->sendChain.FirstObject();
      ASSERT_EQ(b->Remaining(), 64u);
      std::memcpy(&word, b->Cursor(), 4);
    }
    EXPECT_EQ(word, 60u);

    // One byte more would need a second buffer, which the receiver refuses: the
    // sender refuses it whole.
    std::string tooLong = PatternBytes(61, 5);
    EXPECT_EQ(link->Write(TEXTSPAN(tooLong.data(), 61)), 0);
    EXPECT_EQ(link->SendCount(), 1);

    // The reader skips the length word.
    link->LoopBack();
    char out[100];
    TEXTSPAN got;
    ASSERT_EQ(link->Read(TEXTSPAN(out, sizeof out), &got), 1);
    EXPECT_EQ(got.text, out);
    EXPECT_EQ(std::string(got.text, size_t(got.length)), fits);
  }
  control->Release();
}

TEST_F(CommLinkTest, ReadKeepsWhatDoesNotFitForTheNextRead) {
  LINKREF<HOLDLINK> link(Connected());
  std::string data = PatternBytes(50, 6);
  ASSERT_EQ(link->Write(TEXTSPAN(data.data(), 50)), 1);
  link->LoopBack();

  std::string read;
  char out[20];
  TEXTSPAN got;
  for (int i = 0; i < 10 && link->Read(TEXTSPAN(out, sizeof out), &got); ++i)
    read.append(got.text, size_t(got.length));
  EXPECT_EQ(read, data);
  EXPECT_EQ(link->Read(TEXTSPAN(out, sizeof out), &got), 0);
}

TEST_F(CommLinkTest, HeldBuffersAreSkippedByWholeMessageReaders) {
  LINKREF<HOLDLINK> link(Connected());
  IOBUFFER* partial = buffers.pool->GetBuffer(0);
  IOBUFFER* whole = buffers.pool->GetBuffer(0);
  FillBuffer(partial, "part");
  FillBuffer(whole, "whole");
  COMMLINK::MarkHeld(partial, 1);
  link->AddReceived(partial);
  link->AddReceived(whole);

  IOBUFFER* b = link->NextReceivedRaw();
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(UnreadBytes(b), "whole");
  b->Release();
  EXPECT_EQ(link->NextReceivedRaw(), nullptr);
  EXPECT_EQ(link->ReceivedCount(), 1);  // the held one stays for the hook
}

TEST_F(CommLinkTest, CarryOverBufferIsLimitedAndTheReceiveBufferWidened) {
  LINKREF<HOLDLINK> link(Connected());
  IOBUFFER* carry = link->GetCarryOverBuffer(10, 0);
  ASSERT_NE(carry, nullptr);
  EXPECT_EQ(link->carryOverBuffer, carry);
  EXPECT_EQ(carry->Remaining(), 10u);
  EXPECT_EQ(link->GetCarryOverBuffer(0, 0)->Remaining(), 64u);  // 0: the whole buffer

  // Extending the current receive buffer widens its free space from where it
  // is filled, never past its end.
  IOBUFFER* current = buffers.pool->GetBuffer(0);
  current->StartWrite();
  current->Write("abc", 3);
  current->SetRemaining(5);
  link->receiveBuffer = current;
  EXPECT_EQ(link->GetCarryOverBuffer(30, 1), current);
  EXPECT_EQ(current->Remaining(), 30u);
  EXPECT_EQ(link->dataReady, 1);
  link->GetCarryOverBuffer(1000, 1);
  EXPECT_EQ(current->Remaining(), 61u);
}

TEST_F(CommLinkTest, PauseAndResumeReceiving) {
  LINKREF<HOLDLINK> link(Connected());
  link->dataReady = 3;
  link->PauseReceive();
  EXPECT_EQ(link->receivePaused, 1);
  EXPECT_EQ(link->dataReady, 0);

  // Nothing waiting in a receive buffer: resuming only lifts the pause.
  link->throttled = 1;
  link->ResumeReceive(0);
  EXPECT_EQ(link->receivePaused, 0);
  EXPECT_EQ(link->throttled, 0);
  EXPECT_EQ(link->dataReady, 0);

  // Bytes waiting: the monitor is told, and a rate limit starts a new window
  // holding those bytes.
  link->receiveRateLimit = 1000;
  IOBUFFER* current = buffers.pool->GetBuffer(0);
  current->StartWrite();
  current->Write("12345", 5);
  link->receiveBuffer = current;
  link->PauseReceive();
  link->ResumeReceive(1);
  EXPECT_EQ(link->receivePaused, 0);
  EXPECT_EQ(link->dataReady, 1);
  EXPECT_GT(link->rateWindowStart, 0);
  EXPECT_EQ(link->rateWindowBytes, 5);
}

// A link whose receive state is guarded by another link's lock (an accepted
// link's is its listener's): the partner counts how deep it is held.
class PARTNERLOCKEDLINK : public HOLDLINK {
  WD_CLASSINFO(PARTNERLOCKEDLINK, "PARTNERLOCKEDLINK", "tPLK")
 public:
  COMMLINK* Lock() override {
    ++held;
    return this;
  }
  void Unlock(COMMLINK* locked) override {
    EXPECT_EQ(locked, this);
    --held;
  }
  void ResumeReceive(int wake) override {
    heldInResume = held;
    HOLDLINK::ResumeReceive(wake);
  }
  int held = 0;
  int heldInResume = -1;
};

// A resume under the receive lock runs its condition and the resume with the
// lock held and gives it back; a condition that declines leaves the pause.
TEST_F(CommLinkTest, AResumeUnderTheReceiveLockHoldsItForTheConditionAndTheResume) {
  struct CASE {
    const char* name;
    int conditioned;  // 0: no condition
    bool answer;
    int resumed;
  };
  const CASE cases[] = {
      {"without condition", 0, false, 1},
      {"condition agrees", 1, true, 1},
      {"condition declines", 1, false, 0},
  };
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.name);
    LINKREF<PARTNERLOCKEDLINK> link(new PARTNERLOCKEDLINK);
    ASSERT_EQ(link->Open(nullptr, buffers.group, 0), 0);
    link->SetConnected(1, 1);
    link->PauseReceive();
    int heldInCondition = -1;
    int rc = c.conditioned ? link->ResumeReceiveLocked([&] {
      heldInCondition = link->held;
      return c.answer;
    })
                           : link->ResumeReceiveLocked();
    EXPECT_EQ(rc, c.resumed);
    EXPECT_EQ(link->receivePaused, c.resumed ? 0 : 1);
    if (c.conditioned) { EXPECT_EQ(heldInCondition, 1); }
    EXPECT_EQ(link->heldInResume, c.resumed ? 1 : -1);
    EXPECT_EQ(link->held, 0) << "the lock was not given back";
  }
}

TEST_F(CommLinkTest, SetClosedRecordsTheEnd) {
  struct CASE {
    int32_t state, code, noWake;
    int32_t error, peerClosed, closedState, wakes;
  };
  const CASE cases[] = {
      {1, -1, 0, 0, 0, 1, 1},                  // no code: error kept
      {1, kLinkOrderlyClose, 0, 0, 1, 0, 1},   // orderly close is no error
      {2, kLinkLineDown, 0, kLinkLineDown, 0, 2, 1},
      {2, 10054, 1, 10054, 0, 2, 0},           // told not to wake
      {0, kLinkIoError, 0, kLinkIoError, 0, 0, 0},
  };
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.code);
    LINKREF<HOLDLINK> link(Connected());
    link->pending = 1;
    link->notifyPending = 1;
    link->receivePaused = 1;
    link->SetClosed(c.state, 7, c.code, c.noWake);
    EXPECT_EQ(link->errorCode, c.error);
    EXPECT_EQ(link->peerClosed, c.peerClosed);
    EXPECT_EQ(link->closedState, c.closedState);
    EXPECT_EQ(link->closeMode, 7);
    EXPECT_EQ(link->wakes, c.wakes);
    EXPECT_EQ(link->pending, c.state ? 0 : 1);
    EXPECT_EQ(link->receivePaused, c.state ? 0 : 1);
    EXPECT_EQ(link->IsConnected(), 0);
  }
}

TEST_F(CommLinkTest, ConnectedActiveOwnedLinkNotifiesItsOwnerOnce) {
  LINKREF<HOLDLINK> link(new HOLDLINK());
  OWNER owner;
  ASSERT_EQ(link->Open(nullptr, buffers.group, 0), 0);
  link->pending = 1;
  link->SetActive(1);

  link->SetConnected(1, 1);  // quiet
  EXPECT_EQ(link->notifyPending, 0);
  EXPECT_EQ(link->pending, 0);
  link->SetConnected(0, 0);

  link->SetOwner(&owner);
  link->SetConnected(1, 0);
  EXPECT_EQ(link->notifyPending, 1);
  EXPECT_TRUE(link->IsConnected());

  // Telling the owner goes through the control, which wakes the link.
  int wakes = link->wakes;
  link->SetNotify(0, 0);
  EXPECT_EQ(link->notifyPending, 0);
  EXPECT_EQ(link->wakes, wakes + 2);  // the default control's UpdateLink, then Wake
  link->SetNotify(5, 1);
  EXPECT_EQ(link->notifyPending, 5);
}

TEST_F(CommLinkTest, HasSendWorkWhilePendingOrConnected) {
  LINKREF<HOLDLINK> link(new HOLDLINK());
  ASSERT_EQ(link->Open(nullptr, buffers.group, 0), 0);
  IOBUFFER* b = buffers.pool->GetBuffer(0);
  FillBuffer(b, "queued early");
  ASSERT_EQ(link->QueueSend(b, 1), 1);
  EXPECT_FALSE(link->HasSendWork());
  link->pending = 1;
  EXPECT_TRUE(link->HasSendWork());
  link->SetConnected(1, 1);
  EXPECT_TRUE(link->HasSendWork());
  link->SetClosed(1, 0, -1, 1);
  EXPECT_FALSE(link->HasSendWork());
}

TEST_F(CommLinkTest, IdleMarkIsCountedOnceOnItsLine) {
  LINKINTERFACE* line = new LINKINTERFACE("Network Connection (via 127.0.0.1)");
  line->AddRef();
  {
    LINKREF<HOLDLINK> link(Connected());
    link->SetIdle(1);  // no line yet: nothing to count
    EXPECT_EQ(link->idle, 0);
    link->SetLine(line);
    EXPECT_EQ(line->links, 1);
    link->SetIdle(1);
    link->SetIdle(1);
    EXPECT_EQ(line->idleLinks, 1);
    link->Close(0);
    EXPECT_EQ(line->idleLinks, 0);
    EXPECT_EQ(link->idle, 0);
    link->Close(0);
    EXPECT_EQ(line->idleLinks, 0);
    link->SetIdle(1);
  }
  // A released link leaves its line.
  EXPECT_EQ(line->links, 0);
  EXPECT_EQ(line->idleLinks, 0);
  line->Release();
}

TEST_F(CommLinkTest, CloseWithDiscardGivesEveryBufferBack) {
  int32_t before = buffers.pool->HandedOut();
  LINKREF<HOLDLINK> link(Connected());
  std::string data = PatternBytes(300, 7);
  ASSERT_EQ(link->Write(TEXTSPAN(data.data(), 300)), 1);
  link->LoopBack();
  ASSERT_EQ(link->Write(TEXTSPAN(data.data(), 100)), 1);
  link->GetCarryOverBuffer(0, 0);
  link->receiveBuffer = buffers.pool->GetBuffer(0);
  link->sendBuffer = buffers.pool->GetBuffer(0);
  EXPECT_GT(buffers.pool->HandedOut(), before);

  link->Close(0);  // without discard the data stays readable
  EXPECT_EQ(link->open, 0);
  EXPECT_EQ(link->ReceivedCount(), 5);
  link->Close(1);
  EXPECT_EQ(link->discarded, 1);
  EXPECT_EQ(link->ReceivedCount(), 0);
  EXPECT_EQ(link->SendCount(), 0);
  EXPECT_EQ(link->receiveBuffer, nullptr);
  EXPECT_EQ(buffers.pool->HandedOut(), before);

  // Open again starts afresh.
  EXPECT_EQ(link->Open(nullptr, buffers.group, 0), 0);
  EXPECT_EQ(link->discarded, 0);
}

TEST_F(CommLinkTest, PostedReceiveBufferOnlyWhenAsked) {
  LINKREF<HOLDLINK> link(Connected());
  EXPECT_EQ(link->PostReceiveBuffer(), 0);
  EXPECT_EQ(link->ReceivedCount(), 0);
  link->postReceiveBuffers = 1;
  EXPECT_EQ(link->PostReceiveBuffer(), 1);
  EXPECT_EQ(link->receivePosted, 1);
  EXPECT_EQ(link->ReceivedCount(), 1);
}

// A link that reads straight from its "socket" (a string) instead of queueing.
class READLINK : public COMMLINK {
  WD_CLASSINFO(READLINK, "READLINK", "tRLK")
 public:
  READLINK() : COMMLINK(LINK_BOTH) {}
  ~READLINK() override {
    if (!discarded) Close(1);
  }
  int HasReceivedData() override { return COMMLINK::HasReceivedData() || !wire.empty(); }
  int32_t ReadSocket(IOBUFFER* b) override {
    size_t n = std::min(wire.size(), b->Remaining());
    b->Write(wire.data(), n);
    wire.erase(0, n);
    return int32_t(n);
  }
  std::string wire;
};

TEST_F(CommLinkTest, UnqueuedLinkReadsFromItsSocketAtTheExpectedSize) {
  LINKREF<READLINK> link(new READLINK());
  ASSERT_EQ(link->Open(nullptr, buffers.group, 0), 0);
  link->SetConnected(1, 1);
  link->wire = PatternBytes(100, 8);
  link->nextBufferSize = 40;

  // Read takes only from the receive chain on such a link.
  char out[8];
  TEXTSPAN got;
  EXPECT_EQ(link->Read(TEXTSPAN(out, sizeof out), &got), 0);

  std::string read;
  for (int i = 0; i < 10; ++i) {
    IOBUFFER* b = link->NextReceived();
    if (!b) break;
    read += UnreadBytes(b);
    b->Release();
  }
  EXPECT_EQ(read, PatternBytes(100, 8));
  EXPECT_EQ(link->nextBufferSize, 0);
  EXPECT_EQ(link->NextReceived(), nullptr);
}

TEST(CommLinkBase, DefaultsAndKinds) {
  struct CASE {
    int32_t kind, inbound, outbound;
  };
  for (const CASE& c : {CASE{LINK_BOTH, 1, 1}, CASE{LINK_INBOUND, 1, 0}, CASE{LINK_OUTBOUND, 0, 1},
                        CASE{LINK_NEITHER, 0, 0}}) {
    COMMLINK* link = new COMMLINK(c.kind);
    link->AddRef();
    EXPECT_EQ(link->inboundCapable, c.inbound);
    EXPECT_EQ(link->outboundCapable, c.outbound);
    EXPECT_EQ(link->control, DefaultLinkControl);
    EXPECT_EQ(link->ClassTag(), MakeTag("CLNK"));
    // The system buffer group serves a link opened without a pool.
    EXPECT_EQ(link->Open(nullptr, nullptr, 0), 0);
    EXPECT_EQ(link->pool, &SpBlock.control->bufferGroup);
    EXPECT_EQ(link->bufferSize, 4096);
    EXPECT_EQ(link->Lock(), nullptr);
    char host[8] = "x";
    EXPECT_EQ(link->GetLocalHostName(host, sizeof host, 0), 0);
    EXPECT_STREQ(host, "");
    link->Release();
  }
}

}  // namespace
