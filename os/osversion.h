// The operating-system version query.
#pragma once
#include <cstdint>

enum OSPLATFORM : uint32_t {
  OS_PLATFORM_WIN32S = 0,
  OS_PLATFORM_WINDOWS = 1,  // the 95/98 family
  OS_PLATFORM_NT = 2,
};

struct OSVERSION {
  uint32_t major;
  uint32_t minor;
  uint32_t build;
  OSPLATFORM platform;
};

// Fills the version; 1, or 0 when it cannot be read. This system reports the NT family.
int OsGetVersion(OSVERSION* version);
