// Other copies of the program. The first copy listens under a name private to the
// user and to its scope (the configuration directory it runs on); a second copy
// for the same scope finds it there and tells it to come forward (3204) or, from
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

// The name copies meet under: the letters and digits of the name, the user's id
// and, for a scope, a mark made from the scope's text (so that a long directory
// name still makes a short name).
inline std::string KitCopyServerName(const char* name, const char* scope, unsigned userId) {
  std::string server;
  for (const char* p = name ? name : ""; *p; ++p)
    if ((*p >= '0' && *p <= '9') || (*p >= 'A' && *p <= 'Z') || (*p >= 'a' && *p <= 'z')) server += *p;
  server += "-" + std::to_string(userId);
  if (scope && *scope) {
    uint64_t mark = 14695981039346656037ull;  // FNV-1a, 64 bits
    for (const char* p = scope; *p; ++p) mark = (mark ^ uint8_t(*p)) * 1099511628211ull;
    static constexpr char kHex[] = "0123456789abcdef";
    server += '-';
    for (int shift = 60; shift >= 0; shift -= 4) server += kHex[(mark >> shift) & 0xF];
  }
  return server;
}

class KITINSTANCE {
 public:
  // The name is made private to the user (it is the window class and title) and to
  // the scope when one is given.
  explicit KITINSTANCE(const char* name, const char* scope = nullptr);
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
