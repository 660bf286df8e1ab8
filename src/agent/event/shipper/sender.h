#pragma once
// What the forwarder needs of a shipper: one send of a list of raw events, classified. Header-only
// so the delivery stages do not depend on the HTTP stack.
//
// Thread-safety: implementations are safe for concurrent Send calls.

#include <optional>
#include <string>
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
  // those bytes on the wire as they stand gives the text that goes around them in its payload, so
  // that a caller can read a file straight into a payload: this saves a decode and an encode of
  // every spooled batch, and a copy of it. None (the default): the sender takes decoded events only.
  struct Envelope {
    std::string before;
    std::string after;
  };
  virtual std::optional<Envelope> EncodedEnvelope() const { return std::nullopt; }
  // One send of a whole payload: the envelope's `before`, a JSON array of strings (or nulls) checked
  // by the caller, the envelope's `after`. Only called when EncodedEnvelope() gives one.
  virtual Acknowledgment SendPayload(std::string_view payload) {
    (void)payload;
    return {core::Error::New("this sender takes decoded events only"), false};
  }
};

}  // namespace ostrel::agent::event::shipper
