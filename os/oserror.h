// System error numbers as the program sees them. The stand-ins work over POSIX
// calls; their failures are reported with these numbers, never with errno values.
#pragma once
#include <cstdint>

enum : uint32_t {
  OSERR_NONE = 0,
  OSERR_FILE_NOT_FOUND = 2,
  OSERR_PATH_NOT_FOUND = 3,
  OSERR_ACCESS_DENIED = 5,
  OSERR_INVALID_HANDLE = 6,
  OSERR_NOT_ENOUGH_MEMORY = 8,
  OSERR_GEN_FAILURE = 31,
  OSERR_INVALID_PARAMETER = 87,
  OSERR_NAME_TOO_LONG = 206,
};

// The system error number for an errno value (an unlisted errno is a general failure).
uint32_t OsErrorFromErrno(int err);
