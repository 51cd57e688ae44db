#include "http/httpcach.h"

#include <strings.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <utility>
#include <vector>

#include "gateways/ftpclient.h"
#include "http/htmlpars.h"
#include "http/httpcfg.h"
#include "http/httpfresh.h"
#include "http/httpmsg.h"
#include "http/httpobj.h"
#include "http/httpreq.h"
#include "http/httpresp.h"
#include "http/httpsite.h"
#include "platform/cache.h"
#include "platform/diskcach.h"
#include "platform/memcache.h"
#include "platform/trace.h"
#include "server/appinst.h"
#include "server/localreq.h"

namespace {

constexpr KEYWORDREC kRequestDirectives[] = {
    {"no-cache", 0, 1, HTTP_RQ_NOCACHE, 0, 0},
    {"no-store", 0, 1, HTTP_RQ_NOSTORE, 0, 0},
    {"max-age", 0, 1, HTTP_RQ_MAXAGE, 0, 0},
    {"max-stale", 0, 1, HTTP_RQ_MAXSTALE, 0, 0},
    {"min-fresh", 0, 1, HTTP_RQ_MINFRESH, 0, 0},
    {"only-if-cached", 0, 1, HTTP_RQ_ONLYIFCACHED, 0, 0},
    {"", 0, 0, 0, 0, 0},
};

constexpr int32_t kKeepCopyCodes[] = {304, 455, 465, 466, 467, 469, 470, 471};

// The value of a directive's number, capped to 32 bits; -1 when it is no number.
int32_t DirectiveNumber(std::string value) {
  if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
    value = value.substr(1, value.size() - 2);
  if (value.size() > 18 && value.find_first_not_of("0123456789") == std::string::npos)
    return INT32_MAX;
  int64_t n = ParseDecimalValue(value);
  if (n < 0) return -1;
  return int32_t(std::min<int64_t>(n, INT32_MAX));
}

std::string_view Cut(const char* text) {
  if (!text) return {};
  return std::string_view(text, strnlen(text, kMaxCacheControlText));
}

bool IsDigits(std::string_view text) {
  return !text.empty() && text.size() <= 18 && text.find_first_not_of("0123456789") == std::string_view::npos;
}

}  // namespace

const KEYWORDREC* HttpRequestCacheDirectives() { return kRequestDirectives; }

HTTPCACHECONTROL ParseRequestCacheControl(const char* pragma, const char* cacheControl) {
  HTTPCACHECONTROL control;
  for (const std::string& item : SplitHeaderList(Cut(pragma))) {
    if (strcasecmp(item.c_str(), "no-cache") == 0) {
      control.mustRevalidate = 1;
      control.noStore = 1;
    }
  }
  for (const std::string& item : SplitHeaderList(Cut(cacheControl))) {
    size_t equals = item.find('=');
    std::string name = TrimBlanks(std::string_view(item).substr(0, equals));
    std::string value = equals == std::string::npos ? std::string() : TrimBlanks(item.substr(equals + 1));
    if (name.empty() || name.size() >= sizeof(KEYWORDREC::name)) continue;
    const KEYWORDREC* row = FindKeyword(kRequestDirectives, name.c_str(), 0, 1);
    if (!row->live) continue;
    switch (row->value) {
      case HTTP_RQ_NOCACHE:
      case HTTP_RQ_NOSTORE:
        control.mustRevalidate = 1;
        control.noStore = 1;
        break;
      case HTTP_RQ_ONLYIFCACHED:
        control.forced = 1;
        break;
      default: {
        int32_t number = DirectiveNumber(value);
        if (number < 0) break;
        if (row->value == HTTP_RQ_MAXAGE) control.maxAge = number;
        if (row->value == HTTP_RQ_MAXSTALE) control.maxStale = number;
        if (row->value == HTTP_RQ_MINFRESH) control.minFresh = number;
        break;
      }
    }
  }
  return control;
}

int64_t ParseAgeValue(const char* text) {
  if (!text) return -1;
  std::string value = TrimBlanks(Cut(text));
  if (value.size() > 18 && value.find_first_not_of("0123456789") == std::string::npos) return INT32_MAX;
  return ParseDecimalValue(value);
}

int64_t ReplyAge(TIMEVALUE date, int64_t ageHeader, TIMEVALUE now) {
  int64_t age = 0;
  if (date.value > TIMEVALUE::kAlways && date.value != TIMEVALUE::kNever && now.value > date.value)
    age = int64_t(now.value) - int64_t(date.value);
  if (ageHeader > 0) age += std::min<int64_t>(ageHeader, INT32_MAX);
  return age;
}

int IsStaleForRequest(const HTTPCACHECONTROL& control, TIMEVALUE now, TIMEVALUE date,
                      int64_t ageHeader, TIMEVALUE expires) {
  if (control.maxAge >= 0 && ReplyAge(date, ageHeader, now) >= control.maxAge) return 1;
  const bool always = expires.value == TIMEVALUE::kAlways;
  const bool known = expires.value > TIMEVALUE::kAlways && expires.value != TIMEVALUE::kNever;
  if (control.maxStale >= 0) {
    if (always) return 1;
    if (known && int64_t(now.value) - int64_t(expires.value) > control.maxStale) return 1;
  }
  if (control.minFresh >= 0) {
    if (always) return 1;
    if (known && int64_t(expires.value) - int64_t(now.value) < control.minFresh) return 1;
  }
  return 0;
}

int RevalidationKeepsCopy(int32_t status) {
  return std::find(std::begin(kKeepCopyCodes), std::end(kKeepCopyCodes), status) !=
                 std::end(kKeepCopyCodes)
             ? 1
             : 0;
}

int NeedsRevalidation(const HTTPCFG& settings, int mustRevalidate, int stale, int fromSubmittedText,
                      HTTPOBJECT* object, TIMEVALUE now) {
  const int method = settings.cacheRefreshMethod;
  const int32_t after = settings.cacheRefreshAfterTime;
  if (method == 0 || mustRevalidate || stale) return 1;
  if (object && object->modified.value == TIMEVALUE::kAlways) return 1;
  if (fromSubmittedText) return method == 2 && after <= 0 ? 0 : 1;
  if (!object) return 1;
  if (method == 1) return object->verified ? 0 : 1;
  if (method == 2 && after > 0) {
    if (!object->confirmed.IsSet()) {
      object->confirmed = object->modified;
      object->definitionChanged = 1;
    }
    return int64_t(now.value) - int64_t(object->confirmed.value) >= int64_t(after) * 60 ? 1 : 0;
  }
  return 0;
}

int ParseByteRange(std::string_view value, HTTPBYTERANGE* range) {
  *range = HTTPBYTERANGE();
  std::string text = TrimBlanks(value.substr(0, std::min<size_t>(value.size(), 255)));
  if (text.size() < 6 || strncasecmp(text.c_str(), "bytes", 5) != 0) return 0;
  std::string_view rest = std::string_view(text).substr(5);
  while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
  if (rest.empty() || rest.front() != '=') return 0;
  rest.remove_prefix(1);
  std::string bounds = TrimBlanks(rest);
  size_t dash = bounds.find('-');
  if (dash == std::string::npos || bounds.find(',') != std::string::npos) return 0;
  std::string_view first = std::string_view(bounds).substr(0, dash);
  std::string_view last = std::string_view(bounds).substr(dash + 1);
  if (first.empty()) {
    if (!IsDigits(last)) return 0;
    range->suffix = ParseDecimalValue(last);
    return 1;
  }
  if (!IsDigits(first) || (!last.empty() && !IsDigits(last))) return 0;
  int64_t from = ParseDecimalValue(first);
  if (last.empty()) {
    range->start = from;
    return 1;
  }
  int64_t to = ParseDecimalValue(last);
  if (to < from) return 0;
  range->start = from;
  range->length = to - from + 1;
  return 1;
}

HTTPCACHEDREPLY PlanCachedReply(int32_t storedStatus, int conditional, TIMEVALUE ifModifiedSince,
                                int64_t imsLength, TIMEVALUE lastModified, const HTTPBYTERANGE* range,
                                int prepared, int64_t total) {
  HTTPCACHEDREPLY reply;
  reply.total = total < 0 ? 0 : total;
  if (storedStatus == 301 || storedStatus == 302 || storedStatus == 305) {
    std::snprintf(reply.code, sizeof reply.code, "%d", int(storedStatus));
    return reply;
  }
  if (conditional) {
    if (ifModifiedSince.value >= lastModified.value)
      std::strcpy(reply.code, imsLength < 0 || imsLength == reply.total ? "304" : "200");
    return reply;
  }
  if (range && prepared && (range->start >= 0 || range->suffix > 0)) {
    int64_t start = range->start;
    if (start < 0) start = std::max<int64_t>(0, reply.total - range->suffix);
    if (start >= reply.total) return reply;  // nothing of it exists: the whole object
    int64_t length = reply.total - start;
    if (range->start >= 0 && range->length >= 0) length = std::min(length, range->length);
    std::strcpy(reply.code, "206");
    reply.start = start;
    reply.length = length;
  }
  return reply;
}

std::string ContentRangeValue(const HTTPCACHEDREPLY& reply) {
  return "bytes " + std::to_string(reply.start) + "-" + std::to_string(reply.start + reply.length - 1) +
         "/" + std::to_string(reply.total);
}

int AcceptForSize(OBJECTSTORE* memory, OBJECTSTORE* disk, HTTPOBJECT* object, int64_t size) {
  const int32_t asked = int32_t(std::clamp<int64_t>(size, 0, INT32_MAX));
  if (memory && memory->Accept(object, asked)) return 0;
  if (disk && disk->Accept(object, asked)) return 1;
  object->usable = 0;
  return -1;
}

// ---------------------------------------------------------------- the web cache

namespace {

constexpr uint32_t kTagGet = MakeTag("HGET");
constexpr uint32_t kTagHead = MakeTag("HHED");
constexpr uint32_t kTagPost = MakeTag("HPST");
constexpr uint32_t kTagPut = MakeTag("HPUT");
constexpr uint32_t kTagDelete = MakeTag("HDEL");
constexpr uint32_t kTagOther = MakeTag("HCMD");

HTTPOBJECT* AsHttpObject(DATAOBJECT* object) { return dynamic_cast<HTTPOBJECT*>(object); }

// The text of a request header, or empty.
std::string RequestHeader(HTTPREQUEST* request, const char* name) {
  return request->HeaderValue(name, uint32_t(kMaxCacheControlText));
}

int64_t ObjectTotal(DATAOBJECT* object) {
  return object->expectedTotal ? int64_t(object->expectedTotal)
                               : int64_t(object->DataLength()) + object->AltDataLength();
}

// The object's saved "Age" value, -1 without one.
int64_t ObjectAge(HTTPOBJECT* object) {
  char text[32] = {};
  if (!object->GetHeader(TEXTSPAN(text, int32_t(sizeof text)), "Age")) return -1;
  return ParseAgeValue(text);
}

// When the kept reply arrived (or was last confirmed upstream): its age counts
// on from there. A copy kept before that was recorded counts from its Date.
TIMEVALUE ArrivalTime(HTTPOBJECT* object) {
  return object->confirmed.IsSet() && object->confirmed.value != TIMEVALUE::kAlways ? object->confirmed
                                                                                     : object->DateTime();
}

// A validator the kept copy can be checked with upstream.
int HasValidators(HTTPOBJECT* object) {
  if (object->modified.IsSet() && object->modified.value != TIMEVALUE::kAlways) return 1;
  char tag[8] = {};
  return object->GetHeader(TEXTSPAN(tag, int32_t(sizeof tag)), "ETag") && tag[0] ? 1 : 0;
}

// How old the kept copy is now: the age it arrived with, and the time since.
int64_t CurrentAgeOf(HTTPOBJECT* object, TIMEVALUE now) {
  return ReplyAge(ArrivalTime(object), ObjectAge(object), now);
}

// Header lines of a reply, as name and value.
using HEADERLINES = std::vector<std::pair<std::string, std::string>>;

// Lines never kept with a stored reply: what concerns one connection (and
// what "Connection" names), another user's cookie, and the Age it arrived
// with (its age is kept as the age it had on arrival).
int NeverKept(const std::string& name, const HTTPREPLYRULES& rules) {
  if (IsHopByHopHeader(name) || strcasecmp(name.c_str(), "Set-Cookie") == 0 ||
      strcasecmp(name.c_str(), "Set-Cookie2") == 0 || strcasecmp(name.c_str(), "Age") == 0)
    return 1;
  for (const std::string& listed : rules.connection)
    if (strcasecmp(listed.c_str(), name.c_str()) == 0 && strcasecmp(name.c_str(), "Content-Length") != 0) return 1;
  return 0;
}

// The object keeps these lines as its headers (the ones it had go), with a
// Date (its arrival without one) and the age it had on arrival; its freshness
// and last check follow from them.
void SetKeptHeaders(HTTPOBJECT* object, const HEADERLINES& lines, int32_t status, TIMEVALUE requestTime,
                    TIMEVALUE responseTime) {
  HTTPREPLYRULES rules;
  for (const auto& [name, value] : lines) rules.Take(name, value);
  object->DropHeaders();
  int dated = 0;
  for (const auto& [name, value] : lines) {
    if (NeverKept(name, rules)) continue;
    if (strcasecmp(name.c_str(), "Date") == 0) {
      // Only a readable Date is kept; the arrival stands in for one that is not.
      if (dated || !rules.date.IsSet()) continue;
      dated = 1;
    }
    object->AddHeader(name.c_str(), value.c_str());
  }
  if (!dated) {
    char text[kTimeTextSize];
    object->AddHeader("Date", responseTime.Format(text, 0, 1));
  }
  const int64_t age = InitialAge(rules, requestTime, responseTime);
  if (age > 0) object->AddHeader("Age", std::to_string(age).c_str());
  object->confirmed = responseTime;
  if (object->modified.value != TIMEVALUE::kAlways) object->modified = rules.lastModified;
  object->expiry = FreshUntil(rules, status, requestTime, responseTime);
  object->definitionChanged = 1;
}

HEADERLINES LinesOf(CHAIN<DATAVALUE>& headers, int withOmitted) {
  HEADERLINES lines;
  CITERATOR<DATAVALUE> walk;
  for (DATAVALUE* entry = walk.First(&headers); entry; entry = walk.Next()) {
    if (!withOmitted && (entry->Flags() & kHeaderOmitted)) continue;
    if (entry->Flags() & kHeaderBare) continue;
    lines.emplace_back(entry->name, entry->Value());
  }
  return lines;
}

// A "304 Not Modified" confirms the kept reply: the headers it carries take
// the place of the kept ones of their names (the body's length stays), and
// the kept reply's age and freshness count from this answer.
void RefreshFromNotModified(HTTPOBJECT* object, HTTPRESPONSE* notModified, TIMEVALUE requestTime, TIMEVALUE now) {
  HEADERLINES kept = LinesOf(object->headers, 1);
  const HEADERLINES given = LinesOf(notModified->headers, 0);
  auto isGiven = [&](const std::string& name) {
    if (strcasecmp(name.c_str(), "Content-Length") == 0) return false;
    for (const auto& line : given)
      if (strcasecmp(line.first.c_str(), name.c_str()) == 0) return true;
    return false;
  };
  HEADERLINES lines;
  for (auto& line : kept)
    if (!isGiven(line.first) && strcasecmp(line.first.c_str(), "Age") != 0) lines.push_back(std::move(line));
  for (const auto& line : given)
    if (strcasecmp(line.first.c_str(), "Content-Length") != 0) lines.push_back(line);
  SetKeptHeaders(object, lines, object->status, requestTime, now);
}

// The answer built from a kept copy before it was confirmed takes the
// headers of the confirming "304" (a "Not Modified" answer only those that
// tell which copy it confirms) and the copy's age as it now stands.
void RefreshKeptAnswer(HTTPRESPONSE* answer, HTTPRESPONSE* notModified, HTTPOBJECT* object, TIMEVALUE now) {
  static const char* const kConfirming[] = {"Cache-Control", "Content-Location", "Date", "ETag",
                                            "Expires",       "Vary",             "Last-Modified"};
  const int bodiless = answer->StatusNumber() == 304;
  HTTPREPLYRULES rules;
  const HEADERLINES given = LinesOf(notModified->headers, 0);
  for (const auto& [name, value] : given) rules.Take(name, value);
  std::vector<std::string> names;
  for (const auto& line : given) {
    if (NeverKept(line.first, rules) || strcasecmp(line.first.c_str(), "Content-Length") == 0) continue;
    int listed = !bodiless;
    for (const char* name : kConfirming) listed |= strcasecmp(line.first.c_str(), name) == 0;
    if (!listed) continue;
    if (std::find(names.begin(), names.end(), line.first) == names.end()) {
      answer->RemoveHeader(line.first.c_str());
      names.push_back(line.first);
    }
    answer->AddHeader(line.first.c_str(), line.second.c_str());
  }
  answer->RemoveHeader("Age");
  answer->AddHeader("Age", std::to_string(CurrentAgeOf(object, now)).c_str());
}

// Nothing that concerned the server's connection (nor what its "Connection"
// named), no cookie set for whoever fetched the copy, no transfer coding and
// not the Age it arrived with go out with a copy's reply: copies kept before
// those were left out may still hold them. One walk over the headers.
void DropFromHit(HTTPRESPONSE* response) {
  std::vector<DATAVALUE*> dropped;
  int named = 0;
  {
    CITERATOR<DATAVALUE> walk;
    for (DATAVALUE* entry = walk.First(&response->headers); entry; entry = walk.Next()) {
      if (IsHopByHopHeader(entry->name)) {
        entry->SetFlags(kHeaderOmitted);
        named |= strcasecmp(entry->name, "Connection") == 0;
      } else if (strcasecmp(entry->name, "Set-Cookie") == 0 || strcasecmp(entry->name, "Set-Cookie2") == 0 ||
                 strcasecmp(entry->name, "Age") == 0 || strcasecmp(entry->name, "Transfer-Encoding") == 0) {
        dropped.push_back(entry);
      }
    }
  }
  for (DATAVALUE* entry : dropped) response->RemoveEntry(entry);
  if (named) response->OmitHopByHop();
}

// The reason phrase of a status code when the kept one is not known.
const char* StandardReason(int32_t status) {
  switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    default: return "";
  }
}

// Whether an "If-None-Match" list names the entity tag (weak comparison) or is "*".
int EntityTagListMatches(const std::string& list, const std::string& tag) {
  auto opaque = [](std::string_view t) {
    if (t.size() >= 2 && (t[0] == 'W' || t[0] == 'w') && t[1] == '/') t.remove_prefix(2);
    return std::string(t);
  };
  const std::string mine = opaque(TrimBlanks(tag));
  if (mine.empty()) return 0;
  for (const std::string& item : SplitHeaderList(list)) {
    if (item == "*") return 1;
    if (opaque(item) == mine) return 1;
  }
  return 0;
}

// The level holding the object: memory first.
OBJECTSTORE* HoldingLevel(DATAOBJECT* object) {
  return object->memoryLevel ? object->memoryLevel : object->diskLevel;
}

// The request's process as the application's request, or null.
APPREQUEST* AppRequestOf(REQUESTPROCESS* process) { return dynamic_cast<APPREQUEST*>(process); }

void MarkFailed(REQUESTPROCESS* process) {
  if (APPREQUEST* app = AppRequestOf(process)) app->resultFailed = 1;
}

// Takes the object off its filler and out of the store, with its levels.
void DropObject(HTTPOBJECT* object) {
  object->usable = 0;
  object->SetOwnerRequest(nullptr);
  if (object->store) object->store->RemoveObject(object, 0);
}

// The request waits on the object (the use holds it meanwhile); the trace
// says what for: its level's disk read ("Cache") or its arrival ("Object").
void WaitOn(HTTPCACHEUSE* use, REQUESTPROCESS* process, HTTPOBJECT* object, const char* event) {
  if (!process) return;
  WD_TRACE(TRC_CACHE, kCacheDeferredEvent, "cpp", event, static_cast<void*>(process), static_cast<void*>(object));
  process->WaitForObject(object);
  use->waiting = 1;
  object->AddRef();
  if (use->object) use->object->Release();
  use->object = object;
}

// Every request waiting on `from` waits on `to` instead.
void MoveWaiters(HTTPOBJECT* from, HTTPOBJECT* to) {
  for (int32_t turns = from->waiting.Count(); turns > 0 && !from->waiting.IsEmpty(); --turns) {
    REQUESTPROCESS* waiter = from->waiting.First()->As<REQUESTPROCESS>();
    waiter->AddRef();
    waiter->StopWaiting(0);
    waiter->WaitForObject(to);
    waiter->Release();
  }
}

// Under the store's mutex.
void LeaveSite(HTTPWEBCACHE* cache, HTTPCACHEUSE* use) {
  if (!use->site) return;
  HTTPSITE* site = use->site;
  use->site = nullptr;
  if (site->requests > 0) --site->requests;
  if (site->requests == 0 && site->objects && site->objects->Rows().Count() == 0 && cache)
    cache->KeepEmptySite(site);
}

// Without the store's mutex: a request that leaves its site while others are
// still bound to it only counts itself out, and the site, which those others
// keep in the store, is not looked at again. The last one (0 when it is not)
// leaves through LeaveSite.
int LeftSiteInUse(HTTPCACHEUSE* use) {
  HTTPSITE* site = use->site;
  if (!site) return 1;
  int32_t count = site->requests.load(std::memory_order_relaxed);
  while (count > 1)
    if (site->requests.compare_exchange_weak(count, count - 1, std::memory_order_acq_rel,
                                             std::memory_order_relaxed)) {
      use->site = nullptr;
      return 1;
    }
  return 0;
}

}  // namespace

MSEMAPHORE& HTTPWEBCACHE::Mutex() { return siteStore->Mutex(); }

HTTPSITE* HTTPWEBCACHE::SiteFor(const std::string& key) {
  MSEMLOCK lock(Mutex());
  if (HTTPSITE* found = dynamic_cast<HTTPSITE*>(siteStore->FindObject(key))) return found;
  HTTPSITE* site = takeSavedSite ? takeSavedSite(owner, key.c_str()) : nullptr;
  if (!site) {
    const HTTPCFG* cfg = Settings();
    site = new (siteStore) HTTPSITE(siteStore, definition, key.c_str(), cfg && cfg->useSiteIndices);
    // The store's hold on the site: given back when the site leaves the store.
    site->AddRef();
  }
  site->objectAllocator = objectAllocator;
  site->cache = this;
  return site;
}

HTTPOBJECT* HTTPWEBCACHE::NewObject(HTTPSITE* site, const char* name, int takeNewNumber, int addToStore,
                                    uint32_t presetNumber) {
  if (!site) return nullptr;
  HTTPOBJECT* object =
      site->objectAllocator
          ? new (site->objectAllocator) HTTPOBJECT(site->objects, site, name, takeNewNumber, addToStore,
                                                   presetNumber)
          : new (site->objects) HTTPOBJECT(site->objects, site, name, takeNewNumber, addToStore, presetNumber);
  object->AddRef();
  return object;
}

void HTTPWEBCACHE::KeepEmptySite(HTTPSITE* site) {
  if (keepEmptySite) {
    keepEmptySite(owner, site);
    return;
  }
  // Nobody keeps empty sites: it leaves the store and goes, once (the store's
  // reference is given back with it).
  MSEMLOCK lock(Mutex());
  if (site->storeNode) siteStore->RemoveObject(site, 1);
}

void HTTPWEBCACHE::InstallCallbacks() {
  for (OBJECTSTORE* level : {static_cast<OBJECTSTORE*>(memory), static_cast<OBJECTSTORE*>(disk)}) {
    if (!level) continue;
    level->deleteHook = &CacheReleaseCallback;
    level->mutex = &Mutex();
  }
  if (disk) disk->entryReaderWriter = &DiskCacheEntryCallback;
}

int HTTPWEBCACHE::LoadDiskCacheIndex(const char* directory, const char* filter, int import) {
  if (!disk) return 9985;
  HTTPREADER reader(this, disk);
  disk->BeginLoad();
  int code = reader.ReadStore(directory, filter, import, 1);
  disk->EndLoad();
  return code;
}

void CacheReleaseCallback(DATAOBJECT* object) {
  HTTPOBJECT* cached = AsHttpObject(object);
  HTTPSITE* site = cached ? cached->site : nullptr;
  if (!site || !site->cache) {
    object->Release();
    return;
  }
  HTTPWEBCACHE* cache = site->cache;
  MSEMLOCK lock(cache->Mutex());
  if (!object->memoryLevel && !object->diskLevel) object->storable = 0;
  site->AddRef();
  object->Release();
  if (site->requests == 0 && site->objects->Rows().Count() == 0 && site->storeNode) cache->KeepEmptySite(site);
  site->Release();
}

int DiskCacheEntryCallback(DISKACCESS* access, STREAMDEST* stream, DATAOBJECT* object, int mode,
                           OBJECTNAME* entry) {
  if (mode == 1) return DISKACCESS::ReadWriteIndexEntry(access, stream, object, mode, entry);
  HTTPOBJECT* cached = AsHttpObject(object);
  if (!cached || !cached->site || !cached->site->cache) return 9991;
  return DISKACCESS::ReadWriteIndexEntry(access, stream, object, mode, entry);
}

std::string CacheSiteKey(HTTPREQUEST* request, const HTTPWEBCACHE& cache) {
  // An ftp URL is fetched by the FTP service: its outbound port is the one a URL may leave out.
  const int ftpPort = FtpOutboundPortNumber > 0 ? FtpOutboundPortNumber : cache.ftpOutboundPort;
  const int defaultPort = request->ftp ? ftpPort : cache.outboundPort;
  std::string host = request->absolute ? request->Host() : std::string("wendrake");
  return HttpSiteKey(host, request->port > 0 ? request->port : defaultPort, defaultPort);
}

std::string CacheObjectKey(HTTPREQUEST* request) {
  std::string key = request->ftp ? "ftp:" : "";
  key += request->Path();
  if (request->hasQuery && !request->GetRequestQuery().empty()) {
    const std::string& query = request->GetRequestQuery();
    key += query.front() == '?' ? query : "?" + query;
  }
  return key;
}

void HTTPCACHEUSE::Clear() {
  if (object) object->Release();
  object = nullptr;
  if (fresh) fresh->Release();
  fresh = nullptr;
  if (revalidationReply) revalidationReply->Release();
  revalidationReply = nullptr;
  HTTPSITE* left = site;
  if (left && !LeftSiteInUse(this)) {
    HTTPWEBCACHE* cache = left->cache;
    if (cache) {
      MSEMLOCK lock(cache->Mutex());
      LeaveSite(cache, this);
    } else {
      LeaveSite(nullptr, this);
    }
  }
  waiting = 0;
}

void KeepReplyHeaders(HTTPRESPONSE* reply, HTTPOBJECT* object, TIMEVALUE now) {
  if (!reply || !object) return;
  object->status = reply->StatusNumber();
  char reason[256] = {};
  TEXTSPAN text(reason, int32_t(sizeof reason));
  if (reply->GetStatusText(&text) && reason[0]) object->reason = reason;
  // The request went out about when its object was made.
  const TIMEVALUE asked = object->added.IsSet() && object->added.value <= now.value ? object->added : now;
  SetKeptHeaders(object, LinesOf(reply->headers, 0), object->status, asked, now);
  // An FTP file has no freshness of its own: it is checked as the refresh
  // method says, unless its reply says otherwise.
  HTTPREQUEST* request = reply->Request();
  if (request && request->ftp && !ReadReplyRules(reply->headers).Explicit()) object->expiry = TIMEVALUE();
}

int64_t CurrentAge(HTTPOBJECT* object, TIMEVALUE now) { return CurrentAgeOf(object, now); }

HTTPRESPONSE* ReplyFromCache(HTTPREQUEST* request, HTTPOBJECT* object, TIMEVALUE now) {
  HTTPBYTERANGE range;
  const HTTPBYTERANGE* asked = nullptr;
  std::string rangeText = request ? RequestHeader(request, "Range") : std::string();
  if (!rangeText.empty() && ParseByteRange(rangeText, &range)) asked = &range;
  // "If-None-Match" is answered from the kept entity tag and outranks a date.
  const uint32_t tag = request ? request->ClassTag() : 0;
  const std::string noneMatch =
      request && (tag == kTagGet || tag == kTagHead) ? RequestHeader(request, "If-None-Match") : std::string();
  int tagMatched = 0;
  if (!noneMatch.empty()) {
    char stored[256] = {};
    object->GetHeader(TEXTSPAN(stored, int32_t(sizeof stored)), "ETag");
    tagMatched = EntityTagListMatches(noneMatch, stored);
  }
  const int conditional = noneMatch.empty() && request && request->IfModifiedSince();
  // A date is compared with the kept Last-Modified, else with the kept Date.
  const TIMEVALUE lastModified = object->modified.IsSet() ? object->modified : object->DateTime();
  HTTPCACHEDREPLY plan = PlanCachedReply(object->status, conditional,
                                         request ? request->ifModifiedSince : TIMEVALUE(),
                                         request ? request->imsLength : -1, lastModified, asked,
                                         object->prepared, ObjectTotal(object));
  if (tagMatched && (std::strcmp(plan.code, "200") == 0 || std::strcmp(plan.code, "206") == 0)) {
    std::strcpy(plan.code, "304");
    plan.start = -1;
  }
  const int notModified = std::strcmp(plan.code, "304") == 0;
  if (!notModified) object->AddRef();
  HTTPRESPONSE* response = BuildStatusResponse(request, plan.code, notModified ? nullptr : object, 0, 0);
  if (!response) {
    if (!notModified) object->Release();
    return nullptr;
  }
  // The kept status line: its code and reason, in the gateway's own version.
  response->SetVersionText("HTTP/1.1");
  if (std::strcmp(plan.code, "200") == 0 && object->status >= 200 && object->status <= 299 && object->status != 206) {
    const std::string code = std::to_string(object->status);
    response->SetStatus(code.c_str());
    response->SetStatusText(!object->reason.empty() ? object->reason.c_str() : StandardReason(object->status));
  }
  object->CopyHeadersTo(response);
  DropFromHit(response);
  response->fromCache = 1;
  response->streaming = object->complete ? 0 : 1;
  if (std::strcmp(plan.code, "206") == 0) {
    response->skip = int32_t(plan.start);
    response->remaining = int32_t(plan.length);
    response->rangeStart = int32_t(plan.start);
    response->rangeLength = int32_t(plan.length);
    response->SetHeader("Content-Range", ContentRangeValue(plan).c_str());
    response->SetHeader("Content-Length", std::to_string(plan.length).c_str());
  } else if (notModified) {
    // A "Not Modified" carries what tells the browser which copy it confirms
    // and how long it holds, nothing about a body it does not send.
    static const char* const kConfirming[] = {"Cache-Control", "Content-Location", "Date", "ETag",
                                              "Expires",       "Vary",             "Last-Modified"};
    std::vector<DATAVALUE*> dropped;
    {
      CITERATOR<DATAVALUE> walk;
      for (DATAVALUE* entry = walk.First(&response->headers); entry; entry = walk.Next()) {
        int keep = std::strcmp(entry->name, kPrivateHeader) == 0 || std::strcmp(entry->name, "Via") == 0;
        for (const char* name : kConfirming) keep |= strcasecmp(entry->name, name) == 0;
        if (!keep) dropped.push_back(entry);
      }
    }
    for (DATAVALUE* entry : dropped) response->RemoveEntry(entry);
    if (!response->FindHeader("Date")) {
      char text[kTimeTextSize];
      response->AddHeader("Date", now.Format(text, 0, 1));
    }
  } else if (object->complete && !object->partial) {
    // A whole object has a known length: the browser's connection stays framed.
    response->SetHeader("Content-Length", std::to_string(ObjectTotal(object)).c_str());
  }
  // How long the copy has been kept, counted on from the age it arrived with.
  response->AddHeader("Age", std::to_string(CurrentAgeOf(object, now)).c_str());
  if (request && request->PrivateHeader() && (std::strcmp(plan.code, "200") == 0 || std::strcmp(plan.code, "206") == 0))
    response->SetPrivateHeader("Cached");
  return response;
}

namespace {

// The cached copy goes upstream to be checked: the request is given a fresh
// copy to fill and the cached answer is kept aside.
void Revalidate(HTTPWEBCACHE* cache, HTTPREQUEST* request, HTTPCACHEUSE* use, HTTPRESPONSE* cached,
                HTTPOBJECT* object, int mustRevalidate, TIMEVALUE now) {
  if (use->revalidationReply) use->revalidationReply->Release();
  // Kept aside with the reference it was made with: until the check's answer
  // it is not the request's reply, and nothing that ends the request's reply
  // (a reset, another reply paired in its place) may end it.
  cached->Unpair();
  use->revalidationReply = cached;
  if (request->ClassTag() != kTagGet) return;
  HTTPSITE* site = object->site;
  HTTPOBJECT* copy = cache->NewObject(site, object->Name().c_str(), 1, 0, 0);
  site->objects->AddObject(copy, now, object);
  copy->storable = 1;
  copy->revalidationCopy = 1;
  // Its bytes come from the server in this run: once complete it is checked
  // (the reader finishes it before the store records the reply).
  copy->verified = 1;
  copy->shareable = object->shareable;
  copy->SetAuthorization(object->authorization.value_or(""));
  if (!object->authorization) copy->authorization.reset();
  copy->cookie = object->cookie;
  copy->SetOwnerRequest(AppRequestOf(request->process));
  use->object = copy;
  // The check asks with the kept validators: the server answers "304 Not
  // Modified" while the kept copy is still its document. The browser's own
  // conditions are answered from the kept copy once it is confirmed, never
  // by the server against a copy the cache does not hold.
  (void)mustRevalidate;
  char stored[256] = {};
  const int tagged = object->GetHeader(TEXTSPAN(stored, int32_t(sizeof stored)), "ETag") && stored[0];
  const int dated = object->modified.IsSet() && object->modified.value != TIMEVALUE::kAlways;
  request->RemoveHeader("If-None-Match");
  request->RemoveHeader("If-Modified-Since");
  if (tagged) request->AddHeader("If-None-Match", stored);
  if (dated) {
    char text[kTimeTextSize];
    request->AddHeader("If-Modified-Since", object->modified.Format(text, 0, 1));
  }
}

}  // namespace

HTTPRESPONSE* LookupCache(HTTPWEBCACHE* cache, HTTPREQUEST* request, HTTPCACHEUSE* use, TIMEVALUE now,
                          int workOffline, int fromCachePage) {
  const HTTPCFG& settings = *cache->Settings();
  use->lookedUp = 1;
  use->mayStore = request->IsQueryCacheable();
  if (!settings.cacheEnabled) return nullptr;
  const uint32_t tag = request->ClassTag();
  const int invalidating = tag == kTagPost || tag == kTagPut || tag == kTagDelete || tag == kTagOther;
  if (invalidating) use->mayStore = 0;
  else if (tag != kTagGet && tag != kTagHead) return nullptr;

  // A local request marked to read from the cache takes what is kept as a
  // cache page would.
  LOCALREQUEST* local = LocalRequestOf(AppRequestOf(request->process));
  if (local && local->revalidate) fromCachePage = 1;
  int forced = workOffline || fromCachePage;
  if (request->secondPartMark && !forced) return nullptr;
  int mustRevalidate = 0, noStore = !use->mayStore;
  if (request->hasQuery && !forced && !settings.useCachedQueries) mustRevalidate = 1;
  if (!forced) {
    const std::string pragma = RequestHeader(request, "Pragma");
    const std::string control = RequestHeader(request, "Cache-Control");
    use->control = ParseRequestCacheControl(pragma.empty() ? nullptr : pragma.c_str(),
                                            control.empty() ? nullptr : control.c_str());
    if (use->control.mustRevalidate) mustRevalidate = 1;
    if (use->control.noStore) noStore = 1;
    if (use->control.forced) forced = 1;
  }

  // A copy found fresh for the request as it was read, the request already
  // counted on its site: answered from it as a fresh hit, unless this look
  // asks for more than that one did.
  if (HTTPOBJECT* carried = use->fresh) {
    use->fresh = nullptr;
    struct HOLD {
      HTTPOBJECT* object;
      ~HOLD() { object->Release(); }
    } hold{carried};
    if (!forced && !mustRevalidate && !noStore && !local && !invalidating && use->site == carried->site) {
      if (use->object) use->object->Release();
      use->object = nullptr;
      return ReplyFromCache(request, carried, now);
    }
  }

  MSEMHOLD lock(&cache->Mutex());
  HTTPSITE* site = cache->SiteFor(CacheSiteKey(request, *cache));
  if (!site) return nullptr;
  if (use->site != site) {
    LeaveSite(cache, use);
    use->site = site;
    ++site->requests;
  }
  const std::string key = CacheObjectKey(request);
  HTTPOBJECT* object = AsHttpObject(site->objects->FindObject(key, 1));
  REQUESTPROCESS* process = request->process;
  // A copy given up below, still in the store: the new copy goes before it.
  HTTPOBJECT* givenUp = nullptr;

  if (object) {
    object->AddRef();
    struct HOLD {
      HTTPOBJECT* object;
      ~HOLD() { object->Release(); }
    } hold{object};
    OBJECTSTORE* holder = HoldingLevel(object);
    if (holder && !object->prepared && !invalidating && !holder->Use(object, process, noStore)) {
      // Its definition and bytes come from the disk: the request waits for them.
      WaitOn(use, process, object, "Request Deferred for Cache");
      return nullptr;
    }
    if (invalidating) {
      // A request that may change the resource ends the cached copy's service.
      DropObject(object);
      object = nullptr;
    } else if (!object->complete || !HoldingLevel(object)) {
      // Still arriving for another request: share it when its filler fetched it
      // with the same credentials, never when this very request fills it.
      HTTPREQUEST* filler = object->ownerRequest && object->ownerRequest->message
                                ? dynamic_cast<HTTPREQUEST*>(object->ownerRequest->message)
                                : nullptr;
      const int sameRequest = process && object->ownerRequest == process;
      const int sameCredentials =
          filler && filler->SameAuthorization(request) && (!settings.cacheRequestCookies || filler->SameCookie(request));
      if (object->usable && object->shareable && use->mayStore && !noStore && filler && !sameRequest &&
          sameCredentials && process) {
        WaitOn(use, process, object, "Request Deferred for Object");
        // Its head is known: the request is answered from it as it fills (the
        // restart brings it to result processing with its reply).
        if (ServedInTransit(request, object) && ReplyFromCache(request, object, now)) process->Restart(0, object);
        return nullptr;
      }
      if (noStore && !forced) object->usable = 0;
      if (!filler) givenUp = object;  // nobody fills it: never served again
      object = nullptr;
    } else {
      int expiredForUse = 0;
      const TIMEVALUE expires = object->expiry;
      if (expires.IsSet() && !forced) {
        const int64_t allowance = settings.useExpiredObjects ? settings.expiredObjectAge : 0;
        // Beyond the allowance a copy that can be checked upstream is checked
        // (it counts as stale below); one that cannot is fetched anew.
        if (int64_t(expires.value) + allowance < int64_t(now.value) && !HasValidators(object)) expiredForUse = 1;
      }
      // Within the allowance an expired copy is served only after a check upstream.
      const int pastExpiry = expires.IsSet() && expires.value != TIMEVALUE::kNever && expires.value <= now.value;
      if ((object->usable && !noStore && !expiredForUse) || forced) {
        if (tag != kTagGet && tag != kTagHead) return nullptr;
        // One run of a local request fetches each object once: a second time
        // (a link back to a page already had) the request fails.
        const int32_t run = local ? int32_t(local->origin) : 0;
        const int32_t runBefore = object->localRun;
        if (run) {
          if (runBefore == run) {
            request->noRetry = 1;
            MarkFailed(request->process);
            LeaveSite(cache, use);
            return nullptr;
          }
          object->localRun = run;
        }
        const int checkCredentials = !fromCachePage && !settings.allCachedRetrieves;
        if (checkCredentials && object->authorization) {
          DATAVALUE* given = request->Authorization();
          if (!given || given->Value() != *object->authorization) {
            if (!forced) return nullptr;
            HTTPRESPONSE* refusal = BuildStatusResponse(request, "401_d", nullptr, 0, 0);
            if (refusal) refusal->SetHeader("WWW-Authenticate", "Basic realm = \"Saved Document\"");
            return refusal;
          }
        }
        if (checkCredentials && object->cookie) {
          DATAVALUE* given = request->Cookie();
          if (!given || given->Value() != *object->cookie) {
            if (!forced) return nullptr;
            return BuildStatusResponse(request, "401_d", nullptr, 0, 0);
          }
        }
        OBJECTSTORE* level = HoldingLevel(object);
        if (level && !level->Use(object, process, noStore)) {
          // Its bytes come from the disk: the request waits for them, and
          // finds the object again when they are in.
          if (run) object->localRun = runBefore;
          WaitOn(use, process, object, "Request Deferred for Cache");
          return nullptr;
        }
        // The copy's age counts only against a "max-age" of the request: its
        // "Date" and "Age" are read for that alone.
        const int stale =
            pastExpiry || IsStaleForRequest(use->control, now, ArrivalTime(object), ObjectAge(object), expires);
        if (!forced && (mustRevalidate || !object->partial)) {
          // Whatever the request held before, it now holds nothing.
          if (use->object) use->object->Release();
          use->object = nullptr;
          if (NeedsRevalidation(settings, mustRevalidate, stale, request->fromSubmittedText, object, now)) {
            HTTPRESPONSE* reply = ReplyFromCache(request, object, now);
            if (reply) Revalidate(cache, request, use, reply, object, mustRevalidate, now);
            return nullptr;
          }
        }
        // A whole object served as it is: its status, length and headers no
        // longer change, and the reference held keeps its bytes in memory (they
        // are let go only under the mutex, by a holder alone), so its reply is
        // built with the mutex let go and the other workers' lookups go on.
        if (object->complete && !object->partial) lock.Leave();
        return ReplyFromCache(request, object, now);
      }
      object->usable = 0;
      givenUp = object;
      object = nullptr;
    }
  }

  // Nothing usable: a new object for the reply, when it may be kept.
  int storable = use->mayStore && !noStore;
  HTTPBYTERANGE range;
  const std::string rangeText = RequestHeader(request, "Range");
  if (!rangeText.empty() && ParseByteRange(rangeText, &range) &&
      !(settings.cachePartialObjects && range.start == 0))
    storable = 0;
  if (tag == kTagGet && storable) {
    // Found before a copy given up (the store's first of a name answers).
    const int before = givenUp && givenUp->storeNode;
    HTTPOBJECT* made = cache->NewObject(site, key.c_str(), 1, before ? 0 : 1, 0);
    if (before) site->objects->AddObject(made, now, givenUp);
    made->storable = 1;
    made->shareable = 1;
    // Fetched in this run: a hit between its last byte and the store's record
    // of the reply finds it checked, not due for a check upstream.
    made->verified = 1;
    if (DATAVALUE* given = request->Authorization()) made->SetAuthorization(given->Value());
    if (DATAVALUE* given = request->Cookie()) made->SetCookie(given->Value());
    made->SetOwnerRequest(AppRequestOf(process));
    if (use->object) use->object->Release();
    use->object = made;
  }
  return nullptr;
}

int HoldsFreshCopy(HTTPWEBCACHE* cache, HTTPREQUEST* request, TIMEVALUE now, HTTPCACHEUSE* carry) {
  if (!cache || !request || !cache->Settings()) return 0;
  const HTTPCFG& settings = *cache->Settings();
  const uint32_t tag = request->ClassTag();
  if (!settings.cacheEnabled || (tag != kTagGet && tag != kTagHead)) return 0;
  // What LookupCache would send upstream or answer otherwise than from a kept
  // copy as it stands.
  if (request->secondPartMark || request->fromSubmittedText || !request->UserInfo().empty() ||
      !request->IsQueryCacheable() || (request->hasQuery && !settings.useCachedQueries))
    return 0;
  const std::string pragma = RequestHeader(request, "Pragma");
  const std::string control = RequestHeader(request, "Cache-Control");
  const HTTPCACHECONTROL asked = ParseRequestCacheControl(pragma.empty() ? nullptr : pragma.c_str(),
                                                         control.empty() ? nullptr : control.c_str());
  if (asked.mustRevalidate || asked.noStore || asked.forced) return 0;
  MSEMLOCK lock(cache->Mutex());
  auto* site = cache->siteStore ? dynamic_cast<HTTPSITE*>(cache->siteStore->FindObject(CacheSiteKey(request, *cache)))
                                : nullptr;
  HTTPOBJECT* object = site ? AsHttpObject(site->objects->FindObject(CacheObjectKey(request), 1)) : nullptr;
  // Whole, in memory, for anyone (credentials are compared on the way that
  // may send the request upstream).
  if (!object || !object->prepared || !object->complete || object->partial || !object->usable ||
      !object->memoryLevel || object->authorization || object->cookie)
    return 0;
  const TIMEVALUE expires = object->expiry;
  if (expires.IsSet() && expires.value != TIMEVALUE::kNever && expires.value <= now.value) return 0;
  if (IsStaleForRequest(asked, now, ArrivalTime(object), ObjectAge(object), expires)) return 0;
  if (NeedsRevalidation(settings, 0, 0, 0, object, now)) return 0;
  if (carry) {
    // What the look-up that serves it would do with the copy first.
    if (carry->site != site) {
      LeaveSite(cache, carry);
      carry->site = site;
      ++site->requests;
    }
    object->memoryLevel->Use(object, request->process, 0);
    object->AddRef();
    if (carry->fresh) carry->fresh->Release();
    carry->fresh = object;
  }
  return 1;
}

void ReleaseObjectWaiters(HTTPOBJECT* object) {
  // Bounded by the waiters present now: each pass takes one off or stops.
  for (int32_t turns = object->waiting.Count(); turns > 0 && !object->waiting.IsEmpty(); --turns) {
    REQUESTPROCESS* process = object->waiting.First()->As<REQUESTPROCESS>();
    if (!process) break;
    process->AddRef();
    process->StopWaiting(0);
    auto* request = process->message ? dynamic_cast<HTTPREQUEST*>(process->message) : nullptr;
    if (HTTPCACHEUSE* use = request ? request->cacheUse : nullptr; use && use->object == object) {
      use->waiting = 0;
      use->object = nullptr;
      object->Release();
    }
    process->Restart(0, nullptr);
    process->Release();
  }
}

int ServedInTransit(HTTPREQUEST* request, HTTPOBJECT* object) {
  if (!request || !object || !object->prepared || object->complete || request->ClassTag() != kTagGet) return 0;
  return !request->FindHeader("Range") && !request->IfModifiedSince();
}

int NotifyObjectWaiters(HTTPOBJECT* object, int done, HTTPRESPONSE* response, int failed, TIMEVALUE now) {
  int served = 0;
  // Bounded by the waiters present now: each pass takes one off or stops.
  for (int32_t turns = object->waiting.Count(); turns > 0; --turns) {
    REQUESTPROCESS* process = nullptr;
    if (done) {
      bSPOINTER* node = object->waiting.First();
      if (node == EndNode()) break;
      process = node->As<REQUESTPROCESS>();
      if (!process) break;
      process->AddRef();
      process->StopWaiting(0);
    } else {
      bSPOINTER* node = object->waiting.First();
      for (int32_t skip = object->waiting.Count() - turns; skip > 0 && node != EndNode(); --skip) node = node->next;
      if (node == EndNode()) break;
      process = node->As<REQUESTPROCESS>();
      if (!process) continue;
      process->AddRef();
    }
    HTTPREQUEST* request = process->message ? dynamic_cast<HTTPREQUEST*>(process->message) : nullptr;
    HTTPRESPONSE* current = request ? dynamic_cast<HTTPRESPONSE*>(request->result) : nullptr;
    if (done) {
      if (failed) MarkFailed(process);
      if (current) {
        current->streaming = 0;
      } else if (request && response && std::strcmp(response->GetStatus(), "304") != 0) {
        HTTPRESPONSE* copy = new HTTPRESPONSE(*response);
        copy->AddRef();
        // The cookie was set for the browser that fetched it, not for this one.
        copy->RemoveHeader("Set-Cookie");
        copy->RemoveHeader("Set-Cookie2");
        request->result = copy;
        copy->request = request;
      } else if (request && !response && object->prepared) {
        ReplyFromCache(request, object, now);
      }
      if (!request || !request->result) MarkFailed(process);
    } else {
      APPREQUEST* app = AppRequestOf(process);
      const int queued = app && app->queuedCount > 0;
      if (current && current->sentMark) {
        // On its way to the browser: the bytes added go out behind the rest.
        if (DATACONNECTION* client = app ? app->inbound : nullptr) client->QueueResult(current);
        process->Release();
        ++served;
        continue;
      }
      // Without a reply of its own yet, it waits on unless it may be served
      // while the object fills; one already queued finds its reply there.
      const int answered = current || (ServedInTransit(request, object) && ReplyFromCache(request, object, now));
      if (!answered || queued) {
        process->Release();
        continue;
      }
    }
    process->Restart(1, object);
    process->Release();
    ++served;
  }
  return served;
}

namespace {

// The bytes an object holds from its first on: its data, and a second piece
// joined to it (a split download's tail, once the data reaches its start).
int64_t HeldFromStart(HTTPOBJECT* object) {
  const int64_t data = object->DataLength();
  if (object->altData && object->partsJoined && data >= int64_t(object->altStart))
    return int64_t(object->altStart) + object->AltDataLength();
  return data;
}

}  // namespace

HTTPRESPONSE* StoreResponse(HTTPWEBCACHE* cache, HTTPREQUEST* request, HTTPCACHEUSE* use,
                            HTTPRESPONSE* response, int done, int failed, TIMEVALUE now) {
  if (!request || !response) return response;
  // A request that fills no object and kept no cached answer aside (a hit)
  // leaves the store as it is. Those two are its own while it is not waiting
  // on an object: no other thread changes them, and it is looked at without
  // the mutex.
  if (!use->object && !use->revalidationReply && !use->waiting) return response;
  const HTTPCFG& settings = *cache->Settings();
  MSEMLOCK lock(cache->Mutex());
  HTTPOBJECT* object = use->object;
  const int32_t status = response->StatusNumber();

  if (object && object->revalidationCopy && use->revalidationReply) {
    HTTPOBJECT* old = AsHttpObject(use->revalidationReply->body);
    if (RevalidationKeepsCopy(status) && old) {
      // The cached copy stays in service: its waiters move over and the copy goes.
      HTTPRESPONSE* kept = use->revalidationReply;
      use->revalidationReply = nullptr;
      // The check went out when its copy was made.
      const TIMEVALUE asked = object->added.IsSet() && object->added.value <= now.value ? object->added : now;
      MoveWaiters(object, old);
      DropObject(object);
      object->Release();
      use->object = nullptr;
      if (status == 304) {
        // Confirmed: the kept copy takes the headers the server sent with its
        // answer, and its age and freshness count from now; the answer going
        // to the browser carries them too.
        RefreshFromNotModified(old, response, asked, now);
        RefreshKeptAnswer(kept, response, old, now);
      }
      old->verified = 1;
      old->definitionChanged = 1;
      old->Save();
      NotifyObjectWaiters(old, 1, nullptr, 0, now);
      response->Release();
      // The cached answer goes to the browser in place of the server's: the
      // pairing holds a reference of its own (given back by its finish), the
      // one kept aside is the caller's.
      request->result = kept;
      kept->request = request;
      kept->AddRef();
      return kept;
    }
    if (failed) {
      DropObject(object);
      NotifyObjectWaiters(object, 1, response, 1, now);
      object->Release();
      use->object = nullptr;
      return response;
    }
  }

  HTTPOBJECT* received = AsHttpObject(response->body);
  if (object && received != object) {
    // The reply did not fill the object: it is given up, its waiters answered.
    object->EndRequest(AppRequestOf(request->process), nullptr, 0);
    object->usable = 0;
    DropObject(object);
    NotifyObjectWaiters(object, 1, response, failed, now);
    object->Release();
    use->object = nullptr;
    object = nullptr;
  }
  if (!object) {
    if (use->revalidationReply) {
      if (HTTPOBJECT* old = AsHttpObject(use->revalidationReply->body)) {
        DropObject(old);
        NotifyObjectWaiters(old, 1, nullptr, 0, now);
      }
      use->revalidationReply->Release();
      use->revalidationReply = nullptr;
    }
    return response;
  }

  if (!response->IsCacheable() || failed) object->usable = 0;
  object->status = status;
  if (object->usable && !object->complete)
    AcceptForSize(cache->memory, cache->disk, object,
                  object->expectedTotal ? object->expectedTotal : object->CacheSize());
  if (object->usable) {
    // A server's reply is kept with the headers it may be served with, and
    // its freshness read from them; a reply the gateway put together (an FTP
    // document) has its headers already and stays fresh as long as the
    // refresh method says, unless it says otherwise itself.
    if (object->headers.Count() == 0) {
      KeepReplyHeaders(response, object, now);
    } else if (!object->confirmed.IsSet()) {
      const HTTPREPLYRULES rules = ReadReplyRules(response->headers);
      if (!object->expiry.IsSet() && rules.Explicit()) object->expiry = FreshUntil(rules, status, now, now);
      object->SetTimes(response, now);
      object->confirmed = now;
    }
    if (response->HasHeader("Pragma", "no-cache") || response->FindHeader("Set-Cookie"))
      object->expiry = TIMEVALUE(TIMEVALUE::kAlways);
    std::string dateText = response->HeaderValue("Date", 42);
    TIMEVALUE date;
    if (dateText.empty() || !date.Parse(dateText.c_str(), 0)) date = now;
    if (!settings.cacheExpiredObjects && object->expiry.IsSet() && object->expiry.value != TIMEVALUE::kAlways &&
        object->expiry < date)
      object->usable = 0;
    object->verified = 1;
  }

  if (done) {
    STREAMABLE* passOn = object->EndRequest(AppRequestOf(request->process), failed ? nullptr : response, 0);
    (void)passOn;
    // A failed fill, or fewer bytes than the reply announced, is never served.
    if (failed) object->usable = 0;
    if (response->ContentLength() > 0 && HeldFromStart(object) < response->ContentLength())
      object->usable = 0;
    if (object->revalidationCopy && object->usable && use->revalidationReply) {
      if (HTTPOBJECT* old = AsHttpObject(use->revalidationReply->body)) {
        MoveWaiters(old, object);
        DropObject(old);
      }
      use->revalidationReply->Release();
      use->revalidationReply = nullptr;
    }
    object->revalidationCopy = 0;
    const int held = object->memoryLevel || object->diskLevel;
    if (object->usable && !held) {
      if (!(cache->memory && cache->memory->Add(object)) && !(cache->disk && cache->disk->Add(object)))
        object->usable = 0;
    } else if (object->usable && held && object->definitionChanged) {
      object->Save();
    }
    if (!object->usable) DropObject(object);
    NotifyObjectWaiters(object, 1, nullptr, failed, now);
    object->SetOwnerRequest(nullptr);
    object->Release();
    use->object = nullptr;
  } else {
    NotifyObjectWaiters(object, 0, response, 0, now);
  }
  return response;
}

void EndChangedCopies(HTTPWEBCACHE* cache, HTTPREQUEST* request, HTTPRESPONSE* response) {
  const HTTPCFG* cfg = cache ? cache->Settings() : nullptr;
  if (!cfg || !cfg->cacheEnabled || !request || !response || request->ftp) return;
  const uint32_t tag = request->ClassTag();
  if (tag != kTagPost && tag != kTagPut && tag != kTagDelete && tag != kTagOther) return;
  const int32_t status = response->StatusNumber();
  if (status < 200 || status > 399) return;
  const std::string siteKey = CacheSiteKey(request, *cache);
  std::vector<std::string> keys = {CacheObjectKey(request)};
  for (const char* name : {"Location", "Content-Location"}) {
    std::string target = TrimBlanks(response->HeaderValue(name, 1024));
    if (target.empty()) continue;
    if (target.front() != '/') {
      // Only a URL of the same site: another host's copies are not this server's to end.
      if (strncasecmp(target.c_str(), "http://", 7) != 0) continue;
      const size_t slash = target.find('/', 7);
      std::string authority = target.substr(7, slash == std::string::npos ? std::string::npos : slash - 7);
      int port = cache->outboundPort;
      if (const size_t colon = authority.rfind(':'); colon != std::string::npos) {
        const int64_t given = ParseDecimalValue(std::string_view(authority).substr(colon + 1));
        if (given <= 0 || given > 65535) continue;
        port = int(given);
        authority.resize(colon);
      }
      if (HttpSiteKey(authority, port, cache->outboundPort) != siteKey) continue;
      target = slash == std::string::npos ? "/" : target.substr(slash);
    }
    target.resize(std::min(target.find('#'), target.size()));
    keys.push_back(target);
  }
  MSEMLOCK lock(cache->Mutex());
  HTTPSITE* site = dynamic_cast<HTTPSITE*>(cache->siteStore->FindObject(siteKey));
  if (!site) return;
  for (const std::string& key : keys) {
    // Every copy of the name, the one in service and any given up before it.
    for (int turns = 0; turns < 8; ++turns) {
      HTTPOBJECT* object = AsHttpObject(site->objects->FindObject(key, 1));
      if (!object || object->ownerRequest) break;
      object->AddRef();
      DropObject(object);
      object->Release();
    }
  }
}

int KeepFillOfLeftRequest(HTTPWEBCACHE* cache, HTTPREQUEST* request, HTTPCACHEUSE* use, TIMEVALUE now) {
  HTTPOBJECT* object = use ? use->object : nullptr;
  auto* reply = request ? dynamic_cast<HTTPRESPONSE*>(request->result) : nullptr;
  if (!cache || !object || !reply || reply->body != object || use->waiting || use->revalidationReply) return 0;
  // Halves of a split download end through their merge.
  if (request->splitHeadMark || request->splitTailMark || request->secondPartMark) return 0;
  {
    MSEMLOCK lock(cache->Mutex());
    if (!object->complete || object->partial || object->revalidationCopy || !object->usable) return 0;
    if (object->ownerRequest != AppRequestOf(request->process)) return 0;
  }
  reply->AddRef();  // the one the store gives back
  if (HTTPRESPONSE* kept = StoreResponse(cache, request, use, reply, 1, 0, now)) kept->Release();
  return 1;
}
