#include "platform/trace.h"

TRACETABLE* PlatformTraceTable() { return nullptr; }

bool TraceOn(uint32_t) { return false; }

void* TraceEvent(TRACETABLE*, const char*, int, uint32_t, uint32_t, const char*, ...) {
  return nullptr;
}
