// Buffer traffic: taking and releasing buffers through the platform's group
// against malloc and free of the same sizes, from one and eight threads.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>

#include "platform/bufferpo.h"
#include "platform/spsystem.h"

namespace {

void BM_GroupGetRelease(benchmark::State& state) {
  BUFFERGROUP& group = SpBlock.control->bufferGroup;
  const int32_t size = int32_t(state.range(0));
  for (auto _ : state) {
    IOBUFFER* b = group.GetBuffer(size);
    benchmark::DoNotOptimize(b->Data());
    b->Release();
  }
}

void BM_GroupGetCloneRelease(benchmark::State& state) {
  BUFFERGROUP& group = SpBlock.control->bufferGroup;
  const int32_t size = int32_t(state.range(0));
  for (auto _ : state) {
    IOBUFFER* b = group.GetBuffer(size);
    b->StartRead(64);
    IOBUFFER* c = group.CloneBuffer(b);
    benchmark::DoNotOptimize(c->Cursor());
    c->Release();
    b->Release();
  }
}

void BM_MallocFree(benchmark::State& state) {
  // The buffer size the group would choose for the request.
  const size_t want = size_t(state.range(0));
  const size_t size = want <= 3584 ? 4096 : want <= 28672 ? 32768 : 262144;
  for (auto _ : state) {
    void* p = std::aligned_alloc(4096, size);
    benchmark::DoNotOptimize(p);
    std::free(p);
  }
}

}  // namespace

BENCHMARK(BM_GroupGetRelease)->Arg(1000)->Arg(20000)->Arg(100000)->Threads(1)->Threads(8);
BENCHMARK(BM_GroupGetCloneRelease)->Arg(1000)->Arg(20000)->Threads(1)->Threads(8);
BENCHMARK(BM_MallocFree)->Arg(1000)->Arg(20000)->Arg(100000)->Threads(1)->Threads(8);

BENCHMARK_MAIN();
