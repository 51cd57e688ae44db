// What a server's reply says about keeping it: directives over several lines,
// directives and dates that do not read, the lifetime in its order of
// precedence, the heuristic only where it is allowed, and the age a reply
// had when it arrived.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "http/httpfresh.h"

namespace {

// Every time in these tests is an offset from this fixed second, so the expected lifetimes and
// ages are exact and do not depend on the machine's clock.
constexpr uint32_t kNow = 1'700'000'000;

// The sum is made in 64 bits so that a negative offset subtracts before the result is narrowed to
// 32 bits: Date(-100) stands for 1,699,999,900. The returned string has its own characters, so the
// local buffer may end with the call.
std::string Date(int64_t offset) {
  char text[kTimeTextSize];
  return TIMEVALUE(uint32_t(int64_t(kNow) + offset)).Format(text, 0, 1);
}

// One rules object takes the lines in the order given, because the order can decide: of max-age=10
// and then max-age=3600 on two lines, the 10 stays. Names are passed as written, so a row with
// "cache-control" also checks that their case does not matter.
HTTPREPLYRULES Read(const std::vector<std::pair<std::string, std::string>>& lines) {
  HTTPREPLYRULES rules;
  for (const auto& [name, value] : lines) rules.Take(name, value);
  return rules;
}

// A lifetime of 0 and one of -1 differ: 0 means the reply gave an answer that makes it stale, such
// as an Expires that does not read, while -1 means that nothing in it tells and no heuristic is
// allowed. The heuristic rows have a Last-Modified 10000 seconds before Date, which gives 10000 /
// 10 = 1000. Expires counts from the reply's own Date: 500 - (-100) = 600.
TEST(HttpFresh, LifetimeFromEveryLineInItsOrder) {
  struct CASE {
    const char* name;
    std::vector<std::pair<std::string, std::string>> lines;
    int32_t status;
    int64_t lifetime;  // -1: nothing tells
  } cases[] = {
      {"max-age", {{"Date", Date(0)}, {"Cache-Control", "max-age=3600"}}, 200, 3600},
      {"max-age in quotes", {{"Cache-Control", "max-age=\"60\""}}, 200, 60},
      {"s-maxage before max-age, one line", {{"Cache-Control", "s-maxage=1, max-age=3600"}}, 200, 1},
      {"s-maxage before max-age, two lines", {{"Cache-Control", "max-age=3600"}, {"cache-control", "s-maxage=1"}}, 200, 1},
      {"the first max-age counts", {{"Cache-Control", "max-age=10"}, {"Cache-Control", "max-age=3600"}}, 200, 10},
      {"negative max-age: stale", {{"Cache-Control", "max-age=-3600"}}, 200, 0},
      {"max-age in single quotes: stale", {{"Cache-Control", "max-age='3600'"}}, 200, 0},
      {"max-age without a number: stale", {{"Cache-Control", "max-age"}}, 200, 0},
      {"max-age beyond 2^31", {{"Cache-Control", "max-age=99999999999999999999"}}, 200, kMostDeltaSeconds},
      {"max-age over Expires", {{"Date", Date(0)}, {"Expires", Date(10)}, {"Cache-Control", "max-age=5"}}, 200, 5},
      {"Expires minus Date", {{"Date", Date(-100)}, {"Expires", Date(500)}}, 200, 600},
      {"Expires in the past", {{"Date", Date(0)}, {"Expires", Date(-10)}}, 200, 0},
      {"Expires 0", {{"Date", Date(0)}, {"Expires", "0"}}, 200, 0},
      {"Expires on two lines", {{"Date", Date(0)}, {"Expires", Date(100)}, {"Expires", Date(100)}}, 200, 0},
      {"Expires with a one-digit hour", {{"Date", Date(0)}, {"Expires", "Thu, 18 Aug 2050 2:01:18 GMT"}}, 200, 0},
      {"Expires with a two-digit year", {{"Date", Date(0)}, {"Expires", "Thu, 18 Aug 50 02:01:18 GMT"}}, 200, 0},
      {"Expires without the comma", {{"Date", Date(0)}, {"Expires", "Thu 18 Aug 2050 02:01:18 GMT"}}, 200, 0},
      {"Expires with dashes", {{"Date", Date(0)}, {"Expires", "Thu, 18-Aug-2050 02:01:18 GMT"}}, 200, 0},
      {"Expires in another zone", {{"Date", Date(0)}, {"Expires", "Thu, 18 Aug 2050 02:01:18 UTC"}}, 200, 0},
      {"Expires in the old long form", {{"Date", "Thursday, 01-Jan-37 00:00:00 GMT"},
                                        {"Expires", "Thursday, 01-Jan-37 00:01:00 GMT"}}, 200, 60},
      {"Expires in the asctime form", {{"Date", "Thu Jan  1 00:00:00 2037"},
                                       {"Expires", "Thu Jan  1 00:01:40 2037"}}, 200, 100},
      {"heuristic: a tenth of the Last-Modified age",
       {{"Date", Date(0)}, {"Last-Modified", Date(-10000)}}, 200, 1000},
      {"heuristic bounded", {{"Date", Date(0)}, {"Last-Modified", "Mon, 01 Jan 1990 00:00:00 GMT"}}, 200,
       kMostHeuristicLifetime},
      {"no heuristic for 201", {{"Date", Date(0)}, {"Last-Modified", Date(-10000)}}, 201, -1},
      {"no heuristic for 202", {{"Date", Date(0)}, {"Last-Modified", Date(-10000)}}, 202, -1},
      {"heuristic for a public 201",
       {{"Date", Date(0)}, {"Last-Modified", Date(-10000)}, {"Cache-Control", "public"}}, 201, 1000},
      {"heuristic for 404", {{"Date", Date(0)}, {"Last-Modified", Date(-10000)}}, 404, 1000},
      {"nothing", {{"Date", Date(0)}, {"Content-Type", "text/plain"}}, 200, -1},
      {"an entity tag alone", {{"ETag", "\"v1\""}}, 200, -1},
  };
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.name);
    const HTTPREPLYRULES rules = Read(c.lines);
    EXPECT_EQ(FreshnessLifetime(rules, c.status, TIMEVALUE(kNow)), c.lifetime);
    // Both times are kNow, so no time spent on the request is added to the reply's age.
    const TIMEVALUE until = FreshUntil(rules, c.status, TIMEVALUE(kNow), TIMEVALUE(kNow));
    // FreshUntil gives kAlways for a stale reply and for one that tells nothing alike; only
    // FreshnessLifetime keeps the two apart. For a positive lifetime this asks just for a later
    // time, and the exact sum is checked in the age test.
    if (c.lifetime <= 0) EXPECT_EQ(until.value, TIMEVALUE::kAlways);
    else EXPECT_GT(until.value, TIMEVALUE::kAlways);
  }
}

// The eight numbers of a row are matched to the members by position, so a member added between
// them shifts every row. Each row also states the flags that must stay 0, which catches a
// directive that sets more than its own. An earlier line does not hide a later one: no-store after
// max-age=3600 still counts.
TEST(HttpFresh, DirectivesOverEveryLine) {
  struct CASE {
    const char* name;
    std::vector<std::pair<std::string, std::string>> lines;
    int noStore, isPrivate, isPublic, mustRevalidate, noCache, pragmaNoCache, varyAny;
    size_t varyNames;
  } cases[] = {
      {"no-store on the second line", {{"Cache-Control", "max-age=3600"}, {"Cache-Control", "no-store"}},
       1, 0, 0, 0, 0, 0, 0, 0},
      {"private on the second line", {{"Cache-Control", "max-age=3600"}, {"Cache-Control", "private"}},
       0, 1, 0, 0, 0, 0, 0, 0},
      {"a list on one line", {{"Cache-Control", "public, must-revalidate, no-cache"}}, 0, 0, 1, 1, 1, 0, 0, 0},
      {"proxy-revalidate", {{"Cache-Control", "PROXY-REVALIDATE"}}, 0, 0, 0, 1, 0, 0, 0, 0},
      {"Pragma", {{"Pragma", "x, no-cache"}}, 0, 0, 0, 0, 0, 1, 0, 0},
      {"Vary over two lines", {{"Vary", ""}, {"Vary", "*"}}, 0, 0, 0, 0, 0, 0, 1, 0},
      {"Vary names", {{"Vary", "Accept-Encoding"}, {"Vary", "accept-language, Cookie"}}, 0, 0, 0, 0, 0, 0, 0, 3},
      {"an empty Vary", {{"Vary", " "}}, 0, 0, 0, 0, 0, 0, 0, 0},
  };
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.name);
    const HTTPREPLYRULES rules = Read(c.lines);
    EXPECT_EQ(rules.noStore, c.noStore);
    EXPECT_EQ(rules.isPrivate, c.isPrivate);
    EXPECT_EQ(rules.isPublic, c.isPublic);
    EXPECT_EQ(rules.mustRevalidate, c.mustRevalidate);
    EXPECT_EQ(rules.noCache, c.noCache);
    EXPECT_EQ(rules.pragmaNoCache, c.pragmaNoCache);
    // An asterisk sets this flag and is not counted as a name, so its row expects 1 here and 0
    // names.
    EXPECT_EQ(rules.varyAny, c.varyAny);
    // Names add up over the lines, one and then two making 3, and a blank value adds none.
    EXPECT_EQ(rules.vary.size(), c.varyNames);
  }
  // The names listed by Connection are kept in lower case and in order of arrival over both lines;
  // the vector comparison fails on a changed order too.
  const HTTPREPLYRULES listed = Read({{"Connection", "close, X-Secret"}, {"Connection", "Keep-Alive"}});
  EXPECT_EQ(listed.connection, (std::vector<std::string>{"close", "x-secret", "keep-alive"}));
}

// The age is the larger of two figures: arrival minus Date, not below 0, and Age plus the time the
// request took. In the last row Date gives 500 and Age gives 100 + 5 = 105, so 500 counts. An Age
// that does not read counts as 0.
TEST(HttpFresh, AgeAtArrivalCountsAgeDelayAndDate) {
  struct CASE {
    const char* name;
    std::vector<std::pair<std::string, std::string>> lines;
    int64_t requestOffset;  // the request's time against the reply's arrival
    int64_t age;            // its age on arrival
  } cases[] = {
      {"nothing", {}, 0, 0},
      {"Date in the past", {{"Date", Date(-30)}}, 0, 30},
      {"Date ahead of the clock", {{"Date", Date(30)}}, 0, 0},
      {"Age", {{"Date", Date(0)}, {"Age", "7200"}}, 0, 7200},
      {"Age as a list: its first member", {{"Date", Date(0)}, {"Age", "7200, 0"}}, 0, 7200},
      {"Age on two lines: the first", {{"Age", "50"}, {"Age", "10"}}, 0, 50},
      {"Age that does not read", {{"Date", Date(0)}, {"Age", "-5"}}, 0, 0},
      {"Age in quotes", {{"Age", "\"600\""}}, 0, 0},
      {"Age plus the time the request took", {{"Date", Date(0)}, {"Age", "100"}}, -5, 105},
      {"the larger of Date and Age", {{"Date", Date(-500)}, {"Age", "100"}}, -5, 500},
  };
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.name);
    const HTTPREPLYRULES rules = Read(c.lines);
    // A requestOffset of -5 puts the request five seconds before the arrival at kNow.
    EXPECT_EQ(InitialAge(rules, TIMEVALUE(uint32_t(int64_t(kNow) + c.requestOffset)), TIMEVALUE(kNow)), c.age);
  }
  // An Age beyond the lifetime leaves the reply stale on arrival.
  const HTTPREPLYRULES old = Read({{"Date", Date(0)}, {"Expires", Date(3600)}, {"Age", "7200"}});
  // The lifetime is 3600 and the age 7200, so freshness ended before the reply came.
  EXPECT_LT(FreshUntil(old, 200, TIMEVALUE(kNow), TIMEVALUE(kNow)).value, kNow);
  const HTTPREPLYRULES young = Read({{"Date", Date(0)}, {"Cache-Control", "max-age=3600"}, {"Age", "600"}});
  // What is left is the lifetime less the age at arrival: 3600 - 600 = 3000 seconds.
  EXPECT_EQ(FreshUntil(young, 200, TIMEVALUE(kNow), TIMEVALUE(kNow)).value, kNow + 3000);
}

TEST(HttpFresh, HopByHopHeaders) {
  // The names come in mixed case, so the comparison has to ignore it.
  for (const char* name : {"Connection", "keep-alive", "Proxy-Connection", "TE", "Trailer", "Upgrade"})
    EXPECT_TRUE(IsHopByHopHeader(name)) << name;
  // "Transfer" is only the beginning of the standard header Transfer-Encoding: a name has to match
  // whole.
  for (const char* name : {"Content-Length", "ETag", "Set-Cookie", "Transfer"})
    EXPECT_FALSE(IsHopByHopHeader(name)) << name;
}

}  // namespace
