// The program INI "KESTRIL.INI" and every value read from it.
//
// Reading: every key is read even after a malformed value; the last malformed key
// (or section) becomes the error key; after one the line sections are not read.
// Booleans are the exact, case-sensitive words of the profile reader. Texts are cut
// to their field (n - 1 characters) and are never malformed.
#pragma once
#include <cstdint>

#include "platform/profile.h"

#include <string>

class NETWORKINTERFACE;
class APPSECURITY;
class PASSWORD;

inline constexpr const char* kProgramIni = "KESTRIL.INI";

// Sections of the program INI.
inline constexpr const char* kSecApplications = "Applications";
inline constexpr const char* kSecTelnetApplications = "Telnet Applications";
inline constexpr const char* kSecServerConfiguration = "Server Configuration";
inline constexpr const char* kSecServerCommunications = "Server Communications";
inline constexpr const char* kSecServerStartup = "Server Startup";
inline constexpr const char* kSecContentSecurity = "Content Security";
inline constexpr const char* kSecRatingSystems = "PICS Content Rating Systems";
inline constexpr const char* kSecApplicationRequests = "Application Requests";
inline constexpr const char* kSecApplicationServers = "Application Servers";
inline constexpr const char* kSecUserRegistryKeys = "USER Registry Keys";
inline constexpr const char* kSecLocalRegistryKeys = "LOCAL Registry Keys";
inline constexpr const char* kSecSavedUserRegistryKeys = "Saved USER Registry Keys";
inline constexpr const char* kSecSavedLocalRegistryKeys = "Saved LOCAL Registry Keys";
inline constexpr const char* kSecLocalSystemFiles = "LOCAL System Files";
inline constexpr const char* kSecCheckedSystemFiles = "CHECKED System Files";
inline constexpr const char* kSecHttpProxies = "HTTP Proxies";
// "Network Interface - Line %d"
inline constexpr const char* kSecLineFormat = "Network Interface - Line %d";
// A service's section: the name followed by " Configuration" (at most 64 characters).
inline constexpr const char* kSecServiceSuffix = " Configuration";
// The private directory that stands in for the system directory of [LOCAL System
// Files], under the configuration directory; names with a separator or ".." are refused.
inline constexpr const char* kSystemFilesDirectory = "SYSFILES";

class SVRCFG : public PROFILE {
 public:
  SVRCFG();
  ~SVRCFG() override;

  // --- Program configuration (svrcfg.cpp) ---
  // A missing file is an error here. Sets `loaded` on success.
  int Load(const char* fileName);
  // 1 when no key was malformed, else 0 with errorKey set. Needs `loaded`.
  int ReadConfiguration();
  // Length of the decoded "Message Center Text"; -1 when missing, 0 when not loaded.
  int ReadMessageCenterText(char* buffer, int size);
  int ReadRatingSystems();
  // [Content Security] into the content-security record; 1 when well formed.
  int ReadContentSecurity(APPSECURITY* record);
  // Restores the current-user registry values recorded at start, then unloads the
  // profile: a later save writes nothing and answers -1, a later Load reads anew.
  void Close();

  // --- Writers (cfgwrite.cpp): each does nothing while not loaded and only
  // changes the profile in memory. After an import replaced the INI they write
  // nothing until the restart. ---
  void WriteLogOptions();
  void WriteAdminOptions();
  void WriteSecurityOptions();
  void WriteRatingSystems();
  void WriteServerNames();
  void WriteConnectSpeedCheck();
  void WriteLocalUserName(const char* userName);
  void WriteMessageCenterText(const char* text);
  void WriteLines(NETWORKINTERFACE* lines);
  void WriteRequestOptions(int simultaneous, int maximum);
  void WriteDisplaySettings();

  // --- User sections (appuser.cpp) ---
  // Moves [Authorized Users] into the store; the section goes only after the store
  // has the users on disk. Matches by name.
  int ReadUsers(const char* fileName);
  int WriteUsers(const char* fileName, int append);

  // [Applications] switches.
  int32_t appSql = 0, appHttp = 0, appTelnet = 0, appFtp = 0, appSocks = 0;
  int32_t appDhcp = 0, appDns = 0, appNat = 0, appRmedia = 0, appRtsp = 0;

  // Support and trace switches.
  int32_t technicalSupport = 0;   // "Technical Support"
  int32_t debuggingSupport = 0;   // "Debugging Support"
  int32_t initialTraceState = 0;  // "Initial Trace State"
  int32_t traceComm = 0, traceTask = 0, traceFunction = 0, traceApp = 0, traceCache = 0;
  int32_t traceInterface = 0, traceMemory = 0, traceBudsys = 0, traceTimer = 0;

  // [Server Configuration].
  int32_t autoTerminate = 0;           // "Auto Terminate"
  int32_t autoRestart = 0;             // "Auto Restart"
  int32_t processorAffinity = 0;       // "Multi-Processor Affinity"
  int32_t userSecurity = 1;            // "User Security"
  int32_t dynamicUserNameLookup = 0;   // "Dynamic User Name Lookup"
  int32_t queueLogfileMessages = 1;    // "Queue Logfile Messages"
  int32_t allowExternalUsers = 0;      // "Allow External Users"
  int32_t allowMultipleCopies = 0;     // "Allow Multiple Copies"
  int32_t detachableStatusLine = 0;    // "Detachable Status Line"
  int32_t multiLineStatus = 0;         // "Multi-Line Status"
  int32_t newMessageDisplay = 1;       // "New Message Display"
  int32_t serializeCleanup = 0;        // "Serialize Cleanup"
  int32_t startLocked = 0;             // "Start Locked"
  int32_t keepUserActive = 0;          // "Keep User Active"
  int32_t traceBuffer = 0;             // "Trace Buffer", in bytes (KB * 1024)
  int32_t traceData = 0;               // "Trace Data": 0 or 16..4096
  int32_t testIconFiles = 0;           // "Test Icon Files"
  int32_t useBitmapFiles = 0;          // "Use Bitmap Files"
  int32_t useIconTray = 0;             // "Use Icon Tray"
  int32_t oemCommSettings = 0;         // "OEM Comm. Settings"
  int32_t prereleaseFeatures = 0;      // "Prerelease Features"
  int32_t statusWindowBackground = 0;  // "Status Window Background"
  int32_t backupFiles = 0;             // "Backup Files"
  int32_t startupRegistryUpdate = 1;   // "Startup Registry Update"
  int32_t fontSize = 0;                // "Font Size"
  int32_t startupDialogTime = 30;      // "Startup Dialog Time"

  // [Server Communications].
  int32_t dialingLimit = 0;            // "TCP/IP Dialing Limit"
  int32_t dynamicRoutingUpdate = 0;    // "TCP/IP Dynamic Routing Update"
  int32_t phonebookRoutingUpdate = 0;  // "TCP/IP Phonebook Routing Update"
  int32_t multipleDefaultRoutes = 1;   // "TCP/IP Multiple Default Routes"
  int32_t maximumDefaultRoutes = 0;    // "TCP/IP Maximum Default Routes"
  int32_t blockOnShutdown = 1;         // "TCP/IP Block On Shutdown"
  int32_t fixedRoutingMetric = 0;      // "TCP/IP Fixed Routing Metric"
  int32_t asynchronousDns = 1;         // "TCP/IP Use Asynchronous DNS"
  int32_t asynchronousSelect = 1;      // "TCP/IP Use Asynchronous Select"
  int32_t useKeepAlive = 1;            // "TCP/IP Use Keep-Alive"
  int32_t useLocalLoop = 1;            // "TCP/IP Use Local Loop"
  int32_t connectionRetries = 0;       // "Default Connection Retries"
  int32_t connectionTimeout = 0;       // "Default Connection Timeout"
  int32_t activityTimeout = 0;         // "Default Activity Timeout"
  int32_t shutdownTimeout = 0;         // "Default Shutdown Timeout"
  int32_t maximumBufferSize = 0;       // "Maximum Buffer Size"
  int32_t largeBufferThreshold = 2;    // "Large Buffer Threshold"
  int32_t adaptiveReceiveWindow = 0;   // "Adaptive TCP/IP Receive Window"
  int32_t receiveWindowSize = 0;       // "Default TCP/IP Receive Window Size"
  int32_t sendWindowSize = 0;          // "Default TCP/IP Send Window Size"
  int32_t sendLimiting = 1;            // "TCP/IP Send Limiting"
  int32_t useAlternateDialer = 0;      // "Use Alternate Dialer"
  int32_t useLocalNetworking = 0;      // "Use Local Networking"
  int32_t useProxyNetworking = 0;      // "Use Proxy Networking"
  int32_t enableProxyNetworking = 0;   // "Enable Proxy Networking"
  int32_t localHostRouting = 1;        // "Local Host Routing"
  int32_t localHostDns = 0;            // "Local Host DNS"
  int32_t defaultPasswordSaved = 1;    // "Default Password Saved"
  int32_t statusDisplay = 1;           // "Status Display"
  int32_t separateRedial = 0;          // "Separate Redial"
  int32_t defaultRedialDelay = 0;      // "Default Redial Delay" (seconds)
  int32_t lineUtilizationFactor = 0;   // "Line Utilization Factor"
  int32_t defaultLocalNetworkSpeed = 0;  // "Default Local Network Speed"
  int32_t connectSpeedCheck = 0;       // "Connect Speed Check"

  // [Server Startup].
  int32_t logApplicationRequests = 1;  // "Log Application Requests"
  int32_t applicationStatus = 0;       // "Application Status"
  int32_t addLocalUser = 1;            // "Add Local User"

  // Texts and display values.
  char outboundInterfaces[256] = {};   // "TCP/IP Outbound Interfaces"
  char localSubnetMask[64] = {};       // "Local Subnet Mask"
  int32_t connectSpeeds[6] = {};       // "Check Connect Speeds" numbers
  char connectSpeedEntry[64] = {};     // "Check Connect Speeds" first word
  char userStorageDirectory[256] = "USERS";  // "User Storage Directory"
  char initialRequestFile[256] = {};   // "Initial Request File"
  char logfileEditor[64] = {};         // "Logfile Editor"
  char displayFonts[2][64] = {};       // "Display Font"
  int32_t startupWindow[5] = {};       // "Startup Window" rectangle
  int32_t startupView = 0;             // its view code
  int32_t statusLineWindow[5] = {};    // "Status Line Window"
  int32_t lineColors[16] = {};         // "Line%d Color"

  // "Logfile Format" (first and second word) and "Log User Statistics".
  int32_t logFormat = 0;
  int32_t logFormatSupport = 0;
  int32_t logUserStatistics = 0;

  // Winsock texts and switches.
  char inboundWinsock[128] = {};       // "TCP/IP Inbound Winsock"
  char outboundWinsock[128] = {};      // "TCP/IP Outbound Winsock"
  char secondaryWinsockName[128] = {};     // "TCP/IP Secondary Winsock Name"
  char secondaryWinsockProfile[128] = {};  // "TCP/IP Secondary Winsock Profile"
  char secondaryWinsockVersion[64] = {};   // "TCP/IP Secondary Winsock Version"
  int32_t secondaryWinsockLine = 2;    // "TCP/IP Secondary Winsock Line"
  int32_t winsockBlocking = 0;         // "TCP/IP Winsock Blocking"
  int32_t winsockCannotCancel = 0;     // "TCP/IP Winsock Cannot Cancel"
  int32_t winsockCannotReset = 0;      // "TCP/IP Winsock Cannot Reset"

  // Sound files: connect, disconnect, line 1 opened/closed, line 2 opened/closed.
  char sounds[6][256] = {};

  int32_t restartNeeded = 0;        // a machine-wide value or system file changed at start
  const char* errorKey = nullptr;   // last malformed key or section; null when none
  int32_t loaded = 0;
  int32_t replaced = 0;             // an import replaced the INI: writers stay silent

  // Readers of one value: a malformed value (answer 1) becomes the error key
  // when `report`; the field changes only for a well-formed value. The answer of
  // PROFILE::GetBool / GetInt; ReadText answers -1 when absent.
  int ReadBool(const char* section, const char* key, int32_t* field, int report = 1);
  int ReadInt(const char* section, const char* key, int32_t* field, int report = 1);
  int ReadText(const char* section, const char* key, char* field, int size);
  void SetErrorKey(const char* key);
  // Writers change the profile only while it is loaded and was not replaced.
  int CanWrite() const;
  // A password in its stored form; left unchanged when it cannot be encoded.
  void SetPassword(const char* section, const char* key, const PASSWORD& password);

 private:
  int ReadServerConfiguration();
  int ReadServerCommunications();
  void ReadApplicationServers();
  // The start-up updates; each answers 1 when it added a record to the INI.
  int ApplyUserRegistryKeys(int32_t httpPort);
  int ApplyLocalRegistryKeys();
  int ApplyLocalSystemFiles();
  int ReadLineSections();
  // The key is present with a value (a line with '=').
  int HasValue(const char* section, const char* key);

  char errorKeyText[128] = {};
};

// Booleans are written as YES and NO.
inline const char* ProfileYesNo(int32_t value) { return value ? "YES" : "NO"; }
// Which line options are YES/NO switches (by LINEOPTION index); the others are numbers.
extern const int kLineOptionIsBoolean[15];

// The value of a [USER Registry Keys] entry with up to six integer placeholders
// (%d, %i, %u, %ld, %li, %lu) filled with the port; every other '%' stays as written.
std::string FillPortPlaceholders(const std::string& format, int32_t port);
