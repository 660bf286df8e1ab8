#include "core/log.h"

#include <gtest/gtest.h>

#include <regex>

#include "core/json_string.h"
#include "core/task.h"

namespace ostrel::log {
namespace {

TEST(LogTest, LineHasLevelFieldsTimeCallerMessageInOrder) {
  CaptureForTest capture(Level::kInfo);
  Info().Str("FilePath", "C:\\x\"y").Int("status_code", -3).Uint("n", 7).Bool("ok", true)
      .Err(core::Error::New("boom")).Err(core::Error()).Msg("Batch sent");
  Debug().Msg("dropped below level");
  auto lines = capture.Lines();
  ASSERT_EQ(lines.size(), 1u);
  std::regex want(
      R"(\{"level":"info","FilePath":"C:\\\\x\\"y","status_code":-3,"n":7,"ok":true,"error":"boom",)"
      R"("time":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{1,3})?Z","message":"Batch sent"\})");
  EXPECT_TRUE(std::regex_match(lines[0], want)) << lines[0];

  SetCallerEnabled(true);
  Warn().Msg("with caller");
  SetCallerEnabled(false);
  EXPECT_TRUE(capture.Lines().back().find(R"("caller":")") != std::string::npos);
  EXPECT_TRUE(capture.Lines().back().find("log_test.cc:") != std::string::npos);
  EXPECT_EQ(capture.WithMessage("with caller").size(), 1u);
}

TEST(LogTest, PanicThrowsAfterWriting) {
  CaptureForTest capture;
  EXPECT_THROW(Panic().Msg("bad state"), core::PanicError);
  EXPECT_EQ(capture.WithMessage("bad state").size(), 1u);
}

TEST(LogTest, ParseLevel) {
  EXPECT_EQ(ParseLevel("WARN"), Level::kWarn);
  EXPECT_EQ(ParseLevel("disabled"), Level::kDisabled);
  EXPECT_EQ(ParseLevel("-1"), Level::kTrace);
  EXPECT_EQ(ParseLevel("3"), Level::kError);
  EXPECT_EQ(ParseLevel("128"), std::nullopt);
  EXPECT_EQ(ParseLevel("verbose"), std::nullopt);
  EXPECT_EQ(ParseLevel(""), std::nullopt);
}

TEST(JSONStringTest, Escapes) {
  struct Case {
    std::string in;
    bool html;
    std::string want;
  } cases[] = {
      {"a<b&c>", false, R"("a<b&c>")"},
      {"a<b&c>", true, R"("a\u003cb\u0026c\u003e")"},
      {"q\"b\\n\n\r\t\b\x1f\x7f", false, "\"q\\\"b\\\\n\\n\\r\\t\\u0008\\u001f\x7f\""},
      {"\xe2\x80\xa8\xe2\x80\xa9", false, R"("\u2028\u2029")"},
      {"\xff", false, R"("\ufffd")"},
      {"\xc3\xa9t\xc3", false, "\"\xc3\xa9t\\ufffd\""},
      {"\xed\xa0\x80", false, R"("\ufffd\ufffd\ufffd")"},  // encoded surrogate half
      {"\xf0\x9f\x98\x80", false, "\"\xf0\x9f\x98\x80\""},
  };
  for (const auto& c : cases) {
    std::string out;
    core::AppendJSONString(out, c.in, c.html);
    EXPECT_EQ(out, c.want);
  }
}

}  // namespace
}  // namespace ostrel::log
