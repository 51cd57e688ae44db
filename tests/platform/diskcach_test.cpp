// The disk level of the web cache: eviction with the files, reading back bytes
// kept only on disk, the index at close and the rebuild of the level.
#include "platform/diskcach.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/spsystem.h"
#include "support/mutexwait.h"
#include "support/tempdir.h"

namespace {

std::string Bytes(char fill, size_t n) { return std::string(n, fill); }

struct DiskCacheTest : ::testing::Test {
  TEMPDIR dir;
  IDCONTROL* ids = new IDCONTROL(0, 1);
  DATASTORE* store = new DATASTORE(1, "http", "Web", nullptr, nullptr, 0, ids);

  void TearDown() override {
    store->Release();
    ids->Release();
  }
  DATAOBJECT* Make(DISKCACHE& cache, const char* name, const std::string& bytes) {
    DATAOBJECT* object = new (store) DATAOBJECT(store, name);
    object->SetData(bytes);
    object->SetComplete(1, 0);
    object->storable = 1;
    EXPECT_EQ(cache.Add(object), 1) << name;
    return object;
  }
  std::string FileOf(DISKCACHE& cache, DATAOBJECT* object, int dataFile) {
    return cache.FileBaseName(object) + (dataFile ? ".DAT" : ".DEF");
  }
  // The names in the level, most recent first.
  static std::vector<std::string> Order(DISKCACHE& cache) {
    std::vector<std::string> names;
    for (bSPOINTER* node = cache.Chain().First(); node != EndNode(); node = node->next)
      names.push_back(node->As<DATAOBJECT>()->Name());
    return names;
  }
};

TEST_F(DiskCacheTest, EvictionTakesTheLeastRecentlyUsedWithItsFiles) {
  struct CASE {
    const char* what;
    int touchFirst;  // use "a" before "c" arrives
    const char* evicted;
  } cases[] = {{"untouched", 0, "a"}, {"first one used again", 1, "b"}};
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.what);
    store->Release();  // the names start afresh
    store = new DATASTORE(1, "http", "Web", nullptr, nullptr, 0, ids);
    TEMPDIR where;
    DISKCACHE cache(2500, 0, where.Path().c_str(), ".DEF", ".DAT");
    ASSERT_EQ(cache.Open(nullptr, 0), 1);
    DATAOBJECT* a = Make(cache, "a", Bytes('a', 1000));
    DATAOBJECT* b = Make(cache, "b", Bytes('b', 1000));
    std::string files[2][2] = {{FileOf(cache, a, 0), FileOf(cache, a, 1)},
                               {FileOf(cache, b, 0), FileOf(cache, b, 1)}};
    // Written at once (no thread): only the level holds them, so their bytes are on disk only.
    EXPECT_EQ(a->IsExternal(), 1);
    if (c.touchFirst) {
      EXPECT_EQ(cache.Use(a), 1);
    }
    Make(cache, "c", Bytes('c', 1000));
    EXPECT_EQ(store->FindObject(c.evicted), nullptr);
    EXPECT_EQ(cache.Count(), 2);
    EXPECT_EQ(cache.Total(), 2000u);
    int gone = c.evicted[0] == 'a' ? 0 : 1;
    EXPECT_FALSE(where.Exists(files[gone][0]));
    EXPECT_FALSE(where.Exists(files[gone][1]));
    EXPECT_TRUE(where.Exists(files[1 - gone][1]));
    DATAOBJECT* kept = store->FindObject(c.evicted[0] == 'a' ? "b" : "a");
    ASSERT_NE(kept, nullptr);
    EXPECT_EQ(cache.Use(kept), 1);
    EXPECT_EQ(kept->Data(), Bytes(kept->Name()[0], 1000));
    cache.Close(1);
  }
}

TEST_F(DiskCacheTest, EvictionStopsAtAnObjectQueuedForWriting) {
  DISKCACHE cache(0, 0, dir.Path().c_str(), ".DEF", ".DAT");
  ASSERT_EQ(cache.Open(nullptr, 0), 1);
  DATAOBJECT* a = Make(cache, "a", Bytes('a', 1000));
  Make(cache, "b", Bytes('b', 1000));
  a->disk.queuedWrite = 1;
  cache.SetLimits(1000, 0);
  EXPECT_EQ(cache.Count(), 2);  // stays above the limit
  a->disk.queuedWrite = 0;
  cache.SetLimits(1000, 0);
  EXPECT_EQ(cache.Count(), 1);
  EXPECT_EQ(store->FindObject("a"), nullptr);
  cache.Close(1);
}

TEST_F(DiskCacheTest, AReadOnlyCacheTakesObjectsOnlyWhileLoading) {
  DISKCACHE cache(0, 0, dir.Path().c_str(), ".DEF", ".DAT");
  ASSERT_EQ(cache.Open(nullptr, 0), 1);
  cache.readOnly = 1;
  DATAOBJECT* object = new (store) DATAOBJECT(store, "ro");
  object->SetData(Bytes('r', 10));
  EXPECT_EQ(cache.Accept(object, 0, 1), 0);
  EXPECT_EQ(cache.Add(object, 0, 0), 0);
  cache.BeginLoad();
  EXPECT_EQ(cache.Accept(object, 0, 1), 1);
  EXPECT_EQ(cache.Accept(object, 0, 0), 0);
  cache.EndLoad();
  EXPECT_FALSE(dir.Exists(cache.FileBaseName(object) + ".DEF"));
  cache.Close(1);
}

// A step waiting for a read on the I/O thread.
class WAITER : public DISKWAITER {
  WD_CLASSINFO(WAITER, "WAITER", "TWat")
 public:
  void ReadDone(DATAOBJECT*, int code) override {
    result = code;
    done = 1;
  }
  std::atomic<int> done{0};
  int result = -1;
};

// Rebuilds a web-cache level from its directory into a store of its own.
class CACHEREADER : public DISKREADER {
 public:
  CACHEREADER(DISKCACHE* cache, DATASTORE* into)
      : DISKREADER(&owner, cache, 0, 0), owner(into), store(into) {}
  DATAOBJECT* CreateObject(void*, const std::string& name, uint32_t number, int) override {
    DATAOBJECT* object = new (store) DATAOBJECT(store, name.c_str(), 0, 0, number);
    object->AddRef();
    return object;
  }
  void* FindOwner(const std::string&, uint32_t) override { return this; }
  DATAOBJECT* FindObject(void*, const std::string& name, int) override {
    return store->FindObject(name);
  }
  void ObjectRead(DATAOBJECT* object, int accepted, int) override {
    if (accepted) store->AddObject(object, object->added);
  }
  OBJECTOWNER owner;
  DATASTORE* store;
};

TEST_F(DiskCacheTest, TheIndexKeepsTheOrderAndTheLevelIsRebuiltFromIt) {
  {
    DISKCACHE cache(1 << 20, 0, dir.Path().c_str(), ".DEF", ".DAT");
    ASSERT_EQ(cache.Open(nullptr, 1), 1);
    EXPECT_EQ(cache.IoThread().Name(), std::string("I/O-Service-Thread"));
    DATAOBJECT* a = Make(cache, "http://h/a", Bytes('a', 300));
    Make(cache, "http://h/b", Bytes('b', 70000));
    Make(cache, "http://h/c", Bytes('c', 5));
    ASSERT_TRUE(cache.WaitIdle(10000));
    EXPECT_EQ(cache.Use(a), 1);
    EXPECT_EQ(Order(cache), (std::vector<std::string>{"http://h/a", "http://h/c", "http://h/b"}));
    EXPECT_EQ(cache.Close(0), 1);
    EXPECT_EQ(cache.Count(), 0);  // the level let go of everything after the index
  }
  IDCONTROL* ids2 = new IDCONTROL(0, 1);
  DATASTORE* again = new DATASTORE(1, "http", "Web", nullptr, nullptr, 0, ids2);
  {
    DISKCACHE cache(1 << 20, 0, dir.Path().c_str(), ".DEF", ".DAT");
    CACHEREADER reader(&cache, again);
    // Open without the thread to load, then with it to serve.
    ASSERT_EQ(cache.Open(nullptr, 0), 1);
    cache.BeginLoad();
    EXPECT_EQ(reader.ReadStore(nullptr, nullptr, 0, 1), 0);
    cache.EndLoad();
    EXPECT_EQ(reader.accepted, 3);
    ASSERT_EQ(cache.Open(nullptr, 1), 1);
    EXPECT_EQ(Order(cache), (std::vector<std::string>{"http://h/a", "http://h/c", "http://h/b"}));
    EXPECT_EQ(cache.Total(), 70305u);
    // The bytes come back on the I/O thread for a waiting step.
    DATAOBJECT* b = again->FindObject("http://h/b");
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(cache.IsExternal(b), 1);
    WAITER* waiter = new WAITER;
    waiter->AddRef();
    EXPECT_EQ(cache.UseFor(b, waiter), 0);
    for (int i = 0; i < 10000 && !waiter->done; ++i) usleep(1000);
    ASSERT_EQ(waiter->done.load(), 1);
    EXPECT_EQ(waiter->result, 0);
    EXPECT_EQ(b->Data(), Bytes('b', 70000));
    waiter->Release();
    cache.Close(1);
  }
  again->Release();
  ids2->Release();
}

// The platform's disk buffer pools with their swap files in the test directory (the
// 256 KB pool too, so that the large objects here can page).
struct SWAPFILES {
  explicit SWAPFILES(const std::string& directory) {
    SPCONTROL* control = SpBlock.control;
    opened = control->smallBufferPool.OpenSwapFile(directory.c_str(), "WDRKBUFS.TMP") &&
             control->largeBufferPool.OpenSwapFile(directory.c_str(), "WDRKBUFL.TMP") &&
             control->hugeBufferPool.OpenSwapFile(directory.c_str(), "WDRKBUFH.TMP");
  }
  ~SWAPFILES() {
    SPCONTROL* control = SpBlock.control;
    control->smallBufferPool.CloseSwapFile();
    control->largeBufferPool.CloseSwapFile();
    control->hugeBufferPool.CloseSwapFile();
  }
  int opened = 0;
};

// Buffers of an object's DATA that are in memory.
int32_t InMemory(DATAOBJECT* object) {
  CHAINDESC* chain = object->DataChain(0);
  int32_t held = 0;
  if (!chain || !chain->buffers) return 0;
  CHAIN<IOBUFFER>& buffers = chain->buffers->buffers;
  for (bSPOINTER* node = buffers.First(); node != EndNode(); node = node->next)
    if (node->As<IOBUFFER>()->HasData()) ++held;
  return held;
}

std::string Pattern(size_t n) {
  std::string bytes(n, '\0');
  for (size_t i = 0; i < n; ++i) bytes[i] = char((i * 131 + i / 7) & 0xFF);
  return bytes;
}

// A disk level without I/O thread over swap files in the test directory,
// holding an object of 800000 bytes whose DATA chain pages.
struct PagingTest : DiskCacheTest {
  std::optional<SWAPFILES> swap;
  std::optional<DISKCACHE> cache;
  std::string bytes = Pattern(800000);
  DATAOBJECT* object = nullptr;
  CHAINDESC* chain = nullptr;
  int32_t buffers = 0;

  void SetUp() override {
    swap.emplace(dir.Path());
    ASSERT_TRUE(swap->opened);
    cache.emplace(0, 0, (dir / "cache").c_str(), ".DEF", ".DAT");
    ASSERT_EQ(cache->Open(nullptr, 0), 1);
    cache->dropAfterWrite = 0;
    object = Make(*cache, "big", bytes);
    chain = object->DataChain(0);
    ASSERT_NE(chain, nullptr);
    ASSERT_NE(chain->buffers, nullptr);
    buffers = chain->buffers->buffers.Count();
  }
  void TearDown() override {
    if (cache) cache->Close(1);
    cache.reset();
    swap.reset();
    DiskCacheTest::TearDown();
  }
};

TEST_F(PagingTest, BuffersPageOutInBatchesAndComeBackWhole) {
  ASSERT_GT(buffers, 1);
  // Below the threshold nothing moves; at the threshold every buffer goes.
  EXPECT_EQ(cache->PageOut(object, 0, 0, 3), 1);
  EXPECT_EQ(InMemory(object), buffers);
  EXPECT_EQ(cache->PageOut(object, 0, 0, 5), 1);
  EXPECT_EQ(InMemory(object), 0);
  EXPECT_EQ(chain->pagedOut, buffers);
  EXPECT_EQ(object->disk.pageStore, static_cast<void*>(static_cast<DISKACCESS*>(&*cache)));
  // A page-in of two buffers goes on where it stopped.
  EXPECT_EQ(cache->PageIn(object, nullptr, 0, 2), 1);
  EXPECT_EQ(InMemory(object), std::min(buffers, 2));
  // The reader brings the rest back through the disk level.
  EXPECT_EQ(object->Data(), bytes);
  EXPECT_EQ(chain->pagedOut, 0);
  EXPECT_EQ(InMemory(object), buffers);
}

TEST_F(PagingTest, ABufferAReaderHoldsStopsThePageOutAndTheDataFileLeavesPagesOut) {
  ASSERT_GT(buffers, 3);
  // A clone of the third buffer, as a link holds one it is sending.
  bSPOINTER* node = nullptr;
  IOBUFFER* clone = nullptr;
  for (int i = 0; i < 3; ++i) {
    if (clone) clone->Release();
    clone = object->CloneNextBuffer(0, node);
    ASSERT_NE(clone, nullptr);
  }
  // The walk stops before the held buffer, without writing it.
  EXPECT_EQ(cache->PageOut(object, 0, 0, -1), 1);
  EXPECT_EQ(chain->pagedOut, 2);
  EXPECT_EQ(InMemory(object), buffers - 2);
  EXPECT_EQ(node->As<IOBUFFER>()->swapSlot.id, 0u);
  // Once sent, the next walk goes on from it to the end.
  clone->Release();
  EXPECT_EQ(cache->PageOut(object, 0, 0, -1), 1);
  EXPECT_EQ(chain->pagedOut, buffers);
  EXPECT_EQ(InMemory(object), 0);
  // The data file is written from the swap slots; the buffers stay out.
  object->dataChanged = 1;
  EXPECT_EQ(cache->WriteObject(object, 0, 0, 0), 0);
  EXPECT_EQ(InMemory(object), 0);
  std::ifstream file(cache->DataPath(object), std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(file), {}), bytes);
  EXPECT_EQ(object->Data(), bytes);
}

// The data file is written while a sender pages the same buffers in and out
// (under the store mutex only, as a browser's send does): a buffer whose block
// is still being read back from its slot, or being given back after it went
// out, is never copied into the file. Every write holds the bytes whole.
TEST_F(PagingTest, TheDataFileStaysWholeWhileASenderPagesTheBuffersInAndOut) {
  ASSERT_GT(buffers, 3);
  std::atomic<int> writing{1};
  std::thread pager([&] {
    // Bounded by the writer's end and by a count.
    for (int turn = 0; turn < 100000 && writing.load(); ++turn) {
      object->PageOutData(0, -1);
      object->PageInData(0);
    }
  });
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  int wrong = 0;
  int rounds = 0;
  for (; rounds < 24 && std::chrono::steady_clock::now() < until; ++rounds) {
    object->dataChanged = 1;
    ASSERT_EQ(cache->WriteObject(object, 0, 0, 0), 0) << rounds;
    std::ifstream file(cache->DataPath(object), std::ios::binary);
    if (std::string(std::istreambuf_iterator<char>(file), {}) != bytes) ++wrong;
  }
  writing = 0;
  pager.join();
  EXPECT_EQ(wrong, 0) << "of " << rounds << " writes";
  object->PageInData(0);
  EXPECT_EQ(object->Data(), bytes);
}

// A disk level whose file lock the test can probe.
class PROBEDCACHE : public DISKCACHE {
 public:
  using DISKCACHE::DISKCACHE;
  int FileLockFree() {
    if (!m_fileLock.TryEnter()) return 0;
    m_fileLock.Leave();
    return 1;
  }
};

// A write that would keep the bytes on disk only decides so under the store
// mutex, after it left the file lock: a lookup holding the store mutex can
// read an object back meanwhile, and a hit that took the object in memory
// keeps its bytes.
TEST_F(DiskCacheTest, AWriteDropsTheBytesOnlyUnderTheStoreMutexAndNeverUnderAHit) {
  PROBEDCACHE cache(1 << 20, 0, dir.Path().c_str(), ".DEF", ".DAT");
  ASSERT_EQ(cache.Open(nullptr, 0), 1);
  cache.mutex = &store->Mutex();  // as in the web cache: the level works under the store's mutex
  const std::string bytes = Pattern(100000);
  DATAOBJECT* object = new (store) DATAOBJECT(store, "hit");
  object->SetData(bytes);
  object->SetComplete(1, 0);
  object->storable = 1;
  ASSERT_EQ(cache.CACHE::Add(object), 1);  // held, not yet written

  std::unique_ptr<MUTEXWAITER> writer;
  {
    MSEMLOCK lookup(store->Mutex());
    writer = std::make_unique<MUTEXWAITER>([&] { cache.QueueWrite(object); });  // no I/O thread: at once
    // The writer has written the files and left the file lock; it waits for
    // the store mutex to decide whether the bytes stay in memory.
    ASSERT_TRUE(writer->WaitsFor(store->Mutex()));
    EXPECT_TRUE(dir.Exists(FileOf(cache, object, 1)));
    const int fileLockFree = cache.FileLockFree();
    EXPECT_EQ(fileLockFree, 1);
    // Nothing is decided yet: the lookup finds the bytes in memory and takes the object.
    EXPECT_EQ(object->IsExternal(), 0);
    if (fileLockFree) {
      EXPECT_EQ(cache.Use(object), 1);
    }
    object->AddRef();  // the hit's
  }
  writer->Join();
  EXPECT_EQ(object->IsSaved(), 1);
  EXPECT_EQ(object->IsExternal(), 0);
  EXPECT_EQ(object->Data(), bytes);
  object->Release();
  cache.Close(1);
}

TEST_F(DiskCacheTest, QueuedPagingAndAReadThatKeepsOnlyItsLimitInMemory) {
  SWAPFILES swap(dir.Path());
  ASSERT_TRUE(swap.opened);
  DISKCACHE cache(1 << 30, 0, (dir / "cache").c_str(), ".DEF", ".DAT");
  ASSERT_EQ(cache.Open(nullptr, 1), 1);
  // The bytes stay in memory after the write whenever the I/O thread gets to it.
  cache.dropAfterWrite = 0;
  std::string bytes = Pattern(600000);
  DATAOBJECT* object = Make(cache, "big", bytes);
  object->AddRef();  // the test's
  ASSERT_TRUE(cache.WaitIdle(10000));
  int32_t buffers = object->DataChain(0)->buffers->buffers.Count();
  EXPECT_EQ(cache.PageOut(object, 1, 0, -1), 1);
  ASSERT_TRUE(cache.WaitIdle(10000));
  EXPECT_EQ(InMemory(object), 0);
  WAITER* waiter = new WAITER;
  waiter->AddRef();
  EXPECT_EQ(cache.PageIn(object, waiter, 0, -1), 1);
  for (int i = 0; i < 10000 && !waiter->done; ++i) usleep(1000);
  ASSERT_EQ(waiter->done.load(), 1);
  EXPECT_EQ(waiter->result, 0);
  EXPECT_EQ(InMemory(object), buffers);
  // The bytes only on disk: a read that keeps its first 4096 bytes in memory.
  object->DropData();
  object->SetDataState(1, 1);
  waiter->done = 0;
  EXPECT_EQ(cache.RequestRead(object, waiter, 0, 4096), 0);
  for (int i = 0; i < 10000 && !waiter->done; ++i) usleep(1000);
  ASSERT_EQ(waiter->done.load(), 1);
  EXPECT_EQ(waiter->result, 0);
  EXPECT_LT(InMemory(object), buffers);
  EXPECT_GT(object->DataChain(0)->pagedOut, 0);
  EXPECT_EQ(object->Data(), bytes);
  waiter->Release();
  object->Release();
  cache.Close(1);
}

// Two steps ask for a page-in of one object while the first one's is still
// queued: each is queued and told, neither waits for ever. The thread is held
// on a page-in of another object meanwhile (in the paging, under its mutex),
// so the second asks while the first one's page-in is queued.
TEST_F(DiskCacheTest, EveryStepAskingForAPageInOfAnObjectIsTold) {
  SWAPFILES swap(dir.Path());
  ASSERT_TRUE(swap.opened);
  DISKCACHE cache(1 << 30, 0, (dir / "cache").c_str(), ".DEF", ".DAT");
  ASSERT_EQ(cache.Open(nullptr, 1), 1);
  cache.dropAfterWrite = 0;
  const std::string bytes = Pattern(600000);
  DATAOBJECT* holding = Make(cache, "holding", Pattern(100000));
  DATAOBJECT* object = Make(cache, "asked", bytes);
  holding->AddRef();
  object->AddRef();
  ASSERT_TRUE(cache.WaitIdle(10000));
  for (DATAOBJECT* each : {holding, object}) {
    EXPECT_EQ(cache.PageOut(each, 1, 0, -1), 1);
    ASSERT_TRUE(cache.WaitIdle(10000));
    EXPECT_EQ(InMemory(each), 0);
  }
  WAITER* ahead = new WAITER;
  WAITER* first = new WAITER;
  WAITER* second = new WAITER;
  for (WAITER* waiter : {ahead, first, second}) waiter->AddRef();
  {
    MSEMHOLD paging(&SpBlock.control->largeBufferPool.PagingMutex());
    EXPECT_EQ(cache.PageIn(holding, ahead, 0, 1), 1);
    EXPECT_EQ(cache.PageIn(object, first, 0, 1), 1);
    EXPECT_EQ(object->disk.pageInQueued, 1);
    EXPECT_EQ(cache.PageIn(object, second, 0, 1), 1);
  }
  for (WAITER* waiter : {ahead, first, second}) {
    for (int i = 0; i < 10000 && !waiter->done; ++i) usleep(1000);
    EXPECT_EQ(waiter->done.load(), 1);
    EXPECT_EQ(waiter->result, 0);
  }
  // What both asked for came back.
  EXPECT_EQ(InMemory(object), 2);
  EXPECT_EQ(object->disk.pageInQueued, 0);
  EXPECT_EQ(object->Data(), bytes);
  for (WAITER* waiter : {ahead, first, second}) waiter->Release();
  holding->Release();
  object->Release();
  cache.Close(1);
}

// A step the store cannot queue (its thread is not running) is not told: its
// part is brought back at once and the answer says it was not queued.
TEST_F(DiskCacheTest, AStepThatCannotBeQueuedHasItsPartBroughtBackAtOnce) {
  SWAPFILES swap(dir.Path());
  ASSERT_TRUE(swap.opened);
  DISKCACHE cache(1 << 30, 0, (dir / "cache").c_str(), ".DEF", ".DAT");
  ASSERT_EQ(cache.Open(nullptr, 0), 1);
  cache.dropAfterWrite = 0;
  DATAOBJECT* object = Make(cache, "now", Pattern(2000000));
  object->AddRef();
  ASSERT_GT(object->DataChain(0)->buffers->buffers.Count(), 3);
  EXPECT_EQ(cache.PageOut(object, 0, 0, -1), 1);
  EXPECT_EQ(InMemory(object), 0);
  WAITER* waiter = new WAITER;
  waiter->AddRef();
  EXPECT_EQ(cache.PageIn(object, waiter, 0, 3), 0);
  EXPECT_EQ(InMemory(object), 3);
  EXPECT_EQ(waiter->done.load(), 0);
  EXPECT_EQ(waiter->waiting, 0);
  waiter->Release();
  object->Release();
  cache.Close(1);
}

}  // namespace
