// Objects written to and read from a disk store per second, for 1 KB and 1 MB
// objects, against plain file writes and reads of the same bytes; and the memory
// level's hit path against reading the same bytes from a file. Each pair is
// printed as a ratio at the end (store time / plain time).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "platform/dataobj.h"
#include "platform/diskstor.h"
#include "platform/memcache.h"

namespace {

namespace fs = std::filesystem;

// Totals under keys such as "1KB store write". A key not seen before starts at 0, which the
// additions below and the check in main rely on.
std::map<std::string, double>& Seconds() {
  static std::map<std::string, double> seconds;
  return seconds;
}

// The process id keeps runs side by side apart. The store and plain benchmarks of one size share a
// path, so whatever is there is removed first.
std::string Scratch(const char* leaf) {
  std::string path = (fs::temp_directory_path() / ("wdbench." + std::to_string(getpid()) + leaf)).string();
  fs::remove_all(path);
  fs::create_directories(path);
  return path;
}

// Writes `count` objects through the store's thread, then reads each back.
void StoreRoundTrip(benchmark::State& state, size_t size, int count, const char* key) {
  std::string bytes(size, 'q');
  // One instance serves every pass, so it is released only after the loop.
  IDCONTROL* ids = new IDCONTROL(0, 1);
  for (auto _ : state) {
    std::string dir = Scratch(key);
    DATASTORE* data = new DATASTORE(1, "bench", "Bench", nullptr, nullptr, 0, ids);
    DISKSTORE store(dir.c_str(), ".DEF", ".DAT");
    store.dropAfterWrite = 0;
    store.Open(nullptr, 1);
    std::vector<DATAOBJECT*> objects;
    // The clock starts once the directory and the store are ready; that setup counts in the
    // library's own table but not in the ratios.
    auto start = std::chrono::steady_clock::now();
    for (int n = 1; n <= count; ++n) {
      auto* object = new (data) DATAOBJECT(data, nullptr);
      object->SetData(bytes);
      object->prepared = object->storable = 1;
      objects.push_back(object);
      store.Add(object);
    }
    // Add leaves the writing to the store's thread, so the write time must run until that thread
    // has nothing left to do.
    store.WaitIdle(600000);
    auto written = std::chrono::steady_clock::now();
    for (DATAOBJECT* object : objects) {
      // The bytes in memory are dropped first, so that the read has to bring them back from the
      // store.
      object->DropData();
      object->SetDataState(1, 1);
      store.ReadObject(object, 1);
    }
    auto read = std::chrono::steady_clock::now();
    // Sums over the passes; the plain benchmark makes the same number, so the totals can be
    // divided directly.
    Seconds()[std::string(key) + " store write"] += std::chrono::duration<double>(written - start).count();
    Seconds()[std::string(key) + " store read"] += std::chrono::duration<double>(read - written).count();
    store.Close(1);
    // The store is closed before its objects are unlinked, and their DATASTORE is released only
    // after that.
    for (DATAOBJECT* object : objects) store.Unlink(object, 1);
    data->Release();
    fs::remove_all(dir);
  }
  ids->Release();
  // Each object counts twice, once written and once read: 3 passes of 2000 objects give 12000
  // items.
  state.SetItemsProcessed(int64_t(state.iterations()) * count * 2);
}

// The same bytes as plain files, one per object.
void PlainRoundTrip(benchmark::State& state, size_t size, int count, const char* key) {
  std::string bytes(size, 'q');
  std::string back(size, '\0');
  for (auto _ : state) {
    std::string dir = Scratch(key);
    auto start = std::chrono::steady_clock::now();
    for (int n = 1; n <= count; ++n) {
      FILE* file = std::fopen((dir + "/" + std::to_string(n)).c_str(), "wb");
      std::fwrite(bytes.data(), 1, size, file);
      // Closing passes the last buffered bytes to the kernel, so it belongs in the write time.
      // There is no fsync: the time does not include waiting for the disk.
      std::fclose(file);
    }
    auto written = std::chrono::steady_clock::now();
    for (int n = 1; n <= count; ++n) {
      FILE* file = std::fopen((dir + "/" + std::to_string(n)).c_str(), "rb");
      // A short read would make the plain time too small and spoil the ratio, so the program
      // stops.
      if (std::fread(back.data(), 1, size, file) != size) std::abort();
      std::fclose(file);
    }
    auto read = std::chrono::steady_clock::now();
    Seconds()[std::string(key) + " plain write"] += std::chrono::duration<double>(written - start).count();
    Seconds()[std::string(key) + " plain read"] += std::chrono::duration<double>(read - written).count();
    fs::remove_all(dir);
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * count * 2);
}

// Each pair must keep the same size, count and key: 2000 objects of 1 KB here, 64 of 1 MB below.
// The key ties the times together in main.
void BM_Store1K(benchmark::State& s) { StoreRoundTrip(s, 1024, 2000, "1KB"); }
void BM_Plain1K(benchmark::State& s) { PlainRoundTrip(s, 1024, 2000, "1KB"); }
void BM_Store1M(benchmark::State& s) { StoreRoundTrip(s, 1 << 20, 64, "1MB"); }
void BM_Plain1M(benchmark::State& s) { PlainRoundTrip(s, 1 << 20, 64, "1MB"); }

// A hit in the memory level: the object moves to the most-recent end and its
// bytes are copied out.
void BM_MemoryHit(benchmark::State& state) {
  MEMCACHE cache(64 << 20, 0);
  cache.Open();
  std::vector<DATAOBJECT*> objects;
  for (int n = 0; n < 256; ++n) {
    auto* object = new DATAOBJECT(nullptr, ("hit" + std::to_string(n)).c_str(), 1, 1);
    object->SetData(std::string(1024, 'm'));
    cache.Add(object);
    objects.push_back(object);
  }
  std::vector<char> out(1100);
  size_t i = 0;
  auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    // Takes the 256 objects in turn, so from the second round on each hit falls on the one used
    // longest ago.
    DATAOBJECT* object = objects[i++ % objects.size()];
    cache.Use(object);
    benchmark::DoNotOptimize(object->GetData(TEXTSPAN(out.data(), int32_t(out.size()))));
  }
  // Assigned, not added: the library may call this function several times with growing iteration
  // counts, and the last call's figure stands. It is seconds per hit, so 0.2 s over 1000000 hits
  // gives 0.0000002.
  Seconds()["hit store"] = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() /
                            double(state.iterations());
  cache.Close(1);
  for (DATAOBJECT* object : objects) object->RemoveFromStore(0);
}

void BM_FileHit(benchmark::State& state) {
  std::string dir = Scratch("hit");
  std::string path = dir + "/hit";
  FILE* file = std::fopen(path.c_str(), "wb");
  std::fwrite(std::string(1024, 'm').data(), 1, 1024, file);
  std::fclose(file);
  std::vector<char> out(1100);
  auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    // Opening and closing are part of each timed read, as the file is reached by its path every
    // time.
    FILE* in = std::fopen(path.c_str(), "rb");
    benchmark::DoNotOptimize(std::fread(out.data(), 1, 1024, in));
    std::fclose(in);
  }
  // Also per iteration, so it compares with "hit store" even when the two ran different numbers of
  // iterations.
  Seconds()["hit plain"] = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() /
                            double(state.iterations());
  fs::remove_all(dir);
}

// The fixed count keeps the summed times comparable; changing it for only one of a pair would skew
// that pair's ratio.
BENCHMARK(BM_Store1K)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Plain1K)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Store1M)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Plain1M)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_MemoryHit);
BENCHMARK(BM_FileHit);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  auto& s = Seconds();
  auto ratio = [&](const char* what, const std::string& a, const std::string& b) {
    // A benchmark left out by a filter has 0 seconds here, so its line is skipped rather than
    // divided by zero. Times of 0.6 and 0.3 s print 2.00.
    if (s[b] > 0) std::printf("%-28s %.2f\n", what, s[a] / s[b]);
  };
  std::printf("\nStore time / plain file time (lower is better):\n");
  ratio("1 KB objects, write", "1KB store write", "1KB plain write");
  ratio("1 KB objects, read", "1KB store read", "1KB plain read");
  ratio("1 MB objects, write", "1MB store write", "1MB plain write");
  ratio("1 MB objects, read", "1MB store read", "1MB plain read");
  ratio("memory level hit, 1 KB", "hit store", "hit plain");
  return 0;
}
