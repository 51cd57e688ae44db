// Test support: filling and reading I/O buffers.
#pragma once
#include <cstddef>
#include <string>

#include "platform/iobuffer.h"

// Fills the buffer with the bytes and leaves it ready for reading them.
inline void FillBuffer(IOBUFFER* b, const std::string& bytes) {
  b->StartWrite();
  b->Write(bytes.data(), bytes.size());
  b->StartRead(bytes.size());
}

// The bytes from the cursor to the end of the buffer's data.
inline std::string UnreadBytes(const STREAMBUF* b) {
  return std::string(reinterpret_cast<const char*>(b->Cursor()), b->Remaining());
}

// n bytes of a repeatable pattern that differs by seed.
inline std::string PatternBytes(size_t n, int seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = char((i * 31 + size_t(seed) * 7) & 0xFF);
  return s;
}
