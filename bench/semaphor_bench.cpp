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
