#include "core/json_string.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace ostrel::core {
namespace {

std::string quoted(std::string_view s, bool html) {
  std::string out;
  AppendJSONString(out, s, html);
  return out;
}

TEST(JSONStringTest, EscapesEveryKindOfSpecialByte) {
  struct Case {
    std::string in;
    bool html;
    std::string want;
  } cases[] = {
      {"", false, R"("")"},
      {"plain text", false, R"("plain text")"},
      {"a\"b\\c\nd\re\tf\x01g\x1f", false, R"("a\"b\\c\nd\re\tf\u0001g\u001f")"},
      {"<a href='x'>&</a>", false, R"("<a href='x'>&</a>")"},
      {"<a href='x'>&</a>", true, R"("\u003ca href='x'\u003e\u0026\u003c/a\u003e")"},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", false, "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
      {"line\xe2\x80\xa8sep\xe2\x80\xa9", false, R"("line\u2028sep\u2029")"},
      {"bad\xff byte \xc3", false, R"("bad\ufffd byte \ufffd")"},
      {"overlong \xc0\xaf surrogate \xed\xa0\x80", false, R"("overlong \ufffd\ufffd surrogate \ufffd\ufffd\ufffd")"},
      {"\x7f del", false, "\"\x7f del\""},
  };
  for (const Case& c : cases) EXPECT_EQ(quoted(c.in, c.html), c.want) << c.in;
}

// The sixteen-byte fast path must find a special byte wherever it sits in a block, and at the
// ragged end of the text.
TEST(JSONStringTest, SpecialBytesAtEveryOffsetOfABlock) {
  const std::string specials[] = {"\"", "\\", "\n", "\x01", "<", "\xe2\x80\xa8", "\xff", "\xc3\xa9"};
  for (const std::string& special : specials) {
    for (size_t at = 0; at < 40; ++at) {
      const std::string in = std::string(at, 'x') + special + std::string(39 - at, 'y');
      std::string slow = "\"" + std::string(at, 'x');
      slow += quoted(special, true).substr(1, quoted(special, true).size() - 2);
      slow += std::string(39 - at, 'y') + "\"";
      EXPECT_EQ(quoted(in, true), slow) << "special " << quoted(special, false) << " at " << at;
    }
  }
}

// Texts longer than the writer's internal buffer, with escapes straddling its refills.
TEST(JSONStringTest, LongTextsWithManyEscapes) {
  std::string in;
  std::string want = "\"";
  for (int i = 0; i < 3000; ++i) {
    in += "ab\"cd\x01" "e\xe2\x80\xa8";
    want += "ab\\\"cd\\u0001e\\u2028";
  }
  want += "\"";
  std::string out = "prefix:";
  AppendJSONString(out, in, false);
  EXPECT_TRUE(out == "prefix:" + want);  // too long to print
}

// Blocks holding several quotes and backslashes are escaped without leaving the block; texts of
// every density, and every mix with other specials, against a byte-at-a-time escape.
TEST(JSONStringTest, DenseQuotesAndBackslashesMatchAByteAtATimeEscape) {
  const std::string alphabet = "xy\"\\\n<";
  auto slow = [](const std::string& in, bool html) {
    std::string out = "\"";
    for (char c : in) {
      if (c == '"' || c == '\\')
        out += std::string("\\") + c;
      else if (c == '\n')
        out += "\\n";
      else if (c == '<' && html)
        out += "\\u003c";
      else
        out += c;
    }
    return out + "\"";
  };
  uint32_t seed = 12345;
  auto next = [&seed] { return seed = seed * 1103515245 + 12345, (seed >> 16) & 0x7fff; };
  for (int round = 0; round < 400; ++round) {
    // Up to 3000 bytes, so that many outputs cross the internal buffer's refills. `letters` sets
    // the mix: the first two letters only (plain), quotes and backslashes too, or everything.
    const size_t size = next() % (round < 200 ? 70 : 3000);
    const size_t letters = 2 + round % 5;
    std::string in;
    for (size_t i = 0; i < size; ++i) in += alphabet[next() % letters];
    for (bool html : {false, true}) ASSERT_EQ(quoted(in, html), slow(in, html)) << round;
  }
  std::string allQuotes = "\"";
  for (int i = 0; i < 16; ++i) allQuotes += "\\\"";
  EXPECT_EQ(quoted(std::string(16, '"'), false), allQuotes + "\"");
}

}  // namespace
}  // namespace ostrel::core
