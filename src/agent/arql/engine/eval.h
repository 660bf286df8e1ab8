#pragma once
// The evaluator: expressions and SELECTs over a parse tree. Internal to the engine; engine.h is the
// public entry.
//
// `root` keeps the parse tree alive for every deferred value that points into it. Evaluation
// errors inside an expression are not failures of the query: the expression yields NULL and the
// cause is logged at debug level.

#include <functional>
#include <memory>

#include "agent/arql/engine/ast.h"
#include "agent/arql/engine/scope.h"
#include "agent/arql/engine/value.h"
#include "core/context.h"
#include "core/error.h"

namespace ostrel::agent::arql::eval {

using Root = std::shared_ptr<const ast::Statement>;

// Deeper nesting of scopes (sub-queries, definitions using definitions) than this ends the
// evaluation of that branch: it protects against definitions that call themselves.
constexpr int kMaxScopeDepth = 96;

Value Eval(const core::Context& ctx, const Root& root, const ast::Node& node, const ScopePtr& scope);

// The truth of a value: a stored query is true when it yields at least one row.
bool Truth(const core::Context& ctx, const Value& v);

// Runs a SELECT, handing each output row to `onRow` until it returns false.
core::Error RunSelect(const core::Context& ctx, const Root& root, const ast::Select& select,
                      const ScopePtr& scope, const std::function<bool(Value)>& onRow);

// The argument dictionary of a call written in `scope`: expressions become lazy values evaluated
// at most once, sub-queries stored queries, literals themselves.
Dict BuildArgs(const Root& root, const std::vector<ast::Argument>& args, const ScopePtr& scope);

// A stored query for a SELECT of the tree, defined in `scope`.
std::shared_ptr<const StoredQuery> MakeStoredQuery(const Root& root, const ast::Select& select,
                                                   const ScopePtr& scope);

// Runs a LET statement in `scope`: "=" defines the name, "<=" stores its value now.
core::Error RunLet(const core::Context& ctx, const Root& root, const ScopePtr& scope);

}  // namespace ostrel::agent::arql::eval
