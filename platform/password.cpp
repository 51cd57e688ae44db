#include "platform/password.h"

#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <mutex>
#include <system_error>

#include "os/osfile.h"
#include "platform/strutil.h"

namespace {

// The built-in key. It only keeps passwords from showing at a glance; the key in
// use is a setting (SetPasswordKey) whose default this is.
constexpr char kDefaultKey[PASSWORD_KEY_LENGTH + 1] =
    "Wendrake hides stored passwords from a glance; a veil, no lock..";
static_assert(sizeof kDefaultKey == PASSWORD_KEY_LENGTH + 1, "the key is 64 bytes");

std::mutex g_keyLock;
char g_key[PASSWORD_KEY_LENGTH] = {};
bool g_keySet = false;

void CurrentKey(char (&key)[PASSWORD_KEY_LENGTH]) {
  std::lock_guard<std::mutex> lock(g_keyLock);
  std::memcpy(key, g_keySet ? g_key : kDefaultKey, PASSWORD_KEY_LENGTH);
}

void CopyPlain(char (&to)[PASSWORD_MAX_LENGTH + 1], const char* from) {
  size_t n = from ? strnlen(from, PASSWORD_MAX_LENGTH) : 0;
  if (n) std::memcpy(to, from, n);
  std::memset(to + n, 0, sizeof to - n);
}

// A stored form is what Encode writes: either wholly quoted or not quoted at all,
// with every quote inside escaped.
bool QuotesBalanced(const char* stored) {
  size_t len = std::strlen(stored);
  const char* body = stored;
  size_t bodyLen = len;
  if (len && stored[0] == '"') {
    if (len < 2 || stored[len - 1] != '"') return false;
    body = stored + 1;
    bodyLen = len - 2;
  }
  for (size_t i = 0; i < bodyLen; ++i) {
    if (body[i] == '\\') {
      // A backslash that escapes the closing quote leaves the text open.
      if (i + 1 == bodyLen) return false;
      ++i;  // the escaped character; a bad escape is refused by the decoder
    } else if (body[i] == '"') {
      return false;
    }
  }
  return true;
}

}  // namespace

PASSWORD::PASSWORD(const char* plain) { CopyPlain(text, plain); }

PASSWORD::PASSWORD(const PASSWORD& other) { std::memcpy(text, other.text, sizeof text); }

PASSWORD& PASSWORD::operator=(const PASSWORD& other) {
  std::memmove(text, other.text, sizeof text);
  return *this;
}

int PASSWORD::Fits(const char* plain) {
  return !plain || strnlen(plain, PASSWORD_MAX_LENGTH + 1) <= size_t(PASSWORD_MAX_LENGTH);
}

int PASSWORD::Decode(const char* stored) {
  std::memset(text, 0, sizeof text);
  if (!stored) return 0;
  if (!QuotesBalanced(stored)) return 0;
  char decoded[PASSWORD_MAX_LENGTH + 1];
  int length = EscapeDecode(stored, TEXTSPAN(decoded, sizeof decoded), 1);
  // -1: a bad escape, or 64 bytes or more. A NUL inside is never written by Encode.
  if (length < 0 || std::strlen(decoded) != size_t(length)) {
    std::memset(decoded, 0, sizeof decoded);
    return 0;
  }
  ScrambleText(TEXTSPAN(decoded, sizeof decoded));
  std::memcpy(text, decoded, sizeof text);
  std::memset(decoded, 0, sizeof decoded);
  return 1;
}

int PASSWORD::Encode(TEXTSPAN out) const {
  char scrambled[PASSWORD_MAX_LENGTH + 1];
  CopyPlain(scrambled, text);
  ScrambleText(TEXTSPAN(scrambled, sizeof scrambled));
  int ok = EscapeEncode(TEXTSPAN(scrambled, int32_t(std::strlen(scrambled))), out, 1);
  std::memset(scrambled, 0, sizeof scrambled);
  if (!ok && out.text && out.length > 0) std::memset(out.text, 0, size_t(out.length));
  return ok ? 1 : 0;
}

void PASSWORD::ScrambleText(TEXTSPAN span) {
  if (!span.text) return;
  char key[PASSWORD_KEY_LENGTH];
  CurrentKey(key);
  for (size_t i = 0; span.text[i]; ++i) {
    char k = key[i % PASSWORD_KEY_LENGTH];
    // A byte equal to its key byte stays, so the result never holds a NUL.
    if (span.text[i] != k) span.text[i] = char(span.text[i] ^ k);
  }
  std::memset(key, 0, sizeof key);
}

int SetPasswordKey(const char* key) {
  size_t len = key ? std::strlen(key) : 0;
  if (len > size_t(PASSWORD_KEY_LENGTH)) return 0;
  std::lock_guard<std::mutex> lock(g_keyLock);
  g_keySet = len > 0;
  for (size_t i = 0; g_keySet && i < size_t(PASSWORD_KEY_LENGTH); ++i) g_key[i] = key[i % len];
  return 1;
}

const char* DefaultPasswordKey() { return kDefaultKey; }

int MakeOwnerOnly(const char* path) {
  if (!path) return 0;
  std::error_code ec;
  std::filesystem::permissions(path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
                               std::filesystem::perm_options::replace, ec);
  return ec ? 0 : 1;
}

FILE* OpenOwnerOnly(const char* path, const char* mode) {
  if (!path || !mode) return nullptr;
  // Created 0600, and an existing file restricted before a byte is written.
  int fd = OsOpenFile(path, mode, 0600, true);
  if (fd < 0) return nullptr;
  FILE* file = ::fdopen(fd, mode);
  if (!file) ::close(fd);
  return file;
}
