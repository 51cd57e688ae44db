#include "platform/keyword.h"

#include <gtest/gtest.h>

#include <string>

namespace {

const KEYWORDREC kCommands[] = {
    {"INSTALLSETUP", 7, 1, 10, 0, 0},
    {"INSTALL", 0, 1, 11, 0, 0},
    {"OPEN", 2, 1, 20, 0, 0},
    {"CONNECT", 4, 1, 21, 0, 0},
    {"CONFIG", 0, 1, 22, 0, 0},
    {"Mixed", 3, 1, 30, 0, 0},
    {"A-B", 2, 1, 40, 0, 0},
    {"", 0, 0, -99, 0, 0},
};

TEST(Keyword, LookupRules) {
  struct CASE {
    const char* word;
    int abbreviate;
    int ignoreCase;
    int expect;  // value, or -99 for the end record
  } cases[] = {
      {"INSTALLSETUP", 0, 0, 10},
      {"INSTALL", 0, 0, 11},  // exact match of a later record wins over abbreviation
      {"INSTALL", 1, 0, 10},  // ... but the first match in table order wins
      {"INSTAL", 1, 0, 10},   // six letters reach minimum byte 7
      {"INSTA", 1, 0, -99},   // five do not
      {"INSTAL", 0, 0, -99},  // no abbreviation when not allowed
      {"O", 1, 0, 20},        // minimum byte 2: one letter is enough
      {"CON", 1, 0, 21},      // minimum byte 4 admits three letters
      {"CO", 1, 0, -99},      // two are too few; CONFIG may not be abbreviated
      {"CONF", 1, 0, -99},    // ... nor is CONF
      {"CONFIG", 1, 0, 22},
      {"open", 0, 0, -99},    // case counts unless ignored
      {"open", 0, 1, 20},
      {"oP", 1, 1, 20},
      {"mixed", 0, 1, 30},
      {"MIX", 1, 1, 30},
      {"mi", 1, 1, 30},       // minimum byte 3 admits two letters
      {"m", 1, 1, -99},       // but not one
      {"a-b", 0, 1, 40},
      {"a_b", 0, 1, -99},     // a non-letter must still be equal
      {"OPENX", 1, 1, -99},   // longer than the name
      {"", 1, 1, -99},        // an empty word is no abbreviation
      {"", 0, 0, -99},
  };
  for (const CASE& c : cases) {
    SCOPED_TRACE(std::string(c.word) + " abbreviate=" + std::to_string(c.abbreviate) +
                 " ignoreCase=" + std::to_string(c.ignoreCase));
    const KEYWORDREC* rec = FindKeyword(kCommands, c.word, c.abbreviate, c.ignoreCase);
    ASSERT_NE(rec, nullptr);
    if (c.expect == -99) {
      EXPECT_EQ(rec->live, 0);
      EXPECT_EQ(rec, &kCommands[7]);
    } else {
      EXPECT_EQ(rec->live, 1);
      EXPECT_EQ(rec->value, c.expect);
    }
  }
}

TEST(Keyword, OverlongAndNullWordsMissSafely) {
  std::string longWord(300, 'A');
  EXPECT_EQ(FindKeyword(kCommands, longWord.c_str(), 1, 1), &kCommands[7]);
  // 63 characters is the longest name there is.
  KEYWORDREC table[2] = {{"", 0, 1, 5, 0, 0}, {"", 0, 0, 0, 0, 0}};
  std::string name(63, 'N');
  name.copy(table[0].name, 63);
  table[0].name[63] = '\0';
  EXPECT_EQ(FindKeyword(table, name.c_str(), 0, 0)->value, 5);
  EXPECT_EQ(FindKeyword(table, (name + "N").c_str(), 1, 0), &table[1]);
  EXPECT_EQ(FindKeyword(kCommands, nullptr, 1, 1), &kCommands[7]);
}

TEST(Keyword, ByCodeFindsTheFirstLiveRecordOrTheEnd) {
  EXPECT_STREQ(FindKeywordByCode(kCommands, 21)->name, "CONNECT");
  EXPECT_STREQ(FindKeywordByCode(kCommands, 10)->name, "INSTALLSETUP");
  // The end record's value is never a match.
  EXPECT_EQ(FindKeywordByCode(kCommands, -99), &kCommands[7]);
  EXPECT_EQ(FindKeywordByCode(kCommands, 12345), &kCommands[7]);
}

TEST(Keyword, BooleansAreCaseSensitive) {
  struct CASE {
    const char* word;
    int abbreviate;
    int expect;
  } cases[] = {
      {"ON", 0, 1},   {"OFF", 0, 0},  {"YES", 0, 1},   {"NO", 0, 0},   {"TRUE", 0, 1},
      {"FALSE", 0, 0}, {"1", 0, 1},   {"0", 0, 0},     {"Yes", 0, -1}, {"yes", 1, -1},
      {"Y", 1, 1},    {"Y", 0, -1},   {"T", 1, 1},     {"F", 1, 0},    {"N", 1, 0},
      {"O", 1, -1},   // ON and OFF may not be abbreviated
      {"", 1, -1},    // an empty word abbreviates nothing, not even YES
      {"2", 0, -1},
  };
  for (const CASE& c : cases)
    EXPECT_EQ(ParseBoolean(c.word, c.abbreviate), c.expect) << c.word << " " << c.abbreviate;
}

}  // namespace
