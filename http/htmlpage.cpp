/*
 * Turns numbers, texts and times into strings; both PageFormat overloads pass their argument to
 * FormatOne, which sizes the result before writing it.
 */
#include "http/htmlpage.h"

#include <cinttypes>
#include <cstdio>
#include <vector>

#include "http/httpcmds.h"

std::string PageDecimal(int64_t value) { return std::to_string(value); }

std::string PageHex(uint32_t value) {
  // A 32-bit value needs at most eight digits and the terminator.
  char text[16];
  std::snprintf(text, sizeof text, "%" PRIx32, value);
  return text;
}

std::string PageAdminCredential() { return AdminLinkCredential(); }

namespace {

template <typename T>
std::string FormatOne(const char* pattern, T value) {
  // This pass only measures: "%ld" with 1234 gives 4, so the buffer takes 5 bytes with the
  // terminator.
  const int length = std::snprintf(nullptr, 0, pattern, value);
  if (length <= 0) return std::string();
  std::vector<char> text(size_t(length) + 1);
  std::snprintf(text.data(), text.size(), pattern, value);
  return std::string(text.data(), size_t(length));
}

}  // namespace

std::string PageFormat(const char* pattern, int64_t value) {
  return FormatOne(pattern, static_cast<long>(value));
}

// A null text is formatted as an empty one, since "%s" must not get a null pointer.
std::string PageFormat(const char* pattern, const char* text) { return FormatOne(pattern, text ? text : ""); }

std::string PageHttpDate(TIMEVALUE time) {
  if (!time.IsSet()) return std::string();
  char text[kTimeTextSize] = {};
  time.Format(text, 0, 1);
  return text;
}
