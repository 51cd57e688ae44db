/*
 * Tests how numbered texts get from a text file into a module's members. ParseStringLines reads
 * the lines, the build compiles them into a table sorted by number, FindStringResource and
 * LoadStringResource look a number up, and STRINGTABLE puts copies into the char pointers its
 * entries name and clears those pointers when it is destroyed. HELPFILE and PGMMODULE::LoadText
 * are checked at the end. One object, g_module, is filled before main() and read by a later test;
 * the other global pointers are set anew by the test that uses them.
 */
#include "platform/strtable.h"
#include "platform/pgmthrea.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "resources/strings.h"

namespace {

// ---- lookup by number ----

TEST(StringResources, KnownNumbersGiveTheirTexts) {
  struct CASE {
    uint32_t number;
    const char* text;
  } cases[] = {
      {1, "Wendrake Jolter"},
      {101, "Starting application "},  // a trailing blank belongs to the text
      {515, "\b255,0,0,Wendrake is shutting down ... please wait."},
      {8013, "500 Invalid Command.\r\n"},
      {7103, " <FONT SIZE=+1>(%ld Items)</FONT>"},
  };
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.number);
    ASSERT_NE(FindStringResource(c.number), nullptr);
    EXPECT_STREQ(FindStringResource(c.number), c.text);
    // Large enough for any text the file format admits, 255 characters and the NUL, so the answer
    // is the full length.
    char buffer[256];
    EXPECT_EQ(LoadStringResource(c.number, buffer, sizeof buffer), int(std::strlen(c.text)));
    EXPECT_STREQ(buffer, c.text);
  }
}

TEST(StringResources, MissingNumberGivesEmptyText) {
  // Starts out filled, so the first call has to write the empty text itself.
  char buffer[16] = "garbage";
  // 65535 is the highest number the file format accepts and 70000 lies beyond it; a lookup that
  // kept only 16 bits would search for 4464 instead.
  for (uint32_t number : {0u, 4u, 736u, 65535u, 70000u}) {
    SCOPED_TRACE(number);
    EXPECT_EQ(FindStringResource(number), nullptr);
    EXPECT_EQ(LoadStringResource(number, buffer, sizeof buffer), 0);
    EXPECT_STREQ(buffer, "");
  }
}

TEST(StringResources, LoadCutsToTheBufferAndIgnoresNoBuffer) {
  char buffer[5];
  // Five bytes take four characters and the NUL. The answer is the length after the cut, not that
  // of the whole text.
  EXPECT_EQ(LoadStringResource(1, buffer, sizeof buffer), 4);
  EXPECT_STREQ(buffer, "Wend");
  // One byte has room for the NUL alone, so the text is empty and the answer 0.
  EXPECT_EQ(LoadStringResource(1, buffer, 1), 0);
  EXPECT_STREQ(buffer, "");
  EXPECT_EQ(LoadStringResource(1, nullptr, 10), 0);
  EXPECT_EQ(LoadStringResource(1, buffer, 0), 0);
}

// The build compiles strings.txt; the compiled-in table must hold exactly its texts.
TEST(StringResources, CompiledTableMatchesTheFile) {
  std::ifstream in(WENDRAKE_STRINGS_FILE, std::ios::binary);
  ASSERT_TRUE(in) << WENDRAKE_STRINGS_FILE;
  std::stringstream source;
  source << in.rdbuf();
  std::vector<PARSEDSTRING> parsed;
  std::string error;
  ASSERT_EQ(ParseStringLines(source.str(), parsed, error), 1) << error;
  size_t count = 0;
  const STRINGRESOURCE* table = StringResources(&count);
  // Must hold before the loop, which uses one index for both sequences.
  ASSERT_EQ(count, parsed.size());
  for (size_t i = 0; i < count; ++i) {
    EXPECT_EQ(table[i].number, parsed[i].number);
    EXPECT_EQ(std::string(table[i].text, table[i].length), parsed[i].text);
    // Length and terminator have to agree, so that reading by length and reading as a C string
    // give the same text.
    EXPECT_EQ(table[i].text[table[i].length], '\0');
    // The first entry has no predecessor. Strictly less rules out duplicate numbers as well as
    // wrong order.
    if (i) {
      EXPECT_LT(table[i - 1].number, table[i].number);
    }
  }
}

// ---- the file format ----

TEST(StringLines, ReadsCommentsEscapesCrlfAndSortsByNumber) {
  // Lines end in CRLF, in LF or, for the last one, in nothing. The numbers are given as 20, 7, 9,
  // 65535 and must come out ascending.
  std::string source =
      "# comment\r\n"
      "\r\n"
      "20\tsecond\\x20\r\n"
      "7\t\\a\\b\\f\\n\\r\\t\\v\\\\\\\"\\x7F\\xfe#\n"
      "9\t\n"
      "65535\tlast line without end";
  std::vector<PARSEDSTRING> out;
  std::string error;
  ASSERT_EQ(ParseStringLines(source, out, error), 1) << error;
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(out[0].number, 7u);
  // The # closes the text of number 7: it opens a comment only at the start of a line. A hex
  // escape takes two digits, so \xfe ends before it.
  EXPECT_EQ(out[0].text, std::string("\a\b\f\n\r\t\v\\\"\x7f\xfe#"));
  EXPECT_EQ(out[1].number, 9u);
  // A number and a tab with nothing after them are a valid, empty text.
  EXPECT_EQ(out[1].text, "");
  EXPECT_EQ(out[2].number, 20u);
  EXPECT_EQ(out[2].text, "second ");
  EXPECT_EQ(out[2].line, 3);
  EXPECT_EQ(out[3].text, "last line without end");
}

TEST(StringLines, MalformedLinesAreRefusedWithTheirLine) {
  // The number must have one to five digits and lie between 1 and 65535, so "000001" is refused
  // for its length although its value is 1. The length limit applies to the decoded text: 254
  // characters and two \n escapes make 256, one too many.
  struct CASE {
    const char* name;
    std::string source;
    const char* error;
  } cases[] = {
      {"no tab", "1\tok\n2 no tab\n", "line 2: no tab"},
      {"letters in number", "1a\tx\n", "line 1: the string number"},
      {"empty number", "\tx\n", "line 1: the string number"},
      {"number 0", "0\tx\n", "line 1: the string number"},
      {"number too big", "65536\tx\n", "line 1: the string number"},
      {"six digits", "000001\tx\n", "line 1: the string number"},
      {"negative", "-1\tx\n", "line 1: the string number"},
      {"duplicate", "5\ta\n# gap\n5\tb\n", "line 3: string number 5 given twice (also line 1)"},
      {"unknown escape", "1\tbad \\q\n", "line 1: unknown escape \\q"},
      {"cut escape", "1\tends in \\", "line 1: escape cut short"},
      {"cut hex", "1\t\\x4\n", "line 1: \\x needs two"},
      {"hex at end", "1\t\\x", "line 1: \\x needs two"},
      {"hex not hex", "1\t\\xg1\n", "line 1: \\x needs two"},
      {"escaped NUL", "1\ta\\0b\n", "line 1: NUL inside"},
      {"hex NUL", "1\t\\x00\n", "line 1: NUL inside"},
      {"raw control", std::string("1\ta\x01") + "b\n", "line 1: control character"},
      {"raw tab in text", "1\ta\tb\n", "line 1: control character"},
      {"oversized", "1\t" + std::string(256, 'x') + "\n", "line 1: text longer than 255"},
      {"oversized by escapes", "1\t" + std::string(254, 'x') + "\\n\\n\n", "line 1: text longer"},
  };
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<PARSEDSTRING> out;
    std::string error;
    EXPECT_EQ(ParseStringLines(c.source, out, error), 0);
    // Only the start of the message is compared, which lets the table give shortened texts.
    EXPECT_EQ(error.rfind(c.error, 0), 0u) << error;
    EXPECT_TRUE(out.empty());
  }
  std::vector<PARSEDSTRING> out;
  std::string error;
  // 255 characters is the longest text accepted.
  EXPECT_EQ(ParseStringLines("1\t" + std::string(255, 'x') + "\n", out, error), 1) << error;
}

// ---- module tables ----

char* g_product = nullptr;
char* g_reply = nullptr;
char* g_missing = nullptr;
char* g_afterEnd = nullptr;

TEST(StringTable, FillsMembersAndClearsThemAtTheEnd) {
  char ownDefault[] = "own default";
  g_product = nullptr;
  g_reply = nullptr;
  // Points at a local array, which shows whether an entry without a text touches its member and
  // whether the table frees what it did not allocate.
  g_missing = ownDefault;
  g_afterEnd = nullptr;
  STRINGENTRY entries[] = {
      {&g_product, 1}, {&g_reply, 8013}, {&g_missing, 4}, {nullptr, 0}, {&g_afterEnd, 2}};
  {
    STRINGTABLE table(entries);
    ASSERT_NE(g_product, nullptr);
    EXPECT_STREQ(g_product, "Wendrake Jolter");
    EXPECT_STREQ(g_reply, "500 Invalid Command.\r\n");
    // Copies, not the table's own texts: the module may keep them past the table.
    EXPECT_NE(g_product, FindStringResource(1));
    EXPECT_EQ(g_missing, ownDefault);    // no text for 4: member unchanged
    EXPECT_EQ(g_afterEnd, nullptr);      // beyond the end entry
    EXPECT_EQ(table.Entries(), entries);
  }
  EXPECT_EQ(g_product, nullptr);
  EXPECT_EQ(g_reply, nullptr);
  // The destructor clears this member too, although the constructor had left it alone.
  EXPECT_EQ(g_missing, nullptr);
  EXPECT_STREQ(ownDefault, "own default");  // never freed: the table did not make it
}

TEST(StringTable, NumberZeroEndsTheTableAndEmptyTableIsHarmless) {
  char* first = nullptr;
  char* second = nullptr;
  // A zero number ends the list even when the entry names a member. The third entry would fill
  // second with an existing text, so a null pointer proves that it was not reached.
  STRINGENTRY entries[] = {{&first, 2}, {&second, 0}, {&second, 1}};
  {
    STRINGTABLE table(entries);
    EXPECT_STREQ(first, "Wendrake Jolter Alert");
    EXPECT_EQ(second, nullptr);
  }
  EXPECT_EQ(first, nullptr);
  STRINGTABLE none(nullptr);
  EXPECT_EQ(none.Entries(), nullptr);
}

// A module's text block is filled while the program's static objects are built,
// before any thread record exists.
struct MODULETEXTS {
  // The declaration order matters: the pointers are set to null first, then entries takes their
  // addresses, then table fills them. With table placed ahead of the pointers, their initialisers
  // would wipe out the texts again.
  char* welcome = nullptr;
  char* refused = nullptr;
  STRINGENTRY entries[3] = {{&welcome, 8009}, {&refused, 8010}, {nullptr, 0}};
  STRINGTABLE table{entries};
};
// The entries hold addresses of this object's own members, so it has to stay where it was built.
MODULETEXTS g_module;

TEST(StringTable, ModuleBlockIsFilledAtStartUp) {
  ASSERT_NE(g_module.welcome, nullptr);
  EXPECT_EQ(std::string(g_module.welcome).rfind("220-Welcome to the Wendrake FTP Gateway.", 0), 0u);
  EXPECT_STREQ(g_module.refused, "555 You are not authorized to access the Wendrake FTP Gateway!\r\n");
}

// ---- help file ----

TEST(HelpFile, AnswersZeroWithoutViewerAndCutsItsTexts) {
  // Null for the file name and the caption is read as an empty text.
  HELPFILE none(nullptr, nullptr, 5101);
  EXPECT_STREQ(none.FileName(), "");
  EXPECT_STREQ(none.Caption(), "");
  EXPECT_EQ(none.Context(), 5101);
  // The address of an int serves as the window; the test only checks that the same pointer comes
  // back.
  int window = 0;
  none.SetWindow(&window);
  EXPECT_EQ(none.ShowContents(), 0);  // empty file name
  EXPECT_EQ(none.ShowContext(5000), 0);

  std::string longName(300, 'n');
  std::string longCaption(200, 'c');
  HELPFILE help(longName.c_str(), longCaption.c_str(), 5101);
  EXPECT_EQ(std::strlen(help.FileName()), 255u);
  EXPECT_EQ(std::strlen(help.Caption()), 127u);
  EXPECT_EQ(help.ShowContents(), 0);  // no owner window
  // Name and window are now both present, so neither of the two earlier reasons for answering 0
  // applies.
  help.SetWindow(&window);
  EXPECT_EQ(help.Window(), &window);
  EXPECT_EQ(help.ShowContents(), 0);  // no help viewer on this platform
  EXPECT_EQ(help.ShowContext(5000), 0);
  EXPECT_EQ(help.Started(), 0);
}

}  // namespace

namespace {

TEST(StringTable, ModuleTextsComeFromTheTableOnceThePlatformRuns) {
  EXPECT_STREQ(PGMMODULE::LoadText(133), "There are no active applications!");
  // The answer is an empty text rather than null, so a caller can print it unchecked.
  EXPECT_STREQ(PGMMODULE::LoadText(15), "");  // a number the table does not hold
}

}  // namespace
