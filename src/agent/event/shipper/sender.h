#pragma once
// What the forwarder needs of a shipper: one send of a list of raw events, classified. Header-only
// so the delivery stages do not depend on the HTTP stack.
//
// Thread-safety: implementations are safe for concurrent Send calls.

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
};

}  // namespace ostrel::agent::event::shipper
