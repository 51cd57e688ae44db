// The sockets library the communications layer loads by name ("WS2_32.DLL", else
// "WSOCK32.DLL") and calls only through the entry points it resolves. It is written
// over BSD sockets:
// - socket numbers are handles into our own table (slot and generation), never raw
//   descriptors, so a number that Linux reuses at once cannot reach an old socket's
//   events or calls;
// - failures answer SOCKET_ERROR (or INVALID_SOCKET, or null) and leave the error
//   number (10000 and up) for WSAGetLastError on the calling thread;
// - WSAAsyncSelect is served by one epoll thread that posts socket events to the
//   given window; WSAAsyncGetHostByName by a small pool of resolver threads.
// Everything lives in namespace winsock; the names are the usual ones, so callers
// write `using namespace winsock;` in a file that does not include the BSD headers.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "os/oswindow.h"

namespace winsock {

using SOCKET = uint32_t;
// A pending asynchronous lookup (0 = none).
using TASKHANDLE = uintptr_t;
using BLOCKINGHOOK = int (*)();

inline constexpr SOCKET INVALID_SOCKET = 0xFFFFFFFFu;
inline constexpr int SOCKET_ERROR = -1;

// Address family, socket types and protocols.
inline constexpr int AF_INET = 2;
inline constexpr int SOCK_STREAM = 1;
inline constexpr int SOCK_DGRAM = 2;
inline constexpr int SOCK_RAW = 3;
inline constexpr int IPPROTO_IP = 0;
inline constexpr int IPPROTO_ICMP = 1;
inline constexpr int IPPROTO_TCP = 6;
inline constexpr int IPPROTO_UDP = 17;
inline constexpr int IPPROTO_RAW = 255;

// Addresses in network order.
inline constexpr uint32_t INADDR_ANY = 0;
inline constexpr uint32_t INADDR_NONE = 0xFFFFFFFFu;

// Socket options (level SOL_SOCKET, and IP_HDRINCL at level IPPROTO_IP).
inline constexpr int SOL_SOCKET = 0xFFFF;
inline constexpr int SO_REUSEADDR = 0x0004;
inline constexpr int SO_KEEPALIVE = 0x0008;
inline constexpr int SO_BROADCAST = 0x0020;
inline constexpr int SO_LINGER = 0x0080;
inline constexpr int SO_OOBINLINE = 0x0100;
inline constexpr int SO_SNDBUF = 0x1001;
inline constexpr int SO_RCVBUF = 0x1002;
inline constexpr int SO_ERROR = 0x1007;
inline constexpr int SO_TYPE = 0x1008;
inline constexpr int IP_HDRINCL = 2;
// TCP option (level IPPROTO_TCP): send each piece at once instead of holding a
// small one back until the peer acknowledges what went before.
inline constexpr int TCP_NODELAY = 0x0001;

// ioctlsocket commands: switch non-blocking mode; bytes ready to read.
inline constexpr int32_t FIONBIO = 0x7E01;
inline constexpr int32_t FIONREAD = 0x7F01;

// One piece of a gathered send: its length and its bytes.
struct WSABUF {
  uint32_t len;
  char* buf;
};

// recv/send flags.
inline constexpr int MSG_OOB = 0x1;
inline constexpr int MSG_PEEK = 0x2;
// send/WSASend on a stream socket: more bytes follow at once, so the socket may
// hold a small tail back to join it; the next send without the flag pushes it.
inline constexpr int MSG_MORE = 0x8000;

// shutdown: no more receiving, no more sending, neither.
inline constexpr int SD_RECEIVE = 0;
inline constexpr int SD_SEND = 1;
inline constexpr int SD_BOTH = 2;

// WSAAsyncSelect events; the posted lParam is the event in the low word and the
// error in the high word.
inline constexpr int32_t FD_READ = 0x01;
inline constexpr int32_t FD_WRITE = 0x02;
inline constexpr int32_t FD_OOB = 0x04;
inline constexpr int32_t FD_ACCEPT = 0x08;
inline constexpr int32_t FD_CONNECT = 0x10;
inline constexpr int32_t FD_CLOSE = 0x20;

// Error numbers.
enum : int {
  WSAEINTR = 10004,
  WSAEBADF = 10009,
  WSAEACCES = 10013,
  WSAEFAULT = 10014,
  WSAEINVAL = 10022,
  WSAEMFILE = 10024,
  WSAEWOULDBLOCK = 10035,  // also "in progress" for a non-blocking connect
  WSAEINPROGRESS = 10036,
  WSAEALREADY = 10037,
  WSAENOTSOCK = 10038,
  WSAEDESTADDRREQ = 10039,
  WSAEMSGSIZE = 10040,
  WSAEPROTOTYPE = 10041,
  WSAENOPROTOOPT = 10042,
  WSAEPROTONOSUPPORT = 10043,
  WSAESOCKTNOSUPPORT = 10044,
  WSAEOPNOTSUPP = 10045,
  WSAEAFNOSUPPORT = 10047,
  WSAEADDRINUSE = 10048,
  WSAEADDRNOTAVAIL = 10049,
  WSAENETDOWN = 10050,
  WSAENETUNREACH = 10051,
  WSAENETRESET = 10052,
  WSAECONNABORTED = 10053,
  WSAECONNRESET = 10054,
  WSAENOBUFS = 10055,
  WSAEISCONN = 10056,
  WSAENOTCONN = 10057,
  WSAESHUTDOWN = 10058,
  WSAETIMEDOUT = 10060,
  WSAECONNREFUSED = 10061,
  WSAEHOSTUNREACH = 10065,
  WSASYSNOTREADY = 10091,
  WSAVERNOTSUPPORTED = 10092,
  WSANOTINITIALISED = 10093,
  WSATRY_AGAIN = 11002,
  WSANO_RECOVERY = 11003,
  WSANO_DATA = 11004,  // the host has no address: what "host not found" answers
};

struct IN_ADDR {
  uint32_t s_addr;  // network order
};

struct SOCKADDR {
  uint16_t sa_family;
  char sa_data[14];
};

struct SOCKADDR_IN {
  int16_t sin_family;
  uint16_t sin_port;  // network order
  IN_ADDR sin_addr;
  char sin_zero[8];
};
static_assert(sizeof(SOCKADDR_IN) == sizeof(SOCKADDR));

// A host entry. The asynchronous lookup builds it, with everything it points at,
// inside the caller's buffer.
struct HOSTENT {
  char* h_name;
  char** h_aliases;
  int16_t h_addrtype;
  int16_t h_length;
  char** h_addr_list;  // null-ended; each entry points at 4 bytes in network order
};

struct SERVENT {
  char* s_name;
  char** s_aliases;
  int16_t s_port;  // network order
  char* s_proto;
};

struct TIMEVAL {
  int32_t tv_sec;
  int32_t tv_usec;
};

struct LINGER {
  uint16_t l_onoff;
  uint16_t l_linger;  // seconds
};

// The socket array select works on: a count and the sockets.
inline constexpr size_t SOCKETARRAY_SIZE = 251;
struct SOCKETARRAY {
  uint32_t fd_count;
  SOCKET fd_array[SOCKETARRAY_SIZE];
};
static_assert(sizeof(SOCKETARRAY) == 1008);

// The session data WSAStartup fills.
struct WSADATA {
  uint16_t wVersion;
  uint16_t wHighVersion;
  char szDescription[257];
  char szSystemStatus[129];
  uint16_t iMaxSockets;
  uint16_t iMaxUdpDg;
  char reserved[6];
};
static_assert(sizeof(WSADATA) == 400);

// Reply buffer size the asynchronous lookup callers use.
inline constexpr int MAXGETHOSTSTRUCT = 1024;

// The parts of a posted event or lookup reply.
inline constexpr int WSAGETSELECTEVENT(LPARAM lParam) { return int(lParam & 0xFFFF); }
inline constexpr int WSAGETSELECTERROR(LPARAM lParam) { return int((lParam >> 16) & 0xFFFF); }
inline constexpr int WSAGETASYNCBUFLEN(LPARAM lParam) { return int(lParam & 0xFFFF); }
inline constexpr int WSAGETASYNCERROR(LPARAM lParam) { return int((lParam >> 16) & 0xFFFF); }

// Session: version word low byte major, high byte minor (0x0101 = 1.1, 0x0102 = 2.1).
// Answers 0 or the error number. Every successful start needs one WSACleanup; the
// last one closes every socket still open and drops every pending lookup.
int WSAStartup(uint16_t version, WSADATA* data);
int WSACleanup();
int WSAGetLastError();

SOCKET socket(int af, int type, int protocol);
int bind(SOCKET s, const SOCKADDR* address, int length);
int listen(SOCKET s, int backlog);
SOCKET accept(SOCKET s, SOCKADDR* address, int* length);
int connect(SOCKET s, const SOCKADDR* address, int length);
int send(SOCKET s, const char* buffer, int length, int flags);
int sendto(SOCKET s, const char* buffer, int length, int flags, const SOCKADDR* to,
           int toLength);
// The pieces go out in order in one call ("WS2_32.DLL" only). Only the immediate
// form is offered: an overlapped structure or a completion routine answers
// WSAEOPNOTSUPP. Answers 0 with the bytes taken in *sent, or SOCKET_ERROR; a send
// that would block arms FD_WRITE as send does.
int WSASend(SOCKET s, WSABUF* buffers, uint32_t count, uint32_t* sent, uint32_t flags,
            void* overlapped, void* completion);
// Each piece is a send of its own, all handed to the socket in one call, in order
// and with the same flags: a stream socket takes whole pieces until one would
// block or fails, and of that one what fits (its sends reach the kernel as one
// gathered write); on a datagram socket each piece is a datagram. Answers 0 with
// the bytes taken in *sent (whole pieces, then at most one in part), or
// SOCKET_ERROR when the first piece took nothing (a send that would block arms
// FD_WRITE as send does); an error after some pieces went is answered by the
// next call.
int WSASendBatch(SOCKET s, WSABUF* buffers, uint32_t count, uint32_t* sent, uint32_t flags);
int recv(SOCKET s, char* buffer, int length, int flags);
int recvfrom(SOCKET s, char* buffer, int length, int flags, SOCKADDR* from, int* fromLength);
int shutdown(SOCKET s, int how);
int closesocket(SOCKET s);
int setsockopt(SOCKET s, int level, int name, const char* value, int length);
int getsockopt(SOCKET s, int level, int name, char* value, int* length);
int ioctlsocket(SOCKET s, int32_t command, uint32_t* argument);
int getpeername(SOCKET s, SOCKADDR* address, int* length);
int getsockname(SOCKET s, SOCKADDR* address, int* length);
// The first argument is ignored. The arrays are rewritten to hold the ready sockets;
// the answer is their total count, 0 on time-out. A null time-out waits without limit.
int select(int ignored, SOCKETARRAY* readSet, SOCKETARRAY* writeSet, SOCKETARRAY* errorSet,
           const TIMEVAL* timeout);
// Whether the socket is in the array (the library's entry "__WSAFDIsSet").
int WSAFDIsSet(SOCKET s, SOCKETARRAY* set);

uint32_t htonl(uint32_t value);
uint16_t htons(uint16_t value);
uint32_t ntohl(uint32_t value);
uint16_t ntohs(uint16_t value);
// Dotted text to an address in network order; INADDR_NONE when it is not one.
uint32_t inet_addr(const char* text);
// Dotted text of an address, in a buffer of the calling thread.
char* inet_ntoa(IN_ADDR address);

// Name services; results live in buffers of the calling thread until its next call.
int gethostname(char* name, int length);
HOSTENT* gethostbyname(const char* name);
HOSTENT* gethostbyaddr(const char* address, int length, int type);
// A service's port; the protocol may be null. Null when the service is unknown.
SERVENT* getservbyname(const char* name, const char* protocol);

// Asks for `events` of the socket to be posted to the window as `message` (wParam
// the socket, lParam event | error << 16). A message or mask of 0 cancels. The socket
// becomes non-blocking. Each event is posted once and re-enabled by the call that
// consumes it: FD_READ by recv, FD_OOB by recv with MSG_OOB, FD_ACCEPT by accept,
// FD_WRITE by a send that would block (and after a connect or accept), FD_CONNECT
// by a new connect; FD_CLOSE is posted once, after the data before an orderly close
// has been read. A recv that fills its whole buffer leaves FD_READ to the next recv
// that does not (its reader reads on), or re-enables it after a short while when
// no recv follows. A new call posts what holds now. An accepted socket takes over its
// listener's request. Events are posted with the socket's lock held, so a window's
// wake hook must not call into this library.
int WSAAsyncSelect(SOCKET s, HWND window, uint32_t message, int32_t events);
// Looks the host up on a resolver thread, builds the host entry in `buffer` and posts
// `message` to the window (wParam the task, lParam the length needed | error << 16).
// 0 on failure.
TASKHANDLE WSAAsyncGetHostByName(HWND window, uint32_t message, const char* name, char* buffer,
                                 int length);
// Once this answers 0, the lookup neither writes the buffer nor posts its reply.
int WSACancelAsyncRequest(TASKHANDLE task);
// Blocking hooks are kept per thread but never run: blocking calls block in the kernel.
BLOCKINGHOOK WSASetBlockingHook(BLOCKINGHOOK hook);
int WSAUnhookBlockingHook();

// An entry point's name and ordinal in the library tables.
struct WSAENTRY {
  const char* name;
  uint16_t ordinal;
};
// The entries of both libraries, and those only "WS2_32.DLL" has (their presence is
// what marks a library as offering version 2; they answer WSAEOPNOTSUPP).
const std::vector<WSAENTRY>& WinsockEntries();
const std::vector<WSAENTRY>& Winsock2Entries();

}  // namespace winsock

// The window's thread waits for its messages and for the sockets' events in
// one wait: the socket events it finds there are posted and taken on that thread
// without a hand-off from the event engine's thread. Ends with the window.
void OsServeSocketEvents(HWND window);
// The same for a window whose thread serves only the sockets selected to that
// window: they wait in a set of the window's own, which no other thread
// watches. 1 when the window has such a set; 0 when none could be had (it
// then serves every socket as above).
int OsServeOwnSocketEvents(HWND window);

// Registers "WS2_32.DLL" and "WSOCK32.DLL" as built-in libraries (again when they
// were unregistered). The program calls it once at start-up; tests call it freely.
void OsRegisterSocketLibraries();

// Host lookups go through this function (tests put in their own): it fills the
// canonical name and the IPv4 addresses (network order) and answers 0 or WSATRY_AGAIN,
// WSANO_RECOVERY or WSANO_DATA. An empty function restores the system resolver.
using SOCKRESOLVER =
    std::function<int(const char* name, std::string& canonical, std::vector<uint32_t>& addresses)>;
void OsSetSocketResolver(SOCKRESOLVER resolver);

// Tests put in a function that every recv and recvfrom runs with its socket
// after the bytes are taken and before FD_READ is enabled again: what they make
// happen there (bytes arriving, socket events served) meets the gap in which a
// wake could be missed. An empty function removes it.
using SOCKRECEIVEHOOK = std::function<void(winsock::SOCKET s)>;
void OsSetSocketReceiveHook(SOCKRECEIVEHOOK hook);
