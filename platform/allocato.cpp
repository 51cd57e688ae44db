#include "platform/allocato.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <new>

#include "platform/abend.h"
#include "platform/memorypo.h"
#include "platform/poison.h"
#include "platform/spsystem.h"

namespace {
// Allocators a thread caches at once; further ones go through their mutex.
constexpr int kCacheSlots = 8;
// A cache holds at most this many entries and this many bytes (at least one entry).
constexpr int kCacheMax = 32;
constexpr size_t kCacheBytes = 64 * 1024;

// Guards every allocator's list of caches and the tie between a cache and its allocator.
OSINNERLOCK g_cacheList;
}  // namespace

struct ALLOCCACHE {
  OSSPINLOCK lock;                              // the owning thread, or one gathering
  std::atomic<ALLOCATOR*> allocator{nullptr};   // set and cleared under g_cacheList and lock
  ALLOCCACHE* next = nullptr;                   // in the allocator's list, under g_cacheList
  ALLOCCACHE* prev = nullptr;
  int count = 0;
  FREEENTRY* entries[kCacheMax];

  // Under lock: chains every cached entry for the allocator. False when empty.
  bool Unload(FREEENTRY** first, FREEENTRY** last) {
    *first = *last = nullptr;
    for (int i = count - 1; i >= 0; --i) {
      FREEENTRY* e = entries[i];
      e->next = *first;
      if (!*last) *last = e;
      *first = e;
    }
    count = 0;
    return *first != nullptr;
  }
  // Under g_cacheList and lock: hands the entries back and leaves the allocator's list.
  void Detach(bool giveBack) {
    ALLOCATOR* a = allocator.load(std::memory_order_relaxed);
    if (!a) return;
    FREEENTRY *first, *last;
    if (Unload(&first, &last) && giveBack) a->PushReturned(first, last);
    (prev ? prev->next : a->m_caches) = next;
    if (next) next->prev = prev;
    next = prev = nullptr;
    allocator.store(nullptr, std::memory_order_relaxed);
  }
};

namespace {
// The calling thread's caches; plain data, readable while the thread ends.
struct THREADALLOCS {
  ALLOCCACHE* slot[kCacheSlots];
  int state;  // 0 none yet, 1 in use, 2 the thread is ending
};
thread_local THREADALLOCS t_allocs;

// Gives the caches back when the thread ends, without the allocators' mutexes:
// the entries are queued on each allocator and put on its free list later.
struct ALLOCREAPER {
  bool armed = false;
  ~ALLOCREAPER() {
    t_allocs.state = 2;
    for (ALLOCCACHE*& c : t_allocs.slot) {
      if (!c) continue;
      {
        std::lock_guard<OSINNERLOCK> list(g_cacheList);
        std::lock_guard<OSSPINLOCK> own(c->lock);
        c->Detach(true);
      }
      delete c;
      c = nullptr;
    }
  }
};
thread_local ALLOCREAPER t_allocReaper;
}  // namespace

ALLOCATOR::ALLOCATOR() : m_mutex(0) { Abend("NEW103", this); }

ALLOCATOR::ALLOCATOR(uint32_t tag, size_t entrySize, size_t blockSize, int withMutex,
                     size_t alignment, MEMORYPOOL* pool)
    : m_mutex(withMutex), m_tag(tag), m_pool(pool) {
  m_entrySize = (entrySize + 7) & ~size_t(7);
  if (m_entrySize < sizeof(FREEENTRY)) m_entrySize = sizeof(FREEENTRY);
  if (alignment) {
    m_alignment = alignment;
    m_blockSize = blockSize;
  } else {
    m_alignment = 8;
    size_t entries = blockSize > sizeof(ALLOCBLK) ? (blockSize - sizeof(ALLOCBLK)) / m_entrySize : 0;
    if (entries == 0) entries = 1;  // a block holds at least one entry
    m_blockSize = sizeof(ALLOCBLK) + m_entrySize * entries;
    m_trimmed = 1;
  }
  std::memcpy(m_label, &m_tag, 4);
}

ALLOCATOR::~ALLOCATOR() {
  if (m_cacheCapacity) {
    // The threads' caches let go of the allocator; their entries go with its blocks.
    std::lock_guard<OSINNERLOCK> list(g_cacheList);
    while (ALLOCCACHE* c = m_caches) {
      std::lock_guard<OSSPINLOCK> own(c->lock);
      c->Detach(false);
    }
  }
  m_returned.store(nullptr, std::memory_order_relaxed);
  MEMORYPOOL* pool = Pool();
  for (ALLOCBLK* blk = m_firstBlock; blk;) {
    ALLOCBLK* next = blk->next;
    WD_UNPOISON(blk, m_blockSize);
    pool->Free(blk);
    blk = next;
  }
  m_firstBlock = m_lastBlock = nullptr;
  m_blocks = 0;
  m_freeHead = m_freeTail = nullptr;
  m_freeCount = 0;
  m_mutex.Close();
}

MEMORYPOOL* ALLOCATOR::Pool() const { return m_pool ? m_pool : SpBlock.mainPool; }

size_t ALLOCATOR::EntriesPerBlock(const void* memory) const {
  auto start = reinterpret_cast<uintptr_t>(memory);
  uintptr_t first = start + sizeof(ALLOCBLK);
  first = (first + m_alignment - 1) / m_alignment * m_alignment;
  size_t used = first - start;
  return used >= m_blockSize ? 0 : (m_blockSize - used) / m_entrySize;
}

void ALLOCATOR::FormatBlock(ALLOCBLK* blk) {
  WD_UNPOISON(blk, sizeof(ALLOCBLK));
  blk->marker = kAllocBlkMarker;
  blk->tag = m_tag;
  blk->next = blk->prev = nullptr;
  blk->blockSize = static_cast<uint32_t>(m_blockSize);
  size_t entries = EntriesPerBlock(blk);
  blk->entries = static_cast<uint32_t>(entries);
  auto start = reinterpret_cast<uintptr_t>(blk) + sizeof(ALLOCBLK);
  start = (start + m_alignment - 1) / m_alignment * m_alignment;
  char* p = reinterpret_cast<char*>(start);
  for (size_t i = 0; i < entries; ++i, p += m_entrySize) {
    WD_UNPOISON(p, sizeof(FREEENTRY));
    AppendFree(reinterpret_cast<FREEENTRY*>(p));
  }
}

void ALLOCATOR::AppendFree(FREEENTRY* e) {
  e->marker = kFreeEntryMarker;
  e->next = nullptr;
  if (m_freeTail)
    m_freeTail->next = e;
  else
    m_freeHead = e;
  m_freeTail = e;
  ++m_freeCount;
  WD_POISON(reinterpret_cast<char*>(e) + sizeof(FREEENTRY), m_entrySize - sizeof(FREEENTRY));
}

long ALLOCATOR::FreeEntries() const {
  // A pool's 4 KB class is held back from growing by the pool itself.
  if (m_noGrow && m_noGrow == m_pool) m_pool->ReturnCachedBlocks();
  if (m_cacheCapacity) const_cast<ALLOCATOR*>(this)->GatherCached();
  return m_freeCount;
}

void ALLOCATOR::UseThreadCaches() {
  m_cacheCapacity = int(std::clamp<size_t>(kCacheBytes / m_entrySize, 1, kCacheMax));
}

ALLOCCACHE* ALLOCATOR::LockedCache() {
  THREADALLOCS& ta = t_allocs;
  for (ALLOCCACHE* c : ta.slot) {
    if (c && c->allocator.load(std::memory_order_relaxed) == this) {
      c->lock.lock();
      if (c->allocator.load(std::memory_order_relaxed) == this) return c;
      c->lock.unlock();  // the allocator went meanwhile
    }
  }
  return ta.state == 2 ? nullptr : AttachCache();
}

ALLOCCACHE* ALLOCATOR::AttachCache() {
  THREADALLOCS& ta = t_allocs;
  ALLOCCACHE** free = nullptr;
  for (ALLOCCACHE*& c : ta.slot)
    if (!c || !c->allocator.load(std::memory_order_relaxed)) {
      free = &c;
      break;
    }
  if (!free) return nullptr;
  if (ta.state == 0) {
    t_allocReaper.armed = true;  // its destructor now runs when the thread ends
    ta.state = 1;
  }
  if (!*free) {
    *free = new (std::nothrow) ALLOCCACHE();
    if (!*free) return nullptr;
  }
  ALLOCCACHE* c = *free;
  {
    std::lock_guard<OSINNERLOCK> list(g_cacheList);
    c->allocator.store(this, std::memory_order_relaxed);
    c->prev = nullptr;
    c->next = m_caches;
    if (m_caches) m_caches->prev = c;
    m_caches = c;
  }
  c->lock.lock();
  return c;
}

void ALLOCATOR::PushReturned(FREEENTRY* first, FREEENTRY* last) {
  FREEENTRY* head = m_returned.load(std::memory_order_relaxed);
  do {
    last->next = head;
  } while (!m_returned.compare_exchange_weak(head, first, std::memory_order_release,
                                             std::memory_order_relaxed));
}

void ALLOCATOR::TakeReturnedLocked() {
  if (!m_returned.load(std::memory_order_relaxed)) return;
  FREEENTRY* e = m_returned.exchange(nullptr, std::memory_order_acquire);
  while (e) {
    FREEENTRY* next = e->next;
    AppendFree(e);
    e = next;
  }
}

void ALLOCATOR::GatherCached() {
  {
    std::lock_guard<OSINNERLOCK> list(g_cacheList);
    for (ALLOCCACHE* c = m_caches; c; c = c->next) {
      FREEENTRY *first, *last;
      bool any;
      {
        std::lock_guard<OSSPINLOCK> own(c->lock);
        any = c->Unload(&first, &last);
      }
      if (any) PushReturned(first, last);
    }
  }
  MSEMLOCK lock(m_mutex);
  TakeReturnedLocked();
}

void* ALLOCATOR::Refill(ALLOCCACHE* c) {
  FREEENTRY* got[kCacheMax];
  int n = 0;
  int want = std::max(1, m_cacheCapacity / 2);
  {
    MSEMLOCK lock(m_mutex);
    TakeReturnedLocked();
    got[0] = static_cast<FREEENTRY*>(TakeLocked(1));
    if (!got[0]) return nullptr;
    // The batch takes only entries already free: no block is added for it.
    while (++n < want && m_freeHead) got[n] = static_cast<FREEENTRY*>(TakeLocked(0));
  }
  if (n > 1) {
    std::lock_guard<OSSPINLOCK> own(c->lock);
    // Handed out in the order they were taken.
    for (int i = n - 1; i > 0; --i) {
      FREEENTRY* e = got[i];
      e->marker = kFreeEntryMarker;
      WD_POISON(reinterpret_cast<char*>(e) + sizeof(FREEENTRY), m_entrySize - sizeof(FREEENTRY));
      if (c->allocator.load(std::memory_order_relaxed) == this && c->count < m_cacheCapacity)
        c->entries[c->count++] = e;
      else
        PushReturned(e, e);
    }
  }
  WD_UNPOISON(got[0], m_entrySize);
  got[0]->marker = 0;
  return got[0];
}

void* ALLOCATOR::Alloc(size_t size) {
  if (size > m_entrySize) Abend("NEW104", size);
  return AllocEntry();
}

void* ALLOCATOR::AllocEntry() {
  if (m_cacheCapacity) {
    if (ALLOCCACHE* c = LockedCache()) {
      if (c->count) {
        FREEENTRY* e = c->entries[--c->count];
        c->lock.unlock();
        WD_UNPOISON(e, m_entrySize);
        e->marker = 0;
        return e;
      }
      c->lock.unlock();
      return Refill(c);
    }
  }
  MSEMLOCK lock(m_mutex);
  TakeReturnedLocked();
  void* e = TakeLocked(1);
  if (!e) return nullptr;
  WD_UNPOISON(e, m_entrySize);
  static_cast<FREEENTRY*>(e)->marker = 0;
  return e;
}

void* ALLOCATOR::TakeLocked(int grow) {
  if (!m_freeHead) {
    if (m_noGrow || !grow) return nullptr;
    auto* blk = static_cast<ALLOCBLK*>(Pool()->Alloc(m_blockSize, m_label));
    if (!blk) Abend("STG101", m_blockSize);
    FormatBlock(blk);
    blk->prev = m_lastBlock;
    if (m_lastBlock)
      m_lastBlock->next = blk;
    else
      m_firstBlock = blk;
    m_lastBlock = blk;
    ++m_blocks;
  }
  FREEENTRY* e = m_freeHead;
  m_freeHead = e->next;
  if (!m_freeHead) m_freeTail = nullptr;
  --m_freeCount;
  return e;
}

void ALLOCATOR::Free(void* entry) {
  auto* e = static_cast<FREEENTRY*>(entry);
  ALLOCCACHE* c = m_cacheCapacity ? LockedCache() : nullptr;
  if (!c) {
    MSEMLOCK lock(m_mutex);
    AppendFree(e);
    return;
  }
  e->marker = kFreeEntryMarker;
  e->next = nullptr;
  WD_POISON(reinterpret_cast<char*>(e) + sizeof(FREEENTRY), m_entrySize - sizeof(FREEENTRY));
  if (c->count < m_cacheCapacity) {
    c->entries[c->count++] = e;
    c->lock.unlock();
    return;
  }
  // A full cache gives its older half back; the newest entries stay for reuse.
  FREEENTRY* back[kCacheMax];
  int half = std::max(1, m_cacheCapacity / 2);
  std::copy(c->entries, c->entries + half, back);
  std::copy(c->entries + half, c->entries + c->count, c->entries);
  c->count -= half;
  c->entries[c->count++] = e;
  c->lock.unlock();
  MSEMLOCK lock(m_mutex);
  TakeReturnedLocked();
  for (int i = 0; i < half; ++i) AppendFree(back[i]);
}

void ALLOCATOR::AddBlock(void* memory) {
  MSEMLOCK lock(m_mutex);
  FormatBlock(static_cast<ALLOCBLK*>(memory));
}

void WriteAllocatorStatistics(ALLOCATOR* a, FILE* f) {
  std::fprintf(f, "            Blocks Allocated : %li\n", a->Blocks());
  std::fprintf(f, "            Block Size       : %li\n", static_cast<long>(a->BlockSize()));
  std::fprintf(f, "            Free Entries     : %li\n", a->FreeEntries());
  std::fprintf(f, "            Entry Size       : %li\n", static_cast<long>(a->EntrySize()));
}
