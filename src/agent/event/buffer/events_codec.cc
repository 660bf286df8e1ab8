// The content of a spool file: the batch's raw events as one JSON array of strings, written and
// read through the raw event's own JSON form.

#include <cstdint>

#include "agent/event/buffer/spool_files.h"
#include "core/json_string.h"
#include "json/json.h"

namespace ostrel::agent::event::buffer {
namespace {

std::string_view kindName(const core::Value& v) {
  switch (v.kind()) {
    case core::Value::Kind::kNull:
      return "null";
    case core::Value::Kind::kBool:
      return "bool";
    case core::Value::Kind::kString:
      return "string";
    case core::Value::Kind::kList:
      return "array";
    case core::Value::Kind::kMap:
      return "object";
    default:
      return "number";
  }
}

bool isJSONSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

size_t skipSpace(std::string_view b, size_t i) {
  while (i < b.size() && isJSONSpace(b[i])) ++i;
  return i;
}

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The index just past the string whose opening quote is at b[i - 1], or npos when the string is
// not well-formed JSON in valid UTF-8.
size_t skipString(std::string_view b, size_t i) {
  for (;;) {
    i = core::SkipPlainJSONBytes(b, i);
    if (i >= b.size()) return std::string_view::npos;
    const auto c = static_cast<uint8_t>(b[i]);
    if (c == '"') return i + 1;
    if (c == '\\') {
      if (i + 1 >= b.size()) return std::string_view::npos;
      const char e = b[i + 1];
      if (e == 'u') {
        if (i + 6 > b.size() || !isHex(b[i + 2]) || !isHex(b[i + 3]) || !isHex(b[i + 4]) || !isHex(b[i + 5])) {
          return std::string_view::npos;
        }
        i += 6;
      } else if (std::string_view("\"\\/bfnrt").find(e) != std::string_view::npos) {
        i += 2;
      } else {
        return std::string_view::npos;
      }
      continue;
    }
    if (c < 0x20) return std::string_view::npos;
    const size_t n = core::ValidUTF8Length(b, i);
    if (n == 0) return std::string_view::npos;
    i += n;
  }
}

}  // namespace

bool isEncodedEventArray(std::string_view b) {
  size_t i = skipSpace(b, 0);
  if (i >= b.size() || b[i] != '[') return false;
  i = skipSpace(b, i + 1);
  if (i < b.size() && b[i] == ']') return skipSpace(b, i + 1) == b.size();
  for (;;) {
    if (i >= b.size()) return false;
    if (b[i] == '"') {
      i = skipString(b, i + 1);
      if (i == std::string_view::npos) return false;
    } else if (b.substr(i, 4) == "null") {
      i += 4;
    } else {
      return false;
    }
    i = skipSpace(b, i);
    if (i >= b.size()) return false;
    if (b[i] == ']') return skipSpace(b, i + 1) == b.size();
    if (b[i] != ',') return false;
    i = skipSpace(b, i + 1);
  }
}

core::Result<std::string> encodeEvents(const std::vector<RawEvent>& events) {
  std::string out;
  AppendRawEventArray(out, events);
  return out;
}

core::Result<std::vector<RawEvent>> decodeEvents(std::string_view bytes) {
  core::Value decoded;
  if (auto err = json::Decode(bytes, decoded)) return err;
  if (!decoded.IsList()) return json::UnmarshalTypeError(kindName(decoded), "[]event.RawEvent");
  std::vector<RawEvent> events;
  events.reserve(decoded.AsList().size());
  for (core::Value& element : decoded.AsList()) {
    if (element.IsNull()) {
      events.emplace_back();
    } else if (element.IsString()) {
      events.emplace_back(std::move(element.AsString()));
    } else {
      return json::UnmarshalTypeError(kindName(element), "string");
    }
  }
  return events;
}

}  // namespace ostrel::agent::event::buffer
