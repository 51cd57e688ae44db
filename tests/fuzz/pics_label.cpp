// Fuzz target: PICS label lists as a server sends them, parsed and then asked
// every question the content filter asks of them.
#include <cstddef>
#include <cstdint>
#include <string>

#include "gateways/picslabl.h"
#include "platform/spsystem.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  auto* list = new PICSLABELLIST(text.c_str(), "http://www.example.invalid/a/b.html");
  list->AddRef();
  if (list->valid) {
    std::string message;
    list->AppliesTo("http://www.example.invalid/a/b.html");
    CITERATOR<PICSSERVICEINFO> walk;
    for (PICSSERVICEINFO* entry = walk.First(&list->services); entry; entry = walk.Next()) {
      entry->ReportErrors(&message);
      entry->options.FindOption("by");
      if (PICSSINGLELABEL* label = entry->labels.FindLabel("www.example.invalid/a/", 0, &message)) {
        std::string value;
        label->GetRating("v", &value);
      }
    }
    list->FindService("http://ratings.example.invalid/v1");
  }
  list->Release();
  return 0;
}
