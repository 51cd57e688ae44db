/*
 * Hands out equal-sized entries from pool blocks, through two layers: a per-thread cache that
 * needs no mutex, and behind it a first-in, first-out free list under the allocator's mutex. An
 * allocation pops the thread's cache, and an empty cache is refilled in a batch from the free
 * list, which adds a block only when it has run dry. Frees go the other way, and a full cache
 * returns half its entries. Entries handed back without the mutex gather on a separate atomic
 * chain, which the code folds into the free list when it next holds the mutex to allocate, flush a
 * cache or count.
 */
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
// Room for the buffer pools' allocators, the chain nodes and a few stores' values.
constexpr int kCacheSlots = 12;
// A cache holds at most this many entries and this many bytes (at least one entry).
constexpr int kCacheMax = 32;
constexpr size_t kCacheBytes = 64 * 1024;
}  // namespace

// Changed by its thread alone; others read the count.
struct ALLOCCACHE : CACHELINKS<ALLOCATOR, ALLOCCACHE> {
  std::atomic<int> count{0};
  FREEENTRY* entries[kCacheMax];

  // Lets an ending thread find the list to unlink its cache from, knowing only the owner.
  static ALLOCCACHE*& ListOf(ALLOCATOR* a) { return a->m_caches; }
  int Count() const { return count.load(std::memory_order_relaxed); }
  void SetCount(int n) { count.store(n, std::memory_order_relaxed); }
  // Chains every cached entry for the allocator. False when empty.
  bool Unload(FREEENTRY** first, FREEENTRY** last) {
    *first = *last = nullptr;
    // Walks from the newest slot down and prepends, so the chain runs from slot 0 to the newest
    // entry, which becomes last.
    for (int i = Count() - 1; i >= 0; --i) {
      FREEENTRY* e = entries[i];
      e->next = *first;
      if (!*last) *last = e;
      *first = e;
    }
    SetCount(0);
    return *first != nullptr;
  }
  // Even when nothing is given back, Unload writes the link of each cached entry, so the blocks
  // must still exist at this point.
  void Empty(ALLOCATOR* a, bool giveBack) {
    FREEENTRY *first, *last;
    if (Unload(&first, &last) && giveBack) a->PushReturned(first, last);
  }
};

namespace {
using ALLOCCACHES = THREADCACHES<ALLOCATOR, ALLOCCACHE, kCacheSlots>;
}  // namespace

ALLOCATOR::ALLOCATOR() : m_mutex(0) { Abend("NEW103", this); }

ALLOCATOR::ALLOCATOR(uint32_t tag, size_t entrySize, size_t blockSize, int withMutex,
                     size_t alignment, MEMORYPOOL* pool)
    : m_mutex(withMutex), m_tag(tag), m_pool(pool) {
  // Rounds up to a multiple of 8, so 20 becomes 24; anything below 16 is raised to 16, because a
  // free entry holds its marker and link in place.
  m_entrySize = (entrySize + 7) & ~size_t(7);
  if (m_entrySize < sizeof(FREEENTRY)) m_entrySize = sizeof(FREEENTRY);
  if (alignment) {
    m_alignment = alignment;
    m_blockSize = blockSize;
  } else {
    m_alignment = 8;
    // With 24-byte entries and a block size of 1000, (1000 - 32) / 24 gives 40 entries, and the
    // block is trimmed to 32 + 960 = 992 bytes.
    size_t entries = blockSize > sizeof(ALLOCBLK) ? (blockSize - sizeof(ALLOCBLK)) / m_entrySize : 0;
    if (entries == 0) entries = 1;  // a block holds at least one entry
    m_blockSize = sizeof(ALLOCBLK) + m_entrySize * entries;
    m_trimmed = 1;
  }
  // Only four of the eight zeroed bytes are filled, so the label stays terminated.
  std::memcpy(m_label, &m_tag, 4);
}

// The caches must be detached before any block is freed, since emptying a cache still writes into
// its entries. Memory passed to AddBlock is not on the block list and is left to its owner.
ALLOCATOR::~ALLOCATOR() {
  // The threads' caches let go of the allocator; their entries go with its blocks.
  if (m_cacheCapacity) ALLOCCACHES::DetachAll(m_caches);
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

// The main pool is looked up at each use, so a null pool needs it to exist only once a block is
// taken or freed.
MEMORYPOOL* ALLOCATOR::Pool() const { return m_pool ? m_pool : SpBlock.mainPool; }

size_t ALLOCATOR::EntriesPerBlock(const void* memory) const {
  auto start = reinterpret_cast<uintptr_t>(memory);
  uintptr_t first = start + sizeof(ALLOCBLK);
  // The first entry starts at the next aligned address after the header. For a block at 4096 with
  // alignment 64, 4128 rounds up to 4160, so 64 bytes are lost before the entries.
  first = (first + m_alignment - 1) / m_alignment * m_alignment;
  size_t used = first - start;
  return used >= m_blockSize ? 0 : (m_blockSize - used) / m_entrySize;
}

// Writes the header and puts each entry on the free list. It neither links nor counts the block;
// TakeLocked does that for blocks it adds. The start is rounded as in EntriesPerBlock, so the
// count matches the room.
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
  // The first 16 bytes stay accessible because the lists keep using the marker and link while the
  // entry is free.
  WD_POISON(reinterpret_cast<char*>(e) + sizeof(FREEENTRY), m_entrySize - sizeof(FREEENTRY));
}

long ALLOCATOR::FreeEntries() const {
  // A pool's 4 KB class is held back from growing by the pool itself.
  if (m_noGrow && m_noGrow == m_pool) m_pool->ReturnCachedBlocks();
  if (!m_cacheCapacity) return m_freeCount;
  // The entries of ended threads join the free list; the living threads' caches
  // are added up where they are.
  auto* self = const_cast<ALLOCATOR*>(this);
  // The list lock is taken before the allocator's mutex here, so nothing may attach or detach a
  // cache while holding that mutex.
  return ALLOCCACHES::Sum(
      self->m_caches, [](ALLOCCACHE* c) { return long(c->Count()); },
      [self] {
        MSEMLOCK lock(self->m_mutex);
        self->TakeReturnedLocked();
        return self->m_freeCount;
      });
}

void ALLOCATOR::UseThreadCaches() {
  // 16-byte entries would allow 4096, cut to 32; 4096-byte entries give 16; entries over 64 KB
  // still get one slot.
  m_cacheCapacity = int(std::clamp<size_t>(kCacheBytes / m_entrySize, 1, kCacheMax));
}

ALLOCCACHE* ALLOCATOR::OwnCache() { return ALLOCCACHES::Own(this, m_caches); }

// A failed exchange reloads head, so the link is set again on each try. The release order makes
// the entries' links visible to the thread that takes the chain.
void ALLOCATOR::PushReturned(FREEENTRY* first, FREEENTRY* last) {
  FREEENTRY* head = m_returned.load(std::memory_order_relaxed);
  do {
    last->next = head;
  } while (!m_returned.compare_exchange_weak(head, first, std::memory_order_release,
                                             std::memory_order_relaxed));
}

void ALLOCATOR::TakeReturnedLocked() {
  if (!m_returned.load(std::memory_order_relaxed)) return;
  // Takes the whole chain in one exchange; entries are never popped singly, so a concurrent push
  // cannot corrupt it.
  FREEENTRY* e = m_returned.exchange(nullptr, std::memory_order_acquire);
  while (e) {
    FREEENTRY* next = e->next;
    AppendFree(e);
    e = next;
  }
}

void* ALLOCATOR::Refill(ALLOCCACHE* c) {
  FREEENTRY* got[kCacheMax];
  int n = 0;
  // Fetches half a cache at most, leaving room for later frees before the cache must flush.
  int want = std::max(1, m_cacheCapacity / 2);
  {
    MSEMLOCK lock(m_mutex);
    TakeReturnedLocked();
    got[0] = static_cast<FREEENTRY*>(TakeLocked(1));
    if (!got[0]) return nullptr;
    // The batch takes only entries already free: no block is added for it.
    while (++n < want && m_freeHead) got[n] = static_cast<FREEENTRY*>(TakeLocked(0));
  }
  // Handed out in the order they were taken.
  int count = c->Count();
  // Stored in reverse because the cache is popped from its end: got[1] lands on top and goes out
  // next.
  for (int i = n - 1; i > 0; --i) {
    FREEENTRY* e = got[i];
    e->marker = kFreeEntryMarker;
    WD_POISON(reinterpret_cast<char*>(e) + sizeof(FREEENTRY), m_entrySize - sizeof(FREEENTRY));
    if (count < m_cacheCapacity)
      c->entries[count++] = e;
    else
      PushReturned(e, e);
  }
  c->SetCount(count);
  WD_UNPOISON(got[0], m_entrySize);
  // Clears the free marker so an entry in use does not look free in a dump.
  got[0]->marker = 0;
  return got[0];
}

void* ALLOCATOR::Alloc(size_t size) {
  if (size > m_entrySize) Abend("NEW104", size);
  return AllocEntry();
}

void* ALLOCATOR::AllocEntry() {
  if (m_cacheCapacity) {
    // Looked up before the mutex is taken, as attaching a cache needs the list lock. A thread
    // without a cache falls through to the shared list.
    if (ALLOCCACHE* c = OwnCache()) {
      const int count = c->Count();
      if (count == 0) return Refill(c);
      // The most recently freed entry goes out first, unlike the shared list, which reuses the
      // oldest.
      FREEENTRY* e = c->entries[count - 1];
      c->SetCount(count - 1);
      WD_UNPOISON(e, m_entrySize);
      e->marker = 0;
      return e;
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

// The caller holds the mutex. The entry comes back still marked and poisoned past its header, so
// the caller must clear both before handing it out.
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
  // An emptied list must drop its tail too, or AppendFree would link the next entry behind one
  // already handed out.
  if (!m_freeHead) m_freeTail = nullptr;
  --m_freeCount;
  return e;
}

void ALLOCATOR::Free(void* entry) {
  auto* e = static_cast<FREEENTRY*>(entry);
  ALLOCCACHE* c = m_cacheCapacity ? OwnCache() : nullptr;
  if (!c) {
    MSEMLOCK lock(m_mutex);
    AppendFree(e);
    return;
  }
  e->marker = kFreeEntryMarker;
  e->next = nullptr;
  WD_POISON(reinterpret_cast<char*>(e) + sizeof(FREEENTRY), m_entrySize - sizeof(FREEENTRY));
  const int count = c->Count();
  if (count < m_cacheCapacity) {
    c->entries[count] = e;
    c->SetCount(count + 1);
    return;
  }
  // A full cache gives its older half back; the newest entries stay for reuse.
  FREEENTRY* back[kCacheMax];
  // With 32 slots full, slots 0 to 15 go back, 16 to 31 move down, and the new entry lands in slot
  // 16, leaving 17 cached. With one slot, the old entry goes back and the new one replaces it.
  int half = std::max(1, m_cacheCapacity / 2);
  std::copy(c->entries, c->entries + half, back);
  std::copy(c->entries + half, c->entries + count, c->entries);
  c->entries[count - half] = e;
  c->SetCount(count - half + 1);
  MSEMLOCK lock(m_mutex);
  TakeReturnedLocked();
  for (int i = 0; i < half; ++i) AppendFree(back[i]);
}

void ALLOCATOR::AddBlock(void* memory) {
  MSEMLOCK lock(m_mutex);
  // The entries join the free list, but Blocks() does not count this block.
  FormatBlock(static_cast<ALLOCBLK*>(memory));
}

void WriteAllocatorStatistics(ALLOCATOR* a, FILE* f) {
  std::fprintf(f, "            Blocks Allocated : %li\n", a->Blocks());
  std::fprintf(f, "            Block Size       : %li\n", static_cast<long>(a->BlockSize()));
  // Counting can take the list lock and the allocator's mutex, so the caller must hold neither.
  std::fprintf(f, "            Free Entries     : %li\n", a->FreeEntries());
  std::fprintf(f, "            Entry Size       : %li\n", static_cast<long>(a->EntrySize()));
}
