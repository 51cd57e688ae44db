// How the proxy uses its object cache: what a browser's cache directives ask
// for, how long a stored reply counts as fresh, whether a cached copy is
// checked upstream before it is served, which bytes of a cached object answer
// a range, and which cache level takes an object.
//
// Cache directives are read as lists: every listed directive applies, so
// "no-cache, no-store" or "private, max-age=60" are never mistaken for one
// unknown word. The age of a stored reply counts from its "Date" (plus the
// "Age" it arrived with), never from its "Last-Modified".
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/keyword.h"
#include "platform/timevalu.h"

class HTTPCFG;
class HTTPOBJECT;
class OBJECTSTORE;

// Values of the request's "Cache-Control" directives.
enum HTTPREQUESTDIRECTIVE : int32_t {
  HTTP_RQ_NOCACHE = 1, HTTP_RQ_NOSTORE = 2, HTTP_RQ_MAXAGE = 3,
  HTTP_RQ_MAXSTALE = 4, HTTP_RQ_MINFRESH = 5, HTTP_RQ_ONLYIFCACHED = 6,
};
// The request directives (exact words, case ignored); ends with an empty word.
const KEYWORDREC* HttpRequestCacheDirectives();

// The longest "Cache-Control" or "Pragma" value read; directives beyond it are
// not looked at.
inline constexpr size_t kMaxCacheControlText = 1024;

// What a request's "Pragma" and "Cache-Control" ask of the cache.
struct HTTPCACHECONTROL {
  int32_t mustRevalidate = 0;  // no-cache, no-store, "Pragma: no-cache"
  int32_t noStore = 0;         // the reply to this request is not kept
  int32_t forced = 0;          // only-if-cached: answer from the cache whatever its age
  int32_t maxAge = -1;         // seconds; -1 when not given
  int32_t maxStale = -1;
  int32_t minFresh = -1;
};

// Reads the two header values (null when absent). A directive with a value that
// is not a plain decimal number is ignored; numbers beyond 32 bits are capped.
HTTPCACHECONTROL ParseRequestCacheControl(const char* pragma, const char* cacheControl);

// The seconds a stored reply has aged at `now`: now minus its Date (never below
// 0) plus the "Age" it carried (negative: none). An unset Date counts as now.
int64_t ReplyAge(TIMEVALUE date, int64_t ageHeader, TIMEVALUE now);
// The "Age" header value: a plain decimal number, else -1.
int64_t ParseAgeValue(const char* text);

// When a reply stops being fresh: with a max-age (or s-maxage, >= 0) its age at
// arrival is taken off first; else its "Expires" (an unreadable one counts as
// "always", a date in the past stays as it is); unset without either.
TIMEVALUE ReplyExpiry(TIMEVALUE now, TIMEVALUE date, int64_t ageHeader, int32_t maxAge,
                      const char* expires);

// Whether the request's freshness directives make a cached copy stale: max-age
// against the copy's age, max-stale against how long it is past its expiry,
// min-fresh against how long it stays fresh. A copy whose expiry is "always"
// is stale for max-stale and min-fresh.
int IsStaleForRequest(const HTTPCACHECONTROL& control, TIMEVALUE now, TIMEVALUE date,
                      int64_t ageHeader, TIMEVALUE expires);

// The reply codes of a revalidation that keep the cached copy in service: "Not
// Modified" and the failures to reach the server.
int RevalidationKeepsCopy(int32_t status);

// Whether a cached copy is checked upstream before it is served: always with
// "Cache Refresh Method" 0, a must-revalidate or stale request, or a copy whose
// Last-Modified is "always"; a request made from a submitted text unless the
// method is 2 with no refresh time; method 1 once per run of the program (the
// copy's verified mark); method 2 when its last check is at least "Cache
// Refresh After Time" minutes old (a copy never checked counts from its
// Last-Modified, and that time is then kept as its last check).
int NeedsRevalidation(const HTTPCFG& settings, int mustRevalidate, int stale, int fromSubmittedText,
                      HTTPOBJECT* object, TIMEVALUE now);

// One byte range of a request's "Range" value.
struct HTTPBYTERANGE {
  int64_t start = -1;   // first byte; -1 for a suffix range
  int64_t length = -1;  // bytes wanted; -1 to the end
  int64_t suffix = 0;   // "bytes=-n": the last n bytes
};
// Reads "bytes=first-last", "bytes=first-" or "bytes=-n". "bytes=0-0" is the
// first byte only. Several ranges, a last byte before the first, other units,
// blanks inside numbers or anything else answer 0 (the range is not served).
int ParseByteRange(std::string_view value, HTTPBYTERANGE* range);

// How a cached object answers a request.
struct HTTPCACHEDREPLY {
  char code[8] = "200";  // the status table key
  int64_t start = -1;    // with "206": first byte served
  int64_t length = 0;    // with "206": bytes served
  int64_t total = 0;     // the object's whole length
};
// The stored redirect codes 301, 302, 305 answer as stored; a conditional GET
// whose date is not before Last-Modified gets "304" (when it gives no length or
// the object's length), else "200"; a range of a prepared object "206" with the
// bytes that exist; a range starting at or beyond the end, or a suffix of 0
// bytes, is not served and the whole object answers "200".
HTTPCACHEDREPLY PlanCachedReply(int32_t storedStatus, int conditional, TIMEVALUE ifModifiedSince,
                                int64_t imsLength, TIMEVALUE lastModified, const HTTPBYTERANGE* range,
                                int prepared, int64_t total);
// "bytes first-last/total" of a "206".
std::string ContentRangeValue(const HTTPCACHEDREPLY& reply);

// Offers the object to the memory level, then to the disk level, at `size` (0:
// its current size). Answers the level that would take it (0 memory, 1 disk),
// or -1 when neither does; the object then loses its usable mark.
int AcceptForSize(OBJECTSTORE* memory, OBJECTSTORE* disk, HTTPOBJECT* object, int64_t size);
