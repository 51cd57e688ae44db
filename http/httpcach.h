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
#include <atomic>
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

// ---- the web cache ------------------------------------------------------------

class ALLOCATOR;
class APPREQUEST;
class DATAOBJECT;
class DATASTORE;
class DISKACCESS;
class DISKCACHE;
class HTTPDEFINITION;
class HTTPREQUEST;
class HTTPRESPONSE;
class HTTPSITE;
class MEMCACHE;
class MSEMAPHORE;
class OBJECTNAME;
class STREAMDEST;

// The pieces of the web cache its users work on: the site store (whose mutex
// guards the sites, their object stores, the object marks and both levels),
// the memory and disk levels, the allocator of cached objects and the service's
// settings. The service definition owns them and fills this in; the hooks let
// it keep and give back the sites that lost their last object.
class HTTPWEBCACHE {
 public:
  MSEMAPHORE& Mutex();
  // The site of the key in the store; else a saved empty site or a new one,
  // entered in the store. No reference for the caller (the store holds it).
  HTTPSITE* SiteFor(const std::string& key);
  // A cached object of the site: from the object allocator when there is one.
  HTTPOBJECT* NewObject(HTTPSITE* site, const char* name, int takeNewNumber, int addToStore,
                        uint32_t presetNumber);
  // A site left without objects and requests: kept by the owner, else released.
  void KeepEmptySite(HTTPSITE* site);
  // Puts both levels under the store's mutex and gives them the release and
  // index-entry callbacks.
  void InstallCallbacks();
  // Rebuilds the store from the disk level's directory (or an imported one,
  // with a filter) through a cache reader. The reader's code: below 1 is
  // success; 9985 when there is no disk level.
  int LoadDiskCacheIndex(const char* directory, const char* filter, int import);

  // The service's settings: a lookup takes them once (Settings()) and reads
  // that copy; a change applied replaces the pointer, never the copy.
  const HTTPCFG* Settings() const { return settings.load(std::memory_order_acquire); }
  std::atomic<const HTTPCFG*> settings{nullptr};
  DATASTORE* siteStore = nullptr;
  MEMCACHE* memory = nullptr;
  DISKCACHE* disk = nullptr;
  ALLOCATOR* objectAllocator = nullptr;
  HTTPDEFINITION* definition = nullptr;
  int32_t outboundPort = 80;     // the service's outbound port
  int32_t ftpOutboundPort = 21;  // for ftp URLs while the FTP service has no port of its own
  int32_t converting = 0;        // the disk cache is being converted to the new layout
  void* owner = nullptr;
  HTTPSITE* (*takeSavedSite)(void* owner, const char* key) = nullptr;
  void (*keepEmptySite)(void* owner, HTTPSITE* site) = nullptr;
};

// The trace event of a request that waits on a cached object (category CACHE).
inline constexpr int kCacheDeferredEvent = 41;

// The level callbacks. A level lets an object go: once no level holds it the
// object is no longer found by lookups; its site, emptied, is kept or released.
void CacheReleaseCallback(DATAOBJECT* object);
// Reads (mode 1) or writes one index record of an object: store name = the
// site, object name, numbers and the total size. 9991 for an object of no site.
int DiskCacheEntryCallback(DISKACCESS* access, STREAMDEST* stream, DATAOBJECT* object, int mode,
                           OBJECTNAME* entry);

// The key of a request's site: the target host of an absolute URL, else
// "wendrake"; ":" and the port when it differs from the outbound port (the FTP
// one for ftp URLs); lower-cased.
std::string CacheSiteKey(HTTPREQUEST* request, const HTTPWEBCACHE& cache);
// The key of a request's object: "ftp:" for ftp URLs, the path, then "?" and
// the query when there is one.
std::string CacheObjectKey(HTTPREQUEST* request);

// What a request's cache lookup leaves for the rest of its work. The caller
// keeps it with the request and hands it to StoreResponse; Clear lets go.
struct HTTPCACHEUSE {
  HTTPSITE* site = nullptr;                   // the request's site (the request is counted on it)
  HTTPOBJECT* object = nullptr;               // the object it fills or waits on (a reference)
  HTTPRESPONSE* revalidationReply = nullptr;  // the cached answer while a copy is checked (a reference)
  // The copy HoldsFreshCopy found fresh for the request as it was read (a
  // reference): the look-up that serves the request answers from it.
  HTTPOBJECT* fresh = nullptr;
  HTTPCACHECONTROL control;
  int32_t mayStore = 0;   // the reply may be kept
  int32_t waiting = 0;    // the request waits on the object
  int32_t lookedUp = 0;
  void Clear();
};

// The cache's answer to a request: a reply from the cache (or a refusal),
// or null when the request goes upstream or waits (use->waiting). Runs under
// the site store's mutex. `fromCachePage` is set for a request the gateway's
// own cache pages sent with the administrator's password checked.
HTTPRESPONSE* LookupCache(HTTPWEBCACHE* cache, HTTPREQUEST* request, HTTPCACHEUSE* use, TIMEVALUE now,
                          int workOffline = 0, int fromCachePage = 0);
// Whether LookupCache would answer the request from a kept copy held whole in
// memory, fresh for it, without a check upstream (a look that adds nothing to
// the cache and waits for nothing). A copy fetched with credentials or a
// cookie, and a request of any other kind, answer 0. Given `carry`, a copy it
// answers 1 for is kept there (use->fresh), the request counted on its site
// and the copy marked used, all under this one hold of the cache's mutex: the
// request's LookupCache then answers from that copy without a second look.
int HoldsFreshCopy(HTTPWEBCACHE* cache, HTTPREQUEST* request, TIMEVALUE now, HTTPCACHEUSE* carry = nullptr);
// Keeps a server's reply head with its object: its status and reason, and
// the headers it may be served with (none of one connection, no cookie set
// for whoever fetched it, a Date, the age it had on arrival), from which its
// freshness is read. The request went out when the object was made.
void KeepReplyHeaders(HTTPRESPONSE* reply, HTTPOBJECT* object, TIMEVALUE now);
// How old the kept copy is now: the age it had on arrival plus the time since.
int64_t CurrentAge(HTTPOBJECT* object, TIMEVALUE now);
// The reply for a request from a cached object (a reference for the caller):
// the kept status line and headers with the copy's age; "304" for a browser's
// condition the copy meets ("If-None-Match" naming its entity tag, else an
// "If-Modified-Since" not before its Last-Modified, or its Date without one).
HTTPRESPONSE* ReplyFromCache(HTTPREQUEST* request, HTTPOBJECT* object, TIMEVALUE now);
// Keeps a received reply: its object is offered to the levels while it grows,
// its freshness recorded, and once complete put in the memory level, else the
// disk level; waiting requests are served as the data comes. After a
// revalidation a "Not Modified" (or a failure to reach the server) hands the
// waiting requests the cached copy instead. Answers the reply to send (a
// reference for the caller; `response` itself is then released).
HTTPRESPONSE* StoreResponse(HTTPWEBCACHE* cache, HTTPREQUEST* request, HTTPCACHEUSE* use,
                            HTTPRESPONSE* response, int done, int failed, TIMEVALUE now);
// A fill whose browser went away: its object is kept, as StoreResponse keeps a
// reply, when every byte of the reply had arrived (the object complete, the
// request's reply carrying it, no revalidation under way, not half of a split
// download); those waiting on it
// are then served from it. Answers 1 when kept; with 0 the caller gives the
// object up.
int KeepFillOfLeftRequest(HTTPWEBCACHE* cache, HTTPREQUEST* request, HTTPCACHEUSE* use, TIMEVALUE now);
// A changing request (POST, PUT, DELETE or another method) that succeeded
// ends the kept copies of its target and of the "Location" and
// "Content-Location" its reply names on the same site.
void EndChangedCopies(HTTPWEBCACHE* cache, HTTPREQUEST* request, HTTPRESPONSE* response);
// Serves the requests waiting on an object: with done each leaves the object
// and gets its final answer (a copy of the response, or one built from the
// object; failed marks them failed) and is restarted. Otherwise each gets the
// data so far: a reply already on its way to its browser is queued there
// again; one that may be served while the object fills (ServedInTransit) gets
// its reply built from the object and is restarted to send it. Answers how
// many were served.
int NotifyObjectWaiters(HTTPOBJECT* object, int done, HTTPRESPONSE* response, int failed, TIMEVALUE now);
// Every request waiting on an object that will not be kept stops waiting and
// is restarted without it: it is looked up again and fetches for itself.
void ReleaseObjectWaiters(HTTPOBJECT* object);
// 1 when a request waiting on an object still filling is answered from it as
// the bytes arrive: the object's head is known (prepared), its end is not yet
// there, and the request is a plain GET (no range, not conditional), whose
// answer is the whole object.
int ServedInTransit(HTTPREQUEST* request, HTTPOBJECT* object);
