// The content of a spool file: the batch's raw events as one JSON array of strings, written and
// read through the raw event's own JSON form.

#include <cstdint>

#include "agent/event/buffer/spool_files.h"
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

// The kind of the JSON value starting with `c`, in well-formed JSON.
std::string_view kindStartingWith(char c) {
  switch (c) {
    case 'n':
      return "null";
    case 't':
    case 'f':
      return "bool";
    case '"':
      return "string";
    case '[':
      return "array";
    case '{':
      return "object";
    default:
      return "number";
  }
}

bool isJSONSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Length of the valid UTF-8 sequence at bytes[i], or 0 (no overlong forms, surrogates or values
// beyond U+10FFFF).
size_t utf8Length(std::string_view bytes, size_t i) {
  const auto b0 = static_cast<uint8_t>(bytes[i]);
  const size_t left = bytes.size() - i;
  const auto cont = [&](size_t k) { return k < left && (static_cast<uint8_t>(bytes[i + k]) & 0xC0) == 0x80; };
  if (b0 >= 0xC2 && b0 <= 0xDF) return cont(1) ? 2 : 0;
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0;
    const auto b1 = static_cast<uint8_t>(bytes[i + 1]);
    if ((b0 == 0xE0 && b1 < 0xA0) || (b0 == 0xED && b1 >= 0xA0)) return 0;
    return 3;
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    const auto b1 = static_cast<uint8_t>(bytes[i + 1]);
    if ((b0 == 0xF0 && b1 < 0x90) || (b0 == 0xF4 && b1 >= 0x90)) return 0;
    return 4;
  }
  return 0;
}

}  // namespace

bool isUTF8(std::string_view bytes) {
  for (size_t i = 0; i < bytes.size();) {
    if (static_cast<uint8_t>(bytes[i]) < 0x80) {
      ++i;
      continue;
    }
    const size_t n = utf8Length(bytes, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

core::Error validateEvents(std::string_view bytes) {
  if (auto err = json::Valid(bytes)) return err;
  // Well-formed from here on: every string and the array are closed, so the scan stays in bounds.
  size_t i = 0;
  while (isJSONSpace(bytes[i])) ++i;
  if (bytes[i] != '[') return json::UnmarshalTypeError(kindStartingWith(bytes[i]), "[]event.RawEvent");
  for (++i;; ++i) {
    while (isJSONSpace(bytes[i])) ++i;
    const char c = bytes[i];
    if (c == ']') return {};
    if (c == ',') continue;
    if (c == 'n') {
      i += 3;  // null
      continue;
    }
    if (c != '"') return json::UnmarshalTypeError(kindStartingWith(c), "string");
    for (++i; bytes[i] != '"'; ++i) {
      if (bytes[i] == '\\') ++i;
    }
  }
}

core::Result<std::string> encodeEvents(const std::vector<RawEvent>& events) {
  return json::JSONMarshal(events);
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
