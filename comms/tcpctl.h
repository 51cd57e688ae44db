// The communication settings the main routine copies in from the server
// configuration, and TCPCONTROL: what the socket links of one service share.
#pragma once
#include <cstdint>

#include "comms/linkctl.h"
#include "platform/chain.h"
#include "platform/sharedword.h"

class TCPSOCKLINK;

// Settings read by the socket links, the lines and the dialer. The values here
// are the configuration's defaults; the main routine overwrites them at start-up.
struct COMMSETTINGS {
  int32_t dynamicRoutingUpdate = 0;    // "TCP/IP Dynamic Routing Update"
  int32_t phonebookRoutingUpdate = 0;  // "TCP/IP Phonebook Routing Update"
  int32_t multipleDefaultRoutes = 1;   // "TCP/IP Multiple Default Routes"
  int32_t asyncDns = 1;                // "TCP/IP Use Asynchronous DNS"
  int32_t asyncSelect = 1;             // "TCP/IP Use Asynchronous Select"
  int32_t keepAlive = 1;               // "TCP/IP Use Keep-Alive"
  int32_t localLoop = 1;               // "TCP/IP Use Local Loop"
  int32_t blockOnShutdown = 1;         // "TCP/IP Block On Shutdown"
  int32_t maximumDefaultRoutes = 0;    // "TCP/IP Maximum Default Routes" (0 = no limit)
  int32_t fixedRoutingMetric = 0;      // "TCP/IP Fixed Routing Metric" (0 = computed)
  int32_t alternateDialer = 0;         // "Use Alternate Dialer"
  int32_t localNetworking = 0;         // "Use Local Networking"
  int32_t proxyNetworking = 0;         // "Use Proxy Networking"
  int32_t defaultLocalNetworkSpeed = 0;  // "Default Local Network Speed"
  int32_t lineUtilizationFactor = 0;   // "Line Utilization Factor"
  int32_t localHostRouting = 1;        // "Local Host Routing"
  uint32_t localSubnetMask = 0x00FFFFFFu;  // "Local Subnet Mask", network order: 255.255.255.0
  int32_t dialingLimit = 0;            // "TCP/IP Dialing Limit"

  // Takes "Local Subnet Mask" as a dotted address; an empty or malformed text keeps
  // 255.255.255.0. Answers 1 when the text was taken.
  int SetLocalSubnetMask(const char* text);
};
extern COMMSETTINGS CommSettings;

// A control's replacement for the socket receive or send: the bytes moved, or a
// negative error.
using TCPIOFN = int32_t (*)(TCPSOCKLINK* link, char* buffer, int32_t length);

class TCPCONTROL : public LINKCONTROL {
  WD_CLASSINFO(TCPCONTROL, "TCPCONTROL", "TCPC")
 public:
  TCPCONTROL();
  ~TCPCONTROL() override;

  // Whether the dotted host text is an address of this host (127.0.0.1, or inside
  // the subnet of a local interface). The base does not resolve names.
  virtual int IsLocalAddress(const char* host, int resolve);

  TCPSOCKLINK* listeningLink = nullptr;
  uint16_t defaultPort = 0;
  CHAIN<TCPSOCKLINK> links{1};     // links made by NewListenerLink
  int32_t maximumLinks = 0;
  int32_t listenBacklog = 1;
  int32_t acceptPacingCount = 5;
  int32_t acceptPacingFactor = 250;
  int32_t maximumReceiveSize = 0;  // 0 = the buffer's free space
  int32_t maximumSendSize = 0;     // 0 = the whole buffer
  // Read by the event thread as accepts come; set up by the listener.
  SHAREDWORD synchronousAccept;
  int32_t reuseAddress = 1;
  TCPIOFN receiveFunction = nullptr;
  TCPIOFN sendFunction = nullptr;
};
