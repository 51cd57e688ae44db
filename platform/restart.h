// The restart file "RESTART.INI": written by the fatal-error routine when an
// automatic restart applies, read (and disarmed) by the next start.
#pragma once
#include <cstdint>

inline constexpr const char* kRestartFileName = "RESTART.INI";

// What a restart carries over from the failed run.
struct RESTARTINFO {
  long startTime = 0;          // when the failed run became ready (seconds since 1970)
  long stopTime = 0;           // when it failed
  long window[5] = {};         // main window: left, top, width, height, topmost
  unsigned long viewCode = 0;  // the view shown, a four-character tag
  long statusWindow[5] = {};   // floating SpeedBar: left, top, width, height, on top
  int statusDisplay = 0;
  long samplingInterval = 0;
};

// Writes the file afresh: the section, "Restart in Progress = YES" and the keys in
// their fixed order. 1 when written, 0 when the file could not be written.
int WriteRestartFile(const char* path, const RESTARTINFO& info);

// Reads the file left by a failed run. The restart applies when "Restart in Progress"
// is YES and `now` is not earlier than "Stop Time" and at most `autoRestart` seconds
// after it; then the display values are stored in `out` (a window value counts only
// when at least four of its numbers parse; numbers missing count as 0). Whether or
// not it applies, "Restart in Progress" is set to NO and the file written back.
// 1 when the restart applies, 0 when not, -1 when the file could not be read.
int ReadRestartFile(const char* path, long autoRestart, long now, RESTARTINFO* out);

// 1 when a failed run should be started again: it became ready (readyTime not 0),
// before now, and ran at least `autoRestart` seconds (which must not be 0).
int RestartApplies(long autoRestart, long readyTime, long now);
