// SELECT: rows of the source, filtered by WHERE, shaped by the select list, grouped, ordered and
// limited.
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <unordered_map>

#include "agent/arql/engine/eval.h"
#include "agent/arql/engine/ops.h"
#include "core/log.h"

namespace ostrel::agent::arql::eval {
namespace {

// A column of the select list for one row: evaluated on first use (by WHERE, GROUP BY, another
// column or the output), in the row's frame, at most once. It holds its frame weakly: the frame
// holds it, and a strong reference would keep both alive forever.
class ColumnLazy : public LazyValue {
 public:
  ColumnLazy(Root root, const ast::Node* node) : root_(std::move(root)), node_(node) {}
  void Bind(const ScopePtr& frame) { frame_ = frame; }

  Value Reduce(const core::Context& ctx) const override {
    int expected = kNew;
    if (!state_.compare_exchange_strong(expected, kBusy, std::memory_order_acq_rel)) {
      return expected == kDone ? value_ : Value();
    }
    if (auto frame = frame_.lock()) value_ = Materialize(ctx, Eval(ctx, root_, *node_, frame));
    state_.store(kDone, std::memory_order_release);
    return value_;
  }
  std::string Text() const override { return std::string(node_->text); }
  bool Available() const override { return state_.load(std::memory_order_acquire) != kBusy; }

 private:
  static constexpr int kNew = 0;
  static constexpr int kBusy = 1;
  static constexpr int kDone = 2;
  Root root_;
  const ast::Node* node_;
  std::weak_ptr<Scope> frame_;
  mutable std::atomic<int> state_{kNew};
  mutable Value value_;
};

Dict asRow(const Value& v) {
  if (v.IsDict()) return v.AsDict();
  Dict d;
  d.Set("_value", v);
  return d;
}

class SelectRun {
 public:
  SelectRun(const core::Context& ctx, const Root& root, const ast::Select& sel, const ScopePtr& scope,
            const std::function<bool(Value)>& onRow)
      : ctx_(ctx), root_(root), sel_(sel), scope_(scope), onRow_(onRow) {}

  core::Error Run() {
    if (scope_->Depth() >= kMaxScopeDepth) return core::Error::New("query nested too deeply");
    if (sel_.limit && *sel_.limit == 0) return core::Error();
    core::Error err = forEachSourceRow([this](const Value& row) { return process(row); });
    if (err) return err;
    if (ctx_.IsDone()) return ctx_.Err();
    for (size_t i : groupOrder_) held_.push_back(std::move(*groups_[i].row));
    if (sel_.orderBy) {
      const std::string& key = *sel_.orderBy;
      auto keyOf = [&](const Value& row) {
        const Value* v = row.AsDict().Find(key);
        return v ? *v : Value();
      };
      std::stable_sort(held_.begin(), held_.end(), [&](const Value& a, const Value& b) {
        const int c = TotalOrder(keyOf(a), keyOf(b));
        return sel_.desc ? c > 0 : c < 0;
      });
    }
    for (auto& row : held_) {
      if (!emit(std::move(row))) break;
    }
    return core::Error();
  }

 private:
  struct Group {
    std::shared_ptr<AggregateState> aggregates = std::make_shared<AggregateState>();
    std::optional<Value> row;
  };

  bool holds() const { return sel_.orderBy.has_value() || !sel_.groupBy.empty(); }

  core::Error forEachSourceRow(const std::function<bool(const Value&)>& fn) {
    std::string name = sel_.source[0];
    for (size_t i = 1; i < sel_.source.size(); ++i) name += "." + sel_.source[i];

    // A LET definition comes before a plugin of the same name; so does a variable, unless the
    // source is written as a call ("name(...)") of an existing plugin. FROM a.b reads the member b
    // of a variable a.
    const Plugin* plugin = scope_->Callables().FindPlugin(name);
    if (auto binding = scope_->Lookup(name);
        binding && (binding->definition || !sel_.sourceCalled || !plugin)) {
      return iterateBinding(*binding, sel_.source.size(), fn);
    }
    if (sel_.source.size() > 1 && !plugin) {
      if (auto binding = scope_->Lookup(sel_.source[0])) return iterateBinding(*binding, 1, fn);
    }

    if (!plugin) return core::Error::New(fmt::format("plugin {} not found", core::Quote(name)));
    Dict args = BuildArgs(root_, sel_.args, scope_);
    RowStreamPtr rows = plugin->Call(ctx_, scope_, args);
    while (auto row = rows->Next(ctx_)) {
      if (!fn(*row)) break;
    }
    return core::Error();
  }

  // `firstMember`: index in the dotted source name of the first part that is a member access.
  core::Error iterateBinding(const Scope::Binding& binding, size_t firstMember,
                             const std::function<bool(const Value&)>& fn) {
    Value source;
    if (binding.definition) {
      const auto& def = binding.definition;
      Dict given = BuildArgs(root_, sel_.args, scope_);
      Dict params;
      for (const auto& p : def->params) {
        const Value* v = given.Find(p);
        params.Set(p, v ? *v : Value());
      }
      ScopePtr child = scope_->Child(std::move(params));
      source =
          def->select ? Value(MakeStoredQuery(def, *def->select, child)) : Eval(ctx_, def, *def->expr, child);
    } else {
      source = binding.value;
    }
    for (size_t i = firstMember; i < sel_.source.size(); ++i) {
      Value v = Materialize(ctx_, source);
      const Value* m = v.IsDict() ? v.AsDict().Find(sel_.source[i]) : nullptr;
      source = m ? *m : Value();
    }
    source = Reduce(ctx_, source);
    if (source.IsQuery()) {
      const auto& q = source.AsQuery();
      return q->Iterate(ctx_, q->DefiningScope(), [&](Value row) { return fn(row); });
    }
    source = Materialize(ctx_, source);
    if (source.IsNull()) return core::Error();
    if (source.IsList()) {
      for (const auto& item : source.AsList()) {
        if (ctx_.IsDone() || !fn(item)) break;
      }
      return core::Error();
    }
    fn(source);
    return core::Error();
  }

  struct Frame {
    ScopePtr scope;
    std::vector<std::shared_ptr<ColumnLazy>> columns;  // one per select-list entry; null for "*"
  };

  // A frame with the source row's members and the select list's columns (as lazy values).
  Frame frame(const Dict& row, const std::shared_ptr<AggregateState>& aggregates) {
    ScopePtr rowScope = scope_->WithAggregates(aggregates, row);
    Frame f{rowScope->Child(), {}};
    for (const auto& col : sel_.columns) {
      if (col.star) {
        f.columns.push_back(nullptr);
        continue;
      }
      auto lazy = std::make_shared<ColumnLazy>(root_, col.expr.get());
      lazy->Bind(f.scope);
      f.scope->Set(col.name, Value(std::shared_ptr<const LazyValue>(lazy)));
      f.columns.push_back(std::move(lazy));
    }
    return f;
  }

  bool process(const Value& source) {
    if (ctx_.IsDone()) return false;
    const Dict row = asRow(Materialize(ctx_, source));
    Group* group = nullptr;
    size_t groupIndex = 0;
    std::shared_ptr<AggregateState> aggregates = aggregates_;
    if (!sel_.groupBy.empty()) {
      // The keys are computed in a frame of their own so that aggregates touched on the way do
      // not count this row before its group is known.
      Frame keyFrame = frame(row, std::make_shared<AggregateState>());
      List keys;
      for (const auto& k : sel_.groupBy) {
        keys.push_back(Materialize(ctx_, Eval(ctx_, root_, *k, keyFrame.scope)));
      }
      const std::string key = ToJSON(Value(std::move(keys)));
      auto [it, added] = groupIndex_.emplace(key, groups_.size());
      if (added) groups_.emplace_back();
      groupIndex = it->second;
      group = &groups_[groupIndex];
      aggregates = group->aggregates;
    }
    Frame columns = frame(row, aggregates);
    if (sel_.where && !holdsWhere(columns.scope)) return !ctx_.IsDone();

    Dict out;
    for (size_t i = 0; i < sel_.columns.size(); ++i) {
      if (!columns.columns[i]) {
        for (const auto& [k, v] : row.Items()) out.Set(k, v);
        continue;
      }
      out.Set(sel_.columns[i].name, columns.columns[i]->Reduce(ctx_));
    }
    if (ctx_.IsDone()) return false;
    if (group) {
      // Groups come out in the order of their first row that passed WHERE.
      if (!group->row) groupOrder_.push_back(groupIndex);
      group->row = Value(std::move(out));
      return true;
    }
    if (holds()) {
      held_.push_back(Value(std::move(out)));
      return true;
    }
    return emit(Value(std::move(out)));
  }

  // Several conditions separated by commas must all hold.
  bool holdsWhere(const ScopePtr& scope) {
    const ast::Node& where = *sel_.where;
    if (where.kind == ast::NodeKind::kList && where.op == ",") {
      for (const auto& c : where.children) {
        if (!Truth(ctx_, Eval(ctx_, root_, *c, scope))) return false;
      }
      return true;
    }
    return Truth(ctx_, Eval(ctx_, root_, where, scope));
  }

  // False once no more rows are wanted.
  bool emit(Value row) {
    if (!onRow_(std::move(row))) return false;
    ++emitted_;
    return !(sel_.limit && emitted_ >= *sel_.limit);
  }

  const core::Context& ctx_;
  const Root& root_;
  const ast::Select& sel_;
  const ScopePtr& scope_;
  const std::function<bool(Value)>& onRow_;
  std::shared_ptr<AggregateState> aggregates_ = std::make_shared<AggregateState>();
  std::unordered_map<std::string, size_t> groupIndex_;
  std::vector<Group> groups_;
  std::vector<size_t> groupOrder_;
  std::vector<Value> held_;
  int64_t emitted_ = 0;
};

}  // namespace

core::Error RunSelect(const core::Context& ctx, const Root& root, const ast::Select& select,
                      const ScopePtr& scope, const std::function<bool(Value)>& onRow) {
  return SelectRun(ctx, root, select, scope, onRow).Run();
}

}  // namespace ostrel::agent::arql::eval
