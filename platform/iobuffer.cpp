#include "platform/iobuffer.h"

#include <atomic>

#include "platform/abend.h"
#include "platform/bufferpo.h"

IOBUFFER::~IOBUFFER() {
  if (m_source == DATA_ALLOCATOR || m_source == DATA_MAINPOOL) Abend("DEL104", this);
  DropData();
}

void IOBUFFER::TakeData(void* data, size_t size, DATASOURCE source) {
  Attach(data, size);
  Reset();
  m_dataSize = size;
  m_source = data ? source : DATA_NONE;
}

void IOBUFFER::DropData() {
  Free();  // not owned by the stream buffer: only the positions are cleared
  m_dataSize = 0;
  m_source = DATA_NONE;
}

void IOBUFFER::Release() {
  if (!pool) Abend("DEL104", this);
  if (RefCount() > 1) {
    // Other holders may let go at this moment too: the one decrement decides,
    // and only the holder that takes the count to 0 is the last.
    if (DropReference() > 0) return;
    AddRef();  // the pool takes back the buffer with its one reference
  } else {
    // The only holder: no one else changes the count. Whatever the holders
    // that let go before did to the buffer is seen from here on.
    std::atomic_thread_fence(std::memory_order_acquire);
  }
  pool->FreeBuffer(this, 0);
}

void IOBUFFER::FreeData() {
  if (!pool) Abend("DEL104", this);
  pool->FreeBuffer(this, 1);
}

BUFFERCHAIN::BUFFERCHAIN(IOBUFFER* buffer) {
  if (!buffer) return;
  buffer->savedLength = int32_t(buffer->Remaining());
  totalLength += buffer->savedLength;
  buffers.Append(buffer);
}

BUFFERCHAIN::~BUFFERCHAIN() { buffers.Clear(0); }
