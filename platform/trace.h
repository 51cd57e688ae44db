// Trace events: every module records what it does into one in-memory ring.
// The caller tests TraceOn before building a record, so disabled tracing costs one test.
#pragma once
#include <cstdint>

enum TRACECATEGORY : uint32_t {
  TRC_COMM = 0x1,
  TRC_APP = 0x2,
  TRC_TASK = 0x4,
  TRC_FUNCTION = 0x8,
  TRC_MEMORY = 0x10,
  TRC_BUDSYS = 0x20,
  TRC_CACHE = 0x40,
  TRC_DDE = 0x80,
  TRC_INTERFACE = 0x100,
  TRC_TIMER = 0x200,
};

class TRACETABLE;

// The platform's trace ring (null before the platform starts).
TRACETABLE* PlatformTraceTable();
// True when the platform's ring is enabled and the category is switched on.
bool TraceOn(uint32_t category);
// Adds one record; returns its address in the ring, or null when none was added.
void* TraceEvent(TRACETABLE* table, const char* file, int line, uint32_t category, uint32_t event,
                 const char* letters, ...);

#define WD_TRACE(category, event, letters, ...)                                             \
  do {                                                                                      \
    if (TraceOn(category))                                                                  \
      TraceEvent(PlatformTraceTable(), __FILE__, __LINE__, category, event, letters         \
                 __VA_OPT__(, ) __VA_ARGS__);                                               \
  } while (0)
