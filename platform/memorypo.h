// Segmented memory pools: every object of the program and most buffers come
// from a pool. Each block handed out carries a MEMHDR naming its pool.
#pragma once
#include <cstddef>
#include <cstdint>

#include "platform/baseitem.h"

class MEMORYPOOL;

// Header in front of every block handed out by a pool (16 bytes on 64-bit).
struct MEMHDR {
  uint32_t marker;      // "MEMH"
  uint32_t storedSize;  // size class key
  MEMORYPOOL* pool;     // owning pool
};
static_assert(sizeof(MEMHDR) == 16);
inline constexpr uint32_t kMemHdrMarker = MakeTag("MEMH");

// Wrapped system allocator with byte accounting.
void* SystemAlloc(size_t size, int kind = 0, intptr_t handle = -1);
void SystemFree(void* block, size_t size, int kind = 0, intptr_t handle = -1);
// Bytes obtained from the system allocator and not yet returned.
int64_t SystemAllocBytes();
int64_t SystemAllocFailures();

class MEMORYPOOL {
 public:
  static MEMORYPOOL* Create(uint8_t type, uint32_t segmentSize);
  static void Delete(MEMORYPOOL* pool);

  void* Alloc(size_t size, const char* label = nullptr);
  void Free(void* block);
  // Frees a block to the pool named in its header ("MEM102" when there is none).
  static void FreeBlock(void* block);
  static MEMHDR* Header(void* block) {
    return reinterpret_cast<MEMHDR*>(static_cast<char*>(block) - sizeof(MEMHDR));
  }

  uint8_t Type() const { return m_type; }
  uint32_t SegmentSize() const { return m_segmentSize; }

 private:
  MEMORYPOOL() = default;
  uint8_t m_type = 0;
  uint32_t m_segmentSize = 0;
};
