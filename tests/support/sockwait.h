// Test support for the sockets library: bounded waits, and a host resolver that
// fails "bad.test" (host not found), answers "again.test" with "try again" (and
// counts the tries), holds "slow.test" until opened and answers every other name
// with one given address.
#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "os/ossock.h"

// Waits (bounded) until the condition holds; its last answer.
template <class F>
bool WaitFor(F condition, int ms = 15000) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return condition();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

class GATEDRESOLVER {
 public:
  explicit GATEDRESOLVER(const char* answer) {
    const uint32_t address = winsock::inet_addr(answer);
    OsSetSocketResolver([this, address](const char* name, std::string& canonical,
                                        std::vector<uint32_t>& addresses) {
      canonical = name;
      if (std::strcmp(name, "bad.test") == 0) return int(winsock::WSANO_DATA);
      if (std::strcmp(name, "again.test") == 0) {
        ++tries;
        return int(winsock::WSATRY_AGAIN);
      }
      if (std::strcmp(name, "slow.test") == 0) {
        std::unique_lock<std::mutex> lock(mutex);
        ++waiting;
        changed.notify_all();
        changed.wait_for(lock, std::chrono::seconds(20), [this] { return open; });
        --waiting;
        ++finished;
        changed.notify_all();
      }
      addresses.push_back(address);
      return 0;
    });
  }
  ~GATEDRESOLVER() {
    Open();
    WaitUntil([this] { return waiting == 0; });
    OsSetSocketResolver({});
  }
  GATEDRESOLVER(const GATEDRESOLVER&) = delete;
  GATEDRESOLVER& operator=(const GATEDRESOLVER&) = delete;
  void Open() {
    std::lock_guard<std::mutex> lock(mutex);
    open = true;
    changed.notify_all();
  }
  bool WaitUntil(std::function<bool()> f) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(10), f);
  }

  std::mutex mutex;
  std::condition_variable changed;
  bool open = false;
  int waiting = 0;
  int finished = 0;
  std::atomic<int> tries{0};
};

// Reads from a client socket until `want` bytes came, the peer closed or ten
// seconds passed.
inline std::string ReadSome(winsock::SOCKET c, size_t want) {
  std::string all;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (all.size() < want && std::chrono::steady_clock::now() < deadline) {
    winsock::SOCKETARRAY set{1, {c}};
    winsock::TIMEVAL t{0, 100000};
    if (winsock::select(0, &set, nullptr, nullptr, &t) <= 0) continue;
    char buffer[256];
    int n = winsock::recv(c, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    all.append(buffer, size_t(n));
  }
  return all;
}
