// Buddy system: power-of-two blocks that split on demand and merge again with
// their buddy when both halves are free. It lives inside a memory pool, carved
// from the pool's first segment, and has no lock of its own (the pool's mutex
// guards it).
#pragma once
#include <cstddef>
#include <cstdint>

#include "platform/baseitem.h"

inline constexpr uint32_t kBuddyAvailable = MakeTag("BBBA");
inline constexpr uint32_t kBuddyReserved = MakeTag("BBBR");

// Header at the start of every buddy block. The first 16 bytes stay with the
// block; the list links are only valid while the block is available, and then
// occupy the first 16 bytes of the block body.
struct BUDDYBLK {
  uint32_t marker;       // "BBBA" available, "BBBR" reserved
  uint32_t order;        // block size is 2 to this power, header included
  uint32_t buddyOffset;  // finds the buddy: (block - offset) + (offset ^ size)
  uint32_t rootOrder;    // order of the root the block was split from
  BUDDYBLK* prev;
  BUDDYBLK* next;
};
static_assert(sizeof(BUDDYBLK) == 32);
inline constexpr size_t kBuddyHeaderSize = 16;
// The smallest block holds the header and the list links.
inline constexpr uint32_t kBuddyMinOrder = 5;

class BUDDYSYSTEM {
 public:
  // Bytes needed to carve a buddy system whose largest block is 2^maxOrder.
  static size_t CarveSize(uint32_t maxOrder);
  // The largest order whose block, with the header, fits in `length` bytes
  // (0 when even the smallest block does not fit).
  static uint32_t OrderFor(size_t length);
  // Builds an empty buddy system in `memory` (CarveSize(maxOrder) bytes).
  static BUDDYSYSTEM* Create(void* memory, uint32_t maxOrder);

  // Places roots over [start, start + length): the largest blocks that fit, in turn.
  void AddMemory(void* start, size_t length);
  // A block of at least n bytes (after the header), or null.
  void* Alloc(size_t n);
  // Returns a block from Alloc; "MEM102" when it is not reserved.
  void Free(void* block);

  // True when a block of exactly this order is free (no split needed).
  bool HasFree(uint32_t order) const { return order < 32 && (m_nonEmpty >> order & 1u) != 0; }
  uint32_t LargestBlock() const { return uint32_t(1) << m_maxOrder; }
  uint32_t MaxOrder() const { return m_maxOrder; }
  // Called before the free lists are counted, so that blocks held elsewhere
  // (the threads' caches of the pool) come back first.
  using BEFORECOUNT = void (*)(void* argument);
  void SetBeforeCount(BEFORECOUNT hook, void* argument) {
    m_beforeCount = hook;
    m_beforeCountArgument = argument;
  }
  // Number of blocks on the free list of an order (walks the list).
  long FreeBlocks(uint32_t order) const;
  // Total bytes on all free lists.
  size_t FreeBytes() const;
  // The order of a reserved block handed out by Alloc.
  static uint32_t BlockOrder(void* block);

 private:
  BUDDYSYSTEM() = default;
  void Push(BUDDYBLK* blk, uint32_t order);
  void Unlink(BUDDYBLK* blk);
  long CountFree(uint32_t order) const;
  void BeforeCount() const {
    if (m_beforeCount) m_beforeCount(m_beforeCountArgument);
  }

  BUDDYBLK* m_heads = nullptr;  // sentinels, one per order 0..maxOrder
  uint32_t m_maxOrder = 0;
  uint32_t m_nonEmpty = 0;      // bit k set when the free list of order k is not empty
  BEFORECOUNT m_beforeCount = nullptr;
  void* m_beforeCountArgument = nullptr;
};
