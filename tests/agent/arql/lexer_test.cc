#include "agent/arql/engine/lexer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ostrel::agent::arql {
namespace {

// "Kind:text" for each token before the end token.
std::vector<std::string> Kinds(std::string_view text, bool comments = false) {
  auto tokens = Lex(text, comments);
  EXPECT_TRUE(tokens.ok()) << tokens.error().Message();
  std::vector<std::string> out;
  if (!tokens.ok()) return out;
  for (const auto& t : *tokens) {
    if (t.kind == TokenKind::kEnd) break;
    out.push_back(std::string(TokenKindName(t.kind)) + ":" + t.text);
  }
  return out;
}

using V = std::vector<std::string>;

struct LexCase {
  std::string text;
  V tokens;
};

TEST(LexerTest, TokenForms) {
  const std::vector<LexCase> cases = {
      {"SELECT * FROM x", {"SELECT:SELECT", "Operator:*", "FROM:FROM", "Ident:x"}},
      // Keywords match in any case, as whole words only.
      {"select From wHeRe", {"SELECT:SELECT", "FROM:FROM", "WHERE:WHERE"}},
      {"selected fromage Index", {"Ident:selected", "Ident:fromage", "Ident:Index"}},
      {"explain and or not as in limit null desc let",
       {"EXPLAIN:EXPLAIN", "AND:AND", "OR:OR", "NOT:NOT", "AS:AS", "IN:IN", "LIMIT:LIMIT", "NULL:NULL",
        "DESC:DESC", "LET:LET"}},
      {"a || b | c", {"Ident:a", "AlternativeOR:|", "Ident:b", "AlternativeOR:|", "Ident:c"}},
      {"group by x ORDER\n\t BY y", {"GROUPBY:GROUP BY", "Ident:x", "ORDERBY:ORDER BY", "Ident:y"}},
      {"group x", {"Ident:group", "Ident:x"}},
      {"True FALSE trueish", {"BOOL:true", "BOOL:false", "Ident:trueish"}},
      {"_a1 `Limit` `odd name!`", {"Ident:_a1", "Ident:Limit", "Ident:odd name!"}},
      {"'a\\nb' \"c\\td\" '\\x41\\q\\'' '\\xZ'", {"String:a\nb", "String:c\td", "String:Aq'", "String:xZ"}},
      {"'''raw \\n\nline''' ''", {"MultilineString:raw \\n\nline", "String:"}},
      {"1 -2 +3 0x1F 0XfF 1.5 2. 3e10 4.5E-3 -1e+2",
       {"Number:1", "Number:-2", "Number:+3", "Number:0x1F", "Number:0XfF", "Number:1.5", "Number:2.",
        "Number:3e10", "Number:4.5E-3", "Number:-1e+2"}},
      {"<> != <= >= => =~ - : + * / % , . ( ) = < > { } [ ]",
       {"Operator:<>", "Operator:!=", "Operator:<=", "Operator:>=", "Operator:=>", "Operator:=~",
        "Operator:-",  "Operator::",  "Operator:+",  "Operator:*",  "Operator:/",  "Operator:%",
        "Operator:,",  "Operator:.",  "Operator:(",  "Operator:)",  "Operator:=",  "Operator:<",
        "Operator:>",  "Operator:{",  "Operator:}",  "Operator:[",  "Operator:]"}},
      // Comments are dropped like blanks; the line comments only at the start of a line.
      {"a /* x\n y */ b\n-- dash\n  // slash\nc", {"Ident:a", "Ident:b", "Ident:c"}},
      {"a - -1", {"Ident:a", "Operator:-", "Number:-1"}},
  };
  for (const auto& c : cases) EXPECT_EQ(Kinds(c.text), c.tokens) << c.text;
}

TEST(LexerTest, CommentsKeptOnRequest) {
  EXPECT_EQ(Kinds("/* b */ x\n-- d\n// s", true),
            (V{"BlockComment:/* b */", "Ident:x", "DashComment:-- d", "SlashComment:// s"}));
}

TEST(LexerTest, Positions) {
  auto tokens = Lex("SELECT\n  x");
  ASSERT_TRUE(tokens.ok());
  EXPECT_EQ((*tokens)[1].line, 2);
  EXPECT_EQ((*tokens)[1].column, 3);
  EXPECT_EQ((*tokens)[1].offset, 9u);
}

TEST(LexerTest, Errors) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a # b", "1:3: invalid character \"#\""},      {"x\n 'abc", "2:2: unterminated string"},
      {"\"a\\\"", "1:1: unterminated string"},        {"`abc", "1:1: unterminated quoted identifier"},
      {"a /* b", "1:3: unterminated comment"},        {"a ! b", "1:3: invalid character \"!\""},
      {"LET x = 'abc\\", "1:9: unterminated string"},
  };
  for (const auto& [text, message] : cases) {
    auto tokens = Lex(text);
    ASSERT_FALSE(tokens.ok()) << text;
    EXPECT_EQ(tokens.error().Message(), message) << text;
  }
}

}  // namespace
}  // namespace ostrel::agent::arql
