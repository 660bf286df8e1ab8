#include "agent/arql/engine/ops.h"

#include <fmt/format.h>

#include <cmath>
#include <limits>

#include "core/json_string.h"

namespace ostrel::agent::arql {
namespace {

// The integer as int64 when it fits.
bool asInt64(const Value& v, int64_t& out) {
  if (v.IsInt()) {
    out = v.AsInt();
    return true;
  }
  if (v.IsUint() && v.AsUint() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    out = static_cast<int64_t>(v.AsUint());
    return true;
  }
  return false;
}

int cmpNumbers(const Value& a, const Value& b) {
  int64_t x = 0;
  int64_t y = 0;
  if (asInt64(a, x) && asInt64(b, y)) return x < y ? -1 : (x > y ? 1 : 0);
  if (a.IsUint() && b.IsUint()) return a.AsUint() < b.AsUint() ? -1 : (a.AsUint() > b.AsUint() ? 1 : 0);
  // A uint beyond int64 against a negative int: the sign decides.
  if (a.IsUint() && b.IsInt()) return 1;
  if (a.IsInt() && b.IsUint()) return -1;
  const double p = a.ToDouble();
  const double q = b.ToDouble();
  return p < q ? -1 : (p > q ? 1 : 0);
}

int kindRank(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kNull:
      return 0;
    case Value::Kind::kBool:
      return 1;
    case Value::Kind::kInt:
    case Value::Kind::kUint:
    case Value::Kind::kDouble:
      return 2;
    case Value::Kind::kString:
      return 3;
    case Value::Kind::kList:
      return 4;
    case Value::Kind::kDict:
      return 5;
    default:
      return 6;
  }
}

enum class ArithOp { kAdd, kSub, kMul, kDiv };

Value arith(ArithOp op, const Value& a, const Value& b) {
  if (!a.IsNumber() || !b.IsNumber()) return Value();
  int64_t x = 0;
  int64_t y = 0;
  if (asInt64(a, x) && asInt64(b, y)) {
    int64_t r = 0;
    bool overflow = false;
    switch (op) {
      case ArithOp::kAdd:
        overflow = __builtin_add_overflow(x, y, &r);
        break;
      case ArithOp::kSub:
        overflow = __builtin_sub_overflow(x, y, &r);
        break;
      case ArithOp::kMul:
        overflow = __builtin_mul_overflow(x, y, &r);
        break;
      case ArithOp::kDiv:
        if (y == 0) return Value();
        if (x == std::numeric_limits<int64_t>::min() && y == -1) {
          overflow = true;
        } else {
          r = x / y;
        }
        break;
    }
    if (!overflow) return Value(r);
  } else if (a.IsUint() && b.IsUint()) {
    uint64_t r = 0;
    bool overflow = false;
    switch (op) {
      case ArithOp::kAdd:
        overflow = __builtin_add_overflow(a.AsUint(), b.AsUint(), &r);
        break;
      case ArithOp::kSub:
        overflow = __builtin_sub_overflow(a.AsUint(), b.AsUint(), &r);
        break;
      case ArithOp::kMul:
        overflow = __builtin_mul_overflow(a.AsUint(), b.AsUint(), &r);
        break;
      case ArithOp::kDiv:
        if (b.AsUint() == 0) return Value();
        r = a.AsUint() / b.AsUint();
        break;
    }
    if (!overflow) return Value(r);
  }
  const double p = a.ToDouble();
  const double q = b.ToDouble();
  switch (op) {
    case ArithOp::kAdd:
      return Value(p + q);
    case ArithOp::kSub:
      return Value(p - q);
    case ArithOp::kMul:
      return Value(p * q);
    case ArithOp::kDiv:
      if (q == 0) return Value();
      return Value(p / q);
  }
  return Value();
}

}  // namespace

bool Truthy(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kNull:
      return false;
    case Value::Kind::kBool:
      return v.AsBool();
    case Value::Kind::kInt:
      return v.AsInt() != 0;
    case Value::Kind::kUint:
      return v.AsUint() != 0;
    case Value::Kind::kDouble:
      return v.AsDouble() != 0;
    case Value::Kind::kString:
      return !v.AsString().empty();
    case Value::Kind::kList:
      return !v.AsList().empty();
    case Value::Kind::kDict:
      return !v.AsDict().Empty();
    default:
      return true;
  }
}

bool Equal(const Value& a, const Value& b) {
  if (a.IsNumber() && b.IsNumber()) return cmpNumbers(a, b) == 0;
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case Value::Kind::kList: {
      const auto& x = a.AsList();
      const auto& y = b.AsList();
      if (x.size() != y.size()) return false;
      for (size_t i = 0; i < x.size(); ++i) {
        if (!Equal(x[i], y[i])) return false;
      }
      return true;
    }
    case Value::Kind::kDict: {
      const auto& x = a.AsDict().Items();
      const auto& y = b.AsDict().Items();
      if (x.size() != y.size()) return false;
      for (size_t i = 0; i < x.size(); ++i) {
        if (x[i].first != y[i].first || !Equal(x[i].second, y[i].second)) return false;
      }
      return true;
    }
    default:
      return a == b;
  }
}

std::optional<int> Order(const Value& a, const Value& b) {
  if (a.IsNumber() && b.IsNumber()) return cmpNumbers(a, b);
  if (a.kind() != b.kind()) return std::nullopt;
  switch (a.kind()) {
    case Value::Kind::kString: {
      const int c = a.AsString().compare(b.AsString());
      return c < 0 ? -1 : (c > 0 ? 1 : 0);
    }
    case Value::Kind::kBool:
      return static_cast<int>(a.AsBool()) - static_cast<int>(b.AsBool());
    case Value::Kind::kList: {
      const auto& x = a.AsList();
      const auto& y = b.AsList();
      for (size_t i = 0; i < x.size() && i < y.size(); ++i) {
        auto c = Order(x[i], y[i]);
        if (!c) return std::nullopt;
        if (*c != 0) return c;
      }
      return x.size() < y.size() ? -1 : (x.size() > y.size() ? 1 : 0);
    }
    default:
      return std::nullopt;
  }
}

int TotalOrder(const Value& a, const Value& b) {
  const int ra = kindRank(a);
  const int rb = kindRank(b);
  if (ra != rb) return ra < rb ? -1 : 1;
  if (auto c = Order(a, b)) return *c;
  if (a.IsList()) {
    const auto& x = a.AsList();
    const auto& y = b.AsList();
    for (size_t i = 0; i < x.size() && i < y.size(); ++i) {
      if (int c = TotalOrder(x[i], y[i]); c != 0) return c;
    }
    return x.size() < y.size() ? -1 : (x.size() > y.size() ? 1 : 0);
  }
  if (a.IsDict()) {
    const int c = ToJSON(a).compare(ToJSON(b));
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
  }
  return 0;
}

Value Add(const Value& a, const Value& b) {
  if (a.IsString() && b.IsString()) return Value(a.AsString() + b.AsString());
  if (a.IsList() && b.IsList()) {
    List out = a.AsList();
    out.insert(out.end(), b.AsList().begin(), b.AsList().end());
    return Value(std::move(out));
  }
  return arith(ArithOp::kAdd, a, b);
}
Value Subtract(const Value& a, const Value& b) { return arith(ArithOp::kSub, a, b); }
Value Multiply(const Value& a, const Value& b) { return arith(ArithOp::kMul, a, b); }
Value Divide(const Value& a, const Value& b) { return arith(ArithOp::kDiv, a, b); }

Value Negate(const Value& v) {
  if (v.IsInt()) {
    if (v.AsInt() == std::numeric_limits<int64_t>::min()) return Value(-static_cast<double>(v.AsInt()));
    return Value(-v.AsInt());
  }
  if (v.IsUint()) {
    if (v.AsUint() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + 1) {
      return Value(static_cast<int64_t>(0 - v.AsUint()));
    }
    return Value(-static_cast<double>(v.AsUint()));
  }
  if (v.IsDouble()) return Value(-v.AsDouble());
  return Value();
}

std::string ToText(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kNull:
      return "NULL";
    case Value::Kind::kBool:
      return v.AsBool() ? "true" : "false";
    case Value::Kind::kInt:
      return fmt::format("{}", v.AsInt());
    case Value::Kind::kUint:
      return fmt::format("{}", v.AsUint());
    case Value::Kind::kDouble:
      return fmt::format("{}", v.AsDouble());
    case Value::Kind::kString:
      return v.AsString();
    case Value::Kind::kLazy:
      return v.AsLazy()->Text();
    case Value::Kind::kQuery:
      return v.AsQuery()->Text();
    default:
      return ToJSON(v);
  }
}

void AppendJSON(std::string& out, const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kBool:
      out += v.AsBool() ? "true" : "false";
      return;
    case Value::Kind::kInt:
      fmt::format_to(std::back_inserter(out), "{}", v.AsInt());
      return;
    case Value::Kind::kUint:
      fmt::format_to(std::back_inserter(out), "{}", v.AsUint());
      return;
    case Value::Kind::kDouble:
      if (!std::isfinite(v.AsDouble())) {
        out += "null";
      } else {
        fmt::format_to(std::back_inserter(out), "{}", v.AsDouble());
      }
      return;
    case Value::Kind::kString:
      core::AppendJSONString(out, v.AsString(), true);
      return;
    case Value::Kind::kList: {
      out.push_back('[');
      bool first = true;
      for (const auto& item : v.AsList()) {
        if (!first) out.push_back(',');
        first = false;
        AppendJSON(out, item);
      }
      out.push_back(']');
      return;
    }
    case Value::Kind::kDict: {
      out.push_back('{');
      bool first = true;
      for (const auto& [k, item] : v.AsDict().Items()) {
        if (!first) out.push_back(',');
        first = false;
        core::AppendJSONString(out, k, true);
        out.push_back(':');
        AppendJSON(out, item);
      }
      out.push_back('}');
      return;
    }
    default:
      out += "null";
      return;
  }
}

std::string ToJSON(const Value& v) {
  std::string out;
  AppendJSON(out, v);
  return out;
}

}  // namespace ostrel::agent::arql
