// Checks the HTTP targets share.
#pragma once
#include <string>

#include "fuzz.h"

// A head written by the proxy: no NUL, and every line ends in CR LF with no
// carriage return or line feed anywhere else.
inline void FuzzCheckHeadLines(const std::string& head) {
  FUZZ_CHECK(head.find('\0') == std::string::npos);
  for (size_t i = 0; i < head.size(); ++i) {
    if (head[i] == '\r') FUZZ_CHECK(i + 1 < head.size() && head[i + 1] == '\n');
    if (head[i] == '\n') FUZZ_CHECK(i > 0 && head[i - 1] == '\r');
  }
}

// The header lines of that name in a header block.
inline int FuzzCountHeaderLines(const std::string& headers, const char* name) {
  int n = 0;
  const std::string line = std::string("\n") + name + ":";
  const std::string text = "\n" + headers;
  for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++n;
  return n;
}
