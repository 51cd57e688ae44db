/*
 * Turns the caching headers of a reply into a set of rules and works out from them until when a
 * stored copy counts as fresh. ReadReplyRules feeds every header to Take, which gathers what it
 * understands in one HTTPREPLYRULES. FreshUntil then sets the lifetime those rules grant against
 * the age the reply already had on arrival. Dates pass through one strict reader that accepts
 * three written forms. The functions keep no state between calls, so the rules must be complete
 * before a lifetime is asked for.
 */
#include "http/httpfresh.h"

#include <strings.h>

#include <algorithm>
#include <cctype>
#include <ctime>

#include "http/httpmsg.h"
#include "platform/chain.h"
#include "platform/dataobj.h"

namespace {

// The longest header value looked at.
constexpr size_t kMostValue = 4096;

// Compares whole names without regard to case. The lengths are compared first because a
// string_view need not end in a null, and so that "Age" does not match a longer name beginning
// with it.
bool Is(std::string_view a, const char* b) {
  const size_t n = std::char_traits<char>::length(b);
  return a.size() == n && strncasecmp(a.data(), b, n) == 0;
}

std::string Lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = char(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// delta-seconds: digits only (a double-quoted form is accepted); -1 for
// anything else, numbers beyond what a cache counts with read as that bound.
int64_t DeltaSeconds(std::string_view text) {
  if (text.size() >= 2 && text.front() == '"' && text.back() == '"') text = text.substr(1, text.size() - 2);
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) return -1;
  // Leading zeros do not count towards the ten-digit limit. For "000" nothing but zeros is found,
  // min turns npos into the size, and the empty rest gives 0. Ten digits fit easily in 64 bits, so
  // the loop cannot overflow.
  const size_t first = std::min(text.find_first_not_of('0'), text.size());
  if (text.size() - first > 10) return kMostDeltaSeconds;
  int64_t n = 0;
  for (char c : text.substr(first)) n = n * 10 + (c - '0');
  return std::min(n, kMostDeltaSeconds);
}

// Reads exactly count digits, with no sign or blank allowed. The result is written only on
// success, so a failed read leaves the caller's field as it was.
int Digits(std::string_view text, size_t at, size_t count, int* out) {
  if (at + count > text.size()) return 0;
  int n = 0;
  for (size_t i = at; i < at + count; ++i) {
    if (!std::isdigit(static_cast<unsigned char>(text[i]))) return 0;
    n = n * 10 + (text[i] - '0');
  }
  *out = n;
  return 1;
}

// Answers 0 for "Jan" to 11 for "Dec", as tm_mon counts, or -1. Case matters, and the length check
// must come first because compare throws when the position lies beyond the text.
int Month(std::string_view text, size_t at) {
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  if (at + 3 > text.size()) return -1;
  for (int m = 0; m < 12; ++m)
    if (text.compare(at, 3, kMonths[m]) == 0) return m;
  return -1;
}

int ShortDay(std::string_view text) {
  static const char* const kDays[] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
  for (const char* day : kDays)
    if (text == day) return 1;
  return 0;
}

int LongDay(std::string_view text) {
  static const char* const kDays[] = {"Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday", "Sunday"};
  for (const char* day : kDays)
    if (text == day) return 1;
  return 0;
}

// "hh:mm:ss" at `at`.
int Clock(std::string_view text, size_t at, tm* fields) {
  if (at + 8 > text.size() || text[at + 2] != ':' || text[at + 5] != ':') return 0;
  return Digits(text, at, 2, &fields->tm_hour) && Digits(text, at + 3, 2, &fields->tm_min) &&
         Digits(text, at + 6, 2, &fields->tm_sec);
}

int ToTime(tm fields, TIMEVALUE* when) {
  // Second 60 passes because a leap second may be written so. fields.tm_year arrives as the full
  // year, such as 1994, and is brought to tm's count from 1900 below.
  if (fields.tm_hour > 23 || fields.tm_min > 59 || fields.tm_sec > 60 || fields.tm_mday < 1 || fields.tm_mday > 31)
    return 0;
  fields.tm_year -= 1900;
  // timegm takes the fields as UTC whatever the local time zone is; mktime would shift every date
  // by the zone's offset. Its failure value -1 falls under the long-past case.
  const time_t seconds = timegm(&fields);
  if (seconds <= 1 || seconds >= time_t(TIMEVALUE::kNever)) {
    // Dates before the clock's start read as long past; beyond it as its end.
    *when = TIMEVALUE(seconds <= 1 ? TIMEVALUE::kAlways + 1 : TIMEVALUE::kNever - 1);
    return 1;
  }
  *when = TIMEVALUE(uint32_t(seconds));
  return 1;
}

}  // namespace

// The place of the comma picks the form: after three letters the short day name, further on the
// long one, none at all the form without a zone. The weekday must be a real name but is not
// checked against the date. On 0 the caller's time is untouched.
int ReadStrictHttpDate(std::string_view text, TIMEVALUE* when) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  tm fields{};
  const size_t comma = text.find(',');
  if (comma == 3) {
    // Sun, 06 Nov 1994 08:49:37 GMT
    if (text.size() != 29 || !ShortDay(text.substr(0, 3)) || text[4] != ' ' || text[7] != ' ' || text[11] != ' ' ||
        text[16] != ' ' || text[25] != ' ' || text.substr(26) != "GMT")
      return 0;
    if (!Digits(text, 5, 2, &fields.tm_mday) || (fields.tm_mon = Month(text, 8)) < 0 ||
        !Digits(text, 12, 4, &fields.tm_year) || !Clock(text, 17, &fields))
      return 0;
    return ToTime(fields, when);
  }
  if (comma != std::string_view::npos) {
    // Sunday, 06-Nov-94 08:49:37 GMT
    if (!LongDay(text.substr(0, comma))) return 0;
    std::string_view rest = text.substr(comma + 1);
    // The size is tested before any index is read. Behind the comma, " 06-Nov-94 08:49:37 GMT" has
    // exactly 23 characters, and the fixed positions below count from its leading blank.
    if (rest.size() != 23 || rest[0] != ' ' || rest[3] != '-' || rest[7] != '-' || rest[10] != ' ' ||
        rest[19] != ' ' || rest.substr(20) != "GMT")
      return 0;
    int year = 0;
    if (!Digits(rest, 1, 2, &fields.tm_mday) || (fields.tm_mon = Month(rest, 4)) < 0 || !Digits(rest, 8, 2, &year) ||
        !Clock(rest, 11, &fields))
      return 0;
    // A two-digit year more than 50 years ahead is of the century before.
    time_t now = time(nullptr);
    tm today{};
    gmtime_r(&now, &today);
    const int thisYear = today.tm_year + 1900;
    // With 2024 as the current year, "94" first becomes 2094, which is past 2074, and so ends as
    // 1994; "30" stays 2030.
    year += thisYear / 100 * 100;
    if (year > thisYear + 50) year -= 100;
    fields.tm_year = year;
    return ToTime(fields, when);
  }
  // Sun Nov  6 08:49:37 1994
  if (text.size() != 24 || !ShortDay(text.substr(0, 3)) || text[3] != ' ' || text[7] != ' ' || text[10] != ' ' ||
      text[19] != ' ')
    return 0;
  if ((fields.tm_mon = Month(text, 4)) < 0) return 0;
  // This form pads a one-digit day with a blank, so only the second position is read then.
  if (text[8] == ' ') {
    if (!Digits(text, 9, 1, &fields.tm_mday)) return 0;
  } else if (!Digits(text, 8, 2, &fields.tm_mday)) {
    return 0;
  }
  if (!Clock(text, 11, &fields) || !Digits(text, 20, 4, &fields.tm_year)) return 0;
  return ToTime(fields, when);
}

// Called once per header line, adding to what earlier lines left; repeated lines therefore work
// together, and each branch decides which of them counts.
void HTTPREPLYRULES::Take(std::string_view name, std::string_view value) {
  if (value.size() > kMostValue) value = value.substr(0, kMostValue);
  if (Is(name, "Cache-Control")) {
    ++cacheControlLines;
    for (const std::string& item : SplitHeaderList(value)) {
      const size_t equals = item.find('=');
      // "Max-Age = 60" gives the word "max-age" and the argument "60". Without an equals sign the
      // whole item is the word, since substr accepts npos as a length.
      const std::string word = Lower(TrimBlanks(std::string_view(item).substr(0, equals)));
      const std::string argument =
          equals == std::string::npos ? std::string() : TrimBlanks(std::string_view(item).substr(equals + 1));
      // Arguments of these words are not looked at: no-cache="Set-Cookie" counts like a plain
      // no-cache.
      if (word == "no-store") noStore = 1;
      else if (word == "no-cache") noCache = 1;
      else if (word == "private") isPrivate = 1;
      else if (word == "public") isPublic = 1;
      else if (word == "must-revalidate" || word == "proxy-revalidate") mustRevalidate = 1;
      else if (word == "max-age" || word == "s-maxage") {
        // A negative value means not yet given, so "max-age=60, max-age=10" keeps 60.
        int64_t& kept = word == "max-age" ? maxAge : sMaxAge;
        const int64_t seconds = DeltaSeconds(argument);
        // The first reading counts; one that does not read leaves the reply stale.
        if (seconds < 0) badFreshness = 1;
        else if (kept < 0) kept = seconds;
      }
    }
  } else if (Is(name, "Pragma")) {
    for (const std::string& item : SplitHeaderList(value))
      if (Is(item, "no-cache")) pragmaNoCache = 1;
  } else if (Is(name, "Expires")) {
    // Several lines, or one that is no date (such as "0"), mean already expired.
    if (++expiresLines > 1 || !ReadStrictHttpDate(value, &expires)) {
      badFreshness = 1;
      expires = TIMEVALUE();
    }
  } else if (Is(name, "Date")) {
    TIMEVALUE when;
    // An unreadable line leaves the date unset, so a later readable one can still supply it; after
    // that, repeats are ignored.
    if (!date.IsSet() && ReadStrictHttpDate(value, &when)) date = when;
  } else if (Is(name, "Last-Modified")) {
    TIMEVALUE when;
    if (!lastModified.IsSet() && ReadStrictHttpDate(value, &when)) lastModified = when;
  } else if (Is(name, "Age")) {
    // The first usable age stays. An unreadable one leaves the field negative, open to a later
    // line.
    if (age >= 0) return;
    const std::vector<std::string> members = SplitHeaderList(value);
    if (!members.empty()) {
      const std::string& first = members.front();
      // DeltaSeconds would accept a quoted number, so quotes are turned away here first.
      if (first.find('"') == std::string::npos) age = DeltaSeconds(first);
    }
  } else if (Is(name, "ETag")) {
    if (!TrimBlanks(value).empty()) hasEntityTag = 1;
  } else if (Is(name, "Vary")) {
    for (const std::string& item : SplitHeaderList(value)) {
      // The star is kept apart from the names because it is no header that could be compared;
      // names are stored in lower case.
      if (item == "*") varyAny = 1;
      else vary.push_back(Lower(item));
    }
  } else if (Is(name, "Connection")) {
    for (const std::string& item : SplitHeaderList(value)) connection.push_back(Lower(item));
  }
}

// Headers are taken in chain order, which settles which of several repeated lines is the first.
HTTPREPLYRULES ReadReplyRules(CHAIN<DATAVALUE>& headers) {
  HTTPREPLYRULES rules;
  CITERATOR<DATAVALUE> walk;
  for (DATAVALUE* entry = walk.First(&headers); entry; entry = walk.Next())
    rules.Take(entry->name, entry->Text(uint32_t(kMostValue)));
  return rules;
}

// Tells whether a status may get a lifetime guessed from Last-Modified alone; a 302, for instance,
// needs "public" for that.
int HeuristicallyCacheable(int32_t status) {
  switch (status) {
    case 200: case 203: case 204: case 206: case 300: case 301: case 308:
    case 404: case 405: case 410: case 414: case 501:
      return 1;
    default:
      return 0;
  }
}

int64_t FreshnessLifetime(const HTTPREPLYRULES& rules, int32_t status, TIMEVALUE responseTime) {
  if (rules.badFreshness) return 0;
  // The shared-cache limit goes before max-age: "max-age=60, s-maxage=300" gives 300. Zero is a
  // given value too and ends the search here.
  if (rules.sMaxAge >= 0) return rules.sMaxAge;
  if (rules.maxAge >= 0) return rules.maxAge;
  const TIMEVALUE date = rules.date.IsSet() ? rules.date : responseTime;
  if (rules.expiresLines > 0) {
    // Both times come from the server when it sent a Date, so an error of its clock cancels out.
    // The 64-bit widening keeps an Expires before the Date negative instead of wrapping round.
    const int64_t lifetime = int64_t(rules.expires.value) - int64_t(date.value);
    return lifetime > 0 ? lifetime : 0;
  }
  if (rules.lastModified.IsSet() && (HeuristicallyCacheable(status) || rules.isPublic)) {
    const int64_t since = int64_t(date.value) - int64_t(rules.lastModified.value);
    // A tenth of the time since the last change: a document changed 1000 seconds before its Date
    // gets 100 seconds, subject to the upper limit. A change dated after the reply gives 0.
    return since > 0 ? std::min(since / 10, kMostHeuristicLifetime) : 0;
  }
  // Nothing in the reply grants a lifetime, which a caller can tell from 0, a reply stale at once.
  return -1;
}

// Takes the larger of two estimates. With a request at 990, a response at 1000, a Date of 940 and
// an Age of 30, the clocks say 60 and the Age plus the delay says 40, so the answer is 60. A Date
// ahead of the local clock, or a request time unset or later than the response, adds nothing.
int64_t InitialAge(const HTTPREPLYRULES& rules, TIMEVALUE requestTime, TIMEVALUE responseTime) {
  int64_t apparent = 0;
  if (rules.date.IsSet() && responseTime.value > rules.date.value)
    apparent = int64_t(responseTime.value) - int64_t(rules.date.value);
  int64_t delay = 0;
  if (requestTime.IsSet() && requestTime.value <= responseTime.value)
    delay = int64_t(responseTime.value) - int64_t(requestTime.value);
  const int64_t corrected = (rules.age > 0 ? rules.age : 0) + delay;
  return std::min(std::max(apparent, corrected), kMostDeltaSeconds);
}

TIMEVALUE FreshUntil(const HTTPREPLYRULES& rules, int32_t status, TIMEVALUE requestTime, TIMEVALUE responseTime) {
  const int64_t lifetime = FreshnessLifetime(rules, status, responseTime);
  if (lifetime <= 0) return TIMEVALUE(TIMEVALUE::kAlways);
  // Age already spent is taken off: a response at 1000 with initial age 60 and lifetime 300 is
  // fresh until 1240.
  const int64_t until = int64_t(responseTime.value) - InitialAge(rules, requestTime, responseTime) + lifetime;
  // Stale already, or beyond the clock's end: the reserved values are never made.
  return TIMEVALUE(uint32_t(std::clamp<int64_t>(until, TIMEVALUE::kAlways + 1, TIMEVALUE::kNever - 1)));
}

// Knows the fixed names only; those a reply lists in its own Connection header are gathered by
// Take and must be checked separately.
int IsHopByHopHeader(std::string_view name) {
  static const char* const kHops[] = {"Connection", "Keep-Alive", "Proxy-Connection", "Proxy-Authorization",
                                      "TE",         "Trailer",    "Upgrade"};
  for (const char* hop : kHops)
    if (Is(name, hop)) return 1;
  return 0;
}
