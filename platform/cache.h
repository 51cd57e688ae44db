// Store levels for stored objects: level 0 keeps objects in memory, level 1 on
// disk. OBJECTSTORE is the abstract level; CACHE adds a recency chain with a size
// limit and a per-object size threshold, and pushes the least recently used
// objects down to the level below.
//
// A level holds one reference on every object it holds and records itself and
// its chain node in the object's link of its level. When a mutex is set, every
// change of the level's chain runs under it.
#pragma once
#include <cstdint>

#include "platform/baseitem.h"
#include "platform/chain.h"
#include "platform/semaphor.h"

class DATAOBJECT;
class REQUESTPROCESS;

// Frees an object in place of its own Release when a level lets it go.
using OBJECTDELETEHOOK = void (*)(DATAOBJECT* object);

// Trace events of the CACHE category.
enum : uint32_t {
  CACHE_EVENT_ACCEPT = 1,
  CACHE_EVENT_REMOVE = 2,
  CACHE_EVENT_RETRIEVE = 3,
  CACHE_EVENT_READ = 4,
  CACHE_EVENT_WRITE = 5,
  CACHE_EVENT_ERROR = 6,
};

class OBJECTSTORE {
 public:
  explicit OBJECTSTORE(int32_t storeLevel);
  virtual ~OBJECTSTORE();
  OBJECTSTORE(const OBJECTSTORE&) = delete;
  OBJECTSTORE& operator=(const OBJECTSTORE&) = delete;

  // 0 when closed or not open; otherwise takes a reference and answers 1.
  virtual int Add(DATAOBJECT* object, int atLeastRecent = 0, int force = 0);
  // The bytes are available (1).
  virtual int MakeResident(DATAOBJECT* object, int secondPart);
  // 1 when open and not closed; the size decided on goes to `sizeOut`.
  virtual int Accept(DATAOBJECT* object, int32_t size = 0, int force = 0, int32_t* sizeOut = nullptr);
  // Takes the object out of this level. With `release` it is freed through the
  // delete hook or its Release; otherwise the level's reference is released.
  virtual void Remove(DATAOBJECT* object, int release = 0, int flag = 0);
  // The object is about to be used; 1 when its bytes are available.
  virtual int Use(DATAOBJECT* object, REQUESTPROCESS* request = nullptr, int withoutData = 0);
  // Not open, not enabled, closed; detaches from the levels above and below.
  virtual int Close(int discard = 0, void* window = nullptr, uint32_t command = 0,
                    uintptr_t parameter = 0);
  virtual int Open(const char* directory = nullptr, int startThread = 0);
  virtual void Save(DATAOBJECT* object);
  // Forgets the object's link to this level without touching its references
  // (an object being destroyed, or one handed on to another level).
  virtual void Detach(DATAOBJECT* object);

  // Puts `lowerStore` below this level (and this level above it).
  void SetLower(OBJECTSTORE* lowerStore);
  // Whether the object is held by this level.
  int Holds(DATAOBJECT* object) const;
  // The delete hook, or the object's Release.
  void FreeObject(DATAOBJECT* object);

  int32_t enabled = 0;
  int32_t open = 0;
  int32_t level;
  OBJECTSTORE* upper = nullptr;
  OBJECTSTORE* lower = nullptr;
  OBJECTDELETEHOOK deleteHook = nullptr;
  MSEMAPHORE* mutex = nullptr;
  int32_t closed = 0;

 protected:
  // Holds the level's mutex, when it has one, for a scope.
  class LOCK : public MSEMHOLD {
   public:
    explicit LOCK(OBJECTSTORE* store) : MSEMHOLD(store->mutex) {}
  };
  // Records this level in the object's link ("OBJ103" when the link is taken).
  void Link(DATAOBJECT* object, bSPOINTER* node);
  // Drops the level's reference: the release action unless the count stays above 0.
  static void DropLevelReference(DATAOBJECT* object);
};

class CACHE : public OBJECTSTORE, public STORABLE {
  WD_CLASSINFO(CACHE, "CACHE", "CACB")
 public:
  CACHE(int32_t sizeLimit, int32_t threshold, int32_t storeLevel);
  // Forgets the links of every object held and empties the chain.
  ~CACHE() override;

  int Accept(DATAOBJECT* object, int32_t size = 0, int force = 0, int32_t* sizeOut = nullptr) override;
  int Add(DATAOBJECT* object, int atLeastRecent = 0, int force = 0) override;
  void Remove(DATAOBJECT* object, int release = 0, int flag = 0) override;
  void Detach(DATAOBJECT* object) override;
  virtual void SetLimits(int32_t limit, int32_t objectThreshold);
  // Moves the least recently used objects to the level below, or frees them,
  // while the total exceeds the size limit and more than one object is held.
  virtual void Evict();

  // Moves a held object to the most-recent end; 0 when it is not held here.
  int Touch(DATAOBJECT* object);

  uint32_t Total() const { return total; }
  int32_t Count() const { return chain.Count(); }
  CHAIN<DATAOBJECT>& Chain() { return chain; }

  uint32_t total = 0;
  int32_t sizeLimit;
  int32_t threshold;
  // Recency order: the first node is the most recently used object.
  CHAIN<DATAOBJECT> chain{0};
};
