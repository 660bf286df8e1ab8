#pragma once
// Scopes: the names a query sees. A root scope is made per query from a Registry (the functions
// and plugins it offers); every SELECT row, call and parameter binding adds a child frame. A name
// resolves in the innermost frame that has it, then outwards.
//
// The root also owns what must outlive single rows: destructors registered by plugins (run once
// when the scope closes, for example to stop a process a plugin started), and a cache of compiled
// regular expressions.
//
// Thread-safety: every member is safe from any thread (plugins run on their own tasks and read the
// scope they were called in).

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/arql/engine/callable.h"
#include "agent/arql/engine/value.h"
#include "core/error.h"

namespace re2 {
class RE2;
}

namespace ostrel::agent::arql {

namespace ast {
struct Statement;
}

// The callables of a scope, from explicit descriptor tables. A later entry with the name of an
// earlier one replaces it. Names are found exactly, else without regard to ASCII case.
class Registry {
 public:
  Registry(std::vector<FunctionPtr> functions, std::vector<PluginPtr> plugins);

  const Function* FindFunction(std::string_view name) const;
  const Plugin* FindPlugin(std::string_view name) const;
  const std::vector<FunctionPtr>& Functions() const { return functions_; }
  const std::vector<PluginPtr>& Plugins() const { return plugins_; }

 private:
  std::vector<FunctionPtr> functions_;
  std::vector<PluginPtr> plugins_;
};

// Running state of aggregate functions, keyed by call site: one per SELECT, or one per GROUP BY
// group.
class AggregateState {
 public:
  // Runs `update` on the site's state (NULL the first time) under the lock and returns the new
  // state.
  Value Update(const void* site, const std::function<Value(const Value& previous)>& update);

 private:
  std::mutex mu_;
  std::map<const void*, Value> states_;
};

class Scope : public std::enable_shared_from_this<Scope> {
 public:
  // A root scope. `registry` must not be null.
  static ScopePtr New(std::shared_ptr<const Registry> registry);

  ~Scope();
  Scope(const Scope&) = delete;
  Scope& operator=(const Scope&) = delete;

  // A child frame holding `vars`, seeing everything this scope sees.
  ScopePtr Child(Dict vars = {}) const;
  // A child frame whose aggregate functions use `state`.
  ScopePtr WithAggregates(std::shared_ptr<AggregateState> state, Dict vars = {}) const;

  // Sets a variable in this frame.
  void Set(std::string_view name, Value value);
  // Defines a LET statement in this frame; it is evaluated where it is used.
  void Define(std::string_view name, std::shared_ptr<const ast::Statement> definition);

  struct Binding {
    Value value;                                       // when `definition` is null
    std::shared_ptr<const ast::Statement> definition;  // a LET definition
  };
  // The innermost binding of `name`. Lazy values that are being evaluated (a column naming itself)
  // are passed over so that the name falls through to the outer frames.
  std::optional<Binding> Lookup(std::string_view name) const;

  // Every variable visible from here, innermost first (as the scope() plugin shows them).
  Dict Visible() const;

  const Registry& Callables() const;
  // Number of frames between this one and the root.
  int Depth() const { return depth_; }
  std::shared_ptr<AggregateState> Aggregates() const;

  // Registers `fn` to run when the root scope closes. Fails with "scope is closed" once it has.
  [[nodiscard]] core::Error AddDestructor(std::function<void()> fn);
  // Runs the destructors (last registered first). Idempotent; also run when the root is destroyed.
  void Close();
  bool Closed() const;

  // The compiled pattern, or null when it does not compile.
  std::shared_ptr<const re2::RE2> Regex(const std::string& pattern) const;

 private:
  struct Root;
  Scope(std::shared_ptr<Root> root, std::shared_ptr<const Scope> parent,
        std::shared_ptr<AggregateState> aggregates, Dict vars);

  std::shared_ptr<Root> root_;
  std::shared_ptr<const Scope> parent_;
  std::shared_ptr<AggregateState> aggregates_;
  mutable std::mutex mu_;
  Dict vars_;
  std::map<std::string, std::shared_ptr<const ast::Statement>, std::less<>> definitions_;
  bool isRoot_ = false;
  int depth_ = 0;
};

}  // namespace ostrel::agent::arql
