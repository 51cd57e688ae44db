#include "platform/memorypo.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdlib>
#include <new>

#include "platform/abend.h"
#include "platform/allocato.h"
#include "platform/buddysys.h"
#include "platform/poison.h"
#include "platform/trace.h"

namespace {
enum : uint32_t {
  MEM_SYSTEM_ALLOC = 1,
  MEM_SYSTEM_FREE = 2,
  MEM_POOL_CREATE = 11,
  MEM_POOL_DELETE = 12,
  MEM_ALLOC = 13,
  MEM_FREE = 14,
  MEM_BLOCK_ALLOC = 15,
  MEM_BLOCK_FREE = 16,
};

// Bytes held from the system allocator while no control object counts them.
int64_t g_earlyBytes = 0;
// Where the count is kept: the global above, or the control object's word.
std::atomic<int64_t*> g_counter{&g_earlyBytes};
std::atomic<int64_t> g_failures{0};

// The count is one plain word shared by every thread; update it atomically.
inline void Count(int64_t delta) {
  std::atomic_ref<int64_t>(*g_counter.load(std::memory_order_acquire))
      .fetch_add(delta, std::memory_order_relaxed);
}

constexpr size_t Align16(size_t n) { return (n + 15) & ~size_t(15); }
constexpr size_t Align64(size_t n) { return (n + 63) & ~size_t(63); }
// Largest request the 32-bit stored size can describe with its headers.
constexpr size_t kMaxRequest = UINT32_MAX - 64;

MEMBLK* InitSegment(void* mem, size_t size, uint8_t kind) {
  auto* seg = static_cast<MEMBLK*>(mem);
  seg->marker = kMemBlkMarker;
  seg->size = static_cast<uint32_t>(size);
  seg->next = seg->prev = nullptr;
  seg->kind = kind;
  seg->spare[0] = seg->spare[1] = seg->spare[2] = 0;
  seg->cursor = sizeof(MEMBLK);
  WD_TRACE(TRC_MEMORY, MEM_BLOCK_ALLOC, "pl", mem, unsigned(size));
  return seg;
}
}  // namespace

void* SystemAlloc(size_t size, int kind, intptr_t handle) {
  void* p = std::malloc(size);
  if (p)
    Count(static_cast<int64_t>(size));
  else
    g_failures.fetch_add(1, std::memory_order_relaxed);
  WD_TRACE(TRC_MEMORY, MEM_SYSTEM_ALLOC, "plbl", p, unsigned(size), kind, unsigned(handle));
  return p;
}

void SystemFree(void* block, size_t size, int kind, intptr_t handle) {
  if (!block) return;
  WD_TRACE(TRC_MEMORY, MEM_SYSTEM_FREE, "plbl", block, unsigned(size), kind, unsigned(handle));
  std::free(block);
  Count(-static_cast<int64_t>(size));
}

void SystemFreeHeld(void** held, size_t size, int kind, intptr_t handle) {
  if (!held) return;
  SystemFree(*held, size, kind, handle);
  *held = nullptr;
}

int64_t SystemAllocBytes() {
  return std::atomic_ref<int64_t>(*g_counter.load(std::memory_order_acquire))
      .load(std::memory_order_relaxed);
}

int64_t SystemAllocFailures() { return g_failures.load(std::memory_order_relaxed); }

void SystemAllocAttach(int64_t* counter) {
  int64_t* to = counter ? counter : &g_earlyBytes;
  int64_t* from = g_counter.load(std::memory_order_acquire);
  if (to == from) return;
  *to = std::atomic_ref<int64_t>(*from).load();
  g_counter.store(to, std::memory_order_release);
}

// ---- Per-thread caches ----------------------------------------------------

namespace {
// Bin 0 holds 4 KB entries, bin k (5 and up) buddy blocks of order k.
constexpr int kBins = 31;
constexpr int kBinMax = 256;
// A bin holds at most this many bytes (and between 4 and kBinMax blocks).
constexpr size_t kBinBytes = 256 * 1024;
// Pools a thread caches at once; further pools it uses go through the mutex.
constexpr int kThreadPools = 4;

int BinOf(MEMORYPOOL::SIZECLASS cls, size_t stored) {
  if (cls == MEMORYPOOL::CLASS_4K) return 0;
  uint32_t order = std::bit_width(stored + kBuddyHeaderSize - 1);
  return int(std::max(order, kBuddyMinOrder));
}

size_t BinBlockSize(int bin) {
  return bin == 0 ? MEMORYPOOL::kClassEntrySize : size_t(1) << bin;
}

int BinCapacity(int bin) {
  return int(std::clamp<size_t>(kBinBytes / BinBlockSize(bin), 4, kBinMax));
}

// What lies beyond the header of a free block is poisoned: up to the end of the
// buddy block, or of the 4 KB entry.
void PoisonCached(MEMHDR* hdr, int bin) {
  size_t body = bin == 0 ? MEMORYPOOL::kClassEntrySize - sizeof(MEMHDR)
                         : BinBlockSize(bin) - kBuddyHeaderSize - sizeof(MEMHDR);
  WD_POISON(hdr + 1, body);
}
void UnpoisonCached(MEMHDR* hdr, int bin) {
  size_t body = bin == 0 ? MEMORYPOOL::kClassEntrySize - sizeof(MEMHDR)
                         : BinBlockSize(bin) - kBuddyHeaderSize - sizeof(MEMHDR);
  WD_UNPOISON(hdr + 1, body);
}

}  // namespace

struct alignas(64) OWNSHARD {
  OSSPINLOCK lock;
  MEMBLK* first = nullptr;
};

struct POOLCACHE : CACHELINKS<MEMORYPOOL, POOLCACHE> {
  uint16_t count[kBins] = {};
  MEMHDR* blocks[kBins][kBinMax];

  static POOLCACHE*& ListOf(MEMORYPOOL* p) { return p->m_caches; }
  // Under lock: links every cached block into one chain for the pool. False when empty.
  bool Unload(MEMHDR** first, MEMHDR** last) {
    *first = *last = nullptr;
    for (int bin = 0; bin < kBins; ++bin) {
      for (int i = 0; i < count[bin]; ++i) {
        MEMHDR* hdr = blocks[bin][i];
        hdr->pool = reinterpret_cast<MEMORYPOOL*>(*first);
        if (!*last) *last = hdr;
        *first = hdr;
      }
      count[bin] = 0;
    }
    return *first != nullptr;
  }
  void Empty(MEMORYPOOL* p, bool giveBack) {
    MEMHDR *first, *last;
    if (Unload(&first, &last) && giveBack) p->PushReturned(first, last);
  }
};

namespace {
using POOLCACHES = THREADCACHES<MEMORYPOOL, POOLCACHE, kThreadPools>;
// 1 + the shard of own segments the calling thread lists its blocks in.
thread_local int t_ownShard = 0;
std::atomic<int> g_nextShard{0};
}  // namespace

void MEMORYPOOL::PushReturned(MEMHDR* first, MEMHDR* last) {
  MEMHDR* head = m_returned.load(std::memory_order_relaxed);
  do {
    last->pool = reinterpret_cast<MEMORYPOOL*>(head);
  } while (!m_returned.compare_exchange_weak(head, first, std::memory_order_release,
                                             std::memory_order_relaxed));
}

void MEMORYPOOL::TakeReturnedLocked() {
  if (!m_returned.load(std::memory_order_relaxed)) return;
  MEMHDR* hdr = m_returned.exchange(nullptr, std::memory_order_acquire);
  while (hdr) {
    MEMHDR* next = reinterpret_cast<MEMHDR*>(hdr->pool);
    hdr->pool = this;
    GiveLocked(hdr);
    hdr = next;
  }
}

POOLCACHE* MEMORYPOOL::LockedCache() { return POOLCACHES::Locked(this, m_caches); }

MEMHDR* MEMORYPOOL::Refill(POOLCACHE* c, int bin, SIZECLASS cls, size_t stored) {
  MEMHDR* got[kBinMax];
  int n = 0;
  int want = BinCapacity(bin) / 2;
  {
    MSEMLOCK lock(m_mutex);
    TakeReturnedLocked();
    got[n] = TakeLocked(cls, stored, true);
    if (!got[n]) return nullptr;
    // The batch takes only what is free as it stands: it splits no larger block
    // and adds no segment, so the pool's layout is what it would be without it.
    while (++n <= want && (cls == CLASS_4K || m_buddy->HasFree(uint32_t(bin))) &&
           (got[n] = TakeLocked(cls, stored, false))) {
    }
  }
  if (n > 1) {
    // Under the cache's lock: a count may be gathering the cache meanwhile.
    std::lock_guard<OSSPINLOCK> own(c->lock);
    const bool mine = c->owner.load(std::memory_order_relaxed) == this;
    // Handed out in the order they were taken.
    for (int i = n - 1; i > 0; --i) {
      MEMHDR* hdr = got[i];
      hdr->marker = kMemHdrFreed;
      hdr->storedSize = static_cast<uint32_t>(stored);
      hdr->pool = this;
      PoisonCached(hdr, bin);
      if (mine && c->count[bin] < BinCapacity(bin)) {
        c->blocks[bin][c->count[bin]++] = hdr;
      } else {
        PushReturned(hdr, hdr);
      }
    }
  }
  return got[0];
}

void MEMORYPOOL::ReturnCachedBlocks() {
  POOLCACHES::ForEach(m_caches, [this](POOLCACHE* c) { c->Empty(this, true); });
  MSEMLOCK lock(m_mutex);
  TakeReturnedLocked();
}

// ---- The pool ----------------------------------------------------------------

MEMORYPOOL* MEMORYPOOL::Create(uint8_t type, uint32_t segmentSize) {
  if (segmentSize == 0) Abend("NEW104");
  uint32_t maxOrder = BUDDYSYSTEM::OrderFor(segmentSize - sizeof(MEMBLK));
  // The pool starts on a cache line (its written words keep to lines of their
  // own): up to 48 bytes of the 16-byte aligned segment go before it.
  size_t carved = 48 + sizeof(MEMORYPOOL) + Align16(sizeof(ALLOCATOR)) +
                  Align16(BUDDYSYSTEM::CarveSize(maxOrder));
  if (maxOrder < kBuddyMinOrder || sizeof(MEMBLK) + carved > segmentSize) Abend("MEM101", segmentSize);

  void* mem = SystemAlloc(segmentSize, type, -1);
  if (!mem) return nullptr;
  MEMBLK* seg = InitSegment(mem, segmentSize, type);

  seg->cursor += uint32_t(Align64(reinterpret_cast<uintptr_t>(seg->Cursor())) -
                          reinterpret_cast<uintptr_t>(seg->Cursor()));
  auto* pool = ::new (seg->Cursor()) MEMORYPOOL();
  seg->cursor += uint32_t(sizeof(MEMORYPOOL));
  pool->m_type = type;
  pool->m_first = seg;
  pool->m_segmentSize = segmentSize;
  pool->m_own = new OWNSHARD[kOwnShards];

  // The 4 KB class is fed whole segments by the pool; it never grows by itself.
  void* classMem = seg->Cursor();
  seg->cursor += Align16(sizeof(ALLOCATOR));
  if (segmentSize - sizeof(MEMBLK) >= sizeof(ALLOCBLK) + kClassEntrySize) {
    pool->m_class = ::new (classMem) ALLOCATOR(0, kClassEntrySize, segmentSize - sizeof(MEMBLK), 0, 0, pool);
    pool->m_class->SetNoGrow(pool);
  }

  pool->m_buddy = BUDDYSYSTEM::Create(seg->Cursor(), maxOrder);
  pool->m_buddy->SetBeforeCount([](void* p) { static_cast<MEMORYPOOL*>(p)->ReturnCachedBlocks(); },
                                pool);
  seg->cursor += Align16(BUDDYSYSTEM::CarveSize(maxOrder));
  pool->m_largest = pool->m_buddy->LargestBlock();
  // The blocks start on a cache line, so that blocks of different threads share none.
  seg->cursor = (seg->cursor + 63) & ~uint32_t(63);
  pool->m_buddy->AddMemory(seg->Cursor(), seg->Remaining());
  seg->cursor = seg->size;

  WD_TRACE(TRC_MEMORY, MEM_POOL_CREATE, "pbl", static_cast<void*>(pool), unsigned(type), segmentSize);
  return pool;
}

void MEMORYPOOL::Delete(MEMORYPOOL* pool) {
  if (!pool) return;
  WD_TRACE(TRC_MEMORY, MEM_POOL_DELETE, "p", static_cast<void*>(pool));
  // The threads' caches let go of the pool; what they hold goes with its segments.
  POOLCACHES::DetachAll(pool->m_caches);
  pool->m_returned.store(nullptr);
  auto freeList = [pool](MEMBLK* seg) {
    while (seg) {
      MEMBLK* next = seg->next;
      pool->FreeSegment(seg);
      seg = next;
    }
  };
  freeList(pool->m_firstAdded);
  for (int i = 0; i < kOwnShards; ++i) freeList(pool->m_own[i].first);
  delete[] pool->m_own;
  pool->m_own = nullptr;
  pool->m_firstAdded = pool->m_lastAdded = nullptr;
  pool->m_segments = 0;
  pool->m_ownSegments = 0;
  pool->m_mutex.Close();
  if (pool->m_class) pool->m_class->~ALLOCATOR();
  MEMBLK* first = pool->m_first;
  uint8_t type = pool->m_type;
  pool->~MEMORYPOOL();
  uint32_t size = first->size;
  WD_UNPOISON(first, size);
  SystemFree(first, size, type, -1);
}

MEMORYPOOL::SIZECLASS MEMORYPOOL::ClassOfStored(size_t stored) const {
  if (m_class && stored >= kClassMinRequest + sizeof(MEMHDR) && stored <= kClassMaxRequest + sizeof(MEMHDR))
    return CLASS_4K;
  if (stored + kBuddyHeaderSize > m_largest) return CLASS_OWN_SEGMENT;
  return CLASS_BUDDY;
}

MEMBLK* MEMORYPOOL::AddSegment(size_t size) {
  void* mem = SystemAlloc(size, m_type, m_handle);
  if (!mem) return nullptr;
  MEMBLK* seg = InitSegment(mem, size, m_type);
  seg->prev = m_lastAdded;
  if (m_lastAdded)
    m_lastAdded->next = seg;
  else
    m_firstAdded = seg;
  m_lastAdded = seg;
  ++m_segments;
  return seg;
}

void MEMORYPOOL::FreeSegment(MEMBLK* seg) {
  if (seg->marker != kMemBlkMarker) Abend("DEL103", seg);
  uint32_t size = seg->size;
  WD_TRACE(TRC_MEMORY, MEM_BLOCK_FREE, "pl", static_cast<void*>(seg), size);
  WD_UNPOISON(seg, size);
  seg->marker = 0;
  SystemFree(seg, size, m_type, m_handle);
}

MEMHDR* MEMORYPOOL::TakeLocked(SIZECLASS cls, size_t stored, bool grow) {
  void* mem = nullptr;
  if (cls == CLASS_4K) {
    mem = m_class->AllocEntry();
    if (!mem && grow) {
      if (MEMBLK* seg = AddSegment(m_segmentSize)) {
        m_class->AddBlock(seg->Cursor());
        seg->cursor += static_cast<uint32_t>(m_class->BlockSize());
        mem = m_class->AllocEntry();
      }
    }
  } else {
    mem = m_buddy->Alloc(stored);
    if (!mem && grow) {
      if (MEMBLK* seg = AddSegment(m_segmentSize)) {
        m_buddy->AddMemory(seg->Cursor(), seg->Remaining());
        seg->cursor = seg->size;
        mem = m_buddy->Alloc(stored);
      }
    }
  }
  return static_cast<MEMHDR*>(mem);
}

void MEMORYPOOL::GiveLocked(MEMHDR* hdr) {
  if (ClassOfStored(hdr->storedSize) == CLASS_4K)
    m_class->Free(hdr);
  else
    m_buddy->Free(hdr);
}

MEMHDR* MEMORYPOOL::AllocOwnSegment(size_t stored) {
  void* mem = SystemAlloc(sizeof(MEMBLK) + stored, m_type, m_handle);
  if (!mem) return nullptr;
  MEMBLK* seg = InitSegment(mem, sizeof(MEMBLK) + stored, m_type);
  seg->cursor = seg->size;
  int& shard = t_ownShard;
  if (shard == 0) shard = 1 + g_nextShard.fetch_add(1, std::memory_order_relaxed) % kOwnShards;
  seg->spare[0] = uint8_t(shard - 1);
  OWNSHARD& own = m_own[shard - 1];
  {
    std::lock_guard<OSSPINLOCK> g(own.lock);
    seg->prev = nullptr;
    seg->next = own.first;
    if (own.first) own.first->prev = seg;
    own.first = seg;
  }
  m_ownSegments.fetch_add(1, std::memory_order_relaxed);
  auto* hdr = reinterpret_cast<MEMHDR*>(seg + 1);
  hdr->storedSize = seg->size;
  return hdr;
}

void MEMORYPOOL::FreeOwnSegment(MEMHDR* hdr, void* block) {
  auto* seg = reinterpret_cast<MEMBLK*>(reinterpret_cast<char*>(hdr) - sizeof(MEMBLK));
  bool known = false;
  bool intact = false;
  // The shard is read from the block, so it is only a hint: the block must be on its list.
  OWNSHARD& own = m_own[seg->spare[0] % kOwnShards];
  {
    std::lock_guard<OSSPINLOCK> g(own.lock);
    MEMBLK* s = own.first;
    while (s && s != seg) s = s->next;
    known = s != nullptr;
    intact = known && seg->marker == kMemBlkMarker;
    if (intact) {
      (seg->prev ? seg->prev->next : own.first) = seg->next;
      if (seg->next) seg->next->prev = seg->prev;
    }
  }
  if (!known) {
    hdr->marker = kMemHdrMarker;
    Abend("MEM102", block);
  }
  if (!intact) Abend("DEL103", seg);
  m_ownSegments.fetch_sub(1, std::memory_order_relaxed);
  FreeSegment(seg);
}

void* MEMORYPOOL::Alloc(size_t size, const char* label) {
  if (size > kMaxRequest) return nullptr;
  size_t stored = size + sizeof(MEMHDR);
  SIZECLASS cls = ClassOfStored(stored);
  MEMHDR* hdr;
  if (cls == CLASS_OWN_SEGMENT) {
    hdr = AllocOwnSegment(stored);
    if (hdr) stored = hdr->storedSize;
  } else if (POOLCACHE* c = LockedCache()) {
    int bin = BinOf(cls, stored);
    if (c->count[bin]) {
      hdr = c->blocks[bin][--c->count[bin]];
      c->lock.unlock();
      UnpoisonCached(hdr, bin);
    } else {
      c->lock.unlock();
      hdr = Refill(c, bin, cls, stored);
    }
  } else {
    MSEMLOCK lock(m_mutex);
    hdr = TakeLocked(cls, stored, true);
  }
  if (!hdr) return nullptr;
  hdr->marker = kMemHdrMarker;
  hdr->storedSize = static_cast<uint32_t>(stored);
  hdr->pool = this;
  WD_TRACE(TRC_MEMORY, MEM_ALLOC, "pppls", static_cast<void*>(this), static_cast<void*>(hdr),
           static_cast<void*>(hdr + 1), unsigned(stored), label);
  return hdr + 1;
}

void MEMORYPOOL::Free(void* block) {
  MEMHDR* hdr = Header(block);
  if (WD_IS_POISONED(hdr) || hdr->marker != kMemHdrMarker || hdr->pool != this) Abend("MEM102", block);
  WD_TRACE(TRC_MEMORY, MEM_FREE, "pp", static_cast<void*>(this), block);
  SIZECLASS cls = ClassOfStored(hdr->storedSize);
  hdr->marker = kMemHdrFreed;
  if (cls == CLASS_OWN_SEGMENT) {
    FreeOwnSegment(hdr, block);
    return;
  }
  POOLCACHE* c = LockedCache();
  if (!c) {
    MSEMLOCK lock(m_mutex);
    GiveLocked(hdr);
    return;
  }
  int bin = BinOf(cls, hdr->storedSize);
  PoisonCached(hdr, bin);
  int cap = BinCapacity(bin);
  if (c->count[bin] < cap) {
    c->blocks[bin][c->count[bin]++] = hdr;
    c->lock.unlock();
    return;
  }
  // A full bin gives its older half back; the newest blocks stay for reuse.
  MEMHDR* back[kBinMax];
  int half = cap / 2;
  std::copy(c->blocks[bin], c->blocks[bin] + half, back);
  std::copy(c->blocks[bin] + half, c->blocks[bin] + cap, c->blocks[bin]);
  c->count[bin] = uint16_t(cap - half);
  c->blocks[bin][c->count[bin]++] = hdr;
  c->lock.unlock();
  MSEMLOCK lock(m_mutex);
  TakeReturnedLocked();
  for (int i = 0; i < half; ++i) GiveLocked(back[i]);
}

void MEMORYPOOL::FreeBlock(void* block) {
  MEMHDR* hdr = Header(block);
  if (WD_IS_POISONED(hdr) || hdr->marker != kMemHdrMarker) Abend("MEM102", block);
  hdr->pool->Free(block);
}
