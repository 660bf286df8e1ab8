#include "agent/arql/engine/args.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <limits>

#include "agent/arql/engine/ops.h"

namespace ostrel::agent::arql::argconv {
namespace {

core::Error cannot(const Value& v, std::string_view type) {
  if (v.IsString()) {
    return core::Error::New(fmt::format("cannot convert string {} to {}", core::Quote(v.AsString()), type));
  }
  return core::Error::New(fmt::format("cannot convert {} to {}", KindName(v), type));
}

template <class T>
bool parseInteger(std::string_view s, T& out) {
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size() && !s.empty();
}

}  // namespace

Value Prepare(const core::Context& ctx, const Value& raw, bool wantsRaw, bool wantsQuery) {
  if (wantsRaw) return raw;
  if (wantsQuery) {
    Value v = Reduce(ctx, raw);
    return v.IsQuery() ? v : Materialize(ctx, v);
  }
  return Materialize(ctx, raw);
}

core::Error Convert(const core::Context&, const Value& v, std::string& out) {
  switch (v.kind()) {
    case Value::Kind::kString:
      out = v.AsString();
      return core::Error();
    case Value::Kind::kBool:
    case Value::Kind::kInt:
    case Value::Kind::kUint:
    case Value::Kind::kDouble:
      out = ToText(v);
      return core::Error();
    default:
      return cannot(v, "string");
  }
}

core::Error Convert(const core::Context&, const Value& v, int64_t& out) {
  if (v.IsInt()) {
    out = v.AsInt();
    return core::Error();
  }
  if (v.IsUint() && v.AsUint() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    out = static_cast<int64_t>(v.AsUint());
    return core::Error();
  }
  if (v.IsDouble() && std::trunc(v.AsDouble()) == v.AsDouble() && std::fabs(v.AsDouble()) < 9.2e18) {
    out = static_cast<int64_t>(v.AsDouble());
    return core::Error();
  }
  if (v.IsString() && parseInteger(v.AsString(), out)) return core::Error();
  return cannot(v, "int64");
}

core::Error Convert(const core::Context&, const Value& v, uint64_t& out) {
  if (v.IsUint()) {
    out = v.AsUint();
    return core::Error();
  }
  if (v.IsInt() && v.AsInt() >= 0) {
    out = static_cast<uint64_t>(v.AsInt());
    return core::Error();
  }
  if (v.IsDouble() && std::trunc(v.AsDouble()) == v.AsDouble() && v.AsDouble() >= 0 &&
      v.AsDouble() < 1.8e19) {
    out = static_cast<uint64_t>(v.AsDouble());
    return core::Error();
  }
  if (v.IsString() && parseInteger(v.AsString(), out)) return core::Error();
  return cannot(v, "uint64");
}

core::Error Convert(const core::Context&, const Value& v, double& out) {
  if (v.IsNumber()) {
    out = v.ToDouble();
    return core::Error();
  }
  if (v.IsString()) {
    const std::string& s = v.AsString();
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    if (ec == std::errc() && p == s.data() + s.size() && !s.empty()) return core::Error();
  }
  return cannot(v, "float");
}

core::Error Convert(const core::Context&, const Value& v, bool& out) {
  if (v.IsBool() || v.IsNumber()) {
    out = Truthy(v);
    return core::Error();
  }
  if (v.IsString() && (v.AsString() == "true" || v.AsString() == "false")) {
    out = v.AsString() == "true";
    return core::Error();
  }
  return cannot(v, "bool");
}

core::Error Convert(const core::Context& ctx, const Value& v, std::vector<std::string>& out) {
  if (v.IsString()) {
    out = {v.AsString()};
    return core::Error();
  }
  if (!v.IsList()) return cannot(v, "list of strings");
  std::vector<std::string> items;
  for (const auto& item : v.AsList()) {
    std::string s;
    if (!item.IsString() && !item.IsNumber() && !item.IsBool()) return cannot(v, "list of strings");
    if (core::Error err = Convert(ctx, item, s)) return err;
    items.push_back(std::move(s));
  }
  out = std::move(items);
  return core::Error();
}

core::Error Convert(const core::Context& ctx, const Value& v, std::vector<int64_t>& out) {
  if (v.IsNumber()) {
    int64_t n = 0;
    if (core::Error err = Convert(ctx, v, n)) return err;
    out = {n};
    return core::Error();
  }
  if (!v.IsList()) return cannot(v, "list of integers");
  std::vector<int64_t> items;
  for (const auto& item : v.AsList()) {
    int64_t n = 0;
    if (core::Error err = Convert(ctx, item, n)) return err;
    items.push_back(n);
  }
  out = std::move(items);
  return core::Error();
}

core::Error Convert(const core::Context&, const Value& v, Dict& out) {
  if (!v.IsDict()) return cannot(v, "dict");
  out = v.AsDict();
  return core::Error();
}

core::Error Convert(const core::Context&, const Value& v, Value& out) {
  out = v;
  return core::Error();
}

core::Error Convert(const core::Context&, const Value& v, LazyArg& out) {
  out.raw = v;
  return core::Error();
}

core::Error Convert(const core::Context&, const Value& v, QueryArg& out) {
  out.value = v;
  return core::Error();
}

std::string TypeName(const std::string*) { return "string"; }
std::string TypeName(const int64_t*) { return "int64"; }
std::string TypeName(const uint64_t*) { return "uint64"; }
std::string TypeName(const double*) { return "float"; }
std::string TypeName(const bool*) { return "bool"; }
std::string TypeName(const std::vector<std::string>*) { return "list of strings"; }
std::string TypeName(const std::vector<int64_t>*) { return "list of integers"; }
std::string TypeName(const Dict*) { return "dict"; }
std::string TypeName(const Value*) { return "any"; }
std::string TypeName(const LazyArg*) { return "lazy expression"; }
std::string TypeName(const QueryArg*) { return "query"; }

core::Error Missing(const std::string& name) {
  return core::Error::New(fmt::format("missing required argument {}", core::Quote(name)));
}
core::Error Unexpected(const std::string& name) {
  return core::Error::New(fmt::format("unexpected argument {}", core::Quote(name)));
}
core::Error Wrap(const std::string& name, const core::Error& err) {
  return core::Error::Wrap(fmt::format("argument {}: {}", core::Quote(name), err.Message()), err);
}

}  // namespace ostrel::agent::arql::argconv
