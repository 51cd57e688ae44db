#include "platform/memorypo.h"

#include <atomic>
#include <cstdlib>
#include <new>

#include "platform/abend.h"

namespace {
std::atomic<int64_t> g_systemBytes{0};
std::atomic<int64_t> g_systemFailures{0};
}  // namespace

void* SystemAlloc(size_t size, int, intptr_t) {
  void* p = std::malloc(size);
  if (p)
    g_systemBytes += static_cast<int64_t>(size);
  else
    ++g_systemFailures;
  return p;
}

void SystemFree(void* block, size_t size, int, intptr_t) {
  if (!block) return;
  std::free(block);
  g_systemBytes -= static_cast<int64_t>(size);
}

int64_t SystemAllocBytes() { return g_systemBytes.load(); }
int64_t SystemAllocFailures() { return g_systemFailures.load(); }

// Simple pool: every block is its own system allocation behind a MEMHDR.
MEMORYPOOL* MEMORYPOOL::Create(uint8_t type, uint32_t segmentSize) {
  if (segmentSize == 0) Abend("NEW104");
  void* mem = SystemAlloc(sizeof(MEMORYPOOL));
  if (!mem) return nullptr;
  auto* pool = new (mem) MEMORYPOOL();
  pool->m_type = type;
  pool->m_segmentSize = segmentSize;
  return pool;
}

void MEMORYPOOL::Delete(MEMORYPOOL* pool) {
  if (!pool) return;
  pool->~MEMORYPOOL();
  SystemFree(pool, sizeof(MEMORYPOOL));
}

void* MEMORYPOOL::Alloc(size_t size, const char*) {
  size_t total = size + sizeof(MEMHDR);
  auto* hdr = static_cast<MEMHDR*>(SystemAlloc(total));
  if (!hdr) return nullptr;
  hdr->marker = kMemHdrMarker;
  hdr->storedSize = static_cast<uint32_t>(total);
  hdr->pool = this;
  return hdr + 1;
}

void MEMORYPOOL::Free(void* block) {
  MEMHDR* hdr = Header(block);
  if (hdr->marker != kMemHdrMarker || hdr->pool != this) Abend("MEM102", block);
  hdr->marker = 0;
  SystemFree(hdr, hdr->storedSize);
}

void MEMORYPOOL::FreeBlock(void* block) {
  MEMHDR* hdr = Header(block);
  if (hdr->marker != kMemHdrMarker) Abend("MEM102", block);
  hdr->pool->Free(block);
}
