// A thread body that counts as fast as it can, for tests that stop and restart threads.
#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

struct BUSYCOUNTER {
  std::atomic<uint64_t> count{0};
  std::atomic<bool> stop{false};

  // The thread body (argument: the counter). Bounded: stops when told or after 20 s.
  static void Spin(void* p) {
    BUSYCOUNTER* b = static_cast<BUSYCOUNTER*>(p);
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!b->stop.load() && std::chrono::steady_clock::now() < until) b->count++;
  }

  // Waits (bounded, about 5 s) until the count moves past `from`.
  bool AdvancesFrom(uint64_t from) const {
    for (int i = 0; i < 2500; ++i) {
      if (count.load() != from) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
  }
};
