// Starting programs. A command line is split into its arguments here (blanks and
// tabs separate, double quotes group, \" is a literal quote); no shell ever sees it.
#pragma once
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

// How a started process shows itself. On this platform only the detached form
// differs: the process runs in a session of its own.
enum OSSHOW { OSSHOW_DEFAULT = 0, OSSHOW_MINIMISED = 1, OSSHOW_DETACHED = 2 };

// A started process. The owner waits for it or closes it; a process closed while it
// still runs is reaped in the background when it ends.
class OSPROCESS {
 public:
  explicit OSPROCESS(pid_t pid) : m_pid(pid) {}
  OSPROCESS(const OSPROCESS&) = delete;
  OSPROCESS& operator=(const OSPROCESS&) = delete;

  pid_t Pid() const { return m_pid; }
  // Waits for the end of the process; its exit code (128 + signal when a signal
  // ended it). Later calls answer the same code.
  uint32_t Wait();
  bool Ended() const { return m_ended; }

 private:
  friend void OsCloseProcess(OSPROCESS*);
  pid_t m_pid;
  bool m_ended = false;
  uint32_t m_exitCode = 0;
};

// Splits a command line into arguments (at most `limit`; the rest is dropped).
std::vector<std::string> OsSplitCommandLine(const char* line, size_t limit = 1024);

// Starts a program. The program runs `application` when given (a path, no search),
// else the first argument of the command line, searched for along PATH unless it
// contains '/'. Answers 0 and the process in `out`, or a system error number
// (OSERR_FILE_NOT_FOUND for a missing program, OSERR_ACCESS_DENIED for one that
// cannot be run).
uint32_t OsStartProcess(const char* application, const char* commandLine, OSSHOW show,
                        OSPROCESS** out);
// Releases the process record; a running process is left running.
void OsCloseProcess(OSPROCESS* process);
// The current process's id.
uint32_t OsProcessId();
