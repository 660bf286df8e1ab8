#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent/arql/engine/engine.h"
#include "core/log.h"
#include "engine_fixture.h"

namespace ostrel::agent::arql {
namespace {

using testing::RunQuery;
using testing::TestScope;
using Rows = std::vector<std::string>;

struct QueryCase {
  std::string query;
  Rows rows;
};

void RunTable(const std::vector<QueryCase>& cases) {
  for (const auto& c : cases) {
    auto scope = TestScope();
    EXPECT_EQ(RunQuery(scope, c.query), c.rows) << c.query;
    scope->Close();
  }
}

TEST(EvalTest, SelectListAndColumnNames) {
  RunTable({
      {"SELECT _value FROM range(end=3)", {R"({"_value":0})", R"({"_value":1})", R"({"_value":2})"}},
      {"select * from range(start=1, end=10, step=4)",
       {R"({"_value":1})", R"({"_value":5})", R"({"_value":9})"}},
      {"SELECT _value AS v FROM range(start=3, end=0, step=-1)", {R"({"v":3})", R"({"v":2})", R"({"v":1})"}},
      {"SELECT _value, _value * 2, _value AS `Limit` FROM range(end=1)",
       {R"({"_value":0,"_value * 2":0,"Limit":0})"}},
      {"SELECT *, _value + 1 AS next FROM range(start=5, end=7)",
       {R"({"_value":5,"next":6})", R"({"_value":6,"next":7})"}},
      {"SELECT * FROM procs() LIMIT 1", {R"({"Name":"a","Size":1,"Tags":["x","a"]})"}},
      {"SELECT FROM range(end=1)", {"{}"}},
      // A column may use the columns before and after it; one naming itself sees the source member.
      {"SELECT _value AS a, a + 1 AS b FROM range(end=1)", {R"({"a":0,"b":1})"}},
      {"SELECT b + 1 AS a, 5 AS b FROM scope()", {R"({"a":6,"b":5})"}},
      {"SELECT _value + 1 AS _value FROM range(end=2)", {R"({"_value":1})", R"({"_value":2})"}},
      // Members are found without regard to case when no exact name exists.
      {"SELECT NAME FROM procs() LIMIT 1", {R"({"NAME":"a"})"}},
      {"SELECT {SELECT _value FROM range(end=2)} AS sub FROM scope()",
       {R"({"sub":[{"_value":0},{"_value":1}]})"}},
      {"SELECT _value AS o, {SELECT _value + o AS s FROM range(end=2)} AS sub FROM range(start=10, end=12)",
       {R"({"o":10,"sub":[{"s":10},{"s":11}]})", R"({"o":11,"sub":[{"s":11},{"s":12}]})"}},
      {"SELECT * FROM nothing_here()", {}},
  });
}

TEST(EvalTest, OperatorsAndLiterals) {
  RunTable({
      {"SELECT 1 + 2 AS a, 7 / 2 AS b, 7.0 / 2 AS c, 'x' + \"y\" AS d, 2 * -3 AS e, 5-3 AS f, 1 / 0 AS g, "
       "NULL + 1 AS h, -(2) AS i, 0x10 AS j, 1e3 AS k, 9223372036854775807 + 1 AS l FROM scope()",
       {R"({"a":3,"b":3,"c":3.5,"d":"xy","e":-6,"f":2,"g":null,"h":null,"i":-2,"j":16,"k":1000,"l":9.223372036854776e+18})"}},
      {"SELECT NULL AS n, NULL = NULL AS e, 1 = 1.0 AS f, 'a' < 'b' AS g, 2 >= 3 AS h, 1 != 2 AS i, 1 <> 1 "
       "AS j, "
       "'1' = 1 AS k, NULL < 1 AS l, TRUE AS m FROM scope()",
       {R"({"n":null,"e":true,"f":true,"g":true,"h":false,"i":true,"j":false,"k":false,"l":false,"m":true})"}},
      {"SELECT 2 IN (1, 2) AS a, 'b' IN 'abc' AS b, 'k' IN dict(k=1) AS c, 5 IN (1, 2) AS d FROM scope()",
       {R"({"a":true,"b":true,"c":true,"d":false})"}},
      {"SELECT (1, 2, 3)[0] AS a, (1, 2, 3)[-1] AS b, (1, 2, 3)[1:] AS c, 'hello'[1:3] AS d, (1, 2)[5] AS e, "
       "dict(a=dict(b=7)).a.b AS f, dict(x=1)['x'] AS g FROM scope()",
       {R"({"a":1,"b":3,"c":[2,3],"d":"el","e":null,"f":7,"g":1})"}},
      {"SELECT '''a\\b\n''' AS raw, 'a\\tb\\x41' AS esc FROM scope()", {R"({"raw":"a\\b\n","esc":"a\tbA"})"}},
      {"SELECT 'x<y&z>' AS html FROM scope()", {R"({"html":"x\u003cy\u0026z\u003e"})"}},
  });
}

TEST(EvalTest, WhereClause) {
  RunTable({
      // WHERE sees both the source row and the columns.
      {"SELECT _value * 10 AS tens FROM range(end=5) WHERE tens > 20 AND _value < 4", {R"({"tens":30})"}},
      // OR binds tighter than AND: FALSE AND (FALSE OR TRUE).
      {"SELECT * FROM range(end=1) WHERE FALSE AND FALSE OR TRUE", {}},
      {"SELECT * FROM range(end=1) WHERE TRUE OR FALSE AND FALSE", {}},
      {"SELECT * FROM range(end=1) WHERE FALSE OR TRUE AND TRUE", {R"({"_value":0})"}},
      {"SELECT _value FROM range(end=3) WHERE NOT _value = 1", {R"({"_value":0})", R"({"_value":2})"}},
      {"SELECT _value FROM range(end=5) WHERE _value IN (1, 3)", {R"({"_value":1})", R"({"_value":3})"}},
      {"SELECT Name FROM procs() WHERE Name =~ '^b'", {R"({"Name":"b"})", R"({"Name":"b"})"}},
      {"SELECT Name FROM procs() WHERE Tags =~ 'b' LIMIT 1", {R"({"Name":"b"})"}},
      {"SELECT Name FROM procs() WHERE Name =~ '('", {}},
      {"SELECT _value FROM range(end=3) WHERE _value = 0 || _value = 2",
       {R"({"_value":0})", R"({"_value":2})"}},
      // Comma-separated conditions must all hold.
      {"SELECT _value FROM range(end=5) WHERE _value > 1, _value < 4",
       {R"({"_value":2})", R"({"_value":3})"}},
  });
}

TEST(EvalTest, GroupOrderLimit) {
  RunTable({
      {"SELECT Name, count() AS n, sum(item=Size) AS total, min(item=Size) AS lo, max(item=Size) AS hi, "
       "enumerate(items=Size) AS sizes FROM procs() GROUP BY Name",
       {R"({"Name":"a","n":3,"total":6,"lo":1,"hi":3,"sizes":[1,2,3]})",
        R"({"Name":"b","n":2,"total":30,"lo":10,"hi":20,"sizes":[10,20]})"}},
      {"SELECT Name, sum(item=Size) AS total FROM procs() GROUP BY Name ORDER BY total DESC",
       {R"({"Name":"b","total":30})", R"({"Name":"a","total":6})"}},
      {"SELECT Name, count() AS n FROM procs() WHERE Size > 1 GROUP BY Name",
       {R"({"Name":"b","n":2})", R"({"Name":"a","n":2})"}},
      {"SELECT Size > 5 AS big, count() AS n FROM procs() GROUP BY big",
       {R"({"big":false,"n":3})", R"({"big":true,"n":2})"}},
      // Without GROUP BY an aggregate is a running value.
      {"SELECT count() AS n, sum(item=_value) AS s FROM range(end=3)",
       {R"({"n":1,"s":0})", R"({"n":2,"s":1})", R"({"n":3,"s":3})"}},
      {"SELECT count(items=if(condition=_value > 0, then=1)) AS n FROM range(end=3)",
       {R"({"n":0})", R"({"n":1})", R"({"n":2})"}},
      {"SELECT _value AS v FROM range(end=4) ORDER BY v DESC",
       {R"({"v":3})", R"({"v":2})", R"({"v":1})", R"({"v":0})"}},
      {"SELECT Name, Size FROM procs() ORDER BY Name LIMIT 3",
       {R"({"Name":"a","Size":1})", R"({"Name":"a","Size":2})", R"({"Name":"a","Size":3})"}},
      {"SELECT Name FROM procs() GROUP BY Name LIMIT 1", {R"({"Name":"a"})"}},
      // LIMIT stops the source: this range would otherwise never end.
      {"SELECT * FROM range(end=9223372036854775807) LIMIT 2", {R"({"_value":0})", R"({"_value":1})"}},
      {"SELECT * FROM range(end=9223372036854775807) LIMIT 0", {}},
  });
}

TEST(EvalTest, Plugins) {
  RunTable({
      {"SELECT * FROM foreach(row={SELECT _value AS x FROM range(end=2)}, query={SELECT x, _value AS y FROM "
       "range(end=2)})",
       {R"({"x":0,"y":0})", R"({"x":0,"y":1})", R"({"x":1,"y":0})", R"({"x":1,"y":1})"}},
      {"SELECT * FROM foreach(row=[1, 'two'])", {R"({"_value":1})", R"({"_value":"two"})"}},
      {"SELECT * FROM flatten(query={SELECT 'a' AS k, (1, 2) AS v, ('p', 'q') AS w FROM scope()})",
       {R"({"k":"a","v":1,"w":"p"})", R"({"k":"a","v":1,"w":"q"})", R"({"k":"a","v":2,"w":"p"})",
        R"({"k":"a","v":2,"w":"q"})"}},
      {"SELECT Name, Tags FROM flatten(query={SELECT * FROM procs() LIMIT 1})",
       {R"({"Name":"a","Tags":"x"})", R"({"Name":"a","Tags":"a"})"}},
      {"SELECT * FROM chain(a={SELECT 1 AS x FROM scope()}, b={SELECT 2 AS x FROM scope()}, c={SELECT 3 AS x "
       "FROM scope()})",
       {R"({"x":1})", R"({"x":2})", R"({"x":3})"}},
      {"SELECT * FROM if(condition=1 > 2, then={SELECT 'yes' AS r FROM scope()}, else={SELECT 'no' AS r FROM "
       "scope()})",
       {R"({"r":"no"})"}},
      {"SELECT * FROM if(condition=TRUE, then={SELECT 'yes' AS r FROM scope()})", {R"({"r":"yes"})"}},
      {"SELECT * FROM if(condition=FALSE, then={SELECT 'yes' AS r FROM scope()})", {}},
      {"SELECT * FROM range(end=3, step=0)", {}},
      {"SELECT * FROM range(start=1)", {}},
      {"SELECT * FROM range(end='x')", {}},
      {"SELECT * FROM range(end=2, bogus=1)", {}},
  });
}

TEST(EvalTest, Functions) {
  RunTable({
      {"SELECT format(format='%v-%03d-%x-%s-%.2f-%q-%5s|%-3d|%%-%d', args=['a', 7, 255, TRUE, 3.14159, 'q', "
       "'r', 4]) AS f "
       "FROM scope()",
       {R"j({"f":"a-007-ff-true-3.14-\"q\"-    r|4  |%-%!d(MISSING)"})j"}},
      {"SELECT format(format='%v', args=5) AS one, format(format='%d', args='x') AS bad FROM scope()",
       {R"j({"one":"5","bad":"%!d(string=x)"})j"}},
      {"SELECT dict(a=1, b='x', c=(1, 2)) AS d FROM scope()", {R"({"d":{"a":1,"b":"x","c":[1,2]}})"}},
      {"SELECT timestamp(epoch=0) AS a, timestamp(epoch=1.5) AS b, timestamp(epoch='1700000000') AS c, "
       "timestamp(epoch='x') AS d FROM scope()",
       {R"({"a":"1970-01-01T00:00:00Z","b":"1970-01-01T00:00:01.5Z","c":"2023-11-14T22:13:20Z","d":null})"}},
      {"SELECT split(string='a, b,c', sep=''',\\s*''') AS a, split(string='a::b', sep_string='::') AS b, "
       "split(string='x,y') AS c, split(string='abc', sep='') AS d FROM scope()",
       {R"({"a":["a","b","c"],"b":["a","b"],"c":["x","y"],"d":["a","b","c"]})"}},
      {"SELECT get(item=dict(a=dict(b=(1, 2))), member='a.b.1') AS a, get(item=dict(k=3), field='k') AS b, "
       "get(item=dict(k=3), field='z', default='none') AS c, get(item=(5, 6), field=-1) AS d FROM scope()",
       {R"({"a":2,"b":3,"c":"none","d":6})"}},
      {"SELECT encode(string='hi', type='base64') AS a, encode(string='hi') AS b, encode(string='abcd', "
       "type='base64') AS c, "
       "encode(string='x', type='rot13') AS d FROM scope()",
       {R"({"a":"aGk=","b":"6869","c":"YWJjZA==","d":null})"}},
      {"SELECT len(list=(1, 2, 3)) AS a, len(list='abcd') AS b, len(list=dict(x=1)) AS c, len(list=NULL) AS "
       "d FROM scope()",
       {R"({"a":3,"b":4,"c":1,"d":0})"}},
      {"SELECT if(condition=_value = 1, then='one', else='other') AS r, if(condition=FALSE, then=1) AS n "
       "FROM range(end=2)",
       {R"({"r":"other","n":null})", R"({"r":"one","n":null})"}},
      {"SELECT version(function='count') AS a, version(plugin='range') AS b, version(plugin='nope') AS c "
       "FROM scope()",
       {R"({"a":1,"b":1,"c":null})"}},
      // Bad arguments make a NULL, not a failed query.
      {"SELECT len() AS a, len(list=1, x=2) AS b, nofunc(a=1) AS c FROM scope()",
       {R"({"a":null,"b":null,"c":null})"}},
      {"SELECT COUNT() AS n FROM range(end=1)", {R"({"n":1})"}},
  });
}

TEST(EvalTest, LetDefinitions) {
  auto scope = TestScope();
  // A LET statement alone yields no rows.
  EXPECT_EQ(RunQuery(scope, "LET x = SELECT _value FROM range(end=2)"), Rows{});
  EXPECT_EQ(RunQuery(scope, "SELECT * FROM x"), (Rows{R"({"_value":0})", R"({"_value":1})"}));
  EXPECT_EQ(RunQuery(scope, "LET y <= 5"), Rows{});
  EXPECT_EQ(RunQuery(scope, "LET rows <= SELECT _value FROM range(end=2)"), Rows{});
  EXPECT_EQ(RunQuery(scope, "SELECT y, len(list=rows) AS n FROM scope()"), Rows{R"({"y":5,"n":2})"});
  EXPECT_EQ(RunQuery(scope, "LET f(a) = a * 2"), Rows{});
  EXPECT_EQ(RunQuery(scope, "SELECT f(a=21) AS r, f() AS n FROM scope() LIMIT 1").at(0),
            R"({"r":42,"n":null})");
  EXPECT_EQ(RunQuery(scope, "LET q(n) = SELECT _value FROM range(end=n)"), Rows{});
  EXPECT_EQ(RunQuery(scope, "SELECT * FROM q(n=2)"), (Rows{R"({"_value":0})", R"({"_value":1})"}));
  EXPECT_EQ(RunQuery(scope, "SELECT * FROM foreach(row=q(n=2))"),
            (Rows{R"({"_value":0})", R"({"_value":1})"}));
  // "=" is evaluated where it is used.
  EXPECT_EQ(RunQuery(scope, "LET twice = _value * 2"), Rows{});
  EXPECT_EQ(RunQuery(scope, "SELECT twice FROM range(start=3, end=5)"),
            (Rows{R"({"twice":6})", R"({"twice":8})"}));
  // A definition that uses itself ends with NULL instead of exhausting the stack.
  EXPECT_EQ(RunQuery(scope, "LET r = r + 1"), Rows{});
  EXPECT_EQ(RunQuery(scope, "SELECT r FROM scope() LIMIT 1"), (Rows{R"({"r":null})"}));
  EXPECT_EQ(RunQuery(scope, "LET loop = SELECT * FROM loop"), Rows{});
  EXPECT_EQ(RunQuery(scope, "SELECT * FROM loop"), Rows{});
  scope->Close();
}

TEST(EvalTest, UnknownPluginIsLoggedAndYieldsNoRows) {
  log::CaptureForTest capture;
  auto scope = TestScope();
  EXPECT_EQ(RunQuery(scope, "SELECT * FROM nothing_here(a=1)"), Rows{});
  auto lines = capture.WithMessage("Query evaluation failed");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(R"("error":"plugin \"nothing_here\" not found")"), std::string::npos) << lines[0];
  scope->Close();
}

TEST(EvalTest, ScopePluginShowsVariables) {
  auto scope = TestScope();
  EXPECT_EQ(RunQuery(scope, "SELECT * FROM scope()"), Rows{"{}"});
  EXPECT_EQ(RunQuery(scope, "LET z <= 3"), Rows{});
  EXPECT_EQ(RunQuery(scope, "SELECT * FROM scope()"), Rows{R"({"z":3})"});
  EXPECT_EQ(RunQuery(scope, "SELECT {SELECT z, _value FROM scope()} AS s FROM range(start=7, end=8)"),
            Rows{R"({"s":[{"z":3,"_value":7}]})"});
  scope->Close();
}

TEST(EvalTest, ScopeDestructorsRunOnceAtClose) {
  auto scope = TestScope();
  int runs = 0;
  EXPECT_TRUE(scope->AddDestructor([&] { ++runs; }).Ok());
  auto child = scope->Child();
  EXPECT_TRUE(child->AddDestructor([&] { runs += 10; }).Ok());
  scope->Close();
  scope->Close();
  EXPECT_EQ(runs, 11);
  core::Error err = child->AddDestructor([] {});
  EXPECT_EQ(err.Message(), "scope is closed");
}

TEST(EvalTest, JsonEncoding) {
  Dict row{{"Stdout", Value("a<b")},
           {"sep", Value("\u2028\u2029&>")},
           {"n", Value(-3)},
           {"u", Value(uint64_t{18446744073709551615u})},
           {"f", Value(0.5)},
           {"l", Value(List{Value(), Value(true)})},
           {"z", Value(Dict{{"b", Value(1)}, {"a", Value(2)}})}};
  EXPECT_EQ(
      ToJSON(Value(row)),
      R"({"Stdout":"a\u003cb","sep":"\u2028\u2029\u0026\u003e","n":-3,"u":18446744073709551615,"f":0.5,)"
      R"("l":[null,true],"z":{"b":1,"a":2}})");
}

}  // namespace
}  // namespace ostrel::agent::arql
