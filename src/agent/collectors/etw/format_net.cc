#include "agent/collectors/etw/format_net.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

namespace ostrel::agent::collectors::etw {

namespace {

using Bytes16 = std::array<uint8_t, 16>;

bool isDigit(char c) { return c >= '0' && c <= '9'; }

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Dotted quad, decimal fields of one to three digits without leading zeros.
bool parseIPv4(std::string_view s, uint8_t* out) {
  for (int field = 0; field < 4; ++field) {
    if (field > 0) {
      if (s.empty() || s[0] != '.') return false;
      s.remove_prefix(1);
    }
    size_t n = 0;
    unsigned value = 0;
    while (n < s.size() && isDigit(s[n])) {
      if (n == 3) return false;
      value = value * 10 + static_cast<unsigned>(s[n] - '0');
      ++n;
    }
    if (n == 0 || value > 255 || (n > 1 && s[0] == '0')) return false;
    out[field] = static_cast<uint8_t>(value);
    s.remove_prefix(n);
  }
  return s.empty();
}

bool parseIPv6(std::string_view s, Bytes16& out) {
  out.fill(0);
  size_t i = 0;  // bytes written
  int ellipsis = -1;
  if (s.size() >= 2 && s[0] == ':' && s[1] == ':') {
    ellipsis = 0;
    s.remove_prefix(2);
  }
  while (!s.empty()) {
    size_t n = 0;
    unsigned value = 0;
    while (n < s.size() && hexValue(s[n]) >= 0) {
      if (n == 4) return false;
      value = value << 4 | static_cast<unsigned>(hexValue(s[n]));
      ++n;
    }
    if (n < s.size() && s[n] == '.') {
      // An IPv4 tail fills the last four bytes.
      if (i + 4 > 16 || (ellipsis < 0 && i != 12)) return false;
      if (!parseIPv4(s, out.data() + i)) return false;
      i += 4;
      s = {};
      break;
    }
    if (n == 0 || i == 16) return false;
    out[i] = static_cast<uint8_t>(value >> 8);
    out[i + 1] = static_cast<uint8_t>(value);
    i += 2;
    s.remove_prefix(n);
    if (s.empty()) break;
    if (s[0] != ':' || s.size() == 1) return false;
    s.remove_prefix(1);
    if (s[0] == ':') {
      if (ellipsis >= 0) return false;
      ellipsis = static_cast<int>(i);
      s.remove_prefix(1);
    }
  }
  if (i < 16) {
    if (ellipsis < 0) return false;
    // The groups after "::" move to the end; the gap they leave is the run of zero groups. One
    // move and one fill, which the optimiser can see stay within the 16 bytes.
    const size_t from = static_cast<size_t>(ellipsis);
    const size_t gap = 16 - i;
    std::memmove(out.data() + from + gap, out.data() + from, i - from);
    std::fill_n(out.data() + from, gap, uint8_t{0});
  } else if (ellipsis >= 0) {
    return false;  // "::" stands for at least one group
  }
  return true;
}

void appendDecimal(std::string& out, unsigned v) {
  if (v >= 100) out.push_back(static_cast<char>('0' + v / 100));
  if (v >= 10) out.push_back(static_cast<char>('0' + v / 10 % 10));
  out.push_back(static_cast<char>('0' + v % 10));
}

std::string dottedQuad(const uint8_t* b) {
  std::string out;
  for (int k = 0; k < 4; ++k) {
    if (k > 0) out.push_back('.');
    appendDecimal(out, b[k]);
  }
  return out;
}

std::string compressedIPv6(const Bytes16& b) {
  std::array<unsigned, 8> groups{};
  for (size_t g = 0; g < 8; ++g) groups[g] = static_cast<unsigned>(b[2 * g]) << 8 | b[2 * g + 1];
  int bestStart = -1, bestLen = 0;
  for (int g = 0; g < 8;) {
    if (groups[g] != 0) {
      ++g;
      continue;
    }
    int end = g;
    while (end < 8 && groups[end] == 0) ++end;
    if (end - g > bestLen) bestStart = g, bestLen = end - g;
    g = end;
  }
  if (bestLen < 2) bestStart = -1;
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (int g = 0; g < 8; ++g) {
    if (g == bestStart) {
      out += "::";
      g += bestLen - 1;
      continue;
    }
    if (g > 0 && g != bestStart + bestLen) out.push_back(':');
    const unsigned v = groups[g];
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      const unsigned digit = (v >> shift) & 0xF;
      if (digit != 0 || started || shift == 0) {
        out.push_back(kHex[digit]);
        started = true;
      }
    }
  }
  return out;
}

bool isControl(char c) { return static_cast<uint8_t>(c) < 0x20 || c == 0x7f; }

bool isAlnum(char c) { return isDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool isHostChar(char c) {
  constexpr std::string_view kOthers = "-._~!$&'()*+,;=:[]<>\"";
  return static_cast<uint8_t>(c) >= 0x80 || isAlnum(c) || kOthers.find(c) != std::string_view::npos;
}

bool isUserinfoChar(char c) {
  constexpr std::string_view kOthers = "-._:~!$&'()*+,;=%@";
  return isAlnum(c) || kOthers.find(c) != std::string_view::npos;
}

enum class Part { kPath, kHost, kZone, kUserinfo };

// Decodes percent escapes; false on a bad escape or, in a host, a character a host cannot hold
// (escapes in a host may only stand for bytes of non-ASCII characters, or for "%" itself).
bool unescape(std::string_view s, Part part, std::string& out) {
  out.clear();
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size()) return false;
      const int hi = hexValue(s[i + 1]), lo = hexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return false;
      if (part == Part::kHost && hi < 8 && s.substr(i, 3) != "%25") return false;
      out.push_back(static_cast<char>(hi << 4 | lo));
      i += 2;
      continue;
    }
    if (part == Part::kHost && !isHostChar(c)) return false;
    out.push_back(c);
  }
  return true;
}

bool validOptionalPort(std::string_view colonPort) {
  if (colonPort.empty()) return true;
  if (colonPort[0] != ':') return false;
  for (char c : colonPort.substr(1)) {
    if (!isDigit(c)) return false;
  }
  return true;
}

bool parseHost(std::string_view host, std::string& out) {
  if (!host.empty() && host[0] == '[') {
    const size_t close = host.rfind(']');
    if (close == std::string_view::npos || !validOptionalPort(host.substr(close + 1))) return false;
    const size_t zone = host.substr(0, close).find("%25");
    if (zone != std::string_view::npos) {
      std::string a, b, c;
      if (!unescape(host.substr(0, zone), Part::kHost, a) ||
          !unescape(host.substr(zone, close - zone), Part::kZone, b) ||
          !unescape(host.substr(close), Part::kHost, c)) {
        return false;
      }
      out = a + b + c;
      return true;
    }
  } else if (const size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    if (!validOptionalPort(host.substr(colon))) return false;
  }
  return unescape(host, Part::kHost, out);
}

bool parseAuthority(std::string_view authority, std::string& host) {
  const size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return parseHost(authority, host);
  if (!parseHost(authority.substr(at + 1), host)) return false;
  const std::string_view userinfo = authority.substr(0, at);
  for (char c : userinfo) {
    if (!isUserinfoChar(c)) return false;
  }
  std::string scratch;
  return unescape(userinfo, Part::kUserinfo, scratch);
}

}  // namespace

std::optional<std::string> CanonicalIP(std::string_view text) {
  uint8_t v4[4];
  if (parseIPv4(text, v4)) return dottedQuad(v4);
  Bytes16 v6;
  if (!parseIPv6(text, v6)) return std::nullopt;
  bool mapped = v6[10] == 0xff && v6[11] == 0xff;
  for (size_t k = 0; k < 10 && mapped; ++k) mapped = v6[k] == 0;
  if (mapped) return dottedQuad(v6.data() + 12);
  return compressedIPv6(v6);
}

std::optional<RequestURI> ParseRequestURI(std::string_view text) {
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (isControl(c)) return std::nullopt;
  }
  RequestURI uri;
  if (text == "*") {
    uri.Path = "*";
    return uri;
  }
  std::string_view rest = text;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if (isDigit(c) || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return std::nullopt;  // a colon before any scheme
      uri.Scheme.assign(text.substr(0, i));
      for (char& s : uri.Scheme) {
        if (s >= 'A' && s <= 'Z') s = static_cast<char>(s - 'A' + 'a');
      }
      rest = text.substr(i + 1);
    }
    break;
  }
  if (!rest.empty() && rest.back() == '?' && rest.find('?') == rest.size() - 1) {
    rest.remove_suffix(1);
  } else if (const size_t q = rest.find('?'); q != std::string_view::npos) {
    rest = rest.substr(0, q);
  }
  if (rest.empty() || rest[0] != '/') {
    if (!uri.Scheme.empty()) return uri;  // an opaque URI: no host, no path
    return std::nullopt;
  }
  if (!uri.Scheme.empty() && rest.size() >= 2 && rest[1] == '/') {
    std::string_view authority = rest.substr(2);
    rest = {};
    if (const size_t slash = authority.find('/'); slash != std::string_view::npos) {
      rest = authority.substr(slash);
      authority = authority.substr(0, slash);
    }
    if (!parseAuthority(authority, uri.Host)) return std::nullopt;
  }
  if (!unescape(rest, Part::kPath, uri.Path)) return std::nullopt;
  return uri;
}

std::optional<HostPort> SplitHostPort(std::string_view hostport) {
  size_t j = 0, k = 0;
  const size_t colon = hostport.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host;
  if (!hostport.empty() && hostport[0] == '[') {
    const size_t close = hostport.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    if (close + 1 == hostport.size() || close + 1 != colon) return std::nullopt;
    host = hostport.substr(1, close - 1);
    j = 1, k = close + 1;
  } else {
    host = hostport.substr(0, colon);
    if (host.find(':') != std::string_view::npos) return std::nullopt;
  }
  if (hostport.find('[', j) != std::string_view::npos) return std::nullopt;
  if (hostport.find(']', k) != std::string_view::npos) return std::nullopt;
  return HostPort{host, hostport.substr(colon + 1)};
}

}  // namespace ostrel::agent::collectors::etw
