// Fixed-size allocators: entries of one size carved from larger blocks of a pool.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "platform/baseitem.h"
#include "platform/semaphor.h"

class ALLOCATOR : public virtual BASEITEM {
  WD_CLASSINFO(ALLOCATOR, "ALLOCATOR", "ALOC")
 public:
  ALLOCATOR();  // abends "NEW103": an allocator needs its sizes
  ALLOCATOR(uint32_t tag, size_t entrySize, size_t blockSize, int withMutex, size_t alignment = 0,
            MEMORYPOOL* pool = nullptr);
  ~ALLOCATOR() override;

  void* Alloc(size_t size);
  void* AllocEntry();
  void Free(void* entry);
  void AddBlock(void* memory);

  size_t EntrySize() const { return m_entrySize; }
  size_t BlockSize() const { return m_blockSize; }
  uint32_t Tag() const { return m_tag; }
  long Blocks() const { return m_blocks; }
  long FreeEntries() const { return m_freeCount; }
  void SetNoGrow(void* owner) { m_noGrow = owner; }

 private:
  MSEMAPHORE m_mutex;
  long m_blocks = 0;
  long m_freeCount = 0;
  uint32_t m_tag = 0;
  size_t m_entrySize = 0;
  size_t m_alignment = 8;
  size_t m_blockSize = 0;
  void* m_noGrow = nullptr;
  MEMORYPOOL* m_pool = nullptr;
};

void WriteAllocatorStatistics(ALLOCATOR* allocator, FILE* file);
