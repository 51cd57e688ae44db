// n bytes of the fixed pattern the end-to-end origins serve large documents
// in (the same as their Python `pattern(n)`: byte i is (i * 13 + i / 256) &
// 0xff within each 64 KB block), and where a body differs from it.
#pragma once

#include <string>

inline std::string BytePattern(size_t n) {
  std::string block(65536, '\0');
  for (size_t i = 0; i < block.size(); ++i) block[i] = char((i * 13 + i / 256) & 0xff);
  std::string out;
  out.reserve(n + block.size());
  while (out.size() < n) out += block;
  out.resize(n);
  return out;
}

// "" when the body is the pattern of n bytes; else where it differs.
inline std::string PatternDifference(const std::string& body, size_t n) {
  const std::string expected = BytePattern(n);
  if (body == expected) return "";
  size_t at = 0;
  while (at < body.size() && at < n && body[at] == expected[at]) ++at;
  return "size " + std::to_string(body.size()) + ", first difference at " + std::to_string(at);
}
