// The disk store: a level that holds objects on disk without eviction.
#include "platform/diskstor.h"

#include "platform/trace.h"

DISKSTORE::DISKSTORE(const char* directory, const char* definitionExtension,
                     const char* dataExtension)
    : OBJECTSTORE(kLevel), DISKACCESS(directory, definitionExtension, dataExtension) {
  removeOnWriteFailure = 0;
  ownerOnlyFiles = 1;  // accounts hold passwords
}

DISKSTORE::~DISKSTORE() {
  if (open) Close(1);
}

// The store takes its reference before the write is queued. The force argument is ignored.
int DISKSTORE::Add(DATAOBJECT* object, int noWrite, int) {
  if (OBJECTSTORE::closed || !open) return 0;
  Hold(object);
  if (!noWrite) QueueWrite(object);
  return 1;
}

void DISKSTORE::Hold(DATAOBJECT* object) {
  WD_TRACE(TRC_CACHE, CACHE_EVENT_ACCEPT, "cpl", "DISKSTORE", this, object->Number());
  LOCK lock(this);
  Link(object, nullptr);  // "OBJ103" when the link is taken
  object->AddRef();
}

// Uses Hold because Add would refuse while the store is not yet open.
int DISKSTORE::ImportObject(DATAOBJECT* object, int flag, const char* sourceDataPath) {
  if (!DISKACCESS::ImportObject(object, flag, sourceDataPath)) return 0;
  Hold(object);
  return 1;
}

void DISKSTORE::Unlink(DATAOBJECT* object, int) {
  WD_TRACE(TRC_CACHE, CACHE_EVENT_REMOVE, "cpl", "DISKSTORE", this, object->Number());
  {
    LOCK lock(this);
    // Checked under the lock so that a second Unlink of the same object returns here and the
    // store's reference is dropped once only, matching the AddRef in Hold.
    if (object->LevelLink(kLevel) != this) return;
    object->LevelLink(kLevel) = nullptr;
    object->LevelNode(kLevel) = nullptr;
  }
  // The object stays in its data store; only this level's count goes.
  object->DropRef();
}

// Reads on the calling thread. ReadObject answers 0 for success, so the comparison turns that into
// 1 and a code such as 9991 into 0.
int DISKSTORE::Use(DATAOBJECT* object, REQUESTPROCESS*, int withoutData) {
  if (!IsExternal(object)) return 1;
  return ReadObject(object, !withoutData) == 0;
}

int DISKSTORE::Open(const char* directory, int startThread) {
  // The thread runs whenever it is asked for; unlike the disk cache, no size limit decides it.
  return OpenLevel(this, directory, startThread, startThread);
}

int DISKSTORE::Close(int discard, void* window, uint32_t command, uintptr_t parameter) {
  // The level closes first; the answer is the file side's, 1 for a synchronous close and 0 for one
  // that posts a command later.
  OBJECTSTORE::Close(discard, window, command, parameter);
  return DISKACCESS::Close(discard, window, command, parameter);
}
