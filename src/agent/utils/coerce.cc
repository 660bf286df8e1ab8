#include "agent/utils/coerce.h"

#include <optional>
#include <string_view>

#include "core/log.h"

namespace ostrel::agent::utils {
namespace {

// Underscores are allowed only between digits, or between a base prefix and a digit.
bool underscoresOK(std::string_view s, bool prefixed) {
  char prev = prefixed ? '0' : '^';  // '0': after a prefix a "_" may follow
  for (char c : s) {
    if (c == '_') {
      if (prev != '0') return false;
      prev = '_';
      continue;
    }
    prev = '0';
  }
  return prev != '_';
}

// The magnitude of an unsigned number with a prefix-detected base; nullopt when invalid or
// beyond 64 bits.
std::optional<uint64_t> parseMagnitude(std::string_view s) {
  if (s.empty()) return std::nullopt;
  int base = 10;
  bool prefixed = false;
  if (s.size() >= 2 && s[0] == '0') {
    prefixed = true;
    switch (s[1] | 0x20) {
      case 'x':
        base = 16, s.remove_prefix(2);
        break;
      case 'o':
        base = 8, s.remove_prefix(2);
        break;
      case 'b':
        base = 2, s.remove_prefix(2);
        break;
      default:
        base = 8, s.remove_prefix(1);
        break;  // a leading zero means octal
    }
  }
  bool sawUnderscore = false;
  bool anyDigit = false;
  uint64_t v = 0;
  for (char c : s) {
    if (c == '_') {
      sawUnderscore = true;
      continue;
    }
    int d;
    if (c >= '0' && c <= '9')
      d = c - '0';
    else if (c >= 'a' && c <= 'z')
      d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'Z')
      d = c - 'A' + 10;
    else
      return std::nullopt;
    if (d >= base) return std::nullopt;
    if (v > (UINT64_MAX - static_cast<uint64_t>(d)) / static_cast<uint64_t>(base)) return std::nullopt;
    v = v * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
    anyDigit = true;
  }
  if (!anyDigit) return std::nullopt;
  if (sawUnderscore && !underscoresOK(s, prefixed)) return std::nullopt;
  return v;
}

std::optional<int64_t> parseSigned(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  auto m = parseMagnitude(s);
  if (!m) return std::nullopt;
  if (neg) {
    if (*m > static_cast<uint64_t>(INT64_MAX) + 1) return std::nullopt;
    return static_cast<int64_t>(0 - *m);
  }
  if (*m > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
  return static_cast<int64_t>(*m);
}

}  // namespace

std::string typeName(const core::Value& value) {
  switch (value.kind()) {
    case core::Value::Kind::kNull:
      return "null";
    case core::Value::Kind::kBool:
      return "bool";
    case core::Value::Kind::kInt:
      return "int64";
    case core::Value::Kind::kUint:
      return "uint64";
    case core::Value::Kind::kDouble:
      return "float64";
    case core::Value::Kind::kString:
      return "string";
    case core::Value::Kind::kList:
      return "list";
    case core::Value::Kind::kMap:
      return "map";
  }
  return "unknown";
}

int64_t AsInt(const core::Value& value) {
  switch (value.kind()) {
    case core::Value::Kind::kNull:
      return 0;
    case core::Value::Kind::kInt:
      return value.AsInt();
    case core::Value::Kind::kString: {
      if (auto v = parseSigned(value.AsString())) return *v;
      log::Warn().Str("value", value.AsString()).Msg("Could not convert value to int");
      return 0;
    }
    default:
      log::Warn().Str("type", typeName(value)).Msg("Could not convert value to int");
      return 0;
  }
}
int64_t AsInt(const core::Value* value) { return value ? AsInt(*value) : 0; }

uint64_t AsUInt(const core::Value& value) {
  switch (value.kind()) {
    case core::Value::Kind::kNull:
      return 0;
    case core::Value::Kind::kUint:
      return value.AsUint();
    case core::Value::Kind::kInt:
      return static_cast<uint64_t>(value.AsInt());
    case core::Value::Kind::kString: {
      if (auto v = parseMagnitude(value.AsString())) return *v;
      log::Warn().Str("value", value.AsString()).Msg("Could not convert value to uint");
      return 0;
    }
    default:
      log::Warn().Str("type", typeName(value)).Msg("Could not convert value to uint");
      return 0;
  }
}
uint64_t AsUInt(const core::Value* value) { return value ? AsUInt(*value) : 0; }

std::string AsString(const core::Value& value) {
  switch (value.kind()) {
    case core::Value::Kind::kNull:
      return "";
    case core::Value::Kind::kString:
      return value.AsString() == "-" ? std::string() : value.AsString();
    case core::Value::Kind::kInt:
      return std::to_string(value.AsInt());
    default:
      log::Warn().Str("type", typeName(value)).Msg("Could not convert value to string");
      return "";
  }
}
std::string AsString(const core::Value* value) { return value ? AsString(*value) : std::string(); }

}  // namespace ostrel::agent::utils
