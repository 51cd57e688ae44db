// Fuzz target: VCR labels at both blocking levels, and level texts.
#include <cstddef>
#include <cstdint>
#include <string>

#include "gateways/urlfilt.h"
#include "platform/spsystem.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  VCR vcr;
  std::string message;
  for (int level = 1; level <= 2; ++level) {
    vcr.level = uint8_t(level);
    vcr.CheckLabel(text.c_str(), &message);
  }
  vcr.SetLevel(text.c_str());
  vcr.LevelName();
  return 0;
}
