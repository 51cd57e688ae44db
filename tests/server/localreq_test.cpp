// Local requests: the request-line syntax, schedules on an injected clock, the
// queue with its limits, request files, the request file "WENDRAKE.REQ" and the
// request dump.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/dataobj.h"
#include "platform/filestor.h"
#include "platform/spsystem.h"
#include "platform/strutil.h"
#include "server/localreq.h"
#include "server/locsched.h"
#include "server/reqdump.h"
#include "server/svrsys.h"
#include "server/testsvc.h"
#include "support/configdir.h"
#include "support/tracerec.h"
#include "support/tzguard.h"

namespace {

// The injected clock: both the platform's "now" (timer list) and the schedules'.
uint32_t g_now = 0;
uint32_t FakeNow() { return g_now; }
int64_t FakeClockMs() { return int64_t(g_now) * 1000; }
time_t FakeTime() { return time_t(g_now); }
const CLOCKSOURCE kFakeClock{&FakeNow, &FakeClockMs};

// 2026-03-10 08:00:00 (a Tuesday), in the UTC zone the tests use.
constexpr uint32_t kBase = 1773129600u;
constexpr uint32_t kMinute = 60;
constexpr uint32_t kHour = 3600;
constexpr uint32_t kDay = 86400;

KEYWORDREC g_commands[] = {
    {"GET", 0, 1, 0, 0, 0},
    {"NOW", 0, 1, kLocalStartNow, 0, 0},
    {"", 0, 0, 0, 0, 0},
};

// The test service's definition builds a request from any text except one
// beginning with "FAIL".
class LOCALDEF : public TESTDEFINITION {
 public:
  using TESTDEFINITION::TESTDEFINITION;
  DATAREQUEST* CreateRequest(TEXTSPAN* line) override {
    if (!line || !line->text || std::strncmp(line->text, "FAIL", 4) == 0) return nullptr;
    return new DATAREQUEST(std::string(line->text, size_t(line->length)).c_str(), 1);
  }
};

class LOCALTYPE : public TESTTYPE {
 public:
  using TESTTYPE::TESTTYPE;
  APPDEFINITION* CreateDefinition() override {
    LOCALDEF* made = new LOCALDEF(this);
    made->AddRef();
    definition = made;
    return made;
  }
};

class LocalRequests : public ::testing::Test {
 protected:
  void SetUp() override {
    TZGUARD::Use("UTC0");
    g_now = kBase;
    previousClock = SetClockSource(&kFakeClock);
    ScheduleClock = &FakeTime;
    previousRoot = ServerSystem;
    ServerSystem = new SVRSYSTEM;
    ServerSystem->AddRef();
    ServerSystem->serversStarted = 1;
    CopyText(ServerSystem->configDirectory, config.dir.Path().c_str(),
             sizeof ServerSystem->configDirectory);
    CopyText(ServerSystem->options.users.localUserName, "gateway",
             sizeof ServerSystem->options.users.localUserName);
    type = new LOCALTYPE("TESTSVC");
    type->AddRef();
    type->localHandler = new APPLOCAL(type);
    type->localHandler->AddRef();
    type->localHandler->commands = g_commands;
    definition = static_cast<TESTDEFINITION*>(type->CreateDefinition());
    instance = new APPINSTANCE(definition);
    instance->AddRef();
    definition->instances.Append(instance);
    instance->Start(&TestRunner);
    ServerSystem->manager.types.Append(type);
    timersBefore = SpBlock.control->timers.Count();
    savedDialog = SubmitDialogState;
    SubmitDialogState.resultFile[0] = '\0';
  }

  void TearDown() override {
    CloseLocalRequests();
    PumpRequests(definition);
    definition->instances.Remove(definition->instances.First());
    instance->Release();
    ServerSystem->manager.types.Remove(ServerSystem->manager.types.First());
    definition->Release();
    type->definition = nullptr;
    type->Release();
    ServerSystem->Release();
    ServerSystem = previousRoot;
    EXPECT_EQ(SpBlock.control->timers.Count(), timersBefore) << "a schedule stayed on the timer list";
    SubmitDialogState = savedDialog;
    ScheduleClock = nullptr;
    SetClockSource(previousClock);
  }

  // One tick of the main window: due timers, pending requests, the service.
  void Tick() {
    for (int i = 0; i < 4; ++i) {
      SpBlock.control->timers.RunDueTimers();
      RunPendingLocalRequests();
      PumpRequests(definition);
    }
  }

  LOCALREQUEST* Parse(const char* line, int32_t level = -1, const char* output = nullptr) {
    return ParseRequestLine(type, line, level, nullptr, 0, "tester", output, 0, 0);
  }

  int32_t ChainCount() { return ServerSystem->localRequests.Count(); }
  LOCALREQUEST* First() { return ServerSystem->localRequests.FirstObject(); }

  TZGUARD zone;
  CONFIGDIR config;
  const CLOCKSOURCE* previousClock = nullptr;
  SVRSYSTEM* previousRoot = nullptr;
  LOCALTYPE* type = nullptr;
  TESTDEFINITION* definition = nullptr;
  APPINSTANCE* instance = nullptr;
  int32_t timersBefore = 0;
  SUBMITDIALOGSTATE savedDialog;
};

// ---------------------------------------------------------------- syntax

TEST(LocalSyntax, ClauseKeywordsNeedExactCaseAndAtNeedsABlank) {
  const struct {
    const char* text;
    int at, level, filter, output;
  } cases[] = {
      {"AT 9:00;", 1, 0, 0, 0},
      {" \t\rAT\tIMMEDIATE;", 1, 0, 0, 0},
      {"ATOM http://x/", 0, 0, 0, 0},
      {"AT", 0, 0, 0, 0},
      {"at 9:00;", 0, 0, 0, 0},
      {"  LINK-LEVEL: 2;", 0, 1, 0, 0},
      {"FILTER:.gif;", 0, 0, 1, 0},
      {"OUTPUT: a.txt;", 0, 0, 0, 1},
      {"output: a.txt;", 0, 0, 0, 0},
      {"", 0, 0, 0, 0},
      {"\x01\xff\x80", 0, 0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(IsAtClause(c.text), c.at);
    EXPECT_EQ(IsLinkLevelClause(c.text), c.level);
    EXPECT_EQ(IsFilterClause(c.text), c.filter);
    EXPECT_EQ(IsOutputClause(c.text), c.output);
  }
  EXPECT_EQ(IsAtClause(nullptr), 0);
}

TEST_F(LocalRequests, ScheduleClausesParseIntoTheirFields) {
  const struct {
    const char* text;
    bool due;
    const char *at, *repeat, *until;
    int32_t minutes, count, forever;
    bool hasEnd;
  } cases[] = {
      {"AT IMMEDIATE REPEAT 60 COUNT 3", true, "IMMEDIATE", "60", "COUNT 3", 60, 3, 0, false},
      {"AT 17:00 EVERYDAY", true, "17:00", "EVERYDAY", "", 0, 0, 1, false},
      {"AT 9:00 REPEAT 12:00", true, "9:00", "12:00", "", -1, 0, 1, false},
      {"AT 9:00 REPEAT 30 UNTIL 18:00", true, "9:00", "30", "18:00", 30, 0, 0, true},
      {"AT 10:00", true, "10:00", "", "", 0, 0, 0, false},
      // No repetition before UNTIL: invalid, no due time.
      {"AT 17:00 UNTIL 18:00", false, "17:00", "", "", 0, 0, 0, false},
      {"AT 9:00 SOMETIMES", false, "9:00", "", "", 0, 0, 0, false},
      {"AT 9:00 REPEAT 60 FOREVER", false, "9:00", "60", "", 0, 0, 0, false},
      {"AT", false, "", "", "", 0, 0, 0, false},
      {"AT 12345678901234567890123", false, "", "", "", 0, 0, 0, false},
      {"AT 9:00 REPEAT", false, "9:00", "", "", 0, 0, 0, false},
      {"AT 99:99", false, "99:99", "", "", 0, 0, 0, false},
      {"AT \x01\x02\xfe", false, "\x01\x02\xfe", "", "", 0, 0, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    LOCALTIMER* timer = new LOCALTIMER(c.text);
    timer->AddRef();
    EXPECT_EQ(timer->due.IsSet(), c.due);
    EXPECT_STREQ(timer->atText, c.at);
    EXPECT_STREQ(timer->repeatText, c.repeat);
    EXPECT_STREQ(timer->untilText, c.until);
    if (c.due) {
      EXPECT_EQ(timer->repeatMinutes, c.minutes);
      EXPECT_EQ(timer->runCount, c.count);
      EXPECT_EQ(timer->forever, c.forever);
      EXPECT_EQ(timer->endTime.IsSet(), c.hasEnd);
    }
    timer->Release();
  }
  // Times of day are taken as their next occurrence.
  LOCALTIMER* later = new LOCALTIMER("AT 17:00");
  later->AddRef();
  EXPECT_EQ(later->due.value, kBase + 9 * kHour);
  later->Release();
  LOCALTIMER* tomorrow = new LOCALTIMER("AT 7:00");
  tomorrow->AddRef();
  EXPECT_EQ(tomorrow->due.value, kBase + kDay - kHour);
  tomorrow->Release();
}

TEST_F(LocalRequests, RequestLineClausesAndTheirOrder) {
  LOCALREQUEST* request = Parse("LINK-LEVEL: *!2 ; GET http://a/");
  ASSERT_NE(request, nullptr);
  EXPECT_EQ(request->linkLevel, 2);
  EXPECT_EQ(request->reparse, 1);
  EXPECT_EQ(request->sameSite, 1);
  EXPECT_EQ(request->revalidate, 0);
  EXPECT_STREQ(request->name, "tester");
  ASSERT_NE(request->schedule, nullptr);
  EXPECT_EQ(request->schedule->due.value, kBase);  // no AT clause: due now
  request->Release();

  request = Parse("LINK-LEVEL: x ; GET http://a/", 5);
  ASSERT_NE(request, nullptr);
  EXPECT_EQ(request->linkLevel, 0);
  request->Release();

  // FILTER before LINK-LEVEL is no clause: it stays in the request text.
  request = Parse("FILTER: .gif ; LINK-LEVEL: 2 ; GET http://a/", 3);
  ASSERT_NE(request, nullptr);
  EXPECT_EQ(request->linkLevel, 3);
  EXPECT_EQ(request->filterList->Text(255), ".gif");
  char command[128] = {};
  TEXTSPAN span(command, sizeof command);
  request->request->GetCommand(&span);
  EXPECT_STREQ(command, "LINK-LEVEL: 2 ; GET http://a/");
  request->Release();

  request = Parse("AT 9:00 REPEAT 60; LINK-LEVEL: +1; FILTER: .jpg,.png ; OUTPUT: page.html ; GET x");
  ASSERT_NE(request, nullptr);
  EXPECT_STREQ(request->schedule->atText, "9:00");
  EXPECT_EQ(request->revalidate, 1);
  EXPECT_EQ(request->filterList->Text(255), ".jpg,.png");
  EXPECT_EQ(request->outputFile->Text(255), "page.html");
  request->Release();

  // The output file passed in wins over the clause.
  request = Parse("OUTPUT: page.html ; GET x", -1, "given.dat");
  ASSERT_NE(request, nullptr);
  EXPECT_EQ(request->outputFile->Text(255), "given.dat");
  request->Release();
}

TEST_F(LocalRequests, MalformedRequestLinesAreRefused) {
  const std::string huge(100000, 'A');
  const std::string binary("GET \x01\x02\x00 zz", 11);
  const char* refused[] = {
      "",
      "   \t ",
      "AT 9:00 REPEAT 60",             // no ';': nothing left for the request
      "AT 9:00; LINK-LEVEL: 2",        // the same
      "AT 9:00;   ",                   // no request text
      "FAIL this",                     // the service cannot build it
      // Output files are kept inside their own directory.
      "OUTPUT: ../KESTRIL.INI ; GET x",
      "OUTPUT: /etc/passwd ; GET x",
      "OUTPUT: \\\\server\\share\\f ; GET x",
      "OUTPUT: C:x ; GET x",
      "OUTPUT: sub/file ; GET x",
      "OUTPUT: .. ; GET x",
  };
  for (const char* line : refused) {
    SCOPED_TRACE(line);
    EXPECT_EQ(Parse(line), nullptr);
  }
  EXPECT_EQ(ParseRequestLine(nullptr, "GET x", -1, nullptr, 0, "", nullptr, 0, 0), nullptr);
  EXPECT_EQ(Parse(nullptr), nullptr);
  EXPECT_EQ(Parse("GET x", -1, "../escape"), nullptr);
  // Oversized and binary lines either parse or are refused, without a crash.
  LOCALREQUEST* big = Parse(("GET " + huge).c_str());
  ASSERT_NE(big, nullptr);
  big->Release();
  LOCALREQUEST* odd = Parse(binary.c_str());
  ASSERT_NE(odd, nullptr);
  odd->Release();
  LOCALREQUEST* longClause = Parse(("AT " + huge + "; GET x").c_str());
  ASSERT_NE(longClause, nullptr);
  EXPECT_FALSE(longClause->schedule->due.IsSet());
  longClause->Release();
  EXPECT_EQ(SpBlock.control->timers.Count(), timersBefore);
}

TEST_F(LocalRequests, LinkFilterPatterns) {
  LOCALREQUEST* request = Parse("FILTER: .gif,.jpg ; GET x");
  ASSERT_NE(request, nullptr);
  const struct {
    const char* filter;
    const char* url;
    int32_t level;
    int excluded;
  } cases[] = {
      {".gif,.jpg", "http://a/b.gif", 0, 1},
      {".gif,.jpg", "http://a/b.JPG", 0, 1},
      {".gif,.jpg", "http://a/b.html", 0, 0},
      {"!.html", "http://a/b.gif", 0, 1},
      {"!.html", "http://a/b.html", 0, 0},
      {"~cgi-2", "http://a/cgi-bin/x", 0, 0},  // skipped without a level
      {"~cgi-2", "http://a/cgi-bin/x", 1, 0},
      {"~cgi-2", "http://a/cgi-bin/x", 2, 1},
      {"~cgi-2", "http://a/cgi-bin/x", 7, 1},
      {"~cgi-2-3", "http://a/cgi-bin/x", 4, 0},
      {"~cgi-2-3", "http://a/cgi-bin/x", 3, 1},
      {"~cgi", "http://a/plain", 0, 0},
      {"averyveryverylongpattern", "x", 0, 0},  // longer than the url
      {",,,", "http://a/", 0, 0},
      {"-", "http://a/", 3, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.filter) + " " + c.url);
    request->filterList->SetValue(std::string_view(c.filter));
    EXPECT_EQ(request->MatchFilter(c.url, 0, c.level, 1, 0), c.excluded);
  }
  // Without the own-filter flag a root request has no list.
  request->filterList->SetValue(std::string_view(".gif"));
  EXPECT_EQ(request->MatchFilter("a.gif", 0, 0, 0, 0), 0);
  // '+' with the plus-excludes flag excludes at once.
  request->filterList->SetValue(std::string_view("+.none"));
  EXPECT_EQ(request->MatchFilter("a.gif", 0, 0, 1, 1), 1);
  EXPECT_EQ(request->MatchFilter("a.gif", 0, 0, 1, 0), 0);
  EXPECT_EQ(request->filtered, 1);
  request->Release();
}

TEST_F(LocalRequests, ChildrenShareTheRootsFilterLevelFlagsAndVisitedLinks) {
  LOCALREQUEST* root = Parse("LINK-LEVEL: !2 ; FILTER: .gif ; GET http://a/");
  ASSERT_NE(root, nullptr);
  ASSERT_EQ(root->Queue(1, 0), 1);  // running: the parent of the links
  LOCALREQUEST* child =
      ParseRequestLine(type, "GET http://a/b.html", 1, root, 1, "", nullptr, 0, 0);
  ASSERT_NE(child, nullptr);
  EXPECT_EQ(child->parent, root);
  EXPECT_EQ(root->children, 1);
  EXPECT_EQ(child->sameSite, 1);
  EXPECT_EQ(child->origin, root->origin);
  EXPECT_EQ(child->MatchFilter("http://a/x.gif", 0, 1, 0, 0), 1);  // the parent's list
  EXPECT_EQ(RecordVisitedLink(child, "http://a/b.html", 0), 1);
  EXPECT_EQ(RecordVisitedLink(root, "http://a/b.html", 0), 0);
  EXPECT_EQ(RecordVisitedLink(child, "http://a/c.html", 0), 1);
  // A root without link levels records nothing.
  LOCALREQUEST* flat = Parse("GET http://z/");
  EXPECT_EQ(RecordVisitedLink(flat, "http://z/", 0), 1);
  EXPECT_EQ(RecordVisitedLink(flat, "http://z/", 0), 1);
  flat->Release();
  // The root's run ends while the child waits: the root stays for its child,
  // and goes with it.
  Tick();
  EXPECT_EQ(root->inUse, 0);
  EXPECT_EQ(root->keptForChildren, 1);
  child->Release();
}

// A parent that stays for its next run forgets the links its last child visited.
TEST_F(LocalRequests, TheLastChildOfAScheduledParentReleasesItsVisitedLinks) {
  TRACEREC trace(TRC_APP);
  LOCALREQUEST* root = Parse("AT 23:00 EVERYDAY; LINK-LEVEL: 2 ; GET http://a/");
  ASSERT_NE(root, nullptr);
  ASSERT_EQ(root->Queue(0, 0), 1);
  LOCALREQUEST* child = ParseRequestLine(type, "GET http://a/b.html", 1, root, 1, "", nullptr, 0, 0);
  ASSERT_NE(child, nullptr);
  EXPECT_EQ(RecordVisitedLink(child, "http://a/b.html", 0), 1);
  EXPECT_EQ(RecordVisitedLink(root, "http://a/b.html", 0), 0);
  child->Release();
  EXPECT_EQ(root->children, 0);
  EXPECT_EQ(root->visitedLinks, nullptr);
  EXPECT_EQ(RecordVisitedLink(root, "http://a/b.html", 0), 1) << "a new run visits anew";
  EXPECT_TRUE(trace.Has("Local Request Complete - Parent"));
  EXPECT_EQ(root->Cancel(0), 1);
}

// ---------------------------------------------------------------- schedules

TEST_F(LocalRequests, ImmediateRepeatCountRunsThreeTimesAtHourSteps) {
  ASSERT_EQ(SubmitLine("AT IMMEDIATE REPEAT 60 COUNT 3; GET http://a/"), 1);
  std::vector<uint32_t> runs;
  for (int step = 0; step <= 6; ++step) {
    g_now = kBase + uint32_t(step) * 30 * kMinute;
    const size_t before = definition->processed.size();
    Tick();
    if (definition->processed.size() > before) runs.push_back(g_now);
  }
  EXPECT_EQ(runs, (std::vector<uint32_t>{kBase, kBase + kHour, kBase + 2 * kHour}));
  EXPECT_EQ(ChainCount(), 0);  // the schedule ended: the request went
}

// The due times a schedule gives when each run happens on time (at most 5).
std::vector<uint32_t> DueTimes(const char* text) {
  g_now = kBase;
  LOCALTIMER* timer = new LOCALTIMER(text);
  timer->AddRef();
  std::vector<uint32_t> due;
  for (int i = 0; i < 5 && timer->due.IsSet(); ++i) {
    due.push_back(timer->due.value);
    g_now = timer->due.value;
    if (!timer->ComputeNext(0)) break;
  }
  timer->Release();
  return due;
}

TEST_F(LocalRequests, EverydayAndTimesOfDayRepeat) {
  const uint32_t nine = kBase + kHour;
  const struct {
    const char* text;
    std::vector<uint32_t> due;
  } cases[] = {
      {"AT 17:00 EVERYDAY",
       {kBase + 9 * kHour, kBase + kDay + 9 * kHour, kBase + 2 * kDay + 9 * kHour,
        kBase + 3 * kDay + 9 * kHour, kBase + 4 * kDay + 9 * kHour}},
      {"AT 9:00 REPEAT 12:00 COUNT 3", {nine, kBase + 4 * kHour, kBase + kDay + 4 * kHour}},
      // UNTIL: no run is scheduled past the end.
      {"AT 9:00 REPEAT 30 UNTIL 10:00", {nine, nine + 30 * kMinute, nine + kHour}},
      {"AT 9:00", {nine}},
      {"AT IMMEDIATE EVERYDAY COUNT 2", {kBase, kBase + kDay}},
      {"AT 9:00 REPEAT 10,18:00 COUNT 4",
       {nine, kBase + 2 * kHour, kBase + 10 * kHour, kBase + kDay + 2 * kHour}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(DueTimes(c.text), c.due);
  }
}

TEST_F(LocalRequests, MissedRunsAreCountedAndTheRestKept) {
  const struct {
    const char* text;
    uint32_t downFor;  // seconds after the first due time when the program starts
    int next;          // ComputeNext at load
    int32_t runsLeft;
  } cases[] = {
      {"AT 9:00 EVERYDAY COUNT 5", kDay + kHour, 1, 3},  // two runs missed
      {"AT 9:00 EVERYDAY COUNT 2", 3 * kDay, 0, 0},      // every run missed
      {"AT 9:00 REPEAT 60 COUNT 5", 150 * kMinute, 1, 2},
      {"AT 9:00 REPEAT 60 COUNT 3", 10 * kHour, 0, 0},
      {"AT 9:00 REPEAT 12:00 COUNT 4", 0, 1, 3},  // the due time itself passed
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    g_now = kBase;
    LOCALTIMER* timer = new LOCALTIMER(c.text);
    timer->AddRef();
    const uint32_t first = timer->due.value;
    g_now = first + c.downFor;
    EXPECT_EQ(timer->ComputeNext(1), c.next);
    EXPECT_EQ(timer->runCount, c.runsLeft);
    if (c.next) {
      EXPECT_GT(timer->due.value, g_now);
    }
    timer->Release();
  }
  // Still in the future at load: kept as it is; a one-time schedule counts once.
  g_now = kBase;
  LOCALTIMER* once = new LOCALTIMER("AT 10:00");
  once->AddRef();
  EXPECT_EQ(once->ComputeNext(1), 1);
  EXPECT_EQ(once->runCount, 1);
  EXPECT_EQ(once->due.value, kBase + 2 * kHour);
  once->Release();
}

TEST_F(LocalRequests, StatusPageTexts) {
  LOCALREQUEST* request = Parse("AT 9:00 REPEAT 1440 COUNT 4; GET x");
  ASSERT_NE(request, nullptr);
  char text[64];
  EXPECT_STREQ(request->FormatEnd(text), "4 times");
  EXPECT_STREQ(request->FormatRepeat(text), "daily");
  EXPECT_STREQ(request->FormatNextRun(text), "9:00");
  request->schedule->forever = 1;
  EXPECT_STREQ(request->FormatEnd(text), "forever");
  request->schedule->repeatMinutes = 45;
  EXPECT_STREQ(request->FormatRepeat(text), "45 minutes");
  ASSERT_EQ(request->Queue(0, 0), 1);
  EXPECT_STRNE(request->FormatNextRun(text), "9:00");
  request->Cancel(0);
}

// ---------------------------------------------------------------- queue

TEST_F(LocalRequests, OnlyOneRunsWithoutSimultaneousSupport) {
  std::vector<APPREQUEST*> held;
  definition->process = [&](APPREQUEST* request) { held.push_back(request); };
  for (int i = 0; i < 3; ++i) ASSERT_EQ(SubmitLine("GET http://a/"), 1);
  Tick();
  EXPECT_EQ(held.size(), 1u);
  EXPECT_EQ(ServerSystem->localState.runningCount, 1);
  EXPECT_EQ(ServerSystem->localState.pending.Count(), 2);
  held[0]->Completed(definition);
  held[0]->Free(0);
  Tick();
  EXPECT_EQ(held.size(), 2u);

  ServerSystem->localState.simultaneousSupport = 1;
  ServerSystem->localState.maximumSimultaneous = 5;
  held[1]->Completed(definition);
  held[1]->Free(0);
  ASSERT_EQ(SubmitLine("GET http://b/"), 1);
  Tick();
  EXPECT_EQ(held.size(), 4u);
  EXPECT_EQ(ServerSystem->localState.runningCount, 2);
  for (size_t i = 2; i < held.size(); ++i) held[i]->Free(0);
  EXPECT_EQ(ServerSystem->localState.runningCount, 0);
  EXPECT_EQ(ChainCount(), 0);
}

TEST_F(LocalRequests, RunEndedByALineDropIsRequeued) {
  int drops = 1;
  definition->process = [&](APPREQUEST* request) {
    if (drops-- > 0) request->resultCode = 9989;
    request->Completed(definition);
    request->Free(0);
  };
  // Started at once: started again at once, without counting a new run.
  ASSERT_EQ(SubmitLine("NOW http://a/"), 1);
  Tick();
  EXPECT_EQ(definition->processed.size(), 2u);
  EXPECT_EQ(ChainCount(), 0);

  // Scheduled: back on the pending chain; its next start counts a run.
  drops = 1;
  LOCALREQUEST* request = Parse("AT IMMEDIATE REPEAT 60 COUNT 2; GET http://b/");
  request->persistent = 1;
  ASSERT_EQ(request->Queue(0, 0), 1);
  Tick();
  EXPECT_EQ(definition->processed.size(), 4u);
  EXPECT_EQ(request->runCount, 2);
  request->Cancel(0);
}

TEST_F(LocalRequests, CancelledSchedulesLeaveNoTimerAndSameOriginCancelsLinks) {
  LOCALREQUEST* scheduled = Parse("AT 17:00 EVERYDAY; GET http://a/");
  ASSERT_EQ(scheduled->Queue(0, 0), 1);
  EXPECT_EQ(SpBlock.control->timers.Count(), timersBefore + 1);
  EXPECT_EQ(scheduled->Cancel(0), 1);  // released
  EXPECT_EQ(SpBlock.control->timers.Count(), timersBefore);
  g_now = kBase + 2 * kDay;
  Tick();  // nothing fires on a freed request
  EXPECT_TRUE(definition->processed.empty());

  std::vector<APPREQUEST*> held;
  definition->process = [&](APPREQUEST* request) {
    if (request->resultFailed) {
      request->Free(1);
      return;
    }
    held.push_back(request);
  };
  LOCALREQUEST* root = Parse("LINK-LEVEL: 2 ; GET http://r/");
  ASSERT_EQ(root->Queue(1, 0), 1);
  PumpRequests(definition);
  ASSERT_EQ(held.size(), 1u);
  LOCALREQUEST* links[2];
  for (LOCALREQUEST*& link : links) {
    link = ParseRequestLine(type, "AT 23:00; GET http://r/x", 1, root, 1, "", nullptr, 1, 0);
    ASSERT_NE(link, nullptr);
    link->AddRef();  // the test's own look after the cancel
  }
  EXPECT_EQ(SpBlock.control->timers.Count(), timersBefore + 2);
  EXPECT_EQ(root->Cancel(1), 0);  // still running
  EXPECT_EQ(SpBlock.control->timers.Count(), timersBefore);
  EXPECT_EQ(links[0]->cancelled, 1);
  EXPECT_EQ(links[1]->cancelled, 1);
  EXPECT_EQ(links[0]->RefCount(), 1);  // only the test's own reference is left
  for (LOCALREQUEST* link : links) link->Release();
  PumpRequests(definition);  // the service ends the cancelled run
  EXPECT_EQ(ChainCount(), 0);
}

TEST_F(LocalRequests, AHolderMayCancelARequestWhoseRunEndedOrThatWasCancelled) {
  // A caller that keeps a request of its own (a reference taken beside the
  // queue's) cancels it when it no longer wants it: whatever happened to the
  // request since, only the queue's reference goes, once, and the holder's
  // stays until the holder lets it go.
  const struct {
    const char* name;
    int queue;        // queued and started at once
    int pumped;       // its run ended before the cancel
    int cancelsFirst; // cancels before the holder's
  } cases[] = {
      {"after its run ended", 1, 1, 0},
      {"after its run ended and a cancel", 1, 1, 1},
      {"while running, then after its run ended", 1, 0, 0},
      {"cancelled twice before it ran", 0, 0, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LOCALREQUEST* request = Parse("NOW http://held/");
    ASSERT_NE(request, nullptr);
    request->AddRef();  // the holder's
    if (c.queue) {
      ASSERT_EQ(request->Queue(1, 0), 1);
      if (c.pumped) PumpRequests(definition);
    }
    for (int i = 0; i < c.cancelsFirst; ++i) request->Cancel(0);
    request->Cancel(0);
    PumpRequests(definition);  // a run still going ends
    request->Cancel(0);
    EXPECT_EQ(request->RefCount(), 1) << "only the holder's reference is left";
    EXPECT_EQ(request->cancelled, 1);
    EXPECT_EQ(request->Queue(1, 0), 0) << "a cancelled request is not queued again";
    request->Release();
    EXPECT_EQ(ChainCount(), 0);
  }
}

// ---------------------------------------------------------------- request files

TEST_F(LocalRequests, RequestFilesStopAtTheFirstFailureAndSkipComments) {
  config.dir.Write("ok.req", "; a comment\r\n\r\nGET http://a/\r\n   \nGET http://b/\n");
  EXPECT_EQ(SubmitLocalRequest("@ok.req"), 1);
  EXPECT_EQ(ChainCount(), 2);

  config.dir.Write("bad.req", "; first\nGET http://c/\nGET http://d/\nFAIL e\nGET http://f/\n");
  EXPECT_EQ(SubmitLocalRequest("@bad.req"), 0);
  EXPECT_EQ(ChainCount(), 4);

  config.dir.Write("eof.req", "GET http://g/\n\x1aGET http://h/\n");
  EXPECT_EQ(SubmitLocalRequest("@eof.req"), 1);
  EXPECT_EQ(ChainCount(), 5);

  EXPECT_EQ(SubmitLocalRequest("@missing.req"), 0);
  EXPECT_EQ(SubmitLocalRequest("@"), 0);

  // Oversized, binary and unterminated content: a clear refusal or the lines
  // that are whole, never a crash.
  config.dir.Write("long.req", "GET " + std::string(20000, 'x') + "\n");
  EXPECT_EQ(SubmitLocalRequest("@long.req"), 0);
  config.dir.Write("binary.req", std::string("GET \x01\x00\xff\xfe\n\x80\x81\n", 11));
  SubmitLocalRequest("@binary.req");
  config.dir.Write("cut.req", "GET http://i/");
  EXPECT_EQ(SubmitLocalRequest("@cut.req"), 1);
}

TEST_F(LocalRequests, NestedRequestFilesAreBoundedAndNeverReadTwice) {
  config.dir.Write("self.req", "GET http://a/\n@self.req\n");
  EXPECT_EQ(SubmitLocalRequest("@self.req"), 0);
  EXPECT_EQ(ChainCount(), 1);

  config.dir.Write("a.req", "@b.req\n");
  config.dir.Write("b.req", "@a.req\n");
  EXPECT_EQ(SubmitLocalRequest("@a.req"), 0);

  // A chain of distinct files: as deep as the limit, and no deeper.
  for (int depth = 1; depth <= kRequestFileDepth + 1; ++depth) {
    const std::string next = depth <= kRequestFileDepth ? "@n" + std::to_string(depth + 1) + ".req\n"
                                                        : "GET http://deep/\n";
    config.dir.Write("n" + std::to_string(depth) + ".req", next);
  }
  EXPECT_EQ(SubmitLocalRequest("@n2.req"), 1);
  EXPECT_EQ(SubmitLocalRequest("@n1.req"), 0);
  // The same file twice in a row (not nested) is fine.
  config.dir.Write("twice.req", "@leaf.req\n@leaf.req\n");
  config.dir.Write("leaf.req", "GET http://leaf/\n");
  EXPECT_EQ(SubmitLocalRequest("@twice.req"), 1);
}

// Only regular files are request files: a pipe nobody writes to would block the
// initial-request worker for ever, a device would feed it without end.
TEST_F(LocalRequests, RequestFilesAreRegularFilesOnly) {
  ASSERT_EQ(::mkfifo((config.dir / "pipe.req").c_str(), 0600), 0);
  std::filesystem::create_directory(config.dir / "folder.req");
  const std::string pipe = "@" + (config.dir / "pipe.req");
  const char* refused[] = {pipe.c_str(), "@folder.req", "@/dev/zero", "@/dev/urandom", "@/dev/null"};
  for (const char* line : refused) {
    SCOPED_TRACE(line);
    EXPECT_EQ(SubmitLocalRequest(line), 0);
    EXPECT_EQ(ChainCount(), 0);
  }
  config.dir.Write("plain.req", "GET http://plain/\n");
  EXPECT_EQ(SubmitLocalRequest("@plain.req"), 1);
  EXPECT_EQ(ChainCount(), 1);
}

// ---------------------------------------------------------------- request file

TEST_F(LocalRequests, RequestFileKeepsPersistentSchedulesAcrossARestart) {
  ASSERT_EQ(SubmitLine("AT 17:00 EVERYDAY; GET http://daily/"), 1);
  ASSERT_EQ(SubmitLine("AT 9:00 REPEAT 60 COUNT 5; GET http://five/"), 1);
  ASSERT_EQ(SubmitLine("AT 9:00 REPEAT 60 COUNT 40; LINK-LEVEL: *1; GET http://forty/"), 1);
  // Requests for links and unsaved ones are never written.
  LOCALREQUEST* link = Parse("AT 23:00; GET http://link/");
  ASSERT_EQ(link->Queue(0, 0), 1);
  // The initial request file is submitted at every start: never saved.
  config.dir.Write("init.req", "AT 20:00 EVERYDAY; GET http://initial/\n");
  ASSERT_EQ(SubmitLocalRequest("@init.req", 0), 1);

  EXPECT_EQ(SaveLocalRequests(kRequestFile), 3);
  EXPECT_EQ(config.dir.Mode(kRequestFile), 0600u);
  EXPECT_FALSE(config.dir.Exists(std::string(kRequestFile) + ".tmp"));

  // The next start, at 10:00 the next day: a fresh server root reads them back.
  CloseLocalRequests();
  ServerSystem->manager.types.Remove(ServerSystem->manager.types.First());
  ServerSystem->Release();
  ServerSystem = new SVRSYSTEM;
  ServerSystem->AddRef();
  ServerSystem->serversStarted = 1;
  CopyText(ServerSystem->configDirectory, config.dir.Path().c_str(),
           sizeof ServerSystem->configDirectory);
  ServerSystem->manager.types.Append(type);
  g_now = kBase + kDay + 2 * kHour;
  EXPECT_EQ(LoadLocalRequests(kRequestFile), 3);
  // Every run of the five was missed: it is dropped; the forty keeps 14 runs.
  ASSERT_EQ(ChainCount(), 2);
  LOCALREQUEST* daily = First();
  EXPECT_EQ(daily->persistent, 1);
  EXPECT_STREQ(daily->name, "gateway");
  EXPECT_STREQ(daily->schedule->repeatText, "EVERYDAY");
  EXPECT_EQ(daily->schedule->due.value, kBase + kDay + 9 * kHour);
  LOCALREQUEST* forty = ServerSystem->localRequests.LastObject();
  EXPECT_EQ(forty->linkLevel, 1);
  EXPECT_EQ(forty->reparse, 0);  // the flags are not part of the file
  EXPECT_EQ(forty->schedule->runCount, 14);
  EXPECT_EQ(forty->schedule->due.value, kBase + kDay + 3 * kHour);
  char command[64] = {};
  TEXTSPAN span(command, sizeof command);
  forty->request->GetCommand(&span);
  EXPECT_STREQ(command, "GET http://forty/");
  EXPECT_EQ(SpBlock.control->timers.Count(), timersBefore + 2);

  // The initial file submitted again at this start is still not saved: no
  // restart duplicates its schedule.
  ASSERT_EQ(SubmitLocalRequest("@init.req", 0), 1);
  EXPECT_EQ(SaveLocalRequests(kRequestFile), 2);
}

TEST_F(LocalRequests, AKilledSaveLeavesTheFileWholeOldOrNew) {
  for (int i = 0; i < 20; ++i)
    ASSERT_EQ(SubmitLine(("AT 17:00 EVERYDAY; GET http://site/" + std::to_string(i)).c_str()), 1);
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE(round);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      for (int n = 0; n < 5000; ++n) SaveLocalRequests(kRequestFile);
      _exit(0);
    }
    usleep(useconds_t(2000 + round * 3000));
    kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);
    // The next start reads every request back.
    CloseLocalRequests();
    ServerSystem->localState.shuttingDown = 0;
    EXPECT_EQ(LoadLocalRequests(kRequestFile), 20);
  }
}

TEST_F(LocalRequests, AFailedSaveKeepsTheOldFile) {
  ASSERT_EQ(SubmitLine("AT 17:00 EVERYDAY; GET http://a/"), 1);
  const std::string before = config.dir.Read(kRequestFile);
  ASSERT_FALSE(before.empty());
  // The temp file cannot be made: the old file stays whole.
  const std::string blocker = config.dir / (std::string(kRequestFile) + ".tmp");
  ASSERT_TRUE(std::filesystem::create_directory(blocker));

  ASSERT_EQ(SubmitLine("AT 18:00 EVERYDAY; GET http://b/"), 1);
  EXPECT_EQ(SaveLocalRequests(kRequestFile), 0);
  EXPECT_EQ(config.dir.Read(kRequestFile), before);
}

TEST_F(LocalRequests, ReadErrorsInTheRequestFileAreReported) {
  ASSERT_EQ(SubmitLine("AT 17:00 EVERYDAY; GET http://a/"), 1);
  ASSERT_EQ(SubmitLine("AT 18:00 EVERYDAY; GET http://b/"), 1);
  const std::string whole = config.dir.Read(kRequestFile);
  CloseLocalRequests();
  ServerSystem->localState.shuttingDown = 0;

  const struct {
    const char* what;
    std::string bytes;
    int answer;
  } cases[] = {
      {"empty", "", -1},
      {"truncated in the second request", whole.substr(0, whole.size() - 20), -1},
      {"truncated after the count", whole.substr(0, 12), -1},
      {"binary", std::string("\xff\xfe\x00\x01garbage\x00\x00", 13), -1},
      {"oversized count", std::string("\x04\x00\x00\x00\xff\xff\xff\x7f", 8), -1},
      {"whole", whole, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    config.dir.Write("probe.req", c.bytes);
    EXPECT_EQ(LoadLocalRequests("probe.req"), c.answer);
    CloseLocalRequests();
    ServerSystem->localState.shuttingDown = 0;
  }
  EXPECT_EQ(LoadLocalRequests("absent.req"), 0);
}

TEST_F(LocalRequests, RequestsOfAMissingServiceAreDroppedAtLoad) {
  ASSERT_EQ(SubmitLine("AT 17:00 EVERYDAY; GET http://a/"), 1);
  CloseLocalRequests();
  ServerSystem->localState.shuttingDown = 0;
  ServerSystem->manager.types.Remove(ServerSystem->manager.types.First());
  EXPECT_EQ(LoadLocalRequests(kRequestFile), 1);
  EXPECT_EQ(ChainCount(), 0);
  ServerSystem->manager.types.Append(type);
}

// ---------------------------------------------------------------- output, logs, dump

// A result of the service that tells a failure (a status page of the
// gateway, a server's error) leaves what the output file held; a success, or
// a result that tells no status, replaces it. Nothing else is left behind.
TEST_F(LocalRequests, OnlyASuccessfulResultReplacesTheOutputFile) {
  const struct {
    const char* status;
    const char* file;
  } cases[] = {
      {nullptr, "new"}, {"200", "new"}, {"206", "new"}, {"404", "old"}, {"456", "old"}, {"304", "old"},
  };
  const std::string directory = config.dir / kOutputDirectory;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status ? c.status : "none");
    std::filesystem::create_directories(directory);
    config.dir.Write(std::string(kOutputDirectory) + "/result.dat", "old");
    definition->process = [&](APPREQUEST* request) {
      DATARESULT* result = new DATARESULT(request->message);
      if (c.status) result->SetStatusText(c.status);
      result->body = new DATAOBJECT(nullptr, "body", 1, 0);
      result->body->AddRef();
      result->body->SetData(std::string_view("new"), 1);
      request->Completed(definition);
      request->Free(0);
    };
    CopyText(SubmitDialogState.resultFile, "result.dat", sizeof SubmitDialogState.resultFile);
    ASSERT_EQ(SubmitLine("NOW http://a/"), 1);
    Tick();
    EXPECT_EQ(config.dir.Read(std::string(kOutputDirectory) + "/result.dat"), c.file);
    int entries = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(directory)) ++entries;
    EXPECT_EQ(entries, 1) << "a file of the run's own stayed";
  }
}

// The status of a run's result is kept for the request list, also when the
// result's document is still arriving (its head is there).
TEST_F(LocalRequests, TheStatusOfAResultStillArrivingIsKept) {
  for (int streaming : {0, 1}) {
    SCOPED_TRACE(streaming);
    definition->process = [&](APPREQUEST* request) {
      DATARESULT* result = new DATARESULT(request->message);
      result->SetStatusText("203");
      result->streaming = streaming;
      request->Completed(definition);
      request->Free(0);
    };
    ASSERT_EQ(SubmitLine("NOW http://a/"), 1);
    LOCALREQUEST* local = First();
    local->AddRef();
    Tick();
    EXPECT_STREQ(local->status, "203");
    local->Release();
  }
}

TEST_F(LocalRequests, OutputFileHoldsExactlyTheBody) {
  static const char kBody[] = "line 1\r\n\x00\x01\xff binary";
  const std::string body(kBody, sizeof kBody - 1);
  definition->process = [&](APPREQUEST* request) {
    DATARESULT* result = new DATARESULT(request->message);
    result->body = new DATAOBJECT(nullptr, "body", 1, 0);
    result->body->AddRef();
    result->body->SetData(std::string_view(body), 1);
    request->Completed(definition);
    request->Free(0);
  };
  CopyText(SubmitDialogState.resultFile, "result.dat", sizeof SubmitDialogState.resultFile);
  ASSERT_EQ(SubmitLine("NOW http://a/"), 1);
  Tick();
  EXPECT_EQ(config.dir.Read(std::string(kOutputDirectory) + "/result.dat"), body);
  EXPECT_FALSE(config.dir.Exists("result.dat"));
}

TEST_F(LocalRequests, CredentialsNeverReachTheLogOrTheDump) {
  type->log->Bind(nullptr, nullptr, 0);
  type->log->level = LOG_FULL;
  type->log->Enable(1);
  ASSERT_EQ(SubmitLine("AT 17:00 EVERYDAY; GET http://alice:s3cret@host/page"), 1);
  LOCALREQUEST* request = First();
  request->request->SetCredentials("bob:hunter2");
  request->request->SetText2("\r\nCookie: session=topsecret");
  type->log->file->Close();
  std::string logged;
  for (const auto& entry : std::filesystem::directory_iterator(config.dir.Path()))
    if (entry.is_regular_file() && entry.path().filename() != kRequestFile) logged += config.dir.Read(entry.path().filename().string());
  EXPECT_NE(logged.find("request submitted from gateway"), std::string::npos) << logged;
  EXPECT_NE(logged.find("alice"), std::string::npos);
  EXPECT_EQ(logged.find("s3cret"), std::string::npos) << logged;

  const std::string dump = config.dir / kRequestDumpFile;
  ASSERT_EQ(DumpRequests(dump.c_str(), 0), 1);
  const std::string text = config.dir.Read(kRequestDumpFile);
  EXPECT_EQ(text.find("hunter2"), std::string::npos) << text;
  EXPECT_EQ(text.find("topsecret"), std::string::npos) << text;
  EXPECT_NE(text.find("bob:"), std::string::npos);
  EXPECT_NE(text.find("savedSession"), std::string::npos);
  // The saved file keeps the request itself (owner-only).
  EXPECT_EQ(config.dir.Mode(kRequestFile), 0600u);
}

TEST_F(LocalRequests, DumpLayout) {
  const std::string dump = config.dir / kRequestDumpFile;
  ASSERT_EQ(DumpRequests(dump.c_str(), 0), 1);
  const std::string rule(171, '=');
  EXPECT_EQ(config.dir.Read(kRequestDumpFile),
            rule +
                "\nAddress   User-Name        Link-Level Group-ID  pappreq   pdatareq  poutbound "
                "pobject   pparent    nchildren   Req-ID  ............... Flags "
                "...............  Server/Object\n\n\n\n");
  LOCALREQUEST* request = Parse("AT 17:00; GET http://a/");
  ASSERT_EQ(request->Queue(0, 0), 1);
  request->cancelled = 1;
  ASSERT_EQ(DumpRequests(dump.c_str(), 1), 1);
  const std::string text = config.dir.Read(kRequestDumpFile);
  const size_t row = text.find("tester");
  ASSERT_NE(row, std::string::npos);
  const std::string line = text.substr(text.rfind('\n', row) + 1, text.find('\n', row) - text.rfind('\n', row) - 1);
  EXPECT_NE(line.find(" -1 "), std::string::npos) << line;
  EXPECT_NE(line.find("00000000  00000000  00000000"), std::string::npos) << line;
  EXPECT_EQ(line.find("active"), std::string::npos);
  EXPECT_NE(text.find(std::string(119, ' ') + "cancelRequested"), std::string::npos);
  EXPECT_EQ(DumpRequests((config.dir / "no/such/dir/x.log").c_str(), 0), 0);
  request->cancelled = 0;
  request->Cancel(0);
}

}  // namespace
