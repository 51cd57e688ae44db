/*
 * Splits command lines into arguments, starts real programs and collects their exit codes.
 * OsStartProcess returns 0 or a system error; on success it hands out a process object, which the
 * caller waits on and then gives to OsCloseProcess. The programs are common ones such as sh and
 * sleep, or scripts written to a temporary directory.
 */
#include "os/osproc.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "os/oserror.h"
#include "support/tempdir.h"

using ARGS = std::vector<std::string>;

TEST(OsProcess, CommandLinesSplitWithoutAShell) {
  // Double quotes group text and may open inside a word, so a"b c"d becomes ab cd. A backslash
  // before a quote makes the quote literal; elsewhere it stands for itself, which keeps
  // C:\DIR\FILE whole. Shell characters are ordinary text.
  struct CASE {
    const char* line;
    ARGS args;
  } cases[] = {
      {"", {}},
      {"   \t ", {}},
      {"prog", {"prog"}},
      {"  prog  a\tb  ", {"prog", "a", "b"}},
      {"prog \"two words\" c", {"prog", "two words", "c"}},
      {"prog a\"b c\"d", {"prog", "ab cd"}},
      {"prog \\\"x\\\"", {"prog", "\"x\""}},
      {"prog \"\"", {"prog", ""}},
      {"prog C:\\DIR\\FILE", {"prog", "C:\\DIR\\FILE"}},
      {"prog $(rm -rf x) ; echo `y` | z", {"prog", "$(rm", "-rf", "x)", ";", "echo", "`y`", "|", "z"}},
      {"prog \"unclosed quote", {"prog", "unclosed quote"}},
  };
  for (const CASE& c : cases) EXPECT_EQ(OsSplitCommandLine(c.line), c.args) << c.line;
  // The second argument caps the count, and words past it are dropped rather than joined to the
  // last one.
  EXPECT_EQ(OsSplitCommandLine("a b c d", 2), (ARGS{"a", "b"}));
  EXPECT_TRUE(OsSplitCommandLine(nullptr).empty());
}

TEST(OsProcess, WaitGivesTheExitCode) {
  struct CASE {
    const char* line;
    uint32_t code;
  } cases[] = {{"true", 0}, {"false", 1}, {"sh -c \"exit 7\"", 7}, {"sh -c \"exit 255\"", 255}};
  for (const CASE& c : cases) {
    OSPROCESS* p = nullptr;
    ASSERT_EQ(OsStartProcess(nullptr, c.line, OSSHOW_DEFAULT, &p), 0u) << c.line;
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->Wait(), c.code) << c.line;
    EXPECT_EQ(p->Wait(), c.code) << "a second wait answers the same";
    OsCloseProcess(p);
  }
}

TEST(OsProcess, MissingOrUnrunnableProgramGivesTheSystemError) {
  TEMPDIR dir;
  // Starts as a non-null value so that the check below proves a failed start clears it.
  OSPROCESS* p = reinterpret_cast<OSPROCESS*>(1);
  EXPECT_EQ(OsStartProcess(nullptr, "no-such-program-wd", OSSHOW_DEFAULT, &p),
            OSERR_FILE_NOT_FOUND);
  EXPECT_EQ(p, nullptr);
  EXPECT_EQ(OsStartProcess((dir / "none").c_str(), "none", OSSHOW_DEFAULT, nullptr),
            OSERR_FILE_NOT_FOUND);
  EXPECT_EQ(OsStartProcess(nullptr, (dir / "none").c_str(), OSSHOW_DETACHED, nullptr),
            OSERR_FILE_NOT_FOUND);
  dir.Write("plain.txt", "not a program\n");
  // Without the execute bit the file is found but cannot be run, which is a different error from a
  // missing one.
  chmod((dir / "plain.txt").c_str(), 0644);
  EXPECT_EQ(OsStartProcess(nullptr, (dir / "plain.txt").c_str(), OSSHOW_DEFAULT, nullptr),
            OSERR_ACCESS_DENIED);
  EXPECT_EQ(OsStartProcess(nullptr, "", OSSHOW_DEFAULT, nullptr), OSERR_INVALID_PARAMETER);
}

TEST(OsProcess, ApplicationPathWithBlanksGetsTheSplitArguments) {
  TEMPDIR dir;
  ASSERT_EQ(mkdir((dir / "my dir").c_str(), 0755), 0);
  std::string script = dir / "my dir/prog.sh";
  std::string out = dir / "args.txt";
  dir.Write("my dir/prog.sh", "#!/bin/sh\nfor a in \"$@\"; do echo \"[$a]\"; done > \"$WD_OUT\"\n");
  chmod(script.c_str(), 0755);
  // Set before the start, because the child takes its copy of the environment then.
  setenv("WD_OUT", out.c_str(), 1);
  OSPROCESS* p = nullptr;
  // The quoted first word only names the program and is not passed on. Single quotes do not group,
  // so they reach the script as part of 'three'.
  std::string line = "\"" + script + "\" one \"two words\" 'three'";
  ASSERT_EQ(OsStartProcess(script.c_str(), line.c_str(), OSSHOW_DEFAULT, &p), 0u);
  EXPECT_EQ(p->Wait(), 0u);
  OsCloseProcess(p);
  EXPECT_EQ(dir.Read("args.txt"), "[one]\n[two words]\n['three']\n");
}

TEST(OsProcess, DetachedRunsInItsOwnSessionAndSignalsShowInTheCode) {
  OSPROCESS* p = nullptr;
  ASSERT_EQ(OsStartProcess(nullptr, "sleep 30", OSSHOW_DETACHED, &p), 0u);
  // A session leader's session id is its own process id.
  EXPECT_EQ(getsid(p->Pid()), p->Pid());
  EXPECT_NE(getsid(p->Pid()), getsid(0));
  kill(p->Pid(), SIGTERM);
  // Death by a signal follows the shell's rule of 128 plus the signal number: SIGTERM is 15, so
  // the code is 143.
  EXPECT_EQ(p->Wait(), 128u + SIGTERM);
  OsCloseProcess(p);
}
