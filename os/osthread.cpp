#include "os/osthread.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>

uint32_t OsThreadId() {
  static thread_local uint32_t id = static_cast<uint32_t>(syscall(SYS_gettid));
  return id;
}

namespace {
const auto g_start = std::chrono::steady_clock::now();
}

int64_t OsClockMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               g_start)
      .count();
}
