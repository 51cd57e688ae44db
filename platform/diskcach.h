// DISKCACHE: the disk level of the web cache. A CACHE of level 1 whose objects'
// files DISKACCESS keeps: a size limit over the bytes held, least recently used
// objects evicted with their files deleted, an index written at close and the
// level rebuilt at start by a DISKREADER. Objects whose bytes are only on disk
// are read back when used (at once, or on the I/O thread for a waiting step).
#pragma once
#include <cstdint>

#include "platform/cache.h"
#include "platform/diskacce.h"

class DISKCACHE : public CACHE, public DISKACCESS {
  WD_CLASSINFO(DISKCACHE, "DISKCACHE", "CACD")
 public:
  DISKCACHE(int32_t sizeLimit, int32_t threshold, const char* directory,
            const char* definitionExtension, const char* dataExtension);
  ~DISKCACHE() override;

  // Set while the cache directory is read at start: a read-only cache still takes
  // what it finds.
  void BeginLoad() { loading = 1; }
  // Ends the load and brings the level within its size limit.
  void EndLoad();

  // A read-only cache refuses unless forced while loading; otherwise as CACHE.
  int Accept(DATAOBJECT* object, int32_t size = 0, int force = 0, int32_t* sizeOut = nullptr) override;
  // Holds the object and queues its write. A read-only cache refuses unless forced.
  int Add(DATAOBJECT* object, int atLeastRecent = 0, int force = 0) override;
  // Moves the object to the most-recent end; 0 when its bytes are only on disk.
  int Touch(DATAOBJECT* object);
  // 1 when the bytes are in memory. Without a step the bytes are read at once.
  int Use(DATAOBJECT* object, REQUESTPROCESS* request = nullptr, int withoutData = 0) override;
  // As Use, for a step that waits for the I/O thread: 0 when the read was queued
  // (the step is told when the bytes are there).
  int UseFor(DATAOBJECT* object, DISKWAITER* waiter, int withoutData = 0);
  int MakeResident(DATAOBJECT* object, int secondPart) override {
    return DISKACCESS::MakeResident(object, secondPart);
  }
  // Takes the object out of the level and deletes its files.
  void Remove(DATAOBJECT* object, int release = 0, int now = 0) override {
    RemoveObject(object, release, now);
  }
  void Save(DATAOBJECT* object) override { QueueWrite(object); }

  // The file side's hooks.
  int ImportObject(DATAOBJECT* object, int flag, const char* sourceDataPath) override;
  void Unlink(DATAOBJECT* object, int now) override;
  void ReleaseObject(DATAOBJECT* object) override { FreeObject(object); }
  int IsExternal(DATAOBJECT* object) override;
  int ReadObject(DATAOBJECT* object, int withData) override;
  int WriteIndex(STREAMDEST* stream) override;
  // Least recently used objects go (with their files, through Remove) while the
  // total exceeds the size limit; an object being read, written or removed stops it.
  void AfterService() override { Evict(); }
  void AfterIndex(int) override { Clear(); }
  // Lets every object go: saved and External marks cleared, links forgotten.
  void Clear();

  // The I/O thread runs only when started and a size limit is set.
  int Open(const char* directory = nullptr, int startThread = 0) override;
  int Close(int discard = 0, void* window = nullptr, uint32_t command = 0,
            uintptr_t parameter = 0) override;
  int IsClosed() const { return CACHE::closed; }

  int32_t loading = 0;
};
