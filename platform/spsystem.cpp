#include "platform/spsystem.h"

#include <new>

#include "platform/abend.h"
#include "os/osversion.h"
#include "platform/chain.h"
#include "platform/strtable.h"
#include "platform/tabtrace.h"

SPBLOCK SpBlock = {nullptr, nullptr, nullptr, nullptr};
int Win95Family = 0;
int WinNTFamily = 0;

namespace {
int g_moduleCount = 0;

// One chain or tree node per entry of the node allocator.
constexpr size_t kChainNodeSize = sizeof(bSPOINTER);
}  // namespace

CSEMAPHORE& ReleaseCriticalSection() {
  static CSEMAPHORE cs;
  return cs;
}

namespace {
// Every local midnight: the date order and the daylight-saving flag may have changed.
void MidnightRefresh(void* control) { RefreshDateSettings(static_cast<SPCONTROL*>(control)); }
}  // namespace

// The control object keeps the system-allocation count while it lives.
SPCONTROL::SPCONTROL() : threads(1) {
  SystemAllocAttach(&systemAllocBytes);
  largeBufferPool.SharePagingMutex(smallBufferPool);
  hugeBufferPool.SharePagingMutex(smallBufferPool);
  timers.AddSpecialTimer(TS_TOMORROW, &MidnightRefresh, this, TS_TOMORROW);
}

SPCONTROL::~SPCONTROL() {
  SystemAllocAttach(nullptr);
  // Records that outlive the list no longer point into it.
  CITERATOR<PGMTHREAD> it;
  for (PGMTHREAD* t = it.First(&threads); t; t = it.Next()) t->ForgetListEntry();
  it.End();
  threads.Clear(0);
}

namespace {
constexpr int kTeardownRoutines = 16;
void (*g_teardown[kTeardownRoutines])() = {};
int g_teardownCount = 0;
}  // namespace

int AtPlatformTeardown(void (*routine)()) {
  if (!routine || g_teardownCount >= kTeardownRoutines) return 0;
  g_teardown[g_teardownCount++] = routine;
  return 1;
}

int SPCLASS_INIT::ModuleCount() { return g_moduleCount; }

SPCLASS_INIT::SPCLASS_INIT() {
  if (g_moduleCount++ != 0) return;
  OSVERSION version;
  int known = OsGetVersion(&version);
  Win95Family = known && version.platform == OS_PLATFORM_WINDOWS ? 1 : 0;
  WinNTFamily = known && version.platform == OS_PLATFORM_NT ? 1 : 0;

  SpBlock.mainPool = MEMORYPOOL::Create(0, 65536);
  if (!SpBlock.mainPool) Abend("STG101");
  SpBlock.sharedPool = SpBlock.mainPool;

  SpBlock.nodeAllocator = new ALLOCATOR(MakeTag("SPTR"), kChainNodeSize, 4096, 1);
  // Every chain on every thread takes its nodes here: each thread keeps a few
  // free nodes of its own in front of the mutex.
  SpBlock.nodeAllocator->UseThreadCaches();
  SpBlock.nodeAllocator->AddRef();

  SpBlock.control = new SPCONTROL();
  SpBlock.control->AddRef();
  SpBlock.control->traceTable.Publish();
  // The thread that starts the platform is "Main".
  SpBlock.control->mainThread.Register();
  SpBlock.control->mainThread.SetName("Main");
  RefreshDateSettings(SpBlock.control);
  // Module texts come from the compiled-in string table.
  PGMMODULE::SetLoaders(LoadStringResource, nullptr);
  // Table rows traced with the 'r' letter are read by the table module.
  SetTraceRowReader(TraceTableRow);
}

SPCLASS_INIT::~SPCLASS_INIT() {
  if (--g_moduleCount != 0) return;
  // Routines may register others while they run; each runs once.
  while (g_teardownCount > 0) g_teardown[--g_teardownCount]();
  SpBlock.control->mainThread.Unlist();
  // Clear the pointer first: the pool that takes back the control object's memory
  // must not reach the object being destroyed (its trace ring, for one).
  SPCONTROL* control = SpBlock.control;
  TraceWantedCategories.store(0, std::memory_order_relaxed);
  SpBlock.control = nullptr;
  control->Release();
  SpBlock.nodeAllocator->Release();
  SpBlock.nodeAllocator = nullptr;
  SpBlock.sharedPool = nullptr;
  MEMORYPOOL::Delete(SpBlock.mainPool);
  SpBlock.mainPool = nullptr;
}
