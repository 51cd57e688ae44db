#include "platform/allocato.h"

#include <cstdlib>
#include <cstring>

#include "platform/abend.h"

ALLOCATOR::ALLOCATOR() : m_mutex(0) { Abend("NEW103", this); }

ALLOCATOR::ALLOCATOR(uint32_t tag, size_t entrySize, size_t blockSize, int withMutex,
                     size_t alignment, MEMORYPOOL* pool)
    : m_mutex(withMutex), m_tag(tag), m_entrySize((entrySize + 7) & ~size_t(7)),
      m_alignment(alignment ? alignment : 8), m_blockSize(blockSize), m_pool(pool) {}

ALLOCATOR::~ALLOCATOR() = default;

void* ALLOCATOR::Alloc(size_t size) {
  if (size > m_entrySize) Abend("NEW104", this);
  return AllocEntry();
}

void* ALLOCATOR::AllocEntry() {
  if (m_noGrow) return nullptr;
  void* p = std::aligned_alloc(m_alignment, (m_entrySize + m_alignment - 1) / m_alignment * m_alignment);
  if (!p) Abend("STG101", m_entrySize);
  std::memset(p, 0, m_entrySize);
  return p;
}

void ALLOCATOR::Free(void* entry) { std::free(entry); }

void ALLOCATOR::AddBlock(void*) {}

void WriteAllocatorStatistics(ALLOCATOR* a, FILE* f) {
  std::fprintf(f, "            Blocks Allocated : %li\n", a->Blocks());
  std::fprintf(f, "            Block Size       : %li\n", static_cast<long>(a->BlockSize()));
  std::fprintf(f, "            Free Entries     : %li\n", a->FreeEntries());
  std::fprintf(f, "            Entry Size       : %li\n", static_cast<long>(a->EntrySize()));
}
