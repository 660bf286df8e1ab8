#pragma once
// The one bounded wait of the tests: polls a condition that another thread or process makes true.
// The timeout is a bound for a broken build, never a pace; the step only spaces the checks.

#include <chrono>
#include <functional>
#include <thread>

namespace ostrel::testing {

// Polls `done` until it holds; after `timeout` returns its last value.
inline bool Eventually(const std::function<bool()>& done,
                       std::chrono::milliseconds timeout = std::chrono::seconds(20),
                       std::chrono::milliseconds step = std::chrono::milliseconds(1)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return done();
    std::this_thread::sleep_for(step);
  }
}

}  // namespace ostrel::testing
