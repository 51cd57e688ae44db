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
