#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string>

#include "agent/config/store_internal.h"

namespace ostrel::agent::config::internal {
namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

bool isDecimalInteger(std::string_view s) {
  if (!s.empty() && s[0] == '-') s.remove_prefix(1);
  if (s.empty()) return false;
  if (s.size() > 1 && s[0] == '0') return false;  // "0123" stays text: its reading is ambiguous
  for (char c : s) {
    if (!isDigit(c)) return false;
  }
  return true;
}

bool isFloatText(std::string_view s) {
  size_t i = 0;
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
  size_t digits = 0;
  bool point = false, exponent = false;
  for (; i < s.size(); ++i) {
    if (isDigit(s[i])) {
      ++digits;
    } else if (s[i] == '.' && !point && !exponent) {
      point = true;
    } else if ((s[i] == 'e' || s[i] == 'E') && digits > 0 && !exponent) {
      exponent = true;
      if (i + 1 < s.size() && (s[i + 1] == '-' || s[i + 1] == '+')) ++i;
      if (i + 1 >= s.size()) return false;
    } else {
      return false;
    }
  }
  return digits > 0 && (point || exponent);
}

std::string formatDouble(double d) {
  if (std::isnan(d)) return ".nan";
  if (std::isinf(d)) return d > 0 ? ".inf" : "-.inf";
  std::string s = fmt::format("{}", d);
  if (s.find_first_of(".eEn") == std::string::npos) s += ".0";
  return s;
}

// The typed reading of a plain (unquoted) scalar. Texts whose typed form would not write back
// identically stay texts, so a value read and rewritten keeps its exact spelling.
core::Value resolvePlain(const std::string& s) {
  if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") return nullptr;
  for (const char* t : {"true", "True", "TRUE", "yes", "Yes", "YES", "on", "On", "ON"}) {
    if (s == t) return true;
  }
  for (const char* f : {"false", "False", "FALSE", "no", "No", "NO", "off", "Off", "OFF"}) {
    if (s == f) return false;
  }
  if (isDecimalInteger(s)) {
    int64_t v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec == std::errc() && p == s.data() + s.size()) return v;
    uint64_t u = 0;
    auto [pu, ecu] = std::from_chars(s.data(), s.data() + s.size(), u);
    if (ecu == std::errc() && pu == s.data() + s.size()) return u;
    return s;
  }
  if (isFloatText(s)) {
    double d = std::strtod(s.c_str(), nullptr);
    if (std::isfinite(d) && formatDouble(d) == s) return d;
  }
  return s;
}

// A file of a few hundred bytes can name an anchor's content again and again (aliases of aliases),
// and so stand for more values, or deeper nesting, than any memory or stack holds once read out.
// No configuration comes near these bounds.
constexpr size_t kMaxValues = 100000;
constexpr int kMaxDepth = 64;

struct TooLarge {
  std::string reason;
};

core::Value fromNode(const YAML::Node& n, bool lowerKeys, size_t& values, int depth) {
  if (++values > kMaxValues) {
    throw TooLarge{fmt::format("the document holds more than {} values", kMaxValues)};
  }
  if (depth > kMaxDepth) throw TooLarge{fmt::format("the document nests deeper than {} levels", kMaxDepth)};
  switch (n.Type()) {
    case YAML::NodeType::Scalar:
      // yaml-cpp tags quoted and block scalars "!": they are texts whatever they spell.
      if (n.Tag() == "!") return n.Scalar();
      return resolvePlain(n.Scalar());
    case YAML::NodeType::Sequence: {
      core::Value::List list;
      for (const auto& e : n) list.push_back(fromNode(e, false, values, depth + 1));
      return list;
    }
    case YAML::NodeType::Map: {
      core::Value::Map map;
      for (const auto& kv : n) {
        std::string key = kv.first.IsScalar() ? kv.first.Scalar() : YAML::Dump(kv.first);
        if (lowerKeys) key = Lower(key);
        map.insert_or_assign(std::move(key), fromNode(kv.second, lowerKeys, values, depth + 1));
      }
      return map;
    }
    default:
      return nullptr;
  }
}

// Texts that a YAML reader would take for something else (a number, a boolean, null) are quoted.
bool needsQuotes(const std::string& s) {
  if (!resolvePlain(s).IsString()) return true;
  if (s.empty()) return true;
  char c = s[0];
  return isDigit(c) || ((c == '-' || c == '+' || c == '.') && s.size() > 1 && (isDigit(s[1]) || s[1] == '.'));
}

void emitText(YAML::Emitter& out, const std::string& s) {
  if (needsQuotes(s)) out << YAML::DoubleQuoted;
  out << s;
}

void emit(YAML::Emitter& out, const core::Value& v) {
  switch (v.kind()) {
    case core::Value::Kind::kNull:
      out << YAML::Null;
      break;
    case core::Value::Kind::kBool:
      out << (v.AsBool() ? "true" : "false");
      break;
    case core::Value::Kind::kInt:
      out << std::to_string(v.AsInt());
      break;
    case core::Value::Kind::kUint:
      out << std::to_string(v.AsUint());
      break;
    case core::Value::Kind::kDouble:
      out << formatDouble(v.AsDouble());
      break;
    case core::Value::Kind::kString:
      emitText(out, v.AsString());
      break;
    case core::Value::Kind::kList:
      out << YAML::BeginSeq;
      for (const auto& e : v.AsList()) emit(out, e);
      out << YAML::EndSeq;
      break;
    case core::Value::Kind::kMap:
      out << YAML::BeginMap;
      for (const auto& [k, e] : v.AsMap()) {
        out << YAML::Key;
        emitText(out, k);
        out << YAML::Value;
        emit(out, e);
      }
      out << YAML::EndMap;
      break;
  }
}

}  // namespace

core::Result<core::Value::Map> ParseYAMLConfig(const std::string& text) {
  YAML::Node root;
  try {
    root = YAML::Load(text);
  } catch (const YAML::Exception& e) {
    return core::Error::New(std::string("While parsing config: ") + e.what());
  }
  if (root.IsNull() || !root.IsDefined()) return core::Value::Map{};
  if (!root.IsMap()) return core::Error::New("While parsing config: the document is not a mapping of keys");
  size_t values = 0;
  try {
    core::Value v = fromNode(root, true, values, 0);
    return std::move(v.AsMap());
  } catch (const TooLarge& e) {
    return core::Error::New("While parsing config: " + e.reason);
  } catch (const YAML::Exception& e) {
    return core::Error::New(std::string("While parsing config: ") + e.what());
  }
}

std::string EmitYAML(const core::Value::Map& settings) {
  if (settings.empty()) return "{}\n";
  YAML::Emitter out;
  emit(out, core::Value(settings));
  std::string text = out.c_str();
  text.push_back('\n');
  return text;
}

}  // namespace ostrel::agent::config::internal
