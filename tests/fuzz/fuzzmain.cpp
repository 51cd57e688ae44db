/*
 * Runs a target under libFuzzer: each input goes to the target's FuzzOne, unless
 * WENDRAKE_FUZZ_SEEDS names a directory, in which case the target's FuzzSeeds are written there
 * and the process exits first. Targets that need files share one scratch directory per process,
 * made on first use and removed at normal exit; its files last from one input to the next unless
 * the target clears them.
 */
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "fuzz.h"

namespace fs = std::filesystem;

namespace {

std::string* g_dir = nullptr;

void RemoveDir() {
  if (!g_dir) return;
  std::error_code ec;
  fs::remove_all(*g_dir, ec);
}

// Writes the target's seeds as seed-NNN files into the directory.
int WriteSeeds(const char* directory) {
  std::error_code ec;
  fs::create_directories(directory, ec);
  std::vector<std::string> seeds = FuzzSeeds();
  int n = 0;
  for (const std::string& seed : seeds) {
    char name[32];
    std::snprintf(name, sizeof name, "seed-%03d", n++);
    std::ofstream out(fs::path(directory) / name, std::ios::binary | std::ios::trunc);
    out << seed;
    if (!out) return 1;
  }
  std::printf("%d seeds written to %s\n", n, directory);
  // Becomes the process exit status: a target with no seeds fails just as an unwritable file does.
  return seeds.empty() ? 1 : 0;
}

}  // namespace

[[noreturn]] void FuzzFail(const char* what, const char* file, int line) {
  std::fprintf(stderr, "fuzz check failed: %s (%s:%d)\n", what, file, line);
  std::fflush(stderr);
  // abort runs no atexit handlers, so the scratch directory outlives a failed check.
  std::abort();
}

const std::string& FuzzDir() {
  if (!g_dir) {
    std::string templ = (fs::temp_directory_path() / "wdfuzz.XXXXXX").string();
    // mkdtemp replaces the X's in place, so templ holds the real name afterwards.
    if (!mkdtemp(templ.data())) FuzzFail("mkdtemp", __FILE__, __LINE__);
    // Never deleted, so RemoveDir can still read it at exit.
    g_dir = new std::string(templ);
    std::atexit(RemoveDir);
  }
  return *g_dir;
}

std::string FuzzPath(const char* name) { return FuzzDir() + "/" + name; }

void FuzzWriteFile(const std::string& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), std::streamsize(bytes.size()));
  if (!out) FuzzFail(path.c_str(), __FILE__, __LINE__);
}

std::string FuzzReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void FuzzClearDir() {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(FuzzDir(), ec)) fs::remove_all(entry.path(), ec);
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (const char* seeds = std::getenv("WENDRAKE_FUZZ_SEEDS")) std::exit(WriteSeeds(seeds));
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzOne(data, size);
  return 0;
}
