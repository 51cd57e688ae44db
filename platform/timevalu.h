// TIMEVALUE: the program's time, seconds since 1970-01-01 00:00:00 UTC in 32 bits,
// with the reserved values 0 (not set), 1 (always) and 0xFFFFFFFF (never). It reads
// and writes HTTP dates, the day-and-clock form typed for schedules and 14-digit
// stamps. The clocks behind "now" can be replaced, so timed code is testable.
#pragma once
#include <compare>
#include <cstddef>
#include <cstdint>
#include <ctime>

class SPCONTROL;

// Special times of SetSpecial and of timers.
enum TIMESPECIAL : int {
  TS_NONE = 0,
  TS_ALWAYS = 1,
  TS_NEVER = 2,
  TS_NOW = 3,
  TS_TODAY = 4,     // today 00:00:00 local time
  TS_TOMORROW = 5,  // tomorrow 00:00:00 local time
};

// The two clocks: the calendar time in seconds and the steady process clock in ms.
struct CLOCKSOURCE {
  uint32_t (*now)();
  int64_t (*clockMs)();
};
// Installs a clock source (null: the system clocks); answers the previous one.
const CLOCKSOURCE* SetClockSource(const CLOCKSOURCE* source);
uint32_t CurrentTime();
int64_t ProcessClockMs();

// Room every Format and FormatHttpDate output needs.
inline constexpr size_t kTimeTextSize = 64;

class TIMEVALUE {
 public:
  static constexpr uint32_t kNotSet = 0;
  static constexpr uint32_t kAlways = 1;
  static constexpr uint32_t kNever = 0xFFFFFFFFu;

  constexpr TIMEVALUE() = default;
  constexpr explicit TIMEVALUE(uint32_t seconds) : value(seconds) {}

  // This becomes base plus a signed number of seconds.
  TIMEVALUE& AddSeconds(TIMEVALUE base, int32_t seconds);
  // 1 always, 2 never, 3 now, 4 today 00:00 local, 5 tomorrow 00:00 local; else 0.
  uint32_t SetSpecial(int kind);
  // Format 0: an HTTP date (RFC 1123, RFC 850 or asctime); 1: "[day,] hour[:min]
  // [AM|PM]" from the current local date; 3: "yyyymmddhhmmss" in UTC. Answers the
  // value, 0 for a null text, another format or any failure.
  uint32_t Parse(const char* text, int format, int rollForward = 0);
  // Format 0: "Sun, 06 Nov 1994 08:49:37"; 2: "Sunday, 06-Nov-94 08:49:37" (both
  // followed by " GMT" in UTC); 3: "yyyymmddhhmmss"; 4: "yy/mm/dd hh:mm"; 5: "dd/mm
  // hh:mm" or "mm/dd hh:mm" by the date order. Other formats, or a value that cannot
  // be converted, give an empty text. out needs kTimeTextSize bytes.
  char* Format(char* out, int format, int utc) const;
  // 0 (Sunday) to 6 in UTC or local time; -1 when the value cannot be converted.
  int WeekDay(int utc) const;

  bool IsSet() const { return value != kNotSet; }
  friend constexpr auto operator<=>(const TIMEVALUE&, const TIMEVALUE&) = default;

  uint32_t value = kNotSet;
};

// The shared unset time used as a default.
extern const TIMEVALUE UnsetTimeValue;

// Reads an HTTP date (at most its first 127 characters) into calendar fields (the
// year completed to four digits). When the date names a zone, hasZone is 1 and
// zoneEast its distance east of UTC in seconds; otherwise the fields are local time.
// 1 on success, 0 on failure.
int ParseHttpDate(struct tm* fields, int32_t* zoneEast, int* hasZone, const char* text);
// The RFC 1123 (short) or RFC 850 (long) layout, optionally with " GMT"; out needs
// kTimeTextSize bytes. Answers the text length (0 for fields out of range).
int FormatHttpDate(const struct tm* fields, char* out, int longForm, int appendGmt);
// The current local date "yy/mm/dd" and time "hh:mm:ss" (9 bytes each; either null).
void FormatDateTimeStamps(char* date, char* time);
// The same for a given calendar time (both empty when it cannot be converted).
void FormatDateTimeStampsAt(uint32_t seconds, char* date, char* time);
// The current local date "yyyy-mm-dd" (11 bytes).
char* FormatCurrentDate(char* out);

// Date order of short dates on screen: 0 month first, 1 day first, 2 year first.
// The first letter of a short-date picture: d/D 1, y/Y 2, m/M 0, anything else
// leaves current.
int DateOrderFromPicture(const char* picture, int current);
int DateOrder();
// Re-reads the date order (from the system's short-date format) and the
// daylight-saving flag into the control object.
void RefreshDateSettings(SPCONTROL* control);
