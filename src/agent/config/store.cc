#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <shared_mutex>

#include "agent/config/config.h"
#include "agent/config/store_internal.h"
#include "core/duration.h"
#include "core/log.h"

namespace ostrel::agent::config {
namespace fs = std::filesystem;
using core::Value;
using internal::Store;
using internal::TheStore;

namespace internal {

Store& TheStore() {
  static Store s;
  return s;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

namespace {

std::vector<std::string> splitKey(std::string_view key) {
  std::vector<std::string> parts;
  std::string lower = Lower(key);
  size_t start = 0;
  while (true) {
    size_t dot = lower.find('.', start);
    parts.push_back(lower.substr(start, dot - start));
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  return parts;
}

const Value* find(const Value::Map& root, const std::vector<std::string>& path) {
  const Value::Map* map = &root;
  for (size_t i = 0; i < path.size(); ++i) {
    auto it = map->find(path[i]);
    if (it == map->end()) return nullptr;
    if (i + 1 == path.size()) return &it->second;
    if (!it->second.IsMap()) return nullptr;
    map = &it->second.AsMap();
  }
  return nullptr;
}

void deepSet(Value::Map& root, const std::vector<std::string>& path, Value value) {
  Value::Map* map = &root;
  for (size_t i = 0; i + 1 < path.size(); ++i) {
    Value& next = (*map)[path[i]];
    if (!next.IsMap()) next = Value::Map{};
    map = &next.AsMap();
  }
  (*map)[path.back()] = std::move(value);
}

// The environment variables bound to keys: the key's name in upper case.
constexpr std::string_view kBoundKeys[] = {kServerURL, kIntakeBatchURL, kCnCEnabled};

std::optional<std::string> boundEnv(const std::string& key) {
  for (std::string_view bound : kBoundKeys) {
    if (key != bound) continue;
    std::string name(bound);
    for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const char* v = std::getenv(name.c_str());
    if (v && *v) return std::string(v);
    return std::nullopt;
  }
  return std::nullopt;
}

void flatten(const Value::Map& map, const std::string& prefix, std::vector<std::string>& keys) {
  for (const auto& [k, v] : map) {
    std::string key = prefix.empty() ? k : prefix + "." + k;
    if (v.IsMap() && !v.AsMap().empty()) {
      flatten(v.AsMap(), key, keys);
    } else {
      keys.push_back(std::move(key));
    }
  }
}

}  // namespace

Value GetLocked(const Store& s, std::string_view key) {
  std::vector<std::string> path = splitKey(key);
  if (const Value* v = find(s.override, path)) return *v;
  if (auto env = boundEnv(Lower(key))) return *env;
  if (const Value* v = find(s.file, path)) return *v;
  return nullptr;
}

Value::Map AllSettingsLocked(const Store& s) {
  std::vector<std::string> keys;
  flatten(s.override, "", keys);
  flatten(s.file, "", keys);
  for (std::string_view bound : kBoundKeys) keys.emplace_back(bound);
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  Value::Map out;
  for (const std::string& key : keys) {
    Value v = GetLocked(s, key);
    if (v.IsNull()) continue;
    deepSet(out, splitKey(key), std::move(v));
  }
  return out;
}

bool HoldsSecrets(const Value::Map& settings) {
  for (std::string_view key : {kIntakeKey, kToken}) {
    auto it = settings.find(key);
    if (it == settings.end() || it->second.IsNull()) continue;
    if (!it->second.IsString() || !it->second.AsString().empty()) return true;
  }
  return false;
}

}  // namespace internal

namespace {

std::string toText(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kString:
      return v.AsString();
    case Value::Kind::kBool:
      return v.AsBool() ? "true" : "false";
    case Value::Kind::kInt:
      return std::to_string(v.AsInt());
    case Value::Kind::kUint:
      return std::to_string(v.AsUint());
    case Value::Kind::kDouble:
      return fmt::format("{}", v.AsDouble());
    default:
      return "";
  }
}

std::optional<bool> parseBool(std::string_view text) {
  std::string s = internal::Lower(text);
  if (s == "1" || s == "t" || s == "true" || s == "yes" || s == "y" || s == "on") return true;
  if (s == "0" || s == "f" || s == "false" || s == "no" || s == "n" || s == "off") return false;
  return std::nullopt;
}

// Integers with an optional sign and base prefix (0x, 0o, 0b, or a leading 0 for octal).
std::optional<int64_t> parseInt(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    base = 16;
    s.remove_prefix(2);
  } else if (s.size() > 2 && s[0] == '0' && (s[1] == 'o' || s[1] == 'O')) {
    base = 8;
    s.remove_prefix(2);
  } else if (s.size() > 2 && s[0] == '0' && (s[1] == 'b' || s[1] == 'B')) {
    base = 2;
    s.remove_prefix(2);
  } else if (s.size() > 1 && s[0] == '0') {
    base = 8;
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  uint64_t magnitude = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), magnitude, base);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  if (negative) {
    if (magnitude > static_cast<uint64_t>(INT64_MAX) + 1) return std::nullopt;
    return static_cast<int64_t>(0 - magnitude);
  }
  if (magnitude > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
  return static_cast<int64_t>(magnitude);
}

int64_t toInt(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kInt:
      return v.AsInt();
    case Value::Kind::kUint:
      return static_cast<int64_t>(v.AsUint());
    case Value::Kind::kDouble:
      return std::isfinite(v.AsDouble()) ? static_cast<int64_t>(v.AsDouble()) : 0;
    case Value::Kind::kBool:
      return v.AsBool() ? 1 : 0;
    case Value::Kind::kString: {
      if (auto i = parseInt(v.AsString())) return *i;
      char* end = nullptr;
      const std::string& s = v.AsString();
      double d = std::strtod(s.c_str(), &end);
      if (!s.empty() && end == s.c_str() + s.size() && std::isfinite(d) && std::fabs(d) < 9.2e18) {
        return static_cast<int64_t>(d);
      }
      return 0;
    }
    default:
      return 0;
  }
}

core::Duration toDuration(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kInt:
      return core::Duration(v.AsInt());
    case Value::Kind::kUint:
      return core::Duration(static_cast<int64_t>(v.AsUint()));
    case Value::Kind::kDouble:
      return std::isfinite(v.AsDouble()) ? core::Duration(static_cast<int64_t>(v.AsDouble()))
                                         : core::Duration(0);
    case Value::Kind::kString: {
      auto d = core::ParseDuration(v.AsString());
      return d.ok() ? *d : core::Duration(0);
    }
    default:
      return core::Duration(0);
  }
}

Value get(std::string_view key) {
  Store& s = TheStore();
  std::shared_lock lock(s.mu);
  return internal::GetLocked(s, key);
}

std::vector<std::string> searchDirectories(const std::string& customPath) {
  std::vector<std::string> dirs;
  if (!customPath.empty()) dirs.push_back(customPath);
  dirs.push_back(ConfigDirectory());
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  dirs.push_back(ec ? std::string(".") : cwd.string());
  dirs.push_back(BackupConfigDirectory());
  dirs.push_back(OldSystemConfigDirectory());
  return dirs;
}

}  // namespace

void Set(std::string_view key, Value value) {
  Store& s = TheStore();
  std::unique_lock lock(s.mu);
  internal::deepSet(s.override, internal::splitKey(key), std::move(value));
}

bool IsSet(std::string_view key) { return !get(key).IsNull(); }

Value Get(std::string_view key) { return get(key); }

Value AllSettings() {
  Store& s = TheStore();
  std::shared_lock lock(s.mu);
  return internal::AllSettingsLocked(s);
}

std::string GetString(std::string_view key) { return toText(get(key)); }

std::string GetLowerString(std::string_view key) { return internal::Lower(GetString(key)); }

bool GetBool(std::string_view key) {
  Value v = get(key);
  switch (v.kind()) {
    case Value::Kind::kBool:
      return v.AsBool();
    case Value::Kind::kString:
      return parseBool(v.AsString()).value_or(false);
    case Value::Kind::kInt:
    case Value::Kind::kUint:
    case Value::Kind::kDouble:
      return toInt(v) != 0;
    default:
      return false;
  }
}

int64_t GetInt(std::string_view key) { return toInt(get(key)); }

std::vector<std::string> GetStringSlice(std::string_view key) {
  Value v = get(key);
  std::vector<std::string> out;
  if (v.IsList()) {
    for (const Value& e : v.AsList()) out.push_back(toText(e));
  } else if (v.IsString()) {
    const std::string& s = v.AsString();
    size_t i = 0;
    while (i < s.size()) {
      while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
      size_t start = i;
      while (i < s.size() && !std::isspace(static_cast<unsigned char>(s[i]))) ++i;
      if (i > start) out.push_back(s.substr(start, i - start));
    }
  }
  return out;
}

core::Duration GetDuration(std::string_view key) { return toDuration(get(key)); }

void ResetForTest() {
  Store& s = TheStore();
  std::unique_lock lock(s.mu);
  s.override.clear();
  s.file.clear();
  s.fileUsed.clear();
}

core::Error ReadConfigFile(const std::string& path) {
  auto text = internal::ReadFile(path);
  if (!text.ok()) return text.error();
  auto settings = internal::ParseYAMLConfig(*text);
  if (!settings.ok()) return settings.error();
  Store& s = TheStore();
  std::unique_lock lock(s.mu);
  s.file = std::move(*settings);
  s.fileUsed = path;
  return {};
}

core::Error ReadConfig() {
  static constexpr std::string_view kExtensions[] = {
      "json", "toml", "yaml", "yml", "properties", "props", "prop", "hcl", "tfvars", "dotenv", "env", "ini"};
  std::string custom;
  if (IsSet(kCustomConfigPath)) custom = ExpandEnv(GetString(kCustomConfigPath));
  std::vector<std::string> dirs = searchDirectories(custom);
  for (const std::string& dir : dirs) {
    std::vector<std::string> candidates;
    for (std::string_view ext : kExtensions)
      candidates.push_back(JoinPath(dir, std::string("config.") + std::string(ext)));
    candidates.push_back(JoinPath(dir, "config"));
    for (const std::string& candidate : candidates) {
      std::error_code ec;
      auto st = fs::status(candidate, ec);
      if (ec || !fs::exists(st) || fs::is_directory(st)) continue;
      return ReadConfigFile(candidate);
    }
  }
  std::string list;
  for (const std::string& dir : dirs) list += (list.empty() ? "" : " ") + dir;
  return core::Error::New("Config File \"config\" Not Found in \"[" + list + "]\"");
}

std::string ConfigFileUsed() {
  Store& s = TheStore();
  std::shared_lock lock(s.mu);
  return s.fileUsed;
}

core::Error WriteConfigTo(const std::string& path) {
  fs::path target(path);
  if (core::Error err = internal::MakeDirs(target.parent_path())) {
    log::Error().Err(err).Msg("Impossible to create the directories to move the config file to");
    return err;
  }
  Store& s = TheStore();
  std::unique_lock lock(s.mu);
  Value::Map settings = internal::AllSettingsLocked(s);
  const fs::perms mode =
      internal::HoldsSecrets(settings)
          ? fs::perms::owner_read | fs::perms::owner_write
          : fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read;
  if (core::Error err = internal::WriteFileAtomic(target, internal::EmitYAML(settings), mode)) {
    log::Error().Err(err).Msg("Failed to write configuration file");
    return err;
  }
  return {};
}

core::Error WriteConfig() {
  if (core::Error err = WriteConfigTo(JoinPath(ConfigDirectory(), kConfigFileName))) return err;
  // The backup only helps recovery; the primary is what counts.
  (void)WriteConfigTo(JoinPath(BackupConfigDirectory(), kConfigFileName));
  return {};
}

}  // namespace ostrel::agent::config
