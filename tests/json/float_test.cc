#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cstring>
#include <random>

#include "json/json.h"

namespace ostrel::json {
namespace {

template <class T>
std::string Marshal(T v) {
  auto r = JSONMarshal(v);
  EXPECT_TRUE(r.ok()) << r.error().Message();
  return r.ok() ? *r : std::string();
}

TEST(FloatTest, Forms) {
  struct Case {
    double v;
    std::string want64;
  };
  const Case cases[] = {
      {0.0000001, "1e-7"},
      {0.000001, "0.000001"},
      {123456789, "123456789"},
      {1e21, "1e+21"},
      {1e20, "100000000000000000000"},
      {0, "0"},
      {-0.0, "-0"},
      {0.1, "0.1"},
      {-2.5, "-2.5"},
      {1.5e-10, "1.5e-10"},
      {1e-100, "1e-100"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {5e-324, "5e-324"},
      {-1e22, "-1e+22"},
      {0.30000000000000004, "0.30000000000000004"},
  };
  for (const auto& c : cases) EXPECT_EQ(Marshal(c.v), c.want64) << c.want64;
}

TEST(FloatTest, ThirtyTwoBitFormsUseTheirOwnPrecision) {
  struct Case {
    float v;
    std::string want;
  };
  const Case cases[] = {
      {0.1F, "0.1"},
      {1e-7F, "1e-7"},
      {0.000001F, "0.000001"},
      {1e21F, "1e+21"},
      {16777216.0F, "16777216"},
      {3.4028235e38F, "3.4028235e+38"},
      {1.0e-45F, "1e-45"},
      {0.0F, "0"},
      {12.5F, "12.5"},
  };
  for (const auto& c : cases) EXPECT_EQ(Marshal(c.v), c.want) << c.want;
  EXPECT_NE(Marshal(static_cast<double>(0.1F)), "0.1") << "the same value at 64 bits needs more digits";
}

// The shortest form must read back to exactly the same bits.
TEST(FloatTest, RandomRoundTrip) {
  std::mt19937_64 rng(20240305);
  for (int i = 0; i < 200000; ++i) {
    const uint64_t bits64 = rng();
    const double d = std::bit_cast<double>(bits64);
    if (std::isfinite(d)) {
      const std::string s = Marshal(d);
      double back = 0;
      auto r = std::from_chars(s.data(), s.data() + s.size(), back);
      ASSERT_EQ(r.ec, std::errc()) << s;
      ASSERT_EQ(std::bit_cast<uint64_t>(back), bits64) << s;
    }
    const auto bits32 = static_cast<uint32_t>(bits64 >> 17);
    const float f = std::bit_cast<float>(bits32);
    if (std::isfinite(f)) {
      const std::string s = Marshal(f);
      float back = 0;
      auto r = std::from_chars(s.data(), s.data() + s.size(), back);
      ASSERT_EQ(r.ec, std::errc()) << s;
      ASSERT_EQ(std::bit_cast<uint32_t>(back), bits32) << s;
    }
  }
}

}  // namespace
}  // namespace ostrel::json
