/*
 * Answers table queries by copying the network backend's interfaces and routes into fixed-layout
 * rows in the caller's buffer. The table calls share one path: fetch a fresh list, sort or filter
 * it, let Fits compare the buffer with the size needed, then write the count and the rows. Nothing
 * is cached, so the list can grow between a size query and the call that follows it, and a caller
 * must be ready to ask again. Route changes go the other way, from a row to OsSetRoute.
 */
#include "os/osiphlp.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "os/oslib.h"
#include "os/osroute.h"

namespace {

std::string Description(const OSNETIF& f) {
  return f.type == OSIF_PPP ? "PPP Adapter " + f.name : f.name;
}

// Clears and rewrites the whole row, the index included, so GetIfEntry compares the caller's index
// before calling it.
void FillIfRow(const OSNETIF& f, IFROW* row) {
  std::memset(row, 0, sizeof *row);
  row->index = f.index;
  row->type = f.type;
  row->mtu = f.mtu;
  // The row has room for 8 address bytes; a longer address is cut, and the length reported is the
  // number of bytes copied.
  row->hardwareLength = std::min<uint32_t>(f.hardwareLength, sizeof row->hardware);
  std::memcpy(row->hardware, f.hardware, row->hardwareLength);
  row->adminStatus = f.adminUp ? IPHLP_IF_UP : IPHLP_IF_DOWN;
  row->operStatus = f.operUp ? IPHLP_IF_OPERATIONAL : IPHLP_IF_DOWN;
  // At most 255 characters are kept, so the cleared last byte still ends the text.
  std::string d = Description(f).substr(0, sizeof row->description - 1);
  std::memcpy(row->description, d.data(), d.size());
  row->descriptionLength = static_cast<uint32_t>(d.size());
}

// One row per interface index, in index order.
std::vector<OSNETIF> DistinctInterfaces() {
  // The backend may list an index more than once; the first record for it wins and the order is
  // settled afterwards.
  std::vector<OSNETIF> all = OsNetBackend().Interfaces();
  std::vector<OSNETIF> out;
  for (const OSNETIF& f : all)
    if (std::none_of(out.begin(), out.end(), [&](const OSNETIF& o) { return o.index == f.index; }))
      out.push_back(f);
  std::sort(out.begin(), out.end(),
            [](const OSNETIF& a, const OSNETIF& b) { return a.index < b.index; });
  return out;
}

// Stores the needed size in either case, so a null table serves as a size query. For two routes
// the need is 4 + 2 * 56 = 116 bytes: a caller offering 100 gets false and reads 116 from *size.
bool Fits(uint32_t* size, uint32_t need, const void* table) {
  if (!table || *size < need) {
    *size = need;
    return false;
  }
  *size = need;
  return true;
}

uint32_t ChangeRoute(const IPFORWARDROW* row, bool replace) {
  if (!row) return IPHLP_INVALID_PARAMETER;
  OSROUTE r;
  r.destination = row->destination;
  r.mask = row->mask;
  r.gateway = row->nextHop;
  r.ifIndex = row->ifIndex;
  r.metric = row->metric1;
  // Whatever error OsSetRoute gives, the caller sees the single code IPHLP_CANNOT_CHANGE.
  return OsSetRoute(r, replace) == 0 ? IPHLP_NONE : IPHLP_CANNOT_CHANGE;
}

}  // namespace

uint32_t GetIpAddrTable(IPADDRTABLE* table, uint32_t* size, int32_t sort) {
  if (!size) return IPHLP_INVALID_PARAMETER;
  std::vector<OSNETIF> ifs = OsNetBackend().Interfaces();
  // Works on the backend's full list, not on DistinctInterfaces, so an index with several
  // addresses gets a row for each; records without an address are left out.
  ifs.erase(std::remove_if(ifs.begin(), ifs.end(), [](const OSNETIF& f) { return !f.address; }),
            ifs.end());
  if (sort)
    std::stable_sort(ifs.begin(), ifs.end(),
                     [](const OSNETIF& a, const OSNETIF& b) { return a.address < b.address; });
  if (!Fits(size, IpAddrTableSize(static_cast<uint32_t>(ifs.size())), table))
    return IPHLP_INSUFFICIENT_BUFFER;
  // Written only once Fits has shown that the buffer holds the count and every row.
  table->count = static_cast<uint32_t>(ifs.size());
  for (size_t i = 0; i < ifs.size(); ++i) {
    IPADDRROW& r = table->rows[i];
    std::memset(&r, 0, sizeof r);
    r.address = ifs[i].address;
    r.index = ifs[i].index;
    r.mask = ifs[i].mask;
    r.broadcast = 1;
    r.reassemblySize = 65535;
  }
  return IPHLP_NONE;
}

uint32_t GetIfTable(IFTABLE* table, uint32_t* size, int32_t) {
  if (!size) return IPHLP_INVALID_PARAMETER;
  std::vector<OSNETIF> ifs = DistinctInterfaces();
  if (!Fits(size, IfTableSize(static_cast<uint32_t>(ifs.size())), table))
    return IPHLP_INSUFFICIENT_BUFFER;
  table->count = static_cast<uint32_t>(ifs.size());
  for (size_t i = 0; i < ifs.size(); ++i) FillIfRow(ifs[i], &table->rows[i]);
  return IPHLP_NONE;
}

uint32_t GetIfEntry(IFROW* row) {
  if (!row) return IPHLP_INVALID_PARAMETER;
  for (const OSNETIF& f : DistinctInterfaces()) {
    // A row is filled only on a match; for an unknown index the caller's record stays as it was.
    if (f.index != row->index) continue;
    FillIfRow(f, row);
    return IPHLP_NONE;
  }
  return IPHLP_FILE_NOT_FOUND;
}

uint32_t GetIpForwardTable(IPFORWARDTABLE* table, uint32_t* size, int32_t sort) {
  if (!size) return IPHLP_INVALID_PARAMETER;
  std::vector<OSROUTE> routes = OsNetBackend().Routes();
  // A stable sort keeps the backend's order among routes with the same destination, such as
  // several default routes.
  if (sort)
    std::stable_sort(routes.begin(), routes.end(), [](const OSROUTE& a, const OSROUTE& b) {
      return a.destination < b.destination;
    });
  if (!Fits(size, IpForwardTableSize(static_cast<uint32_t>(routes.size())), table))
    return IPHLP_INSUFFICIENT_BUFFER;
  table->count = static_cast<uint32_t>(routes.size());
  for (size_t i = 0; i < routes.size(); ++i) {
    IPFORWARDROW& r = table->rows[i];
    r = IPFORWARDROW{};
    r.destination = routes[i].destination;
    r.mask = routes[i].mask;
    r.nextHop = routes[i].gateway;
    r.ifIndex = routes[i].ifIndex;
    // The type depends only on the gateway: 4 when there is one, 3 when it is zero.
    r.type = routes[i].gateway ? 4 : 3;
    r.protocol = 3;
    r.metric1 = routes[i].metric;
    // Only metric1 carries a value from the route; the other four have all bits set.
    r.metric2 = r.metric3 = r.metric4 = r.metric5 = 0xFFFFFFFFu;
  }
  return IPHLP_NONE;
}

uint32_t GetIpNetTable(IPNETTABLE* table, uint32_t* size, int32_t) {
  if (!size) return IPHLP_INVALID_PARAMETER;
  // With no rows to return, the need is just the 4 bytes of the count.
  if (!Fits(size, sizeof(IPNETTABLE), table)) return IPHLP_INSUFFICIENT_BUFFER;
  table->count = 0;
  return IPHLP_NONE;
}

uint32_t CreateIpForwardEntry(const IPFORWARDROW* row) { return ChangeRoute(row, false); }
uint32_t SetIpForwardEntry(const IPFORWARDROW* row) { return ChangeRoute(row, true); }

void OsRegisterIpHelperLibrary() {
  // Turns each function pointer into the untyped address the library table stores. The ordinals
  // are 0, so these entries can be found by name only.
  auto a = [](auto fn) { return reinterpret_cast<void*>(fn); };
  const OSLIBENTRY entries[] = {
      {"CreateIpForwardEntry", 0, a(&CreateIpForwardEntry)},
      {"GetIpAddrTable", 0, a(&GetIpAddrTable)},
      {"GetIfEntry", 0, a(&GetIfEntry)},
      {"GetIfTable", 0, a(&GetIfTable)},
      {"GetIpNetTable", 0, a(&GetIpNetTable)},
      {"GetIpForwardTable", 0, a(&GetIpForwardTable)},
      {"SetIpForwardEntry", 0, a(&SetIpForwardEntry)},
  };
  OsRegisterLibrary("IPHLPAPI.DLL", entries, std::size(entries));
}
