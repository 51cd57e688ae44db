/*
 * Searches keyword tables from the first record on and answers a record, so callers test its live
 * word instead of checking for null.
 */
#include "platform/keyword.h"

#include <cstring>

namespace {

// Without this test, setting bit 0x20 would also make '[' (0x5B) equal to '{' (0x7B).
inline bool IsAsciiLetter(unsigned char c) { return (c | 0x20) >= 'a' && (c | 0x20) <= 'z'; }

const KEYWORDREC kBooleans[] = {
    {"ON", 0, 1, 1, 0, 0},   {"OFF", 0, 1, 0, 0, 0},  {"YES", 1, 1, 1, 0, 0},
    {"NO", 1, 1, 0, 0, 0},   {"TRUE", 1, 1, 1, 0, 0}, {"FALSE", 1, 1, 0, 0, 0},
    {"1", 0, 1, 1, 0, 0},    {"0", 0, 1, 0, 0, 0},    {"", 0, 0, -1, 0, 0},
};

}  // namespace

const KEYWORDREC* FindKeyword(const KEYWORDREC* table, const char* word, int allowAbbreviation,
                              int ignoreCase) {
  const KEYWORDREC* rec = table;
  if (!word) word = "";
  // A name holds at most 63 characters, so a longer word matches nothing.
  size_t k = strnlen(word, sizeof(rec->name));
  if (k >= sizeof(rec->name)) {
    while (rec->live) ++rec;
    return rec;
  }
  // The first match wins, so an abbreviation allowed by an earlier record hides a later exact
  // name.
  for (; rec->live; ++rec) {
    if (k + 1 < rec->minimum) continue;
    size_t i = 0;
    for (; i < k; ++i) {
      unsigned char a = static_cast<unsigned char>(word[i]);
      unsigned char b = static_cast<unsigned char>(rec->name[i]);
      if (a == b) continue;
      if (ignoreCase && IsAsciiLetter(a) && (a | 0x20) == (b | 0x20)) continue;
      break;
    }
    if (i < k) continue;
    // The whole word matched the start of the name; k is at most 63 here, so the index stays
    // inside the array.
    if (rec->name[k] == '\0') return rec;
    // An abbreviation has at least one character.
    if (allowAbbreviation && rec->minimum != 0 && k > 0) return rec;
  }
  return rec;
}

const KEYWORDREC* FindKeywordByCode(const KEYWORDREC* table, int32_t code) {
  const KEYWORDREC* rec = table;
  while (rec->live && rec->value != code) ++rec;
  return rec;
}

int ParseBoolean(const char* word, int allowAbbreviation) {
  // Case counts, so "yes" gives -1; with abbreviations "Y" gives 1, but "O" gives -1 because ON
  // and OFF have minimum 0.
  const KEYWORDREC* rec = FindKeyword(kBooleans, word, allowAbbreviation, 0);
  return rec->live ? rec->value : -1;
}
