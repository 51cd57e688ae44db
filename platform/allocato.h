// Fixed-size allocators: entries of one size carved from larger blocks taken
// from a memory pool and kept on a first-in, first-out free list. Every block
// header carries the allocator's tag so that memory dumps show whose blocks they are.
//
// An allocator may let each thread keep a few free entries of its own in front
// of its mutex (UseThreadCaches), taken from and given back to the free list in
// batches. A cached entry keeps its free marker, the free count gathers the
// cached entries first, and a thread's cache goes back when the thread ends.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <new>

#include "platform/baseitem.h"
#include "platform/semaphor.h"

// Header of every allocator block (32 bytes on 64-bit).
struct ALLOCBLK {
  uint32_t marker;  // "BALC"
  uint32_t tag;     // the allocator's tag
  ALLOCBLK* next;
  ALLOCBLK* prev;
  uint32_t blockSize;
  uint32_t entries;
};
static_assert(sizeof(ALLOCBLK) == 32);
inline constexpr uint32_t kAllocBlkMarker = MakeTag("BALC");
inline constexpr uint32_t kFreeEntryMarker = MakeTag("FRES");

// A free entry: the marker in its first word, the next free entry after it.
struct FREEENTRY {
  uint32_t marker;  // "FRES"
  uint32_t spare;
  FREEENTRY* next;
};
static_assert(sizeof(FREEENTRY) == 16);

// Per-thread caches in front of shared owners (memory pools, allocators). A
// thread keeps one cache for each owner it uses, up to kSlots owners; further
// owners it uses go without. CACHE derives from CACHELINKS and offers
// Empty(owner, giveBack): under its lock, hand everything it holds back to the
// owner without the owner's mutex (giveBack) or forget it.
//
// A thread reaches its own cache through its thread-local slots (Own) and
// changes it without a lock: only the thread changes what the cache holds
// while the owner lives. The figures it keeps for others are atomic words that
// the owner adds up across the caches under the list lock (Sum). The caches
// of an owner whose counts need the cached things themselves (Locked, ForEach)
// take the cache's short lock on every use instead.
template <class OWNER, class CACHE>
struct CACHELINKS {
  OSSPINLOCK lock;
  std::atomic<OWNER*> owner{nullptr};  // set and cleared under the list lock and lock
  CACHE* next = nullptr;               // in the owner's list, under the list lock
  CACHE* prev = nullptr;
};

template <class OWNER, class CACHE, int kSlots>
class THREADCACHES {
 public:
  // The calling thread's cache of the owner, for that thread alone; null when it
  // has none and can get none (the thread is ending, or it caches kSlots other
  // owners). `list` is the owner's list of caches.
  static CACHE* Own(OWNER* owner, CACHE*& list) {
    SET& set = t_set;
    for (CACHE* c : set.slot)
      if (c && c->owner.load(std::memory_order_relaxed) == owner) return c;
    return set.state == 2 ? nullptr : Attach(owner, list);
  }
  // The calling thread's cache of the owner, locked, for owners whose caches
  // others gather; null as for Own.
  static CACHE* Locked(OWNER* owner, CACHE*& list) {
    SET& set = t_set;
    for (CACHE* c : set.slot) {
      if (c && c->owner.load(std::memory_order_relaxed) == owner) {
        c->lock.lock();
        if (c->owner.load(std::memory_order_relaxed) == owner) return c;
        c->lock.unlock();  // the owner went meanwhile
      }
    }
    if (set.state == 2) return nullptr;
    CACHE* c = Attach(owner, list);
    if (c) c->lock.lock();
    return c;
  }
  // f(cache) for every cache of the owner, each under its lock.
  template <class F>
  static void ForEach(CACHE* const& list, F f) {
    std::lock_guard<OSINNERLOCK> g(s_list);
    for (CACHE* c = list; c; c = c->next) {
      std::lock_guard<OSSPINLOCK> own(c->lock);
      f(c);
    }
  }
  // rest() plus figure(cache) over the owner's caches, all under the list lock:
  // no ending thread hands its cache back to the owner meanwhile, so rest() may
  // take in what ended threads handed back without counting anything twice.
  template <class FIGURE, class REST>
  static long Sum(CACHE* const& list, FIGURE figure, REST rest) {
    std::lock_guard<OSINNERLOCK> g(s_list);
    long sum = rest();
    for (CACHE* c = list; c; c = c->next) sum += figure(c);
    return sum;
  }
  // Every cache lets go of the owner and forgets what it holds (the owner goes).
  static void DetachAll(CACHE*& list) {
    std::lock_guard<OSINNERLOCK> g(s_list);
    while (CACHE* c = list) {
      std::lock_guard<OSSPINLOCK> own(c->lock);
      Detach(c, list, false);
    }
  }

 private:
  struct SET {
    CACHE* slot[kSlots];
    int state;  // 0 none yet, 1 in use, 2 the thread is ending
  };
  // Gives the caches back when the thread ends; the owners take the contents
  // back later, so no owner's mutex is taken on the ending path.
  struct REAPER {
    bool armed = false;
    ~REAPER() {
      t_set.state = 2;
      for (CACHE*& c : t_set.slot) {
        if (!c) continue;
        {
          std::lock_guard<OSINNERLOCK> g(s_list);
          std::lock_guard<OSSPINLOCK> own(c->lock);
          if (OWNER* owner = c->owner.load(std::memory_order_relaxed))
            Detach(c, CACHE::ListOf(owner), true);
        }
        delete c;
        c = nullptr;
      }
    }
  };

  // Under the list lock and the cache's lock.
  static void Detach(CACHE* c, CACHE*& list, bool giveBack) {
    c->Empty(c->owner.load(std::memory_order_relaxed), giveBack);
    (c->prev ? c->prev->next : list) = c->next;
    if (c->next) c->next->prev = c->prev;
    c->next = c->prev = nullptr;
    c->owner.store(nullptr, std::memory_order_relaxed);
  }

  static CACHE* Attach(OWNER* owner, CACHE*& list) {
    SET& set = t_set;
    CACHE** free = nullptr;
    for (CACHE*& c : set.slot)
      if (!c || !c->owner.load(std::memory_order_relaxed)) {
        free = &c;
        break;
      }
    if (!free) return nullptr;
    if (set.state == 0) {
      t_reaper.armed = true;  // its destructor now runs when the thread ends
      set.state = 1;
    }
    if (!*free) {
      *free = new (std::nothrow) CACHE();
      if (!*free) return nullptr;
    }
    CACHE* c = *free;
    std::lock_guard<OSINNERLOCK> g(s_list);
    c->owner.store(owner, std::memory_order_relaxed);
    c->prev = nullptr;
    c->next = list;
    if (list) list->prev = c;
    list = c;
    return c;
  }

  // Plain data, so it stays readable while the thread's other objects end.
  static inline thread_local SET t_set{};
  static inline thread_local REAPER t_reaper;
  // Guards the owners' lists of caches and the tie between a cache and its owner.
  static inline OSINNERLOCK s_list;
};

struct ALLOCCACHE;

class ALLOCATOR : public virtual BASEITEM {
  WD_CLASSINFO(ALLOCATOR, "ALLOCATOR", "ALOC")
 public:
  ALLOCATOR();  // abends "NEW103": an allocator needs its sizes
  // Entry size is rounded up to a multiple of 8 (at least a free entry). With an
  // alignment the block size is kept and the first entry of a block is aligned;
  // without one the block size is trimmed to whole entries. A null pool is the
  // main pool.
  ALLOCATOR(uint32_t tag, size_t entrySize, size_t blockSize, int withMutex, size_t alignment = 0,
            MEMORYPOOL* pool = nullptr);
  // Frees every block the allocator took to its pool.
  ~ALLOCATOR() override;

  // "NEW104" when size exceeds the entry size, else AllocEntry.
  void* Alloc(size_t size);
  // An entry with its first word cleared, or null when none is free and the
  // allocator may not grow; "STG101" when the pool is exhausted while growing.
  void* AllocEntry();
  // Puts an entry back at the tail of the free list.
  void Free(void* entry);
  // Formats memory (one block of BlockSize bytes) as a block of this allocator;
  // its owner keeps and frees it.
  void AddBlock(void* memory);

  size_t EntrySize() const { return m_entrySize; }
  size_t BlockSize() const { return m_blockSize; }
  size_t Alignment() const { return m_alignment; }
  int Trimmed() const { return m_trimmed; }
  uint32_t Tag() const { return m_tag; }
  long Blocks() const { return m_blocks; }
  // Free entries; an allocator fed by a pool counts the entries its threads cache.
  long FreeEntries() const;
  // Entries a block of this allocator holds when it starts at `memory`.
  size_t EntriesPerBlock(const void* memory) const;
  // When set, the allocator never takes a block by itself.
  void SetNoGrow(void* owner) { m_noGrow = owner; }
  // From now on each thread keeps free entries of its own (up to 64 KB of them,
  // at least one) for entries it takes and frees; set before the allocator is shared.
  void UseThreadCaches();
  int CachesPerThread() const { return m_cacheCapacity; }

 private:
  friend struct ALLOCCACHE;
  // The calling thread's own cache of this allocator; null when it has none.
  ALLOCCACHE* OwnCache();
  // An entry for the cache's thread and a batch more for its cache.
  void* Refill(ALLOCCACHE* cache);
  // Takes a free entry under the mutex, growing when allowed; null when none.
  void* TakeLocked(int grow);
  // Entries given back without the mutex, linked through their next word.
  void PushReturned(FREEENTRY* first, FREEENTRY* last);
  void TakeReturnedLocked();
  void FormatBlock(ALLOCBLK* blk);
  // Marks an entry free and puts it at the tail of the free list.
  void AppendFree(FREEENTRY* e);
  MEMORYPOOL* Pool() const;

  MSEMAPHORE m_mutex;
  ALLOCBLK* m_firstBlock = nullptr;
  ALLOCBLK* m_lastBlock = nullptr;
  long m_blocks = 0;
  FREEENTRY* m_freeHead = nullptr;
  FREEENTRY* m_freeTail = nullptr;
  long m_freeCount = 0;
  uint32_t m_tag = 0;
  size_t m_entrySize = 0;
  size_t m_alignment = 8;
  size_t m_blockSize = 0;
  int m_trimmed = 0;
  void* m_noGrow = nullptr;
  MEMORYPOOL* m_pool = nullptr;
  char m_label[8] = {};  // the tag as text, for the pool's trace
  int m_cacheCapacity = 0;          // entries a thread may cache; 0: no caches
  ALLOCCACHE* m_caches = nullptr;   // the threads' caches of this allocator
  std::atomic<FREEENTRY*> m_returned{nullptr};
};

// Four lines of statistics, each indented by 12 blanks.
void WriteAllocatorStatistics(ALLOCATOR* allocator, FILE* file);
