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

}  // namespace ostrel::agent::event
