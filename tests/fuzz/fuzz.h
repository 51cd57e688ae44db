// The frame every fuzz target shares. A target file defines FuzzOne, the reader
// run on one input with its checks, and FuzzSeeds, a few inputs made by the
// project's own writers. fuzzmain.cpp gives libFuzzer its entry points: with
// WENDRAKE_FUZZ_SEEDS set to a directory, a target writes its seeds there and
// ends instead of fuzzing.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

void FuzzOne(const uint8_t* data, size_t size);
std::vector<std::string> FuzzSeeds();

// A failed check is a finding: the reason goes to stderr and the process aborts,
// so libFuzzer keeps the input.
[[noreturn]] void FuzzFail(const char* what, const char* file, int line);
#define FUZZ_CHECK(condition) \
  ((condition) ? static_cast<void>(0) : FuzzFail(#condition, __FILE__, __LINE__))

// A scratch directory of the process (made at the first call, removed at exit)
// and the files the targets read and write in it.
const std::string& FuzzDir();
std::string FuzzPath(const char* name);
void FuzzWriteFile(const std::string& path, std::string_view bytes);
std::string FuzzReadFile(const std::string& path);
// Removes everything inside the scratch directory.
void FuzzClearDir();
