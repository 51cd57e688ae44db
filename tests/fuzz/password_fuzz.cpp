// Stored passwords: any text reads as a password or is refused with the
// password empty; a password read (or any text that fits one) is written and
// reads back the same.
#include <cstring>

#include "fuzz.h"
#include "platform/password.h"

namespace {

void RoundTrip(const PASSWORD& password) {
  char stored[PASSWORD_ENCODED_SIZE];
  FUZZ_CHECK(password.Encode(TEXTSPAN(stored, sizeof stored)) == 1);
  PASSWORD back;
  FUZZ_CHECK(back.Decode(stored) == 1);
  FUZZ_CHECK(std::strcmp(back.Text(), password.Text()) == 0);
}

}  // namespace

void FuzzOne(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  PASSWORD read("previous");
  if (read.Decode(text.c_str())) {
    FUZZ_CHECK(std::strlen(read.Text()) <= size_t(PASSWORD_MAX_LENGTH));
    RoundTrip(read);
  } else {
    FUZZ_CHECK(read.IsEmpty());
  }
  // The text itself as a password typed in.
  PASSWORD typed(text.c_str());
  FUZZ_CHECK(std::strncmp(typed.Text(), text.c_str(), PASSWORD_MAX_LENGTH) == 0);
  RoundTrip(typed);
}

std::vector<std::string> FuzzSeeds() {
  std::vector<std::string> seeds;
  for (const char* plain : {"", "secret", "with \"quotes\" and \\", "\x01\x7f\xff",
                            "123456789012345678901234567890123456789012345678901234567890123"}) {
    char stored[PASSWORD_ENCODED_SIZE];
    if (PASSWORD(plain).Encode(TEXTSPAN(stored, sizeof stored))) seeds.emplace_back(stored);
  }
  return seeds;
}
