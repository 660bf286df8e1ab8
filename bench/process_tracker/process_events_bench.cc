// Process-creation events through the process provider, against the tracker's cache lookups alone,
// in the same run; and the tracker's bound under a churn of short-lived processes fed as events.
//
// BM_ProcessCreationEvent: one kernel process start formatted as the collector does (generic
// mapping, the provider's formatter with its system check of the executable, strict parent lookup,
// registration under both keys, and the tracker lookup of the generic enrichment), the record handed
// back to the pool; BM_ProcessCreationEventSerialised also serialises it. The reference,
// BM_TrackerCacheLookup, is one cached lookup by PID (read and decode). Compare the items_per_second.
//
// BM_ChurnStartAndEnd: one million processes, each seen starting and ending (the tracker should stay
// nearly empty); BM_ChurnStartsOnly: the same starts with every end missed, so that only the byte
// bound holds the tracker. cached_mb is the tracker's storage at the end (peak_cached_mb its highest,
// sampled every 1000 events), rss_mb the resident memory of this process, which hosts the agent's
// formatting code, the tracker and the record pool.
//
//   build-release/bin/process_events_bench

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

#include "agent/collectors/etw/format_event.h"
#include "agent/collectors/etw/providers/process.h"
#include "common/etw_records.h"
#include "etw/guid.h"
#include "platform/fake/etw/fake_etw.h"
#include "platform/fake/process_info_fake.h"
#include "platform/fake/thread_info_fake.h"

namespace {

namespace collectors = ostrel::agent::collectors;
using collectors::etw::Properties;

constexpr int kChurn = 1'000'000;
constexpr int kPidSlots = 16384;  // Windows reuses IDs: multiples of 4, here from 1024 up

// The one parent of every churned process, outside the churned IDs.
constexpr int kParentPid = 812;
constexpr double kMiB = 1024.0 * 1024.0;

double residentMegabytes() {
  long pages = 0, resident = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / kMiB;
}

int pidOf(int i) { return 4 * (i % kPidSlots) + 1024; }

std::string hex(uint64_t v) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "0x%llX", static_cast<unsigned long long>(v));
  return buf;
}

struct Fixture {
  ostrel::platform::fake::FakeEtw api;
  std::shared_ptr<ostrel::platform::fake::FakeProcessInfo> processes =
      std::make_shared<ostrel::platform::fake::FakeProcessInfo>();
  std::unique_ptr<collectors::ProcessTracker> tracker;
  std::shared_ptr<const collectors::etw::Provider> provider;
  Properties start;
  ostrel::etw::EventHeader header;
  const ostrel::core::SystemTime base = ostrel::core::SystemTime(std::chrono::seconds(1'715'677'200));

  Fixture() {
    tracker = NewBenchTracker(processes);
    for (int i = 0; i < kPidSlots; ++i) {
      processes->Add(
          {.pid = pidOf(i), .ppid = kParentPid, .executable = R"(C:\Windows\System32\conhost.exe)"});
    }
    collectors::ProcessInfo parent;
    parent.PID = kParentPid;
    parent.CommandLine = R"(C:\Windows\system32\svchost.exe -k DcomLaunch -p)";
    parent.Executable = R"(C:\Windows\System32\svchost.exe)";
    tracker->RegisterNewProcess(parent, "2024-05-14T08:00:00Z");

    collectors::etw::providers::ProcessProviderOptions deps;
    deps.Tracker = tracker.get();
    deps.Processes = processes;
    deps.Now = [this] { return base + std::chrono::hours(1); };
    provider = collectors::etw::providers::NewProcessProvider(deps);

    start = {{"UniqueProcessKey", "0xFFFF9A8C2E1B3080"},
             {"ProcessId", "0x1B58"},
             {"ParentId", hex(kParentPid)},
             {"SessionId", "1"},
             {"ExitStatus", "259"},
             {"DirectoryTableBase", "0x1AB2D4002"},
             {"Flags", "0"},
             {"UserSID", "S-1-5-21-3623811015-3361044348-30300820-1013"},
             {"ImageFileName", "conhost.exe"},
             {"CommandLine", R"(\??\C:\Windows\system32\conhost.exe 0xffffffff -ForceV1)"},
             {"PackageFullName", ""},
             {"ApplicationId", ""}};
    header.OpCode = 1;
    header.ProcessID = kParentPid;
    header.ThreadID = 1000;
    header.ProviderID = *ostrel::etw::ParseGuid("3d6fa8d0-fe05-11d0-9dda-00c04fd7ba7c");
  }

  // The i-th process's start (opcode 1) or end (2), formatted.
  ostrel::agent::event::Event event(int i, uint8_t opcode) {
    Properties properties = start;
    properties["ProcessId"] = ostrel::core::Value(hex(static_cast<uint64_t>(pidOf(i))));
    properties["UniqueProcessKey"] = ostrel::core::Value(hex(0xFFFF9A8C00000080ULL + 0x1000ULL * i));
    if (opcode == 2) properties["ExitStatus"] = ostrel::core::Value("0");
    header.OpCode = opcode;
    header.TimeStamp = base + std::chrono::microseconds(137 * i + (opcode == 2 ? 50 : 0));
    const ostrel::etw::Event e(header, nullptr, api, false);
    return collectors::etw::formatEvent(*provider, e, std::move(properties), *tracker);
  }
};

void BM_ProcessCreationEvent(benchmark::State& state) {
  Fixture f;
  int i = 0;
  for (auto _ : state) {
    auto record = f.event(i++, 1);
    benchmark::DoNotOptimize(record);
    record.Reset();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ProcessCreationEvent);

void BM_ProcessCreationEventSerialised(benchmark::State& state) {
  Fixture f;
  int i = 0;
  for (auto _ : state) {
    auto raw = f.event(i++, 1).ToRawEvent();
    benchmark::DoNotOptimize(raw);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ProcessCreationEventSerialised);

void BM_TrackerCacheLookup(benchmark::State& state) {
  Fixture f;
  for (int i = 0; i < 1000; ++i) f.event(i, 1).Reset();
  int i = 0;
  for (auto _ : state) {
    auto info = f.tracker->GetProcessInfo(pidOf(i++ % 1000), true);
    benchmark::DoNotOptimize(info);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TrackerCacheLookup);

void churn(benchmark::State& state, bool ends) {
  const double before = residentMegabytes();
  Fixture f;
  size_t peak = 0;
  for (auto _ : state) {
    for (int i = 0; i < kChurn; ++i) {
      f.event(i, 1).Reset();
      if (ends) f.event(i, 2).Reset();
      if (i % 1000 == 0) peak = std::max(peak, f.tracker->CachedBytes());
    }
  }
  peak = std::max(peak, f.tracker->CachedBytes());
  state.counters["processes_per_second"] =
      benchmark::Counter(static_cast<double>(kChurn), benchmark::Counter::kIsIterationInvariantRate);
  state.counters["cached_mb"] = static_cast<double>(f.tracker->CachedBytes()) / kMiB;
  state.counters["peak_cached_mb"] = static_cast<double>(peak) / kMiB;
  state.counters["cached_keys"] = static_cast<double>(f.tracker->CachedKeys());
  state.counters["rss_mb_before"] = before;
  state.counters["rss_mb"] = residentMegabytes();
}

void BM_ChurnStartAndEnd(benchmark::State& state) { churn(state, true); }
BENCHMARK(BM_ChurnStartAndEnd)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_ChurnStartsOnly(benchmark::State& state) { churn(state, false); }
BENCHMARK(BM_ChurnStartsOnly)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
