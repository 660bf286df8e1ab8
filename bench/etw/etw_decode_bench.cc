// Decoding speed of EventProperties through the tdh stand-in, against copying the same property
// map, and heap allocations per event for both (the decoder should allocate only what the
// returned map holds).

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "core/value.h"
#include "etw/event.h"
#include "platform/etw/linux/replay_etw.h"
#include "platform/etw/linux/replay_format.h"
#include "platform/etw/linux/tdh_standin.h"

// The replaced operator new/delete below pair malloc with free, which GCC cannot see through once
// they are inlined into library code.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {

std::atomic<uint64_t> gAllocations{0};

}  // namespace

void* operator new(size_t n) {
  gAllocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace {

using ostrel::core::Value;
namespace pe = ostrel::platform::etw;

// A process-creation event of twelve properties, as Sysmon records them.
Value::Map twelveProperties() {
  return {{"RuleName", "-"},
          {"UtcTime", "2020-10-13 04:24:51.699"},
          {"ProcessGuid", "{029f9482-bfb1-5f84-5300-000000000400}"},
          {"ProcessId", "3712"},
          {"Image", "C:\\Windows\\System32\\WindowsPowerShell\\v1.0\\powershell.exe"},
          {"FileVersion", "10.0.17763.1"},
          {"CommandLine", "powershell.exe -nop -w hidden -c \"IEX (New-Object Net.WebClient)\""},
          {"CurrentDirectory", "C:\\Users\\pgustavo\\"},
          {"User", "THESHIRE\\pgustavo"},
          {"IntegrityLevel", "Medium"},
          {"Hashes", "SHA1=6CBCE4A295C163791B60FC23D285E6D84F28EE4C,MD5=7353F60B1739074EB17C5F4DDDEFE239"},
          {"ParentImage", "C:\\Windows\\explorer.exe"}};
}

struct Fixture {
  Fixture() {
    pe::ReplayEvent e;
    e.session = "bench";
    e.header.id = 1;
    e.properties = twelveProperties();
    record = std::move(*pe::EncodeReplayEvent(e));
    api = std::move(*pe::ReplayEtw::FromText("", "bench"));
  }
  std::unique_ptr<pe::SyntheticRecord> record;
  std::unique_ptr<pe::ReplayEtw> api;
};

void BM_EventProperties(benchmark::State& state) {
  Fixture f;
  pe::TdhStandIn::WithRecordF(*f.record, [&] {
    ostrel::etw::Event event(ostrel::etw::ConvertHeader(f.record->record.data()), f.record->record.data(),
                             *f.api, false);
    // Warm the buffer pools, then count.
    { auto warm = event.EventProperties(); }
    uint64_t allocations = 0;
    for (auto _ : state) {
      const uint64_t before = gAllocations.load(std::memory_order_relaxed);
      Value::Map m;
      if (event.EventProperties(m)) state.SkipWithError("decoding failed");
      allocations += gAllocations.load(std::memory_order_relaxed) - before;
      benchmark::DoNotOptimize(m);
    }
    state.counters["allocs_per_event"] =
        static_cast<double>(allocations) / static_cast<double>(state.iterations());
  });
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EventProperties);

// The reference: the same map copied (what any consumer pays to own it).
void BM_CopyPropertyMap(benchmark::State& state) {
  const Value::Map source = twelveProperties();
  uint64_t allocations = 0;
  for (auto _ : state) {
    const uint64_t before = gAllocations.load(std::memory_order_relaxed);
    Value::Map m = source;
    allocations += gAllocations.load(std::memory_order_relaxed) - before;
    benchmark::DoNotOptimize(m);
  }
  state.counters["allocs_per_event"] =
      static_cast<double>(allocations) / static_cast<double>(state.iterations());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CopyPropertyMap);

}  // namespace

BENCHMARK_MAIN();
