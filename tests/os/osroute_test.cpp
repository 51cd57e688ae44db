/*
 * Drives the route command line, the IP helper calls and the own-address lookup against a
 * simulated network, and checks the `ip route` commands, exit codes, routes and tables that come
 * out. The fixture gives each of its tests a fresh simulated network and installs it as the
 * backend, which is shared by the whole process. Tests that swap in another backend must therefore
 * put the fixture's one back before their own goes out of scope. The last two tests do without the
 * fixture: one parses route table text, the other reads the machine's real interfaces.
 */
#include "os/osroute.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "os/osiphlp.h"
#include "os/oslib.h"

namespace {

// The result is in network byte order, so it compares directly with the address and mask fields.
// Malformed text yields all ones, the same bits as 255.255.255.255.
uint32_t A(const char* dotted) { return inet_addr(dotted); }

// A null address or mask becomes 0, which describes an adapter without an address. Only Ethernet
// gets a hardware address, the six bytes 0x10 to 0x15.
OSNETIF Iface(const char* name, uint32_t index, uint32_t type, const char* address,
              const char* mask) {
  OSNETIF f;
  f.name = name;
  f.index = index;
  f.type = type;
  f.address = address ? A(address) : 0;
  f.mask = mask ? A(mask) : 0;
  f.adminUp = f.operUp = true;
  f.hardwareLength = type == OSIF_ETHERNET ? 6 : 0;
  for (uint32_t i = 0; i < f.hardwareLength; ++i) f.hardware[i] = static_cast<uint8_t>(0x10 + i);
  return f;
}

// A simulated network of a LAN adapter and a PPP line.
class NetView : public ::testing::Test {
 protected:
  void SetUp() override {
    // The indices are out of list order on purpose for the table test: ppp0 is listed third but
    // has the highest index, 7. eth1 has no address, so it counts as an interface but adds no
    // address row.
    net.SetInterfaces({Iface("lo", 1, OSIF_LOOPBACK, "127.0.0.1", "255.0.0.0"),
                       Iface("eth0", 2, OSIF_ETHERNET, "127.5.0.2", "255.255.255.0"),
                       Iface("ppp0", 7, OSIF_PPP, "127.1.0.1", "255.255.255.0"),
                       Iface("eth1", 3, OSIF_ETHERNET, nullptr, nullptr)});
    OsSetNetBackend(&net);
  }
  // Runs before `net` is destroyed, so the backend pointer never outlives its object.
  void TearDown() override { OsSetNetBackend(nullptr); }
  OSSIMNET net;
};

}  // namespace

TEST_F(NetView, RouteCommandLinesBecomeIpRouteCommands) {
  struct CASE {
    const char* line;
    const char* command;
  } cases[] = {
      {"ADD 0.0.0.0 MASK 0.0.0.0 127.1.0.1 METRIC 1", "ip route add 0.0.0.0/0 dev ppp0 metric 1"},
      {"add 127.1.0.0 mask 255.255.255.0 127.1.0.1 metric 2",
       "ip route add 127.1.0.0/24 dev ppp0 metric 2"},
      {"CHANGE 0.0.0.0 MASK 0.0.0.0 127.1.0.1 METRIC 3",
       "ip route replace 0.0.0.0/0 dev ppp0 metric 3"},
      {"ADD 127.9.0.0 MASK 255.255.0.0 127.5.0.1 METRIC 4",
       "ip route add 127.9.0.0/16 via 127.5.0.1 metric 4"},
      {"ADD 127.8.0.1 127.5.0.1", "ip route add 127.8.0.1/32 via 127.5.0.1 metric 1"},
      {"DELETE 127.9.0.0 MASK 255.255.0.0", "ip route del 127.9.0.0/16"},
  };
  for (const CASE& c : cases) {
    net.ClearCommands();
    OsRouteExe(c.line);
    ASSERT_EQ(net.Commands().size(), 1u) << c.line;
    EXPECT_EQ(net.Commands()[0], c.command);
  }
}

TEST_F(NetView, MalformedRouteCommandLinesRunNothing) {
  const char* lines[] = {
      "",
      "ADD",
      "ADD 0.0.0.0",
      "ADD 0.0.0.0 MASK",
      "ADD 0.0.0.0 MASK 0.0.0.0",
      "ADD 0.0.0.0 MASK 255.0.255.0 127.1.0.1",   // mask not contiguous
      "ADD 127.1.0.9 MASK 255.255.255.0 127.1.0.1",  // host bits outside the mask
      "ADD 0.0.0.0 MASK 0.0.0.0 127.1.0.256",
      "ADD 0.0.0.0 MASK 0.0.0.0 127.1.0.1 METRIC",
      "ADD 0.0.0.0 MASK 0.0.0.0 127.1.0.1 METRIC -1",
      "ADD 0.0.0.0 MASK 0.0.0.0 127.1.0.1 METRIC 99999",
      "ADD 0.0.0.0 MASK 0.0.0.0 127.1.0.1 METRIC 1 extra",
      "ADD 0.0.0.0 MASK 0.0.0.0 127.1.0.1;reboot",
      "PRINT",
      "DELETE 127.9.0.0 MASK 255.255.0.0 127.5.0.1",
  };
  // Every refusal answers 1. The command log is not cleared in between, so the one check at the
  // end covers all these lines.
  for (const char* line : lines) EXPECT_EQ(OsRouteExe(line), 1u) << line;
  EXPECT_EQ(OsRouteExe(nullptr), 1u);
  EXPECT_EQ(OsRouteExe(("ADD 0.0.0.0 MASK 0.0.0.0 127.1.0.1 " + std::string(300, 'x')).c_str()),
            1u);
  EXPECT_TRUE(net.Commands().empty());
}

TEST_F(NetView, AnExistingRouteRefusesAddButTakesChange) {
  EXPECT_EQ(OsRouteExe("ADD 0.0.0.0 MASK 0.0.0.0 127.1.0.1 METRIC 1"), 0u);
  // The refused ADD must leave the first route in place; the CHANGE then replaces it, which is why
  // one route is expected below.
  EXPECT_NE(OsRouteExe("ADD 0.0.0.0 MASK 0.0.0.0 127.1.0.1 METRIC 1"), 0u);
  EXPECT_EQ(OsRouteExe("CHANGE 0.0.0.0 MASK 0.0.0.0 127.1.0.1 METRIC 1"), 0u);
  ASSERT_EQ(net.Routes().size(), 1u);
  EXPECT_EQ(net.Routes()[0].ifIndex, 7u);
  EXPECT_EQ(OsRouteExe("DELETE 0.0.0.0 MASK 0.0.0.0"), 0u);
  EXPECT_NE(OsRouteExe("DELETE 0.0.0.0 MASK 0.0.0.0"), 0u);
  // Makes the next command fail with 2. That code must come back unchanged, and the failed ADD
  // must leave no route behind.
  net.QueueExitCode(2);
  EXPECT_EQ(OsRouteExe("ADD 127.9.0.0 MASK 255.255.0.0 127.5.0.1"), 2u);
  EXPECT_TRUE(net.Routes().empty());
}

TEST_F(NetView, TablesAskForTheirSizeAndDescribeTheInterfaces) {
  uint32_t size = 0;
  EXPECT_EQ(GetIpAddrTable(nullptr, &size, 1), IPHLP_INSUFFICIENT_BUFFER);
  // Three rows for four interfaces, since eth1 has no address.
  EXPECT_EQ(size, IpAddrTableSize(3));
  // One byte short, to hit the boundary. The failing call writes the needed size back into `size`,
  // and the resize below relies on that.
  std::vector<uint8_t> buf(size - 1);
  size = static_cast<uint32_t>(buf.size());
  EXPECT_EQ(GetIpAddrTable(reinterpret_cast<IPADDRTABLE*>(buf.data()), &size, 1),
            IPHLP_INSUFFICIENT_BUFFER);
  buf.resize(size);
  auto* addrs = reinterpret_cast<IPADDRTABLE*>(buf.data());
  ASSERT_EQ(GetIpAddrTable(addrs, &size, 0), IPHLP_NONE);
  ASSERT_EQ(addrs->count, 3u);
  EXPECT_EQ(addrs->rows[2].address, A("127.1.0.1"));
  EXPECT_EQ(addrs->rows[2].index, 7u);
  EXPECT_EQ(addrs->rows[2].mask, A("255.255.255.0"));

  size = 0;
  EXPECT_EQ(GetIfTable(nullptr, &size, 0), IPHLP_INSUFFICIENT_BUFFER);
  std::vector<uint8_t> ifbuf(size);
  auto* ifs = reinterpret_cast<IFTABLE*>(ifbuf.data());
  ASSERT_EQ(GetIfTable(ifs, &size, 0), IPHLP_NONE);
  ASSERT_EQ(ifs->count, 4u);
  EXPECT_STREQ(ifs->rows[1].description, "eth0");
  EXPECT_EQ(ifs->rows[1].type, uint32_t{OSIF_ETHERNET});
  EXPECT_EQ(ifs->rows[1].hardwareLength, 6u);
  // ppp0 comes last here, after eth1, matching the index order 1, 2, 3, 7.
  EXPECT_STREQ(ifs->rows[3].description, "PPP Adapter ppp0");

  IFROW row{};
  row.index = 7;
  ASSERT_EQ(GetIfEntry(&row), IPHLP_NONE);
  EXPECT_EQ(row.operStatus, uint32_t{IPHLP_IF_OPERATIONAL});
  row.index = 99;
  EXPECT_EQ(GetIfEntry(&row), IPHLP_FILE_NOT_FOUND);
  EXPECT_EQ(GetIfEntry(nullptr), IPHLP_INVALID_PARAMETER);
  EXPECT_EQ(GetIpAddrTable(nullptr, nullptr, 0), IPHLP_INVALID_PARAMETER);
}

TEST_F(NetView, ForwardEntriesSetRoutesThroughTheLinesInterface) {
  IPFORWARDROW r{};
  r.destination = 0;
  r.mask = 0;
  r.nextHop = A("127.1.0.1");
  r.ifIndex = 7;
  r.type = 3;
  r.protocol = 3;
  r.metric1 = 2;
  ASSERT_EQ(CreateIpForwardEntry(&r), IPHLP_NONE);
  // The refused second create still reaches the backend, so the same `add` command appears twice
  // in the log below.
  EXPECT_NE(CreateIpForwardEntry(&r), IPHLP_NONE);
  r.metric1 = 2;
  ASSERT_EQ(SetIpForwardEntry(&r), IPHLP_NONE);
  EXPECT_EQ(net.Commands(), (std::vector<std::string>{"ip route add 0.0.0.0/0 dev ppp0 metric 2",
                                                      "ip route add 0.0.0.0/0 dev ppp0 metric 2",
                                                      "ip route replace 0.0.0.0/0 dev ppp0 metric 2"}));
  uint32_t size = 0;
  EXPECT_EQ(GetIpForwardTable(nullptr, &size, 0), IPHLP_INSUFFICIENT_BUFFER);
  std::vector<uint8_t> buf(size);
  auto* table = reinterpret_cast<IPFORWARDTABLE*>(buf.data());
  ASSERT_EQ(GetIpForwardTable(table, &size, 0), IPHLP_NONE);
  ASSERT_EQ(table->count, 1u);
  EXPECT_EQ(table->rows[0].ifIndex, 7u);
  EXPECT_EQ(table->rows[0].metric1, 2u);
  // The destination is still 0, so no host bits are set and only the gap in the mask can cause the
  // refusal.
  r.mask = A("255.0.255.0");
  EXPECT_EQ(CreateIpForwardEntry(&r), IPHLP_CANNOT_CHANGE);
  EXPECT_EQ(CreateIpForwardEntry(nullptr), IPHLP_INVALID_PARAMETER);
}

TEST_F(NetView, OwnAddressesAreTheInterfacesAndFollowABackendChangeAtOnce) {
  struct CASE {
    const char* address;
    int own;
  } cases[] = {{"127.0.0.1", 1}, {"127.5.0.2", 1}, {"127.1.0.1", 1}, {"127.5.0.3", 0}, {"0.0.0.0", 0}};
  for (const CASE& c : cases) EXPECT_EQ(OsIsOwnAddress(A(c.address)), c.own) << c.address;

  // Another backend: its addresses, not the list read from the first.
  OSSIMNET other;
  std::vector<OSNETIF> many;
  // More addresses than a host usually has: the last ones count as well.
  for (uint32_t i = 1; i <= 100; ++i)
    many.push_back(Iface("eth", i, OSIF_ETHERNET, ("127.20.0." + std::to_string(i)).c_str(), "255.255.255.0"));
  other.SetInterfaces(many);
  OsSetNetBackend(&other);
  EXPECT_EQ(OsIsOwnAddress(A("127.5.0.2")), 0);
  EXPECT_EQ(OsIsOwnAddress(A("127.20.0.1")), 1);
  EXPECT_EQ(OsIsOwnAddress(A("127.20.0.100")), 1);
  EXPECT_EQ(OsIsOwnAddress(A("127.20.0.101")), 0);
  // `other` is destroyed when the test body ends, before TearDown, so it must be replaced here.
  // The checks after it also show that the 127.20.0.x list is gone again.
  OsSetNetBackend(&net);
  EXPECT_EQ(OsIsOwnAddress(A("127.5.0.2")), 1);
  EXPECT_EQ(OsIsOwnAddress(A("127.20.0.100")), 0);
}

TEST_F(NetView, OwnAddressesReadWhileTheListIsReplacedAreNeverHalfOfOne) {
  // Both lists hold 127.9.0.9, at different places; neither holds 127.9.9.9.
  OSSIMNET first, second;
  first.SetInterfaces({Iface("eth0", 2, OSIF_ETHERNET, "127.9.0.9", "255.255.255.0"),
                       Iface("eth1", 3, OSIF_ETHERNET, "127.9.0.1", "255.255.255.0")});
  second.SetInterfaces({Iface("eth0", 2, OSIF_ETHERNET, "127.9.0.2", "255.255.255.0"),
                        Iface("eth1", 3, OSIF_ETHERNET, "127.9.0.3", "255.255.255.0"),
                        Iface("eth2", 4, OSIF_ETHERNET, "127.9.0.9", "255.255.255.0")});
  OsSetNetBackend(&first);
  std::atomic<int> wrong{0};
  std::atomic<int> finished{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t)
    readers.emplace_back([&] {
      for (int i = 0; i < 20000; ++i) {
        if (!OsIsOwnAddress(A("127.9.0.9"))) ++wrong;
        if (OsIsOwnAddress(A("127.9.9.9"))) ++wrong;
      }
      ++finished;
    });
  // Swaps until all four readers are done, with a cap on the number of swaps so the loop ends in
  // any case. The readers are joined before the counter is judged and before both local backends
  // go away.
  for (int i = 0; i < 100000 && finished.load() < 4; ++i) OsSetNetBackend(i % 2 ? &first : &second);
  for (std::thread& reader : readers) reader.join();
  EXPECT_EQ(wrong.load(), 0);
  OsSetNetBackend(&net);
}

TEST(OsRouteTable, ParsesTheKernelsTableAndRefusesMalformedText) {
  const std::string good =
      "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n"
      "lo\t00000000\t0100007F\t0003\t0\t0\t5\t00000000\t0\t0\t0\n"
      "lo\t0000007F\t00000000\t0001\t0\t0\t0\t000000FF\t0\t0\t0\n";
  std::vector<OSROUTE> rows;
  ASSERT_TRUE(OsParseRouteTable(good, &rows));
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].gateway, A("127.0.0.1"));
  EXPECT_EQ(rows[0].metric, 5u);
  EXPECT_EQ(rows[1].destination, A("127.0.0.0"));
  EXPECT_EQ(rows[1].mask, A("255.0.0.0"));

  // One bad row refuses the whole text: the truncated sample still has a good first row, and its
  // second breaks off before the metric and mask.
  const std::string bad[] = {
      "",
      "lo\t00000000\t0100007F\t0003\t0\t0\t5\t00000000\n",  // no header
      good.substr(0, good.size() - 20),                       // truncated row
      "Iface\n lo\tZZ000000\t0100007F\t0003\t0\t0\t5\t00000000\n",
      "Iface\nlo\t000000000\t0100007F\t0003\t0\t0\t5\t00000000\n",
      "Iface\nlo\t00000000\t0100007F\t0003\t0\t0\t-5\t00000000\n",
      "Iface\n" + std::string(100, 'x') + "\t00000000\t0100007F\t0003\t0\t0\t5\t00000000\n",
  };
  for (const std::string& text : bad) {
    std::vector<OSROUTE> out = {OSROUTE{}};
    EXPECT_FALSE(OsParseRouteTable(text, &out)) << text;
    EXPECT_EQ(out.size(), 1u);  // untouched
  }
  EXPECT_EQ(OsMaskPrefix(A("255.255.255.0")), 24);
  EXPECT_EQ(OsMaskPrefix(0), 0);
  EXPECT_EQ(OsMaskPrefix(A("255.255.255.255")), 32);
  // A mask with a gap has no prefix length and gives -1, which keeps it apart from the valid
  // length 0 of an empty mask.
  EXPECT_EQ(OsMaskPrefix(A("255.0.255.0")), -1);
}

TEST(OsSystemNet, ReadsTheLoopbackInterfaceWithoutChangingAnything) {
  // Used directly and never installed as the backend, so only reads reach the real system.
  OSSYSNET sys;
  bool loopback = false;
  for (const OSNETIF& f : sys.Interfaces())
    if (f.address == A("127.0.0.1")) {
      loopback = true;
      EXPECT_EQ(f.name, "lo");
      EXPECT_EQ(f.type, uint32_t{OSIF_LOOPBACK});
      EXPECT_EQ(f.mask, A("255.0.0.0"));
    }
  EXPECT_TRUE(loopback);
  sys.Routes();  // readable or empty, never a failure
  OsRegisterIpHelperLibrary();
  HMODULE lib = OsLoadLibrary("IPHLPAPI.DLL");
  ASSERT_NE(lib, nullptr);
  // The lookup by name must give the very function this test links against, not a wrapper around
  // it.
  EXPECT_EQ(OsGetProcByName(lib, "CreateIpForwardEntry"),
            reinterpret_cast<void*>(&CreateIpForwardEntry));
  OsFreeLibrary(lib);
}
