#pragma once
// WaitGroup: counts running tasks; Wait blocks until the count is back to zero.
// Thread-safety: every member is safe from any thread.

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <stdexcept>

#include "core/context.h"

namespace ostrel::core {

class WaitGroup {
 public:
  void Add(int64_t n = 1) {
    std::lock_guard lock(mu_);
    count_ += n;
    if (count_ < 0) throw std::logic_error("negative WaitGroup counter");
    if (count_ == 0) cv_.notify_all();
  }
  void Done() { Add(-1); }
  void Wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return count_ == 0; });
  }
  // True when the count reached zero before `deadline`.
  bool WaitUntil(TimePoint deadline) {
    std::unique_lock lock(mu_);
    return cv_.wait_until(lock, deadline, [&] { return count_ == 0; });
  }
  bool WaitFor(Duration d) { return WaitUntil(Clock::now() + d); }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int64_t count_ = 0;
};

}  // namespace ostrel::core
