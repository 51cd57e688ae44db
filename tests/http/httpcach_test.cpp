// The proxy's cache decisions: the request's cache directives, the freshness of
// a stored reply, when a cached copy is checked upstream, which bytes answer a
// range and which level takes an object.
#include "http/httpcach.h"
#include "http/httpfresh.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "gateways/ftpclient.h"
#include "http/httpcfg.h"
#include "http/httpmeth.h"
#include "http/httpreq.h"
#include "http/httpobj.h"
#include "http/httpsite.h"
#include "platform/cache.h"
#include "server/svrsys.h"

namespace {

// A fixed clock makes each expected time plain arithmetic. It is large enough that the biggest
// offset taken from it, 99999 seconds, cannot wrap the unsigned 32-bit value.
constexpr uint32_t kNow = 1'700'000'000;

// The text is built in a local buffer, and returning a std::string gives each row its own copy,
// which outlives that buffer.
std::string HttpDate(uint32_t seconds) {
  char text[kTimeTextSize];
  return TIMEVALUE(seconds).Format(text, 0, 1);
}

// Directives are matched as whole words, in any letter case and at any place in the list, so
// "no-cachex" and "no-c" set nothing. Either no-cache or no-store raises both mustRevalidate and
// noStore.
TEST(HttpCacheControl, RequestDirectivesAreReadAsLists) {
  struct CASE {
    const char* what;
    const char* pragma;
    const char* control;
    // For the three numbers -1 means that the directive was absent or unreadable. Zero is a value
    // of its own: "max-age=0" gives 0, and the staleness check depends on telling the two apart.
    int mustRevalidate, noStore, forced, maxAge, maxStale, minFresh;
  } cases[] = {
      {"none", nullptr, nullptr, 0, 0, 0, -1, -1, -1},
      {"pragma no-cache", "no-cache", nullptr, 1, 1, 0, -1, -1, -1},
      {"pragma in a list, other case", "foo, No-Cache", nullptr, 1, 1, 0, -1, -1, -1},
      {"pragma other word", "no-cachex", nullptr, 0, 0, 0, -1, -1, -1},
      {"no-cache", nullptr, "no-cache", 1, 1, 0, -1, -1, -1},
      {"no-store", nullptr, "NO-STORE", 1, 1, 0, -1, -1, -1},
      {"a list: every directive applies", nullptr, "no-cache, no-store, max-age=5", 1, 1, 0, 5, -1, -1},
      {"max-age 0", nullptr, "max-age=0", 0, 0, 0, 0, -1, -1},
      {"quoted number", nullptr, "max-age=\"30\"", 0, 0, 0, 30, -1, -1},
      {"blanks around the equals sign", nullptr, " max-stale = 7 ,min-fresh=9", 0, 0, 0, -1, 7, 9},
      {"without a number: ignored", nullptr, "max-age, max-stale=, min-fresh=x", 0, 0, 0, -1, -1, -1},
      {"negative number ignored", nullptr, "max-age=-1", 0, 0, 0, -1, -1, -1},
      {"number beyond 32 bits is capped", nullptr, "max-age=99999999999999999999999", 0, 0, 0,
       INT32_MAX, -1, -1},
      {"repeated: the last number holds", nullptr, "max-age=10, max-age=20", 0, 0, 0, 20, -1, -1},
      {"only-if-cached", nullptr, "only-if-cached", 0, 0, 1, -1, -1, -1},
      {"abbreviation is no directive", nullptr, "no-c, max", 0, 0, 0, -1, -1, -1},
      {"unknown and empty items", nullptr, ",,private, ,foo=bar,", 0, 0, 0, -1, -1, -1},
      {"binary bytes", nullptr, "\x01\xff\x7f=\x80, no-store\x01", 0, 0, 0, -1, -1, -1},
      {"a very long word", nullptr, "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx=1",
       0, 0, 0, -1, -1, -1},
  };
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.what);
    HTTPCACHECONTROL got = ParseRequestCacheControl(c.pragma, c.control);
    EXPECT_EQ(got.mustRevalidate, c.mustRevalidate);
    EXPECT_EQ(got.noStore, c.noStore);
    EXPECT_EQ(got.forced, c.forced);
    EXPECT_EQ(got.maxAge, c.maxAge);
    EXPECT_EQ(got.maxStale, c.maxStale);
    EXPECT_EQ(got.minFresh, c.minFresh);
  }
}

TEST(HttpCacheControl, OversizedValuesAreReadOnlyToTheirLimit) {
  std::string value(kMaxCacheControlText - 10, ' ');
  value += ",no-store";  // begins inside the limit, ends beyond it: a cut word
  // The run of x follows without a comma, so the word is "no-storexxx..." and starts nine
  // characters before the limit. Reading only up to the limit must not turn the remains of that
  // word into a directive.
  value += std::string(5000, 'x');
  EXPECT_EQ(ParseRequestCacheControl(nullptr, value.c_str()).noStore, 0);
  // A value that is too long is not thrown away: the directive that is complete before the limit
  // still counts, although 100000 more characters follow it.
  std::string early = "no-store," + std::string(100000, 'y');
  EXPECT_EQ(ParseRequestCacheControl(nullptr, early.c_str()).noStore, 1);
}

// With max-age the expiry is now plus max-age minus the age the reply already had. That age is the
// larger of the Date's distance from now and the Age header: a Date 10 seconds back with Age 30
// and max-age 60 gives kNow + 60 - 30 = kNow + 30. When nothing is left or nothing is readable,
// the answer is kAlways.
TEST(HttpFreshness, ExpiryOfAStoredReply) {
  struct CASE {
    const char* what;
    uint32_t date;
    // In the age and maxAge columns -1 means the header is not sent at all; 0 would be sent as a
    // real value, as the row with max-age 0 does.
    int64_t age;
    int32_t maxAge;
    std::string expires;
    // A flag of its own says whether the header is sent, so unreadable texts can be rows like the
    // others.
    bool withExpires;
    uint32_t want;
  } cases[] = {
      // Nothing tells how long it holds: stale at once.
      {"nothing said", kNow, -1, -1, "", false, TIMEVALUE::kAlways},
      {"max-age from a reply made now", kNow, -1, 60, "", false, kNow + 60},
      {"max-age counts from the reply's Date", kNow - 50, -1, 60, "", false, kNow + 10},
      // The larger of the two ages counts, never their sum.
      {"an Age header counts as well", kNow - 50, 30, 60, "", false, kNow + 10},
      {"an Age beyond the Date's age", kNow - 10, 30, 60, "", false, kNow + 30},
      {"a Date in the future is no age", kNow + 500, -1, 60, "", false, kNow + 60},
      {"max-age wins over Expires", kNow, -1, 10, HttpDate(kNow + 9999), true, kNow + 10},
      {"max-age 0 is stale at once", kNow, -1, 0, "", false, TIMEVALUE::kAlways},
      {"Expires", kNow, -1, -1, HttpDate(kNow + 3600), true, kNow + 3600},
      {"Expires in the past", kNow, -1, -1, HttpDate(kNow - 3600), true, TIMEVALUE::kAlways},
      {"unreadable Expires", kNow, -1, -1, "0", true, TIMEVALUE::kAlways},
      {"binary Expires", kNow, -1, -1, "\x01\xfe", true, TIMEVALUE::kAlways},
  };
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.what);
    HTTPREPLYRULES rules;
    rules.Take("Date", HttpDate(c.date));
    if (c.age >= 0) rules.Take("Age", std::to_string(c.age));
    if (c.maxAge >= 0) rules.Take("Cache-Control", "max-age=" + std::to_string(c.maxAge));
    // Expires is taken after Cache-Control. The row in which max-age wins therefore shows that the
    // precedence does not come from the order in which the headers arrive.
    if (c.withExpires) rules.Take("Expires", c.expires);
    EXPECT_EQ(FreshUntil(rules, 200, TIMEVALUE(kNow), TIMEVALUE(kNow)).value, c.want);
  }
}

// Only the request's directives are judged here: without one, even a copy that expired five
// seconds ago is not called stale. Unlike in FreshUntil, the Age header is added to the time since
// the Date: 50 + 60 = 110 seconds is more than max-age=100, so that copy is stale, while 50 alone
// would pass.
TEST(HttpFreshness, RequestDirectivesAgainstTheCopysAge) {
  struct CASE {
    const char* what;
    const char* control;
    uint32_t date;
    int64_t age;
    // Zero means the copy has no known expiry, so min-fresh has nothing to measure. kAlways means
    // it is expired for good, and no max-stale allowance can cover that.
    uint32_t expires;
    int stale;
  } cases[] = {
      {"no directive", "", kNow - 99999, -1, kNow - 5, 0},
      // The age counts from the copy's Date, not from when it was last modified.
      {"max-age 0 on any copy", "max-age=0", kNow, -1, 0, 1},
      {"max-age above the age", "max-age=100", kNow - 50, -1, 0, 0},
      {"max-age below the age", "max-age=40", kNow - 50, -1, 0, 1},
      {"max-age below the age with Age", "max-age=100", kNow - 50, 60, 0, 1},
      {"max-stale within", "max-stale=100", kNow - 500, -1, kNow - 50, 0},
      {"max-stale beyond", "max-stale=10", kNow - 500, -1, kNow - 50, 1},
      {"max-stale on an always-expired copy", "max-stale=1000", kNow, -1, TIMEVALUE::kAlways, 1},
      {"min-fresh kept", "min-fresh=10", kNow, -1, kNow + 60, 0},
      {"min-fresh not kept", "min-fresh=100", kNow, -1, kNow + 60, 1},
      {"min-fresh without expiry", "min-fresh=100", kNow, -1, 0, 0},
  };
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.what);
    HTTPCACHECONTROL control = ParseRequestCacheControl(nullptr, c.control);
    // The allowances are measured against the expiry. A copy that expired 50 seconds ago passes
    // max-stale=100 and fails max-stale=10; one with 60 seconds left passes min-fresh=10 and fails
    // min-fresh=100.
    EXPECT_EQ(IsStaleForRequest(control, TIMEVALUE(kNow), TIMEVALUE(c.date), c.age, TIMEVALUE(c.expires)),
              c.stale);
  }
}

TEST(HttpRevalidation, KeepsTheCopyOnNotModifiedAndOnFailuresToReachTheServer) {
  // The codes that keep the copy do not form a range: 468 lies between 467 and 469 and still gives
  // the copy up, so a simple comparison of bounds would be wrong.
  for (int32_t code : {304, 455, 465, 466, 467, 469, 470, 471}) EXPECT_EQ(RevalidationKeepsCopy(code), 1) << code;
  for (int32_t code : {200, 206, 404, 456, 468, 500, 0}) EXPECT_EQ(RevalidationKeepsCopy(code), 0) << code;
}

// Method 0 checks on each request, and must-revalidate or a stale copy forces a check under the
// others. Method 1 otherwise checks until the copy is verified, and again for submitted text.
// Method 2 goes by the time since the last check, and with 0 minutes that time never triggers one.
TEST(HttpRevalidation, TheRefreshMethodDecides) {
  struct CASE {
    const char* what;
    // The interval is in minutes and its end counts as reached: with 5, a check 60 seconds ago is
    // recent enough, while one exactly 300 seconds ago calls for a new one.
    int method, afterMinutes, mustRevalidate, stale, submitted, verified;
    // A lastCheck of 0 means the copy was never checked, not that it was checked at time zero.
    uint32_t lastModified, lastCheck;
    int want;
  } cases[] = {
      {"method 0 always", 0, 0, 0, 0, 0, 1, kNow - 10, kNow, 1},
      {"must-revalidate", 1, 0, 1, 0, 0, 1, kNow - 10, kNow, 1},
      {"stale", 2, 0, 0, 1, 0, 1, kNow - 10, kNow, 1},
      {"Last-Modified always", 2, 0, 0, 0, 0, 1, TIMEVALUE::kAlways, kNow, 1},
      {"method 1, not yet verified", 1, 0, 0, 0, 0, 0, kNow - 10, 0, 1},
      {"method 1, verified", 1, 0, 0, 0, 0, 1, kNow - 10, 0, 0},
      {"submitted text, method 1", 1, 0, 0, 0, 1, 1, kNow - 10, kNow, 1},
      {"submitted text, method 2 without a time", 2, 0, 0, 0, 1, 1, kNow - 10, kNow, 0},
      {"method 2, checked recently", 2, 5, 0, 0, 0, 1, kNow - 9999, kNow - 60, 0},
      {"method 2, checked long ago", 2, 5, 0, 0, 0, 1, kNow - 9999, kNow - 300, 1},
      {"method 2, never checked, old", 2, 5, 0, 0, 0, 1, kNow - 9999, 0, 1},
      {"method 2, never checked, new", 2, 5, 0, 0, 0, 1, kNow - 10, 0, 0},
      {"method 2 without a time", 2, 0, 0, 0, 0, 0, kNow - 9999, 0, 0},
  };
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.what);
    HTTPCFG settings;
    settings.cacheRefreshMethod = c.method;
    settings.cacheRefreshAfterTime = c.afterMinutes;
    HTTPOBJECT* object = new HTTPOBJECT(nullptr, nullptr, "/x", 1, 0);
    // The object is counted by references. The test takes one before using it and gives it back
    // with Release at the end of the row, and never deletes the object itself.
    object->AddRef();
    object->verified = c.verified;
    object->modified = TIMEVALUE(c.lastModified);
    object->confirmed = TIMEVALUE(c.lastCheck);
    EXPECT_EQ(NeedsRevalidation(settings, c.mustRevalidate, c.stale, c.submitted, object, TIMEVALUE(kNow)),
              c.want);
    // These rows have no last check, so Last-Modified takes its place: 9999 seconds back is past
    // the 300 allowed and asks for a check, 10 seconds back is not. Rows with kAlways are left out
    // because they are decided before any time is compared.
    if (c.method == 2 && c.afterMinutes > 0 && c.lastCheck == 0 && c.lastModified != TIMEVALUE::kAlways) {
      // A copy never checked keeps its Last-Modified as its last check.
      EXPECT_EQ(object->confirmed.value, c.lastModified);
      // NeedsRevalidation is more than a question: it writes the substituted time into the object
      // and marks the object as changed.
      EXPECT_EQ(object->definitionChanged, 1);
    }
    object->Release();
  }
}

// A range is either a start with a length or a suffix counted from the end. Both ends are
// inclusive, so "100-199" is 199 - 100 + 1 = 100 bytes. An open end gives length -1, and a suffix
// leaves start at -1.
TEST(HttpRanges, RangeValues) {
  struct CASE {
    const char* value;
    int ok;
    int64_t start, length, suffix;
  } cases[] = {
      {"bytes=0-0", 1, 0, 1, 0},
      {"bytes=100-199", 1, 100, 100, 0},
      {"bytes=5-", 1, 5, -1, 0},
      {"bytes=-500", 1, -1, -1, 500},
      {" Bytes = 7-9 ", 1, 7, 3, 0},
      {"bytes=9-7", 0, -1, -1, 0},
      {"bytes=0-1,5-6", 0, -1, -1, 0},
      {"bytes=-", 0, -1, -1, 0},
      {"bytes=a-b", 0, -1, -1, 0},
      {"bytes=1 2-3", 0, -1, -1, 0},
      {"items=0-1", 0, -1, -1, 0},
      {"bytes", 0, -1, -1, 0},
      {"bytes=", 0, -1, -1, 0},
      {"bytes=1234567890123456789-", 0, -1, -1, 0},
      {"bytes=\x01-\xff", 0, -1, -1, 0},
      {"", 0, -1, -1, 0},
  };
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.value);
    HTTPBYTERANGE range;
    EXPECT_EQ(ParseByteRange(c.value, &range), c.ok);
    // After a refusal the record holds -1, -1 and 0, even for "bytes=9-7", whose two numbers can
    // be read. No half-parsed range reaches a caller.
    EXPECT_EQ(range.start, c.start);
    EXPECT_EQ(range.length, c.length);
    EXPECT_EQ(range.suffix, c.suffix);
  }
}

// A stored code other than 200 is answered as it is, whatever the request asks. Next comes the
// condition, which can give 304, and then the range, which can give 206. A range that selects
// nothing falls back to the whole object with 200 instead of an error.
TEST(HttpRanges, TheAnswerOfACachedObject) {
  const TIMEVALUE modified(kNow - 1000);
  struct CASE {
    const char* what;
    int32_t stored;
    int conditional;
    uint32_t ims;
    // A length of -1 means the condition carried only a time. If a length is given, it must equal
    // the object's total as well, so 999 against 1000 sends the object again despite a matching
    // time.
    int64_t imsLength;
    const char* range;
    int prepared;
    int64_t total;
    const char* code;
    // A start of -1 with length 0 says that no part was chosen, which is distinct from a range
    // that begins at byte 0.
    int64_t start, length;
    const char* contentRange;
  } cases[] = {
      {"plain", 200, 0, 0, -1, nullptr, 1, 1000, "200", -1, 0, nullptr},
      {"stored redirect", 302, 0, 0, -1, "bytes=0-0", 1, 10, "302", -1, 0, nullptr},
      {"moved", 301, 1, kNow, -1, nullptr, 1, 10, "301", -1, 0, nullptr},
      {"not modified", 200, 1, kNow - 1000, -1, nullptr, 1, 1000, "304", -1, 0, nullptr},
      {"not modified, same length", 200, 1, kNow, 1000, nullptr, 1, 1000, "304", -1, 0, nullptr},
      {"not modified, other length", 200, 1, kNow, 999, nullptr, 1, 1000, "200", -1, 0, nullptr},
      {"modified since", 200, 1, kNow - 1001, -1, nullptr, 1, 1000, "200", -1, 0, nullptr},
      {"first byte only", 200, 0, 0, -1, "bytes=0-0", 1, 1000, "206", 0, 1, "bytes 0-0/1000"},
      {"a middle range", 200, 0, 0, -1, "bytes=100-199", 1, 1000, "206", 100, 100, "bytes 100-199/1000"},
      {"to the end", 200, 0, 0, -1, "bytes=990-", 1, 1000, "206", 990, 10, "bytes 990-999/1000"},
      {"beyond the end is cut", 200, 0, 0, -1, "bytes=990-5000", 1, 1000, "206", 990, 10,
       "bytes 990-999/1000"},
      {"suffix", 200, 0, 0, -1, "bytes=-10", 1, 1000, "206", 990, 10, "bytes 990-999/1000"},
      {"suffix longer than the object", 200, 0, 0, -1, "bytes=-5000", 1, 1000, "206", 0, 1000,
       "bytes 0-999/1000"},
      {"starting at the end: the whole object", 200, 0, 0, -1, "bytes=1000-", 1, 1000, "200", -1, 0,
       nullptr},
      {"starting beyond the end", 200, 0, 0, -1, "bytes=5000-6000", 1, 1000, "200", -1, 0, nullptr},
      {"suffix of nothing", 200, 0, 0, -1, "bytes=-0", 1, 1000, "200", -1, 0, nullptr},
      {"empty object", 200, 0, 0, -1, "bytes=0-0", 1, 0, "200", -1, 0, nullptr},
      {"not yet prepared", 200, 0, 0, -1, "bytes=0-9", 0, 1000, "200", -1, 0, nullptr},
  };
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.what);
    HTTPBYTERANGE range;
    if (c.range) {
      // "bytes=-0" passes here too: it is a well-formed value, and it is the plan that finds no
      // bytes in it. The assertion stops the test if a row's range cannot be read, since its plan
      // would then mean nothing.
      ASSERT_EQ(ParseByteRange(c.range, &range), 1);
    }
    // The range is cut to the object before the code is chosen. With 1000 bytes, "990-5000" leaves
    // 10 bytes from 990, and a suffix of 5000 starts at 0 and covers all 1000, still as a 206.
    HTTPCACHEDREPLY reply = PlanCachedReply(c.stored, c.conditional, TIMEVALUE(c.ims), c.imsLength, modified,
                                            c.range ? &range : nullptr, c.prepared, c.total);
    EXPECT_STREQ(reply.code, c.code);
    EXPECT_EQ(reply.start, c.start);
    EXPECT_EQ(reply.length, c.length);
    if (c.contentRange) {
      EXPECT_EQ(ContentRangeValue(reply), c.contentRange);
    }
  }
}

// Levels are tried from memory (0) to disk (1), and -1 means neither takes the object. A threshold
// of 0 sets no extra bound, while 400 sends an object of 500 bytes to disk although memory has
// room for 10000.
TEST(HttpCacheLevels, AnObjectGoesToTheFirstLevelThatTakesItsSize) {
  struct CASE {
    const char* what;
    int32_t memoryLimit, memoryThreshold, diskLimit;
    int withDisk;
    // The size must be compared in 64 bits: the low 32 bits of 1 << 40 are all zero, so a narrowed
    // value would seem to fit in any level.
    int64_t size;
    int level;
  } cases[] = {
      {"small: memory", 10000, 0, 100000, 1, 500, 0},
      {"above the memory threshold: disk", 10000, 400, 100000, 1, 500, 1},
      {"above the memory size: disk", 1000, 0, 100000, 1, 5000, 1},
      {"above both: neither", 1000, 0, 2000, 1, 5000, -1},
      {"no disk level", 1000, 0, 0, 0, 5000, -1},
      {"beyond 32 bits: neither", 1000, 0, 2000, 1, int64_t(1) << 40, -1},
  };
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.what);
    CACHE memory(c.memoryLimit, c.memoryThreshold, 0);
    memory.open = 1;
    CACHE disk(c.diskLimit, 0, 1);
    disk.open = 1;
    HTTPOBJECT* object = new HTTPOBJECT(nullptr, nullptr, "/o", 1, 0);
    object->AddRef();
    EXPECT_EQ(AcceptForSize(&memory, c.withDisk ? &disk : nullptr, object, c.size), c.level);
    // The object is marked usable exactly when a level took it, so the flag and the returned level
    // must agree.
    EXPECT_EQ(object->usable, c.level >= 0 ? 1 : 0);
    object->Release();
  }
}

}  // namespace

// The key is the host in lower case, with the port added only if it differs from the default of
// the service. For FTP that default is the outbound port of the running service, or 21 if none is
// started. With 2121 in force, ":2121" is dropped and ":21" becomes part of the key.
TEST(HttpSiteKeys, ThePortOfTheServiceThatFetchesTheUrlIsLeftOut) {
  struct CASE {
    const char* request;
    int32_t ftpServicePort;  // the FTP service's outbound port (0: not started)
    const char* key;
  } cases[] = {
      {"GET http://Host.test/a HTTP/1.0\r\n\r\n", 0, "host.test"},
      {"GET http://host.test:80/a HTTP/1.0\r\n\r\n", 0, "host.test"},
      {"GET http://host.test:8080/a HTTP/1.0\r\n\r\n", 0, "host.test:8080"},
      {"GET ftp://host.test/a HTTP/1.0\r\n\r\n", 0, "host.test"},
      {"GET ftp://host.test:21/a HTTP/1.0\r\n\r\n", 0, "host.test"},
      {"GET ftp://host.test/a HTTP/1.0\r\n\r\n", 2121, "host.test"},
      {"GET ftp://host.test:2121/a HTTP/1.0\r\n\r\n", 2121, "host.test"},
      {"GET ftp://host.test:21/a HTTP/1.0\r\n\r\n", 2121, "host.test:21"},
  };
  // The FTP port is a variable of the whole program that the rows overwrite, so its value is kept
  // here and put back after the last row.
  const int32_t saved = FtpOutboundPortNumber;
  HTTPWEBCACHE cache;
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.request);
    // The port is set before the request is made, so that both the parsing of the URL and the
    // building of the key see this row's value.
    FtpOutboundPortNumber = c.ftpServicePort;
    char code[4] = {};
    HTTPREQUEST* request = MakeHttpRequest(nullptr, nullptr, c.request, int32_t(std::strlen(c.request)), 0, code);
    ASSERT_NE(request, nullptr);
    EXPECT_EQ(CacheSiteKey(request, cache), c.key);
    request->Release();
  }
  FtpOutboundPortNumber = saved;
}

namespace {

// While the cache is converted to its layout of a directory per site, the program
// knows it (the stop asks before it cuts the conversion short); afterwards not.
TEST(CacheConversion, ItIsKnownToTheProgramWhileItRuns) {
  SVRSYSTEM* previous = ServerSystem;
  // BeginConvert and EndConvert report through the global ServerSystem, so the test puts a root of
  // its own there and holds a reference to it.
  auto* root = new SVRSYSTEM;
  root->AddRef();
  ServerSystem = root;
  {
    // The inner block destroys the reader and the cache while ServerSystem still points to a
    // living root.
    HTTPWEBCACHE cache;
    HTTPREADER reader(&cache, nullptr);
    reader.BeginConvert();
    // Two flags have to change together: the atomic one on the root tells the rest of the program,
    // the other one belongs to the cache itself.
    EXPECT_EQ(root->cacheUpdating.load(), 1);
    EXPECT_EQ(cache.converting, 1);
    reader.EndConvert();
    EXPECT_EQ(root->cacheUpdating.load(), 0);
    EXPECT_EQ(cache.converting, 0);
  }
  // The global is switched back before the reference is released, so it does not go on pointing to
  // an object that may be gone.
  ServerSystem = previous;
  root->Release();
}

}  // namespace
