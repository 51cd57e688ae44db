/*
 * Saves a failed run's times and window layout as profile text and takes them back at the next
 * start. The writer prints the lines itself, while the reader goes through PROFILE, so both sides
 * share the key constants below. Reading also changes the file: the in-progress flag is turned off
 * whatever the outcome. The two decision functions use the same limit differently, once as a
 * minimum run time and once as a maximum age.
 */
#include "platform/restart.h"

#include <cstdio>
#include <string>

#include "platform/profile.h"

namespace {
constexpr const char* kSection = "Restart Information";
constexpr const char* kInProgress = "Restart in Progress";
constexpr const char* kStartTime = "Start Time";
constexpr const char* kStopTime = "Stop Time";
constexpr const char* kStartupWindow = "Startup Window";
constexpr const char* kStatusLineWindow = "Status Line Window";
constexpr const char* kStatusDisplay = "Status Display";
constexpr const char* kSamplingInterval = "Network Sampling Interval";

// Five numbers and, for the main window, the view code in hexadecimal; blanks
// around the commas are accepted. The values count when at least four parse.
void ReadWindow(PROFILE& profile, const char* key, long* values, unsigned long* viewCode) {
  std::string text = profile.Get(kSection, key);
  long v[5] = {};
  unsigned long code = 0;
  int parsed = viewCode ? std::sscanf(text.c_str(), "%ld , %ld , %ld , %ld, %ld, %lx", &v[0],
                                      &v[1], &v[2], &v[3], &v[4], &code)
                        : std::sscanf(text.c_str(), "%ld , %ld , %ld , %ld, %ld", &v[0], &v[1],
                                      &v[2], &v[3], &v[4]);
  // With fewer than four numbers the caller's values stay as they were. "10,20,640,480" passes
  // with the fifth number 0, and a view code that is absent is stored as 0.
  if (parsed < 4) return;
  for (int i = 0; i < 5; ++i) values[i] = v[i];
  if (viewCode) *viewCode = code;
}
}  // namespace

int WriteRestartFile(const char* path, const RESTARTINFO& r) {
  FILE* f = std::fopen(path, "w");
  if (!f) return 0;
  std::fprintf(f, "[%s]\n", kSection);
  std::fprintf(f, "%s = YES\n", kInProgress);
  std::fprintf(f, "%s = %ld\n", kStartTime, r.startTime);
  std::fprintf(f, "%s = %ld\n", kStopTime, r.stopTime);
  std::fprintf(f, "%s = %ld,%ld,%ld,%ld,%ld,%lx\n", kStartupWindow, r.window[0], r.window[1],
               r.window[2], r.window[3], r.window[4], r.viewCode);
  std::fprintf(f, "%s = %ld,%ld,%ld,%ld,%ld\n", kStatusLineWindow, r.statusWindow[0],
               r.statusWindow[1], r.statusWindow[2], r.statusWindow[3], r.statusWindow[4]);
  std::fprintf(f, "%s = %s\n", kStatusDisplay, r.statusDisplay ? "YES" : "NO");
  std::fprintf(f, "%s = %ld\n", kSamplingInterval, r.samplingInterval);
  // The error flag must be read before fclose ends the stream; fclose can itself fail while
  // flushing buffered text, so both results count.
  const bool written = std::ferror(f) == 0;
  return (std::fclose(f) == 0 && written) ? 1 : 0;
}

int ReadRestartFile(const char* path, long autoRestart, long now, RESTARTINFO* out) {
  // Reading is put off here because a second Read of a loaded profile is fatal, and the result
  // code is needed.
  PROFILE profile(path, 0);
  if (profile.Read(path, 1) != 0 || !profile.IsLoaded()) return -1;
  int32_t inProgress = 0;
  uint32_t stopTime = 0;
  profile.GetBool(kSection, kInProgress, &inProgress);
  profile.GetUnsigned(kSection, kStopTime, &stopTime);
  // With a stop time of 1000 and a limit of 300, 1300 still applies, but 1301 and 999 do not.
  const bool applies = inProgress && now >= static_cast<long>(stopTime) &&
                       now - static_cast<long>(stopTime) <= autoRestart;
  if (applies && out) {
    out->stopTime = static_cast<long>(stopTime);
    uint32_t startTime = 0;
    profile.GetUnsigned(kSection, kStartTime, &startTime);
    out->startTime = static_cast<long>(startTime);
    ReadWindow(profile, kStartupWindow, out->window, &out->viewCode);
    ReadWindow(profile, kStatusLineWindow, out->statusWindow, nullptr);
    int32_t flag = 0;
    if (profile.GetBool(kSection, kStatusDisplay, &flag) == 0) out->statusDisplay = flag;
    int32_t interval = 0;
    // A malformed number such as "30s" answers 1 and is dropped, keeping the caller's interval.
    if (profile.GetInt(kSection, kSamplingInterval, &interval) == 0)
      out->samplingInterval = interval;
  }
  // The answer was settled above, so clearing the flag affects only later reads.
  profile.SetString(kSection, kInProgress, "NO");
  profile.Write();
  return applies ? 1 : 0;
}

int RestartApplies(long autoRestart, long readyTime, long now) {
  // With a limit of 300 and ready time 1000, 1299 gives 0 and 1300 gives 1.
  return autoRestart != 0 && readyTime != 0 && readyTime < now && now - readyTime >= autoRestart
             ? 1
             : 0;
}
