/*
 * Reads the host's interfaces and routes, and changes routes by composing `ip route` commands from
 * either a structure or a textual ADD, CHANGE or DELETE request. Reads and commands go through a
 * replaceable backend: one asks the system and starts the real program, the other keeps tables in
 * memory and applies the commands to them. IPv4 addresses and masks are held in network byte order
 * throughout, so they are compared and masked without conversion. A separate cache answers whether
 * an address belongs to the host, so that frequent callers need not list the interfaces each time.
 */
#include "os/osroute.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "os/osproc.h"

namespace {

// Null selects the system's view. The pointer is not owned: a backend set here must stay alive
// until it has been replaced and no thread still uses it.
std::atomic<OSNETBACKEND*> g_backend{nullptr};

bool ParseDotted(const std::string& text, uint32_t* out) {
  in_addr a{};
  if (text.empty() || text.size() > 15 || inet_pton(AF_INET, text.c_str(), &a) != 1) return false;
  *out = a.s_addr;
  return true;
}

std::string Dotted(uint32_t address) {
  char buf[INET_ADDRSTRLEN] = {};
  in_addr a{};
  a.s_addr = address;
  inet_ntop(AF_INET, &a, buf, sizeof buf);
  return buf;
}

uint32_t MaskOfPrefix(int prefix) {
  if (prefix <= 0) return 0;
  // For 24, 0xFFFFFFFF >> 24 is 0xFF and its complement 0xFFFFFF00, or 255.255.255.0. 32 is
  // handled apart because shifting a 32-bit value by 32 is undefined.
  return htonl(prefix >= 32 ? 0xFFFFFFFFu : ~(0xFFFFFFFFu >> prefix));
}

// A file that cannot be opened gives an empty string, which the callers turn into OSIF_OTHER for a
// type and 0 for an mtu.
std::string ReadSmallFile(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line.substr(0, 64);
}

uint32_t TypeOfArp(const std::string& text) {
  if (text == "1") return OSIF_ETHERNET;
  if (text == "512") return OSIF_PPP;
  if (text == "772") return OSIF_LOOPBACK;
  return OSIF_OTHER;
}

// Parses `ip route add|replace|del <d>/<p> [via <g>|dev <if>] [metric <n>]` for the
// simulated table.
bool ParseIpRoute(const std::vector<std::string>& argv, const std::vector<OSNETIF>& ifs,
                  std::string* verb, OSROUTE* r) {
  // The verb is handed back unchecked; OSSIMNET::RunIp refuses the ones it does not know.
  if (argv.size() < 4 || argv[0] != "ip" || argv[1] != "route") return false;
  *verb = argv[2];
  size_t slash = argv[3].find('/');
  if (slash == std::string::npos || !ParseDotted(argv[3].substr(0, slash), &r->destination))
    return false;
  int prefix = std::atoi(argv[3].c_str() + slash + 1);
  if (prefix < 0 || prefix > 32) return false;
  r->mask = MaskOfPrefix(prefix);
  for (size_t i = 4; i + 1 < argv.size(); i += 2) {
    if (argv[i] == "via") {
      if (!ParseDotted(argv[i + 1], &r->gateway)) return false;
    } else if (argv[i] == "dev") {
      // A name that matches no interface leaves ifIndex as it was and is not an error.
      for (const OSNETIF& f : ifs)
        if (f.name == argv[i + 1]) r->ifIndex = f.index;
    } else if (argv[i] == "metric") {
      r->metric = static_cast<uint32_t>(std::strtoul(argv[i + 1].c_str(), nullptr, 10));
    } else {
      return false;
    }
  }
  return true;
}

}  // namespace

// --- The system's view -------------------------------------------------------------

std::vector<OSNETIF> OSSYSNET::Interfaces() {
  std::vector<OSNETIF> out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  struct HW {
    std::string name;
    uint32_t length;
    uint8_t bytes[8];
  };
  std::vector<HW> hardware;
  std::vector<std::string> withAddress;
  // getifaddrs returns one entry per address, and the link-layer address comes in an entry of its
  // own. These are gathered first so that the IPv4 entries can be matched to them by name.
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    if (!i->ifa_addr || !i->ifa_name) continue;
    if (i->ifa_addr->sa_family == AF_PACKET) {
      auto* ll = reinterpret_cast<sockaddr_ll*>(i->ifa_addr);
      // Longer hardware addresses are cut to the 8 bytes that both structures hold.
      HW h{i->ifa_name, std::min<uint32_t>(ll->sll_halen, 8), {}};
      std::memcpy(h.bytes, ll->sll_addr, h.length);
      hardware.push_back(h);
    }
  }
  auto fill = [&](ifaddrs* i, OSNETIF& f) {
    f.name = i->ifa_name;
    f.index = if_nametoindex(i->ifa_name);
    f.type = TypeOfArp(ReadSmallFile("/sys/class/net/" + f.name + "/type"));
    f.adminUp = (i->ifa_flags & IFF_UP) != 0;
    f.operUp = (i->ifa_flags & IFF_RUNNING) != 0;
    f.mtu = static_cast<uint32_t>(std::atoi(ReadSmallFile("/sys/class/net/" + f.name + "/mtu").c_str()));
    for (const HW& h : hardware)
      if (h.name == f.name) {
        f.hardwareLength = h.length;
        std::memcpy(f.hardware, h.bytes, h.length);
      }
  };
  // An interface with two IPv4 addresses yields two results with the same name and index but
  // different addresses.
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    if (!i->ifa_addr || !i->ifa_name || i->ifa_addr->sa_family != AF_INET) continue;
    OSNETIF f;
    fill(i, f);
    f.address = reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr;
    if (i->ifa_netmask) f.mask = reinterpret_cast<sockaddr_in*>(i->ifa_netmask)->sin_addr.s_addr;
    withAddress.push_back(f.name);
    out.push_back(f);
  }
  // Interfaces without an IPv4 address appear once, with address 0.
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    if (!i->ifa_addr || !i->ifa_name || i->ifa_addr->sa_family != AF_PACKET) continue;
    if (std::find(withAddress.begin(), withAddress.end(), i->ifa_name) != withAddress.end())
      continue;
    OSNETIF f;
    fill(i, f);
    // Recording the name here as well keeps an interface from being added twice by this loop.
    withAddress.push_back(f.name);
    out.push_back(f);
  }
  // Freed only now, since the loops above read names and addresses straight from the list.
  freeifaddrs(list);
  return out;
}

std::vector<OSROUTE> OSSYSNET::Routes() {
  std::ifstream in("/proc/net/route");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  std::vector<OSROUTE> out;
  // The parser fills `out` only on full success, so a missing or malformed table gives an empty
  // list.
  OsParseRouteTable(text.substr(0, 1 << 20), &out);
  return out;
}

uint32_t OSSYSNET::RunIp(const std::vector<std::string>& argv) {
  std::string line;
  for (const char* path : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"}) {
    if (access(path, X_OK) == 0) {
      line = path;
      break;
    }
  }
  // 127 is the shell's usual code for a command not found; it is also returned when the process
  // cannot be started.
  if (line.empty()) return 127;
  // Starts at 1 because the full path found above takes the place of argv[0].
  for (size_t i = 1; i < argv.size(); ++i) line += " " + argv[i];
  OSPROCESS* process = nullptr;
  if (OsStartProcess(nullptr, line.c_str(), OSSHOW_DEFAULT, &process) != 0 || !process) return 127;
  uint32_t code = process->Wait();
  OsCloseProcess(process);
  return code;
}

// --- The simulated view ------------------------------------------------------------

std::vector<OSNETIF> OSSIMNET::Interfaces() {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_interfaces;
}

std::vector<OSROUTE> OSSIMNET::Routes() {
  // The copy is made under the lock, so the caller holds a snapshot that later commands do not
  // alter.
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_routes;
}

uint32_t OSSIMNET::RunIp(const std::vector<std::string>& argv) {
  std::lock_guard<std::mutex> lock(m_mutex);
  std::string text;
  for (const std::string& a : argv) text += (text.empty() ? "" : " ") + a;
  // Recorded before anything is decided, so commands that fail or are malformed appear in the list
  // too.
  m_commands.push_back(text);
  // A queued code replaces the simulation for one call: it is returned in the order queued, and
  // the route table is left unchanged.
  if (!m_exitCodes.empty()) {
    uint32_t code = m_exitCodes.front();
    m_exitCodes.erase(m_exitCodes.begin());
    return code;
  }
  std::string verb;
  OSROUTE r;
  if (!ParseIpRoute(argv, m_interfaces, &verb, &r)) return 1;
  auto same = [&](const OSROUTE& o) {
    // Metric is part of a route's identity, so the same destination and mask can be present twice
    // with metrics 1 and 5. The gateway is not: adding a route that differs only there is refused
    // with 2, while replace overwrites it.
    return o.destination == r.destination && o.mask == r.mask && o.metric == r.metric;
  };
  auto it = std::find_if(m_routes.begin(), m_routes.end(), same);
  if (verb == "add") {
    if (it != m_routes.end()) return 2;
    m_routes.push_back(r);
  } else if (verb == "replace") {
    if (it != m_routes.end())
      *it = r;
    else
      m_routes.push_back(r);
  } else if (verb == "del") {
    // Deletion ignores the metric and removes the first match, so with two such routes one call
    // takes away only the earlier one.
    auto any = std::find_if(m_routes.begin(), m_routes.end(), [&](const OSROUTE& o) {
      return o.destination == r.destination && o.mask == r.mask;
    });
    if (any == m_routes.end()) return 2;
    m_routes.erase(any);
  } else {
    return 1;
  }
  return 0;
}

void OSSIMNET::SetInterfaces(std::vector<OSNETIF> interfaces) {
  std::lock_guard<std::mutex> lock(m_mutex);
  // These also serve RunIp, which resolves a `dev` name against them.
  m_interfaces = std::move(interfaces);
}

void OSSIMNET::SetRoutes(std::vector<OSROUTE> routes) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_routes = std::move(routes);
}

void OSSIMNET::QueueExitCode(uint32_t code) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_exitCodes.push_back(code);
}

std::vector<std::string> OSSIMNET::Commands() {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_commands;
}

void OSSIMNET::ClearCommands() {
  std::lock_guard<std::mutex> lock(m_mutex);
  // Only the record is emptied; queued exit codes and the routes stay.
  m_commands.clear();
}

// --- Shared ------------------------------------------------------------------------

void OsSetNetBackend(OSNETBACKEND* backend) { g_backend.store(backend); }

namespace {

// Fetches addresses alone, without the files under /sys that Interfaces opens for each entry,
// which keeps a cache refresh cheap.
std::vector<uint32_t> SystemAddresses() {
  std::vector<uint32_t> out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  for (ifaddrs* i = list; i; i = i->ifa_next)
    if (i->ifa_addr && i->ifa_addr->sa_family == AF_INET)
      out.push_back(reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr);
  freeifaddrs(list);
  return out;
}

}  // namespace

namespace {

// The host's own addresses as last read, kept for readers that take no lock:
// every served copy from a site and every connect asks, from many threads at
// once. The list is rewritten in place by one refresher at a time under a
// sequence count (odd while it is rewritten); a reader that saw the count
// change while it looked looks again. A host with more addresses than fit keeps
// the rest in a list read under the refresher's mutex.
class OWNADDRESSES {
 public:
  int Holds(uint32_t address) {
    OSNETBACKEND* backend = g_backend.load(std::memory_order_acquire);
    const int64_t now = NowMs();
    const int64_t readAt = m_readAtMs.load(std::memory_order_acquire);
    // Three cases ask for a refresh: no list yet, a list from another backend, or one that is 5000
    // ms old. Only the last leaves a list that can still be used, and the third argument tells
    // Refresh so.
    if (readAt < 0 || m_readFrom.load(std::memory_order_acquire) != backend || now - readAt >= kFreshMs)
      Refresh(backend, now, readAt >= 0 && m_readFrom.load(std::memory_order_acquire) == backend);
    for (;;) {
      const uint32_t before = m_sequence.load(std::memory_order_acquire);
      // An odd count means a rewrite is under way. It consists of a few stores, so yielding is
      // enough and no lock is needed.
      if (before & 1u) {
        std::this_thread::yield();
        continue;
      }
      int found = 0;
      const int32_t count = m_count.load(std::memory_order_relaxed);
      for (int32_t i = 0; i < count && i < kKept; ++i)
        if (m_address[i].load(std::memory_order_relaxed) == address) found = 1;
      const int more = m_more.load(std::memory_order_relaxed);
      // Keeps the relaxed reads above from moving past the second look at the count. Without it a
      // half-rewritten list could pass the test below.
      std::atomic_thread_fence(std::memory_order_acquire);
      // The count moved, so `found` may come from a mix of old and new entries; it is thrown away
      // and the search repeated.
      if (m_sequence.load(std::memory_order_relaxed) != before) continue;
      if (found || !more) return found;
      // The overflow list is a vector whose storage may be replaced by a refresh, so it cannot be
      // read under the count alone. The lock is reached only on a host with more than 64
      // addresses, and only when the first 64 do not match.
      std::lock_guard<std::mutex> lock(m_refresh);
      return std::find(m_beyond.begin(), m_beyond.end(), address) != m_beyond.end() ? 1 : 0;
    }
  }

 private:
  static constexpr int32_t kKept = 64;
  // The price of the cache: a list 4999 ms old is still used, so a changed address can go
  // unnoticed for about five seconds.
  static constexpr int64_t kFreshMs = 5000;

  static int64_t NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }

  // `aged`: only the time has run out, the list is the backend's; a reader
  // then goes on with it while another thread reads the interfaces.
  void Refresh(OSNETBACKEND* backend, int64_t now, int aged) {
    std::unique_lock<std::mutex> lock(m_refresh, std::defer_lock);
    if (aged) {
      // Another thread is already refreshing or searching the overflow list; the reader continues
      // with the old list instead of waiting.
      if (!lock.try_lock()) return;
    } else {
      // Without a list for this backend there is nothing valid to answer from, so the caller waits
      // its turn.
      lock.lock();
    }
    const int64_t readAt = m_readAtMs.load(std::memory_order_relaxed);
    // Checked again under the lock, since the thread waited for may have just done the work. `now`
    // was taken before the wait, so the difference can be negative, which also counts as fresh.
    if (readAt >= 0 && m_readFrom.load(std::memory_order_relaxed) == backend && now - readAt < kFreshMs) return;
    // The addresses are collected before the count turns odd, because reading interfaces is slow
    // and readers would spin for all of it.
    std::vector<uint32_t> addresses;
    if (backend) {
      for (const OSNETIF& f : backend->Interfaces())
        if (f.address) addresses.push_back(f.address);
    } else {
      addresses = SystemAddresses();
    }
    const uint32_t sequence = m_sequence.load(std::memory_order_relaxed);
    m_sequence.store(sequence + 1, std::memory_order_relaxed);
    // Orders the odd count before the stores that follow, so a reader that sees one of the new
    // entries also sees that the count has changed.
    std::atomic_thread_fence(std::memory_order_release);
    // With 70 addresses, 64 go into the array and the remaining 6 into m_beyond.
    const int32_t count = int32_t(std::min<size_t>(addresses.size(), size_t(kKept)));
    for (int32_t i = 0; i < count; ++i) m_address[i].store(addresses[size_t(i)], std::memory_order_relaxed);
    m_count.store(count, std::memory_order_relaxed);
    m_beyond.assign(addresses.begin() + count, addresses.end());
    m_more.store(m_beyond.empty() ? 0 : 1, std::memory_order_relaxed);
    // Even again: a rewrite takes the count from 4 to 5 to 6. The release store makes the finished
    // entries visible to a reader that loads 6.
    m_sequence.store(sequence + 2, std::memory_order_release);
    m_readFrom.store(backend, std::memory_order_release);
    // Stored after the backend, so a thread that sees the new time also sees which backend it
    // belongs to.
    m_readAtMs.store(now, std::memory_order_release);
  }

  std::mutex m_refresh;
  std::atomic<uint32_t> m_sequence{0};
  std::atomic<int32_t> m_count{0};
  std::atomic<uint32_t> m_address[kKept] = {};
  std::atomic<int> m_more{0};
  std::vector<uint32_t> m_beyond;  // under m_refresh
  std::atomic<OSNETBACKEND*> m_readFrom{nullptr};
  // -1 means never read; it is tested by sign and takes no part in the age calculation.
  std::atomic<int64_t> m_readAtMs{-1};
};

}  // namespace

int OsIsOwnAddress(uint32_t address) {
  static OWNADDRESSES own;
  return own.Holds(address);
}

OSNETBACKEND& OsNetBackend() {
  // Built on first use and kept for the life of the process, so the returned reference stays
  // valid.
  static OSSYSNET system;
  OSNETBACKEND* b = g_backend.load();
  return b ? *b : system;
}

int OsMaskPrefix(uint32_t mask) {
  uint32_t host = ntohl(mask);
  int prefix = 0;
  while (prefix < 32 && (host & (0x80000000u >> prefix))) ++prefix;
  return MaskOfPrefix(prefix) == mask ? prefix : -1;
}

uint32_t OsSetRoute(const OSROUTE& route, bool replace) {
  int prefix = OsMaskPrefix(route.mask);
  if (prefix < 0) return 1;
  OSNETBACKEND& net = OsNetBackend();
  std::vector<OSNETIF> ifs = net.Interfaces();
  std::string device;
  for (const OSNETIF& f : ifs) {
    // A gateway equal to one of the host's own addresses means the destination is directly
    // reachable on that interface, so the route names the device. Without a gateway, the device is
    // looked up by index.
    if ((route.gateway && f.address == route.gateway) ||
        (!route.gateway && route.ifIndex && f.index == route.ifIndex)) {
      device = f.name;
      break;
    }
  }
  std::vector<std::string> argv = {"ip", "route", replace ? "replace" : "add",
                                   Dotted(route.destination & route.mask) + "/" +
                                       std::to_string(prefix)};
  if (!device.empty()) {
    argv.insert(argv.end(), {"dev", device});
  } else if (route.gateway) {
    argv.insert(argv.end(), {"via", Dotted(route.gateway)});
  } else {
    // Neither a gateway nor a known interface: there is nowhere to send the packets, so no command
    // is run.
    return 1;
  }
  argv.insert(argv.end(), {"metric", std::to_string(route.metric)});
  return net.RunIp(argv);
}

uint32_t OsRouteExe(const char* arguments) {
  if (!arguments || std::strlen(arguments) > 259) return 1;
  std::vector<std::string> a = OsSplitCommandLine(arguments, 16);
  if (a.size() < 2) return 1;
  auto is = [&](size_t i, const char* word) {
    return i < a.size() && strcasecmp(a[i].c_str(), word) == 0;
  };
  OSROUTE r;
  if (!ParseDotted(a[1], &r.destination)) return 1;
  // Without MASK the route is for a single host.
  r.mask = 0xFFFFFFFFu;
  size_t next = 2;
  if (is(2, "MASK")) {
    if (a.size() < 4 || !ParseDotted(a[3], &r.mask)) return 1;
    next = 4;
  }
  if (OsMaskPrefix(r.mask) < 0 || (r.destination & ~r.mask) != 0) return 1;
  if (is(0, "DELETE")) {
    // DELETE takes no gateway or metric, so a word left over is an error.
    if (next != a.size()) return 1;
    std::vector<std::string> argv = {
        "ip", "route", "del", Dotted(r.destination) + "/" + std::to_string(OsMaskPrefix(r.mask))};
    return OsNetBackend().RunIp(argv);
  }
  bool change = is(0, "CHANGE");
  if (!change && !is(0, "ADD")) return 1;
  if (next >= a.size() || !ParseDotted(a[next], &r.gateway)) return 1;
  ++next;
  if (is(next, "METRIC")) {
    if (next + 1 >= a.size()) return 1;
    const std::string& m = a[next + 1];
    // Four digits at most, so the value is 9999 or less and atoi cannot overflow.
    if (m.empty() || m.size() > 4 || m.find_first_not_of("0123456789") != std::string::npos)
      return 1;
    r.metric = static_cast<uint32_t>(std::atoi(m.c_str()));
    next += 2;
  } else {
    r.metric = 1;
  }
  // Leftover words are refused, so a misspelled option does not pass silently.
  if (next != a.size()) return 1;
  return OsSetRoute(r, change);
}

// Reads the format of /proc/net/route. Rows are collected in a local list and handed over only at
// the end, so one bad row fails the whole table and leaves *out untouched.
bool OsParseRouteTable(const std::string& text, std::vector<OSROUTE>* out) {
  std::istringstream in(text);
  std::string line;
  std::vector<OSROUTE> rows;
  bool header = true;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (header) {
      if (line.rfind("Iface", 0) != 0) return false;
      header = false;
      continue;
    }
    if (line.empty()) continue;
    std::istringstream f(line);
    std::string name, dest, gw, flags, refcnt, use, metric, mask;
    // The columns have a fixed order and the mask is the eighth; those after it are ignored.
    if (!(f >> name >> dest >> gw >> flags >> refcnt >> use >> metric >> mask)) return false;
    auto hex = [](const std::string& t, uint32_t* v) {
      if (t.empty() || t.size() > 8 || t.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
        return false;
      *v = static_cast<uint32_t>(std::strtoul(t.c_str(), nullptr, 16));
      return true;
    };
    OSROUTE r;
    if (!hex(dest, &r.destination) || !hex(gw, &r.gateway) || !hex(mask, &r.mask)) return false;
    if (metric.empty() || metric.size() > 10 ||
        metric.find_first_not_of("0123456789") != std::string::npos)
      return false;
    r.metric = static_cast<uint32_t>(std::strtoul(metric.c_str(), nullptr, 10));
    if (name.size() >= IF_NAMESIZE) return false;
    // Gives 0 when no interface of that name exists now; the row is kept all the same.
    r.ifIndex = if_nametoindex(name.c_str());
    rows.push_back(r);
    if (rows.size() > 100000) return false;
  }
  // Text without a single line, such as from a file that could not be opened, has no header and
  // counts as a failure, not as an empty table.
  if (header) return false;
  *out = std::move(rows);
  return true;
}
