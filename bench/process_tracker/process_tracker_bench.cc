// The process tracker under a churn of one million short-lived processes.
//
// BM_ChurnRegisterRemove: each process is registered at its start and removed at its end (the
// process provider's path), against the reference BM_ChurnMapReference: the same two keys and the
// same JSON value inserted into and erased from one std::unordered_map, the least any keyed store
// of these values has to do. Compare processes_per_second.
// BM_ChurnEndsMissed: the same processes, but no end is ever seen (a session that lost events), so
// only the byte bound keeps the tracker small; PIDs are reused as on Windows (multiples of 4 below
// 65536).
// BM_LookupKnownPID: one cached lookup, against BM_LookupMapReference. rss_mb is the resident memory of the
// whole benchmark process after the run; run it on its own to read the tracker's share:
//
//   build-release/bin/process_tracker_bench --benchmark_filter=EndsMissed

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <unordered_map>

#include "agent/collectors/process_tracker.h"
#include "core/timefmt.h"
#include "platform/fake/process_info_fake.h"
#include "platform/fake/thread_info_fake.h"

namespace {

using ostrel::agent::collectors::NewProcessTracker;
using ostrel::agent::collectors::ProcessInfo;
using ostrel::agent::collectors::ProcessTracker;
using ostrel::agent::collectors::ProcessTrackerOptions;

constexpr int kProcesses = 1'000'000;

double residentMegabytes() {
  long pages = 0, resident = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

std::unique_ptr<ProcessTracker> newTracker() {
  ProcessTrackerOptions options;
  options.AgentID = "bench-agent";
  options.Processes = std::make_shared<ostrel::platform::fake::FakeProcessInfo>();
  options.Threads = std::make_shared<ostrel::platform::fake::FakeThreadInfo>();
  return std::move(NewProcessTracker(std::move(options)).value());
}

// A process as a creation event describes it: about 300 bytes of JSON once registered.
ProcessInfo process(int i) {
  ProcessInfo info;
  info.PID = 4 * (i % 16384) + 4;
  info.CommandLine = "C:\\Windows\\System32\\conhost.exe 0xffffffff -ForceV1 --task " + std::to_string(i);
  info.Executable = "C:\\Windows\\System32\\conhost.exe";
  info.CWD = "C:\\Windows\\System32\\";
  info.Parent = std::make_unique<ProcessInfo>();
  info.Parent->PID = 812;
  info.Parent->Executable = "C:\\Windows\\System32\\svchost.exe";
  return info;
}

std::string startTime(int i) {
  return ostrel::core::FormatEventTime(ostrel::core::SystemTime(std::chrono::seconds(1'700'000'000)) +
                                       std::chrono::microseconds(i * 137));
}

void BM_ChurnRegisterRemove(benchmark::State& state) {
  auto tracker = newTracker();
  for (auto _ : state) {
    for (int i = 0; i < kProcesses; ++i) {
      const ProcessInfo stored = tracker->RegisterNewProcess(process(i), startTime(i));
      tracker->RemoveProcess(stored.PID);
    }
  }
  state.counters["processes_per_second"] =
      benchmark::Counter(static_cast<double>(kProcesses), benchmark::Counter::kIsIterationInvariantRate);
  state.counters["rss_mb"] = residentMegabytes();
}
BENCHMARK(BM_ChurnRegisterRemove)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_ChurnMapReference(benchmark::State& state) {
  std::unordered_map<std::string, std::string> map;
  const std::string guid = "0b6f4f1e-6d55-5b9e-9a3f-4c1a0e2d7b11";
  for (auto _ : state) {
    for (int i = 0; i < kProcesses; ++i) {
      ProcessInfo info = process(i);
      info.Timestamp = startTime(i);
      info.GUID = info.UniqueProcessKey = guid;
      const std::string value = info.Marshal().value();
      const std::string pidKey = std::to_string(info.PID);
      map[pidKey] = value;
      map[guid] = value;
      benchmark::DoNotOptimize(map.find(pidKey));
      map.erase(pidKey);
      map.erase(guid);
    }
  }
  state.counters["processes_per_second"] =
      benchmark::Counter(static_cast<double>(kProcesses), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_ChurnMapReference)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_ChurnEndsMissed(benchmark::State& state) {
  const double before = residentMegabytes();
  auto tracker = newTracker();
  for (auto _ : state) {
    for (int i = 0; i < kProcesses; ++i) tracker->RegisterNewProcess(process(i), startTime(i));
  }
  int kept = 0;
  for (int pid = 4; pid <= 4 * 16384; pid += 4) kept += tracker->GetProcessInfo(pid, true) ? 1 : 0;
  state.counters["processes_per_second"] =
      benchmark::Counter(static_cast<double>(kProcesses), benchmark::Counter::kIsIterationInvariantRate);
  state.counters["pids_still_known"] = kept;
  state.counters["rss_mb_before"] = before;
  state.counters["rss_mb"] = residentMegabytes();
}
BENCHMARK(BM_ChurnEndsMissed)->Iterations(1)->Unit(benchmark::kMillisecond);

// One lookup by PID of a known process (decoded afresh, as every formatter's lookup is), against
// finding and copying the same JSON text in a std::unordered_map.
void BM_LookupKnownPID(benchmark::State& state) {
  auto tracker = newTracker();
  for (int i = 0; i < 1000; ++i) tracker->RegisterNewProcess(process(i), startTime(i));
  int i = 0;
  for (auto _ : state) {
    auto info = tracker->GetProcessInfo(4 * (i++ % 1000) + 4, true);
    benchmark::DoNotOptimize(info);
  }
  state.counters["lookups_per_second"] = benchmark::Counter(1, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_LookupKnownPID);

void BM_LookupMapReference(benchmark::State& state) {
  std::unordered_map<std::string, std::string> map;
  for (int i = 0; i < 1000; ++i) {
    ProcessInfo info = process(i);
    info.Timestamp = startTime(i);
    map[std::to_string(info.PID)] = info.Marshal().value();
  }
  int i = 0;
  for (auto _ : state) {
    std::string copy = map.find(std::to_string(4 * (i++ % 1000) + 4))->second;
    benchmark::DoNotOptimize(copy);
  }
  state.counters["lookups_per_second"] = benchmark::Counter(1, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_LookupMapReference);

}  // namespace

BENCHMARK_MAIN();
