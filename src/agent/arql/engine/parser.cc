#include "agent/arql/engine/parser.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <limits>
#include <utility>
#include <vector>

#include "agent/arql/engine/lexer.h"
#include "core/error.h"

namespace ostrel::agent::arql {
namespace {

using ast::Node;
using ast::NodeKind;
using ast::NodePtr;

// Deeper nesting of the parser's own recursion than this is refused rather than risking the stack
// on hostile input. The tree it builds is bounded separately (ast::kMaxHeight): operator chains
// grow the tree without recursing here.
constexpr int kMaxDepth = 256;

// Thrown inside the parser only; ParseStatement turns it into an Error.
struct ParseFailure {
  core::Error err;
};

std::optional<Value> numberValue(std::string_view text) {
  bool negative = false;
  std::string_view digits = text;
  if (!digits.empty() && (digits[0] == '-' || digits[0] == '+')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  const bool hex = digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X');
  const bool floating = !hex && digits.find_first_of(".eE") != std::string_view::npos;
  if (floating) {
    double d = 0;
    auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), d);
    if (ec != std::errc() || p != digits.data() + digits.size()) return std::nullopt;
    return Value(negative ? -d : d);
  }
  if (hex) digits.remove_prefix(2);
  uint64_t u = 0;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), u, hex ? 16 : 10);
  if (ec != std::errc() || p != digits.data() + digits.size()) return std::nullopt;
  constexpr auto kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  if (!negative) {
    if (u <= kMax) return Value(static_cast<int64_t>(u));
    return Value(u);
  }
  if (u <= kMax + 1) return Value(static_cast<int64_t>(0 - u));
  return std::nullopt;
}

class Parser {
 public:
  // `st` holds the text that `tokens` were read from; every view in the tree points into it.
  Parser(std::shared_ptr<ast::Statement> st, std::vector<Token> tokens)
      : st_(std::move(st)), text_(st_->text), t_(std::move(tokens)) {}

  std::shared_ptr<const ast::Statement> Run() {
    const std::shared_ptr<ast::Statement>& st = st_;
    if (accept(TokenKind::kLet)) {
      st->let = true;
      st->letName = expect(TokenKind::kIdent, "a name").text;
      while (acceptOp("(")) {
        do {
          st->params.push_back(expect(TokenKind::kIdent, "a parameter name").text);
        } while (acceptOp(","));
        expectOp(")");
      }
      if (acceptOp("<=")) {
        st->eager = true;
      } else if (!acceptOp("=")) {
        fail("\"=\" or \"<=\"");
      }
      if (startsSelect()) {
        st->select = parseSelect();
      } else {
        st->expr = parseAnd();
      }
    } else {
      st->select = parseSelect();
    }
    if (peek().kind != TokenKind::kEnd) fail("end of query");
    return st;
  }

 private:
  const Token& peek(size_t ahead = 0) const { return t_[std::min(i_ + ahead, t_.size() - 1)]; }
  bool isOp(std::string_view op, size_t ahead = 0) const {
    const Token& t = peek(ahead);
    return t.kind == TokenKind::kOperator && t.text == op;
  }
  const Token& advance() {
    const Token& t = t_[i_];
    prevEnd_ = t.offset + t.length;
    if (i_ + 1 < t_.size()) ++i_;
    return t;
  }
  bool accept(TokenKind kind) {
    if (peek().kind != kind) return false;
    advance();
    return true;
  }
  bool acceptOp(std::string_view op) {
    if (!isOp(op)) return false;
    advance();
    return true;
  }
  const Token& expect(TokenKind kind, std::string_view what) {
    if (peek().kind != kind) fail(what);
    return advance();
  }
  void expectOp(std::string_view op) {
    if (!acceptOp(op)) fail(fmt::format("\"{}\"", op));
  }
  [[noreturn]] void fail(std::string_view expected) const {
    const Token& t = peek();
    std::string found =
        t.kind == TokenKind::kEnd ? "end of query" : core::Quote(text_.substr(t.offset, t.length));
    throw ParseFailure{core::Error::New(
        fmt::format("{}:{}: unexpected {}, expected {}", t.line, t.column, found, expected))};
  }
  // A view, never a copy: in a chain every node's text starts where the chain does, and copies
  // would cost the square of the chain's length.
  std::string_view textFrom(size_t start) const {
    return text_.substr(start, prevEnd_ > start ? prevEnd_ - start : 0);
  }

  // Records the height of a finished node and refuses a tree higher than evaluation can afford.
  void sealHeight(int height) const {
    if (height > ast::kMaxHeight) {
      const Token& t = peek();
      throw ParseFailure{core::Error::New(fmt::format("{}:{}: query nested too deeply", t.line, t.column))};
    }
  }
  void seal(Node& n) const {
    int below = 0;
    for (const auto& c : n.children) below = std::max(below, c->height);
    for (const auto& call : n.calls) {
      for (const auto& arg : call) below = std::max(below, arg.value->height);
    }
    if (n.select) below = std::max(below, n.select->height);
    n.height = below + 1;
    sealHeight(n.height);
  }
  void seal(ast::Select& sel) const {
    int below = 0;
    for (const auto& col : sel.columns) {
      if (col.expr) below = std::max(below, col.expr->height);
    }
    for (const auto& arg : sel.args) below = std::max(below, arg.value->height);
    if (sel.where) below = std::max(below, sel.where->height);
    for (const auto& g : sel.groupBy) below = std::max(below, g->height);
    sel.height = below + ast::kSelectHeight;
    sealHeight(sel.height);
  }

  struct DepthGuard {
    explicit DepthGuard(Parser& p) : p(p) {
      if (++p.depth_ > kMaxDepth) {
        const Token& t = p.peek();
        throw ParseFailure{core::Error::New(fmt::format("{}:{}: query nested too deeply", t.line, t.column))};
      }
    }
    ~DepthGuard() { --p.depth_; }
    Parser& p;
  };

  bool startsSelect() const {
    return peek().kind == TokenKind::kSelect || peek().kind == TokenKind::kExplain;
  }

  std::unique_ptr<ast::Select> parseSelect() {
    DepthGuard guard(*this);
    auto sel = std::make_unique<ast::Select>();
    const size_t start = peek().offset;
    while (accept(TokenKind::kExplain)) {
    }
    expect(TokenKind::kSelect, "SELECT");
    if (isOp("*")) {
      advance();
      sel->columns.push_back(ast::Column{true, nullptr, "*"});
      acceptOp(",");
    }
    if (startsExpression() || isOp("*") || isOp("{")) {
      do {
        sel->columns.push_back(parseColumn());
      } while (acceptOp(","));
    }
    expect(TokenKind::kFrom, "FROM");
    sel->source.push_back(expect(TokenKind::kIdent, "a plugin name").text);
    while (isOp(".") && peek(1).kind == TokenKind::kIdent) {
      advance();
      sel->source.push_back(advance().text);
    }
    if (acceptOp("(")) {
      sel->sourceCalled = true;
      sel->args = parseArguments();
    }
    if (accept(TokenKind::kWhere)) sel->where = parseListExpression();
    if (accept(TokenKind::kGroupBy)) {
      NodePtr list = parseListExpression();
      if (list->kind == NodeKind::kList && list->op == ",") {
        sel->groupBy = std::move(list->children);
      } else {
        sel->groupBy.push_back(std::move(list));
      }
    }
    if (accept(TokenKind::kOrderBy)) {
      sel->orderBy = expect(TokenKind::kIdent, "a column name").text;
      if (accept(TokenKind::kDesc)) sel->desc = true;
    }
    if (accept(TokenKind::kLimit)) {
      const Token& n = expect(TokenKind::kNumber, "a number");
      auto v = numberValue(n.text);
      if (!v || !v->IsInt() || v->AsInt() < 0) {
        throw ParseFailure{core::Error::New(
            fmt::format("{}:{}: LIMIT needs a whole number of rows, not {}", n.line, n.column, n.text))};
      }
      sel->limit = v->AsInt();
    }
    sel->text = textFrom(start);
    seal(*sel);
    return sel;
  }

  ast::Column parseColumn() {
    ast::Column col;
    const size_t start = peek().offset;
    if (acceptOp("*")) {
      col.star = true;
    } else if (isOp("{")) {
      col.expr = parseSubquery();
    } else {
      col.expr = parseAnd();
    }
    col.name = std::string(textFrom(start));
    if (accept(TokenKind::kAs)) col.name = expect(TokenKind::kIdent, "a column name").text;
    return col;
  }

  NodePtr parseSubquery() {
    const size_t start = peek().offset;
    expectOp("{");
    auto n = std::make_unique<Node>();
    n->kind = NodeKind::kSubquery;
    n->select = parseSelect();
    expectOp("}");
    n->text = textFrom(start);
    seal(*n);
    return n;
  }

  // After "(": arguments then ")".
  std::vector<ast::Argument> parseArguments() {
    std::vector<ast::Argument> args;
    if (acceptOp(")")) return args;
    do {
      ast::Argument arg;
      arg.name = expect(TokenKind::kIdent, "an argument name").text;
      expectOp("=");
      if (isOp("{")) {
        arg.value = parseSubquery();
      } else if (isOp("[")) {
        const size_t start = peek().offset;
        advance();
        auto list = std::make_unique<Node>();
        list->kind = NodeKind::kList;
        if (!isOp("]")) {
          NodePtr items = parseListExpression();
          if (items->kind == NodeKind::kList && items->op == ",") {
            list->children = std::move(items->children);
          } else {
            list->children.push_back(std::move(items));
          }
        }
        expectOp("]");
        list->text = textFrom(start);
        seal(*list);
        arg.value = std::move(list);
      } else {
        arg.value = parseAnd();
      }
      args.push_back(std::move(arg));
    } while (acceptOp(","));
    expectOp(")");
    return args;
  }

  // and-expression { "," [ and-expression ] }: one item stands for itself; more (or a trailing
  // comma) make a list, marked with op ",".
  NodePtr parseListExpression() {
    const size_t start = peek().offset;
    NodePtr first = parseAnd();
    if (!isOp(",")) return first;
    auto list = std::make_unique<Node>();
    list->kind = NodeKind::kList;
    list->op.assign(1, ',');  // not from a literal: GCC 12 warns falsely (-Wrestrict) at -O3
    list->children.push_back(std::move(first));
    while (acceptOp(",")) {
      if (startsExpression()) list->children.push_back(parseAnd());
    }
    list->text = textFrom(start);
    seal(*list);
    return list;
  }

  bool startsExpression() const {
    const Token& t = peek();
    switch (t.kind) {
      case TokenKind::kNot:
      case TokenKind::kIdent:
      case TokenKind::kMultilineString:
      case TokenKind::kString:
      case TokenKind::kNumber:
      case TokenKind::kBool:
      case TokenKind::kNull:
        return true;
      case TokenKind::kOperator:
        return t.text == "(" || t.text == "-" || t.text == "+";
      default:
        return false;
    }
  }

  NodePtr binary(NodeKind kind, std::string op, NodePtr left, NodePtr right, size_t start) {
    auto n = std::make_unique<Node>();
    n->kind = kind;
    n->op = std::move(op);
    n->children.push_back(std::move(left));
    n->children.push_back(std::move(right));
    n->text = textFrom(start);
    seal(*n);
    return n;
  }

  // A chain of AND (or of OR) is one node with an operand per term, evaluated in a loop: long
  // lists of alternatives in a WHERE cost neither stack nor height.
  // `grown`: `left` is the node of this chain, made by an earlier call.
  NodePtr chain(NodeKind kind, std::string_view op, NodePtr left, NodePtr right, size_t start, bool& grown) {
    if (!grown) {
      grown = true;
      return binary(kind, std::string(op), std::move(left), std::move(right), start);
    }
    // Only the new operand can raise the height: measuring every operand again would cost the
    // square of the chain's length.
    left->height = std::max(left->height, right->height + 1);
    sealHeight(left->height);
    left->children.push_back(std::move(right));
    left->text = textFrom(start);
    return left;
  }

  NodePtr parseAnd() {
    DepthGuard guard(*this);
    const size_t start = peek().offset;
    NodePtr left = parseOr();
    bool grown = false;
    while (accept(TokenKind::kAnd)) {
      left = chain(NodeKind::kAnd, "AND", std::move(left), parseOr(), start, grown);
    }
    return left;
  }

  NodePtr parseOr() {
    const size_t start = peek().offset;
    NodePtr left = parseCondition();
    bool grown = false;
    while (accept(TokenKind::kOr) || accept(TokenKind::kAlternativeOr)) {
      left = chain(NodeKind::kOr, "OR", std::move(left), parseCondition(), start, grown);
    }
    return left;
  }

  NodePtr parseCondition() {
    DepthGuard guard(*this);
    const size_t start = peek().offset;
    if (accept(TokenKind::kNot)) {
      auto n = std::make_unique<Node>();
      n->kind = NodeKind::kNot;
      n->children.push_back(parseCondition());
      n->text = textFrom(start);
      seal(*n);
      return n;
    }
    NodePtr left = parseSum();
    while (true) {
      std::string op;
      if (peek().kind == TokenKind::kIn) {
        op = "IN";
      } else if (peek().kind == TokenKind::kOperator) {
        for (std::string_view c : {"<>", "<=", ">=", "=", "<", ">", "!=", "=~"}) {
          if (peek().text == c) op = std::string(c);
        }
      }
      if (op.empty()) break;
      advance();
      left = binary(NodeKind::kCompare, op, std::move(left), parseSum(), start);
    }
    return left;
  }

  // A number written with its sign right after an operand ("a -1") is the operator and the number,
  // as a reader of arithmetic expects, rather than a stray second operand.
  bool splitSignedNumber(std::string& op) {
    Token& t = t_[i_];
    if (t.kind != TokenKind::kNumber || (t.text[0] != '-' && t.text[0] != '+')) return false;
    op = std::string(1, t.text[0]);
    t.text.erase(0, 1);
    ++t.offset;
    --t.length;
    ++t.column;
    prevEnd_ = t.offset;
    return true;
  }

  NodePtr parseSum() {
    const size_t start = peek().offset;
    NodePtr left = parseProduct();
    while (true) {
      std::string op;
      if (isOp("+") || isOp("-")) {
        op = advance().text;
      } else if (!splitSignedNumber(op)) {
        break;
      }
      left = binary(NodeKind::kArith, op, std::move(left), parseProduct(), start);
    }
    return left;
  }

  NodePtr parseProduct() {
    const size_t start = peek().offset;
    NodePtr left = parseMemberAccess();
    while (isOp("*") || isOp("/")) {
      std::string op = advance().text;
      left = binary(NodeKind::kArith, op, std::move(left), parseMemberAccess(), start);
    }
    return left;
  }

  NodePtr parseMemberAccess() {
    const size_t start = peek().offset;
    NodePtr v = parseValue();
    while (true) {
      if (acceptOp("[")) {
        auto n = std::make_unique<Node>();
        n->kind = NodeKind::kIndex;
        n->children.push_back(std::move(v));
        while (startsValue()) n->children.push_back(parseValue());
        n->startCount = n->children.size() - 1;
        while (acceptOp(":")) n->colon = true;
        while (startsValue()) n->children.push_back(parseValue());
        expectOp("]");
        n->text = textFrom(start);
        seal(*n);
        v = std::move(n);
      } else if (isOp(".")) {
        advance();
        auto n = std::make_unique<Node>();
        n->kind = NodeKind::kMember;
        n->name = expect(TokenKind::kIdent, "a member name").text;
        n->children.push_back(std::move(v));
        n->text = textFrom(start);
        seal(*n);
        v = std::move(n);
      } else {
        return v;
      }
    }
  }

  bool startsValue() const { return startsExpression() && peek().kind != TokenKind::kNot; }

  NodePtr parseValue() {
    DepthGuard guard(*this);
    const size_t start = peek().offset;
    std::string sign;
    if (isOp("-") || isOp("+")) sign = advance().text;
    NodePtr v;
    const Token& t = peek();
    switch (t.kind) {
      case TokenKind::kIdent:
        v = parseSymbol();
        break;
      case TokenKind::kMultilineString:
      case TokenKind::kString:
        v = literal(Value(advance().text));
        break;
      case TokenKind::kNumber: {
        auto n = numberValue(t.text);
        if (!n) {
          throw ParseFailure{
              core::Error::New(fmt::format("{}:{}: number out of range: {}", t.line, t.column, t.text))};
        }
        advance();
        v = literal(std::move(*n));
        break;
      }
      case TokenKind::kBool:
        v = literal(Value(advance().text == "true"));
        break;
      case TokenKind::kNull:
        advance();
        v = literal(Value());
        break;
      case TokenKind::kOperator:
        if (t.text == "(") {
          advance();
          v = parseListExpression();
          expectOp(")");
          break;
        }
        [[fallthrough]];
      default:
        fail("a value");
    }
    v->text = textFrom(start);
    if (sign == "-") {
      auto n = std::make_unique<Node>();
      n->kind = NodeKind::kNegate;
      n->children.push_back(std::move(v));
      n->text = textFrom(start);
      seal(*n);
      return n;
    }
    return v;
  }

  NodePtr literal(Value value) {
    auto n = std::make_unique<Node>();
    n->kind = NodeKind::kLiteral;
    n->literal = std::move(value);
    return n;
  }

  NodePtr parseSymbol() {
    auto n = std::make_unique<Node>();
    n->kind = NodeKind::kSymbol;
    n->names.push_back(advance().text);
    while (isOp(".") && peek(1).kind == TokenKind::kIdent) {
      advance();
      n->names.push_back(advance().text);
    }
    while (acceptOp("(")) n->calls.push_back(parseArguments());
    seal(*n);
    return n;
  }

  std::shared_ptr<ast::Statement> st_;
  std::string_view text_;
  std::vector<Token> t_;
  size_t i_ = 0;
  size_t prevEnd_ = 0;
  int depth_ = 0;
};

}  // namespace

core::Result<std::shared_ptr<const ast::Statement>> ParseStatement(std::string_view text) {
  auto tokens = Lex(text);
  if (!tokens) return tokens.error();
  auto st = std::make_shared<ast::Statement>();
  st->text = std::string(text);
  try {
    return Parser(std::move(st), std::move(*tokens)).Run();
  } catch (const ParseFailure& f) {
    return f.err;
  }
}

}  // namespace ostrel::agent::arql
