#include "core/backoff.h"

#include <gtest/gtest.h>

#include <vector>

namespace ostrel::core {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;

struct FakeClock {
  TimePoint now{};
  double random = 0.5;
};

ExponentialBackoff make(FakeClock& clock, Duration maxInterval, Duration maxElapsed) {
  BackoffSettings s;
  s.MaxInterval = maxInterval;
  s.MaxElapsedTime = maxElapsed;
  s.Random = [&clock] { return clock.random; };
  s.Now = [&clock] { return clock.now; };
  return ExponentialBackoff(s);
}

TEST(ExponentialBackoffTest, DefaultsGrowByHalfWithinJitterUpToOneMinuteWithoutEnd) {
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

TEST(ExponentialBackoffTest, GrowsByHalfUpToTheCap) {
  FakeClock clock;
  auto b = make(clock, 10s, 10min);
  std::vector<int64_t> waits;
  for (int i = 0; i < 10; ++i) waits.push_back(std::chrono::duration_cast<milliseconds>(b.Next().value()).count());
  // With the middle of the random range each wait is the current interval itself.
  EXPECT_EQ(waits, (std::vector<int64_t>{500, 750, 1125, 1687, 2531, 3796, 5695, 8542, 10000, 10000}));
}

TEST(ExponentialBackoffTest, SpreadsEachWaitByHalfEitherWay) {
  FakeClock clock;
  clock.random = 0.0;
  auto low = make(clock, 10s, 10min);
  EXPECT_EQ(low.Next().value(), milliseconds(250));
  clock.random = 0.999999;
  auto high = make(clock, 10s, 10min);
  EXPECT_NEAR(static_cast<double>(high.Next().value().count()), 750e6, 1e3);
  // Late waits lie between 5 and 15 seconds.
  clock.random = 0.0;
  for (int i = 0; i < 20; ++i) (void)low.Next();
  EXPECT_EQ(low.Next().value(), 5s);
}

TEST(ExponentialBackoffTest, StopsWhenTheNextWaitWouldPassTheOverallLimit) {
  FakeClock clock;
  auto b = make(clock, 10s, 2s);
  EXPECT_TRUE(b.Next());  // 0 + 0.5 s
  clock.now += milliseconds(1200);
  EXPECT_TRUE(b.Next());  // 1.2 + 0.75 s
  clock.now += milliseconds(100);
  EXPECT_FALSE(b.Next());  // 1.3 + 1.125 s > 2 s
}

}  // namespace
}  // namespace ostrel::core
