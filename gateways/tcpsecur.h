// The content-security settings of a filtering service: the server core's
// settings with the rating systems loaded as PICS rating systems, one VCR
// check and one site list, and the decision that holds a document's PICS
// labels against the configured limits.
//
// Settings applied while documents are judged never change what a running
// decision walks: the new rating systems are loaded aside and take the old
// ones' place in one step under the lock (the site list does the same on its own).
#pragma once
#include <cstdint>
#include <shared_mutex>
#include <string>

#include "gateways/picslabl.h"
#include "gateways/picssyst.h"
#include "gateways/urlfilt.h"
#include "server/appsecur.h"

// Results of CheckPicsLabels.
enum PICSDECISION : int {
  PICS_ALLOWED = 1,     // an applicable label within every configured limit
  PICS_BLOCKED = 0,     // an applicable label over a configured limit
  PICS_UNUSABLE = -1,   // a configured system has an entry, but no usable label
  PICS_NOT_RATED = -2,  // no configured system has an entry in the list
};

class TCPSECURITY : public APPSECURITY {
 public:
  TCPSECURITY();
  ~TCPSECURITY() override;

  // The existing system of that name (ignoring case), else the file loaded as a
  // PICS rating system and appended; none when it does not load.
  APPRATINGSYS* AddRatingSystem(const char* fileName) override;
  // The system of the other's file name, found or loaded (its limits come from
  // its own limits file).
  APPRATINGSYS* CopyRatingSystem(APPRATINGSYS* system) override;

  // Judges the label list for the document: one of PICSDECISION. The first
  // configured system (in chain order) with an applicable label decides; the
  // message gets the texts that tell why.
  int CheckPicsLabels(const char* url, PICSLABELLIST* list, int genericOnly, std::string* message);

  // Takes the settings in: rating systems loaded aside and swapped in, the
  // site list reloaded from the settings' file, the VCR level set.
  void Apply(const APPSECURITY& settings);
  // Copies the settings and rating systems into the record.
  void CopyTo(APPSECURITY* record);
  // Reads the site list from the file with the settings' mode: the number of
  // entries, or -1 when the file could not be read whole.
  int32_t LoadSiteList(const char* fileName, int clear);

  VCR* vcr = nullptr;
  URLFILTER* siteFilter = nullptr;  // the site list

 private:
  // Held shared by decisions and copies, exclusively while systems are swapped.
  std::shared_mutex m_systems;
};

// A rating system loaded from the file with one reference for the caller, or
// none when it does not load (the definitions' CreateRatingSystem).
APPRATINGSYS* CreatePicsRatingSystem(const char* fileName);
