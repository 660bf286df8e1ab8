#include "agent/event/buffer/random.h"

#include <mutex>
#include <random>

namespace ostrel::agent::event::buffer {
namespace {

struct Source {
  std::mutex mu;
  std::mt19937_64 engine{std::random_device{}()};
};

Source& source() {
  static Source s;
  return s;
}

}  // namespace

int64_t RandomIntn(int64_t n) {
  Source& s = source();
  std::lock_guard lock(s.mu);
  return std::uniform_int_distribution<int64_t>(0, n - 1)(s.engine);
}

double RandomFloat() {
  Source& s = source();
  std::lock_guard lock(s.mu);
  return std::uniform_real_distribution<double>(0.0, 1.0)(s.engine);
}

}  // namespace ostrel::agent::event::buffer
