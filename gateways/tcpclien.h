// Client admission: the client-PC table shared by every TCP service, one entry
// per known PC (the user accounts, PCs added on the fly by "a.b.c.*" patterns,
// and the gateway PC itself), and the admission that binds a connection to its
// entry before the server core counts the login.
//
// Name lookups never run under the table's mutex: the admission gives the
// mutex up around them, then takes it again and looks once more. Addresses
// found for host-name entries are kept only for the cache lifetime, so a PC
// whose address moved is looked up again instead of handing its rights to the
// PC that got the old address.
#pragma once
#include <cstdint>
#include <functional>
#include <string>

#include "platform/chain.h"
#include "server/appuser.h"

class APPCONNECTION;
class APPDEFINITION;
class COMMLINK;
class LINKINTERFACE;
class TCPCONNECTION;

class TCPUSER : public APPUSER {
  WD_CLASSINFO(TCPUSER, "TCPUSER", "tcUS")
 public:
  static constexpr int kIpAddressSize = 16;
  static constexpr int kLinkAddressSize = 7;

  // A PC added on the fly.
  TCPUSER(const char* address, const char* name, int temporary);
  // The mirror of a stored account (address, name and servers record copied);
  // with clearOwner no owning definition is kept.
  explicit TCPUSER(const APPUSER& model, int clearOwner = 0);
  // Leaves the table when it is in it and has an owner (unless the table is
  // being emptied); lets go of its account.
  ~TCPUSER() override;

  const char* LinkAddress() override { return linkAddress; }
  const char* Address() override { return ipAddress; }
  // A PC known only by name ("?") has no address until it is looked up.
  void Normalize() override;
  void SetLinkAddress(const char* text) override;

  // The user address, with the pattern rule applied and the IP address cleared.
  void SetUserAddress(const char* text);
  // An address of at least 3 characters ending in ".*" is a pattern: the "*" is
  // dropped and the rest (with its final ".") must begin a client's address.
  void ApplyPatternRule();
  // The account this entry mirrors (a reference is held), or none.
  void LinkAccount(APPUSER* account);
  int MatchesPattern(const char* clientAddress) const;

  APPUSER* account = nullptr;
  char ipAddress[kIpAddressSize] = {};
  char linkAddress[kLinkAddressSize] = {};
  int32_t patternLength = 0;
  int32_t pattern = 0;
  int32_t idle = 0;
  int32_t modifiedMark = 0;
  APPDEFINITION* owner = nullptr;
  bSPOINTER* tablePosition = nullptr;
  int64_t resolvedAtMs = -1;  // when ipAddress was found by a forward or reverse lookup
  int32_t lookupPending = 0;  // an admission is looking its host name up
};

// What the admission needs of the side a client came in on.
struct CLIENTSIDE {
  std::string peerAddress;    // the client's dotted address
  std::string localAddress;   // the gateway's own address on that side
  std::string localHostName;  // the gateway's host name
  LINKINTERFACE* line = nullptr;
  int outside = 0;  // reached the gateway over one of its own outside lines
};

// The name lookups and the view of a connection's link that the admission
// uses; tests put their own in place.
class CLIENTRESOLVER {
 public:
  virtual ~CLIENTRESOLVER() = default;
  // The dotted address of a host name (a dotted address as it is); "" when unknown.
  virtual std::string AddressOf(const std::string& host) = 0;
  // The host name of a dotted address; "" when unknown.
  virtual std::string NameOf(const std::string& address) = 0;
  // Fills the side from the connection's link; 0 when there is nothing to see.
  virtual int Describe(COMMLINK* link, CLIENTSIDE* side);
  virtual int64_t NowMs();
};

// The resolver in use (the system's when none was set); set none to go back.
CLIENTRESOLVER* ClientResolver();
void SetClientResolver(CLIENTRESOLVER* resolver);
// How long a system lookup is waited for, and how long an address found for
// a host name is kept (seconds).
inline constexpr int32_t kClientLookupTimeoutMs = 5000;
extern int32_t ClientAddressLifetimeSeconds;

// The table, made by the first TCP service and emptied by the last. The first
// one also copies in the stored accounts and installs WriteClientTable as the
// users-dump routine.
CHAIN<TCPUSER>* ClientTable();
CHAIN<TCPUSER>* OpenClientTable();
void CloseClientTable();

// Lookups; the answer is not held for the caller (the table's mutex is).
TCPUSER* FindClientByAddress(const char* address);
TCPUSER* FindClientByHostName(const char* address, const char* hostName);
TCPUSER* FindClientByName(const char* name);

// Whether an address (network order) is the gateway PC's own: 127.0.0.1 or an
// address of one of its interfaces (another loopback address stands for
// another PC).
int IsGatewayPcAddress(uint32_t address);
// What the admission sees of a datagram peer, which has no connection of its
// own: its address; the gateway's own address when the peer is the gateway PC
// (else none: a port bound to every address does not tell which it reached);
// from outside when the address is neither loopback nor in a local subnet.
void DescribeDatagramPeer(const char* peerAddress, CLIENTSIDE* side);

// The admission of a connection (the TCP definitions' UserLogin): 1 admitted,
// 2 no table or a connection without a link that is not marked 999 nor a
// datagram peer (protocol 17, its address as client name), 3 not
// known while the service wants known users, 5 the server does not take logins.
// Addresses found for host names are kept for the lifetime given (seconds;
// 0: ClientAddressLifetimeSeconds).
int32_t AdmitClient(APPDEFINITION* definition, APPCONNECTION* connection, int login,
                    int32_t addressLifetimeSeconds = 0);
// Logs the connection's PC in as its client name and, when that login stands
// but refuses(connection) turns the PC away, takes it back at once (login state
// 3): the PC is never counted as active nor kept active, the highest count is
// not raised by it, and its close logs nobody out. Both steps hold the user-
// table lock that every login takes. 1 when the PC is logged in and taken.
int LogInUnlessRefused(TCPCONNECTION* connection,
                       const std::function<int(const TCPCONNECTION*)>& refuses);
// Keeps the table in line with the user store (the definitions' UserChanged and
// RenameUser).
void ClientUserChanged(APPUSER* account, const char* newName, int removed);
void RenameClients(const char* oldName, const char* newName);
// Writes the table as text ("USERS.LOG" from the main window). 1 when written.
int WriteClientTable(const char* fileName, int append);
