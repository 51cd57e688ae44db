// Fatal-error routine: every unrecoverable internal error ends here with a
// six-character code (three letters, three digits) and a data word.
#pragma once
#include <csignal>
#include <cstddef>
#include <cstdint>

#include "platform/restart.h"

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

// --- Faults the code did not catch -------------------------------------------

// Turns SIGSEGV, SIGBUS, SIGILL and SIGFPE into Abend("EXE001") with the signal
// number as data word; DIAGS.LOG then also gets the signal record, the registers
// and the memory around the faulting instruction and the stack. SIGTRAP is left
// alone, so breakpoints reach a debugger. On every thread the handler only
// copies the fault and wakes a thread the filter made for it, which runs the
// routine (never handed over to the main thread); the faulting thread waits,
// and ends the process itself (the same line on standard error, exit code 1)
// when the routine stops making progress. A fault in the routine, or again on
// the faulting thread, ends the process at once that way; a fault on another
// thread waits for the first. 1 when installed.
int InstallTopLevelExceptionFilter();
void RemoveTopLevelExceptionFilter();
// The signal handler itself.
void TopLevelExceptionFilter(int signal, siginfo_t* info, void* context);
// Called by the run time for an operation without implementation: Abend("PVF001").
[[noreturn]] void PureVirtualHandler();

// --- Hand-over from a worker thread to the main thread -----------------------

// The command a worker posts to the main window when it hands its fatal error over.
inline constexpr uint32_t kAbendHandOverCommand = 3113;

// With the hand-over on (the shell turns it on once the main window and the server
// root exist), a fatal error on any thread other than the main thread keeps its code
// and data word, posts kAbendHandOverCommand to the platform's main window, runs the
// park steps and parks the thread for good; the main thread then calls AbendTakeOver.
// When the post fails the worker handles the error itself.
void SetAbendHandOver(int on);
// Runs on a worker just before it parks, in the order added: the shell releases the
// locks of its views that the worker may hold, so the main thread can still reach
// the hand-over. 1 when added.
int AddAbendParkStep(ABENDSTEP step);
void RemoveAbendParkStep(ABENDSTEP step);
// The main thread's side of kAbendHandOverCommand: Abend with the code and data
// word the first parked worker left ("??????" when none).
[[noreturn]] void AbendTakeOver();
// 1 once any thread has entered the fatal-error routine: views take their row locks
// with a time-out from then on and skip painting when they cannot.
int AbendHappened();

// --- Message, restart and relaunch -------------------------------------------

// Receives the fatal-error message (string 137 with the code and data word) once the
// other threads run again; the server core writes it to the system log.
using ABENDLOG = void (*)(const char* message);
void SetAbendLogHook(ABENDLOG hook);
// Formats the message into the buffer; answers the buffer.
char* FormatAbendMessage(char* buffer, size_t size, const char* code, uintptr_t data);

// What the routine needs to decide about an automatic restart. The query runs on the
// thread handling the error, possibly in a signal handler: it copies plain fields
// and calls no window kit.
struct ABENDRESTART {
  long autoRestart = 0;  // seconds; 0: never restart
  long readyTime = 0;    // when the program became ready; 0: never
  int minimised = 0;     // the main window was hidden or minimised
  char directory[256] = {};  // where RESTART.INI goes ("" = current directory)
  RESTARTINFO info;      // display values (times are filled by the routine)
};
// 1 when the query filled the record; without a query no restart is considered.
using ABENDRESTARTQUERY = int (*)(ABENDRESTART* restart);
void SetAbendRestartQuery(ABENDRESTARTQUERY query);
// The program and arguments the relaunch runs. By default the running program with
// the arguments it was started with; "MINIMIZED" is added for a hidden window.
void SetRelaunchCommand(const char* program, const char* const* arguments, int count);
