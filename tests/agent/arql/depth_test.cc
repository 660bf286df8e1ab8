// Query texts that grow the parse tree: whatever the parser accepts must parse and evaluate on a
// 1 MB thread stack (the Windows default), and deeper trees are refused as a parse error.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "agent/arql/engine/ast.h"
#include "agent/arql/engine/engine.h"
#include "agent/arql/engine/parser.h"
#include "engine_fixture.h"
#include "json/large_stack.h"

namespace ostrel::agent::arql {
namespace {

constexpr size_t kWindowsThreadStack = size_t{1} << 20;

std::string Repeat(std::string_view s, int n) {
  std::string out;
  out.reserve(s.size() * static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

std::string Column(const std::string& expr) { return "SELECT " + expr + " AS x FROM scope()"; }

// `inner` inside n levels of `open` ... `close`, built in linear time.
std::string Nested(int n, std::string_view open, std::string_view inner, std::string_view close) {
  return Repeat(open, n) + std::string(inner) + Repeat(close, n);
}

// A query whose tree grows with n, in each way the grammar allows.
struct Shape {
  std::string name;
  std::function<std::string(int)> query;
  int atLeast = 30;  // levels a person may write by hand, which must stay accepted
};

const std::vector<Shape>& Shapes() {
  static const std::vector<Shape> shapes = {
      {"sum", [](int n) { return Column("1" + Repeat("+1", n)); }},
      {"difference", [](int n) { return Column("1" + Repeat(" -1", n)); }},
      {"product", [](int n) { return Column("1" + Repeat("*1", n)); }},
      {"comparison", [](int n) { return Column("1" + Repeat("=1", n)); }},
      {"index", [](int n) { return Column("(1,)" + Repeat("[0]", n)); }},
      {"member", [](int n) { return Column("dict(a=1)" + Repeat(".a", n)); }},
      {"negated brackets", [](int n) { return Column(Repeat("-(", n) + "1" + Repeat(")", n)); }},
      {"not", [](int n) { return Column(Repeat("NOT ", n) + "TRUE"); }},
      {"calls", [](int n) { return Column(Repeat("len(list=", n) + "'x'" + Repeat(")", n)); }},
      {"where", [](int n) { return "SELECT * FROM range(end=1) WHERE 1" + Repeat("+1", n) + " > 0"; }},
      {"sub-queries",
       [](int n) { return Nested(n, "SELECT {", "SELECT 1 AS x FROM scope()", "} AS x FROM scope()"); }, 16},
      {"sub-queries in sums",
       [](int n) {
         return Nested(n, "SELECT len(list={", "SELECT 1 AS x FROM scope()",
                       "})" + Repeat("+1", 12) + " AS x FROM scope()");
       },
       4},
      {"argument sub-queries",
       [](int n) {
         return Nested(n, "SELECT * FROM foreach(row={SELECT 1 FROM scope()}, query={",
                       "SELECT * FROM range(end=1)", "})");
       },
       16},
  };
  return shapes;
}

bool Parses(const std::string& text) { return ParseStatement(text).ok(); }

// Runs the query on a thread with the stack a Windows thread gets; the rows as JSON.
std::vector<std::string> RunOnSmallStack(const std::string& text) {
  std::vector<std::string> rows;
  json::test::RunWithLargeStack(
      [&] {
        auto st = Parse(text);
        ASSERT_TRUE(st.ok()) << st.error().Message();
        auto scope = testing::TestScope();
        core::Error err = Run(core::Context::Background(), *st, scope, [&](Value row) {
          rows.push_back(ToJSON(row));
          return true;
        });
        EXPECT_FALSE(err) << err.Message();
        scope->Close();
      },
      kWindowsThreadStack);
  return rows;
}

TEST(DepthTest, LongOperatorChainsAreRefused) {
  // Twelve thousand terms used to parse and then overflow the stack of the evaluating thread.
  for (const auto& shape : Shapes()) {
    auto st = ParseStatement(shape.query(12000));
    ASSERT_FALSE(st.ok()) << shape.name;
    EXPECT_NE(st.error().Message().find("query nested too deeply"), std::string::npos)
        << shape.name << ": " << st.error().Message();
  }
}

TEST(DepthTest, DeepestAcceptedTreesEvaluateOnAOneMegabyteStack) {
  for (const auto& shape : Shapes()) {
    int n = 0;
    while (n < 2000 && Parses(shape.query(n + 1))) ++n;
    ASSERT_LT(n, 2000) << shape.name << " is never refused";
    EXPECT_GE(n, shape.atLeast) << shape.name;
    ::testing::Test::RecordProperty(shape.name, n);
    const auto rows = RunOnSmallStack(shape.query(n));
    EXPECT_FALSE(rows.empty()) << shape.name << " at " << n;
    if (shape.name == "sum") {
      EXPECT_EQ(rows, std::vector<std::string>{fmt::format(R"({{"x":{}}})", n + 1)});
    }
  }
}

TEST(DepthTest, AndOrChainsOfAnyLengthEvaluateOnAOneMegabyteStack) {
  // A long list of alternatives is one node, not a tree as deep as the list is long.
  const std::string alternatives =
      "SELECT * FROM range(end=3) WHERE " + Repeat("_value = 7 OR ", 20000) + "_value = 1";
  EXPECT_EQ(RunOnSmallStack(alternatives), std::vector<std::string>{R"({"_value":1})"});
  const std::string conditions =
      "SELECT * FROM range(end=3) WHERE " + Repeat("_value > 0 AND ", 20000) + "_value < 2";
  EXPECT_EQ(RunOnSmallStack(conditions), std::vector<std::string>{R"({"_value":1})"});
  const std::string bars =
      "SELECT * FROM range(end=3) WHERE " + Repeat("_value = 7 || ", 20000) + "_value = 2";
  EXPECT_EQ(RunOnSmallStack(bars), std::vector<std::string>{R"({"_value":2})"});
}

// Every node's text is a view into the one query text: copies from the start of a chain to each
// of its nodes grew with the square of the chain's length.
TEST(DepthTest, NodeTextsAreViewsOfTheQueryText) {
  const std::string text = "SELECT 1+2+3 AS a, x[0].y, {SELECT 4*5 FROM scope()} FROM scope() WHERE b AND c";
  auto st = ParseStatement(text);
  ASSERT_TRUE(st.ok()) << st.error().Message();
  const std::string& owned = (*st)->text;
  size_t nodes = 0;
  const std::function<void(const ast::Node&)> walk = [&](const ast::Node& n) {
    ++nodes;
    EXPECT_GE(n.text.data(), owned.data()) << n.text;
    EXPECT_LE(n.text.data() + n.text.size(), owned.data() + owned.size()) << n.text;
    for (const auto& c : n.children) walk(*c);
    if (n.select) {
      for (const auto& col : n.select->columns) {
        if (col.expr) walk(*col.expr);
      }
    }
  };
  for (const auto& col : (*st)->select->columns) walk(*col.expr);
  walk(*(*st)->select->where);
  EXPECT_GE(nodes, 12u);
  EXPECT_EQ((*st)->select->columns[0].expr->text, "1+2+3");
  EXPECT_EQ((*st)->select->columns[1].name, "x[0].y");
}

}  // namespace
}  // namespace ostrel::agent::arql
