#include "agent/arql/engine/value.h"

#include <strings.h>

namespace ostrel::agent::arql {

namespace {

bool equalFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

Dict::Dict(std::initializer_list<Item> items) {
  for (const auto& [k, v] : items) Set(k, v);
}

void Dict::Set(std::string_view key, Value value) {
  for (auto& item : items_) {
    if (item.first == key) {
      item.second = std::move(value);
      return;
    }
  }
  items_.emplace_back(std::string(key), std::move(value));
}

const Value* Dict::Find(std::string_view key) const {
  for (const auto& item : items_) {
    if (item.first == key) return &item.second;
  }
  for (const auto& item : items_) {
    if (equalFold(item.first, key)) return &item.second;
  }
  return nullptr;
}

bool operator==(const Dict& a, const Dict& b) { return a.items_ == b.items_; }

double Value::ToDouble() const {
  switch (kind()) {
    case Kind::kInt:
      return static_cast<double>(AsInt());
    case Kind::kUint:
      return static_cast<double>(AsUint());
    case Kind::kDouble:
      return AsDouble();
    case Kind::kBool:
      return AsBool() ? 1 : 0;
    default:
      return 0;
  }
}

bool operator==(const Value& a, const Value& b) {
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case Value::Kind::kList:
      return a.AsList() == b.AsList();
    case Value::Kind::kDict:
      return a.AsDict() == b.AsDict();
    default:
      return a.v_ == b.v_;
  }
}

Value Reduce(const core::Context& ctx, const Value& v) {
  Value out = v;
  while (out.IsLazy()) out = out.AsLazy()->Reduce(ctx);
  return out;
}

Value Materialize(const core::Context& ctx, const Value& v) {
  Value r = Reduce(ctx, v);
  switch (r.kind()) {
    case Value::Kind::kQuery: {
      List rows;
      const auto& q = r.AsQuery();
      // An error leaves the rows gathered so far: the engine yields fewer rows, never a failure.
      (void)q->Iterate(ctx, q->DefiningScope(), [&](Value row) {
        rows.push_back(Materialize(ctx, row));
        return !ctx.IsDone();
      });
      return Value(std::move(rows));
    }
    case Value::Kind::kList: {
      bool deferred = false;
      for (const auto& item : r.AsList()) {
        if (item.IsLazy() || item.IsQuery() || item.IsList() || item.IsDict()) deferred = true;
      }
      if (!deferred) return r;
      List out;
      out.reserve(r.AsList().size());
      for (const auto& item : r.AsList()) out.push_back(Materialize(ctx, item));
      return Value(std::move(out));
    }
    case Value::Kind::kDict: {
      bool deferred = false;
      for (const auto& [k, item] : r.AsDict().Items()) {
        if (item.IsLazy() || item.IsQuery() || item.IsList() || item.IsDict()) deferred = true;
      }
      if (!deferred) return r;
      Dict out;
      for (const auto& [k, item] : r.AsDict().Items()) out.Set(k, Materialize(ctx, item));
      return Value(std::move(out));
    }
    default:
      return r;
  }
}

std::string_view KindName(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kNull:
      return "null";
    case Value::Kind::kBool:
      return "bool";
    case Value::Kind::kInt:
      return "int";
    case Value::Kind::kUint:
      return "uint";
    case Value::Kind::kDouble:
      return "float";
    case Value::Kind::kString:
      return "string";
    case Value::Kind::kList:
      return "list";
    case Value::Kind::kDict:
      return "dict";
    case Value::Kind::kLazy:
      return "lazy";
    case Value::Kind::kQuery:
      return "query";
  }
  return "null";
}

}  // namespace ostrel::agent::arql
