// The FTP service's own settings in its configuration section, and the key by
// which a parked server connection is matched to a new request.
#pragma once
#include <cstdint>

#include "gateways/tcpapp.h"
#include "platform/password.h"

inline constexpr char kFtpSection[] = "FTP Configuration";

struct FTPSETTINGS {
  int32_t persistentConnections = 0;  // most server connections kept parked
  int32_t persistentTimeout = 0;      // seconds a parked connection waits for reuse
  int32_t useEstimatedSize = 0;       // end a transfer once the expected size has arrived
  PASSWORD loginPassword;             // PASS for anonymous log-ins without one of their own

  // Connections are parked only when both a count and a time are set.
  int KeepsConnections() const { return persistentConnections > 0 && persistentTimeout > 0; }
};

// Reads the settings of the section. A key present with a malformed value fails
// (0) with its name in *badKey. "Login Password" is kept scrambled like every
// other password; a plain value (not in the quoted stored form) is taken as it
// stands once and written back scrambled into the profile.
int ReadFtpSettings(PROFILE& profile, const char* section, FTPSETTINGS* settings,
                    const char** badKey);

// The FTP service's configuration: its own keys, then the TCP/IP keys.
class FTPCFG : public TCPAPPCFG {
  WD_CLASSINFO(FTPCFG, "FTPCFG", "tfAC")
 public:
  int ReadSettings(PROFILE* profile, const char* section) override;

  FTPSETTINGS ftp;
};

// What a server connection carries for reuse, and what a request asks for.
struct FTPPOOLKEY {
  const char* host = nullptr;      // compared byte for byte
  int32_t port = 0;                // the server's port, the outbound default resolved
  const char* user = nullptr;      // null: none remembered or asked for
  const char* password = nullptr;
  int32_t line = 0;                // parked: its link's line; wanted: the line asked for, 0 any
};
// Does the parked connection's key serve the request? The port counts: a
// connection to another port of the same host is another server.
int PoolKeyMatches(const FTPPOOLKEY& parked, const FTPPOOLKEY& wanted);
