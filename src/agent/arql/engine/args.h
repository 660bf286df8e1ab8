#pragma once
// The argument parser: fills a callable's declared argument record from the argument dictionary
// of a call. A record is a plain struct; its declaration is an ArgParser naming each argument, the
// member it fills, whether it is required, and its description:
//
//   struct KillProcessArgs { int64_t Pid = 0; };
//   const ArgParser<KillProcessArgs> kArgs = ArgParser<KillProcessArgs>()
//       .Required("pid", &KillProcessArgs::Pid, "Process ID to kill.");
//   KillProcessArgs args;
//   if (core::Error err = kArgs.Parse(ctx, call.args, args)) { ... a failure row ... }
//
// Member types and what they accept:
//   std::string               a string; numbers and booleans as their text
//   int64_t, uint64_t         integers, floats without a fraction, strings of an integer
//   double                    numbers, strings of a number
//   bool                      booleans, numbers (non-zero is true), "true"/"false"
//   std::vector<std::string>  a list of strings (or one string, a list of one)
//   std::vector<int64_t>      a list of integers (or one integer)
//   Dict                      a dictionary
//   Value                     any value, fully evaluated
//   LazyArg                   the argument left unevaluated (evaluated when the callable chooses)
//   QueryArg                  a sub-query left unrun, or any other value evaluated
//   std::optional<T>          T, and remembers whether the argument was given
// An optional argument given as NULL counts as absent.
//
// Errors: `missing required argument "pid"`, `unexpected argument "foo"`, and
// `argument "pid": cannot convert string "x" to int64`.
//
// Thread-safety: an ArgParser is immutable after construction; Parse may run concurrently.

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "agent/arql/engine/callable.h"
#include "agent/arql/engine/value.h"
#include "core/context.h"
#include "core/error.h"

namespace ostrel::agent::arql {

// An argument kept unevaluated.
struct LazyArg {
  Value raw;
  // Evaluates the argument (lazy values reduced, sub-queries run to a list of rows).
  Value Evaluate(const core::Context& ctx) const { return Materialize(ctx, raw); }
};

// A query-valued argument: a stored query to run (Query()), or a plain value (a list of rows or a
// single row) when the query gave one.
struct QueryArg {
  Value value;
  bool IsQuery() const { return value.IsQuery(); }
  const std::shared_ptr<const StoredQuery>& Query() const { return value.AsQuery(); }
};

namespace argconv {
// Each converter turns an argument (already reduced from its lazy form unless noted) into T.
core::Error Convert(const core::Context& ctx, const Value& v, std::string& out);
core::Error Convert(const core::Context& ctx, const Value& v, int64_t& out);
core::Error Convert(const core::Context& ctx, const Value& v, uint64_t& out);
core::Error Convert(const core::Context& ctx, const Value& v, double& out);
core::Error Convert(const core::Context& ctx, const Value& v, bool& out);
core::Error Convert(const core::Context& ctx, const Value& v, std::vector<std::string>& out);
core::Error Convert(const core::Context& ctx, const Value& v, std::vector<int64_t>& out);
core::Error Convert(const core::Context& ctx, const Value& v, Dict& out);
core::Error Convert(const core::Context& ctx, const Value& v, Value& out);
core::Error Convert(const core::Context& ctx, const Value& v, LazyArg& out);
core::Error Convert(const core::Context& ctx, const Value& v, QueryArg& out);
template <class T>
core::Error Convert(const core::Context& ctx, const Value& v, std::optional<T>& out) {
  T inner{};
  if (core::Error err = Convert(ctx, v, inner)) return err;
  out = std::move(inner);
  return core::Error();
}

std::string TypeName(const std::string*);
std::string TypeName(const int64_t*);
std::string TypeName(const uint64_t*);
std::string TypeName(const double*);
std::string TypeName(const bool*);
std::string TypeName(const std::vector<std::string>*);
std::string TypeName(const std::vector<int64_t>*);
std::string TypeName(const Dict*);
std::string TypeName(const Value*);
std::string TypeName(const LazyArg*);
std::string TypeName(const QueryArg*);
template <class T>
std::string TypeName(const std::optional<T>*) {
  return TypeName(static_cast<const T*>(nullptr));
}

// Whether the converter wants the raw (unevaluated) argument.
template <class T>
constexpr bool kWantsRaw = std::is_same_v<T, LazyArg> || std::is_same_v<T, std::optional<LazyArg>>;

// The value as the converter of T receives it.
Value Prepare(const core::Context& ctx, const Value& raw, bool wantsRaw, bool wantsQuery);

core::Error Missing(const std::string& name);
core::Error Unexpected(const std::string& name);
core::Error Wrap(const std::string& name, const core::Error& err);
}  // namespace argconv

template <class Record>
class ArgParser {
 public:
  template <class T>
  ArgParser& Required(std::string name, T Record::*member, std::string doc) {
    return add(std::move(name), member, true, std::move(doc));
  }
  template <class T>
  ArgParser& Optional(std::string name, T Record::*member, std::string doc) {
    return add(std::move(name), member, false, std::move(doc));
  }
  // Accepts arguments beyond the declared ones, collected unevaluated and in order into `rest`
  // (for callables such as dict and chain whose argument names are the caller's choice).
  ArgParser& Rest(Dict Record::*rest) {
    rest_ = rest;
    return *this;
  }

  // Fills `out` from `args`. Fields of absent optional arguments keep their initial values.
  [[nodiscard]] core::Error Parse(const core::Context& ctx, const Dict& args, Record& out) const {
    for (const auto& [name, raw] : args.Items()) {
      const Field* field = find(name);
      if (!field) {
        if (!rest_) return argconv::Unexpected(name);
        (out.*rest_).Set(name, raw);
        continue;
      }
      if (core::Error err = field->set(ctx, raw, out)) return argconv::Wrap(field->info.Name, err);
    }
    for (const Field& f : fields_) {
      if (!f.info.Required) continue;
      const Value* v = args.Find(f.info.Name);
      if (!v) return argconv::Missing(f.info.Name);
    }
    return core::Error();
  }

  std::vector<ArgInfo> Describe() const {
    std::vector<ArgInfo> out;
    for (const Field& f : fields_) out.push_back(f.info);
    return out;
  }

 private:
  struct Field {
    ArgInfo info;
    std::function<core::Error(const core::Context&, const Value&, Record&)> set;
  };

  template <class T>
  ArgParser& add(std::string name, T Record::*member, bool required, std::string doc) {
    ArgInfo info{name, argconv::TypeName(static_cast<const T*>(nullptr)), required, std::move(doc)};
    constexpr bool wantsRaw = argconv::kWantsRaw<T>;
    constexpr bool wantsQuery = std::is_same_v<T, QueryArg> || std::is_same_v<T, std::optional<QueryArg>>;
    fields_.push_back(
        Field{std::move(info),
              [member, required](const core::Context& ctx, const Value& raw, Record& out) -> core::Error {
                Value v = argconv::Prepare(ctx, raw, wantsRaw, wantsQuery);
                if (!required && v.IsNull() && !wantsRaw) return core::Error();
                return argconv::Convert(ctx, v, out.*member);
              }});
    return *this;
  }

  const Field* find(const std::string& name) const {
    for (const Field& f : fields_) {
      if (f.info.Name == name) return &f;
    }
    return nullptr;
  }

  std::vector<Field> fields_;
  Dict Record::*rest_ = nullptr;
};

}  // namespace ostrel::agent::arql
