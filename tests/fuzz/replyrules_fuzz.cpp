// A server's cache directives and dates: any header lines read into bounded
// values, a lifetime that is never negative unless nothing tells it, and an
// age on arrival within what a cache counts with.
#include <string>

#include "fuzz.h"
#include "http/httpfresh.h"

void FuzzOne(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  HTTPREPLYRULES rules;
  // One header a line: "name: value".
  size_t at = 0;
  // Equality lets an empty last line through, which has no colon and is ignored. For "a:b" end is
  // 3 and at becomes 4, past the size, so the loop stops.
  for (int lines = 0; lines < 200 && at <= text.size(); ++lines) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(at, end - at);
    const size_t colon = line.find(':');
    // Split at the first colon only, so the colons of a time stay in the value; the space after
    // the colon is passed along too.
    if (colon != std::string::npos) rules.Take(std::string_view(line).substr(0, colon), std::string_view(line).substr(colon + 1));
    at = end + 1;
  }
  FUZZ_CHECK(rules.maxAge >= -1 && rules.maxAge <= kMostDeltaSeconds);
  FUZZ_CHECK(rules.sMaxAge >= -1 && rules.sMaxAge <= kMostDeltaSeconds);
  FUZZ_CHECK(rules.age >= -1 && rules.age <= kMostDeltaSeconds);
  FUZZ_CHECK(!rules.expiresLines || rules.badFreshness || rules.expires.IsSet());
  // HTTP lets a cache keep 200 and 404 on a heuristic lifetime but not 201, so both cases meet the
  // checks.
  for (int32_t status : {200, 201, 404}) {
    const int64_t lifetime = FreshnessLifetime(rules, status, TIMEVALUE(1'700'000'000));
    FUZZ_CHECK(lifetime >= -1);
    if (rules.Explicit()) FUZZ_CHECK(lifetime >= 0);
    // Stricter than the check above: bad freshness data must give exactly 0, not merely something
    // non-negative.
    if (rules.badFreshness) FUZZ_CHECK(lifetime == 0);
    const TIMEVALUE until = FreshUntil(rules, status, TIMEVALUE(1'699'999'990), TIMEVALUE(1'700'000'000));
    // Holds even where the lifetime is -1: the answer is still a definite time.
    FUZZ_CHECK(until.value != TIMEVALUE::kNever && until.IsSet());
  }
  const int64_t age = InitialAge(rules, TIMEVALUE(1'699'999'990), TIMEVALUE(1'700'000'000));
  FUZZ_CHECK(age >= 0 && age <= kMostDeltaSeconds);
  TIMEVALUE when;
  // Here the whole input is one date; a refused one is not checked further.
  if (ReadStrictHttpDate(text, &when)) FUZZ_CHECK(when.value > TIMEVALUE::kAlways && when.value < TIMEVALUE::kNever);
}

std::vector<std::string> FuzzSeeds() {
  // The last seed is a bare date for ReadStrictHttpDate; as a header line it splits into "Sun, 06
  // Nov 1994 08" and "49:37 GMT".
  return {"Cache-Control: max-age=3600\nCache-Control: no-store\nDate: Sun, 06 Nov 1994 08:49:37 GMT",
          "Cache-Control: s-maxage=1, max-age=\"3600\"\nAge: 7200, 0\nExpires: 0",
          "Expires: Sunday, 06-Nov-94 08:49:37 GMT\nLast-Modified: Sun Nov  6 08:49:37 1994",
          "Vary: \nVary: *\nConnection: close, X-Secret\nPragma: no-cache\nETag: \"v1\"",
          "Sun, 06 Nov 1994 08:49:37 GMT"};
}
