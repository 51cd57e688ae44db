/*
 * Gives the program's reference-counted objects their storage and their end of life. The forms of
 * operator new draw on a pool or an allocator entry and abend on a zero size. The releases lower
 * the count and, once no reference is left, run the destructor and hand the start address back to
 * where the storage came from. IsBlocked decides which release fits: pool blocks carry a marked
 * header that is checked before freeing, while allocator entries return to the allocator the
 * caller names.
 */
#include "platform/baseitem.h"

#include "platform/abend.h"
#include "platform/allocato.h"
#include "platform/memorypo.h"
#include "platform/spsystem.h"

BASEITEM::~BASEITEM() = default;

void* BASEITEM::operator new(size_t size) {
  if (size == 0) Abend("NEW104");
  void* p = SpBlock.mainPool ? SpBlock.mainPool->Alloc(size) : nullptr;
  if (!p) Abend("STG101", size);
  return p;
}

void* BASEITEM::operator new(size_t size, MEMORYPOOL* pool) {
  if (size == 0) Abend("NEW104");
  void* p = pool ? pool->Alloc(size) : nullptr;
  if (!p) Abend("STG101", size);
  return p;
}

void* BASEITEM::operator new(size_t size, ALLOCATOR* allocator) {
  if (size == 0 || size > allocator->EntrySize()) Abend("NEW104", size);
  return allocator->AllocEntry();
}

void BASEITEM::operator delete(void* p) { Abend("DEL101", p); }

void BASEITEM::operator delete(void* p, MEMORYPOOL* pool) {
  if (p) pool->Free(p);
}

void BASEITEM::operator delete(void* p, ALLOCATOR* allocator) {
  if (p) allocator->Free(p);
}

void bBLOCKED::operator delete(void* p) { Abend("DEL101", p); }

void BASEITEM::AddRef() {
  m_refs.fetch_add(1, std::memory_order_relaxed);
  if (!IsBlocked()) {
    MEMHDR* hdr = MEMORYPOOL::Header(ObjectStart());
    if (hdr->marker != kMemHdrMarker) Abend("MEM102", this);
  }
}

int BASEITEM::AddRefIfLive() {
  int32_t refs = m_refs.load(std::memory_order_relaxed);
  // A failed exchange reloads the count: ends once it is taken or reaches 0.
  while (refs > 0)
    if (m_refs.compare_exchange_weak(refs, refs + 1, std::memory_order_acquire, std::memory_order_relaxed))
      return 1;
  return 0;
}

void* BASEITEM::Destroy() {
  // ObjectStart is virtual, so the address must be fetched before the destructor strips the
  // derived class away.
  void* start = ObjectStart();
  this->~BASEITEM();
  return start;
}

void BASEITEM::DestroyAndFree(MEMORYPOOL* pool) {
  SPCONTROL* sp = SpBlock.control;
  // Read once into a local, so that Enter and Leave stay paired even if the flag changes while the
  // destructor runs.
  bool serialize = sp && sp->serializeRelease;
  if (serialize) ReleaseCriticalSection().Enter();
  void* start = ObjectStart();
  MEMHDR* hdr = MEMORYPOOL::Header(start);
  if (hdr->marker != kMemHdrMarker) Abend("MEM102", this);
  Destroy();
  if (pool)
    pool->Free(start);
  else
    MEMORYPOOL::FreeBlock(start);
  if (serialize) ReleaseCriticalSection().Leave();
}

void BASEITEM::Release() {
  if (IsBlocked()) Abend("DEL101", this);
  // The count starts at 0, so releasing an object that was never referenced gives -1 and destroys
  // it, just as going from 1 to 0 does.
  if (m_refs.fetch_sub(1, std::memory_order_acq_rel) - 1 > 0) return;
  DestroyAndFree(nullptr);
}

void BASEITEM::ReleaseToPool(MEMORYPOOL* pool) {
  if (IsBlocked()) Abend("DEL102", this);
  if (m_refs.fetch_sub(1, std::memory_order_acq_rel) - 1 > 0) return;
  DestroyAndFree(pool);
}

void BASEITEM::ReleaseToAllocator(ALLOCATOR* allocator) {
  if (!IsBlocked()) Abend("DEL102", this);
  if (m_refs.fetch_sub(1, std::memory_order_acq_rel) - 1 > 0) return;
  SPCONTROL* sp = SpBlock.control;
  bool serialize = sp && sp->serializeRelease;
  if (serialize) ReleaseCriticalSection().Enter();
  void* start = Destroy();
  allocator->Free(start);
  if (serialize) ReleaseCriticalSection().Leave();
}

STORABLE::~STORABLE() {
  if (ContainerCount() != 0) Abend("OBJ102", this, 24);
}
