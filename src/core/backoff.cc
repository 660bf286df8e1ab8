#include "core/backoff.h"

#include <algorithm>
#include <mutex>
#include <random>

namespace ostrel::core {
namespace {

// Jitter only spreads the retries of many agents apart; it needs no secret randomness.
double defaultRandom() {
  static std::mutex mu;
  static std::mt19937_64 engine{std::random_device{}()};
  std::lock_guard lock(mu);
  return std::uniform_real_distribution<double>(0.0, 1.0)(engine);
}

}  // namespace

ExponentialBackoff::ExponentialBackoff(BackoffSettings settings) : settings_(std::move(settings)) {
  if (!settings_.Random) settings_.Random = defaultRandom;
  if (!settings_.Now) settings_.Now = [] { return Clock::now(); };
  current_ = settings_.InitialInterval;
  start_ = settings_.Now();
}

std::optional<Duration> ExponentialBackoff::Next() {
  const double interval = static_cast<double>(current_.count());
  const double r = settings_.RandomizationFactor;
  const double factor = 1.0 - r + 2.0 * r * settings_.Random();
  const auto wait = Duration(static_cast<Duration::rep>(interval * factor));

  const double cap = static_cast<double>(settings_.MaxInterval.count());
  current_ = Duration(static_cast<Duration::rep>(std::min(interval * settings_.Multiplier, cap)));

  if (settings_.MaxElapsedTime > Duration::zero() && settings_.Now() - start_ + wait > settings_.MaxElapsedTime) {
    return std::nullopt;
  }
  return wait;
}

}  // namespace ostrel::core
