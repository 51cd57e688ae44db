/*
 * Checks how a PICS rating system is read from a file and how document labels are then judged
 * against its limits. Each test writes its files into a temporary configuration directory,
 * constructs a PICSSYSTEM by file name, and looks at the loaded flag and the parsed clauses.
 * Construction does the loading, so a limits file has to be written before it. Judging parses a
 * label list from text and hands its first label to CheckLimits. Systems and label lists are
 * reference counted, and each is released once its checks are done.
 */
#include "gateways/picssyst.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "support/configdir.h"

namespace {

// The two top-level categories differ on purpose: the first has a transmit name, a name and a
// nested category, while the second has only a description to be known by.
constexpr const char kSystem[] = R"(((PICS-version 1.1)
 (rating-system "http://ratings.example.invalid/system")
 (rating-service "http://ratings.example.invalid/v1")
 (name "Example")
 (description "An example (test) rating system")
 (icon "icons/example.gif")
 (default (label-only true) (min 0) (max 4))
 (category
   (transmit-as "v")
   (name "Violence")
   (label (name "None") (value 0) (description "no violence"))
   (label (name "Fighting") (value 1))
   (label (name "Killing") (value 3))
   (category (transmit-as "blood") (name "Blood") (label (name "No") (value 0))))
 (category
   (description "Language")
   (integer true) (unordered true)
   (label (name "Clean") (value 0))
   (label (name "Swearing") (value 2)))
 (extension (optional "http://ext.example.invalid/x" "data")))
)";

// A temporary configuration directory holding the rating files and their limits.
class RatingFixture : public ::testing::Test {
 protected:

  // Writes the rating file before constructing, because the constructor reads it. A limits file
  // already in the directory is left alone, so it applies to the next load. The caller owns the
  // added reference and must release it.
  PICSSYSTEM* Load(const std::string& text, const char* name = "EXAMPLE.RAT") {
    dir.Write(name, text);
    auto* system = new PICSSYSTEM(name);
    system->AddRef();
    return system;
  }
  // Wraps bare ratings such as "v 2" into a complete label list for the same service that kSystem
  // names. The caller releases the list.
  PICSLABELLIST* Labels(const std::string& ratings) {
    auto* list = new PICSLABELLIST(("(PICS-1.1 \"http://ratings.example.invalid/v1\" l r (" + ratings + "))").c_str());
    list->AddRef();
    return list;
  }
  // CheckLimits of a label with these ratings, with its message.
  int Check(PICSSYSTEM* system, const std::string& ratings, std::string* message) {
    PICSLABELLIST* list = Labels(ratings);
    // Even ratings like "v x" must parse as a list, so that a result of -1 comes from CheckLimits
    // and not from a parse failure.
    EXPECT_EQ(list->valid, 1);
    int result = system->CheckLimits(list->services.FirstObject()->labels.labels.FirstObject(), message);
    list->Release();
    return result;
  }

  // Declared before dir, which is a reference into it; members are initialised in declaration
  // order.
  CONFIGDIR config;
  const TEMPDIR& dir = config.dir;
};

}  // namespace

TEST_F(RatingFixture, LoadsNestedClausesAndWritesTheMissingLimits) {
  PICSSYSTEM* system = Load(kSystem);
  ASSERT_EQ(system->loaded, 1);
  EXPECT_STREQ(system->version, "1.1");
  EXPECT_STREQ(system->serviceUrl, "http://ratings.example.invalid/v1");
  EXPECT_STREQ(system->systemUrl, "http://ratings.example.invalid/system");
  EXPECT_STREQ(system->shortName, "Example");
  EXPECT_EQ(system->description, "An example (test) rating system");
  EXPECT_EQ(system->icon, "icons/example.gif");
  ASSERT_EQ(system->defaults.Count(), 1);
  EXPECT_EQ(system->defaults.FirstObject()->labelOnly, 1);
  EXPECT_STREQ(system->defaults.FirstObject()->maximum, "4");
  ASSERT_NE(system->extension, nullptr);
  EXPECT_EQ(system->extension->mandatory, 0);
  EXPECT_STREQ(system->extension->name, "http://ext.example.invalid/x");
  EXPECT_EQ(system->extension->data, "data");

  // Only top-level categories are counted here; "Blood" is found under its parent.
  ASSERT_EQ(system->categories.Count(), 2);
  // The file says "v", so this lookup also shows that case is ignored.
  PICSCAT* violence = system->FindCategory("V", 1);
  ASSERT_NE(violence, nullptr);
  EXPECT_STREQ(violence->name, "Violence");
  ASSERT_EQ(violence->levels.Count(), 3);
  EXPECT_EQ(violence->levels.FirstObject()->description, "no violence");
  ASSERT_EQ(violence->subCategories.Count(), 1);
  EXPECT_STREQ(violence->subCategories.FirstObject()->transmitName, "blood");
  // A category with a description but no name takes it as name and transmit name.
  PICSCAT* language = system->FindCategory("language", 0);
  ASSERT_NE(language, nullptr);
  EXPECT_STREQ(language->transmitName, "Language");
  // Each option clause becomes a definition of its own: (integer true) sets only integer in the
  // first, (unordered true) only unordered in the second.
  ASSERT_EQ(language->definitions.Count(), 2);
  EXPECT_EQ(language->definitions.FirstObject()->integer, 1);
  EXPECT_EQ(language->definitions.FirstObject()->unordered, 0);
  EXPECT_EQ(language->definitions.LastObject()->unordered, 1);
  EXPECT_EQ(language->definitions.LastObject()->integer, 0);
  // The limits file did not exist: each category's first level, written back.
  EXPECT_STREQ(violence->limit, "0");
  // The limits file takes the rating file's name with the extension INI, and its sections use the
  // category name, not the transmit name: [Violence], not [v].
  EXPECT_EQ(config.Limit("EXAMPLE.INI", "Violence"), "0");
  EXPECT_EQ(config.Limit("EXAMPLE.INI", "Language"), "0");
  system->Release();

  // With a limits file present, its values win over the first level: Violence gets "1" where the
  // load above gave "0".
  dir.Write("EXAMPLE.INI", "[Violence]\nvalue=1\n[Language]\nvalue=2\n");
  system = Load(kSystem);
  EXPECT_STREQ(system->FindCategory("v", 1)->limit, "1");
  EXPECT_STREQ(system->FindCategory("Language", 1)->limit, "2");
  system->Release();
}

// CheckLimits answers 1 when the ratings are within the limits, 0 when one exceeds them and -1
// when the label cannot settle it. Only 0 produces a message.
TEST_F(RatingFixture, LabelsAreJudgedAgainstTheLimits) {
  dir.Write("EXAMPLE.INI", "[Violence]\nvalue=2\n[Language]\nvalue=2\n");
  PICSSYSTEM* system = Load(kSystem);
  ASSERT_EQ(system->loaded, 1);
  // Both limits are 2, and a rating equal to the limit passes. "v 3" is blocked and names the
  // level "Killing", whose value is exactly 3; "v 5" matches no level, so only the category is
  // named.
  struct Case {
    const char* ratings;
    int result;
    const char* message;
  } cases[] = {
      {"v 2 Language 0", 1, ""},
      {"v 0 language 2 blood 1", 1, ""},
      {"v 3 Language 0", 0,
       "This document has been blocked due to unacceptable content. The document contains the following:\n"
       "\nExample  Violence - Killing"},
      {"v 5 Language 3", 0,
       "This document has been blocked due to unacceptable content. The document contains the following:\n"
       "\nExample  Violence\nExample  Language"},
      // Fractions are numbers too; a fraction above the limit is no longer let through.
      {"v 2.5 Language 0", 0,
       "This document has been blocked due to unacceptable content. The document contains the following:\n"
       "\nExample  Violence"},
      // The largest of several values counts.
      {"v (0 3) Language 0", 0,
       "This document has been blocked due to unacceptable content. The document contains the following:\n"
       "\nExample  Violence"},
      // A sub-category is held to its parent's limit, by its own or its nested transmit name.
      {"v 0 Language 0 blood 3", 0,
       "This document has been blocked due to unacceptable content. The document contains the following:\n"
       "\nExample  Blood"},
      {"v 0 Language 0 v/blood 3", 0,
       "This document has been blocked due to unacceptable content. The document contains the following:\n"
       "\nExample  Blood"},
      // A configured category the label leaves unrated, or rates with junk, is not a pass.
      {"v 1", -1, ""},
      {"lang 0", -1, ""},
      {"v x Language 0", -1, ""},
      {"v 1junk Language 0", -1, ""},
      {"v () Language 0", -1, ""},
      // An excess still blocks when another category is unrated.
      {"v 3", 0,
       "This document has been blocked due to unacceptable content. The document contains the following:\n"
       "\nExample  Violence - Killing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ratings);
    // A fresh string for each case, so that an empty expected message proves nothing was written.
    std::string message;
    EXPECT_EQ(Check(system, c.ratings, &message), c.result);
    EXPECT_EQ(message, c.message);
    // The message is optional: passing null must not change the result.
    EXPECT_EQ(Check(system, c.ratings, nullptr), c.result);
  }
  // No label at all counts as unrated, not as a pass.
  EXPECT_EQ(system->CheckLimits(nullptr, nullptr), -1);
  system->Release();
}

TEST_F(RatingFixture, MalformedTruncatedBinaryAndOversizedFilesDoNotLoad) {
  std::string text = kSystem;
  struct Case {
    const char* name;
    std::string text;
  } cases[] = {
      {"empty", ""},
      {"unknown keyword", "((PICS-version 1.1) (colour \"red\"))"},
      {"transmit-as at system level", "((PICS-version 1.1) (transmit-as \"v\"))"},
      {"value at category level", "((PICS-version 1.1) (category (name \"a\") (value 1)))"},
      {"unknown keyword in a level", "((PICS-version 1.1) (category (label (name \"a\") (colour 1))))"},
      {"two extension data tokens", "((PICS-version 1.1) (extension (optional \"u\" \"a\" \"b\")))"},
      {"two data tokens in a category option", "((PICS-version 1.1) (category (extension (mandatory \"u\" a b))))"},
      {"keyword without value", "((PICS-version 1.1) (name))"},
      {"truncated", text.substr(0, text.size() / 2)},
      {"truncated in a word", "((PICS-version 1.1) (name"},
      {"binary", std::string("((PICS-version \x01\x02) (\xff\xfe \x80))")},
      {"deep categories", "((PICS-version 1.1) " + [] {
         // The 2000 opened categories and the outer clause are all closed again, so the
         // parentheses balance and the nesting depth is what gets the text refused.
         std::string s;
         for (int i = 0; i < 2000; ++i) s += "(category (name \"c\") ";
         return s + std::string(2000, ')') + ")";
       }()},
      {"oversized", "((description \"" + std::string(PICSSYSTEM::kMaxFileSize, 'd') + "\"))"},
  };
  // The cases overwrite the same BAD.RAT in turn. A system that failed to load is still an object
  // to be released.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PICSSYSTEM* system = Load(c.text, "BAD.RAT");
    EXPECT_EQ(system->loaded, 0);
    system->Release();
  }
  // Constructed directly, because Load would create the file first.
  auto* missing = new PICSSYSTEM("NOSUCH.RAT");
  missing->AddRef();
  EXPECT_EQ(missing->loaded, 0);
  missing->Release();
  auto* unnamed = new PICSSYSTEM("");
  unnamed->AddRef();
  EXPECT_EQ(unnamed->loaded, 0);
  unnamed->Release();
  // Long words are cut to their fields, never past them.
  PICSSYSTEM* longWords = Load("((PICS-version " + std::string(500, '9') + ") (name \"" + std::string(3000, 'n') +
                               "\") (category (name \"" + std::string(300, 'c') + "\") (label (value " +
                               std::string(300, '1') + "))))",
                               "LONG.RAT");
  ASSERT_EQ(longWords->loaded, 1);
  // The 500 digits keep 10 characters, both names keep 63 and the 300-digit value keeps 19.
  // Measuring with strlen also shows that the cut text is still terminated.
  EXPECT_EQ(std::strlen(longWords->version), 10u);
  EXPECT_EQ(std::strlen(longWords->shortName), 63u);
  EXPECT_EQ(std::strlen(longWords->categories.FirstObject()->name), 63u);
  EXPECT_EQ(std::strlen(longWords->categories.FirstObject()->levels.FirstObject()->value), 19u);
  longWords->Release();
}
