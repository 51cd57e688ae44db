/*
 * Manages memory in blocks of power-of-two size, with one circular free list per order and a bit
 * mask of the lists that hold something. Create lays the control block and the list heads into the
 * caller's memory, and AddMemory then cuts storage into root blocks. Alloc takes the smallest
 * block that fits and splits it down; Free merges a block with its free buddy step by step, up to
 * the root it was cut from. Block headers carry the order, offset and root order that make this
 * possible without any table.
 */
#include "platform/buddysys.h"

#include <bit>
#include <new>

#include "platform/abend.h"
#include "platform/poison.h"
#include "platform/trace.h"

namespace {
enum : uint32_t {
  BUD_CREATE = 1,
  BUD_ADD_MEMORY = 2,
  BUD_ALLOC = 3,
  BUD_FREED = 4,
  BUD_COMBINE = 5,
  BUD_SPLIT = 6,
  BUD_AVAILABLE = 7,
  BUD_RESERVED = 8,
};

// The body of a free block beyond its header and links is poisoned.
inline void PoisonBody(BUDDYBLK* blk, uint32_t order) {
  WD_POISON(reinterpret_cast<char*>(blk) + sizeof(BUDDYBLK), (size_t(1) << order) - sizeof(BUDDYBLK));
}
}  // namespace

// The extra head is needed because orders run from 0 up to and including maxOrder.
size_t BUDDYSYSTEM::CarveSize(uint32_t maxOrder) {
  return sizeof(BUDDYSYSTEM) + sizeof(BUDDYBLK) * (maxOrder + 1);
}

uint32_t BUDDYSYSTEM::OrderFor(size_t length) {
  if (length < (size_t(1) << kBuddyMinOrder) + kBuddyHeaderSize) return 0;
  // Rounds down to a whole power of two: 5000 bytes left after the header have a bit width of 13,
  // giving order 12 (4096).
  uint32_t order = std::bit_width(length - kBuddyHeaderSize) - 1;
  return order > 30 ? 30 : order;
}

BUDDYSYSTEM* BUDDYSYSTEM::Create(void* memory, uint32_t maxOrder) {
  if (maxOrder < kBuddyMinOrder || maxOrder > 30) Abend("MEM101", maxOrder);
  auto* bs = ::new (memory) BUDDYSYSTEM();
  bs->m_maxOrder = maxOrder;
  bs->m_heads = reinterpret_cast<BUDDYBLK*>(static_cast<char*>(memory) + sizeof(BUDDYSYSTEM));
  for (uint32_t k = 0; k <= maxOrder; ++k) {
    // An empty list is a head linked to itself, so Push and Unlink need no null checks.
    BUDDYBLK* h = &bs->m_heads[k];
    *h = BUDDYBLK{kBuddyAvailable, k, 0, 0, h, h};
  }
  WD_TRACE(TRC_BUDSYS, BUD_CREATE, "pl", static_cast<void*>(bs), unsigned(bs->LargestBlock()));
  return bs;
}

void BUDDYSYSTEM::Push(BUDDYBLK* blk, uint32_t order) {
  BUDDYBLK* h = &m_heads[order];
  blk->marker = kBuddyAvailable;
  blk->order = order;
  blk->prev = h;
  blk->next = h->next;
  h->next->prev = blk;
  h->next = blk;
  m_nonEmpty |= uint32_t(1) << order;
}

void BUDDYSYSTEM::Unlink(BUDDYBLK* blk) {
  blk->prev->next = blk->next;
  blk->next->prev = blk->prev;
  // The block's order must still be the one it was listed under, or the wrong mask bit would be
  // cleared; callers change it only after unlinking.
  BUDDYBLK* h = &m_heads[blk->order];
  if (h->next == h) m_nonEmpty &= ~(uint32_t(1) << blk->order);
}

void BUDDYSYSTEM::AddMemory(void* start, size_t length) {
  // Blocks start on a 16-byte boundary so that what they hand out is aligned for any type.
  auto addr = reinterpret_cast<uintptr_t>(start);
  uintptr_t aligned = (addr + 15) & ~uintptr_t(15);
  if (length < aligned - addr) return;
  length -= aligned - addr;
  char* p = reinterpret_cast<char*>(aligned);
  // Cuts the largest power of two first, capped at the maximum order; a tail below the minimum
  // order stays unused.
  while (length >= (size_t(1) << kBuddyMinOrder)) {
    uint32_t order = std::bit_width(length) - 1;
    if (order > m_maxOrder) order = m_maxOrder;
    auto* blk = reinterpret_cast<BUDDYBLK*>(p);
    WD_UNPOISON(blk, sizeof(BUDDYBLK));
    blk->buddyOffset = 0;
    // The root order stops Free from merging beyond this piece into a neighbour that was added
    // separately.
    blk->rootOrder = order;
    Push(blk, order);
    PoisonBody(blk, order);
    WD_TRACE(TRC_BUDSYS, BUD_ADD_MEMORY, "pl", static_cast<void*>(blk), unsigned(1u << order));
    p += size_t(1) << order;
    length -= size_t(1) << order;
  }
}

void* BUDDYSYSTEM::Alloc(size_t n) {
  size_t need = n + kBuddyHeaderSize;
  if (need > LargestBlock()) return nullptr;
  // Rounds up without doubling exact powers: a need of 100 gives order 7 (128), and so does a need
  // of 128.
  uint32_t k = std::bit_width(need - 1);
  if (k < kBuddyMinOrder) k = kBuddyMinOrder;
  // Masks off the orders too small for the request; the lowest bit left is then the tightest fit.
  uint32_t candidates = m_nonEmpty & ~((uint32_t(1) << k) - 1);
  if (!candidates) return nullptr;
  uint32_t order = std::countr_zero(candidates);
  BUDDYBLK* blk = m_heads[order].next;
  Unlink(blk);
  blk->marker = kBuddyReserved;
  WD_TRACE(TRC_BUDSYS, BUD_RESERVED, "pl", static_cast<void*>(blk), order);
  while (order > k) {
    --order;
    auto* upper = reinterpret_cast<BUDDYBLK*>(reinterpret_cast<char*>(blk) + (size_t(1) << order));
    WD_UNPOISON(upper, sizeof(BUDDYBLK));
    // The offset counts from the block being split, which keeps its own offset as the lower half.
    upper->buddyOffset = uint32_t(1) << order;
    upper->rootOrder = blk->rootOrder;
    Push(upper, order);
    WD_TRACE(TRC_BUDSYS, BUD_SPLIT, "pl", static_cast<void*>(blk), order);
    WD_TRACE(TRC_BUDSYS, BUD_AVAILABLE, "pl", static_cast<void*>(upper), order);
  }
  blk->order = k;
  void* block = reinterpret_cast<char*>(blk) + kBuddyHeaderSize;
  WD_UNPOISON(block, (size_t(1) << k) - kBuddyHeaderSize);
  WD_TRACE(TRC_BUDSYS, BUD_ALLOC, "pl", block, k);
  return block;
}

uint32_t BUDDYSYSTEM::BlockOrder(void* block) {
  return reinterpret_cast<BUDDYBLK*>(static_cast<char*>(block) - kBuddyHeaderSize)->order;
}

void BUDDYSYSTEM::Free(void* block) {
  auto* blk = reinterpret_cast<BUDDYBLK*>(static_cast<char*>(block) - kBuddyHeaderSize);
  // The poison test comes first because the marker may not be read from poisoned memory.
  if (WD_IS_POISONED(blk) || blk->marker != kBuddyReserved || blk->order > m_maxOrder)
    Abend("MEM102", block);
  uint32_t order = blk->order;
  PoisonBody(blk, order);
  // Merge with the buddy while it is free and whole, but never past the root.
  while (order < blk->rootOrder) {
    uintptr_t base = reinterpret_cast<uintptr_t>(blk) - blk->buddyOffset;
    // Flipping the order's bit in the offset finds the other half. In a 1024-byte root, the order
    // 8 block at offset 0 pairs with 256; once merged to order 9 it pairs with 512.
    auto* buddy = reinterpret_cast<BUDDYBLK*>(base + (blk->buddyOffset ^ (uintptr_t(1) << order)));
    // A buddy that has been split still has a header here, but with a lower order, so it does not
    // count as whole.
    if (buddy->marker != kBuddyAvailable || buddy->order != order) break;
    Unlink(buddy);
    BUDDYBLK* lower = buddy < blk ? buddy : blk;
    BUDDYBLK* upper = buddy < blk ? blk : buddy;
    upper->marker = 0;  // its header is now part of the merged block's body
    lower->order = ++order;
    PoisonBody(lower, order);
    blk = lower;
    WD_TRACE(TRC_BUDSYS, BUD_COMBINE, "pl", static_cast<void*>(blk), order);
  }
  Push(blk, order);
  WD_TRACE(TRC_BUDSYS, BUD_AVAILABLE, "pl", static_cast<void*>(blk), order);
  WD_TRACE(TRC_BUDSYS, BUD_FREED, "p", block);
}

long BUDDYSYSTEM::FreeBlocks(uint32_t order) const {
  BeforeCount();
  return CountFree(order);
}

long BUDDYSYSTEM::CountFree(uint32_t order) const {
  if (order > m_maxOrder) return 0;
  long n = 0;
  const BUDDYBLK* h = &m_heads[order];
  for (const BUDDYBLK* b = h->next; b != h; b = b->next) ++n;
  return n;
}

// Counts whole blocks, headers included, so the total exceeds what callers could obtain.
size_t BUDDYSYSTEM::FreeBytes() const {
  BeforeCount();
  size_t total = 0;
  for (uint32_t k = 0; k <= m_maxOrder; ++k) total += size_t(CountFree(k)) << k;
  return total;
}
