#pragma once
// The parse tree of one statement. Built once by the parser and never changed afterwards, so one
// tree is shared by every evaluation (and every thread) that runs it. Nodes keep a view of the
// source text they were parsed from (a column without AS is named by it): the views point into the
// Statement's own text, so a node is only used while its Statement lives (eval::Root holds it).
//
// `height` is the depth of the tree below a node, the measure of the stack its evaluation takes:
// the parser refuses a statement whose tree is higher than kMaxHeight.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/arql/engine/value.h"

namespace ostrel::agent::arql::ast {

struct Node;
struct Select;
using NodePtr = std::unique_ptr<Node>;

// The highest tree the parser accepts. Evaluation recurses once or twice per level (a sub-query
// costs kSelectHeight levels), and this bound keeps the deepest evaluation well within a 1 MB thread
// stack, with the larger frames of a sanitizer build included.
inline constexpr int kMaxHeight = 128;
inline constexpr int kSelectHeight = 4;

enum class NodeKind {
  kAnd,       // children: operands (a chain a AND b AND c is one node)
  kOr,        // children: operands (likewise)
  kNot,       // children[0]
  kCompare,   // op: "=", "!=", "<>", "<", "<=", ">", ">=", "IN", "=~"; children: left, right
  kArith,     // op: "+", "-", "*", "/"; children: left, right
  kNegate,    // children[0]
  kMember,    // children[0] . name
  kIndex,     // children[0] [ start... : end... ]: see Node::startCount and Node::colon
  kSymbol,    // names joined by "." with zero or more call argument lists
  kList,      // children: the items of "( a, b )" or "[ a, b ]"
  kLiteral,   // literal
  kSubquery,  // select
};

struct Argument {
  std::string name;
  NodePtr value;
};

struct Node {
  NodeKind kind = NodeKind::kLiteral;
  std::string op;
  std::vector<NodePtr> children;
  std::string name;                          // kMember
  std::vector<std::string> names;            // kSymbol: dotted path
  std::vector<std::vector<Argument>> calls;  // kSymbol: each "( ... )" after the name
  Value literal;                             // kLiteral
  std::unique_ptr<Select> select;            // kSubquery
  size_t startCount = 0;                     // kIndex: children before the colon(s)
  bool colon = false;                        // kIndex: a slice
  std::string_view text;                     // the source text of this node
  int height = 1;                            // levels of the tree from this node down
};

struct Column {
  bool star = false;
  NodePtr expr;      // unset for "*"
  std::string name;  // the AS name, else the expression's text
};

struct Select {
  std::vector<Column> columns;
  std::vector<std::string> source;  // dotted name
  bool sourceCalled = false;        // written with "( ... )"
  std::vector<Argument> args;
  NodePtr where;
  std::vector<NodePtr> groupBy;
  std::optional<std::string> orderBy;
  bool desc = false;
  std::optional<int64_t> limit;
  std::string_view text;
  int height = kSelectHeight;
};

struct Statement {
  // LET name(params) = / <= ...
  bool let = false;
  std::string letName;
  std::vector<std::string> params;
  bool eager = false;
  // Exactly one of select and expr is set (expr only for LET).
  std::unique_ptr<Select> select;
  NodePtr expr;
  // The query text; every view in the tree points into it, so it is never changed after parsing.
  std::string text;
};

}  // namespace ostrel::agent::arql::ast
