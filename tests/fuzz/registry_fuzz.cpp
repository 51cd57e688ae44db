// The registry file: any file reads (bad lines skipped and reported) or is
// refused; what the store writes back reads without an error and, written
// again, gives the same file.
#include "fuzz.h"
#include "os/osreg.h"

namespace {

constexpr const char* kKey = "Software\\Fuzz";

// Adds the fuzz key and sets one value in it, which rewrites the file.
bool Touch(OSREGISTRY& registry) {
  if (!registry.CreateKey(HKEY_LOCAL_MACHINE, kKey)) return false;
  return registry.SetValue(HKEY_LOCAL_MACHINE, kKey, "Touched", REG_SZ, "yes", 4) == OSREG_OK;
}

}  // namespace

void FuzzOne(const uint8_t* data, size_t size) {
  FuzzClearDir();
  const std::string input = FuzzPath("INPUT.DAT");
  const std::string copy = FuzzPath("COPY.DAT");
  FuzzWriteFile(input, std::string_view(reinterpret_cast<const char*>(data), size));

  OSREGISTRY read(input);
  read.KeyExists(HKEY_CURRENT_USER, "Software");
  if (!Touch(read)) return;  // a file the store refuses as a whole
  const std::string written = FuzzReadFile(input);

  FuzzWriteFile(copy, written);
  OSREGISTRY back(copy);
  FUZZ_CHECK(back.LoadError().empty());
  FUZZ_CHECK(Touch(back));
  FUZZ_CHECK(FuzzReadFile(copy) == written);
}

std::vector<std::string> FuzzSeeds() {
  FuzzClearDir();
  const std::string path = FuzzPath("SEED.DAT");
  {
    OSREGISTRY registry(path);
    registry.CreateKey(HKEY_LOCAL_MACHINE, "Software\\Wendrake\\Settings");
    registry.CreateKey(HKEY_CURRENT_USER, "Software\\Wendrake");
    const uint32_t word = 0x12345678;
    const uint8_t bytes[] = {0, 1, 0x7f, 0xff};
    registry.SetValue(HKEY_LOCAL_MACHINE, "Software\\Wendrake\\Settings", "Name", REG_SZ,
                      "with \"quotes\"\n\t\\", 17);
    registry.SetValue(HKEY_LOCAL_MACHINE, "Software\\Wendrake\\Settings", "Port", REG_DWORD, &word, 4);
    registry.SetValue(HKEY_LOCAL_MACHINE, "Software\\Wendrake\\Settings", "Order",
                      REG_DWORD_BIG_ENDIAN, &word, 4);
    registry.SetValue(HKEY_CURRENT_USER, "Software\\Wendrake", "Blob", REG_BINARY, bytes, 4);
    registry.SetValue(HKEY_CURRENT_USER, "Software\\Wendrake", "", 7, bytes, 2);
  }
  return {FuzzReadFile(path)};
}
