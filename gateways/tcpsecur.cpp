#include "gateways/tcpsecur.h"

#include <mutex>
#include <vector>

#include "platform/abend.h"

namespace {

// A file loaded as a PICS rating system, with one reference; none when it does not load.
PICSSYSTEM* LoadPicsSystem(const char* fileName) {
  if (!fileName || !*fileName) return nullptr;
  auto* system = new PICSSYSTEM(fileName);
  system->AddRef();
  if (system->loaded) return system;
  system->Release();
  return nullptr;
}

}  // namespace

APPRATINGSYS* CreatePicsRatingSystem(const char* fileName) { return LoadPicsSystem(fileName); }

TCPSECURITY::TCPSECURITY() : vcr(new VCR), siteFilter(new URLFILTER) {
  if (!vcr || !siteFilter) Abend("STG101");
  vcr->AddRef();
  siteFilter->AddRef();
}

TCPSECURITY::~TCPSECURITY() {
  siteFilter->Release();
  vcr->Release();
}

APPRATINGSYS* TCPSECURITY::AddRatingSystem(const char* fileName) {
  {
    std::shared_lock<std::shared_mutex> reading(m_systems);
    if (APPRATINGSYS* existing = FindRatingSystem(fileName)) return existing;
  }
  // The file is read without the lock; a system of the same name that came in
  // meanwhile wins.
  PICSSYSTEM* loaded = LoadPicsSystem(fileName);
  if (!loaded) return nullptr;
  std::unique_lock<std::shared_mutex> writing(m_systems);
  if (APPRATINGSYS* existing = FindRatingSystem(fileName)) {
    loaded->Release();
    return existing;
  }
  ratingSystems.Append(loaded);  // the chain takes the load's reference
  return loaded;
}

APPRATINGSYS* TCPSECURITY::CopyRatingSystem(APPRATINGSYS* system) {
  return system ? AddRatingSystem(system->fileName) : nullptr;
}

int TCPSECURITY::CheckPicsLabels(const char* url, PICSLABELLIST* list, int genericOnly,
                                 std::string* message) {
  if (!list) return PICS_NOT_RATED;
  std::shared_lock<std::shared_mutex> reading(m_systems);
  int result = PICS_NOT_RATED;
  CITERATOR<APPRATINGSYS> walk;
  for (APPRATINGSYS* base = walk.First(&ratingSystems); base; base = walk.Next()) {
    auto* system = dynamic_cast<PICSSYSTEM*>(base);
    if (!system) continue;
    PICSSERVICEINFO* entry = list->FindService(system->serviceUrl);
    if (!entry) continue;
    result = PICS_UNUSABLE;
    if (entry->ReportErrors(message)) continue;
    PICSSINGLELABEL* label = entry->labels.FindLabel(url, genericOnly, message);
    if (!label) continue;
    // The first system with an applicable label decides alone. A label that
    // leaves a configured category unrated, or rates it with something that is
    // not a number, is no usable label: it never passes.
    const int limits = system->CheckLimits(label, message);
    walk.End();
    return limits > 0 ? PICS_ALLOWED : limits == 0 ? PICS_BLOCKED : PICS_UNUSABLE;
  }
  return result;
}

void TCPSECURITY::Apply(const APPSECURITY& settings) {
  // Load the new systems aside, without the lock.
  auto* fresh = new TCPSECURITY;
  fresh->AddRef();
  fresh->APPSECURITY::Assign(settings);
  APPSECURITY& source = const_cast<APPSECURITY&>(settings);
  {
    // A system the service had already takes the limits the settings give it,
    // as an assignment in place would; a new one keeps its limits file's.
    std::shared_lock<std::shared_mutex> reading(m_systems);
    CITERATOR<APPRATINGSYS> walk;
    for (APPRATINGSYS* given = walk.First(&source.ratingSystems); given; given = walk.Next()) {
      APPRATINGSYS* loaded = fresh->FindRatingSystem(given->fileName);
      if (loaded && FindRatingSystem(given->fileName)) loaded->Assign(*given);
    }
  }
  std::vector<APPRATINGSYS*> moved;
  while (APPRATINGSYS* system = fresh->ratingSystems.RemoveFirst()) moved.push_back(system);
  {
    std::unique_lock<std::shared_mutex> writing(m_systems);
    // With no systems left in fresh this copies the settings and lets every
    // old system go; then the loaded ones move in with their references.
    APPSECURITY::Assign(*fresh);
    for (APPRATINGSYS* system : moved) ratingSystems.Append(system);
  }
  fresh->Release();
  if (siteList[0])
    LoadSiteList(siteList, 1);
  else
    siteFilter->Clear();  // no list: nothing stays blocked from an earlier one
  vcr->SetLevel(vcrRating);
}

void TCPSECURITY::CopyTo(APPSECURITY* record) {
  if (!record || record == this) return;
  std::shared_lock<std::shared_mutex> reading(m_systems);
  record->Assign(*this);
}

int32_t TCPSECURITY::LoadSiteList(const char* fileName, int clear) {
  if (!fileName || !*fileName) return -1;
  if (fileName != siteList) SetSiteList(fileName);
  siteFilter->mode = accessOnlySitesInList;
  if (!siteFilter->Load(siteList, clear)) return -1;
  return siteFilter->Count();
}
