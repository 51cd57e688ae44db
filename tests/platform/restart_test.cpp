/*
 * Checks how a run leaves its state for the next one in a restart file and when that state may be
 * used. WriteRestartFile stores a RESTARTINFO as an INI section marked as in progress;
 * ReadRestartFile takes it back if the stop time is recent enough, and changes the mark so that it
 * works once. RestartApplies separately decides from the ready and failure times whether a restart
 * is due. ReadAll and WriteAll go to the file directly, so its text is checked and made without
 * the code under test.
 */
#include "platform/restart.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "support/tempdir.h"

namespace {

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  // Copying the whole stream buffer keeps NULs and line ends as they are, which reading by lines
  // would not.
  out << in.rdbuf();
  return out.str();
}

void WriteAll(const std::string& path, const std::string& text) {
  // The stream is a temporary, so it is flushed and closed at the end of this statement and the
  // file is complete when the function returns.
  std::ofstream(path, std::ios::binary) << text;
}

TEST(RestartFile, WrittenWithEveryKeyInItsOrder) {
  TEMPDIR dir;
  RESTARTINFO r;
  r.startTime = 1000;
  r.stopTime = 5000;
  long window[5] = {10, 20, 345, 143, 1};
  long status[5] = {-1, 600, 200, 30, 0};
  for (int i = 0; i < 5; ++i) {
    r.window[i] = window[i];
    r.statusWindow[i] = status[i];
  }
  // The view code is written in hexadecimal as a sixth number after the five of the startup
  // window.
  r.viewCode = 0x53534D43;
  r.statusDisplay = 1;
  r.samplingInterval = 10;
  const std::string path = dir / "RESTART.INI";
  ASSERT_EQ(WriteRestartFile(path.c_str(), r), 1);
  EXPECT_EQ(ReadAll(path),
            "[Restart Information]\n"
            "Restart in Progress = YES\n"
            "Start Time = 1000\n"
            "Stop Time = 5000\n"
            "Startup Window = 10,20,345,143,1,53534d43\n"
            "Status Line Window = -1,600,200,30,0\n"
            "Status Display = YES\n"
            "Network Sampling Interval = 10\n");

  // What one run writes the next reads back, and the file is disarmed.
  RESTARTINFO back;
  // The run stopped at 5000 and now is 5030, so 30 seconds have passed of the 60 allowed.
  EXPECT_EQ(ReadRestartFile(path.c_str(), 60, 5030, &back), 1);
  EXPECT_EQ(back.startTime, 1000);
  EXPECT_EQ(back.stopTime, 5000);
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(back.window[i], window[i]);
    EXPECT_EQ(back.statusWindow[i], status[i]);
  }
  EXPECT_EQ(back.viewCode, 0x53534D43u);
  EXPECT_EQ(back.statusDisplay, 1);
  EXPECT_EQ(back.samplingInterval, 10);
  EXPECT_NE(ReadAll(path).find("Restart in Progress = NO"), std::string::npos);
  EXPECT_EQ(ReadRestartFile(path.c_str(), 60, 5030, &back), 0);
}

// The time since the stop must lie between 0 and the limit, both included: 5060 - 5000 = 60 still
// applies and 61 does not. A result of 0 leaves the RESTARTINFO at its defaults.
TEST(RestartFile, AppliesOnlyWithinTheRestartTime) {
  struct CASE {
    const char* inProgress;
    long now;
    int applies;
  } cases[] = {
      {"YES", 5000, 1},  // at once
      {"YES", 5060, 1},  // at the limit
      {"YES", 5061, 0},  // too late
      {"YES", 4999, 0},  // stopped in the future
      {"NO", 5010, 0},
      {"yes", 5010, 0},  // booleans are exact words
  };
  for (const CASE& c : cases) {
    TEMPDIR dir;
    const std::string path = dir / "RESTART.INI";
    WriteAll(path, std::string("[Restart Information]\nRestart in Progress = ") + c.inProgress +
                       "\nStop Time = 5000\nStartup Window = 1,2,3,4,1,53535043\n");
    RESTARTINFO r;
    EXPECT_EQ(ReadRestartFile(path.c_str(), 60, c.now, &r), c.applies) << c.inProgress << c.now;
    EXPECT_EQ(r.window[0], c.applies ? 1 : 0);
    // Whether or not it applied, it never applies twice.
    EXPECT_NE(ReadAll(path).find("Restart in Progress = NO"), std::string::npos);
  }
}

TEST(RestartFile, MalformedTruncatedAndBinaryValuesKeepTheDefaults) {
  // An expectLeft of -1 means that the stored number is not checked. The window is taken as a
  // whole or not at all: "5,6,7" leaves even the first number at 0.
  struct CASE {
    const char* window;
    long expectLeft;
    unsigned long expectView;
  } cases[] = {
      {"5 , 6 , 7 , 8, 1, 53535055", 5, 0x53535055},  // blanks around commas
      {"5,6,7,8", 5, 0},                              // four numbers are enough
      {"5,6,7", 0, 0},                                // three are not
      {"", 0, 0},
      {"x,1,2,3,4", 0, 0},
      {"\x01\x02\xff\xfe", 0, 0},
      {"99999999999999999999999999,1,2,3", -1, 0},  // out of range: harmless
  };
  for (const CASE& c : cases) {
    TEMPDIR dir;
    const std::string path = dir / "RESTART.INI";
    WriteAll(path, std::string("[Restart Information]\nRestart in Progress = YES\nStop Time = 100\n"
                               "Startup Window = ") +
                       c.window + "\nStatus Display = maybe\nNetwork Sampling Interval = 12abc\n");
    RESTARTINFO r;
    // Bad values do not stop the restart itself: the answer is still 1, and each unusable setting
    // keeps its default. "12abc" gives 0 and not 12.
    ASSERT_EQ(ReadRestartFile(path.c_str(), 10, 105, &r), 1) << c.window;
    if (c.expectLeft >= 0) {
      EXPECT_EQ(r.window[0], c.expectLeft) << c.window;
    }
    EXPECT_EQ(r.viewCode, c.expectView) << c.window;
    EXPECT_EQ(r.statusDisplay, 0);
    EXPECT_EQ(r.samplingInterval, 0);
  }
  // A file that is not an INI at all, or a huge one, is read without harm.
  TEMPDIR dir;
  const std::string path = dir / "RESTART.INI";
  WriteAll(path, std::string(200000, '\0') + std::string(100000, '['));
  RESTARTINFO r;
  // A file without the restart section answers 0, like one that does not apply, while a missing
  // file answers -1.
  EXPECT_EQ(ReadRestartFile(path.c_str(), 10, 105, &r), 0);
  EXPECT_EQ(ReadRestartFile((dir / "MISSING.INI").c_str(), 10, 105, &r), -1);
}

// Here the limit is a minimum and not a maximum as in ReadRestartFile: the run must have been
// ready for at least 60 seconds, so 1060 - 1000 = 60 is just enough.
TEST(RestartFile, RestartNeedsARunThatBecameReadyLongEnoughAgo) {
  EXPECT_EQ(RestartApplies(60, 1000, 1060), 1);
  EXPECT_EQ(RestartApplies(60, 1000, 1010), 0);  // failed 10 s after ready
  EXPECT_EQ(RestartApplies(60, 0, 5000), 0);     // never ready
  EXPECT_EQ(RestartApplies(0, 1000, 5000), 0);   // no automatic restart
  EXPECT_EQ(RestartApplies(60, 6000, 5000), 0);  // ready "after" the failure
}

}  // namespace
