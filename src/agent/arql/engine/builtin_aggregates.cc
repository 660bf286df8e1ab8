// Aggregate functions: each keeps a running value per call site, per SELECT or per GROUP BY group,
// and returns the value so far (so the last row of a group carries the group's total).
#include <optional>

#include "agent/arql/engine/builtins.h"
#include "agent/arql/engine/ops.h"
#include "agent/arql/engine/typed.h"

namespace ostrel::agent::arql {
namespace {

struct CountArgs {
  std::optional<Value> Items;
};
struct ItemArgs {
  Value Item;
};
struct ItemsArgs {
  Value Items;
};

Value update(const FunctionCall& call, const std::function<Value(const Value&)>& fn) {
  return call.scope->Aggregates()->Update(call.site, fn);
}

// min and max keep the extreme by the total order; NULL items do not take part.
Value extreme(const FunctionCall& call, const Value& item, bool wantMax) {
  return update(call, [&](const Value& prev) {
    if (item.IsNull()) return prev;
    if (prev.IsNull()) return item;
    const int c = TotalOrder(item, prev);
    return (wantMax ? c > 0 : c < 0) ? item : prev;
  });
}

}  // namespace

std::vector<FunctionPtr> AggregateFunctions() {
  return {
      MakeFunction<CountArgs>(
          "count", "Counts the items of a group.",
          ArgParser<CountArgs>().Optional("items", &CountArgs::Items,
                                          "Counted when not NULL; without it every row counts."),
          [](const FunctionCall& call, CountArgs& args) {
            // An explicit NULL counts as absent for the argument parser, so look at the raw one.
            const bool given = call.args.Find("items") != nullptr;
            const bool counts = !given || (args.Items && !args.Items->IsNull());
            return update(call, [&](const Value& prev) {
              const int64_t n = prev.IsInt() ? prev.AsInt() : 0;
              return Value(counts ? n + 1 : n);
            });
          },
          true),
      MakeFunction<ItemArgs>(
          "sum", "Sums the items of a group.",
          ArgParser<ItemArgs>().Required("item", &ItemArgs::Item, "The number to add."),
          [](const FunctionCall& call, ItemArgs& args) {
            return update(call, [&](const Value& prev) {
              const Value base = prev.IsNull() ? Value(0) : prev;
              return args.Item.IsNumber() ? Add(base, args.Item) : base;
            });
          },
          true),
      MakeFunction<ItemArgs>(
          "min", "Smallest item of a group.",
          ArgParser<ItemArgs>().Required("item", &ItemArgs::Item, "The item to compare."),
          [](const FunctionCall& call, ItemArgs& args) { return extreme(call, args.Item, false); }, true),
      MakeFunction<ItemArgs>(
          "max", "Largest item of a group.",
          ArgParser<ItemArgs>().Required("item", &ItemArgs::Item, "The item to compare."),
          [](const FunctionCall& call, ItemArgs& args) { return extreme(call, args.Item, true); }, true),
      MakeFunction<ItemsArgs>(
          "enumerate", "Collects all items of a group.",
          ArgParser<ItemsArgs>().Required("items", &ItemsArgs::Items, "The item to collect."),
          [](const FunctionCall& call, ItemsArgs& args) {
            return update(call, [&](const Value& prev) {
              List items = prev.IsList() ? prev.AsList() : List();
              items.push_back(args.Items);
              return Value(std::move(items));
            });
          },
          true),
  };
}

}  // namespace ostrel::agent::arql
