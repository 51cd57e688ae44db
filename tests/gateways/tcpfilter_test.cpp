// What a filtering TCP service does with its content-security settings: rating
// systems kept only when they load, the PICS decision over the configured
// systems, and applying settings (site list with its mode, VCR level).
#include <gtest/gtest.h>

#include <string>

#include "gateways/tcpapp.h"
#include "support/configdir.h"

namespace {

// Writes rating files and their limits into a configuration directory, then takes one TCPSECURITY
// object through loading, deciding and applying. The fixture's object starts without rating
// systems, so a test adds the ones it needs before it asks for a decision. The INI next to a RAT
// file gives its limits: violence 0 and language 2 for the first system, 3 and 2 for the second.
// Decisions come back as 1 for allowed, 0 for blocked, -1 for no usable label and -2 when no
// configured system is named. The last test reaches the same object through a TCPDEFINITION.
std::string System(const char* service) {
  return std::string(R"(((PICS-version 1.1)
 (rating-system "http://ratings.example.invalid/system")
 (rating-service ")") + service + R"(")
 (name "Example")
 (category (transmit-as "v") (name "Violence")
   (label (name "None") (value 0)) (label (name "Killing") (value 3)))
 (category (transmit-as "l") (name "Language")
   (label (name "Clean") (value 0)) (label (name "Swearing") (value 2))))
)";
}

class TcpFilter : public ::testing::Test {
 protected:
  void SetUp() override {
    config.dir.Write("FIRST.RAT", System("http://first.example.invalid/v1"));
    config.dir.Write("FIRST.INI", "[Violence]\nvalue=0\n[Language]\nvalue=2\n");
    config.dir.Write("SECOND.RAT", System("http://second.example.invalid/v1"));
    config.dir.Write("SECOND.INI", "[Violence]\nvalue=3\n[Language]\nvalue=2\n");
    // Ends inside an open category, so the text cannot be read as a rating system.
    config.dir.Write("BAD.RAT", "((PICS-version 1.1) (category (name");
    security = new TCPSECURITY;
    // The fixture's own reference, given back in TearDown; the tests must not release the object
    // themselves.
    security->AddRef();
  }
  void TearDown() override { security->Release(); }

  // Holds a reference on the list for the length of the call and drops it afterwards, so the
  // result must not depend on the list living on.
  int Decide(const std::string& labels, std::string* message = nullptr) {
    auto* list = new PICSLABELLIST(labels.c_str());
    list->AddRef();
    int result = security->CheckPicsLabels("http://site.example.invalid/page.html", list, 0, message);
    list->Release();
    return result;
  }

  CONFIGDIR config;
  TCPSECURITY* security = nullptr;
};

}  // namespace

TEST_F(TcpFilter, RatingSystemsAreKeptOnlyWhenTheyLoadAndNeverTwice) {
  APPRATINGSYS* first = security->AddRatingSystem("FIRST.RAT");
  ASSERT_NE(first, nullptr);
  EXPECT_NE(dynamic_cast<PICSSYSTEM*>(first), nullptr);
  EXPECT_EQ(security->AddRatingSystem("first.rat"), first);  // any case: the same one
  EXPECT_EQ(security->AddRatingSystem("BAD.RAT"), nullptr);
  EXPECT_EQ(security->AddRatingSystem("MISSING.RAT"), nullptr);
  EXPECT_EQ(security->AddRatingSystem(""), nullptr);
  // The second spelling and the three failed loads added no entry.
  EXPECT_EQ(security->ratingSystems.Count(), 1);
  EXPECT_EQ(security->CopyRatingSystem(first), first);

  // Assigning settings brings in the other's systems through the same loading.
  TCPSECURITY* other = new TCPSECURITY;
  other->AddRef();
  other->AddRatingSystem("SECOND.RAT");
  security->Assign(*other);
  // Still one system, but another one: assigning replaces the set instead of merging it. The
  // pointer in first is not used past this point.
  EXPECT_EQ(security->ratingSystems.Count(), 1);
  EXPECT_NE(dynamic_cast<PICSSYSTEM*>(security->FindRatingSystem("SECOND.RAT")), nullptr);
  other->Release();

  TCPDEFINITION definition(nullptr, 0);
  APPRATINGSYS* made = definition.CreateRatingSystem("FIRST.RAT");
  ASSERT_NE(made, nullptr);
  // CreateRatingSystem hands its caller a reference to release, unlike AddRatingSystem, whose
  // results stay with the settings.
  made->Release();
  EXPECT_EQ(definition.CreateRatingSystem("BAD.RAT"), nullptr);
}

TEST_F(TcpFilter, ThePicsDecisionOverTheConfiguredSystems) {
  security->AddRatingSystem("FIRST.RAT");
  security->AddRatingSystem("SECOND.RAT");
  const std::string first = "\"http://first.example.invalid/v1\"";
  const std::string second = "\"http://second.example.invalid/v1\"";
  // Limits are inclusive: v 0 l 2 meets the first system's limits of 0 and 2 exactly and passes,
  // while v 3 exceeds 0 and is blocked. The second system allows v 3, so the last two cases show
  // which system made the decision.
  struct CASE {
    const char* what;
    std::string labels;
    int result;
  } cases[] = {
      {"a service nobody configured", "(PICS-1.1 \"http://other.example.invalid/\" l r (v 0 l 0))", -2},
      {"within the limits", "(PICS-1.1 " + first + " l r (v 0 l 2))", 1},
      {"above a limit", "(PICS-1.1 " + first + " l r (v 3 l 0))", 0},
      {"a configured category left unrated never passes", "(PICS-1.1 " + first + " l r (v 0))", -1},
      {"an entry with an error", "(PICS-1.1 " + first + " error (request-denied \"test\"))", -1},
      {"the first system with a label decides alone",
       "(PICS-1.1 " + first + " l r (v 3 l 0) " + second + " l r (v 3 l 0))", 0},
      {"an error in the first entry leaves the decision to the next",
       "(PICS-1.1 " + first + " error (request-denied \"x\") " + second + " l r (v 3 l 0))", 1},
  };
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.what);
    std::string message;
    EXPECT_EQ(Decide(c.labels, &message), c.result);
  }
  TCPSECURITY empty;
  PICSLABELLIST list(("(PICS-1.1 " + first + " l r (v 0 l 0))").c_str());
  // This label would pass the first system, but without any system the answer is the same as for
  // an unknown service.
  EXPECT_EQ(empty.CheckPicsLabels("http://a.example.invalid/", &list, 0, nullptr), -2);
  EXPECT_EQ(security->CheckPicsLabels("http://a.example.invalid/", nullptr, 0, nullptr), -2);
}

TEST_F(TcpFilter, SettingsAppliedReloadTheSiteListWithItsModeAndSetTheVcrLevel) {
  config.dir.Write("SITES.LST", "; blocked\nbad.example.invalid\nworse.example.invalid/path\n");
  TCPDEFINITION definition(nullptr, 0);
  EXPECT_EQ(definition.LoadSiteList("SITES.LST", 1), -1);  // no settings: nothing to load into
  // Lends the fixture's object without adding a reference, which is why the pointer is cleared
  // again at the end of the test.
  definition.security = security;

  EXPECT_EQ(definition.LoadSiteList(nullptr, 1), -1);
  EXPECT_EQ(definition.LoadSiteList("MISSING.LST", 1), -1);
  // Two of the three lines count, as the one starting with a semicolon is a comment.
  EXPECT_EQ(definition.LoadSiteList("SITES.LST", 1), 2);
  EXPECT_STREQ(security->siteList, "SITES.LST");
  EXPECT_EQ(security->siteFilter->mode, 0);
  EXPECT_EQ(security->siteFilter->IsBlocked("bad.example.invalid", "/", nullptr), 1);
  EXPECT_EQ(security->siteFilter->IsBlocked("good.example.invalid", "/", nullptr), 0);

  // Applied settings: "Access Only Sites in List" turns the list around.
  APPSECURITY record;
  record.accessOnlySitesInList = 1;
  record.SetSiteList("SITES.LST");
  record.SetVcrRating("mature");
  definition.SecurityOptions(&record, 0);
  EXPECT_EQ(security->siteFilter->mode, 1);
  EXPECT_EQ(security->siteFilter->IsBlocked("bad.example.invalid", "/", nullptr), 0);
  EXPECT_EQ(security->siteFilter->IsBlocked("good.example.invalid", "/", nullptr), 1);
  EXPECT_STREQ(security->vcr->LevelName(), "mature");

  // Asked for, the settings come back.
  APPSECURITY copy;
  definition.SecurityOptions(&copy, 1);
  EXPECT_EQ(copy.accessOnlySitesInList, 1);
  EXPECT_STREQ(copy.siteList, "SITES.LST");
  // Takes the lent object back before the definition is destroyed, leaving the release to
  // TearDown.
  definition.security = nullptr;
}
