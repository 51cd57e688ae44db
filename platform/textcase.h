// Comparing names without regard to case, inline for the walks over named values.
#pragma once
#include <cstddef>
#include <cstdint>

// Texts compared as strncasecmp compares them in the C locale the program runs
// in (only ASCII letters fold), up to `n` bytes or the end of either text: 1 when
// equal. Inline for the walks over named values, where most names differ at
// the first byte.
inline int SameIgnoringCase(const char* a, const char* b, size_t n = SIZE_MAX) {
  auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? char(c + ('a' - 'A')) : c; };
  for (size_t i = 0; i < n; ++i) {
    const char x = fold(a[i]);
    if (x != fold(b[i])) return 0;
    if (x == 0) break;
  }
  return 1;
}
