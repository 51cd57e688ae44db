// Buffer traffic: taking and releasing buffers through the platform's group
// against malloc and free of the same sizes, from one and eight threads. At the
// end the group's time over malloc's is printed for each size and thread count.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <tuple>
#include <vector>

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

BENCHMARK(BM_GroupGetRelease)->Arg(1000)->Arg(20000)->Arg(100000)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_GroupGetCloneRelease)->Arg(1000)->Arg(20000)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_MallocFree)->Arg(1000)->Arg(20000)->Arg(100000)->Threads(1)->Threads(8)->UseRealTime();

namespace {

// The usual table, then for each group benchmark its time over malloc's at the
// same size and thread count.
class GROUPRATIOS : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs)
      if (r.run_type == Run::RT_Iteration && r.iterations > 0) Note(r);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    for (const auto& [key, time] : m_time) {
      const auto& [kind, size, threads] = key;
      if (kind == "BM_MallocFree") continue;
      auto base = m_time.find({"BM_MallocFree", size, threads});
      if (base == m_time.end() || base->second <= 0) continue;
      std::printf("%s/malloc time ratio, %ld bytes, %d thread%s: %.2f\n",
                  kind == "BM_GroupGetRelease" ? "get+release" : "get+clone+release", size, threads,
                  threads == 1 ? "" : "s", time / base->second);
    }
  }

 private:
  // Keeps the run's time under its name, size and thread count; the name reads
  // "BM_Name/size/real_time/threads:n".
  void Note(const Run& r) {
    const std::string name = r.benchmark_name();
    const size_t slash = name.find('/');
    const long size = std::strtol(name.c_str() + slash + 1, nullptr, 10);
    m_time[{name.substr(0, slash), size, int(r.threads)}] = r.GetAdjustedRealTime();
  }

  std::map<std::tuple<std::string, long, int>, double> m_time;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  const bool understood = !benchmark::ReportUnrecognizedArguments(argc, argv);
  if (understood) {
    GROUPRATIOS ratios;
    benchmark::RunSpecifiedBenchmarks(&ratios);
  }
  benchmark::Shutdown();
  return understood ? 0 : 1;
}
