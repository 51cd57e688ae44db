// Keyword tables: arrays of KEYWORDREC ended by a record whose live word is 0.
// Lookups are by name (exact, abbreviated, optionally ignoring the case of ASCII
// letters) or by value; a miss answers the table's end record, never null.
#pragma once
#include <cstdint>

struct KEYWORDREC {
  char name[64];  // up to 63 characters and a NUL
  // 0: never abbreviated. Otherwise a word of k characters is considered for this
  // record only when k + 1 >= minimum (3 admits abbreviations of two characters).
  uint8_t minimum;
  int32_t live;  // 1 for a keyword, 0 for the end record
  int32_t value;
  // Two words for the table's user (a sub-table, for example).
  uintptr_t user1;
  uintptr_t user2;
};

// The first matching record in table order, or the end record.
const KEYWORDREC* FindKeyword(const KEYWORDREC* table, const char* word, int allowAbbreviation,
                              int ignoreCase);
// The first live record whose value equals the code, or the end record.
const KEYWORDREC* FindKeywordByCode(const KEYWORDREC* table, int32_t code);

inline KEYWORDREC* FindKeyword(KEYWORDREC* table, const char* word, int allowAbbreviation,
                               int ignoreCase) {
  return const_cast<KEYWORDREC*>(
      FindKeyword(static_cast<const KEYWORDREC*>(table), word, allowAbbreviation, ignoreCase));
}
inline KEYWORDREC* FindKeywordByCode(KEYWORDREC* table, int32_t code) {
  return const_cast<KEYWORDREC*>(FindKeywordByCode(static_cast<const KEYWORDREC*>(table), code));
}

// "ON", "OFF", "YES", "NO", "TRUE", "FALSE", "1", "0", with case: 1, 0, or -1 when
// the word is none of them.
int ParseBoolean(const char* word, int allowAbbreviation);
