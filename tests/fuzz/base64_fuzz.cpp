// Base64: any text decodes into the room its length calls for; any bytes
// encoded decode back to the same bytes (then the zero fill of the last group).
#include <cstring>

#include "fuzz.h"
#include "platform/strutil.h"

void FuzzOne(const uint8_t* data, size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  const std::string text(bytes.c_str());

  std::vector<char> out(3 * (text.size() / 4) + 1);
  FUZZ_CHECK(Base64Decode(text.c_str(), out.data()) == int(3 * (text.size() / 4)));

  std::vector<char> encoded(4 * ((bytes.size() + 2) / 3) + 1);
  const int n = Base64Encode(bytes.data(), bytes.size(), encoded.data());
  FUZZ_CHECK(n == int(encoded.size() - 1) && std::strlen(encoded.data()) == size_t(n));
  std::vector<char> decoded(3 * (size_t(n) / 4) + 1);
  const int m = Base64Decode(encoded.data(), decoded.data());
  FUZZ_CHECK(size_t(m) >= bytes.size() && size_t(m) < bytes.size() + 3);
  FUZZ_CHECK(std::memcmp(decoded.data(), bytes.data(), bytes.size()) == 0);
  for (int i = int(bytes.size()); i < m; ++i) FUZZ_CHECK(decoded[size_t(i)] == 0);
}

std::vector<std::string> FuzzSeeds() {
  std::vector<std::string> seeds;
  for (const char* plain : {"", "f", "fo", "foo", "user:secret", "\xff\xfe\x00\x01"}) {
    std::vector<char> encoded(4 * ((std::strlen(plain) + 2) / 3) + 1);
    Base64Encode(plain, encoded.data());
    seeds.emplace_back(encoded.data());
  }
  seeds.emplace_back("@@==x");
  return seeds;
}
