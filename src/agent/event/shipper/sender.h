#pragma once
// What the forwarder needs of a shipper: one send of a list of raw events, classified. Header-only
// so the delivery stages do not depend on the HTTP stack.
//
// Thread-safety: implementations are safe for concurrent Send calls.

#include <string_view>
#include <vector>

#include "agent/event/raw_event.h"
#include "core/error.h"

namespace ostrel::agent::event::shipper {

// The result of one send: no error on success; with an error, whether a later attempt may succeed.
struct Acknowledgment {
  core::Error Error{};
  bool Retryable = false;
};

class Sender {
 public:
  virtual ~Sender() = default;
  virtual Acknowledgment Send(const std::vector<RawEvent>& events) = 0;

  // A spool file already holds its events exactly as a payload carries them. A sender that can put
  // those bytes on the wire as they stand saves a decode and an encode of every spooled batch.
  virtual bool AcceptsEncoded() const { return false; }
  // One send of events in their encoded form: `jsonArray` is a JSON array of strings (or nulls),
  // checked by the caller, that becomes the payload's list of events unchanged. Only called when
  // AcceptsEncoded() is true.
  virtual Acknowledgment SendEncoded(std::string_view jsonArray) {
    (void)jsonArray;
    return {core::Error::New("this sender takes decoded events only"), false};
  }
};

}  // namespace ostrel::agent::event::shipper
