// The FTP service's connections on links without sockets: what the status rows
// are shown while a transfer runs or a connection is parked, the end-of-data
// timer, and which parked server connection a retrieval may reuse.
#include "gateways/ftpconn.h"

#include <gtest/gtest.h>

#include <vector>

#include "platform/strutil.h"

#include "ftplinks.h"

namespace {

class FtpConnFixture : public ::testing::Test {
 protected:
  void TearDown() override {
    pool.Empty();
    for (FTPCONNECTION* c : made) {
      c->UnpairData();
      if (COMMLINK* link = c->link) link->Close(1);
      c->Release();
    }
  }

  // A server control connection to host:port with a connected link.
  FTPCONNECTION* Server(const char* host, int32_t port = 21, const char* user = "anonymous",
                        const char* password = "me@lan", int data = 0) {
    FTPCONNECTION* c = ConnectedFtpConnection(buffers.group, data);
    CopyText(c->host, host, sizeof c->host);
    c->serverPort = port;
    c->RememberLogin(user, password);
    made.push_back(c);
    return c;
  }

  static FTPPOOLKEY Want(const char* host, int32_t port = 21, const char* user = "anonymous",
                         const char* password = "me@lan") {
    return FTPPOOLKEY{host, port, user, password, 0};
  }

  FTPSETTINGS Keep(int32_t count, int32_t seconds) {
    FTPSETTINGS s;
    s.persistentConnections = count;
    s.persistentTimeout = seconds;
    return s;
  }

  SMALLBUFFERS buffers{256};
  FTPPOOL pool;
  std::vector<FTPCONNECTION*> made;
};

}  // namespace

TEST_F(FtpConnFixture, KindsOfConnection) {
  FTPCONNECTION* control = Server("h");
  FTPCONNECTION* data = Server("h", 21, nullptr, nullptr, 1);
  EXPECT_EQ(control->keepLineMode, 1);
  EXPECT_EQ(control->rawData, 0);
  EXPECT_EQ(control->passDisconnect, 0);
  EXPECT_EQ(control->replyCodes, 1);
  EXPECT_EQ(data->rawData, 1);
  EXPECT_EQ(data->passDisconnect, 1);
  // A data connection copied from a control model is a data connection.
  FTPCONNECTION copy(*control, 0, 1, 1);
  EXPECT_EQ(copy.rawData, 1);
  EXPECT_EQ(copy.replyCodes, 1);
  EXPECT_EQ(copy.DeliversResults(), 1);
}

TEST_F(FtpConnFixture, TheCountersFollowTheTransferAndShowNothingWhileParked) {
  FTPCONNECTION* control = Server("h");
  FTPCONNECTION* data = Server("h", 21, nullptr, nullptr, 1);
  FTPCONNECTION::PairData(control, data);
  data->dataBytes = 100;
  data->startPosition = 50;
  data->expectedSize = 200;
  EXPECT_EQ(data->ReceivedBytes(), 150u);
  EXPECT_EQ(data->EstimatedSize(), 250u);
  EXPECT_EQ(data->TotalSize(), 250u);
  EXPECT_EQ(data->BytesRemaining(), 100);
  data->totalSize = 4000;
  EXPECT_EQ(data->TotalSize(), 4000u);
  data->dataBytes = 300;  // more than expected: nothing remains, never less
  EXPECT_EQ(data->BytesRemaining(), 0);

  // The control connection shows its data connection's while a transfer runs.
  EXPECT_EQ(control->ReceivedBytes(), 0u);
  control->transferActive = 1;
  EXPECT_EQ(control->ReceivedBytes(), 350u);
  EXPECT_EQ(control->EstimatedSize(), 250u);
  EXPECT_EQ(control->BytesRemaining(), 0);
  control->estimatedSize = 999;  // a size given from outside wins
  EXPECT_EQ(control->EstimatedSize(), 999u);

  control->ResetForReuse();
  EXPECT_EQ(control->transferActive, 0);
  EXPECT_EQ(control->estimatedSize, 0);
  EXPECT_EQ(control->ReceivedBytes(), 0u);

  control->transferActive = 1;
  FTPCONNECTION::PairData(control, nullptr);
  EXPECT_EQ(control->ReceivedBytes(), 0u);  // unpaired: nothing to show
  EXPECT_EQ(data->HoldPaired(), nullptr);
}

TEST_F(FtpConnFixture, TheEndOfDataTimerClosesTheDataLinkInOrder) {
  FTPCONNECTION* data = Server("h", 21, nullptr, nullptr, 1);
  data->endTimerArmed = 1;
  data->OnTimer();
  EXPECT_EQ(data->link->closing, 1);
  EXPECT_EQ(data->link->errorCode, 0);  // an orderly end, not an error
}

TEST_F(FtpConnFixture, ThePoolKeepsTheMostRecentAndDropsTheOldest) {
  FTPCONNECTION* first = Server("one");
  FTPCONNECTION* second = Server("two");
  FTPCONNECTION* third = Server("three");
  const FTPSETTINGS keep = Keep(2, 30);
  EXPECT_EQ(pool.Park(first, 0, keep), 1);
  EXPECT_EQ(pool.Park(second, 0, keep), 1);
  EXPECT_EQ(pool.Park(third, 0, keep), 1);
  EXPECT_EQ(pool.Count(), 2);
  EXPECT_EQ(first->closeRequested, 1);
  EXPECT_EQ(first->poolNode, nullptr);
  EXPECT_EQ(second->closeRequested, 0);
  EXPECT_EQ(third->idleMark, 1);
  EXPECT_EQ(third->ReceivedBytes(), 0u);

  EXPECT_EQ(pool.FindPooled(Want("one")), nullptr);
  FTPCONNECTION* reused = pool.FindPooled(Want("two"));
  ASSERT_EQ(reused, second);
  EXPECT_EQ(reused->poolNode, nullptr);
  EXPECT_EQ(reused->idleMark, 0);
  EXPECT_EQ(pool.Count(), 1);
  reused->Release();  // the pool's reference, handed over
  pool.Unpool(third);
  EXPECT_EQ(pool.Count(), 0);
  EXPECT_EQ(pool.FindPooled(Want("three")), nullptr);
}

TEST_F(FtpConnFixture, OnlyTheSameServerAndLogInReuseAParkedConnection) {
  FTPCONNECTION* parked = Server("ftp.example.invalid", 21, "anonymous", "me@lan");
  ASSERT_EQ(pool.Park(parked, 0, Keep(4, 30)), 1);
  const FTPPOOLKEY misses[] = {
      Want("ftp.example.invalid", 2121),                    // another port: another server
      Want("ftp.example.invalid", 21, "bob", "me@lan"),
      Want("ftp.example.invalid", 21, "anonymous", "x@lan"),
      Want("ftp.example.invalid", 21, "anonymous", nullptr),
      Want("other.example.invalid"),
  };
  for (const FTPPOOLKEY& miss : misses) EXPECT_EQ(pool.FindPooled(miss), nullptr);
  FTPCONNECTION* hit = pool.FindPooled(Want("ftp.example.invalid"));
  EXPECT_EQ(hit, parked);
  if (hit) hit->Release();
}

TEST_F(FtpConnFixture, AConnectionThatCannotServeStaysUnused) {
  const FTPSETTINGS keep = Keep(4, 30);
  // An interrupted transfer: its final reply must come first.
  FTPCONNECTION* interrupted = Server("a");
  interrupted->receiveSuspended = 1;
  ASSERT_EQ(pool.Park(interrupted, 1, keep), 1);
  EXPECT_EQ(interrupted->resumePending, 1);
  EXPECT_EQ(interrupted->receiveSuspended, 0);  // reading on, for that reply
  EXPECT_EQ(pool.FindPooled(Want("a")), nullptr);
  interrupted->resumePending = 0;
  FTPCONNECTION* now = pool.FindPooled(Want("a"));
  EXPECT_EQ(now, interrupted);
  if (now) now->Release();

  // A link that went down.
  FTPCONNECTION* down = Server("b");
  ASSERT_EQ(pool.Park(down, 0, keep), 1);
  down->link->SetConnected(0, 1);
  EXPECT_EQ(pool.FindPooled(Want("b")), nullptr);

  // Nothing kept without a time: disconnected at once.
  FTPCONNECTION* unkept = Server("c");
  EXPECT_EQ(pool.Park(unkept, 0, Keep(2, 0)), 0);
  EXPECT_EQ(unkept->closeRequested, 1);
  EXPECT_EQ(unkept->poolNode, nullptr);
}
