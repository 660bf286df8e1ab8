#include "agent/event/buffer/backoff.h"

#include <algorithm>

#include "agent/event/buffer/random.h"

namespace ostrel::agent::event::buffer {

ExponentialBackoff::ExponentialBackoff(const BackoffSettings& settings)
    : settings_(settings), current_(settings.InitialInterval), start_(core::Clock::now()) {}

std::optional<core::Duration> ExponentialBackoff::Next() {
  const double interval = static_cast<double>(current_.count());
  const double delta = settings_.RandomizationFactor * interval;
  const double low = interval - delta;
  // Every value of [low, high] is reachable, as the usual formula has it.
  const double drawn = low + RandomFloat() * (2 * delta + 1);
  const auto wait = core::Duration(static_cast<core::Duration::rep>(drawn));

  const double grown = interval * settings_.Multiplier;
  const double cap = static_cast<double>(settings_.MaxInterval.count());
  current_ = core::Duration(static_cast<core::Duration::rep>(std::min(grown, cap)));

  if (settings_.MaxElapsedTime > core::Duration::zero() &&
      core::Clock::now() - start_ + wait > settings_.MaxElapsedTime) {
    return std::nullopt;
  }
  return wait;
}

}  // namespace ostrel::agent::event::buffer
