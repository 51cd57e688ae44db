// Segmented memory pools: every object of the program and most buffers come
// from a pool. A pool takes segments from the system allocator and serves three
// size classes: requests of about 2 KB to 4 KB from a fixed-size allocator,
// requests too large for the buddy system from a segment of their own, and
// everything else from a buddy system. Each block handed out carries a MEMHDR
// naming its pool and its stored size, so it can be freed from its address alone.
//
// Each thread keeps a small cache of free blocks per buddy order and of 4 KB
// entries for each pool it uses, filled and emptied in batches under the pool's
// mutex, so most requests never take it. A cached block keeps its freed marker,
// the counts of free blocks give the cached ones back first, and a thread's
// cache goes back to the pool when the thread ends. Blocks of a segment of
// their own are listed under a short lock of their own.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "platform/baseitem.h"
#include "platform/semaphor.h"

class MEMORYPOOL;
class BUDDYSYSTEM;
struct POOLCACHE;
struct OWNSHARD;

// Header in front of every block handed out by a pool (16 bytes on 64-bit).
struct MEMHDR {
  uint32_t marker;      // "MEMH"; poisoned when the block is freed
  uint32_t storedSize;  // size class key
  MEMORYPOOL* pool;     // owning pool
};
static_assert(sizeof(MEMHDR) == 16);
inline constexpr uint32_t kMemHdrMarker = MakeTag("MEMH");
inline constexpr uint32_t kMemHdrFreed = MakeTag("memh");

// Header at the start of every segment taken from the system allocator.
struct MEMBLK {
  uint32_t marker;  // "MEMB"
  uint32_t size;    // segment size, header included
  MEMBLK* next;
  MEMBLK* prev;
  uint8_t kind;     // the pool's type
  uint8_t spare[3];
  uint32_t cursor;  // offset of the first byte not yet carved
  uint32_t Remaining() const { return size - cursor; }
  char* Cursor() { return reinterpret_cast<char*>(this) + cursor; }
};
static_assert(sizeof(MEMBLK) == 32);
inline constexpr uint32_t kMemBlkMarker = MakeTag("MEMB");

// Wrapped system allocator with byte accounting. The count lives in a global
// until the platform control object attaches its own word, and goes back to the
// global when it detaches.
void* SystemAlloc(size_t size, int kind = 0, intptr_t handle = -1);
void SystemFree(void* block, size_t size, int kind = 0, intptr_t handle = -1);
// Frees a held block and clears the holder.
void SystemFreeHeld(void** held, size_t size, int kind = 0, intptr_t handle = -1);
// Bytes obtained from the system allocator and not yet returned.
int64_t SystemAllocBytes();
// Failed system allocations since the program started.
int64_t SystemAllocFailures();
// Moves the count into `counter` (the control object's word); null moves it back.
void SystemAllocAttach(int64_t* counter);

class MEMORYPOOL {
 public:
  static constexpr int kOwnShards = 16;
  // Request sizes served by the 4 KB class; the stored size is the request plus the header.
  static constexpr size_t kClassMinRequest = 2026;
  static constexpr size_t kClassMaxRequest = 4100;
  // Entry size of the 4 KB class: header and largest request, kept 16-byte aligned.
  static constexpr size_t kClassEntrySize = (kClassMaxRequest + sizeof(MEMHDR) + 15) & ~size_t(15);

  // A new pool, or null when the system allocator fails. Segment size 0: "NEW104".
  static MEMORYPOOL* Create(uint8_t type, uint32_t segmentSize);
  // Returns every segment of the pool to the system.
  static void Delete(MEMORYPOOL* pool);

  // A block of at least size bytes, 16-byte aligned, or null. The label is only traced.
  void* Alloc(size_t size, const char* label = nullptr);
  // Returns a block of this pool: "MEM102" for a block of another pool, one
  // without a header, or one already freed.
  void Free(void* block);
  // Frees a block to the pool named in its header ("MEM102" when there is none).
  static void FreeBlock(void* block);
  static MEMHDR* Header(void* block) {
    return reinterpret_cast<MEMHDR*>(static_cast<char*>(block) - sizeof(MEMHDR));
  }

  uint8_t Type() const { return m_type; }
  uint32_t SegmentSize() const { return m_segmentSize; }
  // Segments added after the first one and still held.
  long AddedSegments() const {
    return m_segments.load(std::memory_order_relaxed) + m_ownSegments.load(std::memory_order_relaxed);
  }
  BUDDYSYSTEM* Buddy() const { return m_buddy; }
  ALLOCATOR* ClassAllocator() const { return m_class; }
  // Which part of the pool serves a request of this size.
  enum SIZECLASS { CLASS_4K, CLASS_BUDDY, CLASS_OWN_SEGMENT };
  SIZECLASS ClassOf(size_t size) const { return ClassOfStored(size + sizeof(MEMHDR)); }
  // Gives every block the threads hold in their caches back to the buddy system
  // and the 4 KB class, so that their counts are exact.
  void ReturnCachedBlocks();

 private:
  friend struct POOLCACHE;
  MEMORYPOOL() = default;
  ~MEMORYPOOL() = default;
  SIZECLASS ClassOfStored(size_t stored) const;
  MEMBLK* AddSegment(size_t size);
  void FreeSegment(MEMBLK* seg);
  // Under m_mutex: a block of the 4 KB class or the buddy system; with grow a
  // segment is added when none is free.
  MEMHDR* TakeLocked(SIZECLASS cls, size_t stored, bool grow);
  void GiveLocked(MEMHDR* hdr);
  MEMHDR* AllocOwnSegment(size_t stored);
  void FreeOwnSegment(MEMHDR* hdr, void* block);
  // The calling thread's cache of this pool, locked; null when it has none.
  POOLCACHE* LockedCache();
  // A block of the bin and a batch more for the cache.
  MEMHDR* Refill(POOLCACHE* cache, int bin, SIZECLASS cls, size_t stored);
  // Blocks handed back without the mutex: linked through their pool word.
  void PushReturned(MEMHDR* first, MEMHDR* last);
  void TakeReturnedLocked();

  // Read by every request: kept apart from the words the threads write, so that
  // a thread taking the mutex or an own segment does not take this line from
  // the others.
  uint8_t m_type = 0;
  MEMBLK* m_first = nullptr;
  uint32_t m_segmentSize = 0;
  BUDDYSYSTEM* m_buddy = nullptr;
  ALLOCATOR* m_class = nullptr;  // null when a segment cannot hold one entry
  intptr_t m_handle = -1;
  uint32_t m_largest = 0;
  // Segments of a single block each, listed in shards by the thread that took
  // them, each shard under a short lock of its own.
  OWNSHARD* m_own = nullptr;
  POOLCACHE* m_caches = nullptr;  // the threads' caches of this pool

  alignas(64) MSEMAPHORE m_mutex;
  MEMBLK* m_firstAdded = nullptr;
  MEMBLK* m_lastAdded = nullptr;
  std::atomic<long> m_segments{0};
  std::atomic<MEMHDR*> m_returned{nullptr};
  alignas(64) std::atomic<long> m_ownSegments{0};
};
