// format(): the printf verbs query authors know from Go.
#include <fmt/format.h>

#include <cmath>

#include "agent/arql/engine/builtins.h"
#include "agent/arql/engine/ops.h"
#include "core/error.h"

namespace ostrel::agent::arql {
namespace {

struct Layout {
  bool minus = false;
  bool zero = false;
  bool plus = false;
  bool space = false;
  int width = -1;
  int precision = -1;
};

std::string pad(std::string s, const Layout& layout, bool numeric) {
  if (layout.width < 0 || static_cast<int>(s.size()) >= layout.width) return s;
  const size_t fill = static_cast<size_t>(layout.width) - s.size();
  if (layout.minus) return s + std::string(fill, ' ');
  if (layout.zero && numeric) {
    const size_t signLen = (!s.empty() && (s[0] == '-' || s[0] == '+' || s[0] == ' ')) ? 1 : 0;
    return s.substr(0, signLen) + std::string(fill, '0') + s.substr(signLen);
  }
  return std::string(fill, ' ') + s;
}

std::string signed_(std::string s, const Layout& layout, bool negative) {
  if (negative) return s;
  if (layout.plus) return "+" + s;
  if (layout.space) return " " + s;
  return s;
}

std::string hexDigits(uint64_t n, bool upper, size_t minDigits) {
  const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string out;
  do {
    out.insert(out.begin(), digits[n & 15]);
    n >>= 4;
  } while (n != 0);
  while (out.size() < minDigits) out.insert(out.begin(), '0');
  return out;
}

std::string hexOf(const Value& v, bool upper) {
  if (v.IsString()) {
    std::string out;
    for (unsigned char c : v.AsString()) out += hexDigits(c, upper, 2);
    return out;
  }
  if (v.IsInt()) {
    const int64_t n = v.AsInt();
    const uint64_t mag = n < 0 ? 0 - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
    // Inserting the sign rather than concatenating avoids a false -Wrestrict of GCC 12 at -O3.
    std::string digits = hexDigits(mag, upper, 1);
    if (n < 0) digits.insert(digits.begin(), '-');
    return digits;
  }
  if (v.IsUint()) return hexDigits(v.AsUint(), upper, 1);
  return "";
}

std::string bad(char verb, const Value& v) {
  return fmt::format("%!{}({}={})", verb, KindName(v), ToText(v));
}

std::string formatOne(char verb, const Layout& layout, const Value& v) {
  switch (verb) {
    case 'v':
    case 's': {
      std::string s = ToText(v);
      if (layout.precision >= 0 && static_cast<int>(s.size()) > layout.precision) s.resize(layout.precision);
      return pad(s, layout, false);
    }
    case 'q':
      return pad(core::Quote(ToText(v)), layout, false);
    case 't':
      if (!v.IsBool()) return bad(verb, v);
      return pad(v.AsBool() ? "true" : "false", layout, false);
    case 'd':
      if (v.IsInt()) return pad(signed_(fmt::format("{}", v.AsInt()), layout, v.AsInt() < 0), layout, true);
      if (v.IsUint()) return pad(signed_(fmt::format("{}", v.AsUint()), layout, false), layout, true);
      return bad(verb, v);
    case 'o':
      if (v.IsInt() && v.AsInt() >= 0) return pad(fmt::format("{:o}", v.AsInt()), layout, true);
      if (v.IsUint()) return pad(fmt::format("{:o}", v.AsUint()), layout, true);
      return bad(verb, v);
    case 'x':
    case 'X':
      if (!v.IsString() && !v.IsInteger()) return bad(verb, v);
      return pad(hexOf(v, verb == 'X'), layout, true);
    case 'f':
    case 'e':
    case 'g': {
      if (!v.IsNumber()) return bad(verb, v);
      const double d = v.ToDouble();
      std::string s;
      if (verb == 'f') {
        s = fmt::format("{:.{}f}", d, layout.precision < 0 ? 6 : layout.precision);
      } else if (verb == 'e') {
        s = fmt::format("{:.{}e}", d, layout.precision < 0 ? 6 : layout.precision);
      } else {
        s = layout.precision < 0 ? fmt::format("{}", d) : fmt::format("{:.{}g}", d, layout.precision);
      }
      return pad(signed_(s, layout, std::signbit(d)), layout, true);
    }
    default:
      return fmt::format("%!{}({}={})", verb, KindName(v), ToText(v));
  }
}

}  // namespace

std::string FormatValues(std::string_view format, const List& args) {
  std::string out;
  size_t next = 0;
  for (size_t i = 0; i < format.size(); ++i) {
    const char c = format[i];
    if (c != '%') {
      out.push_back(c);
      continue;
    }
    if (++i >= format.size()) {
      out += "%!(NOVERB)";
      break;
    }
    Layout layout;
    for (; i < format.size(); ++i) {
      const char f = format[i];
      if (f == '-') {
        layout.minus = true;
      } else if (f == '0') {
        layout.zero = true;
      } else if (f == '+') {
        layout.plus = true;
      } else if (f == ' ') {
        layout.space = true;
      } else {
        break;
      }
    }
    auto number = [&](int& target) {
      int n = 0;
      bool any = false;
      while (i < format.size() && format[i] >= '0' && format[i] <= '9') {
        // Widths beyond this are typing mistakes: cap them to keep the output bounded.
        if (n < 1000) n = n * 10 + (format[i] - '0');
        any = true;
        ++i;
      }
      if (any) target = std::min(n, 1000);
      return any;
    };
    number(layout.width);
    if (i < format.size() && format[i] == '.') {
      ++i;
      if (!number(layout.precision)) layout.precision = 0;
    }
    if (i >= format.size()) {
      out += "%!(NOVERB)";
      break;
    }
    const char verb = format[i];
    if (verb == '%') {
      out.push_back('%');
      continue;
    }
    if (next >= args.size()) {
      out += fmt::format("%!{}(MISSING)", verb);
      continue;
    }
    out += formatOne(verb, layout, args[next++]);
  }
  return out;
}

}  // namespace ostrel::agent::arql
