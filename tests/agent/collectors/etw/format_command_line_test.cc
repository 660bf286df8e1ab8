#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "agent/collectors/etw/command_line.h"

namespace ostrel::agent::collectors::etw {
namespace {

using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

struct SplitCase {
  std::string line;
  std::vector<std::string> args;
};

void PrintTo(const SplitCase& c, std::ostream* os) { *os << c.line; }

class CommandLineSplitTest : public ::testing::TestWithParam<SplitCase> {};

TEST_P(CommandLineSplitTest, SplitsLikeTheSystem) {
  const SplitCase& c = GetParam();
  EXPECT_THAT(parseCommandLine(c.line), ElementsAreArray(c.args)) << c.line;
  event::TextList list{"stale", "entries", "from", "before", "the", "call", "here", "too"};
  parseCommandLine(c.line, list);
  EXPECT_THAT(list.ToVector(), ElementsAreArray(c.args)) << c.line;
}

INSTANTIATE_TEST_SUITE_P(Quoting, CommandLineSplitTest,
                         ::testing::Values(
                             // The published examples of the system's argument rules, after a program name.
                             SplitCase{R"(p "a b c" d e)", {"p", "a b c", "d", "e"}},
                             SplitCase{R"(p "ab\"c" "\\" d)", {"p", R"(ab"c)", R"(\)", "d"}},
                             SplitCase{R"(p a\\\b d"e f"g h)", {"p", R"(a\\\b)", "de fg", "h"}},
                             SplitCase{R"(p a\\\"b c d)", {"p", R"(a\"b)", "c", "d"}},
                             SplitCase{R"(p a\\\\"b c" d e)", {"p", R"(a\\b c)", "d", "e"}},
                             // Two quotes inside a quoted part: one literal quote, and the part ends there.
                             SplitCase{R"(p a"b"" c d)", {"p", R"(ab")", "c", "d"}},
                             SplitCase{R"(p """a b)", {"p", R"("a)", "b"}},
                             SplitCase{R"(p "a""b c" d)", {"p", R"(a"b)", "c d"}},
                             SplitCase{R"(p "" x)", {"p", "", "x"}},
                             SplitCase{R"(p "open to the end)", {"p", "open to the end"}},
                             SplitCase{R"(p a\\b\ c\)", {"p", R"(a\\b\)", R"(c\)"}},
                             SplitCase{"p\tx\t\ty", {"p", "x", "y"}}, SplitCase{"p x   ", {"p", "x"}}));

INSTANTIATE_TEST_SUITE_P(ProgramName, CommandLineSplitTest,
                         ::testing::Values(SplitCase{R"("C:\Program Files\a.exe" -x)",
                                                     {R"(C:\Program Files\a.exe)", "-x"}},
                                           // The quoted name ends at its closing quote; no escapes inside it.
                                           SplitCase{R"("C:\a b\"tail next)", {R"(C:\a b\)", "tail", "next"}},
                                           SplitCase{R"(C:\a\"b c)", {R"(C:\a\"b)", "c"}},
                                           SplitCase{R"(C:\Tools\a.exe -x)", {R"(C:\Tools\a.exe)", "-x"}},
                                           SplitCase{"  p x", {"", "p", "x"}}, SplitCase{"\"\"", {""}},
                                           SplitCase{"svchost.exe", {"svchost.exe"}}));

INSTANTIATE_TEST_SUITE_P(
    Text, CommandLineSplitTest,
    ::testing::Values(SplitCase{"\"C:\\\xC3\x9Cn\\\xD1\x84.exe\" \xE6\x97\xA5 \xF0\x9F\x98\x80",
                                {"C:\\\xC3\x9Cn\\\xD1\x84.exe", "\xE6\x97\xA5", "\xF0\x9F\x98\x80"}},
                      // Bytes that are not UTF-8 become U+FFFD, as in the conversion to UTF-16.
                      SplitCase{"p a\xFF"
                                "b \xC3",
                                {"p",
                                 "a\xEF\xBF\xBD"
                                 "b",
                                 "\xEF\xBF\xBD"}},
                      SplitCase{"", {}}, SplitCase{std::string("p a\0b", 5), {}}));

TEST(CommandLineLimitsTest, KeepsTheFirst8192Arguments) {
  std::string line = "p";
  for (int i = 0; i < 9000; ++i) line += " a" + std::to_string(i);
  const std::vector<std::string> args = parseCommandLine(line);
  ASSERT_EQ(args.size(), kMaxCommandLineArgs);
  EXPECT_EQ(args[0], "p");
  EXPECT_EQ(args.back(), "a8190");
}

TEST(CommandLineLimitsTest, CutsEachArgumentAt8192Utf16Units) {
  const std::string smiley = "\xF0\x9F\x98\x80";  // two UTF-16 units
  std::string pairs;
  for (int i = 0; i < 5000; ++i) pairs += smiley;
  const std::string longAscii(10000, 'a');
  const std::string straddling = std::string(8191, 'b') + smiley;

  const auto args = parseCommandLine("p " + longAscii + " \"" + pairs + "\" " + straddling + " " + longAscii);
  ASSERT_EQ(args.size(), 5u);
  EXPECT_EQ(args[1], std::string(8192, 'a'));
  EXPECT_EQ(args[2].size(), 4096 * smiley.size());
  // Only the first unit of the last character fits; alone it is not a character.
  EXPECT_EQ(args[3], std::string(8191, 'b') + "\xEF\xBF\xBD");
  // The cut drops only the rest of that argument.
  EXPECT_EQ(args[4], std::string(8192, 'a'));

  const std::string longName(9000, 'n');
  EXPECT_EQ(parseCommandLine(longName + " x")[0], std::string(8192, 'n'));
}

TEST(CommandLineLimitsTest, TextListReusesItsEntries) {
  event::TextList list;
  parseCommandLine("a b c d", list);
  parseCommandLine("x", list);
  EXPECT_THAT(list.ToVector(), ElementsAreArray({"x"}));
  parseCommandLine(std::string("x\0", 2), list);
  EXPECT_THAT(list.ToVector(), IsEmpty());
}

}  // namespace
}  // namespace ostrel::agent::collectors::etw
