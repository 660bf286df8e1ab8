#pragma once
// Exponential back-off with randomisation: each wait is the current interval spread by
// +-RandomizationFactor, and the interval grows by Multiplier after each wait up to MaxInterval.
// With MaxElapsedTime zero the waits never stop; otherwise Next() reports the end once the time
// since the first attempt plus the next wait would pass it.
//
// Thread-safety: none; one instance belongs to the task that retries.

#include <chrono>
#include <optional>

#include "core/context.h"

namespace ostrel::agent::event::buffer {

struct BackoffSettings {
  core::Duration InitialInterval = std::chrono::milliseconds(500);
  core::Duration MaxInterval = std::chrono::seconds(60);
  core::Duration MaxElapsedTime = core::Duration::zero();  // zero: no limit
  double Multiplier = 1.5;
  double RandomizationFactor = 0.5;
};

class ExponentialBackoff {
 public:
  explicit ExponentialBackoff(const BackoffSettings& settings);

  // The next wait, or nothing when the elapsed-time limit is reached.
  std::optional<core::Duration> Next();
  // The interval that the next wait is drawn around.
  core::Duration CurrentInterval() const { return current_; }

 private:
  BackoffSettings settings_;
  core::Duration current_;
  core::TimePoint start_;
};

}  // namespace ostrel::agent::event::buffer
