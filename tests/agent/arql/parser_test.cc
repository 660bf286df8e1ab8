#include "agent/arql/engine/parser.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ostrel::agent::arql {
namespace {

using ast::Node;
using ast::NodeKind;

// A compact rendering of an expression tree: (AND a (OR b c)), (= x 1), (call f a=...).
std::string Shape(const Node& n) {
  auto kids = [&](std::string head) {
    for (const auto& c : n.children) head += " " + Shape(*c);
    return "(" + head + ")";
  };
  switch (n.kind) {
    case NodeKind::kAnd:
      return kids("AND");
    case NodeKind::kOr:
      return kids("OR");
    case NodeKind::kNot:
      return kids("NOT");
    case NodeKind::kCompare:
    case NodeKind::kArith:
      return kids(n.op);
    case NodeKind::kNegate:
      return kids("neg");
    case NodeKind::kMember:
      return kids("." + n.name);
    case NodeKind::kIndex:
      return kids(n.colon ? "slice" : "index");
    case NodeKind::kList:
      return kids("list");
    case NodeKind::kSubquery:
      return "{" + std::string(n.select->text) + "}";
    case NodeKind::kLiteral:
      if (n.literal.IsString()) return "'" + n.literal.AsString() + "'";
      if (n.literal.IsInt()) return std::to_string(n.literal.AsInt());
      if (n.literal.IsDouble()) return "f" + std::to_string(n.literal.AsDouble());
      if (n.literal.IsBool()) return n.literal.AsBool() ? "TRUE" : "FALSE";
      if (n.literal.IsUint()) return "u" + std::to_string(n.literal.AsUint());
      return "NULL";
    case NodeKind::kSymbol: {
      std::string s;
      for (const auto& part : n.names) s += (s.empty() ? "" : ".") + part;
      for (const auto& call : n.calls) {
        s += "(";
        for (size_t i = 0; i < call.size(); ++i)
          s += (i ? "," : "") + call[i].name + "=" + Shape(*call[i].value);
        s += ")";
      }
      return s;
    }
  }
  return "?";
}

std::shared_ptr<const ast::Statement> MustParse(std::string_view text) {
  auto st = ParseStatement(text);
  EXPECT_TRUE(st.ok()) << text << ": " << (st.ok() ? "" : st.error().Message());
  return st.ok() ? *st : nullptr;
}

// The shape of the WHERE clause of "SELECT * FROM x WHERE <expr>".
std::string WhereShape(const std::string& expr) {
  auto st = MustParse("SELECT * FROM x WHERE " + expr);
  return st ? Shape(*st->select->where) : "";
}

TEST(ParserTest, ExpressionShapes) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      // OR binds tighter than AND.
      {"a AND b OR c", "(AND a (OR b c))"},
      {"a OR b AND c", "(AND (OR a b) c)"},
      {"a || b", "(OR a b)"},
      {"NOT a = 1 AND b", "(AND (NOT (= a 1)) b)"},
      {"a = 1 + 2 * 3", "(= a (+ 1 (* 2 3)))"},
      {"(1 + 2) * 3 > x", "(> (* (+ 1 2) 3) x)"},
      {"a.b.c = x[1].d", "(= a.b.c (.d (index x 1)))"},
      {"x[1:2] = x[:] ", "(= (slice x 1 2) (slice x))"},
      {"f(a=1, b={SELECT * FROM y}, c=[1, 'x'])", "f(a=1,b={SELECT * FROM y},c=(list 1 'x'))"},
      {"Name =~ 'a.*' AND Pid IN (1, 2,)", "(AND (=~ Name 'a.*') (IN Pid (list 1 2)))"},
      {"x in y", "(IN x y)"},
      {"a <> b != c", "(!= (<> a b) c)"},
      {"-x = +1", "(= (neg x) 1)"},
      // A chain of AND (or of OR) is one node; brackets keep theirs.
      {"0x10 = 16 AND 1.5e1 = 15 AND 1 = 1.", "(AND (= 16 16) (= f15.000000 15) (= 1 f1.000000))"},
      {"a OR b || c OR (d OR e)", "(OR a b c (OR d e))"},
      // A signed number right after an operand is the operator and the number.
      {"a-1 = b +2", "(= (- a 1) (+ b 2))"},
      {"NULL = TRUE", "(= NULL TRUE)"},
      {"'''x\\y\n''' = \"q\"", "(= 'x\\y\n' 'q')"},
      {"f()(b=2)", "f()(b=2)"},
      {"18446744073709551615 = -9223372036854775808", "(= u18446744073709551615 -9223372036854775808)"},
  };
  for (const auto& [expr, shape] : cases) EXPECT_EQ(WhereShape(expr), shape) << expr;
}

TEST(ParserTest, SelectClauses) {
  auto st = MustParse(
      "explain SELECT *, Name, count() AS `Limit`, {SELECT * FROM y} FROM a.b(x=1) "
      "WHERE Pid > 1 GROUP BY Name, Pid ORDER BY Name DESC LIMIT 0x10");
  ASSERT_TRUE(st);
  const auto& s = *st->select;
  ASSERT_EQ(s.columns.size(), 4u);
  EXPECT_TRUE(s.columns[0].star);
  EXPECT_EQ(s.columns[1].name, "Name");
  EXPECT_EQ(s.columns[2].name, "Limit");
  EXPECT_EQ(s.columns[3].name, "{SELECT * FROM y}");
  EXPECT_EQ(s.source, (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(s.sourceCalled);
  ASSERT_EQ(s.args.size(), 1u);
  EXPECT_EQ(s.groupBy.size(), 2u);
  EXPECT_EQ(s.orderBy, "Name");
  EXPECT_TRUE(s.desc);
  EXPECT_EQ(s.limit, 16);
}

TEST(ParserTest, ColumnNames) {
  auto st = MustParse("SELECT Stdout AS out, Stdout, format(format='%v', args=[ 1 ]) FROM exec()");
  ASSERT_TRUE(st);
  const auto& cols = st->select->columns;
  EXPECT_EQ(cols[0].name, "out");
  EXPECT_EQ(cols[1].name, "Stdout");
  EXPECT_EQ(cols[2].name, "format(format='%v', args=[ 1 ])");
}

TEST(ParserTest, LowerCaseSelectWithEmptyArguments) {
  auto st = MustParse("select * from list_processes()");
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->select->sourceCalled);
  EXPECT_TRUE(st->select->args.empty());
}

TEST(ParserTest, LetForms) {
  auto lazy = MustParse("LET x = SELECT * FROM y");
  ASSERT_TRUE(lazy);
  EXPECT_TRUE(lazy->let);
  EXPECT_FALSE(lazy->eager);
  EXPECT_TRUE(lazy->select);
  auto eager = MustParse("let x <= 1 + 2");
  ASSERT_TRUE(eager);
  EXPECT_TRUE(eager->eager);
  EXPECT_EQ(Shape(*eager->expr), "(+ 1 2)");
  auto fn = MustParse("LET f(a, b)(c) = a + b + c");
  ASSERT_TRUE(fn);
  EXPECT_EQ(fn->params, (std::vector<std::string>{"a", "b", "c"}));
}

TEST(ParserTest, Errors) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"SELECT * FROM x SELECT * FROM y", "1:17: unexpected \"SELECT\", expected end of query"},
      {"SELECT * FROM x; SELECT 1 FROM y", "1:16: invalid character \";\""},
      {"SELECT * FROM x y", "1:17: unexpected \"y\", expected end of query"},
      {"SELECT * WHERE x", "1:10: unexpected \"WHERE\", expected FROM"},
      {"SELECT * FROM", "1:14: unexpected end of query, expected a plugin name"},
      {"SELECT * FROM x(a)", "1:18: unexpected \")\", expected \"=\""},
      {"SELECT * FROM x(1=a)", "1:17: unexpected \"1\", expected an argument name"},
      {"SELECT a + FROM x", "1:12: unexpected \"FROM\", expected a value"},
      {"SELECT (a FROM x", "1:11: unexpected \"FROM\", expected \")\""},
      {"SELECT * FROM x LIMIT -1", "1:23: LIMIT needs a whole number of rows, not -1"},
      {"SELECT * FROM x LIMIT 1.5", "1:23: LIMIT needs a whole number of rows, not 1.5"},
      {"SELECT * FROM x ORDER BY 1", "1:26: unexpected \"1\", expected a column name"},
      {"SELECT Limit FROM x", "1:8: unexpected \"Limit\", expected FROM"},
      {"SELECT 1 FROM x WHERE", "1:22: unexpected end of query, expected a value"},
      {"LET = 1", "1:5: unexpected \"=\", expected a name"},
      {"LET x 1", "1:7: unexpected \"1\", expected \"=\" or \"<=\""},
      {"SELECT 99999999999999999999 FROM x", "1:8: number out of range: 99999999999999999999"},
      {"", "1:1: unexpected end of query, expected SELECT"},
      {"1 + 1", "1:1: unexpected \"1\", expected SELECT"},
  };
  for (const auto& [text, message] : cases) {
    auto st = ParseStatement(text);
    ASSERT_FALSE(st.ok()) << text;
    EXPECT_EQ(st.error().Message(), message) << text;
  }
}

TEST(ParserTest, DeepNestingIsRefused) {
  std::string deep = "SELECT " + std::string(5000, '(') + "1" + std::string(5000, ')') + " FROM x";
  auto st = ParseStatement(deep);
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().Message().find("nested too deeply"), std::string::npos);
  std::string nots = "SELECT * FROM x WHERE ";
  for (int i = 0; i < 5000; ++i) nots += "NOT ";
  EXPECT_FALSE(ParseStatement(nots + "a").ok());
}

}  // namespace
}  // namespace ostrel::agent::arql
