#include "platform/bufferpo.h"

#include <algorithm>
#include <bit>
#include <cstdio>
#include <new>

#include "platform/abend.h"
#include "platform/memorypo.h"
#include "platform/poison.h"
#include "platform/spsystem.h"
#include "platform/sysserv.h"
#include "platform/trace.h"

namespace {
// Trace events of the MEMORY category.
constexpr uint32_t kTraceBufferAlloc = 17;
constexpr uint32_t kTraceBufferFree = 18;
constexpr uint32_t kTraceSharedAlloc = 19;
constexpr uint32_t kTraceSharedFree = 20;

// Descriptor entries: the stored 144 bytes, or more where the object is larger.
constexpr size_t kDescriptorEntry = std::max<size_t>(144, sizeof(IOBUFFER));

// The lines of the spread counts that living threads hold, one bit each.
std::atomic<uint32_t> g_partsHeld{0};
struct PARTCLAIM {
  int part = -1;
  ~PARTCLAIM() {
    if (part >= 0 && part < SPREADCOUNT::kParts)
      g_partsHeld.fetch_and(~(uint32_t(1) << part), std::memory_order_release);
    part = SPREADCOUNT::kParts;  // anything counted later goes to the shared line
  }
};
thread_local PARTCLAIM t_part;
}  // namespace

// A thread's retained buffers of one pool, oldest first, and the credits it
// holds; and its spare descriptors, newest last, poisoned while they wait.
// Changed by its thread alone; others read the two counts.
struct RETAINCACHE : CACHELINKS<BUFFERPOOL, RETAINCACHE> {
  static constexpr int kSpares = 16;
  int32_t held = 0;
  std::atomic<int32_t> count{0};
  IOBUFFER* first = nullptr;
  IOBUFFER* last = nullptr;
  std::atomic<int32_t> spareCount{0};
  IOBUFFER* spares[kSpares];

  static RETAINCACHE*& ListOf(BUFFERPOOL* p) { return p->m_caches; }
  int32_t Count() const { return count.load(std::memory_order_relaxed); }
  void SetCount(int32_t n) { count.store(n, std::memory_order_relaxed); }
  int32_t Spares() const { return spareCount.load(std::memory_order_relaxed); }
  void SetSpares(int32_t n) { spareCount.store(n, std::memory_order_relaxed); }
  // The buffers go to the pool's list with their credits, the spare credits back
  // to the pool, the spare descriptors to the pool's list of them; with
  // giveBack 0 they are forgotten (the pool goes).
  void Empty(BUFFERPOOL* p, bool giveBack) {
    const int32_t nSpares = Spares();
    for (int i = 0; i < nSpares; ++i) WD_UNPOISON(spares[i], sizeof(IOBUFFER));
    if (giveBack) {
      std::lock_guard<OSSPINLOCK> g(p->m_retainLock);
      for (IOBUFFER* b = first; b;) {
        IOBUFFER* next = static_cast<IOBUFFER*>(b->link[0]);
        BUFFERPOOL::ListLocked(p->m_retained, b);
        b = next;
      }
      p->m_credits.fetch_add(held - Count(), std::memory_order_relaxed);
      for (int i = 0; i < nSpares; ++i) BUFFERPOOL::ListLocked(p->m_spares, spares[i]);
    }
    first = last = nullptr;
    held = 0;
    SetCount(0);
    SetSpares(0);
  }
};

namespace {
// Pools a thread keeps retained buffers of at once; others use the pool's list.
constexpr int kRetainSlots = 4;
using RETAINCACHES = THREADCACHES<BUFFERPOOL, RETAINCACHE, kRetainSlots>;

// A reused descriptor starts as a new one would: positions, slot, links, marks.
void StartAfresh(IOBUFFER* buffer) {
  buffer->Reset();
  buffer->swapSlot.id = 0;
  buffer->savedLength = 0;
  buffer->link[0] = buffer->link[1] = nullptr;
  buffer->notReusable = 0;
  buffer->cloneParent = nullptr;
}
}  // namespace

int SPREADCOUNT::Part() {
  int& part = t_part.part;
  if (part >= 0) return part;
  uint32_t held = g_partsHeld.load(std::memory_order_relaxed);
  for (;;) {
    uint32_t free = ~held & ((uint32_t(1) << kParts) - 1);
    if (!free) return part = kParts;
    int bit = std::countr_zero(free);
    // Acquire: the line's last holder's changes are seen before this thread's.
    if (g_partsHeld.compare_exchange_weak(held, held | (uint32_t(1) << bit),
                                          std::memory_order_acquire, std::memory_order_relaxed))
      return part = bit;
  }
}

// ---- BUFFERPOOL ----

BUFFERPOOL::BUFFERPOOL(uint32_t poolWord, int32_t bufferSize, int32_t retainLimit,
                       int32_t alignment)
    : m_bufferSize(bufferSize), m_retainLimit(retainLimit), m_alignment(alignment),
      m_aligned(alignment != 0), m_poolWord(poolWord), m_credits(std::max(retainLimit, 0)) {
  m_descriptors = new ALLOCATOR(MakeTag("IOBF"), kDescriptorEntry, 4096, 1);
  m_descriptors->AddRef();
  m_descriptors->UseThreadCaches();
  if (m_aligned) {
    size_t block = bufferSize > 32767 ? 524288 : 65492;
    m_data = new ALLOCATOR(MakeTag("IOBD"), size_t(bufferSize), block, 1, size_t(alignment));
    m_data->AddRef();
    m_data->UseThreadCaches();
  }
}

BUFFERPOOL::~BUFFERPOOL() {
  // Retained buffers go back to the descriptor allocator with their data.
  RETAINCACHES::ForEach(m_caches, [this](RETAINCACHE* c) { c->Empty(this, true); });
  RETAINCACHES::DetachAll(m_caches);
  while (IOBUFFER* buffer = TakeListed(m_retained)) {
    GiveBackData(buffer);
    buffer->ReleaseToAllocator(m_descriptors);
  }
  while (IOBUFFER* buffer = TakeListed(m_spares)) buffer->ReleaseToAllocator(m_descriptors);
  if (m_data) m_data->Release();
  m_descriptors->Release();
}

IOBUFFER* BUFFERPOOL::NewDescriptor() {
  if (RETAINCACHE* c = RETAINCACHES::Own(this, m_caches)) {
    if (const int32_t n = c->Spares()) {
      IOBUFFER* spare = c->spares[n - 1];
      c->SetSpares(n - 1);
      WD_UNPOISON(spare, sizeof(IOBUFFER));
      return spare;
    }
  }
  if (IOBUFFER* spare = TakeListed(m_spares)) return spare;
  void* entry = m_descriptors->AllocEntry();
  if (!entry) return nullptr;
  IOBUFFER* buffer = ::new (entry) IOBUFFER(this);
  buffer->AddRef();
  return buffer;
}

void BUFFERPOOL::GiveBackDescriptor(IOBUFFER* buffer) {
  // A spare keeps its one reference for its next user.
  if (buffer->RefCount() == 1 && buffer->ContainerCount() == 0 && buffer->pool == this &&
      !buffer->HasData()) {
    RETAINCACHE* c = RETAINCACHES::Own(this, m_caches);
    if (c && c->Spares() < RETAINCACHE::kSpares) {
      StartAfresh(buffer);
      WD_POISON(buffer, sizeof(IOBUFFER));
      c->spares[c->Spares()] = buffer;
      c->SetSpares(c->Spares() + 1);
      return;
    }
  }
  buffer->ReleaseToAllocator(m_descriptors);
}

int BUFFERPOOL::HasStandardData(const IOBUFFER* buffer) const {
  return (buffer->m_source == IOBUFFER::DATA_ALLOCATOR ||
          buffer->m_source == IOBUFFER::DATA_MAINPOOL) &&
         buffer->m_dataSize == size_t(m_bufferSize);
}

void* BUFFERPOOL::NewStandardBlock(IOBUFFER::DATASOURCE* source) {
  if (m_aligned) {
    *source = IOBUFFER::DATA_ALLOCATOR;
    return m_data->AllocEntry();
  }
  *source = IOBUFFER::DATA_MAINPOOL;
  return SpBlock.mainPool->Alloc(size_t(m_bufferSize), "IOBD");
}

void BUFFERPOOL::GiveBackBlock(void* block, IOBUFFER::DATASOURCE source) {
  if (!block) return;
  if (source == IOBUFFER::DATA_ALLOCATOR)
    m_data->Free(block);
  else if (source == IOBUFFER::DATA_MAINPOOL)
    MEMORYPOOL::FreeBlock(block);
}

int BUFFERPOOL::AllocStandardData(IOBUFFER* buffer) {
  IOBUFFER::DATASOURCE source;
  void* data = NewStandardBlock(&source);
  if (!data) return 0;
  buffer->TakeData(data, size_t(m_bufferSize), source);
  return 1;
}

void BUFFERPOOL::GiveBackData(IOBUFFER* buffer) {
  // Shared data and no data are nothing of the buffer's own; an allocator's
  // block goes back to the buffer's own pool, which alone handed it out.
  if (buffer->m_source != IOBUFFER::DATA_ALLOCATOR && buffer->m_source != IOBUFFER::DATA_MAINPOOL) return;
  buffer->pool->GiveBackBlock(buffer->Data(), buffer->m_source);
  buffer->DropData();
}

int32_t BUFFERPOOL::RetainedCount() const {
  return int32_t(RETAINCACHES::Sum(
      m_caches, [](RETAINCACHE* c) { return long(c->Count()); },
      [this] { return long(m_retained.count.load(std::memory_order_relaxed)); }));
}

int32_t BUFFERPOOL::SpareDescriptors() const {
  return int32_t(RETAINCACHES::Sum(
      m_caches, [](RETAINCACHE* c) { return long(c->Spares()); },
      [this] { return long(m_spares.count.load(std::memory_order_relaxed)); }));
}

int BUFFERPOOL::TakeCredit() {
  int32_t n = m_credits.load(std::memory_order_relaxed);
  while (n > 0 && !m_credits.compare_exchange_weak(n, n - 1, std::memory_order_relaxed)) {
  }
  return n > 0;
}

void BUFFERPOOL::ListLocked(LISTED& list, IOBUFFER* buffer) {
  buffer->link[0] = nullptr;
  if (list.last)
    list.last->link[0] = buffer;
  else
    list.first = buffer;
  list.last = buffer;
  list.count.fetch_add(1, std::memory_order_relaxed);
}

IOBUFFER* BUFFERPOOL::TakeListed(LISTED& list) {
  if (list.count.load(std::memory_order_relaxed) == 0) return nullptr;
  std::lock_guard<OSSPINLOCK> g(m_retainLock);
  IOBUFFER* buffer = list.first;
  if (!buffer) return nullptr;
  list.first = static_cast<IOBUFFER*>(buffer->link[0]);
  if (!list.first) list.last = nullptr;
  list.count.fetch_sub(1, std::memory_order_relaxed);
  buffer->link[0] = nullptr;
  return buffer;
}

void BUFFERPOOL::SetRetainLimit(int32_t limit) {
  limit = std::max(limit, 0);
  const int32_t change = limit - std::max(m_retainLimit, 0);
  m_retainLimit = limit;
  m_credits.fetch_add(change, std::memory_order_relaxed);
}

IOBUFFER* BUFFERPOOL::TakeRetained() {
  if (RETAINCACHE* c = RETAINCACHES::Own(this, m_caches)) {
    if (IOBUFFER* buffer = c->first) {
      // The thread keeps the credit for the buffer's next release.
      c->first = static_cast<IOBUFFER*>(buffer->link[0]);
      if (!c->first) c->last = nullptr;
      c->SetCount(c->Count() - 1);
      return buffer;
    }
  }
  IOBUFFER* buffer = TakeListed(m_retained);
  if (buffer) m_credits.fetch_add(1, std::memory_order_relaxed);
  return buffer;
}

int BUFFERPOOL::Retain(IOBUFFER* buffer) {
  if (RETAINCACHE* c = RETAINCACHES::Own(this, m_caches)) {
    const int32_t count = c->Count();
    if (count == c->held) {
      if (!TakeCredit()) return 0;
      ++c->held;
    }
    buffer->link[0] = nullptr;
    if (c->last)
      c->last->link[0] = buffer;
    else
      c->first = buffer;
    c->last = buffer;
    c->SetCount(count + 1);
    return 1;
  }
  if (!TakeCredit()) return 0;
  std::lock_guard<OSSPINLOCK> g(m_retainLock);
  ListLocked(m_retained, buffer);
  return 1;
}

IOBUFFER* BUFFERPOOL::GetBuffer(int32_t size) {
  IOBUFFER* buffer = nullptr;
  if (size == 0 && m_retainLimit > 0) {
    buffer = TakeRetained();
    if (buffer) StartAfresh(buffer);
  }
  if (!buffer) {
    buffer = NewDescriptor();
    if (!buffer) return nullptr;
    void* data = nullptr;
    if (size == 0) {
      AllocStandardData(buffer);
      data = buffer->Data();
    } else if (size > 0) {
      // An exact size always comes from the main pool and goes back there.
      data = SpBlock.mainPool->Alloc(size_t(size), "IOBD");
      if (data) buffer->TakeData(data, size_t(size), IOBUFFER::DATA_MAINPOOL);
    }
    if (size >= 0 && !data) {
      GiveBackDescriptor(buffer);
      return nullptr;
    }
    if (size != 0) buffer->notReusable = 1;
  }
  m_handedOut.Add(1);
  WD_TRACE(TRC_MEMORY, kTraceBufferAlloc, "ppppi", this, buffer, buffer->Data(), size);
  return buffer;
}

IOBUFFER* BUFFERPOOL::CloneBuffer(IOBUFFER* buffer) {
  buffer->AddRef();
  IOBUFFER* clone = NewDescriptor();
  if (!clone) {
    buffer->Release();
    return nullptr;
  }
  size_t length = buffer->Remaining();
  clone->TakeData(buffer->Cursor(), length, IOBUFFER::DATA_SHARED);
  clone->StartRead(length);
  clone->cloneParent = buffer;
  clone->notReusable = 1;
  m_handedOut.Add(1);
  m_clones.Add(1);
  WD_TRACE(TRC_MEMORY, kTraceSharedAlloc, "pppp", this, clone, clone->Data(), buffer);
  return clone;
}

IOBUFFER* BUFFERPOOL::CloneOrReadPaged(IOBUFFER* buffer, void* to, int* copied) {
  (void)to;
  *copied = 0;
  return buffer->HasData() ? CloneBuffer(buffer) : nullptr;
}

void BUFFERPOOL::FreeBuffer(IOBUFFER* buffer, int dataOnly) {
  WD_TRACE(TRC_MEMORY, buffer->cloneParent ? kTraceSharedFree : kTraceBufferFree, "ppppi", this,
           buffer, buffer->Data(), buffer->cloneParent, dataOnly);
  if (dataOnly) {
    if (buffer->RefCount() == 1) GiveBackData(buffer);
    buffer->notReusable = 1;
    return;
  }
  m_handedOut.Add(-1);
  if (m_retainLimit > 0 && !buffer->notReusable && !buffer->cloneParent &&
      buffer->RefCount() == 1 && HasStandardData(buffer) && buffer->pool == this && Retain(buffer))
    return;
  if (IOBUFFER* parent = buffer->cloneParent) {
    // The clone lets go of the shared data, then of its reference on the parent,
    // which goes back to its own pool when this was the last one.
    buffer->DropData();
    buffer->cloneParent = nullptr;
    m_clones.Add(-1);
    GiveBackDescriptor(buffer);
    parent->Release();
    return;
  }
  if (buffer->RefCount() == 1) GiveBackData(buffer);
  GiveBackDescriptor(buffer);
}

// ---- DISKBUFFERPOOL ----

DISKBUFFERPOOL::DISKBUFFERPOOL(uint32_t poolWord, int32_t bufferSize, int32_t retainLimit,
                               int32_t alignment)
    : BUFFERPOOL(poolWord, bufferSize, retainLimit, alignment), m_paging(1), m_slots(0, 1) {
  fixedRecordSize = bufferSize;
  recordLength = bufferSize;
  lengthPrefix = 0;
  m_mode = 3;
}

DISKBUFFERPOOL::~DISKBUFFERPOOL() = default;

void DISKBUFFERPOOL::SharePagingMutex(DISKBUFFERPOOL& other) {
  MSEMAPHORE& shared = other.PagingMutex();
  if (&shared == m_pagingLock) return;
  m_paging.Close();
  m_paging.Share(&shared);
  m_pagingLock = &shared;
}

int DISKBUFFERPOOL::OpenSwapFile(const char* directory, const char* name) {
  char path[256];
  JoinPath(TEXTSPAN(path, int32_t(sizeof path)), directory ? directory : "", name);
  MSEMLOCK lock(PagingMutex());
  fixedRecordSize = BufferSize();
  lengthPrefix = 0;
  openExisting = 0;
  if (Open(path, uint32_t(BufferSize()), 3) != 0) return 0;
  recordLength = BufferSize();
  return 1;
}

void DISKBUFFERPOOL::CloseSwapFile() {
  MSEMLOCK lock(PagingMutex());
  if (IsOpen()) Close();
  if (Name()[0]) std::remove(Name());
}

int DISKBUFFERPOOL::AllocateSlot(IOBUFFER* buffer) {
  if (buffer->swapSlot.id == 0) m_slots.AllocateId(buffer->swapSlot);
  return buffer->swapSlot.id != 0;
}

void DISKBUFFERPOOL::FreeSlot(IOBUFFER* buffer) {
  if (buffer->swapSlot.id != 0) m_slots.FreeId(buffer->swapSlot);
}

void DISKBUFFERPOOL::StartTransfer() {
  m_pagingResult = 0;
  SetResult(0);
}

int DISKBUFFERPOOL::PageOut(IOBUFFER* buffer) {
  MSEMLOCK lock(PagingMutex());
  // Only whole buffers of this pool fit a swap record.
  if (!IsOpen() || !HasStandardData(buffer) || buffer->Remaining() > size_t(BufferSize()))
    return 0;
  if (!AllocateSlot(buffer)) return 0;
  StartTransfer();
  buffer->savedLength = int32_t(buffer->Remaining());
  pendingSeek = int32_t(buffer->swapSlot.id);
  m_pagingResult = Write(TEXTSPAN(reinterpret_cast<char*>(buffer->Cursor()), buffer->savedLength));
  // The caller gives the data back next: the bytes must be in the file by then.
  if (m_pagingResult == 0) m_pagingResult = Flush();
  if (m_pagingResult != 0) {
    FreeSlot(buffer);
    return 0;
  }
  return 1;
}

int DISKBUFFERPOOL::ReadSlot(IOBUFFER* buffer, void* to) {
  if (buffer->swapSlot.id == 0 || buffer->savedLength < 0 || buffer->savedLength > BufferSize()) return 0;
  StartTransfer();
  pendingSeek = int32_t(buffer->swapSlot.id);
  m_pagingResult = Read(TEXTSPAN(static_cast<char*>(to), buffer->savedLength));
  return m_pagingResult == 0 ? 1 : 0;
}

int DISKBUFFERPOOL::PageIn(IOBUFFER* buffer) {
  MSEMLOCK lock(PagingMutex());
  if (!IsOpen()) return 0;
  if (buffer->HasData()) {
    if (size_t(buffer->savedLength) > buffer->DataSize() || !ReadSlot(buffer, buffer->Data())) return 0;
  } else {
    // The new block is filled before the buffer takes it: a buffer that holds
    // data holds its bytes.
    if (buffer->savedLength > BufferSize()) return 0;
    IOBUFFER::DATASOURCE source;
    void* block = NewStandardBlock(&source);
    if (!block) return 0;
    if (!ReadSlot(buffer, block)) {
      GiveBackBlock(block, source);
      return 0;
    }
    buffer->TakeData(block, size_t(BufferSize()), source);
  }
  buffer->StartRead(size_t(buffer->savedLength));
  return 1;
}

int DISKBUFFERPOOL::ReadPaged(IOBUFFER* buffer, void* to) {
  MSEMLOCK lock(PagingMutex());
  return IsOpen() && !buffer->HasData() && ReadSlot(buffer, to) ? 1 : 0;
}

IOBUFFER* DISKBUFFERPOOL::CloneOrReadPaged(IOBUFFER* buffer, void* to, int* copied) {
  MSEMLOCK lock(PagingMutex());
  *copied = 0;
  if (buffer->HasData()) return CloneBuffer(buffer);
  *copied = IsOpen() && ReadSlot(buffer, to) ? 1 : 0;
  return nullptr;
}

void DISKBUFFERPOOL::FreeBuffer(IOBUFFER* buffer, int dataOnly) {
  if (dataOnly) {
    // Whether a clone holds the buffer and the data going are one step for a
    // reader that clones under this mutex.
    MSEMLOCK lock(PagingMutex());
    BUFFERPOOL::FreeBuffer(buffer, 1);
    return;
  }
  if (buffer->swapSlot.id != 0) {
    MSEMLOCK lock(PagingMutex());
    FreeSlot(buffer);
  }
  BUFFERPOOL::FreeBuffer(buffer, 0);
}

// ---- BUFFERGROUP ----

BUFFERGROUP::BUFFERGROUP(BUFFERPOOL* first, BUFFERPOOL* second, BUFFERPOOL* third,
                         BUFFERPOOL* fourth) {
  BUFFERPOOL* given[4] = {first, second, third, fourth};
  for (int i = 0; i < 4; ++i) {
    pools[i] = given[i];
    if (given[i]) {
      thresholds[i] = int32_t(int64_t(given[i]->BufferSize()) * 7 / 8 + 1);
      maxSize = given[i]->BufferSize();
    }
  }
}

IOBUFFER* BUFFERGROUP::GetBuffer(int32_t size, int32_t exactSize) {
  if (exactSize != 0 || size < 1) return pools[0] ? pools[0]->GetBuffer(exactSize) : nullptr;
  int i = 0;
  while (i < 4 && thresholds[i] != 0 && thresholds[i] <= size && thresholds[i] <= maxSize) ++i;
  return pools[i] ? pools[i]->GetBuffer(0) : nullptr;
}

IOBUFFER* BUFFERGROUP::CloneBuffer(IOBUFFER* buffer) {
  return buffer->pool->CloneBuffer(buffer);
}
