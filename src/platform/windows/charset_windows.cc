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

struct Conversion {
  UINT from = 0;
  UINT to = 0;
  bool fromDoubleByte = false;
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

}  // namespace

CharsetConversion OpenCharsetConversion(const char* to, const char* from) {
  auto* c = new Conversion;
  bool toDouble = false;
  c->from = codePage(from);
  c->to = codePage(to);
  if (!usable(c->from, c->fromDoubleByte) || !usable(c->to, toDouble)) {
    delete c;
    return nullptr;
  }
  return c;
}

void CloseCharsetConversion(CharsetConversion conversion) { delete static_cast<Conversion*>(conversion); }

ConvertResult ConvertCharset(CharsetConversion conversion, char** in, size_t* inLeft, char** out,
                             size_t* outLeft) {
  // These code pages keep no shift state: nothing to reset, no closing sequence.
  if (in == nullptr || *in == nullptr) return ConvertResult::kDone;
  const auto& c = *static_cast<const Conversion*>(conversion);
  while (*inLeft > 0) {
    const auto* s = reinterpret_cast<const unsigned char*>(*in);
    size_t len = 1;
    if (c.from == CP_UTF8) {
      len = utf8Length(s, *inLeft);
      if (len == 0) return ConvertResult::kInvalid;
    } else if (c.fromDoubleByte && ::IsDBCSLeadByteEx(c.from, s[0])) {
      len = 2;
    }
    if (len > *inLeft) return ConvertResult::kIncomplete;
    wchar_t wide[2];
    int units = 0;
    if (c.from == CP_UTF8) {
      units = ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, *in, static_cast<int>(len), wide, 2);
    } else {
      units = ::MultiByteToWideChar(c.from, MB_ERR_INVALID_CHARS, *in, static_cast<int>(len), wide, 2);
      if (units <= 0 && ::GetLastError() == ERROR_INVALID_FLAGS) {
        units = ::MultiByteToWideChar(c.from, 0, *in, static_cast<int>(len), wide, 2);
      }
    }
    if (units <= 0) return ConvertResult::kInvalid;
    char bytes[8];
    int n = 0;
    if (c.to == CP_UTF8) {
      n = ::WideCharToMultiByte(CP_UTF8, 0, wide, units, bytes, sizeof bytes, nullptr, nullptr);
    } else {
      BOOL lossy = FALSE;
      n = ::WideCharToMultiByte(c.to, WC_NO_BEST_FIT_CHARS, wide, units, bytes, sizeof bytes, nullptr,
                                &lossy);
      if (lossy) n = 0;
    }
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
