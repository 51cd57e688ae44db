// Test support: data objects whose DATA is held in buffers of a small pool
// that pages to a swap file.
#pragma once
#include <gtest/gtest.h>

#include <string>

#include "platform/bufferpo.h"
#include "platform/dataobj.h"
#include "platform/idcontrol.h"
#include "support/iobuftest.h"
#include "support/tempdir.h"

// A store whose DATA buffers come from a pool of `bufferSize` bytes paging to
// a swap file in a directory of its own.
class SWAPSTORE {
 public:
  explicit SWAPSTORE(int32_t bufferSize) : pool(0, bufferSize, 2, 0) {}
  SWAPSTORE(const SWAPSTORE&) = delete;
  SWAPSTORE& operator=(const SWAPSTORE&) = delete;

  // Opens the swap file and gives the store the pool's buffers (from SetUp).
  void Open() {
    ASSERT_EQ(pool.OpenSwapFile(dir.Path().c_str(), "WDRKBUFS.TMP"), 1);
    store->SetBufferGroup(&group);
  }
  // Lets go of the store (from TearDown): every buffer is back in the pool.
  void Close() {
    store->Release();
    ids->Release();
    EXPECT_EQ(pool.HandedOut(), 0);
    pool.CloseSwapFile();
  }

  // An object whose DATA is the bytes, one buffer of the pool at a time.
  DATAOBJECT* Object(const std::string& bytes) {
    DATAOBJECT* object = new (store) DATAOBJECT(store, "body");
    Append(object, bytes);
    return object;
  }
  void Append(DATAOBJECT* object, const std::string& bytes) {
    const size_t size = size_t(pool.BufferSize());
    for (size_t at = 0; at < bytes.size(); at += size) {
      IOBUFFER* b = pool.GetBuffer();
      FillBuffer(b, bytes.substr(at, size));
      EXPECT_EQ(object->AppendBuffer(b, -1), 1);
      b->Release();
    }
  }

  TEMPDIR dir;
  DISKBUFFERPOOL pool;
  BUFFERGROUP group{&pool};
  IDCONTROL* ids = new IDCONTROL(0, 1);
  DATASTORE* store = new DATASTORE(1, "owner", "SwapStore", nullptr, nullptr, 0, ids);
};
