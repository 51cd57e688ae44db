// What a server's reply says about keeping it, read the way a cache shared by
// many users reads it: every "Cache-Control", "Pragma", "Expires", "Age",
// "Date", "Last-Modified", "ETag", "Vary" and "Connection" line of the reply
// counts, however the server split its directives over lines. How long a kept
// reply stays fresh and how old it is follow from what is read here.
//
// A directive or date that does not read never makes a reply fresh: a
// "max-age" or "s-maxage" that is not a plain number, or an "Expires" that is
// not an HTTP date or comes on more than one line, leaves the reply stale.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/timevalu.h"

template <class T>
class CHAIN;
class DATAVALUE;

// The delta-seconds a cache counts with: larger numbers read as this.
inline constexpr int64_t kMostDeltaSeconds = 2147483648LL;
// The longest a reply counts as fresh when only its Last-Modified tells.
inline constexpr int64_t kMostHeuristicLifetime = 24 * 3600;

struct HTTPREPLYRULES {
  // "Cache-Control" (every line, every listed directive).
  int32_t noStore = 0;
  int32_t noCache = 0;
  int32_t isPrivate = 0;
  int32_t isPublic = 0;
  int32_t mustRevalidate = 0;   // must-revalidate or proxy-revalidate
  int64_t maxAge = -1;          // seconds; -1 when not given
  int64_t sMaxAge = -1;
  int32_t cacheControlLines = 0;
  // "Pragma: no-cache".
  int32_t pragmaNoCache = 0;
  // A max-age, s-maxage or Expires that does not read: stale at once.
  int32_t badFreshness = 0;
  // "Expires" read (the first line; only when it is the only one and a date).
  int32_t expiresLines = 0;
  TIMEVALUE expires;
  // "Date" and "Last-Modified" (unset when absent or not a date).
  TIMEVALUE date;
  TIMEVALUE lastModified;
  // "Age": its first member when that is a plain number; -1 otherwise.
  int64_t age = -1;
  // "ETag" given (not empty).
  int32_t hasEntityTag = 0;
  // "Vary": "*" anywhere, or the request fields named.
  int32_t varyAny = 0;
  std::vector<std::string> vary;
  // The names listed in "Connection" (lower-cased).
  std::vector<std::string> connection;

  // Takes one header line of the reply. Lines of other names are passed over.
  void Take(std::string_view name, std::string_view value);
  // Explicit freshness: a lifetime the reply states (s-maxage, max-age or
  // Expires), or one that does not read.
  int Explicit() const { return badFreshness || sMaxAge >= 0 || maxAge >= 0 || expiresLines > 0; }
  // A validator the reply can be checked with upstream.
  int HasValidator() const { return hasEntityTag || lastModified.IsSet(); }
};

// Reads every line of a header chain (omitted entries included).
HTTPREPLYRULES ReadReplyRules(CHAIN<DATAVALUE>& headers);

// A date in one of the three HTTP forms, read strictly ("Sun, 06 Nov 1994
// 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT", "Sun Nov  6 08:49:37
// 1994"): 1 when it reads.
int ReadStrictHttpDate(std::string_view text, TIMEVALUE* when);

// The status codes whose replies may be kept fresh by a heuristic.
int HeuristicallyCacheable(int32_t status);

// Seconds the reply stays fresh from its making: s-maxage, else max-age, else
// Expires minus Date (its receipt when it has no Date), else a tenth of the
// time since its Last-Modified (at most kMostHeuristicLifetime) for a status
// that allows it or a "public" reply. 0 for a reply stale at once; -1 when
// nothing tells.
int64_t FreshnessLifetime(const HTTPREPLYRULES& rules, int32_t status, TIMEVALUE responseTime);

// The reply's age when it arrived: the larger of its receipt minus its Date
// and its Age plus the time the request took (request to response).
int64_t InitialAge(const HTTPREPLYRULES& rules, TIMEVALUE requestTime, TIMEVALUE responseTime);

// The time the reply stops being fresh: its receipt minus its initial age
// plus its lifetime. "Always" (1) for a reply stale at once or with nothing
// telling its freshness.
TIMEVALUE FreshUntil(const HTTPREPLYRULES& rules, int32_t status, TIMEVALUE requestTime,
                     TIMEVALUE responseTime);

// Headers that concern one connection only: never passed on, never kept.
int IsHopByHopHeader(std::string_view name);
