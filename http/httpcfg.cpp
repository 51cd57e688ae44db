/*
 * Moves the HTTP service's settings between three places: the profile's keys, the fields of
 * HTTPCFG, and the option records APPCACHE and APPPROXIES. ReadSettings fills the fields through
 * READER, which remembers one malformed key while the other keys are still taken. The Write
 * methods put groups of fields back through WRITER, using the object's own profile and section.
 * The Fill and Apply pairs copy fields to a record and back without touching the profile, so an
 * applied change reaches the profile only through a later Write call. Cache sizes are bytes in the
 * fields but KB in the profile and the records.
 */
#include "http/httpcfg.h"

#include <string>
#include <utility>

#include "platform/profile.h"
#include "platform/strutil.h"

namespace {

// One read of the HTTP keys: the profile, and the last malformed key of the
// keys read with report.
struct READER {
  PROFILE* profile;
  // Each reported malformed key overwrites the one before, so only the last is known at the end;
  // null means none was found.
  const char* bad = nullptr;

  // A boolean word; a malformed value keeps the field.
  void Flag(const char* section, const char* key, int32_t* field, int report) {
    // The profile's answer goes to a local first, so the field changes only when the answer is 0.
    // With report 0 a malformed word is passed over silently.
    int32_t value = *field;
    const int answer = profile->GetBool(section, key, &value);
    if (answer == 0) *field = value;
    else if (answer > 0 && report) bad = key;
  }
  // A decimal number, kept even with text after it (the leading number, 0
  // without digits); a number that does not fit keeps the field.
  void Number(const char* section, const char* key, int32_t* field, int report) {
    int32_t value = *field;
    // The answer sorts three cases: below 0 leaves the field alone, 0 takes the number, above 0
    // takes the number and also names the key as malformed. Flag differs here, as it drops a
    // malformed value.
    const int answer = profile->GetInt(section, key, &value);
    if (answer < 0) return;
    *field = value;
    if (answer > 0 && report) bad = key;
  }
  // A size in KB, kept in bytes; only a well-formed value is taken.
  void Size(const char* section, const char* key, int64_t* field) {
    int32_t value = 0;
    const int answer = profile->GetInt(section, key, &value);
    // Widened to 64 bits before multiplying, since a KB figure that fits 32 bits may not fit as
    // bytes: 4194304 KB is 4294967296 bytes.
    if (answer == 0) *field = int64_t(value) * 1024;
    else if (answer > 0) bad = key;
  }
  // A text cut to its buffer; a missing key keeps the field.
  void Text(const char* section, const char* key, char* field, size_t size) {
    // Starts at -1 so that a key present with an empty value (0 or more) can clear the field,
    // while a missing one leaves it.
    int found = -1;
    const std::string value = profile->Get(section, key, &found);
    if (found >= 0) CopyText(field, value.c_str(), size);
  }
  void Words(const char* section, const char* key, std::vector<std::string>* list) {
    // Emptied before the key is looked up, so a missing or empty key leaves no words. This is
    // unlike Text, where a missing key keeps the former value.
    list->clear();
    int found = -1;
    const std::string value = profile->Get(section, key, &found);
    if (found > 0) *list = SplitWordList(value, HTTPCFG::kWordSize);
  }
};

const char* YesNo(int32_t value) { return value ? "YES" : "NO"; }

// A size's KB figure for the file and the option record (toward zero).
int32_t ToKb(int64_t bytes) { return int32_t(bytes / 1024); }

// Bytes back from an option record: an unchanged KB figure keeps the exact bytes.
int64_t FromKb(int32_t kb, int64_t bytes) { return kb == ToKb(bytes) ? bytes : int64_t(kb) * 1024; }

// Writes keys of one section. The profile is borrowed from the HTTPCFG being written, so a WRITER
// lives only within one Write call.
struct WRITER {
  PROFILE* profile;
  const char* section;
  // Drops to 0 at the first key that can't be set and stays there; the keys after it are still
  // tried.
  int ok = 1;
  void Text(const char* key, const char* value) {
    if (!profile->SetString(section, key, value)) ok = 0;
  }
  void Flag(const char* key, int32_t value) { Text(key, YesNo(value)); }
  void Number(const char* key, int64_t value) { Text(key, std::to_string(value).c_str()); }
};

}  // namespace

// Splits at blanks, commas and tabs, in runs of any length, so "443, 563" gives "443" and "563"
// and a value of separators alone gives an empty list. A word longer than wordSize is cut and its
// rest dropped, not carried into the next word.
std::vector<std::string> SplitWordList(const std::string& value, size_t wordSize) {
  std::vector<std::string> words;
  size_t at = 0;
  while (at < value.size()) {
    while (at < value.size() && (value[at] == ' ' || value[at] == ',' || value[at] == '\t')) ++at;
    const size_t start = at;
    while (at < value.size() && value[at] != ' ' && value[at] != ',' && value[at] != '\t') ++at;
    // After trailing separators the start is already the end of the value; this test keeps an
    // empty word out of the list.
    if (at > start) words.push_back(value.substr(start, std::min(at - start, wordSize)));
  }
  return words;
}

// Takes all of the list or nothing: one bad word, or more than kMaxTunnelPorts words, answers 0
// and leaves *ports as it was, because the numbers gather in a local list until the end. An empty
// value is valid and gives an empty list.
int ParseTunnelPorts(const std::string& value, std::vector<int32_t>* ports) {
  std::vector<int32_t> parsed;
  for (const std::string& word : SplitWordList(value, HTTPCFG::kWordSize)) {
    // Five digits reach at most 99999, so the sum below can't overflow. The limit counts
    // characters, not value: "00080" is port 80, but "000080" is refused.
    if (word.size() > 5 || parsed.size() >= HTTPCFG::kMaxTunnelPorts) return 0;
    int32_t port = 0;
    for (char c : word) {
      if (c < '0' || c > '9') return 0;
      port = port * 10 + (c - '0');
    }
    if (port < 1 || port > 65535) return 0;
    parsed.push_back(port);
  }
  *ports = std::move(parsed);
  return 1;
}

// Gives the form ParseTunnelPorts reads: 443 and 563 become "443, 563", and an empty list becomes
// an empty text, which reads back as an empty list.
std::string FormatTunnelPorts(const std::vector<int32_t>& ports) {
  std::string text;
  for (int32_t port : ports) {
    if (!text.empty()) text += ", ";
    text += std::to_string(port);
  }
  return text;
}

// Answers 0 when a reported key was malformed, but the object is not rolled back: the values that
// could be read are already in the fields by then. A key missing from the profile keeps its
// field's present value, except for the word lists, which are emptied.
int HTTPCFG::ReadSettings(PROFILE* profileArg, const char* sectionArg) {
  if (!profileArg) return TCPAPPCFG::ReadSettings(profileArg, sectionArg);
  READER r{profileArg};
  const char* s = sectionArg;

  r.Flag(s, "Emulate HTTP 1.0", &emulateHttp10, 1);
  r.Flag(s, "Authorization in URL", &authorizationInUrl, 1);
  r.Flag(s, "Save Authorization By Site", &saveAuthorizationBySite, 1);
  r.Flag(s, "Persistent Client Connections", &persistentClientConnections, 1);
  r.Flag(s, "Persistent Server Connections", &persistentServerConnections, 1);
  r.Flag(s, "HTTP 1.0 Persistence", &http10Persistence, 1);
  r.Number(s, "Maximum Persistent Connections", &maximumPersistentConnections, 1);
  r.Number(s, "Persistent Connection Timeout", &persistentConnectionTimeout, 1);
  r.Flag(s, "Allow Proxy Cascading", &allowProxyCascading, 1);
  r.Flag(s, "Use Gateway Identification", &useGatewayIdentification, 1);
  r.Flag(s, "Use Site Indices", &useSiteIndices, 1);

  r.Text(s, "Document Directory", documentDirectory, sizeof documentDirectory);
  r.Text(s, "Retrieval Directory", retrievalDirectory, sizeof retrievalDirectory);
  r.Text(s, "Storage Directory", storageDirectory, sizeof storageDirectory);
  r.Text(s, "Gateway Identification", gatewayIdentification, sizeof gatewayIdentification);

  r.Flag(s, "Support HTTP 1.1", &supportHttp11, 1);
  r.Flag(s, "Retrieve HTML Links", &retrieveHtmlLinks, 1);
  r.Number(s, "HTML Link Level", &htmlLinkLevel, 1);
  r.Number(s, "Background Threads", &backgroundThreads, 1);
  r.Number(s, "Background Threshold", &backgroundThreshold, 1);
  r.Flag(s, "HTTP Security", &httpSecurity, 1);
  {
    int found = -1;
    const std::string ports = profileArg->Get(s, "Tunnel Ports", &found);
    // A missing key keeps the present ports, and so does a malformed list, which is reported. A
    // key present but empty clears them.
    if (found >= 0 && !ParseTunnelPorts(ports, &tunnelPorts)) r.bad = "Tunnel Ports";
  }

  // The banner keys are read without report, so a malformed one does not make the whole read
  // answer 0.
  r.Flag(s, "Login Banner", &loginBanner, 0);
  r.Number(s, "Login Banner Refresh", &loginBannerRefresh, 0);
  r.Flag(s, "Dialing Banner", &dialingBanner, 0);
  r.Number(s, "Dialing Banner Refresh", &dialingBannerRefresh, 0);
  r.Words(s, "Banner User Agents", &bannerUserAgents);

  const char* c = kHttpCacheSection;
  r.Flag(c, "Cache", &cacheEnabled, 1);
  r.Flag(c, "Browser Cache", &browserCache, 1);
  r.Size(c, "Memory Cache Size", &memoryCacheSize);
  r.Size(c, "Memory Cache Threshold", &memoryCacheThreshold);
  r.Size(c, "Disk Cache Size", &diskCacheSize);
  r.Size(c, "Disk Cache Threshold", &diskCacheThreshold);
  r.Text(c, "Disk Cache Directory", diskCacheDirectory, sizeof diskCacheDirectory);
  // Read by hand rather than with Number, because only 0, 1 and 2 have a meaning to
  // NeedsRevalidation. A value of 3, or a number with text after it, keeps the present method and
  // is reported.
  int32_t method = cacheRefreshMethod;
  const int methodAnswer = profileArg->GetInt(c, "Cache Refresh Method", &method);
  if (methodAnswer == 0 && method >= 0 && method <= 2) cacheRefreshMethod = method;
  else if (methodAnswer >= 0) r.bad = "Cache Refresh Method";
  r.Number(c, "Cache Refresh After Time", &cacheRefreshAfterTime, 1);
  r.Flag(c, "Startup Validation", &startupValidation, 1);
  r.Flag(c, "Use SubDirectories", &useSubDirectories, 1);
  r.Flag(c, "Cache Expired Objects", &cacheExpiredObjects, 1);
  r.Flag(c, "Use Expired Objects", &useExpiredObjects, 1);
  r.Flag(c, "Cache Partial Objects", &cachePartialObjects, 1);
  r.Flag(c, "Remove Old Objects", &removeOldObjects, 1);
  r.Number(c, "Expired Object Age", &expiredObjectAge, 1);
  r.Number(c, "Maximum Object Age", &maximumObjectAge, 1);
  r.Flag(c, "Cache Request Cookies", &cacheRequestCookies, 1);
  r.Flag(c, "Cache Query Responses", &cacheQueryResponses, 1);
  r.Flag(c, "Use Cached Queries", &useCachedQueries, 1);
  r.Flag(c, "All Cached Retrieves", &allCachedRetrieves, 1);
  r.Flag(c, "Advanced Review", &advancedReview, 1);
  r.Number(c, "Review Limit", &reviewLimit, 1);
  r.Number(c, "Saved Empty Sites", &savedEmptySites, 1);

  const char* p = kHttpSplittingSection;
  r.Flag(p, "Split Enabled", &splitEnabled, 1);
  r.Flag(p, "Split HTTP Requests", &splitHttpRequests, 1);
  r.Flag(p, "Split FTP Requests", &splitFtpRequests, 1);
  r.Flag(p, "Split on Single Line", &splitOnSingleLine, 1);
  // The splitting sizes are plain numbers in the profile, taken with Number and not multiplied by
  // 1024 as the cache sizes are. Only the option record shows them in KB.
  r.Number(p, "Minimum Size", &splitMinimumSize, 1);
  r.Number(p, "BPS Multiple", &bpsMultiple, 1);
  r.Number(p, "Maximum Size", &splitMaximumSize, 1);
  r.Number(p, "Position Adjustment", &positionAdjustment, 1);
  r.Flag(p, "Dynamic Adjustment", &dynamicAdjustment, 1);
  r.Flag(p, "Try All Servers", &tryAllServers, 1);
  r.Words(p, "Bad Servers", &badServers);

  const char* x = kHttpProxiesSection;
  // The proxy flags are read without report, while the three ports below are reported when
  // malformed.
  r.Flag(x, "Proxies", &proxiesEnabled, 0);
  r.Text(x, "Proxy HTTP Address", proxyHttpAddress, sizeof proxyHttpAddress);
  r.Text(x, "Proxy FTP Address", proxyFtpAddress, sizeof proxyFtpAddress);
  r.Text(x, "Proxy SSL Address", proxySslAddress, sizeof proxySslAddress);
  r.Flag(x, "Proxy HTTP Remote", &proxyHttpRemote, 0);
  r.Flag(x, "Proxy FTP Remote", &proxyFtpRemote, 0);
  r.Flag(x, "Proxy SSL Remote", &proxySslRemote, 0);
  r.Number(x, "Proxy HTTP Port", &proxyHttpPort, 1);
  r.Number(x, "Proxy FTP Port", &proxyFtpPort, 1);
  r.Number(x, "Proxy SSL Port", &proxySslPort, 1);

  // The base keys come last; a key it finds malformed is the last one.
  const int baseOk = TCPAPPCFG::ReadSettings(profileArg, sectionArg);
  // Returns before r.bad is looked at, so a failure of the base read is not overwritten by a key
  // noted here.
  if (!baseOk) return 0;
  if (r.bad) {
    badKey = r.bad;
    return 0;
  }
  return 1;
}

// Saves the cache, splitting and banner choices; answers 0 without a profile. Some keys
// ReadSettings takes, such as "Review Limit", "Saved Empty Sites" and "Bad Servers", are not
// written here.
int HTTPCFG::WriteCacheSettings() {
  if (!profile) return 0;
  WRITER c{profile, kHttpCacheSection};
  c.Flag("Cache", cacheEnabled);
  c.Flag("Browser Cache", browserCache);
  // The profile holds whole KB, so a size that is no multiple of 1024 loses its remainder: 1536
  // bytes is written as 1 and read back as 1024.
  c.Number("Disk Cache Size", ToKb(diskCacheSize));
  c.Number("Disk Cache Threshold", ToKb(diskCacheThreshold));
  c.Number("Memory Cache Size", ToKb(memoryCacheSize));
  c.Number("Memory Cache Threshold", ToKb(memoryCacheThreshold));
  c.Text("Disk Cache Directory", diskCacheDirectory);
  c.Number("Cache Refresh Method", cacheRefreshMethod);
  c.Number("Cache Refresh After Time", cacheRefreshAfterTime);
  c.Flag("Startup Validation", startupValidation);
  c.Flag("Use SubDirectories", useSubDirectories);
  c.Flag("Cache Expired Objects", cacheExpiredObjects);
  c.Flag("Use Expired Objects", useExpiredObjects);
  c.Flag("Cache Partial Objects", cachePartialObjects);
  c.Flag("Remove Old Objects", removeOldObjects);
  c.Flag("Cache Request Cookies", cacheRequestCookies);
  c.Flag("Cache Query Responses", cacheQueryResponses);
  c.Flag("Use Cached Queries", useCachedQueries);
  c.Flag("All Cached Retrieves", allCachedRetrieves);
  c.Number("Expired Object Age", expiredObjectAge);
  c.Number("Maximum Object Age", maximumObjectAge);

  WRITER p{profile, kHttpSplittingSection};
  p.Flag("Split Enabled", splitEnabled);
  p.Flag("Split HTTP Requests", splitHttpRequests);
  p.Flag("Split FTP Requests", splitFtpRequests);
  p.Flag("Split on Single Line", splitOnSingleLine);
  p.Flag("Dynamic Adjustment", dynamicAdjustment);
  // Written as they stand, without ToKb, to match how ReadSettings reads these keys.
  p.Number("Minimum Size", splitMinimumSize);
  p.Number("BPS Multiple", bpsMultiple);
  p.Number("Maximum Size", splitMaximumSize);
  p.Number("Position Adjustment", positionAdjustment);

  // The last three flags belong to the service's own section, not to the shared cache or splitting
  // sections.
  WRITER s{profile, section};
  s.Flag("Retry Failed Requests", retryFailedRequests);
  s.Flag("Login Banner", loginBanner);
  s.Flag("Dialing Banner", dialingBanner);
  return 1;
}

int HTTPCFG::WriteProxySettings() {
  if (!profile) return 0;
  WRITER x{profile, kHttpProxiesSection};
  x.Flag("Proxies", proxiesEnabled);
  x.Text("Proxy HTTP Address", proxyHttpAddress);
  x.Text("Proxy FTP Address", proxyFtpAddress);
  x.Text("Proxy SSL Address", proxySslAddress);
  x.Number("Proxy HTTP Port", proxyHttpPort);
  x.Number("Proxy FTP Port", proxyFtpPort);
  x.Number("Proxy SSL Port", proxySslPort);
  x.Flag("Proxy HTTP Remote", proxyHttpRemote);
  x.Flag("Proxy FTP Remote", proxyFtpRemote);
  x.Flag("Proxy SSL Remote", proxySslRemote);
  return 1;
}

int HTTPCFG::WriteSecuritySettings() {
  if (!profile) return 0;
  WRITER s{profile, section};
  s.Flag("HTTP Security", httpSecurity);
  s.Text("Tunnel Ports", FormatTunnelPorts(tunnelPorts).c_str());
  // Answers 0 when either key could not be set; the ports are tried even if the flag failed.
  return s.ok;
}

// Copies the fields into the record and changes nothing here. ApplyCacheOptions is its mirror, so
// a field added to one needs its line in the other, or an edit is lost or overwritten with an
// unfilled value.
void HTTPCFG::FillCacheOptions(APPCACHE& r) const {
  r.cacheOn = cacheEnabled;
  r.browserCache = browserCache;
  CopyText(r.diskCacheDirectory, diskCacheDirectory, sizeof r.diskCacheDirectory);
  r.memoryCacheSize = ToKb(memoryCacheSize);
  r.memoryCacheThreshold = ToKb(memoryCacheThreshold);
  r.diskCacheSize = ToKb(diskCacheSize);
  r.diskCacheThreshold = ToKb(diskCacheThreshold);
  r.refreshMethod = cacheRefreshMethod;
  r.refreshAfter = cacheRefreshAfterTime;
  r.useSubdirectories = useSubDirectories;
  r.startupValidation = startupValidation;
  r.useExpiredObjects = useExpiredObjects;
  r.removeOldObjects = removeOldObjects;
  r.cacheQueryResponses = cacheQueryResponses;
  r.useCachedQueries = useCachedQueries;
  r.allCachedRetrieves = allCachedRetrieves;
  r.retrieveHtmlLinks = retrieveHtmlLinks;
  r.htmlLinkLevel = htmlLinkLevel;
  r.expiredObjectAge = expiredObjectAge;
  r.maximumObjectAge = maximumObjectAge;
  r.splitEnabled = splitEnabled;
  r.splitHttpRequests = splitHttpRequests;
  r.splitFtpRequests = splitFtpRequests;
  r.splitOnSingleLine = splitOnSingleLine;
  // Shown in KB although the fields and the profile hold the full number; 1000 shows as 0, and
  // ApplyCacheOptions relies on the same rounding to recognize it as unchanged.
  r.splitMinimumSize = ToKb(splitMinimumSize);
  r.splitBpsMultiple = bpsMultiple;
  r.splitMaximumSize = ToKb(splitMaximumSize);
  r.splitPositionAdjustment = ToKb(positionAdjustment);
  r.loginBanner = loginBanner;
  r.dialingBanner = dialingBanner;
  r.retryFailedRequests = retryFailedRequests;
  r.maximumRetryCount = maximumRetryCount;
}

// Takes a record that FillCacheOptions filled and a user may have edited. Settings the record does
// not carry, such as cacheExpiredObjects, cachePartialObjects and cacheRequestCookies, keep their
// values.
void HTTPCFG::ApplyCacheOptions(const APPCACHE& r) {
  cacheEnabled = r.cacheOn;
  browserCache = r.browserCache;
  CopyText(diskCacheDirectory, r.diskCacheDirectory, sizeof diskCacheDirectory);
  // The present size goes in as the second argument so that an untouched figure loses nothing:
  // with 1536 bytes the record shows 1, and 1 coming back keeps 1536, while 2 gives 2048.
  memoryCacheSize = FromKb(r.memoryCacheSize, memoryCacheSize);
  memoryCacheThreshold = FromKb(r.memoryCacheThreshold, memoryCacheThreshold);
  diskCacheSize = FromKb(r.diskCacheSize, diskCacheSize);
  diskCacheThreshold = FromKb(r.diskCacheThreshold, diskCacheThreshold);
  // A method outside 0 to 2 is passed over without notice and the present one stays, the same
  // range ReadSettings accepts.
  if (r.refreshMethod >= 0 && r.refreshMethod <= 2) cacheRefreshMethod = r.refreshMethod;
  cacheRefreshAfterTime = r.refreshAfter;
  useSubDirectories = r.useSubdirectories;
  startupValidation = r.startupValidation;
  useExpiredObjects = r.useExpiredObjects;
  removeOldObjects = r.removeOldObjects;
  cacheQueryResponses = r.cacheQueryResponses;
  useCachedQueries = r.useCachedQueries;
  allCachedRetrieves = r.allCachedRetrieves;
  retrieveHtmlLinks = r.retrieveHtmlLinks;
  htmlLinkLevel = r.htmlLinkLevel;
  expiredObjectAge = r.expiredObjectAge;
  maximumObjectAge = r.maximumObjectAge;
  splitEnabled = r.splitEnabled;
  splitHttpRequests = r.splitHttpRequests;
  splitFtpRequests = r.splitFtpRequests;
  splitOnSingleLine = r.splitOnSingleLine;
  splitMinimumSize = int32_t(FromKb(r.splitMinimumSize, splitMinimumSize));
  bpsMultiple = r.splitBpsMultiple;
  splitMaximumSize = int32_t(FromKb(r.splitMaximumSize, splitMaximumSize));
  positionAdjustment = int32_t(FromKb(r.splitPositionAdjustment, positionAdjustment));
  loginBanner = r.loginBanner;
  dialingBanner = r.dialingBanner;
  retryFailedRequests = r.retryFailedRequests;
  maximumRetryCount = r.maximumRetryCount;
}

// Fills the record from the proxy fields; each address is cut to the record's buffer, whose size
// may differ from the field's.
void HTTPCFG::FillProxyOptions(APPPROXIES& r) const {
  r.proxies = proxiesEnabled;
  CopyText(r.httpAddress, proxyHttpAddress, sizeof r.httpAddress);
  CopyText(r.ftpAddress, proxyFtpAddress, sizeof r.ftpAddress);
  CopyText(r.sslAddress, proxySslAddress, sizeof r.sslAddress);
  r.httpPort = proxyHttpPort;
  r.ftpPort = proxyFtpPort;
  r.sslPort = proxySslPort;
  r.httpRemote = proxyHttpRemote;
  r.ftpRemote = proxyFtpRemote;
  r.sslRemote = proxySslRemote;
}

// The way back from FillProxyOptions: every proxy field is replaced, so the record must be filled
// completely first. WriteProxySettings then saves the result.
void HTTPCFG::ApplyProxyOptions(const APPPROXIES& r) {
  proxiesEnabled = r.proxies;
  CopyText(proxyHttpAddress, r.httpAddress, sizeof proxyHttpAddress);
  CopyText(proxyFtpAddress, r.ftpAddress, sizeof proxyFtpAddress);
  CopyText(proxySslAddress, r.sslAddress, sizeof proxySslAddress);
  proxyHttpPort = r.httpPort;
  proxyFtpPort = r.ftpPort;
  proxySslPort = r.sslPort;
  proxyHttpRemote = r.httpRemote;
  proxyFtpRemote = r.ftpRemote;
  proxySslRemote = r.sslRemote;
}
