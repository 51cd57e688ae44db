#include "platform/abend.h"

#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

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
                                const siginfo_t* info, const ucontext_t* context);
}  // namespace

void Abend(const char* code, uintptr_t data, size_t length) {
  AbendHandling(code, data, length, nullptr, nullptr);
}

namespace {
[[noreturn]] void AbendHandling(const char* code, uintptr_t data, size_t length,
                                const siginfo_t* info, const ucontext_t* context) {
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
  // back the locks the main thread may need on its way to the hand-over.
  if (HandOver(thisCode, data)) {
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
  // From here a fault is left to the system's default action.
  g_filterActive = 1;

  // The other threads stay where they are while the files are written.
  PGMTHREAD::SuspendOthers();
  WriteDiagnostics(thisCode, data, length, info, context);
  if (TRACETABLE* table = PlatformTraceTable(); table && table->IsEnabled())
    WriteTraceLog(table, kTraceFile);
  RunSteps(ABEND_THREADS_STOPPED, thisCode, data);
  PGMTHREAD::ResumeOthers();

  // The message goes to the log once the threads run again: a stopped thread may
  // hold the log's lock.
  char message[512];
  FormatAbendMessage(message, sizeof message, thisCode, data);
  if (ABENDLOG log = g_logHook.load()) log(message);
  RunSteps(ABEND_THREADS_RESUMED, thisCode, data);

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

void TopLevelExceptionFilter(int signal, siginfo_t* info, void* context) {
  if (g_filterActive.exchange(1)) {
    // A fault while the routine runs: the default action ends the process.
    struct sigaction dfl = {};
    dfl.sa_handler = SIG_DFL;
    sigaction(signal, &dfl, nullptr);
    return;
  }
  AbendHandling("EXE001", static_cast<uintptr_t>(signal), 0, info,
                static_cast<const ucontext_t*>(context));
}

int InstallTopLevelExceptionFilter() {
  // Faults from a stack overflow need a stack of their own to be handled on.
  static char altStack[64 * 1024];
  stack_t ss = {};
  ss.ss_sp = altStack;
  ss.ss_size = sizeof altStack;
  sigaltstack(&ss, nullptr);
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

