// The limits file of a rating system: any file gives each category a limit (the
// file's value, or the first level's when it has none), and the file written
// back reads as the same limits.
#include <tuple>

#include "serverfuzz.h"
#include "server/appsecur.h"

namespace {

APPRATINGSYS* MakeSystem() {
  APPRATINGSYS* system = new APPRATINGSYS("FUZZ.rat");
  system->AddRef();
  const char* categories[] = {"violence", "Language", "sex nudity", "x=y"};
  for (const char* name : categories) {
    APPRATINGCAT* category = new APPRATINGCAT;
    category->AddRef();
    category->SetName(name);
    for (const char* value : {"0", "1", "2.5"}) {
      APPRATINGLEVEL* level = new APPRATINGLEVEL;
      level->AddRef();
      level->SetName(value);
      level->SetValue(value);
      category->AddLevel(level);
      level->Release();
    }
    system->AddCategory(category);
    category->Release();
  }
  return system;
}

std::vector<std::string> Limits(APPRATINGSYS* system) {
  std::vector<std::string> limits;
  for (bSPOINTER* node = system->categories.First(); node != EndNode(); node = node->next)
    limits.emplace_back(node->As<APPRATINGCAT>()->limit);
  return limits;
}

}  // namespace

void FuzzOne(const uint8_t* data, size_t size) {
  UseFuzzConfigDirectory();
  FuzzWriteFile(FuzzPath("FUZZ.INI"), std::string_view(reinterpret_cast<const char*>(data), size));
  APPRATINGSYS* first = MakeSystem();
  FUZZ_CHECK(first->LoadLimits(1) == 1);
  const std::vector<std::string> limits = Limits(first);
  for (const std::string& limit : limits) FUZZ_CHECK(!limit.empty());
  first->Release();
  APPRATINGSYS* again = MakeSystem();
  FUZZ_CHECK(again->LoadLimits(0) == 1);
  FUZZ_CHECK(Limits(again) == limits);
  again->Release();
}

std::vector<std::string> FuzzSeeds() {
  return {
      "[violence]\nvalue = 1\n[Language]\nvalue = 2.5\n",
      "[VIOLENCE]\nvalue=\n[sex nudity]\nvalue = 0\nother = 7\n",
      "; none\n[x=y]\nvalue = " + std::string(100, '9') + "\n",
  };
}
