// Threads of the program: the main record, start and end, waiting, kill, suspension,
// and the module's text ring and data loader.
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "os/osthread.h"
#include "platform/chain.h"
#include "platform/pgmthrea.h"
#include "platform/spsystem.h"
#include "platform/strtable.h"
#include "support/busythread.h"

namespace {
void SleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

int32_t ListCount() { return SpBlock.control->threads.Count(); }

// What a routine saw of itself, and a gate it waits at (bounded).
struct GATE {
  ESEMAPHORE go;
  std::atomic<PGMTHREAD*> current{nullptr};
  std::atomic<uint32_t> currentId{0};
};

void SeeSelfAndWait(void* p) {
  GATE* g = static_cast<GATE*>(p);
  // The record is written last: a test that saw it sees the id too, even when
  // the routine was held up between the two.
  g->currentId = PGMTHREAD::CurrentId();
  g->current = PGMTHREAD::Current();
  g->go.Wait(20000);
}

// Waits (bounded) until cond() holds.
template <class COND>
bool Eventually(COND cond) {
  for (int i = 0; i < 5000; ++i) {
    if (cond()) return true;
    SleepMs(2);
  }
  return cond();
}
}  // namespace

TEST(PgmThreadMain, StartUpListsOnlyMainBoundToTheCallingThread) {
  PGMTHREAD& main = SpBlock.control->mainThread;
  EXPECT_EQ(ListCount(), 1);
  EXPECT_EQ(SpBlock.control->threads.FirstObject(), &main);
  EXPECT_STREQ(main.Name(), "Main");
  EXPECT_EQ(main.ThreadId(), OsThreadId());
  EXPECT_EQ(main.Routine(), nullptr);
  EXPECT_EQ(PGMTHREAD::Current(), &main);
  EXPECT_EQ(PGMTHREAD::CurrentId(), OsThreadId());
  EXPECT_EQ(PGMTHREAD::FindById(OsThreadId()), &main);
  EXPECT_EQ(std::string(main.ClassName()), "PGMTHREAD");
  EXPECT_EQ(main.ClassTag(), MakeTag("THRD"));
}

TEST(PgmThreadMain, BindsAgainToAnotherThread) {
  PGMTHREAD& main = SpBlock.control->mainThread;
  uint32_t original = OsThreadId();
  uint32_t other = 0;
  std::thread gui([&] {
    main.Register();
    other = OsThreadId();
    EXPECT_EQ(PGMTHREAD::Current(), &main);
    EXPECT_EQ(PGMTHREAD::CurrentId(), other);
  });
  gui.join();
  EXPECT_EQ(main.ThreadId(), other);
  EXPECT_EQ(PGMTHREAD::FindById(other), &main);
  EXPECT_EQ(PGMTHREAD::FindById(original), nullptr);
  EXPECT_EQ(ListCount(), 1);  // listed once
  main.Register();
  EXPECT_EQ(main.ThreadId(), original);
}

TEST(PgmThreadMain, UnknownIdsFindNothingAndWaitNotAtAll) {
  EXPECT_EQ(PGMTHREAD::FindById(0), nullptr);
  EXPECT_EQ(PGMTHREAD::FindById(0xFFFFFFF0u), nullptr);
  PGMTHREAD::WaitForEndById(0xFFFFFFF0u);  // returns at once
  std::thread foreign([] {
    EXPECT_EQ(PGMTHREAD::Current(), nullptr);
    EXPECT_EQ(PGMTHREAD::CurrentId(), OsThreadId());
  });
  foreign.join();
}

TEST(PgmThread, RunsEndsAndStaysListedUntilReleased) {
  GATE gate;
  PGMTHREAD* owner = reinterpret_cast<PGMTHREAD*>(-1);
  PGMTHREAD* t = new PGMTHREAD(SeeSelfAndWait, &gate, &owner, 0);
  t->AddRef();
  t->SetName("Test-Worker");
  EXPECT_EQ(t->IsStarted(), 1);
  uint32_t id = t->ThreadId();
  ASSERT_NE(id, 0u);
  EXPECT_EQ(owner, t);
  EXPECT_EQ(PGMTHREAD::FindById(id), t);
  EXPECT_EQ(ListCount(), 2);
  EXPECT_EQ(t->Start(), 0);  // already running
  ASSERT_TRUE(Eventually([&] { return gate.current.load() != nullptr; }));
  EXPECT_EQ(gate.current.load(), t);
  EXPECT_EQ(gate.currentId.load(), id);

  gate.go.Post();
  t->WaitForEnd();
  EXPECT_EQ(t->ThreadId(), 0u);
  EXPECT_EQ(owner, nullptr);
  EXPECT_EQ(ListCount(), 2);  // listed until destroyed
  EXPECT_EQ(PGMTHREAD::FindById(id), nullptr);

  // The record can run again.
  gate.go.Reset();
  gate.current = nullptr;
  ASSERT_EQ(t->Start(), 1);
  EXPECT_EQ(owner, t);
  gate.go.Post();
  t->WaitForEnd();
  EXPECT_EQ(t->ThreadId(), 0u);

  t->Release();
  EXPECT_EQ(ListCount(), 1);
}

// A started thread carries its name for the system too, cut to the 15
// characters the system keeps; one without a name keeps its starter's.
TEST(PgmThread, AStartedThreadCarriesItsNameForTheSystem) {
  char starter[32] = {};
  ASSERT_EQ(pthread_getname_np(pthread_self(), starter, sizeof starter), 0);
  // The name given, and the name the system shows.
  const std::pair<const char*, std::string> cases[] = {
      {"HTTP-Worker", "HTTP-Worker"}, {"App-Request-Monitor", "App-Request-Mon"}, {"", starter}};
  for (const auto& [name, shown] : cases) {
    SCOPED_TRACE(name);
    char seen[32] = {};
    PGMTHREAD* t = new PGMTHREAD(nullptr, nullptr, nullptr, 0);
    t->AddRef();
    t->SetName(name);
    ASSERT_EQ(t->Start([](void* out) { pthread_getname_np(pthread_self(), static_cast<char*>(out), 32); },
                       seen),
              1);
    t->WaitForEnd();
    t->Release();
    EXPECT_EQ(std::string(seen), shown);
  }
}

TEST(PgmThread, AutoReleasedRecordLeavesTheList) {
  for (int round = 0; round < 3; ++round) {
    GATE gate;
    PGMTHREAD* owner = reinterpret_cast<PGMTHREAD*>(-1);
    new PGMTHREAD(SeeSelfAndWait, &gate, &owner, 1);  // the thread releases it
    ASSERT_NE(owner, reinterpret_cast<PGMTHREAD*>(-1)) << "the start sets the owner word";
    ASSERT_TRUE(Eventually([&] { return gate.currentId.load() != 0; }));
    EXPECT_EQ(ListCount(), 2);
    gate.go.Post();
    PGMTHREAD::WaitForEndById(gate.currentId.load());
    ASSERT_TRUE(Eventually([] { return ListCount() == 1; }));
    EXPECT_EQ(owner, nullptr);
  }
}

TEST(PgmThread, StartWithoutRoutineFails) {
  PGMTHREAD* t = new PGMTHREAD();
  t->AddRef();
  EXPECT_EQ(t->Start(), 0);
  EXPECT_EQ(t->IsStarted(), 0);
  EXPECT_EQ(t->IsListed(), 0);  // listed only once it runs or registers
  EXPECT_EQ(t->Kill(), 0);
  t->WaitForEnd();  // nothing runs: returns at once
  t->Release();
}

TEST(PgmThread, SeveralThreadsWaitForOneEnd) {
  GATE gate;
  PGMTHREAD* t = new PGMTHREAD(SeeSelfAndWait, &gate, nullptr, 0);
  t->AddRef();
  std::atomic<int> back{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 3; ++i)
    waiters.emplace_back([&] {
      t->WaitForEnd();
      back++;
    });
  SleepMs(30);
  EXPECT_EQ(back.load(), 0);
  gate.go.Post();
  for (auto& w : waiters) w.join();
  EXPECT_EQ(back.load(), 3);
  t->Release();
}

namespace {
// Lives for the process: a killed thread may still touch it after the test ends.
ESEMAPHORE& ParkEvent() {
  static ESEMAPHORE* e = new ESEMAPHORE();
  return *e;
}
void Park(void*) { ParkEvent().Wait(20000); }
}  // namespace

TEST(PgmThread, WaitForEndKillsAKillOnStopThread) {
  // Made before the thread starts: a thread killed while it made the event
  // would hold its initialisation for ever, and the Post below would wait on it.
  ParkEvent();
  PGMTHREAD* owner = nullptr;
  PGMTHREAD* t = new PGMTHREAD(Park, nullptr, &owner, 0);
  t->AddRef();
  uint32_t id = t->ThreadId();
  ASSERT_NE(id, 0u);
  t->SetKillOnStop(1);
  t->WaitForEnd();  // would wait for ever without the kill
  EXPECT_EQ(OsThreadKilled(t->Handle()), 1);
  EXPECT_EQ(t->StopEvent().IsPosted(), 1);
  EXPECT_EQ(owner, nullptr);
  EXPECT_EQ(t->ThreadId(), id);  // a killed thread keeps its id
  EXPECT_EQ(t->Kill(), 1);
  t->Release();
  ParkEvent().Post();
}

namespace {
// An auto-released record whose release is held at a gate; it notes when it is gone.
struct HELDEND : PGMTHREAD {
  HELDEND(ESEMAPHORE* gate, std::atomic<int>* released)
      : PGMTHREAD(nullptr, nullptr, nullptr, 1), m_gate(gate), m_released(released) {}
  ~HELDEND() override {
    m_gate->Wait(20000);
    ++*m_released;
  }
  ESEMAPHORE* m_gate;
  std::atomic<int>* m_released;
};

void CountDone(void* done) { ++*static_cast<std::atomic<int>*>(done); }

struct SELFJOIN {
  PGMTHREADSET* set;
  std::atomic<int> result{-1};
};

void JoinOwnSet(void* p) {
  auto* s = static_cast<SELFJOIN*>(p);
  s->result = s->set->Join(-1);
}
}  // namespace

TEST(PgmThreadSet, JoinReturnsOnlyOnceEveryRecordIsGivenBack) {
  ESEMAPHORE gate;
  std::atomic<int> done{0}, released{0};
  constexpr int kThreads = 3;
  {
    PGMTHREADSET set;
    for (int i = 0; i < kThreads; ++i)
      ASSERT_EQ(set.Start(new HELDEND(&gate, &released), &CountDone, &done), 1) << i;
    ASSERT_TRUE(Eventually([&] { return done.load() == kThreads; }));
    // Past their routine but still giving back their records: not ended.
    EXPECT_EQ(set.Join(0), 0);
    EXPECT_EQ(released.load(), 0);
    gate.Post();
    EXPECT_EQ(set.Join(-1), 1);
    EXPECT_EQ(released.load(), kThreads);
    EXPECT_EQ(set.Join(0), 1);

    // Started again after a join; the set's end joins it.
    gate.Reset();
    ASSERT_EQ(set.Start(new HELDEND(&gate, &released), &CountDone, &done), 1);
    ASSERT_TRUE(Eventually([&] { return done.load() == kThreads + 1; }));
    gate.Post();
  }
  EXPECT_EQ(released.load(), kThreads + 1);
}

TEST(PgmThreadSet, AThreadOfTheSetJoiningSkipsItselfAndARecordNotStartedIsGivenUp) {
  ESEMAPHORE gate;
  gate.Post();
  std::atomic<int> released{0};
  PGMTHREADSET set;
  SELFJOIN self{&set};
  ASSERT_EQ(set.Start(new HELDEND(&gate, &released), &JoinOwnSet, &self), 1);
  EXPECT_EQ(set.Join(-1), 1);
  EXPECT_EQ(self.result.load(), 1);
  EXPECT_EQ(released.load(), 1);

  // No routine: no thread, and the record goes at once.
  EXPECT_EQ(set.Start(new HELDEND(&gate, &released), nullptr, nullptr), 0);
  EXPECT_EQ(released.load(), 2);
  EXPECT_EQ(set.Join(0), 1);
}

TEST(PgmThread, PriorityIsAppliedAtStartOrAtOnce) {
  GATE gate;
  PGMTHREAD* t = new PGMTHREAD();
  t->AddRef();
  t->SetPriority(0, -1);
  ASSERT_EQ(t->Start(SeeSelfAndWait, &gate), 1);
  ASSERT_TRUE(Eventually([&] { return gate.current.load() != nullptr; }));
  EXPECT_EQ(OsThreadPriority(t->Handle()), -1);
  t->SetPriority(0, 1);
  EXPECT_EQ(OsThreadPriority(t->Handle()), 1);
  EXPECT_EQ(t->PriorityLevel(), 1);
  gate.go.Post();
  t->WaitForEnd();
  t->Release();
}


TEST(PgmThread, SuspendOthersStopsBusyThreadsUntilResumed) {
  BUSYCOUNTER busy;
  GATE idle;
  PGMTHREAD* spinner = new PGMTHREAD(BUSYCOUNTER::Spin, &busy, nullptr, 0);
  spinner->AddRef();
  PGMTHREAD* waiter = new PGMTHREAD(SeeSelfAndWait, &idle, nullptr, 0);
  waiter->AddRef();
  ASSERT_TRUE(Eventually([&] { return busy.count.load() > 0; }));
  ASSERT_TRUE(Eventually([&] { return idle.current.load() != nullptr; }));

  EXPECT_EQ(PGMTHREAD::SuspendOthers(), 2);
  ASSERT_NE(spinner->SavedContext(), nullptr);
  EXPECT_NE(waiter->SavedContext(), nullptr);  // stopped inside its wait
  EXPECT_EQ(SpBlock.control->mainThread.SavedContext(), nullptr);
  uint64_t frozen = busy.count.load();
  SleepMs(30);
  EXPECT_EQ(busy.count.load(), frozen);
  EXPECT_EQ(PGMTHREAD::ResumeOthers(), 2);
  EXPECT_TRUE(busy.AdvancesFrom(frozen));
  EXPECT_EQ(spinner->SavedContext(), nullptr);

  // A thread without a record suspends nobody.
  std::thread foreign([] { EXPECT_EQ(PGMTHREAD::SuspendOthers(), 0); });
  foreign.join();

  busy.stop = true;
  idle.go.Post();
  spinner->WaitForEnd();
  waiter->WaitForEnd();
  spinner->Release();
  waiter->Release();
}

namespace {
int FakeText(uint32_t id, char* buffer, int size) {
  if (id == 999) {
    buffer[0] = '\0';
    return 0;
  }
  if (id == 500) {  // longer than the buffer: the loader cuts it
    std::string big(400, 'x');
    std::snprintf(buffer, size_t(size), "%s", big.c_str());
    return size - 1;
  }
  return std::snprintf(buffer, size_t(size), "text %u", id);
}

const unsigned char kResource[30] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15,
                                     16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30};

const void* FakeData(const char* name, size_t* size) {
  if (std::strcmp(name, "RES30") != 0) return nullptr;
  *size = sizeof kResource;
  return kResource;
}

// The test's loaders; the platform's (texts from the compiled-in string table)
// are back when the test ends.
struct LOADERS {
  LOADERS() { PGMMODULE::SetLoaders(FakeText, FakeData); }
  ~LOADERS() { PGMMODULE::SetLoaders(LoadStringResource, nullptr); }
};
}  // namespace

TEST(PgmModule, TextRingReusesTheFirstBufferOnTheFourthLoad) {
  LOADERS loaders;
  const char* first = PGMMODULE::LoadText(1);
  const char* second = PGMMODULE::LoadText(2);
  const char* third = PGMMODULE::LoadText(3);
  EXPECT_STREQ(first, "text 1");
  EXPECT_STREQ(second, "text 2");
  EXPECT_STREQ(third, "text 3");
  EXPECT_NE(first, second);
  EXPECT_NE(second, third);
  EXPECT_NE(first, third);
  const char* fourth = PGMMODULE::LoadText(4);
  EXPECT_EQ(fourth, first);
  EXPECT_STREQ(first, "text 4");
  EXPECT_STREQ(second, "text 2");  // still valid

  EXPECT_STREQ(PGMMODULE::LoadText(999), "");
  EXPECT_EQ(std::strlen(PGMMODULE::LoadText(500)), 255u);
}

TEST(PgmModule, TextWithoutRecordOrLoaderIsEmpty) {
  PGMMODULE::SetLoaders(nullptr, nullptr);
  EXPECT_STREQ(PGMMODULE::LoadText(1), "");  // no loader installed
  LOADERS loaders;
  std::thread foreign([] { EXPECT_STREQ(PGMMODULE::LoadText(1), ""); });
  foreign.join();
}

TEST(PgmModule, LoadDataCopiesAndZeroFills) {
  unsigned char buffer[44];
  PGMMODULE::SetLoaders(nullptr, nullptr);
  EXPECT_EQ(PGMMODULE::LoadData("RES30", buffer, sizeof buffer), 0u);  // no loader
  LOADERS loaders;
  std::memset(buffer, 0xAA, sizeof buffer);
  EXPECT_EQ(PGMMODULE::LoadData("RES30", buffer, sizeof buffer), 30u);
  EXPECT_EQ(std::memcmp(buffer, kResource, 30), 0);
  for (size_t i = 30; i < sizeof buffer; ++i) EXPECT_EQ(buffer[i], 0) << i;

  EXPECT_EQ(PGMMODULE::LoadData("RES30", nullptr, 0), 30u);
  std::memset(buffer, 0xAA, sizeof buffer);
  EXPECT_EQ(PGMMODULE::LoadData("RES30", buffer, 10), 10u);
  EXPECT_EQ(buffer[10], 0xAA);  // nothing written past the given length
  EXPECT_EQ(PGMMODULE::LoadData("MISSING", buffer, sizeof buffer), 0u);
  EXPECT_EQ(PGMMODULE::LoadData(nullptr, buffer, sizeof buffer), 0u);
}
