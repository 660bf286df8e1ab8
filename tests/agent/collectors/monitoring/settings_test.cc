#include "agent/collectors/monitoring/settings.h"

#include <gtest/gtest.h>

#include <chrono>

#include "agent/config/config.h"

namespace ostrel::agent::collectors::monitoring {
namespace {

using namespace std::chrono_literals;

TEST(MonitoringSettings, ReadConfigurationWithDefaultsForZero) {
  struct Case {
    const char* value;  // nullptr: unset
    core::Duration wantThreshold;
    core::Duration wantFrequency;
  };
  const Case cases[] = {
      {nullptr, 30min, 60s},          {"0s", 30min, 60s}, {"-5s", 30min, 60s},
      {"not a duration", 30min, 60s}, {"5m", 5min, 5min}, {"1h30m", 90min, 90min},
  };
  for (const Case& c : cases) {
    config::ResetForTest();
    if (c.value != nullptr) {
      config::Set(config::kNoEventsThreshold, core::Value(c.value));
      config::Set(config::kStatsFrequency, core::Value(c.value));
    }
    EXPECT_EQ(NoEventsThresholdFromConfig(), c.wantThreshold) << (c.value ? c.value : "unset");
    EXPECT_EQ(StatsFrequencyFromConfig(), c.wantFrequency) << (c.value ? c.value : "unset");
  }
  config::ResetForTest();
}

}  // namespace
}  // namespace ostrel::agent::collectors::monitoring
