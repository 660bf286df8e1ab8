#include "core/json_string.h"

#include <cstdint>
#include <cstring>

namespace ostrel::core {
namespace {

// Bytes that need no attention in the common case: printable ASCII other than the specials.
constexpr bool plain(uint8_t c, bool html) {
  return c >= 0x20 && c < 0x80 && c != '"' && c != '\\' && !(html && (c == '<' || c == '>' || c == '&'));
}

// Word-at-a-time test for eight plain bytes: event records are long runs of plain ASCII broken
// by quotes, so skipping eight bytes per step is where the time goes.
constexpr uint64_t kOnes = 0x0101010101010101ULL;
constexpr uint64_t kHigh = 0x8080808080808080ULL;
constexpr uint64_t hasZeroByte(uint64_t v) { return (v - kOnes) & ~v & kHigh; }
constexpr uint64_t hasByte(uint64_t w, uint8_t b) { return hasZeroByte(w ^ (kOnes * b)); }

bool plainWord(uint64_t w, bool html) {
  uint64_t special = (w & kHigh) | ((w - kOnes * 0x20) & ~w & kHigh) | hasByte(w, '"') | hasByte(w, '\\');
  if (html) special |= hasByte(w, '<') | hasByte(w, '>') | hasByte(w, '&');
  return special == 0;
}

}  // namespace

size_t ValidUTF8Length(std::string_view s, size_t i) {
  const auto b0 = static_cast<uint8_t>(s[i]);
  const size_t left = s.size() - i;
  auto cont = [&](size_t k) { return k < left && (static_cast<uint8_t>(s[i + k]) & 0xC0) == 0x80; };
  if (b0 >= 0xC2 && b0 <= 0xDF) return cont(1) ? 2 : 0;
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0;
    const auto b1 = static_cast<uint8_t>(s[i + 1]);
    if (b0 == 0xE0 && b1 < 0xA0) return 0;   // overlong
    if (b0 == 0xED && b1 >= 0xA0) return 0;  // surrogate halves
    return 3;
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    const auto b1 = static_cast<uint8_t>(s[i + 1]);
    if (b0 == 0xF0 && b1 < 0x90) return 0;  // overlong
    if (b0 == 0xF4 && b1 >= 0x90) return 0;  // above U+10FFFF
    return 4;
  }
  return 0;
}

size_t SkipPlainJSONBytes(std::string_view s, size_t i) {
  for (uint64_t w; i + 8 <= s.size(); i += 8) {
    std::memcpy(&w, s.data() + i, 8);
    if (!plainWord(w, false)) break;
  }
  while (i < s.size() && plain(static_cast<uint8_t>(s[i]), false)) ++i;
  return i;
}

void AppendJSONString(std::string& out, std::string_view s, bool escapeHTML) {
  static const char kHex[] = "0123456789abcdef";
  out.reserve(out.size() + s.size() + 2);
  out.push_back('"');
  size_t start = 0;  // start of the pending run of bytes copied verbatim
  size_t i = 0;
  while (i < s.size()) {
    for (uint64_t w; i + 8 <= s.size(); i += 8) {
      std::memcpy(&w, s.data() + i, 8);
      if (!plainWord(w, escapeHTML)) break;
    }
    if (i >= s.size()) break;
    const auto c = static_cast<uint8_t>(s[i]);
    if (plain(c, escapeHTML)) {
      ++i;
      continue;
    }
    if (c < 0x80) {
      out.append(s.data() + start, i - start);
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 15]);
      }
      start = ++i;
      continue;
    }
    const size_t n = ValidUTF8Length(s, i);
    if (n == 0) {
      out.append(s.data() + start, i - start);
      out += "\\ufffd";
      start = ++i;
      continue;
    }
    // U+2028 (E2 80 A8) and U+2029 (E2 80 A9).
    if (n == 3 && c == 0xE2 && static_cast<uint8_t>(s[i + 1]) == 0x80 &&
        (static_cast<uint8_t>(s[i + 2]) & 0xFE) == 0xA8) {
      out.append(s.data() + start, i - start);
      out += (static_cast<uint8_t>(s[i + 2]) == 0xA8) ? "\\u2028" : "\\u2029";
      i += 3;
      start = i;
      continue;
    }
    i += n;
  }
  out.append(s.data() + start, s.size() - start);
  out.push_back('"');
}

}  // namespace ostrel::core
