#include "agent/arql/engine/lexer.h"

#include <fmt/format.h>
#include <strings.h>

#include <array>
#include <cctype>
#include <optional>
#include <utility>

#include "core/error.h"

namespace ostrel::agent::arql {
namespace {

struct Keyword {
  std::string_view word;
  TokenKind kind;
};

// In the order they are tried.
constexpr std::array<Keyword, 13> kKeywords = {{
    {"EXPLAIN", TokenKind::kExplain},
    {"SELECT", TokenKind::kSelect},
    {"WHERE", TokenKind::kWhere},
    {"AND", TokenKind::kAnd},
    {"OR", TokenKind::kOr},
    {"FROM", TokenKind::kFrom},
    {"NOT", TokenKind::kNot},
    {"AS", TokenKind::kAs},
    {"IN", TokenKind::kIn},
    {"LIMIT", TokenKind::kLimit},
    {"NULL", TokenKind::kNull},
    {"DESC", TokenKind::kDesc},
    {"LET", TokenKind::kLet},
}};

constexpr std::array<std::string_view, 6> kTwoCharOps = {"<>", "!=", "<=", ">=", "=>", "=~"};
constexpr std::string_view kOneCharOps = "-:+*/%,.()=<>{}[]";

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }
bool isWordChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }
int hexValue(char c) {
  if (isDigit(c)) return c - '0';
  return (std::tolower(static_cast<unsigned char>(c)) - 'a') + 10;
}

class Lexer {
 public:
  Lexer(std::string_view text, bool keepComments) : s_(text), keepComments_(keepComments) {}

  core::Result<std::vector<Token>> Run() {
    std::vector<Token> out;
    while (true) {
      skipBlanks();
      if (pos_ >= s_.size()) break;
      const size_t start = pos_;
      auto kind = next();
      if (!kind) return error_;
      if (*kind == TokenKind::kBlockComment || *kind == TokenKind::kDashComment ||
          *kind == TokenKind::kSlashComment) {
        if (!keepComments_) continue;
      }
      Token t;
      t.kind = *kind;
      t.text = std::move(text_);
      text_.clear();
      t.offset = start;
      t.length = pos_ - start;
      auto [line, column] = position(start);
      t.line = line;
      t.column = column;
      out.push_back(std::move(t));
    }
    Token end;
    end.offset = s_.size();
    auto [line, column] = position(s_.size());
    end.line = line;
    end.column = column;
    out.push_back(end);
    return out;
  }

 private:
  // Offsets are asked for in increasing order, so the line count advances from the last answer.
  std::pair<int, int> position(size_t offset) {
    if (offset < scanned_) {
      scanned_ = 0;
      line_ = 1;
      lineStart_ = 0;
    }
    for (; scanned_ < offset && scanned_ < s_.size(); ++scanned_) {
      if (s_[scanned_] == '\n') {
        ++line_;
        lineStart_ = scanned_ + 1;
      }
    }
    return {line_, static_cast<int>(offset - lineStart_) + 1};
  }

  void fail(size_t at, std::string_view reason) {
    auto [line, column] = position(at);
    error_ = core::Error::New(fmt::format("{}:{}: {}", line, column, reason));
  }

  void skipBlanks() {
    while (pos_ < s_.size() && isBlank(s_[pos_])) ++pos_;
  }

  bool startsWith(std::string_view prefix) const { return s_.substr(pos_).starts_with(prefix); }

  // The case-insensitive word at pos_, as a whole word.
  bool wordAt(size_t at, std::string_view word) const {
    if (at + word.size() > s_.size()) return false;
    if (strncasecmp(s_.data() + at, word.data(), word.size()) != 0) return false;
    return at + word.size() == s_.size() || !isWordChar(s_[at + word.size()]);
  }

  // Only blanks stand between the start of the line and pos_.
  bool atLineStart() const {
    for (size_t i = pos_; i > 0; --i) {
      const char c = s_[i - 1];
      if (c == '\n') return true;
      if (!isBlank(c)) return false;
    }
    return true;
  }

  void toLineEnd() {
    while (pos_ < s_.size() && s_[pos_] != '\n') ++pos_;
  }

  std::optional<TokenKind> next() {
    if (startsWith("/*")) {
      const size_t end = s_.find("*/", pos_ + 2);
      if (end == std::string_view::npos) {
        fail(pos_, "unterminated comment");
        return std::nullopt;
      }
      text_ = std::string(s_.substr(pos_, end + 2 - pos_));
      pos_ = end + 2;
      return TokenKind::kBlockComment;
    }
    if (startsWith("--") && atLineStart()) {
      const size_t start = pos_;
      toLineEnd();
      text_ = std::string(s_.substr(start, pos_ - start));
      return TokenKind::kDashComment;
    }
    if (startsWith("//") && atLineStart()) {
      const size_t start = pos_;
      toLineEnd();
      text_ = std::string(s_.substr(start, pos_ - start));
      return TokenKind::kSlashComment;
    }
    for (const auto& kw : kKeywords) {
      if (wordAt(pos_, kw.word)) {
        text_ = std::string(kw.word);
        pos_ += kw.word.size();
        return kw.kind;
      }
    }
    if (s_[pos_] == '|') {
      while (pos_ < s_.size() && s_[pos_] == '|') ++pos_;
      text_.assign(1, '|');  // not from a literal: GCC 12 warns falsely (-Wrestrict) at -O3
      return TokenKind::kAlternativeOr;
    }
    if (auto k = twoWords("GROUP", "BY", TokenKind::kGroupBy)) return k;
    if (auto k = twoWords("ORDER", "BY", TokenKind::kOrderBy)) return k;
    for (std::string_view b : {"TRUE", "FALSE"}) {
      if (wordAt(pos_, b)) {
        text_ = b == "TRUE" ? "true" : "false";
        pos_ += b.size();
        return TokenKind::kBool;
      }
    }
    if (std::isalpha(static_cast<unsigned char>(s_[pos_])) || s_[pos_] == '_') {
      const size_t start = pos_;
      while (pos_ < s_.size() && isWordChar(s_[pos_])) ++pos_;
      text_ = std::string(s_.substr(start, pos_ - start));
      return TokenKind::kIdent;
    }
    if (s_[pos_] == '`') {
      const size_t end = s_.find('`', pos_ + 1);
      if (end == std::string_view::npos) {
        fail(pos_, "unterminated quoted identifier");
        return std::nullopt;
      }
      text_ = std::string(s_.substr(pos_ + 1, end - pos_ - 1));
      pos_ = end + 1;
      return TokenKind::kIdent;
    }
    if (startsWith("'''")) {
      const size_t end = s_.find("'''", pos_ + 3);
      if (end != std::string_view::npos) {
        text_ = std::string(s_.substr(pos_ + 3, end - pos_ - 3));
        pos_ = end + 3;
        return TokenKind::kMultilineString;
      }
      // Without a closing triple quote the text may still be an ordinary string ('' then '...').
    }
    if (s_[pos_] == '\'' || s_[pos_] == '"') return quoted();
    if (auto k = number()) return k;
    for (std::string_view op : kTwoCharOps) {
      if (startsWith(op)) {
        text_ = std::string(op);
        pos_ += 2;
        return TokenKind::kOperator;
      }
    }
    if (kOneCharOps.find(s_[pos_]) != std::string_view::npos) {
      text_ = std::string(1, s_[pos_]);
      ++pos_;
      return TokenKind::kOperator;
    }
    fail(pos_, "invalid character " + core::Quote(s_.substr(pos_, 1)));
    return std::nullopt;
  }

  std::optional<TokenKind> twoWords(std::string_view first, std::string_view second, TokenKind kind) {
    if (!wordAt(pos_, first)) return std::nullopt;
    size_t p = pos_ + first.size();
    const size_t gap = p;
    while (p < s_.size() && isBlank(s_[p])) ++p;
    if (p == gap || !wordAt(p, second)) return std::nullopt;
    pos_ = p + second.size();
    text_ = std::string(first) + " " + std::string(second);
    return kind;
  }

  std::optional<TokenKind> quoted() {
    const char quote = s_[pos_];
    const size_t start = pos_;
    std::string out;
    size_t p = pos_ + 1;
    while (p < s_.size() && s_[p] != quote) {
      char c = s_[p];
      if (c != '\\') {
        out.push_back(c);
        ++p;
        continue;
      }
      if (p + 1 >= s_.size()) {
        // A backslash as the last character escapes nothing: the closing quote is missing.
        p = s_.size();
        break;
      }
      const char e = s_[p + 1];
      p += 2;
      switch (e) {
        case 'n':
          out.push_back('\n');
          break;
        case 'r':
          out.push_back('\r');
          break;
        case 't':
          out.push_back('\t');
          break;
        case 'x':
          if (p + 1 < s_.size() && isHex(s_[p]) && isHex(s_[p + 1])) {
            out.push_back(static_cast<char>(hexValue(s_[p]) * 16 + hexValue(s_[p + 1])));
            p += 2;
          } else {
            out.push_back('x');
          }
          break;
        default:
          out.push_back(e);
          break;
      }
    }
    if (p >= s_.size()) {
      fail(start, "unterminated string");
      return std::nullopt;
    }
    pos_ = p + 1;
    text_ = std::move(out);
    return TokenKind::kString;
  }

  std::optional<TokenKind> number() {
    size_t p = pos_;
    if (s_[p] == '-' || s_[p] == '+') ++p;
    if (p >= s_.size() || !isDigit(s_[p])) return std::nullopt;
    if (s_[p] == '0' && p + 2 < s_.size() && (s_[p + 1] == 'x' || s_[p + 1] == 'X') && isHex(s_[p + 2])) {
      p += 2;
      while (p < s_.size() && isHex(s_[p])) ++p;
    } else {
      while (p < s_.size() && isDigit(s_[p])) ++p;
      if (p < s_.size() && s_[p] == '.') {
        ++p;
        while (p < s_.size() && isDigit(s_[p])) ++p;
      }
      if (p < s_.size() && (s_[p] == 'e' || s_[p] == 'E')) {
        size_t q = p + 1;
        if (q < s_.size() && (s_[q] == '-' || s_[q] == '+')) ++q;
        if (q < s_.size() && isDigit(s_[q])) {
          while (q < s_.size() && isDigit(s_[q])) ++q;
          p = q;
        }
      }
    }
    text_ = std::string(s_.substr(pos_, p - pos_));
    pos_ = p;
    return TokenKind::kNumber;
  }

  std::string_view s_;
  bool keepComments_;
  size_t pos_ = 0;
  size_t scanned_ = 0;
  int line_ = 1;
  size_t lineStart_ = 0;
  std::string text_;
  core::Error error_;
};

}  // namespace

std::string_view TokenKindName(TokenKind kind) {
  switch (kind) {
    case TokenKind::kBlockComment:
      return "BlockComment";
    case TokenKind::kDashComment:
      return "DashComment";
    case TokenKind::kSlashComment:
      return "SlashComment";
    case TokenKind::kExplain:
      return "EXPLAIN";
    case TokenKind::kSelect:
      return "SELECT";
    case TokenKind::kWhere:
      return "WHERE";
    case TokenKind::kAnd:
      return "AND";
    case TokenKind::kOr:
      return "OR";
    case TokenKind::kFrom:
      return "FROM";
    case TokenKind::kNot:
      return "NOT";
    case TokenKind::kAs:
      return "AS";
    case TokenKind::kIn:
      return "IN";
    case TokenKind::kLimit:
      return "LIMIT";
    case TokenKind::kNull:
      return "NULL";
    case TokenKind::kDesc:
      return "DESC";
    case TokenKind::kLet:
      return "LET";
    case TokenKind::kAlternativeOr:
      return "AlternativeOR";
    case TokenKind::kGroupBy:
      return "GROUPBY";
    case TokenKind::kOrderBy:
      return "ORDERBY";
    case TokenKind::kBool:
      return "BOOL";
    case TokenKind::kIdent:
      return "Ident";
    case TokenKind::kMultilineString:
      return "MultilineString";
    case TokenKind::kString:
      return "String";
    case TokenKind::kNumber:
      return "Number";
    case TokenKind::kOperator:
      return "Operator";
    case TokenKind::kEnd:
      return "EOF";
  }
  return "EOF";
}

core::Result<std::vector<Token>> Lex(std::string_view text, bool keepComments) {
  return Lexer(text, keepComments).Run();
}

}  // namespace ostrel::agent::arql
