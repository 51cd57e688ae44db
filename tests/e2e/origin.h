// Test support: a scripted Python server on 127.0.0.1 (an origin, an echo or
// TLS server) run in the background for one test and ended by its id with it.
#pragma once
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "program.h"

// `python3 <folder>/<name>.py <arguments...>`, its output and errors in
// <folder>/<name>.log. It is up once it has made the file `ready` (the script
// renames it into place or makes it after it listens); a script that picked
// its own port writes the number there.
class ORIGINRUN {
 public:
  ORIGINRUN(const TEMPDIR& folder, const std::string& name, const std::string& script,
            std::vector<std::string> arguments, const std::string& ready, int ms = 60000) {
    folder.Write(name + ".py", script);
    arguments.insert(arguments.begin(), {"python3", folder / (name + ".py")});
    std::vector<char*> argv;
    for (std::string& a : arguments) argv.push_back(a.data());
    argv.push_back(nullptr);
    // Output into a file: an inherited pipe would outlive a failed test.
    const std::string log = folder / (name + ".log");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    if (posix_spawnp(&m_pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) m_pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    if (m_pid <= 0) return;
    m_up = Eventually([&] { return access(ready.c_str(), F_OK) == 0; }, ms);
    if (m_up) port = std::atoi(ReadFile(ready).c_str());
  }
  ~ORIGINRUN() {
    if (m_pid <= 0) return;
    kill(m_pid, SIGKILL);
    waitpid(m_pid, nullptr, 0);
  }
  ORIGINRUN(const ORIGINRUN&) = delete;
  ORIGINRUN& operator=(const ORIGINRUN&) = delete;

  bool Up() const { return m_up; }
  // The port the script wrote into its ready file; 0 when it wrote none.
  int port = 0;

 private:
  pid_t m_pid = -1;
  bool m_up = false;
};

// Pieces of a scripted Python origin around its own `serve(c, peer)`: the
// head (imports; `folder`, the script's second argument; `log(name, line)`,
// which appends a line to a file of the folder; `read_head(c)`, the bytes
// read until a blank line, None when the connection ends first;
// `next_head(c, data)`, on a kept connection, the next head (without its
// blank line) and the bytes behind it, from `data` and what more is read, the
// head None when the connection ends first) and the accept loop (on
// 127.0.0.1 at the port of the first argument, each connection served on a
// thread of its own; the file named by the third argument made once it
// listens).
inline constexpr const char* kPyOriginHead = R"PY(
import os, socket, sys, threading, time
folder = sys.argv[2]
lock = threading.Lock()
def log(name, line):
  with lock:
    with open(os.path.join(folder, name), 'a') as f:
      f.write(line + '\n')
def read_head(c):
  data = b''
  while b'\r\n\r\n' not in data:
    more = c.recv(65536)
    if not more:
      return None
    data += more
  return data
def next_head(c, data):
  while b'\r\n\r\n' not in data:
    more = c.recv(65536)
    if not more:
      return None, data
    data += more
  head, _, rest = data.partition(b'\r\n\r\n')
  return head, rest
)PY";
inline constexpr const char* kPyAcceptLoop = R"PY(
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(('127.0.0.1', int(sys.argv[1])))
s.listen(64)
open(sys.argv[3], 'w').close()
while True:
  c, peer = s.accept()
  threading.Thread(target=serve, args=(c, peer), daemon=True).start()
)PY";

// Pieces of a Python client that checks what the program handed on and what
// it cost: `pattern(n)`, n bytes of a fixed pattern, and `peak_kb()`, the peak
// resident memory (VmHWM, in KB) of the process whose id is the global `pid`.
// Put ahead of the client's own script.
inline constexpr const char* kPyClientProbes = R"PY(
def pattern(n):
  block = bytes((i * 7 + i // 256) & 0xff for i in range(65536))
  return (block * (n // len(block) + 1))[:n]
def peak_kb():
  with open('/proc/%s/status' % pid) as f:
    for line in f:
      if line.startswith('VmHWM:'):
        return int(line.split()[1])
  return -1
)PY";

// A client's report: every "name=value" line of its output (of the first 100).
inline std::map<std::string, std::string> ClientReport(const std::string& output) {
  std::map<std::string, std::string> report;
  std::istringstream lines(output);
  std::string line;
  for (int n = 0; n < 100 && std::getline(lines, line); ++n) {
    const size_t at = line.find('=');
    if (at != std::string::npos) report[line.substr(0, at)] = line.substr(at + 1);
  }
  return report;
}
