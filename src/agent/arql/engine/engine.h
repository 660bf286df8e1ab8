#pragma once
// The query engine's entry: parse a text into one statement, make a scope holding the built-ins
// and the plugins of the caller, and evaluate a statement in a scope under a cancellable context,
// yielding a stream of rows (ordered dictionaries).
//
//   auto stmt = arql::Parse("SELECT _value FROM range(end=3)");
//   if (!stmt) { ... stmt.error().Message() ... }
//   auto scope = arql::NewScope(BuiltinFunctions(), BuiltinPlugins(), {myPlugin});
//   auto rows = arql::Evaluate(ctx, *stmt, scope);
//   while (auto row = rows->Next(ctx)) { ... arql::ToJSON(*row) ... }
//   scope->Close();  // runs the destructors plugins registered (stops what they started)
//
// Inside a query, what cannot be evaluated yields fewer rows or none (the cause is logged at debug
// level). A query that cannot run at all, because its FROM names no plugin or definition that
// exists, ends its rows with an error (logged "Query evaluation failed"; RowStream::Err). Cancelling
// `ctx` ends the rows promptly and stops every plugin task.
//
// Thread-safety: a Statement is immutable and may be evaluated many times, concurrently. A scope
// may be shared by evaluations, but LET statements change it.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "agent/arql/engine/args.h"
#include "agent/arql/engine/builtins.h"
#include "agent/arql/engine/callable.h"
#include "agent/arql/engine/ops.h"
#include "agent/arql/engine/rows.h"
#include "agent/arql/engine/scope.h"
#include "agent/arql/engine/typed.h"
#include "agent/arql/engine/value.h"
#include "core/context.h"
#include "core/result.h"

namespace ostrel::agent::arql {

namespace ast {
struct Statement;
}

class Statement {
 public:
  explicit Statement(std::shared_ptr<const ast::Statement> tree) : tree_(std::move(tree)) {}

  const std::string& Text() const;
  // A LET statement: evaluating it defines a name and yields no rows.
  bool IsLet() const;
  const std::shared_ptr<const ast::Statement>& Tree() const { return tree_; }

 private:
  std::shared_ptr<const ast::Statement> tree_;
};

// Exactly one statement; anything after it is an error ("<line>:<column>: unexpected ...").
[[nodiscard]] core::Result<Statement> Parse(std::string_view text);

// A root scope offering `functions` and `plugins`, in this order (a later entry replaces an
// earlier one of the same name). Pass BuiltinFunctions() and BuiltinPlugins() followed by the
// caller's own plugins.
ScopePtr NewScope(std::vector<FunctionPtr> functions, std::vector<PluginPtr> plugins);

// Starts evaluating `statement` in `scope` on its own task; the stream's Err() is Run's error.
RowStreamPtr Evaluate(const core::Context& ctx, const Statement& statement, const ScopePtr& scope);

// Evaluates `statement` in `scope` on the calling thread, handing each row to `onRow` until it
// returns false: the rows of Evaluate without a task and a stream in between, for a caller that
// takes every row where it is. Returns when the rows end, `onRow` stops them or `ctx` ends: with
// the error that stopped the query from running (an unknown plugin), never with that of `ctx`.
core::Error Run(const core::Context& ctx, const Statement& statement, const ScopePtr& scope,
                const std::function<bool(Value)>& onRow);

}  // namespace ostrel::agent::arql
