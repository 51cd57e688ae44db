/*
 * Checks the PROFILE class, which reads, changes and writes back INI text, against real files in a
 * temporary directory. Most tests pass text through Load, call a lookup or a change on the
 * resulting profile, and then compare the answer or the bytes that Write leaves on disk. Profiles
 * from Load are reference counted and must be given back with Release, while those built on the
 * stack from a null name show how the methods answer when nothing is loaded. The dialogue tests
 * run ProfileDialogue over string streams, so whole sessions can be scripted and their printed
 * output searched.
 */
#include "platform/profile.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>

#include "support/abendtest.h"
#include "support/tempdir.h"

namespace {

// A profile read from the given text; deleted by Release.
PROFILE* Load(const TEMPDIR& dir, const std::string& text, const char* name = "T.INI") {
  // The text has to be on disk before the constructor runs, because the constructor itself reads
  // the file; LastResult already holds the outcome of that read.
  dir.Write(name, text);
  PROFILE* p = new PROFILE((dir / name).c_str());
  p->AddRef();
  // This is EXPECT and not ASSERT because the ASSERT macros return without a value, which does not
  // compile in a function that returns a pointer.
  EXPECT_EQ(p->LastResult(), 0);
  return p;
}

// Reads the text, writes it back and answers what was written.
std::string RoundTrip(const std::string& text) {
  TEMPDIR dir;
  PROFILE* p = Load(dir, text);
  EXPECT_EQ(p->Write(), 0);
  // The answer is taken from the file and not from the profile's memory, so it shows what Write
  // really stored.
  p->Release();
  return dir.Read("T.INI");
}

// Each input is loaded and written without any change, so differences between in and out come from
// the layout rules alone. Keys come out as "key = value" with outer blanks trimmed, comments keep
// their indentation, and a section line gets a blank line before it unless one is already there or
// it opens the file.
TEST(ProfileLayout, ReadAndWriteBackKeepsLinesAndAppliesTheLineForms) {
  // Two near-equal forms differ on purpose: a key without an equals sign is written "flag =",
  // while a key with an empty value is written "k = " with a blank at the end. A section with no
  // lines is written with a blank line after it, which is why "[E]" at the end of the input
  // becomes "[E]" plus an empty line.
  struct Case {
    const char* name;
    const char* in;
    const char* out;
  } cases[] = {
      {"comments and blanks", "; top\n\n[A]\nk=v\n; c\n\nx = y\n",
       "; top\n\n[A]\nk = v\n; c\n\nx = y\n"},
      {"key without equals", "[A]\nflag\n", "[A]\nflag =\n"},
      {"empty value", "[A]\nk=\n", "[A]\nk = \n"},
      {"brace section gets its brace", "{NAME\nk=v\n", "{NAME}\nk = v\n"},
      {"closed brace section", "{NAME}\nk=v\n", "{NAME}\nk = v\n"},
      {"two section lines keep the empty one", "[A]\n[B]\nk=v\n", "[A]\n\n[B]\nk = v\n"},
      {"blank line before a changed section", "[A]\na=1\n[B]\nb=2\n", "[A]\na = 1\n\n[B]\nb = 2\n"},
      {"no extra blank after a blank", "[A]\na=1\n\n[B]\nb=2\n", "[A]\na = 1\n\n[B]\nb = 2\n"},
      {"empty section at the end", "[A]\nk=v\n[E]\n", "[A]\nk = v\n\n[E]\n\n"},
      {"split section repeated", "[A]\na=1\n[B]\nb=2\n[A]\nc=3\n",
       "[A]\na = 1\n\n[B]\nb = 2\n\n[A]\nc = 3\n"},
      {"CRLF read, LF written", "[A]\r\nk=v\r\n; c\r\n", "[A]\nk = v\n; c\n"},
      {"stray CRs before a line end", "[A]\r\r\nk=v\r\r\n; c\r\r\r\n", "[A]\nk = v\n; c\n"},
      {"no newline at the end", "[A]\nk=v", "[A]\nk = v\n"},
      {"trimmed names and values", "[ A ]\n  ; indented comment\n\tk \t=  v w \x7f\n",
       "[A]\n  ; indented comment\nk = v w\n"},
      {"line of tabs kept", "[A]\n\t\t\nk=v\n", "[A]\n\t\t\nk = v\n"},
      {"only first equals splits", "[A]\nk=a=b\n", "[A]\nk = a=b\n"},
      {"keys before any section", "k=v\n[A]\n", "k = v\n\n[A]\n\n"},
      // A line means what its first character after the blanks makes it, and is
      // written so that it means the same when read again.
      {"blanks then a bracket: a section", "[A]\n\t[x = y\nk=v\n", "[A]\n\n[x = y]\nk = v\n"},
      {"blanks then a semicolon: a comment", "[A]\n\t; c = d\n", "[A]\n\t; c = d\n"},
      {"a value without a key stays text", "[A]\n=secret\n\t= x\nk=v\n",
       "[A]\n=secret\n\t= x\nk = v\n"},
      {"bracketed name beginning with a brace", "[{x}y]\nk=v\n", "[{x}y]\nk = v\n"},
      {"empty file", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(RoundTrip(c.in), c.out);
  }
}

TEST(ProfileLayout, LookupsIgnoreCaseOfSectionAndKey) {
  TEMPDIR dir;
  PROFILE* p = Load(dir, "[Main Section]\nSome Key = Value Text\n");
  char out[64];
  // The answer is the length of the value, 10 for "Value Text".
  EXPECT_EQ(p->GetString("MAIN SECTION", "some key", TEXTSPAN(out, sizeof out)), 10);
  EXPECT_STREQ(out, "Value Text");
  // Section names must match as a whole, so "main" does not find "Main Section". A failed lookup
  // also empties the buffer, which would otherwise still hold the text of the call before.
  EXPECT_EQ(p->GetString("main", "some key", TEXTSPAN(out, sizeof out)), -1);
  EXPECT_EQ(out[0], '\0');
  p->Release();
}

TEST(ProfileGet, StringAnswers) {
  TEMPDIR dir;
  PROFILE* p = Load(dir, "[S]\nk=abcdef\nnone\nempty=\n");
  // Four bytes hold three characters and the NUL, so "abcdef" is cut to "abc" and the answer is
  // the 3 characters stored, not the 6 of the full value.
  char out[4];
  EXPECT_EQ(p->GetString("S", "k", TEXTSPAN(out, sizeof out)), 3);  // cut, NUL inside
  EXPECT_STREQ(out, "abc");
  EXPECT_EQ(p->GetString("S", "k", TEXTSPAN()), 6);  // no buffer: the length
  EXPECT_EQ(p->GetString("S", "none", TEXTSPAN(out, sizeof out)), 0);
  EXPECT_EQ(p->GetString("S", "empty", TEXTSPAN(out, sizeof out)), 0);
  // -1 is kept for a key that does not exist; a key with no value or an empty one answers 0, so
  // callers can tell the two apart.
  EXPECT_EQ(p->GetString("S", "missing", TEXTSPAN(out, sizeof out)), -1);
  p->Release();
  // A null file name gives a profile that is not loaded. It lives on the stack and so takes no
  // part in AddRef and Release, which would delete it.
  PROFILE unloaded(nullptr, 0, 0);
  EXPECT_EQ(unloaded.GetString("S", "k", TEXTSPAN(out, sizeof out)), -1);
}

TEST(ProfileGet, IntAndUnsignedConvertTheWholeValue) {
  TEMPDIR dir;
  PROFILE* p = Load(dir,
                    "[N]\nnovalue\nempty=\nplain=42\nletters=12ab\nneg=-123456789\n"
                    "max=2147483647\nover=2147483648\nmin=-2147483648\nunder=-2147483649\n"
                    "umax=4294967295\nuover=4294967296\nminus1=-1\nlong=000000000012\n"
                    "huge=99999999999999999999999\nword=abc\nplus=+7\nhex=0x10\n");
  // Answer 0 means the whole value was converted and 1 means it was not. Text that stops being a
  // number still stores what came before, so "12ab" stores 12 and "0x10" stores 0, but a number
  // out of range leaves the output untouched. GetUnsigned takes negative numbers modulo 2^32:
  // -2147483649 becomes 4294967296 - 2147483649 = 2147483647.
  struct Case {
    const char* key;
    int intAnswer;
    int32_t intValue;  // kept at 777 when the answer leaves it
    int unsignedAnswer;
    uint32_t unsignedValue;
  } cases[] = {
      {"novalue", 0, 0, 0, 0},
      {"empty", 0, 0, 0, 0},
      {"plain", 0, 42, 0, 42},
      {"letters", 1, 12, 1, 12},
      {"neg", 0, -123456789, 0, uint32_t(-123456789)},
      {"max", 0, 2147483647, 0, 2147483647u},
      {"over", 1, 777, 0, 2147483648u},
      {"min", 0, INT32_MIN, 0, 2147483648u},
      {"under", 1, 777, 0, 2147483647u},
      {"umax", 1, 777, 0, 4294967295u},
      {"uover", 1, 777, 1, 777},
      {"minus1", 0, -1, 0, 4294967295u},
      {"long", 0, 12, 0, 12},
      {"huge", 1, 777, 1, 777},
      {"word", 1, 0, 1, 0},
      {"plus", 0, 7, 0, 7},
      {"hex", 1, 0, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    // Both outputs are set again for each key, so a value left by the previous case cannot pass
    // for this one's.
    int32_t i = 777;
    uint32_t u = 777;
    EXPECT_EQ(p->GetInt("N", c.key, &i), c.intAnswer);
    EXPECT_EQ(i, c.intValue);
    EXPECT_EQ(p->GetUnsigned("N", c.key, &u), c.unsignedAnswer);
    EXPECT_EQ(u, c.unsignedValue);
  }
  int32_t i = 5;
  // A missing key answers -1 and leaves the caller's value alone, so a default can be put in the
  // variable beforehand.
  EXPECT_EQ(p->GetInt("N", "missing", &i), -1);
  EXPECT_EQ(i, 5);
  p->Release();
}

// Keys are found in any case, but the value must be one of the upper-case words or the digits 1
// and 0. "yes", "Y" and "YESS" all answer 1 and leave the output as it was; 9 is used as the
// starting value since no accepted word produces it.
TEST(ProfileGet, BoolTakesOnlyTheExactWords) {
  TEMPDIR dir;
  PROFILE* p = Load(dir,
                    "[B]\non=ON\noff=OFF\nyes=YES\nno=NO\ntrue=TRUE\nfalse=FALSE\none=1\nzero=0\n"
                    "lower=yes\nletter=Y\nnovalue\nlonger=YESS\ntwo=2\n");
  struct Case {
    const char* key;
    int answer;
    int32_t value;  // 9 when left unchanged
  } cases[] = {{"on", 0, 1},     {"off", 0, 0},    {"yes", 0, 1},    {"no", 0, 0},
               {"true", 0, 1},   {"false", 0, 0},  {"one", 0, 1},    {"zero", 0, 0},
               {"lower", 1, 9},  {"letter", 1, 9}, {"novalue", 1, 9}, {"longer", 1, 9},
               {"two", 1, 9},    {"missing", -1, 9}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    int32_t v = 9;
    EXPECT_EQ(p->GetBool("B", c.key, &v), c.answer);
    EXPECT_EQ(v, c.value);
  }
  p->Release();
}

// GetStringByKeyPrefix takes the first key in the section that begins with the text, ignoring
// case, so an empty text finds the first key of all. GetStringByKeyName compares the text with the
// file name inside the key: for "C:\WINDOWS\SYSTEM\VMM32.VXD,1" that is "VMM32.VXD", without the
// directories and without the comma and what follows it. The extension belongs to the name, so
// "VMM32" alone finds nothing.
TEST(ProfileGet, ByKeyPrefixAndByKeyName) {
  TEMPDIR dir;
  PROFILE* p = Load(dir,
                    "[Other]\ntimer = 1\n"
                    "[Drivers]\n; timeout comment\n"
                    "C:\\WINDOWS\\SYSTEM\\VMM32.VXD,1 = loaded\n"
                    "device=C:\\x\\MODEM.DRV\nTimeout = 30\nbare\n");
  char key[64], value[64];
  TEXTSPAN k(key, sizeof key), v(value, sizeof value);
  // The answer is the length of the value and not of the key: 14 for "C:\x\MODEM.DRV". When
  // nothing matches, both outputs are expected to be empty strings.
  struct CASE {
    const char* how;  // "prefix" or "name"
    const char* section;
    const char* text;
    int answer;
    const char* key;
    const char* value;
  } cases[] = {
      {"prefix", "drivers", "TIME", 2, "Timeout", "30"},  // not the comment, not [Other]
      {"prefix", "Drivers", "", 6, "C:\\WINDOWS\\SYSTEM\\VMM32.VXD,1", "loaded"},
      {"prefix", "Drivers", "bar", 0, "bare", ""},  // a key without a value
      {"prefix", "Drivers", "Timeouts", -1, "", ""},
      {"prefix", "Nowhere", "T", -1, "", ""},
      {"name", "Drivers", "vmm32.vxd", 6, "C:\\WINDOWS\\SYSTEM\\VMM32.VXD,1", "loaded"},
      {"name", "Drivers", "device", 14, "device", "C:\\x\\MODEM.DRV"},  // no backslash in the key
      {"name", "Drivers", "VMM32", -1, "", ""},
      {"name", "Drivers", "MODEM.DRV", -1, "", ""},  // values are not names
      {"name", "Other", "TIMER", 1, "timer", "1"},
  };
  for (const CASE& c : cases) {
    SCOPED_TRACE(std::string(c.how) + " " + c.text);
    // Filling both buffers with letters leaves no NUL in them, so an output that a call failed to
    // set or to terminate cannot compare equal to the expected text.
    std::memset(key, 'k', sizeof key);
    std::memset(value, 'v', sizeof value);
    int answer = std::string(c.how) == "prefix" ? p->GetStringByKeyPrefix(c.section, c.text, k, v)
                                                : p->GetStringByKeyName(c.section, c.text, k, v);
    EXPECT_EQ(answer, c.answer);
    EXPECT_STREQ(key, c.key);
    EXPECT_STREQ(value, c.value);
  }
  // Cut to small outputs, NUL kept.
  char small[4];
  // Key and value are cut separately, each to its own span, and the answer counts the characters
  // of the value that were stored, here the 3 of "loa".
  EXPECT_EQ(p->GetStringByKeyName("Drivers", "vmm32.vxd", TEXTSPAN(small, 4), TEXTSPAN(value, 4)), 3);
  EXPECT_STREQ(small, "C:\\");
  EXPECT_STREQ(value, "loa");
  // A null section or an unloaded profile matches nothing.
  EXPECT_EQ(p->GetStringByKeyPrefix(nullptr, "T", k, v), -1);
  PROFILE empty(nullptr, 0, 0);
  EXPECT_EQ(empty.GetStringByKeyName("Drivers", "device", k, v), -1);
  p->Release();
}

// Runs the dialogue over the script and answers its result; `output` gets what it printed.
int Dialogue(const std::string& script, std::string* output) {
  std::istringstream in(script);
  std::ostringstream out;
  // The result is held until the printed text has been copied to the caller, so tests can look at
  // both.
  int rc = ProfileDialogue(in, out);
  *output = out.str();
  return rc;
}

TEST(ProfileDialogueTest, WritesDeletesAndLooksUpFromAScript) {
  TEMPDIR dir;
  dir.Write("D.INI", "[Drivers]\nC:\\SYS\\VMM32.VXD,1 = loaded\nTimeout = 30\n");
  std::string path = dir / "D.INI";
  std::string output;
  // The first line names the profile; after it come rounds of four lines: section, key, value and
  // action. W sets and writes, D deletes and writes, L only looks up. The script also mixes in a
  // lower-case "w" and a line ending in CR LF, which must be taken like the plain forms, and an
  // unknown action, after which the dialogue goes on to the next round.
  EXPECT_EQ(Dialogue(path + "\n"
                     "Drivers\nTimeout\n45\nW\n"
                     "drivers\nvmm32.vxd\n\nL\r\n"
                     "Drivers\nNewKey\nnew value\nw\n"
                     "Drivers\nNewKey\n\nD\n"
                     "Drivers\nx\ny\nQ\n"
                     "\n"
                     "Drivers\nnever\nreached\nL\n",
                     &output),
            0);
  // One round of W prints the result of the change, then the three kinds of lookup and the list of
  // keys, so this block also shows that the new value is found at once.
  EXPECT_NE(output.find("Set: 1  Write: 0\nGetString: 2 \"45\"\n"
                        "GetStringByKeyPrefix: 2 \"Timeout\" = \"45\"\n"
                        "GetStringByKeyName: 2 \"Timeout\" = \"45\"\n"
                        "Keys: \"C:\\SYS\\VMM32.VXD,1\" \"Timeout\"\n"),
            std::string::npos)
      << output;
  // The key begins with "C:\SYS", so the exact and the prefix lookup both miss "vmm32.vxd" and
  // only the lookup by file name finds it.
  EXPECT_NE(output.find("GetString: -1 \"\"\nGetStringByKeyPrefix: -1 \"\" = \"\"\n"
                        "GetStringByKeyName: 6 \"C:\\SYS\\VMM32.VXD,1\" = \"loaded\"\n"),
            std::string::npos)
      << output;
  EXPECT_NE(output.find("Deleted: 1  Write: 0\n"), std::string::npos) << output;
  EXPECT_NE(output.find("Unknown action \"Q\": W, D or L\n"), std::string::npos) << output;
  EXPECT_EQ(output.find("never"), std::string::npos);  // the empty section ended it
  // NewKey was written in one round and deleted in a later one, so its absence here shows that the
  // deletion reached the disk too.
  EXPECT_EQ(dir.Read("D.INI"), "[Drivers]\nC:\\SYS\\VMM32.VXD,1 = loaded\nTimeout = 45\n");
}

// Trouble with the profile name, whether absent, too long or naming a file that cannot be read,
// ends the dialogue with 1. Once the profile is open, a bad answer or an early end of the input
// still gives 0 and is only reported in the output.
TEST(ProfileDialogueTest, EmptyMissingOversizedAndGarbageInputFailClearly) {
  TEMPDIR dir;
  dir.Write("D.INI", "[A]\nk = v\n");
  std::string path = dir / "D.INI";
  struct CASE {
    const char* what;
    std::string script;
    int rc;
    const char* says;
  } cases[] = {
      {"no input", "", 1, "No profile file given\n"},
      {"empty name", "\n", 1, "No profile file given\n"},
      {"missing file", dir / "NONE.INI" + "\n", 1, "Cannot read "},
      {"oversized name", std::string(5000, 'n') + "\n", 1, "Profile file name too long\n"},
      {"oversized answer", path + "\nA\n" + std::string(3000, 'k') + "\nv\nL\n", 0,
       "Input line too long\n"},
      {"binary action", path + "\nA\nk\nv\n\x01\xff\n", 0, "Unknown action"},
      {"input ends mid-round", path + "\nA\nk", 0, "Key: "},
  };
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.what);
    std::string output;
    EXPECT_EQ(Dialogue(c.script, &output), c.rc);
    EXPECT_NE(output.find(c.says), std::string::npos) << output;
    EXPECT_EQ(output.find("GetString"), std::string::npos);  // nothing looked up
  }
  // None of the cases may have written to the profile: the text is still "k = v", exactly as it
  // was put there.
  EXPECT_EQ(dir.Read("D.INI"), "[A]\nk = v\n");
}

// A new key goes after the last line of its section that is not blank, so it follows "a=1" or a
// trailing comment and stays ahead of the blank lines that part it from the next section. A key
// that exists keeps its place and its spelling: setting "k" where the file has "K" gives "K = 2".
TEST(ProfileSet, NewKeysAndSectionsLandInPlace) {
  // A null key adds the value as a line of its own. A null value empties an existing key, giving
  // "k = ", but makes a new key without a value, giving "k =". With first at 1 a new section goes
  // to the start of the file instead of the end.
  struct Case {
    const char* name;
    const char* in;
    const char* section;
    const char* key;
    const char* value;
    int first;
    const char* out;
  } cases[] = {
      {"before trailing blank lines", "[A]\na=1\n\n\n[B]\nb=2\n", "A", "n", "v", 0,
       "[A]\na = 1\nn = v\n\n\n[B]\nb = 2\n"},
      {"after a trailing comment", "[A]\na=1\n; note\n\n[B]\n", "A", "n", "v", 0,
       "[A]\na = 1\n; note\nn = v\n\n[B]\n\n"},
      {"existing key replaced", "[A]\nK=1\n", "a", "k", "2", 0, "[A]\nK = 2\n"},
      {"null value empties", "[A]\nk=1\n", "A", "k", nullptr, 0, "[A]\nk = \n"},
      {"new key without value", "[A]\n", "A", "k", nullptr, 0, "[A]\nk =\n\n"},
      {"new section at the end", "[A]\na=1\n", "B", "b", "2", 0, "[A]\na = 1\n\n[B]\nb = 2\n"},
      {"new section first", "[A]\na=1\n", "B", "b", "2", 1, "[B]\nb = 2\n\n[A]\na = 1\n"},
      {"value-only line", "[A]\na=1\n", "A", nullptr, "; added", 0, "[A]\na = 1\n; added\n"},
      {"empty section gets its first key", "[E]\n[B]\nb=1\n", "E", "k", "v", 0,
       "[E]\nk = v\n\n[B]\nb = 1\n"},
      {"into an empty profile", "", "A", "k", "v", 0, "[A]\nk = v\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TEMPDIR dir;
    PROFILE* p = Load(dir, c.in);
    EXPECT_EQ(p->SetString(c.section, c.key, c.value, c.first), 1);
    EXPECT_EQ(p->Write(), 0);
    EXPECT_EQ(dir.Read("T.INI"), c.out);
    p->Release();
  }
}

// A carriage return or line feed in any of the three texts is refused, since Write would turn it
// into further lines: the first value below would add a section [Admin] with a key of its own.
TEST(ProfileSet, RefusesLineBreaksAndWorksOnlyWhenLoaded) {
  TEMPDIR dir;
  PROFILE* p = Load(dir, "[A]\nk=1\n");
  EXPECT_EQ(p->SetString("A", "k", "x\n[Admin]\npassword=x"), 0);
  EXPECT_EQ(p->SetString("A", "k\r", "x"), 0);
  EXPECT_EQ(p->SetString("A\n", "k", "x"), 0);
  EXPECT_EQ(p->SetString(nullptr, "k", "x"), 0);
  // The refused calls must not have changed the value in part; it is still the one loaded.
  EXPECT_EQ(p->Get("A", "k"), "1");
  p->Release();
  PROFILE unloaded(nullptr, 0, 0);
  EXPECT_EQ(unloaded.SetString("A", "k", "v"), 0);
  EXPECT_EQ(unloaded.Rows().Count(), 0);
}

// What Write would make of these could not be read back as the same section,
// key or line of text: refused, and nothing changes.
TEST(ProfileSet, RefusesNamesAndLinesThatWouldNotReadBack) {
  // Each refused text would change its meaning on the way through the file. For example, key "a=b"
  // with value "x" would be written "a=b = x" and read back as key "a" with value "b = x", because
  // the first equals sign splits the line.
  struct Case {
    const char* section;
    const char* key;
    const char* value;
  } cases[] = {
      {"A", "", "x"},                              // an empty key
      {"A", " k", "x"},                            // blanks around a key
      {"A", "k\t", "x"},       {"A", "a=b", "x"},  // '=' inside a key
      {"A", ";k", "x"},                            // reads as a comment
      {"A", "[k", "x"},                            // reads as a section
      {"A", "{k", "x"},        {" A", "k", "x"},   // blanks around a section name
      {"a]b", "k", "x"},                           // no form of section line carries it
      {"A", nullptr, "k = v"},                     // a line of text that reads as a key
      {"A", nullptr, "[B]"},                       // ... or as a section
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.section) + "|" + (c.key ? c.key : "(null)") + "|" + c.value);
    TEMPDIR dir;
    PROFILE* p = Load(dir, "[A]\nk=1\n");
    // The count is taken before the call so that a refusal which still left a row behind would
    // show.
    int32_t rows = p->Rows().Count();
    EXPECT_EQ(p->SetString(c.section, c.key, c.value), 0);
    EXPECT_EQ(p->Rows().Count(), rows);
    p->Release();
  }
  // Names and lines that do read back are taken, and written so that they do.
  TEMPDIR dir;
  PROFILE* p = Load(dir, "");
  // A brace at the start of a name is no obstacle, because such a section can be written in square
  // brackets, as "[{x}y]".
  EXPECT_EQ(p->SetString("{x}y", "k", "1"), 1);
  EXPECT_EQ(p->SetString("{brace", "k", "2"), 1);
  EXPECT_EQ(p->SetString("A", nullptr, "; note"), 1);
  // Blanks around a value are accepted, unlike those around a key, but they do not last: " v "
  // reads back as "v".
  EXPECT_EQ(p->SetString("A", "key with blanks", " v "), 1);
  EXPECT_EQ(p->Write(), 0);
  p->Release();
  // The second profile is built from the written file alone, so the values found in it have passed
  // through both Write and the reader.
  PROFILE* q = Load(dir, dir.Read("T.INI"));
  EXPECT_EQ(q->Get("{x}y", "k"), "1");
  EXPECT_EQ(q->Get("{brace", "k"), "2");
  EXPECT_EQ(q->Get("A", "key with blanks"), "v");
  q->Release();
}

// MarkDeleted hides a row from lookups and from Write but keeps it in memory, while Delete removes
// it. A null key matches any row of the section, and the third argument of Delete narrows the
// match to one value.
TEST(ProfileSet, DeleteAndMarkDeleted) {
  TEMPDIR dir;
  PROFILE* p = Load(dir, "[A]\na=1\nb=2\nb=3\n[B]\nc=4\n[A]\nd=5\n");
  // Only the first match is marked: of the two rows with key b, b=2 is hidden and b=3 is then
  // found.
  EXPECT_EQ(p->MarkDeleted("A", "B"), 1);
  EXPECT_EQ(p->Get("A", "b"), "3");  // the marked row is no longer found
  EXPECT_EQ(p->MarkDeleted("B", nullptr), 1);
  EXPECT_EQ(p->Delete("a", nullptr, "5"), 1);
  EXPECT_EQ(p->Write(), 0);
  // Section B is gone from the file as well, since its only row was marked.
  EXPECT_EQ(dir.Read("T.INI"), "[A]\na = 1\nb = 3\n");
  // The three rows removed are a=1, the marked b=2 and b=3; d=5 went earlier. The one row left is
  // the marked c=4 of section B.
  EXPECT_EQ(p->Delete("A", nullptr), 3);  // marked rows match too
  EXPECT_EQ(p->Rows().Count(), 1);
  p->Release();
}

// Names are stored one after another, each ended by a NUL, with one more NUL to end the list: "k1"
// and "k2" take 3 + 3 + 1 = 7 bytes. An empty span asks for the length alone. Where a section is
// split, the key list covers its first part, so k3 is not in it, while the section list names A
// twice.
TEST(ProfileNames, KeyAndSectionListsWithLimitedRoom) {
  TEMPDIR dir;
  PROFILE* p = Load(dir, "[A]\nk1=1\n; c\nk2\n[B]\nx=1\n[A]\nk3=3\n");
  char out[64];
  EXPECT_EQ(p->GetKeyNames("a", TEXTSPAN(out, sizeof out)), 7);
  EXPECT_EQ(std::string(out, 7), std::string("k1\0k2\0\0", 7));
  EXPECT_EQ(p->GetKeyNames("A", TEXTSPAN()), 7);
  // Names are stored whole or not at all: after "k1" and its NUL, 3 bytes are used and "k2" needs
  // 3 more, so the list ends at 4 with its final NUL.
  EXPECT_EQ(p->GetKeyNames("A", TEXTSPAN(out, 5)), 4);  // "k2" does not fit
  EXPECT_EQ(std::string(out, 4), std::string("k1\0\0", 4));
  EXPECT_EQ(p->GetKeyNames("A", TEXTSPAN(out, 6)), 6);  // no room for the final NUL
  EXPECT_EQ(p->GetKeyNames("none", TEXTSPAN(out, sizeof out)), 0);
  EXPECT_EQ(p->GetKeyNames(nullptr, TEXTSPAN()), 22);  // A k1 A A k2 B x A k3, final NUL
  EXPECT_EQ(p->GetSectionNames(TEXTSPAN(out, sizeof out)), 7);
  EXPECT_EQ(std::string(out, 7), std::string("A\0B\0A\0\0", 7));
  p->Release();
}

// A name the list cannot carry (empty, or holding a NUL) is left out; it must not
// end the list and hide the names after it.
TEST(ProfileNames, NamesTheListCannotCarryAreLeftOut) {
  using namespace std::string_literals;
  // The texts are std::string made with the s suffix because they hold NULs; a plain character
  // pointer would end at the first one.
  struct CASE {
    const char* what;
    std::string text;
    std::string keys;      // GetKeyNames("A")
    std::string sections;  // GetSectionNames
  };
  const CASE cases[] = {
      {"NUL in a key", "[A]\nk\0x = 1\nk2 = 2\n"s, "k2\0\0"s, "A\0\0"s},
      {"key of NULs only", "[A]\n\0\0\nk2\n"s, "k2\0\0"s, "A\0\0"s},
      {"NUL in a section", "[A]\nk1\n[B\0C]\nx\n[D]\ny\n"s, "k1\0\0"s, "A\0D\0\0"s},
      {"empty section", "[]\nx\n[A]\nk1\n"s, "k1\0\0"s, "A\0\0"s},
  };
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.what);
    TEMPDIR dir;
    PROFILE* p = Load(dir, c.text);
    char out[64];
    int n = p->GetKeyNames("A", TEXTSPAN(out, sizeof out));
    // A negative answer is turned into 0 before the cast, since as a size_t it would ask for an
    // enormous string.
    EXPECT_EQ(std::string(out, size_t(n > 0 ? n : 0)), c.keys);
    // The length asked for without a buffer must leave out the same names as the list itself, or
    // callers would size their buffers wrongly.
    EXPECT_EQ(p->GetKeyNames("A", TEXTSPAN()), int(c.keys.size()));
    n = p->GetSectionNames(TEXTSPAN(out, sizeof out));
    EXPECT_EQ(std::string(out, size_t(n > 0 ? n : 0)), c.sections);
    p->Release();
  }
}

TEST(ProfileFiles, MissingFileAndReadingTwice) {
  TEMPDIR dir;
  // This does not go through Load, which would write the file first and expect a successful read.
  PROFILE* p = new PROFILE((dir / "NONE.INI").c_str());
  p->AddRef();
  EXPECT_EQ(p->LastResult(), 9999);
  EXPECT_FALSE(p->IsLoaded());
  EXPECT_EQ(p->Write(), -1);  // an unloaded profile touches no file
  EXPECT_FALSE(dir.Exists("NONE.INI"));
  EXPECT_FALSE(dir.Exists("NONE.TMP"));
  // With 0 as its second argument Read accepts the missing file and gives an empty profile that
  // can be filled. The null name keeps the one from the constructor, as the later Write to
  // NONE.INI shows.
  EXPECT_EQ(p->Read(nullptr, 0), 0);  // without reporting: loaded empty
  EXPECT_TRUE(p->IsLoaded());
  // Reading into a profile that is already loaded is not an ordinary failure with a return value:
  // it ends in an abend with code PRO101.
  EXPECT_ABEND(p->Read(), "PRO101");
  p->SetString("S", "k", "v");
  EXPECT_EQ(p->Write(), 0);
  EXPECT_EQ(dir.Read("NONE.INI"), "[S]\nk = v\n");
  p->Release();
}

// Only a dot in the last part of the path counts as the start of an extension, so "cfg.d/KESTRIL"
// gains ".TMP" and its directory is left alone. A target that already ends in ".TMP" gets a second
// one, because otherwise the temporary file and the target would be the same file.
TEST(ProfileFiles, TemporaryNameComesFromTheFileNamePart) {
  struct Case {
    const char* target;
    const char* temp;
  } cases[] = {{"cfg.d/KESTRIL", "cfg.d/KESTRIL.TMP"},
               {"dir/KESTRIL.INI", "dir/KESTRIL.TMP"},
               {"KESTRIL.cfg", "KESTRIL.TMP"},
               {"a.b/c.d.INI", "a.b/c.d.TMP"},
               {"X.TMP", "X.TMP.TMP"},
               {"plain", "plain.TMP"}};
  for (const Case& c : cases) EXPECT_EQ(ProfileTempName(c.target), c.temp) << c.target;
}

TEST(ProfileFiles, RewriteReplacesTheFileInOneStepAndKeepsItsMode) {
  TEMPDIR dir;
  PROFILE* p = Load(dir, "[A]\nk=1\n", "KESTRIL.INI");
  // SetFileMode has not been called at this point, so this half covers a rewrite carrying over the
  // mode of the file it replaces.
  ASSERT_EQ(::chmod((dir / "KESTRIL.INI").c_str(), 0600), 0);
  p->SetString("A", "k", "2");
  EXPECT_EQ(p->Write(), 0);
  EXPECT_EQ(dir.Read("KESTRIL.INI"), "[A]\nk = 2\n");
  EXPECT_FALSE(dir.Exists("KESTRIL.TMP"));
  EXPECT_EQ(dir.Mode("KESTRIL.INI"), 0600u);
  // A new file gets the mode asked for.
  p->SetFileMode(0600);
  EXPECT_EQ(p->Write((dir / "OTHER.INI").c_str()), 0);
  EXPECT_EQ(dir.Mode("OTHER.INI"), 0600u);
  // Appending adds to the end.
  EXPECT_EQ(p->Write((dir / "OTHER.INI").c_str(), 1), 0);
  EXPECT_EQ(dir.Read("OTHER.INI"), "[A]\nk = 2\n[A]\nk = 2\n");
  p->Release();
}

// A profile holding secrets is written through a copy that is owner-only from
// its creation: never a stale copy someone holds open, never through a link.
TEST(ProfileFiles, SecretFilesAreOwnerOnlyFromTheirFirstByte) {
  TEMPDIR dir;
  PROFILE* p = Load(dir, "[A]\nk=1\n", "PHONEBK.INI");
  ASSERT_EQ(::chmod((dir / "PHONEBK.INI").c_str(), 0644), 0);
  // A mode asked for wins over that of the existing file: 0644 on the old PHONEBK.INI becomes 0600
  // after the rewrite.
  p->SetFileMode(0600);
  p->SetString("A", "Password", "secret");
  dir.Write("PHONEBK.TMP", "");
  ASSERT_EQ(::chmod((dir / "PHONEBK.TMP").c_str(), 0644), 0);
  // An open descriptor stays with the file it was opened on, even when the name is removed or
  // given to another file. Reading from it after Write therefore tells whether the old temporary
  // file was filled or a new one was made in its place.
  int held = ::open((dir / "PHONEBK.TMP").c_str(), O_RDONLY);
  ASSERT_GE(held, 0);
  EXPECT_EQ(p->Write(), 0);
  EXPECT_EQ(dir.Mode("PHONEBK.INI"), 0600u);
  char bytes[64];
  EXPECT_EQ(::read(held, bytes, sizeof bytes), 0);  // the stale copy never saw a byte
  ::close(held);

  dir.Write("OUTSIDE", "untouched");
  // The name is free for the link because the first Write renamed its temporary file to
  // PHONEBK.INI. If the second Write opened the name and followed the link, it would overwrite
  // OUTSIDE.
  ASSERT_EQ(::symlink((dir / "OUTSIDE").c_str(), (dir / "PHONEBK.TMP").c_str()), 0);
  EXPECT_EQ(p->Write(), 0);
  EXPECT_EQ(dir.Read("OUTSIDE"), "untouched");
  EXPECT_EQ(dir.Mode("PHONEBK.INI"), 0600u);
  EXPECT_NE(dir.Read("PHONEBK.INI").find("secret"), std::string::npos);
  p->Release();
}

// Write fills the temporary file first and renames it over the target last, so a failure at either
// step must leave KESTRIL.INI with its old text, although the profile in memory already holds k=2.
TEST(ProfileFiles, FailedRewritesLeaveTheOldFileWhole) {
  TEMPDIR dir;
  const std::string old = "[A]\nk=1\n";
  PROFILE* p = Load(dir, old, "KESTRIL.INI");
  p->SetString("A", "k", "2");
  // The temporary file cannot be created.
  std::filesystem::create_directory(dir / "KESTRIL.TMP");
  // A directory already has the temporary name, so no file can be created there.
  EXPECT_EQ(p->Write(), 9999);
  EXPECT_EQ(p->LastResult(), 9999);
  EXPECT_EQ(dir.Read("KESTRIL.INI"), old);
  std::filesystem::remove(dir / "KESTRIL.TMP");
  // The rename fails (the target is a directory that is not empty): nothing is lost.
  std::filesystem::create_directories(dir / "D.INI/inside");
  EXPECT_EQ(p->Write((dir / "D.INI").c_str()), -1);
  EXPECT_TRUE(std::filesystem::is_directory(dir / "D.INI/inside"));
  // When only the rename fails, the temporary file stays behind with the complete new text.
  EXPECT_EQ(dir.Read("D.TMP"), "[A]\nk = 2\n");
  // A write error on the output.
  if (std::filesystem::exists("/dev/full")) {
    // On Linux each write to /dev/full fails as if the disk were full, which gives a write error
    // without filling one. Systems without the device skip this check.
    EXPECT_EQ(p->Write("/dev/full", 1), 9994);
  }
  EXPECT_EQ(dir.Read("KESTRIL.INI"), old);
  p->Release();
}

TEST(ProfileFiles, LongValuesAndLinesSurviveWhole) {
  TEMPDIR dir;
  std::string value(5000, 'v');
  // Every seventh character is replaced by a letter that depends on its position, so a piece lost,
  // doubled or moved would show, which it would not in a run of equal letters.
  for (size_t i = 0; i < value.size(); i += 7) value[i] = char('a' + i % 26);
  std::string longComment = ";" + std::string(100000, 'c');
  PROFILE* p = Load(dir, "[A]\n" + longComment + "\nafter=1\n");
  EXPECT_EQ(p->SetString("A", "big", value.c_str()), 1);
  EXPECT_EQ(p->Write(), 0);
  p->Release();

  PROFILE* q = Load(dir, dir.Read("T.INI"));
  std::string out(6000, '\0');
  // The buffer has 1000 bytes to spare, so the answer of 5000 is the full length and not the
  // result of a cut.
  EXPECT_EQ(q->GetString("A", "big", TEXTSPAN(out.data(), int32_t(out.size()))), 5000);
  EXPECT_EQ(out.substr(0, 5000), value);
  EXPECT_EQ(q->Get("A", "after"), "1");
  EXPECT_EQ(q->Rows().Count(), 3);  // one row per line, never a split line
  EXPECT_EQ(q->Write(), 0);
  q->Release();
  EXPECT_EQ(dir.Read("T.INI"), "[A]\n" + longComment + "\nafter = 1\nbig = " + value + "\n");
}

TEST(ProfileFiles, MalformedAndBinaryInputLoadsWithoutLosingLines) {
  // A fixed pseudo-random byte stream with every byte value, NULs included.
  std::string garbage;
  // A linear congruential generator with a fixed start gives the same bytes on every run. The
  // unsigned arithmetic wraps at 2^32 by definition, and the bytes come from the upper half
  // because the low bits of such a generator repeat after short periods.
  uint32_t x = 12345;
  for (int i = 0; i < 20000; ++i) {
    x = x * 1103515245u + 12345u;
    garbage += char(x >> 16);
  }
  // The length 13 in the case with NULs counts the 12 characters spelled out and the NUL that ends
  // the literal; without a length the string would stop after "k".
  struct Case {
    const char* name;
    std::string text;
  } cases[] = {
      {"binary", garbage},
      {"broken section lines", "[\n[unclosed\n{\n}\n]\n[]\n"},
      {"equals only", "=\n==\n= v\n"},
      {"nul bytes", std::string("k\0ey=v\0al\n\0\n", 13)},
      {"lone carriage returns", "\r\n\r\r\nk=\rv\r\n"},
      {"truncated", "[Sec"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TEMPDIR dir;
    // The newline in front closes whatever unfinished line the case ends with, so [Good] starts
    // its own line. Finding its key afterwards shows that reading went on to the end of the input.
    std::string text = c.text + "\n[Good]\nkey=value\n";
    PROFILE* p = Load(dir, text);
    EXPECT_TRUE(p->IsLoaded());
    EXPECT_EQ(p->Get("Good", "key"), "value");
    EXPECT_EQ(p->Write(), 0);
    std::string once = dir.Read("T.INI");
    int32_t p_rows = p->Rows().Count();
    p->Release();
    // What was written reads back, and from then on the text no longer changes.
    PROFILE* q = Load(dir, once);
    EXPECT_EQ(q->Get("Good", "key"), "value");
    EXPECT_GE(q->Rows().Count(), p_rows);  // written blank lines may add rows, never lose one
    EXPECT_EQ(q->Write(), 0);
    q->Release();
    // The first rewrite may still change the layout, so stability is tested from the second text
    // on: another round trip must return it byte for byte.
    std::string twice = dir.Read("T.INI");
    EXPECT_TRUE(RoundTrip(twice) == twice);  // not printed: the text is binary
  }
}

TEST(ProfileFiles, BinaryLinesKeepEveryByte) {
  TEMPDIR dir;
  // The length is given because the text has a NUL in the middle, where a plain literal would end.
  // Comment lines are kept exactly as they are, not trimmed or cut as keys and values can be.
  std::string comment = std::string("; a\0b\x01\xff", 7);
  PROFILE* p = Load(dir, "[A]\n" + comment + "\n");
  EXPECT_EQ(p->Write(), 0);
  EXPECT_EQ(dir.Read("T.INI"), "[A]\n" + comment + "\n");
  p->Release();
}

}  // namespace
