#include "core/duration.h"

#include <gtest/gtest.h>

namespace ostrel::core {
namespace {

using namespace std::chrono_literals;

TEST(DurationTest, Parse) {
  struct Case {
    const char* text;
    Duration want;
  } cases[] = {
      {"0", 0s},          {"5s", 5s},        {"100ms", 100ms},    {"1h30m", 90min},
      {"1.5s", 1500ms},   {"-2m", -2min},    {"+3h", 3h},         {"250", 250ns},
      {"1us", 1us},       {"1\xC2\xB5s", 1us}, {".5s", 500ms},    {"1h2m3s4ms5us6ns", 1h + 2min + 3s + 4ms + 5us + 6ns},
  };
  for (const auto& c : cases) {
    auto got = ParseDuration(c.text);
    ASSERT_TRUE(got.ok()) << c.text << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.text;
  }
}

TEST(DurationTest, ParseErrors) {
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {"", "time: invalid duration \"\""},
      {"abc", "time: invalid duration \"abc\""},
      {"1.5", "time: missing unit in duration \"1.5\""},
      {"3x", "time: unknown unit \"x\" in duration \"3x\""},
      {"-", "time: invalid duration \"-\""},
      {"99999999999h", "time: invalid duration \"99999999999h\""},
  };
  for (const auto& c : cases) {
    auto got = ParseDuration(c.text);
    ASSERT_FALSE(got.ok()) << c.text;
    EXPECT_EQ(got.error().Message(), c.want);
  }
}

TEST(DurationTest, Format) {
  struct Case {
    Duration d;
    const char* want;
  } cases[] = {
      {0s, "0s"},          {1ns, "1ns"},          {1500ns, "1.5\xC2\xB5s"}, {100ms, "100ms"},
      {5s, "5s"},          {90min, "1h30m0s"},    {-(2min + 3500ms), "-2m3.5s"},
      {1h + 1ns, "1h0m0.000000001s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.want);
  for (const auto& c : cases) EXPECT_EQ(*ParseDuration(FormatDuration(c.d)), c.d);
}

}  // namespace
}  // namespace ostrel::core
