/*
 * Turns duration text into a signed count of nanoseconds and back. Parsing strips one leading
 * sign, reads an all-digit rest as nanoseconds, and otherwise adds up number-and-unit terms from
 * left to right, returning an error as soon as a term is malformed or too large. Formatting fills
 * a stack buffer from its end backwards, so its helpers take the current write position and return
 * the new one.
 */
#include "core/duration.h"

#include <cstdint>
#include <limits>

namespace ostrel::core {
namespace {

Error invalid(std::string_view orig) { return Error::New("time: invalid duration " + Quote(orig)); }

struct Unit {
  std::string_view name;
  uint64_t nanos;
};
constexpr Unit kUnits[] = {
    {"ns", 1},
    {"us", 1000},
    {"\xC2\xB5s", 1000},  // U+00B5 micro sign
    {"\xCE\xBCs", 1000},  // U+03BC Greek mu
    {"ms", 1000000},
    {"s", 1000000000},
    {"m", 60ULL * 1000000000},
    {"h", 3600ULL * 1000000000},
};

bool isDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

Result<Duration> ParseDuration(std::string_view text) {
  const std::string_view orig = text;
  bool neg = false;
  if (!text.empty() && (text[0] == '-' || text[0] == '+')) {
    neg = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text == "0") return Duration::zero();
  // Must come before the digit scan, which would accept empty text as all digits and yield zero
  // for a lone sign.
  if (text.empty()) return invalid(orig);

  // A bare integer is a count of nanoseconds.
  bool allDigits = true;
  for (char c : text) allDigits = allDigits && isDigit(c);
  if (allDigits) {
    uint64_t v = 0;
    for (char c : text) {
      if (v > (std::numeric_limits<uint64_t>::max() - 9) / 10) return invalid(orig);
      v = v * 10 + static_cast<uint64_t>(c - '0');
    }
    // The magnitude is capped at the int64 maximum for both signs, so the negation below cannot
    // overflow.
    if (v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return invalid(orig);
    return Duration(neg ? -static_cast<int64_t>(v) : static_cast<int64_t>(v));
  }

  const uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  uint64_t total = 0;
  while (!text.empty()) {
    if (!(text[0] == '.' || isDigit(text[0]))) return invalid(orig);
    uint64_t whole = 0;
    size_t i = 0;
    bool overflow = false;
    for (; i < text.size() && isDigit(text[i]); ++i) {
      if (whole > (kMax - 9) / 10) overflow = true;
      whole = whole * 10 + static_cast<uint64_t>(text[i] - '0');
    }
    if (overflow) return invalid(orig);
    const bool pre = i > 0;
    uint64_t frac = 0;
    double scale = 1;
    bool post = false;
    if (i < text.size() && text[i] == '.') {
      ++i;
      const size_t start = i;
      for (; i < text.size() && isDigit(text[i]); ++i) {
        // Skipped digits leave both frac and scale alone, so their ratio keeps its value.
        if (frac < kMax / 10) {  // beyond this precision the digits cannot matter
          frac = frac * 10 + static_cast<uint64_t>(text[i] - '0');
          scale *= 10;
        }
      }
      post = i > start;
    }
    if (!pre && !post) return invalid(orig);
    const size_t unitStart = i;
    // A unit runs up to the next digit or dot, so "1h30m" splits into two terms, while a space or
    // an inner sign becomes part of the name and fails the lookup.
    for (; i < text.size() && text[i] != '.' && !isDigit(text[i]); ++i) {
    }
    const std::string_view unitName = text.substr(unitStart, i - unitStart);
    if (unitName.empty()) return Error::New("time: missing unit in duration " + Quote(orig));
    const Unit* unit = nullptr;
    for (const auto& u : kUnits) {
      if (u.name == unitName) unit = &u;
    }
    if (!unit) {
      return Error::New("time: unknown unit " + Quote(unitName) + " in duration " + Quote(orig));
    }
    // Dividing first keeps the product from wrapping: 2562047h passes, 2562048h is rejected.
    if (whole > kMax / unit->nanos) return invalid(orig);
    uint64_t v = whole * unit->nanos;
    if (frac > 0) {
      // For "1.5h", frac is 5 and scale 10, which adds 1800000000000 ns. The cast drops any part
      // below a nanosecond, so "0.5ns" adds 0.
      v += static_cast<uint64_t>(static_cast<double>(frac) * (static_cast<double>(unit->nanos) / scale));
      if (v > kMax) return invalid(orig);
    }
    total += v;
    // Both operands are at most kMax, so the unsigned sum cannot wrap before this test.
    if (total > kMax) return invalid(orig);
    text.remove_prefix(i);
  }
  const auto signedTotal = static_cast<int64_t>(total);
  return Duration(neg ? -signedTotal : signedTotal);
}

namespace {

// Writes the fraction of v/10^prec (".125") before `w`, dropping trailing zeros and the dot when
// the fraction is zero.
char* fmtFrac(char* w, uint64_t& v, int prec) {
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    const auto digit = static_cast<char>(v % 10);
    // Digits come lowest first, so zeros are skipped until a nonzero one appears. With v = 1500
    // and prec = 3 this writes ".5" and leaves v = 1 for fmtInt.
    print = print || digit != 0;
    if (print) *--w = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) *--w = '.';
  return w;
}
char* fmtInt(char* w, uint64_t v) {
  if (v == 0) {
    *--w = '0';
    return w;
  }
  while (v > 0) {
    *--w = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  return w;
}

}  // namespace

std::string FormatDuration(Duration d) {
  char buf[40];
  char* const end = buf + sizeof(buf);
  char* w = end;
  const int64_t n = d.count();
  const bool neg = n < 0;
  // Negating in unsigned arithmetic also covers the int64 minimum, which has no positive
  // counterpart.
  uint64_t u = neg ? 0 - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  if (u < 1000000000ULL) {
    int prec = 0;
    *--w = 's';
    if (u == 0) return "0s";
    if (u < 1000ULL) {
      *--w = 'n';
    } else if (u < 1000000ULL) {
      // The two bytes of the micro sign go in last byte first, since writing runs backwards.
      prec = 3;
      *--w = '\xB5';
      *--w = '\xC2';
    } else {
      prec = 6;
      *--w = 'm';
    }
    w = fmtFrac(w, u, prec);
    w = fmtInt(w, u);
  } else {
    *--w = 's';
    w = fmtFrac(w, u, 9);
    w = fmtInt(w, u % 60);
    u /= 60;
    // Larger units appear only when reached, but smaller ones stay even at zero: 3600 s gives
    // "1h0m0s".
    if (u > 0) {
      *--w = 'm';
      w = fmtInt(w, u % 60);
      u /= 60;
      if (u > 0) {
        *--w = 'h';
        w = fmtInt(w, u);
      }
    }
  }
  if (neg) *--w = '-';
  return std::string(w, end);
}

}  // namespace ostrel::core
