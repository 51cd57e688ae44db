/*
 * Checks that a password survives being stored as text and read back, and that the files meant to
 * hold it get mode 0600. A plain text goes into a PASSWORD, Encode scrambles it against a key and
 * writes it quoted and escaped into a caller's span, and Decode takes the same steps backwards.
 * The key is shared by the whole process, so a test that changes it has to put the default back
 * before the next one runs. The file tests work in a temporary directory of their own.
 */
#include "platform/password.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <string>

namespace {

std::string Encoded(const PASSWORD& p, int size = PASSWORD_ENCODED_SIZE) {
  // The fill is not zero, so a missing terminator shows up as trailing 0x7f characters in the
  // result.
  std::string out(size_t(size), '\x7f');
  if (!p.Encode(TEXTSPAN(out.data(), size))) return "<refused>";
  return std::string(out.c_str());
}

// Restores the built-in key after a test that changes it.
struct KEYGUARD {
  // Done in a destructor because a failed ASSERT leaves the test body early, and the pinned text
  // elsewhere needs the default key.
  ~KEYGUARD() { SetPasswordKey(nullptr); }
};

// ---- round trips ----

TEST(Password, EncodeThenDecodeGivesThePasswordBack) {
  std::string longest;
  // For a length of 63 this runs from '!' (33) to '_' (95), so the quote and the backslash are
  // among the characters.
  for (int i = 0; i < PASSWORD_MAX_LENGTH; ++i) longest += char('!' + i);
  const std::string cases[] = {
      "",
      "a",
      "secret",
      longest,
      "quote\" back\\slash",
      "\x01\x7f\x80\xff high and low",
  };
  for (const std::string& plain : cases) {
    SCOPED_TRACE(plain);
    PASSWORD original(plain.c_str());
    std::string stored = Encoded(original);
    ASSERT_NE(stored, "<refused>");
    EXPECT_EQ(stored.front(), '"');
    EXPECT_EQ(stored.back(), '"');
    // Starts with other text so that the empty case proves Decode replaces what was there.
    PASSWORD back("previous");
    EXPECT_EQ(back.Decode(stored.c_str()), 1);
    EXPECT_EQ(std::string(back.Text()), plain);
    // Copies carry the text too.
    PASSWORD copy(back);
    EXPECT_STREQ(copy.Text(), plain.c_str());
  }
  EXPECT_EQ(Encoded(PASSWORD()), "\"\"");
  EXPECT_EQ(Encoded(PASSWORD(nullptr)), "\"\"");
}

TEST(Password, StoredFormDoesNotShowThePassword) {
  std::string stored = Encoded(PASSWORD("secret"));
  EXPECT_EQ(stored.find("secret"), std::string::npos);
  // Pinned: every stored password depends on the default key, so a change to the
  // key or the scrambling would make existing files unreadable.
  PASSWORD p;
  EXPECT_EQ(p.Decode(stored.c_str()), 1);
  EXPECT_STREQ(p.Text(), "secret");
  // The key byte depends on the position: the 'e' at index 1 stays 'e', while the one at index 4
  // is stored as \x17.
  EXPECT_EQ(stored, "\"$e\\r\\x16\\x17\\x15\"");  // 'e' equals its key byte
}

TEST(Password, ByteEqualToItsKeyByteIsStoredUnchanged) {
  // The first characters of the key, at their own positions, match their key bytes.
  std::string plain(DefaultPasswordKey(), 8);
  std::string stored = Encoded(PASSWORD(plain.c_str()));
  EXPECT_EQ(stored, "\"" + plain + "\"");
  PASSWORD back;
  EXPECT_EQ(back.Decode(stored.c_str()), 1);
  EXPECT_EQ(std::string(back.Text()), plain);
}

TEST(Password, ScrambleKeepsLengthNeverMakesNulAndUndoesItself) {
  const char* key = DefaultPasswordKey();
  // Runs two positions past the key's end to cover the wrap: at PASSWORD_KEY_LENGTH the first key
  // byte is used again.
  for (int pos = 0; pos < PASSWORD_KEY_LENGTH + 2; ++pos) {
    for (int byte = 1; byte < 256; ++byte) {
      char text[PASSWORD_KEY_LENGTH + 4];
      std::memset(text, 'x', size_t(pos));
      text[pos] = char(byte);
      text[pos + 1] = '\0';
      PASSWORD::ScrambleText(TEXTSPAN(text, 0));  // the span's length is not used
      ASSERT_EQ(std::strlen(text), size_t(pos + 1)) << pos << " " << byte;
      // XOR of two equal bytes would give 0 and end the text early, so such a byte is left alone.
      if (char(byte) == key[pos % PASSWORD_KEY_LENGTH]) {
        EXPECT_EQ(text[pos], char(byte));
      }
      // The second pass cannot confuse the two cases: a changed byte could equal its key byte only
      // if the original had been 0, which a text never contains.
      PASSWORD::ScrambleText(TEXTSPAN(text, 0));
      ASSERT_EQ(text[pos], char(byte)) << pos;
    }
  }
  PASSWORD::ScrambleText(TEXTSPAN());  // no text: nothing happens
}

TEST(Password, LongerTextsAreCutTo63) {
  std::string plain(80, 'p');
  // Index 62 is the last character kept and 63 the first one dropped, so a cut that is off by one
  // changes the result.
  plain[62] = 'L';
  plain[63] = 'X';
  PASSWORD p(plain.c_str());
  EXPECT_EQ(std::strlen(p.Text()), 63u);
  EXPECT_EQ(std::string(p.Text()), plain.substr(0, 63));
  EXPECT_EQ(PASSWORD::Fits(plain.substr(0, 63).c_str()), 1);
  EXPECT_EQ(PASSWORD::Fits(plain.substr(0, 64).c_str()), 0);
  EXPECT_EQ(PASSWORD::Fits(nullptr), 1);
  // What is stored is the cut password.
  PASSWORD back;
  EXPECT_EQ(back.Decode(Encoded(p).c_str()), 1);
  EXPECT_STREQ(back.Text(), p.Text());
}

// ---- stored text from files ----

TEST(Password, MalformedStoredTextIsRefusedAndLeavesItEmpty) {
  std::string sixtyFour = "\"" + std::string(64, 'a') + "\"";
  std::string sixtyFourEscaped = "\"";
  // The limit counts decoded bytes: these 256 stored characters give 64 bytes, one more than fits.
  for (int i = 0; i < 64; ++i) sixtyFourEscaped += "\\x41";
  sixtyFourEscaped += "\"";
  struct CASE {
    const char* name;
    std::string stored;
  } cases[] = {
      {"truncated quote", "\"abc"},
      {"lone quote", "\""},
      {"quote only at the end", "abc\""},
      {"quote inside", "\"a\"b\""},
      {"escaped closing quote", "\"abc\\\""},
      {"backslash at the end", "abc\\"},
      {"bad escape", "\"\\q\""},
      {"hex cut short", "\"\\x4\""},
      {"hex at the end", "\"\\x\""},
      {"escaped NUL", "\"ab\\0cd\""},
      {"hex NUL", "\"\\x00\""},
      {"64 characters", sixtyFour},
      {"64 escaped bytes", sixtyFourEscaped},
      {"oversized", "\"" + std::string(5000, 'z') + "\""},
  };
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.name);
    // The earlier text must be gone after a refusal, so a caller that ignores the result does not
    // go on with an old password.
    PASSWORD p("previous");
    EXPECT_EQ(p.Decode(c.stored.c_str()), 0);
    EXPECT_STREQ(p.Text(), "");
  }
  PASSWORD p("previous");
  EXPECT_EQ(p.Decode(nullptr), 0);
  EXPECT_STREQ(p.Text(), "");
}

TEST(Password, EmptyAndUnquotedStoredTexts) {
  PASSWORD p("previous");
  EXPECT_EQ(p.Decode("\"\""), 1);
  EXPECT_STREQ(p.Text(), "");
  PASSWORD q("previous");
  // An empty stored text is an empty password and succeeds, unlike a null pointer, which is
  // refused.
  EXPECT_EQ(q.Decode(""), 1);
  EXPECT_STREQ(q.Text(), "");
  // Without quotes the same escapes read the same password.
  std::string stored = Encoded(PASSWORD("secret"));
  PASSWORD r;
  EXPECT_EQ(r.Decode(stored.substr(1, stored.size() - 2).c_str()), 1);
  EXPECT_STREQ(r.Text(), "secret");
}

// ---- output room ----

TEST(Password, TooSmallOutputKeepsThePassword) {
  PASSWORD p("secret");
  std::string stored = Encoded(p);
  // One more for the terminator. "secret" is stored in 18 characters, so sizes 0 to 18 must fail
  // and 19 is the first that works.
  int needed = int(stored.size()) + 1;
  for (int size = 0; size < needed; ++size) {
    SCOPED_TRACE(size);
    std::string out(size_t(size) + 1, '#');  // one guard byte past the span
    EXPECT_EQ(p.Encode(TEXTSPAN(out.data(), size)), 0);
    EXPECT_STREQ(p.Text(), "secret");
    // With size 0 there is no room even for a terminator, and out[0] is the guard byte itself.
    if (size > 0) {
      EXPECT_EQ(out[0], '\0');
    }
    EXPECT_EQ(out[size_t(size)], '#');
  }
  EXPECT_EQ(Encoded(p, needed), stored);
}

TEST(Password, WorstCaseFitsTheAdvertisedRoom) {
  // Every scrambled byte a control byte without a letter escape: four characters each.
  const char* key = DefaultPasswordKey();
  char plain[PASSWORD_MAX_LENGTH + 1] = {};
  // Each byte scrambles to 0x01, stored as \x01. For 63 characters that is 63 * 4 + 2 = 254, plus
  // the terminator. The key is indexed without wrapping, so it must be at least as long as the
  // longest password.
  for (int i = 0; i < PASSWORD_MAX_LENGTH; ++i) plain[i] = char(key[i] ^ 0x01);
  PASSWORD p(plain);
  std::string stored = Encoded(p, PASSWORD_ENCODED_SIZE);
  EXPECT_EQ(stored.size(), size_t(2 + PASSWORD_MAX_LENGTH * 4));
  PASSWORD back;
  EXPECT_EQ(back.Decode(stored.c_str()), 1);
  EXPECT_STREQ(back.Text(), plain);
}

// ---- the key setting ----

TEST(PasswordKey, SettingChangesTheStoredFormAndDefaultReadsExistingText) {
  KEYGUARD guard;
  std::string withDefault = Encoded(PASSWORD("secret"));

  ASSERT_EQ(SetPasswordKey("another key"), 1);
  std::string withOther = Encoded(PASSWORD("secret"));
  EXPECT_NE(withOther, withDefault);
  PASSWORD p;
  EXPECT_EQ(p.Decode(withOther.c_str()), 1);
  EXPECT_STREQ(p.Text(), "secret");
  // The result 1 only says that the text was well formed; Decode does not tell that another key
  // was used to store it.
  EXPECT_EQ(p.Decode(withDefault.c_str()), 1);
  EXPECT_STRNE(p.Text(), "secret");  // text stored under another key does not read back

  // A short key is repeated: "ab" acts as "abab...".
  std::string repeated(PASSWORD_KEY_LENGTH, 'a');
  for (int i = 1; i < PASSWORD_KEY_LENGTH; i += 2) repeated[size_t(i)] = 'b';
  ASSERT_EQ(SetPasswordKey("ab"), 1);
  std::string withShort = Encoded(PASSWORD("secret"));
  ASSERT_EQ(SetPasswordKey(repeated.c_str()), 1);
  EXPECT_EQ(Encoded(PASSWORD("secret")), withShort);

  // Too long a key is refused and the key stays.
  EXPECT_EQ(SetPasswordKey(std::string(PASSWORD_KEY_LENGTH + 1, 'k').c_str()), 0);
  EXPECT_EQ(Encoded(PASSWORD("secret")), withShort);

  // Back to the default: existing text reads again.
  ASSERT_EQ(SetPasswordKey(""), 1);
  EXPECT_EQ(p.Decode(withDefault.c_str()), 1);
  EXPECT_STREQ(p.Text(), "secret");
  EXPECT_EQ(std::strlen(DefaultPasswordKey()), size_t(PASSWORD_KEY_LENGTH));
}

// ---- files that hold passwords ----

class OwnerOnlyFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep test runs that overlap out of each other's directory.
    dir = std::filesystem::temp_directory_path() /
          ("wd_password_" + std::to_string(::getpid()) + "_" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir);
  }
  void TearDown() override { std::filesystem::remove_all(dir); }
  static unsigned Mode(const std::filesystem::path& path) {
    struct stat st {};
    // 0xFFFF lies outside the 0777 mask, so a file that cannot be examined never matches an
    // expected mode.
    return ::stat(path.c_str(), &st) == 0 ? unsigned(st.st_mode & 0777) : 0xFFFFu;
  }
  std::filesystem::path dir;
};

TEST_F(OwnerOnlyFile, NewAndExistingFilesBecome0600) {
  auto fresh = dir / "USERS.INI";
  FILE* f = OpenOwnerOnly(fresh.c_str(), "w");
  ASSERT_NE(f, nullptr);
  // Checked while the file is still empty: the mode has to be right before a password is written.
  EXPECT_EQ(Mode(fresh), 0600u);
  std::fputs("Password = \"x\"\n", f);
  std::fclose(f);
  EXPECT_EQ(Mode(fresh), 0600u);

  auto existing = dir / "KESTRIL.INI";
  std::fclose(std::fopen(existing.c_str(), "w"));
  // Set explicitly because the mode fopen gives depends on the umask; under 077 the file would
  // already be 0600 and the check would prove nothing.
  std::filesystem::permissions(existing, std::filesystem::perms(0644));
  f = OpenOwnerOnly(existing.c_str(), "a");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(Mode(existing), 0600u);
  std::fclose(f);

  std::filesystem::permissions(existing, std::filesystem::perms(0664));
  EXPECT_EQ(MakeOwnerOnly(existing.c_str()), 1);
  EXPECT_EQ(Mode(existing), 0600u);
}

TEST_F(OwnerOnlyFile, FailuresAnswerNothing) {
  // The parent directory does not exist, and opening is not expected to create it.
  EXPECT_EQ(OpenOwnerOnly((dir / "missing" / "f.ini").c_str(), "w"), nullptr);
  EXPECT_EQ(OpenOwnerOnly(nullptr, "w"), nullptr);
  EXPECT_EQ(MakeOwnerOnly((dir / "absent").c_str()), 0);
  EXPECT_EQ(MakeOwnerOnly(nullptr), 0);
}

}  // namespace
