// Passwords of users, lines and services.
//
// A PASSWORD holds its text in plain form in memory. In files it is stored
// scrambled with the password key and written as a quoted, C-escaped string, so it
// does not show at a glance. The scrambling is obfuscation, not encryption: files
// that hold passwords are also kept readable by their owner only (OpenOwnerOnly).
// Password texts are never traced or logged.
#pragma once
#include <cstddef>
#include <cstdio>

#include "platform/textspan.h"

// Longest password kept; longer input is cut here and refused where it is entered.
constexpr int PASSWORD_MAX_LENGTH = 63;
// Room an encoded password may need: quotes, 63 bytes as "\xhh" and the NUL.
constexpr int PASSWORD_ENCODED_SIZE = 2 + PASSWORD_MAX_LENGTH * 4 + 1 + 1;
// Length of the scrambling key; shorter key settings are repeated to this length.
constexpr int PASSWORD_KEY_LENGTH = 64;

class PASSWORD {
 public:
  // Copies at most 63 characters; none gives the empty password.
  PASSWORD(const char* plain = nullptr);
  PASSWORD(const PASSWORD& other);
  PASSWORD& operator=(const PASSWORD& other);

  // Reads a stored form (surrounding quotes allowed). Answers 1, or 0 when the text
  // is malformed (bad escape, unbalanced quote, NUL) or decodes to 64 bytes or
  // more; the password is then empty.
  int Decode(const char* stored);
  // Writes the stored form with quotes into out. Answers 1, or 0 when out is too
  // small: out is then emptied and the password kept. Pass PASSWORD_ENCODED_SIZE.
  int Encode(TEXTSPAN out) const;

  const char* Text() const { return text; }
  int IsEmpty() const { return text[0] == '\0'; }
  // 1 when the text fits a password without being cut.
  static int Fits(const char* plain);

  // Scrambles or unscrambles in place the NUL-terminated text at span.text (the
  // span's length is not used). Applying it twice gives the text back.
  static void ScrambleText(TEXTSPAN span);

  char text[PASSWORD_MAX_LENGTH + 1];
};

// The password key setting. An empty or null key restores the built-in default;
// a key of 1 to 64 bytes is repeated to 64 bytes. Answers 1, or 0 when the key is
// longer than 64 bytes (the key is then unchanged). Every stored password depends
// on the key: changing it makes existing stored passwords unreadable.
int SetPasswordKey(const char* key);
// The built-in default key (64 characters).
const char* DefaultPasswordKey();

// Opens a file for writing (any fopen mode) so that only its owner may read or
// write it: the file's permissions are set to 0600 before anything is written.
// Answers the open file, or null when it cannot be opened or restricted.
FILE* OpenOwnerOnly(const char* path, const char* mode);
// Restricts an existing file to its owner (0600). Answers 1, or 0 on failure.
int MakeOwnerOnly(const char* path);
