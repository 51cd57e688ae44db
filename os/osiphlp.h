// The IP helper calls: the address, interface and route tables of the host and
// changes to its routes, over the network view of os/osroute.h. Offered as the
// built-in library "IPHLPAPI.DLL". Tables are asked for twice: a call with a
// buffer too small answers 122 and the size it needs.
#pragma once
#include <cstdint>

enum : uint32_t {
  IPHLP_NONE = 0,
  IPHLP_FILE_NOT_FOUND = 2,
  IPHLP_INVALID_PARAMETER = 87,
  IPHLP_INSUFFICIENT_BUFFER = 122,
  IPHLP_CANNOT_CHANGE = 5,
};

// Operational and administrative states of an interface row.
enum : uint32_t { IPHLP_IF_DOWN = 2, IPHLP_IF_UP = 1, IPHLP_IF_OPERATIONAL = 5 };

struct IPADDRROW {
  uint32_t address;  // network order
  uint32_t index;
  uint32_t mask;
  uint32_t broadcast;
  uint32_t reassemblySize;
  uint16_t unused;
  uint16_t type;
};
struct IPADDRTABLE {
  uint32_t count;
  IPADDRROW rows[1];
};

struct IFROW {
  uint32_t index;  // the caller sets it for GetIfEntry
  uint32_t type;
  uint32_t mtu;
  uint32_t speed;
  uint32_t hardwareLength;
  uint8_t hardware[8];
  uint32_t adminStatus;  // IPHLP_IF_UP or IPHLP_IF_DOWN
  uint32_t operStatus;   // IPHLP_IF_OPERATIONAL or IPHLP_IF_DOWN
  uint32_t descriptionLength;
  char description[256];
};
struct IFTABLE {
  uint32_t count;
  IFROW rows[1];
};

// A route row: fourteen 32-bit words.
struct IPFORWARDROW {
  uint32_t destination;
  uint32_t mask;
  uint32_t policy;
  uint32_t nextHop;
  uint32_t ifIndex;
  uint32_t type;
  uint32_t protocol;
  uint32_t age;
  uint32_t nextHopAS;
  uint32_t metric1;
  uint32_t metric2;
  uint32_t metric3;
  uint32_t metric4;
  uint32_t metric5;
};
static_assert(sizeof(IPFORWARDROW) == 56);
struct IPFORWARDTABLE {
  uint32_t count;
  IPFORWARDROW rows[1];
};

struct IPNETTABLE {
  uint32_t count;
};

// The table sizes for n rows.
inline constexpr uint32_t IpAddrTableSize(uint32_t n) { return 4 + n * sizeof(IPADDRROW); }
inline constexpr uint32_t IfTableSize(uint32_t n) { return 4 + n * sizeof(IFROW); }
inline constexpr uint32_t IpForwardTableSize(uint32_t n) { return 4 + n * sizeof(IPFORWARDROW); }

// An interface's description: its name, or "PPP Adapter <name>" for a PPP link.
uint32_t GetIpAddrTable(IPADDRTABLE* table, uint32_t* size, int32_t sort);
uint32_t GetIfTable(IFTABLE* table, uint32_t* size, int32_t sort);
uint32_t GetIfEntry(IFROW* row);
uint32_t GetIpForwardTable(IPFORWARDTABLE* table, uint32_t* size, int32_t sort);
// The neighbour table is not kept here: always empty.
uint32_t GetIpNetTable(IPNETTABLE* table, uint32_t* size, int32_t sort);
// A next hop that is one of the host's own addresses routes through that address's
// interface. 0 on success, else IPHLP_CANNOT_CHANGE.
uint32_t CreateIpForwardEntry(const IPFORWARDROW* row);
uint32_t SetIpForwardEntry(const IPFORWARDROW* row);

// Registers "IPHLPAPI.DLL" with the library loader.
void OsRegisterIpHelperLibrary();
