#include "core/json_string.h"

#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace ostrel::core {
namespace {

// Bytes that need no attention in the common case: printable ASCII other than the specials.
constexpr bool plain(uint8_t c, bool html) {
  return c >= 0x20 && c < 0x80 && c != '"' && c != '\\' && !(html && (c == '<' || c == '>' || c == '&'));
}

// The special bytes among the 16 at p, one bit each (bit k for p[k]); `quotes` gets the quotes and
// backslashes among them. Event records are long runs of plain ASCII broken by quotes (about one
// byte in ten): finding them sixteen bytes per step, and escaping them without leaving the block,
// is where the time goes.
#if defined(__SSE2__)
unsigned specialMask(const char* p, bool html, unsigned& quotes) {
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  const __m128i q =
      _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\\')));
  // Signed compare: bytes of 0x80 and above are negative, so this also finds non-ASCII bytes.
  __m128i special = _mm_or_si128(_mm_cmplt_epi8(v, _mm_set1_epi8(0x20)), q);
  if (html) {
    special = _mm_or_si128(special, _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('<')),
                                                 _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('>')),
                                                              _mm_cmpeq_epi8(v, _mm_set1_epi8('&')))));
  }
  quotes = static_cast<unsigned>(_mm_movemask_epi8(q));
  return static_cast<unsigned>(_mm_movemask_epi8(special));
}
#else
unsigned specialMask(const char* p, bool html, unsigned& quotes) {
  unsigned mask = 0;
  quotes = 0;
  for (unsigned k = 0; k < 16; ++k) {
    const auto c = static_cast<uint8_t>(p[k]);
    if (!plain(c, html)) mask |= 1u << k;
    if (c == '"' || c == '\\') quotes |= 1u << k;
  }
  return mask;
}
#endif

// How many of the bytes at p (at most 16, fewer only near the end) are plain.
size_t plainPrefix(const char* p, size_t left, bool html) {
  if (left >= 16) {
    unsigned quotes;
    const unsigned mask = specialMask(p, html, quotes);
    return mask == 0 ? 16 : static_cast<size_t>(__builtin_ctz(mask));
  }
  size_t k = 0;
  while (k < left && plain(static_cast<uint8_t>(p[k]), html)) ++k;
  return k;
}

// Writes the 16 bytes at `block`, whose only special bytes are the quotes and backslashes marked
// in `quotes`, escaped, to `out`; returns the bytes written (16 to 32). Writes up to 16 bytes past
// them as scratch.
size_t escapeQuotedBlock(const char* block, unsigned quotes, char* out) {
  // Plain runs are copied 16 bytes at a time from a padded copy of the block; each escape then
  // overwrites the excess.
  char padded[32];
  std::memcpy(padded, block, 16);
  std::memset(padded + 16, 0, 16);
  char* p = out;
  unsigned start = 0;
  while (quotes != 0) {
    const auto at = static_cast<unsigned>(__builtin_ctz(quotes));
    quotes &= quotes - 1;
    std::memcpy(p, padded + start, 16);
    p += at - start;
    p[0] = '\\';
    p[1] = padded[at];
    p += 2;
    start = at + 1;
  }
  std::memcpy(p, padded + start, 16);
  return static_cast<size_t>(p - out) + (16 - start);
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
  for (;;) {
    const size_t k = plainPrefix(s.data() + i, s.size() - i, false);
    i += k;
    if (k < 16) return i;
  }
}

void AppendJSONString(std::string& out, std::string_view s, bool escapeHTML) {
  static const char kHex[] = "0123456789abcdef";
  // The escaped text is built in a stack buffer and reaches `out` in large appends: one capacity
  // check per two kilobytes instead of two per escape. One step writes at most kStep bytes,
  // scratch included.
  constexpr size_t kBuffer = 2048;
  constexpr size_t kStep = 48;
  char buf[kBuffer];
  size_t used = 0;
  out.reserve(out.size() + s.size() + 2);
  buf[used++] = '"';
  const char* const data = s.data();
  const size_t size = s.size();
  size_t i = 0;
  while (i < size) {
    if (used > kBuffer - kStep) {
      out.append(buf, used);
      used = 0;
    }
    const size_t left = size - i;
    size_t k;
    if (left >= 16) {
      unsigned quotes;
      const unsigned mask = specialMask(data + i, escapeHTML, quotes);
      if (mask == 0) {
        std::memcpy(buf + used, data + i, 16);
        used += 16;
        i += 16;
        continue;
      }
      if (mask == quotes) {  // plain but for quotes and backslashes
        used += escapeQuotedBlock(data + i, quotes, buf + used);
        i += 16;
        continue;
      }
      k = static_cast<size_t>(__builtin_ctz(mask));
    } else {
      k = plainPrefix(data + i, left, escapeHTML);
    }
    if (k > 0) {
      std::memcpy(buf + used, data + i, left >= 16 ? 16 : k);  // a fixed size is one move
      used += k;
      i += k;
      continue;
    }
    const auto c = static_cast<uint8_t>(data[i]);
    char* p = buf + used;
    if (c < 0x80) {
      p[0] = '\\';
      switch (c) {
        case '"': p[1] = '"'; used += 2; break;
        case '\\': p[1] = '\\'; used += 2; break;
        case '\n': p[1] = 'n'; used += 2; break;
        case '\r': p[1] = 'r'; used += 2; break;
        case '\t': p[1] = 't'; used += 2; break;
        default:
          std::memcpy(p + 1, "u00", 3);
          p[4] = kHex[c >> 4];
          p[5] = kHex[c & 15];
          used += 6;
      }
      ++i;
      continue;
    }
    const size_t n = ValidUTF8Length(s, i);
    if (n == 0) {
      std::memcpy(p, "\\ufffd", 6);
      used += 6;
      ++i;
      continue;
    }
    // U+2028 (E2 80 A8) and U+2029 (E2 80 A9).
    if (n == 3 && c == 0xE2 && static_cast<uint8_t>(data[i + 1]) == 0x80 &&
        (static_cast<uint8_t>(data[i + 2]) & 0xFE) == 0xA8) {
      std::memcpy(p, static_cast<uint8_t>(data[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029", 6);
      used += 6;
      i += 3;
      continue;
    }
    std::memcpy(p, data + i, n);
    used += n;
    i += n;
  }
  out.append(buf, used);
  out.push_back('"');
}

}  // namespace ostrel::core
