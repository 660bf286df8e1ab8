#pragma once
// A leaky bucket limiting how many lines a tail delivers: each line pours one unit in, and the
// bucket leaks one unit per LeakInterval. A pour that would overflow is refused and changes
// nothing.
//
// Thread-safety: every member is safe from any thread (one bucket may be shared by several tails).

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>

namespace ostrel::tail::ratelimiter {

class LeakyBucket {
 public:
  using Clock = std::chrono::steady_clock;
  using NowFunc = std::function<Clock::time_point()>;

  // `now` is the clock (tests inject a fake one); default: the steady clock.
  LeakyBucket(uint16_t size, Clock::duration leakInterval, NowFunc now = nullptr);

  // Adds `amount` units unless that would exceed Size(); true when accepted.
  bool Pour(uint16_t amount);

  uint16_t Size() const { return size_; }
  Clock::duration LeakInterval() const { return leakInterval_; }
  // Current content, after leaking up to now.
  double Fill();
  Clock::time_point Lastupdate() const;

 private:
  void updateFill();  // requires mu_

  const uint16_t size_;
  const Clock::duration leakInterval_;
  const NowFunc now_;
  mutable std::mutex mu_;
  double fill_ = 0;               // guarded by mu_
  Clock::time_point lastupdate_;  // guarded by mu_
};

}  // namespace ostrel::tail::ratelimiter
