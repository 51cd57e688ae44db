/*
 * Checks the communication settings, the address tests of the controls, the registration of links
 * for socket events, and what the modules set up at start. Address tests put one interface into
 * the shared LocalInterfaces chain and install a scripted resolver, both removed again in
 * TearDown. Event tests build on SocketTest but replace WSAAsyncSelect in the control's table with
 * a recorder, then set link fields by hand and compare the mask asked for. The recorder writes to
 * a global that SetUp resets before each test. The start test calls no registration itself, so it
 * depends on the modules having done so.
 */
#include "comms/tcpctl.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "comms/dialer.h"
#include "comms/tcpiface.h"
#include "comms/winsockd.h"
#include "os/oslib.h"
#include "socktest.h"

namespace {

// The result is in network byte order. Malformed text parses to 0, so a mistyped literal would
// compare as 0.0.0.0.
uint32_t A(const char* dotted) { return ParseIpAddress(dotted); }

// ---- the settings record -------------------------------------------------------

TEST(CommSettingsTest, DefaultsAreTheConfigurationsUntilTheMainRoutineCopiesItsOwn) {
  // A fresh record is used instead of the global CommSettings, which other fixtures change while
  // they run.
  const COMMSETTINGS s;
  EXPECT_EQ(s.dynamicRoutingUpdate, 0);
  EXPECT_EQ(s.phonebookRoutingUpdate, 0);
  EXPECT_EQ(s.multipleDefaultRoutes, 1);
  EXPECT_EQ(s.asyncDns, 1);
  EXPECT_EQ(s.asyncSelect, 1);
  EXPECT_EQ(s.keepAlive, 1);
  EXPECT_EQ(s.localLoop, 1);
  EXPECT_EQ(s.blockOnShutdown, 1);
  EXPECT_EQ(s.maximumDefaultRoutes, 0);
  EXPECT_EQ(s.fixedRoutingMetric, 0);
  EXPECT_EQ(s.alternateDialer, 0);
  EXPECT_EQ(s.localNetworking, 0);
  EXPECT_EQ(s.defaultLocalNetworkSpeed, 0);
  EXPECT_EQ(s.localHostRouting, 1);
  EXPECT_EQ(s.localSubnetMask, A("255.255.255.0"));
  EXPECT_EQ(s.dialingLimit, 0);
}

TEST(CommSettingsTest, OnlyAWholeDottedMaskIsTaken) {
  struct CASE {
    const char* text;
    int taken;
    const char* mask;  // the mask afterwards
  };
  // Far longer than any dotted address, so length alone must not upset the parse.
  const std::string longText(300, '9');
  const CASE cases[] = {
      {"255.255.0.0", 1, "255.255.0.0"},
      {"255.255.255.252", 1, "255.255.255.252"},
      {"", 0, "255.255.255.0"},
      {nullptr, 0, "255.255.255.0"},
      {"255.255.0", 0, "255.255.255.0"},
      {"255.255.256.0", 0, "255.255.255.0"},
      {"255.255.255.0.1", 0, "255.255.255.0"},
      {"mask", 0, "255.255.255.0"},
      {longText.c_str(), 0, "255.255.255.0"},
  };
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.text ? c.text : "(null)");
    COMMSETTINGS s;
    EXPECT_EQ(s.SetLocalSubnetMask(c.text), c.taken);
    EXPECT_EQ(s.localSubnetMask, A(c.mask));
  }
}

// ---- the controls --------------------------------------------------------------

// A local interface 127.20.0.1/24 for the address tests.
class ControlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    face = new TCPINTERFACE("local");
    face->address = A("127.20.0.1");
    face->subnetMask = A("255.255.255.0");
    face->AddRef();
    LocalInterfaces->Append(face);
  }
  void TearDown() override {
    // The chain and the resolver are global; left in place they would change the answers in later
    // tests.
    LocalInterfaces->Clear(1);
    OsSetSocketResolver({});
  }
  TCPINTERFACE* face = nullptr;
};

TEST_F(ControlTest, ANewTcpControlHasTheSocketDefaultsAndTheSharedLines) {
  auto* control = new TCPCONTROL();
  control->AddRef();
  EXPECT_EQ(control->ClassTag(), MakeTag("TCPC"));
  // No chain has been assigned to this control, so it answers with the global one.
  EXPECT_EQ(control->Lines(), LinkInterfaces);
  EXPECT_EQ(control->listenBacklog, 1);
  EXPECT_EQ(control->acceptPacingCount, 5);
  EXPECT_EQ(control->acceptPacingFactor, 250);
  EXPECT_EQ(control->reuseAddress, 1);
  EXPECT_EQ(control->maximumLinks, 0);
  EXPECT_EQ(control->maximumReceiveSize, 0);
  EXPECT_EQ(control->maximumSendSize, 0);
  EXPECT_EQ(control->synchronousAccept, 0);
  EXPECT_EQ(control->listeningLink, nullptr);
  EXPECT_EQ(control->receiveFunction, nullptr);
  control->Release();
}

TEST_F(ControlTest, LocalAddressesAreLoopbackOrInsideALocalSubnet) {
  OsRegisterSocketLibraries();
  // The scripted resolver keeps the name cases independent of the machine's own lookup: gw.test
  // lies inside the local subnet, far.test outside, and other names fail.
  OsSetSocketResolver([](const char* name, std::string& canonical, std::vector<uint32_t>& out) {
    canonical = name;
    if (std::strcmp(name, "gw.test") == 0) out = {A("127.20.0.5")};
    if (std::strcmp(name, "far.test") == 0) out = {A("127.30.0.5")};
    return out.empty() ? int(winsock::WSANO_DATA) : 0;
  });
  auto* plain = new TCPCONTROL();
  plain->AddRef();
  auto* ws = new WINSOCKCONTROL();
  ws->AddRef();
  HMODULE module = LoadDll("WS2_32.DLL");
  ASSERT_NE(module, nullptr);
  WINSOCKFUNCTIONS table;
  ASSERT_EQ(ResolveWinsockFunctions(module, &table), 0);
  winsock::WSADATA session;
  // The session is started through the table itself, because the loop below switches the control
  // between having and not having the library.
  ASSERT_EQ(table.WSAStartup(kWsVersion21, &session), 0);

  struct CASE {
    const char* host;
    int resolve;
    int local;          // with the plain control and with the library
    int localResolved;  // with the library and resolve given
  };
  const CASE cases[] = {
      {"127.0.0.1", 0, 1, 1},      {"127.20.0.77", 0, 1, 1},  {"127.21.0.1", 0, 0, 0},
      {"0.0.0.0", 0, 0, 0},        {"255.255.255.255", 0, 0, 0}, {"127.20.0.1x", 0, 0, 0},
      {"127.20.0.300", 0, 0, 0},   {"", 0, 0, 0},             {nullptr, 0, 0, 0},
      {"gw.test", 1, 0, 1},        {"far.test", 1, 0, 0},     {"nowhere.test", 1, 0, 0},
  };
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.host ? c.host : "(null)");
    // The plain control is given the resolve flag too, yet gw.test is still not local for it: it
    // has no library to look the name up with.
    EXPECT_EQ(plain->IsLocalAddress(c.host, c.resolve), c.local);
    // Each row runs without the library, then with it, then with it and name resolution. Clearing
    // loaded undoes the attach left by the previous row.
    ws->loaded = 0;
    EXPECT_EQ(ws->IsLocalAddress(c.host, 0), c.local);
    ws->AttachFunctions(table, 1);
    EXPECT_EQ(ws->IsLocalAddress(c.host, 0), c.local);
    EXPECT_EQ(ws->IsLocalAddress(c.host, 1), c.localResolved);
  }
  // The library's conversion takes the short dotted forms as well; the program's
  // own parse does not.
  EXPECT_EQ(ws->IsLocalAddress("127.20.0", 0), 1);
  EXPECT_EQ(plain->IsLocalAddress("127.20.0", 0), 0);
  // Without a library the program's own parse answers; a name is no address.
  EXPECT_EQ(ParseHostAddress(nullptr, "127.20.0.9"), A("127.20.0.9"));
  // Failure is all ones here, unlike the one-argument ParseIpAddress, which answers 0.
  EXPECT_EQ(ParseHostAddress(nullptr, "gw.test"), 0xFFFFFFFFu);
  EXPECT_EQ(ParseHostAddress(ws, "127.20.0.9"), A("127.20.0.9"));
  table.WSACleanup();
  ws->loaded = 0;
  ws->Release();
  plain->Release();
  FreeDll(module);
}

// ---- asynchronous notification of a link ---------------------------------------

struct SELECTCALLS {
  int count = 0;
  uint32_t message = 0;
  // Starts at a value no row expects, so a recorded 0, which means cancel, cannot be mistaken for
  // no call.
  int32_t mask = -1;
  int answer = 0;
};
// Global because the recorder stands in for a plain function pointer and has no parameter to carry
// a context.
SELECTCALLS g_select;
int RecordingAsyncSelect(winsock::SOCKET, HWND, uint32_t message, int32_t mask) {
  ++g_select.count;
  g_select.message = message;
  g_select.mask = mask;
  return g_select.answer;
}

// A control in asynchronous-select mode whose library's WSAAsyncSelect records
// what it is asked; the link's state is set by hand.
class UpdateLinkTest : public SocketTest {
 protected:
  void SetUp() override {
    // The base SetUp switches asyncSelect off and creates the control, so the changes below must
    // follow it. The entry is replaced in this control's own table only.
    SocketTest::SetUp();
    CommSettings.asyncSelect = 1;
    g_select = SELECTCALLS{};
    control->functions.WSAAsyncSelect = &RecordingAsyncSelect;
    control->selectMessage = 1230;
    link = new TESTSOCKLINK(control, LINK_BOTH, 0);
    link->AddRef();
    link->open = 1;
    // No such socket was opened; the number only has to reach the recorder.
    link->socket = 77;
  }
  // The hand-made state is undone first: with the socket invalid and discarded set, the link's
  // destructor does not call Close on 77. The link goes before the base TearDown releases the
  // control it uses.
  void TearDown() override {
    link->open = 0;
    link->socket = link->values.invalidSocket;
    link->discarded = 1;
    link->Release();
    SocketTest::TearDown();
  }
  TESTSOCKLINK* link = nullptr;
};

TEST_F(UpdateLinkTest, TheMaskFollowsTheLinkAndTheLibraryIsAskedOnlyWhenItChanged) {
  using namespace winsock;
  struct CASE {
    const char* what;
    int32_t protocol;
    int listening, pending, connection, paused, more, shutdown;
    int32_t mask;
  };
  // Listening wins over pending, so the first row asks for accept and not connect. A paused
  // receive drops FD_READ and FD_OOB but keeps FD_WRITE; a sent shutdown drops FD_WRITE even with
  // more to send. Datagram links have no FD_CLOSE.
  const CASE cases[] = {
      {"listening", kProtocolTcp, 1, 1, 0, 0, 0, 0, FD_CLOSE | FD_ACCEPT},
      {"connecting", kProtocolTcp, 0, 1, 0, 0, 0, 0, FD_CLOSE | FD_CONNECT},
      {"connected", kProtocolTcp, 0, 0, 1, 0, 0, 0, FD_CLOSE | FD_READ | FD_OOB},
      {"more to send", kProtocolTcp, 0, 0, 1, 0, 1, 0, FD_CLOSE | FD_READ | FD_OOB | FD_WRITE},
      {"paused", kProtocolTcp, 0, 0, 1, 1, 1, 0, FD_CLOSE | FD_WRITE},
      {"shut down", kProtocolTcp, 0, 0, 1, 0, 1, 1, FD_CLOSE | FD_READ | FD_OOB},
      {"datagrams", kProtocolUdp, 0, 0, 1, 0, 0, 0, FD_READ | FD_OOB},
      {"nothing", kProtocolUdp, 0, 0, 1, 1, 0, 0, 0},
  };
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.what);
    link->protocol = c.protocol;
    link->listening = c.listening;
    link->pending = c.pending;
    link->connection = c.connection;
    link->receivePaused = c.paused;
    link->moreToSend = c.more;
    link->shutdownSent = c.shutdown;
    // Every row must cause exactly one call, which works because each mask differs from the one
    // before it. A new row with the same mask as its neighbour would fail the count.
    const int before = g_select.count;
    EXPECT_EQ(control->UpdateLink(link), 0);
    EXPECT_EQ(link->eventMask, c.mask);
    EXPECT_EQ(g_select.count, before + 1);
    EXPECT_EQ(g_select.mask, c.mask);
    EXPECT_EQ(g_select.message, c.mask ? 1230u : 0u);  // an empty mask cancels
    // Unchanged: the library is not asked again.
    EXPECT_EQ(control->UpdateLink(link), 0);
    EXPECT_EQ(g_select.count, before + 1);
  }
}

TEST_F(UpdateLinkTest, ClosedFailedAndPendingLinksAreAnsweredWithoutTheLibrary) {
  link->connection = 1;
  struct CASE {
    const char* what;
    void (*set)(TESTSOCKLINK*);
    int answer;
    int32_t dataReady;  // afterwards, from 0
  };
  // The first three rows leave dataReady alone. The others are links that have ended in some way:
  // they are refused registration, and dataReady goes from 0 to 1 so that a read still takes place
  // and finds the end.
  const CASE cases[] = {
      {"not open", [](TESTSOCKLINK* l) { l->open = 0; }, kLinkNotOpen, 0},
      {"notify pending", [](TESTSOCKLINK* l) { l->notifyPending = 1; }, 0, 0},
      {"by protocol number", [](TESTSOCKLINK* l) { l->protocol = kProtocolByNumber; }, 0, 0},
      {"reset", [](TESTSOCKLINK* l) { l->reset = 1; }, kLinkAsyncRefused, 1},
      {"refused", [](TESTSOCKLINK* l) { l->refused = 1; }, kLinkAsyncRefused, 1},
      {"closed with a mode", [](TESTSOCKLINK* l) { l->closeMode = 1; }, kLinkAsyncRefused, 1},
      {"close event held", [](TESTSOCKLINK* l) { l->closeEvent = winsock::FD_CLOSE; }, kLinkAsyncRefused, 1},
  };
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.what);
    link->open = 1;
    // Clears whatever the previous row set, so each row tests one condition alone.
    link->notifyPending = link->reset = link->refused = link->closeMode = link->closeEvent = 0;
    link->protocol = kProtocolTcp;
    link->dataReady = 0;
    c.set(link);
    EXPECT_EQ(control->UpdateLink(link), c.answer);
    EXPECT_EQ(link->dataReady, c.dataReady);
    EXPECT_EQ(g_select.count, 0);
  }
  // Data already marked ready keeps its count.
  link->dataReady = 3;
  // The link still holds the close event from the last row. The mark is raised only from 0, so 3
  // stays 3.
  EXPECT_EQ(control->UpdateLink(link), kLinkAsyncRefused);
  EXPECT_EQ(link->dataReady, 3);
}

// The peer ended its sending and the end waits for a read that a paused
// receive puts off: a reply still going out is told when the socket takes
// more, or it would stop halfway with the connection open.
TEST_F(UpdateLinkTest, AfterThePeersEndTheSendingSideIsStillWatched) {
  using namespace winsock;
  link->protocol = kProtocolTcp;
  link->connection = 1;
  link->receivePaused = 1;
  EXPECT_EQ(control->UpdateLink(link), 0);
  // Connected but paused leaves only FD_CLOSE armed, the starting point for the steps below.
  ASSERT_EQ(link->eventMask, FD_CLOSE);
  link->closeEvent = FD_CLOSE;
  link->moreToSend = 1;
  link->dataReady = 0;
  // The answer is still a refusal even though the registration was renewed with FD_WRITE; callers
  // cannot take this code to mean that nothing is watched.
  EXPECT_EQ(control->UpdateLink(link), kLinkAsyncRefused);
  EXPECT_EQ(link->dataReady, 1) << "the end still waits for its read";
  EXPECT_EQ(link->eventMask, FD_CLOSE | FD_WRITE);
  EXPECT_EQ(g_select.mask, FD_CLOSE | FD_WRITE);
  const int asked = g_select.count;
  // All out: the socket is no longer watched for room.
  link->moreToSend = 0;
  EXPECT_EQ(control->UpdateLink(link), kLinkAsyncRefused);
  EXPECT_EQ(link->eventMask, FD_CLOSE);
  EXPECT_EQ(g_select.count, asked + 1);
  // A reset link is not watched for sending at all.
  link->moreToSend = 1;
  link->reset = 1;
  // Reset outweighs moreToSend: the mask stays as it was, so there is no further call.
  EXPECT_EQ(control->UpdateLink(link), kLinkAsyncRefused);
  EXPECT_EQ(link->eventMask, FD_CLOSE);
  EXPECT_EQ(g_select.count, asked + 1);
}

TEST_F(UpdateLinkTest, ARefusedRegistrationAnswersTheSocketErrorAndReleaseCancels) {
  link->connection = 1;
  g_select.answer = -1;
  // TCPGetLastError takes pendingError first, which makes the error expected here independent of
  // the library's own last error.
  link->pendingError = winsock::WSAENOTSOCK;
  EXPECT_EQ(control->UpdateLink(link), winsock::WSAENOTSOCK);
  EXPECT_EQ(g_select.count, 1);

  g_select.answer = 0;
  // The release asks the library once more even though the registration was refused, passing
  // message 0 and mask 0 to cancel.
  control->ReleaseLink(link);
  EXPECT_EQ(g_select.count, 2);
  EXPECT_EQ(g_select.mask, 0);
  EXPECT_EQ(g_select.message, 0u);
  EXPECT_EQ(link->eventMask, 0);
  control->ReleaseLink(link);  // nothing armed: the library is not asked
  EXPECT_EQ(g_select.count, 2);
}

// ---- module start ------------------------------------------------------------------

TEST(CommsModules, StartRegistersAndProbesTheSystemLibrariesByItself) {
  // Nothing in this test registers a library: the modules did it at start.
  HMODULE sockets = LoadDll("WS2_32.DLL");
  EXPECT_NE(sockets, nullptr);
  if (sockets) FreeDll(sockets);
  EXPECT_EQ(RemoteAccess.available, 1);
  EXPECT_EQ(RemoteAccess.entryProperties, 1);
  EXPECT_EQ(RemoteAccess.ipHelper, 1);
  EXPECT_NE(WinsockDlls, nullptr);
  EXPECT_NE(LinkInterfaces, nullptr);
  EXPECT_NE(LocalInterfaces, nullptr);
  EXPECT_NE(DefaultLinkControl, nullptr);
  // The dial extension is reached through the sockets library, whose event window
  // hands its dial messages to the dialer.
  EXPECT_EQ(DialExtension.start, &StartDialExtension);
  EXPECT_EQ(DialExtension.online, &IsDialerOnline);
  // Setting a handler returns the one before it, which is how the installed one is read here. It
  // must be put back afterwards, or dial messages would find no handler.
  WSDIALHANDLER installed = SetWinsockDialHandler(nullptr);
  EXPECT_EQ(installed, &DialMessageHandler);
  SetWinsockDialHandler(installed);
}

}  // namespace
