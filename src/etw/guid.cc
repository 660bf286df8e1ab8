#include "etw/guid.h"

#include <cstdint>

#include "platform/etw/layout.h"

namespace ostrel::etw {

namespace {

constexpr char kHex[] = "0123456789ABCDEF";

void appendHex(std::string& out, uint64_t v, int digits) {
  for (int i = digits - 1; i >= 0; --i) out.push_back(kHex[(v >> (4 * i)) & 0xF]);
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string GuidString(const Guid& g) {
  using platform::etw::Load;
  std::string out;
  out.reserve(38);
  out.push_back('{');
  appendHex(out, Load<uint32_t>(g.data(), 0), 8);
  out.push_back('-');
  appendHex(out, Load<uint16_t>(g.data(), 4), 4);
  out.push_back('-');
  appendHex(out, Load<uint16_t>(g.data(), 6), 4);
  out.push_back('-');
  for (int i = 8; i < 16; ++i) {
    if (i == 10) out.push_back('-');
    appendHex(out, g[i], 2);
  }
  out.push_back('}');
  return out;
}

core::Result<Guid> ParseGuid(std::string_view text) {
  const core::Error bad = core::Error::New("invalid GUID " + core::Quote(text));
  if (text.size() == 38) {
    if (text.front() != '{' || text.back() != '}') return bad;
    text = text.substr(1, 36);
  }
  if (text.size() != 36 || text[8] != '-' || text[13] != '-' || text[18] != '-' || text[23] != '-')
    return bad;
  uint8_t bytes[16];
  size_t n = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) continue;
    const int hi = hexDigit(text[i]), lo = hexDigit(text[i + 1]);
    if (hi < 0 || lo < 0) return bad;
    bytes[n++] = static_cast<uint8_t>(hi << 4 | lo);
    ++i;
  }
  // The text is big-endian in every group; memory holds the first three groups little-endian.
  Guid g{};
  using platform::etw::Store;
  Store<uint32_t>(g.data(), 0,
                  uint32_t{bytes[0]} << 24 | uint32_t{bytes[1]} << 16 | uint32_t{bytes[2]} << 8 | bytes[3]);
  Store<uint16_t>(g.data(), 4, static_cast<uint16_t>(bytes[4] << 8 | bytes[5]));
  Store<uint16_t>(g.data(), 6, static_cast<uint16_t>(bytes[6] << 8 | bytes[7]));
  for (int i = 8; i < 16; ++i) g[i] = bytes[i];
  return g;
}

}  // namespace ostrel::etw
