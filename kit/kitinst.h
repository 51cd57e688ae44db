// Other copies of the program. The first copy listens under a name private to the
// user; a second copy finds it there and tells it to come forward (3204) or, from
// outside, to stop (3119). Only those two commands are accepted from another
// process, as decimal text on one line; everything else is dropped.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "os/oswindow.h"

inline constexpr uint32_t kComeForwardCommand = 3204;
inline constexpr uint32_t kStopFromOutsideCommand = 3119;

// The command a message from another copy carries, or 0 when it is not one of the
// accepted commands (malformed, oversized, another number).
uint32_t KitParseCopyMessage(const char* data, size_t length);

class KITINSTANCE {
 public:
  // The name is made private to the user (it is the window class and title).
  explicit KITINSTANCE(const char* name);
  ~KITINSTANCE();
  KITINSTANCE(const KITINSTANCE&) = delete;
  KITINSTANCE& operator=(const KITINSTANCE&) = delete;

  // 1 when another copy listens under the name.
  int OtherCopyRuns();
  // Sends the command to the other copy; 1 when it was delivered.
  int TellOtherCopy(uint32_t command);
  // Starts listening: accepted commands are posted to the window as WM_COMMAND.
  // 1 when listening (a name left behind by a copy that died is taken over).
  int Listen(HWND window);
  const std::string& ServerName() const { return m_serverName; }

 private:
  struct IMPL;
  std::unique_ptr<IMPL> m_impl;
  std::string m_serverName;
};
