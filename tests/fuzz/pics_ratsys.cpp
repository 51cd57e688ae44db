// Fuzz target: rating-system files, loaded with their limits file and used to
// judge a fixed label.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzzfile.h"
#include "gateways/picssyst.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto* system = new PICSSYSTEM(WriteFuzzFile("FUZZ.RAT", data, size));
  system->AddRef();
  if (system->loaded) {
    auto* list = new PICSLABELLIST("(PICS-1.1 \"http://ratings.example.invalid/v1\" l r (v 2 s (1 3) n x))");
    list->AddRef();
    std::string message;
    system->CheckLimits(list->services.FirstObject()->labels.labels.FirstObject(), &message);
    system->FindCategory("v", 1);
    list->Release();
  }
  system->Release();
  return 0;
}
