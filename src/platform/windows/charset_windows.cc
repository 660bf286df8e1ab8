#include <cctype>
#include <cstring>
#include <string>

#include "platform/charset.h"
#include "platform/windows/windows_api.h"

namespace ostrel::platform {
namespace {

std::string normalized(const char* name) {
  std::string out;
  for (const char* p = name; *p; ++p) {
    const auto c = static_cast<unsigned char>(*p);
    if (c == '-' || c == '_' || c == ' ') continue;
    out.push_back(static_cast<char>(std::toupper(c)));
  }
  return out;
}

bool numberAfter(const std::string& s, std::string_view prefix, UINT& out) {
  if (s.size() <= prefix.size() || s.compare(0, prefix.size(), prefix) != 0) return false;
  UINT v = 0;
  for (size_t i = prefix.size(); i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9' || v > 100000) return false;
    v = v * 10 + static_cast<UINT>(s[i] - '0');
  }
  out = v;
  return true;
}

// The code page a character set name stands for; 0 when none.
UINT codePage(const char* name) {
  const std::string n = normalized(name);
  struct Alias {
    const char* name;
    UINT cp;
  };
  static constexpr Alias kAliases[] = {
      {"UTF8", CP_UTF8}, {"ASCII", 20127}, {"USASCII", 20127}, {"LATIN1", 28591},    {"LATIN2", 28592},
      {"SHIFTJIS", 932}, {"SJIS", 932},    {"GBK", 936},       {"GB2312", 936},      {"BIG5", 950},
      {"EUCKR", 51949},  {"KOI8R", 20866}, {"KOI8U", 21866},   {"MACINTOSH", 10000}, {"IBM437", 437},
      {"IBM850", 850},   {"IBM866", 866},  {"TIS620", 874},
  };
  for (const Alias& a : kAliases) {
    if (n == a.name) return a.cp;
  }
  UINT v = 0;
  if (numberAfter(n, "ISO8859", v) && v >= 1 && v <= 16) return 28590 + v;
  if (numberAfter(n, "WINDOWS", v) || numberAfter(n, "CP", v) || numberAfter(n, "IBM", v)) return v;
  return 0;
}

// Unicode forms are converted here (the system's code page calls know only UTF-8 and UTF-7 of
// them); the others through the code page calls.
enum class Form { kCodePage, kUTF16, kUTF32 };

struct Side {
  Form form = Form::kCodePage;
  UINT cp = 0;
  bool doubleByte = false;
  bool bigEndian = true;  // without a byte-order mark, as iconv reads "UTF-16" and "UTF-32"
  bool markAllowed = false;
};

struct Conversion {
  Side from;
  Side to;
  bool markPending = false;  // a source "UTF-16"/"UTF-32" may still begin with its mark
};

// Whether the code page is one converted here: UTF-8, or characters of one or two bytes.
bool usable(UINT cp, bool& doubleByte) {
  doubleByte = false;
  if (cp == CP_UTF8) return true;
  if (cp == 0 || !::IsValidCodePage(cp)) return false;
  CPINFOEXW info{};
  if (!::GetCPInfoExW(cp, 0, &info)) return false;
  doubleByte = info.MaxCharSize == 2;
  return info.MaxCharSize <= 2;
}

bool side(const char* name, Side& out) {
  const std::string n = normalized(name);
  if (n == "UTF16" || n == "UTF16LE" || n == "UTF16BE" || n == "UCS2" || n == "UTF32" || n == "UTF32LE" ||
      n == "UTF32BE") {
    out.form = n.compare(0, 5, "UTF32") == 0 ? Form::kUTF32 : Form::kUTF16;
    out.bigEndian = n.size() < 2 || n.compare(n.size() - 2, 2, "LE") != 0;
    out.markAllowed = n == "UTF16" || n == "UTF32";
    return true;
  }
  out.cp = codePage(name);
  return usable(out.cp, out.doubleByte);
}

// The length of the UTF-8 sequence at `s` (`n` bytes there): 0 when invalid, or more than `n` when
// it continues past the end (with every byte present valid).
size_t utf8Length(const unsigned char* s, size_t n) {
  const unsigned char b = s[0];
  size_t len;
  char32_t min;
  if (b < 0x80) return 1;
  if (b >= 0xC2 && b <= 0xDF) {
    len = 2, min = 0x80;
  } else if (b >= 0xE0 && b <= 0xEF) {
    len = 3, min = 0x800;
  } else if (b >= 0xF0 && b <= 0xF4) {
    len = 4, min = 0x10000;
  } else {
    return 0;
  }
  char32_t c = b & (0x3F >> (len - 1));
  for (size_t i = 1; i < len; ++i) {
    if (i >= n) {
      return len;
    }
    if ((s[i] & 0xC0) != 0x80) return 0;
    c = (c << 6) | (s[i] & 0x3F);
    if (i == 1 && len == 3 && b == 0xE0 && s[1] < 0xA0) return 0;
    if (i == 1 && len == 3 && b == 0xED && s[1] >= 0xA0) return 0;  // surrogates
    if (i == 1 && len == 4 && b == 0xF0 && s[1] < 0x90) return 0;
    if (i == 1 && len == 4 && b == 0xF4 && s[1] >= 0x90) return 0;
  }
  return c < min ? 0 : len;
}

uint32_t unitAt(const unsigned char* s, size_t size, bool bigEndian) {
  uint32_t v = 0;
  for (size_t i = 0; i < size; ++i) v |= static_cast<uint32_t>(s[i]) << (8 * (bigEndian ? size - 1 - i : i));
  return v;
}

void putUnit(uint32_t v, size_t size, bool bigEndian, char* out) {
  for (size_t i = 0; i < size; ++i) {
    out[i] = static_cast<char>((v >> (8 * (bigEndian ? size - 1 - i : i))) & 0xFF);
  }
}

// The character at the input: its length in bytes (0: invalid; more than the input: incomplete).
size_t decode(const Side& from, const unsigned char* s, size_t n, char32_t& c) {
  if (from.form == Form::kUTF32) {
    if (n < 4) return 4;
    c = unitAt(s, 4, from.bigEndian);
    return c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF) ? 0 : 4;
  }
  if (from.form == Form::kUTF16) {
    if (n < 2) return 2;
    const uint32_t u = unitAt(s, 2, from.bigEndian);
    if (u >= 0xDC00 && u <= 0xDFFF) return 0;
    if (u < 0xD800 || u > 0xDBFF) {
      c = u;
      return 2;
    }
    if (n < 4) return 4;
    const uint32_t low = unitAt(s + 2, 2, from.bigEndian);
    if (low < 0xDC00 || low > 0xDFFF) return 0;
    c = 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00);
    return 4;
  }
  size_t len = 1;
  if (from.cp == CP_UTF8) {
    len = utf8Length(s, n);
    if (len == 0) return 0;
  } else if (from.doubleByte && ::IsDBCSLeadByteEx(from.cp, s[0])) {
    len = 2;
  }
  if (len > n) return len;
  wchar_t wide[2];
  const char* bytes = reinterpret_cast<const char*>(s);
  int units = ::MultiByteToWideChar(from.cp, MB_ERR_INVALID_CHARS, bytes, static_cast<int>(len), wide, 2);
  if (units <= 0 && ::GetLastError() == ERROR_INVALID_FLAGS) {
    units = ::MultiByteToWideChar(from.cp, 0, bytes, static_cast<int>(len), wide, 2);
  }
  if (units == 1) {
    c = wide[0];
  } else if (units == 2 && wide[0] >= 0xD800 && wide[0] <= 0xDBFF) {
    c = 0x10000 + ((static_cast<char32_t>(wide[0]) - 0xD800) << 10) +
        (static_cast<char32_t>(wide[1]) - 0xDC00);
  } else {
    return 0;
  }
  return len;
}

// The bytes of `c` in the target set; 0 when it has none for it.
int encode(const Side& to, char32_t c, char* out) {
  if (to.form == Form::kUTF32) {
    putUnit(c, 4, to.bigEndian, out);
    return 4;
  }
  if (to.form == Form::kUTF16) {
    if (c < 0x10000) {
      putUnit(c, 2, to.bigEndian, out);
      return 2;
    }
    putUnit(0xD800 + ((c - 0x10000) >> 10), 2, to.bigEndian, out);
    putUnit(0xDC00 + ((c - 0x10000) & 0x3FF), 2, to.bigEndian, out + 2);
    return 4;
  }
  wchar_t wide[2];
  int units = 1;
  if (c < 0x10000) {
    wide[0] = static_cast<wchar_t>(c);
  } else {
    wide[0] = static_cast<wchar_t>(0xD800 + ((c - 0x10000) >> 10));
    wide[1] = static_cast<wchar_t>(0xDC00 + ((c - 0x10000) & 0x3FF));
    units = 2;
  }
  if (to.cp == CP_UTF8) return ::WideCharToMultiByte(CP_UTF8, 0, wide, units, out, 8, nullptr, nullptr);
  BOOL lossy = FALSE;
  const int n = ::WideCharToMultiByte(to.cp, WC_NO_BEST_FIT_CHARS, wide, units, out, 8, nullptr, &lossy);
  return lossy ? 0 : n;
}

}  // namespace

CharsetConversion OpenCharsetConversion(const char* to, const char* from) {
  auto* c = new Conversion;
  if (!side(from, c->from) || !side(to, c->to)) {
    delete c;
    return nullptr;
  }
  c->markPending = c->from.markAllowed;
  return c;
}

void CloseCharsetConversion(CharsetConversion conversion) { delete static_cast<Conversion*>(conversion); }

ConvertResult ConvertCharset(CharsetConversion conversion, char** in, size_t* inLeft, char** out,
                             size_t* outLeft) {
  auto& c = *static_cast<Conversion*>(conversion);
  if (in == nullptr || *in == nullptr) {
    // No shift states here: a reset only means a new text, which may begin with its mark again.
    c.markPending = c.from.markAllowed;
    return ConvertResult::kDone;
  }
  while (*inLeft > 0) {
    const auto* s = reinterpret_cast<const unsigned char*>(*in);
    if (c.markPending) {
      const size_t unit = c.from.form == Form::kUTF32 ? 4 : 2;
      if (*inLeft < unit) return ConvertResult::kIncomplete;
      c.markPending = false;
      if (unitAt(s, unit, true) == 0xFEFF || unitAt(s, unit, false) == 0xFEFF) {
        c.from.bigEndian = unitAt(s, unit, true) == 0xFEFF;
        *in += unit;
        *inLeft -= unit;
        continue;
      }
    }
    char32_t ch = 0;
    const size_t len = decode(c.from, s, *inLeft, ch);
    if (len == 0) return ConvertResult::kInvalid;
    if (len > *inLeft) return ConvertResult::kIncomplete;
    char bytes[8];
    const int n = encode(c.to, ch, bytes);
    if (n <= 0) return ConvertResult::kInvalid;
    if (static_cast<size_t>(n) > *outLeft) return ConvertResult::kOutputFull;
    std::memcpy(*out, bytes, static_cast<size_t>(n));
    *out += n;
    *outLeft -= static_cast<size_t>(n);
    *in += len;
    *inLeft -= len;
  }
  return ConvertResult::kDone;
}

}  // namespace ostrel::platform
