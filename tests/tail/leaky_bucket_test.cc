#include "tail/ratelimiter/leaky_bucket.h"

#include <gtest/gtest.h>

namespace ostrel::tail::ratelimiter {
namespace {

using namespace std::chrono_literals;

TEST(LeakyBucketTest, SizeTenAcceptsTenRefusesTheEleventhAndLeaksOnePerInterval) {
  LeakyBucket::Clock::time_point now{};
  LeakyBucket bucket(10, 1s, [&] { return now; });
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(bucket.Pour(1)) << i;
  EXPECT_FALSE(bucket.Pour(1));
  EXPECT_DOUBLE_EQ(bucket.Fill(), 10) << "a refused pour changes nothing";
  now += 1s;
  EXPECT_TRUE(bucket.Pour(1));
  EXPECT_FALSE(bucket.Pour(1));
  now += 500ms;
  EXPECT_FALSE(bucket.Pour(1)) << "half a unit leaked is not room for one";
  now += 500ms;
  EXPECT_TRUE(bucket.Pour(1));
}

TEST(LeakyBucketTest, LeaksNoLowerThanEmptyAndRefusesOversizedPours) {
  LeakyBucket::Clock::time_point now{};
  LeakyBucket bucket(3, 100ms, [&] { return now; });
  EXPECT_TRUE(bucket.Pour(3));
  now += 1h;
  EXPECT_DOUBLE_EQ(bucket.Fill(), 0);
  EXPECT_FALSE(bucket.Pour(4));
  EXPECT_TRUE(bucket.Pour(3));
  EXPECT_EQ(bucket.Lastupdate(), now);
}

}  // namespace
}  // namespace ostrel::tail::ratelimiter
