// The disk store: a level that holds objects on disk without eviction.
#include "platform/diskstor.h"

#include "platform/abend.h"
#include "platform/trace.h"

DISKSTORE::DISKSTORE(const char* directory, const char* definitionExtension,
                     const char* dataExtension)
    : DISKACCESS(directory, definitionExtension, dataExtension) {
  removeOnWriteFailure = 0;
}

DISKSTORE::~DISKSTORE() {
  if (open) Close(1);
}

int DISKSTORE::Add(DISKITEM* object, int noWrite) {
  if (closed || !open) return 0;
  Link(object);
  if (!noWrite) QueueWrite(object);
  return 1;
}

void DISKSTORE::Link(DISKITEM* object) {
  WD_TRACE(TRC_CACHE, 1, "cpl", "DISKSTORE", this, object->ObjectNumber());
  std::lock_guard<std::mutex> lock(m_queueLock);
  if (object->levelLink[kLevel]) Abend("OBJ103", object, sizeof *object);
  object->AddRef();
  object->levelLink[kLevel] = this;
}

int DISKSTORE::ImportObject(DISKITEM* object, int flag, const char* sourceDataPath) {
  // The store is read before it opens: what it imports it holds at once.
  if (!DISKACCESS::ImportObject(object, flag, sourceDataPath)) return 0;
  Link(object);
  return 1;
}

void DISKSTORE::Unlink(DISKITEM* object, int) {
  WD_TRACE(TRC_CACHE, 2, "cpl", "DISKSTORE", this, object->ObjectNumber());
  {
    std::lock_guard<std::mutex> lock(m_queueLock);
    if (object->levelLink[kLevel] != this) return;
    object->levelLink[kLevel] = nullptr;
  }
  object->Release();
}

int DISKSTORE::Use(DISKITEM* object) {
  if (!IsExternal(object)) return 1;
  return ReadObject(object, 1) == 0;
}

int DISKSTORE::Open(const char* directory, int startThread) {
  if (directory) SetDirectory(directory);
  int ready = DISKACCESS::Open(startThread);
  closed = 0;
  enabled = open = startThread ? threadRunning : directoryUsable;
  return ready;
}

int DISKSTORE::Close(int discard, void* window, uint32_t command, uintptr_t parameter) {
  open = 0;
  enabled = 0;
  return DISKACCESS::Close(discard, window, command, parameter);
}
