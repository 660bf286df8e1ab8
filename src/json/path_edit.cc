#include "json/path_edit.h"

#include <cstddef>
#include <optional>
#include <vector>

#include "core/json_string.h"
#include "json/decoder.h"

namespace ostrel::json {
namespace {

constexpr size_t kNone = std::string_view::npos;

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

size_t skipSpace(std::string_view s, size_t i) {
  while (i < s.size() && isSpace(s[i])) ++i;
  return i;
}

// `i` is at an opening quote; the index after the closing quote, or kNone.
size_t skipString(std::string_view s, size_t i) {
  for (++i; i < s.size(); ++i) {
    if (s[i] == '\\') {
      ++i;
    } else if (s[i] == '"') {
      return i + 1;
    }
  }
  return kNone;
}

// `i` is at the first byte of a value; the index after it, or kNone. Containers are skipped by
// counting brackets, strings by their quotes.
size_t skipValue(std::string_view s, size_t i) {
  if (i >= s.size()) return kNone;
  const char c = s[i];
  if (c == '"') return skipString(s, i);
  if (c == '{' || c == '[') {
    size_t depth = 0;
    while (i < s.size()) {
      const char b = s[i];
      if (b == '"') {
        i = skipString(s, i);
        if (i == kNone) return kNone;
        continue;
      }
      if (b == '{' || b == '[') {
        ++depth;
      } else if (b == '}' || b == ']') {
        if (--depth == 0) return i + 1;
      }
      ++i;
    }
    return kNone;
  }
  const size_t start = i;
  while (i < s.size() && s[i] != ',' && s[i] != '}' && s[i] != ']' && !isSpace(s[i])) ++i;
  return i == start ? kNone : i;
}

bool keyEquals(std::string_view quoted, std::string_view name) {
  const std::string_view raw = quoted.substr(1, quoted.size() - 2);
  if (raw.find('\\') == std::string_view::npos) return raw == name;
  std::string decoded;
  if (Decode(quoted, decoded)) return false;
  return decoded == name;
}

struct Found {
  // The member's value, when the object holds it.
  size_t valueStart = kNone;
  size_t valueEnd = kNone;
  // Otherwise: the index of the object's closing brace, and whether the object has members.
  size_t close = kNone;
  bool hasMembers = false;
};

core::Error malformed(std::string_view path, size_t at) {
  return core::Error::New("cannot set " + core::Quote(path) + ": malformed JSON at offset " +
                          std::to_string(at));
}

// `open` is the index of an object's opening brace.
std::optional<Found> findMember(std::string_view s, size_t open, std::string_view name) {
  Found f;
  size_t i = skipSpace(s, open + 1);
  if (i < s.size() && s[i] == '}') {
    f.close = i;
    return f;
  }
  while (i < s.size()) {
    if (s[i] != '"') return std::nullopt;
    const size_t keyEnd = skipString(s, i);
    if (keyEnd == kNone) return std::nullopt;
    const std::string_view key = s.substr(i, keyEnd - i);
    i = skipSpace(s, keyEnd);
    if (i >= s.size() || s[i] != ':') return std::nullopt;
    i = skipSpace(s, i + 1);
    const size_t valueEnd = skipValue(s, i);
    if (valueEnd == kNone) return std::nullopt;
    if (keyEquals(key, name)) {
      f.valueStart = i;
      f.valueEnd = valueEnd;
      return f;
    }
    f.hasMembers = true;
    i = skipSpace(s, valueEnd);
    if (i >= s.size()) return std::nullopt;
    if (s[i] == '}') {
      f.close = i;
      return f;
    }
    if (s[i] != ',') return std::nullopt;
    i = skipSpace(s, i + 1);
  }
  return std::nullopt;
}

}  // namespace

core::Error SetRaw(std::string& doc, std::string_view path, std::string_view value) {
  std::vector<std::string_view> names;
  for (size_t start = 0;;) {
    const size_t dot = path.find('.', start);
    names.push_back(path.substr(start, dot == kNone ? kNone : dot - start));
    if (names.back().empty())
      return core::Error::New("cannot set " + core::Quote(path) + ": empty path member");
    if (dot == kNone) break;
    start = dot + 1;
  }

  size_t object = skipSpace(doc, 0);
  if (object >= doc.size() || doc[object] != '{') {
    return core::Error::New("cannot set " + core::Quote(path) + ": the document is not an object");
  }
  for (size_t n = 0; n < names.size(); ++n) {
    const std::optional<Found> f = findMember(doc, object, names[n]);
    if (!f) return malformed(path, object);
    if (f->valueStart != kNone) {
      if (n + 1 == names.size()) {
        doc.replace(f->valueStart, f->valueEnd - f->valueStart, value);
        return {};
      }
      if (doc[f->valueStart] != '{') {
        return core::Error::New("cannot set " + core::Quote(path) + ": " + core::Quote(names[n]) +
                                " is not an object");
      }
      object = f->valueStart;
      continue;
    }
    // Missing from here on: the member and its missing parents go at the end of this object.
    std::string insert;
    if (f->hasMembers) insert.push_back(',');
    for (size_t m = n; m < names.size(); ++m) {
      core::AppendJSONString(insert, names[m], false);
      insert.push_back(':');
      if (m + 1 < names.size()) insert.push_back('{');
    }
    insert.append(value);
    insert.append(names.size() - n - 1, '}');
    doc.insert(f->close, insert);
    return {};
  }
  return {};  // not reached: the last name either replaces or inserts
}

}  // namespace ostrel::json
