#pragma once
// The parse tree of one statement. Built once by the parser and never changed afterwards, so one
// tree is shared by every evaluation (and every thread) that runs it. Nodes keep the source text
// they were parsed from: a column without AS is named by it.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/arql/engine/value.h"

namespace ostrel::agent::arql::ast {

struct Node;
struct Select;
using NodePtr = std::unique_ptr<Node>;

enum class NodeKind {
  kAnd,       // children: operands
  kOr,        // children: operands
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
  std::string text;                          // the source text of this node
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
  std::string text;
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
  std::string text;
};

}  // namespace ostrel::agent::arql::ast
