#pragma once
// The query language's lexer. At each position the token forms are tried in a fixed order: blanks,
// the three comment forms, the keywords, "|" runs, GROUP BY / ORDER BY, booleans, identifiers, the
// triple-quoted, single- and double-quoted strings, numbers, then the operators (longest first).
// Keywords and the forms after them match without regard to letter case.
//
// Stateless functions; safe from any thread.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace ostrel::agent::arql {

enum class TokenKind {
  kBlockComment,
  kDashComment,
  kSlashComment,
  kExplain,
  kSelect,
  kWhere,
  kAnd,
  kOr,
  kFrom,
  kNot,
  kAs,
  kIn,
  kLimit,
  kNull,
  kDesc,
  kLet,
  kAlternativeOr,
  kGroupBy,
  kOrderBy,
  kBool,
  kIdent,
  kMultilineString,
  kString,
  kNumber,
  kOperator,
  kEnd,
};

// The token form's name as the grammar writes it ("SELECT", "Ident", "String", ...).
std::string_view TokenKindName(TokenKind kind);

struct Token {
  TokenKind kind = TokenKind::kEnd;
  // The token's meaning: the operator or number as written, an identifier without backquotes, a
  // string's decoded content, a keyword in upper case, TRUE/FALSE as "true"/"false".
  std::string text;
  // Byte range of the token in the query text.
  size_t offset = 0;
  size_t length = 0;
  // 1-based position for messages; the column counts bytes.
  int line = 1;
  int column = 1;
};

// Splits `text` into tokens ending with one kEnd token. Comments are kept only when asked (the
// parser drops them like blanks). A character that starts no token, or an unterminated string,
// quoted identifier or comment, fails with "<line>:<column>: <reason>".
[[nodiscard]] core::Result<std::vector<Token>> Lex(std::string_view text, bool keepComments = false);

}  // namespace ostrel::agent::arql
