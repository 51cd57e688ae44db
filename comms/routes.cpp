/*
 * Records the state of a dial-up connection in the registry, works out its speed, and sets the
 * host's IP routes for connected lines. WriteConnectionRecord fills the record as a dial starts,
 * and UpdateConnectionStatus later closes it and stores the line's speed. UpdateRoutes first
 * copies the host's address table into the interface objects, then sets routes from those fields,
 * through the IP helper or, failing that, a ROUTE.EXE command. One flag lets a completed routing
 * pass stand until MarkRoutesForUpdate clears it.
 */
#include "comms/routes.h"


#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "comms/dialer.h"
#include "comms/tcpctl.h"
#include "os/osiphlp.h"
#include "os/osroute.h"
#include "platform/profile.h"
#include "platform/sysserv.h"
#include "platform/trace.h"

PROFILE* DialerProfile = nullptr;
LINEFIGURESFN LineFiguresResetHook = nullptr;
// Takes the argument text of a route command and answers its exit code, 0 meaning success.
// SetRouteThrough calls it only when the IP helper cannot be used.
ROUTERUNNERFN RouteRunner = &OsRouteExe;

namespace {

// Set at the end of a pass of UpdateRoutes, even if single routes failed, so a failed route is not
// tried again until MarkRoutesForUpdate.
std::atomic<int32_t> g_routesSet{0};
// One more than the highest device number announced to TapiCallbackProc.
std::atomic<int32_t> g_tapiDevices{0};

const char* const kDialerFlags[] = {"Use RTS", "Allow PAP Login", "Check DSR", "Check RLSD"};

// Writes one string value of the record; a failure is traced and otherwise ignored.
void WriteValue(const char* name, const char* value) {
  OSREGISTRY& reg = PlatformRegistry();
  // The key is created on demand. If that fails, the write below fails too and is traced, so
  // callers need not prepare the record first.
  if (!reg.KeyExists(HKEY_LOCAL_MACHINE, kConnectionKey)) PrepareConnectionRecord();
  if (reg.SetValue(HKEY_LOCAL_MACHINE, kConnectionKey, name, REG_SZ, value,
                   std::strlen(value)) != OSREG_OK)
    WD_TRACE(TRC_INTERFACE, 1, "cs", "ConnectionRecord-WriteFailed", name);
}

std::string Dotted(uint32_t address) {
  char text[16];
  return FormatIpAddress(address, TEXTSPAN(text, int32_t(sizeof text)));
}

// An up dial-up line with a connection handle (satellites are not dialled here).
WINSOCKINTERFACE* RoutedLine(LINKINTERFACE* line) {
  // The cast gives null for a null pointer or another kind of interface, so callers may pass
  // whatever a chain node holds.
  auto* w = dynamic_cast<WINSOCKINTERFACE*>(line);
  return (w && w->up && w->dialUp && !w->freed && w->connectionHandle) ? w : nullptr;
}

// A zero mask makes any two addresses match, so a caller whose mask may be unset must test it
// first.
bool SameSubnet(uint32_t a, uint32_t b, uint32_t mask) { return (a & mask) == (b & mask); }

// An address in network order from its four bytes.
uint32_t NetAddress(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  // Copying the bytes in memory order gives network order on any host, with no swapping.
  const uint8_t bytes[4] = {a, b, c, d};
  uint32_t v;
  std::memcpy(&v, bytes, sizeof v);
  return v;
}

// Takes the host's address table into the lines: each address goes to the up line
// with that address, else the line with its interface index, else the local
// interface with that address.
void RefreshLineAddresses() {
  if (!RemoteAccess.ipHelper) return;
  std::vector<uint8_t> buf;
  int32_t count =
      ReadIpTable<IPADDRTABLE, IPADDRROW>(RemoteAccess.GetIpAddrTable, buf, IpAddrTableSize(16), 1u << 20);
  // A failed read gives a negative count, so the loop does not run and the lines keep their
  // addresses.
  auto* table = reinterpret_cast<IPADDRTABLE*>(buf.data());
  for (int32_t i = 0; i < count; ++i) {
    const IPADDRROW& row = table->rows[i];
    TCPINTERFACE* target = nullptr;
    for (bSPOINTER* n = LinkInterfaces->First(); n != EndNode() && !target; n = n->next) {
      auto* line = n->As<TCPINTERFACE>();
      if (line && line->up && line->address == row.address) target = line;
    }
    for (bSPOINTER* n = LinkInterfaces->First(); n != EndNode() && !target; n = n->next) {
      auto* line = dynamic_cast<WINSOCKINTERFACE*>(n->As<LINKINTERFACE>());
      // An index of 0 means not known yet and must not match a row.
      if (line && line->interfaceIndex && line->interfaceIndex == row.index) target = line;
    }
    if (LocalInterfaces)
      for (bSPOINTER* n = LocalInterfaces->First(); n != EndNode() && !target; n = n->next) {
        auto* face = n->As<TCPINTERFACE>();
        if (face && face->address == row.address) target = face;
      }
    if (!target) continue;
    target->address = row.address;
    FormatIpAddress(row.address, TEXTSPAN(target->addressText, int32_t(sizeof target->addressText)));
    target->subnetMask = row.mask;
    // The index learned here lets a later pass find the line by its interface when its address has
    // changed.
    if (auto* w = dynamic_cast<WINSOCKINTERFACE*>(target)) w->interfaceIndex = row.index;
    IFROW ifrow{};
    ifrow.index = row.index;
    if (RemoteAccess.GetIfEntry(&ifrow) == IPHLP_NONE) {
      // At most 8 bytes are copied, whatever length the host reports.
      target->hardwareAddressLength = int32_t(std::min<uint32_t>(ifrow.hardwareLength, 8));
      std::memcpy(target->hardwareAddress, ifrow.hardware, size_t(target->hardwareAddressLength));
    }
  }
}

// The IP helper form of SetRoute: -1 when the table cannot be read.
int SetRouteByTable(uint32_t address, uint32_t ifIndex, uint32_t mask, uint32_t metric) {
  std::vector<uint8_t> buf;
  int32_t count = ReadIpTable<IPFORWARDTABLE, IPFORWARDROW>(RemoteAccess.GetIpForwardTable, buf,
                                                           IpForwardTableSize(32), 8u << 20);
  if (count < 0) return -1;
  auto* table = reinterpret_cast<IPFORWARDTABLE*>(buf.data());
  uint32_t destination = mask & address;
  const IPFORWARDROW* found = nullptr;
  for (int32_t i = 0; i < count && !found; ++i) {
    const IPFORWARDROW& r = table->rows[i];
    // The host keeps a route through a line's own address as a route through its
    // interface, without a next hop.
    if (r.destination == destination && r.mask == mask &&
        (r.nextHop == address || (r.nextHop == 0 && ifIndex && r.ifIndex == ifIndex)))
      found = &r;
  }
  // The wanted route already stands. One found with another interface or metric is changed below
  // rather than added a second time.
  if (found && found->ifIndex == ifIndex && found->metric1 == metric) return 1;
  IPFORWARDROW row{};
  row.destination = destination;
  row.mask = mask;
  row.nextHop = address;
  row.ifIndex = ifIndex;
  row.type = 3;
  row.protocol = 3;
  row.metric1 = metric;
  row.metric2 = row.metric3 = row.metric4 = row.metric5 = 0xFFFFFFFFu;
  const char* call = found ? "SetIpForwardEntry" : "CreateIpForwardEntry";
  uint32_t result = found ? RemoteAccess.SetIpForwardEntry(&row) : RemoteAccess.CreateIpForwardEntry(&row);
  WD_TRACE(TRC_INTERFACE, 2, "cllllo", call, row.destination, row.mask, row.nextHop, row.ifIndex,
           result);
  // A refused change answers 0, not -1, so SetRouteThrough does not go on to try ROUTE.EXE.
  return result == IPHLP_NONE ? 1 : 0;
}

}  // namespace

int PrepareConnectionRecord() {
  OSREGISTRY& reg = PlatformRegistry();
  if (reg.CreateKey(HKEY_LOCAL_MACHINE, kConnectionKey)) return 1;
  WD_TRACE(TRC_INTERFACE, 1, "cc", "ConnectionRecord-NoKey", kConnectionKey);
  return 0;
}

void WriteConnectionRecord(WINSOCKINTERFACE* line, const char* phoneNumber) {
  char user[RAS_MaxUserName + 1];
  std::memcpy(user, line->dialParams.szUserName, sizeof user);
  // Ends the text even when the name fills the whole array.
  user[sizeof user - 1] = '\0';
  WriteValue("CurrentPBEntry", line->name);
  WriteValue("LineAccess", line->viaDialExtension ? "Secondary" : "Primary");
  WriteValue("UserName", user);
  WriteValue("ComPort", "");
  WriteValue("Status", "Dialing");
  WriteValue("ConnectSpeed", "0");
  if (phoneNumber) WriteValue("PhoneNumber", phoneNumber);
  if (DialerProfile) {
    for (const char* key : kDialerFlags) {
      // Stays negative when the profile lacks the key. Such a flag is left out of the record, so a
      // value from an earlier dial may remain.
      int found = -1;
      std::string value = DialerProfile->Get("Dialer Interface", key, &found);
      if (found >= 0) WriteValue(key, value.c_str());
    }
  }
}

void SetConnectionStatus(const char* status) { WriteValue("Status", status); }

void UpdateConnectionStatus(WINSOCKINTERFACE* line, int connected) {
  // Clearing the mark makes each counted dial lower DialsInProgress once, however often the status
  // is updated. A line that was not counted leaves the recorded status alone.
  if (line->countedDialling) {
    line->countedDialling = 0;
    --DialsInProgress;
    SetConnectionStatus(connected ? "Complete" : "Failed");
  }
  if (!connected) return;
  if (LineFiguresResetHook) LineFiguresResetHook(line);
  if (line->dialUp)
    line->connectSpeed = GetConnectSpeed(line->name, line->connectionHandle);
  else if (!line->connectSpeed)
    line->connectSpeed = uint32_t(std::max(CommSettings.defaultLocalNetworkSpeed, 0));
  // Whole thousands, rounded down: 33600 becomes 33.
  line->connectSpeedK = line->connectSpeed / 1000;
  WD_TRACE(TRC_INTERFACE, 3, "issllolo", line->lineNumber, line->name, line->addressText,
           line->address, line->dnsServer, line->connectSpeed, line->connectionHandle, connected);
}

uint32_t GetConnectSpeed(const char* entry, HRASCONN connection) {
  uint32_t speed = 0;
  // A failing call may have left something in speed, so it is reset to 0 and the next source is
  // tried.
  if (RemoteAccess.RnaGetDevicePort && connection &&
      RemoteAccess.RnaGetDevicePort(connection, &speed) != 0)
    speed = 0;
  // The record's "ConnectSpeed" is read back only on the other system family.
  if (!speed && RemoteAccess.available && connection) {
    RASCONNSTATUSA status{};
    status.dwSize = sizeof status;
    if (RemoteAccess.RasGetConnectStatusA(connection, &status) == 0)
      speed = TapiConnectSpeed(status.szDeviceType, status.szDeviceName);
  }
  if (!speed && entry) {
    // The properties belong to this function and are released once the speed has been read from
    // them.
    if (RASENTRYA* props = GetEntryProperties(entry)) {
      speed = TapiConnectSpeed(props->szDeviceType, props->szDeviceName);
      FreeEntryProperties(props);
    }
  }
  return speed;
}

uint32_t TapiConnectSpeed(const char* deviceType, const char* deviceName) {
  // The telephony library is not part of this system: without it the answer is 0
  // and the line manager uses its defaults.
  if (!deviceType || !deviceName) return 0;
  // Both outcomes answer 0, so GetConnectSpeed gets a nonzero speed from RnaGetDevicePort alone.
  HMODULE tapi = LoadDll("TAPI32.DLL");
  if (!tapi) return 0;
  FreeDll(tapi);
  return 0;
}

void TapiCallbackProc(uint32_t device, uint32_t message, uintptr_t, uintptr_t, uintptr_t,
                      uintptr_t) {
  constexpr uint32_t kLineCreate = 19;
  if (message != kLineCreate) return;
  int32_t known = g_tapiDevices.load();
  // Raises the count to the device number plus one and never lowers it: with 2 known, device 4
  // makes it 5 and device 1 changes nothing. A failed exchange reloads known, so a higher count
  // stored by another thread meanwhile is kept.
  while (int64_t(device) >= known &&
         !g_tapiDevices.compare_exchange_weak(known, int32_t(device) + 1)) {
  }
}

int32_t TapiLineDevices() { return g_tapiDevices.load(); }

namespace {

// A route to the subnet of the address under the mask, through that address.
int SetRouteThrough(uint32_t address, const char* addressText, uint32_t ifIndex, uint32_t mask,
                    uint32_t metric) {
  if (RemoteAccess.ipHelper) {
    int r = SetRouteByTable(address, ifIndex, mask, metric);
    // Only an unreadable table (-1) leads on to the command; 0 and 1 are final answers.
    if (r >= 0) return r;
  }
  char args[260];
  std::string destination = Dotted(mask & address);
  std::string maskText = Dotted(mask);
  std::snprintf(args, sizeof args, "ADD %s MASK %s %s METRIC %u", destination.c_str(),
                maskText.c_str(), addressText, metric);
  uint32_t code = RouteRunner(args);
  WD_TRACE(TRC_INTERFACE, 4, "cso", "ROUTE.EXE", args, code);
  if (code == 0) return 1;
  // ADD may fail because the route exists already, so the same route is tried as a change.
  std::snprintf(args, sizeof args, "CHANGE %s MASK %s %s METRIC %u", destination.c_str(),
                maskText.c_str(), addressText, metric);
  code = RouteRunner(args);
  WD_TRACE(TRC_INTERFACE, 4, "cso", "ROUTE.EXE", args, code);
  // A route that had to be changed is set all the same.
  return code == 0 ? 1 : 0;
}

}  // namespace

int SetRoute(WINSOCKINTERFACE* line, uint32_t mask, uint32_t metric) {
  return SetRouteThrough(line->address, line->addressText, line->interfaceIndex, mask, metric);
}

void UpdateRoutes(WINSOCKINTERFACE* line, int connected) {
  if (!CommSettings.dynamicRoutingUpdate || g_routesSet.load() || !LinkInterfaces) return;
  {
    MSEMLOCK lock(LinkInterfaces->Mutex());
    // Must come before any route is set: SetRoute uses the address, mask and interface index
    // refreshed here.
    RefreshLineAddresses();
    const int32_t maximum = CommSettings.maximumDefaultRoutes;
    const int phonebook = CommSettings.phonebookRoutingUpdate;
    if (CommSettings.multipleDefaultRoutes) {
      line->routesUpdated = 0;
      // The default route that remote access sets for its own line counts towards the maximum.
      // With a maximum of 2, one more metric 1 route ends the loop.
      int32_t defaults = (maximum && phonebook) ? 1 : 0;
      for (bSPOINTER* n = LinkInterfaces->First(); n != EndNode(); n = n->next) {
        WINSOCKINTERFACE* w = RoutedLine(n->As<LINKINTERFACE>());
        if (!w) continue;
        // A maximum of 0 means no limit, and then the connecting line gets its routes here too.
        if (maximum) {
          // Remote access sets the default route of the line it connects.
          if (w == line && phonebook) continue;
          if (defaults >= maximum) break;
          if (w == line) line->routesUpdated = 1;
        }
        uint32_t metric = uint32_t(CommSettings.fixedRoutingMetric);
        if (!metric) {
          metric = 1;
          for (bSPOINTER* m = LinkInterfaces->First(); m != n; m = m->next) {
            WINSOCKINTERFACE* e = RoutedLine(m->As<LINKINTERFACE>());
            if (e && e->defaultRouteSet && w->subnetMask &&
                SameSubnet(e->address, w->address, w->subnetMask)) {
              ++metric;
              e->routesUpdated = 1;
              w->routesUpdated = 1;
            }
          }
        }
        // Mask 0 makes this the default route; the call after it adds the route to the line's own
        // subnet. Only defaults of metric 1 count towards the maximum.
        if (SetRoute(w, 0, metric)) {
          w->defaultRouteSet = 1;
          if (metric == 1) ++defaults;
        }
        SetRoute(w, w->subnetMask, metric);
      }
    }
    if (CommSettings.localHostRouting && connected && LocalInterfaces) {
      const uint32_t loopback = NetAddress(127, 0, 0, 0);
      for (bSPOINTER* n = LocalInterfaces->First(); n != EndNode(); n = n->next) {
        auto* face = n->As<TCPINTERFACE>();
        if (!face || face->dialUp || face->ownLine || !face->address || !face->subnetMask) continue;
        // Addresses in 127.x.x.x need no route of their own.
        if (SameSubnet(face->address, loopback, NetAddress(255, 0, 0, 0))) continue;
        // Interface index 0 means unknown, so the table search matches only a route whose next hop
        // is this address.
        if (SetRouteThrough(face->address, face->addressText, 0, face->subnetMask, 1))
          line->defaultRouteSet = 1;
      }
    }
  }
  g_routesSet.store(1);
}

void MarkRoutesForUpdate() { g_routesSet.store(0); }
int RoutesSet() { return g_routesSet.load(); }
