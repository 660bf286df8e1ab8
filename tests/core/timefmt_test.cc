#include "core/timefmt.h"

#include <gtest/gtest.h>

namespace ostrel::core {
namespace {

SystemTime at(int64_t unixNanos) { return SystemTime(std::chrono::nanoseconds(unixNanos)); }

TEST(TimeFormatTest, EventAndLogForms) {
  // 2024-03-05T08:09:10Z
  const int64_t base = 1709626150LL * 1000000000;
  struct Case {
    int64_t nanos;
    const char* event;
    const char* log;
  } cases[] = {
      {base, "2024-03-05T08:09:10Z", "2024-03-05T08:09:10Z"},
      {base + 250000000, "2024-03-05T08:09:10.25Z", "2024-03-05T08:09:10.25Z"},
      {base + 1, "2024-03-05T08:09:10.000000001Z", "2024-03-05T08:09:10Z"},
      {base + 123456789, "2024-03-05T08:09:10.123456789Z", "2024-03-05T08:09:10.123Z"},
      {base + 100000000, "2024-03-05T08:09:10.1Z", "2024-03-05T08:09:10.1Z"},
      {0, "1970-01-01T00:00:00Z", "1970-01-01T00:00:00Z"},
      {951782400LL * 1000000000, "2000-02-29T00:00:00Z", "2000-02-29T00:00:00Z"},
      {-1, "1969-12-31T23:59:59.999999999Z", "1969-12-31T23:59:59.999Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatEventTime(at(c.nanos)), c.event);
    EXPECT_EQ(FormatLogTime(at(c.nanos)), c.log);
  }
  EXPECT_EQ(FormatUnixNanos(at(1700000000123456789LL)), "1700000000123456789");
}

}  // namespace
}  // namespace ostrel::core
