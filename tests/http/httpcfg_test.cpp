// HTTP settings: defaults, reading with and without report, sizes in KB,
// word lists, the two writers and the option records of the dialogs.
#include "http/httpcfg.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/profile.h"
#include "platform/strutil.h"

namespace {

// The general keys are read from the section named here, which the caller passes in. The cache,
// splitting and proxy keys have fixed sections of their own.
const char kService[] = "HTTP Configuration";

// Set returns the object itself so that keys can be chained, and a failed write names its key. The
// settings write back later to the profile they were read from, so the tests declare the INI first
// and it outlives them.
struct INI {
  PROFILE profile{nullptr, 0, 1};
  INI& Set(const char* section, const char* key, const char* value) {
    EXPECT_EQ(profile.SetString(section, key, value), 1) << key;
    return *this;
  }
};

// A missing key is not a malformed one: reading an empty profile succeeds, each field keeps its
// default and badKey stays null.
TEST(HttpSettings, DefaultsOfAnEmptyProfile) {
  INI ini;
  HTTPCFG cfg;
  ASSERT_EQ(cfg.ReadSettings(&ini.profile, kService), 1);
  EXPECT_EQ(cfg.httpSecurity, 1);
  EXPECT_EQ(cfg.supportHttp11, 1);
  EXPECT_EQ(cfg.dynamicAdjustment, 1);
  EXPECT_EQ(cfg.tryAllServers, 1);
  EXPECT_EQ(cfg.loginBanner, 1);
  EXPECT_EQ(cfg.dialingBanner, 1);
  EXPECT_EQ(cfg.loginBannerRefresh, 10);
  EXPECT_EQ(cfg.dialingBannerRefresh, 10);
  EXPECT_EQ(cfg.cacheRefreshMethod, 1);
  EXPECT_EQ(cfg.cacheEnabled, 0);
  EXPECT_EQ(cfg.memoryCacheSize, 0);
  EXPECT_EQ(cfg.emulateHttp10, 0);
  EXPECT_EQ(cfg.persistentClientConnections, 0);
  EXPECT_STREQ(cfg.gatewayIdentification, "");
  EXPECT_TRUE(cfg.bannerUserAgents.empty());
  EXPECT_TRUE(cfg.badServers.empty());
  EXPECT_EQ(cfg.badKey, nullptr);
}

// Each section is read in one call, and both "YES" and "ON" switch a setting on.
TEST(HttpSettings, WellFormedValuesOfEverySection) {
  INI ini;
  ini.Set(kService, "Emulate HTTP 1.0", "YES")
      .Set(kService, "Maximum Persistent Connections", "8")
      .Set(kService, "HTTP Security", "NO")
      .Set(kService, "Gateway Identification", "gw1")
      .Set(kService, "Document Directory", "docs")
      .Set(kHttpCacheSection, "Cache", "ON")
      .Set(kHttpCacheSection, "Disk Cache Size", "2048")
      .Set(kHttpCacheSection, "Memory Cache Threshold", "3")
      .Set(kHttpCacheSection, "Cache Refresh Method", "2")
      .Set(kHttpCacheSection, "Saved Empty Sites", "12")
      .Set(kHttpSplittingSection, "Minimum Size", "65536")
      .Set(kHttpSplittingSection, "Position Adjustment", "-1500")
      .Set(kHttpSplittingSection, "Try All Servers", "NO")
      .Set(kHttpProxiesSection, "Proxies", "YES")
      .Set(kHttpProxiesSection, "Proxy SSL Address", "upstream.lan")
      .Set(kHttpProxiesSection, "Proxy SSL Port", "3128");
  HTTPCFG cfg;
  ASSERT_EQ(cfg.ReadSettings(&ini.profile, kService), 1);
  EXPECT_EQ(cfg.emulateHttp10, 1);
  EXPECT_EQ(cfg.maximumPersistentConnections, 8);
  EXPECT_EQ(cfg.httpSecurity, 0);
  EXPECT_STREQ(cfg.gatewayIdentification, "gw1");
  EXPECT_STREQ(cfg.documentDirectory, "docs");
  EXPECT_EQ(cfg.cacheEnabled, 1);
  // Cache sizes stand in the profile as KB and in the fields as bytes: 2048 * 1024 = 2097152, and
  // the threshold of 3 becomes 3072.
  EXPECT_EQ(cfg.diskCacheSize, 2097152);
  EXPECT_EQ(cfg.memoryCacheThreshold, 3072);
  EXPECT_EQ(cfg.cacheRefreshMethod, 2);
  EXPECT_EQ(cfg.savedEmptySites, 12);
  // The splitting sizes, unlike the cache sizes, are stored as bytes and are read without scaling.
  // The position adjustment may be negative.
  EXPECT_EQ(cfg.splitMinimumSize, 65536);
  EXPECT_EQ(cfg.positionAdjustment, -1500);
  EXPECT_EQ(cfg.tryAllServers, 0);
  EXPECT_EQ(cfg.proxiesEnabled, 1);
  EXPECT_STREQ(cfg.proxySslAddress, "upstream.lan");
  EXPECT_EQ(cfg.proxySslPort, 3128);
}

// A disk cache of two million KB and more is beyond 32 bits as bytes.
TEST(HttpSettings, LargeCacheSizesKeepTheirBytes) {
  INI ini;
  // 4194304 KB is exactly 2^32 bytes, so a product taken in 32 bits would come out as 0 and the
  // cache would seem to have no size.
  ini.Set(kHttpCacheSection, "Disk Cache Size", "4194304");
  HTTPCFG cfg;
  ASSERT_EQ(cfg.ReadSettings(&ini.profile, kService), 1);
  EXPECT_EQ(cfg.diskCacheSize, int64_t(4194304) * 1024);
  ASSERT_EQ(cfg.WriteCacheSettings(), 1);
  EXPECT_EQ(ini.profile.Get(kHttpCacheSection, "Disk Cache Size"), "4194304");
}

struct MALFORMED {
  const char* section;
  const char* key;
  const char* value;
  int ok;                // what ReadSettings answers
  const char* reported;  // the bad key, or null
  // A pointer to a member lets one loop check a different field in each row. It can name only
  // fields of type int32_t.
  int32_t HTTPCFG::*field;
  int32_t expected;      // the field after the read
};

// Keys differ in how strict they are. "MAYBE" is reported for "Emulate HTTP 1.0" but silently
// leaves "Login Banner" at its default, and "15s" passes as 15. A reported key may still change
// its field: "3 levels" is refused and yet leaves 3, and "80a" leaves 80.
TEST(HttpSettings, MalformedValues) {
  const MALFORMED cases[] = {
      {kHttpCacheSection, "Cache Refresh Method", "3", 0, "Cache Refresh Method",
       &HTTPCFG::cacheRefreshMethod, 1},
      {kHttpCacheSection, "Cache Refresh Method", "-1", 0, "Cache Refresh Method",
       &HTTPCFG::cacheRefreshMethod, 1},
      {kHttpCacheSection, "Cache Refresh Method", "x", 0, "Cache Refresh Method",
       &HTTPCFG::cacheRefreshMethod, 1},
      {kHttpCacheSection, "Cache Refresh Method", "0", 1, nullptr, &HTTPCFG::cacheRefreshMethod, 0},
      {kService, "Login Banner", "MAYBE", 1, nullptr, &HTTPCFG::loginBanner, 1},
      {kService, "Login Banner Refresh", "15s", 1, nullptr, &HTTPCFG::loginBannerRefresh, 15},
      {kService, "Dialing Banner Refresh", "soon", 1, nullptr, &HTTPCFG::dialingBannerRefresh, 0},
      {kService, "Emulate HTTP 1.0", "MAYBE", 0, "Emulate HTTP 1.0", &HTTPCFG::emulateHttp10, 0},
      {kService, "HTTP Security", "\x01\xff", 0, "HTTP Security", &HTTPCFG::httpSecurity, 1},
      {kService, "HTML Link Level", "3 levels", 0, "HTML Link Level", &HTTPCFG::htmlLinkLevel, 3},
      {kService, "Background Threads", "99999999999999", 0, "Background Threads",
       &HTTPCFG::backgroundThreads, 0},
      {kHttpCacheSection, "Review Limit", "", 1, nullptr, &HTTPCFG::reviewLimit, 0},
      {kHttpSplittingSection, "Dynamic Adjustment", "perhaps", 0, "Dynamic Adjustment",
       &HTTPCFG::dynamicAdjustment, 1},
      {kHttpProxiesSection, "Proxies", "MAYBE", 1, nullptr, &HTTPCFG::proxiesEnabled, 0},
      {kHttpProxiesSection, "Proxy HTTP Port", "80a", 0, "Proxy HTTP Port", &HTTPCFG::proxyHttpPort, 80},
  };
  for (const MALFORMED& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " = " + c.value);
    INI ini;
    ini.Set(c.section, c.key, c.value);
    HTTPCFG cfg;
    EXPECT_EQ(cfg.ReadSettings(&ini.profile, kService), c.ok);
    if (c.reported) {
      EXPECT_STREQ(cfg.badKey, c.reported);
    } else {
      EXPECT_EQ(cfg.badKey, nullptr);
    }
    // The field is checked after a failed read too, because an answer of 0 reports a bad key and
    // does not mean that the settings were left unfilled.
    EXPECT_EQ(cfg.*c.field, c.expected);
  }
}

// Sizes are stricter than plain numbers: "12KB" does not leave 12 behind as "3 levels" leaves 3. A
// number that is too large is reported in the same way and is not capped.
TEST(HttpSettings, MalformedCacheSizeIsReportedAndKeepsZero) {
  for (const char* value : {"12KB", "-", "99999999999"}) {
    SCOPED_TRACE(value);
    INI ini;
    ini.Set(kHttpCacheSection, "Memory Cache Size", value);
    HTTPCFG cfg;
    EXPECT_EQ(cfg.ReadSettings(&ini.profile, kService), 0);
    EXPECT_STREQ(cfg.badKey, "Memory Cache Size");
    EXPECT_EQ(cfg.memoryCacheSize, 0);
  }
}

// The last malformed key in reading order is the one reported; a bad key of
// the TCP layer's keys, read last, wins.
TEST(HttpSettings, LastMalformedKeyIsReported) {
  INI ini;
  ini.Set(kService, "Emulate HTTP 1.0", "x").Set(kHttpProxiesSection, "Proxy FTP Port", "y");
  HTTPCFG cfg;
  EXPECT_EQ(cfg.ReadSettings(&ini.profile, kService), 0);
  EXPECT_STREQ(cfg.badKey, "Proxy FTP Port");

  // The two earlier bad keys are still in the profile, so this read meets three of them and must
  // name the one it comes to last.
  ini.Set(kService, "Connection Timeout", "z");
  // A new object is used so that the key reported by the first read cannot pass for the result of
  // the second.
  HTTPCFG again;
  EXPECT_EQ(again.ReadSettings(&ini.profile, kService), 0);
  EXPECT_STREQ(again.badKey, "Connection Timeout");
}

TEST(HttpSettings, TextsAreCutToTheirBuffers) {
  INI ini;
  const std::string longText(400, 'a');
  ini.Set(kService, "Gateway Identification", longText.c_str())
      .Set(kHttpCacheSection, "Disk Cache Directory", longText.c_str());
  HTTPCFG cfg;
  ASSERT_EQ(cfg.ReadSettings(&ini.profile, kService), 1);
  // The limits leave room for the terminating zero: 127 characters plus one, and 255 plus one
  // below. The cut is silent, as the read above still answers 1.
  EXPECT_EQ(std::string(cfg.gatewayIdentification), longText.substr(0, 127));
  EXPECT_EQ(std::string(cfg.diskCacheDirectory), longText.substr(0, 255));
}

struct WORDS {
  const char* value;
  std::vector<std::string> words;
};

// Blanks and commas both separate words, and a run of them counts as one separator, so "a,b,,c"
// gives three words and a list of separators alone gives none.
TEST(HttpSettings, WordLists) {
  const std::string longWord(300, 'w');
  const WORDS cases[] = {
      {"Foo/1.0, Bar 2.0", {"Foo/1.0", "Bar", "2.0"}},
      {"", {}},
      {" ,, , ", {}},
      {"Mozilla", {"Mozilla"}},
      {"a,b,,c", {"a", "b", "c"}},
  };
  for (const WORDS& c : cases) {
    SCOPED_TRACE(c.value);
    INI ini;
    // The same text goes to two keys in different sections, to show that both lists follow the
    // same rules.
    ini.Set(kService, "Banner User Agents", c.value).Set(kHttpSplittingSection, "Bad Servers", c.value);
    HTTPCFG cfg;
    ASSERT_EQ(cfg.ReadSettings(&ini.profile, kService), 1);
    EXPECT_EQ(cfg.bannerUserAgents, c.words);
    EXPECT_EQ(cfg.badServers, c.words);
  }
  // The rest of an overlong word is dropped and does not start a new one: 300 characters give one
  // word of 255, and the next word is "x".
  EXPECT_EQ(SplitWordList(longWord + " x", 255), (std::vector<std::string>{longWord.substr(0, 255), "x"}));
}

// The writers take no profile as an argument. They use the one handed to ReadSettings, so before a
// read there is nowhere to write and they answer 0.
TEST(HttpSettings, WritersNeedARead) {
  HTTPCFG cfg;
  EXPECT_EQ(cfg.WriteCacheSettings(), 0);
  EXPECT_EQ(cfg.WriteProxySettings(), 0);
}

TEST(HttpSettings, CacheAndProxySettingsWriteAndReadBack) {
  INI ini;
  HTTPCFG cfg;
  ASSERT_EQ(cfg.ReadSettings(&ini.profile, kService), 1);
  cfg.cacheEnabled = 1;
  cfg.diskCacheSize = 2048 * 1024;
  // 1500 / 1024 leaves 1, and the remaining 476 bytes are lost in the profile: the size comes back
  // as 1024 below. The splitting maximum of 1500 is written in bytes and survives whole.
  cfg.memoryCacheSize = 1500;  // written toward zero: 1 KB
  cfg.cacheRefreshMethod = 0;
  cfg.splitMaximumSize = 1500;
  cfg.positionAdjustment = -1500;
  cfg.retryFailedRequests = 1;
  cfg.loginBanner = 0;
  cfg.proxiesEnabled = 1;
  cfg.proxyHttpPort = 8081;
  CopyText(cfg.proxyHttpAddress, "up.lan", sizeof cfg.proxyHttpAddress);
  ASSERT_EQ(cfg.WriteCacheSettings(), 1);
  ASSERT_EQ(cfg.WriteProxySettings(), 1);

  EXPECT_EQ(ini.profile.Get(kHttpCacheSection, "Cache"), "YES");
  EXPECT_EQ(ini.profile.Get(kHttpCacheSection, "Disk Cache Size"), "2048");
  EXPECT_EQ(ini.profile.Get(kHttpCacheSection, "Memory Cache Size"), "1");
  EXPECT_EQ(ini.profile.Get(kHttpSplittingSection, "Position Adjustment"), "-1500");
  EXPECT_EQ(ini.profile.Get(kService, "Retry Failed Requests"), "YES");
  EXPECT_EQ(ini.profile.Get(kService, "Login Banner"), "NO");
  EXPECT_EQ(ini.profile.Get(kHttpProxiesSection, "Proxy HTTP Address"), "up.lan");

  // A second settings object reads the profile, so its values can only have come through the
  // written text and not from the fields set above.
  HTTPCFG back;
  ASSERT_EQ(back.ReadSettings(&ini.profile, kService), 1);
  EXPECT_EQ(back.cacheEnabled, 1);
  EXPECT_EQ(back.diskCacheSize, 2048 * 1024);
  EXPECT_EQ(back.memoryCacheSize, 1024);
  EXPECT_EQ(back.cacheRefreshMethod, 0);
  EXPECT_EQ(back.splitMaximumSize, 1500);
  EXPECT_EQ(back.positionAdjustment, -1500);
  EXPECT_EQ(back.retryFailedRequests, 1);
  EXPECT_EQ(back.loginBanner, 0);
  EXPECT_EQ(back.proxiesEnabled, 1);
  EXPECT_EQ(back.proxyHttpPort, 8081);
  EXPECT_STREQ(back.proxyHttpAddress, "up.lan");
}

// The option record holds KB; a dialog that is opened and closed with OK must
// not change sizes that are not whole KB.
TEST(HttpSettings, CacheOptionRecordRoundTrip) {
  // This object has never read a profile: filling and applying the record work on the fields
  // alone.
  HTTPCFG cfg;
  cfg.splitMinimumSize = 65536;
  cfg.splitMaximumSize = 1500;
  cfg.positionAdjustment = -1500;
  cfg.memoryCacheSize = 1000;
  cfg.diskCacheSize = int64_t(3000000) * 1024;
  APPCACHE record;
  cfg.FillCacheOptions(record);
  EXPECT_EQ(record.splitMinimumSize, 64);
  // The division goes toward zero for both signs: 1500 becomes 1, -1500 becomes -1 and not -2, and
  // 1000 bytes of memory cache become 0 KB.
  EXPECT_EQ(record.splitMaximumSize, 1);
  EXPECT_EQ(record.splitPositionAdjustment, -1);
  EXPECT_EQ(record.memoryCacheSize, 0);
  EXPECT_EQ(record.diskCacheSize, 3000000);

  // An unchanged record must not be multiplied back, or 1500 would turn into 1024 and 1000 into 0.
  // A field is taken over only where its KB value differs from what the present setting would
  // give.
  cfg.ApplyCacheOptions(record);
  EXPECT_EQ(cfg.splitMinimumSize, 65536);
  EXPECT_EQ(cfg.splitMaximumSize, 1500);
  EXPECT_EQ(cfg.positionAdjustment, -1500);
  EXPECT_EQ(cfg.memoryCacheSize, 1000);
  EXPECT_EQ(cfg.diskCacheSize, int64_t(3000000) * 1024);

  // The setting stands for 1 KB in the record, so 4 is a real change and becomes 4 * 1024 = 4096
  // bytes.
  record.splitMaximumSize = 4;  // changed in the dialog: taken as KB
  record.refreshMethod = 7;     // out of range: the setting stays
  cfg.ApplyCacheOptions(record);
  EXPECT_EQ(cfg.splitMaximumSize, 4096);
  EXPECT_EQ(cfg.cacheRefreshMethod, 1);
}

TEST(HttpSettings, ProxyOptionRecordRoundTrip) {
  HTTPCFG cfg;
  APPPROXIES record;
  record.proxies = 1;
  CopyText(record.ftpAddress, "ftp.up", sizeof record.ftpAddress);
  record.ftpPort = 21;
  record.sslRemote = 1;
  cfg.ApplyProxyOptions(record);
  // The second record starts fresh, so what it holds afterwards must have passed through the
  // settings object.
  APPPROXIES out;
  cfg.FillProxyOptions(out);
  EXPECT_EQ(out.proxies, 1);
  EXPECT_STREQ(out.ftpAddress, "ftp.up");
  EXPECT_EQ(out.ftpPort, 21);
  EXPECT_EQ(out.sslRemote, 1);
}

}  // namespace

// "Tunnel Ports": the ports a CONNECT may reach. Anything but a clean list of
// port numbers is refused whole and the list stays as it was.
TEST(HttpSettings, TunnelPortLists) {
  // Each number from 1 to 65 is a valid port by itself, so this list can be refused only for its
  // size.
  const std::string many = [] {
    std::string text;
    for (int port = 1; port <= 65; ++port) text += std::to_string(port) + " ";
    return text;
  }();
  struct CASE {
    // The value is a std::string because one row contains a zero byte: "4", zero, "4", "3", with
    // the length 4 given explicitly. As a C string it would end after the first digit and look
    // like port 4.
    std::string value;
    int ok;
    std::vector<int32_t> ports;  // after the parse (untouched: {7})
  } cases[] = {
      {"443", 1, {443}},
      {"443, 8443,563", 1, {443, 8443, 563}},
      {"\t 1 65535 ", 1, {1, 65535}},
      {"", 1, {}},
      {" , ", 1, {}},
      {"0", 0, {7}},
      {"65536", 0, {7}},
      {"99999999999", 0, {7}},
      {"-443", 0, {7}},
      {"443x", 0, {7}},
      {"44 3a", 0, {7}},
      {"0x1bb", 0, {7}},
      {std::string("4\x00" "43", 4), 0, {7}},
      {"\xff\xfe", 0, {7}},
      {std::string(300, '4'), 0, {7}},
      {many, 0, {7}},
  };
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.value);
    // The 7 marks a list that was not touched. A refusal must leave it there, while an accepted
    // value replaces it, even with an empty list when the text holds only separators.
    std::vector<int32_t> ports = {7};
    EXPECT_EQ(ParseTunnelPorts(c.value, &ports), c.ok);
    EXPECT_EQ(ports, c.ports);
  }
  // The output uses a comma and a blank, both of which the parser takes as separators, so a
  // formatted list can be read back.
  EXPECT_EQ(FormatTunnelPorts({443, 8443}), "443, 8443");
  EXPECT_EQ(FormatTunnelPorts({}), "");
}

TEST(HttpSettings, TunnelPortsAreReadCheckedAndWrittenWithTheSecuritySwitch) {
  {
    SCOPED_TRACE("default: the TLS port alone");
    INI ini;
    HTTPCFG cfg;
    ASSERT_EQ(cfg.ReadSettings(&ini.profile, kService), 1);
    EXPECT_EQ(cfg.tunnelPorts, (std::vector<int32_t>{443}));
  }
  {
    SCOPED_TRACE("malformed: reported, the default kept");
    INI ini;
    ini.Set(kService, "Tunnel Ports", "443, https");
    HTTPCFG cfg;
    EXPECT_EQ(cfg.ReadSettings(&ini.profile, kService), 0);
    EXPECT_STREQ(cfg.badKey, "Tunnel Ports");
    EXPECT_EQ(cfg.tunnelPorts, (std::vector<int32_t>{443}));
  }
  INI ini;
  ini.Set(kService, "Tunnel Ports", "8443 443");
  HTTPCFG cfg;
  // Without a read there is no profile to write to, so the call is refused and the values set up
  // above are still there for the read that follows.
  EXPECT_EQ(cfg.WriteSecuritySettings(), 0);  // never read
  ASSERT_EQ(cfg.ReadSettings(&ini.profile, kService), 1);
  // The ports keep the order in which they were written; they are not sorted.
  EXPECT_EQ(cfg.tunnelPorts, (std::vector<int32_t>{8443, 443}));
  cfg.httpSecurity = 0;
  cfg.tunnelPorts = {443, 10443};
  // One call writes both the switch and the port list, so the two are stored together.
  ASSERT_EQ(cfg.WriteSecuritySettings(), 1);
  EXPECT_EQ(ini.profile.Get(kService, "Tunnel Ports"), "443, 10443");
  EXPECT_EQ(ini.profile.Get(kService, "HTTP Security"), "NO");
  HTTPCFG back;
  ASSERT_EQ(back.ReadSettings(&ini.profile, kService), 1);
  EXPECT_EQ(back.tunnelPorts, (std::vector<int32_t>{443, 10443}));
  EXPECT_EQ(back.httpSecurity, 0);
}
