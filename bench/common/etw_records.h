#pragma once
// What the ETW formatting benchmarks share: the agent's identity values and a process tracker over
// fake tables, the timed copy of decoded property maps, and the serialisation of a batch of records.

#include <benchmark/benchmark.h>

#include <cstddef>
#include <memory>
#include <utility>
#include <vector>

#include "agent/collectors/etw/provider.h"
#include "agent/collectors/process_tracker.h"
#include "agent/config/identity.h"
#include "agent/event/event_pool.h"
#include "common/thread_time.h"
#include "platform/fake/process_info_fake.h"
#include "platform/fake/thread_info_fake.h"

// Sets the identity values every record carries and returns a tracker of agent "bench-agent" over
// the given tables.
inline std::unique_ptr<ostrel::agent::collectors::ProcessTracker> NewBenchTracker(
    std::shared_ptr<ostrel::platform::fake::FakeProcessInfo> processes =
        std::make_shared<ostrel::platform::fake::FakeProcessInfo>(),
    std::shared_ptr<ostrel::platform::fake::FakeThreadInfo> threads =
        std::make_shared<ostrel::platform::fake::FakeThreadInfo>()) {
  ostrel::agent::config::SetAgentID("bench-agent");
  ostrel::agent::config::SetHostname("bench-host");
  ostrel::agent::config::SetHostIPs({"10.0.0.5"});
  ostrel::agent::collectors::ProcessTrackerOptions options;
  options.AgentID = "bench-agent";
  options.Processes = std::move(processes);
  options.Threads = std::move(threads);
  return std::move(*ostrel::agent::collectors::NewProcessTracker(std::move(options)));
}

// Serialises every record of `records` (each back in the pool afterwards).
inline void SerialiseAll(std::vector<ostrel::agent::event::Event>& records) {
  for (auto& record : records) {
    auto raw = record.ToRawEvent();
    benchmark::DoNotOptimize(raw);
  }
}

// The copy of the decoded map each handled event starts from, `batch` samples an iteration, timed
// (manual time). It stands for the decoding, which etw_decode_bench measures.
template <class Sample>
void TimeCopyProperties(benchmark::State& state, const std::vector<Sample>& samples, size_t batch) {
  size_t next = 0;
  for (auto _ : state) {
    const double start = ThreadSeconds();
    for (size_t i = 0; i < batch; ++i) {
      ostrel::agent::collectors::etw::Properties copy = samples[next++ % samples.size()].properties;
      benchmark::DoNotOptimize(copy);
    }
    state.SetIterationTime(ThreadSeconds() - start);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * batch));
}
