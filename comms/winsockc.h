// WINSOCKCONTROL: the link control of a service whose links run over the sockets
// library: its copy of the library's entry points, its session, the window
// message under which the library reports socket events for its links, and the
// settings of an external dialer. UpdateLink arms asynchronous notification.
#pragma once
#include <atomic>
#include <cstdint>

#include "comms/tcpctl.h"
#include "os/oslib.h"
#include "os/ossock.h"
#include "os/oswindow.h"

class PROFILE;
class TCPSOCKLINK;
class WINSOCKDLL;

// The sockets library's entry points, resolved by name and ordinal.
struct WINSOCKFUNCTIONS {
  decltype(&winsock::accept) accept = nullptr;
  decltype(&winsock::bind) bind = nullptr;
  decltype(&winsock::closesocket) closesocket = nullptr;
  decltype(&winsock::connect) connect = nullptr;
  decltype(&winsock::ioctlsocket) ioctlsocket = nullptr;
  decltype(&winsock::htonl) htonl = nullptr;
  decltype(&winsock::htons) htons = nullptr;
  decltype(&winsock::inet_addr) inet_addr = nullptr;
  decltype(&winsock::inet_ntoa) inet_ntoa = nullptr;
  decltype(&winsock::listen) listen = nullptr;
  decltype(&winsock::ntohl) ntohl = nullptr;
  decltype(&winsock::ntohs) ntohs = nullptr;
  decltype(&winsock::recv) recv = nullptr;
  decltype(&winsock::recvfrom) recvfrom = nullptr;
  decltype(&winsock::select) select = nullptr;
  decltype(&winsock::send) send = nullptr;
  decltype(&winsock::sendto) sendto = nullptr;
  decltype(&winsock::setsockopt) setsockopt = nullptr;
  decltype(&winsock::shutdown) shutdown = nullptr;
  decltype(&winsock::socket) socket = nullptr;
  decltype(&winsock::gethostname) gethostname = nullptr;
  decltype(&winsock::gethostbyaddr) gethostbyaddr = nullptr;
  decltype(&winsock::gethostbyname) gethostbyname = nullptr;
  decltype(&winsock::getservbyname) getservbyname = nullptr;
  decltype(&winsock::getpeername) getpeername = nullptr;
  decltype(&winsock::getsockname) getsockname = nullptr;
  decltype(&winsock::getsockopt) getsockopt = nullptr;
  decltype(&winsock::WSAStartup) WSAStartup = nullptr;
  decltype(&winsock::WSACleanup) WSACleanup = nullptr;
  decltype(&winsock::WSAGetLastError) WSAGetLastError = nullptr;
  decltype(&winsock::WSAAsyncSelect) WSAAsyncSelect = nullptr;
  decltype(&winsock::WSAAsyncGetHostByName) WSAAsyncGetHostByName = nullptr;
  decltype(&winsock::WSACancelAsyncRequest) WSACancelAsyncRequest = nullptr;
  decltype(&winsock::WSASetBlockingHook) WSASetBlockingHook = nullptr;
  decltype(&winsock::WSAUnhookBlockingHook) WSAUnhookBlockingHook = nullptr;
  decltype(&winsock::WSAFDIsSet) WSAFDIsSet = nullptr;  // "__WSAFDIsSet", version 2 only
  decltype(&winsock::WSASend) WSASend = nullptr;        // version 2 only
  decltype(&winsock::WSASendBatch) WSASendBatch = nullptr;  // version 2 only
};

// Resolves the version 1.1 entry points (and "__WSAFDIsSet", "WSASend" and "WSASendBatch" when
// present) from a loaded library. The number of version 1.1 entries not found (0 = usable).
int ResolveWinsockFunctions(HMODULE module, WINSOCKFUNCTIONS* table);

// The first window message under which a library reports socket events; one per
// control, up to the last.
inline constexpr uint32_t kSelectMessageFirst = 1224;
inline constexpr uint32_t kSelectMessageLast = 1623;

class WINSOCKCONTROL : public TCPCONTROL {
  WD_CLASSINFO(WINSOCKCONTROL, "WINSOCKCONTROL", "TWSC")
 public:
  static constexpr int kNameSize = 128;
  static constexpr int kSessionSize = 400;

  WINSOCKCONTROL();
  ~WINSOCKCONTROL() override;

  // Arms asynchronous notification for a socket link: 9987 when the link is not
  // open, 9993 (data ready set) when it failed; calls the library only when the
  // event mask changed.
  int UpdateLink(COMMLINK* link) override;
  // Drops the link's notification.
  void ReleaseLink(COMMLINK* link) override;
  // Converts the text with the library (looking the name up when asked to).
  int IsLocalAddress(const char* host, int resolve) override;

  // Takes the library's entry points as the control's own and marks it loaded.
  void AttachFunctions(const WINSOCKFUNCTIONS& table, int version2);

  char libraryName[kNameSize] = {};
  int32_t startupCount = 0;
  int32_t loaded = 0;
  int32_t keepLoaded = 0;
  int32_t started = 0;
  int32_t hideDialerWindow = 0;
  int32_t winsock2 = 0;
  int32_t cannotReset = 0;
  int32_t cancelAllowed = 0;
  int32_t blockingHook = 0;
  uint32_t selectMessage = 0;
  WINSOCKDLL* library = nullptr;
  bSPOINTER* libraryPosition = nullptr;
  HWND eventWindow = nullptr;  // the library's event window, when it has one
  // Further event windows asked for: the sockets this control accepts are
  // spread over them (0: every socket's events go to the event window).
  // Set before the control's first link.
  int32_t spreadAccepted = 0;
  std::atomic<int32_t> spreading{0};  // the library runs them for this control
  // The window a link's socket reports to: the further window an accepted
  // one was given when its link was made, else the event window.
  HWND SelectWindow(TCPSOCKLINK* link);
  // The further window for a socket accepted now (null: the event window).
  HWND AcceptedWindow();
  char dialerWindowTitle[kNameSize] = {};
  int32_t dialerExtensions = 0;
  // The program INI whose "Winsock Control" section configures the control and its
  // library (none: every setting keeps its default).
  PROFILE* profile = nullptr;
  // What the dial extension answered to the last dial (0 = dialled).
  int32_t dialResult = 0;
  winsock::WSADATA sessionData = {};
  WINSOCKFUNCTIONS functions;
};
static_assert(sizeof(winsock::WSADATA) == WINSOCKCONTROL::kSessionSize);

// The address of a dotted text through the library when one is attached, else the
// program's own parse; "none" (all bits set) when the text is not an address.
uint32_t ParseHostAddress(WINSOCKCONTROL* control, const char* text);
