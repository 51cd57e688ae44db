/*
 * Exercises a line's connection state and who gets told about it, then the activity check, the
 * text fields and the link control's defaults. LineTest gives each test a new line and an empty
 * g_seen, but installs no callback: a test that wants notifications passes Record to
 * SetLineStatusCallback itself. From then on a state change made with a trigger, or a direct
 * NotifyLineStatus, reaches Record, and the test reads g_seen afterwards.
 */
#include "comms/linkctl.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "comms/commlink.h"

namespace {

struct SEEN {
  LINKINTERFACE* line;
  int32_t state;
  std::string text;
};
std::vector<SEEN> g_seen;

void Record(LINKINTERFACE* line, const char* text) {
  // The state is copied during the call, so a test can tell what the code was at that moment and
  // not only how it ended up. A null text is stored as empty, because a std::string must not be
  // built from a null pointer.
  g_seen.push_back({line, line->stateCode, text ? text : ""});
  line->changeMark = 0;  // the shell's callback clears the change mark
}

// Installs the recording callback for one test and restores the previous one.
class LineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_seen.clear();
    line = new LINKINTERFACE("Network Connection (via 127.0.0.1)");
    line->AddRef();
  }
  void TearDown() override {
    // The callback is not tied to one line, so it would outlive this test;
    // WithoutACallbackStateChangesStayUnshown asserts that it starts out null.
    SetLineStatusCallback(nullptr);
    line->Release();
  }

  LINKINTERFACE* line = nullptr;
};

TEST_F(LineTest, ConnectAndDisconnectSetStateAndTellTheShellWhenAsked) {
  // A new line is down and shows nothing yet.
  EXPECT_EQ(line->down, 1);
  EXPECT_EQ(line->up, 0);
  EXPECT_EQ(line->stateCode, LINE_NONE);
  EXPECT_EQ(line->ClassTag(), MakeTag("LNKI"));

  SetLineStatusCallback(&Record);
  // These three are raised by hand so that the zero sum below shows Connect clearing them.
  line->connecting = 1;
  line->failed = 1;
  line->projectionFailed = 1;
  EXPECT_EQ(line->Connect(0), 1);
  EXPECT_EQ(line->up, 1);
  EXPECT_EQ(line->down, 0);
  EXPECT_EQ(line->connecting + line->failed + line->projectionFailed, 0);
  EXPECT_EQ(line->stateCode, LINE_CONNECTED);
  EXPECT_EQ(line->changeMark, 1);
  EXPECT_TRUE(g_seen.empty());  // no trigger: nobody told

  // The trigger is the second argument here and the only one of Connect. Connect(0) left the
  // change mark at 1 and g_seen empty; this call reaches Record, which puts the mark back to 0.
  line->Disconnect(0, 1);
  EXPECT_EQ(line->down, 1);
  EXPECT_EQ(line->up, 0);
  ASSERT_EQ(g_seen.size(), 1u);
  EXPECT_EQ(g_seen[0].line, line);
  EXPECT_EQ(g_seen[0].state, LINE_DISCONNECTED);  // the code is set before the call
  EXPECT_EQ(line->changeMark, 0);

  line->Connect(1);
  ASSERT_EQ(g_seen.size(), 2u);
  EXPECT_EQ(g_seen[1].state, LINE_CONNECTED);
}

TEST_F(LineTest, WithoutACallbackStateChangesStayUnshown) {
  ASSERT_EQ(LineStatusCallback, nullptr);
  EXPECT_EQ(NotifyLineStatus(line, "text"), 0);
  line->Connect(1);
  EXPECT_EQ(line->up, 1);
  line->Disconnect(0, 1);
  EXPECT_EQ(line->stateCode, LINE_DISCONNECTED);
  EXPECT_EQ(line->changeMark, 1);  // still waiting to be shown
  EXPECT_TRUE(g_seen.empty());
}

// A proxy may put its own function in front of the shell's and pass calls on.
LINESTATUSFN g_next = nullptr;
int g_frontCalls = 0;
void Front(LINKINTERFACE* line, const char* text) {
  ++g_frontCalls;
  if (g_next) g_next(line, text);
}

TEST_F(LineTest, ACallbackCanBeChainedInFront) {
  EXPECT_EQ(SetLineStatusCallback(&Record), nullptr);
  // Setting a callback returns the one it replaces: null the first time, Record now. Front needs
  // that value to pass calls on; with g_next still null it would only count them.
  g_next = SetLineStatusCallback(&Front);
  EXPECT_EQ(g_next, &Record);
  g_frontCalls = 0;
  line->SetState(LINE_BUSY);
  EXPECT_EQ(NotifyLineStatus(line, "busy"), 1);
  EXPECT_EQ(g_frontCalls, 1);
  ASSERT_EQ(g_seen.size(), 1u);
  EXPECT_EQ(g_seen[0].state, LINE_BUSY);
  EXPECT_EQ(g_seen[0].text, "busy");
  // A null line yields 0 even though a callback is installed.
  EXPECT_EQ(NotifyLineStatus(nullptr, "none"), 0);
}

TEST_F(LineTest, ActiveWhenUpConnectingOrASatelliteDials) {
  struct CASE {
    int32_t up, connecting, satellite, satConnecting, satRequested, active;
  };
  // For example, {0, 0, 1, 0, 1, 1} is a satellite line that is neither up nor connecting, yet
  // active because a satellite connect was requested.
  const CASE cases[] = {
      {0, 0, 0, 0, 0, 0}, {1, 0, 0, 0, 0, 1}, {0, 1, 0, 0, 0, 1},
      {0, 0, 1, 0, 0, 0}, {0, 0, 1, 1, 0, 1}, {0, 0, 1, 0, 1, 1},
      {0, 0, 0, 1, 1, 0},  // only a satellite line counts its satellite's dialling
  };
  for (const CASE& c : cases) {
    line->up = c.up;
    line->connecting = c.connecting;
    line->satellite = c.satellite;
    line->satelliteConnecting = c.satConnecting;
    line->satelliteConnectRequested = c.satRequested;
    EXPECT_EQ(line->IsActive(0), c.active) << c.up << c.connecting << c.satellite << c.satConnecting
                                           << c.satRequested;
  }
}

TEST_F(LineTest, TextFieldsAreCutToTheirSize) {
  std::string longName(400, 'n');
  line->SetName(longName.c_str());
  // Of 400 characters the first 255 stay, and of the 200 in the status text 127. A null status
  // text empties the field.
  EXPECT_EQ(std::string(line->name), longName.substr(0, 255));
  line->SetStatusText(std::string(200, 's').c_str());
  EXPECT_EQ(std::string(line->statusText).size(), 127u);
  line->SetStatusText(nullptr);
  EXPECT_STREQ(line->statusText, "");
  EXPECT_EQ(line->GetInfo(), nullptr);
  EXPECT_EQ(line->IsAddressValid("anything"), 1);
}

TEST(LinkControl, DefaultsAndTheLinesItOffers) {
  ASSERT_NE(DefaultLinkControl, nullptr);
  ASSERT_NE(LinkInterfaces, nullptr);
  EXPECT_TRUE(LinkInterfaces->HasMutex());
  EXPECT_EQ(DefaultLinkControl->ClassTag(), MakeTag("LNKC"));
  EXPECT_EQ(DefaultLinkControl->framed, 0);
  EXPECT_EQ(DefaultLinkControl->receiveHook, nullptr);
  EXPECT_EQ(DefaultLinkControl->Lines(), LinkInterfaces);

  LINKCONTROL* control = new LINKCONTROL();
  control->AddRef();
  CHAIN<LINKINTERFACE>* own = new CHAIN<LINKINTERFACE>(1);
  own->AddRef();
  // A control with a chain of its own offers that one, while DefaultLinkControl offers the shared
  // LinkInterfaces.
  control->lines = own;
  EXPECT_EQ(control->Lines(), own);
  control->ReleaseLink(nullptr);
  EXPECT_EQ(control->UpdateLink(nullptr), 0);
  own->Release();
  control->Release();
}

}  // namespace
