// I/O buffers: reference-counted stream buffers whose data comes from a buffer
// pool (bufferpo.h). A buffer lives in an entry of its pool's descriptor
// allocator; its last Release hands it back to the pool, which keeps it for
// reuse or frees it. A clone shares another buffer's data and holds a
// reference on that buffer until it goes.
#pragma once
#include <cstddef>
#include <cstdint>

#include "platform/baseitem.h"
#include "platform/chain.h"
#include "platform/idcontrol.h"
#include "platform/objstrea.h"

class BUFFERPOOL;

class IOBUFFER : public STREAMBUF, public STORABLE, public BLOCKED {
  WD_CLASSINFO(IOBUFFER, "IOBUFFER", "IOBF")
 public:
  // Where a buffer's data block came from; it goes back to the same place.
  enum DATASOURCE : uint8_t {
    DATA_NONE,       // no data
    DATA_ALLOCATOR,  // an entry of the pool's data allocator
    DATA_MAINPOOL,   // a block of the main memory pool
    DATA_SHARED,     // part of the clone parent's data
  };

  explicit IOBUFFER(BUFFERPOOL* owner) : pool(owner) {}
  // "DEL104" when the buffer still owns its data.
  ~IOBUFFER() override;

  // The last reference hands the buffer to its pool; "DEL104" without a pool.
  void Release() override;
  // Gives the data block back, keeping the descriptor (after a page-out).
  void FreeData();

  // The data block as allocated, and how large it is.
  uint8_t* Data() const { return Start(); }
  size_t DataSize() const { return m_dataSize; }
  DATASOURCE DataSource() const { return m_source; }
  int HasData() const { return m_source != DATA_NONE; }
  int IsClone() const { return cloneParent != nullptr; }

  BUFFERPOOL* pool;
  IDVALUE swapSlot;
  int32_t savedLength = 0;      // bytes written to the swap slot by the last page-out
  void* link[2] = {nullptr, nullptr};  // for the owner's use
  int32_t notReusable = 0;
  IOBUFFER* cloneParent = nullptr;

 private:
  friend class BUFFERPOOL;
  friend class DISKBUFFERPOOL;
  // Uses the block as this buffer's data (cursor at the start, nothing remaining).
  void TakeData(void* data, size_t size, DATASOURCE source);
  // Forgets the data block without giving it back.
  void DropData();

  size_t m_dataSize = 0;
  DATASOURCE m_source = DATA_NONE;
};

// A run of buffers holding one long value: a chain without mutex (its owner
// locks) with the total length and counters for the owner's paging.
class BUFFERCHAIN {
 public:
  BUFFERCHAIN() = default;
  // Starts with one buffer; its remaining bytes become its saved length.
  explicit BUFFERCHAIN(IOBUFFER* buffer);
  // Unlinks the buffers without releasing them.
  ~BUFFERCHAIN();
  BUFFERCHAIN(const BUFFERCHAIN&) = delete;
  BUFFERCHAIN& operator=(const BUFFERCHAIN&) = delete;

  CHAIN<IOBUFFER> buffers{0};
  int64_t totalLength = 0;
  int32_t counters[4] = {0, 0, 0, 0};
};
