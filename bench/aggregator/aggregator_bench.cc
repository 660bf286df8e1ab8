// Repeats folded per second by the aggregator against the same folding done with one
// std::unordered_map (the reference), in the same run: records filled the same way (outside the
// timed part), the same keys in the same order, the key computed by the same EventAggregation,
// the record handed back to the pool the same way. A third case, the bare lookups of the keys
// already computed, shows the floor of any folding. The folding cases report as their time the
// processor time of the folding alone (the filling of records is left out).
//
//   build-release/bin/aggregator_bench   (items_per_second = repeats/s; allocs_per_repeat counts
//                                         the heap allocations made inside Aggregate)

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "agent/collectors/aggregator/aggregator.h"
#include "agent/event/event_pool.h"
#include "aggregator/sample_events.h"
#include "common/alloc_counter.h"
#include "common/thread_time.h"
#include "core/log.h"

namespace {

using ostrel::agent::collectors::aggregator::Aggregator;
using ostrel::agent::collectors::aggregator::RawEventChannel;
using ostrel::agent::event::Event;
using ostrel::agent::event::Pool;

constexpr uint64_t kKeys = 10000;
// Records are folded right after they are filled, while they are still in the processor's
// caches, as the collector does: a small batch keeps them there, and only the folding is timed.
constexpr size_t kBatch = 128;

// Spreads consecutive events over the keys (7919 is prime, so every key comes round).
uint64_t keyOf(uint64_t i) { return i * 7919 % kKeys; }

// Runs `fold` on batches of filled records, timing the folding alone (manual time).
template <class Fold>
void runBatches(benchmark::State& state, Fold&& fold) {
  std::vector<Event> batch(kBatch);
  uint64_t i = 0, allocations = 0;
  while (state.KeepRunningBatch(kBatch)) {
    for (auto& ev : batch) {
      ev = Pool().Take();
      ostrel::bench::FillFileRead(*ev, keyOf(i), static_cast<int64_t>(i));
      ++i;
    }
    const uint64_t before = AllocationCount();
    const double start = ThreadSeconds();
    for (auto& ev : batch) fold(std::move(ev));
    const double end = ThreadSeconds();
    allocations += AllocationCount() - before;
    state.SetIterationTime(end - start);
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["allocs_per_repeat"] =
      benchmark::Counter(static_cast<double>(allocations) / static_cast<double>(state.iterations()));
}

void BM_AggregatorFoldRepeats(benchmark::State& state) {
  ostrel::log::SetLevel(ostrel::log::Level::kWarn);
  auto [ctx, cancel] = ostrel::core::WithCancel(ostrel::core::Context::Background());
  auto events = std::make_shared<RawEventChannel>(kKeys);
  auto aggregation = std::make_shared<ostrel::bench::FileReadAggregation>();
  std::unique_ptr<Aggregator> agg = Aggregator::New(ctx, aggregation, events, 100);
  // One first occurrence per key: everything timed below is a repeat.
  for (uint64_t k = 0; k < kKeys; ++k) {
    Event ev = Pool().Take();
    ostrel::bench::FillFileRead(*ev, k, 0);
    (void)agg->Aggregate(std::move(ev));
  }
  if (events->Len() != kKeys) state.SkipWithError("first occurrences missing");
  while (events->TryRecv()) {
  }

  runBatches(state, [&](Event ev) { benchmark::DoNotOptimize(agg->Aggregate(std::move(ev))); });

  if (events->Len() != 0) state.SkipWithError("a repeat was delivered");
  cancel();
}
BENCHMARK(BM_AggregatorFoldRepeats)->UseManualTime();

// The reference: the same fold with a plain map from key to (hit count, latest time).
void BM_UnorderedMapFoldRepeats(benchmark::State& state) {
  struct Held {
    uint64_t hits = 0;
    std::string end;
  };
  const ostrel::bench::FileReadAggregation aggregation;
  std::unordered_map<std::string, Held> held;
  for (uint64_t k = 0; k < kKeys; ++k) {
    Event ev = Pool().Take();
    ostrel::bench::FillFileRead(*ev, k, 0);
    held.emplace(aggregation.AggregationKey(*ev), Held{0, ev->Timestamp});
  }
  std::string key;
  runBatches(state, [&](Event ev) {
    if (aggregation.CanBeAggregated(*ev)) {
      aggregation.AggregationKeyInto(*ev, key);
      auto it = held.find(key);
      if (it != held.end()) {
        ++it->second.hits;
        it->second.end.assign(ev->Timestamp);
      }
    }
    ev.Reset();
  });
}
BENCHMARK(BM_UnorderedMapFoldRepeats)->UseManualTime();

// The floor: lookups of keys computed beforehand, nothing else.
void BM_UnorderedMapLookupsOnly(benchmark::State& state) {
  const ostrel::bench::FileReadAggregation aggregation;
  std::vector<std::string> keys;
  std::unordered_map<std::string, uint64_t> held;
  for (uint64_t k = 0; k < kKeys; ++k) {
    Event ev = Pool().Take();
    ostrel::bench::FillFileRead(*ev, k, 0);
    keys.push_back(aggregation.AggregationKey(*ev));
    held.emplace(keys.back(), 0);
  }
  uint64_t i = 0;
  for (auto _ : state) {
    auto it = held.find(keys[keyOf(i++)]);
    ++it->second;
    benchmark::DoNotOptimize(it);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_UnorderedMapLookupsOnly);

}  // namespace

BENCHMARK_MAIN();
