#include "platform/abend.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "os/osthread.h"
#include "platform/pgmthrea.h"
#include "platform/spsystem.h"
#include "platform/trace.h"
#include "platform/version.h"

namespace {
std::atomic<ABENDHOOK> g_hook{nullptr};
char g_lastCode[8] = "";
// Thread id of the thread handling a fatal error (0 while none is).
std::atomic<uint32_t> g_handler{0};

constexpr int kMaxSteps = 8;
std::atomic<ABENDSTEP> g_steps[2][kMaxSteps];

constexpr const char* kDiagsFile = "DIAGS.LOG";
constexpr const char* kTraceFile = "TRACE.LOG";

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
void WriteDiagnostics(const char* code, uintptr_t data, size_t length) {
  int headWritten = 0;
  if (FILE* f = std::fopen(kDiagsFile, "w")) {
    char now[64];
    FormatGmtNow(now, sizeof now);
    std::fprintf(f, "%s Version %s Abend at %s\n\n", kProductName, kProductVersion, now);
    std::fprintf(f, "Code %s Data %08lX\n", code, static_cast<unsigned long>(data));
    headWritten = std::fclose(f) == 0;
  }
  if (length)
    headWritten |= DumpMemoryBlock(reinterpret_cast<const void*>(data), length, kDiagsFile,
                                   headWritten);
  PGMTHREAD* self = PGMTHREAD::Current();
  if (self) headWritten |= DumpThread(self, kDiagsFile, headWritten);
  DumpAllThreads(self, kDiagsFile, headWritten, 0);
}
}  // namespace

ABENDHOOK SetAbendHook(ABENDHOOK hook) { return g_hook.exchange(hook); }

const char* LastAbendCode() { return g_lastCode; }

int AddAbendStep(int phase, ABENDSTEP step) {
  if (!step || phase < ABEND_THREADS_STOPPED || phase > ABEND_THREADS_RESUMED) return 0;
  for (auto& slot : g_steps[phase]) {
    ABENDSTEP empty = nullptr;
    if (slot.compare_exchange_strong(empty, step)) return 1;
  }
  return 0;
}

void RemoveAbendStep(int phase, ABENDSTEP step) {
  if (!step || phase < ABEND_THREADS_STOPPED || phase > ABEND_THREADS_RESUMED) return;
  for (auto& slot : g_steps[phase]) {
    ABENDSTEP expected = step;
    slot.compare_exchange_strong(expected, nullptr);
  }
}

void Abend(const char* code, uintptr_t data, size_t length) {
  char thisCode[8];
  std::snprintf(thisCode, sizeof thisCode, "%.6s", code ? code : "??????");
  std::memcpy(g_lastCode, thisCode, sizeof thisCode);
  if (ABENDHOOK hook = g_hook.load()) hook(thisCode, data);

  // A second fatal error while the first is handled: on the handling thread the
  // process ends at once; another thread waits here for the first to end it, so the
  // diagnostics being written are not cut short.
  const uint32_t self = OsThreadId();
  uint32_t idle = 0;
  if (!g_handler.compare_exchange_strong(idle, self)) {
    if (idle == self) _exit(1);
    for (;;) pause();
  }

  // Keep the ring as it was at the failure, and tell the platform it is going down.
  if (TRACETABLE* table = PlatformTraceTable()) table->Freeze();
  if (SPCONTROL* control = SpBlock.control) {
    control->shuttingDown = 1;
    control->messageLoop = 0;
    control->serializeRelease = 0;
  }

  // The other threads stay where they are while the files are written.
  PGMTHREAD::SuspendOthers();
  WriteDiagnostics(thisCode, data, length);
  if (TRACETABLE* table = PlatformTraceTable(); table && table->IsEnabled())
    WriteTraceLog(table, kTraceFile);
  RunSteps(ABEND_THREADS_STOPPED, thisCode, data);
  PGMTHREAD::ResumeOthers();
  RunSteps(ABEND_THREADS_RESUMED, thisCode, data);

  std::fprintf(stderr, "%s: fatal error %s (data %08lX)\n", kProductName, thisCode,
               static_cast<unsigned long>(data));
  std::fflush(stderr);
  _exit(1);
}
