#include "platform/allocato.h"

#include <cstring>

#include "platform/abend.h"
#include "platform/memorypo.h"
#include "platform/poison.h"
#include "platform/spsystem.h"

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
  return m_freeCount;
}

void* ALLOCATOR::Alloc(size_t size) {
  if (size > m_entrySize) Abend("NEW104", size);
  return AllocEntry();
}

void* ALLOCATOR::AllocEntry() {
  MSEMLOCK lock(m_mutex);
  if (!m_freeHead) {
    if (m_noGrow) return nullptr;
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
  WD_UNPOISON(e, m_entrySize);
  e->marker = 0;
  return e;
}

void ALLOCATOR::Free(void* entry) {
  MSEMLOCK lock(m_mutex);
  AppendFree(static_cast<FREEENTRY*>(entry));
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
