// The two simple content checks: the voluntary content rating (a one-word
// label, "mature" or "adult") and site lists (hosts, optionally with a path,
// that are either blocked or the only ones allowed).
#pragma once
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "platform/index.h"
#include "platform/keyword.h"

extern const KEYWORDREC VcrKeywords[];

// Blocking levels in order of severity: at level 1 only "mature" material is
// blocked (the mildest setting), at level 2 both "adult" and "mature" are.
class VCR : public STORABLE {
  WD_CLASSINFO(VCR, "VCR", "VCRR")
 public:
  // 1 allowed, 0 blocked, -1 no usable label; the message is replaced by the
  // texts that tell why.
  int CheckLabel(const char* label, std::string* message) const;
  // The level of the keyword; anything else gives 2. Answers the new level.
  int SetLevel(const char* text);
  // The keyword of the configured level, or "".
  const char* LevelName() const;

  uint8_t level = 2;
};

class URLFILTER : public STORABLE {
  WD_CLASSINFO(URLFILTER, "URLFILTER", "URLF")
 public:
  // Include files nest at most this deep.
  static constexpr int kMaxIncludeDepth = 8;
  // Longest line and entry, in characters.
  static constexpr size_t kLineLength = 255;

  URLFILTER();
  ~URLFILTER() override;

  // Reads the file (relative names inside the configuration directory) into the
  // list, after the present entries unless `clear`. The new list is built aside
  // and takes the old one's place in one step, so lookups running meanwhile see
  // either list whole. 1 when the file and every included file were read; 0
  // otherwise (entries read before the failure are kept).
  int Load(const char* fileName, int clear);
  void Clear();
  // 1 when an entry is a prefix of the host (lower case), the path and a final "/".
  int IsListed(const char* host, const char* path);
  // 1 blocked (the message gets text 6014 with host and path), 0 allowed.
  int IsBlocked(const char* host, const char* path, std::string* message);
  using BASEITEM::IsBlocked;
  int32_t Count();

  int32_t mode = 0;  // 0 blocks the listed sites, else allows only them

 private:
  // The entries behind a shared reference: a lookup holds one while it
  // searches, a reload swaps in a new tree.
  FIELDTREE* Entries();
  void Replace(FIELDTREE* entries);
  int ReadFile(FIELDTREE* tree, const std::string& path, std::vector<std::string>* open);

  std::mutex m_swap;
  FIELDTREE* m_entries;
};

// An entry as lists hold it: the host part in lower case and a final "/" (the
// line cut first when there is no room). Empty for an empty line.
std::string SiteListEntry(std::string_view line);
// A host name as the site list and the ratings compare it: lower case, without
// "user:password@" before it and without the dots that may end it.
std::string NormalHostName(std::string_view host);
