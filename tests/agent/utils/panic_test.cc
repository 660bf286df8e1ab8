#include "agent/utils/panic.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "agent/logging/stack.h"
#include "core/log.h"
#include "core/task.h"

namespace ostrel::agent::utils {
namespace {

TEST(PanicHelpersTest, RecoveryLogsWhatTheFaultCarries) {
  logging::InstallStackSupport();
  struct Case {
    std::function<void()> raise;
    std::string wantFragment;
    bool wantStack;
  } cases[] = {
      {[] { throw std::out_of_range("index 3 out of range"); }, R"("error":"index 3 out of range")", true},
      {[] { throw core::Error::New("typed failure"); }, R"("error":"typed failure")", true},
      {[] { log::Panic().Msg("bad state"); }, R"("error":"bad state")", false},
      {[] { throw std::string("plain text"); }, R"("error":"plain text")", false},
      {[] { throw 42; }, R"({"level":"error","time":)", false},
  };
  for (const auto& c : cases) {
    log::CaptureForTest capture;
    try {
      c.raise();
    } catch (...) {
      LoggedRecovery("Recovered from panic while testing");
    }
    auto lines = capture.WithMessage("Recovered from panic while testing");
    ASSERT_EQ(lines.size(), 1u) << c.wantFragment;
    EXPECT_NE(lines[0].find(c.wantFragment), std::string::npos) << lines[0];
    EXPECT_EQ(lines[0].find(R"("stack":[{"source":"panic.cc")") != std::string::npos, c.wantStack)
        << lines[0];
  }
  log::SetStackSupport({});
}

TEST(PanicHelpersTest, LoggedPanicRethrowsTheSameFaultAndOutsideACatchNothingHappens) {
  log::CaptureForTest capture;
  const std::runtime_error original("boom");
  try {
    try {
      throw original;
    } catch (...) {
      LoggedPanic("Task failed");
    }
    FAIL() << "not rethrown";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "boom");
  }
  EXPECT_EQ(capture.WithMessage("Task failed").size(), 1u);
  LoggedRecovery("nothing");
  LoggedPanic("nothing");
  EXPECT_TRUE(capture.WithMessage("nothing").empty());
}

}  // namespace
}  // namespace ostrel::agent::utils
