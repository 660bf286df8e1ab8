#include "agent/install/semver.h"

#include <optional>
#include <string>
#include <vector>

namespace ostrel::agent::install {
namespace {

struct Parsed {
  std::string_view major, minor, patch;
  std::vector<std::string_view> prerelease;
};

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isIdentChar(char c) {
  return isDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}
bool isNumeric(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!isDigit(c)) return false;
  }
  return true;
}

// Takes a number without leading zeros off the front of `rest`.
std::optional<std::string_view> takeNumber(std::string_view& rest) {
  size_t n = 0;
  while (n < rest.size() && isDigit(rest[n])) ++n;
  if (n == 0 || (n > 1 && rest[0] == '0')) return std::nullopt;
  std::string_view number = rest.substr(0, n);
  rest.remove_prefix(n);
  return number;
}

// Dot-separated, non-empty identifiers of [0-9A-Za-z-]; numeric ones without leading zeros when
// `numbersStrict` (pre-release; build metadata allows them).
std::optional<std::vector<std::string_view>> takeIdentifiers(std::string_view text, bool numbersStrict) {
  std::vector<std::string_view> ids;
  size_t start = 0;
  while (true) {
    size_t end = text.find('.', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view id = text.substr(start, end - start);
    if (id.empty()) return std::nullopt;
    for (char c : id) {
      if (!isIdentChar(c)) return std::nullopt;
    }
    if (numbersStrict && isNumeric(id) && id.size() > 1 && id[0] == '0') return std::nullopt;
    ids.push_back(id);
    if (end == text.size()) return ids;
    start = end + 1;
  }
}

std::optional<Parsed> parse(std::string_view v) {
  if (v.empty() || v[0] != 'v') return std::nullopt;
  std::string_view rest = v.substr(1);
  Parsed p;
  auto major = takeNumber(rest);
  if (!major) return std::nullopt;
  p.major = *major;
  p.minor = p.patch = "0";
  if (rest.empty()) return p;
  if (rest[0] != '.') return std::nullopt;
  rest.remove_prefix(1);
  auto minor = takeNumber(rest);
  if (!minor) return std::nullopt;
  p.minor = *minor;
  if (rest.empty()) return p;
  if (rest[0] != '.') return std::nullopt;
  rest.remove_prefix(1);
  auto patch = takeNumber(rest);
  if (!patch) return std::nullopt;
  p.patch = *patch;
  const size_t plus = rest.find('+');
  std::string_view pre = rest.substr(0, plus);
  if (!pre.empty()) {
    if (pre[0] != '-') return std::nullopt;
    auto ids = takeIdentifiers(pre.substr(1), /*numbersStrict=*/true);
    if (!ids) return std::nullopt;
    p.prerelease = std::move(*ids);
  }
  if (plus != std::string_view::npos && !takeIdentifiers(rest.substr(plus + 1), /*numbersStrict=*/false)) {
    return std::nullopt;
  }
  return p;
}

// Numbers without leading zeros: the longer is larger, equal lengths compare as text.
int compareNumbers(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
}

int comparePrerelease(const std::vector<std::string_view>& a, const std::vector<std::string_view>& b) {
  if (a.empty() || b.empty()) {
    if (a.empty() && b.empty()) return 0;
    return a.empty() ? 1 : -1;  // the release itself ranks above its pre-releases
  }
  for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
    const bool an = isNumeric(a[i]), bn = isNumeric(b[i]);
    int c;
    if (an && bn) {
      c = compareNumbers(a[i], b[i]);
    } else if (an != bn) {
      c = an ? -1 : 1;
    } else {
      c = a[i].compare(b[i]);
    }
    if (c != 0) return c < 0 ? -1 : 1;
  }
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

}  // namespace

bool IsValidVersion(std::string_view version) { return parse(version).has_value(); }

int CompareVersions(std::string_view a, std::string_view b) {
  const auto pa = parse(a), pb = parse(b);
  if (!pa || !pb) {
    if (!pa && !pb) return 0;
    return pa ? 1 : -1;
  }
  if (int c = compareNumbers(pa->major, pb->major)) return c;
  if (int c = compareNumbers(pa->minor, pb->minor)) return c;
  if (int c = compareNumbers(pa->patch, pb->patch)) return c;
  return comparePrerelease(pa->prerelease, pb->prerelease);
}

}  // namespace ostrel::agent::install
