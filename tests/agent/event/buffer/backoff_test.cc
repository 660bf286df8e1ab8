#include "agent/event/buffer/backoff.h"

#include <gtest/gtest.h>

namespace ostrel::agent::event::buffer {
namespace {

using namespace std::chrono_literals;

TEST(BackoffTest, WaitsGrowByHalfWithinJitterUpToTheCap) {
  ExponentialBackoff backoff(BackoffSettings{});
  double interval = 0.5;  // seconds
  for (int i = 0; i < 20; ++i) {
    auto wait = backoff.Next();
    ASSERT_TRUE(wait.has_value()) << "no overall limit by default";
    const double secs = std::chrono::duration<double>(*wait).count();
    EXPECT_GE(secs, interval * 0.5 - 1e-9) << "attempt " << i;
    EXPECT_LE(secs, interval * 1.5 + 1e-9) << "attempt " << i;
    interval = std::min(interval * 1.5, 60.0);
  }
  EXPECT_EQ(backoff.CurrentInterval(), 60s);
}

TEST(BackoffTest, ElapsedLimitEndsTheWaits) {
  ExponentialBackoff backoff(BackoffSettings{.InitialInterval = 1s, .MaxElapsedTime = 100ms});
  EXPECT_FALSE(backoff.Next().has_value());
}

}  // namespace
}  // namespace ostrel::agent::event::buffer
