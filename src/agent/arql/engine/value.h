#pragma once
// The query engine's dynamic value: null, bool, 64-bit integers, double, string, list, ordered
// dictionary, and the two deferred forms that arguments travel in (a lazy expression and a stored
// query). Rows are ordered dictionaries: their columns keep the order in which they were set.
//
// Lists and dictionaries are immutable once wrapped in a Value and shared by pointer, so copying a
// Value is cheap and values may be read from several threads at once.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/context.h"
#include "core/error.h"

namespace ostrel::agent::arql {

class Value;
class Scope;
using ScopePtr = std::shared_ptr<Scope>;

using List = std::vector<Value>;

// A dictionary that keeps insertion order. Lookup is exact first, then without regard to ASCII
// case, so that a query may write pid for the column Pid.
class Dict {
 public:
  using Item = std::pair<std::string, Value>;

  Dict() = default;
  Dict(std::initializer_list<Item> items);

  // Replaces the value of an existing key in place, else appends.
  void Set(std::string_view key, Value value);
  const Value* Find(std::string_view key) const;
  bool Contains(std::string_view key) const { return Find(key) != nullptr; }

  const std::vector<Item>& Items() const { return items_; }
  size_t Size() const;
  bool Empty() const;

  friend bool operator==(const Dict& a, const Dict& b);

 private:
  std::vector<Item> items_;
};

// An expression kept unevaluated with the scope it was written in; Reduce evaluates it (once).
class LazyValue {
 public:
  virtual ~LazyValue() = default;
  virtual Value Reduce(const core::Context& ctx) const = 0;
  // The expression as written, for messages.
  virtual std::string Text() const = 0;
  // False while the value is being evaluated: a name that refers to itself then resolves further
  // out instead of recursing.
  virtual bool Available() const { return true; }
};

// A query kept unevaluated: a sub-query in braces, or a name defined by LET over a SELECT.
class StoredQuery {
 public:
  virtual ~StoredQuery() = default;
  // Runs the query in `scope` and hands each row to `onRow` until it returns false, the rows end,
  // or `ctx` ends. Returns the evaluation's error (rows already handed over stay delivered).
  virtual core::Error Iterate(const core::Context& ctx, const ScopePtr& scope,
                              const std::function<bool(Value)>& onRow) const = 0;
  // The scope the query was written in.
  virtual ScopePtr DefiningScope() const = 0;
  virtual std::string Text() const = 0;
};

class Value {
 public:
  enum class Kind { kNull, kBool, kInt, kUint, kDouble, kString, kList, kDict, kLazy, kQuery };

  Value() = default;
  Value(std::nullptr_t) {}                                           // NOLINT
  Value(bool v) : v_(v) {}                                           // NOLINT
  Value(int v) : v_(static_cast<int64_t>(v)) {}                      // NOLINT
  Value(long v) : v_(static_cast<int64_t>(v)) {}                     // NOLINT
  Value(long long v) : v_(static_cast<int64_t>(v)) {}                // NOLINT
  Value(unsigned v) : v_(static_cast<int64_t>(v)) {}                 // NOLINT
  Value(unsigned long v) : v_(static_cast<uint64_t>(v)) {}           // NOLINT
  Value(unsigned long long v) : v_(static_cast<uint64_t>(v)) {}      // NOLINT
  Value(double v) : v_(v) {}                                         // NOLINT
  Value(std::string v) : v_(std::move(v)) {}                         // NOLINT
  Value(std::string_view v) : v_(std::string(v)) {}                  // NOLINT
  Value(const char* v) : v_(std::string(v)) {}                       // NOLINT
  Value(List v) : v_(std::make_shared<const List>(std::move(v))) {}  // NOLINT
  Value(Dict v) : v_(std::make_shared<const Dict>(std::move(v))) {}  // NOLINT
  Value(std::shared_ptr<const LazyValue> v) : v_(std::move(v)) {}    // NOLINT
  Value(std::shared_ptr<const StoredQuery> v) : v_(std::move(v)) {}  // NOLINT

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool IsNull() const { return kind() == Kind::kNull; }
  bool IsBool() const { return kind() == Kind::kBool; }
  bool IsInt() const { return kind() == Kind::kInt; }
  bool IsUint() const { return kind() == Kind::kUint; }
  bool IsDouble() const { return kind() == Kind::kDouble; }
  bool IsInteger() const { return IsInt() || IsUint(); }
  bool IsNumber() const { return IsInt() || IsUint() || IsDouble(); }
  bool IsString() const { return kind() == Kind::kString; }
  bool IsList() const { return kind() == Kind::kList; }
  bool IsDict() const { return kind() == Kind::kDict; }
  bool IsLazy() const { return kind() == Kind::kLazy; }
  bool IsQuery() const { return kind() == Kind::kQuery; }

  // Typed access; the wrong kind is a programming fault (std::bad_variant_access).
  bool AsBool() const { return std::get<bool>(v_); }
  int64_t AsInt() const { return std::get<int64_t>(v_); }
  uint64_t AsUint() const { return std::get<uint64_t>(v_); }
  double AsDouble() const { return std::get<double>(v_); }
  const std::string& AsString() const { return std::get<std::string>(v_); }
  const List& AsList() const { return *std::get<std::shared_ptr<const List>>(v_); }
  const Dict& AsDict() const { return *std::get<std::shared_ptr<const Dict>>(v_); }
  const std::shared_ptr<const LazyValue>& AsLazy() const {
    return std::get<std::shared_ptr<const LazyValue>>(v_);
  }
  const std::shared_ptr<const StoredQuery>& AsQuery() const {
    return std::get<std::shared_ptr<const StoredQuery>>(v_);
  }

  // Any number as a double.
  double ToDouble() const;

  // Deep equality of data; deferred values compare by identity.
  friend bool operator==(const Value& a, const Value& b);

 private:
  std::variant<std::monostate, bool, int64_t, uint64_t, double, std::string, std::shared_ptr<const List>,
               std::shared_ptr<const Dict>, std::shared_ptr<const LazyValue>,
               std::shared_ptr<const StoredQuery>>
      v_;
};

inline size_t Dict::Size() const { return items_.size(); }
inline bool Dict::Empty() const { return items_.empty(); }

// A row as the engine streams it.
using Row = Value;

// Evaluates deferred forms all the way down: a lazy value becomes its result, a stored query the
// list of its rows (run in its defining scope), and lists and dictionaries are rebuilt with their
// members materialised. Stops early (returning what it has) when `ctx` ends.
Value Materialize(const core::Context& ctx, const Value& v);

// Evaluates only the outer deferred form (lazy values, repeatedly), leaving a stored query as is.
Value Reduce(const core::Context& ctx, const Value& v);

// The value's kind as a query author reads it: "null", "bool", "int", "uint", "float", "string",
// "list", "dict", "lazy", "query".
std::string_view KindName(const Value& v);

}  // namespace ostrel::agent::arql
