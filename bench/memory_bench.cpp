// Allocate-and-free pairs of mixed sizes through the main memory pool against
// malloc/free, from one thread and from eight. At the end the ratio of pool time
// to malloc time is printed for each thread count.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <vector>

#include "platform/memorypo.h"
#include "platform/spsystem.h"

namespace {

constexpr int kBatch = 256;

// Sizes as the program asks for them: mostly small objects, some 4 KB buffers,
// a few larger blocks and the odd block beyond the buddy system.
const std::vector<size_t>& Sizes() {
  static const std::vector<size_t> sizes = [] {
    std::mt19937 rng(42);
    const size_t pick[] = {24, 40, 64, 96, 160, 256, 512, 1000, 3000, 4096, 9000, 40000};
    const int weight[] = {20, 20, 15, 10, 8, 6, 5, 4, 5, 4, 2, 1};
    std::discrete_distribution<int> d(std::begin(weight), std::end(weight));
    std::vector<size_t> v(kBatch);
    for (size_t& s : v) s = pick[d(rng)];
    return v;
  }();
  return sizes;
}

// One iteration: a batch of blocks allocated, touched, then freed in a mixed order.
template <class ALLOC, class FREE>
void Pairs(benchmark::State& state, ALLOC alloc, FREE release) {
  const std::vector<size_t>& sizes = Sizes();
  void* blocks[kBatch];
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) {
      blocks[i] = alloc(sizes[i]);
      static_cast<char*>(blocks[i])[0] = char(i);
    }
    benchmark::DoNotOptimize(blocks);
    for (int i = 0; i < kBatch; i += 2) release(blocks[i]);
    for (int i = kBatch - 1; i > 0; i -= 2) release(blocks[i]);
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}

void BM_Pool(benchmark::State& state) {
  MEMORYPOOL* pool = SpBlock.mainPool;
  Pairs(state, [pool](size_t n) { return pool->Alloc(n); }, [pool](void* p) { pool->Free(p); });
}

void BM_Malloc(benchmark::State& state) {
  Pairs(state, [](size_t n) { return std::malloc(n); }, [](void* p) { std::free(p); });
}

BENCHMARK(BM_Pool)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_Malloc)->Threads(1)->Threads(8)->UseRealTime();

// Prints the usual table, then pool time / malloc time per thread count.
class RATIOREPORTER : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      if (r.run_type != Run::RT_Iteration || r.iterations == 0) continue;
      double perItem = r.GetAdjustedRealTime();
      std::string name = r.benchmark_name();
      if (name.rfind("BM_Pool", 0) == 0) m_pool[r.threads] = perItem;
      if (name.rfind("BM_Malloc", 0) == 0) m_malloc[r.threads] = perItem;
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    for (auto& [threads, pool] : m_pool) {
      auto it = m_malloc.find(threads);
      if (it == m_malloc.end() || it->second <= 0) continue;
      std::printf("pool/malloc time ratio, %d thread%s: %.2f\n", threads, threads == 1 ? "" : "s",
                  pool / it->second);
    }
  }

 private:
  std::map<int, double> m_pool, m_malloc;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RATIOREPORTER reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
