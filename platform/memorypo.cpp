#include "platform/memorypo.h"

#include <atomic>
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

MEMORYPOOL* MEMORYPOOL::Create(uint8_t type, uint32_t segmentSize) {
  if (segmentSize == 0) Abend("NEW104");
  uint32_t maxOrder = BUDDYSYSTEM::OrderFor(segmentSize - sizeof(MEMBLK));
  size_t carved = Align16(sizeof(MEMORYPOOL)) + Align16(sizeof(ALLOCATOR)) +
                  Align16(BUDDYSYSTEM::CarveSize(maxOrder));
  if (maxOrder < kBuddyMinOrder || sizeof(MEMBLK) + carved > segmentSize) Abend("MEM101", segmentSize);

  void* mem = SystemAlloc(segmentSize, type, -1);
  if (!mem) return nullptr;
  MEMBLK* seg = InitSegment(mem, segmentSize, type);

  auto* pool = ::new (seg->Cursor()) MEMORYPOOL();
  seg->cursor += Align16(sizeof(MEMORYPOOL));
  pool->m_type = type;
  pool->m_first = seg;
  pool->m_segmentSize = segmentSize;

  // The 4 KB class is fed whole segments by the pool; it never grows by itself.
  void* classMem = seg->Cursor();
  seg->cursor += Align16(sizeof(ALLOCATOR));
  if (segmentSize - sizeof(MEMBLK) >= sizeof(ALLOCBLK) + kClassEntrySize) {
    pool->m_class = ::new (classMem) ALLOCATOR(0, kClassEntrySize, segmentSize - sizeof(MEMBLK), 0, 0, pool);
    pool->m_class->SetNoGrow(pool);
  }

  pool->m_buddy = BUDDYSYSTEM::Create(seg->Cursor(), maxOrder);
  seg->cursor += Align16(BUDDYSYSTEM::CarveSize(maxOrder));
  pool->m_largest = pool->m_buddy->LargestBlock();
  pool->m_buddy->AddMemory(seg->Cursor(), seg->Remaining());
  seg->cursor = seg->size;

  WD_TRACE(TRC_MEMORY, MEM_POOL_CREATE, "pbl", static_cast<void*>(pool), unsigned(type), segmentSize);
  return pool;
}

void MEMORYPOOL::Delete(MEMORYPOOL* pool) {
  if (!pool) return;
  WD_TRACE(TRC_MEMORY, MEM_POOL_DELETE, "p", static_cast<void*>(pool));
  for (MEMBLK* seg = pool->m_firstAdded; seg;) {
    MEMBLK* next = seg->next;
    pool->FreeSegment(seg);
    seg = next;
  }
  pool->m_firstAdded = pool->m_lastAdded = nullptr;
  pool->m_segments = 0;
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

void* MEMORYPOOL::Alloc(size_t size, const char* label) {
  if (size > kMaxRequest) return nullptr;
  size_t stored = size + sizeof(MEMHDR);
  void* mem = nullptr;
  MSEMLOCK lock(m_mutex);
  switch (ClassOfStored(stored)) {
    case CLASS_4K:
      mem = m_class->AllocEntry();
      if (!mem) {
        if (MEMBLK* seg = AddSegment(m_segmentSize)) {
          m_class->AddBlock(seg->Cursor());
          seg->cursor += static_cast<uint32_t>(m_class->BlockSize());
          mem = m_class->AllocEntry();
        }
      }
      break;
    case CLASS_OWN_SEGMENT:
      if (MEMBLK* seg = AddSegment(sizeof(MEMBLK) + stored)) {
        mem = seg->Cursor();
        seg->cursor = seg->size;
        stored = seg->size;
      }
      break;
    case CLASS_BUDDY:
      mem = m_buddy->Alloc(stored);
      if (!mem) {
        if (MEMBLK* seg = AddSegment(m_segmentSize)) {
          m_buddy->AddMemory(seg->Cursor(), seg->Remaining());
          seg->cursor = seg->size;
          mem = m_buddy->Alloc(stored);
        }
      }
      break;
  }
  if (!mem) return nullptr;
  auto* hdr = static_cast<MEMHDR*>(mem);
  hdr->marker = kMemHdrMarker;
  hdr->storedSize = static_cast<uint32_t>(stored);
  hdr->pool = this;
  WD_TRACE(TRC_MEMORY, MEM_ALLOC, "pppls", static_cast<void*>(this), mem, static_cast<void*>(hdr + 1),
           unsigned(stored), label);
  return hdr + 1;
}

void MEMORYPOOL::Free(void* block) {
  MEMHDR* hdr = Header(block);
  MSEMLOCK lock(m_mutex);
  if (WD_IS_POISONED(hdr) || hdr->marker != kMemHdrMarker || hdr->pool != this) Abend("MEM102", block);
  WD_TRACE(TRC_MEMORY, MEM_FREE, "pp", static_cast<void*>(this), block);
  uint32_t stored = hdr->storedSize;
  hdr->marker = kMemHdrFreed;
  switch (ClassOfStored(stored)) {
    case CLASS_4K:
      m_class->Free(hdr);
      break;
    case CLASS_OWN_SEGMENT: {
      auto* seg = reinterpret_cast<MEMBLK*>(reinterpret_cast<char*>(hdr) - sizeof(MEMBLK));
      MEMBLK* s = m_firstAdded;
      while (s && s != seg) s = s->next;
      if (!s) {
        hdr->marker = kMemHdrMarker;
        Abend("MEM102", block);
      }
      if (seg->marker != kMemBlkMarker) Abend("DEL103", seg);
      (seg->prev ? seg->prev->next : m_firstAdded) = seg->next;
      (seg->next ? seg->next->prev : m_lastAdded) = seg->prev;
      --m_segments;
      FreeSegment(seg);
      break;
    }
    case CLASS_BUDDY:
      m_buddy->Free(hdr);
      break;
  }
}

void MEMORYPOOL::FreeBlock(void* block) {
  MEMHDR* hdr = Header(block);
  if (WD_IS_POISONED(hdr) || hdr->marker != kMemHdrMarker) Abend("MEM102", block);
  hdr->pool->Free(block);
}
