// DISKSTORE: a store level that keeps every object it holds on disk and never
// evicts; the user accounts live in one. It is an object store of level 0, so
// the objects it holds are linked through their memory-level link. A failed
// write never loses an object: it stays, marked unsaved, and the next save
// writes it again.
#pragma once
#include <cstdint>

#include "platform/baseitem.h"
#include "platform/cache.h"
#include "platform/diskacce.h"

class DISKSTORE : public OBJECTSTORE, public DISKACCESS, public STORABLE {
  WD_CLASSINFO(DISKSTORE, "DISKSTORE", "DSTO")
 public:
  DISKSTORE(const char* directory, const char* definitionExtension, const char* dataExtension);
  ~DISKSTORE() override;

  // Takes a reference and links the object to this store, then queues its write
  // unless noWrite. 0 when the store is closed or not open.
  int Add(DATAOBJECT* object, int noWrite = 0, int force = 0) override;
  void Remove(DATAOBJECT* object, int release = 0, int now = 0) override {
    RemoveObject(object, release, now);
  }
  // Imports the object read from the directory and holds it without writing; the
  // store is read before it opens.
  int ImportObject(DATAOBJECT* object, int flag, const char* sourceDataPath) override;
  // Clears the object's link to this store and drops the store's reference.
  void Unlink(DATAOBJECT* object, int now) override;
  // Save, Use and MakeResident reach the file side. The plain object-store
  // forms do nothing and answer 1: a change to an account would never be
  // written, and an account whose bytes are only on disk (or paged out) would
  // be used as if they were in memory.
  // Writes what changed of the object (on the I/O thread when it runs).
  void Save(DATAOBJECT* object) override { QueueWrite(object); }
  // Brings back bytes kept only on disk; 1 when they are in memory.
  int Use(DATAOBJECT* object, REQUESTPROCESS* request = nullptr, int withoutData = 0) override;
  // Brings back paged-out buffers of the part; 1 when all are in memory.
  int MakeResident(DATAOBJECT* object, int secondPart) override {
    return DISKACCESS::MakeResident(object, secondPart);
  }

  // Copies the directory when given, writes the marker and starts the thread.
  int Open(const char* directory = nullptr, int startThread = 0) override;
  // Closes the level, then the file side (queues, index, thread).
  int Close(int discard = 0, void* window = nullptr, uint32_t command = 0,
            uintptr_t parameter = 0) override;
  int IsClosed() const { return OBJECTSTORE::closed; }

  static constexpr int kLevel = 0;

 private:
  void Hold(DATAOBJECT* object);
};
