// Fuzz target: site-list files (with includes of a second fixed file), then
// lookups and the block decision in both modes.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzzfile.h"
#include "gateways/urlfilt.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const char kIncluded[] = "included.invalid/dir\n@FUZZ.LST\n";
  WriteFuzzFile("INCLUDED.LST", reinterpret_cast<const uint8_t*>(kIncluded), sizeof kIncluded - 1);
  auto* filter = new URLFILTER();
  filter->AddRef();
  filter->Load(WriteFuzzFile("FUZZ.LST", data, size), 1);
  std::string message;
  for (int mode = 0; mode < 2; ++mode) {
    filter->mode = mode;
    filter->IsBlocked("www.example.invalid", "/a/b.html", &message);
    filter->IsBlocked("included.invalid", "/dir/x", &message);
  }
  filter->Release();
  return 0;
}
