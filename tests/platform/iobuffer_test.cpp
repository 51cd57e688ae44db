#include "platform/iobuffer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <new>
#include <string>

#include "platform/bufferpo.h"
#include "platform/spsystem.h"
#include "support/abendtest.h"
#include "support/iobuftest.h"

TEST(IoBufferTest, ReferencesKeepABufferOutUntilTheLastRelease) {
  BUFFERPOOL pool(0, 256, 2, 0);
  IOBUFFER* b = pool.GetBuffer();
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->RefCount(), 1);
  EXPECT_EQ(b->pool, &pool);
  EXPECT_EQ(b->ClassTag(), MakeTag("IOBF"));
  b->AddRef();
  b->Release();
  EXPECT_EQ(b->RefCount(), 1);
  EXPECT_EQ(pool.HandedOut(), 1);
  EXPECT_EQ(pool.RetainedCount(), 0);
  b->Release();
  EXPECT_EQ(pool.HandedOut(), 0);
  EXPECT_EQ(pool.RetainedCount(), 1);
}

// A clone reads the parent's unread part in place; releasing the two in either
// order frees the shared data exactly once (the sanitizer checks the "once").
TEST(IoBufferTest, ClonesShareDataInEitherReleaseOrder) {
  for (int parentFirst = 0; parentFirst < 2; ++parentFirst) {
    SCOPED_TRACE(parentFirst ? "parent released first" : "clone released first");
    BUFFERPOOL pool(0, 128, 0, 4096);
    IOBUFFER* parent = pool.GetBuffer();
    FillBuffer(parent, "headerBODY");
    char skip[6];
    parent->Read(skip, 6);

    IOBUFFER* clone = pool.CloneBuffer(parent);
    ASSERT_NE(clone, nullptr);
    EXPECT_EQ(clone->cloneParent, parent);
    EXPECT_EQ(clone->Data(), parent->Cursor());
    EXPECT_EQ(parent->RefCount(), 2);
    EXPECT_EQ(UnreadBytes(clone), "BODY");
    EXPECT_TRUE(clone->IsActive());
    EXPECT_EQ(pool.HandedOut(), 2);
    EXPECT_EQ(pool.ClonesOut(), 1);

    if (parentFirst) {
      parent->Release();
      EXPECT_EQ(parent->RefCount(), 1);
      EXPECT_EQ(UnreadBytes(clone), "BODY");
      clone->Release();
    } else {
      clone->Release();
      EXPECT_EQ(parent->RefCount(), 1);
      EXPECT_EQ(UnreadBytes(parent), "BODY");
      parent->Release();
    }
    EXPECT_EQ(pool.ClonesOut(), 0);
    // The parent's release is counted whichever holder let go last.
    EXPECT_EQ(pool.HandedOut(), 0);
  }
}

// A clone of a clone shares the first buffer's data: none of the three may give
// back data it does not own.
TEST(IoBufferTest, CloneOfACloneFreesOnlyTheOriginalData) {
  BUFFERPOOL pool(0, 64, 0, 4096);
  IOBUFFER* first = pool.GetBuffer();
  FillBuffer(first, "0123456789");
  IOBUFFER* second = pool.CloneBuffer(first);
  char skip[4];
  second->Read(skip, 4);
  IOBUFFER* third = pool.CloneBuffer(second);
  EXPECT_EQ(UnreadBytes(third), "456789");
  first->Release();
  second->Release();
  EXPECT_EQ(UnreadBytes(third), "456789");
  // Each clone holds the buffer it was made from.
  EXPECT_EQ(first->RefCount(), 1);
  EXPECT_EQ(second->RefCount(), 1);
  EXPECT_EQ(pool.HandedOut(), 3);
  third->Release();
  EXPECT_EQ(pool.HandedOut(), 0);
  EXPECT_EQ(pool.ClonesOut(), 0);
}

TEST(IoBufferTest, FreeDataKeepsTheDescriptor) {
  BUFFERPOOL pool(0, 64, 3, 4096);
  IOBUFFER* b = pool.GetBuffer();
  long freeBefore = pool.DataAllocator()->FreeEntries();
  b->FreeData();
  EXPECT_FALSE(b->HasData());
  EXPECT_EQ(b->Data(), nullptr);
  EXPECT_EQ(b->notReusable, 1);
  EXPECT_EQ(pool.DataAllocator()->FreeEntries(), freeBefore + 1);
  EXPECT_EQ(pool.HandedOut(), 1);
  b->Release();
  // Without data it is not kept for reuse.
  EXPECT_EQ(pool.RetainedCount(), 0);
  EXPECT_EQ(pool.HandedOut(), 0);
}

// While a clone holds the buffer, freeing its data would pull the bytes from
// under the clone: the data stays until the last holder.
TEST(IoBufferTest, FreeDataWhileSharedKeepsTheBytes) {
  BUFFERPOOL pool(0, 64, 0, 0);
  IOBUFFER* b = pool.GetBuffer();
  FillBuffer(b, "shared");
  IOBUFFER* clone = pool.CloneBuffer(b);
  b->FreeData();
  EXPECT_TRUE(b->HasData());
  EXPECT_EQ(UnreadBytes(clone), "shared");
  b->Release();
  clone->Release();
  EXPECT_EQ(pool.HandedOut(), 0);
}

TEST(IoBufferTest, BufferWithoutPoolIsFatal) {
  ALLOCATOR entries(MakeTag("IOBF"), sizeof(IOBUFFER), 4096, 0);
  IOBUFFER* b = ::new (entries.AllocEntry()) IOBUFFER(nullptr);
  b->AddRef();
  EXPECT_ABEND(b->Release(), "DEL104");
  EXPECT_ABEND(b->FreeData(), "DEL104");
  b->ReleaseToAllocator(&entries);
}

TEST(IoBufferDeathTest, DestroyingABufferThatOwnsDataIsFatal) {
  EXPECT_EXIT(
      {
        BUFFERPOOL pool(0, 64, 0, 0);
        IOBUFFER* b = pool.GetBuffer();
        b->ReleaseToAllocator(pool.DescriptorAllocator());
      },
      testing::ExitedWithCode(1), "DEL104");
}

TEST(IoBufferTest, BufferChainTakesTheUnreadLengthAndLetsGoWithoutReleasing) {
  BUFFERPOOL pool(0, 64, 0, 0);
  IOBUFFER* b = pool.GetBuffer();
  FillBuffer(b, "0123456789");
  char skip[3];
  b->Read(skip, 3);
  {
    BUFFERCHAIN chain(b);
    EXPECT_EQ(b->savedLength, 7);
    EXPECT_EQ(chain.totalLength, 7);
    EXPECT_EQ(chain.buffers.Count(), 1);
    EXPECT_EQ(b->ContainerCount(), 1);
  }
  EXPECT_EQ(b->ContainerCount(), 0);
  EXPECT_EQ(b->RefCount(), 1);
  EXPECT_EQ(pool.HandedOut(), 1);
  b->Release();
  BUFFERCHAIN empty;
  EXPECT_EQ(empty.totalLength, 0);
  EXPECT_EQ(empty.buffers.Count(), 0);
}
