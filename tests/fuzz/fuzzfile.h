// Fuzz support: a private configuration directory for targets that read files,
// made once per process and removed when it ends, and the input written into a
// file there.
#pragma once
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/spsystem.h"
#include "platform/strutil.h"

inline const std::string& FuzzDirectory() {
  static const std::string directory = [] {
    char templ[] = "/tmp/wdfuzz.XXXXXX";
    if (!mkdtemp(templ)) std::abort();
    CopyText(SpBlock.control->configDirectory, templ, sizeof SpBlock.control->configDirectory);
    return std::string(templ);
  }();
  static const int removal = std::atexit([] {
    std::error_code ignored;
    std::filesystem::remove_all(FuzzDirectory(), ignored);
  });
  (void)removal;
  return directory;
}

// Writes the bytes as the named file of the fuzz directory; answers its name.
inline const char* WriteFuzzFile(const char* name, const uint8_t* data, size_t size) {
  std::string path = FuzzDirectory() + "/" + name;
  if (FILE* file = std::fopen(path.c_str(), "wb")) {
    std::fwrite(data, 1, size, file);
    std::fclose(file);
  }
  return name;
}
