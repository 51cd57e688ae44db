#include "platform/abend.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <unistd.h>

#include "platform/version.h"

namespace {
std::atomic<ABENDHOOK> g_hook{nullptr};
char g_lastCode[8] = "";
std::atomic<int> g_inAbend{0};
}  // namespace

ABENDHOOK SetAbendHook(ABENDHOOK hook) { return g_hook.exchange(hook); }

const char* LastAbendCode() { return g_lastCode; }

void Abend(const char* code, uintptr_t data, size_t length) {
  std::snprintf(g_lastCode, sizeof g_lastCode, "%.6s", code ? code : "??????");
  if (ABENDHOOK hook = g_hook.load()) hook(g_lastCode, data);

  // A second fatal error while the first is handled ends the process at once.
  if (g_inAbend.exchange(1)) _exit(1);

  if (FILE* f = std::fopen("DIAGS.LOG", "w")) {
    char when[64];
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    std::strftime(when, sizeof when, "%a %b %d %H:%M:%S %Y", &tm);
    std::fprintf(f, "%s Version %s Abend at %s\n", kProductName, kProductVersion, when);
    std::fprintf(f, "Code %s Data %08lX\n", g_lastCode, static_cast<unsigned long>(data));
    if (length && data) {
      const unsigned char* p = reinterpret_cast<const unsigned char*>(data);
      for (size_t i = 0; i < length; i += 16) {
        std::fprintf(f, "%08zX ", i);
        for (size_t j = i; j < i + 16 && j < length; ++j) std::fprintf(f, " %02X", p[j]);
        std::fprintf(f, "\n");
      }
    }
    std::fclose(f);
  }
  std::fprintf(stderr, "%s: fatal error %s (data %08lX)\n", kProductName, g_lastCode,
               static_cast<unsigned long>(data));
  std::_Exit(1);
}
