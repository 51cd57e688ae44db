#include "server/appsecur.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "support/configdir.h"

namespace {

APPRATINGCAT* Category(const char* name, std::initializer_list<std::pair<const char*, const char*>> levels) {
  auto* category = new APPRATINGCAT();
  category->SetName(name);
  for (auto [levelName, value] : levels) {
    auto* level = new APPRATINGLEVEL();
    level->SetName(levelName);
    level->SetValue(value);
    category->AddLevel(level);
  }
  return category;
}

template <class T>
T* Held(T* object) {
  object->AddRef();
  return object;
}

}  // namespace

TEST(AppSecurity, AssignCopiesSettingsAndBringsTheRatingSystemsInLine) {
  APPSECURITY* model = Held(new APPSECURITY());
  model->contentRatingEnabled = 1;
  model->accessOnlySitesInList = 1;
  model->SetVcrRating("mature");
  model->SetSiteList("SITES.LST");
  model->password = PASSWORD("secret");
  APPRATINGSYS* shared = model->AddRatingSystem("C:\\PICS\\RSACI.RAT");
  shared->AddCategory(Category("Violence", {{"None", "0"}, {"Some", "1"}}));
  std::strcpy(shared->shortName, "RSACi");
  model->AddRatingSystem("OTHER.RAT");

  APPSECURITY* target = Held(new APPSECURITY());
  APPRATINGSYS* kept = target->AddRatingSystem("c:\\pics\\rsaci.rat");
  APPRATINGSYS* dropped = target->AddRatingSystem("GONE.RAT");
  dropped->AddRef();

  target->Assign(*model);
  EXPECT_EQ(target->contentRatingEnabled, 1);
  EXPECT_EQ(target->accessOnlySitesInList, 1);
  EXPECT_STREQ(target->vcrRating, "mature");
  EXPECT_STREQ(target->siteList, "SITES.LST");
  EXPECT_STREQ(target->password.Text(), "secret");
  ASSERT_EQ(target->ratingSystems.Count(), 2);
  // The same-named system is assigned in place, the missing one copied, the other released.
  EXPECT_EQ(target->FindRatingSystem("C:\\PICS\\RSACI.RAT"), kept);
  EXPECT_STREQ(kept->shortName, "RSACi");
  ASSERT_NE(kept->FindCategory("violence"), nullptr);
  EXPECT_EQ(kept->FindCategory("VIOLENCE")->levels.Count(), 2);
  EXPECT_NE(target->FindRatingSystem("other.rat"), nullptr);
  EXPECT_EQ(target->FindRatingSystem("GONE.RAT"), nullptr);
  EXPECT_EQ(dropped->RefCount(), 1);
  dropped->Release();

  // A copy made from the model matches it; assigning an empty record drops every system.
  APPSECURITY* copy = Held(new APPSECURITY(*model));
  EXPECT_EQ(copy->ratingSystems.Count(), 2);
  EXPECT_STREQ(copy->password.Text(), "secret");
  APPSECURITY* empty = Held(new APPSECURITY());
  copy->Assign(*empty);
  EXPECT_EQ(copy->ratingSystems.Count(), 0);
  EXPECT_EQ(copy->contentRatingEnabled, 0);

  EXPECT_EQ(target->RemoveRatingSystem("OTHER.RAT"), 1);
  EXPECT_EQ(target->RemoveRatingSystem("OTHER.RAT"), 0);
  EXPECT_EQ(target->FindRatingSystem(nullptr), nullptr);
  for (APPSECURITY* s : {model, target, copy, empty}) s->Release();
}

TEST(AppSecurity, CategoryAssignMergesLevelsByName) {
  APPRATINGCAT* mine = Held(Category("V", {{"None", "0"}, {"Old", "7"}}));
  APPRATINGCAT* theirs = Held(Category("V", {{"none", "0"}, {"Some", "1"}}));
  theirs->SetLimit("1");
  theirs->description = "violence";
  APPRATINGLEVEL* none = mine->FindLevel("None", 1);
  mine->Assign(*theirs);
  EXPECT_STREQ(mine->limit, "1");
  EXPECT_EQ(mine->description, "violence");
  ASSERT_EQ(mine->levels.Count(), 2);
  EXPECT_EQ(mine->FindLevel("NONE", 1), none);
  EXPECT_STREQ(none->name, "none");
  EXPECT_EQ(mine->FindLevel("Old", 1), nullptr);
  EXPECT_STREQ(mine->FindLevel("1", 0)->name, "Some");
  mine->Release();
  theirs->Release();
}

TEST(AppSecurity, LimitsFileIsNamedAfterTheRatingFilesBaseName) {
  CONFIGDIR config;
  struct Case {
    const char* ratingFile;
    const char* limitsFile;  // "" when refused
  } cases[] = {
      {"C:\\PICS\\RSACI.RAT", "RSACI.INI"},
      {"/etc/pics/safe.v2.rat", "safe.v2.INI"},
      {"D:NOEXT", "NOEXT.INI"},
      {"C:\\PICS\\.rat", ""},
      {"", ""},
      // The program's own files in the configuration directory are never written.
      {"KESTRIL.rat", ""},
      {"log.RAT", ""},
      {"/x/Restart.rat", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ratingFile);
    APPRATINGSYS* system = Held(new APPRATINGSYS(c.ratingFile));
    std::string expected = c.limitsFile[0] ? config.dir / c.limitsFile : "";
    EXPECT_EQ(system->LimitsFileName(), expected);
    EXPECT_EQ(system->LoadLimits(0), c.limitsFile[0] ? 1 : 0);
    system->Release();
  }
}

// Limits files of any form: each limit is the value the file holds (blanks
// around it are no part of it) or the first level's, and the file written back
// gives the same limits to the next reading.
TEST(AppSecurity, LimitsFilesOfAnyFormReadAsTheyAreWrittenBack) {
  struct CASE {
    const char* what;
    std::string file;
    const char* limit;
  } cases[] = {
      {"plain", "[Violence]\nvalue = 2\n", "2"},
      {"blanks before a NUL byte", std::string("[Violence]\nvalue = 1 \0\0junk\n", 26), "1"},
      {"only blanks and a NUL", std::string("[Violence]\nvalue =  \t\0 9\n", 25), "0"},
      {"tabs around", "[Violence]\nvalue=\t2.5\t\r\n", "2.5"},
      {"oversized", "[Violence]\nvalue = " + std::string(300, '7') + "\n", nullptr},
      {"truncated section", "[Viol", "0"},
      {"binary", std::string("\xff\xfe[\x01]\nvalue\x00=1\n", 15), "0"},
      {"empty", "", "0"},
  };
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.what);
    CONFIGDIR config;
    config.dir.Write("RSACI.INI", c.file);
    APPRATINGSYS* first = Held(new APPRATINGSYS("RSACI.RAT"));
    first->AddCategory(Category("Violence", {{"None", "0"}, {"Some", "1"}}));
    EXPECT_EQ(first->LoadLimits(1), 1);
    const std::string limit = first->FindCategory("Violence")->limit;
    if (c.limit) {
      EXPECT_EQ(limit, c.limit);
    } else {
      EXPECT_EQ(limit, std::string(63, '7'));
    }
    APPRATINGSYS* again = Held(new APPRATINGSYS("RSACI.RAT"));
    again->AddCategory(Category("Violence", {{"None", "0"}, {"Some", "1"}}));
    EXPECT_EQ(again->LoadLimits(0), 1);
    EXPECT_EQ(std::string(again->FindCategory("Violence")->limit), limit);
    again->Release();
    first->Release();
  }
}

TEST(AppSecurity, LoadLimitsReadsValuesAndWritesMissingOnesBack) {
  CONFIGDIR config;
  config.dir.Write("RSACI.INI", "; limits\n[Violence]\nvalue=2\n[Empty]\nvalue=\n");
  APPRATINGSYS* system = Held(new APPRATINGSYS("C:\\PICS\\RSACI.RAT"));
  system->AddCategory(Category("Violence", {{"None", "0"}, {"Some", "1"}}));
  system->AddCategory(Category("Empty", {{"First", "3"}}));
  system->AddCategory(Category("Language", {{"Clean", "0"}}));
  system->AddCategory(Category("NoLevels", {}));
  EXPECT_EQ(system->LoadLimits(0), 1);
  EXPECT_STREQ(system->FindCategory("Violence")->limit, "2");
  EXPECT_STREQ(system->FindCategory("Empty")->limit, "3");
  EXPECT_STREQ(system->FindCategory("Language")->limit, "0");
  EXPECT_STREQ(system->FindCategory("NoLevels")->limit, "");
  EXPECT_NE(config.dir.Read("RSACI.INI").find("; limits"), std::string::npos);
  EXPECT_EQ(config.Limit("RSACI.INI", "Language"), "0");
  EXPECT_EQ(config.Limit("RSACI.INI", "Empty"), "3");
  EXPECT_EQ(config.Limit("RSACI.INI", "Violence"), "2");

  // A complete file is left alone unless a rewrite is asked for.
  config.dir.Write("RSACI.INI", "[Violence]\nvalue=1\n[Empty]\nvalue=3\n[Language]\nvalue=0\n[NoLevels]\nvalue=9\n");
  EXPECT_EQ(system->LoadLimits(0), 1);
  EXPECT_STREQ(system->FindCategory("Violence")->limit, "1");
  EXPECT_EQ(config.dir.Read("RSACI.INI"), "[Violence]\nvalue=1\n[Empty]\nvalue=3\n[Language]\nvalue=0\n[NoLevels]\nvalue=9\n");
  system->FindCategory("Violence")->SetLimit("0");
  config.dir.Write("RSACI.INI", "");
  EXPECT_EQ(system->LoadLimits(1), 1);
  EXPECT_EQ(config.Limit("RSACI.INI", "Violence"), "0");
  system->Release();
}
