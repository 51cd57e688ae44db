/*
 * Turns text and special times into 32-bit seconds since 1970 and back again, in UTC or local
 * time. "Now" comes through one replaceable pair of clocks, so year completion, day-and-clock
 * texts and the date stamps follow an installed source. TIMEVALUE::Parse picks one of three
 * parsers; they reduce the text to calendar fields and end in FromCalendar, which answers 0 (not
 * set) for results out of range. In the other direction Format breaks the value down through the C
 * library and picks a layout. The day/month order of its layout 5 lives in the control object,
 * where RefreshDateSettings renews it.
 */
#include "platform/timevalu.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "os/osintl.h"
#include "os/osthread.h"
#include "platform/keyword.h"
#include "platform/spsystem.h"
#include "platform/strutil.h"

// constinit makes the compiler refuse run-time initialisation, so static initialisers in other
// sources can use this value whatever order they run in.
constinit const TIMEVALUE UnsetTimeValue;

namespace {

uint32_t SystemNow() { return static_cast<uint32_t>(std::time(nullptr)); }

const CLOCKSOURCE kSystemClocks = {&SystemNow, &OsClockMs};
// Atomic because the source may be swapped while other threads read the time. Only the pointer is
// kept, so an installed CLOCKSOURCE must outlive its use.
std::atomic<const CLOCKSOURCE*> g_clocks{&kSystemClocks};

const char* const kDayNames[7] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                  "Thursday", "Friday", "Saturday"};
const char* const kMonthNames[12] = {"January", "February", "March",     "April",
                                     "May",     "June",     "July",      "August",
                                     "September", "October", "November", "December"};

struct ZONE {
  const char* name;
  int32_t eastHours;
};
// Daylight-saving names are entries of their own, one hour further east than the standard name
// (EST -5, EDT -4), so a named zone needs no daylight lookup.
const ZONE kZones[] = {{"GMT", 0},  {"UT", 0},   {"EST", -5}, {"EDT", -4}, {"CST", -6},
                       {"CDT", -5}, {"MST", -7}, {"MDT", -6}, {"PST", -8}, {"PDT", -7}};

// Day names of the day-and-clock form; two letters suffice.
const KEYWORDREC kWeekDays[] = {
    {"SUNDAY", 3, 1, 1, 0, 0},   {"MONDAY", 3, 1, 2, 0, 0}, {"TUESDAY", 3, 1, 3, 0, 0},
    {"WEDNESDAY", 3, 1, 4, 0, 0}, {"THURSDAY", 3, 1, 5, 0, 0}, {"FRIDAY", 3, 1, 6, 0, 0},
    {"SATURDAY", 3, 1, 7, 0, 0}, {"", 0, 0, 0, 0, 0},
};

constexpr size_t kHttpDateMax = 127;
// Nine digits reach at most 999999999, which fits a 32-bit int; a tenth could overflow it.
constexpr int kNumberDigitsMax = 9;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
// Setting bit 0x20 folds upper case onto lower case and brings no other character into the range:
// '[' becomes '{' and '@' becomes a backquote.
bool IsLetter(char c) { return (c | 0x20) >= 'a' && (c | 0x20) <= 'z'; }
char Lower(char c) { return IsLetter(c) ? static_cast<char>(c | 0x20) : c; }
bool IsBlank(char c) { return c == ' ' || c == '\t'; }
// The end of the text counts as a separator, so a word or number that ends the date is accepted.
bool IsSeparator(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\0'; }
void SkipBlanks(const char*& p) {
  while (IsBlank(*p)) ++p;
}

// One to nine decimal digits; false when there are none or too many.
bool ReadNumber(const char*& p, int& value, int* digits = nullptr) {
  int n = 0;
  value = 0;
  while (IsDigit(*p)) {
    if (++n > kNumberDigitsMax) return false;
    value = value * 10 + (*p++ - '0');
  }
  // The digit count tells "94", which CompleteYear extends, from "0094", which it leaves alone.
  if (digits) *digits = n;
  return n > 0;
}

// Three or more letters of one month name followed by '-', blank, tab, CR or LF
// (which is consumed). Answers the month index or -1.
int ReadMonth(const char*& p) {
  size_t n = 0;
  while (IsLetter(p[n])) ++n;
  const char after = p[n];
  if (n < 3 || !(after == '-' || after == ' ' || after == '\t' || after == '\r' || after == '\n'))
    return -1;
  for (int m = 0; m < 12; ++m) {
    const char* name = kMonthNames[m];
    // A longer word cannot match, and skipping it here keeps the comparison inside the name. Three
    // letters are enough to tell the twelve months apart.
    if (n > std::strlen(name)) continue;
    size_t i = 0;
    while (i < n && Lower(p[i]) == Lower(name[i])) ++i;
    if (i == n) {
      // Also steps over the separator checked above: after "Nov-94" p stands at "94".
      p += n + 1;
      return m;
    }
  }
  return -1;
}

// The zone after the clock time: a military letter, +hhmm / -hhmm, or a zone name.
bool ReadZone(const char* p, int32_t& east) {
  // A single character can only be a military letter. Letters A to M lie east and N to Y west: E
  // gives 5 * 3600 = 18000, R gives -18000, the same as EST.
  if (p[0] && !p[1]) {
    const char c = p[0];
    if (c == 'Z') east = 0;
    else if (c >= 'A' && c <= 'I') east = (c - 'A' + 1) * 3600;
    else if (c == 'J') east = 9 * 3600;
    else if (c >= 'K' && c <= 'M') east = (c - 'K' + 10) * 3600;
    else if (c >= 'N' && c <= 'Y') east = -(c - 'N' + 1) * 3600;
    else return false;
    return true;
  }
  if (*p == '+' || *p == '-') {
    const int sign = *p++ == '+' ? 1 : -1;
    int digits = 0;
    int value = 0;
    for (; *p && !IsBlank(*p); ++p) {
      // More than four digits is no offset any zone has.
      if (!IsDigit(*p) || ++digits > 4) return false;
      value = value * 10 + (*p - '0');
    }
    if (digits == 0) return false;
    // With "+0530" value is 530, so 5 * 60 + 30 = 330 minutes, or 19800 seconds east.
    const int minutes = digits > 2 ? (value / 100) * 60 + value % 100 : value;
    east = sign * minutes * 60;
    return true;
  }
  size_t n = 0;
  while (IsLetter(p[n])) ++n;
  if (n == 0 || !IsSeparator(p[n])) return false;
  for (const ZONE& z : kZones) {
    if (std::strlen(z.name) != n) continue;
    size_t i = 0;
    while (i < n && Lower(p[i]) == Lower(z.name[i])) ++i;
    if (i == n) {
      east = z.eastHours * 3600;
      return true;
    }
  }
  return false;
}

// A year of one or two digits names the year ending in those digits that is not
// more than 50 years ahead of now.
int CompleteYear(int year, int digits) {
  if (digits > 2) return year;
  time_t now = static_cast<time_t>(CurrentTime());
  struct tm t{};
  if (!gmtime_r(&now, &t)) return 1900 + year;
  const int current = t.tm_year + 1900;
  // Starts in the current century and moves by one century at most. In 2024, 94 gives 2094, which
  // is beyond 2074, so 1994; 30 stays 2030. In 2060, 05 gives 2005 and then 2105, as that is
  // within 2110.
  int full = current / 100 * 100 + year;
  if (full > current + 50) full -= 100;
  else if (full + 100 <= current + 50) full += 100;
  return full;
}

// A calendar time as a TIMEVALUE: 0 when it lies outside what 32 bits can hold
// as a real time.
uint32_t FromCalendar(time_t t) {
  // The -1 that mktime and timegm answer on failure ends here as 0. Excluding kNever itself keeps
  // a parsed date from turning into "never".
  if (t <= 0 || static_cast<int64_t>(t) >= static_cast<int64_t>(TIMEVALUE::kNever)) return 0;
  return static_cast<uint32_t>(t);
}

bool Breakdown(uint32_t value, int utc, struct tm& t) {
  const time_t seconds = static_cast<time_t>(value);
  return (utc ? gmtime_r(&seconds, &t) : localtime_r(&seconds, &t)) != nullptr;
}

// Local calendar fields to a value, letting the library decide daylight saving.
uint32_t FromLocal(struct tm t) {
  // Left at 0, the flag would claim standard time and shift a summer date by an hour. The fields
  // come by value because mktime rewrites them.
  t.tm_isdst = -1;
  return FromCalendar(mktime(&t));
}

uint32_t LocalMidnight(int daysAhead) {
  struct tm t{};
  if (!Breakdown(CurrentTime(), 0, t)) return 0;
  t.tm_hour = t.tm_min = t.tm_sec = 0;
  // mktime carries a day past the end of the month into the next one. Counting calendar days
  // instead of adding 86400 seconds keeps the result at midnight when a day has 23 or 25 hours.
  t.tm_mday += daysAhead;
  return FromLocal(t);
}

uint32_t ParseHttpValue(const char* text) {
  struct tm fields{};
  int32_t east = 0;
  int hasZone = 0;
  if (!ParseHttpDate(&fields, &east, &hasZone, text)) return 0;
  if (!hasZone) return FromLocal(fields);
  // A zoned date is exact whatever the local zone and its daylight saving.
  const time_t utc = timegm(&fields);
  return FromCalendar(utc - east);
}

uint32_t ParseDayAndClock(const char* text, int rollForward) {
  while (IsSkipChar(*text)) ++text;
  int targetDay = -1;
  if (const char* comma = std::strchr(text, ',')) {
    char word[64];
    const size_t n = static_cast<size_t>(comma - text);
    if (n >= sizeof word) return 0;
    std::memcpy(word, text, n);
    word[n] = '\0';
    const KEYWORDREC* day = FindKeyword(kWeekDays, word, 1, 1);
    if (!day->live) return 0;
    // The table counts Sunday as 1 while tm_wday counts it as 0.
    targetDay = day->value - 1;
    text = comma + 1;
    while (IsSkipChar(*text)) ++text;
  }
  const char* p = text;
  int hour = 0;
  int minute = 0;
  if (!ReadNumber(p, hour) || hour >= 24) return 0;
  if (*p == ':') {
    ++p;
    if (!ReadNumber(p, minute) || minute >= 60) return 0;
  }
  while (IsSkipChar(*p)) ++p;
  if (*p) {
    const bool pm = Lower(p[0]) == 'p' && Lower(p[1]) == 'm';
    const bool am = Lower(p[0]) == 'a' && Lower(p[1]) == 'm';
    if (!pm && !am) return 0;
    // 3 pm becomes 15 and 12 pm stays 12; below, 12 am becomes 0 and 15 am is refused.
    if (pm && hour < 12) hour += 12;
    if (am) {
      if (hour > 12) return 0;
      if (hour == 12) hour = 0;
    }
    p += 2;
    while (IsSkipChar(*p)) ++p;
    if (*p) return 0;
  }

  struct tm now{};
  if (!Breakdown(CurrentTime(), 0, now)) return 0;
  const int today = now.tm_wday;
  const int target = targetDay < 0 ? today : targetDay;
  // Days from today to the wanted weekday: on a Friday (5), Monday (1) gives 1 - 5 + 7 = 3. When
  // the weekday is today, a time already reached stays in the past unless rollForward is set; then
  // it moves one day, or seven when a day was named. The current minute counts as reached.
  int days = 0;
  if (target < today) days = target - today + 7;
  else if (target > today) days = target - today;
  else if (rollForward &&
           (hour < now.tm_hour || (hour == now.tm_hour && minute <= now.tm_min)))
    days = targetDay < 0 ? 1 : 7;

  struct tm when{};
  when.tm_year = now.tm_year;
  when.tm_mon = now.tm_mon;
  // May run past the end of the month; mktime in FromLocal carries it over and decides daylight
  // saving for the resulting day, not for today.
  when.tm_mday = now.tm_mday + days;
  when.tm_hour = hour;
  when.tm_min = minute;
  return FromLocal(when);
}

uint32_t ParseStamp(const char* text) {
  while (IsSkipChar(*text)) ++text;
  // Makes sure that 14 characters exist before the loop reads them; whatever follows them is
  // ignored.
  if (strnlen(text, 14) < 14) return 0;
  int part[6];
  const int widths[6] = {4, 2, 2, 2, 2, 2};
  for (int i = 0; i < 6; ++i) {
    part[i] = 0;
    for (int d = 0; d < widths[i]; ++d, ++text) {
      if (!IsDigit(*text)) return 0;
      part[i] = part[i] * 10 + (*text - '0');
    }
  }
  struct tm t{};
  t.tm_year = part[0] - 1900;
  t.tm_mon = part[1] - 1;
  t.tm_mday = part[2];
  t.tm_hour = part[3];
  t.tm_min = part[4];
  t.tm_sec = part[5];
  // For example "19941106084937" gives 784111777.
  return FromCalendar(timegm(&t));
}

}  // namespace

const CLOCKSOURCE* SetClockSource(const CLOCKSOURCE* source) {
  // The answer is never null, because the system clocks stand in for a null source, so it can be
  // handed back later to restore the previous state.
  return g_clocks.exchange(source ? source : &kSystemClocks);
}

uint32_t CurrentTime() { return g_clocks.load()->now(); }

int64_t ProcessClockMs() { return g_clocks.load()->clockMs(); }

TIMEVALUE& TIMEVALUE::AddSeconds(TIMEVALUE base, int32_t seconds) {
  // The cast makes a negative count wrap, so the unsigned sum comes out right: 1000 with -10 gives
  // 990.
  value = base.value + static_cast<uint32_t>(seconds);
  return *this;
}

uint32_t TIMEVALUE::SetSpecial(int kind) {
  switch (kind) {
    case TS_ALWAYS: value = kAlways; break;
    case TS_NEVER: value = kNever; break;
    case TS_NOW: value = CurrentTime(); break;
    case TS_TODAY: value = LocalMidnight(0); break;
    case TS_TOMORROW: value = LocalMidnight(1); break;
    default: value = kNotSet; break;
  }
  return value;
}

uint32_t TIMEVALUE::Parse(const char* text, int format, int rollForward) {
  // Cleared first, so a null text or an unknown format also discards the old value.
  value = kNotSet;
  if (!text) return value;
  switch (format) {
    case 0: value = ParseHttpValue(text); break;
    case 1: value = ParseDayAndClock(text, rollForward); break;
    case 3: value = ParseStamp(text); break;
    default: break;
  }
  return value;
}

char* TIMEVALUE::Format(char* out, int format, int utc) const {
  out[0] = '\0';
  struct tm t{};
  if (!Breakdown(value, utc, t)) return out;
  switch (format) {
    case 0:
    case 2: FormatHttpDate(&t, out, format == 2, utc); break;
    case 3:
      std::snprintf(out, kTimeTextSize, "%04d%02d%02d%02d%02d%02d", t.tm_year + 1900,
                    t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
      break;
    case 4:
      std::snprintf(out, kTimeTextSize, "%02d/%02d/%02d %02d:%02d", t.tm_year % 100,
                    t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min);
      break;
    case 5: {
      // Year first (2) has no layout here and is shown month first: 6 November is "06/11" with
      // order 1, otherwise "11/06".
      const bool dayFirst = DateOrder() == 1;
      std::snprintf(out, kTimeTextSize, "%02d/%02d %02d:%02d",
                    dayFirst ? t.tm_mday : t.tm_mon + 1, dayFirst ? t.tm_mon + 1 : t.tm_mday,
                    t.tm_hour, t.tm_min);
      break;
    }
    default: break;
  }
  return out;
}

int TIMEVALUE::WeekDay(int utc) const {
  struct tm t{};
  return Breakdown(value, utc, t) ? t.tm_wday : -1;
}

int ParseHttpDate(struct tm* fields, int32_t* zoneEast, int* hasZone, const char* text) {
  *fields = tm{};
  *zoneEast = 0;
  *hasZone = 0;
  if (!text) return 0;
  char buffer[kHttpDateMax + 1];
  // Works on a bounded copy; what lies beyond 127 characters is cut off.
  CopyText(buffer, text, sizeof buffer);
  const char* p = buffer;

  SkipBlanks(p);
  if (!*p) return 0;
  if (!IsDigit(*p)) {
    // A day name, with or without its comma.
    while (*p && !IsBlank(*p)) ++p;
    while (IsBlank(*p) || *p == ',') ++p;
    if (!*p) return 0;
  }
  int day = 0;
  int month = -1;
  int year = 0;
  int yearDigits = 0;
  bool haveYear = false;
  if (IsDigit(*p)) {
    // "06 Nov 1994" or "06-Nov-94".
    if (!ReadNumber(p, day)) return 0;
    // Only the dash after the day is skipped here; ReadMonth consumes the one after the month.
    if (*p == '-') ++p;
    SkipBlanks(p);
    if ((month = ReadMonth(p)) < 0) return 0;
    SkipBlanks(p);
    if (!ReadNumber(p, year, &yearDigits)) return 0;
    haveYear = true;
  } else {
    // asctime: "Nov  6 08:49:37 1994".
    if ((month = ReadMonth(p)) < 0) return 0;
    SkipBlanks(p);
    if (!ReadNumber(p, day)) return 0;
  }
  if (day < 1 || day > 31) return 0;
  int hour = 0;
  int minute = 0;
  int second = 0;
  SkipBlanks(p);
  if (!ReadNumber(p, hour) || *p++ != ':') return 0;
  if (!ReadNumber(p, minute) || *p++ != ':') return 0;
  if (!ReadNumber(p, second)) return 0;
  SkipBlanks(p);

  if (!haveYear) {
    // asctime ends with the year; a date cut short before it is no date.
    if (!ReadNumber(p, year, &yearDigits) || !IsSeparator(*p)) return 0;
  } else if (*p) {
    int32_t east = 0;
    if (!ReadZone(p, east)) return 0;
    *zoneEast = east;
    *hasZone = 1;
  }
  // The fields are filled only once the whole text has been accepted, so a failure leaves them
  // zero. The weekday is not set from the text.
  fields->tm_year = CompleteYear(year, yearDigits) - 1900;
  fields->tm_mon = month;
  fields->tm_mday = day;
  fields->tm_hour = hour;
  fields->tm_min = minute;
  fields->tm_sec = second;
  return 1;
}

int FormatHttpDate(const struct tm* t, char* out, int longForm, int appendGmt) {
  out[0] = '\0';
  // Both fields index name tables below, so they are checked before use.
  if (t->tm_wday < 0 || t->tm_wday > 6 || t->tm_mon < 0 || t->tm_mon > 11) return 0;
  const char* gmt = appendGmt ? " GMT" : "";
  int n;
  if (longForm)
    n = std::snprintf(out, kTimeTextSize, "%s, %02d-%.3s-%02d %02d:%02d:%02d%s",
                      kDayNames[t->tm_wday], t->tm_mday, kMonthNames[t->tm_mon],
                      (t->tm_year % 100 + 100) % 100, t->tm_hour, t->tm_min, t->tm_sec, gmt);
  else
    n = std::snprintf(out, kTimeTextSize, "%.3s, %02d %.3s %04d %02d:%02d:%02d%s",
                      kDayNames[t->tm_wday], t->tm_mday, kMonthNames[t->tm_mon],
                      t->tm_year + 1900, t->tm_hour, t->tm_min, t->tm_sec, gmt);
  if (n < 0) return 0;
  // snprintf answers the length the full text would have had; the clamp gives what is really in
  // the buffer.
  return n < static_cast<int>(kTimeTextSize) ? n : static_cast<int>(kTimeTextSize) - 1;
}

void FormatDateTimeStamps(char* date, char* time) { FormatDateTimeStampsAt(CurrentTime(), date, time); }

void FormatDateTimeStampsAt(uint32_t seconds, char* date, char* time) {
  struct tm t{};
  char both[32] = "";
  if (Breakdown(seconds, 0, t)) strftime(both, sizeof both, "%y/%m/%d%H:%M:%S", &t);
  if (date) CopyText(date, both, 9);
  // Date and time are eight characters each, so the time starts at offset 8; nine bytes include
  // the ending zero.
  if (time) CopyText(time, both[0] ? both + 8 : both, 9);
}

char* FormatCurrentDate(char* out) {
  struct tm t{};
  out[0] = '\0';
  if (Breakdown(CurrentTime(), 0, t)) strftime(out, 11, "%Y-%m-%d", &t);
  return out;
}

int DateOrderFromPicture(const char* picture, int current) {
  if (!picture) return current;
  switch (picture[0]) {
    case 'd':
    case 'D': return 1;
    case 'y':
    case 'Y': return 2;
    case 'm':
    case 'M': return 0;
    default: return current;
  }
}

int DateOrder() { return SpBlock.control ? SpBlock.control->dateOrder : 0; }

void RefreshDateSettings(SPCONTROL* control) {
  if (!control) return;
  // The current order is passed as the fallback, so a picture with another first letter changes
  // nothing.
  control->dateOrder = DateOrderFromPicture(OsShortDateFormat().c_str(), control->dateOrder);
  // Pick up a changed zone once a day as well.
  tzset();
  struct tm t{};
  // A negative tm_isdst means unknown and counts as no daylight saving. If the time cannot be
  // converted, the old flag stays.
  if (Breakdown(CurrentTime(), 0, t)) control->daylightSaving = t.tm_isdst > 0 ? 1 : 0;
}
