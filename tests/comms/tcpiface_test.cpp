/*
 * Checks dotted address parsing and formatting, the choice of a line for a new link, the numbering
 * of lines, and the subnet mask given to a local address. Selection tests give a control a private
 * chain, so the shared LinkInterfaces chain plays no part in them; the numbering test fills the
 * shared chain and empties it again. Status changes are observed through a global callback that
 * appends to g_seen. Mask tests swap in a simulated network and must put back both it and
 * CommSettings.
 */
#include "comms/tcpiface.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "comms/tcpctl.h"
#include "os/osroute.h"

namespace {

TEST(IpAddress, ParsesDottedTextAndRefusesMalformedAndOutOfRangeParts) {
  struct CASE {
    const char* text;
    int ok;
    uint8_t bytes[4];
  } cases[] = {
      {"10.0.0.1", 1, {10, 0, 0, 1}},
      {"10.0.0.1.", 1, {10, 0, 0, 1}},  // one dot after the fourth part
      {"255.255.255.255", 1, {255, 255, 255, 255}},
      {"0.0.0.0", 1, {0, 0, 0, 0}},     // an address, not a failure
      {"10.0.0", 0, {}},
      {"10.0.0.1x", 0, {}},
      {"10.0.0.1..", 0, {}},
      {"10.0.0.256", 0, {}},            // no longer taken modulo 256
      {"999.1.1.1", 0, {}},
      {"10..0.1", 0, {}},
      {"", 0, {}},
      {"0010.0.0.1", 0, {}},
      {"1.2.3.4.5", 0, {}},
      {" 1.2.3.4", 0, {}},
  };
  for (const CASE& c : cases) {
    uint32_t address = 0xDEADBEEF;
    EXPECT_EQ(ParseIpAddress(c.text, &address), c.ok) << c.text;
    // For refused text only the return value is checked; what happens to the output is left open.
    if (c.ok) {
      EXPECT_EQ(std::memcmp(&address, c.bytes, 4), 0) << c.text;
    }
  }
  EXPECT_EQ(ParseIpAddress(nullptr, nullptr), 0);
  // 99999 digits and a terminator: one endless part that has to be refused without overflowing.
  std::vector<char> big(100000, '1');
  big.back() = 0;
  EXPECT_EQ(ParseIpAddress(big.data()), 0u);
  char text[16];
  EXPECT_STREQ(FormatIpAddress(ParseIpAddress("192.168.1.20"), TEXTSPAN(text, 16)), "192.168.1.20");
  char small[6];
  EXPECT_STREQ(FormatIpAddress(ParseIpAddress("192.168.1.20"), TEXTSPAN(small, 6)), "192.1");
}

struct SEEN {
  LINKINTERFACE* line;
  // Copied when the callback runs, because the line's own stateCode can change afterwards.
  int32_t state;
};
std::vector<SEEN> g_seen;
void Record(LINKINTERFACE* line, const char*) { g_seen.push_back({line, line->stateCode}); }

// A chain of lines of its own, handed to a control.
class LineTable : public ::testing::Test {
 protected:
  // The callback is global and is removed first. The lines leave the chain before the references
  // taken in Add are given up.
  ~LineTable() override {
    SetLineStatusCallback(nullptr);
    chain.Clear(0);
    for (TCPINTERFACE* line : made) line->Release();
  }
  // Builds a line that passes every usability check, so a test can spoil one field at a time. A
  // satellite is never its own line as well.
  TCPINTERFACE* Add(int32_t links, int32_t idle, int32_t credit, int satellite = 0) {
    auto* line = new TCPINTERFACE("line");
    line->AddRef();
    line->up = 1;
    line->down = 0;
    line->enabled = 1;
    line->ownLine = satellite ? 0 : 1;
    line->satellite = satellite;
    line->links = links;
    line->idleLinks = idle;
    line->spareCredit = credit;
    chain.Append(line);
    made.push_back(line);
    return line;
  }
  LINKINTERFACE* Select(int allowSatellites = 0, LINKINTERFACE* excluded = nullptr) {
    control.lines = &chain;
    return SelectLine(&control, nullptr, excluded, allowSatellites);
  }

  CHAIN<LINKINTERFACE> chain{1};
  std::vector<TCPINTERFACE*> made;
  // Declared last and so destroyed first, while the chain that its lines pointer refers to still
  // exists.
  TCPCONTROL control;
};

TEST_F(LineTable, LeastLoadWinsWithIdleLinksAndSpareCreditCounted) {
  // Load is links less idle links: 3 - 0 = 3 here against 3 - 2 = 1 for the other, which therefore
  // wins.
  TCPINTERFACE* busy = Add(3, 0, 0);
  TCPINTERFACE* idle = Add(3, 2, 0);
  EXPECT_EQ(Select(), idle);
  // Load 4 with credit 2 competes as 3: equal to "busy", both have links and the
  // larger credit replaces the kept line; the credit is spent by one.
  busy->links = 3;
  idle->idleLinks = 0;
  idle->links = 4;
  idle->spareCredit = 2;
  EXPECT_EQ(Select(), idle);
  EXPECT_EQ(idle->spareCredit, 1);
}

TEST_F(LineTable, EqualLoadPrefersALineWithoutLinksAndSkipsUnusableOnes) {
  TCPINTERFACE* first = Add(0, 0, 0);
  first->links = 1;
  first->idleLinks = 1;  // load 0 but with links
  TCPINTERFACE* empty = Add(0, 0, 0);
  EXPECT_EQ(Select(), empty);
  // Each mark alone must rule the line out, so it is cleared again before the next is tried.
  for (auto mark : {&LINKINTERFACE::freed, &LINKINTERFACE::unusable, &LINKINTERFACE::stopped}) {
    empty->*mark = 1;
    EXPECT_EQ(Select(), first);
    empty->*mark = 0;
  }
  empty->enabled = 0;
  EXPECT_EQ(Select(), first);
  empty->enabled = 1;
  empty->up = 0;
  EXPECT_EQ(Select(), first);
  // The other line is still down from the step above, so excluding this one leaves nothing to
  // choose.
  EXPECT_EQ(Select(0, first), nullptr);  // the excluded line is never chosen
}

TEST_F(LineTable, SatelliteWhoseLineIsDownIsAskedToConnectAndNotChosen) {
  g_seen.clear();
  SetLineStatusCallback(&Record);
  TCPINTERFACE* satellite = Add(0, 0, 0, 1);
  EXPECT_EQ(Select(0), nullptr);  // satellites not allowed
  EXPECT_EQ(Select(1), nullptr);  // allowed, but its line is down
  // One entry after two calls: the request came from the call that allowed satellites, not from
  // the one that did not.
  ASSERT_EQ(g_seen.size(), 1u);
  EXPECT_EQ(g_seen[0].state, LINE_CONNECT_REQUESTED);
  // Set by hand, since the recording callback does nothing about the request.
  satellite->satelliteConnectRequested = 1;
  EXPECT_EQ(Select(1), nullptr);
  EXPECT_EQ(g_seen.size(), 1u);  // asked once only
  TCPINTERFACE* own = Add(5, 0, 0);
  EXPECT_EQ(Select(1), own);  // falls back to the own line
  satellite->satelliteUp = 1;
  // Now that its line is up, the satellite's load of 0 beats the own line's 5.
  EXPECT_EQ(Select(1), satellite);
}

TEST(LinkInterfaceNumbers, CountOnlyEnabledLinesThatAreNotFreed) {
  ASSERT_NE(LinkInterfaces, nullptr);
  auto* a = new TCPINTERFACE("a");
  auto* b = new TCPINTERFACE("b");
  auto* c = new TCPINTERFACE("c");
  for (auto* l : {a, b, c}) {
    l->AddRef();
    l->enabled = 1;
    LinkInterfaces->Append(l);
  }
  b->freed = 1;
  // Numbers start at 1 and skip the freed line, so the third line becomes number 2. This holds
  // only if the shared chain had no other enabled line when the test began.
  EXPECT_EQ(GetLinkInterface(0), nullptr);
  EXPECT_EQ(GetLinkInterface(1), a);
  EXPECT_EQ(GetLinkInterface(2), c);
  EXPECT_EQ(GetLinkInterface(3), nullptr);
  // Without a status callback a line is connected directly: state 9 and up.
  EXPECT_EQ(ConnectLinkInterface(2, 1, 0), 1);
  EXPECT_EQ(c->up, 1);
  EXPECT_EQ(c->stateCode, LINE_CONNECTED);
  EXPECT_EQ(IsLinkInterfaceActive(2, 0), 1);
  EXPECT_EQ(ConnectLinkInterface(2, 0, 0), 1);
  EXPECT_EQ(c->stateCode, LINE_DISCONNECTED);
  EXPECT_EQ(ConnectLinkInterface(9, 1, 0), 0);
  // Empties the shared chain, which later tests would otherwise find filled.
  FreeLinkInterfaces();
  EXPECT_EQ(LinkInterfaces->Count(), 0);
}

// A local interface takes the mask the system gives the address (the loopback's is
// 255.0.0.0), not the configured one; an address the system does not know keeps
// the configured mask.
TEST(CommunicationSettings, ALocalAddressTakesTheSystemsSubnetMask) {
  auto face = [](const char* name, const char* address, const char* mask) {
    OSNETIF f;
    f.name = name;
    f.address = address ? ParseIpAddress(address) : 0;
    f.mask = mask ? ParseIpAddress(mask) : 0;
    return f;
  };
  // The backend is installed by pointer, so it has to be removed before this local object goes out
  // of scope.
  OSSIMNET net;
  net.SetInterfaces({face("lo", "127.0.0.1", "255.0.0.0"), face("eth0", "10.1.2.3", "255.255.252.0"),
                     face("eth1", nullptr, nullptr)});
  OsSetNetBackend(&net);
  const COMMSETTINGS saved = CommSettings;
  CommSettings.localSubnetMask = ParseIpAddress("255.255.255.0");
  struct CASE {
    const char* address;
    const char* mask;
  } cases[] = {{"127.0.0.1", "255.0.0.0"},
               {"127.0.0.5", "255.0.0.0"},
               {"10.1.2.3", "255.255.252.0"},
               {"10.1.1.9", "255.255.252.0"},
               {"192.168.7.7", "255.255.255.0"}};
  for (const CASE& c : cases)
    EXPECT_EQ(LocalSubnetMask(ParseIpAddress(c.address)), ParseIpAddress(c.mask)) << c.address;
  CommSettings = saved;
  OsSetNetBackend(nullptr);
  // The machine's own loopback interface.
  EXPECT_EQ(LocalSubnetMask(ParseIpAddress("127.0.0.1")), ParseIpAddress("255.0.0.0"));
}

TEST(CommunicationSettings, DefaultsAndSubnetMask) {
  COMMSETTINGS s;
  EXPECT_EQ(s.asyncSelect, 1);
  EXPECT_EQ(s.localHostRouting, 1);
  EXPECT_EQ(s.dynamicRoutingUpdate, 0);
  EXPECT_EQ(s.localSubnetMask, ParseIpAddress("255.255.255.0"));
  EXPECT_EQ(s.SetLocalSubnetMask(""), 0);
  // 300 does not fit in one part, so the text is refused as a whole and the first three parts are
  // not applied.
  EXPECT_EQ(s.SetLocalSubnetMask("255.255.0.300"), 0);
  EXPECT_EQ(s.localSubnetMask, ParseIpAddress("255.255.255.0"));
  EXPECT_EQ(s.SetLocalSubnetMask("255.255.0.0"), 1);
  EXPECT_EQ(s.localSubnetMask, ParseIpAddress("255.255.0.0"));
  TCPCONTROL control;
  EXPECT_EQ(control.listenBacklog, 1);
  EXPECT_EQ(control.reuseAddress, 1);
  EXPECT_EQ(control.Lines(), LinkInterfaces);
  EXPECT_EQ(control.IsLocalAddress("127.0.0.1", 0), 1);
  EXPECT_EQ(control.IsLocalAddress("0.0.0.0", 0), 0);
  EXPECT_EQ(control.IsLocalAddress("not an address", 0), 0);
}

}  // namespace
