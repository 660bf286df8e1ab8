// The cost of one statistics measurement (every figure of the event, serialised) against the
// reference: reading /proc/self/stat and /proc/meminfo once each, the least any measurement of
// the agent's and the host's memory has to do here. The stack and heap figures are also shown on
// their own, since the stack walk reads a file per thread.
//
//   build-release/bench/monitoring/monitoring_bench

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>

#include "agent/collectors/monitoring/stats_collector.h"
#include "agent/event/event_pool.h"
#include "core/log.h"
#include "platform/os/agent_memory.h"

namespace {

using namespace ostrel;
using agent::collectors::monitoring::NewStatsCollector;
using agent::collectors::monitoring::RawEventChannel;

size_t readWhole(const char* path, char* buf, size_t size) {
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) std::abort();
  size_t total = 0;
  for (ssize_t n; (n = read(fd, buf + total, size - total)) > 0;) total += static_cast<size_t>(n);
  close(fd);
  return total;
}

void BM_ReadProcStatAndMeminfo(benchmark::State& state) {
  char buf[16384];
  for (auto _ : state) {
    benchmark::DoNotOptimize(readWhole("/proc/self/stat", buf, sizeof buf));
    benchmark::DoNotOptimize(readWhole("/proc/meminfo", buf, sizeof buf));
  }
}
BENCHMARK(BM_ReadProcStatAndMeminfo);

void BM_StatsMeasurement(benchmark::State& state) {
  auto collector = NewStatsCollector(
      {.Events = std::make_shared<RawEventChannel>(), .Context = core::Context::Background()});
  if (!collector.ok()) {
    state.SkipWithError(collector.error().Message().c_str());
    return;
  }
  const platform::OSIdentity os = platform::ReadOSIdentity();
  const core::TimePoint startedAt = core::Clock::now();
  for (auto _ : state) {
    auto raw = (*collector)->BuildStatsEvent(os, startedAt);
    benchmark::DoNotOptimize(raw);
  }
}
BENCHMARK(BM_StatsMeasurement);

void BM_StackBytesInUse(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(platform::StackBytesInUse());
}
BENCHMARK(BM_StackBytesInUse);

void BM_HeapBytesInUse(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(platform::HeapBytesInUse());
}
BENCHMARK(BM_HeapBytesInUse);

}  // namespace

BENCHMARK_MAIN();
