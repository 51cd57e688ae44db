// Settings of a service type read from its "<name> Configuration" section, the
// service log writer, and the cache and proxy option records the definitions
// exchange with the option pages.
#pragma once
#include <cstdint>

#include "platform/baseitem.h"
#include "platform/keyword.h"

class PROFILE;
class LOGFILE;
class APPTYPE;
class APPUSER;
class APPREQUEST;
class DATACONNECTION;
class DATAREQUEST;

// Keyword table of "TCP/IP Protocol": TCP 6, UDP 17 (abbreviated down to two letters).
extern KEYWORDREC ProtocolKeywords[];

// The five transfer counters of a user (APPUSER::transferCounters).
enum USERCOUNTER : int {
  UC_ACCEPTED = 0,  // bytes accepted from the client
  UC_RETURNED = 1,  // bytes returned to the client
  UC_RECEIVED = 2,  // bytes received from servers
  UC_SENT = 3,      // bytes sent outbound to servers
  UC_CACHE = 4,     // bytes served from the cache
};

// Detail levels of a service log ("Logfile Format" words).
enum APPLOGLEVEL : int32_t { LOG_FULL = 0, LOG_BRIEF = 1, LOG_SITES = 2, LOG_NONE = 3 };
// FULL 0, BRIEF 1, SITES 2, NONE 3; abbreviation down to one character.
extern KEYWORDREC LogFormatKeywords[];

class APPCFG : public virtual BASEITEM {
  WD_CLASSINFO(APPCFG, "APPCFG", "APCF")
 public:
  static constexpr int kTextSize = 64;      // 63 characters and the NUL
  static constexpr int kLongTextSize = 256;  // 255 characters and the NUL

  APPCFG();
  ~APPCFG() override;

  // Slot order: ReadSettings, WriteSettings, ServerName, SetServerName.
  // 1 when every value was well formed; remembers profile and section.
  virtual int ReadSettings(PROFILE* profile, const char* section);
  // Writes "Allow Multiple Hosts"; 0 without a remembered profile.
  virtual int WriteSettings();
  // Makes `text` empty and answers 0; services answer their default server.
  virtual int ServerName(char* text);
  // Called when the service's default server in [Application Servers] is written.
  virtual int SetServerName(const char* text);

  int32_t connectBanner = 1;        // "Connect Banner"
  int32_t allowMultipleHosts = 0;   // "Allow Multiple Hosts"
  int32_t unlistedApplication = 0;  // set by APPDEFINITION for a name in neither table
  int32_t enableAutoDial = 1;       // "Enable Auto-Dial"
  int32_t backupFiles = 0;          // "Backup Files"
  int32_t ipProtocol = -1;          // "TCP/IP Protocol": 6, 17 or -1 (not set)
  int32_t receiveThrottle = 0;      // "Receive Throttle"
  int32_t restrictToLine = 0;       // "Restrict To Line"
  int32_t retryFailedRequests = 0;  // "Retry Failed Requests"
  int32_t maximumRetryCount = 0;    // "Maximum Retry Count"
  int32_t retryDelay = 0;           // "Retry Delay"
  int32_t retryReceiveThreshold = 0;  // "Retry Receive Threshold"
  char hostSeparator[2] = {0, 0};     // "Host Separator" (quotes removed)
  char successfulResponse[kTextSize] = {};  // "Successful Response"
  char errorResponse[kTextSize] = {};       // "Error Response"
  char requestFile[kLongTextSize] = {};     // "Request File"
  char namedPipeLink[kTextSize] = {};       // "Named Pipe Link"
  int32_t namedPipeConnections = 0;         // only with a named pipe link
  char tcpipLink[kTextSize] = {};           // "TCP/IP Link"
  char tcpipServicePort[kTextSize] = {};    // "TCP/IP Service Port"
  int32_t tcpipConnections = 0;             // only with a TCP/IP link
  int32_t tcpipDynamicPorts = 0;            // only with a TCP/IP link
  int32_t tcpipSendLimit = 0;               // only with a TCP/IP link
  const char* badKey = nullptr;             // last malformed key
  PROFILE* profile = nullptr;               // not owned
  char section[kTextSize] = {};
};

// A service's log: every service log is bound to the one system log.
class APPLOG {
 public:
  static constexpr int kNameSize = 256;

  explicit APPLOG(const char* name = nullptr);
  virtual ~APPLOG();

  // With a file, use it (the system log); otherwise own a LOGFILE named after the
  // log, with dated backups listed in the profile when count > 0. Sets the escape flag.
  void Bind(LOGFILE* file, PROFILE* backups, int count);
  void SetLevel(int level);
  void Enable(int on);
  int Write(const char* text, const char* text2 = nullptr);
  // Copies the log to "<name>.LOG" (built in the buffer); answers the copy's real result.
  int CopyToFile(char* buffer, int size);
  // "Link … from … (ID=…), Code = …" lines of connection events.
  virtual void LogLinkEvent(DATACONNECTION* connection, DATAREQUEST* request, const char* text);
  // Nothing in the base; the HTTP log writes its request line. The cache mark is
  // "cache" for a result served from the cache, else null.
  virtual void LogRequest(APPREQUEST* request, const char* applicationName, const char* userName,
                          const char* cacheMark);
  // A user's transfer line at logout; 0 when the four byte counters are all 0.
  int WriteTransferLine(APPUSER* user);

  char name[kNameSize] = {};
  int32_t ownsFile = 0;
  int32_t enabled = 0;
  int32_t ownLevels = 0;  // the derived log handles levels 0 and 1 itself
  LOGFILE* file = nullptr;
  int32_t level = LOG_FULL;
};

// Binds a type's log at server start: to the system log, or a file of its own.
void BindTypeLog(APPTYPE* type, LOGFILE* systemLog, int level);

// Cache options (sizes in KB here, bytes in the service).
struct APPCACHE {
  int32_t cacheOn = 0;         // "Cache"
  int32_t browserCache = 0;    // "Browser Cache"
  int32_t value1 = 0;          // further switches
  int32_t value2 = 0;
  char text[256] = {};         // further text
  char diskCacheDirectory[256] = {};  // "Disk Cache Directory"
  int32_t memoryCacheSize = 0;        // "Memory Cache Size"
  int32_t memoryCacheThreshold = 0;   // "Memory Cache Threshold"
  int32_t diskCacheSize = 0;          // "Disk Cache Size"
  int32_t diskCacheThreshold = 0;     // "Disk Cache Threshold"
  int32_t refreshMethod = 1;          // "Cache Refresh Method" 0..2
  int32_t refreshAfter = 0;           // "Cache Refresh After Time"
  int32_t useSubdirectories = 0;      // "Use SubDirectories"
  int32_t startupValidation = 0;      // "Startup Validation"
  int32_t useExpiredObjects = 0;      // "Use Expired Objects"
  int32_t removeOldObjects = 0;       // "Remove Old Objects"
  int32_t cacheQueryResponses = 0;    // "Cache Query Responses"
  int32_t useCachedQueries = 0;       // "Use Cached Queries"
  int32_t allCachedRetrieves = 0;     // "All Cached Retrieves"
  int32_t retrieveHtmlLinks = 0;      // "Retrieve HTML Links"
  int32_t htmlLinkLevel = 0;          // "HTML Link Level"
  int32_t expiredObjectAge = 0;       // "Expired Object Age"
  int32_t maximumObjectAge = 0;       // "Maximum Object Age"
  int32_t splitEnabled = 0;           // "Split Enabled"
  int32_t splitHttpRequests = 0;      // "Split HTTP Requests"
  int32_t splitFtpRequests = 0;       // "Split FTP Requests"
  int32_t splitOnSingleLine = 0;      // "Split on Single Line"
  int32_t splitMinimumSize = 0;       // "Minimum Size" (KB)
  int32_t splitBpsMultiple = 0;       // "BPS Multiple"
  int32_t splitMaximumSize = 0;       // "Maximum Size" (KB)
  int32_t splitPositionAdjustment = 0;  // "Position Adjustment" (KB)
  int32_t loginBanner = 0;            // "Login Banner"
  int32_t dialingBanner = 0;          // "Dialing Banner"
  int32_t retryFailedRequests = 0;    // the service's "Retry Failed Requests"
  int32_t maximumRetryCount = 0;      // the service's "Maximum Retry Count"
};

// Proxy options, keys of [HTTP Proxies].
struct APPPROXIES {
  int32_t proxies = 0;             // "Proxies"
  char httpAddress[256] = {};      // "Proxy HTTP Address"
  char ftpAddress[256] = {};       // "Proxy FTP Address"
  char sslAddress[256] = {};       // "Proxy SSL Address"
  int32_t httpPort = 0;            // "Proxy HTTP Port"
  int32_t ftpPort = 0;             // "Proxy FTP Port"
  int32_t sslPort = 0;             // "Proxy SSL Port"
  int32_t httpRemote = 0;          // "Proxy HTTP Remote"
  int32_t ftpRemote = 0;           // "Proxy FTP Remote"
  int32_t sslRemote = 0;           // "Proxy SSL Remote"
};
