/*
 * Checks how a connection's kind text is looked up and what OpenLink does with the result: no link
 * for an unknown kind, a link that fails to open, and a local link that opens. OPENFIXTURE
 * supplies the control, monitor and line that OpenLink works on. Outcomes are read from three
 * places: the events the monitor's callback puts in g_events, the fields of the connection, and
 * the counts kept on the line.
 */
#include "comms/linkopen.h"

#include <gtest/gtest.h>

#include <vector>

#include "comms/locallink.h"

namespace {

std::vector<int> g_events;
// Events are kept in order of arrival, since the tests compare the whole sequence.
void Record(DATACONNECTION*, int event) { g_events.push_back(event); }

TEST(LinkKinds, LookedUpExactlyAndCaseSensitive) {
  struct CASE {
    const char* text;
    int32_t kind;
  } cases[] = {
      {"Local", LINKKIND_LOCAL},
      {"local", LINKKIND_NONE},
      {"Loc", LINKKIND_NONE},
      {"Windows Sockets", LINKKIND_SOCKETS},
      {"TCP/IP Default", LINKKIND_SOCKETS},
      {"TCP/IP Default ", LINKKIND_NONE},
      {"", LINKKIND_NONE},
      {nullptr, LINKKIND_NONE},
  };
  // The whole text must match: the prefix "Loc" and "TCP/IP Default " with its trailing space both
  // find nothing, as do empty and null.
  for (const CASE& c : cases) EXPECT_EQ(FindLinkKind(c.text), c.kind) << (c.text ? c.text : "(none)");
}

class OPENFIXTURE : public ::testing::Test {
 protected:
  void SetUp() override {
    g_events.clear();
    control = new LINKCONTROL();
    control->AddRef();
    monitor = new REQUESTMONITOR(control, REQUESTMONITOR::kOutbound);
    monitor->AddRef();
    monitor->statusCallback = &Record;
    line = new LINKINTERFACE("line");
    line->AddRef();
  }
  void TearDown() override {
    monitor->Stop();
    monitor->Release();
    line->Release();
    control->Release();
  }
  DATACONNECTION* NewConnection(const char* kind) {
    // The caller owns the reference taken here and must release it; a test that adds one for the
    // chain releases twice.
    DATACONNECTION* c = new DATACONNECTION(control, "conn", "partner", "0", kind);
    c->AddRef();
    return c;
  }

  LINKCONTROL* control = nullptr;
  REQUESTMONITOR* monitor = nullptr;
  LINKINTERFACE* line = nullptr;
};

TEST_F(OPENFIXTURE, UnknownKindMakesNoLinkAndReportsTheFailureOfAnActiveOpen) {
  DATACONNECTION* c = NewConnection("local");
  // "local" fails the case-sensitive lookup, so the failure is reported without a CONN_OPENED
  // before it. The connection is marked as an active open all the same.
  EXPECT_EQ(OpenLink(c, OPEN_ACTIVE_OUTBOUND, 0, 0, monitor, nullptr, nullptr, nullptr, line), 0);
  EXPECT_EQ(c->link, nullptr);
  EXPECT_EQ(g_events, std::vector<int>{CONN_OPEN_FAILED});
  EXPECT_EQ(c->activeOpen, 1);
  EXPECT_EQ(c->inbound, 0);
  // A passive open reports nothing.
  g_events.clear();
  EXPECT_EQ(OpenLink(c, OPEN_OUTBOUND, 0, 0, monitor, nullptr, nullptr, nullptr, line), 0);
  EXPECT_TRUE(g_events.empty());
  c->Release();
}

TEST_F(OPENFIXTURE, FailedOpenReportsOpenedThenFailedAndCountsOnTheLine) {
  DATACONNECTION* c = NewConnection("Local");
  // No local link listens under "partner".
  EXPECT_EQ(OpenLink(c, OPEN_ACTIVE_OUTBOUND, 0, 0, monitor, nullptr, nullptr, nullptr, line), 0);
  // With a known kind, CONN_OPENED comes before the failure. Afterwards the connection has no
  // link, its open fields are back to 0 and the monitor's chain is empty.
  EXPECT_EQ(g_events, (std::vector<int>{CONN_OPENED, CONN_OPEN_FAILED}));
  EXPECT_EQ(c->link, nullptr);
  EXPECT_EQ(c->openReported, 0);
  EXPECT_EQ(c->openError, 0);
  EXPECT_EQ(line->lineManagerWords[LINECOUNT_OPEN_FAILED], 1);
  EXPECT_EQ(line->lineManagerWords[LINECOUNT_OPENED], 0);
  EXPECT_EQ(monitor->Connections().Count(), 0);
  c->Release();
}

TEST_F(OPENFIXTURE, OpenedLocalLinkIsAttachedOwnedAndWakesTheMonitor) {
  DATACONNECTION* listening = NewConnection("Local");
  listening->AddRef();  // the chain's
  ASSERT_EQ(OpenLink(listening, OPEN_LISTEN, 0, 0, monitor, nullptr, nullptr, nullptr, line), 1);
  ASSERT_NE(listening->link, nullptr);
  EXPECT_EQ(listening->link->owner, static_cast<LINKOWNER*>(listening));
  EXPECT_EQ(listening->ownLink, 1);
  EXPECT_EQ(listening->link->postReceiveBuffers, 1);
  // The link posts the monitor's own event, which is how its traffic wakes the monitor.
  EXPECT_EQ(listening->link->wakeEvent, &monitor->wakeEvent);
  // Local links are passed over by the loops.
  EXPECT_EQ(listening->link->active, 0);
  EXPECT_EQ(monitor->Connections().Count(), 1);
  EXPECT_EQ(line->lineManagerWords[LINECOUNT_OPENED], 1);
  EXPECT_TRUE(g_events.empty());

  DATACONNECTION* out = NewConnection("Local");
  out->AddRef();
  // Both connections are called "conn" with the partner "partner". Passing "conn" here names the
  // link to reach, so this open finds the listener above, where a null in its place found none in
  // the previous test. The line may be null.
  ASSERT_EQ(OpenLink(out, OPEN_ACTIVE_OUTBOUND, 0, 0, monitor, nullptr, "conn", nullptr, nullptr), 1);
  EXPECT_EQ(g_events, std::vector<int>{CONN_OPENED});
  EXPECT_TRUE(out->link->IsConnected(nullptr));
  EXPECT_EQ(monitor->Connections().Count(), 2);
  out->ForceDisconnect();
  // One release is for NewConnection's reference, the other for the one added for the chain.
  out->Release();
  out->Release();
  listening->ForceDisconnect();
  listening->Release();
  listening->Release();
}

}  // namespace
