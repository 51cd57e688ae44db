// Periodic and one-shot timers that run their callback on the GUI thread.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>

class KITTIMER {
 public:
  explicit KITTIMER(std::function<void()> callback);
  ~KITTIMER();
  KITTIMER(const KITTIMER&) = delete;
  KITTIMER& operator=(const KITTIMER&) = delete;

  // (Re)starts the timer; a one-shot timer stops after firing once. GUI thread.
  void Start(uint32_t milliseconds, int oneShot = 0);
  // Cancels it; a stopped timer never fires, even when it was due.
  void Stop();
  int IsActive() const;

 private:
  struct IMPL;
  std::unique_ptr<IMPL> m_impl;
};
