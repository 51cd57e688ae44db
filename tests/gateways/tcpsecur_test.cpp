// The content-security decision: label lists judged against the configured
// rating systems and their limits, rating systems loaded once by name,
// settings applied (systems, site list, VCR level), and settings applied
// while documents are judged on another thread.
#include "gateways/tcpsecur.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "support/configdir.h"

namespace {

constexpr const char kFirst[] = R"(((PICS-version 1.1)
 (rating-system "http://ratings.example.invalid/system")
 (rating-service "http://ratings.example.invalid/v1")
 (name "First")
 (category (transmit-as "v") (name "Violence")
   (label (name "None") (value 0)) (label (name "Fighting") (value 1))
   (label (name "Killing") (value 3)))
 (category (transmit-as "lang") (name "Language")
   (label (name "Clean") (value 0)) (label (name "Swearing") (value 2))))
)";

constexpr const char kSecond[] = R"(((PICS-version 1.1)
 (rating-system "http://other.example.invalid/system")
 (rating-service "http://other.example.invalid/v2")
 (name "Second")
 (category (transmit-as "s") (name "Scenes")
   (label (name "Mild") (value 0)) (label (name "Strong") (value 2))))
)";

constexpr const char kDocument[] = "http://www.example.invalid/page.html";

class Decision : public ::testing::Test {
 protected:
  void SetUp() override {
    dir.Write("FIRST.RAT", kFirst);
    dir.Write("FIRST.INI", "[Violence]\nvalue=1\n[Language]\nvalue=0\n");
    dir.Write("SECOND.RAT", kSecond);
    dir.Write("SECOND.INI", "[Scenes]\nvalue=0\n");
    security = new TCPSECURITY;
    security->AddRef();
  }
  void TearDown() override { security->Release(); }

  // The decision for the list text, with the message it leaves.
  int Judge(const std::string& list, std::string* message, int genericOnly = 0) {
    auto* labels = new PICSLABELLIST(list.c_str());
    labels->AddRef();
    EXPECT_EQ(labels->valid, 1) << list;
    int result = security->CheckPicsLabels(kDocument, labels, genericOnly, message);
    labels->Release();
    return result;
  }

  CONFIGDIR config;
  const TEMPDIR& dir = config.dir;
  TCPSECURITY* security = nullptr;
};

std::string First(const std::string& rest) {
  return "\"http://ratings.example.invalid/v1\" " + rest;
}
std::string Second(const std::string& rest) {
  return "\"http://other.example.invalid/v2\" " + rest;
}
std::string List(const std::string& entries) { return "(PICS-1.1 " + entries + ")"; }

}  // namespace

TEST_F(Decision, LabelListsAreJudgedAgainstTheConfiguredLimits) {
  ASSERT_NE(security->AddRatingSystem("FIRST.RAT"), nullptr);
  struct CASE {
    std::string list;
    int genericOnly;
    int result;
    std::string inMessage;  // "" : the message stays empty
  } cases[] = {
      {List(Second("l r (s 0)")), 0, PICS_NOT_RATED, ""},
      {List("\"http://unknown.example.invalid/\" l r (v 0)"), 0, PICS_NOT_RATED, ""},
      {List(First("l r (v 1 lang 0)")), 0, PICS_ALLOWED, ""},
      {List(First("l r (v 0 lang 0)")), 0, PICS_ALLOWED, ""},
      {List(First("l r (v 3 lang 0)")), 0, PICS_BLOCKED, "\nFirst  Violence - Killing"},
      {List(First("l r (v 2.5 lang 0)")), 0, PICS_BLOCKED, "Violence"},
      {List(First("l r (v 1 lang 2)")), 0, PICS_BLOCKED, "\nFirst  Language - Swearing"},
      // A configured category the label leaves unrated never passes.
      {List(First("l r (v 1)")), 0, PICS_UNUSABLE, ""},
      {List(First("l r (v none lang 0)")), 0, PICS_UNUSABLE, ""},
      {List(First("error (request-denied \"test\")")), 0, PICS_UNUSABLE,
       "http://ratings.example.invalid/v1 Service Error: "},
      {List(First("l for \"http://elsewhere.example.invalid/\" r (v 0 lang 0)")), 0, PICS_UNUSABLE,
       "The rating label is not valid for this URL. The rating label is for: "},
      {List(First("l gen true for \"http://www.example.invalid/\" r (v 0 lang 0)")), 1,
       PICS_ALLOWED, ""},
      {List(First("l for \"http://www.example.invalid/\" r (v 0 lang 0)")), 1, PICS_UNUSABLE, ""},
      {List(First("l for \"http://www.example.invalid/\" r (v 0 lang 0)")), 0, PICS_ALLOWED, ""},
  };
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.list);
    std::string message;
    EXPECT_EQ(Judge(c.list, &message, c.genericOnly), c.result);
    if (c.inMessage.empty())
      EXPECT_EQ(message, "");
    else
      EXPECT_NE(message.find(c.inMessage), std::string::npos) << message;
    // Without a message the answer is the same.
    EXPECT_EQ(Judge(c.list, nullptr, c.genericOnly), c.result);
  }
}

TEST_F(Decision, TheFirstSystemWithAnApplicableLabelDecidesAlone) {
  ASSERT_NE(security->AddRatingSystem("FIRST.RAT"), nullptr);
  ASSERT_NE(security->AddRatingSystem("SECOND.RAT"), nullptr);
  std::string message;
  // The first system's label blocks; the second's would allow.
  EXPECT_EQ(Judge(List(First("l r (v 3 lang 0)") + " " + Second("l r (s 0)")), &message),
            PICS_BLOCKED);
  // The first system has no label for the document: the second decides.
  EXPECT_EQ(Judge(List(First("l for \"http://elsewhere.example.invalid/\" r (v 3 lang 0)") + " " +
                       Second("l r (s 0)")),
                  nullptr),
            PICS_ALLOWED);
  EXPECT_EQ(Judge(List(First("error (request-denied \"x\")") + " " + Second("l r (s 2)")), nullptr),
            PICS_BLOCKED);
  // Neither has a usable label.
  EXPECT_EQ(Judge(List(First("error (request-denied \"x\")") + " " + Second("l r ()")), nullptr),
            PICS_UNUSABLE);
}

TEST_F(Decision, RatingSystemsAreLoadedOnceByNameAndOnlyWhenTheyLoad) {
  APPRATINGSYS* first = security->AddRatingSystem("FIRST.RAT");
  ASSERT_NE(first, nullptr);
  EXPECT_NE(dynamic_cast<PICSSYSTEM*>(first), nullptr);
  dir.Write("FIRST.RAT", "not a rating system");
  EXPECT_EQ(security->AddRatingSystem("first.rat"), first);
  EXPECT_EQ(security->CopyRatingSystem(first), first);
  EXPECT_EQ(security->AddRatingSystem("FIRST.RAT"), first);
  EXPECT_EQ(security->AddRatingSystem("MISSING.RAT"), nullptr);
  dir.Write("BROKEN.RAT", "((PICS-version 1.1) (rating-system");
  EXPECT_EQ(security->AddRatingSystem("BROKEN.RAT"), nullptr);
  EXPECT_EQ(security->ratingSystems.Count(), 1);

  APPRATINGSYS* made = CreatePicsRatingSystem("SECOND.RAT");
  ASSERT_NE(made, nullptr);
  EXPECT_STREQ(made->shortName, "Second");
  EXPECT_EQ(made->RefCount(), 1);
  made->Release();
  EXPECT_EQ(CreatePicsRatingSystem("BROKEN.RAT"), nullptr);
}

TEST_F(Decision, AppliedSettingsLoadTheSystemsTheSiteListAndTheVcrLevel) {
  ASSERT_NE(security->AddRatingSystem("FIRST.RAT"), nullptr);
  dir.Write("SITES.LST", "; blocked\nbad.example.invalid\nworse.example.invalid/images\n");
  // The settings as the option pages hand them over: plain records.
  APPSECURITY settings;
  settings.contentRatingEnabled = 1;
  settings.siteBlockingEnabled = 1;
  settings.SetSiteList("SITES.LST");
  settings.SetVcrRating("mature");
  APPRATINGSYS* kept = settings.AddRatingSystem("FIRST.RAT");
  auto* violence = new APPRATINGCAT;
  violence->SetName("Violence");
  violence->SetLimit("3");
  kept->AddCategory(violence);
  settings.AddRatingSystem("SECOND.RAT");
  security->Apply(settings);

  EXPECT_EQ(security->contentRatingEnabled, 1);
  EXPECT_STREQ(security->siteList, "SITES.LST");
  ASSERT_EQ(security->ratingSystems.Count(), 2);
  auto* first = dynamic_cast<PICSSYSTEM*>(security->FindRatingSystem("FIRST.RAT"));
  auto* second = dynamic_cast<PICSSYSTEM*>(security->FindRatingSystem("SECOND.RAT"));
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  // A system the service had takes the limit the settings give; a new one its file's.
  EXPECT_STREQ(first->FindCategory("Violence", 0)->limit, "3");
  EXPECT_STREQ(second->FindCategory("Scenes", 0)->limit, "0");
  EXPECT_EQ(Judge(List(First("l r (v 3 lang 0)")), nullptr), PICS_ALLOWED);

  std::string message;
  EXPECT_EQ(security->siteFilter->Count(), 2);
  EXPECT_EQ(security->siteFilter->IsBlocked("bad.example.invalid", "/x", &message), 1);
  EXPECT_EQ(security->siteFilter->IsBlocked("good.example.invalid", "/", nullptr), 0);
  EXPECT_STREQ(security->vcr->LevelName(), "mature");

  // The record the pages read back holds what the service has.
  APPSECURITY readBack;
  security->CopyTo(&readBack);
  EXPECT_EQ(readBack.ratingSystems.Count(), 2);
  EXPECT_STREQ(readBack.siteList, "SITES.LST");

  // Settings without systems let them all go; a site list that cannot be read answers -1.
  APPSECURITY empty;
  security->Apply(empty);
  EXPECT_EQ(security->ratingSystems.Count(), 0);
  EXPECT_EQ(security->siteFilter->Count(), 0);
  EXPECT_EQ(security->siteFilter->IsBlocked("bad.example.invalid", "/x", nullptr), 0);
  EXPECT_EQ(Judge(List(First("l r (v 3 lang 0)")), nullptr), PICS_NOT_RATED);
  EXPECT_EQ(security->LoadSiteList("MISSING.LST", 1), -1);
  EXPECT_EQ(security->LoadSiteList(nullptr, 1), -1);
  EXPECT_EQ(security->LoadSiteList("SITES.LST", 1), 2);
}

TEST_F(Decision, SettingsAppliedWhileDocumentsAreJudged) {
  // One list rates the document for both services: with the first system
  // configured it is blocked, with the second it is allowed. A decision never
  // sees a half-applied set of systems.
  const std::string list = List(First("l r (v 3 lang 0)") + " " + Second("l r (s 0)"));
  APPSECURITY blocking, allowing;
  blocking.AddRatingSystem("FIRST.RAT");
  allowing.AddRatingSystem("SECOND.RAT");
  security->Apply(blocking);

  std::atomic<int> stop{0}, judged{0}, unexpected{0};
  std::thread judge([&] {
    auto* labels = new PICSLABELLIST(list.c_str());
    labels->AddRef();
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (int i = 0; i < 100000 && !stop && std::chrono::steady_clock::now() < end; ++i) {
      std::string message;
      int result = security->CheckPicsLabels(kDocument, labels, 0, &message);
      if (result != PICS_BLOCKED && result != PICS_ALLOWED) ++unexpected;
      ++judged;
    }
    labels->Release();
  });
  // Settings change while the other thread judges: it has judged at least once
  // before the last change (bounded wait).
  for (int round = 0; round < 40; ++round) {
    if (round == 39)
      for (int wait = 0; wait < 6000 && judged.load() == 0; ++wait)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    security->Apply(round % 2 ? blocking : allowing);
  }
  stop = 1;
  judge.join();
  EXPECT_GT(judged.load(), 0);
  EXPECT_EQ(unexpected.load(), 0);
}
