#pragma once
// The two settings of the self-monitoring components as the configuration store holds them, with
// their defaults in place of zero (or negative) values.
//
// Thread-safety: safe from any thread (reads of the configuration store).

#include "core/context.h"

namespace ostrel::agent::collectors::monitoring {

// NoEventsThreshold; 30 minutes when unset or zero.
core::Duration NoEventsThresholdFromConfig();
// StatsFrequency; 60 seconds when unset or zero.
core::Duration StatsFrequencyFromConfig();

}  // namespace ostrel::agent::collectors::monitoring
