#include "platform/abend.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <ctime>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "os/oswindow.h"
#include "platform/pgmthrea.h"
#include "platform/semaphor.h"
#include "platform/spsystem.h"
#include "platform/trace.h"
#include "support/abendtest.h"
#include "support/tempdir.h"

namespace {

// Each case runs the fatal error in a child process whose current directory is a
// fresh temporary directory, then reads what the child left there.
class AbendDeathTest : public ::testing::Test {
 protected:
  std::vector<std::string> Lines(const char* name) const {
    std::vector<std::string> lines;
    std::ifstream in(m_dir / name);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  bool Exists(const char* name) const { return m_dir.Exists(name); }
  // The name of the first thread DIAGS.LOG dumps ("" when none).
  std::string FirstDumpedThread() const {
    for (const std::string& line : Lines("DIAGS.LOG")) {
      std::smatch m;
      if (std::regex_search(line, m, std::regex("^Thread at [0-9A-F]+ ID=.* Name=(\\S*) Start=")))
        return m[1];
    }
    return "";
  }
  // Appends one word to STEPS.TXT in the child's current directory.
  static void Note(const char* word) {
    if (FILE* f = std::fopen("STEPS.TXT", "a")) {
      std::fprintf(f, "%s\n", word);
      std::fclose(f);
    }
  }
  void EnterDirectory() const {
    if (chdir(m_dir.Path().c_str()) != 0) std::_Exit(3);
  }
  // Waits (at most 10 s) for a file another program writes, ended by a line "END".
  std::vector<std::string> WaitForLines(const char* name) const {
    for (int i = 0; i < 1000; ++i) {
      std::vector<std::string> lines = Lines(name);
      if (!lines.empty() && lines.back() == "END") return lines;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return Lines(name);
  }

  TEMPDIR m_dir;
};

unsigned char g_block[40];

TEST_F(AbendDeathTest, WritesDiagnosticsAndTraceLogThenExitsWithOne) {
  EXPECT_EXIT(
      {
        EnterDirectory();
        for (int i = 0; i < 40; ++i) g_block[i] = static_cast<unsigned char>(0xA0 + i);
        TRACETABLE* table = PlatformTraceTable();
        table->Enable(TRC_APP, 8192);
        WD_TRACE(TRC_APP, 1, "s", "before the failure");
        SpBlock.control->messageLoop = 1;
        SpBlock.control->serializeRelease = 1;
        // Runs after the files are written: records what the routine changed.
        AddAbendStep(ABEND_THREADS_STOPPED, [](const char*, uintptr_t) {
          TRACETABLE* t = PlatformTraceTable();
          bool added = TraceEvent(t, "x", 1, TRC_APP, 1, "s", "after the failure") != nullptr;
          SPCONTROL* c = SpBlock.control;
          char state[80];
          std::snprintf(state, sizeof state, "frozen=%d added=%d down=%d loop=%d serialize=%d",
                        t->IsFrozen(), added ? 1 : 0, int(c->shuttingDown), int(c->messageLoop),
                        int(c->serializeRelease));
          Note(state);
        });
        Abend("TST001", g_block, sizeof g_block);
      },
      ::testing::ExitedWithCode(1), "fatal error TST001");

  std::vector<std::string> diags = Lines("DIAGS.LOG");
  ASSERT_GE(diags.size(), 8u);
  EXPECT_TRUE(std::regex_match(
      diags[0], std::regex(R"(Wendrake Jolter Version 03\.25\.0474 Abend at [A-Z][a-z]{2}, \d\d [A-Z][a-z]{2} \d{4} \d\d:\d\d:\d\d GMT)")))
      << diags[0];
  EXPECT_EQ(diags[1], "");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(diags[2], m, std::regex("Code TST001 Data ([0-9A-F]{8,})"))) << diags[2];
  const std::string address = m[1];
  // The data block follows, dumped from the data word's address.
  EXPECT_EQ(diags[4], std::string(127, '='));
  EXPECT_EQ(diags[6], "Memory Block at " + address + " Length 28 ...");
  EXPECT_EQ(diags[8], address +
                          "  A0A1A2A3 A4A5A6A7 A8A9AAAB ACADAEAF B0B1B2B3 B4B5B6B7 B8B9BABB BCBDBEBF ");

  std::vector<std::string> trace = Lines("TRACE.LOG");
  ASSERT_GE(trace.size(), 5u);
  EXPECT_NE(trace[4].find("APP  Event  Data=before the failure"), std::string::npos) << trace[4];
  for (const std::string& line : trace) EXPECT_EQ(line.find("after the failure"), std::string::npos);

  EXPECT_EQ(Lines("STEPS.TXT"),
            std::vector<std::string>{"frozen=1 added=0 down=1 loop=0 serialize=0"});
  EXPECT_FALSE(Exists("MEMPOOL.LOG"));
}

std::atomic<int> g_workerWaiting{0};
PGMTHREAD* g_worker = nullptr;
void WorkerRoutine(void*) {
  g_workerWaiting = 1;
  for (int i = 0; i < 6000; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

// The other threads are stopped while the files are written and the first steps run,
// and running again for the later steps; DIAGS.LOG shows the failing thread first.
TEST_F(AbendDeathTest, OtherThreadsAreStoppedAndDumped) {
  EXPECT_EXIT(
      {
        EnterDirectory();
        g_worker = new PGMTHREAD(WorkerRoutine, nullptr, nullptr, 0);
        g_worker->SetName("worker");
        for (int i = 0; i < 3000 && !g_workerWaiting; ++i)
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        AddAbendStep(ABEND_THREADS_STOPPED, [](const char*, uintptr_t) {
          Note(g_worker->SavedContext() ? "stopped" : "running");
        });
        AddAbendStep(ABEND_THREADS_RESUMED, [](const char*, uintptr_t) {
          Note(g_worker->SavedContext() ? "stopped" : "running");
        });
        Abend("TST001", 5);
      },
      ::testing::ExitedWithCode(1), "TST001");
  EXPECT_EQ(Lines("STEPS.TXT"), (std::vector<std::string>{"stopped", "running"}));
  std::vector<std::string> names;
  size_t frames = 0;
  for (const std::string& line : Lines("DIAGS.LOG")) {
    std::smatch m;
    if (std::regex_search(line, m, std::regex("^Thread at [0-9A-F]+ ID=.* Name=(\\S*) Start=")))
      names.push_back(m[1]);
    if (line.rfind("Stack Frame at ", 0) == 0 && names.size() == 2) ++frames;
  }
  EXPECT_EQ(names, (std::vector<std::string>{"Main", "worker"}));
  EXPECT_GE(frames, 1u);
}

TEST_F(AbendDeathTest, NoTraceLogWhileTracingIsOff) {
  EXPECT_EXIT(
      {
        EnterDirectory();
        Abend("TST001", 0x1234);
      },
      ::testing::ExitedWithCode(1), "TST001");
  std::vector<std::string> diags = Lines("DIAGS.LOG");
  ASSERT_GE(diags.size(), 3u);
  EXPECT_EQ(diags[2], "Code TST001 Data 00001234");
  // No data length: no memory block.
  for (const std::string& line : diags) EXPECT_EQ(line.rfind("Memory Block", 0), std::string::npos);
  EXPECT_FALSE(Exists("TRACE.LOG"));
}

TEST_F(AbendDeathTest, StepsRunInOrderEachOnItsOwn) {
  EXPECT_EXIT(
      {
        EnterDirectory();
        AddAbendStep(ABEND_THREADS_RESUMED, [](const char*, uintptr_t) { Note("resumed"); });
        AddAbendStep(ABEND_THREADS_STOPPED, [](const char* code, uintptr_t data) {
          Note(code);
          Note(data == 77 ? "77" : "?");
        });
        AddAbendStep(ABEND_THREADS_STOPPED, [](const char*, uintptr_t) {
          Note("throws");
          throw std::runtime_error("step failed");
        });
        ABENDSTEP removed = [](const char*, uintptr_t) { Note("removed"); };
        AddAbendStep(ABEND_THREADS_STOPPED, removed);
        AddAbendStep(ABEND_THREADS_STOPPED, [](const char*, uintptr_t) { Note("last"); });
        RemoveAbendStep(ABEND_THREADS_STOPPED, removed);
        Abend("ABC123", 77);
      },
      ::testing::ExitedWithCode(1), "ABC123");
  EXPECT_EQ(Lines("STEPS.TXT"),
            (std::vector<std::string>{"ABC123", "77", "throws", "last", "resumed"}));
}

TEST(AbendSteps, AddRefusesBadArgumentsAndAFullList) {
  ABENDSTEP step = [](const char*, uintptr_t) {};
  EXPECT_EQ(AddAbendStep(ABEND_THREADS_STOPPED, nullptr), 0);
  EXPECT_EQ(AddAbendStep(2, step), 0);
  EXPECT_EQ(AddAbendStep(-1, step), 0);
  int added = 0;
  for (int i = 0; i < 100; ++i) added += AddAbendStep(ABEND_THREADS_RESUMED, step);
  EXPECT_GT(added, 0);
  EXPECT_LT(added, 100);
  RemoveAbendStep(ABEND_THREADS_RESUMED, step);
  EXPECT_EQ(AddAbendStep(ABEND_THREADS_RESUMED, step), 1);
  RemoveAbendStep(ABEND_THREADS_RESUMED, step);
}

TEST_F(AbendDeathTest, SecondFatalErrorOnTheHandlingThreadEndsAtOnce) {
  EXPECT_EXIT(
      {
        EnterDirectory();
        AddAbendStep(ABEND_THREADS_STOPPED, [](const char*, uintptr_t) {
          Note("first");
          Abend("SEC002", 2);
        });
        AddAbendStep(ABEND_THREADS_STOPPED, [](const char*, uintptr_t) { Note("not reached"); });
        Abend("TST001", 1);
      },
      ::testing::ExitedWithCode(1), "");
  EXPECT_EQ(Lines("STEPS.TXT"), std::vector<std::string>{"first"});
  std::vector<std::string> diags = Lines("DIAGS.LOG");
  ASSERT_GE(diags.size(), 3u);
  EXPECT_EQ(diags[2], "Code TST001 Data 00000001");
}

// Another thread failing while the first error is handled waits; the diagnostics
// of the first error are finished and the process still ends with 1.
std::atomic<int> g_entered{0};

TEST_F(AbendDeathTest, FatalErrorOnAnotherThreadWaitsForTheFirst) {
  EXPECT_EXIT(
      {
        EnterDirectory();
        SetAbendHook([](const char*, uintptr_t) { g_entered.fetch_add(1); });
        AddAbendStep(ABEND_THREADS_STOPPED, [](const char*, uintptr_t) {
          std::thread([] { Abend("SEC003", 3); }).detach();
          for (int i = 0; i < 500 && g_entered.load() < 2; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
          Note(g_entered.load() == 2 ? "second entered" : "second missing");
        });
        AddAbendStep(ABEND_THREADS_RESUMED, [](const char*, uintptr_t) { Note("finished"); });
        Abend("TST001", 1);
      },
      ::testing::ExitedWithCode(1), "fatal error TST001");
  EXPECT_EQ(Lines("STEPS.TXT"), (std::vector<std::string>{"second entered", "finished"}));
  EXPECT_EQ(Lines("DIAGS.LOG").at(2), "Code TST001 Data 00000001");
}

TEST(AbendHook, TestHookSeesTheCodeCutToSixCharacters) {
  EXPECT_ABEND(Abend("LONGCODE1"), "LONGCO");
  EXPECT_STREQ(LastAbendCode(), "LONGCO");
  EXPECT_ABEND(Abend(nullptr), "??????");
}

// --- Faults, pure virtual calls, the hand-over and the restart ---------------

volatile int g_zero = 0;
// An address nothing is mapped at (a null pointer would be caught before the fault).
volatile uintptr_t g_unmapped = 16;

void Segv() { *reinterpret_cast<volatile int*>(g_unmapped) = 1; }
// The sanitizer would catch the division before the processor does.
__attribute__((no_sanitize("undefined"))) void Fpe() { g_zero = 10 / g_zero; }
void Ill() { __builtin_trap(); }
void Bus() { raise(SIGBUS); }

// Each fault ends as EXE001 with the signal as data word, with the registers and the
// memory around the fault in DIAGS.LOG and exit code 1.
TEST_F(AbendDeathTest, EveryFatalSignalBecomesTheFatalError) {
  struct CASE {
    const char* name;
    void (*fault)();
    int signal;
  } cases[] = {{"SIGSEGV", Segv, SIGSEGV},
               {"SIGFPE", Fpe, SIGFPE},
               {"SIGILL", Ill, SIGILL},
               {"SIGBUS", Bus, SIGBUS}};
  for (const CASE& c : cases) {
    EXPECT_EXIT(
        {
          EnterDirectory();
          if (!InstallTopLevelExceptionFilter()) std::_Exit(4);
          c.fault();
          std::_Exit(5);
        },
        ::testing::ExitedWithCode(1), "fatal error EXE001")
        << c.name;
    std::vector<std::string> diags = Lines("DIAGS.LOG");
    ASSERT_GE(diags.size(), 3u) << c.name;
    char expect[32];
    std::snprintf(expect, sizeof expect, "Code EXE001 Data %08X", c.signal);
    EXPECT_EQ(diags[2], expect) << c.name;
    int blocks = 0;
    for (const std::string& line : diags) blocks += line.rfind("Memory Block at ", 0) == 0;
    // The signal record, the registers, the code and the stack at least.
    EXPECT_GE(blocks, 4) << c.name;
    std::remove((m_dir / "DIAGS.LOG").c_str());
  }
}

// A fault on a worker is handled at once, not handed to the main thread (a post
// from a signal handler is not safe, and the main thread may never get to it):
// the process ends with exit code 1 and the fatal error's line, DIAGS.LOG shows
// the failing thread first, and the log still gets the message. A fault in the
// routine itself ends the process the same way.
void FaultingWorker(void*) { Segv(); }

TEST_F(AbendDeathTest, AFaultOnAWorkerEndsTheProcessFromTheHandler) {
  const struct {
    const char* name;
    ABENDLOG log;
    const char* note;  // what the log got (null: nothing)
  } cases[] = {
      {"the message reaches the log", [](const char* message) { Note(message); },
       "encountered a system error and cannot continue! Please record code 'EXE001-B'"},
      {"the routine fails on its way", [](const char*) { Segv(); }, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EXIT(
        {
          EnterDirectory();
          if (!InstallTopLevelExceptionFilter()) std::_Exit(4);
          // The main window is there, with the hand-over on, but the main thread
          // is busy and never reads its messages.
          HWND window = OSWINDOW::Create([](HWND, uint32_t message, WPARAM w, LPARAM) -> LRESULT {
            if (message == WM_COMMAND && w == kAbendHandOverCommand) AbendTakeOver();
            return 0;
          });
          SpBlock.control->module.mainWindow = window;
          SetAbendHandOver(1);
          SetAbendLogHook(c.log);
          PGMTHREAD* worker = new PGMTHREAD(nullptr, nullptr, nullptr, 0);
          worker->SetName("failing");
          worker->Start(FaultingWorker, nullptr);
          for (int i = 0; i < 1000; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
          std::_Exit(6);
        },
        ::testing::ExitedWithCode(1), "fatal error EXE001 \\(data 0000000B\\)");
    std::vector<std::string> diags = Lines("DIAGS.LOG");
    ASSERT_GE(diags.size(), 3u);
    EXPECT_EQ(diags[2], "Code EXE001 Data 0000000B");
    EXPECT_EQ(FirstDumpedThread(), "failing") << "the failing thread is dumped first";
    const std::vector<std::string> notes = Lines("STEPS.TXT");
    if (c.note) {
      ASSERT_EQ(notes.size(), 1u);
      EXPECT_NE(notes[0].find(c.note), std::string::npos) << notes[0];
    } else {
      EXPECT_TRUE(notes.empty());
    }
    std::remove((m_dir / "DIAGS.LOG").c_str());
    std::remove((m_dir / "STEPS.TXT").c_str());
  }
}

// Breakpoints pass: a debugger (or the default action) gets them.
TEST_F(AbendDeathTest, BreakpointPassesTheFilter) {
  EXPECT_EXIT(
      {
        EnterDirectory();
        InstallTopLevelExceptionFilter();
        raise(SIGTRAP);
        std::_Exit(5);
      },
      ::testing::KilledBySignal(SIGTRAP), "");
  EXPECT_FALSE(m_dir.Exists("DIAGS.LOG"));
}

struct BASE {
  BASE() { Touch(); }
  virtual ~BASE() = default;
  // Kept out of inlining and interprocedural analysis, so the optimiser cannot see
  // the call is made from the constructor and must go through the virtual table.
  [[gnu::noipa, gnu::optimize("O0")]] void Touch() {
    BASE* volatile self = this;
    self->Name();
  }
  virtual void Name() = 0;
};
struct DERIVED : BASE {
  void Name() override {}
};

TEST_F(AbendDeathTest, PureVirtualCallIsPVF001) {
  EXPECT_EXIT(
      {
        EnterDirectory();
        DERIVED d;  // the base's constructor reaches the operation without implementation
        std::_Exit(5);
      },
      ::testing::ExitedWithCode(1), "fatal error PVF001");
  EXPECT_EQ(Lines("DIAGS.LOG").at(2), "Code PVF001 Data 00000000");
}

TEST_F(AbendDeathTest, MessageReachesTheLogHookOnceTheThreadsRunAgain) {
  EXPECT_EXIT(
      {
        EnterDirectory();
        SetAbendLogHook([](const char* message) { Note(message); });
        Abend("TST001", 0x1234);
      },
      ::testing::ExitedWithCode(1), "TST001");
  std::vector<std::string> notes = Lines("STEPS.TXT");
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_NE(notes[0].find("encountered a system error and cannot continue! Please record code "
                          "'TST001-1234'"),
            std::string::npos)
      << notes[0];
}

// A worker that fails while holding a lock of the views hands the error to the main
// thread and parks; the lock is given back first, so the main thread, which takes it
// on its way to the hand-over, does not hang. DIAGS.LOG is the worker's.
CSEMAPHORE g_viewLock;
std::atomic<int> g_workerHolds{0};

void FailingWorker(void*) {
  g_viewLock.Enter();
  g_viewLock.Enter();
  g_workerHolds = 1;
  Abend("WRK001", 7);
}

TEST_F(AbendDeathTest, WorkerHandsOverAndParksWithoutKeepingTheViewLock) {
  EXPECT_EXIT(
      {
        EnterDirectory();
        HWND window = OSWINDOW::Create([](HWND, uint32_t message, WPARAM w, LPARAM) -> LRESULT {
          if (message == WM_COMMAND && w == kAbendHandOverCommand) {
            g_viewLock.Enter();  // a paint would take it
            Note("lock taken");
            AbendTakeOver();
          }
          return 0;
        });
        SpBlock.control->module.mainWindow = window;
        SetAbendHandOver(1);
        AddAbendParkStep([](const char* code, uintptr_t) {
          Note(code);
          g_viewLock.LeaveHeld();
        });
        PGMTHREAD* worker = new PGMTHREAD(nullptr, nullptr, nullptr, 0);
        worker->SetName("failing");
        worker->Start(FailingWorker, nullptr);
        OSMSG msg;
        for (int i = 0; i < 100; ++i)
          if (window->GetMessage(msg, 100)) window->DispatchMessage(msg);
        std::_Exit(6);
      },
      ::testing::ExitedWithCode(1), "fatal error WRK001");
  EXPECT_EQ(Lines("STEPS.TXT"), (std::vector<std::string>{"WRK001", "lock taken"}));
  std::vector<std::string> diags = Lines("DIAGS.LOG");
  ASSERT_GE(diags.size(), 3u);
  EXPECT_EQ(diags[2], "Code WRK001 Data 00000007");
  EXPECT_EQ(FirstDumpedThread(), "failing") << "the failing thread is dumped first";
}

// Restart decisions: the program tells the routine its restart settings through
// the query; the routine writes RESTART.INI and relaunches with the arguments.
long g_readyAgo = 0;
int g_minimised = 0;

int Query(ABENDRESTART* r) {
  r->autoRestart = 60;
  r->readyTime = g_readyAgo ? static_cast<long>(std::time(nullptr)) - g_readyAgo : 0;
  r->minimised = g_minimised;
  r->info.window[0] = 11;
  r->info.window[2] = 345;
  r->info.viewCode = 0x53535055;
  r->info.statusDisplay = 1;
  r->info.samplingInterval = 10;
  return 1;
}

void SetProbe() {
  // The relaunched program: writes its arguments, one a line, then END.
  const char* args[] = {"-c", "printf '%s\\n' \"$@\" END > RELAUNCH.TXT", "probe", "SERVICE",
                        "two words"};
  SetRelaunchCommand("/bin/sh", args, 5);
}

// A hidden window comes back minimised; a shown one with the arguments alone.
TEST_F(AbendDeathTest, AfterTheRestartTimeTheFileIsWrittenAndTheProgramStartsAgain) {
  struct CASE {
    long readyAgo;
    int minimised;
    std::vector<std::string> arguments;
  } cases[] = {{120, 1, {"SERVICE", "two words", "MINIMIZED", "END"}},
               {60, 0, {"SERVICE", "two words", "END"}}};
  for (const CASE& c : cases) {
    EXPECT_EXIT(
        {
          EnterDirectory();
          g_readyAgo = c.readyAgo;
          g_minimised = c.minimised;
          SetAbendRestartQuery(Query);
          SetProbe();
          Abend("TST001");
        },
        ::testing::ExitedWithCode(1), "TST001");
    EXPECT_EQ(WaitForLines("RELAUNCH.TXT"), c.arguments);
    std::vector<std::string> restart = Lines("RESTART.INI");
    ASSERT_EQ(restart.size(), 8u);
    EXPECT_EQ(restart[0], "[Restart Information]");
    EXPECT_EQ(restart[1], "Restart in Progress = YES");
    const long start = std::stol(restart[2].substr(restart[2].find('=') + 2));
    const long stop = std::stol(restart[3].substr(restart[3].find('=') + 2));
    EXPECT_GE(stop - start, c.readyAgo);
    EXPECT_LE(stop - start, c.readyAgo + 5);
    EXPECT_EQ(restart[4], "Startup Window = 11,0,345,0,0,53535055");
    EXPECT_EQ(restart[5], "Status Line Window = 0,0,0,0,0");
    EXPECT_EQ(restart[6], "Status Display = YES");
    EXPECT_EQ(restart[7], "Network Sampling Interval = 10");
    std::remove((m_dir / "RELAUNCH.TXT").c_str());
  }
}

// Without a command set, the relaunch runs this very program with the arguments it
// was started with. The test program stands in for it: started again with the
// marker in its environment, the test only writes the arguments it got. It runs only
// when its own name is the whole filter, so the program started again runs nothing else.
TEST_F(AbendDeathTest, RelaunchRunsTheProgramWithItsOwnArguments) {
  std::ifstream cmdline("/proc/self/cmdline", std::ios::binary);
  std::vector<std::string> args;
  for (std::string arg; std::getline(cmdline, arg, '\0');) args.push_back(arg);
  if (const char* marker = std::getenv("WENDRAKE_RELAUNCH_PROBE")) {
    std::ofstream out(std::string(marker) + "/RELAUNCH.TXT");
    for (size_t i = 1; i < args.size(); ++i) out << args[i] << "\n";
    out << "END\n";
    return;
  }
  const std::string filter = "--gtest_filter=AbendDeathTest.RelaunchRunsTheProgramWithItsOwnArguments";
  if (std::find(args.begin(), args.end(), filter) == args.end())
    GTEST_SKIP() << "runs only on its own (" << filter << ")";
  EXPECT_EXIT(
      {
        EnterDirectory();
        setenv("WENDRAKE_RELAUNCH_PROBE", m_dir.Path().c_str(), 1);
        g_readyAgo = 120;
        g_minimised = 0;
        SetRelaunchCommand(nullptr, nullptr, 0);
        SetAbendRestartQuery(Query);
        Abend("TST001");
      },
      ::testing::ExitedWithCode(1), "TST001");
  std::vector<std::string> expected(args.begin() + 1, args.end());
  expected.push_back("END");
  EXPECT_EQ(WaitForLines("RELAUNCH.TXT"), expected);
}

// Too soon after ready, or never ready: the old file goes and nothing restarts.
TEST_F(AbendDeathTest, EarlyFailureDeletesTheRestartFile) {
  for (long readyAgo : {10L, 0L}) {
    m_dir.Write("RESTART.INI", "[Restart Information]\nRestart in Progress = YES\n");
    EXPECT_EXIT(
        {
          EnterDirectory();
          g_readyAgo = readyAgo;
          SetAbendRestartQuery(Query);
          SetProbe();
          Abend("TST001");
        },
        ::testing::ExitedWithCode(1), "TST001");
    EXPECT_FALSE(m_dir.Exists("RESTART.INI")) << readyAgo;
  }
}

}  // namespace
