#include "core/json_string.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace ostrel::core
