#include "agent/event/raw_event.h"

#include "core/json_string.h"
#include "json/json.h"

namespace ostrel::agent::event {

core::Result<std::string> RawEvent::MarshalJSON() const {
  std::string out;
  if (core::Error err = AppendJSON(out, false)) return err;
  return out;
}

core::Error RawEvent::AppendJSON(std::string& out, bool escapeHTML) const {
  if (!present_) {
    out += "null";
  } else {
    core::AppendJSONString(out, bytes_, escapeHTML);
  }
  return {};
}

core::Error RawEvent::UnmarshalJSON(std::string_view data) {
  std::string s;
  if (core::Error err = json::Decode(data, s)) return err;
  bytes_ = std::move(s);
  present_ = true;
  return {};
}

void AppendRawEventArray(std::string& out, const std::vector<RawEvent>& events) {
  size_t bytes = 2;
  for (const RawEvent& e : events) bytes += e.size() + e.size() / 8 + 3;
  out.reserve(out.size() + bytes);
  out.push_back('[');
  for (size_t i = 0; i < events.size(); ++i) {
    if (i > 0) out.push_back(',');
    (void)events[i].AppendJSON(out, false);
  }
  out.push_back(']');
}

}  // namespace ostrel::agent::event
