#include "agent/program/foreground.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/log.h"

namespace ostrel::agent::program {
namespace {

// A fault that reaches the entry is logged, then ends the process with status 2.
TEST(GuardEntryTest, AFaultThatReachesTheEntryIsLoggedAndEndsWithStatusTwo) {
  struct Case {
    std::string name;
    std::function<int()> body;
    std::string wantError;
  } cases[] = {
      {"std exception", []() -> int { throw std::runtime_error("thread creation failed"); },
       "thread creation failed"},
      {"error", []() -> int { throw core::Error::New("queue closed"); }, "queue closed"},
      {"panic-level log",
       []() -> int {
         log::Panic().Msg("Impossible to start");
         return 0;
       },
       "Impossible to start"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log::CaptureForTest capture;
    std::vector<int> exits;
    EXPECT_EQ(GuardEntry(c.body, [&](int status) { exits.push_back(status); }), kEntryPanicStatus);
    EXPECT_EQ(exits, std::vector<int>{2});
    const auto lines = capture.WithMessage("Service exited because of panic error");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(R"("level":"error")"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find(c.wantError), std::string::npos) << lines[0];
  }

  std::vector<int> exits;
  EXPECT_EQ(GuardEntry([] { return 1; }, [&](int status) { exits.push_back(status); }), 1);
  EXPECT_TRUE(exits.empty());
}

TEST(GuardEntryDeathTest, TheProcessEndsWithStatusTwo) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(GuardEntry([]() -> int { throw std::logic_error("boom"); }), ::testing::ExitedWithCode(2), "");
}

}  // namespace
}  // namespace ostrel::agent::program
