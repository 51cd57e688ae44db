#include "platform/logfile.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <strings.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "platform/profile.h"
#include "platform/timevalu.h"
#include "support/tempdir.h"
#include "support/tzguard.h"

namespace {

// The calendar clock the log sees; tests move it from day to day.
std::atomic<uint32_t> g_now{0};
uint32_t FakeNow() { return g_now.load(); }
int64_t FakeClockMs() { return 1000; }
const CLOCKSOURCE kFakeClock = {FakeNow, FakeClockMs};

// Local calendar time in the zone in force, 10:20:30 unless told.
uint32_t Local(int year, int month, int day, int hour = 10, int minute = 20, int second = 30) {
  return LocalSeconds(year, month, day, hour, minute, second);
}

// Sets a file's last-modified time as the fake clock would have left it.
void Touch(const std::string& path, uint32_t when) {
  struct timeval times[2] = {{static_cast<time_t>(when), 0}, {static_cast<time_t>(when), 0}};
  ASSERT_EQ(utimes(path.c_str(), times), 0) << path;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

const std::string kHead(126, '=');

// A literal's bytes, NUL bytes included.
template <size_t N>
std::string Bytes(const char (&text)[N]) {
  return std::string(text, N - 1);
}

struct LogFixture : ::testing::Test {
  TEMPDIR dir;
  TZGUARD tz;
  const CLOCKSOURCE* previous = nullptr;
  std::vector<PROFILE*> profiles;

  void SetUp() override {
    TZGUARD::Use("UTC");
    g_now = Local(2026, 12, 13);
    previous = SetClockSource(&kFakeClock);
  }
  void TearDown() override {
    for (PROFILE* p : profiles) p->Release();
    SetClockSource(previous);
  }
  // LOG.INI of the directory, loaded (empty when missing).
  PROFILE* LogIni(const std::string& name = "LOG.INI") {
    PROFILE* p = new PROFILE((dir / name).c_str(), 0, 0);
    p->AddRef();
    p->Read(nullptr, 0);
    profiles.push_back(p);
    return p;
  }
  std::string Entry(int n) {
    PROFILE* p = new PROFILE((dir / "LOG.INI").c_str(), 1, 0);
    p->AddRef();
    std::string key = "BACKUP_FILE" + std::to_string(n);
    int found = -1;
    std::string value = p->Get("Logfile Backup", key.c_str(), &found);
    p->Release();
    return found > 0 ? value : "<none>";
  }
  // Every key of the list's form ("BACKUP_FILE" and a number without a leading
  // zero that a list could hold) in the file, by number, with its value.
  std::map<long, std::string> ListedKeys(const std::string& name) {
    PROFILE* p = LogIni(name);
    std::map<long, std::string> listed;
    const int bytes = p->GetKeyNames("Logfile Backup", TEXTSPAN());
    std::vector<char> names(size_t(bytes > 0 ? bytes : 0) + 1, '\0');
    if (bytes > 0) p->GetKeyNames("Logfile Backup", TEXTSPAN(names.data(), bytes));
    for (const char* key = names.data(); *key; key += std::strlen(key) + 1) {
      const std::string_view text(key);
      if (text.size() < 12 || text.size() > 20 || strncasecmp(key, "BACKUP_FILE", 11) != 0 ||
          text[11] == '0' || text.find_first_not_of("0123456789", 11) != std::string_view::npos)
        continue;
      const long number = std::stol(std::string(text.substr(11)));
      if (number <= INT32_MAX) listed.emplace(number, p->Get("Logfile Backup", key));
    }
    return listed;
  }
  // A log in the directory with keep-3 backups listed in LOG.INI.
  void DatedLog(LOGFILE& log, PROFILE* ini, int keep = 3) {
    log.SetDirectory(dir.Path().c_str());
    ASSERT_EQ(log.SetBackups(ini, keep), 1);
  }
  // Opens, writes a line and closes the log on the current fake day, leaving the
  // file's time as that day's.
  void Day(LOGFILE& log, uint32_t when, const char* text) {
    g_now = when;
    ASSERT_EQ(log.Open(0), 1);
    log.WriteLine(text);
    log.Close();
    Touch(log.GetFileName(0), when);
  }
};

// --- File names -------------------------------------------------------------

TEST_F(LogFixture, FileNamesWithAndWithoutBackups) {
  struct Case {
    const char* name;
    int text;
    bool backups;
    const char* directory;
    const char* expected;
  };
  const Case cases[] = {
      {"SYSTEM", 1, true, "", "26-12-13.log"},
      {"PROXY", 1, true, "", "PROX1213.log"},
      {"FTP", 1, true, "", "FTP1213.log"},
      {"RECORDS", 0, true, "", "RECO1213.DAT"},
      {"SYSTEM", 1, false, "", "SYSTEM.TXT"},
      {"RECORDS", 0, false, "", "RECORDS.DAT"},
      {"system", 1, true, "", "syst1213.log"},  // only "SYSTEM" itself gets the year
      {"SYSTEM", 1, true, "logs", "logs/26-12-13.log"},
      {"SYSTEM", 1, true, "logs/", "logs/26-12-13.log"},
      {"PROXY", 1, false, "logs", "logs/PROXY.TXT"},
  };
  PROFILE* ini = LogIni();
  for (const Case& c : cases) {
    LOGFILE log(c.name, nullptr, c.text);
    log.SetDirectory(c.directory);
    if (c.backups) {
      ASSERT_EQ(log.SetBackups(ini, 3), 1);
    }
    EXPECT_EQ(log.GetFileName(1), c.expected) << c.name << " in '" << c.directory << "'";
  }
}

TEST_F(LogFixture, DatedNameFollowsTheLocalDate) {
  // 03:00 UTC on the 14th is still the 13th in New York.
  TZGUARD::Use(kNewYorkZone);
  g_now = Local(2026, 12, 13, 22, 0, 0);
  LOGBACKUP backup("SYSTEM", nullptr, 0);
  char text[32];
  TEXTSPAN span(text, sizeof text);
  EXPECT_STREQ(backup.MakeName(span, nullptr), "26-12-13.log");
  EXPECT_EQ(span.length, 13);
  // Cut to the span, which then tells the length written.
  TEXTSPAN small(text, 5);
  EXPECT_STREQ(backup.MakeName(small, ".TXT"), "26-1");
  EXPECT_EQ(small.length, 5);
  LOGBACKUP proxy("PROXY", nullptr, 0);
  TEXTSPAN other(text, sizeof text);
  EXPECT_STREQ(proxy.MakeName(other, ".DAT"), "PROX1213.DAT");
}

// --- Lines ------------------------------------------------------------------

TEST_F(LogFixture, WithoutBackupsEveryLineCarriesDateAndTime) {
  LOGFILE log("PROXY", "HTTP Proxy");
  log.SetDirectory(dir.Path().c_str());
  ASSERT_EQ(log.Open(1), 1);
  EXPECT_EQ(log.WriteLine("GET http://a/", " 200"), 1);
  EXPECT_EQ(log.WriteLine(nullptr, "only second"), 1);
  log.Close();
  EXPECT_EQ(log.WriteLine("after close"), 0);
  EXPECT_EQ(dir.Read("PROXY.TXT"), kHead + "\n" +
                                       "26/12/13 10:20:30 HTTP Proxy PROXY log started\n"
                                       "26/12/13 10:20:30 GET http://a/ 200\n"
                                       "26/12/13 10:20:30 only second\n"
                                       "26/12/13 10:20:30 HTTP Proxy PROXY log stopped\n");
}

// Queued or not, a line is in the file as soon as it is written (a crash loses none).
TEST_F(LogFixture, EveryLineIsWrittenThroughQueuedOrNot) {
  for (const int queued : {0, 1}) {
    SCOPED_TRACE(queued);
    LOGFILE log("PROXY", "HTTP Proxy");
    log.SetDirectory(dir.Path().c_str());
    log.SetQueued(queued);
    EXPECT_EQ(log.IsQueued(), queued);
    ASSERT_EQ(log.Open(1), 1);
    EXPECT_EQ(log.WriteLine("GET http://a/", " 200"), 1);
    EXPECT_NE(dir.Read("PROXY.TXT").find("GET http://a/ 200\n"), std::string::npos);
    log.Close();
  }
}

TEST_F(LogFixture, WithBackupsLinesCarryTimeAndTheHeadTheDate) {
  LOGFILE log("SYSTEM");
  DatedLog(log, LogIni());
  log.SetStartLine("Version", "1.0");
  ASSERT_EQ(log.Open(1), 1);
  g_now = Local(2026, 12, 13, 23, 59, 58);
  log.WriteLine("request");
  log.Close();
  EXPECT_EQ(dir.Read("26-12-13.log"), kHead + "\n" +
                                          "Sun, 13 Dec 2026 10:20:30 GMT\n"
                                          "10:20:30  log started\n"
                                          "10:20:30 Version 1.0\n"
                                          "23:59:58 request\n"
                                          "23:59:58  log stopped\n");
}

// Each line carries the clock's second when it is written: a second's stamp is
// used again only within that second, never past its end, nor when the clock
// is set back to an earlier one, with or without the date, into the file or a
// message.
TEST_F(LogFixture, EveryLineCarriesTheSecondItWasWrittenIn) {
  const struct {
    uint32_t when;
    const char* dated;  // the stamp without backups; with them its time alone
  } steps[] = {
      {Local(2026, 12, 31, 23, 59, 58), "26/12/31 23:59:58"},
      {Local(2026, 12, 31, 23, 59, 58), "26/12/31 23:59:58"},
      {Local(2026, 12, 31, 23, 59, 59), "26/12/31 23:59:59"},
      {Local(2027, 1, 1, 0, 0, 0), "27/01/01 00:00:00"},
      {Local(2027, 1, 1, 0, 0, 0), "27/01/01 00:00:00"},
      {Local(2026, 12, 31, 23, 59, 59), "26/12/31 23:59:59"},  // set back
      {Local(2027, 1, 2, 0, 0, 0), "27/01/02 00:00:00"},       // a day on, same time of day
  };
  for (int backups = 0; backups < 2; ++backups) {
    SCOPED_TRACE(backups ? "with backups" : "without backups");
    LOGFILE log("STAMPS", nullptr);
    if (backups) DatedLog(log, LogIni());
    else log.SetDirectory(dir.Path().c_str());
    ASSERT_EQ(log.Open(1), 1);
    std::string expected;
    for (const auto& step : steps) {
      g_now = step.when;
      const std::string stamp = backups ? std::string(step.dated + 9) : std::string(step.dated);
      ASSERT_EQ(log.WriteLine("line"), 1);
      expected += stamp + " line\n";
      LOGMSG message(16);
      ASSERT_EQ(log.WriteLine(message, "held"), 1);
      EXPECT_EQ(std::string(message.Stamp()), stamp);
    }
    const std::string path = log.GetFileName(0);
    log.Close();
    const std::string text = dir.Read(path.substr(path.find_last_of('/') + 1));
    const size_t first = text.find(" line\n");
    ASSERT_NE(first, std::string::npos);
    const size_t start = text.rfind('\n', first) + 1;
    const size_t end = text.rfind(" line\n") + 6;
    EXPECT_EQ(text.substr(start, end - start), expected);
  }
}

TEST_F(LogFixture, EscapeFlagKeepsEveryCallOnOneLine) {
  struct Case {
    const char* text;
    const char* escaped;
  };
  const Case cases[] = {
      {"a\tb\\c", "a\\tb\\\\c"},
      {"\a\b\f\n\r\t\v\\", "\\a\\b\\f\\n\\r\\t\\v\\\\"},
      {"GET /x HTTP/1.0\r\nHost: evil", "GET /x HTTP/1.0\\r\\nHost: evil"},
      {"plain \"quoted\" \x01 text", "plain \"quoted\" \x01 text"},  // others unchanged
  };
  for (const Case& c : cases) {
    LOGFILE log("ESC", nullptr);
    log.SetDirectory(dir.Path().c_str());
    log.SetEscape(1);
    ASSERT_EQ(log.Open(1), 1);
    log.WriteLine(c.text, c.text);
    log.Close();
    std::vector<std::string> lines = Lines(dir.Read("ESC.TXT"));
    ASSERT_EQ(lines.size(), 4u) << c.escaped;
    EXPECT_EQ(lines[2], "26/12/13 10:20:30 " + std::string(c.escaped) + c.escaped);
  }
  LOGFILE raw("RAW", nullptr);
  raw.SetDirectory(dir.Path().c_str());
  ASSERT_EQ(raw.Open(1), 1);
  raw.WriteLine("a\tb\\c");
  raw.Close();
  EXPECT_EQ(Lines(dir.Read("RAW.TXT"))[2], "26/12/13 10:20:30 a\tb\\c");
}

TEST_F(LogFixture, LinesIntoAMessageGoToItsStampAndBlock) {
  LOGMSG message(12);
  EXPECT_STREQ(message.ClassName(), "LOGMSG");
  EXPECT_EQ(message.ClassTag(), MakeTag("LMSG"));
  EXPECT_EQ(message.Magic(), MakeTag("LMSG"));
  EXPECT_EQ(message.BlockLength(), 12u);

  // A closed log fills the message the way it would write the line.
  LOGFILE log("PROXY", "HTTP Proxy");
  log.SetDirectory(dir.Path().c_str());
  log.SetEscape(1);
  EXPECT_EQ(log.WriteLine(message, "a\tb", "c"), 1);
  EXPECT_STREQ(message.Stamp(), "26/12/13 10:20:30");
  EXPECT_STREQ(message.Text(), "a\\tbc");
  EXPECT_EQ(message.TextLength(), 5u);
  EXPECT_FALSE(dir.Exists("PROXY.TXT"));

  // Cut to the block, NUL included; a dated log stamps the time only.
  LOGFILE dated("SYSTEM");
  DatedLog(dated, LogIni());
  g_now = Local(2026, 12, 13, 23, 59, 58);
  EXPECT_EQ(dated.WriteLine(message, "0123456789", "abcdef"), 1);
  EXPECT_STREQ(message.Stamp(), "23:59:58");
  EXPECT_STREQ(message.Text(), "0123456789a");
  EXPECT_EQ(message.TextLength(), 11u);

  // Without a block only the stamp is kept.
  LOGMSG none(0);
  EXPECT_EQ(log.WriteLine(none, "text"), 0);
  EXPECT_STREQ(none.Text(), "");
  EXPECT_STREQ(none.Stamp(), "26/12/13 23:59:58");
  std::string big(100, 's');
  EXPECT_EQ(none.Set(big.c_str(), "x"), 0);
  EXPECT_EQ(std::strlen(none.Stamp()), LOGMSG::kStampSize - 1);
}

TEST_F(LogFixture, OpenFailureLeavesTheLogClosed) {
  LOGFILE log("SYSTEM");
  log.SetDirectory((dir / "missing").c_str());
  EXPECT_EQ(log.Open(1), 0);
  EXPECT_EQ(log.IsOpen(), 0);
  EXPECT_EQ(log.WriteLine("lost"), 0);
  EXPECT_EQ(log.WriteRaw("x", 1), 0);
  log.Close();  // nothing to close
  EXPECT_FALSE(std::filesystem::exists(dir / "missing"));
}

TEST_F(LogFixture, ResetEmptiesTheFileOpenOrClosed) {
  LOGFILE log("SYSTEM");
  log.SetDirectory(dir.Path().c_str());
  ASSERT_EQ(log.Open(1), 1);
  log.WriteLine("old");
  log.Reset();
  EXPECT_EQ(log.IsOpen(), 1);
  log.WriteLine("new");
  log.Close();
  std::string text = dir.Read("SYSTEM.TXT");
  EXPECT_EQ(text.find("old"), std::string::npos);
  EXPECT_NE(text.find("new"), std::string::npos);

  log.Reset();  // closed: emptied, head and stop line only
  EXPECT_EQ(log.IsOpen(), 0);
  EXPECT_EQ(dir.Read("SYSTEM.TXT"), kHead + "\n" +
                                        "26/12/13 10:20:30  log started\n"
                                        "26/12/13 10:20:30  log stopped\n");
}

TEST_F(LogFixture, BinaryLogWritesRecordsOnly) {
  LOGFILE log("RECORDS", nullptr, 0);
  log.SetDirectory(dir.Path().c_str());
  ASSERT_EQ(log.Open(1), 1);
  struct Record {
    uint32_t length;
    char data[12];
  } out{sizeof(Record), "record one"};
  EXPECT_EQ(log.WriteRaw(&out, sizeof out), 1);
  EXPECT_EQ(log.WriteLine("not a record line"), 1);
  log.Close();
  std::string bytes = dir.Read("RECORDS.DAT");
  ASSERT_GE(bytes.size(), sizeof out);
  EXPECT_EQ(bytes.find('='), std::string::npos);  // no head
  EXPECT_EQ(bytes.find("log stopped"), std::string::npos);

  FILE* file = std::fopen((dir / "RECORDS.DAT").c_str(), "rb");
  ASSERT_NE(file, nullptr);
  Record in{};
  EXPECT_EQ(log.ReadRecord(file, &in, sizeof in), 1);
  EXPECT_STREQ(in.data, "record one");
  std::rewind(file);
  EXPECT_EQ(log.ReadRecord(file, &in, sizeof in + 4), 0);  // length differs
  std::fseek(file, 0, SEEK_END);
  EXPECT_EQ(log.ReadRecord(file, &in, sizeof in), 0);  // at the end
  std::rewind(file);
  LOGFILE text("TEXT");
  EXPECT_EQ(text.ReadRecord(file, &in, sizeof in), 0);  // text logs hold no records
  std::fclose(file);

  // A record cut short at the end of the file.
  dir.Write("CUT.DAT", bytes.substr(0, 8));
  file = std::fopen((dir / "CUT.DAT").c_str(), "rb");
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(log.ReadRecord(file, &in, sizeof in), 0);
  std::fclose(file);
}

// --- Copies -----------------------------------------------------------------

TEST_F(LogFixture, CopyToReopensWithoutHeadOrStopLines) {
  LOGFILE log("SYSTEM");
  log.SetDirectory(dir.Path().c_str());
  ASSERT_EQ(log.Open(1), 1);
  log.WriteLine("before");
  EXPECT_EQ(log.CopyTo((dir / "SYSTEM.LOG").c_str()), LOGFILE::kCopied);
  EXPECT_EQ(log.IsOpen(), 1);
  log.WriteLine("after");
  log.Close();
  EXPECT_EQ(dir.Read("SYSTEM.LOG"), kHead + "\n" +
                                        "26/12/13 10:20:30  log started\n"
                                        "26/12/13 10:20:30 before\n");
  EXPECT_EQ(dir.Read("SYSTEM.TXT"), dir.Read("SYSTEM.LOG") +
                                        "26/12/13 10:20:30 after\n"
                                        "26/12/13 10:20:30  log stopped\n");
}

TEST_F(LogFixture, CopyToReportsEachFailure) {
  LOGFILE log("SYSTEM");
  log.SetDirectory(dir.Path().c_str());
  EXPECT_EQ(log.CopyTo((dir / "copy").c_str()), LOGFILE::kSourceFailed);  // never written
  EXPECT_FALSE(dir.Exists("copy"));

  ASSERT_EQ(log.Open(1), 1);
  EXPECT_EQ(log.CopyTo((dir / "no/such/dir/copy").c_str()), LOGFILE::kTargetFailed);
  EXPECT_EQ(log.WriteLine("still open"), 1);
  EXPECT_EQ(log.CopyTo(dir.Path().c_str()), LOGFILE::kTargetFailed);  // a directory
  EXPECT_EQ(log.IsOpen(), 1);
  if (std::filesystem::exists("/dev/full")) {
    EXPECT_EQ(log.CopyTo("/dev/full"), LOGFILE::kWriteFailed);
    EXPECT_EQ(log.IsOpen(), 1);
  }
  log.Close();
  // Closed logs are copied and stay closed.
  EXPECT_EQ(log.CopyTo((dir / "copy").c_str()), LOGFILE::kCopied);
  EXPECT_EQ(log.IsOpen(), 0);
  EXPECT_EQ(dir.Read("copy"), dir.Read("SYSTEM.TXT"));
}

// --- Dated backups ----------------------------------------------------------

TEST_F(LogFixture, KeepThreeRotationAcrossDays) {
  PROFILE* ini = LogIni();
  LOGFILE log("SYSTEM");
  DatedLog(log, ini);
  const std::string d = dir.Path() + "/";
  for (int day = 10; day <= 12; ++day)
    Day(log, Local(2026, 12, day), ("day " + std::to_string(day)).c_str());
  EXPECT_EQ(Entry(1), d + "26-12-10.log");
  EXPECT_EQ(Entry(2), d + "26-12-11.log");
  EXPECT_EQ(Entry(3), d + "26-12-12.log");
  EXPECT_NE(dir.Read("LOG.INI").find("[Logfile Backup]"), std::string::npos);

  // A new day drops the oldest entry and its file.
  Day(log, Local(2026, 12, 13), "day 13");
  EXPECT_FALSE(dir.Exists("26-12-10.log"));
  EXPECT_EQ(Entry(1), d + "26-12-11.log");
  EXPECT_EQ(Entry(2), d + "26-12-12.log");
  EXPECT_EQ(Entry(3), d + "26-12-13.log");
  EXPECT_EQ(Entry(4), "<none>");

  Day(log, Local(2026, 12, 14), "day 14");
  EXPECT_FALSE(dir.Exists("26-12-11.log"));
  for (const char* kept : {"26-12-12.log", "26-12-13.log", "26-12-14.log"})
    EXPECT_TRUE(dir.Exists(kept)) << kept;
  EXPECT_EQ(Entry(1), d + "26-12-12.log");
  EXPECT_EQ(Entry(3), d + "26-12-14.log");
  EXPECT_NE(dir.Read("26-12-13.log").find("day 13"), std::string::npos);
}

TEST_F(LogFixture, ListLongerThanKeepShrinksToKeep) {
  // Another keep count before: five entries, now keep 3.
  const std::string d = dir.Path() + "/";
  std::string ini = "[Logfile Backup]\n";
  for (int i = 1; i <= 5; ++i) {
    const std::string name = "26-12-0" + std::to_string(i) + ".log";
    dir.Write(name, "old\n");
    ini += "BACKUP_FILE" + std::to_string(i) + " = " + d + name + "\n";
  }
  dir.Write("LOG.INI", ini);
  LOGFILE log("SYSTEM");
  DatedLog(log, LogIni());
  ASSERT_EQ(log.Open(0), 1);
  log.Close();
  for (const char* gone : {"26-12-01.log", "26-12-02.log", "26-12-03.log"})
    EXPECT_FALSE(dir.Exists(gone)) << gone;
  EXPECT_EQ(Entry(1), d + "26-12-04.log");
  EXPECT_EQ(Entry(2), d + "26-12-05.log");
  EXPECT_EQ(Entry(3), d + "26-12-13.log");
  EXPECT_EQ(Entry(4), "<none>");
  EXPECT_EQ(Entry(5), "<none>");
}

TEST_F(LogFixture, SameDayReopenAppendsAndLeavesTheListAlone) {
  PROFILE* ini = LogIni();
  LOGFILE log("PROXY", "HTTP Proxy");
  DatedLog(log, ini);
  Day(log, Local(2026, 12, 12), "yesterday");
  Day(log, Local(2026, 12, 13, 8), "morning");
  const std::string before = dir.Read("LOG.INI");
  Day(log, Local(2026, 12, 13, 18), "evening");
  EXPECT_EQ(dir.Read("LOG.INI"), before);
  const std::string text = dir.Read("PROX1213.log");
  EXPECT_NE(text.find("morning"), std::string::npos);
  EXPECT_NE(text.find("evening"), std::string::npos);
  EXPECT_EQ(Entry(2), dir.Path() + "/PROX1213.log");
  EXPECT_EQ(Entry(3), "<none>");
}

TEST_F(LogFixture, FileFromAnotherDayStartsAfresh) {
  // The same dated name a year ago: not today's log.
  LOGFILE log("PROXY");
  DatedLog(log, LogIni());
  dir.Write("PROX1213.log", "last year's line\n");
  Touch(dir / "PROX1213.log", Local(2025, 12, 13));
  ASSERT_EQ(log.Open(0), 1);
  log.WriteLine("this year");
  log.Close();
  const std::string text = dir.Read("PROX1213.log");
  EXPECT_EQ(text.find("last year"), std::string::npos);
  EXPECT_EQ(text.rfind(kHead, 0), 0u);
  EXPECT_NE(text.find("this year"), std::string::npos);

  // A log without backups keeps appending: every line carries its date.
  dir.Write("PLAIN.TXT", "older line\n");
  Touch(dir / "PLAIN.TXT", Local(2025, 12, 13));
  LOGFILE plain("PLAIN");
  plain.SetDirectory(dir.Path().c_str());
  ASSERT_EQ(plain.Open(0), 1);
  plain.Close();
  EXPECT_EQ(dir.Read("PLAIN.TXT").rfind("older line\n", 0), 0u);
}

TEST_F(LogFixture, DatedNameComingRoundAgainIsNeverDeleted) {
  // Names without year repeat: last year's entry for today's name is still listed.
  const std::string d = dir.Path() + "/";
  dir.Write("PROX1211.log", "x\n");
  dir.Write("PROX1212.log", "x\n");
  dir.Write("PROX1213.log", "earlier today\n");
  Touch(dir / "PROX1213.log", Local(2026, 12, 13, 1));
  dir.Write("LOG.INI", "[Logfile Backup]\nBACKUP_FILE1 = " + d + "PROX1213.log\nBACKUP_FILE2 = " +
                           d + "PROX1211.log\nBACKUP_FILE3 = " + d + "PROX1212.log\n");
  LOGFILE log("PROXY");
  DatedLog(log, LogIni());
  ASSERT_EQ(log.Open(0), 1);  // drops entry 1, which is the open file
  log.WriteLine("kept");
  log.Close();
  EXPECT_EQ(dir.Read("PROX1213.log").rfind("earlier today\n", 0), 0u);
  EXPECT_EQ(Entry(1), d + "PROX1211.log");
  EXPECT_EQ(Entry(3), d + "PROX1213.log");
}

TEST_F(LogFixture, OldEntryForTodaysNameDoesNotDeleteItLater) {
  const std::string d = dir.Path() + "/";
  dir.Write("PROX1212.log", "x\n");
  dir.Write("PROX1213.log", "last year\n");
  Touch(dir / "PROX1213.log", Local(2025, 12, 13));
  dir.Write("LOG.INI", "[Logfile Backup]\nBACKUP_FILE1 = " + d + "PROX1213.log\nBACKUP_FILE2 = " +
                           d + "PROX1212.log\n");
  LOGFILE log("PROXY");
  DatedLog(log, LogIni());
  Day(log, Local(2026, 12, 13), "this year");
  Day(log, Local(2026, 12, 14), "next day");
  // The file written yesterday is still listed, so it is still there.
  EXPECT_NE(dir.Read("PROX1213.log").find("this year"), std::string::npos);
  EXPECT_EQ(Entry(1), d + "PROX1212.log");
  EXPECT_EQ(Entry(2), d + "PROX1213.log");
  EXPECT_EQ(Entry(3), d + "PROX1214.log");
}

TEST_F(LogFixture, HostileListDeletesNothingButOwnDatedFiles) {
  TEMPDIR outside;
  outside.Write("26-12-01.log", "keep me\n");
  outside.Write("users.dat", "keep me\n");
  std::filesystem::create_directory(dir / "logs");
  std::filesystem::create_directory(dir / "logs/sub");
  const std::string logs = dir / "logs";
  dir.Write("logs/KESTRIL.INI", "[Server]\n");
  dir.Write("logs/sub/26-12-02.log", "keep me\n");
  dir.Write("26-12-03.log", "keep me\n");
  std::filesystem::create_directory(dir / "logs/26-12-04.log");
  dir.Write("logs/26-12-05.log", "mine\n");
  const std::string open = logs + "/26-12-13.log";
  const std::string entries[] = {
      outside / "26-12-01.log",       // another directory
      logs + "/sub/26-12-02.log",     // a directory below
      logs + "/../26-12-03.log",      // the parent by "..";
      logs + "/KESTRIL.INI",          // not a log file
      logs + "/26-12-04.log",         // a directory with a log's name
      logs + "/./26-12-13.log",       // the open file spelt differently
      outside / "users.dat",          // anything anywhere
      logs + "/26-12-05.log",         // an old log of ours
      logs + "/26-12-06.log",         // already gone
  };
  std::string ini = "[Logfile Backup]\n";
  int n = 0;
  for (const std::string& e : entries) ini += "BACKUP_FILE" + std::to_string(++n) + " = " + e + "\n";
  dir.Write("logs/LOG.INI", ini);

  // Today's file already exists, so deleting it would show.
  dir.Write("logs/26-12-13.log", "earlier today\n");
  Touch(open, Local(2026, 12, 13, 1));
  PROFILE* p = LogIni("logs/LOG.INI");
  LOGFILE log("SYSTEM");
  log.SetDirectory(logs.c_str());
  ASSERT_EQ(log.SetBackups(p, 1), 1);
  ASSERT_EQ(log.Open(0), 1);
  log.WriteLine("after rotation");
  log.Close();

  EXPECT_EQ(outside.Read("26-12-01.log"), "keep me\n");
  EXPECT_EQ(dir.Read("logs/sub/26-12-02.log"), "keep me\n");
  EXPECT_EQ(dir.Read("26-12-03.log"), "keep me\n");
  EXPECT_TRUE(dir.Exists("logs/KESTRIL.INI"));
  EXPECT_TRUE(std::filesystem::is_directory(dir / "logs/26-12-04.log"));
  EXPECT_EQ(outside.Read("users.dat"), "keep me\n");
  EXPECT_FALSE(dir.Exists("logs/26-12-05.log"));
  const std::string text = dir.Read("logs/26-12-13.log");
  EXPECT_EQ(text.rfind("earlier today\n", 0), 0u);
  EXPECT_NE(text.find("after rotation"), std::string::npos);
  const std::string list = dir.Read("logs/LOG.INI");
  EXPECT_EQ(list, "[Logfile Backup]\nBACKUP_FILE1 = " + open + "\n");
}

TEST_F(LogFixture, MalformedListLosesNoLog) {
  TEMPDIR outside;
  outside.Write("26-12-01.log", "keep me\n");
  std::string many = "[Logfile Backup]\n";
  for (int i = 1; i <= 2000; ++i)
    many += "BACKUP_FILE" + std::to_string(i) + " = " + outside.Path() + "/" +
            (i % 2 ? "26-12-01.log" : "../" + std::string(i % 50, 'x')) + "\n";
  struct Case {
    const char* what;
    std::string ini;
  };
  const Case cases[] = {
      {"binary bytes", std::string("\x00\xff[\x01]\n=\n\xfe=\xfd\n", 12)},
      {"no section", "BACKUP_FILE1 = " + outside.Path() + "/26-12-01.log\n"},
      {"cut section line", "[Logfile Backup\nBACKUP_FILE1 = x"},
      {"keys without values", "[Logfile Backup]\nBACKUP_FILE1\nBACKUP_FILE2 =\n"},
      {"odd numbers",
       "[Logfile Backup]\nBACKUP_FILE0 = a\nBACKUP_FILE-1 = b\nBACKUP_FILE01 = c\n"
       "BACKUP_FILE99999999999999999999 = d\nBACKUP_FILEx = e\nBACKUP_FILE = f\n"},
      {"empty entry numbered after the others",
       "[Logfile Backup]\nBACKUP_FILE1 = " + outside.Path() + "/26-12-01.log\nBACKUP_FILE4 = \n"},
      {"entry numbered beyond the list's length",
       "[Logfile Backup]\nBACKUP_FILE1 = a\nBACKUP_FILE9999999 = b\nBACKUP_FILE2147483647 = c\n"},
      {"values cut by NUL bytes",
       Bytes("[Logfile Backup]\nBACKUP_FILE1 =\0\0 x.log\nBACKUP_FILE2 = y\x01\0z\n")},
      {"binary value before a cut key",
       Bytes("[Logfile Backup]\nBACKUP_FILs/24-01-02.log\nBACKUP_FILE1 = logs/../othe\x01\0c"
             "\0\0\0\x04\xc8r/SYST0103.\x94\x90\x98\xf5\xbd\xbe\xbc\xb3UP_FILE3 = 24\xee-01-03.log"
             "\nBACKUP_FILE4 = ")},
      {"huge value", "[Logfile Backup]\nBACKUP_FILE1 = " + std::string(5000, 'v') + "\n"},
      {"huge key", "[Logfile Backup]\n" + std::string(5000, 'K') + " = 1\n"},
      {"many entries", many},
  };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string sub = "m" + std::to_string(++round);
    std::filesystem::create_directory(dir / sub);
    dir.Write(sub + "/LOG.INI", c.ini);
    PROFILE* p = LogIni(sub + "/LOG.INI");
    LOGFILE log("SYSTEM");
    log.SetDirectory((dir / sub).c_str());
    ASSERT_EQ(log.SetBackups(p, 3), 1);
    ASSERT_EQ(log.Open(0), 1);
    EXPECT_EQ(log.WriteLine("still logging"), 1);
    log.Close();
    EXPECT_NE(dir.Read(sub + "/26-12-13.log").find("still logging"), std::string::npos);
    // Today's file ends the list, whatever came before, and no more than the
    // kept number of entries stay.
    const std::map<long, std::string> listed = ListedKeys(sub + "/LOG.INI");
    ASSERT_FALSE(listed.empty());
    EXPECT_LE(listed.size(), 3u);
    EXPECT_EQ(listed.rbegin()->second, dir / (sub + "/26-12-13.log"));
    // Opened again the same day, the list stays as it is.
    const std::string once = dir.Read(sub + "/LOG.INI");
    LOGFILE reopened("SYSTEM");
    reopened.SetDirectory((dir / sub).c_str());
    ASSERT_EQ(reopened.SetBackups(LogIni(sub + "/LOG.INI"), 3), 1);
    ASSERT_EQ(reopened.Open(0), 1);
    reopened.Close();
    EXPECT_EQ(dir.Read(sub + "/LOG.INI"), once);
  }
  EXPECT_EQ(outside.Read("26-12-01.log"), "keep me\n");
}

TEST_F(LogFixture, ListWithCrLfLinesIsRead) {
  const std::string d = dir.Path() + "/";
  for (const char* name : {"26-12-10.log", "26-12-11.log", "26-12-12.log"}) dir.Write(name, "\n");
  dir.Write("LOG.INI", "[Logfile Backup]\r\nBACKUP_FILE1 = " + d + "26-12-10.log\r\nBACKUP_FILE2 = " +
                           d + "26-12-11.log\r\nBACKUP_FILE3 = " + d + "26-12-12.log\r\n");
  LOGFILE log("SYSTEM");
  DatedLog(log, LogIni());
  ASSERT_EQ(log.Open(0), 1);
  log.Close();
  EXPECT_FALSE(dir.Exists("26-12-10.log"));
  EXPECT_EQ(Entry(1), d + "26-12-11.log");
  EXPECT_EQ(Entry(3), d + "26-12-13.log");
  EXPECT_EQ(dir.Read("LOG.INI").find('\r'), std::string::npos);
}

TEST_F(LogFixture, MissingOrUnloadedListLosesNoLog) {
  // A profile that failed to load takes no entries and writes no file.
  PROFILE* unloaded = new PROFILE((dir / "LOG.INI").c_str(), 1, 0);
  unloaded->AddRef();
  profiles.push_back(unloaded);
  ASSERT_EQ(unloaded->IsLoaded(), 0);
  LOGFILE log("SYSTEM");
  DatedLog(log, unloaded);
  ASSERT_EQ(log.Open(0), 1);
  EXPECT_EQ(log.WriteLine("logged"), 1);
  log.Close();
  EXPECT_NE(dir.Read("26-12-13.log").find("logged"), std::string::npos);
  EXPECT_FALSE(dir.Exists("LOG.INI"));

  // A loaded empty list starts with today's file.
  LOGFILE second("PROXY");
  DatedLog(second, LogIni());
  ASSERT_EQ(second.Open(0), 1);
  second.Close();
  EXPECT_EQ(Entry(1), dir / "PROX1213.log");
}

TEST_F(LogFixture, BackupSettings) {
  PROFILE* ini = LogIni();
  LOGBACKUP backup("SYSTEM", nullptr, 3);
  EXPECT_EQ(backup.IsEnabled(), 0);
  EXPECT_EQ(backup.Rotate("x"), 0);
  EXPECT_EQ(backup.Configure(ini, 0, nullptr), 0);
  EXPECT_EQ(backup.Rotate("x"), 0);
  EXPECT_EQ(backup.Configure(ini, 2, "Other"), 1);
  EXPECT_STREQ(backup.Section(), "Other");
  EXPECT_STREQ(backup.KeyPrefix(), "BACKUP_FILE");
  EXPECT_EQ(backup.Configure(ini, 2, nullptr), 1);
  EXPECT_STREQ(backup.Section(), "Other");

  LOGFILE text("SYSTEM");
  ASSERT_EQ(text.SetBackups(ini, 3), 1);
  EXPECT_STREQ(text.Backups()->Section(), "Logfile Backup");
  LOGFILE binary("RECORDS", nullptr, 0);
  ASSERT_EQ(binary.SetBackups(ini, 3), 1);
  EXPECT_STREQ(binary.Backups()->Section(), "Data Backup");
  binary.SetDirectory(dir.Path().c_str());
  ASSERT_EQ(binary.Open(0), 1);
  binary.Close();
  EXPECT_NE(dir.Read("LOG.INI").find("[Data Backup]"), std::string::npos);
}

// --- Threads ----------------------------------------------------------------

TEST_F(LogFixture, ConcurrentWritersProduceWholeLines) {
  constexpr int kThreads = 8;
  constexpr int kLines = 400;
  LOGFILE log("SYSTEM");
  log.SetDirectory(dir.Path().c_str());
  log.SetEscape(1);
  ASSERT_EQ(log.Open(1), 1);
  const std::string filler(150, '.');
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&log, &filler, t] {
      for (int i = 0; i < kLines; ++i)
        log.WriteLine(("T" + std::to_string(t) + " " + filler).c_str(), "\n|end");
    });
  }
  // A viewer copies the log meanwhile.
  threads.emplace_back([&] {
    for (int i = 0; i < 20; ++i) log.CopyTo((dir / "view.LOG").c_str());
  });
  for (std::thread& th : threads) th.join();
  log.Close();

  std::vector<std::string> lines = Lines(dir.Read("SYSTEM.TXT"));
  ASSERT_EQ(lines.size(), 3u + kThreads * kLines);
  int counts[kThreads] = {};
  const std::string tail = " " + filler + "\\n|end";
  for (size_t i = 2; i + 1 < lines.size(); ++i) {
    const std::string& line = lines[i];
    ASSERT_EQ(line.rfind("26/12/13 10:20:30 T", 0), 0u) << line;
    const int t = line[19] - '0';
    ASSERT_TRUE(t >= 0 && t < kThreads) << line;
    ASSERT_EQ(line.substr(20), tail) << line;
    ++counts[t];
  }
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(counts[t], kLines) << t;
}

// Lines written by several threads while the clock moves on: each line whole,
// stamped as the log's layout has it with the second it was written in, every
// thread's lines there once and in its order, and the stamps never going back
// down the file (the stamp is taken as the line is written).
TEST_F(LogFixture, ConcurrentWritersWhileTheClockMovesKeepOrderAndLayout) {
  constexpr int kThreads = 6;
  constexpr int kLines = 300;
  const struct {
    const char* name;
    int backups;
    int escape;
  } cases[] = {
      {"dated lines", 0, 0},
      {"dated lines, escaped", 0, 1},
      {"time-only lines", 1, 0},
      {"time-only lines, escaped", 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    g_now = Local(2026, 12, 13, 10, 20, 30);
    const std::string name = std::string("MOVE") + char('A' + (c.backups * 2 + c.escape));
    LOGFILE log(name.c_str(), nullptr);
    if (c.backups) DatedLog(log, LogIni(name + ".INI"));
    else log.SetDirectory(dir.Path().c_str());
    log.SetEscape(c.escape);
    ASSERT_EQ(log.Open(1), 1);
    std::atomic<bool> writing{true};
    // The clock: a second on every few hundred microseconds, at most 200.
    std::thread clock([&] {
      for (int tick = 0; tick < 200 && writing.load(); ++tick) {
        std::this_thread::sleep_for(std::chrono::microseconds(300));
        g_now = g_now.load() + 1;
      }
    });
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t) {
      writers.emplace_back([&log, &c, t] {
        for (int i = 0; i < kLines; ++i) {
          const std::string text = "w" + std::to_string(t) + (c.escape ? "\t" : " ") + std::to_string(i);
          EXPECT_EQ(log.WriteLine(text.c_str(), "|"), 1);
        }
      });
    }
    for (std::thread& writer : writers) writer.join();
    writing = false;
    clock.join();
    const std::string path = log.GetFileName(0);
    log.Close();

    const std::vector<std::string> lines = Lines(dir.Read(path.substr(path.find_last_of('/') + 1)));
    const size_t stampLength = c.backups ? 8 : 17;
    const std::regex stamp(c.backups ? "[0-9]{2}:[0-9]{2}:[0-9]{2}" : "26/12/13 [0-9]{2}:[0-9]{2}:[0-9]{2}");
    int next[kThreads] = {};
    std::string lastStamp;
    int written = 0;
    for (const std::string& line : lines) {
      if (line.find("|") == std::string::npos) continue;  // head, start and stop lines
      ASSERT_GT(line.size(), stampLength + 1) << line;
      const std::string lineStamp = line.substr(0, stampLength);
      ASSERT_TRUE(std::regex_match(lineStamp, stamp)) << line;
      ASSERT_EQ(line[stampLength], ' ') << line;
      EXPECT_GE(lineStamp, lastStamp) << line;
      lastStamp = lineStamp;
      const std::string body = line.substr(stampLength + 1);
      const std::string gap = c.escape ? "\\t" : " ";
      ASSERT_EQ(body[0], 'w') << line;
      const size_t at = body.find(gap);
      ASSERT_NE(at, std::string::npos) << line;
      const int t = std::stoi(body.substr(1, at - 1));
      ASSERT_TRUE(t >= 0 && t < kThreads) << line;
      EXPECT_EQ(body, "w" + std::to_string(t) + gap + std::to_string(next[t]) + "|") << line;
      ++next[t];
      ++written;
    }
    EXPECT_EQ(written, kThreads * kLines);
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(next[t], kLines) << t;
  }
}

}  // namespace

// --- Lines on disk at once; writes that fail --------------------------------

namespace {

std::mutex g_reportsLock;
std::vector<std::string> g_reports;
void NoteReport(const char* line) {
  std::lock_guard<std::mutex> guard(g_reportsLock);
  g_reports.push_back(line);
}

// The number of whole lines "<prefix><n>" for each n of the files' text.
std::map<int, int> NumberedLines(const std::string& text, const std::string& prefix) {
  std::map<int, int> seen;
  for (const std::string& line : Lines(text)) {
    const size_t at = line.find(prefix);
    if (at == std::string::npos) continue;
    const std::string number = line.substr(at + prefix.size());
    if (!number.empty() && number.find_first_not_of("0123456789") == std::string::npos &&
        number.size() == 4)
      ++seen[std::stoi(number)];
  }
  return seen;
}

}  // namespace

// A line is in the file when the call returns: another reader sees it while the
// log stays open, and a process that ends without any clean-up (no stdio flush)
// loses none.
TEST_F(LogFixture, EveryLineIsInTheFileWhenTheCallReturns) {
  LOGFILE log("PROXY", "HTTP Proxy");
  log.SetDirectory(dir.Path().c_str());
  ASSERT_EQ(log.Open(1), 1);
  ASSERT_EQ(log.WriteLine("GET http://a/ 200"), 1);
  EXPECT_NE(dir.Read("PROXY.TXT").find("10:20:30 GET http://a/ 200\n"), std::string::npos);
  log.Close();

  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    LOGFILE killed("KILLED", "Killed");
    killed.SetDirectory(dir.Path().c_str());
    int written = killed.Open(1);
    for (int n = 0; n < 3; ++n) written += killed.WriteLine("request ", std::to_string(1000 + n).c_str());
    _exit(written == 4 ? 0 : 1);  // no destructor, no flush
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  const std::map<int, int> seen = NumberedLines(dir.Read("KILLED.TXT"), "request ");
  EXPECT_EQ(seen, (std::map<int, int>{{1000, 1}, {1001, 1}, {1002, 1}}));
}

// The file fails under the open log: the failure is reported (hook and standard
// error), the file is opened again and the log goes on; lines that could not be
// written are counted and the first line written again is followed by one that
// says how many and why.
TEST_F(LogFixture, AFailingFileIsReportedAndTheLogGoesOn) {
  // The log's own descriptor for the file, found from outside.
  auto logDescriptor = [this](const std::string& name) {
    const std::string path = dir / name;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
      std::error_code ec;
      if (std::filesystem::read_symlink(entry.path(), ec).string() == path)
        return std::atoi(entry.path().filename().c_str());
    }
    return -1;
  };
  struct CASE {
    const char* name;
    std::function<void()> breakIt;
    std::function<void()> mendIt;
    int lost;  // of the three lines written while broken
    const char* note;
  } cases[] = {
      {"the descriptor closed under the log",
       [&] { ASSERT_EQ(close(logDescriptor("PROXY.TXT")), 0); }, [] {}, 0,
       "the log's file failed (Bad file descriptor) and was opened again; no line was lost"},
      {"the disk full",
       [&] {
         // The path now leads to a device that is always full, and the file the
         // log had open is gone from under it.
         std::filesystem::rename(dir / "PROXY.TXT", dir / "PROXY.OLD");
         std::filesystem::create_symlink("/dev/full", dir / "PROXY.TXT");
         ASSERT_EQ(close(logDescriptor("PROXY.OLD")), 0);
       },
       [&] { std::filesystem::remove(dir / "PROXY.TXT"); }, 3,
       "3 line(s) could not be written to the log (No space left on device); it is written again"},
  };
  LOGFILE::SetFailureHook(&NoteReport);
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.name);
    g_reports.clear();
    std::filesystem::remove(dir / "PROXY.TXT");
    std::filesystem::remove(dir / "PROXY.OLD");
    LOGFILE log("PROXY", "HTTP Proxy");
    log.SetDirectory(dir.Path().c_str());
    ASSERT_EQ(log.Open(1), 1);
    ASSERT_EQ(log.WriteLine("line 0000"), 1);
    c.breakIt();
    int written = 0;
    for (int n = 1; n <= 3; ++n) written += log.WriteLine(("line 000" + std::to_string(n)).c_str());
    EXPECT_EQ(written, 3 - c.lost);
    EXPECT_EQ(log.LostLines(), uint64_t(c.lost));
    EXPECT_EQ(log.IsOpen(), 1) << "a failing log stays open";
    c.mendIt();
    EXPECT_EQ(log.WriteLine("line 0004"), 1);
    EXPECT_EQ(log.LostLines(), 0u);
    log.Close();

    const std::string text = dir.Read("PROXY.TXT") + (c.lost ? dir.Read("PROXY.OLD") : "");
    std::map<int, int> expected;
    for (int n = 0; n <= 4; ++n)
      if (n == 0 || n == 4 || !c.lost) expected[n] = 1;
    EXPECT_EQ(NumberedLines(text, "line "), expected) << text;
    EXPECT_NE(text.find(std::string(c.note) + "\n"), std::string::npos) << text;
    ASSERT_EQ(g_reports.size(), 2u);
    EXPECT_NE(g_reports[0].find("failed"), std::string::npos) << g_reports[0];
    EXPECT_EQ(g_reports[1], c.note);
  }
  LOGFILE::SetFailureHook(nullptr);
}

// A file that reached the largest size the process may write (EFBIG) is moved
// aside and a new one started: no request's line is lost or cut.
TEST_F(LogFixture, AFileAtTheSizeLimitIsMovedAsideAndNoLineIsLost) {
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The program ignores SIGXFSZ so that such a write fails instead of ending it.
    signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{4000, 4000};
    setrlimit(RLIMIT_FSIZE, &limit);
    LOGFILE log("PROXY", "HTTP Proxy");
    log.SetDirectory(dir.Path().c_str());
    int ok = log.Open(1);
    for (int n = 0; n < 150; ++n) {
      char text[32];
      std::snprintf(text, sizeof text, "request %04d", n);
      ok &= log.WriteLine("HTTP request for 127.0.0.1/a/page.html; result = 200 OK ", text);
    }
    log.Close();
    _exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0) << "every line was written";
  std::string text;
  int files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir.Path()))
    if (entry.path().filename().string().rfind("PROXY.TXT", 0) == 0) {
      text += dir.Read(entry.path().filename().string()) + "\n";
      ++files;
    }
  EXPECT_GE(files, 2) << "the full file was kept beside the new one";
  const std::map<int, int> seen = NumberedLines(text, "OK request ");
  EXPECT_EQ(seen.size(), 150u);
  for (const auto& [n, count] : seen) EXPECT_EQ(count, 1) << n;
}
