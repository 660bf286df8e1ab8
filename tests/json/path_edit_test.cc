#include "json/path_edit.h"

#include <gtest/gtest.h>

#include <string>

namespace ostrel::json {
namespace {

TEST(PathEditTest, ReplacesInPlaceOrAppendsAtTheEndOfTheEnclosingObject) {
  struct Case {
    std::string doc, path, value, want;
  };
  const Case cases[] = {
      // Replaced where it stands, whatever the old value's kind; neighbours untouched.
      {R"({"@timestamp":"a","tags":["x"]})", "@timestamp", R"("b")", R"({"@timestamp":"b","tags":["x"]})"},
      {R"({"event":{"code":4,"start":{"x":[1,{"y":"}"}]},"end":"e"}})", "event.start", R"("s")",
       R"({"event":{"code":4,"start":"s","end":"e"}})"},
      {R"({"a":{"b":1},"c":2})", "a", "7", R"({"a":7,"c":2})"},
      // Appended last in its object; whitespace in the document is kept.
      {R"({"event":{"code":4},"host":{}})", "event.end", R"("e")",
       R"({"event":{"code":4,"end":"e"},"host":{}})"},
      {" { \"event\" : { \"code\" : 4 } } ", "event.end", "1",
       " { \"event\" : { \"code\" : 4 ,\"end\":1} } "},
      // Missing parents are created at the end of the deepest existing object.
      {R"({"agent":{"id":"i"},"@timestamp":"t"})", "ostrel.repeat.count", "4",
       R"({"agent":{"id":"i"},"@timestamp":"t","ostrel":{"repeat":{"count":4}}})"},
      {R"({"ostrel":{"agent":{"cpu_usage":0}}})", "ostrel.repeat.count", "4",
       R"({"ostrel":{"agent":{"cpu_usage":0},"repeat":{"count":4}}})"},
      {"{}", "a.b", "null", R"({"a":{"b":null}})"},
      {R"({"e":{ }})", "e.x", "1", R"({"e":{ "x":1}})"},
      // Names are compared decoded; a name of the path is not found inside string values or deeper.
      {R"({"ev\u0065nt":{"code":1}})", "event.code", "2", R"({"ev\u0065nt":{"code":2}})"},
      {R"({"x":"\"event\":{","y":{"event":1}})", "event", "2",
       R"({"x":"\"event\":{","y":{"event":1},"event":2})"},
      // The first of duplicate names is edited.
      {R"({"a":1,"a":2})", "a", "3", R"({"a":3,"a":2})"},
      // New names are written as JSON strings.
      {R"({})", "q\"", "1", R"({"q\"":1})"},
  };
  for (const auto& c : cases) {
    std::string doc = c.doc;
    ASSERT_FALSE(SetRaw(doc, c.path, c.value)) << c.doc << " " << c.path;
    EXPECT_EQ(doc, c.want) << c.doc << " " << c.path;
  }
}

TEST(PathEditTest, FailuresLeaveTheDocumentUnchanged) {
  struct Case {
    std::string doc, path, want;
  };
  const Case cases[] = {
      {R"({"a":1})", "", R"(cannot set "": empty path member)"},
      {R"({"a":1})", "a..b", R"(cannot set "a..b": empty path member)"},
      {R"({"a":1})", "a.", R"(cannot set "a.": empty path member)"},
      {R"(["a"])", "a", R"(cannot set "a": the document is not an object)"},
      {"", "a", R"(cannot set "a": the document is not an object)"},
      {R"({"a":"text"})", "a.b", R"(cannot set "a.b": "a" is not an object)"},
      {R"({"a":[1]})", "a.b", R"(cannot set "a.b": "a" is not an object)"},
      {R"({"x":1)", "a", R"(cannot set "a": malformed JSON at offset 0)"},
      {R"({"x":"unterminated})", "a", R"(cannot set "a": malformed JSON at offset 0)"},
      {R"({"x":{"y":[1,2})", "a", R"(cannot set "a": malformed JSON at offset 0)"},
      {R"({"x":,"a":1})", "a", R"(cannot set "a": malformed JSON at offset 0)"},
      {R"({x:1})", "a", R"(cannot set "a": malformed JSON at offset 0)"},
      {R"({"x" 1})", "a", R"(cannot set "a": malformed JSON at offset 0)"},
      {R"({"x":1 "a":2})", "a", R"(cannot set "a": malformed JSON at offset 0)"},
      {R"({"e":{"x" 1}})", "e.a", R"(cannot set "e.a": malformed JSON at offset 5)"},
  };
  for (const auto& c : cases) {
    std::string doc = c.doc;
    const core::Error err = SetRaw(doc, c.path, "1");
    ASSERT_TRUE(err) << c.doc << " " << c.path;
    EXPECT_EQ(err.Message(), c.want);
    EXPECT_EQ(doc, c.doc);
  }
}

TEST(PathEditTest, DeepNestingIsSkippedWithoutRecursion) {
  // Far deeper than any recursive reader could follow on a 1 MB stack.
  const size_t depth = 2'000'000;
  std::string doc = "{\"deep\":" + std::string(depth, '[') + std::string(depth, ']') + "}";
  ASSERT_FALSE(SetRaw(doc, "added", "1"));
  EXPECT_EQ(doc.substr(doc.size() - 12), "],\"added\":1}");
}

}  // namespace
}  // namespace ostrel::json
