/*
 * Implements the remote-access calls over phonebook entries, with one thread for each connection.
 * RasDialA copies the entry, files the connection under a new handle and starts its thread, which
 * runs the simulated or the command backend and reports progress to the notifier and the status
 * calls. Whether the dial succeeds or fails, the connection stays until RasHangUpA or
 * OsRasShutdown sets its hang-up flag; the thread then cleans up and removes it. A process-wide
 * state holds the phonebook, connections and threads, and where two locks are held its mutex is
 * taken before a connection's.
 */
#include "os/osras.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include "os/oslib.h"
#include "os/osproc.h"

extern char** environ;

namespace {

constexpr uint32_t RASERR_INVALID_SIZE = 632;
constexpr uint32_t RASERR_INVALID_PARAMETER = 87;
constexpr uint32_t RASERR_PROJECTION_NOT_COMPLETE = 730;

bool EqualNoCase(const std::string& a, const std::string& b) {
  return a.size() == b.size() && strncasecmp(a.c_str(), b.c_str(), a.size()) == 0;
}

// Copies text into a fixed field, cut to fit, always terminated.
template <size_t N>
void CopyField(char (&field)[N], const std::string& text) {
  size_t n = std::min(text.size(), N - 1);
  std::memcpy(field, text.data(), n);
  field[n] = '\0';
}

// A field read from a caller's record: never past its end, even unterminated.
template <size_t N>
std::string FieldText(const char (&field)[N]) {
  return std::string(field, strnlen(field, N));
}

// clear alone would leave the characters in memory, and explicit_bzero is a write the compiler may
// not drop.
void Wipe(std::string& text) {
  if (!text.empty()) explicit_bzero(text.data(), text.size());
  text.clear();
}

// The result is in network order. Text that is not a dotted address gives 0, which also stands for
// no address elsewhere here.
uint32_t ParseDotted(const std::string& text) {
  in_addr a{};
  return inet_pton(AF_INET, text.c_str(), &a) == 1 ? a.s_addr : 0;
}

std::string DottedText(uint32_t address) {
  char buf[INET_ADDRSTRLEN] = {};
  in_addr a{};
  a.s_addr = address;
  inet_ntop(AF_INET, &a, buf, sizeof buf);
  return buf;
}

// Gives the first IPv4 address of the named interface while it is up, in network order. It answers
// 0 when there is none or the list cannot be read, and the command backend takes 0 to mean that
// the link is down.
uint32_t SystemInterfaceAddress(const char* name) {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return 0;
  uint32_t found = 0;
  for (ifaddrs* i = list; i && !found; i = i->ifa_next) {
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET || !i->ifa_name) continue;
    if (std::strcmp(i->ifa_name, name) != 0 || !(i->ifa_flags & IFF_UP)) continue;
    found = reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr;
  }
  freeifaddrs(list);
  return found;
}

// One connection, from RasDialA until its hang-up has finished.
struct CONN {
  HRASCONN handle = 0;
  // This dial's own copy of the phonebook entry, so later edits to the phonebook do not affect a
  // connection under way.
  RASPBENTRY entry;
  RASDIALFUNC1 notifier = nullptr;
  // Guards the flags, the state, the error, the address and the speed, which the dial thread and
  // the callers of the API share.
  std::mutex mutex;
  // Signalled when released or hangUp is set; the dial thread does its waiting and sleeping on it.
  std::condition_variable changed;
  bool released = false;  // RasDialA has returned: notifications may go out
  // Goes from false to true once and is never cleared. Status calls treat the connection as gone
  // from then on, although the thread may still be cleaning up.
  bool hangUp = false;
  bool ended = false;     // the dial thread is done
  uint32_t state = RASCS_OpenPort;
  uint32_t error = 0;
  uint32_t address = 0;
  uint32_t speed = 0;
  // Set by the simulated backend before it reports RASCS_Connected, and read only after that state
  // has been seen under the mutex.
  std::string projection = "ppp";
};

// Kept apart from the handle map because a thread removes its connection from the map itself but
// must be joined by another thread.
struct WORKER {
  std::shared_ptr<CONN> conn;
  std::thread thread;
};

struct RASSTATE {
  std::mutex mutex;
  RASPHONEBOOK* phonebook = nullptr;
  // Connections by handle. RasDialA adds them, and each dial thread erases its own as it finishes.
  std::map<HRASCONN, std::shared_ptr<CONN>> conns;
  std::vector<WORKER> workers;
  HRASCONN nextHandle = 0x100;
  // Atomic, so dial threads can poll through it without taking the mutex.
  std::atomic<RASIFADDRFN> probe{nullptr};

  // Hangs up every connection and joins every dial thread.
  void Shutdown() {
    std::vector<WORKER> all;
    {
      std::lock_guard<std::mutex> lock(mutex);
      for (WORKER& w : workers) {
        std::lock_guard<std::mutex> clock(w.conn->mutex);
        w.conn->hangUp = true;
        w.conn->changed.notify_all();
      }
      // The threads are taken out under the lock but joined without it: each one needs this mutex
      // to remove its connection, and joining under it would deadlock.
      all.swap(workers);
    }
    for (WORKER& w : all) w.thread.join();
  }
  // Destroying a std::thread that was not joined would end the program, so the joins come before
  // the members go.
  ~RASSTATE() { Shutdown(); }
};

RASSTATE& State() {
  static RASSTATE state;
  return state;
}

std::shared_ptr<CONN> FindConn(HRASCONN handle) {
  RASSTATE& s = State();
  std::lock_guard<std::mutex> lock(s.mutex);
  auto it = s.conns.find(handle);
  return it == s.conns.end() ? nullptr : it->second;
}

uint32_t ProbeAddress(const std::string& name) {
  RASIFADDRFN probe = State().probe.load();
  // An installed probe replaces the system lookup entirely; its 0 is not followed by a second try.
  return probe ? probe(name.c_str()) : SystemInterfaceAddress(name.c_str());
}

// --- What both backends share -----------------------------------------------------

class DIALRUN {
 public:
  // Shares ownership, so the connection outlives its removal from the handle map.
  explicit DIALRUN(std::shared_ptr<CONN> conn) : m_conn(std::move(conn)) {}

  // Waits until RasDialA has returned; false when hung up meanwhile.
  bool WaitReleased() {
    std::unique_lock<std::mutex> lock(m_conn->mutex);
    // Holds the dial back until RasDialA has stored the handle; otherwise a notifier could be
    // given a handle the caller does not know yet.
    m_conn->changed.wait(lock, [&] { return m_conn->released || m_conn->hangUp; });
    return !m_conn->hangUp;
  }
  bool HungUp() {
    std::lock_guard<std::mutex> lock(m_conn->mutex);
    return m_conn->hangUp;
  }
  // Records the state and tells the notifier unless hung up; false when hung up.
  bool Report(uint32_t state, uint32_t error = 0) {
    {
      std::lock_guard<std::mutex> lock(m_conn->mutex);
      // After a hang-up the recorded state is frozen, and the false result tells the backend to
      // stop dialling.
      if (m_conn->hangUp) return false;
      m_conn->state = state;
      m_conn->error = error;
    }
    // Called with the mutex released, so the notifier may itself ask for the status of this
    // connection or hang it up; both take that mutex.
    if (m_conn->notifier) m_conn->notifier(m_conn->handle, 0, state, error, 0);
    return true;
  }
  // Sleeps; false as soon as the connection is hung up.
  bool Sleep(int64_t ms) {
    std::unique_lock<std::mutex> lock(m_conn->mutex);
    // wait_for gives the value of the condition, true when hung up, hence the negation. A delay of
    // zero or less returns at once with the current answer.
    return !m_conn->changed.wait_for(lock, std::chrono::milliseconds(std::max<int64_t>(ms, 0)),
                                     [&] { return m_conn->hangUp; });
  }
  void WaitHangUp() {
    std::unique_lock<std::mutex> lock(m_conn->mutex);
    m_conn->changed.wait(lock, [&] { return m_conn->hangUp; });
  }
  void SetConnected(uint32_t address, uint32_t speed) {
    std::lock_guard<std::mutex> lock(m_conn->mutex);
    m_conn->address = address;
    m_conn->speed = speed;
  }
  void SetDropped() {
    std::lock_guard<std::mutex> lock(m_conn->mutex);
    // Sends no notification: a caller learns of the drop by asking for the status, and the
    // connection remains until it is hung up.
    m_conn->state = RASCS_Disconnected;
  }
  CONN& Conn() { return *m_conn; }

 private:
  std::shared_ptr<CONN> m_conn;
};

// --- Simulated modem ---------------------------------------------------------------

void RunSimulated(DIALRUN& run) {
  // The entry's settings script the whole dial: the pace, the outcome, the address, the speed and
  // a later drop.
  const RASPBENTRY& e = run.Conn().entry;
  // The pause after each step in milliseconds. With the default of 10, the five steps take about
  // 50 ms before the connection is up.
  int64_t delay = std::clamp<int64_t>(e.Number("Simulated Delay", 10), 0, 60000);
  std::string result = e.Setting("Simulated Result", "connect");
  uint32_t failure = 0;
  // The step at which a failure shows; all outcomes except "refused" fail while connecting the
  // device.
  uint32_t failState = RASCS_ConnectDevice;
  if (EqualNoCase(result, "busy")) {
    failure = RASERR_LINE_BUSY;
  } else if (EqualNoCase(result, "no answer")) {
    failure = RASERR_NO_ANSWER;
  } else if (EqualNoCase(result, "refused")) {
    failure = RASERR_AUTHENTICATION_FAILURE;
    failState = RASCS_Authenticate;
  } else if (result.size() > 6 && EqualNoCase(result.substr(0, 6), "error ")) {
    // "error 680" fails with code 680, while "error x" parses as 0 and becomes a hardware failure.
    // Text that matches no outcome, a bare "error " included, leaves failure at 0 and the dial
    // connects.
    failure = static_cast<uint32_t>(std::strtoul(result.c_str() + 6, nullptr, 10));
    if (failure == 0) failure = RASERR_HARDWARE_FAILURE;
  }
  run.Conn().projection = e.Setting("Simulated Projection", "ppp");

  static const uint32_t kSteps[] = {RASCS_OpenPort, RASCS_ConnectDevice, RASCS_DeviceConnected,
                                    RASCS_Authenticate, RASCS_Authenticated};
  for (uint32_t step : kSteps) {
    if (!run.Report(step)) return;
    if (!run.Sleep(delay)) return;
    if (failure && step == failState) {
      // The notifier hears of the failing step twice, first with error 0 and then with the
      // failure. The connection keeps that error for status calls until it is hung up.
      run.Report(step, failure);
      return;
    }
  }
  uint32_t address = ParseDotted(e.Setting("Simulated Address", "127.1.0.1"));
  uint32_t speed = static_cast<uint32_t>(
      std::clamp<int64_t>(e.Number("Simulated Speed", 28800), 0, UINT32_MAX));
  // Stored before the report, so a notifier that asks for the projection on hearing
  // RASCS_Connected gets the address.
  run.SetConnected(address, speed);
  if (!run.Report(RASCS_Connected)) return;
  int64_t dropAfter = e.Number("Simulated Drop After", 0);
  // Waits an hour at most. Sleep answers false on a hang-up, and then no drop is recorded.
  if (dropAfter > 0 && run.Sleep(std::min<int64_t>(dropAfter, 3600000))) run.SetDropped();
}

// --- Command backend ---------------------------------------------------------------

// Maps a connect command's exit code to a remote-access error.
uint32_t CommandError(int code) {
  // PollChild gives 128 and more for a command ended by a signal, so 143 after SIGTERM falls to
  // the default and reads as a disconnected port.
  switch (code) {
    case 5: return RASERR_HARDWARE_FAILURE;
    case 6:
    case 7: return RASERR_DEVICE_IN_USE;
    case 8: return RASERR_NO_ANSWER;
    case 10: return RASERR_PPP_LCP_TERMINATED;
    case 16: return RASERR_PORT_DISCONNECTED;
    case 19: return RASERR_AUTHENTICATION_FAILURE;
    default: return RASERR_PORT_DISCONNECTED;
  }
}

// Both fields use -1 for nothing held: pid returns to it once the process is reaped, out once
// StopChild has closed the pipe.
struct CHILD {
  pid_t pid = -1;
  int out = -1;  // the child's standard output, non-blocking
};

// Starts argv with `input` on its standard input (written before the child starts,
// so it never shows on a command line) and the entry's details in its environment.
bool StartCommand(const std::vector<std::string>& argv, const std::string& input,
                  const RASPBENTRY& entry, CHILD* child) {
  if (argv.empty()) return false;
  int in[2], out[2];
  // Close-on-exec keeps the pipe ends out of other programs started meanwhile; the copies made on
  // descriptors 0 and 1 do not inherit the flag.
  if (pipe2(in, O_CLOEXEC) != 0) return false;
  if (pipe2(out, O_CLOEXEC) != 0) {
    close(in[0]);
    close(in[1]);
    return false;
  }
  // Nobody reads the pipe yet, so input beyond its capacity would block here for ever; staying
  // below 4096 bytes avoids that. Empty input counts as written.
  bool written = input.size() < 4096 &&
                 write(in[1], input.data(), input.size()) == static_cast<ssize_t>(input.size());
  // With the write end closed, the child meets end of file after the input instead of waiting for
  // more.
  close(in[1]);
  std::vector<std::string> env;
  // Inherited variables with this prefix are left out, so the child does not find two values for
  // the names added below.
  for (char** e = environ; e && *e; ++e)
    if (std::strncmp(*e, "WENDRAKE_", 9) != 0) env.emplace_back(*e);
  env.push_back("WENDRAKE_ENTRY=" + entry.name);
  env.push_back("WENDRAKE_PHONE=" + entry.phoneNumber);
  env.push_back("WENDRAKE_DEVICE=" + entry.deviceName);
  // The pointers are collected once env is complete, because a later push_back could move its
  // strings and leave them dangling.
  std::vector<char*> args, envp;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Group 0 makes the child the leader of a new process group, so StopChild can signal it together
  // with the helpers it starts.
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  pid_t pid = -1;
  // When the input could not be written nothing is started, and -1 leads through the same clean-up
  // as a failed spawn.
  int rc = written ? posix_spawnp(&pid, args[0], &actions, &attr, args.data(), envp.data()) : -1;
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  // These ends belong to the child now. An open out[1] here would keep the reader from ever seeing
  // end of file.
  close(in[0]);
  close(out[1]);
  if (rc != 0) {
    close(out[0]);
    return false;
  }
  // The dial loop reads between other checks, so a silent command must not stall it.
  fcntl(out[0], F_SETFL, fcntl(out[0], F_GETFL) | O_NONBLOCK);
  child->pid = pid;
  child->out = out[0];
  return true;
}

// Keeps at most 4096 bytes of what the child wrote; the rest is read and dropped.
void DrainOutput(CHILD& child, std::string& kept) {
  if (child.out < 0) return;
  char buf[1024];
  // Reads at most 64 KB in one call, so a command that never stops writing cannot hold the dial
  // thread here.
  for (int i = 0; i < 64; ++i) {
    ssize_t n = read(child.out, buf, sizeof buf);
    if (n <= 0) break;
    // Text beyond the limit is still read, because a full pipe would block the child.
    size_t room = kept.size() < 4096 ? 4096 - kept.size() : 0;
    kept.append(buf, std::min<size_t>(room, static_cast<size_t>(n)));
  }
}

// -1 while running; else the exit code (128 + signal).
int PollChild(CHILD& child) {
  // No child, or one already reaped, counts as ended with code 0, so callers may poll again
  // without harm.
  if (child.pid <= 0) return 0;
  int status = 0;
  pid_t r = waitpid(child.pid, &status, WNOHANG);
  if (r == 0) return -1;
  // Forgotten as soon as it is reaped: the system may reuse the number, and StopChild must not
  // signal a stranger.
  child.pid = -1;
  if (r < 0) return 0;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

void StopChild(CHILD& child) {
  if (child.pid > 0) {
    // A negative id addresses the whole process group set up by StartCommand.
    kill(-child.pid, SIGTERM);
    // Gives the group up to 40 * 50 ms, two seconds, to end by itself; PollChild clears the pid as
    // soon as the child is reaped.
    for (int i = 0; i < 40 && PollChild(child) < 0; ++i) usleep(50000);
    if (child.pid > 0) {
      kill(-child.pid, SIGKILL);
      // SIGKILL cannot be ignored, so waiting without a limit is acceptable, and it leaves no
      // zombie.
      waitpid(child.pid, nullptr, 0);
      child.pid = -1;
    }
  }
  if (child.out >= 0) close(child.out);
  child.out = -1;
}

// The rate a connect command reported as "CONNECT <digits>", else 0.
uint32_t ReportedRate(const std::string& output) {
  size_t at = output.find("CONNECT ");
  if (at == std::string::npos) return 0;
  uint64_t v = 0;
  // "CONNECT 28800/V34" gives 28800. At most ten digits are read, so the 64-bit sum cannot
  // overflow, and a value beyond 32 bits, such as 4294967296, gives 0.
  for (size_t i = at + 8; i < output.size() && i < at + 18 && output[i] >= '0' && output[i] <= '9';
       ++i)
    v = v * 10 + static_cast<uint64_t>(output[i] - '0');
  return v > UINT32_MAX ? 0 : static_cast<uint32_t>(v);
}

std::vector<std::string> CommandLine(const RASPBENTRY& e, const char* key, const char* program) {
  std::string line = e.Setting(key);
  // Without a setting, the default program runs with the entry's name as its only argument.
  if (line.empty()) return {program, e.name};
  // A setting made only of blanks splits into no arguments, and StartCommand then refuses to run
  // it.
  return OsSplitCommandLine(line.c_str(), 64);
}

void RunCommandBackend(DIALRUN& run) {
  RASPBENTRY& e = run.Conn().entry;
  std::string iface = e.Setting("Interface", "ppp0");
  // The setting is in seconds and is held between 1 and 3600: the default 60 becomes 60000 ms, and
  // 0 becomes 1000.
  int64_t timeoutMs = std::clamp<int64_t>(e.Number("Connect Timeout", 60), 1, 3600) * 1000;
  if (!run.Report(RASCS_OpenPort)) return;
  // The command reads the user name and the password as two lines on its standard input.
  std::string input = e.userName + "\n" + e.password + "\n";
  CHILD child;
  bool started = StartCommand(CommandLine(e, "Connect Command", "pon"), input, e, &child);
  Wipe(input);
  // The connect command already has its copy, and nothing later in the dial reads the password.
  Wipe(e.password);
  bool connected = false;
  if (!started) {
    run.Report(RASCS_OpenPort, RASERR_HARDWARE_FAILURE);
  } else if (run.Report(RASCS_ConnectDevice)) {
    std::string output;
    // The steady clock keeps the timeout right when the system time is changed during the dial.
    int64_t deadline = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::steady_clock::now().time_since_epoch()).count() +
                       timeoutMs;
    // Stays at -1 while the command runs. Code 0 does not end the loop: it begins the second
    // phase, which waits for the interface to get an address.
    int exitCode = -1;
    uint32_t address = 0;
    for (;;) {
      // Emptied on each pass, so the command cannot stall on a full pipe while the loop waits for
      // it to end.
      DrainOutput(child, output);
      if (exitCode < 0) {
        exitCode = PollChild(child);
        if (exitCode > 0) {
          run.Report(RASCS_ConnectDevice, CommandError(exitCode));
          break;
        }
        // Reached once, on the pass where the command ends, since exitCode is no longer negative
        // afterwards. A hang-up seen by either report leaves the loop.
        if (exitCode == 0 &&
            (!run.Report(RASCS_DeviceConnected) || !run.Report(RASCS_Authenticate)))
          break;
      }
      if (exitCode == 0 && (address = ProbeAddress(iface)) != 0) break;
      int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now().time_since_epoch()).count();
      if (now >= deadline) {
        // The state reported shows which phase ran out of time: the command itself, or the wait
        // for an address after it.
        run.Report(exitCode < 0 ? RASCS_ConnectDevice : RASCS_Authenticate, RASERR_PPP_TIMEOUT);
        break;
      }
      // Looks again after 100 ms, or sooner when the deadline is nearer or a hang-up wakes it.
      if (!run.Sleep(std::min<int64_t>(100, deadline - now))) break;
    }
    // address is non-zero only when the loop ended with the link up; failures and timeouts leave
    // it at 0.
    if (address && !run.HungUp()) {
      // The command may have written its rate line just before it ended, so the rest is collected
      // before the rate is looked for.
      DrainOutput(child, output);
      uint32_t rate = ReportedRate(output);
      if (!rate) rate = static_cast<uint32_t>(std::clamp<int64_t>(e.Number("Connect Speed", 0), 0,
                                                                   UINT32_MAX));
      run.SetConnected(address, rate);
      // A hang-up during the first report suppresses the second, and the interface is then not
      // watched.
      connected = run.Report(RASCS_Authenticated) && run.Report(RASCS_Connected);
    }
  }
  // Follow the interface: the line dropped when its address went away.
  while (connected && run.Sleep(200)) {
    if (ProbeAddress(iface) == 0) {
      run.SetDropped();
      break;
    }
  }
  // Failed and dropped dials wait here too, so the clean-up below runs only after the caller has
  // hung up.
  run.WaitHangUp();
  StopChild(child);
  // Runs after each connect command that could be started, even when the dial then failed or timed
  // out.
  if (started) {
    CHILD down;
    std::string none;
    if (StartCommand(CommandLine(e, "Disconnect Command", "poff"), "", e, &down)) {
      // Gives the disconnect command up to 200 * 50 ms, ten seconds; StopChild then ends it if it
      // is still running and closes its pipe.
      for (int i = 0; i < 200 && PollChild(down) < 0; ++i) {
        DrainOutput(down, none);
        // Emptied each time so that the pipe keeps draining; this output is not used.
        none.clear();
        usleep(50000);
      }
      StopChild(down);
    }
  }
}

void DialThread(std::shared_ptr<CONN> conn) {
  DIALRUN run(conn);
  if (run.WaitReleased()) {
    if (EqualNoCase(conn->entry.backend, "command"))
      RunCommandBackend(run);
    else
      RunSimulated(run);
  }
  // Returns at once after the command backend, which has already waited; a simulated dial,
  // finished or failed, is held here until the hang-up.
  run.WaitHangUp();
  Wipe(conn->entry.password);
  RASSTATE& s = State();
  // The handle leaves the map only after the disconnect work, so a repeated RasHangUpA succeeds
  // until then.
  std::lock_guard<std::mutex> lock(s.mutex);
  s.conns.erase(conn->handle);
  std::lock_guard<std::mutex> clock(conn->mutex);
  // The thread's last act, so a join that follows it has next to nothing to wait for.
  conn->ended = true;
}

// Joins the dial threads that have finished (called under no lock).
void ReapWorkers() {
  // Finished threads are moved out under the lock and joined after it is released; threads still
  // dialling stay in the list.
  std::vector<WORKER> done;
  {
    RASSTATE& s = State();
    std::lock_guard<std::mutex> lock(s.mutex);
    for (auto it = s.workers.begin(); it != s.workers.end();) {
      bool ended;
      {
        std::lock_guard<std::mutex> clock(it->conn->mutex);
        ended = it->conn->ended;
      }
      if (ended) {
        done.push_back(std::move(*it));
        it = s.workers.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (WORKER& w : done) w.thread.join();
}

bool ReadEntry(const std::string& name, RASPBENTRY* out) {
  RASSTATE& s = State();
  std::lock_guard<std::mutex> lock(s.mutex);
  // Phonebook calls run under the state mutex, which serialises them. An implementation must
  // therefore not call back into functions here that take it, such as RasEnumEntriesA.
  return s.phonebook && !name.empty() && s.phonebook->ReadEntry(name, out);
}

bool WriteEntry(const RASPBENTRY& entry) {
  RASSTATE& s = State();
  std::lock_guard<std::mutex> lock(s.mutex);
  return s.phonebook && s.phonebook->WriteEntry(entry);
}

struct ERRTEXT {
  uint32_t code;
  const char* text;
};
// Searched from the top by RasGetErrorStringA; a code without a row has no text and is refused
// there.
const ERRTEXT kErrorTexts[] = {
    {600, "An operation is pending."},
    {603, "The buffer is too small."},
    {623, "The phonebook entry cannot be found."},
    {629, "The port was disconnected by the remote machine."},
    {631, "The port or device reported a hardware failure."},
    {633, "The modem or port is already in use or is not configured for dialling out."},
    {676, "The line is busy."},
    {678, "There is no answer."},
    {679, "No carrier was detected."},
    {680, "There is no dial tone."},
    {691, "Access was denied because the user name or password is not valid."},
    {718, "The remote computer did not answer in time."},
    {720, "No PPP control protocols are configured."},
    {731, "The protocol is not configured."},
    {734, "The PPP link control protocol was terminated."},
    {1003, "The dial needs a second stage."},
    {1157, "No network connection is available for this dial."},
};

}  // namespace

std::string RASPBENTRY::Setting(const char* key, const char* fallback) const {
  for (const auto& [k, v] : settings)
    if (strcasecmp(k.c_str(), key) == 0) return v;
  return fallback;
}

int64_t RASPBENTRY::Number(const char* key, int64_t fallback) const {
  std::string text = Setting(key);
  // Text of up to 18 characters cannot overflow 64 bits, so strtoll needs no range check.
  if (text.empty() || text.size() > 18) return fallback;
  char* end = nullptr;
  long long v = std::strtoll(text.c_str(), &end, 10);
  // The whole text must be a number: "60" gives 60, but "60s" gives the fallback.
  return (end && *end == '\0') ? v : fallback;
}

void OsRasSetPhonebook(RASPHONEBOOK* phonebook) {
  RASSTATE& s = State();
  std::lock_guard<std::mutex> lock(s.mutex);
  // Only the pointer is kept, so the phonebook must outlive its use here; null detaches it, and
  // entries are then not found.
  s.phonebook = phonebook;
}

void OsRasSetInterfaceProbe(RASIFADDRFN probe) { State().probe.store(probe); }

// Blocks until each dial thread has finished, its disconnect command included. It must not be
// called from a notifier, which runs on a dial thread and would wait for itself.
void OsRasShutdown() { State().Shutdown(); }

void OsRegisterRemoteAccessLibraries() {
  auto a = [](auto fn) { return reinterpret_cast<void*>(fn); };
  const OSLIBENTRY ras[] = {
      {"RasCreatePhonebookEntryA", 0, a(&RasCreatePhonebookEntryA)},
      {"RasDialA", 0, a(&RasDialA)},
      {"RasEditPhonebookEntryA", 0, a(&RasEditPhonebookEntryA)},
      {"RasEnumConnectionsA", 0, a(&RasEnumConnectionsA)},
      {"RasEnumEntriesA", 0, a(&RasEnumEntriesA)},
      {"RasGetConnectStatusA", 0, a(&RasGetConnectStatusA)},
      {"RasGetEntryDialParamsA", 0, a(&RasGetEntryDialParamsA)},
      {"RasSetEntryDialParamsA", 0, a(&RasSetEntryDialParamsA)},
      {"RasGetErrorStringA", 0, a(&RasGetErrorStringA)},
      {"RasGetProjectionInfoA", 0, a(&RasGetProjectionInfoA)},
      {"RasHangUpA", 0, a(&RasHangUpA)},
      {"RnaGetDevicePort", 0, a(&RnaGetDevicePort)},
  };
  const OSLIBENTRY rnaph[] = {
      {"RasGetEntryPropertiesA", 0, a(&RasGetEntryPropertiesA)},
      {"RasSetEntryPropertiesA", 0, a(&RasSetEntryPropertiesA)},
  };
  OsRegisterLibrary("RASAPI32.DLL", ras, std::size(ras));
  OsRegisterLibrary("RNAPH.DLL", rnaph, std::size(rnaph));
}

// Returns 0 once the dial thread has been started; how the dial goes is learned from the notifier
// or RasGetConnectStatusA. A notifier is accepted only as type 1, the kind that matches
// RASDIALFUNC1.
uint32_t RasDialA(void*, const char*, RASDIALPARAMSA* params, uint32_t notifierType,
                  void* notifier, HRASCONN* connection) {
  if (!params || !connection || params->dwSize != sizeof(RASDIALPARAMSA) ||
      (notifier && notifierType != 1))
    return RASERR_INVALID_PARAMETER;
  // Each new dial clears away the threads of finished ones, so the worker list does not grow
  // without end.
  ReapWorkers();
  auto conn = std::make_shared<CONN>();
  if (!ReadEntry(FieldText(params->szEntryName), &conn->entry)) return RASERR_CANNOT_FIND_ENTRY;
  // The dial uses the credentials given, not those stored with the entry.
  Wipe(conn->entry.password);
  conn->entry.userName = FieldText(params->szUserName);
  conn->entry.password = FieldText(params->szPassword);
  conn->entry.domain = FieldText(params->szDomain);
  std::string phone = FieldText(params->szPhoneNumber);
  // An empty number keeps the one stored with the entry.
  if (!phone.empty()) conn->entry.phoneNumber = phone;
  conn->notifier = reinterpret_cast<RASDIALFUNC1>(notifier);
  RASSTATE& s = State();
  {
    // The handle, the map entry and the worker appear under one lock, so a shutdown sees all of
    // them or none.
    std::lock_guard<std::mutex> lock(s.mutex);
    conn->handle = s.nextHandle++;
    // When the counter wraps, it skips 0 and starts again at 0x100.
    if (s.nextHandle == 0) s.nextHandle = 0x100;
    s.conns[conn->handle] = conn;
    // The thread may start at once but stays in WaitReleased until released is set below.
    s.workers.push_back({conn, std::thread(DialThread, conn)});
  }
  // The handle is the caller's before any notification can reach it.
  *connection = conn->handle;
  {
    std::lock_guard<std::mutex> lock(conn->mutex);
    conn->released = true;
    conn->changed.notify_all();
  }
  return 0;
}

uint32_t RasHangUpA(HRASCONN connection) {
  // Only asks for the hang-up and returns without waiting, so a notifier may call it too. The dial
  // thread does the clean-up and removes the handle later.
  std::shared_ptr<CONN> conn = FindConn(connection);
  if (!conn) return RASERR_INVALID_HANDLE;
  std::lock_guard<std::mutex> lock(conn->mutex);
  conn->hangUp = true;
  conn->changed.notify_all();
  return 0;
}

uint32_t RasGetConnectStatusA(HRASCONN connection, RASCONNSTATUSA* status) {
  if (!status || status->dwSize != sizeof(RASCONNSTATUSA)) return RASERR_INVALID_PARAMETER;
  std::shared_ptr<CONN> conn = FindConn(connection);
  if (!conn) return RASERR_INVALID_HANDLE;
  std::lock_guard<std::mutex> lock(conn->mutex);
  // A connection that was hung up is reported as an invalid handle even while its clean-up is
  // still running.
  if (conn->hangUp) return RASERR_INVALID_HANDLE;
  status->rasconnstate = conn->state;
  status->dwError = conn->error;
  CopyField(status->szDeviceType, conn->entry.deviceType);
  CopyField(status->szDeviceName, conn->entry.deviceName);
  return 0;
}

uint32_t RasGetProjectionInfoA(HRASCONN connection, uint32_t protocol, void* buffer,
                               uint32_t* size) {
  if (!size) return RASERR_INVALID_PARAMETER;
  std::shared_ptr<CONN> conn = FindConn(connection);
  if (!conn) return RASERR_INVALID_HANDLE;
  std::lock_guard<std::mutex> lock(conn->mutex);
  if (conn->hangUp) return RASERR_INVALID_HANDLE;
  // Before the connection is up, and again after the line has dropped, there is no address to
  // give.
  if (conn->state != RASCS_Connected) return RASERR_PROJECTION_NOT_COMPLETE;
  if (protocol == RASP_PppIp) {
    // A connection has one kind of projection, so a SLIP link refuses the PPP question and any
    // other link refuses the SLIP one.
    if (EqualNoCase(conn->projection, "slip")) return RASERR_PROTOCOL_NOT_CONFIGURED;
    if (!buffer || *size < sizeof(RASPPPIPA)) {
      *size = sizeof(RASPPPIPA);
      return RASERR_BUFFER_TOO_SMALL;
    }
    RASPPPIPA* p = static_cast<RASPPPIPA*>(buffer);
    std::memset(p, 0, sizeof *p);
    p->dwSize = sizeof *p;
    if (EqualNoCase(conn->projection, "none")) {
      // The call still answers 0; the caller has to look in dwError to learn that no address was
      // agreed.
      p->dwError = RASERR_PPP_NO_PROTOCOLS;
    } else {
      CopyField(p->szIpAddress, DottedText(conn->address));
    }
    return 0;
  }
  if (protocol == RASP_Slip) {
    if (!EqualNoCase(conn->projection, "slip")) return RASERR_PROTOCOL_NOT_CONFIGURED;
    if (!buffer || *size < sizeof(RASSLIPA)) {
      *size = sizeof(RASSLIPA);
      return RASERR_BUFFER_TOO_SMALL;
    }
    RASSLIPA* p = static_cast<RASSLIPA*>(buffer);
    std::memset(p, 0, sizeof *p);
    p->dwSize = sizeof *p;
    CopyField(p->szIpAddress, DottedText(conn->address));
    return 0;
  }
  return RASERR_INVALID_PARAMETER;
}

uint32_t RasGetEntryDialParamsA(const char*, RASDIALPARAMSA* params, int32_t* passwordSaved) {
  if (!params || params->dwSize != sizeof(RASDIALPARAMSA)) return RASERR_INVALID_PARAMETER;
  RASPBENTRY e;
  if (!ReadEntry(FieldText(params->szEntryName), &e)) return RASERR_CANNOT_FIND_ENTRY;
  CopyField(params->szPhoneNumber, e.phoneNumber);
  CopyField(params->szUserName, e.userName);
  // A password not marked as saved is withheld, and the caller's field is emptied instead of
  // keeping its old content.
  CopyField(params->szPassword, e.passwordSaved ? e.password : std::string());
  CopyField(params->szDomain, e.domain);
  Wipe(e.password);
  if (passwordSaved) *passwordSaved = e.passwordSaved ? 1 : 0;
  return 0;
}

uint32_t RasSetEntryDialParamsA(const char*, RASDIALPARAMSA* params, int32_t removePassword) {
  if (!params || params->dwSize != sizeof(RASDIALPARAMSA)) return RASERR_INVALID_PARAMETER;
  RASPBENTRY e;
  // The stored entry is read first, so writing it back keeps the fields this record does not
  // replace, such as the options.
  if (!ReadEntry(FieldText(params->szEntryName), &e)) return RASERR_CANNOT_FIND_ENTRY;
  e.userName = FieldText(params->szUserName);
  e.domain = FieldText(params->szDomain);
  Wipe(e.password);
  if (!removePassword) e.password = FieldText(params->szPassword);
  e.passwordSaved = removePassword ? 0 : 1;
  bool ok = WriteEntry(e);
  // The local copy is erased whether or not the phonebook took the entry.
  Wipe(e.password);
  return ok ? 0u : uint32_t{RASERR_CANNOT_FIND_ENTRY};
}

uint32_t RasGetErrorStringA(uint32_t error, char* buffer, uint32_t size) {
  if (!buffer) return RASERR_INVALID_PARAMETER;
  for (const ERRTEXT& t : kErrorTexts) {
    if (t.code != error) continue;
    size_t n = std::strlen(t.text);
    // The terminator needs a place too: "The line is busy." has 17 characters, so a size of 17 is
    // refused and 18 is enough.
    if (size <= n) return RASERR_BUFFER_TOO_SMALL;
    std::memcpy(buffer, t.text, n + 1);
    return 0;
  }
  return RASERR_INVALID_PARAMETER;
}

uint32_t RasEnumEntriesA(const char*, const char*, RASENTRYNAMEA* entries, uint32_t* bytes,
                         uint32_t* count) {
  if (!bytes || !count) return RASERR_INVALID_PARAMETER;
  // Only the first record's dwSize is checked; the caller sets it to show which layout it was
  // built for.
  if (entries && entries->dwSize != sizeof(RASENTRYNAMEA)) return RASERR_INVALID_SIZE;
  std::vector<std::string> names;
  {
    RASSTATE& s = State();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (s.phonebook) names = s.phonebook->EntryNames();
  }
  uint64_t need = names.size() * sizeof(RASENTRYNAMEA);
  // A null buffer asks for the size and gets the too-small answer even when the phonebook is
  // empty; a real buffer then succeeds with a count of 0.
  if (!entries || *bytes < need) {
    *bytes = static_cast<uint32_t>(need);
    *count = static_cast<uint32_t>(names.size());
    return RASERR_BUFFER_TOO_SMALL;
  }
  for (size_t i = 0; i < names.size(); ++i) {
    entries[i].dwSize = sizeof(RASENTRYNAMEA);
    CopyField(entries[i].szEntryName, names[i]);
  }
  *bytes = static_cast<uint32_t>(need);
  *count = static_cast<uint32_t>(names.size());
  return 0;
}

uint32_t RasEnumConnectionsA(RASCONNA* connections, uint32_t* bytes, uint32_t* count) {
  if (!bytes || !count) return RASERR_INVALID_PARAMETER;
  if (connections && connections->dwSize != sizeof(RASCONNA)) return RASERR_INVALID_SIZE;
  // The list is copied under the state mutex and the connections are then locked one by one;
  // shared ownership keeps them alive if their threads finish meanwhile.
  std::vector<std::shared_ptr<CONN>> live;
  {
    RASSTATE& s = State();
    std::lock_guard<std::mutex> lock(s.mutex);
    for (auto& [h, c] : s.conns) live.push_back(c);
  }
  std::vector<RASCONNA> rows;
  for (auto& c : live) {
    std::lock_guard<std::mutex> lock(c->mutex);
    // Skipped so that the listing agrees with the status calls, which refuse such a handle.
    if (c->hangUp) continue;
    RASCONNA r{};
    r.dwSize = sizeof r;
    r.hrasconn = c->handle;
    CopyField(r.szEntryName, c->entry.name);
    CopyField(r.szDeviceType, c->entry.deviceType);
    CopyField(r.szDeviceName, c->entry.deviceName);
    rows.push_back(r);
  }
  uint64_t need = rows.size() * sizeof(RASCONNA);
  *count = static_cast<uint32_t>(rows.size());
  if (!connections || *bytes < need) {
    *bytes = static_cast<uint32_t>(need);
    return rows.empty() && connections ? 0u : uint32_t{RASERR_BUFFER_TOO_SMALL};
  }
  std::copy(rows.begin(), rows.end(), connections);
  *bytes = static_cast<uint32_t>(need);
  return 0;
}

// There is no dialog here: entries are edited in the phonebook file.
uint32_t RasCreatePhonebookEntryA(void*, const char*) { return RASERR_NOT_SUPPORTED; }
uint32_t RasEditPhonebookEntryA(void*, const char*, const char*) { return RASERR_NOT_SUPPORTED; }

uint32_t RasGetEntryPropertiesA(const char*, const char* entry, RASENTRYA* properties,
                                uint32_t* size, void*, uint32_t* deviceInfoSize) {
  if (!size) return RASERR_INVALID_PARAMETER;
  RASPBENTRY e;
  if (!entry || !ReadEntry(entry, &e)) return RASERR_CANNOT_FIND_ENTRY;
  // The properties carry no password, so the copy is erased before any later return.
  Wipe(e.password);
  // No device data is returned, so the size reported for it is 0, even when the main buffer turns
  // out too small.
  if (deviceInfoSize) *deviceInfoSize = 0;
  if (!properties || *size < kRasEntrySize) {
    *size = kRasEntrySize;
    return RASERR_BUFFER_TOO_SMALL;
  }
  std::memset(properties, 0, kRasEntrySize);
  properties->dwSize = kRasEntrySize;
  properties->dwfOptions = e.options;
  properties->dwType = e.entryType;
  properties->ipaddrDns = e.dns;
  properties->ipaddrDnsAlt = e.dnsAlt;
  CopyField(properties->szLocalPhoneNumber, e.phoneNumber);
  CopyField(properties->szDeviceType, e.deviceType);
  CopyField(properties->szDeviceName, e.deviceName);
  *size = kRasEntrySize;
  return 0;
}

uint32_t RasSetEntryPropertiesA(const char*, const char* entry, const RASENTRYA* properties,
                                uint32_t size, void*, uint32_t) {
  if (!properties || size < kRasEntrySize || properties->dwSize != kRasEntrySize)
    return RASERR_INVALID_SIZE;
  // The entry starts from its stored form, so the user name, password and settings survive the
  // update.
  RASPBENTRY e;
  if (!entry || !ReadEntry(entry, &e)) return RASERR_CANNOT_FIND_ENTRY;
  e.options = properties->dwfOptions;
  e.entryType = properties->dwType;
  e.dns = properties->ipaddrDns;
  e.dnsAlt = properties->ipaddrDnsAlt;
  e.phoneNumber = FieldText(properties->szLocalPhoneNumber);
  e.deviceType = FieldText(properties->szDeviceType);
  e.deviceName = FieldText(properties->szDeviceName);
  bool ok = WriteEntry(e);
  // Erased only now, because WriteEntry needs the stored password to write it back unchanged.
  Wipe(e.password);
  return ok ? 0u : uint32_t{RASERR_CANNOT_FIND_ENTRY};
}

uint32_t RnaGetDevicePort(HRASCONN connection, uint32_t* bitsPerSecond) {
  if (!bitsPerSecond) return RASERR_INVALID_PARAMETER;
  std::shared_ptr<CONN> conn = FindConn(connection);
  if (!conn) return RASERR_INVALID_HANDLE;
  std::lock_guard<std::mutex> lock(conn->mutex);
  // Hung up counts as gone; a connection that is still dialling or has dropped succeeds below with
  // a rate of 0.
  if (conn->hangUp) return RASERR_INVALID_HANDLE;
  *bitsPerSecond = conn->state == RASCS_Connected ? conn->speed : 0;
  return 0;
}
