// The platform block and the platform control object SPCONTROL, created by the
// first module-initialisation object and torn down by the last one.
#pragma once
#include <cstdint>

#include "platform/allocato.h"
#include "platform/baseitem.h"
#include "platform/bufferpo.h"
#include "platform/chain.h"
#include "platform/memorypo.h"
#include "platform/pgmthrea.h"
#include "platform/semaphor.h"
#include "platform/sharedword.h"
#include "platform/timer.h"
#include "platform/trace.h"

class SPCONTROL;

// One global record of four pointers through which every subsystem reaches the platform.
struct SPBLOCK {
  SPCONTROL* control;
  ALLOCATOR* nodeAllocator;  // "SPTR": chain and tree nodes
  MEMORYPOOL* sharedPool;    // the same pool as the main pool
  MEMORYPOOL* mainPool;      // 64 KB segments; serves operator new of every class
};
extern SPBLOCK SpBlock;

// Operating-system family flags (this platform reports the NT family).
extern int Win95Family;
extern int WinNTFamily;

// Serialises destruction while the release-serialisation flag is set.
CSEMAPHORE& ReleaseCriticalSection();

class SPCONTROL : public virtual BASEITEM {
  WD_CLASSINFO(SPCONTROL, "SPCONTROL", "SPCT")
 public:
  SPCONTROL();
  ~SPCONTROL() override;

  PGMMODULE module;
  PGMTHREAD mainThread;  // "Main": the thread that started the platform, later the GUI thread
  // Disk buffer pools of 4 KB, 32 KB and 256 KB buffers, data aligned to 4096
  // bytes, one paging mutex for all three (the first pool's), and the group
  // that picks among them by size.
  DISKBUFFERPOOL smallBufferPool{0, 4096, 0, 4096};
  DISKBUFFERPOOL largeBufferPool{0, 32768, 3, 4096};
  DISKBUFFERPOOL hugeBufferPool{0, 262144, 3, 4096};
  BUFFERGROUP bufferGroup{&smallBufferPool, &largeBufferPool, &hugeBufferPool};
  CHAIN<PGMTHREAD> threads;  // every registered thread, with its own mutex
  TRACETABLE traceTable;          // the trace ring; off until enabled
  int64_t systemAllocBytes = 0;
  int32_t daylightSaving = 0;
  int32_t dateOrder = 0;          // 0 month first, 1 day first, 2 year first
  TIMERCONTROL timers;            // the program's one timer list
  uint32_t privateMessage = 0;    // set to 1124 by the main window
  char configDirectory[256] = {};
  SHAREDWORD messageLoop;
  SHAREDWORD shuttingDown;
  SHAREDWORD serializeRelease;
};

// Runs the routine at the last module exit, before the control object and the
// pools go (newest first): for platform-wide objects made on first use. 0 when
// the table of routines is full.
int AtPlatformTeardown(void (*routine)());

// The platform's module-initialisation object: the first construction starts the
// platform, the last destruction tears it down. One instance in every unit.
class SPCLASS_INIT {
 public:
  SPCLASS_INIT();
  ~SPCLASS_INIT();
  static int ModuleCount();
};
static SPCLASS_INIT spclass_init;
