/*
 * Answers which line or local interface an IPv4 address or a connected link belongs to, brings
 * lines up and down, and picks the line for a new outbound connection. Two chains feed the
 * answers: LinkInterfaces holds the configured lines, and LocalInterfaces holds entries that
 * FindLinkInterface makes when it meets a local address that neither chain has. Addresses and
 * masks stay in network order throughout, so the parser's result can be compared and masked
 * without swapping bytes. A TCPINTERFACE keeps its links in lineLinks, closes them when it
 * disconnects or is destroyed, and counts itself in LinesUp through MarkUp and MarkDown.
 */
#include "comms/tcpiface.h"

#include "os/osroute.h"

#include <cstdio>
#include <cstring>

#include "comms/commlink.h"
#include "comms/tcpctl.h"
#include "comms/tcpsockl.h"

// DTCPLINK_INIT creates this chain empty and sets the pointer back to null when the last one goes,
// which is why it is tested before each walk.
CHAIN<LINKINTERFACE>* LocalInterfaces = nullptr;
std::atomic<int32_t> LinesUp{0};
std::atomic<int32_t> LinksOnEnabledLines{0};

namespace {
constexpr uint32_t kLoopback = 0x0100007Fu;  // 127.0.0.1 in network order

int SameSubnet(uint32_t a, uint32_t b, uint32_t mask) { return (a & mask) == (b & mask); }

// An up, usable, non-satellite line that is not freed.
int UsableOwnLine(const LINKINTERFACE* line) {
  // Stopped and disabled lines still pass here; SelectLine tests for those itself.
  return !line->freed && line->up && !line->unusable && !line->satellite;
}
}  // namespace

// ---- dotted addresses ------------------------------------------------------

int ParseIpAddress(const char* text, uint32_t* address) {
  if (!text) return 0;
  uint8_t parts[4];
  const char* p = text;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (*p != '.') return 0;
      ++p;
    }
    int digits = 0;
    uint32_t value = 0;
    while (*p >= '0' && *p <= '9') {
      // The limit of three digits keeps the value at 999 or less, so it cannot overflow. It also
      // refuses padded parts: "0001" fails although its value is 1.
      if (++digits > 3) return 0;
      value = value * 10 + uint32_t(*p - '0');
      ++p;
    }
    if (digits == 0 || value > 255) return 0;
    parts[part] = uint8_t(value);
  }
  if (*p == '.') ++p;  // one dot after the fourth part is allowed
  if (*p) return 0;
  // Written only once the whole text has passed, so a caller's earlier value survives a malformed
  // text.
  if (address) std::memcpy(address, parts, sizeof parts);
  return 1;
}

uint32_t ParseIpAddress(const char* text) {
  uint32_t address = 0;
  return ParseIpAddress(text, &address) ? address : 0;
}

char* FormatIpAddress(uint32_t address, TEXTSPAN buffer) {
  if (!buffer.text || buffer.length <= 0) return buffer.text;
  uint8_t b[4];
  std::memcpy(b, &address, sizeof b);
  std::snprintf(buffer.text, size_t(buffer.length), "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
  return buffer.text;
}

// ---- the chains ------------------------------------------------------------

LINKINTERFACE* FindInterfaceBySubnet(uint32_t address, int includeLines) {
  if (LocalInterfaces) {
    for (bSPOINTER* n = LocalInterfaces->First(); n != EndNode(); n = n->next) {
      auto* face = n->As<TCPINTERFACE>();
      if (!face || face->freed || face->ownLine || !face->subnetMask) continue;
      if (address ? SameSubnet(face->address, address, face->subnetMask)
                  : !SameSubnet(face->address, kLoopback, face->subnetMask))
        return face;
    }
  }
  // Address 0 asks for a non-loopback interface and is answered from the local chain alone; the
  // lines are not searched for it.
  if (!includeLines || !LinkInterfaces || !address) return nullptr;
  CITERATOR<LINKINTERFACE> walk;
  for (LINKINTERFACE* line = walk.First(LinkInterfaces); line; line = walk.Next()) {
    auto* face = dynamic_cast<TCPINTERFACE*>(line);
    if (face && UsableOwnLine(face) && face->subnetMask &&
        SameSubnet(face->address, address, face->subnetMask)) {
      walk.End();
      return face;
    }
  }
  return nullptr;
}

int IsLocalIpAddress(uint32_t address) {
  if (address == kLoopback) return 1;
  return FindInterfaceBySubnet(address, 0) ? 1 : 0;
}

uint32_t LocalSubnetMask(uint32_t address) {
  uint32_t within = 0;
  for (const OSNETIF& face : OsNetBackend().Interfaces()) {
    if (!face.address || !face.mask) continue;
    if (face.address == address) return face.mask;
    if (!within && SameSubnet(face.address, address, face.mask)) within = face.mask;
  }
  return within ? within : CommSettings.localSubnetMask;
}

LINKINTERFACE* FindLinkInterface(TCPCONTROL* control, TCPSOCKLINK* link, int create) {
  if (!control || !control->Lines() || !link || !link->connection) return nullptr;
  uint32_t address = link->TCPGetLocalAddress(1);
  if (address == 0 || address == link->values.noneAddress) return nullptr;
  // Held from the search through the append: otherwise two threads could both miss the same
  // address and each add an interface for it.
  MSEMLOCK lock(LinkInterfaces->Mutex());
  {
    CITERATOR<LINKINTERFACE> walk;
    // Lines are searched before local interfaces, so a link that runs over a line is given that
    // line even when a local interface has the same address.
    for (LINKINTERFACE* line = walk.First(control->Lines()); line; line = walk.Next())
      if (UsableOwnLine(line) && line->address == address) {
        walk.End();
        return line;
      }
  }
  if (!LocalInterfaces) return nullptr;
  for (bSPOINTER* n = LocalInterfaces->First(); n != EndNode(); n = n->next) {
    LINKINTERFACE* face = n->As<LINKINTERFACE>();
    if (face && !face->freed && face->address == address) return face;
  }
  if (!create) return nullptr;
  auto* face = new TCPINTERFACE();
  face->address = address;
  FormatIpAddress(address, TEXTSPAN(face->addressText, int32_t(sizeof face->addressText)));
  face->subnetMask = LocalSubnetMask(address);
  face->AddRef();
  LocalInterfaces->Append(face);
  return face;
}

LINKINTERFACE* GetLinkInterface(int32_t n) {
  if (n <= 0 || !LinkInterfaces) return nullptr;
  CITERATOR<LINKINTERFACE> walk;
  for (LINKINTERFACE* line = walk.First(LinkInterfaces); line; line = walk.Next())
    if (!line->freed && line->enabled && --n == 0) {
      walk.End();
      return line;
    }
  return nullptr;
}

int IsLinkInterfaceActive(int32_t n, int poll) {
  LINKINTERFACE* line = GetLinkInterface(n);
  return line ? line->IsActive(poll) : 0;
}

int HasLinkInterface(int32_t n) { return GetLinkInterface(n) ? 1 : 0; }

int ConnectLinkInterface(int32_t n, int connect, int) {
  LINKINTERFACE* line = GetLinkInterface(n);
  if (!line) return 0;
  int haveCallback = LineStatusCallback != nullptr;
  if (connect) {
    if (line->up || line->connecting) return 1;
    // Dial-up lines, and all lines while no callback is set, go through their own Connect. For the
    // others the state is set first and then passed to NotifyLineStatus.
    if (line->dialUp || !haveCallback) return line->Connect(1);
    line->SetState(LINE_CONFIGURED);
    // A lent line is up only while its lender's line is: bringing it up, by
    // hand or on demand, asks the lender for its line (once the lender has
    // answered the start query, at once).
    if (line->satellite) {
      if (line->satelliteConnecting)
        line->SetState(LINE_CONNECT_REQUESTED);
      else
        line->satelliteConnectWanted = 1;
    }
    NotifyLineStatus(line, nullptr);
    // The qualified name runs the base version, whatever a derived line overrides.
    return line->LINKINTERFACE::IsActive(1);
  }
  // A line that is already down counts as success.
  if (!(line->up || line->connecting || (line->satellite && line->satelliteConnecting))) return 1;
  if (line->dialUp || !haveCallback) return line->Disconnect(1, 1);
  line->SetState(LINE_DISCONNECTING);
  NotifyLineStatus(line, nullptr);
  return 1;
}

void DisconnectLinkInterfaces(int all) {
  if (!LinkInterfaces) return;
  CITERATOR<LINKINTERFACE> walk;
  for (LINKINTERFACE* line = walk.First(LinkInterfaces); line; line = walk.Next()) {
    if (!line->dialledHere) continue;
    // Lines still connecting are dropped in either mode; the dial extension matters only for lines
    // that are up.
    if (!(line->connecting || (line->up && (all || line->viaDialExtension)))) continue;
    if (line->dialUp || !LineStatusCallback) {
      line->Disconnect(1, 1);
      if (auto* face = dynamic_cast<TCPINTERFACE*>(line)) face->OnDisconnected();
    } else {
      line->SetState(LINE_DISCONNECTING);
      NotifyLineStatus(line, nullptr);
    }
  }
}

void FreeLinkInterfaces() {
  if (LinkInterfaces) LinkInterfaces->Clear(1);
}

LINKINTERFACE* SelectLine(TCPCONTROL* control, TCPSOCKLINK* client, LINKINTERFACE* excluded,
                          int allowSatellites, int32_t passOn) {
  // A second round runs without satellites, so the selection ends after two.
  for (int round = 0; round < 2; ++round) {
    CHAIN<LINKINTERFACE>* lines = control ? control->Lines() : nullptr;
    if (!lines) return nullptr;
    if (client) {
      uint32_t own = client->TCPGetLocalAddress(1);
      // A client whose local address is that of one of our lines came in over it, and gets no
      // line.
      if (own != 0 && own != client->values.noneAddress) {
        CITERATOR<LINKINTERFACE> walk;
        for (LINKINTERFACE* line = walk.First(lines); line; line = walk.Next())
          if (UsableOwnLine(line) && line->ownLine && line->address == own) {
            walk.End();
            return nullptr;
          }
      }
    }
    LINKINTERFACE* best = nullptr;
    int32_t bestLoad = 999999;
    {
      CITERATOR<LINKINTERFACE> walk;
      for (LINKINTERFACE* line = walk.First(lines); line; line = walk.Next()) {
        if (line->freed || !line->up || line->unusable || line->stopped || !line->enabled || line == excluded)
          continue;
        if (line->satellite && !allowSatellites) continue;
        // Load counts the links that are not idle, less one when the line has at least 2 spare
        // credits. With 5 links, 2 of them idle, and 2 credits, the load is 3 - 1 = 2.
        int32_t load = line->links - line->idleLinks;
        if (load != 0 && line->spareCredit >= 2) --load;
        if (load < bestLoad) {
          best = line;
          bestLoad = load;
        } else if (load == bestLoad && best) {
          // On equal load a line without links beats one that has some, and between two with links
          // the higher credit wins. Otherwise the earlier line in the chain stays.
          if ((best->links && !line->links) ||
              (best->links && line->links && line->spareCredit > best->spareCredit))
            best = line;
        }
      }
    }
    // The lender's line is not up yet: it is asked for once, and this connection goes to one of
    // our own lines in the second round instead of waiting.
    if (best && best->satellite && !best->satelliteUp) {
      if (!best->satelliteConnectRequested) {
        best->SetState(LINE_CONNECT_REQUESTED);
        NotifyLineStatus(best, nullptr);
      }
      allowSatellites = 0;
      continue;
    }
    // Each selection uses up a credit, so a line with 2 credits loses its load discount after one
    // choice.
    if (best && best->spareCredit > 0) --best->spareCredit;
    (void)passOn;
    return best;
  }
  return nullptr;
}

// ---- TCPINTERFACE ----------------------------------------------------------

TCPINTERFACE::TCPINTERFACE(const char* lineName) : LINKINTERFACE(lineName) {}

TCPINTERFACE::~TCPINTERFACE() {
  MarkDown();
  // Every link leaves; one still working is closed as "line down".
  for (int32_t guard = lineLinks.Count(); guard >= 0 && !lineLinks.IsEmpty(); --guard) {
    // SetLine(nullptr) below takes the link off this chain, so the first object is a new one each
    // round. The guard ends the loop should a link fail to leave.
    TCPSOCKLINK* link = lineLinks.FirstObject();
    if (link->open && !link->closing) link->SetClosed(1, 1, kLinkLineDown, 0);
    link->SetLine(nullptr);
  }
  lineLinks.Clear(0);
}

int TCPINTERFACE::Disconnect(int reason, int notify) {
  {
    CITERATOR<TCPSOCKLINK> walk;
    // Links already closing are left alone, except those closing because the peer ended.
    for (TCPSOCKLINK* link = walk.First(&lineLinks); link; link = walk.Next())
      if (!link->closing || link->peerClosed) link->SetClosed(1, 1, kLinkLineDown, 0);
  }
  return LINKINTERFACE::Disconnect(reason, notify);
}

int TCPINTERFACE::IsAddressValid(const char* text) {
  return ParseIpAddress(text ? text : addressText, nullptr);
}

void TCPINTERFACE::MarkDown() {
  // Repeated calls change nothing, so a line is counted in LinesUp at most once.
  if (!up) return;
  up = 0;
  --LinesUp;
}

void TCPINTERFACE::MarkUp() {
  if (up) return;
  up = 1;
  ++LinesUp;
}

int32_t TCPINTERFACE::GetHardwareAddress(uint8_t* buffer, int32_t length) {
  int32_t n = hardwareAddressLength < length ? hardwareAddressLength : length;
  if (n <= 0 || !buffer) return 0;
  std::memcpy(buffer, hardwareAddress, size_t(n));
  return n;
}

int32_t TCPINTERFACE::ListAddressesForHardware(const uint8_t* hardware, int32_t hardwareLength,
                                               uint32_t* addresses, int32_t count) {
  if (!hardware || hardwareLength <= 0 || hardwareLength > kHardwareAddressSize || !addresses) return 0;
  int32_t written = 0;
  auto matches = [&](LINKINTERFACE* line) {
    auto* face = dynamic_cast<TCPINTERFACE*>(line);
    // The lengths must be equal as well, so an address that is only a prefix of another does not
    // match.
    return face && face->hardwareAddressLength == hardwareLength &&
           std::memcmp(face->hardwareAddress, hardware, size_t(hardwareLength)) == 0;
  };
  if (LocalInterfaces)
    for (bSPOINTER* n = LocalInterfaces->First(); n != EndNode() && written < count; n = n->next) {
      LINKINTERFACE* face = n->As<LINKINTERFACE>();
      if (face && !face->freed && face->address && matches(face)) addresses[written++] = face->address;
    }
  if (LinkInterfaces) {
    CITERATOR<LINKINTERFACE> walk;
    for (LINKINTERFACE* line = walk.First(LinkInterfaces); line && written < count; line = walk.Next())
      if (UsableOwnLine(line) && line->address && matches(line)) addresses[written++] = line->address;
  }
  return written;
}
