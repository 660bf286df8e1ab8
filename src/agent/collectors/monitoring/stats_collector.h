#pragma once
// StatsCollector: every StatsFrequency, a "stats" event with the agent's and the host's resource
// usage and the operating-system identity, written to the events channel.
//
// The agent process is opened once, at construction, through the process-information facility;
// CPU percentages cover the interval since the previous event (the first one, since Start). A
// measurement that fails leaves its fields out of the event and is logged at warning level.
//
// Thread-safety: Start runs on one task; Start may be called once. The events channel is shared.

#include <functional>
#include <memory>

#include "agent/event/raw_event.h"
#include "core/channel.h"
#include "core/context.h"
#include "core/result.h"
#include "platform/os/os_info.h"
#include "platform/process_info.h"

namespace ostrel::agent::collectors::monitoring {

using RawEventChannel = core::Channel<event::RawEvent>;

inline constexpr core::Duration kDefaultStatsFrequency = std::chrono::seconds(60);

struct StatsConfig {
  // The events channel.
  std::shared_ptr<RawEventChannel> Events{};
  // The agent's context; Start returns when it ends.
  core::Context Context{};
  // Zero or negative: kDefaultStatsFrequency.
  core::Duration StatsFrequency{};

  // Sources of the figures; each one left empty uses the host's.
  std::shared_ptr<platform::ProcessInfo> Processes{};
  std::function<platform::OSIdentity()> ReadOSIdentity{};
  std::function<std::string()> Architecture{};
  std::function<core::Result<uint64_t>()> HeapBytes{};
  std::function<core::Result<uint64_t>()> StackBytes{};
  // The clock of the agent uptime; empty: the steady clock.
  std::function<core::TimePoint()> Now{};
};

class StatsCollector {
 public:
  StatsCollector(StatsConfig config, std::unique_ptr<platform::Process> self)
      : config_(std::move(config)), self_(std::move(self)) {}

  // Logs "Starting Stats Collector", starts the CPU measurements, then writes one statistics event
  // per period (the first one period after the start) until the context ends; logs "Stopped Stats
  // Collector". A send waits until the events channel takes the event, or the context ends.
  void Start();

  const StatsConfig& Config() const { return config_; }

  // What one tick sends: the statistics event measured now, serialised, with the agent uptime
  // counted from `startedAt` (a reading of config.Now). An error when serialisation failed (the
  // event is lost). Called by Start; callable on its own (benchmarks) when Start is not running.
  [[nodiscard]] core::Result<event::RawEvent> BuildStatsEvent(const platform::OSIdentity& os,
                                                              core::TimePoint startedAt);

 private:
  const StatsConfig config_;
  std::unique_ptr<platform::Process> self_{};  // the agent's own process
};

// Fails with "events channel is required", "context is required", or "could not init stats proc"
// (the agent's own process could not be opened; the cause is kept for core::Is). Fills the
// defaults.
[[nodiscard]] core::Result<std::unique_ptr<StatsCollector>> NewStatsCollector(StatsConfig config);

}  // namespace ostrel::agent::collectors::monitoring
