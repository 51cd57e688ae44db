/*
 * Checks the URL site list and the VCR label rating in memory, with list files written to a test
 * directory. The site list tests write text, load it, and then look up host and path pairs, so
 * they cover parsing and matching together. A load either replaces the list or adds to it, and its
 * result says whether it read through to a normal end. The last test runs lookups on several
 * threads while the list is loaded again and again.
 */
#include "gateways/urlfilt.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "support/configdir.h"

namespace {

class SiteListFixture : public ::testing::Test {
 protected:
  // The filter is counted by reference: the fixture takes one reference here and gives it back in
  // TearDown.
  void SetUp() override {
    filter = new URLFILTER();
    filter->AddRef();
  }
  void TearDown() override { filter->Release(); }
  // Rewrites the same file on each call, so a test can load several texts in turn; by default each
  // load replaces the list of the one before.
  int LoadText(const std::string& text, int clear = 1) {
    dir.Write("SITES.LST", text);
    return filter->Load("SITES.LST", clear);
  }

  CONFIGDIR config;
  const TEMPDIR& dir = config.dir;
  URLFILTER* filter = nullptr;
};

}  // namespace

// A label gives 1 when it passes, 0 when the level blocks it and -1 when it can't be understood.
// Level 1 passes adult and blocks mature; level 2 blocks both. Names match whole and in either
// case, so "adu" and "adults" are both unknown.
TEST(Vcr, LabelsAgainstTheConfiguredLevel) {
  const std::string oversized(70000, 'a');
  struct Case {
    int level;
    const char* label;
    int result;
    std::string message;
  } cases[] = {
      {1, "Adult", 1, ""},
      {1, "mature", 0, "The VCR rating has blocked the viewing of this document.This document is rated for Mature Audiences Only"},
      {2, "adult", 0, "The VCR rating has blocked the viewing of this document.This document is rated for Adult Audiences Only"},
      {2, "MATURE", 0, "The VCR rating has blocked the viewing of this document.This document is rated for Mature Audiences Only"},
      {2, "violent", -1, "\nUnknown VCR label violent"},
      {2, "adu", -1, "\nUnknown VCR label adu"},
      {2, "adults", -1, "\nUnknown VCR label adults"},
      {2, "", -1, "\nBlank VCR label"},
      {2, nullptr, -1, "\nWendrake Error parsing VCR label"},
      {2, "\x01\xff", -1, "\nUnknown VCR label \x01\xff"},
      {2, oversized.c_str(), -1, "\nUnknown VCR label " + oversized},
  };
  for (const Case& c : cases) {
    // A null label can't make a std::string, and the cut to 40 characters keeps the 70000-byte
    // label out of a failure's output.
    SCOPED_TRACE(std::string(c.label ? c.label : "(none)").substr(0, 40));
    VCR* vcr = new VCR();
    vcr->AddRef();
    vcr->level = uint8_t(c.level);
    // Starts with text in it to show that CheckLabel replaces the message, and empties it when the
    // label passes.
    std::string message = "old text";
    EXPECT_EQ(vcr->CheckLabel(c.label, &message), c.result);
    EXPECT_EQ(message, c.message);
    vcr->Release();
  }
  VCR vcr;
  EXPECT_EQ(vcr.level, 2);
  EXPECT_EQ(vcr.SetLevel("Mature"), 1);
  EXPECT_STREQ(vcr.LevelName(), "mature");
  // An unknown name doesn't keep the level 1 set just before: it puts the level back to 2.
  EXPECT_EQ(vcr.SetLevel("nonsense"), 2);
  EXPECT_STREQ(vcr.LevelName(), "adult");
  EXPECT_EQ(vcr.SetLevel(nullptr), 2);
  vcr.level = 7;
  EXPECT_STREQ(vcr.LevelName(), "");
}

TEST_F(SiteListFixture, LinesCommentsIncludesAndEntries) {
  // Ctrl-Z ends only the included file: never.invalid is not read, yet plain.invalid, after the
  // include in the outer file, is.
  dir.Write("MORE.LST", "; included\nIncluded.Invalid./Path\n\x1a\nnever.invalid\n");
  ASSERT_EQ(LoadText(" ; comment\r\n\r\n\tBad.Example.Invalid/images \r\nbad.example.invalid/images/\n"
                     "@MORE.LST\nplain.invalid\n\x7f\b\n"),
            1);
  // The two bad.example.invalid lines differ only in case and a final "/", so they make one entry;
  // with the included one and plain.invalid that is 3.
  EXPECT_EQ(filter->Count(), 3);
  struct Case {
    const char* host;
    const char* path;
    int listed;
  } cases[] = {
      {"BAD.example.invalid", "/images/a.gif", 1},
      {"bad.example.invalid", "/images", 1},
      {"bad.example.invalid", "/Images/a.gif", 0},
      {"bad.example.invalid", "/imagesx/a.gif", 0},
      {"bad.example.invalid", "/", 0},
      {"included.invalid", "/Path/x", 1},
      {"never.invalid", "/", 0},
      {"plain.invalid", "", 1},
      {"plain.invalid", "/any/thing", 1},
      {"plain.invalid", "no-leading-slash", 1},
      {"plain.invalid.other", "/", 0},
      {"xplain.invalid", "/", 0},
      // The host as the list names it, however the URL wrote it.
      {"plain.invalid.", "/", 1},
      {"PLAIN.INVALID..", "/x", 1},
      {"user:pw@plain.invalid", "/", 1},
      {"a@b:c@Bad.Example.Invalid.", "/images/a.gif", 1},
      {"plain.invalid@other.invalid", "/", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.host) + c.path);
    // Host case is ignored but path case counts. A path matches at whole segments, so "/images" is
    // listed and "/imagesx/a.gif" is not. The host begins after the last "@".
    EXPECT_EQ(filter->IsListed(c.host, c.path), c.listed);
  }
  std::string message;
  EXPECT_EQ(filter->IsBlocked("bad.example.invalid", "/images/x", &message), 1);
  EXPECT_EQ(message, "This site has been blocked for viewing: bad.example.invalid/images/x");
  EXPECT_EQ(filter->IsBlocked("good.invalid", "/", &message), 0);
  EXPECT_EQ(message, "");
  // Mode 1 turns the list round: listed sites pass and the others are blocked.
  filter->mode = 1;
  EXPECT_EQ(filter->IsBlocked("good.invalid", "/", &message), 1);
  EXPECT_EQ(filter->IsBlocked("plain.invalid", "/", &message), 0);

  // In allow-only mode an empty list blocks everything.
  filter->Clear();
  EXPECT_EQ(filter->Count(), 0);
  EXPECT_EQ(filter->IsBlocked("plain.invalid", "/", nullptr), 1);
}

// Sorted, "bad.invalid/images/big/" stands between "bad.invalid/" and the lookup
// "bad.invalid/other/x", so a search that tried only the nearest entry would miss the short one
// that covers it.
TEST_F(SiteListFixture, PrefixesAreFoundWhateverTheOrderTheyWereListedIn) {
  std::vector<std::string> entries = {"bad.invalid/", "bad.invalid/images/", "bad.invalid/images/big/",
                                      "bad.invalid/a/", "other.invalid/images/"};
  // Every rotation and its reverse: the short entry before, between and after the long ones.
  for (size_t shift = 0; shift < entries.size(); ++shift) {
    for (int reverse = 0; reverse < 2; ++reverse) {
      std::string text;
      for (size_t i = 0; i < entries.size(); ++i) {
        size_t at = (shift + i) % entries.size();
        // With shift 1 the forward order starts at entry 1, "bad.invalid/images/", and the reverse
        // at 5 - 1 - 1 = 3, "bad.invalid/a/".
        text += entries[reverse ? entries.size() - 1 - at : at] + "\n";
      }
      SCOPED_TRACE(text);
      ASSERT_EQ(LoadText(text), 1);
      EXPECT_EQ(filter->IsListed("bad.invalid", "/other/x"), 1);
      EXPECT_EQ(filter->IsListed("bad.invalid", "/images/big/x"), 1);
      EXPECT_EQ(filter->IsListed("other.invalid", "/x"), 0);
    }
  }
}

TEST_F(SiteListFixture, ReloadingAddsOrReplacesAndDuplicatesAreDropped) {
  ASSERT_EQ(LoadText("a.invalid\nA.INVALID\nb.invalid/\n"), 1);
  EXPECT_EQ(filter->Count(), 2);
  dir.Write("SECOND.LST", "c.invalid\na.invalid\n");
  EXPECT_EQ(filter->Load("SECOND.LST", 0), 1);
  // Only c.invalid is new; a.invalid was there already.
  EXPECT_EQ(filter->Count(), 3);
  EXPECT_EQ(filter->Load("SECOND.LST", 1), 1);
  EXPECT_EQ(filter->Count(), 2);
  EXPECT_EQ(filter->IsListed("b.invalid", "/"), 0);
  // A null or empty name fails before the list is cleared, so the 2 entries remain; a named file
  // that is missing does empty it, as the next test shows.
  EXPECT_EQ(filter->Load(nullptr, 1), 0);
  EXPECT_EQ(filter->Load("", 1), 0);
  EXPECT_EQ(filter->Count(), 2);
  // An absolute name is taken as it is.
  EXPECT_EQ(filter->Load((dir / "SECOND.LST").c_str(), 1), 1);
}

TEST_F(SiteListFixture, FailedIncludesCyclesAndDepthEndTheLoadButKeepWhatWasRead) {
  struct Case {
    const char* name;
    std::string text;
    // A failed include stops the whole load with 0, so b.invalid after it is not read; Ctrl-Z is a
    // normal end and gives 1.
    int result;
    int count;
  } cases[] = {
      {"missing include", "a.invalid\n@NOSUCH.LST\nb.invalid\n", 0, 1},
      {"empty include name", "a.invalid\n@  \nb.invalid\n", 0, 1},
      {"self include", "a.invalid\n@SITES.LST\nb.invalid\n", 0, 1},
      {"cycle through another file", "a.invalid\n@LOOP.LST\n", 0, 2},
      {"first line Ctrl-Z", "\x1a\na.invalid\n", 1, 0},
      {"Ctrl-Z after blanks", "a.invalid\n  \x1a rest\nb.invalid\n", 1, 1},
      {"deep includes", "@D1.LST\n", 0, 7},
  };
  dir.Write("LOOP.LST", "loop.invalid\n@SITES.LST\n");
  // Each file names the next. The load stops after d7.invalid, so the depth limit ends it well
  // before the chain runs out at D13.
  for (int i = 1; i <= 12; ++i)
    dir.Write("D" + std::to_string(i) + ".LST", "d" + std::to_string(i) + ".invalid\n@D" + std::to_string(i + 1) + ".LST\n");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(LoadText(c.text), c.result);
    EXPECT_EQ(filter->Count(), c.count);
  }
  // The same file included twice in a row (not nested) is fine.
  dir.Write("ONE.LST", "one.invalid\n");
  EXPECT_EQ(LoadText("@ONE.LST\n@ONE.LST\n"), 1);
  EXPECT_EQ(filter->Count(), 1);
  EXPECT_EQ(filter->Load("NOSUCH.LST", 1), 0);
  EXPECT_EQ(filter->Count(), 0);
}

TEST_F(SiteListFixture, LongBinaryAndOversizedLines) {
  // A line of exactly 255 characters keeps its final "/" within 255.
  std::string line255 = "h.invalid/" + std::string(245, 'p');
  // The line is 10 + 245 = 255 characters. Its last "p" gives way to the "/", leaving 244, so a
  // path of 244 matches and one of 245 does not.
  ASSERT_EQ(LoadText(line255 + "\n"), 1);
  EXPECT_EQ(filter->IsListed("h.invalid", ("/" + std::string(244, 'p')).c_str()), 1);
  EXPECT_EQ(filter->IsListed("h.invalid", ("/" + std::string(245, 'p')).c_str()), 0);
  EXPECT_EQ(SiteListEntry(line255).size(), 255u);
  EXPECT_EQ(SiteListEntry(line255).back(), '/');

  // The rest of a longer line is read as the next line.
  ASSERT_EQ(LoadText(std::string(255, 'x') + "tail.invalid\n"), 1);
  EXPECT_EQ(filter->Count(), 2);
  EXPECT_EQ(filter->IsListed("tail.invalid", "/"), 1);

  // Binary bytes are plain text; a NUL ends its line's text.
  const char binary[] = "bin\xff\x80.invalid\nnul.invalid\0junk\nnext.invalid\n";
  // The explicit length keeps the NUL inside the text, which a plain C string would end at.
  ASSERT_EQ(LoadText(std::string(binary, sizeof binary - 1)), 1);
  EXPECT_EQ(filter->IsListed("bin\xff\x80.invalid", "/"), 1);
  EXPECT_EQ(filter->IsListed("nul.invalid", "/"), 1);
  EXPECT_EQ(filter->IsListed("next.invalid", "/"), 1);
  EXPECT_EQ(filter->Count(), 3);

  // A megabyte without a line end, and a lookup longer than any key.
  ASSERT_EQ(LoadText(std::string(1 << 20, 'z')), 1);
  // 1048576 is 4112 * 255 + 16: the full pieces are all the same entry, and the last 16 characters
  // make the second.
  EXPECT_EQ(filter->Count(), 2);
  EXPECT_EQ(filter->IsListed(std::string(16, 'z').c_str(), std::string(100000, 'z').c_str()), 1);
  EXPECT_EQ(filter->IsListed(std::string(100000, 'z').c_str(), "/"), 0);
  EXPECT_EQ(filter->IsListed(nullptr, nullptr), 0);
}

TEST_F(SiteListFixture, ReloadingNeverRacesALookup) {
  std::string text;
  for (int i = 0; i < 2000; ++i) text += "host" + std::to_string(i) + ".invalid/\n";
  dir.Write("BIG.LST", text);
  ASSERT_EQ(filter->Load("BIG.LST", 1), 1);
  std::atomic<bool> done{false};
  std::atomic<int> misses{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&, t] {
      // 7 and 2000 share no factor, so 2000 steps take a reader through every host. All are in the
      // file, so a miss means a lookup met a cleared or half-filled list.
      for (int n = 0; n < 50000 && !done; ++n) {
        std::string host = "host" + std::to_string((n * 7 + t) % 2000) + ".invalid";
        if (!filter->IsListed(host.c_str(), "/page")) ++misses;
      }
    });
  }
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // Even rounds add the same entries again and odd rounds replace them, so both kinds of load run
  // against the readers.
  for (int round = 0; round < 20 && std::chrono::steady_clock::now() < until; ++round)
    EXPECT_EQ(filter->Load("BIG.LST", round % 2), 1);
  done = true;
  for (std::thread& reader : readers) reader.join();
  // Each lookup saw a whole list.
  EXPECT_EQ(misses.load(), 0);
  EXPECT_EQ(filter->Count(), 2000);
}
