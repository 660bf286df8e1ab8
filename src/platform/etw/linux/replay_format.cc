#include "platform/etw/linux/replay_format.h"

#include <charconv>
#include <cstdio>
#include <limits>

#include "platform/etw/layout.h"
#include "platform/etw/linux/json_lite.h"
#include "platform/etw/linux/tdh_standin.h"

namespace ostrel::platform::etw {

namespace {

core::Error bad(const std::string& what) { return core::Error::New(what); }

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Days since 1970-01-01 of a civil date (proleptic Gregorian).
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void civilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y += m <= 2;
}

bool digits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  out = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

core::Result<uint64_t> unsignedField(const core::Value& v, const std::string& key, uint64_t max) {
  uint64_t n = 0;
  if (v.IsInt() && v.AsInt() >= 0) {
    n = static_cast<uint64_t>(v.AsInt());
  } else if (v.IsUint()) {
    n = v.AsUint();
  } else if (v.IsString()) {
    // 64-bit masks exceed the integers JSON readers keep exactly, so they may be written as text.
    std::string_view t = v.AsString();
    int base = 10;
    if (t.size() > 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X')) {
      t.remove_prefix(2);
      base = 16;
    }
    auto r = std::from_chars(t.data(), t.data() + t.size(), n, base);
    if (t.empty() || r.ec != std::errc() || r.ptr != t.data() + t.size()) {
      return bad("\"" + key + "\" is not an unsigned number");
    }
  } else {
    return bad("\"" + key + "\" is not an unsigned number");
  }
  if (n > max) return bad("\"" + key + "\" is out of range");
  return n;
}

void appendUtf16(std::vector<uint8_t>& out, std::string_view utf8) {
  auto push = [&out](uint32_t u) {
    out.push_back(static_cast<uint8_t>(u));
    out.push_back(static_cast<uint8_t>(u >> 8));
  };
  for (size_t i = 0; i < utf8.size();) {
    const auto b0 = static_cast<uint8_t>(utf8[i]);
    char32_t c = 0xFFFD;
    size_t len = 1;
    if (b0 < 0x80) {
      c = b0;
    } else if ((b0 & 0xE0) == 0xC0 && i + 1 < utf8.size()) {
      c = (char32_t{b0} & 0x1F) << 6 | (utf8[i + 1] & 0x3F);
      len = 2;
    } else if ((b0 & 0xF0) == 0xE0 && i + 2 < utf8.size()) {
      c = (char32_t{b0} & 0x0F) << 12 | (char32_t(utf8[i + 1]) & 0x3F) << 6 | (utf8[i + 2] & 0x3F);
      len = 3;
    } else if ((b0 & 0xF8) == 0xF0 && i + 3 < utf8.size()) {
      c = (char32_t{b0} & 0x07) << 18 | (char32_t(utf8[i + 1]) & 0x3F) << 12 |
          (char32_t(utf8[i + 2]) & 0x3F) << 6 | (utf8[i + 3] & 0x3F);
      len = 4;
    }
    i += len;
    // A zero unit would end the text early; U+FFFF is the stand-in's null marker.
    if (c == 0 || c == 0xFFFF) c = 0xFFFD;
    if (c >= 0x10000) {
      push(0xD800 + ((c - 0x10000) >> 10));
      push(0xDC00 + ((c - 0x10000) & 0x3FF));
    } else {
      push(c);
    }
  }
  push(0);
}

std::u16string utf16Name(std::string_view utf8) {
  std::vector<uint8_t> b;
  appendUtf16(b, utf8);
  std::u16string s;
  for (size_t i = 0; i + 1 < b.size(); i += 2) s.push_back(static_cast<char16_t>(b[i] | b[i + 1] << 8));
  s.pop_back();
  return s;
}

// Lays out information block entries and payload for a property map in decoding order.
class Encoder {
 public:
  core::Error topLevel(const core::Value::Map& props) {
    descs_.resize(props.size());
    size_t i = 0;
    for (const auto& [name, value] : props) {
      if (auto err = describe(i++, name, value)) return err;
    }
    for (const auto& [name, value] : props) {
      if (auto err = payload(value)) return err;
    }
    return {};
  }

  std::vector<PropertyDesc> descs_;
  std::map<std::u16string, uint32_t> counts_;
  std::vector<uint8_t> payload_;

 private:
  // Two values decode through the same descriptions when their shapes match.
  static bool sameShape(const core::Value& a, const core::Value& b) {
    if (a.IsMap() != b.IsMap() || a.IsList() != b.IsList()) return false;
    if (a.IsMap()) {
      if (a.AsMap().size() != b.AsMap().size()) return false;
      for (auto ia = a.AsMap().begin(), ib = b.AsMap().begin(); ia != a.AsMap().end(); ++ia, ++ib) {
        if (ia->first != ib->first || !sameShape(ia->second, ib->second)) return false;
      }
    }
    if (a.IsList()) {
      if (a.AsList().size() != b.AsList().size()) return false;
      for (size_t i = 0; i < a.AsList().size(); ++i) {
        if (!sameShape(a.AsList()[i], b.AsList()[i])) return false;
      }
    }
    return true;
  }

  core::Error members(const core::Value::Map& m, uint16_t& start) {
    if (descs_.size() + m.size() > 0xFFFF) return bad("too many properties");
    start = static_cast<uint16_t>(descs_.size());
    descs_.resize(descs_.size() + m.size());
    size_t i = start;
    for (const auto& [name, value] : m) {
      if (auto err = describe(i++, name, value)) return err;
    }
    return {};
  }

  core::Error describe(size_t index, const std::string& name, const core::Value& v) {
    PropertyDesc d;
    d.name = utf16Name(name);
    if (v.IsString() || v.IsNull()) {
      d.inType = kInTypeUnicodeString;
    } else if (v.IsMap()) {
      uint16_t start = 0;
      if (auto err = members(v.AsMap(), start)) return err;
      d.flags = kPropertyStruct;
      d.inType = start;
      d.outType = static_cast<uint16_t>(v.AsMap().size());
    } else if (v.IsList()) {
      const auto& l = v.AsList();
      bool maps = false, texts = false;
      for (const auto& e : l) {
        if (e.IsMap())
          maps = true;
        else if (e.IsString() || e.IsNull())
          texts = true;
        else
          return bad("property " + core::Quote(name) +
                     " holds a list element that is neither a text nor a map");
      }
      if (maps && texts) return bad("property " + core::Quote(name) + " mixes texts and maps in one list");
      if (maps) {
        for (const auto& e : l) {
          if (!sameShape(e, l.front())) {
            return bad("property " + core::Quote(name) + " holds maps of different shapes in one list");
          }
        }
        uint16_t start = 0;
        if (auto err = members(l.front().AsMap(), start)) return err;
        d.flags = kPropertyStruct;
        d.inType = start;
        d.outType = static_cast<uint16_t>(l.front().AsMap().size());
      } else {
        d.inType = kInTypeUnicodeString;
      }
      // The element count travels in a property outside the top level, read by name.
      PropertyDesc count;
      count.name = u"\uFFFEcount" + utf16Name(std::to_string(counts_.size()));
      count.inType = kInTypeUInt32;
      counts_[count.name] = static_cast<uint32_t>(l.size());
      if (descs_.size() >= 0xFFFF) return bad("too many properties");
      d.flags |= kPropertyParamCount;
      d.count = static_cast<uint16_t>(descs_.size());
      descs_.push_back(std::move(count));
    } else {
      return bad("property " + core::Quote(name) + " is not a text, a list, a map or null");
    }
    descs_[index] = std::move(d);
    return {};
  }

  core::Error payload(const core::Value& v) {
    if (v.IsString()) {
      appendUtf16(payload_, v.AsString());
    } else if (v.IsNull()) {
      for (uint8_t b : {0xFF, 0xFF, 0x00, 0x00}) payload_.push_back(b);
    } else if (v.IsMap()) {
      for (const auto& [name, member] : v.AsMap()) {
        if (auto err = payload(member)) return err;
      }
    } else {
      for (const auto& e : v.AsList()) {
        if (auto err = payload(e)) return err;
      }
    }
    if (payload_.size() > 0xFFFF) return bad("event payload exceeds 65535 bytes");
    return {};
  }
};

}  // namespace

core::Result<Guid> ParseGuidText(std::string_view t) {
  const core::Error err = bad("invalid GUID " + core::Quote(t));
  if (t.size() == 38 && t.front() == '{' && t.back() == '}') t = t.substr(1, 36);
  if (t.size() != 36 || t[8] != '-' || t[13] != '-' || t[18] != '-' || t[23] != '-') return err;
  uint8_t b[16];
  size_t n = 0;
  for (size_t i = 0; i < 36; ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) continue;
    const int hi = hexDigit(t[i]), lo = hexDigit(t[i + 1]);
    if (hi < 0 || lo < 0) return err;
    b[n++] = static_cast<uint8_t>(hi << 4 | lo);
    ++i;
  }
  Guid g{};
  const uint8_t order[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
  for (int i = 0; i < 16; ++i) g[i] = b[order[i]];
  return g;
}

std::string GuidText(const Guid& g) {
  char buf[48];
  std::snprintf(buf, sizeof buf, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}",
                Load<uint32_t>(g.data(), 0), Load<uint16_t>(g.data(), 4), Load<uint16_t>(g.data(), 6), g[8],
                g[9], g[10], g[11], g[12], g[13], g[14], g[15]);
  return buf;
}

core::Result<int64_t> ParseTimeStamp(std::string_view s) {
  const core::Error err = bad("invalid RFC 3339 time " + core::Quote(s));
  int y, mo, d, h, mi, sec;
  if (!digits(s, 0, 4, y) || s.size() < 19 || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' ||
      !digits(s, 8, 2, d) || (s[10] != 'T' && s[10] != 't' && s[10] != ' ') || !digits(s, 11, 2, h) ||
      s[13] != ':' || !digits(s, 14, 2, mi) || s[16] != ':' || !digits(s, 17, 2, sec)) {
    return err;
  }
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || sec > 60) return err;
  size_t pos = 19;
  int64_t ticks = 0;  // 100-ns units of the fraction
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    int n = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      if (n < 7) ticks = ticks * 10 + (s[pos] - '0');
      ++n;
      ++pos;
    }
    if (n == 0) return err;
    for (; n < 7; ++n) ticks *= 10;
  }
  int64_t offset = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos + 6 == s.size() && (s[pos] == '+' || s[pos] == '-') && s[pos + 3] == ':') {
    int oh, om;
    if (!digits(s, pos + 1, 2, oh) || !digits(s, pos + 4, 2, om)) return err;
    offset = (s[pos] == '+' ? 1 : -1) * (oh * 3600 + om * 60);
    pos += 6;
  } else {
    return err;
  }
  if (pos != s.size()) return err;
  const int64_t unixSeconds = daysFromCivil(y, mo, d) * 86400 + h * 3600 + mi * 60 + sec - offset;
  return (unixSeconds + 11644473600) * 10000000 + ticks;
}

std::string FormatTimeStamp(int64_t stamp) {
  const int64_t unixTicks = stamp - 116444736000000000;
  int64_t secs = unixTicks / 10000000, frac = unixTicks % 10000000;
  if (frac < 0) {
    frac += 10000000;
    --secs;
  }
  int64_t days = secs / 86400, rem = secs % 86400;
  if (rem < 0) {
    rem += 86400;
    --days;
  }
  int64_t y;
  unsigned m, d;
  civilFromDays(days, y, m, d);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04lld-%02u-%02uT%02lld:%02lld:%02lld", static_cast<long long>(y), m, d,
                static_cast<long long>(rem / 3600), static_cast<long long>(rem / 60 % 60),
                static_cast<long long>(rem % 60));
  std::string out = buf;
  if (frac != 0) {
    char f[16];
    std::snprintf(f, sizeof f, ".%07lld", static_cast<long long>(frac));
    std::string fs = f;
    while (fs.back() == '0') fs.pop_back();
    out += fs;
  }
  out += 'Z';
  return out;
}

core::Result<std::vector<uint8_t>> ParseSid(std::string_view text) {
  const core::Error err = bad("invalid SID " + core::Quote(text));
  if (text.size() < 4 || (text.substr(0, 2) != "S-" && text.substr(0, 2) != "s-")) return err;
  std::vector<uint64_t> parts;
  text.remove_prefix(2);
  while (!text.empty()) {
    const size_t dash = text.find('-');
    const std::string_view p = text.substr(0, dash);
    uint64_t v = 0;
    auto r = std::from_chars(p.data(), p.data() + p.size(), v);
    if (p.empty() || r.ec != std::errc() || r.ptr != p.data() + p.size()) return err;
    parts.push_back(v);
    if (dash == std::string_view::npos) break;
    text.remove_prefix(dash + 1);
    if (text.empty()) return err;
  }
  if (parts.size() < 2 || parts.size() > 17 || parts[0] > 255 || parts[1] > 0xFFFFFFFFFFFF) return err;
  std::vector<uint8_t> sid(8 + 4 * (parts.size() - 2));
  sid[0] = static_cast<uint8_t>(parts[0]);
  sid[1] = static_cast<uint8_t>(parts.size() - 2);
  for (int i = 0; i < 6; ++i) sid[2 + i] = static_cast<uint8_t>(parts[1] >> (8 * (5 - i)));
  for (size_t i = 2; i < parts.size(); ++i) {
    if (parts[i] > 0xFFFFFFFF) return err;
    Store<uint32_t>(sid.data(), 8 + 4 * (i - 2), static_cast<uint32_t>(parts[i]));
  }
  return sid;
}

core::Result<ReplayEvent> ParseReplayLine(std::string_view line) {
  auto doc = jsonlite::Parse(line);
  if (!doc.ok()) return doc.error();
  if (!doc->IsMap()) return bad("a recorded event must be a JSON object");
  ReplayEvent e;
  bool haveSession = false, haveTime = false, haveProps = false;
  for (const auto& [key, v] : doc->AsMap()) {
    auto num = [&](uint64_t max) { return unsignedField(v, key, max); };
    auto text = [&]() -> core::Result<std::string> {
      if (!v.IsString()) return bad("\"" + key + "\" is not a text");
      return v.AsString();
    };
#define OSTREL_FIELD(NAME, MAX, TARGET, TYPE) \
  if (key == NAME) {                          \
    auto n = num(MAX);                        \
    if (!n.ok()) return n.error();            \
    TARGET = static_cast<TYPE>(*n);           \
    continue;                                 \
  }
    OSTREL_FIELD("event_id", 0xFFFF, e.header.id, uint16_t)
    OSTREL_FIELD("version", 0xFF, e.header.version, uint8_t)
    OSTREL_FIELD("channel", 0xFF, e.header.channel, uint8_t)
    OSTREL_FIELD("level", 0xFF, e.header.level, uint8_t)
    OSTREL_FIELD("opcode", 0xFF, e.header.opcode, uint8_t)
    OSTREL_FIELD("task", 0xFFFF, e.header.task, uint16_t)
    OSTREL_FIELD("keywords", std::numeric_limits<uint64_t>::max(), e.header.keyword, uint64_t)
    OSTREL_FIELD("process_id", 0xFFFFFFFF, e.header.processId, uint32_t)
    OSTREL_FIELD("thread_id", 0xFFFFFFFF, e.header.threadId, uint32_t)
    OSTREL_FIELD("flags", 0xFFFF, e.header.flags, uint16_t)
    OSTREL_FIELD("kernel_time", 0xFFFFFFFF, e.header.kernelTime, uint32_t)
    OSTREL_FIELD("user_time", 0xFFFFFFFF, e.header.userTime, uint32_t)
#undef OSTREL_FIELD
    if (key == "terminal_session_id") {
      auto n = num(0xFFFFFFFF);
      if (!n.ok()) return n.error();
      e.terminalSessionId = static_cast<uint32_t>(*n);
    } else if (key == "session") {
      auto t = text();
      if (!t.ok()) return t.error();
      if (t->empty()) return bad("\"session\" is empty");
      e.session = *t;
      haveSession = true;
    } else if (key == "provider_name") {
      auto t = text();
      if (!t.ok()) return t.error();
      e.providerName = *t;
    } else if (key == "provider_guid" || key == "activity_id" || key == "related_activity_id") {
      auto t = text();
      if (!t.ok()) return t.error();
      auto g = ParseGuidText(*t);
      if (!g.ok()) return g.error();
      if (key == "provider_guid")
        e.header.providerId = *g;
      else if (key == "activity_id")
        e.header.activityId = *g;
      else
        e.relatedActivityId = *g;
    } else if (key == "timestamp") {
      auto t = text();
      if (!t.ok()) return t.error();
      auto s = ParseTimeStamp(*t);
      if (!s.ok()) return s.error();
      e.header.timeStamp = *s;
      haveTime = true;
    } else if (key == "user_sid") {
      auto t = text();
      if (!t.ok()) return t.error();
      auto sid = ParseSid(*t);
      if (!sid.ok()) return sid.error();
      e.userSid = *t;
    } else if (key == "properties") {
      if (!v.IsMap()) return bad("\"properties\" is not an object");
      e.properties = v.AsMap();
      haveProps = true;
    } else {
      return bad("unknown member " + core::Quote(key));
    }
  }
  if (!haveSession) return bad("\"session\" is missing");
  if (!haveTime) return bad("\"timestamp\" is missing");
  if (!haveProps) return bad("\"properties\" is missing");
  return e;
}

std::string FormatReplayLine(const ReplayEvent& e) {
  std::string out = "{\"session\":";
  jsonlite::AppendString(out, e.session);
  if (!e.providerName.empty()) {
    out += ",\"provider_name\":";
    jsonlite::AppendString(out, e.providerName);
  }
  const Guid nil{};
  out += ",\"provider_guid\":\"" + GuidText(e.header.providerId) + "\"";
  auto num = [&out](const char* key, uint64_t v) {
    out += std::string(",\"") + key + "\":" + std::to_string(v);
  };
  num("event_id", e.header.id);
  num("version", e.header.version);
  num("channel", e.header.channel);
  num("level", e.header.level);
  num("opcode", e.header.opcode);
  num("task", e.header.task);
  char kw[32];
  std::snprintf(kw, sizeof kw, "0x%016llX", static_cast<unsigned long long>(e.header.keyword));
  out += std::string(",\"keywords\":\"") + kw + "\"";
  num("process_id", e.header.processId);
  num("thread_id", e.header.threadId);
  out += ",\"timestamp\":\"" + FormatTimeStamp(e.header.timeStamp) + "\"";
  if (e.header.activityId != nil) out += ",\"activity_id\":\"" + GuidText(e.header.activityId) + "\"";
  if (e.header.flags != 0) num("flags", e.header.flags);
  if (e.header.kernelTime != 0) num("kernel_time", e.header.kernelTime);
  if (e.header.userTime != 0) num("user_time", e.header.userTime);
  if (e.userSid) {
    out += ",\"user_sid\":";
    jsonlite::AppendString(out, *e.userSid);
  }
  if (e.terminalSessionId) num("terminal_session_id", *e.terminalSessionId);
  if (e.relatedActivityId) out += ",\"related_activity_id\":\"" + GuidText(*e.relatedActivityId) + "\"";
  out += ",\"properties\":";
  jsonlite::Append(out, core::Value(e.properties));
  out += "}";
  return out;
}

core::Result<std::unique_ptr<SyntheticRecord>> EncodeReplayEvent(const ReplayEvent& e) {
  auto r = std::make_unique<SyntheticRecord>();
  RecordHeader h = e.header;
  if (e.userSid) {
    auto sid = ParseSid(*e.userSid);
    if (!sid.ok()) return sid.error();
    r->extendedItems.push_back({2, std::move(*sid)});
  }
  if (e.terminalSessionId) {
    std::vector<uint8_t> b(4);
    Store<uint32_t>(b.data(), 0, *e.terminalSessionId);
    r->extendedItems.push_back({3, std::move(b)});
  }
  if (e.relatedActivityId) {
    r->extendedItems.push_back(
        {1, std::vector<uint8_t>(e.relatedActivityId->begin(), e.relatedActivityId->end())});
  }
  if (!r->extendedItems.empty()) h.flags |= kFlagExtendedInfo;

  if (h.flags == kFlagStringOnly) {
    // A string-only event carries its text as bytes; the library reads it without tdh.
    const core::Value* text = e.properties.size() == 1 ? &e.properties.begin()->second : nullptr;
    if (text == nullptr || e.properties.begin()->first != "_" || !text->IsString()) {
      return bad("a string-only event (flags 0x4) needs exactly the property \"_\" with a text");
    }
    if (text->AsString().size() >= 0xFFFF) return bad("event payload exceeds 65535 bytes");
    r->payload.assign(text->AsString().begin(), text->AsString().end());
    r->payload.push_back(0);
  } else {
    Encoder enc;
    if (auto err = enc.topLevel(e.properties)) return err;
    r->info =
        BuildEventInfo(h, utf16Name(e.providerName), enc.descs_, static_cast<uint32_t>(e.properties.size()));
    r->payload = std::move(enc.payload_);
    r->propertyValues = std::move(enc.counts_);
  }
  r->WriteHeader(h);
  r->Link();
  return r;
}

}  // namespace ostrel::platform::etw
