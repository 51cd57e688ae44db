#include "comms/tcpctl.h"

#include "comms/tcpiface.h"
#include "comms/tcpsockl.h"

COMMSETTINGS CommSettings;

int COMMSETTINGS::SetLocalSubnetMask(const char* text) {
  uint32_t mask = 0;
  if (!text || !*text || !ParseIpAddress(text, &mask)) return 0;
  localSubnetMask = mask;
  return 1;
}

TCPCONTROL::TCPCONTROL() { lines = LinkInterfaces; }

TCPCONTROL::~TCPCONTROL() {
  // The links made by NewListenerLink are released by their owners; only the
  // chain's nodes go here.
  links.Clear(0);
}

int TCPCONTROL::IsLocalAddress(const char* host, int) {
  uint32_t address = 0;
  if (!host || !ParseIpAddress(host, &address)) return 0;
  if (address == 0 || address == 0xFFFFFFFFu) return 0;
  return IsLocalIpAddress(address);
}
