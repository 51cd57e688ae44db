/*
 * Holds objects in memory and, on a close without discard, hands those worth keeping to the level
 * below, least recently used first.
 */
#include "platform/memcache.h"

#include "platform/dataobj.h"
#include "platform/trace.h"

MEMCACHE::MEMCACHE(int32_t limit, int32_t objectThreshold)
    : CACHE(limit ? limit : 8, objectThreshold, 0) {}

int MEMCACHE::Use(DATAOBJECT* object, REQUESTPROCESS*, int) {
  WD_TRACE(TRC_CACHE, CACHE_EVENT_RETRIEVE, "cppo", ClassName(), this, object, object->Number());
  Touch(object);
  return 1;
}

int MEMCACHE::Close(int discard, void* window, uint32_t command, uintptr_t parameter) {
  if (closed || discard) {
    closed = 1;
    return 1;
  }
  LOCK lock(this);
  OBJECTSTORE* next = lower;
  OBJECTSTORE::Close(discard, window, command, parameter);
  if (!next) return 1;
  // The count is read once, so the loop ends after that many passes at most. Each object is
  // detached before it is handed down or freed.
  for (int32_t left = chain.Count(); left > 0; --left) {
    DATAOBJECT* object = chain.LastObject();
    if (!object) break;
    Detach(object);
    if (next->Holds(object) || !object->prepared || !object->storable) {
      FreeObject(object);
    } else if (next->Add(object, 0, 0)) {
      DropLevelReference(object);
    } else {
      FreeObject(object);
    }
  }
  return 1;
}
