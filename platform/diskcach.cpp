// The disk level of the web cache.
#include "platform/diskcach.h"

#include "platform/dataobj.h"
#include "platform/trace.h"

DISKCACHE::DISKCACHE(int32_t limit, int32_t objectThreshold, const char* directory,
                     const char* definitionExtension, const char* dataExtension)
    : CACHE(limit, objectThreshold, 1), DISKACCESS(directory, definitionExtension, dataExtension) {}

// Closing here, not in the base destructors, lets the close work still reach this class's
// WriteIndex and AfterIndex; once this body ends, virtual calls would land on the base versions.
DISKCACHE::~DISKCACHE() {
  if (open) Close(1);
}

void DISKCACHE::EndLoad() {
  loading = 0;
  Evict();
}

// While read-only, the size is reported even on a refusal; a size of 0 means the object's own
// CacheSize.
int DISKCACHE::Accept(DATAOBJECT* object, int32_t size, int force, int32_t* sizeOut) {
  if (readOnly) {
    if (sizeOut) *sizeOut = size ? size : int32_t(object->CacheSize());
    return force && loading ? 1 : 0;
  }
  return CACHE::Accept(object, size, force, sizeOut);
}

// The write is queued only after the level has taken the object, so a refused one leaves no files
// behind.
int DISKCACHE::Add(DATAOBJECT* object, int atLeastRecent, int force) {
  if (readOnly && !force) return 0;
  if (!CACHE::Add(object, atLeastRecent, force)) return 0;
  QueueWrite(object);
  return 1;
}

// An object with bytes in memory that this level does not hold still answers 1: there is nothing
// to reorder, but it can be used.
int DISKCACHE::Touch(DATAOBJECT* object) {
  if (object->IsExternal()) return 0;
  if (!Holds(object)) return 1;
  CACHE::Touch(object);
  return 1;
}

int DISKCACHE::Use(DATAOBJECT* object, REQUESTPROCESS*, int withoutData) {
  // A request step reaches the level through UseFor; without one the bytes come now.
  return UseFor(object, nullptr, withoutData);
}

int DISKCACHE::UseFor(DATAOBJECT* object, DISKWAITER* waiter, int withoutData) {
  WD_TRACE(TRC_CACHE, CACHE_EVENT_RETRIEVE, "cppoo", ClassName(), this, object, object->Number(),
           uint32_t(object->IsExternal()));
  if (Touch(object)) return 1;
  if (waiter && !waiter->waiting) return RequestRead(object, waiter, withoutData, -1);
  LOCK lock(this);
  ReadObject(object, !withoutData);
  return 1;
}

// Calls CACHE::Add rather than this class's Add, which would queue a write of files that were just
// read.
int DISKCACHE::ImportObject(DATAOBJECT* object, int flag, const char* sourceDataPath) {
  if (!DISKACCESS::ImportObject(object, flag, sourceDataPath)) return 0;
  // The index lists the most recent first: each object read goes behind the others.
  return CACHE::Add(object, 1, 1);
}

// Must name CACHE::Remove: this class's Remove goes to RemoveObject, which calls Unlink again.
void DISKCACHE::Unlink(DATAOBJECT* object, int) { CACHE::Remove(object, 0, 0); }

int DISKCACHE::IsExternal(DATAOBJECT* object) {
  return Holds(object) && object->IsExternal() ? 1 : 0;
}

int DISKCACHE::ReadObject(DATAOBJECT* object, int withData) {
  int result = DISKACCESS::ReadObject(object, withData);
  if (result == 0 && !object->IsExternal()) {
    // Bytes just read back are offered to the level above first; without one, or when it refuses,
    // the object becomes most recent here.
    OBJECTSTORE* above = upper;
    if (!above || !above->Add(object, 0, 0)) Touch(object);
  }
  return result;
}

// Errors come back negated to keep them apart from a count: code 9995 gives -9995, while three
// entries written give 3. Objects that PrepareForIndex turns down are left out and not counted.
int DISKCACHE::WriteIndex(STREAMDEST* stream) {
  if (!entryReaderWriter) return -kStoreNoWriter;
  LOCK lock(this);
  int count = 0;
  // From the most recent; bounded by the chain's nodes.
  for (bSPOINTER* node = chain.First(); node != EndNode(); node = node->next) {
    DATAOBJECT* object = node->As<DATAOBJECT>();
    if (!object || !PrepareForIndex(object)) continue;
    if (int error = entryReaderWriter(this, stream, object, 2, nullptr)) return -error;
    ++count;
  }
  return count;
}

// Goes around Remove, which would delete the files the index has just listed. The count is taken
// before the loop, so the loop ends even if the chain does not shrink.
void DISKCACHE::Clear() {
  LOCK lock(this);
  for (int32_t left = chain.Count(); left > 0; --left) {
    DATAOBJECT* object = chain.LastObject();
    if (!object) break;
    Detach(object);
    object->SetDataState(0, 0);
    FreeObject(object);
  }
  total = 0;
}

int DISKCACHE::Open(const char* directory, int startThread) {
  // With startThread 1 and a size limit of 0 the last argument is 0, so no thread is started.
  return OpenLevel(this, directory, startThread, startThread && sizeLimit ? 1 : 0);
}

int DISKCACHE::Close(int discard, void* window, uint32_t command, uintptr_t parameter) {
  OBJECTSTORE::Close(discard, window, command, parameter);
  return DISKACCESS::Close(discard, window, command, parameter);
}
