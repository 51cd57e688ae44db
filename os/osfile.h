// Files and directories: the few calls the program makes beyond the C library's
// stdio. Paths use '/'; there are no drives.
#pragma once
#include <dirent.h>

#include <cstddef>
#include <string>

// True when the file opens for reading.
bool OsFileReadable(const char* path);
// Creates one directory level; true on success.
bool OsMakeDirectory(const char* path);
// Removes an empty directory; true on success.
bool OsRemoveDirectory(const char* path);
// The process's current directory; false (and an empty text) when it cannot be read.
bool OsCurrentDirectory(std::string& out);
// Makes the directory current; true on success.
bool OsChangeDirectory(const char* path);
// The system error number of the last failed call on this thread.
unsigned OsLastFileError();
// Opens `path` as fopen's `mode` would, except that a file it creates is created
// with `permissions` from the start (a file that already exists keeps its own);
// with `exactPermissions` the file is then set to exactly `permissions`, an
// existing one included, before anything is written. -1 on failure.
int OsOpenFile(const char* path, const char* mode, unsigned permissions, bool exactPermissions);
// Creates a fresh file for writing only, never through a symbolic link: a file
// or link already at the path is removed first (temporary files that replace
// others by a rename). It has `permissions` from the start (less the creation
// mask unless `exactPermissions`). -1 on failure.
int OsCreateFreshFile(const char* path, unsigned permissions, bool exactPermissions = true);

// A directory listing: the names of the entries in the order the system gives
// them; "." and ".." are left out.
class OSDIRLIST {
 public:
  OSDIRLIST() = default;
  OSDIRLIST(const OSDIRLIST&) = delete;
  OSDIRLIST& operator=(const OSDIRLIST&) = delete;
  ~OSDIRLIST() { Close(); }

  bool Open(const char* path);
  // The next entry's name, or null at the end; valid until the next call.
  const char* Read();
  void Close();

 private:
  DIR* m_dir = nullptr;
};
