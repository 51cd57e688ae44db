// The parts of the content-security record and its rating systems that the
// configuration reads, writes and hands to the services: the switches, the site
// list, the VCR rating, the security password and the rating systems by file
// name. Every name here is the record's own, so the code that uses it works
// unchanged over the full record with its rating categories and limits.
#pragma once
#include <cstdint>
#include <strings.h>

#include "platform/chain.h"
#include "platform/password.h"
#include "platform/strutil.h"

class APPRATINGSYS : public STORABLE {
  WD_CLASSINFO(APPRATINGSYS, "APPRATINGSYS", "ARSS")
 public:
  explicit APPRATINGSYS(const char* fileNameArg = nullptr) {
    CopyText(fileName, fileNameArg, sizeof(fileName));
  }
  char fileName[256] = {};  // identity, compared ignoring case
};

class APPSECURITY : public STORABLE {
  WD_CLASSINFO(APPSECURITY, "APPSECURITY", "APSC")
 public:
  APPSECURITY() = default;
  ~APPSECURITY() override { ratingSystems.Clear(1); }

  // The new rating system of that file name, appended with one reference.
  virtual APPRATINGSYS* AddRatingSystem(const char* fileNameArg) {
    auto* system = new APPRATINGSYS(fileNameArg);
    system->AddRef();
    ratingSystems.Append(system);
    return system;
  }
  APPRATINGSYS* FindRatingSystem(const char* fileNameArg) {
    CITERATOR<APPRATINGSYS> walk;
    for (APPRATINGSYS* system = walk.First(&ratingSystems); system; system = walk.Next()) {
      if (fileNameArg && strcasecmp(system->fileName, fileNameArg) == 0) {
        walk.End();
        return system;
      }
    }
    return nullptr;
  }
  void SetVcrRating(const char* text) { CopyText(vcrRating, text, sizeof(vcrRating)); }
  void SetSiteList(const char* text) { CopyText(siteList, text, sizeof(siteList)); }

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
};
