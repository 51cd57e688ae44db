// The default application servers record and the service table: one row per
// service of [Applications] and [Telnet Applications], plus three switch rows.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "platform/chain.h"
#include "platform/timevalu.h"

class PROFILE;

class APPSERVERS : public STORABLE {
  WD_CLASSINFO(APPSERVERS, "APPSERVERS", "APSR")
 public:
  APPSERVERS() = default;
  APPSERVERS(const APPSERVERS& other);  // copies every field
  ~APPSERVERS() override;

  char mailAddress[256] = {};
  char telnetServer[256] = {};
  char nntpServer[256] = {};
  char pop3Server[256] = {};
  char smtpServer[256] = {};
  char assignedAddress[64] = {};
  char hardwareAddress[64] = {};
  TIMEVALUE leaseStart;
  TIMEVALUE leaseEnd;
};

// Which server field of APPSERVERS an application-servers row names (its value word).
enum APPSERVERFIELD : int32_t { SERVER_NONE = 0, SERVER_NNTP = 1, SERVER_POP3 = 2, SERVER_SMTP = 3 };
// The field of `servers` a value word names, or null.
char* ServerField(APPSERVERS* servers, int32_t field);

class APPSERVICE : public STORABLE {
  WD_CLASSINFO(APPSERVICE, "APPSERVICE", "APSV")
 public:
  explicit APPSERVICE(const char* name = nullptr);
  ~APPSERVICE() override;

  char name[64] = {};          // compared without case
  char servicePort[64] = "0";  // "TCP/IP Service Port"
  char outboundPort[64] = "0";  // "TCP/IP Outbound Port"
  int32_t configured = 0;      // listed in [Applications] or [Telnet Applications]
  int32_t enabled = 0;
  int32_t telnetApplication = 0;
  int32_t custom = 0;          // in neither application table: a plain port relay
  int32_t enableAutoDial = 1;  // "Enable Auto-Dial"
  int32_t protocol = -1;       // "TCP/IP Protocol" (custom rows only): 6, 17, -1
  int32_t receiveWindowMultiple = 0;  // "TCP/IP Receive Window Multiple"
  int32_t sendWindowMultiple = 0;     // "TCP/IP Send Window Multiple"
  int32_t restrictToLine = 0;         // "Restrict To Line"
};

// Switch rows: "Security" ([HTTP Configuration] "HTTP Security"), "SOCKS V4" and
// "SOCKS V5" ([SOCKS Configuration] "SOCKS Version 4"/"5").
inline constexpr const char* kSwitchRowSecurity = "Security";
inline constexpr const char* kSwitchRowSocks4 = "SOCKS V4";
inline constexpr const char* kSwitchRowSocks5 = "SOCKS V5";

class SVCOPTIONS {
 public:
  SVCOPTIONS();
  ~SVCOPTIONS();  // releases every row

  // 1 reads the table from the program INI, 0 writes it back.
  int TransferServices(int direction);
  APPSERVICE* AddService(const char* name, int configured, int enabled, int telnetApplication);
  // Without case, under the chain's mutex.
  APPSERVICE* FindService(const char* name);

  CHAIN<APPSERVICE> services;
};

// The key of a service's server in [Application Servers] and in the user sections:
// the display name of its application-servers row (else the name) and " Server".
void ServerKeyName(const char* serviceName, char* key, int size);
// [Application Servers] "<display name> Server" into the buffer (256); null when absent.
char* ReadApplicationServer(APPSERVICE* service, char* buffer);
int WriteApplicationServer(APPSERVICE* service, const char* text);

// Every key name of a profile section, in file order.
std::vector<std::string> ProfileKeyNames(PROFILE* profile, const char* section);
