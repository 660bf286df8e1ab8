#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "json/json.h"
#include "json/large_stack.h"

namespace ostrel::json::test {

struct Inner {
  int64_t N = 0;
};
struct Outer {
  std::unique_ptr<Inner> A;
};
struct Mixed {
  std::string Name;
  int32_t Count = 0;
  std::vector<std::string> Tags;
  std::string Secret;
  core::Value Any;
  std::optional<std::vector<int>> Absent;
  std::map<std::string, std::string> Labels;
  bool Flag = false;
};
struct Proc {
  int64_t Pid = 0;
  std::string Name;
};
struct Extra {
  std::string Guid;
};
struct Flat {
  std::unique_ptr<Proc> P;
  Extra X;
};
struct Holder {
  std::unique_ptr<Flat> F;
  float Ratio = 0;
};
struct Node {
  std::shared_ptr<Node> Next;
  int64_t V = 1;
};

}  // namespace ostrel::json::test

namespace ostrel::json {
using namespace test;  // NOLINT

template <>
struct Record<Inner> {
  static constexpr std::string_view kName = "test.Inner";
  static constexpr FieldDesc kFields[] = {Field<&Inner::N, "n", kAlways>()};
};
template <>
struct Record<Outer> {
  static constexpr std::string_view kName = "test.Outer";
  static constexpr FieldDesc kFields[] = {Field<&Outer::A, "a">()};
};
template <>
struct Record<Mixed> {
  static constexpr std::string_view kName = "test.Mixed";
  static constexpr FieldDesc kFields[] = {
      Field<&Mixed::Name, "name">(),
      Field<&Mixed::Count, "count", kAlways>(),
      Field<&Mixed::Tags, "tags", kAlways>(),
      Field<&Mixed::Secret, "-">(),
      Field<&Mixed::Any, "any">(),
      Field<&Mixed::Absent, "absent", kAlways>(),
      Field<&Mixed::Labels, "labels">(),
      Field<&Mixed::Flag, "flag">(),
  };
};
template <>
struct Record<Proc> {
  static constexpr std::string_view kName = "test.Proc";
  static constexpr FieldDesc kFields[] = {Field<&Proc::Pid, "pid">(), Field<&Proc::Name, "name">()};
};
template <>
struct Record<Extra> {
  static constexpr std::string_view kName = "test.Extra";
  static constexpr FieldDesc kFields[] = {Field<&Extra::Guid, "guid">()};
};
template <>
struct Record<Flat> {
  static constexpr std::string_view kName = "test.Flat";
  static constexpr FieldDesc kFields[] = {Embedded<&Flat::P>(), Embedded<&Flat::X>()};
};
template <>
struct Record<Holder> {
  static constexpr std::string_view kName = "test.Holder";
  static constexpr FieldDesc kFields[] = {Field<&Holder::F, "f">(), Field<&Holder::Ratio, "ratio">()};
};
template <>
struct Record<Node> {
  static constexpr std::string_view kName = "test.Node";
  static constexpr FieldDesc kFields[] = {Field<&Node::Next, "next">(), Field<&Node::V, "v">()};
};

namespace test {
namespace {

template <class T>
std::string Marshal(const T& v) {
  auto r = JSONMarshal(v);
  EXPECT_TRUE(r.ok()) << r.error().Message();
  return r.ok() ? *r : std::string();
}

TEST(EncodeTest, EmptinessRuleOnRecords) {
  Outer o;
  EXPECT_EQ(Marshal(o), "{}") << "absent reference";
  o.A = std::make_unique<Inner>();
  EXPECT_EQ(Marshal(o), "{}") << "a record whose only member holds 0 is empty even without omitempty";
  o.A->N = 7;
  EXPECT_EQ(Marshal(o), R"({"a":{"n":7}})");
  EXPECT_EQ(Marshal(Inner{}), R"({"n":0})") << "a member without omitempty is always written";
}

TEST(EncodeTest, MembersKeysAndKinds) {
  Mixed m;
  EXPECT_EQ(Marshal(m), R"({"count":0,"tags":[],"absent":null})");
  m.Name = "x";
  m.Secret = "never";
  m.Tags = {"a", "b"};
  m.Any = core::Value(core::Value::Map{});
  m.Absent = std::vector<int>{};
  m.Labels = {{"k", ""}};
  m.Flag = true;
  EXPECT_EQ(Marshal(m),
            R"({"name":"x","count":0,"tags":["a","b"],"absent":[],"labels":{"k":""},"flag":true})")
      << "an empty any value is omitted; map values are written even when empty";
  m.Any = core::Value(core::Value::Map{{"z", core::Value()}, {"a", 0}});
  EXPECT_EQ(
      Marshal(m),
      R"({"name":"x","count":0,"tags":["a","b"],"any":{"a":0,"z":null},"absent":[],"labels":{"k":""},"flag":true})");
}

TEST(EncodeTest, EmbeddedRecordsFlatten) {
  Holder h;
  h.F = std::make_unique<Flat>();
  EXPECT_EQ(Marshal(h), "{}");
  h.F->X.Guid = "g";
  EXPECT_EQ(Marshal(h), R"({"f":{"guid":"g"}})") << "an absent embedded reference contributes nothing";
  h.F->P = std::make_unique<Proc>();
  h.F->P->Pid = 12;
  EXPECT_EQ(Marshal(h), R"({"f":{"pid":12,"guid":"g"}})");
  h.F->X.Guid.clear();
  h.Ratio = 0.1F;
  EXPECT_EQ(Marshal(h), R"({"f":{"pid":12},"ratio":0.1})");
}

TEST(EncodeTest, MapsSortByteWise) {
  std::map<std::string, int> m{{"b", 1}, {"a", 2}, {"B", 3}, {"\xc3\xa9", 4}};
  EXPECT_EQ(Marshal(m), "{\"B\":3,\"a\":2,\"b\":1,\"\xc3\xa9\":4}");
  std::map<int, std::string> ints{{1, "x"}, {10, "y"}, {2, "z"}, {-1, "w"}};
  EXPECT_EQ(Marshal(ints), R"({"-1":"w","1":"x","10":"y","2":"z"})");
  std::map<std::string, int, std::greater<>> reversed{{"a", 1}, {"b", 2}};
  EXPECT_EQ(Marshal(reversed), R"({"a":1,"b":2})");
}

TEST(EncodeTest, Strings) {
  struct Case {
    std::string in;
    bool html;
    std::string want;
  };
  const Case cases[] = {
      {"a<b&c", false, R"("a<b&c")"},
      {"a<b>&c", true, R"("a\u003cb\u003e\u0026c")"},
      {"q\"b\\", false, R"("q\"b\\")"},
      {"\n\r\t\b\x01\x1f", false, R"("\n\r\t\u0008\u0001\u001f")"},
      {"\xe2\x80\xa8\xe2\x80\xa9", false, R"("\u2028\u2029")"},
      {"\xff", false, R"("\ufffd")"},
      {"\x7f\xc3\xa9", false, "\"\x7f\xc3\xa9\""},
  };
  for (const auto& c : cases) {
    auto r = Encode(c.in, c.html);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, c.want + "\n") << c.in;
  }
}

TEST(EncodeTest, NumbersAndNull) {
  EXPECT_EQ(Marshal(int64_t{-9223372036854775807 - 1}), "-9223372036854775808");
  EXPECT_EQ(Marshal(uint64_t{18446744073709551615U}), "18446744073709551615");
  EXPECT_EQ(Marshal(uint16_t{65535}), "65535");
  EXPECT_EQ(Marshal(std::unique_ptr<int>()), "null");
  EXPECT_EQ(Marshal(std::vector<int>{}), "[]");
  EXPECT_EQ(Marshal(core::Value()), "null");
}

TEST(EncodeTest, MarshalHasNoTrailingNewlineEncodeHasOne) {
  auto m = JSONMarshal(std::string("<x>"));
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(*m, "\"<x>\"");
  auto e = Encode(std::string("<x>"), true);
  ASSERT_TRUE(e.ok());
  EXPECT_EQ(*e, "\"\\u003cx\\u003e\"\n");
}

TEST(EncodeTest, NonFiniteFailsWithoutOutput) {
  struct Case {
    double v;
    std::string want;
  };
  const Case cases[] = {{std::nan(""), "json: unsupported value: NaN"},
                        {std::numeric_limits<double>::infinity(), "json: unsupported value: +Inf"},
                        {-std::numeric_limits<double>::infinity(), "json: unsupported value: -Inf"}};
  for (const auto& c : cases) {
    std::string out = "kept";
    core::Error err = AppendJSON(out, std::vector<double>{1, c.v}, false);
    EXPECT_EQ(err.Message(), c.want);
    EXPECT_EQ(out, "kept") << "no partial output";
  }
  auto r = JSONMarshal(std::numeric_limits<float>::quiet_NaN());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "json: unsupported value: NaN");
}

struct Temp {
  int64_t v = 0;
  bool fail = false;
  static constexpr std::string_view kJSONTypeName = "test.Temp";
  core::Result<std::string> MarshalJSON() const {
    if (fail) return core::Error::New("sensor offline");
    return "{ \"v\" : [ " + std::to_string(v) + " , \"<\" ] }";
  }
};
struct Level {
  std::string name;
  static constexpr std::string_view kJSONTypeName = "test.Level";
  core::Result<std::string> MarshalText() const {
    if (name.empty()) return core::Error::New("no level");
    return "L:" + name;
  }
};
struct BadForm {
  static constexpr std::string_view kJSONTypeName = "test.BadForm";
  core::Result<std::string> MarshalJSON() const { return std::string("{oops}"); }
};

TEST(EncodeTest, OwnForms) {
  Temp t{5};
  EXPECT_EQ(Marshal(t), R"({"v":[5,"<"]})") << "whitespace removed";
  auto html = Encode(t, true);
  ASSERT_TRUE(html.ok());
  EXPECT_EQ(*html, "{\"v\":[5,\"\\u003c\"]}\n");
  EXPECT_EQ(Marshal(std::shared_ptr<Temp>()), "null");
  EXPECT_EQ(Marshal(Level{"hi\""}), R"("L:hi\"")");

  t.fail = true;
  EXPECT_EQ(JSONMarshal(std::vector<Temp>{t}).error().Message(),
            "json: error calling MarshalJSON for type test.Temp: sensor offline");
  EXPECT_EQ(JSONMarshal(Level{}).error().Message(),
            "json: error calling MarshalText for type test.Level: no level");
  EXPECT_EQ(
      JSONMarshal(BadForm{}).error().Message(),
      "json: error calling MarshalJSON for type test.BadForm: invalid character 'o' looking for beginning of "
      "object key string");
}

TEST(EncodeTest, UnsupportedKindAndCycle) {
  EXPECT_EQ(JSONMarshal(std::complex<double>(1, 2)).error().Message(), "json: unsupported type: complex128");
  auto n = std::make_shared<Node>();
  n->Next = n;
  auto r = JSONMarshal(n);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "json: unsupported value: encountered a cycle via *test.Node");
  n->Next.reset();  // break the cycle so the node is freed

  // A long chain without a cycle is fine.
  auto head = std::make_shared<Node>();
  auto tail = head;
  for (int i = 0; i < 1500; ++i) tail = tail->Next = std::make_shared<Node>();
  auto ok = JSONMarshal(head);
  EXPECT_TRUE(ok.ok());
  while (head) head = std::exchange(head->Next, nullptr);
}

TEST(EncodeTest, ValueNestedTooDeepIsAFault) {
  RunWithLargeStack([] {
    core::Value v;
    for (int i = 0; i < kMaxEncodeDepth; ++i) {
      core::Value::List wrap;
      wrap.push_back(std::move(v));
      v = core::Value(std::move(wrap));
    }
    std::string out;
    EXPECT_TRUE(AppendJSON(out, v, false).Ok()) << "the decoder's limit can be written back";
    EXPECT_EQ(out.size(), 2U * kMaxEncodeDepth + 4);
    core::Value::List wrap;
    wrap.push_back(std::move(v));
    v = core::Value(std::move(wrap));
    out = "kept";
    EXPECT_THROW((void)AppendJSON(out, v, false), NestingFault);
    EXPECT_EQ(out, "kept");
  });
}

struct Nested {
  static constexpr std::string_view kJSONTypeName = "test.Nested";
  core::Result<std::string> MarshalJSON() const { return JSONMarshal(std::vector<std::string>{"in"}); }
};

TEST(EncodeTest, NestedMarshalInsideOwnFormKeepsOuterBuffer) {
  EXPECT_EQ(Marshal(std::vector<Nested>(2)), R"([["in"],["in"]])");
}

}  // namespace
}  // namespace test
}  // namespace ostrel::json
