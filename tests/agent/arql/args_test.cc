#include "agent/arql/engine/args.h"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>
#include <vector>

namespace ostrel::agent::arql {
namespace {

struct Record {
  std::string Name;
  int64_t Pid = 0;
  std::vector<std::string> Arguments;
  std::optional<Dict> Env;
  std::optional<LazyArg> Later;
  bool Flag = false;
  double Ratio = 0;
  uint64_t Big = 0;
};

const ArgParser<Record>& Parser() {
  static const ArgParser<Record> parser = ArgParser<Record>()
                                              .Required("name", &Record::Name, "A name.")
                                              .Optional("pid", &Record::Pid, "A process.")
                                              .Required("arguments", &Record::Arguments, "The arguments.")
                                              .Optional("env", &Record::Env, "Environment.")
                                              .Optional("later", &Record::Later, "Evaluated by the callee.")
                                              .Optional("flag", &Record::Flag, "A switch.")
                                              .Optional("ratio", &Record::Ratio, "A ratio.")
                                              .Optional("big", &Record::Big, "Unsigned.");
  return parser;
}

class CountingLazy : public LazyValue {
 public:
  explicit CountingLazy(Value v) : v_(std::move(v)) {}
  Value Reduce(const core::Context&) const override {
    ++count;
    return v_;
  }
  std::string Text() const override { return "counting"; }
  mutable std::atomic<int> count{0};

 private:
  Value v_;
};

Dict base() { return Dict{{"name", Value("n")}, {"arguments", Value(List{Value("a"), Value("b")})}}; }

TEST(ArgParserTest, FillsTheRecord) {
  Dict args = base();
  args.Set("pid", Value("42"));
  args.Set("env", Value(Dict{{"K", Value("v")}}));
  args.Set("flag", Value(1));
  args.Set("ratio", Value(2));
  args.Set("big", Value(uint64_t{18446744073709551615u}));
  Record r;
  ASSERT_TRUE(Parser().Parse(core::Context::Background(), args, r).Ok());
  EXPECT_EQ(r.Name, "n");
  EXPECT_EQ(r.Pid, 42);
  EXPECT_EQ(r.Arguments, (std::vector<std::string>{"a", "b"}));
  ASSERT_TRUE(r.Env);
  EXPECT_EQ(r.Env->Find("K")->AsString(), "v");
  EXPECT_TRUE(r.Flag);
  EXPECT_EQ(r.Ratio, 2.0);
  EXPECT_EQ(r.Big, 18446744073709551615u);
  EXPECT_FALSE(r.Later);
}

TEST(ArgParserTest, Errors) {
  struct Case {
    std::string remove;
    std::string key;
    Value value;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"name", "", Value(), "missing required argument \"name\""},
      {"arguments", "", Value(), "missing required argument \"arguments\""},
      {"", "bogus", Value(1), "unexpected argument \"bogus\""},
      {"", "pid", Value("abc"), "argument \"pid\": cannot convert string \"abc\" to int64"},
      {"", "pid", Value(1.5), "argument \"pid\": cannot convert float to int64"},
      {"", "big", Value(-1), "argument \"big\": cannot convert int to uint64"},
      {"", "arguments", Value(List{Value("a"), Value(List{})}),
       "argument \"arguments\": cannot convert list to list of strings"},
      {"", "arguments", Value(), "argument \"arguments\": cannot convert null to list of strings"},
      {"", "env", Value("x=1"), "argument \"env\": cannot convert string \"x=1\" to dict"},
      {"", "flag", Value("yes"), "argument \"flag\": cannot convert string \"yes\" to bool"},
      {"", "name", Value(Dict{}), "argument \"name\": cannot convert dict to string"},
  };
  for (const auto& c : cases) {
    Dict args;
    const Dict all = base();
    for (const auto& [k, v] : all.Items()) {
      if (k != c.remove) args.Set(k, v);
    }
    if (!c.key.empty()) args.Set(c.key, c.value);
    Record r;
    core::Error err = Parser().Parse(core::Context::Background(), args, r);
    EXPECT_EQ(err.Message(), c.message) << c.key << c.remove;
  }
}

TEST(ArgParserTest, OptionalNullCountsAsAbsent) {
  Dict args = base();
  args.Set("pid", Value());
  args.Set("env", Value());
  Record r;
  ASSERT_TRUE(Parser().Parse(core::Context::Background(), args, r).Ok());
  EXPECT_EQ(r.Pid, 0);
  EXPECT_FALSE(r.Env);
}

TEST(ArgParserTest, LazyArgumentsWaitForTheCallee) {
  auto later = std::make_shared<CountingLazy>(Value(Dict{{"A", Value("1")}}));
  auto name = std::make_shared<CountingLazy>(Value("from lazy"));
  Dict args = base();
  args.Set("later", Value(std::shared_ptr<const LazyValue>(later)));
  args.Set("name", Value(std::shared_ptr<const LazyValue>(name)));
  Record r;
  ASSERT_TRUE(Parser().Parse(core::Context::Background(), args, r).Ok());
  EXPECT_EQ(r.Name, "from lazy");
  EXPECT_EQ(name->count, 1);
  EXPECT_EQ(later->count, 0);
  ASSERT_TRUE(r.Later);
  Value v = r.Later->Evaluate(core::Context::Background());
  EXPECT_EQ(later->count, 1);
  EXPECT_EQ(v.AsDict().Find("A")->AsString(), "1");
}

TEST(ArgParserTest, RestCollectsUndeclaredInOrder) {
  struct Free {
    Dict Rest;
  };
  auto parser = ArgParser<Free>().Rest(&Free::Rest);
  Free f;
  ASSERT_TRUE(parser.Parse(core::Context::Background(), Dict{{"z", Value(1)}, {"a", Value(2)}}, f).Ok());
  ASSERT_EQ(f.Rest.Size(), 2u);
  EXPECT_EQ(f.Rest.Items()[0].first, "z");
  EXPECT_EQ(f.Rest.Items()[1].first, "a");
}

TEST(ArgParserTest, Describe) {
  auto info = Parser().Describe();
  ASSERT_EQ(info.size(), 8u);
  EXPECT_EQ(info[0].Name, "name");
  EXPECT_EQ(info[0].Type, "string");
  EXPECT_TRUE(info[0].Required);
  EXPECT_EQ(info[2].Type, "list of strings");
  EXPECT_EQ(info[3].Type, "dict");
  EXPECT_FALSE(info[3].Required);
  EXPECT_EQ(info[4].Type, "lazy expression");
  EXPECT_EQ(info[4].Doc, "Evaluated by the callee.");
}

}  // namespace
}  // namespace ostrel::agent::arql
