#pragma once
// Settlement: how far the input of a pipeline is settled. The buffer numbers the events it takes
// from its input (from 0, in the order taken) and each batch carries the range it holds; a batch is
// settled once its events are delivered, durably spooled or finally refused, so that a crash can
// no longer lose them. Batches settle out of order (a fresh batch may wait on a retrying send while
// later ones go to the spool); Settle reports only the prefix of the input that is settled whole.
//
// Thread-safety: Settle may be called from any thread; the callback runs under the settlement's
// lock, in increasing order of its argument, and must not call back into the settlement.

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>

namespace ostrel::agent::event::buffer {

class Settlement {
 public:
  // `onSettled` receives the count of input events that are settled, with every event before them.
  explicit Settlement(std::function<void(uint64_t)> onSettled) : onSettled_(std::move(onSettled)) {}

  // The events [begin, end) of the input are settled. Empty ranges are ignored.
  void Settle(uint64_t begin, uint64_t end) {
    if (begin >= end) return;
    std::lock_guard lock(mu_);
    if (end <= settled_) return;
    ahead_[begin] = end;
    const uint64_t before = settled_;
    for (auto it = ahead_.find(settled_); it != ahead_.end(); it = ahead_.find(settled_)) {
      settled_ = it->second;
      ahead_.erase(it);
    }
    if (settled_ != before && onSettled_) onSettled_(settled_);
  }

 private:
  const std::function<void(uint64_t)> onSettled_;
  std::mutex mu_;
  uint64_t settled_ = 0;                // guarded by mu_
  std::map<uint64_t, uint64_t> ahead_;  // guarded by mu_: settled ranges past a gap, begin -> end
};

}  // namespace ostrel::agent::event::buffer
