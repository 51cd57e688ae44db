/*
 * Splits the kernel release from uname into numbers: 6.8.0-45-generic gives 6, 8 and 0, and parts
 * not found stay 0.
 */
#include "os/osversion.h"

#include <sys/utsname.h>

#include <cstdio>

int OsGetVersion(OSVERSION* version) {
  if (!version) return 0;
  utsname u;
  if (uname(&u) != 0) return 0;
  unsigned major = 0, minor = 0, build = 0;
  std::sscanf(u.release, "%u.%u.%u", &major, &minor, &build);
  version->major = major;
  version->minor = minor;
  version->build = build;
  version->platform = OS_PLATFORM_NT;
  return 1;
}
