#include "agent/arql/query.h"

#include <utility>
#include <vector>

#include "agent/arql/plugins/plugins.h"

namespace ostrel::agent::arql {

RowOutcome isSuccess(const Value& row) {
  if (!row.IsDict()) return {};
  // Dict::Find falls back to a case-insensitive match; the outcome keys are exact.
  const Value* failed = nullptr;
  const Value* error = nullptr;
  for (const auto& [key, value] : row.AsDict().Items()) {
    if (key == "Failed") failed = &value;
    if (key == "Error") error = &value;
  }
  if (!failed || !failed->IsBool() || !failed->AsBool()) return {};
  return {false, error && error->IsString() ? error->AsString() : std::string()};
}

ScopePtr NewAgentScope() {
  std::vector<PluginPtr> all = BuiltinPlugins();
  for (auto& p : plugins::ResponsePlugins()) all.push_back(std::move(p));
  return NewScope(BuiltinFunctions(), std::move(all));
}

}  // namespace ostrel::agent::arql
