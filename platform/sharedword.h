// A word of an object's state that other threads read without the lock it is
// changed under: a link's open, connected and closing marks asked by senders
// and status rows, a line's state asked by the dialer and the views. Every
// read and every write is whole, and a read that sees a write also sees what
// the writer did before it. Reads and writes cost what plain ones do on the
// machines the gateway runs on; a count changed with ++, -- or += is one
// indivisible step.
#pragma once
#include <atomic>
#include <cstdint>

class SHAREDWORD {
 public:
  constexpr SHAREDWORD() noexcept : m_value(0) {}
  constexpr explicit SHAREDWORD(int32_t value) noexcept : m_value(value) {}
  SHAREDWORD(const SHAREDWORD& other) noexcept : m_value(other.Load()) {}
  SHAREDWORD& operator=(const SHAREDWORD& other) noexcept {
    Store(other.Load());
    return *this;
  }
  SHAREDWORD& operator=(int32_t value) noexcept {
    Store(value);
    return *this;
  }
  operator int32_t() const noexcept { return Load(); }

  int32_t Load() const noexcept { return m_value.load(std::memory_order_acquire); }
  void Store(int32_t value) noexcept { m_value.store(value, std::memory_order_release); }
  // The value it had.
  int32_t Exchange(int32_t value) noexcept { return m_value.exchange(value, std::memory_order_acq_rel); }

  int32_t operator++() noexcept { return m_value.fetch_add(1, std::memory_order_acq_rel) + 1; }
  int32_t operator--() noexcept { return m_value.fetch_sub(1, std::memory_order_acq_rel) - 1; }
  int32_t operator++(int) noexcept { return m_value.fetch_add(1, std::memory_order_acq_rel); }
  int32_t operator--(int) noexcept { return m_value.fetch_sub(1, std::memory_order_acq_rel); }
  int32_t operator+=(int32_t delta) noexcept { return m_value.fetch_add(delta, std::memory_order_acq_rel) + delta; }
  int32_t operator-=(int32_t delta) noexcept { return m_value.fetch_sub(delta, std::memory_order_acq_rel) - delta; }

 private:
  std::atomic<int32_t> m_value;
};
