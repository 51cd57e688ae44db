/*
 * Checks reading, writing and comparing of times held as seconds, using known instants and often
 * two local zones, UTC and New York. The fixture installs a fake clock that returns g_now, so a
 * test decides what now is, and Local turns calendar fields into the expected seconds. Zone and
 * clock are shared state, so the order counts: a test picks the zone first, then computes g_now
 * with Local in that zone, then parses or formats. A result of 0 from Parse means failure.
 */
#include "platform/timevalu.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "os/osintl.h"
#include "platform/spsystem.h"
#include "support/tzguard.h"

namespace {

// 1994-11-06 08:49:37 UTC, a Sunday.
constexpr uint32_t kRfcExample = 784111777;
// Monday 2026-12-14 22:00:00 UTC.
constexpr uint32_t kMonday22Utc = 1797285600;

constexpr const char* kNewYork = kNewYorkZone;

// FakeNow reads this on each call, so an assignment moves the clock at once. SetUp gives it a
// known start before the next test.
uint32_t g_now = 0;
uint32_t FakeNow() { return g_now; }
int64_t FakeClock() { return 0; }
// Static storage keeps the table valid for as long as it is installed.
const CLOCKSOURCE kFakeClocks = {&FakeNow, &FakeClock};

// Sets the zone and the current time for one test and puts both back afterwards.
class TimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The previous source is kept so that TearDown can install it again.
    m_oldClocks = SetClockSource(&kFakeClocks);
    UseZone("UTC0");
    g_now = kMonday22Utc;
  }
  void TearDown() override {
    SetClockSource(m_oldClocks);
    // Takes back a date picture that a test may have set. The zone is not reset here: that is left
    // to m_zone, which lives until the fixture is destroyed, after TearDown.
    OsSetShortDateFormat("");
  }
  static void UseZone(const char* tz) { TZGUARD::Use(tz); }
  // Local calendar time to seconds, the library choosing daylight saving.
  static uint32_t Local(int y, int mo, int d, int h, int mi, int s) {
    return LocalSeconds(y, mo, d, h, mi, s);
  }
  // A fresh TIMEVALUE for each call keeps one parse from seeing the value of another. Format 0
  // reads the HTTP dates, 1 the day and clock form, and 3 the 14-digit stamp.
  static uint32_t Parse(const char* text, int format = 0, int roll = 0) {
    TIMEVALUE t;
    return t.Parse(text, format, roll);
  }

 private:
  TZGUARD m_zone;
  const CLOCKSOURCE* m_oldClocks = nullptr;
};

// The order matters: tests pick out index 2 as the form without a zone, while 0 and 1 name GMT.
const char* const kThreeForms[] = {
    "Sun, 06 Nov 1994 08:49:37 GMT",
    "Sunday, 06-Nov-94 08:49:37 GMT",
    "Sun Nov  6 08:49:37 1994",
};

TEST_F(TimeTest, ThreeHttpFormsGiveTheSameFields) {
  for (const char* text : kThreeForms) {
    struct tm t{};
    // Both start at -1, a value the checks below reject, so a parser that leaves one of them
    // unwritten is noticed.
    int32_t east = -1;
    int zoned = -1;
    ASSERT_EQ(ParseHttpDate(&t, &east, &zoned, text), 1) << text;
    EXPECT_EQ(t.tm_year, 94);
    // Months count from 0, so 10 is November; years count from 1900, so 94 above is 1994.
    EXPECT_EQ(t.tm_mon, 10);
    EXPECT_EQ(t.tm_mday, 6);
    EXPECT_EQ(t.tm_hour, 8);
    EXPECT_EQ(t.tm_min, 49);
    EXPECT_EQ(t.tm_sec, 37);
    EXPECT_EQ(east, 0);
    // Compares pointers, not text: the loop variable holds the very pointer stored in the array.
    EXPECT_EQ(zoned, text == kThreeForms[2] ? 0 : 1) << text;
  }
}

TEST_F(TimeTest, HttpDatesInUtcAndInADaylightSavingZone) {
  for (const char* zone : {"UTC0", kNewYork}) {
    SCOPED_TRACE(zone);
    UseZone(zone);
    // A zoned date is the same instant whatever the local zone or season of now.
    for (uint32_t now : {kMonday22Utc, Local(2026, 7, 1, 12, 0, 0)}) {
      // One now lies in December and one in July, so in New York each date is read once in its own
      // season and once in the other. Taking the daylight saving of now instead of the date's
      // would be an hour off.
      g_now = now;
      EXPECT_EQ(Parse(kThreeForms[0]), kRfcExample);
      EXPECT_EQ(Parse(kThreeForms[1]), kRfcExample);
      EXPECT_EQ(Parse("Sun, 03 Jul 1994 12:00:00 GMT"), 773236800u);
    }
    // asctime has no zone: local time, daylight saving as the date has it.
    EXPECT_EQ(Parse(kThreeForms[2]), Local(1994, 11, 6, 8, 49, 37));
    EXPECT_EQ(Parse("Sun Jul  3 12:00:00 1994"), Local(1994, 7, 3, 12, 0, 0));
    // An RFC form without zone is local time too.
    EXPECT_EQ(Parse("Sun, 03 Jul 1994 12:00:00"), Local(1994, 7, 3, 12, 0, 0));
  }
  UseZone(kNewYork);
  // Noon in a New York July is 16:00 UTC, four hours later than the same digits read as GMT. In
  // the November line below standard time holds, so the difference is five hours.
  EXPECT_EQ(Parse("Sun Jul  3 12:00:00 1994"), 773236800u + 4 * 3600);
  EXPECT_EQ(Parse("Sun Nov  6 08:49:37 1994"), kRfcExample + 5 * 3600);
}

TEST_F(TimeTest, Zones) {
  // laterBy is the zone's offset with its sign turned: 08:49:37 at +0100 is 07:49:37 GMT, hence
  // -3600. One or two digits count as minutes, so +30 gives -1800 and -5 gives 300. The letter J
  // is taken like I, and text after a blank behind the zone is ignored.
  struct CASE {
    const char* zone;
    int32_t laterBy;  // seconds after the GMT value
  } cases[] = {
      {"GMT", 0},         {"UT", 0},          {"gmt", 0},         {"Z", 0},
      {"EST", 5 * 3600},  {"EDT", 4 * 3600},  {"CST", 6 * 3600},  {"CDT", 5 * 3600},
      {"MST", 7 * 3600},  {"MDT", 6 * 3600},  {"PST", 8 * 3600},  {"PDT", 7 * 3600},
      {"+0100", -3600},   {"-0500", 5 * 3600}, {"+0530", -(5 * 3600 + 1800)},
      {"+30", -1800},     {"-5", 300},        {"A", -3600},       {"I", -9 * 3600},
      {"J", -9 * 3600},   {"K", -10 * 3600},  {"M", -12 * 3600},  {"N", 3600},
      {"Y", 12 * 3600},   {"GMT extra", 0},   {"+0100 extra", -3600},
  };
  for (const char* zone : {"UTC0", kNewYork}) {
    UseZone(zone);
    for (const CASE& c : cases) {
      const std::string text = std::string("Sun, 06 Nov 1994 08:49:37 ") + c.zone;
      // The cast wraps a negative difference modulo 2^32, and the unsigned sum wraps back, so
      // adding -3600 yields kRfcExample - 3600.
      EXPECT_EQ(Parse(text.c_str()), kRfcExample + static_cast<uint32_t>(c.laterBy))
          << text << " in " << zone;
    }
  }
}

TEST_F(TimeTest, MalformedDatesFailClearly) {
  // Each text has to give exactly 0 rather than a partly read date. The last two fail on range: an
  // unsigned 32-bit count of seconds from 1970 runs out in February 2106.
  const char* cases[] = {
      "",
      "   ",
      "Sun,",
      "garbage",
      "Sun, 32 Nov 1994 08:49:37 GMT",   // day 32
      "Sun, 00 Nov 1994 08:49:37 GMT",
      "Sun, 06 Nov 1994 08:49 GMT",      // no seconds
      "Sun, 06 Nov 1994 08 GMT",
      "Sun, 06 Nov 1994 08:49:",
      "Sun, 06 Nov 1994",
      "Sun, 06 Nov",
      "Sun, 06 Nov 0000 08:49:37 GMT",   // the year 0 itself
      "Sun, 06 No 1994 08:49:37 GMT",    // two letters are no month
      "Sun, 06 Novembre 1994 08:49:37 GMT",
      "Sun, 06 Foo 1994 08:49:37 GMT",
      "Sun, 06 Nov1994 08:49:37 GMT",
      "Sun, xx Nov 1994 08:49:37 GMT",
      "Sun, 06 Nov 1994 08:49:37 XYZ",
      "Sun, 06 Nov 1994 08:49:37 GMT;",
      "Sun, 06 Nov 1994 08:49:37 +01x0",
      "Sun, 06 Nov 1994 08:49:37 +",
      "Sun, 06 Nov 1994 08:49:37 +123456",
      "Sun, 06 Nov 1994 08:49:37 a",     // lower-case letters are no military zone
      "Sun Nov  6 08:49:37",             // asctime without its year
      "Sun Nov  6 08:49:37 1994x",
      "Sun, 99999999999 Nov 1994 08:49:37 GMT",
      "Sun, 06 Nov 1994 99999999999:49:37 GMT",
      "Sun, 06 Nov 1969 08:49:37 GMT",   // before 1970 is no TIMEVALUE
      "Sun, 06 Nov 2107 08:49:37 GMT",   // after 2106 neither
  };
  for (const char* text : cases) {
    // An exact heap copy, so that reading past the end is caught.
    std::string copy(text);
    // A std::string may hold spare room behind its text, where a read past the end would go
    // unnoticed. This block ends right after the terminator.
    char* exact = new char[copy.size() + 1];
    std::memcpy(exact, copy.c_str(), copy.size() + 1);
    // EXPECT rather than ASSERT, because an early return would skip the delete below.
    EXPECT_EQ(Parse(exact), 0u) << '"' << text << '"';
    delete[] exact;
  }
  EXPECT_EQ(Parse(nullptr), 0u);
  // The text itself is valid, so only the format number can cause the failure.
  EXPECT_EQ(Parse(kThreeForms[0], 7), 0u);  // unknown format
}

TEST_F(TimeTest, TruncatedDatesFailUntilTheSecondsAreThere) {
  for (const char* full : kThreeForms) {
    const std::string text(full);
    // The seconds' first digit; asctime also needs the year's first digit.
    const size_t needed = text == kThreeForms[2] ? text.size() - 3 : text.find(":37") + 2;
    // Runs through the lengths below needed. For the first form ":37" starts at index 22, so
    // needed is 24 and the longest cut, 23 characters, ends in "08:49:". The asctime form has 24
    // characters, so needed is 21 and the longest cut ends with the blank before the year.
    for (size_t n = 0; n < needed; ++n) {
      std::string cut = text.substr(0, n);
      char* exact = new char[n + 1];
      std::memcpy(exact, cut.c_str(), n + 1);
      EXPECT_EQ(Parse(exact), 0u) << '"' << cut << '"';
      delete[] exact;
    }
  }
}

TEST_F(TimeTest, VeryLongInputIsReadOverItsFirst127Characters) {
  std::string padded = std::string(kThreeForms[0]) + std::string(100000, ' ');
  // The date takes 29 characters; the blanks behind it, within the limit and beyond, do not spoil
  // it.
  EXPECT_EQ(Parse(padded.c_str()), kRfcExample);
  std::string longGarbage(100000, '7');
  EXPECT_EQ(Parse(longGarbage.c_str()), 0u);
  // The zone beyond the 127th character is not seen: the date is read without it.
  std::string late = std::string(120, ' ') + kThreeForms[0];
  // After 120 blanks only "Sun, 06" lies within the first 127 characters. Month, year and time are
  // cut off, so the parse fails.
  EXPECT_EQ(Parse(late.c_str()), 0u);
  TIMEVALUE t;
  EXPECT_EQ(t.Parse(std::string(100000, '1').c_str(), 3, 0), 0u);
  EXPECT_EQ(t.Parse(std::string(100000, 'x').c_str(), 1, 1), 0u);
}

TEST_F(TimeTest, TwoDigitYearsStayWithinFiftyYearsAhead) {
  // The century is chosen so that the year lies at most 50 years after now. Seen from 2026, 76 is
  // 2076 but 77 would be 51 years ahead and becomes 1977; seen from 1994 the same border runs
  // between 44 and 45.
  struct CASE {
    uint32_t now;
    const char* year;
    int expect;
  } cases[] = {
      {kMonday22Utc, "06", 2006}, {kMonday22Utc, "94", 1994}, {kMonday22Utc, "76", 2076},
      {kMonday22Utc, "77", 1977}, {kMonday22Utc, "00", 2000}, {kRfcExample, "06", 2006},
      {kRfcExample, "44", 2044},  {kRfcExample, "45", 1945},  {kRfcExample, "94", 1994},
  };
  for (const CASE& c : cases) {
    g_now = c.now;
    // The day name stays Sunday for years in which 6 November was another day, for example a
    // Monday in 2006. The parse must still succeed, so the name is not checked against the date.
    const std::string text = std::string("Sunday, 06-Nov-") + c.year + " 08:49:37 GMT";
    struct tm t{};
    int32_t east = 0;
    int zoned = 0;
    ASSERT_EQ(ParseHttpDate(&t, &east, &zoned, text.c_str()), 1) << text;
    EXPECT_EQ(t.tm_year + 1900, c.expect) << text;
  }
  g_now = kMonday22Utc;
  EXPECT_EQ(Parse("Monday, 06-Nov-06 08:49:37 GMT"), 1162802977u);
  EXPECT_EQ(Parse("Monday, 06-Nov-00 08:49:37 GMT"), 973500577u);
}

TEST_F(TimeTest, FormatsOfOneValue) {
  for (const char* zone : {"UTC0", kNewYork}) {
    UseZone(zone);
    SCOPED_TRACE(zone);
    const TIMEVALUE t(kRfcExample);
    char out[kTimeTextSize];
    EXPECT_STREQ(t.Format(out, 0, 1), "Sun, 06 Nov 1994 08:49:37 GMT");
    EXPECT_STREQ(t.Format(out, 2, 1), "Sunday, 06-Nov-94 08:49:37 GMT");
    EXPECT_STREQ(t.Format(out, 3, 1), "19941106084937");
    EXPECT_STREQ(t.Format(out, 4, 1), "94/11/06 08:49");
    // Number 1 is a form for reading only and 9 is unknown; both give an empty string, not a null
    // pointer.
    EXPECT_STREQ(t.Format(out, 1, 1), "");
    EXPECT_STREQ(t.Format(out, 9, 0), "");
    // Format returns the text it wrote, so it can go straight into Parse. Format 0 of Parse reads
    // back what Format writes as 0 and as 2.
    EXPECT_EQ(Parse(t.Format(out, 0, 1)), kRfcExample);
    EXPECT_EQ(Parse(t.Format(out, 2, 1)), kRfcExample);
    EXPECT_EQ(TIMEVALUE().Parse(t.Format(out, 3, 1), 3), kRfcExample);
  }
  UseZone(kNewYork);
  char out[kTimeTextSize];
  // With a last argument of 0 the text is in local time and has no GMT suffix: 08:49:37 less five
  // hours is 03:49:37.
  EXPECT_STREQ(TIMEVALUE(kRfcExample).Format(out, 0, 0), "Sun, 06 Nov 1994 03:49:37");
  EXPECT_STREQ(TIMEVALUE(773236800).Format(out, 2, 0), "Sunday, 03-Jul-94 08:00:00");
  EXPECT_STREQ(TIMEVALUE(1162802977).Format(out, 2, 1), "Monday, 06-Nov-06 08:49:37 GMT");
  EXPECT_EQ(TIMEVALUE(kRfcExample).WeekDay(1), 0);
  // In a POSIX zone string a positive number means west of Greenwich. Sunday 08:49 less twelve
  // hours is Saturday 20:49, day 6 when Sunday is 0.
  UseZone("XXX12");  // twelve hours west: still Saturday there
  EXPECT_EQ(TIMEVALUE(kRfcExample).WeekDay(0), 6);
}

TEST_F(TimeTest, ShortDatesFollowTheDateOrder) {
  ASSERT_NE(SpBlock.control, nullptr);
  // The control block is shared by the whole program and not covered by TearDown, so the test
  // saves the field and puts it back itself.
  const int saved = SpBlock.control->dateOrder;
  char out[kTimeTextSize];
  const TIMEVALUE t(kRfcExample);
  // The rows depend on their order: "Xyz" expects 2 because the row before it set 2. Order 0 is
  // month first, 1 day first and 2 year first; the text has no year, so 0 and 2 look alike.
  struct CASE {
    const char* picture;
    int order;
    const char* expect;
  } cases[] = {
      {"M/d/yyyy", 0, "11/06 08:49"},  {"dd.MM.yyyy", 1, "06/11 08:49"},
      {"yyyy-MM-dd", 2, "11/06 08:49"}, {"Xyz", 2, "11/06 08:49"},  // unknown letter: unchanged
      {"D/M/Y", 1, "06/11 08:49"},      {"", 0, "11/06 08:49"},     // empty restores the default
  };
  for (const CASE& c : cases) {
    OsSetShortDateFormat(c.picture);
    // Setting the picture alone is not enough: dateOrder is worked out from it here, and Format 5
    // then goes by dateOrder.
    RefreshDateSettings(SpBlock.control);
    EXPECT_EQ(SpBlock.control->dateOrder, c.order) << c.picture;
    EXPECT_STREQ(t.Format(out, 5, 1), c.expect) << c.picture;
  }
  // The second argument is the order to keep when the picture decides nothing. A picture that does
  // decide overrides it, in lower case too.
  EXPECT_EQ(DateOrderFromPicture(nullptr, 2), 2);
  EXPECT_EQ(DateOrderFromPicture("m", 1), 0);
  SpBlock.control->dateOrder = saved;
}

TEST_F(TimeTest, DaylightFlagFollowsTheSeasonOfNow) {
  const int saved = SpBlock.control->daylightSaving;
  UseZone(kNewYork);
  // Must follow UseZone, since Local reads its fields in the zone in force.
  g_now = Local(2026, 7, 15, 12, 0, 0);
  RefreshDateSettings(SpBlock.control);
  EXPECT_EQ(SpBlock.control->daylightSaving, 1);
  g_now = Local(2026, 1, 15, 12, 0, 0);
  RefreshDateSettings(SpBlock.control);
  EXPECT_EQ(SpBlock.control->daylightSaving, 0);
  UseZone("UTC0");
  g_now = kMonday22Utc;
  RefreshDateSettings(SpBlock.control);
  EXPECT_EQ(SpBlock.control->daylightSaving, 0);
  SpBlock.control->daylightSaving = saved;
}

TEST_F(TimeTest, DayAndClockForm) {
  // Now: Monday 2026-12-14 22:00 local time.
  for (const char* zone : {"UTC0", kNewYork}) {
    SCOPED_TRACE(zone);
    UseZone(zone);
    g_now = Local(2026, 12, 14, 22, 0, 0);
    // With roll set, a time not later than now moves to its next occurrence: by a week if a day
    // was named, by a day if not. Without roll it may lie in the past, as 9:30 on the 14th does at
    // 22:00.
    struct CASE {
      const char* text;
      int roll;
      int day;  // day of December, 0 for a failure
      int hour;
      int minute;
    } cases[] = {
        {"Monday, 9:30 PM", 1, 21, 21, 30},  // today's time has passed: next week
        {"Monday, 9:30 PM", 0, 14, 21, 30},
        {"9:30", 1, 15, 9, 30},              // no day name: tomorrow
        {"9:30", 0, 14, 9, 30},
        {"22:00", 1, 15, 22, 0},             // equal to now counts as passed
        {"22:01", 1, 14, 22, 1},
        {"mo, 23", 1, 14, 23, 0},            // two letters of a day, any case
        {"Sunday, 10", 1, 20, 10, 0},        // earlier in the week: next Sunday
        {"TUESDAY, 8am", 1, 15, 8, 0},
        {"Fri,7 pm", 0, 18, 19, 0},
        {"  12 AM  ", 0, 14, 0, 0},
        {"12 PM", 0, 14, 12, 0},
        {"13 AM", 1, 0, 0, 0},
        {"24", 1, 0, 0, 0},
        {"9:60", 1, 0, 0, 0},
        {"9:", 1, 0, 0, 0},
        {"Funday, 9", 1, 0, 0, 0},
        {"M, 9", 1, 0, 0, 0},                // one letter is too few
        {"9 XM", 1, 0, 0, 0},
        {"9 PMX", 1, 0, 0, 0},
        {"", 1, 0, 0, 0},
        {",9", 1, 0, 0, 0},
    };
    for (const CASE& c : cases) {
      const uint32_t v = Parse(c.text, 1, c.roll);
      // Failures are settled here, because day 0 is a marker and not a date to compute.
      if (c.day == 0) {
        EXPECT_EQ(v, 0u) << c.text;
        continue;
      }
      EXPECT_EQ(v, Local(2026, 12, c.day, c.hour, c.minute, 0)) << c.text << " roll " << c.roll;
    }
  }
}

TEST_F(TimeTest, DayAndClockAcrossTheSpringChange) {
  UseZone(kNewYork);
  // Saturday 2026-03-07 22:00; clocks go forward in the night.
  g_now = Local(2026, 3, 7, 22, 0, 0);
  const uint32_t v = Parse("Sunday, 9:00", 1, 1);
  EXPECT_EQ(v, 1772974800u);
  // The clock shows eleven hours between 22:00 and 9:00, but one is skipped in the night, so ten
  // really pass. Adding a fixed day length would miss this.
  EXPECT_EQ(v - g_now, 10u * 3600);
}

TEST_F(TimeTest, SpecialTimes) {
  for (const char* zone : {"UTC0", kNewYork}) {
    SCOPED_TRACE(zone);
    UseZone(zone);
    TIMEVALUE t;
    g_now = Local(2026, 12, 14, 23, 59, 59);
    EXPECT_EQ(t.SetSpecial(TS_TOMORROW), Local(2026, 12, 15, 0, 0, 0));
    EXPECT_EQ(t.SetSpecial(TS_TOMORROW), g_now + 1);
    EXPECT_EQ(t.SetSpecial(TS_TODAY), Local(2026, 12, 14, 0, 0, 0));
    EXPECT_EQ(t.SetSpecial(TS_NOW), g_now);
    // Always is 1 and not 0, because 0 is the unset value and also the answer to an unknown code,
    // as the 9 below shows.
    EXPECT_EQ(t.SetSpecial(TS_ALWAYS), 1u);
    EXPECT_EQ(t.SetSpecial(TS_NEVER), 0xFFFFFFFFu);
    EXPECT_EQ(t.SetSpecial(9), 0u);
    // The day before the clocks go forward is one hour short.
    g_now = Local(2026, 3, 7, 12, 0, 0);
    const uint32_t midnight = t.SetSpecial(TS_TOMORROW);
    EXPECT_EQ(midnight, Local(2026, 3, 8, 0, 0, 0));
    g_now = midnight;
    // From midnight to midnight on 8 March 2026 New York has 23 hours, 82800 seconds, so tomorrow
    // cannot be today plus 86400.
    EXPECT_EQ(t.SetSpecial(TS_TOMORROW) - midnight,
              std::string(zone) == "UTC0" ? 86400u : 82800u);
  }
  // Unsigned order: never after every time, always before.
  EXPECT_LT(TIMEVALUE(kRfcExample), TIMEVALUE(TIMEVALUE::kNever));
  EXPECT_LT(TIMEVALUE(TIMEVALUE::kAlways), TIMEVALUE(kRfcExample));
  TIMEVALUE sum;
  // The offset is signed, so a negative one goes back in time.
  EXPECT_EQ(sum.AddSeconds(TIMEVALUE(kRfcExample), -37).value, kRfcExample - 37);
  EXPECT_EQ(UnsetTimeValue.value, 0u);
}

TEST_F(TimeTest, StampsAndCurrentDateTexts) {
  TIMEVALUE t;
  EXPECT_EQ(t.Parse("  19941106084937", 3), kRfcExample);
  // Leading blanks are skipped, but then 14 digits have to follow without a break.
  EXPECT_EQ(t.Parse("1994110608493", 3), 0u);   // 13 digits
  EXPECT_EQ(t.Parse("1994-1106084937", 3), 0u);
  EXPECT_EQ(t.Parse("19691231235959", 3), 0u);
  UseZone(kNewYork);
  EXPECT_EQ(t.Parse("19941106084937", 3), kRfcExample);  // always UTC

  g_now = Local(2026, 12, 14, 7, 5, 9);
  // Eight characters and the terminator fill the buffer exactly.
  char date[9];
  char time[9];
  FormatDateTimeStamps(date, time);
  EXPECT_STREQ(date, "26/12/14");
  EXPECT_STREQ(time, "07:05:09");
  // A null pointer leaves out that half; the other is still written.
  FormatDateTimeStamps(nullptr, time);
  EXPECT_STREQ(time, "07:05:09");
  char day[11];
  EXPECT_STREQ(FormatCurrentDate(day), "2026-12-14");
}

}  // namespace
