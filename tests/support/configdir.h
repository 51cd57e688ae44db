// Test support: a temporary directory that serves as the configuration
// directory while it lives, and a look at the limits files kept there.
#pragma once
#include <cstring>
#include <string>

#include "platform/profile.h"
#include "platform/spsystem.h"
#include "platform/strutil.h"
#include "support/tempdir.h"

class CONFIGDIR {
 public:
  CONFIGDIR() {
    std::memcpy(m_saved, SpBlock.control->configDirectory, sizeof m_saved);
    CopyText(SpBlock.control->configDirectory, dir.Path().c_str(), sizeof m_saved);
  }
  ~CONFIGDIR() { std::memcpy(SpBlock.control->configDirectory, m_saved, sizeof m_saved); }
  CONFIGDIR(const CONFIGDIR&) = delete;
  CONFIGDIR& operator=(const CONFIGDIR&) = delete;

  // The "value" a limits file holds for the category, or "<missing>".
  std::string Limit(const std::string& file, const char* category) const {
    PROFILE* profile = new PROFILE((dir / file).c_str());
    profile->AddRef();
    int found = 0;
    std::string value = profile->Get(category, "value", &found);
    profile->Release();
    return found ? value : "<missing>";
  }

  TEMPDIR dir;

 private:
  char m_saved[sizeof SpBlock.control->configDirectory];
};
