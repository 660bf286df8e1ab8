#pragma once
// RawEvent: one serialised event record (or, for a tailed log line, the line's text) as it travels
// through queues, batches, spool files and payloads. Inside other JSON it is written as one JSON
// string, never as an embedded object. A default-constructed raw event is absent and encodes as
// null; one built from bytes, even empty ones, is present.
//
// Thread-safety: a value type; concurrent reads are safe.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/result.h"

namespace ostrel::agent::event {

class RawEvent {
 public:
  static constexpr std::string_view kJSONTypeName = "event.RawEvent";

  RawEvent() = default;
  explicit RawEvent(std::string bytes) : bytes_(std::move(bytes)), present_(true) {}

  bool IsNull() const { return !present_; }
  const std::string& Bytes() const { return bytes_; }
  std::string_view View() const { return bytes_; }
  size_t size() const { return bytes_.size(); }
  bool empty() const { return bytes_.empty(); }
  std::string TakeBytes() && { return std::move(bytes_); }

  // The JSON form: null when absent, else the bytes as one JSON string ("<", ">", "&" unescaped).
  [[nodiscard]] core::Result<std::string> MarshalJSON() const;
  // The same form appended to `out`, as the codec writes it inside larger values; `escapeHTML`
  // follows the enclosing encoding.
  [[nodiscard]] core::Error AppendJSON(std::string& out, bool escapeHTML) const;
  // Reads a JSON string into the bytes; null gives an empty raw event; another kind of value is
  // an error and leaves the raw event unchanged.
  [[nodiscard]] core::Error UnmarshalJSON(std::string_view data);
  // Emptiness for the codec's omit-empty members.
  bool JSONIsEmpty() const { return bytes_.empty(); }

  friend bool operator==(const RawEvent& a, const RawEvent& b) {
    return a.present_ == b.present_ && a.bytes_ == b.bytes_;
  }

 private:
  std::string bytes_;
  bool present_ = false;
};

// Appends `events` as one JSON array (the codec's form of a list of raw events, with "<", ">" and
// "&" unescaped) straight into `out`: batches are written on the delivery path, where going
// through the generic codec would cost a second copy of every byte.
void AppendRawEventArray(std::string& out, const std::vector<RawEvent>& events);

}  // namespace ostrel::agent::event
