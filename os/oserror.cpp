/*
 * Folds errno values into the program's own error numbers through one switch, so causes may share
 * an answer: EACCES and EPERM both give 5, and an unlisted value gives 31.
 */
#include "os/oserror.h"

#include <cerrno>

uint32_t OsErrorFromErrno(int err) {
  switch (err) {
    case 0:
      return OSERR_NONE;
    case ENOENT:
      return OSERR_FILE_NOT_FOUND;
    case ENOTDIR:
      return OSERR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
      return OSERR_ACCESS_DENIED;
    case EBADF:
      return OSERR_INVALID_HANDLE;
    case ENOMEM:
      return OSERR_NOT_ENOUGH_MEMORY;
    case EINVAL:
      return OSERR_INVALID_PARAMETER;
    case ENAMETOOLONG:
      return OSERR_NAME_TOO_LONG;
    default:
      return OSERR_GEN_FAILURE;
  }
}
