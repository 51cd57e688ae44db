/*
 * Starts programs with posix_spawn and tracks each one in an OSPROCESS record. OsStartProcess
 * splits the command line, builds the argument array and spawns; the caller then waits through the
 * record and releases it with OsCloseProcess. A child that was never waited for passes to a
 * background thread, so that it is reaped either way.
 */
#include "os/osproc.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "os/oserror.h"

extern char** environ;

// The text a "b c"d gives the two arguments a and b cd, since quotes group without ending an
// argument. An empty pair of quotes gives an empty argument, and an unclosed quote runs to the end
// of the line.
std::vector<std::string> OsSplitCommandLine(const char* line, size_t limit) {
  std::vector<std::string> args;
  if (!line) return args;
  const char* p = line;
  while (*p && args.size() < limit) {
    while (*p == ' ' || *p == '\t') ++p;
    // Blanks at the end of the line must not add an empty argument.
    if (!*p) break;
    std::string arg;
    bool quoted = false;
    for (; *p; ++p) {
      if (!quoted && (*p == ' ' || *p == '\t')) break;
      // Tested before the plain quote, so it works inside quotes too; a backslash before anything
      // else is kept as it is.
      if (p[0] == '\\' && p[1] == '"') {
        arg += '"';
        ++p;
      } else if (*p == '"') {
        quoted = !quoted;
      } else {
        arg += *p;
      }
    }
    args.push_back(std::move(arg));
  }
  return args;
}

uint32_t OSPROCESS::Wait() {
  if (m_ended) return m_exitCode;
  int status = 0;
  pid_t r;
  do {
    r = waitpid(m_pid, &status, 0);
  } while (r < 0 && errno == EINTR);
  // Set even when waitpid fails. Once a child is reaped its id may be given to another process, so
  // it must not be waited for again.
  m_ended = true;
  if (r < 0) {
    m_exitCode = OSERR_GEN_FAILURE;
  } else if (WIFEXITED(status)) {
    m_exitCode = static_cast<uint32_t>(WEXITSTATUS(status));
  } else if (WIFSIGNALED(status)) {
    m_exitCode = 128u + static_cast<uint32_t>(WTERMSIG(status));
  }
  return m_exitCode;
}

uint32_t OsStartProcess(const char* application, const char* commandLine, OSSHOW show,
                        OSPROCESS** out) {
  if (out) *out = nullptr;
  std::vector<std::string> args = OsSplitCommandLine(commandLine);
  if (args.empty() && !(application && *application)) return OSERR_INVALID_PARAMETER;
  if (args.empty()) args.emplace_back(application);
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  // The pointers lead into args, which must stay unchanged until the spawn call has returned.
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  if (show == OSSHOW_DETACHED) posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  pid_t pid = 0;
  // Both spawn calls return the error number itself, so errno is not consulted.
  int err = (application && *application)
                ? posix_spawn(&pid, application, nullptr, &attr, argv.data(), environ)
                : posix_spawnp(&pid, argv[0], nullptr, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  if (err != 0) return OsErrorFromErrno(err);

  auto* process = new OSPROCESS(pid);
  if (out)
    *out = process;
  else
    OsCloseProcess(process);
  return 0;
}

void OsCloseProcess(OSPROCESS* process) {
  if (!process) return;
  if (!process->m_ended) {
    // Nobody waits for it any more: reap it when it ends so it leaves no zombie.
    pid_t pid = process->m_pid;
    std::thread([pid] {
      int status;
      while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  }
  delete process;
}

uint32_t OsProcessId() { return static_cast<uint32_t>(getpid()); }
