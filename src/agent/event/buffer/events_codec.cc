// The content of a spool file: the batch's raw events as one JSON array of strings, written and
// read through the raw event's own JSON form.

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

}  // namespace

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
