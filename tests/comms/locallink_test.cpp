#include "comms/locallink.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "support/linktest.h"

namespace {

class LocalLinkTest : public ::testing::Test {
 protected:
  LOCALLINK* Make(const char* name, int32_t kind = LINK_BOTH) {
    LOCALLINK* link = new LOCALLINK(kind, name);
    return link;
  }
  void Send(LOCALLINK* link, const std::string& data) {
    ASSERT_EQ(link->Write(TEXTSPAN(data.data(), int32_t(data.size()))), 1);
  }

  SMALLBUFFERS buffers{64};
  // Wake events outlive the links that post them.
  ESEMAPHORE serverWake, clientWake, backWake;
};

TEST_F(LocalLinkTest, ConnectingLinkPairsWithTheListenerByName) {
  LINKREF<LOCALLINK> listener(Make("relay"));
  LINKREF<LOCALLINK> client(Make(nullptr));
  EXPECT_EQ(listener->ClassTag(), MakeTag("LLNK"));
  EXPECT_EQ(listener->queued, 1);

  ASSERT_EQ(listener->Open(nullptr, buffers.group, 0), 0);
  EXPECT_EQ(listener->pending, 1);
  EXPECT_FALSE(listener->IsConnected());
  EXPECT_EQ(FindLocalLink("relay"), listener.get());
  EXPECT_EQ(FindLocalLink("Relay"), nullptr);  // case counts
  EXPECT_EQ(FindLocalLink("rela"), nullptr);

  ASSERT_EQ(client->Open("relay", buffers.group, 0), 0);
  EXPECT_EQ(client->Peer(), listener.get());
  EXPECT_EQ(listener->Peer(), client.get());
  EXPECT_EQ(listener->pending, 0);
  EXPECT_TRUE(client->IsConnected());
  EXPECT_TRUE(listener->IsConnected());

  // A paired link cannot be opened again.
  EXPECT_EQ(client->Open("relay", buffers.group, 0), kLinkAlreadyOpen);
}

TEST_F(LocalLinkTest, OpeningTowardsNoFreeListenerFails) {
  LINKREF<LOCALLINK> listener(Make("one"));
  LINKREF<LOCALLINK> first(Make(nullptr));
  LINKREF<LOCALLINK> second(Make(nullptr));
  LINKREF<LOCALLINK> stray(Make(nullptr));
  LINKREF<LOCALLINK> late(Make(nullptr));
  ASSERT_EQ(listener->Open(nullptr, buffers.group, 0), 0);

  // Two connecting links towards one listener: the first pairs, the second fails.
  EXPECT_EQ(first->Open("one", buffers.group, 0), 0);
  EXPECT_EQ(second->Open("one", buffers.group, 0), kLinkAlreadyOpen);
  EXPECT_EQ(second->Peer(), nullptr);
  EXPECT_EQ(first->Peer(), listener.get());

  // No link of that name.
  EXPECT_EQ(stray->Open("nobody", buffers.group, 0), kLinkAlreadyOpen);
  EXPECT_FALSE(stray->IsConnected());

  // A listener closed before anyone connects is gone from the names.
  LINKREF<LOCALLINK> closed(Make("gone"));
  ASSERT_EQ(closed->Open(nullptr, buffers.group, 0), 0);
  closed->Close(0);
  EXPECT_EQ(FindLocalLink("gone"), nullptr);
  EXPECT_EQ(late->Open("gone", buffers.group, 0), kLinkAlreadyOpen);
}

TEST_F(LocalLinkTest, DataTravelsBothWaysWithoutCopies) {
  LINKREF<LOCALLINK> server(Make("echo"));
  LINKREF<LOCALLINK> client(Make(nullptr));
  ASSERT_EQ(server->Open(nullptr, buffers.group, 0), 0);
  ASSERT_EQ(client->Open("echo", buffers.group, 0), 0);
  server->SetWakeEvent(&serverWake);

  std::string request = PatternBytes(150, 1);
  Send(client.get(), request);
  EXPECT_TRUE(serverWake.IsPosted());
  EXPECT_EQ(client->SendCount(), 0);  // handed over at once
  EXPECT_EQ(server->ReceivedCount(), 3);
  EXPECT_EQ(server->buffersReceived, 3);
  EXPECT_EQ(client->buffersSent, 3);
  EXPECT_EQ(client->bytes, 150);
  EXPECT_EQ(DrainReceived(server.get()), request);

  std::string reply = PatternBytes(70, 2);
  Send(server.get(), reply);
  char out[100];
  TEXTSPAN got;
  std::string read;
  for (int i = 0; i < 10 && client->Read(TEXTSPAN(out, sizeof out), &got); ++i)
    read.append(got.text, size_t(got.length));
  EXPECT_EQ(read, reply);
  EXPECT_FALSE(client->HasReceivedData());
}

TEST_F(LocalLinkTest, ClosingOneSideIsSeenByTheOther) {
  LINKREF<LOCALLINK> server(Make("svc"));
  LINKREF<LOCALLINK> client(Make(nullptr));
  ASSERT_EQ(server->Open(nullptr, buffers.group, 0), 0);
  ASSERT_EQ(client->Open("svc", buffers.group, 0), 0);
  server->SetWakeEvent(&serverWake);

  Send(client.get(), "last words");
  serverWake.Reset();
  client->Close(0);
  EXPECT_TRUE(serverWake.IsPosted());
  EXPECT_EQ(server->Peer(), nullptr);
  EXPECT_FALSE(server->IsConnected());
  EXPECT_EQ(server->Write(TEXTSPAN("late", 4)), 0);

  // What arrived before the close is still read; then the wait ends instead of
  // waiting for a peer that is gone.
  IOBUFFER* b = server->WaitForData();
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(UnreadBytes(b), "last words");
  b->Release();
  EXPECT_EQ(server->WaitForData(), nullptr);

  // Sends without a peer stay queued until the link is closed with discard.
  server->queued = 1;
  IOBUFFER* extra = buffers.pool->GetBuffer(0);
  FillBuffer(extra, "kept");
  EXPECT_EQ(server->QueueSend(extra, 0), 1);
  EXPECT_EQ(server->Flush(), 0);
  EXPECT_EQ(server->SendCount(), 1);
}

TEST_F(LocalLinkTest, SendPendingReportsThePeersReceiveLimit) {
  LINKREF<LOCALLINK> server(Make("limited"));
  LINKREF<LOCALLINK> client(Make(nullptr));
  ASSERT_EQ(server->Open(nullptr, buffers.group, 2), 0);
  ASSERT_EQ(client->Open("limited", buffers.group, 0), 0);

  EXPECT_TRUE(client->SendPending(0));
  Send(client.get(), PatternBytes(128, 3));  // two buffers
  EXPECT_FALSE(client->SendPending(0));
  EXPECT_FALSE(client->SendPending(1));

  // The limit is only reported: a flush moves beyond it.
  Send(client.get(), PatternBytes(64, 4));
  EXPECT_EQ(server->ReceivedCount(), 3);

  for (int i = 0; i < 2; ++i) server->NextReceived()->Release();
  EXPECT_TRUE(client->SendPending(0));

  // The other way there is no limit.
  EXPECT_TRUE(server->SendPending(0));
}

TEST_F(LocalLinkTest, LargeTransferBetweenThreadsArrivesWhole) {
  LINKREF<LOCALLINK> server(Make("bulk"));
  LINKREF<LOCALLINK> client(Make(nullptr));
  ASSERT_EQ(server->Open(nullptr, buffers.group, 8), 0);
  ASSERT_EQ(client->Open("bulk", buffers.group, 8), 0);
  server->SetWakeEvent(&serverWake);
  client->SetWakeEvent(&clientWake);

  // 200 KB in 64-byte buffers; the writer keeps to the reader's limit by
  // waiting while SendPending says no. Each side echoes what the other sent.
  const std::string data = PatternBytes(200 * 1024, 5);
  std::atomic<bool> writerOk{true};
  std::thread writer([&] {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    size_t at = 0;
    while (at < data.size() && std::chrono::steady_clock::now() < until) {
      if (!client->SendPending(0)) {
        std::this_thread::sleep_for(std::chrono::microseconds(50));
        continue;
      }
      size_t n = std::min<size_t>(1000, data.size() - at);
      if (!client->Write(TEXTSPAN(data.data() + at, int32_t(n)))) {
        writerOk = false;
        break;
      }
      at += n;
    }
    if (at != data.size()) writerOk = false;
    client->Close(0);
  });

  std::string received;
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (received.size() < data.size() && std::chrono::steady_clock::now() < until) {
    IOBUFFER* b = server->NextReceived();
    if (!b) {
      if (!server->IsConnected() && !server->HasReceivedData()) break;
      serverWake.Wait(100);
      serverWake.Reset();
      continue;
    }
    received += UnreadBytes(b);
    b->Release();
  }
  writer.join();
  EXPECT_TRUE(writerOk);
  ASSERT_EQ(received.size(), data.size());
  EXPECT_TRUE(received == data);
  EXPECT_EQ(server->bytes, int64_t(data.size()));

  // And back the other way on a new pair, the reader this time waiting with WaitForData.
  LINKREF<LOCALLINK> back(Make(nullptr));
  server->Close(0);
  ASSERT_EQ(server->Open(nullptr, buffers.group, 0), 0);
  ASSERT_EQ(back->Open("bulk", buffers.group, 0), 0);
  back->SetWakeEvent(&backWake);
  const std::string reply = PatternBytes(20 * 1024, 6);
  std::thread replier([&] {
    for (size_t at = 0; at < reply.size(); at += 512)
      server->Write(TEXTSPAN(reply.data() + at, int32_t(std::min<size_t>(512, reply.size() - at))));
    server->Close(0);
  });
  std::string echoed;
  for (int i = 0; i < 100000; ++i) {
    IOBUFFER* b = back->WaitForData();
    if (!b) break;
    echoed += UnreadBytes(b);
    b->Release();
  }
  replier.join();
  EXPECT_TRUE(echoed == reply);
}

TEST_F(LocalLinkTest, NamesAreCutToTheirField) {
  std::string longName(100, 'q');
  LINKREF<LOCALLINK> link(Make(longName.c_str()));
  EXPECT_EQ(std::string(link->Name()), longName.substr(0, 63));
  LINKREF<LOCALLINK> unnamed(Make(nullptr));
  EXPECT_STREQ(unnamed->Name(), "");
  // An empty partner name counts as none: the link listens.
  ASSERT_EQ(unnamed->Open("", buffers.group, 0), 0);
  EXPECT_EQ(unnamed->pending, 1);
}

}  // namespace
