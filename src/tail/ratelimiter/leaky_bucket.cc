#include "tail/ratelimiter/leaky_bucket.h"

#include <stdexcept>

namespace ostrel::tail::ratelimiter {

LeakyBucket::LeakyBucket(uint16_t size, Clock::duration leakInterval, NowFunc now)
    : size_(size), leakInterval_(leakInterval), now_(now ? std::move(now) : [] { return Clock::now(); }) {
  if (leakInterval_ <= Clock::duration::zero()) throw std::invalid_argument("leak interval must be positive");
  lastupdate_ = now_();
}

void LeakyBucket::updateFill() {
  const Clock::time_point now = now_();
  if (fill_ > 0) {
    const auto elapsed = std::chrono::duration<double>(now - lastupdate_);
    fill_ -= elapsed / std::chrono::duration<double>(leakInterval_);
    if (fill_ < 0) fill_ = 0;
  }
  lastupdate_ = now;
}

bool LeakyBucket::Pour(uint16_t amount) {
  std::lock_guard lock(mu_);
  updateFill();
  const double newFill = fill_ + amount;
  if (newFill > size_) return false;
  fill_ = newFill;
  return true;
}

double LeakyBucket::Fill() {
  std::lock_guard lock(mu_);
  updateFill();
  return fill_;
}

LeakyBucket::Clock::time_point LeakyBucket::Lastupdate() const {
  std::lock_guard lock(mu_);
  return lastupdate_;
}

}  // namespace ostrel::tail::ratelimiter
