#include "agent/collectors/monitoring/settings.h"

#include "agent/collectors/monitoring/events_watcher.h"
#include "agent/collectors/monitoring/stats_collector.h"
#include "agent/config/config.h"

namespace ostrel::agent::collectors::monitoring {
namespace {

core::Duration orDefault(core::Duration value, core::Duration fallback) {
  return value > core::Duration::zero() ? value : fallback;
}

}  // namespace

core::Duration NoEventsThresholdFromConfig() {
  return orDefault(config::GetDuration(config::kNoEventsThreshold), kDefaultNoEventsThreshold);
}

core::Duration StatsFrequencyFromConfig() {
  return orDefault(config::GetDuration(config::kStatsFrequency), kDefaultStatsFrequency);
}

}  // namespace ostrel::agent::collectors::monitoring
