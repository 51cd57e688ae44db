// Thread identity and the steady process clock.
#pragma once
#include <cstdint>

// The calling thread's id as the kernel numbers it (never 0).
uint32_t OsThreadId();
// Milliseconds since the process started, from a steady clock (never CPU time).
int64_t OsClockMs();
