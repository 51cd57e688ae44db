// Content-security settings of a service and the rating-system records behind
// them: a rating system has categories, a category has levels and a configured
// limit (the value of the highest level allowed). The content filter derives
// its PICS classes from these; the settings pages work on these bases alone.
#pragma once
#include <cstdint>
#include <string>

#include "platform/chain.h"
#include "platform/password.h"

// One level of a category, in file order.
class APPRATINGLEVEL : public STORABLE {
  WD_CLASSINFO(APPRATINGLEVEL, "APPRATINGLEVEL", "ARLV")
 public:
  APPRATINGLEVEL() = default;
  APPRATINGLEVEL(const APPRATINGLEVEL& other);
  // Copies name, description and value.
  APPRATINGLEVEL& Assign(const APPRATINGLEVEL& other);

  void SetName(const char* text);
  void SetValue(const char* text);

  std::string description;
  char name[64] = {};
  char value[20] = {};  // as written in the rating file
};

class APPRATINGCAT : public STORABLE {
  WD_CLASSINFO(APPRATINGCAT, "APPRATINGCAT", "ARCT")
 public:
  APPRATINGCAT() = default;
  APPRATINGCAT(const APPRATINGCAT& other);
  ~APPRATINGCAT() override;
  // Copies limit, name and description, then merges the levels by name: a level
  // of the same name takes the other's texts, a missing one is added as a copy,
  // a level the other lacks is released.
  APPRATINGCAT& Assign(const APPRATINGCAT& other);
  // The level whose name (byName) or value equals the text ignoring case.
  APPRATINGLEVEL* FindLevel(const char* text, int byName);
  // Appends the level with a reference taken.
  void AddLevel(APPRATINGLEVEL* level);

  void SetName(const char* text);
  void SetLimit(const char* text);

  char limit[64] = {};
  CHAIN<APPRATINGLEVEL> levels;
  std::string description;
  char name[64] = {};  // also the section of the limits file
};

class APPRATINGSYS : public STORABLE {
  WD_CLASSINFO(APPRATINGSYS, "APPRATINGSYS", "ARSS")
 public:
  explicit APPRATINGSYS(const char* fileName = nullptr);
  APPRATINGSYS(const APPRATINGSYS& other);
  ~APPRATINGSYS() override;
  // Copies file name, short name and description, then merges the categories by
  // name ignoring case as APPRATINGCAT::Assign merges levels.
  APPRATINGSYS& Assign(const APPRATINGSYS& other);
  APPRATINGCAT* FindCategory(const char* name);
  void AddCategory(APPRATINGCAT* category);

  // Reads each category's limit from the limits file (the rating file's base
  // name with ".INI", in the configuration directory); a missing or empty limit
  // becomes the first level's value. The file is written back when asked or when
  // a limit was missing. 0 when the base name is empty or names one of the
  // program's own files.
  int LoadLimits(int rewrite);
  // The limits file's path, or empty when LoadLimits would refuse the name.
  std::string LimitsFileName() const;

  char fileName[256] = {};  // identity, compared ignoring case
  CHAIN<APPRATINGCAT> categories;
  std::string description;
  char shortName[64] = {};
};

class APPSECURITY : public STORABLE {
  WD_CLASSINFO(APPSECURITY, "APPSECURITY", "APSC")
 public:
  APPSECURITY() = default;
  // Copies every setting, then makes the rating systems match the model's.
  APPSECURITY(const APPSECURITY& model);
  ~APPSECURITY() override;

  // The new rating system of that file name, appended with one reference; a
  // filtering service loads and parses the file instead. Null when none was made.
  virtual APPRATINGSYS* AddRatingSystem(const char* fileName);
  // A copy of the system, appended with one reference (null when none was made).
  virtual APPRATINGSYS* CopyRatingSystem(APPRATINGSYS* system);

  // Copies every setting and the password, assigns each of the other's systems
  // into the own system of the same file name (CopyRatingSystem when there is
  // none) and releases own systems the other does not have.
  APPSECURITY& Assign(const APPSECURITY& other);
  APPRATINGSYS* FindRatingSystem(const char* fileName);
  // 1 when a system of that name was removed and released.
  int RemoveRatingSystem(const char* fileName);

  void SetVcrRating(const char* text);
  void SetSiteList(const char* text);

  int32_t contentRatingEnabled = 0;
  int32_t viewNonRatedSites = 0;
  int32_t authenticateCensoredSites = 0;
  int32_t vcrRatingEnabled = 0;
  char vcrRating[20] = {};
  int32_t siteBlockingEnabled = 0;
  int32_t accessOnlySitesInList = 0;
  char siteList[256] = {};
  PASSWORD password;
  CHAIN<APPRATINGSYS> ratingSystems;

 private:
  void CopySettings(const APPSECURITY& other);
};

// Appends the object with a reference taken for the chain; answers the object.
template <class T>
T* AppendHeld(CHAIN<T>& chain, T* object) {
  object->AddRef();
  chain.Append(object);
  return object;
}

// The first member of the chain the predicate accepts, or null; the walk
// holds the chain's lock and gives it up on every way out.
template <class T, class PRED>
T* FindInChain(CHAIN<T>& chain, PRED accept) {
  CITERATOR<T> walk;
  for (T* object = walk.First(&chain); object; object = walk.Next()) {
    if (accept(object)) {
      walk.End();
      return object;
    }
  }
  return nullptr;
}

// A file name of the configuration: absolute names as they are, others inside
// the configuration directory (or as given when none is set).
std::string ConfigFilePath(const char* name);
