// DISKSTORE: a store level that keeps every object it holds on disk and never
// evicts; the user accounts live in one. It holds its objects through their
// level-0 link. A failed write never loses an object: it stays, marked unsaved,
// and the next save writes it again.
#pragma once
#include <cstdint>

#include "platform/baseitem.h"
#include "platform/diskacce.h"

class DISKSTORE : public DISKACCESS, public STORABLE {
  WD_CLASSINFO(DISKSTORE, "DISKSTORE", "DSTO")
 public:
  DISKSTORE(const char* directory, const char* definitionExtension, const char* dataExtension);
  ~DISKSTORE() override;

  // Takes a reference and links the object to this store, then queues its write
  // unless noWrite. 0 when the store is closed or not open.
  int Add(DISKITEM* object, int noWrite = 0);
  int Remove(DISKITEM* object, int release, int now) { return RemoveObject(object, release, now); }
  // Imports the object read from the directory and holds it without writing.
  int ImportObject(DISKITEM* object, int flag, const char* sourceDataPath) override;
  // Clears the object's link to this store and drops the store's reference.
  void Unlink(DISKITEM* object, int now) override;
  // Writes what changed of the object (on the I/O thread when it runs).
  void Save(DISKITEM* object) { QueueWrite(object); }
  // Brings back bytes kept only on disk; 1 when they are in memory.
  int Use(DISKITEM* object);
  int Accept() const { return open && !closed; }

  int Open(const char* directory, int startThread);
  int Close(int discard, void* window = nullptr, uint32_t command = 0, uintptr_t parameter = 0);

  static constexpr int kLevel = 0;
 private:
  void Link(DISKITEM* object);

 public:
  int32_t enabled = 0;
  int32_t open = 0;
};
