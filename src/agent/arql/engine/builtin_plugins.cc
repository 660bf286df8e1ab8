// Built-in plugins: if, flatten, chain, foreach, range, scope.
#include <optional>

#include "agent/arql/engine/builtins.h"
#include "agent/arql/engine/ops.h"
#include "agent/arql/engine/typed.h"

namespace ostrel::agent::arql {
namespace {

struct IfPluginArgs {
  Value Condition;
  QueryArg Then;
  std::optional<QueryArg> Else;
};
struct FlattenArgs {
  QueryArg Query;
};
struct ChainArgs {
  Dict Queries;
};
struct ForeachArgs {
  QueryArg Row;
  std::optional<QueryArg> Query;
};
struct RangeArgs {
  int64_t Start = 0;
  int64_t End = 0;
  int64_t Step = 1;
};
struct NoArgs {};

Dict asRow(const Value& v) {
  if (v.IsDict()) return v.AsDict();
  Dict d;
  d.Set("_value", v);
  return d;
}

// The rows a query-valued argument stands for: a stored query run in `scope` (its own scope when
// null), the items of a list, or one dictionary. Stops when `onRow` returns false.
void eachRow(const core::Context& ctx, const Value& arg, const ScopePtr& scope,
             const std::function<bool(Value)>& onRow) {
  Value v = Reduce(ctx, arg);
  if (v.IsQuery()) {
    const auto& q = v.AsQuery();
    core::Error err = q->Iterate(ctx, scope ? scope : q->DefiningScope(),
                                 [&](Value row) { return onRow(Materialize(ctx, row)); });
    if (err && !ctx.IsDone()) log::Warn().Err(err).Str("query", q->Text()).Msg("Sub-query failed");
    return;
  }
  v = Materialize(ctx, v);
  if (v.IsList()) {
    for (const auto& item : v.AsList()) {
      if (ctx.IsDone() || !onRow(item)) return;
    }
  } else if (v.IsDict()) {
    onRow(v);
  }
}

void reportArgs(std::string_view plugin, const core::Error& err) {
  if (!err) return;
  log::Warn().Str("plugin", plugin).Err(err).Msg("Invalid arguments to query plugin");
}

// Every combination of the items of the row's list columns, columns in their order. An empty list
// stands for one NULL so that the row is not lost.
bool flattenRow(const std::vector<Dict::Item>& items, size_t i, Dict& current, RowSender& out) {
  if (i == items.size()) return out.Send(Value(current));
  const auto& [key, value] = items[i];
  if (!value.IsList() || value.AsList().empty()) {
    current.Set(key, value.IsList() ? Value() : value);
    return flattenRow(items, i + 1, current, out);
  }
  for (const auto& item : value.AsList()) {
    current.Set(key, item);
    if (!flattenRow(items, i + 1, current, out)) return false;
  }
  return true;
}

}  // namespace

std::vector<PluginPtr> BuiltinPlugins() {
  return {
      MakePlugin<IfPluginArgs>(
          "if", "Runs a query conditionally.",
          ArgParser<IfPluginArgs>()
              .Required("condition", &IfPluginArgs::Condition, "The condition.")
              .Required("then", &IfPluginArgs::Then,
                        "The query whose rows are yielded when the condition holds.")
              .Optional("else", &IfPluginArgs::Else, "The query whose rows are yielded otherwise."),
          [](const PluginCall& call, const core::Error& err, IfPluginArgs& args, RowSender& out) {
            if (err) return reportArgs("if", err);
            const std::optional<QueryArg> branch =
                Truthy(args.Condition) ? std::optional<QueryArg>(args.Then) : args.Else;
            if (!branch) return;
            eachRow(call.ctx, branch->value, nullptr, [&](Value row) { return out.Send(std::move(row)); });
          }),
      MakePlugin<FlattenArgs>(
          "flatten", "Repeats a row once for each item of a list column.",
          ArgParser<FlattenArgs>().Required("query", &FlattenArgs::Query,
                                            "The query whose rows are flattened."),
          [](const PluginCall& call, const core::Error& err, FlattenArgs& args, RowSender& out) {
            if (err) return reportArgs("flatten", err);
            eachRow(call.ctx, args.Query.value, nullptr, [&](Value row) {
              const Dict d = asRow(row);
              Dict current;
              return flattenRow(d.Items(), 0, current, out);
            });
          }),
      MakePlugin<ChainArgs>(
          "chain", "Chains the output of several queries.", ArgParser<ChainArgs>().Rest(&ChainArgs::Queries),
          [](const PluginCall& call, const core::Error& err, ChainArgs& args, RowSender& out) {
            if (err) return reportArgs("chain", err);
            bool more = true;
            for (const auto& [name, query] : args.Queries.Items()) {
              if (!more || call.ctx.IsDone()) break;
              eachRow(call.ctx, query, nullptr, [&](Value row) { return more = out.Send(std::move(row)); });
            }
          }),
      MakePlugin<ForeachArgs>(
          "foreach", "Runs a query once for each row of another.",
          ArgParser<ForeachArgs>()
              .Required("row", &ForeachArgs::Row, "The query (or list) giving the rows to iterate over.")
              .Optional("query", &ForeachArgs::Query,
                        "The query run for each row, seeing the row's columns as names; the rows "
                        "themselves when absent."),
          [](const PluginCall& call, const core::Error& err, ForeachArgs& args, RowSender& out) {
            if (err) return reportArgs("foreach", err);
            bool more = true;
            eachRow(call.ctx, args.Row.value, nullptr, [&](Value row) {
              if (!args.Query) return more = out.Send(std::move(row));
              ScopePtr scope;
              if (args.Query->IsQuery()) scope = args.Query->Query()->DefiningScope()->Child(asRow(row));
              eachRow(call.ctx, args.Query->value, scope,
                      [&](Value inner) { return more = out.Send(std::move(inner)); });
              return more && !call.ctx.IsDone();
            });
          }),
      MakePlugin<RangeArgs>(
          "range", "Iterates over a range.",
          ArgParser<RangeArgs>()
              .Optional("start", &RangeArgs::Start, "The first value (default 0).")
              .Required("end", &RangeArgs::End, "The end of the range, not included.")
              .Optional("step", &RangeArgs::Step, "The increment (default 1; negative counts down)."),
          [](const PluginCall&, const core::Error& err, RangeArgs& args, RowSender& out) {
            if (err) return reportArgs("range", err);
            if (args.Step == 0) return reportArgs("range", core::Error::New("step must not be 0"));
            for (int64_t i = args.Start; args.Step > 0 ? i < args.End : i > args.End;) {
              if (!out.Send(Value(Dict{{"_value", Value(i)}}))) return;
              if (__builtin_add_overflow(i, args.Step, &i)) return;
            }
          }),
      MakePlugin<NoArgs>("scope", "Yields the current scope as one row.", ArgParser<NoArgs>(),
                         [](const PluginCall& call, const core::Error& err, NoArgs&, RowSender& out) {
                           if (err) return reportArgs("scope", err);
                           out.Send(Materialize(call.ctx, Value(call.scope->Visible())));
                         }),
  };
}

}  // namespace ostrel::agent::arql
