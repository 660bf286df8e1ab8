#include "agent/arql/engine/eval.h"

#include <re2/re2.h>

#include <atomic>
#include <mutex>

#include "agent/arql/engine/ops.h"
#include "core/log.h"

namespace ostrel::agent::arql::eval {
namespace {

using ast::Node;
using ast::NodeKind;

// An argument expression: evaluated on first use, in the scope of the call, at most once.
class NodeLazy : public LazyValue {
 public:
  NodeLazy(Root root, const Node* node, ScopePtr scope)
      : root_(std::move(root)), node_(node), scope_(std::move(scope)) {}

  Value Reduce(const core::Context& ctx) const override {
    int expected = kNew;
    if (!state_.compare_exchange_strong(expected, kBusy, std::memory_order_acq_rel)) {
      if (expected == kDone) return value_;
      // Asked for again while being evaluated: a reference to itself has no value.
      return Value();
    }
    value_ = Eval(ctx, root_, *node_, scope_);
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
  const Node* node_;
  ScopePtr scope_;
  mutable std::atomic<int> state_{kNew};
  mutable Value value_;  // written once, before state_ becomes kDone
};

class SelectQuery : public StoredQuery {
 public:
  SelectQuery(Root root, const ast::Select* select, ScopePtr scope)
      : root_(std::move(root)), select_(select), scope_(std::move(scope)) {}

  core::Error Iterate(const core::Context& ctx, const ScopePtr& scope,
                      const std::function<bool(Value)>& onRow) const override {
    return RunSelect(ctx, root_, *select_, scope, onRow);
  }
  ScopePtr DefiningScope() const override { return scope_; }
  std::string Text() const override { return std::string(select_->text); }

 private:
  Root root_;
  const ast::Select* select_;
  ScopePtr scope_;
};

Value member(const core::Context& ctx, const Value& object, const std::string& name) {
  Value v = Materialize(ctx, object);
  if (v.IsDict()) {
    const Value* m = v.AsDict().Find(name);
    return m ? Reduce(ctx, *m) : Value();
  }
  if (v.IsList()) {
    List out;
    out.reserve(v.AsList().size());
    for (const auto& item : v.AsList()) out.push_back(member(ctx, item, name));
    return Value(std::move(out));
  }
  return Value();
}

// Python-like index normalisation: negative counts from the end; clamped for slices.
int64_t clampIndex(int64_t i, int64_t size) {
  if (i < 0) i += size;
  if (i < 0) return 0;
  return i > size ? size : i;
}

Value index(const core::Context& ctx, const Root& root, const Node& node, const ScopePtr& scope) {
  Value object = Materialize(ctx, Eval(ctx, root, *node.children[0], scope));
  auto operand = [&](size_t i) { return Materialize(ctx, Eval(ctx, root, *node.children[i], scope)); };
  const size_t starts = node.startCount;
  const size_t ends = node.children.size() - 1 - starts;
  if (!node.colon) {
    if (starts + ends != 1) return Value();
    Value key = operand(1);
    if (object.IsDict()) {
      const Value* m = key.IsString() ? object.AsDict().Find(key.AsString()) : nullptr;
      return m ? Reduce(ctx, *m) : Value();
    }
    if (!key.IsInt()) return Value();
    int64_t i = key.AsInt();
    if (object.IsList()) {
      const auto size = static_cast<int64_t>(object.AsList().size());
      if (i < 0) i += size;
      return i >= 0 && i < size ? object.AsList()[static_cast<size_t>(i)] : Value();
    }
    if (object.IsString()) {
      const auto size = static_cast<int64_t>(object.AsString().size());
      if (i < 0) i += size;
      return i >= 0 && i < size ? Value(object.AsString().substr(static_cast<size_t>(i), 1)) : Value();
    }
    return Value();
  }
  if (starts > 1 || ends > 1) return Value();
  int64_t size = 0;
  if (object.IsList()) {
    size = static_cast<int64_t>(object.AsList().size());
  } else if (object.IsString()) {
    size = static_cast<int64_t>(object.AsString().size());
  } else {
    return Value();
  }
  int64_t from = 0;
  int64_t to = size;
  if (starts == 1) {
    Value s = operand(1);
    if (!s.IsInt()) return Value();
    from = clampIndex(s.AsInt(), size);
  }
  if (ends == 1) {
    Value e = operand(1 + starts);
    if (!e.IsInt()) return Value();
    to = clampIndex(e.AsInt(), size);
  }
  if (to < from) to = from;
  if (object.IsString()) {
    return Value(object.AsString().substr(static_cast<size_t>(from), static_cast<size_t>(to - from)));
  }
  const auto& list = object.AsList();
  return Value(List(list.begin() + from, list.begin() + to));
}

bool contains(const Value& needle, const Value& haystack) {
  if (haystack.IsList()) {
    for (const auto& item : haystack.AsList()) {
      // Rows of a sub-query with one column stand for that column's value.
      if (item.IsDict() && item.AsDict().Size() == 1 && !needle.IsDict()) {
        if (Equal(needle, item.AsDict().Items()[0].second)) return true;
      } else if (Equal(needle, item)) {
        return true;
      }
    }
    return false;
  }
  if (haystack.IsDict()) return needle.IsString() && haystack.AsDict().Find(needle.AsString()) != nullptr;
  if (haystack.IsString() && (needle.IsString() || needle.IsNumber())) {
    return haystack.AsString().find(ToText(needle)) != std::string::npos;
  }
  return false;
}

bool matches(const ScopePtr& scope, const Value& subject, const Value& pattern) {
  if (subject.IsNull()) return false;
  if (subject.IsList()) {
    for (const auto& item : subject.AsList()) {
      if (matches(scope, item, pattern)) return true;
    }
    return false;
  }
  if (subject.IsDict()) return false;
  const std::string text = ToText(pattern);
  auto re = scope->Regex(text);
  if (!re) {
    log::Debug().Str("pattern", text).Msg("Invalid regular expression in query");
    return false;
  }
  return RE2::PartialMatch(ToText(subject), *re);
}

Value compare(const core::Context& ctx, const Root& root, const Node& node, const ScopePtr& scope) {
  Value a = Materialize(ctx, Eval(ctx, root, *node.children[0], scope));
  Value b = Materialize(ctx, Eval(ctx, root, *node.children[1], scope));
  const std::string& op = node.op;
  if (op == "=") return Equal(a, b);
  if (op == "!=" || op == "<>") return !Equal(a, b);
  if (op == "IN") return contains(a, b);
  if (op == "=~") return matches(scope, a, b);
  auto o = Order(a, b);
  if (!o) return false;
  if (op == "<") return *o < 0;
  if (op == "<=") return *o <= 0;
  if (op == ">") return *o > 0;
  return *o >= 0;  // ">="
}

Value arithmetic(const core::Context& ctx, const Root& root, const Node& node, const ScopePtr& scope) {
  Value a = Materialize(ctx, Eval(ctx, root, *node.children[0], scope));
  Value b = Materialize(ctx, Eval(ctx, root, *node.children[1], scope));
  switch (node.op[0]) {
    case '+':
      return Add(a, b);
    case '-':
      return Subtract(a, b);
    case '*':
      return Multiply(a, b);
    default:
      return Divide(a, b);
  }
}

// A LET definition used by name: parameters bound to the call's arguments (NULL when not given),
// evaluated where it is used.
Value useDefinition(const core::Context& ctx, const Root& callerRoot, const Node& node,
                    const std::shared_ptr<const ast::Statement>& def, const ScopePtr& scope) {
  if (scope->Depth() >= kMaxScopeDepth) {
    log::Debug().Str("name", def->letName).Msg("Query definitions nested too deeply");
    return Value();
  }
  Dict params;
  Dict given = node.calls.empty() ? Dict() : BuildArgs(callerRoot, node.calls[0], scope);
  for (const auto& p : def->params) {
    const Value* v = given.Find(p);
    params.Set(p, v ? *v : Value());
  }
  ScopePtr child = scope->Child(std::move(params));
  if (def->select) return Value(MakeStoredQuery(def, *def->select, child));
  return Eval(ctx, def, *def->expr, child);
}

Value symbol(const core::Context& ctx, const Root& root, const Node& node, const ScopePtr& scope) {
  if (node.calls.empty()) {
    auto binding = scope->Lookup(node.names[0]);
    if (!binding) return Value();
    Value v = binding->definition ? useDefinition(ctx, root, node, binding->definition, scope)
                                  : Reduce(ctx, binding->value);
    for (size_t i = 1; i < node.names.size(); ++i) v = member(ctx, v, node.names[i]);
    return v;
  }
  std::string name = node.names[0];
  for (size_t i = 1; i < node.names.size(); ++i) name += "." + node.names[i];
  if (node.calls.size() > 1) {
    log::Debug().Str("name", name).Msg("The result of a call cannot be called");
    return Value();
  }
  if (auto binding = scope->Lookup(name); binding && binding->definition) {
    return useDefinition(ctx, root, node, binding->definition, scope);
  }
  const Function* fn = scope->Callables().FindFunction(name);
  if (!fn) {
    log::Debug().Str("function", name).Msg("Unknown function in query");
    return Value();
  }
  Dict args = BuildArgs(root, node.calls[0], scope);
  return fn->Call(FunctionCall{ctx, scope, args, &node});
}

}  // namespace

bool Truth(const core::Context& ctx, const Value& v) {
  Value r = Reduce(ctx, v);
  if (r.IsQuery()) {
    bool any = false;
    (void)r.AsQuery()->Iterate(ctx, r.AsQuery()->DefiningScope(), [&](Value) {
      any = true;
      return false;
    });
    return any;
  }
  return Truthy(Materialize(ctx, r));
}

Value Eval(const core::Context& ctx, const Root& root, const Node& node, const ScopePtr& scope) {
  switch (node.kind) {
    case NodeKind::kLiteral:
      return node.literal;
    case NodeKind::kAnd:
      for (const auto& c : node.children) {
        if (!Truth(ctx, Eval(ctx, root, *c, scope))) return false;
      }
      return true;
    case NodeKind::kOr:
      for (const auto& c : node.children) {
        if (Truth(ctx, Eval(ctx, root, *c, scope))) return true;
      }
      return false;
    case NodeKind::kNot:
      return !Truth(ctx, Eval(ctx, root, *node.children[0], scope));
    case NodeKind::kCompare:
      return compare(ctx, root, node, scope);
    case NodeKind::kArith:
      return arithmetic(ctx, root, node, scope);
    case NodeKind::kNegate:
      return Negate(Materialize(ctx, Eval(ctx, root, *node.children[0], scope)));
    case NodeKind::kMember:
      return member(ctx, Eval(ctx, root, *node.children[0], scope), node.name);
    case NodeKind::kIndex:
      return index(ctx, root, node, scope);
    case NodeKind::kSymbol:
      return symbol(ctx, root, node, scope);
    case NodeKind::kList: {
      List out;
      out.reserve(node.children.size());
      for (const auto& c : node.children) out.push_back(Materialize(ctx, Eval(ctx, root, *c, scope)));
      return Value(std::move(out));
    }
    case NodeKind::kSubquery:
      return Value(MakeStoredQuery(root, *node.select, scope));
  }
  return Value();
}

Dict BuildArgs(const Root& root, const std::vector<ast::Argument>& args, const ScopePtr& scope) {
  Dict out;
  for (const auto& arg : args) {
    const Node& n = *arg.value;
    if (n.kind == NodeKind::kLiteral) {
      out.Set(arg.name, n.literal);
    } else if (n.kind == NodeKind::kSubquery) {
      out.Set(arg.name, Value(MakeStoredQuery(root, *n.select, scope)));
    } else {
      out.Set(arg.name, Value(std::shared_ptr<const LazyValue>(std::make_shared<NodeLazy>(root, &n, scope))));
    }
  }
  return out;
}

std::shared_ptr<const StoredQuery> MakeStoredQuery(const Root& root, const ast::Select& select,
                                                   const ScopePtr& scope) {
  return std::make_shared<SelectQuery>(root, &select, scope);
}

core::Error RunLet(const core::Context& ctx, const Root& root, const ScopePtr& scope) {
  const ast::Statement& st = *root;
  if (!st.eager || !st.params.empty()) {
    // With parameters the value depends on the arguments of each use, so "<=" cannot run it now.
    scope->Define(st.letName, root);
    return core::Error();
  }
  Value v = st.select ? Value(MakeStoredQuery(root, *st.select, scope)) : Eval(ctx, root, *st.expr, scope);
  v = Materialize(ctx, v);
  if (ctx.IsDone()) return ctx.Err();
  scope->Set(st.letName, std::move(v));
  return core::Error();
}

}  // namespace ostrel::agent::arql::eval
