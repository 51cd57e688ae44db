/*
 * Holds one short-date format for the whole process behind a mutex; readers get a copy, so a later
 * change cannot disturb them.
 */
#include "os/osintl.h"

#include <mutex>

namespace {
constexpr const char* kDefaultShortDate = "M/d/yyyy";
std::mutex g_mutex;
std::string g_shortDate = kDefaultShortDate;
}  // namespace

std::string OsShortDateFormat() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_shortDate;
}

void OsSetShortDateFormat(const std::string& format) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_shortDate = format.empty() ? kDefaultShortDate : format;
}
