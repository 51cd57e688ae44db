#include "platform/abend.h"

#include <fcntl.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "os/osthread.h"
#include "platform/pgmthrea.h"
#include "platform/spsystem.h"
#include "platform/strtable.h"
#include "platform/sysserv.h"
#include "platform/trace.h"
#include "platform/version.h"

extern char** environ;

namespace {
std::atomic<ABENDHOOK> g_hook{nullptr};
char g_lastCode[8] = "";
// Thread id of the thread handling a fatal error (0 while none is).
std::atomic<uint32_t> g_handler{0};

constexpr int kMaxSteps = 8;
// The two phases' steps, then the park steps.
constexpr int kParkSteps = 2;
std::atomic<ABENDSTEP> g_steps[3][kMaxSteps];

std::atomic<int> g_happened{0};
std::atomic<int> g_handOver{0};
// The first worker that handed its error over, and what it left.
std::atomic<int> g_handedOver{0};
char g_handOverCode[8] = "";
uintptr_t g_handOverData = 0;
PGMTHREAD* g_firstThread = nullptr;

std::atomic<ABENDLOG> g_logHook{nullptr};
std::atomic<ABENDRESTARTQUERY> g_restartQuery{nullptr};

// The relaunch command set by the program; empty: the running program as started.
constexpr int kMaxArguments = 64;
constexpr size_t kCommandRoom = 4096;
char g_program[512] = "";
char g_argumentText[kCommandRoom];
int g_argumentCount = -1;  // -1: take them from the process at the time

// The signal filter.
constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE};
std::atomic<int> g_filterActive{0};
int g_filterInstalled = 0;

// A fault is handled by the fatal-error thread, made when the filter is
// installed and waiting on a pipe: the signal handler itself only copies what
// the fault left, wakes that thread and waits for the process to end, all
// with calls that are safe in a signal handler on any thread. The routine
// bumps the progress word as it goes; a faulting thread that sees it stand
// still for kStallMs (the routine hangs on a lock the fault left held, or no
// fatal-error thread runs) ends the process itself, with the same line on
// standard error and exit code 1.
constexpr int64_t kStallMs = 20000;
constexpr int64_t kWaitTickMs = 10;
int g_wakeRead = -1;
int g_wakeWrite = -1;
std::atomic<uint32_t> g_fatalThreadId{0};   // the fatal-error thread's system id
std::atomic<uint32_t> g_faultThreadId{0};   // the first faulting thread's system id
std::atomic<uint32_t> g_progress{0};
std::atomic<pid_t> g_fatalProcess{0};       // the process the fatal-error thread runs in
int g_faultSignal = 0;
siginfo_t g_faultInfo;
ucontext_t g_faultContext;
int g_faultHasContext = 0;

constexpr const char* kDiagsFile = "DIAGS.LOG";
constexpr const char* kTraceFile = "TRACE.LOG";

bool AddStep(int list, ABENDSTEP step) {
  for (auto& slot : g_steps[list]) {
    ABENDSTEP empty = nullptr;
    if (slot.compare_exchange_strong(empty, step)) return true;
  }
  return false;
}

void RemoveStep(int list, ABENDSTEP step) {
  for (auto& slot : g_steps[list]) {
    ABENDSTEP expected = step;
    slot.compare_exchange_strong(expected, nullptr);
  }
}

void RunSteps(int phase, const char* code, uintptr_t data) {
  for (int i = 0; i < kMaxSteps; ++i) {
    ABENDSTEP step = g_steps[phase][i].load();
    if (!step) continue;
    try {
      step(code, data);
    } catch (...) {
    }
  }
}

// DIAGS.LOG: the head, the data block, the failing thread, then every other thread.
// A head that cannot be written leaves the dumps to start the file themselves.
void WriteDiagnostics(const char* code, uintptr_t data, size_t length, const siginfo_t* info,
                      const ucontext_t* context) {
  int headWritten = 0;
  if (FILE* f = std::fopen(kDiagsFile, "w")) {
    char now[64];
    FormatGmtNow(now, sizeof now);
    std::fprintf(f, "%s Version %s Abend at %s\n\n", FindStringResource(16) ? FindStringResource(16) : kProductName, FindStringResource(35) ? FindStringResource(35) : kProductVersion, now);
    std::fprintf(f, "Code %s Data %08lX\n", code, static_cast<unsigned long>(data));
    headWritten = std::fclose(f) == 0;
  }
  if (length)
    headWritten |= DumpMemoryBlock(reinterpret_cast<const void*>(data), length, kDiagsFile,
                                   headWritten);
  if (info) headWritten |= DumpMemoryBlock(info, sizeof *info, kDiagsFile, headWritten);
  if (context) {
    const mcontext_t& m = context->uc_mcontext;
    headWritten |= DumpMemoryBlock(&m, sizeof m, kDiagsFile, headWritten);
#if defined(__x86_64__)
    const uintptr_t pc = static_cast<uintptr_t>(m.gregs[REG_RIP]);
    const uintptr_t sp = static_cast<uintptr_t>(m.gregs[REG_RSP]);
    const uintptr_t fp = static_cast<uintptr_t>(m.gregs[REG_RBP]);
#elif defined(__aarch64__)
    const uintptr_t pc = static_cast<uintptr_t>(m.pc);
    const uintptr_t sp = static_cast<uintptr_t>(m.sp);
    const uintptr_t fp = static_cast<uintptr_t>(m.regs[29]);
#else
    const uintptr_t pc = 0, sp = 0, fp = 0;
#endif
    // Unreadable memory ends a block early; it never faults again.
    if (pc) DumpMemoryBlock(reinterpret_cast<const void*>(pc), 128, kDiagsFile, 1);
    if (sp) DumpMemoryBlock(reinterpret_cast<const void*>(sp), 1024, kDiagsFile, 1);
    if (fp > 512) DumpMemoryBlock(reinterpret_cast<const void*>(fp - 512), 1024, kDiagsFile, 1);
  }
  PGMTHREAD* self = PGMTHREAD::Current();
  PGMTHREAD* first = g_firstThread ? g_firstThread : self;
  if (first) headWritten |= DumpThread(first, kDiagsFile, headWritten);
  DumpAllThreads(first, kDiagsFile, headWritten, 0);
}

// The arguments for the relaunch: the ones set by the program, or the process's own
// from /proc (only calls that are safe in a signal handler).
int RelaunchArguments(char* program, size_t programSize, char** argv, int room, char* text,
                      size_t textSize) {
  int argc = 0;
  if (g_argumentCount >= 0) {
    std::snprintf(program, programSize, "%s", g_program);
    std::memcpy(text, g_argumentText, textSize < kCommandRoom ? textSize : kCommandRoom);
    argv[argc++] = program;
    const char* p = text;
    for (int i = 0; i < g_argumentCount && argc < room - 2; ++i) {
      argv[argc++] = const_cast<char*>(p);
      p += std::strlen(p) + 1;
    }
    argv[argc] = nullptr;
    return argc;
  }
  ssize_t n = readlink("/proc/self/exe", program, programSize - 1);
  if (n <= 0) return 0;
  program[n] = 0;
  int fd = open("/proc/self/cmdline", O_RDONLY | O_CLOEXEC);
  size_t used = 0;
  if (fd >= 0) {
    ssize_t got;
    while (used < textSize - 1 && (got = read(fd, text + used, textSize - 1 - used)) > 0)
      used += static_cast<size_t>(got);
    close(fd);
  }
  text[used] = 0;
  argv[argc++] = program;
  // The first word is the program as it was named; the rest are the arguments.
  size_t at = std::strlen(text) + 1;
  while (at < used && argc < room - 2) {
    argv[argc++] = text + at;
    at += std::strlen(text + at) + 1;
  }
  argv[argc] = nullptr;
  return argc;
}

// Starts the program again in a session of its own, with none of this process's
// descriptors (its listening sockets must be free for the new run).
void Relaunch(int minimised) {
  static char program[512];
  static char text[kCommandRoom];
  static char minimisedWord[] = "MINIMIZED";
  char* argv[kMaxArguments + 2];
  int argc = RelaunchArguments(program, sizeof program, argv, kMaxArguments + 1, text, sizeof text);
  if (argc == 0) return;
  if (minimised) {
    argv[argc++] = minimisedWord;
    argv[argc] = nullptr;
  }
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  posix_spawnattr_init(&attributes);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK);
  pid_t pid = 0;
  posix_spawn(&pid, program, &actions, &attributes, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
}

// Writes RESTART.INI and answers 1 when an automatic restart applies; deletes it when
// the program knows about restarts but this failure does not qualify.
int DecideRestart(int* minimised) {
  ABENDRESTARTQUERY query = g_restartQuery.load();
  if (!query) return 0;
  static ABENDRESTART restart;
  restart = ABENDRESTART{};
  if (!query(&restart) || restart.autoRestart == 0) return 0;
  char path[512];
  JoinPath(TEXTSPAN(path, sizeof path), restart.directory, kRestartFileName);
  const long now = static_cast<long>(std::time(nullptr));
  if (!RestartApplies(restart.autoRestart, restart.readyTime, now)) {
    unlink(path);
    return 0;
  }
  restart.info.startTime = restart.readyTime;
  restart.info.stopTime = now;
  WriteRestartFile(path, restart.info);
  *minimised = restart.minimised;
  return 1;
}

// The worker's side of the hand-over: 1 when the main thread will take the error.
bool HandOver(const char* code, uintptr_t data) {
  SPCONTROL* control = SpBlock.control;
  PGMTHREAD* self = PGMTHREAD::Current();
  if (!g_handOver.load() || !control || !self || self == &control->mainThread ||
      !control->module.mainWindow)
    return false;
  if (g_handedOver.exchange(1) == 0) {
    std::memcpy(g_handOverCode, code, sizeof g_handOverCode);
    g_handOverData = data;
    g_firstThread = self;
    self->savedFrame = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
    if (!PostAppCommand(control->module.mainWindow, kAbendHandOverCommand)) {
      g_firstThread = nullptr;
      g_handedOver = 0;
      return false;
    }
  }
  self->SetKillOnStop(1);
  return true;
}

[[noreturn]] void AbendHandling(const char* code, uintptr_t data, size_t length,
                                const siginfo_t* info, const ucontext_t* context,
                                PGMTHREAD* faulting = nullptr);
}  // namespace

void Abend(const char* code, uintptr_t data, size_t length) {
  AbendHandling(code, data, length, nullptr, nullptr);
}

namespace {
void Progress() { g_progress.fetch_add(1, std::memory_order_relaxed); }

[[noreturn]] void AbendHandling(const char* code, uintptr_t data, size_t length,
                                const siginfo_t* info, const ucontext_t* context,
                                PGMTHREAD* faulting) {
  char thisCode[8];
  std::snprintf(thisCode, sizeof thisCode, "%.6s", code ? code : "??????");
  std::memcpy(g_lastCode, thisCode, sizeof thisCode);
  if (ABENDHOOK hook = g_hook.load()) hook(thisCode, data);
  g_happened = 1;

  // Keep the ring as it was at the failure, and tell the platform it is going down.
  if (TRACETABLE* table = PlatformTraceTable()) table->Freeze();
  if (SPCONTROL* control = SpBlock.control) {
    control->shuttingDown = 1;
    control->messageLoop = 0;
    control->serializeRelease = 0;
  }

  // A worker hands the error to the main thread and parks for good, after giving
  // back the locks the main thread may need on its way to the hand-over. A fault
  // is not handed over: the fatal-error thread handles it at once.
  if (!info && HandOver(thisCode, data)) {
    RunSteps(kParkSteps, thisCode, data);
    for (;;) pause();
  }

  // A second fatal error while the first is handled: on the handling thread the
  // process ends at once; another thread waits here for the first to end it, so the
  // diagnostics being written are not cut short.
  const uint32_t self = OsThreadId();
  uint32_t idle = 0;
  if (!g_handler.compare_exchange_strong(idle, self)) {
    if (idle == self) _exit(1);
    for (;;) pause();
  }
  // From here a fault on another thread waits for this one to end the process.
  g_filterActive = 1;
  if (faulting) g_firstThread = faulting;

  // The other threads stay where they are while the files are written.
  PGMTHREAD::SuspendOthers();
  Progress();
  WriteDiagnostics(thisCode, data, length, info, context);
  Progress();
  if (TRACETABLE* table = PlatformTraceTable(); table && table->IsEnabled())
    WriteTraceLog(table, kTraceFile);
  Progress();
  RunSteps(ABEND_THREADS_STOPPED, thisCode, data);
  PGMTHREAD::ResumeOthers();
  Progress();

  // The message goes to the log once the threads run again: a stopped thread may
  // hold the log's lock.
  char message[512];
  FormatAbendMessage(message, sizeof message, thisCode, data);
  if (ABENDLOG log = g_logHook.load()) log(message);
  Progress();
  RunSteps(ABEND_THREADS_RESUMED, thisCode, data);
  Progress();

  int minimised = 0;
  const int restart = DecideRestart(&minimised);
  std::fprintf(stderr, "%s: fatal error %s (data %08lX)\n", kProductName, thisCode,
               static_cast<unsigned long>(data));
  std::fflush(stderr);
  if (restart) Relaunch(minimised);
  _exit(1);
}
}  // namespace

ABENDHOOK SetAbendHook(ABENDHOOK hook) { return g_hook.exchange(hook); }

const char* LastAbendCode() { return g_lastCode; }

int AddAbendStep(int phase, ABENDSTEP step) {
  if (!step || phase < ABEND_THREADS_STOPPED || phase > ABEND_THREADS_RESUMED) return 0;
  return AddStep(phase, step) ? 1 : 0;
}

void RemoveAbendStep(int phase, ABENDSTEP step) {
  if (!step || phase < ABEND_THREADS_STOPPED || phase > ABEND_THREADS_RESUMED) return;
  RemoveStep(phase, step);
}

int AddAbendParkStep(ABENDSTEP step) { return step && AddStep(kParkSteps, step) ? 1 : 0; }

void RemoveAbendParkStep(ABENDSTEP step) {
  if (step) RemoveStep(kParkSteps, step);
}

void SetAbendHandOver(int on) { g_handOver = on ? 1 : 0; }

int AbendHappened() { return g_happened.load(); }

void AbendTakeOver() {
  char code[8] = "??????";
  if (g_handedOver.load()) std::memcpy(code, g_handOverCode, sizeof code);
  Abend(code, g_handOverData);
}

void SetAbendLogHook(ABENDLOG hook) { g_logHook = hook; }

char* FormatAbendMessage(char* buffer, size_t size, const char* code, uintptr_t data) {
  const char* format = PGMMODULE::LoadText(137);
  // The fatal-error thread has no text buffers of its own: the table's text.
  if (!format || !*format) format = FindStringResource(137);
  if (!format || !*format || !std::strstr(format, "%s") || !std::strstr(format, "%X"))
    format = "ATTENTION: system error, code '%s-%X'.";
  std::snprintf(buffer, size, format, code, static_cast<unsigned>(data));
  return buffer;
}

void SetAbendRestartQuery(ABENDRESTARTQUERY query) { g_restartQuery = query; }

void SetRelaunchCommand(const char* program, const char* const* arguments, int count) {
  if (!program) {
    g_argumentCount = -1;
    return;
  }
  std::snprintf(g_program, sizeof g_program, "%s", program);
  size_t used = 0;
  int stored = 0;
  for (int i = 0; i < count && i < kMaxArguments; ++i) {
    size_t n = std::strlen(arguments[i]) + 1;
    if (used + n > kCommandRoom) break;
    std::memcpy(g_argumentText + used, arguments[i], n);
    used += n;
    ++stored;
  }
  g_argumentCount = stored;
}

// --- The signal filter ---------------------------------------------------------

namespace {

// Only calls that are safe in a signal handler from here to the end of the filter.

uint32_t SystemThreadId() { return static_cast<uint32_t>(syscall(SYS_gettid)); }

void WriteAll(int fd, const char* text, size_t length) {
  while (length > 0) {
    const ssize_t n = write(fd, text, length);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text += n;
    length -= static_cast<size_t>(n);
  }
}

// "<product>: fatal error EXE001 (data 0000000B)" on standard error, as the
// routine writes it, then the end with exit code 1.
[[noreturn]] void EndAtOnce(int signal) {
  char line[96];
  size_t at = 0;
  auto put = [&](const char* text) {
    while (*text && at < sizeof line - 1) line[at++] = *text++;
  };
  put(kProductName);
  put(": fatal error EXE001 (data ");
  char hex[9];
  for (int i = 7; i >= 0; --i) {
    const unsigned digit = (static_cast<unsigned>(signal) >> (i * 4)) & 0xF;
    hex[7 - i] = static_cast<char>(digit < 10 ? '0' + digit : 'A' + digit - 10);
  }
  hex[8] = 0;
  put(hex);
  put(")\n");
  WriteAll(STDERR_FILENO, line, at);
  _exit(1);
}

void SleepTick() {
  struct timespec tick = {0, kWaitTickMs * 1000000L};
  while (nanosleep(&tick, &tick) != 0 && errno == EINTR) {
  }
}

// Waits while the fatal-error routine makes progress; the routine ends the
// process. Once it stands still for kStallMs the process ends here.
[[noreturn]] void WaitForTheEnd(int signal) {
  uint32_t seen = g_progress.load(std::memory_order_relaxed);
  int64_t still = 0;
  for (;;) {
    SleepTick();
    const uint32_t now = g_progress.load(std::memory_order_relaxed);
    if (now != seen) {
      seen = now;
      still = 0;
    } else if ((still += kWaitTickMs) >= kStallMs) {
      EndAtOnce(signal);
    }
  }
}

// The fatal-error thread: waits for a fault, then runs the routine for it.
void FatalErrorThread(void*) {
  g_fatalThreadId = SystemThreadId();
  // Named apart from the threads that do the program's work.
  pthread_setname_np(pthread_self(), "Fatal-Error");
  char byte = 0;
  for (;;) {
    const ssize_t n = read(g_wakeRead, &byte, 1);
    if (n == 1) break;
    if (n == 0 || (n < 0 && errno != EINTR)) return;
  }
  Progress();
  PGMTHREAD* faulting = PGMTHREAD::FindById(g_faultThreadId.load());
  try {
    AbendHandling("EXE001", static_cast<uintptr_t>(g_faultSignal), 0, &g_faultInfo,
                  g_faultHasContext ? &g_faultContext : nullptr, faulting);
  } catch (...) {
    // A test's hook threw: the fault still ends the process.
  }
  EndAtOnce(g_faultSignal);
}

// Makes the fatal-error thread once per process; 1 when it runs. A plain
// system thread, detached: it holds nothing of the platform's until a fault.
int StartFatalErrorThread() {
  if (g_fatalProcess.load() == getpid()) return 1;
  if (g_wakeRead >= 0) close(g_wakeRead);
  if (g_wakeWrite >= 0) close(g_wakeWrite);
  g_wakeRead = g_wakeWrite = -1;
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return 0;
  g_wakeRead = fds[0];
  g_wakeWrite = fds[1];
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  const int made = pthread_create(
      &thread, &attributes,
      [](void*) -> void* {
        FatalErrorThread(nullptr);
        return nullptr;
      },
      nullptr);
  pthread_attr_destroy(&attributes);
  if (made != 0) {
    close(fds[0]);
    close(fds[1]);
    g_wakeRead = g_wakeWrite = -1;
    return 0;
  }
  g_fatalProcess = getpid();
  return 1;
}

}  // namespace

void TopLevelExceptionFilter(int signal, siginfo_t* info, void* context) {
  const uint32_t self = SystemThreadId();
  // The fatal-error thread cannot wake itself: a signal there ends the process.
  if (self == g_fatalThreadId.load()) EndAtOnce(signal);
  if (g_filterActive.exchange(1)) {
    // The routine itself failed, or the thread that faulted failed again: it
    // ends here. Another thread waits for the routine to end the process.
    if (self == g_fatalThreadId.load() || self == g_faultThreadId.load() ||
        self == g_handler.load())
      EndAtOnce(signal);
    WaitForTheEnd(signal);
  }
  g_faultThreadId = self;
  g_faultSignal = signal;
  if (info) std::memcpy(&g_faultInfo, info, sizeof g_faultInfo);
  if (context) {
    // Only the registers: the rest of the system's record is not as long as ours.
    std::memcpy(&g_faultContext.uc_mcontext, &static_cast<const ucontext_t*>(context)->uc_mcontext,
                sizeof g_faultContext.uc_mcontext);
    g_faultHasContext = 1;
  }
  const char byte = 1;
  // A process forked from the one that made the fatal-error thread has none.
  if (g_wakeWrite < 0 || g_fatalProcess.load() != getpid() || write(g_wakeWrite, &byte, 1) != 1)
    EndAtOnce(signal);
  // This thread's stack stays as the fault left it while the routine dumps it.
  WaitForTheEnd(signal);
}

int InstallTopLevelExceptionFilter() {
  // Faults from a stack overflow need a stack of their own to be handled on.
  static char altStack[64 * 1024];
  stack_t ss = {};
  ss.ss_sp = altStack;
  ss.ss_size = sizeof altStack;
  sigaltstack(&ss, nullptr);
  if (!StartFatalErrorThread()) return 0;
  struct sigaction sa = {};
  sa.sa_sigaction = TopLevelExceptionFilter;
  sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&sa.sa_mask);
  for (int sig : kSignals)
    if (sigaction(sig, &sa, nullptr) != 0) return 0;
  g_filterInstalled = 1;
  return 1;
}

void RemoveTopLevelExceptionFilter() {
  if (!g_filterInstalled) return;
  struct sigaction dfl = {};
  dfl.sa_handler = SIG_DFL;
  for (int sig : kSignals) sigaction(sig, &dfl, nullptr);
  g_filterInstalled = 0;
}

void PureVirtualHandler() { Abend("PVF001", 0, 0); }

// The run time calls this for an operation without implementation.
extern "C" void __cxa_pure_virtual() { PureVirtualHandler(); }

