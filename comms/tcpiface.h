// TCPINTERFACE: the IP form of a line or interface (address, subnet mask, the
// socket links that run over it, a hardware address); the operations on the
// global chains of lines and local interfaces, among them SelectLine, the choice
// of the least-loaded usable line for a new outbound connection; and the dotted
// address conversions.
#pragma once
#include <atomic>
#include <cstdint>

#include "comms/linkctl.h"
#include "platform/chain.h"
#include "platform/textspan.h"

class TCPSOCKLINK;
class TCPCONTROL;

class TCPINTERFACE : public LINKINTERFACE {
  WD_CLASSINFO(TCPINTERFACE, "TCPINTERFACE", "TCPI")
 public:
  static constexpr int kHardwareAddressSize = 36;

  explicit TCPINTERFACE(const char* lineName = nullptr);
  // Marks the line down; every link leaves it, and a link still working is closed
  // as "line down" (9989).
  ~TCPINTERFACE() override;

  // Closes every link on the line as "line down", then the line goes down.
  int Disconnect(int reason, int notify) override;
  // The text (the line's address text when null) is a dotted address.
  int IsAddressValid(const char* text) override;

  // Up and down with the count of lines up kept.
  virtual void MarkDown();
  virtual void MarkUp();
  virtual void OnDisconnected() {}
  virtual void OnConnected() {}
  // Copies at most the buffer's length; the bytes copied.
  virtual int32_t GetHardwareAddress(uint8_t* buffer, int32_t length);
  // Fills up to `count` addresses (network order) of every interface with exactly
  // that hardware address: local interfaces first, then usable up lines.
  virtual int32_t ListAddressesForHardware(const uint8_t* hardware, int32_t hardwareLength,
                                           uint32_t* addresses, int32_t count);
  virtual void Refresh() {}

  uint32_t subnetMask = 0;   // network order; 0 = unknown
  uint32_t dnsServer = 0;
  uint32_t secondDnsServer = 0;
  uint16_t port = 0;         // a satellite's port
  CHAIN<TCPSOCKLINK> lineLinks{1};
  int32_t hardwareAddressLength = 0;
  uint8_t hardwareAddress[kHardwareAddressSize] = {};
};

// Interfaces made for the host's own addresses; no mutex of its own (guarded by
// the mutex of LinkInterfaces).
extern CHAIN<LINKINTERFACE>* LocalInterfaces;
// Lines up, and links on enabled lines.
extern std::atomic<int32_t> LinesUp;
extern std::atomic<int32_t> LinksOnEnabledLines;

// A dotted address of four decimal numbers of at most 255 each (one dot after the
// fourth is allowed) into *address (network order, parts in text order). 1 when
// the text is one; anything else, and a missing, empty or overlong part, is 0.
int ParseIpAddress(const char* text, uint32_t* address);
// The same, answering the address, or 0 when the text is not one (0.0.0.0 also
// answers 0: callers that must tell them apart use the form above).
uint32_t ParseIpAddress(const char* text);
// The four bytes of the address in memory order as dotted text (the span holds at
// least 16 bytes for a whole address; a shorter one gets what fits). The text.
char* FormatIpAddress(uint32_t address, TEXTSPAN buffer);

// 127.0.0.1, or inside the subnet of a local interface.
int IsLocalIpAddress(uint32_t address);
// The first local interface (not freed, not a line of this host, with a mask)
// whose subnet holds the address (address 0: whose subnet is not loopback's);
// then, with includeLines, an up usable own line with a mask whose subnet holds it.
LINKINTERFACE* FindInterfaceBySubnet(uint32_t address, int includeLines);
// The subnet mask of a local address: the one the system gives the interface that
// holds it (the address itself, else the interface whose subnet holds it), else
// the configured "Local Subnet Mask". Network order.
uint32_t LocalSubnetMask(uint32_t address);
// The line or local interface whose address is the connected link's local address;
// with create, a new local interface is made for it. None when not connected.
LINKINTERFACE* FindLinkInterface(TCPCONTROL* control, TCPSOCKLINK* link, int create);
// The n-th (from 1) enabled line that is not freed; none for 0 or past the end.
LINKINTERFACE* GetLinkInterface(int32_t n);
int IsLinkInterfaceActive(int32_t n, int poll);
int HasLinkInterface(int32_t n);
// Brings line n up (connect) or down; 0 when there is no line n. Whether a
// connect is on demand no longer changes it: a lent line always asks its
// lender for a connection.
int ConnectLinkInterface(int32_t n, int connect, int onDemand);
// Disconnects the lines this program dialled (all, or those of the dial extension).
void DisconnectLinkInterfaces(int all);
// Empties LinkInterfaces, releasing every line.
void FreeLinkInterfaces();
// The least-loaded usable line for a new outbound connection, or none. A client
// that reached the gateway over one of its own lines gets none.
LINKINTERFACE* SelectLine(TCPCONTROL* control, TCPSOCKLINK* client, LINKINTERFACE* excluded,
                          int allowSatellites, int32_t passOn = 0);
