// Site-list lookups against a list of 100,000 entries: the site list (a tree
// with prefix search behind a swappable reference) against a plain hash set
// of the same entries probed at every "/" of the looked-up text. Half the
// lookups hit (a listed host with a deeper path), half miss. Printed at the end
// as a ratio of time per lookup (site list / hash set).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <unordered_set>
#include <vector>

#include "gateways/urlfilt.h"
#include "platform/spsystem.h"

namespace {

constexpr int kEntries = 100000;
constexpr int kLookups = 10000;

struct SITES {
  std::vector<std::string> entries;            // as the list holds them
  std::vector<std::pair<std::string, std::string>> lookups;  // host, path
};

const SITES& Sites() {
  static const SITES sites = [] {
    SITES s;
    for (int i = 0; i < kEntries; ++i) {
      std::string host = "host" + std::to_string(i * 7919 % 1000003) + ".example.invalid";
      s.entries.push_back(i % 3 ? host + "/" : host + "/dir" + std::to_string(i % 17) + "/");
    }
    for (int i = 0; i < kLookups; ++i) {
      const std::string& entry = s.entries[size_t(i) * 37 % kEntries];
      std::string host = entry.substr(0, entry.find('/'));
      std::string path = entry.substr(entry.find('/')) + "page" + std::to_string(i) + ".html";
      if (i % 2) host = "x" + host;  // a miss
      s.lookups.emplace_back(host, path);
    }
    return s;
  }();
  return sites;
}

double& Nanos(int which) {
  static double nanos[2] = {};
  return nanos[which];
}

void BM_SiteList(benchmark::State& state) {
  const SITES& sites = Sites();
  std::string dir = (std::filesystem::temp_directory_path() / ("wdbench." + std::to_string(getpid()))).string();
  std::filesystem::create_directories(dir);
  std::string file = dir + "/SITES.LST";
  {
    std::ofstream out(file);
    for (const std::string& entry : sites.entries) out << entry << "\n";
  }
  auto* filter = new URLFILTER();
  filter->AddRef();
  if (!filter->Load(file.c_str(), 1) || filter->Count() != kEntries) state.SkipWithError("load failed");
  long listed = 0;
  for (auto _ : state)
    for (const auto& [host, path] : sites.lookups) listed += filter->IsListed(host.c_str(), path.c_str());
  if (listed != long(state.iterations()) * kLookups / 2) state.SkipWithError("wrong answers");
  filter->Release();
  std::filesystem::remove_all(dir);
}

void BM_HashSet(benchmark::State& state) {
  const SITES& sites = Sites();
  std::unordered_set<std::string> set(sites.entries.begin(), sites.entries.end());
  long listed = 0;
  for (auto _ : state) {
    for (const auto& [host, path] : sites.lookups) {
      std::string key = host + path;
      if (key.back() != '/') key += '/';
      for (size_t at = key.find('/'); at != std::string::npos; at = key.find('/', at + 1)) {
        if (set.count(key.substr(0, at + 1))) {
          ++listed;
          break;
        }
      }
    }
  }
  if (listed != long(state.iterations()) * kLookups / 2) state.SkipWithError("wrong answers");
}

BENCHMARK(BM_SiteList)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_HashSet)->Unit(benchmark::kMicrosecond);

// Keeps the time per iteration of each benchmark for the ratio.
class RATIOREPORTER : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.run_name.function_name == "BM_SiteList") Nanos(0) = run.GetAdjustedRealTime();
      if (run.run_name.function_name == "BM_HashSet") Nanos(1) = run.GetAdjustedRealTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RATIOREPORTER reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  if (Nanos(1) > 0)
    std::printf("\nSite-list lookup time / hash-set lookup time, %d entries (lower is better): %.2f\n", kEntries,
                Nanos(0) / Nanos(1));
  return 0;
}
