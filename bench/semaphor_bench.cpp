// Cost of the semaphores on their common paths.
#include <benchmark/benchmark.h>

#include "platform/semaphor.h"
#include "platform/spsystem.h"

// The memory pool takes its mutex on every allocation: one uncontended round trip.
static void BM_MSemaphoreReserveRelease(benchmark::State& state) {
  MSEMAPHORE m;
  for (auto _ : state) {
    m.Reserve(-1);
    m.Release();
  }
}
BENCHMARK(BM_MSemaphoreReserveRelease);

static void BM_MSemaphoreReentry(benchmark::State& state) {
  MSEMAPHORE m;
  m.Reserve(-1);
  for (auto _ : state) {
    m.Reserve(-1);
    m.Release();
  }
  m.Release();
}
BENCHMARK(BM_MSemaphoreReentry);

// One mutex shared by every thread of the run, held for a short section each time:
// how releases hand the mutex on when several threads wait for it.
static void BM_MSemaphoreShared(benchmark::State& state) {
  static MSEMAPHORE shared;
  static int section = 0;
  for (auto _ : state) {
    shared.Reserve(-1);
    for (int i = 0; i < 32; ++i) benchmark::DoNotOptimize(++section);
    shared.Release();
  }
}
BENCHMARK(BM_MSemaphoreShared)->Threads(1)->Threads(8)->UseRealTime();

static void BM_CSemaphoreEnterLeave(benchmark::State& state) {
  CSEMAPHORE cs;
  for (auto _ : state) {
    cs.Enter();
    cs.Leave();
  }
}
BENCHMARK(BM_CSemaphoreEnterLeave);

static void BM_ESemaphorePostedWait(benchmark::State& state) {
  ESEMAPHORE e;
  e.Post();
  for (auto _ : state) benchmark::DoNotOptimize(e.Wait(1));
}
BENCHMARK(BM_ESemaphorePostedWait);

BENCHMARK_MAIN();
