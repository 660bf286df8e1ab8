#pragma once
// Runs queries with the built-ins plus a small test plugin and renders the rows as JSON lines.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent/arql/engine/engine.h"

namespace ostrel::agent::arql::testing {

struct NoArgs {};

// procs(): five fixed rows with a name, a size and a list of tags.
inline PluginPtr ProcsPlugin() {
  return MakePlugin<NoArgs>("procs", "Fixed rows for tests.", ArgParser<NoArgs>(),
                            [](const PluginCall&, const core::Error&, NoArgs&, RowSender& out) {
                              const std::vector<std::pair<std::string, int64_t>> rows = {
                                  {"a", 1}, {"b", 10}, {"a", 2}, {"a", 3}, {"b", 20}};
                              for (const auto& [name, size] : rows) {
                                Dict row{{"Name", Value(name)},
                                         {"Size", Value(size)},
                                         {"Tags", Value(List{Value("x"), Value(name)})}};
                                if (!out.Send(Value(std::move(row)))) return;
                              }
                            });
}

inline ScopePtr TestScope(std::vector<PluginPtr> extra = {}) {
  std::vector<PluginPtr> plugins = BuiltinPlugins();
  plugins.push_back(ProcsPlugin());
  for (auto& p : extra) plugins.push_back(std::move(p));
  return NewScope(BuiltinFunctions(), std::move(plugins));
}

// Every row of `query` as compact JSON; a parse error fails the test.
inline std::vector<std::string> RunQuery(const ScopePtr& scope, std::string_view query) {
  std::vector<std::string> out;
  auto st = Parse(query);
  EXPECT_TRUE(st.ok()) << query << ": " << (st.ok() ? "" : st.error().Message());
  if (!st.ok()) return out;
  auto ctx = core::Context::Background();
  auto rows = Evaluate(ctx, *st, scope);
  while (auto row = rows->Next(ctx)) out.push_back(ToJSON(*row));
  return out;
}

}  // namespace ostrel::agent::arql::testing
