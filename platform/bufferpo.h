// Buffer pools: I/O buffers of one size, a few kept free for reuse, clones that
// share another buffer's data, and (DISKBUFFERPOOL) paging of a buffer's
// contents to a swap file of fixed records of the buffer size, record number =
// swap slot (slots start at 1, so record 0 stays unused). A BUFFERGROUP picks
// the pool by request size.
#pragma once
#include <atomic>
#include <cstdint>

#include "platform/allocato.h"
#include "platform/baseitem.h"
#include "platform/chain.h"
#include "platform/filestor.h"
#include "platform/idcontrol.h"
#include "platform/iobuffer.h"
#include "platform/semaphor.h"

// A count that each thread changes on a cache line of its own and readers add
// up, so busy threads do not pass one word between them. A thread holds its
// line alone while it lives and changes it without a locked instruction; when
// more threads live than there are lines, the others share one more line. The
// sum is exact once the changes are done.
class SPREADCOUNT {
 public:
  static constexpr int kParts = 16;
  void Add(int32_t n) {
    int part = Part();
    std::atomic_ref<int32_t> slot = Slot(part);
    if (part < kParts)
      slot.store(slot.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
    else
      slot.fetch_add(n, std::memory_order_relaxed);
  }
  int32_t Sum() const {
    int32_t sum = 0;
    for (int i = 0; i <= kParts; ++i) sum += Slot(i).load(std::memory_order_relaxed);
    return sum;
  }

 private:
  static constexpr size_t kLineWords = 64 / sizeof(int32_t);
  // The calling thread's line: its own (below kParts) or the shared one.
  static int Part();
  // Each part starts a line of the space: the space holds one more line, so
  // wherever the owner lies no part shares a line with anything else.
  std::atomic_ref<int32_t> Slot(int part) const {
    auto at = reinterpret_cast<uintptr_t>(m_space);
    size_t skip = ((64 - at % 64) % 64) / sizeof(int32_t);
    return std::atomic_ref<int32_t>(m_space[skip + size_t(part) * kLineWords]);
  }
  mutable int32_t m_space[(kParts + 2) * kLineWords] = {};
};

struct RETAINCACHE;

class BUFFERPOOL : public STORABLE {
  WD_CLASSINFO(BUFFERPOOL, "BUFFERPOOL", "BUFP")
 public:
  // alignment 0: data from the main pool; else from an aligned data allocator.
  BUFFERPOOL(uint32_t poolWord, int32_t bufferSize, int32_t retainLimit, int32_t alignment);
  ~BUFFERPOOL() override;

  // size 0: a buffer of the pool size (a retained one when there is one); size > 0:
  // a new buffer of exactly that size, never retained; size < 0: a descriptor
  // without data. Null when memory runs out.
  IOBUFFER* GetBuffer(int32_t size = 0);
  // A new buffer over the given buffer's unread part, ready for reading; the given
  // buffer is held until the clone goes. Null when memory runs out.
  IOBUFFER* CloneBuffer(IOBUFFER* buffer);

  // With dataOnly the buffer keeps its descriptor and loses its data (when no one
  // else holds it); otherwise the buffer is retained for reuse or freed.
  virtual void FreeBuffer(IOBUFFER* buffer, int dataOnly);
  // Swap slots and paging; the base pool cannot page and answers 0.
  virtual int AllocateSlot(IOBUFFER*) { return 0; }
  virtual void FreeSlot(IOBUFFER*) {}
  virtual int PageIn(IOBUFFER*) { return 0; }
  virtual int PageOut(IOBUFFER*) { return 0; }
  // Copies a paged-out buffer's saved bytes from its slot into `to` (room for
  // one buffer of the pool) and leaves the buffer paged out; 1 on success.
  virtual int ReadPaged(IOBUFFER*, void*) { return 0; }
  // For a reader that does not hold the lock the buffer's owner pages it under:
  // a clone while the buffer holds its data (the clone keeps the data from being
  // given back), else null with its saved bytes copied from its slot into `to`
  // (room for one buffer of the pool) and *copied 1. Null with *copied 0 when
  // neither could be had. A page-in or page-out of the buffer is never seen
  // half done.
  virtual IOBUFFER* CloneOrReadPaged(IOBUFFER* buffer, void* to, int* copied);

  int32_t BufferSize() const { return m_bufferSize; }
  int32_t RetainLimit() const { return m_retainLimit; }
  // Sets how many free buffers the pool keeps for reuse: the program's tuning at
  // start, before other threads use the pool. A higher limit holds at once; a lower
  // one only as the threads give their credits back when they end.
  void SetRetainLimit(int32_t limit);
  int32_t Alignment() const { return m_alignment; }
  int IsAligned() const { return m_aligned; }
  uint32_t PoolWord() const { return m_poolWord; }
  int32_t HandedOut() const { return m_handedOut.Sum(); }
  int32_t ClonesOut() const { return m_clones.Sum(); }
  // Buffers kept for reuse, on the pool's list and in the threads' caches.
  int32_t RetainedCount() const;
  // Descriptors without data kept for the next buffers or clones, on the pool's
  // list and in the threads' caches; they are out of the descriptor allocator.
  int32_t SpareDescriptors() const;
  ALLOCATOR* DescriptorAllocator() const { return m_descriptors; }
  ALLOCATOR* DataAllocator() const { return m_data; }

 protected:
  // A descriptor holding one reference, without data: a spare one of the calling
  // thread or of the pool's list, else a new one from the descriptor allocator;
  // null when none can be had.
  IOBUFFER* NewDescriptor();
  // Lets go of a descriptor whose data is gone: kept as a spare when it holds the
  // last reference and no container lists it, else released to the allocator.
  void GiveBackDescriptor(IOBUFFER* buffer);
  // A data block of the buffer size for the buffer (data allocator or main pool).
  int AllocStandardData(IOBUFFER* buffer);
  // Such a block not yet given to a buffer (null when memory ran out), and one
  // given back unused.
  void* NewStandardBlock(IOBUFFER::DATASOURCE* source);
  void GiveBackBlock(void* block, IOBUFFER::DATASOURCE source);
  // Gives the buffer's own data back where it came from; clones' data is left alone.
  void GiveBackData(IOBUFFER* buffer);
  // True when the buffer holds a data block of this pool's buffer size of its own.
  int HasStandardData(const IOBUFFER* buffer) const;

 private:
  friend struct RETAINCACHE;
  // Buffers linked through their first owner link, oldest first; the count is
  // read without the lock.
  struct LISTED {
    IOBUFFER* first = nullptr;
    IOBUFFER* last = nullptr;
    std::atomic<int32_t> count{0};
  };
  // A retained buffer for reuse, the calling thread's oldest first, then the
  // pool list's oldest; null when there is none.
  IOBUFFER* TakeRetained();
  // Keeps the buffer for reuse unless the retain limit is reached; 1 when kept.
  int Retain(IOBUFFER* buffer);
  // The oldest buffer of the list (retained buffers or spare descriptors), or null.
  IOBUFFER* TakeListed(LISTED& list);
  // Under m_retainLock: appends a buffer to the list (a retained one holds a credit).
  static void ListLocked(LISTED& list, IOBUFFER* buffer);
  // One of the free credits of the retain limit; 0 when none is left.
  int TakeCredit();

 private:
  int32_t m_bufferSize;
  int32_t m_retainLimit;
  SPREADCOUNT m_handedOut;
  SPREADCOUNT m_clones;
  int32_t m_alignment;
  int m_aligned;
  uint32_t m_poolWord;
  ALLOCATOR* m_descriptors = nullptr;  // "IOBF"
  ALLOCATOR* m_data = nullptr;         // "IOBD", only in an aligned pool
  // The retain limit is split into credits: a thread keeps up to as many
  // buffers in its own cache as it holds credits, and keeps its credits while
  // it reuses them. Buffers of threads that ended, or of threads with no cache
  // for the pool, are on the pool's list, oldest first, linked through their
  // first owner link (an owner has none while the pool keeps it) under a short
  // lock. Each retained buffer holds a credit.
  //
  // A thread also keeps a few descriptors without data that it let go of, for
  // its next buffers and clones, so that most of them skip the descriptor
  // allocator; those of threads that ended are on a second list of the pool.
  std::atomic<int32_t> m_credits;
  RETAINCACHE* m_caches = nullptr;
  OSSPINLOCK m_retainLock;
  LISTED m_retained;
  LISTED m_spares;
};

class DISKBUFFERPOOL : public BUFFERPOOL, public FILESTREAM {
  WD_CLASSINFO(DISKBUFFERPOOL, "DISKBUFFERPOOL", "BUFD")
 public:
  DISKBUFFERPOOL(uint32_t poolWord, int32_t bufferSize, int32_t retainLimit, int32_t alignment);
  ~DISKBUFFERPOOL() override;

  // Opens (creating afresh) the swap file directory/name; 1 on success.
  int OpenSwapFile(const char* directory, const char* name);
  // Closes the swap file when open and deletes it.
  void CloseSwapFile();
  int IsSwapOpen() const { return IsOpen(); }

  // The buffer's swap slot: taken when it has none; 1 when it has one.
  int AllocateSlot(IOBUFFER* buffer) override;
  void FreeSlot(IOBUFFER* buffer) override;
  // Reads the buffer's slot back into it (allocating data when it has none);
  // the buffer then holds the saved bytes from its start. 1 on success.
  int PageIn(IOBUFFER* buffer) override;
  // Writes the buffer's unread bytes to its slot (taking one when it has none).
  // Only a buffer holding a standard data block of this pool can be paged out.
  // 1 on success; on failure the slot is given back.
  int PageOut(IOBUFFER* buffer) override;
  int ReadPaged(IOBUFFER* buffer, void* to) override;
  IOBUFFER* CloneOrReadPaged(IOBUFFER* buffer, void* to, int* copied) override;
  // Not data only: the buffer's slot is given back first. Data only: the data
  // goes under the paging mutex, so that CloneOrReadPaged sees it or its slot.
  void FreeBuffer(IOBUFFER* buffer, int dataOnly) override;

  // Guards paging; the platform's three pools share one.
  MSEMAPHORE& PagingMutex() { return *m_pagingLock; }
  // Closes this pool's own paging mutex and uses the other pool's from now on.
  // Every pool then locks through that one semaphore, so a thread holding it for
  // one pool may page buffers of another.
  void SharePagingMutex(DISKBUFFERPOOL& other);
  IDCONTROL& SwapSlots() { return m_slots; }
  // The result code of the last paging transfer (0 when it succeeded).
  int PagingResult() const { return m_pagingResult; }

 private:
  // Clears the code a failed transfer left, so that one failure does not end paging.
  void StartTransfer();
  // Reads the buffer's saved bytes from its slot into `to` (under the paging mutex).
  int ReadSlot(IOBUFFER* buffer, void* to);

  MSEMAPHORE m_paging;
  MSEMAPHORE* m_pagingLock = &m_paging;
  IDCONTROL m_slots;
  int m_pagingResult = 0;
};

class BUFFERGROUP : public STORABLE {
  WD_CLASSINFO(BUFFERGROUP, "BUFFERGROUP", "BUFG")
 public:
  // Pools in increasing buffer size; absent ones null.
  explicit BUFFERGROUP(BUFFERPOOL* first, BUFFERPOOL* second = nullptr,
                       BUFFERPOOL* third = nullptr, BUFFERPOOL* fourth = nullptr);

  // With an exact size, or a size below 1: the first pool's GetBuffer(exactSize).
  // Otherwise a standard buffer of the first pool whose threshold (7/8 of its
  // buffer size, plus 1) exceeds the size; pools whose threshold passes the
  // maximum size end the search. Null when no pool fits.
  IOBUFFER* GetBuffer(int32_t size, int32_t exactSize = 0);
  // CloneBuffer on the buffer's own pool.
  IOBUFFER* CloneBuffer(IOBUFFER* buffer);

  void SetMaxSize(int32_t size) { maxSize = size; }

  BUFFERPOOL* pools[5] = {nullptr, nullptr, nullptr, nullptr, nullptr};
  int32_t thresholds[4] = {0, 0, 0, 0};
  int32_t maxSize = 0;
};
