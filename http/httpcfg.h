// Every setting of the HTTP proxy service: the keys of its service section
// ("HTTP Configuration") and of the fixed sections "HTTP Cache", "HTTP Splitting"
// and "HTTP Proxies", with their defaults, the reading order, the two writers
// of the option dialogs and the exchange with the cache and proxy option records.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "gateways/tcpapp.h"
#include "server/appcfg.h"

class PROFILE;

inline constexpr const char kHttpCacheSection[] = "HTTP Cache";
inline constexpr const char kHttpSplittingSection[] = "HTTP Splitting";
inline constexpr const char kHttpProxiesSection[] = "HTTP Proxies";

class HTTPCFG : public TCPAPPCFG {
  WD_CLASSINFO(HTTPCFG, "HTTPCFG", "HCFG")
 public:
  static constexpr int kIdentificationSize = 128;  // 127 characters and the NUL
  static constexpr int kWordSize = 255;            // longest word of a word list
  static constexpr int32_t kDefaultTunnelPort = 443;  // TLS
  static constexpr size_t kMaxTunnelPorts = 64;

  HTTPCFG() = default;
  ~HTTPCFG() override = default;

  // Reads every HTTP key in its order, then the TCP and application keys of the
  // service section. 1 when every reported value was well formed; otherwise 0
  // with the last malformed key's name in badKey.
  int ReadSettings(PROFILE* profile, const char* section) override;
  // The cache, splitting and retry keys (sizes in KB); 0 when never read.
  int WriteCacheSettings();
  // The keys of "HTTP Proxies"; 0 when never read.
  int WriteProxySettings();
  // "HTTP Security" and "Tunnel Ports" of the service section; 0 when never read.
  int WriteSecuritySettings();

  // The cache option record of the dialogs: sizes in KB, rounded toward zero.
  void FillCacheOptions(APPCACHE& record) const;
  // Takes the record back. A size whose KB figure is the one FillCacheOptions
  // gave keeps its exact byte value, so a dialog closed with OK loses nothing.
  void ApplyCacheOptions(const APPCACHE& record);
  void FillProxyOptions(APPPROXIES& record) const;
  void ApplyProxyOptions(const APPPROXIES& record);

  // Service section.
  int32_t emulateHttp10 = 0;                // "Emulate HTTP 1.0"
  int32_t authorizationInUrl = 0;           // "Authorization in URL"
  int32_t saveAuthorizationBySite = 0;      // "Save Authorization By Site"
  int32_t allowProxyCascading = 0;          // "Allow Proxy Cascading"
  int32_t useGatewayIdentification = 0;     // "Use Gateway Identification"
  int32_t useSiteIndices = 0;               // "Use Site Indices"
  char gatewayIdentification[kIdentificationSize] = {};  // "Gateway Identification"
  char documentDirectory[kLongTextSize] = {};   // "Document Directory"
  char retrievalDirectory[kLongTextSize] = {};  // "Retrieval Directory"
  char storageDirectory[kLongTextSize] = {};    // "Storage Directory"

  // "HTTP Cache". The four sizes are bytes here and KB in the file; 64 bits,
  // since a KB figure of two million and more does not fit 32 bits as bytes.
  int32_t cacheEnabled = 0;          // "Cache"
  int32_t browserCache = 0;          // "Browser Cache"
  int32_t startupValidation = 0;     // "Startup Validation"
  int32_t useSubDirectories = 0;     // "Use SubDirectories"
  int32_t cacheExpiredObjects = 0;   // "Cache Expired Objects"
  int32_t useExpiredObjects = 0;     // "Use Expired Objects"
  int32_t cachePartialObjects = 0;   // "Cache Partial Objects"
  int32_t removeOldObjects = 0;      // "Remove Old Objects"
  int32_t cacheRequestCookies = 0;   // "Cache Request Cookies"
  int32_t cacheQueryResponses = 0;   // "Cache Query Responses"
  int32_t useCachedQueries = 0;      // "Use Cached Queries"
  int32_t allCachedRetrieves = 0;    // "All Cached Retrieves"
  int32_t advancedReview = 0;        // "Advanced Review"
  int64_t memoryCacheSize = 0;       // "Memory Cache Size"
  int64_t memoryCacheThreshold = 0;  // "Memory Cache Threshold"
  int64_t diskCacheSize = 0;         // "Disk Cache Size"
  int64_t diskCacheThreshold = 0;    // "Disk Cache Threshold"
  int32_t expiredObjectAge = 0;      // "Expired Object Age"
  int32_t maximumObjectAge = 0;      // "Maximum Object Age"
  int32_t savedEmptySites = 0;       // "Saved Empty Sites"
  int32_t reviewLimit = 0;           // "Review Limit"
  char diskCacheDirectory[kLongTextSize] = {};  // "Disk Cache Directory"
  int32_t cacheRefreshMethod = 1;    // "Cache Refresh Method", 0..2
  int32_t cacheRefreshAfterTime = 0; // "Cache Refresh After Time" (minutes)

  // Service section.
  int32_t httpSecurity = 1;          // "HTTP Security"
  // "Tunnel Ports": the ports a CONNECT may reach, in list order.
  std::vector<int32_t> tunnelPorts = {kDefaultTunnelPort};
  int32_t supportHttp11 = 1;         // "Support HTTP 1.1"
  int32_t backgroundThreads = 0;     // "Background Threads"
  int32_t backgroundThreshold = 0;   // "Background Threshold" (bytes)
  int32_t retrieveHtmlLinks = 0;     // "Retrieve HTML Links"
  int32_t htmlLinkLevel = 0;         // "HTML Link Level"

  // "HTTP Splitting"; sizes are bytes in the file as here.
  int32_t splitEnabled = 0;          // "Split Enabled"
  int32_t splitHttpRequests = 0;     // "Split HTTP Requests"
  int32_t splitFtpRequests = 0;      // "Split FTP Requests"
  int32_t splitOnSingleLine = 0;     // "Split on Single Line"
  int32_t splitMinimumSize = 0;      // "Minimum Size"
  int32_t bpsMultiple = 0;           // "BPS Multiple"
  int32_t splitMaximumSize = 0;      // "Maximum Size"
  int32_t positionAdjustment = 0;    // "Position Adjustment"
  int32_t dynamicAdjustment = 1;     // "Dynamic Adjustment"
  int32_t tryAllServers = 1;         // "Try All Servers"
  std::vector<std::string> badServers;  // "Bad Servers", in list order

  // "HTTP Proxies".
  int32_t proxiesEnabled = 0;                  // "Proxies"
  char proxyHttpAddress[kLongTextSize] = {};   // "Proxy HTTP Address"
  char proxyFtpAddress[kLongTextSize] = {};    // "Proxy FTP Address"
  char proxySslAddress[kLongTextSize] = {};    // "Proxy SSL Address"
  int32_t proxyHttpPort = 0;                   // "Proxy HTTP Port"
  int32_t proxyFtpPort = 0;                    // "Proxy FTP Port"
  int32_t proxySslPort = 0;                    // "Proxy SSL Port"
  int32_t proxyHttpRemote = 0;                 // "Proxy HTTP Remote"
  int32_t proxyFtpRemote = 0;                  // "Proxy FTP Remote"
  int32_t proxySslRemote = 0;                  // "Proxy SSL Remote"

  // Service section: banners and persistence.
  int32_t loginBanner = 1;                     // "Login Banner"
  int32_t dialingBanner = 1;                   // "Dialing Banner"
  int32_t loginBannerRefresh = 10;             // "Login Banner Refresh" (seconds)
  int32_t dialingBannerRefresh = 10;           // "Dialing Banner Refresh" (seconds)
  std::vector<std::string> bannerUserAgents;   // "Banner User Agents", in list order
  int32_t persistentClientConnections = 0;     // "Persistent Client Connections"
  int32_t persistentServerConnections = 0;     // "Persistent Server Connections"
  int32_t http10Persistence = 0;               // "HTTP 1.0 Persistence"
  int32_t maximumPersistentConnections = 0;    // "Maximum Persistent Connections"
  int32_t persistentConnectionTimeout = 0;     // "Persistent Connection Timeout" (seconds)
};

// A word list value split at blanks and commas; words longer than `wordSize`
// characters are cut.
std::vector<std::string> SplitWordList(const std::string& value, size_t wordSize);

// A "Tunnel Ports" value: port numbers (1 to 65535) separated by blanks or
// commas, at most HTTPCFG::kMaxTunnelPorts of them; an empty value lists none.
// 1 with the ports in list order; 0 (ports untouched) for anything else.
int ParseTunnelPorts(const std::string& value, std::vector<int32_t>* ports);
// The list as the file keeps it: "443, 8443".
std::string FormatTunnelPorts(const std::vector<int32_t>& ports);

// The HTTP type's settings (null until the service module sets them); a
// change applied to the service replaces them whole.
const HTTPCFG* HttpTypeSettings();
void SetHttpTypeSettings(const HTTPCFG* settings);
