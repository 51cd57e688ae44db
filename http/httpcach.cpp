#include "http/httpcach.h"

#include <strings.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "http/httpcfg.h"
#include "http/httpmsg.h"
#include "http/httpobj.h"
#include "platform/cache.h"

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

TIMEVALUE ReplyExpiry(TIMEVALUE now, TIMEVALUE date, int64_t ageHeader, int32_t maxAge,
                      const char* expires) {
  if (maxAge >= 0) {
    int64_t made = int64_t(now.value) - ReplyAge(date, ageHeader, now);
    int64_t until = made + maxAge;
    // A reply fresh for no time is stale at once; the reserved values are never produced.
    until = std::clamp<int64_t>(until, TIMEVALUE::kAlways + 1, TIMEVALUE::kNever - 1);
    if (maxAge == 0) return TIMEVALUE(TIMEVALUE::kAlways);
    return TIMEVALUE(uint32_t(until));
  }
  if (expires) {
    TIMEVALUE when;
    if (!when.Parse(std::string(Cut(expires)).c_str(), 0) || when.value <= TIMEVALUE::kAlways)
      return TIMEVALUE(TIMEVALUE::kAlways);
    return when;
  }
  return TIMEVALUE();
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
  std::string spec = TrimBlanks(rest);
  size_t dash = spec.find('-');
  if (dash == std::string::npos || spec.find(',') != std::string::npos) return 0;
  std::string_view first = std::string_view(spec).substr(0, dash);
  std::string_view last = std::string_view(spec).substr(dash + 1);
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
