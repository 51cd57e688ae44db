// Fatal-error routine: every unrecoverable internal error ends here with a
// six-character code (three letters, three digits) and a data word.
#pragma once
#include <cstddef>
#include <cstdint>

// Never returns. `length` bytes at `data` are dumped to DIAGS.LOG when not 0.
[[noreturn]] void Abend(const char* code, uintptr_t data = 0, size_t length = 0);

template <class T>
[[noreturn]] inline void Abend(const char* code, const T* object, size_t length = 0) {
  Abend(code, reinterpret_cast<uintptr_t>(object), length);
}

// A hook called first by Abend with the code and data word. Tests install one that
// throws, so a fatal error can be observed without ending the test process; when the
// hook returns, Abend goes on as usual.
using ABENDHOOK = void (*)(const char* code, uintptr_t data);
ABENDHOOK SetAbendHook(ABENDHOOK hook);

// The code of the last fatal error raised in this process ("" when none).
const char* LastAbendCode();

// Further steps of the fatal-error routine, added by the layers that own them (the
// error message and its log line, stopping the servers, closing the configuration,
// the restart file and relaunch). Steps run in the order they were added, each on
// its own: an exception thrown by one does not keep the next from running.
//   ABEND_THREADS_STOPPED: after the diagnostics files are written, while the other
//                          threads are still suspended;
//   ABEND_THREADS_RESUMED: after the other threads are resumed, before the process ends.
enum ABENDPHASE : int { ABEND_THREADS_STOPPED = 0, ABEND_THREADS_RESUMED = 1 };
using ABENDSTEP = void (*)(const char* code, uintptr_t data);
// 1 when added, 0 when the phase's list is full or the arguments are not valid.
int AddAbendStep(int phase, ABENDSTEP step);
void RemoveAbendStep(int phase, ABENDSTEP step);
