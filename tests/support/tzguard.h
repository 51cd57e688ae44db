// Test support: switch the local time zone for one test and put the old one back.
#pragma once
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <string>

// A zone with daylight saving whose rules need no zone database.
inline constexpr const char* kNewYorkZone = "EST5EDT,M3.2.0,M11.1.0";

class TZGUARD {
 public:
  TZGUARD() {
    const char* tz = std::getenv("TZ");
    m_had = tz != nullptr;
    if (tz) m_old = tz;
  }
  ~TZGUARD() {
    if (m_had)
      setenv("TZ", m_old.c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }
  TZGUARD(const TZGUARD&) = delete;
  TZGUARD& operator=(const TZGUARD&) = delete;

  static void Use(const char* tz) {
    setenv("TZ", tz, 1);
    tzset();
  }

 private:
  bool m_had = false;
  std::string m_old;
};

// Local calendar time in the zone in force to seconds, the library choosing
// daylight saving.
inline uint32_t LocalSeconds(int year, int month, int day, int hour, int minute, int second) {
  struct tm t {};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_sec = second;
  t.tm_isdst = -1;
  return static_cast<uint32_t>(mktime(&t));
}
