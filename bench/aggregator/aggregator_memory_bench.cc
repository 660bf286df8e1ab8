// Resident memory of the aggregator after 10 million events spread at random over 100,000
// distinct keys, with the collector's 100 MB cache limit: the held copies (about 1.2 kB each)
// outgrow the limit, so the cache evicts for room and summaries flow while the run goes on. A
// consumer drains the events channel as the pipeline would. The goal is a resident size below the
// limit plus 20 MB, the whole process counted (program, libraries, pool, queue).
//
//   build-release/bin/aggregator_memory_bench   (rss_MB at the end, rss_before_MB before the
//   aggregator was made, peak_MB = VmHWM, heap_in_use_MB as the allocator counts it, goal_MB)

#include <benchmark/benchmark.h>
#include <malloc.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <thread>

#include "agent/collectors/aggregator/aggregator.h"
#include "agent/event/event_pool.h"
#include "aggregator/sample_events.h"
#include "core/log.h"

namespace {

using ostrel::agent::collectors::aggregator::Aggregator;
using ostrel::agent::collectors::aggregator::RawEventChannel;

constexpr uint64_t kEvents = 10'000'000;
constexpr uint64_t kKeys = 100'000;
constexpr int64_t kLimitMB = 100;

// A "Vm...:" line of /proc/self/status, in megabytes of 1,048,576 bytes.
double statusMB(const char* field) {
  FILE* f = std::fopen("/proc/self/status", "r");
  if (f == nullptr) return -1;
  char line[256];
  double mb = -1;
  const size_t n = std::strlen(field);
  while (std::fgets(line, sizeof line, f) != nullptr) {
    if (std::strncmp(line, field, n) == 0) {
      mb = static_cast<double>(std::strtoull(line + n, nullptr, 10)) / 1024.0;
      break;
    }
  }
  std::fclose(f);
  return mb;
}

void BM_AggregatorResidentMemory(benchmark::State& state) {
  ostrel::log::SetLevel(ostrel::log::Level::kWarn);
  for (auto _ : state) {
    const double before = statusMB("VmRSS:");
    auto [ctx, cancel] = ostrel::core::WithCancel(ostrel::core::Context::Background());
    auto events = std::make_shared<RawEventChannel>(100);
    uint64_t delivered = 0;
    std::thread pipeline([&] {
      while (events->RecvUntil(ostrel::core::TimePoint::max()).ok()) ++delivered;
    });
    std::unique_ptr<Aggregator> agg =
        Aggregator::New(ctx, std::make_shared<ostrel::bench::FileReadAggregation>(), events, kLimitMB);
    std::mt19937_64 rng(42);
    for (uint64_t i = 0; i < kEvents; ++i) {
      ostrel::agent::event::Event ev = ostrel::agent::event::Pool().Take();
      ostrel::bench::FillFileRead(*ev, rng() % kKeys, static_cast<int64_t>(i) * 1000);
      benchmark::DoNotOptimize(agg->Aggregate(std::move(ev)));
    }
    state.counters["rss_before_MB"] = before;
    state.counters["rss_MB"] = statusMB("VmRSS:");
    // What the allocator hands out (small chunks and mapped ones), against what is resident.
    const struct mallinfo2 heap = mallinfo2();
    state.counters["heap_in_use_MB"] = static_cast<double>(heap.uordblks + heap.hblkhd) / 1048576.0;
    state.counters["peak_MB"] = statusMB("VmHWM:");
    state.counters["goal_MB"] = kLimitMB + 20;
    const auto st = agg->Statistics();
    state.counters["cached_items"] = static_cast<double>(st.CachedItems);
    state.counters["cache_size_MB"] = static_cast<double>(st.CacheSize) / 1048576.0;
    cancel();
    events->Close();
    pipeline.join();
    state.counters["delivered"] = static_cast<double>(delivered);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kEvents));
}
BENCHMARK(BM_AggregatorResidentMemory)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
