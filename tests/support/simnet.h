// Test support: one interface of the simulated host network, with a /24 mask
// when it has an address.
#pragma once
#include <cstdint>

#include "comms/tcpiface.h"
#include "os/osroute.h"

inline OSNETIF SimInterface(const char* name, uint32_t index, uint32_t type, const char* address,
                            bool up = true) {
  OSNETIF f;
  f.name = name;
  f.index = index;
  f.type = type;
  f.address = address ? ParseIpAddress(address) : 0;
  f.mask = address ? ParseIpAddress("255.255.255.0") : 0;
  f.adminUp = f.operUp = up;
  f.hardwareLength = 6;
  return f;
}
