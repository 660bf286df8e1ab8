#include "agent/arql/engine/scope.h"

#include <re2/re2.h>
#include <strings.h>

#include <stdexcept>
#include <unordered_map>

namespace ostrel::agent::arql {
namespace {

// Enough for the patterns of one query; the cache starts over rather than growing without bound.
constexpr size_t kMaxCachedRegexes = 64;

template <class Ptr>
const auto* findByName(const std::vector<Ptr>& items, std::string_view name) {
  for (auto it = items.rbegin(); it != items.rend(); ++it) {
    if ((*it)->Info().Name == name) return it->get();
  }
  for (auto it = items.rbegin(); it != items.rend(); ++it) {
    const std::string& n = (*it)->Info().Name;
    if (n.size() == name.size() && strncasecmp(n.data(), name.data(), n.size()) == 0) return it->get();
  }
  return static_cast<decltype(items.front().get())>(nullptr);
}

}  // namespace

Registry::Registry(std::vector<FunctionPtr> functions, std::vector<PluginPtr> plugins)
    : functions_(std::move(functions)), plugins_(std::move(plugins)) {}

const Function* Registry::FindFunction(std::string_view name) const { return findByName(functions_, name); }
const Plugin* Registry::FindPlugin(std::string_view name) const { return findByName(plugins_, name); }

Value AggregateState::Update(const void* site, const std::function<Value(const Value&)>& update) {
  std::lock_guard lock(mu_);
  Value& state = states_[site];
  state = update(state);
  return state;
}

struct Scope::Root {
  std::shared_ptr<const Registry> registry;
  std::mutex mu;
  bool closed = false;
  std::vector<std::function<void()>> destructors;
  std::unordered_map<std::string, std::shared_ptr<const re2::RE2>> regexes;
};

ScopePtr Scope::New(std::shared_ptr<const Registry> registry) {
  if (!registry) throw std::invalid_argument("scope needs a registry");
  auto root = std::make_shared<Root>();
  root->registry = std::move(registry);
  ScopePtr s(new Scope(root, nullptr, std::make_shared<AggregateState>(), Dict()));
  s->isRoot_ = true;
  return s;
}

Scope::Scope(std::shared_ptr<Root> root, std::shared_ptr<const Scope> parent,
             std::shared_ptr<AggregateState> aggregates, Dict vars)
    : root_(std::move(root)),
      parent_(std::move(parent)),
      aggregates_(std::move(aggregates)),
      vars_(std::move(vars)),
      depth_(parent_ ? parent_->depth_ + 1 : 0) {}

Scope::~Scope() {
  if (isRoot_) Close();
}

ScopePtr Scope::Child(Dict vars) const {
  return ScopePtr(new Scope(root_, shared_from_this(), aggregates_, std::move(vars)));
}

ScopePtr Scope::WithAggregates(std::shared_ptr<AggregateState> state, Dict vars) const {
  return ScopePtr(new Scope(root_, shared_from_this(), std::move(state), std::move(vars)));
}

void Scope::Set(std::string_view name, Value value) {
  std::lock_guard lock(mu_);
  definitions_.erase(std::string(name));
  vars_.Set(name, std::move(value));
}

void Scope::Define(std::string_view name, std::shared_ptr<const ast::Statement> definition) {
  std::lock_guard lock(mu_);
  // A definition replaces an earlier variable of the same name in this frame.
  Dict rest;
  for (const auto& [k, v] : vars_.Items()) {
    if (k != name) rest.Set(k, v);
  }
  vars_ = std::move(rest);
  definitions_[std::string(name)] = std::move(definition);
}

std::optional<Scope::Binding> Scope::Lookup(std::string_view name) const {
  for (const Scope* s = this; s; s = s->parent_.get()) {
    std::lock_guard lock(s->mu_);
    if (const Value* v = s->vars_.Find(name)) {
      if (!v->IsLazy() || v->AsLazy()->Available()) return Binding{*v, nullptr};
    }
    if (auto it = s->definitions_.find(name); it != s->definitions_.end()) {
      return Binding{Value(), it->second};
    }
  }
  return std::nullopt;
}

Dict Scope::Visible() const {
  Dict out;
  for (const Scope* s = this; s; s = s->parent_.get()) {
    std::lock_guard lock(s->mu_);
    for (const auto& [k, v] : s->vars_.Items()) {
      if (!out.Find(k)) out.Set(k, v);
    }
  }
  return out;
}

const Registry& Scope::Callables() const { return *root_->registry; }

std::shared_ptr<AggregateState> Scope::Aggregates() const { return aggregates_; }

core::Error Scope::AddDestructor(std::function<void()> fn) {
  std::lock_guard lock(root_->mu);
  if (root_->closed) return core::Error::New("scope is closed");
  root_->destructors.push_back(std::move(fn));
  return core::Error();
}

void Scope::Close() {
  std::vector<std::function<void()>> destructors;
  {
    std::lock_guard lock(root_->mu);
    if (root_->closed) return;
    root_->closed = true;
    destructors.swap(root_->destructors);
  }
  for (auto it = destructors.rbegin(); it != destructors.rend(); ++it) (*it)();
}

bool Scope::Closed() const {
  std::lock_guard lock(root_->mu);
  return root_->closed;
}

std::shared_ptr<const re2::RE2> Scope::Regex(const std::string& pattern) const {
  {
    std::lock_guard lock(root_->mu);
    if (auto it = root_->regexes.find(pattern); it != root_->regexes.end()) return it->second;
  }
  RE2::Options options;
  options.set_log_errors(false);
  auto re = std::make_shared<const re2::RE2>(pattern, options);
  std::shared_ptr<const re2::RE2> result = re->ok() ? re : nullptr;
  std::lock_guard lock(root_->mu);
  if (root_->regexes.size() >= kMaxCachedRegexes) root_->regexes.clear();
  root_->regexes.emplace(pattern, result);
  return result;
}

}  // namespace ostrel::agent::arql
