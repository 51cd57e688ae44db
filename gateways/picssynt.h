// The tokenizer shared by the PICS label-list and rating-system parsers, and
// their keyword tables.
#pragma once
#include <cstdint>
#include <string>

#include "platform/keyword.h"

// Keyword values of label lists.
enum : int32_t {
  PICS_V10 = 30,
  PICS_V11 = 31,
  PICS_ERROR = 32,
  PICS_NORATING = 33,
  PICS_REQDENIED = 34,
  PICS_SVCUNAVAIL = 35,
  PICS_LABEL = 36,
  PICS_L = 37,
  PICS_NOTLABELED = 38,
  PICS_RATING = 39,
  PICS_R = 40,
  PICS_BY = 50,
  PICS_GENERIC = 51,
  PICS_GEN = 52,
  PICS_FOR = 53,
  PICS_ON = 54,
  PICS_SIGRSAMD5 = 55,
  PICS_UNTIL = 56,
  PICS_EXP = 57,
  PICS_AT = 60,
  PICS_MICMD5 = 61,
  PICS_MD5 = 62,
  PICS_COMMENT = 65,
  PICS_COMPLETE = 66,
  PICS_EXTENSION = 67,
};

// Keyword values of rating-system files.
enum : int32_t {
  RAT_VERSION = 1,
  RAT_SYSTEM = 2,
  RAT_SERVICE = 3,
  RAT_CATEGORY = 4,
  RAT_TRANSMIT = 5,
  RAT_ICON = 6,
  RAT_NAME = 7,
  RAT_LABEL = 8,
  RAT_DESCRIPTION = 9,
  RAT_DEFAULT = 10,
  RAT_VALUE = 11,
  RAT_EXTENSION = 12,
  RAT_INTEGER = 13,
  RAT_LABELONLY = 14,
  RAT_MAX = 15,
  RAT_MIN = 16,
  RAT_MULTIVALUE = 17,
  RAT_UNORDERED = 18,
  RAT_OPTIONAL = 19,
  RAT_MANDATORY = 20,
};

// The option group of a record is kept in its first user word.
extern const KEYWORDREC PicsLabelKeywords[];
extern const KEYWORDREC PicsSystemKeywords[];

class PICSSYNTAX {
 public:
  static constexpr int kTokenSize = 256;
  // Nested parsers deeper than this fail the text.
  static constexpr int kMaxNesting = 32;

  PICSSYNTAX() = default;
  virtual ~PICSSYNTAX() = default;

  // Reads tokens from the position and hands each to HandleToken until the
  // clause ends (see the .cpp). Answers the position reached, or null when the
  // text fails. `opened`: the caller consumed this clause's "(".
  const char* Parse(const char* position, char* token, int opened, int stopAtClose);
  // The position to go on from, or null to fail; the base fails.
  virtual const char* HandleToken(const char* position, char* token);

  // 1 for "t", "T" or "true" in any case.
  static int IsTrue(const char* text);
  // The next word after blanks, ending at one of `delimiters` (the end of the
  // text always ends it); a quoted part is taken whole without its quotes, and
  // at most size - 1 characters are kept. Null when no word is there (the
  // position is then unmoved).
  static const char* NextWord(const char* position, char* out, int size,
                              const char* delimiters = ") \t\r\n");
  // Blanks, tabs, CR and LF skipped.
  static const char* SkipBlanks(const char* position);

  const char* tokenStart = nullptr;  // where the token being handled began
  int stop = 0;                      // set when no further token can be read
};

// Counts the parsers running on this thread while it lives, so nested clauses
// cannot exhaust the stack.
class PICSNESTING {
 public:
  PICSNESTING();
  ~PICSNESTING();
  PICSNESTING(const PICSNESTING&) = delete;
  PICSNESTING& operator=(const PICSNESTING&) = delete;
  // 1 when more than PICSSYNTAX::kMaxNesting parsers are running.
  int TooDeep() const;
};

// The group of a keyword record (0 for the end record).
inline int KeywordGroup(const KEYWORDREC* record) { return record && record->live ? int(record->user1) : 0; }
