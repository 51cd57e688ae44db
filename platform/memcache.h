// The memory level of the object store: a CACHE at level 0 whose least recently
// used objects move to the disk level below it when the size limit is passed.
#pragma once
#include <cstdint>

#include "platform/cache.h"

class MEMCACHE : public CACHE {
  WD_CLASSINFO(MEMCACHE, "MEMCACHE", "CACM")
 public:
  // A size limit of 0 becomes 8 bytes: only the most recently used object is kept
  // until SetLimits gives the configured limit.
  MEMCACHE(int32_t limit, int32_t objectThreshold);

  // Moves a held object to the most-recent end; always 1 (bytes in memory).
  int Use(DATAOBJECT* object, REQUESTPROCESS* request = nullptr, int withoutData = 0) override;
  // Closes once. Without discard, the objects go from the least-recent end to
  // the level below when they are Prepared and Storable and not already there;
  // the others are freed.
  int Close(int discard = 0, void* window = nullptr, uint32_t command = 0,
            uintptr_t parameter = 0) override;
};
