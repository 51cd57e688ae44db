#include "platform/iobuffer.h"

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
  if (RefCount() < 2)
    pool->FreeBuffer(this, 0);
  else
    ReleaseToAllocator(pool->DescriptorAllocator());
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
