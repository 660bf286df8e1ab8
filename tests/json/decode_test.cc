#include <gtest/gtest.h>

#include "json/json.h"
#include "json/large_stack.h"

namespace ostrel::json {
namespace {

TEST(DecodeTest, Values) {
  core::Value v;
  ASSERT_TRUE(
      Decode(R"( {"b":[1,-2,18446744073709551615,1.5e2,true,null],"a":"x\u00e9\ud83d\ude00"} )", v).Ok());
  const auto& list = v.Find("b")->AsList();
  EXPECT_EQ(list[0], core::Value(1));
  EXPECT_EQ(list[1], core::Value(-2));
  EXPECT_EQ(list[2], core::Value(uint64_t{18446744073709551615U}));
  EXPECT_EQ(list[3], core::Value(150.0));
  EXPECT_EQ(list[4], core::Value(true));
  EXPECT_TRUE(list[5].IsNull());
  EXPECT_EQ(v.Find("a")->AsString(), "x\xc3\xa9\xf0\x9f\x98\x80");

  // Round trip through the encoder: keys come back sorted.
  auto text = JSONMarshal(v);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text, "{\"a\":\"x\xc3\xa9\xf0\x9f\x98\x80\",\"b\":[1,-2,18446744073709551615,150,true,null]}");
}

TEST(DecodeTest, ReplacementOfInvalidText) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"\"a\xff"
       "b\"",
       "a\xef\xbf\xbd"
       "b"},
      {R"("\ud800")", "\xef\xbf\xbd"},
      {R"("\udc00x")", "\xef\xbf\xbdx"},
      {R"("\ud800\u0041")",
       "\xef\xbf\xbd"
       "A"},
      {"\"\xed\xa0\x80\"", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
      {R"("\/\b\f\n\r\t\"\\")", "/\b\f\n\r\t\"\\"},
  };
  for (const auto& c : cases) {
    std::string s;
    ASSERT_TRUE(Decode(c.in, s).Ok()) << c.in;
    EXPECT_EQ(s, c.want) << c.in;
  }
}

TEST(DecodeTest, NullLeavesStringUnchangedOtherKindsFail) {
  std::string s = "before";
  EXPECT_TRUE(Decode(" null ", s).Ok());
  EXPECT_EQ(s, "before");
  EXPECT_EQ(Decode("12", s).Message(), "json: cannot unmarshal number into value of type string");
  EXPECT_EQ(Decode("{}", s).Message(), "json: cannot unmarshal object into value of type string");
  EXPECT_EQ(s, "before");
  core::Value v;
  EXPECT_EQ(Decode("1e400", v).Message(), "json: cannot unmarshal number 1e400 into value of type float64");
  ASSERT_TRUE(Decode("1e-400", v).Ok());
  EXPECT_EQ(v, core::Value(0.0));
}

TEST(DecodeTest, SyntaxErrors) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"", "unexpected end of JSON input"},
      {"   ", "unexpected end of JSON input"},
      {"[1,", "unexpected end of JSON input"},
      {"\"abc", "unexpected end of JSON input"},
      {"x", "invalid character 'x' looking for beginning of value"},
      {"[1,]", "invalid character ']' looking for beginning of value"},
      {"{1:2}", "invalid character '1' looking for beginning of object key string"},
      {"{\"a\" 1}", "invalid character '1' after object key"},
      {"{\"a\":1 \"b\"}", "invalid character '\"' after object key:value pair"},
      {"[1 2]", "invalid character '2' after array element"},
      {"1 2", "invalid character '2' after top-level value"},
      {"01", "invalid character '1' after top-level value"},
      {"-x", "invalid character 'x' in numeric literal"},
      {"1.x", "invalid character 'x' after decimal point in numeric literal"},
      {"1ex", "invalid character 'x' in exponent of numeric literal"},
      {"\"\\x\"", "invalid character 'x' in string escape code"},
      {"\"\\u12g4\"", "invalid character 'g' in \\u hexadecimal character escape"},
      {"\"a\nb\"", "invalid character '\\n' in string literal"},
      {"tru", "unexpected end of JSON input"},
      {"trux", "invalid character 'x' in literal true (expecting 'e')"},
      {"nil", "invalid character 'i' in literal null (expecting 'u')"},
      {"'a'", "invalid character '\\'' looking for beginning of value"},
      {"\x01", "invalid character '\\x01' looking for beginning of value"},
      {"\xff", "invalid character '\xc3\xbf' looking for beginning of value"},
      {"\x85", "invalid character '\\u0085' looking for beginning of value"},
  };
  for (const auto& c : cases) {
    core::Value v = "unchanged";
    core::Error err = Decode(c.in, v);
    EXPECT_EQ(err.Message(), c.want) << c.in;
    EXPECT_NE(core::As<SyntaxError>(err), nullptr) << c.in;
    EXPECT_EQ(v, core::Value("unchanged"));
    std::string s = "unchanged";
    EXPECT_EQ(Decode(c.in, s).Message(), c.want) << "string target: " << c.in;
  }
}

// On a 1 MB thread stack (the Windows default): the deepest text allowed decodes, and its value
// ends, without running out of stack; one level more fails cleanly.
TEST(DecodeTest, DepthLimitOnAOneMegabyteStack) {
  test::RunWithLargeStack(
      [] {
        std::string mixed;  // {"a":[{"a":[ ... 1 ... ]}]}
        for (int i = 0; i < kMaxDecodeDepth / 2; ++i) mixed += "{\"a\":[";
        mixed += "1";
        for (int i = 0; i < kMaxDecodeDepth / 2; ++i) mixed += "]}";
        const std::string arrays = std::string(kMaxDecodeDepth, '[') + std::string(kMaxDecodeDepth, ']');
        for (const std::string& ok : {arrays, mixed}) {
          EXPECT_TRUE(Valid(ok).Ok());
          core::Value v;
          ASSERT_TRUE(Decode(ok, v).Ok());
          int depth = 0;
          for (const core::Value* p = &v; p != nullptr; ++depth) {
            if (p->IsMap()) {
              p = p->Find("a");
            } else if (p->IsList() && !p->AsList().empty()) {
              p = &p->AsList().front();
            } else {
              p = nullptr;
            }
          }
          EXPECT_EQ(depth, ok == mixed ? kMaxDecodeDepth + 1 : kMaxDecodeDepth);
        }

        const std::string deep =
            std::string(kMaxDecodeDepth + 1, '[') + std::string(kMaxDecodeDepth + 1, ']');
        EXPECT_EQ(Valid(deep).Message(), "exceeded max depth");
        EXPECT_NE(core::As<SyntaxError>(Valid(deep)), nullptr);
        std::string objects;
        for (int i = 0; i <= kMaxDecodeDepth; ++i) objects += "{\"a\":";
        std::string s;
        EXPECT_EQ(Decode(objects, s).Message(), "exceeded max depth") << "checked before the end is reached";
        // A deep value already built when the text turns out bad is dropped with the error.
        core::Value untouched("kept");
        EXPECT_EQ(Decode("[" + arrays.substr(1, arrays.size() - 2) + ",x]", untouched).Message(),
                  "invalid character 'x' looking for beginning of value");
        EXPECT_EQ(untouched, core::Value("kept"));
      },
      size_t{1} << 20);
}

}  // namespace
}  // namespace ostrel::json
