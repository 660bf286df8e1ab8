// Command lines in the Windows form: quoting one argument, and reading a command line back.

#include <gtest/gtest.h>

#include "platform/service_manager.h"

namespace ostrel::platform {
namespace {

TEST(WindowsArgumentsTest, QuotesByTheWindowsRules) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", R"("")"},
      {"watchdog", "watchdog"},
      {R"(C:\Program Files\EndpointAgent\agent.exe)", R"("C:\Program Files\EndpointAgent\agent.exe")"},
      {R"(C:\dir\agent.exe)", R"(C:\dir\agent.exe)"},
      {"tab\there", "\"tab\there\""},
      {R"(say "hi")", R"("say \"hi\"")"},
      {R"(a\"b)", R"(a\\\"b)"},
      {R"(C:\with space\)", R"("C:\with space\\")"},
      {R"(end\\)", R"(end\\)"},
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(QuoteWindowsArgument(in), want) << in;
    // Whatever is quoted reads back as the same single argument.
    const auto back = SplitWindowsCommandLine(QuoteWindowsArgument(in));
    ASSERT_EQ(back.size(), 1u) << in;
    EXPECT_EQ(back[0], in);
  }
}

TEST(WindowsArgumentsTest, SplitsACommandLine) {
  EXPECT_EQ(SplitWindowsCommandLine(R"("C:\Program Files\a.exe" watchdog  "" x)"),
            (std::vector<std::string>{R"(C:\Program Files\a.exe)", "watchdog", "", "x"}));
  EXPECT_EQ(SplitWindowsCommandLine("  "), std::vector<std::string>{});
  EXPECT_EQ(SplitWindowsCommandLine(R"(a"b c"d)"), std::vector<std::string>{"ab cd"});
}

}  // namespace
}  // namespace ostrel::platform
