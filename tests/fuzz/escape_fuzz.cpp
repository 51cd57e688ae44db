// C-style and hexadecimal escapes: any text decodes or is refused without
// writing past its output; any bytes written with escapes decode back to the
// same bytes, with and without quotes.
#include <cstring>

#include "fuzz.h"
#include "platform/strutil.h"

void FuzzOne(const uint8_t* data, size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  const std::string text(bytes.c_str());

  // Decoding outside text into outputs of several sizes.
  for (size_t room : {size_t(1), size_t(8), text.size() + 1}) {
    std::vector<char> out(room, '\x55');
    int n = EscapeDecode(text.c_str(), TEXTSPAN(out.data(), int32_t(room)), size % 2);
    FUZZ_CHECK(n >= -1 && n < int(room));
  }
  std::string hex = text;
  size_t length = DecodeHexEscapes(hex.data(), '%');
  FUZZ_CHECK(length <= text.size());
  FUZZ_CHECK(std::strlen(hex.c_str()) == length || std::memchr(hex.data(), 0, length));

  // Every byte string written with escapes reads back whole.
  for (int quote = 0; quote < 2; ++quote) {
    std::vector<char> encoded(bytes.size() * 4 + 4);
    FUZZ_CHECK(EscapeEncode(TEXTSPAN(const_cast<char*>(bytes.data()), int32_t(bytes.size())),
                            TEXTSPAN(encoded.data(), int32_t(encoded.size())), quote) == 1);
    std::vector<char> decoded(bytes.size() + 1, '\x55');
    int n = EscapeDecode(encoded.data(), TEXTSPAN(decoded.data(), int32_t(decoded.size())), quote);
    FUZZ_CHECK(n == int(bytes.size()));
    FUZZ_CHECK(std::memcmp(decoded.data(), bytes.data(), bytes.size()) == 0);
  }
}

std::vector<std::string> FuzzSeeds() {
  std::vector<std::string> seeds;
  const std::string plain[] = {"", "plain", std::string("\0\x01\x7f\xff\"\\\n\r\t", 10),
                               "tab\there"};
  for (const std::string& p : plain) {
    std::vector<char> encoded(p.size() * 4 + 4);
    if (EscapeEncode(TEXTSPAN(const_cast<char*>(p.data()), int32_t(p.size())),
                     TEXTSPAN(encoded.data(), int32_t(encoded.size())), 1))
      seeds.emplace_back(encoded.data());
  }
  seeds.emplace_back("a%41%zz%4");
  return seeds;
}
