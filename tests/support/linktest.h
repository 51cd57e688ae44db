// Test support for links: a buffer group over one small pool, so that a few
// hundred bytes already travel in many buffers.
#pragma once
#include <gtest/gtest.h>

#include <string>

#include "comms/commlink.h"
#include "platform/bufferpo.h"
#include "support/iobuftest.h"

class SMALLBUFFERS {
 public:
  explicit SMALLBUFFERS(int32_t bufferSize = 64) {
    pool = new BUFFERPOOL(0, bufferSize, 4, 0);
    pool->AddRef();
    group = new BUFFERGROUP(pool);
    group->AddRef();
  }
  ~SMALLBUFFERS() {
    group->Release();
    pool->Release();
  }
  SMALLBUFFERS(const SMALLBUFFERS&) = delete;
  SMALLBUFFERS& operator=(const SMALLBUFFERS&) = delete;

  BUFFERPOOL* pool;
  BUFFERGROUP* group;
};

// Reads every buffer now in the link's receive chain; bounded by the count there.
inline std::string DrainReceived(COMMLINK* link) {
  std::string all;
  for (int32_t n = link->ReceivedCount(); n > 0; --n) {
    IOBUFFER* b = link->NextReceived();
    if (!b) break;
    all += UnreadBytes(b);
    b->Release();
  }
  return all;
}

// Holds a link for the length of a test and closes it with discard at the end.
template <class T>
class LINKREF {
 public:
  explicit LINKREF(T* link) : m_link(link) { m_link->AddRef(); }
  ~LINKREF() {
    m_link->Close(1);
    m_link->Release();
  }
  LINKREF(const LINKREF&) = delete;
  LINKREF& operator=(const LINKREF&) = delete;
  T* operator->() const { return m_link; }
  T* get() const { return m_link; }

 private:
  T* m_link;
};
