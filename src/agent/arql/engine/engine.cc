#include "agent/arql/engine/engine.h"

#include "agent/arql/engine/ast.h"
#include "agent/arql/engine/eval.h"
#include "agent/arql/engine/parser.h"
#include "core/log.h"

namespace ostrel::agent::arql {

const std::string& Statement::Text() const { return tree_->text; }
bool Statement::IsLet() const { return tree_->let; }

core::Result<Statement> Parse(std::string_view text) {
  auto tree = ParseStatement(text);
  if (!tree) return tree.error();
  return Statement(std::move(*tree));
}

ScopePtr NewScope(std::vector<FunctionPtr> functions, std::vector<PluginPtr> plugins) {
  return Scope::New(std::make_shared<const Registry>(std::move(functions), std::move(plugins)));
}

core::Error Run(const core::Context& ctx, const Statement& statement, const ScopePtr& scope,
                const std::function<bool(Value)>& onRow) {
  const auto& tree = statement.Tree();
  core::Error err;
  if (tree->let) {
    err = eval::RunLet(ctx, tree, scope);
  } else {
    err = eval::RunSelect(ctx, tree, *tree->select, scope, onRow);
  }
  if (!err || ctx.IsDone()) return core::Error();
  log::Warn().Err(err).Str("query", tree->text).Msg("Query evaluation failed");
  return err;
}

RowStreamPtr Evaluate(const core::Context& ctx, const Statement& statement, const ScopePtr& scope) {
  return RowStream::Start(ctx, [statement, scope](const core::Context& ctx, RowSender& out) {
    out.Fail(Run(ctx, statement, scope, [&](Value row) { return out.Send(std::move(row)); }));
  });
}

}  // namespace ostrel::agent::arql
