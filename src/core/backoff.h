#pragma once
// Exponential back-off with randomisation: each wait is the current interval times a factor drawn
// uniformly from [1 - RandomizationFactor, 1 + RandomizationFactor]; after each wait the interval
// grows by Multiplier up to MaxInterval. With MaxElapsedTime zero the waits never end; otherwise
// Next() reports the end once the time since construction plus the next wait would pass it.
//
// Thread-safety: none; one instance belongs to the task that retries.

#include <chrono>
#include <functional>
#include <optional>

#include "core/context.h"

namespace ostrel::core {

struct BackoffSettings {
  Duration InitialInterval = std::chrono::milliseconds(500);
  Duration MaxInterval = std::chrono::seconds(60);
  Duration MaxElapsedTime = Duration::zero();  // zero: no limit
  double Multiplier = 1.5;
  double RandomizationFactor = 0.5;
  // A value in [0, 1); the process's generator when empty.
  std::function<double()> Random{};
  // The clock elapsed time is measured on; the steady clock when empty.
  std::function<TimePoint()> Now{};
};

class ExponentialBackoff {
 public:
  explicit ExponentialBackoff(BackoffSettings settings);

  // The next wait, or nothing when the elapsed-time limit would be passed.
  std::optional<Duration> Next();
  // The interval that the next wait is drawn around.
  Duration CurrentInterval() const { return current_; }

 private:
  BackoffSettings settings_;
  Duration current_;
  TimePoint start_;
};

}  // namespace ostrel::core
