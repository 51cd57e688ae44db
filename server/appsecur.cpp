/*
 * Keeps the content-limit settings of a service: rating systems hold categories, categories hold
 * levels, and beside them stand plain switches, the site list and the password. Copying goes down
 * this tree by merging, so a member found on both sides is updated in place and pointers to it
 * stay good. Names are compared without regard to case. LoadLimits fills each category's limit
 * from an .INI file named after the rating system, with the first level as the default, so
 * categories and levels have to be in place before it is called.
 */
#include "server/appsecur.h"

#include <strings.h>

#include <cstring>

#include "platform/abend.h"
#include "platform/profile.h"
#include "platform/spsystem.h"
#include "platform/strutil.h"
#include "platform/sysserv.h"

namespace {

bool SameText(const char* a, const char* b) { return strcasecmp(a, b) == 0; }

// Releases every member the predicate names, under the chain's lock.
template <class T, class KEEP>
void ReleaseUnless(CHAIN<T>& chain, KEEP keep) {
  // A member stays when keep returns true and is released otherwise.
  CITERATOR<T> walk;
  for (T* object = walk.First(&chain); object;) {
    if (keep(object)) {
      object = walk.Next();
      continue;
    }
    // Taken out of the chain before its release, so the chain never holds an object that is gone.
    // The walk then already stands on the following member, which is why Object is read here; Next
    // would skip one.
    walk.RemoveCurrent();
    object->Release();
    object = walk.Object();
  }
}

template <class T>
T* FindByName(CHAIN<T>& chain, const char* name) {
  if (!name) return nullptr;
  return FindInChain(chain, [name](T* object) { return SameText(object->name, name); });
}

// Merges the other's members into the own chain by name: same-named members are
// assigned, missing ones copied, members the other lacks released.
template <class T>
void MergeByName(CHAIN<T>& own, CHAIN<T>& other) {
  // Held over both steps, so no other thread that takes this lock sees the chain half merged. A
  // chain without a mutex is merged without a lock.
  MSEMHOLD hold(own.HasMutex() ? &own.Mutex() : nullptr);
  CITERATOR<T> walk;
  for (T* theirs = walk.First(&other); theirs; theirs = walk.Next()) {
    // With own members A and B and the other's b and C, B is assigned and takes the spelling b, C
    // is copied, and A is released at the end. Each search covers members added in this loop, so a
    // name that occurs twice in the other chain ends up here once.
    if (T* mine = FindByName(own, theirs->name)) {
      mine->Assign(*theirs);
      continue;
    }
    T* copy = new T(*theirs);
    if (!copy) Abend("STG101", 0);
    AppendHeld(own, copy);
  }
  walk.End();
  ReleaseUnless(own, [&other](T* mine) { return FindByName(other, mine->name) != nullptr; });
}

// Program files that share the configuration directory with the limits files.
constexpr const char* kReservedBaseNames[] = {"KESTRIL", "LOG", "RESTART", "PHONEBK"};

}  // namespace

// Joins a relative name to the configuration directory. A name that starts with a slash, or any
// name while no directory is set, comes back unchanged; a null or empty name gives an empty
// string, which LoadLimits takes as no file.
std::string ConfigFilePath(const char* name) {
  if (!name || !*name) return {};
  if (name[0] == '/' || !SpBlock.control || !SpBlock.control->configDirectory[0]) return name;
  char path[1024];
  JoinPath(TEXTSPAN(path, int32_t(sizeof path)), SpBlock.control->configDirectory, name);
  return path;
}

// ---------------------------------------------------------------- levels

APPRATINGLEVEL::APPRATINGLEVEL(const APPRATINGLEVEL& other) : BASEITEM(), STORABLE() { Assign(other); }

APPRATINGLEVEL& APPRATINGLEVEL::Assign(const APPRATINGLEVEL& other) {
  // Source and target of memcpy must not overlap, so assigning an object to itself has to end
  // here.
  if (this == &other) return *this;
  std::memcpy(name, other.name, sizeof name);
  std::memcpy(value, other.value, sizeof value);
  description = other.description;
  return *this;
}

void APPRATINGLEVEL::SetName(const char* text) { CopyText(name, text, sizeof name); }
void APPRATINGLEVEL::SetValue(const char* text) { CopyText(value, text, sizeof value); }

// ---------------------------------------------------------------- categories

APPRATINGCAT::APPRATINGCAT(const APPRATINGCAT& other) : BASEITEM(), STORABLE() { Assign(other); }

APPRATINGCAT::~APPRATINGCAT() { levels.Clear(1); }

APPRATINGCAT& APPRATINGCAT::Assign(const APPRATINGCAT& other) {
  if (this == &other) return *this;
  std::memcpy(limit, other.limit, sizeof limit);
  std::memcpy(name, other.name, sizeof name);
  description = other.description;
  // The const is cast away because walking a chain needs a chain that is not const; the other's
  // levels are only read.
  MergeByName(levels, const_cast<APPRATINGCAT&>(other).levels);
  return *this;
}

// A nonzero byName compares the level's name, 0 its value. The first match counts, and null means
// none.
APPRATINGLEVEL* APPRATINGCAT::FindLevel(const char* text, int byName) {
  if (!text) return nullptr;
  return FindInChain(levels, [&](APPRATINGLEVEL* level) { return SameText(byName ? level->name : level->value, text); });
}

void APPRATINGCAT::AddLevel(APPRATINGLEVEL* level) { AppendHeld(levels, level); }
void APPRATINGCAT::SetName(const char* text) { CopyText(name, text, sizeof name); }
void APPRATINGCAT::SetLimit(const char* text) { CopyText(limit, text, sizeof limit); }

// ---------------------------------------------------------------- rating systems

APPRATINGSYS::APPRATINGSYS(const char* file) { CopyText(fileName, file, sizeof fileName); }

APPRATINGSYS::APPRATINGSYS(const APPRATINGSYS& other) : BASEITEM(), STORABLE() { Assign(other); }

APPRATINGSYS::~APPRATINGSYS() { categories.Clear(1); }

// Updates the categories by name, and through them their levels, so one call brings the whole tree
// in line with the other.
APPRATINGSYS& APPRATINGSYS::Assign(const APPRATINGSYS& other) {
  if (this == &other) return *this;
  std::memcpy(fileName, other.fileName, sizeof fileName);
  std::memcpy(shortName, other.shortName, sizeof shortName);
  description = other.description;
  MergeByName(categories, const_cast<APPRATINGSYS&>(other).categories);
  return *this;
}

APPRATINGCAT* APPRATINGSYS::FindCategory(const char* name) { return FindByName(categories, name); }

void APPRATINGSYS::AddCategory(APPRATINGCAT* category) { AppendHeld(categories, category); }

// "C:\ratings\movie.rat" gives the stem "movie" and so "movie.INI" in the configuration directory.
// Only the last dot counts: "a.b.rat" gives "a.b". The result is empty when no stem is left, as
// with ".rat", or when the stem is a reserved name in any case, as with "log.rat".
std::string APPRATINGSYS::LimitsFileName() const {
  const char* base = fileName;
  for (const char* p = fileName; *p; ++p)
    if (*p == '\\' || *p == '/' || *p == ':') base = p + 1;
  const char* dot = std::strrchr(base, '.');
  size_t length = dot ? size_t(dot - base) : std::strlen(base);
  // The 5 bytes leave room for ".INI" and the closing NUL within the size of a file name.
  length = std::min(length, sizeof fileName - 5);
  std::string stem(base, length);
  if (stem.empty()) return {};
  for (const char* reserved : kReservedBaseNames)
    if (SameText(stem.c_str(), reserved)) return {};
  return ConfigFilePath((stem + ".INI").c_str());
}

// Returns 0 only when the system has no usable limits file name; the categories are then left as
// they were. A nonzero rewrite writes the file even if no limit was missing.
int APPRATINGSYS::LoadLimits(int rewrite) {
  std::string path = LimitsFileName();
  if (path.empty()) return 0;
  PROFILE* profile = new PROFILE(nullptr, 0);
  profile->AddRef();
  profile->Read(path.c_str(), 0);
  bool write = rewrite != 0;
  {
    CITERATOR<APPRATINGCAT> walk;
    for (APPRATINGCAT* category = walk.First(&categories); category; category = walk.Next()) {
      char value[64] = {};
      profile->GetString(category->name, "value", TEXTSPAN(value, int32_t(sizeof value)));
      // A value cut short by a NUL byte may end in blanks the file cannot keep:
      // the limit is what the file reads as after it is written back.
      const char* limit = TrimText(value);
      if (limit[0]) {
        category->SetLimit(limit);
        continue;
      }
      // No stored limit: the first level's value is used, or an empty text for a category without
      // levels.
      APPRATINGLEVEL* first = category->levels.FirstObject();
      category->SetLimit(first ? first->value : "");
      // One missing limit is enough to have the file written, and the loop below then stores the
      // limits of all categories, not just the new one.
      write = true;
    }
  }
  if (write) {
    CITERATOR<APPRATINGCAT> walk;
    for (APPRATINGCAT* category = walk.First(&categories); category; category = walk.Next()) {
      if (!category->limit[0]) {
        APPRATINGLEVEL* first = category->levels.FirstObject();
        if (first) category->SetLimit(first->value);
      }
      // A name with a line break cannot be a section; such a category keeps its
      // limit in memory only.
      profile->SetString(category->name, "value", category->limit);
    }
    profile->Write(path.c_str());
  }
  profile->Release();
  return 1;
}

// ---------------------------------------------------------------- settings

APPSECURITY::APPSECURITY(const APPSECURITY& model) : BASEITEM(), STORABLE() { Assign(model); }

APPSECURITY::~APPSECURITY() { ratingSystems.Clear(1); }

// Leaves out the rating systems, which Assign merges separately.
void APPSECURITY::CopySettings(const APPSECURITY& other) {
  contentRatingEnabled = other.contentRatingEnabled;
  viewNonRatedSites = other.viewNonRatedSites;
  authenticateCensoredSites = other.authenticateCensoredSites;
  vcrRatingEnabled = other.vcrRatingEnabled;
  std::memcpy(vcrRating, other.vcrRating, sizeof vcrRating);
  siteBlockingEnabled = other.siteBlockingEnabled;
  accessOnlySitesInList = other.accessOnlySitesInList;
  std::memcpy(siteList, other.siteList, sizeof siteList);
  password = other.password;
}

// Rating systems are matched by file name, so the merge is written out here instead of using
// MergeByName, which goes by the name member.
APPSECURITY& APPSECURITY::Assign(const APPSECURITY& other) {
  if (this == &other) return *this;
  CopySettings(other);
  CHAIN<APPRATINGSYS>& theirs = const_cast<APPSECURITY&>(other).ratingSystems;
  // Covers the update and the release of leftovers, so the chain is not seen between the two by
  // others who take its lock.
  MSEMLOCK hold(ratingSystems.Mutex());
  {
    CITERATOR<APPRATINGSYS> walk;
    for (APPRATINGSYS* system = walk.First(&theirs); system; system = walk.Next()) {
      if (APPRATINGSYS* mine = FindRatingSystem(system->fileName))
        mine->Assign(*system);
      else
        CopyRatingSystem(system);
    }
  }
  ReleaseUnless(ratingSystems, [&other](APPRATINGSYS* mine) {
    return const_cast<APPSECURITY&>(other).FindRatingSystem(mine->fileName) != nullptr;
  });
  return *this;
}

// Adds without looking for a system with the same file name. The chain keeps the object, and the
// returned pointer carries no further reference.
APPRATINGSYS* APPSECURITY::AddRatingSystem(const char* fileName) {
  APPRATINGSYS* system = new APPRATINGSYS(fileName);
  AppendHeld(ratingSystems, system);
  return system;
}

APPRATINGSYS* APPSECURITY::CopyRatingSystem(APPRATINGSYS* system) {
  if (!system) return nullptr;
  APPRATINGSYS* copy = new APPRATINGSYS(*system);
  AppendHeld(ratingSystems, copy);
  return copy;
}

APPRATINGSYS* APPSECURITY::FindRatingSystem(const char* fileName) {
  if (!fileName) return nullptr;
  return FindInChain(ratingSystems, [fileName](APPRATINGSYS* system) { return SameText(system->fileName, fileName); });
}

// Removes the first match and returns 1, or 0 when there is none or the name is null.
int APPSECURITY::RemoveRatingSystem(const char* fileName) {
  if (!fileName) return 0;
  CITERATOR<APPRATINGSYS> walk;
  for (APPRATINGSYS* system = walk.First(&ratingSystems); system; system = walk.Next()) {
    if (!SameText(system->fileName, fileName)) continue;
    walk.RemoveCurrent();
    // The walk ends before the release, so the system's destructor, which clears its whole tree,
    // does not run inside the walk.
    walk.End();
    system->Release();
    return 1;
  }
  return 0;
}

void APPSECURITY::SetVcrRating(const char* text) { CopyText(vcrRating, text, sizeof vcrRating); }
void APPSECURITY::SetSiteList(const char* text) { CopyText(siteList, text, sizeof siteList); }
