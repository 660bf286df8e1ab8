#pragma once
// Ticker and Timer without threads: each knows when it is next due, and the owning task waits for
// that instant together with its queue and its context:
//
//   auto r = queue.Recv(ctx, ticker.Next());
//   if (r.status == RecvStatus::kTimeout) { ticker.Advance(); flush(); }
//
// A ticker keeps its phase: missed ticks are dropped, not replayed. Neither is thread-safe; each
// belongs to the task that waits on it.

#include <stdexcept>

#include "core/context.h"

namespace ostrel::core {

class Ticker {
 public:
  explicit Ticker(Duration period) { Reset(period); }

  Duration Period() const { return period_; }
  TimePoint Next() const { return next_; }
  bool Due(TimePoint now = Clock::now()) const { return now >= next_; }

  // Consumes the due tick: the next one is the first period boundary after `now`.
  void Advance(TimePoint now = Clock::now()) {
    next_ += period_;
    if (next_ <= now) next_ += period_ * ((now - next_) / period_ + 1);
  }
  // Restarts the phase: the next tick is one (new) period from now.
  void Reset(Duration period) {
    if (period <= Duration::zero()) throw std::invalid_argument("non-positive interval for Ticker");
    period_ = period;
    next_ = Clock::now() + period_;
  }
  void Reset() { Reset(period_); }

  // Sleeps until the next tick and consumes it; false when `ctx` ended first.
  bool Wait(const Context& ctx) {
    if (ctx.WaitUntil(next_)) return false;
    Advance();
    return true;
  }

 private:
  Duration period_{};
  TimePoint next_{};
};

class Timer {
 public:
  Timer() = default;
  explicit Timer(Duration after) { Reset(after); }

  bool Armed() const { return armed_; }
  // TimePoint::max() when stopped, so it can be passed straight to a wait.
  TimePoint Deadline() const { return armed_ ? deadline_ : TimePoint::max(); }
  bool Fired(TimePoint now = Clock::now()) const { return armed_ && now >= deadline_; }
  void Reset(Duration after) {
    deadline_ = Clock::now() + after;
    armed_ = true;
  }
  void Stop() { armed_ = false; }

 private:
  TimePoint deadline_{};
  bool armed_ = false;
};

}  // namespace ostrel::core
