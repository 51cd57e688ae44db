// The host's network view: its interfaces with their IPv4 addresses, its IPv4
// route table, and changes to that table. Two backends: the system's (interfaces
// from getifaddrs and /sys/class/net, routes from /proc/net/route, changes through
// `ip route`), and a simulated one that keeps its own tables and records the
// `ip route` commands it would have run, so tests never touch this machine's routes.
//
// OsRouteExe takes the command line of the route program ("ADD <destination> MASK
// <mask> <gateway> METRIC <n>", "CHANGE ...", "DELETE <destination> [MASK <mask>]")
// and carries it out as the matching `ip route` command. A gateway that is one of
// the host's own addresses becomes a route through that address's interface, as a
// point-to-point line has no other next hop.
#pragma once
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

// Interface types (as the IP helper tables give them).
enum : uint32_t { OSIF_OTHER = 1, OSIF_ETHERNET = 6, OSIF_PPP = 23, OSIF_LOOPBACK = 24 };

// One interface, with one of its IPv4 addresses (address 0: none). An interface
// with several addresses appears once per address. Addresses in network order.
struct OSNETIF {
  std::string name;
  uint32_t index = 0;
  uint32_t type = OSIF_OTHER;
  uint32_t address = 0;
  uint32_t mask = 0;
  uint32_t mtu = 0;
  bool adminUp = false;
  bool operUp = false;
  uint32_t hardwareLength = 0;
  uint8_t hardware[8] = {};
};

struct OSROUTE {
  uint32_t destination = 0;  // network order
  uint32_t mask = 0;
  uint32_t gateway = 0;      // 0: through the interface itself
  uint32_t ifIndex = 0;
  uint32_t metric = 0;
};

class OSNETBACKEND {
 public:
  virtual ~OSNETBACKEND() = default;
  virtual std::vector<OSNETIF> Interfaces() = 0;
  virtual std::vector<OSROUTE> Routes() = 0;
  // Runs `ip` with these arguments (argv[0] is "ip"); its exit code.
  virtual uint32_t RunIp(const std::vector<std::string>& argv) = 0;
};

// The system's network view.
class OSSYSNET : public OSNETBACKEND {
 public:
  std::vector<OSNETIF> Interfaces() override;
  std::vector<OSROUTE> Routes() override;
  uint32_t RunIp(const std::vector<std::string>& argv) override;
};

// A network of its own for tests and demonstrations.
class OSSIMNET : public OSNETBACKEND {
 public:
  std::vector<OSNETIF> Interfaces() override;
  std::vector<OSROUTE> Routes() override;
  // Records the command ("ip route add 0.0.0.0/0 dev ppp0 metric 1") and applies it
  // to the simulated table: add fails (2) when the same destination, mask and metric
  // exist, replace sets, del removes (2 when missing). A queued exit code is
  // answered instead, without applying the command.
  uint32_t RunIp(const std::vector<std::string>& argv) override;

  void SetInterfaces(std::vector<OSNETIF> interfaces);
  void SetRoutes(std::vector<OSROUTE> routes);
  void QueueExitCode(uint32_t code);
  std::vector<std::string> Commands();
  void ClearCommands();

 private:
  std::mutex m_mutex;
  std::vector<OSNETIF> m_interfaces;
  std::vector<OSROUTE> m_routes;
  std::vector<std::string> m_commands;
  std::vector<uint32_t> m_exitCodes;
};

// The backend every call uses; null restores the system's. The caller keeps it alive.
void OsSetNetBackend(OSNETBACKEND* backend);
OSNETBACKEND& OsNetBackend();
// Whether an IPv4 address (network order) is one of this host's own, on any
// interface. The list is read again at most every few seconds, and at once when
// the backend changes.
int OsIsOwnAddress(uint32_t address);

// The route program: the exit code (0 success, 1 a malformed command line, else
// the exit code of `ip`).
uint32_t OsRouteExe(const char* arguments);
// Adds (or with replace, sets) a route; a gateway that is a local address, or 0,
// routes through the interface of that index. 0 on success, else the exit code.
uint32_t OsSetRoute(const OSROUTE& route, bool replace);

// Parses the text of /proc/net/route; false (and nothing kept) when it is malformed.
bool OsParseRouteTable(const std::string& text, std::vector<OSROUTE>* out);
// The prefix length of a contiguous mask (network order), or -1.
int OsMaskPrefix(uint32_t mask);
