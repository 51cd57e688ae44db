/*
 * Moves stored objects into, within and out of the store levels. CACHE::Add puts an object at the
 * front of the chain and then calls Evict, which takes objects from the back and offers them to
 * the lower level, whose own Add then runs. An object's link, its chain node and the running total
 * change under the level's lock. Methods call one another while holding that lock, so the mutex
 * must let the same thread in again. A level takes objects only between Open and Close.
 */
#include "platform/cache.h"

#include "platform/abend.h"
#include "platform/dataobj.h"
#include "platform/trace.h"

// ---------------------------------------------------------------- OBJECTSTORE

OBJECTSTORE::OBJECTSTORE(int32_t storeLevel) : level(storeLevel) {}

OBJECTSTORE::~OBJECTSTORE() = default;

// Only counts the reference. The object's link is left alone, so recording it takes a separate
// call to Link.
int OBJECTSTORE::Add(DATAOBJECT* object, int, int) {
  if (closed || !open) return 0;
  object->AddRef();
  return 1;
}

int OBJECTSTORE::MakeResident(DATAOBJECT*, int) { return 1; }

int OBJECTSTORE::Accept(DATAOBJECT* object, int32_t size, int, int32_t* sizeOut) {
  if (sizeOut) *sizeOut = size ? size : int32_t(object->CacheSize());
  return open && !closed ? 1 : 0;
}

void OBJECTSTORE::Detach(DATAOBJECT* object) {
  LOCK lock(this);
  if (object->LevelLink(level) == this) {
    object->LevelLink(level) = nullptr;
    object->LevelNode(level) = nullptr;
  }
}

void OBJECTSTORE::Remove(DATAOBJECT* object, int release, int) {
  {
    LOCK lock(this);
    // An object not held here ends the call, so a repeated Remove cannot give up the same
    // reference twice.
    if (object->LevelLink(level) != this) return;
    object->LevelLink(level) = nullptr;
    object->LevelNode(level) = nullptr;
  }
  if (release)
    FreeObject(object);
  else
    DropLevelReference(object);
}

int OBJECTSTORE::Use(DATAOBJECT*, REQUESTPROCESS*, int) { return 1; }

int OBJECTSTORE::Close(int, void*, uint32_t, uintptr_t) {
  LOCK lock(this);
  open = 0;
  enabled = 0;
  closed = 1;
  // A neighbour's pointer is cleared only while it still names this level, so a neighbour already
  // joined to another level keeps that link. Open restores neither side; SetLower has to be called
  // again.
  if (upper) {
    if (upper->lower == this) upper->lower = nullptr;
    upper = nullptr;
  }
  if (lower) {
    if (lower->upper == this) lower->upper = nullptr;
    lower = nullptr;
  }
  return 1;
}

int OBJECTSTORE::Open(const char*, int) {
  closed = 0;
  enabled = 1;
  open = 1;
  return 1;
}

void OBJECTSTORE::Save(DATAOBJECT*) {}

void OBJECTSTORE::SetLower(OBJECTSTORE* lowerStore) {
  lower = lowerStore;
  if (lowerStore) lowerStore->upper = this;
}

int OBJECTSTORE::Holds(DATAOBJECT* object) const {
  return object->LevelLink(level) == this ? 1 : 0;
}

void OBJECTSTORE::FreeObject(DATAOBJECT* object) {
  if (deleteHook)
    deleteHook(object);
  else
    object->Release();
}

void OBJECTSTORE::Link(DATAOBJECT* object, bSPOINTER* node) {
  if (object->LevelLink(level)) Abend("OBJ103", object, sizeof(void*));
  object->LevelLink(level) = this;
  object->LevelNode(level) = node;
}

void OBJECTSTORE::DropLevelReference(DATAOBJECT* object) {
  // A real release: subtracting directly could leave an object nobody holds at
  // count 0 for ever.
  object->Release();
}

// ---------------------------------------------------------------- CACHE

CACHE::CACHE(int32_t limit, int32_t objectThreshold, int32_t storeLevel)
    : OBJECTSTORE(storeLevel), sizeLimit(limit), threshold(objectThreshold) {}

CACHE::~CACHE() {
  // Objects can outlive the level, so their links are wiped before the nodes go. The chain does
  // not own its objects and its destructor abends while nodes remain, which is why Clear has to
  // run here.
  for (bSPOINTER* node = chain.First(); node != EndNode(); node = node->next) {
    DATAOBJECT* object = node->As<DATAOBJECT>();
    if (object && object->LevelLink(level) == this) {
      object->LevelLink(level) = nullptr;
      object->LevelNode(level) = nullptr;
    }
  }
  chain.Clear(0);
}

int CACHE::Accept(DATAOBJECT* object, int32_t size, int, int32_t* sizeOut) {
  if (size == 0) size = int32_t(object->CacheSize());
  if (sizeOut) *sizeOut = size;
  if (closed || !open) return 0;
  // A nonzero threshold decides alone: with threshold 100 and limit 50, an object of 80 is
  // accepted. The size limit is compared with a single object only when the threshold is 0.
  if (threshold) return size > threshold ? 0 : 1;
  if (sizeLimit && size > sizeLimit) return 0;
  return 1;
}

int CACHE::Add(DATAOBJECT* object, int atLeastRecent, int force) {
  if (closed || !open) return 0;
  int32_t size = 0;
  if (!Accept(object, 0, force, &size)) return 0;
  {
    LOCK lock(this);
    if (object->LevelLink(level)) Abend("OBJ103", object, sizeof(void*));
    object->AddRef();
    bSPOINTER* node =
        atLeastRecent ? chain.Append(object) : chain.InsertBefore(object, chain.First());
    if (node == EndNode()) {
      // No chain node could be had: the object is not held.
      DropLevelReference(object);
      return 0;
    }
    Link(object, node);
    total += uint32_t(size);
    WD_TRACE(TRC_CACHE, CACHE_EVENT_ACCEPT, "cppooo", ClassName(), this, object, object->Number(),
             uint32_t(size), total);
    // Evict works from the back and leaves one object in place, so the object just put in front
    // stays. One added at the back would be the first to go, so no eviction follows it.
    if (!atLeastRecent) Evict();
  }
  return 1;
}

void CACHE::Detach(DATAOBJECT* object) {
  LOCK lock(this);
  if (object->LevelLink(level) != this) return;
  bSPOINTER* node = object->LevelNode(level);
  object->LevelLink(level) = nullptr;
  object->LevelNode(level) = nullptr;
  if (node && node != EndNode()) chain.Remove(node);
  uint32_t size = object->CacheSize();
  // The size is asked for anew and may differ from what Add counted. With a total of 100 and a
  // size now 150, the total becomes 0 instead of wrapping round.
  total = size > total ? 0 : total - size;
}

void CACHE::Remove(DATAOBJECT* object, int release, int) {
  WD_TRACE(TRC_CACHE, CACHE_EVENT_REMOVE, "cppo", ClassName(), this, object, object->Number());
  {
    LOCK lock(this);
    if (object->LevelLink(level) != this) return;
    Detach(object);
  }
  if (release)
    FreeObject(object);
  else
    DropLevelReference(object);
}

void CACHE::SetLimits(int32_t limit, int32_t objectThreshold) {
  sizeLimit = limit;
  threshold = objectThreshold;
  Evict();
}

int CACHE::Touch(DATAOBJECT* object) {
  LOCK lock(this);
  if (object->LevelLink(level) != this) return 0;
  bSPOINTER* node = object->LevelNode(level);
  if (node != chain.First()) {
    // The node is kept and linked again, so the object's LevelNode stays valid and the total needs
    // no change.
    chain.Remove(node, 0);
    chain.InsertNodeBefore(node, chain.First());
  }
  return 1;
}

void CACHE::Evict() {
  LOCK lock(this);
  // Each pass takes one object out of the chain or stops, so the chain's count bounds the loop.
  for (int32_t passes = chain.Count(); passes > 0; --passes) {
    // With limit 100 and three objects of 60, the total falls from 180 to 120 to 60, and the third
    // pass stops here.
    if (!sizeLimit || total <= uint32_t(sizeLimit) || chain.Count() <= 1) break;
    DATAOBJECT* object = chain.LastObject();
    if (!object) break;
    // An object with disk work outstanding ends the loop instead of being skipped, so the total
    // can stay above the limit until a later Evict.
    if (object->disk.pendingReads || object->disk.queuedWrite || object->disk.beingRemoved) break;
    OBJECTSTORE* next = lower;
    if (next && !next->Holds(object) && next->Accept(object, 0, 0)) {
      // The level below takes its own reference before ours goes.
      Detach(object);
      if (next->Add(object, 0, 0))
        DropLevelReference(object);
      else
        FreeObject(object);
    } else {
      // The level's own Remove: a disk level deletes the object's files as well.
      Remove(object, 1, 0);
    }
  }
}
