#include "agent/logstail/pattern.h"

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <system_error>

namespace ostrel::agent::logstail {
namespace {

namespace fs = std::filesystem;

// One UTF-8 character starting at `i` (a stray byte counts as one character).
char32_t decodeRune(std::string_view s, size_t i, size_t& len) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  size_t n = b0 < 0x80 ? 1 : (b0 >> 5) == 0x6 ? 2 : (b0 >> 4) == 0xe ? 3 : (b0 >> 3) == 0x1e ? 4 : 1;
  if (i + n > s.size()) n = 1;
  for (size_t k = 1; k < n; ++k) {
    if ((static_cast<unsigned char>(s[i + k]) & 0xc0) != 0x80) n = 1;
  }
  len = n;
  if (n == 1) return b0;
  char32_t r = b0 & (0xff >> (n + 1));
  for (size_t k = 1; k < n; ++k) r = (r << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3f);
  return r;
}

// Reads the class starting at pattern[i] == '['. Returns the index after its ']' or nullopt when
// malformed; `matched` tells whether `r` is in the class.
std::optional<size_t> readClass(std::string_view p, size_t i, char32_t r, bool& matched) {
  ++i;
  bool negated = false;
  if (i < p.size() && (p[i] == '^' || p[i] == '!')) {
    negated = true;
    ++i;
  }
  bool in = false;
  size_t ranges = 0;
  while (true) {
    if (i >= p.size()) return std::nullopt;
    if (p[i] == ']' && ranges > 0) break;
    if (p[i] == ']') return std::nullopt;  // an empty class
    size_t len = 0;
    const char32_t lo = decodeRune(p, i, len);
    i += len;
    char32_t hi = lo;
    if (i + 1 < p.size() && p[i] == '-' && p[i + 1] != ']') {
      hi = decodeRune(p, i + 1, len);
      i += 1 + len;
    }
    if (lo <= r && r <= hi) in = true;
    ++ranges;
  }
  matched = in != negated;
  return i + 1;
}

bool matchFrom(std::string_view p, size_t pi, std::string_view s, size_t si) {
  while (pi < p.size()) {
    const char c = p[pi];
    if (c == '*') {
      while (pi < p.size() && p[pi] == '*') ++pi;
      if (pi == p.size()) return true;
      for (size_t k = si;;) {
        if (matchFrom(p, pi, s, k)) return true;
        if (k >= s.size()) return false;
        size_t len = 0;
        decodeRune(s, k, len);
        k += len;
      }
    }
    if (si >= s.size()) return false;
    size_t len = 0;
    const char32_t r = decodeRune(s, si, len);
    if (c == '?') {
      ++pi;
    } else if (c == '[') {
      bool matched = false;
      const auto next = readClass(p, pi, r, matched);
      if (!next || !matched) return false;
      pi = *next;
    } else {
      size_t plen = 0;
      if (decodeRune(p, pi, plen) != r) return false;
      pi += plen;
    }
    si += len;
  }
  return si == s.size();
}

core::Error validate(std::string_view p) {
  for (size_t i = 0; i < p.size(); ++i) {
    if (p[i] != '[') continue;
    bool matched = false;
    const auto next = readClass(p, i, 0, matched);
    if (!next) return ErrBadPattern();
    i = *next - 1;
  }
  return {};
}

}  // namespace

const core::Error& ErrBadPattern() {
  static const core::Error kErr = core::Error::New("syntax error in pattern");
  return kErr;
}

bool HasWildcard(std::string_view element) { return element.find_first_of("*?[") != std::string_view::npos; }

core::Result<bool> MatchElement(std::string_view pattern, std::string_view name) {
  if (core::Error err = validate(pattern)) return err;
  return matchFrom(pattern, 0, name, 0);
}

core::Result<std::vector<std::string>> ExpandPattern(const std::string& pattern) {
  const fs::path full(pattern);
  std::vector<std::string> elements;
  for (const fs::path& e : full.relative_path()) {
    const std::string s = e.string();
    if (s.empty()) continue;
    if (core::Error err = validate(s)) return err;
    elements.push_back(s);
  }

  std::vector<fs::path> candidates{full.root_path()};
  for (const std::string& element : elements) {
    std::vector<fs::path> next;
    for (const fs::path& dir : candidates) {
      if (!HasWildcard(element)) {
        next.push_back(dir / element);
        continue;
      }
      std::error_code ec;
      fs::directory_iterator it(dir.empty() ? fs::path(".") : dir, ec);
      std::vector<std::string> names;
      for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        std::string name = it->path().filename().string();
        if (matchFrom(element, 0, name, 0)) names.push_back(std::move(name));
      }
      std::sort(names.begin(), names.end());
      for (const std::string& name : names) next.push_back(dir / name);
    }
    candidates = std::move(next);
  }

  std::vector<std::string> matches;
  for (const fs::path& c : candidates) {
    if (elements.empty()) break;
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(c, ec))) continue;
    if (fs::is_directory(fs::status(c, ec))) continue;
    matches.push_back(c.string());
  }
  std::sort(matches.begin(), matches.end());
  matches.erase(std::unique(matches.begin(), matches.end()), matches.end());
  return matches;
}

}  // namespace ostrel::agent::logstail
