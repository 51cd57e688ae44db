// The program INI: any file is read with every key (never a crash); when the
// reading answers 0, the key it names as malformed is one the file holds.
#include <strings.h>

#include <cstring>

#include <fstream>
#include <iterator>

#include "serverfuzz.h"
#include "server/svrcfg.h"

namespace {

// Tries each offset in turn and ignores letter case, so a key the input spells "TRACE DATA" still
// counts as held. A match may lie anywhere in the text, since sections and line starts are not
// looked at. An empty key answers false, which makes an empty error key fail the check in FuzzOne.
bool Holds(const std::string& text, const char* key) {
  const size_t length = std::strlen(key);
  if (length == 0 || length > text.size()) return false;
  for (size_t i = 0; i + length <= text.size(); ++i)
    if (strncasecmp(text.data() + i, key, length) == 0) return true;
  return false;
}

}  // namespace

void FuzzOne(const uint8_t* data, size_t size) {
  // Files left by the previous input go first, so a result depends on this input alone and can be
  // reproduced from it.
  FuzzClearDir();
  const std::string input(reinterpret_cast<const char*>(data), size);
  const std::string path = FuzzPath(kProgramIni);
  FuzzWriteFile(path, input);
  SVRSYSTEM* root = NewFuzzRoot();
  SVRCFG& c = root->configuration;
  // Loading must succeed whatever the bytes are; only ReadConfiguration may refuse them.
  FUZZ_CHECK(c.Load(path.c_str()) == 1);
  if (!c.ReadConfiguration()) {
    FUZZ_CHECK(c.errorKey != nullptr);
    FUZZ_CHECK(Holds(input, c.errorKey));
  } else {
    FUZZ_CHECK(c.errorKey == nullptr);
  }
  // The configuration is a member of the root, so it is closed before the root is released.
  c.Close();
  ReleaseFuzzRoot(root);
}

std::vector<std::string> FuzzSeeds() {
  std::vector<std::string> seeds;
  std::ifstream shipped(std::string(WENDRAKE_DEFAULT_CONFIG) + "/" + kProgramIni, std::ios::binary);
  // If the shipped INI cannot be opened, this seed is simply an empty string.
  seeds.emplace_back(std::istreambuf_iterator<char>(shipped), std::istreambuf_iterator<char>());
  seeds.push_back(
      "[Server Configuration]\nTrace Buffer = 64\nTrace Data = 16\nLogfile Format = SITES,NONE\n"
      "Startup Registry Update = YES\n[USER Registry Keys]\nSoftware\\Wendrake\\Port = %d\n"
      "[LOCAL System Files]\nHOSTS = 127.0.0.1 gateway\n"
      "[Network Interface - Line 1]\nPhonebook Entry = Network Router (via eth0)\nRedial = YES\n"
      "Repeat Failed Frequency = 2\nConnect Upon Request = YES\n"
      "[Network Interface - Line 2]\nPhonebook Entry = ISP\nConnect In Parallel With Line 1 = NO\n"
      "Active Request Count = 4\n");
  seeds.push_back("[Server Configuration]\nUser Security = yes\n[Applications]\nHTTP = maybe\n");
  seeds.push_back("[Application Requests]\nMaximum Simultaneous Requests = 99999999999\nRequest Delay = 5\n");
  return seeds;
}
