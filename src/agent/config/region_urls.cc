#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "agent/config/config.h"

namespace ostrel::generated {
extern const std::string_view kDefaultRegion;
extern const std::string_view kDefaultAPIURL;
extern const std::string_view kDefaultIntakeBatchURL;
extern const std::string_view kFallbackAPIURLPattern;
extern const std::string_view kFallbackIntakeURLPattern;
extern const std::string_view kRegionTable;
extern const std::string_view kServerPublicKey;
}  // namespace ostrel::generated

namespace ostrel::agent::config {
namespace {

struct Region {
  std::string slug;
  std::string apiURL;
  std::string intakeURL;
};

// Other keys of an entry (names, descriptions) are not needed by the agent and are skipped.
std::vector<Region> parseRegionTable(std::string_view text) {
  std::vector<Region> out;
  try {
    YAML::Node root = YAML::Load(std::string(text));
    YAML::Node regions = root["regions"];
    if (!regions || !regions.IsSequence()) return out;
    for (const auto& entry : regions) {
      if (!entry.IsMap()) continue;
      Region r;
      if (entry["slug"] && entry["slug"].IsScalar()) r.slug = entry["slug"].Scalar();
      YAML::Node endpoints = entry["endpoints"];
      if (endpoints && endpoints.IsMap()) {
        if (endpoints["api"] && endpoints["api"]["url"])
          r.apiURL = endpoints["api"]["url"].as<std::string>("");
        if (endpoints["http_intake"] && endpoints["http_intake"]["url"]) {
          r.intakeURL = endpoints["http_intake"]["url"].as<std::string>("");
        }
      }
      out.push_back(std::move(r));
    }
  } catch (const YAML::Exception&) {
    // An unreadable table leaves every non-default region on the fallback pattern.
    out.clear();
  }
  return out;
}

const std::vector<Region>& regionTable() {
  static std::once_flag once;
  static std::vector<Region> table;
  std::call_once(once, [] { table = parseRegionTable(generated::kRegionTable); });
  return table;
}

const Region* findRegion(const std::string& slug) {
  for (const Region& r : regionTable()) {
    if (r.slug == slug) return &r;
  }
  return nullptr;
}

std::string fillPattern(std::string_view pattern, const std::string& region) {
  static constexpr std::string_view kPlaceholder = "{region}";
  std::string out;
  size_t pos = 0;
  while (true) {
    size_t at = pattern.find(kPlaceholder, pos);
    out += pattern.substr(pos, at - pos);
    if (at == std::string_view::npos) break;
    out += region;
    pos = at + kPlaceholder.size();
  }
  return out;
}

bool isDefaultRegion(const std::string& region) { return region.empty() || region == DefaultRegion(); }

bool hasRole(std::string_view role) {
  for (const std::string& r : GetStringSlice(kRoles)) {
    if (r == role) return true;
  }
  return false;
}

}  // namespace

std::string_view DefaultRegion() { return generated::kDefaultRegion; }
std::string_view ServerPublicKey() { return generated::kServerPublicKey; }

std::string GetServerURL() {
  if (std::string url = GetString(kServerURL); !url.empty()) return url;
  std::string region = GetLowerString(kRegion);
  if (isDefaultRegion(region)) return std::string(generated::kDefaultAPIURL);
  if (const Region* r = findRegion(region)) return r->apiURL;
  return fillPattern(generated::kFallbackAPIURLPattern, region);
}

std::string GetIntakeBatchURL() {
  if (std::string url = GetString(kIntakeBatchURL); !url.empty()) return url;
  std::string region = GetLowerString(kRegion);
  if (isDefaultRegion(region)) return std::string(generated::kDefaultIntakeBatchURL);
  if (const Region* r = findRegion(region)) return r->intakeURL + "/batch";
  return fillPattern(generated::kFallbackIntakeURLPattern, region);
}

bool ShouldRunEventCollector() { return !GetString(kIntakeKey).empty() && hasRole(kRoleEventCollector); }

bool ShouldRunCnC() { return GetBool(kCnCEnabled) || hasRole(kRolePlaybookRunner); }

}  // namespace ostrel::agent::config
