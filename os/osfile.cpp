/*
 * Wraps POSIX file and directory calls, with two ways of reporting failure. Calls that answer true
 * or false pass their result through Note, which keeps a per-thread error number for
 * OsLastFileError; a null path is refused before that and leaves the earlier number standing. The
 * two calls that return a descriptor leave the cause in errno instead and do not touch that
 * number.
 */
#include "os/osfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "os/oserror.h"

namespace {
thread_local unsigned t_lastError = 0;

// Has to run before anything else can change errno, because it reads the cause from there; success
// resets the number to 0.
bool Note(bool ok) {
  t_lastError = ok ? 0 : OsErrorFromErrno(errno);
  return ok;
}
}  // namespace

unsigned OsLastFileError() { return t_lastError; }

int OsOpenFile(const char* path, const char* mode, unsigned permissions, bool exactPermissions) {
  if (!path || !mode || !*mode) return errno = EINVAL, -1;
  bool update = std::strchr(mode, '+') != nullptr;
  int flags = O_CLOEXEC;
  switch (mode[0]) {
    case 'r':
      flags |= update ? O_RDWR : O_RDONLY;
      break;
    case 'w':
      flags |= (update ? O_RDWR : O_WRONLY) | O_CREAT | O_TRUNC;
      break;
    case 'a':
      flags |= (update ? O_RDWR : O_WRONLY) | O_CREAT | O_APPEND;
      break;
    default:
      return errno = EINVAL, -1;
  }
  int fd = open(path, flags, permissions);
  if (fd < 0) return -1;
  // The creation mask trims the mode given to open (0666 under mask 022 becomes 0644); fchmod is
  // not subject to it.
  if (exactPermissions && fchmod(fd, permissions) != 0) {
    // close may overwrite errno, so the cause is carried across it.
    int error = errno;
    close(fd);
    errno = error;
    return -1;
  }
  return fd;
}

int OsCreateFreshFile(const char* path, unsigned permissions, bool exactPermissions) {
  if (!path) return errno = EINVAL, -1;
  // Bounded: a file that keeps coming back at the path is not fought for ever.
  for (int attempt = 0; attempt < 3; ++attempt) {
    // O_EXCL turns an existing file or link into EEXIST, so nothing already at the path is opened
    // or written.
    int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, permissions);
    if (fd >= 0) {
      // The creation mask may have taken bits away: the mode is exactly what was asked.
      if (!exactPermissions || fchmod(fd, permissions) == 0) return fd;
      int error = errno;
      close(fd);
      unlink(path);
      errno = error;
      return -1;
    }
    // Another attempt makes sense only after EEXIST and a successful unlink; a directory at the
    // path makes unlink fail and ends the loop.
    if (errno != EEXIST || unlink(path) != 0) return -1;
  }
  return -1;
}

bool OsFileReadable(const char* path) {
  if (!path) return false;
  // Opening a directory for reading succeeds, so the type is checked on the open descriptor.
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Note(false);
  struct stat st;
  bool isFile = fstat(fd, &st) == 0 && !S_ISDIR(st.st_mode);
  close(fd);
  // Set after close, just before Note reads it; EISDIR has no case in OsErrorFromErrno, so the
  // caller sees OSERR_GEN_FAILURE.
  if (!isFile) errno = EISDIR;
  return Note(isFile);
}

bool OsMakeDirectory(const char* path) { return path && Note(mkdir(path, 0777) == 0); }

bool OsRemoveDirectory(const char* path) { return path && Note(rmdir(path) == 0); }

bool OsCurrentDirectory(std::string& out) {
  out.clear();
  // Bounded growth: paths longer than 64 KB are not read.
  for (size_t size = 256; size <= 65536; size *= 2) {
    std::string buf(size, '\0');
    if (getcwd(buf.data(), buf.size())) {
      out.assign(buf.c_str());
      return Note(true);
    }
    // ERANGE means the buffer was too small, so the next size is tried: 256, 512 and so on up to
    // 65536.
    if (errno != ERANGE) return Note(false);
  }
  return Note(false);
}

bool OsChangeDirectory(const char* path) { return path && Note(chdir(path) == 0); }

bool OSDIRLIST::Open(const char* path) {
  // Closing first lets one object list several directories in turn without leaking the earlier
  // stream.
  Close();
  if (!path) return false;
  m_dir = opendir(path);
  return Note(m_dir != nullptr);
}

const char* OSDIRLIST::Read() {
  if (!m_dir) return nullptr;
  // The loop ends at the end of the directory; "." and ".." appear once each.
  while (struct dirent* entry = readdir(m_dir)) {
    if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
    return entry->d_name;
  }
  return nullptr;
}

void OSDIRLIST::Close() {
  if (m_dir) closedir(m_dir);
  m_dir = nullptr;
}
