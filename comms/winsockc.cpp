#include "comms/winsockc.h"

#include <cstring>

#include "comms/tcpiface.h"
#include "comms/tcpsockl.h"
#include "comms/winsockd.h"
#include "platform/sysserv.h"
#include "platform/trace.h"

// ---- entry points ----------------------------------------------------------

namespace {
// Trace event of the control's notification calls.
constexpr uint32_t kTraceAsyncSelect = 0x2101;

struct ENTRYSPEC {
  const char* name;
  uint16_t ordinal;
  size_t offset;
};
#define WD_ENTRY(NAME, ORD) {#NAME, ORD, offsetof(WINSOCKFUNCTIONS, NAME)}
const ENTRYSPEC kEntries[] = {
    WD_ENTRY(accept, 1),        WD_ENTRY(bind, 2),           WD_ENTRY(closesocket, 3),
    WD_ENTRY(connect, 4),       WD_ENTRY(ioctlsocket, 0),    WD_ENTRY(htonl, 8),
    WD_ENTRY(htons, 9),         WD_ENTRY(inet_addr, 0),      WD_ENTRY(inet_ntoa, 0),
    WD_ENTRY(listen, 13),       WD_ENTRY(ntohl, 14),         WD_ENTRY(ntohs, 15),
    WD_ENTRY(recv, 16),         WD_ENTRY(recvfrom, 17),      WD_ENTRY(select, 18),
    WD_ENTRY(send, 19),         WD_ENTRY(sendto, 20),        WD_ENTRY(setsockopt, 21),
    WD_ENTRY(shutdown, 22),     WD_ENTRY(socket, 23),        WD_ENTRY(gethostname, 57),
    WD_ENTRY(gethostbyaddr, 51), WD_ENTRY(gethostbyname, 52), WD_ENTRY(getservbyname, 55),
    WD_ENTRY(getpeername, 5),   WD_ENTRY(getsockname, 6),    WD_ENTRY(getsockopt, 7),
    WD_ENTRY(WSAStartup, 115),  WD_ENTRY(WSACleanup, 116),   WD_ENTRY(WSAGetLastError, 111),
    WD_ENTRY(WSAAsyncSelect, 101), WD_ENTRY(WSAAsyncGetHostByName, 103),
    WD_ENTRY(WSACancelAsyncRequest, 108), WD_ENTRY(WSASetBlockingHook, 109),
    WD_ENTRY(WSAUnhookBlockingHook, 110),
};
#undef WD_ENTRY
constexpr size_t kEntryCount = sizeof kEntries / sizeof kEntries[0];
}  // namespace

int ResolveWinsockFunctions(HMODULE module, WINSOCKFUNCTIONS* table) {
  if (!module || !table) return int(kEntryCount);
  DLLFUNCTION list[kEntryCount + 1] = {};
  for (size_t i = 0; i < kEntryCount; ++i) {
    std::strncpy(list[i].name, kEntries[i].name, sizeof list[i].name - 1);
    list[i].ordinal = kEntries[i].ordinal;
    list[i].target = reinterpret_cast<void**>(reinterpret_cast<char*>(table) + kEntries[i].offset);
  }
  int missing = ResolveDllFunctions(module, list, 0);
  // The version 2 entries are optional: each is looked for on its own.
  DLLFUNCTION optional[4] = {};  // ends at the entry without a target
  std::strncpy(optional[0].name, "__WSAFDIsSet", sizeof optional[0].name - 1);
  optional[0].ordinal = 151;
  optional[0].target = reinterpret_cast<void**>(&table->WSAFDIsSet);
  std::strncpy(optional[1].name, "WSASend", sizeof optional[1].name - 1);
  optional[1].target = reinterpret_cast<void**>(&table->WSASend);
  std::strncpy(optional[2].name, "WSASendBatch", sizeof optional[2].name - 1);
  optional[2].target = reinterpret_cast<void**>(&table->WSASendBatch);
  ResolveDllFunctions(module, optional, 0);
  return missing;
}

// ---- the control -----------------------------------------------------------

WINSOCKCONTROL::WINSOCKCONTROL() = default;
WINSOCKCONTROL::~WINSOCKCONTROL() {
  // A control that goes while attached leaves its library first.
  if (library || startupCount) StopWinsock(this, 1);
}

void WINSOCKCONTROL::AttachFunctions(const WINSOCKFUNCTIONS& table, int version2) {
  functions = table;
  winsock2 = version2 ? 1 : 0;
  loaded = 1;
}

int WINSOCKCONTROL::UpdateLink(COMMLINK* commLink) {
  auto* link = dynamic_cast<TCPSOCKLINK*>(commLink);
  if (!link) return LINKCONTROL::UpdateLink(commLink);
  if (!link->open) return kLinkNotOpen;
  if (link->notifyPending || link->protocol == kProtocolByNumber) return 0;
  using namespace winsock;
  if (link->reset || link->refused || link->closeMode || link->closeEvent) {
    if (link->dataReady == 0) link->dataReady = 1;
    // The peer only ended its sending: the end waits for a read (which a paused
    // receive may put off), and the replies still to go out need to learn that
    // the socket takes more.
    if (link->closeEvent && !link->reset && !link->refused && !link->closeMode && link->connection &&
        functions.WSAAsyncSelect) {
      int32_t mask = link->eventMask & ~FD_WRITE;
      if (link->moreToSend && !link->shutdownSent) mask |= FD_WRITE;
      if (mask != link->eventMask) {
        link->eventMask = mask;
        int result =
            functions.WSAAsyncSelect(link->socket, SelectWindow(link), mask ? selectMessage : 0, mask);
        WD_TRACE(TRC_FUNCTION, kTraceAsyncSelect, "pii", link, mask, result);
      }
    }
    return kLinkAsyncRefused;
  }
  int32_t mask = link->protocol == kProtocolTcp ? FD_CLOSE : 0;
  if (link->listening)
    mask |= FD_ACCEPT;
  else if (link->pending)
    mask |= FD_CONNECT;
  if (link->connection) {
    if (!link->receivePaused) mask |= FD_READ | FD_OOB;
    if (link->moreToSend && !link->shutdownSent) mask |= FD_WRITE;
  }
  // A listener backing off after a failed accept is not told of further ones yet.
  if (link->listening && link->AcceptBackoffMs() > 0) mask &= ~FD_ACCEPT;
  if (mask == link->eventMask) return 0;
  if (!functions.WSAAsyncSelect) return kLinkAlreadyOpen;
  link->eventMask = mask;
  int result = functions.WSAAsyncSelect(link->socket, SelectWindow(link), mask ? selectMessage : 0, mask);
  WD_TRACE(TRC_FUNCTION, kTraceAsyncSelect, "pii", link, mask, result);
  if (result != 0) return link->TCPGetLastError();
  return 0;
}

HWND WINSOCKCONTROL::SelectWindow(TCPSOCKLINK* link) {
  return link->selectWindow ? link->selectWindow : eventWindow;
}

HWND WINSOCKCONTROL::AcceptedWindow() {
  // Listening sockets, connects and the links this control opens stay with
  // the event window; so does every socket while no further window runs.
  return spreading && library ? library->SpreadWindow() : nullptr;
}

void WINSOCKCONTROL::ReleaseLink(COMMLINK* commLink) {
  auto* link = dynamic_cast<TCPSOCKLINK*>(commLink);
  if (!link || link->eventMask == 0) return;
  link->eventMask = 0;
  if (functions.WSAAsyncSelect) {
    int result = functions.WSAAsyncSelect(link->socket, SelectWindow(link), 0, 0);
    WD_TRACE(TRC_FUNCTION, kTraceAsyncSelect, "pii", link, 0, result);
  }
}

int WINSOCKCONTROL::IsLocalAddress(const char* host, int resolve) {
  if (!host) return 0;
  uint32_t address = ParseHostAddress(this, host);
  if (address == 0xFFFFFFFFu && resolve && functions.gethostbyname) {
    winsock::HOSTENT* entry = functions.gethostbyname(host);
    if (entry && entry->h_addr_list && entry->h_addr_list[0])
      std::memcpy(&address, entry->h_addr_list[0], sizeof address);
  }
  if (address == 0 || address == 0xFFFFFFFFu) return 0;
  return IsLocalIpAddress(address);
}

uint32_t ParseHostAddress(WINSOCKCONTROL* control, const char* text) {
  if (!text) return 0xFFFFFFFFu;
  if (control && control->loaded && control->functions.inet_addr) return control->functions.inet_addr(text);
  uint32_t address = 0;
  return ParseIpAddress(text, &address) ? address : 0xFFFFFFFFu;
}
