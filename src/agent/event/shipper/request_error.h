#pragma once
// RequestError: the intake answered outside the 2xx range. Its text is
// "Request failed with status %d: %v" (status in decimal, then the body; nothing after the colon's
// blank when the body is absent). Is(err, target) with any RequestError target is true for any
// RequestError, whatever the status, so callers can test "an HTTP status failure" without
// comparing statuses; a target that wraps a RequestError counts as one.
//
// Thread-safety: immutable.

#include <cstdint>
#include <optional>
#include <string>

#include "core/error.h"

namespace ostrel::agent::event::shipper {

class RequestError final : public core::ErrorData {
 public:
  // `body` absent when the answer had no body or it could not be read.
  RequestError(int statusCode, std::optional<std::string> body);

  int StatusCode() const { return statusCode_; }
  const std::optional<std::string>& Body() const { return body_; }

  bool Matches(const core::ErrorData& target) const override;

 private:
  int statusCode_;
  std::optional<std::string> body_;
};

[[nodiscard]] core::Error NewRequestError(int statusCode, std::optional<std::string> body);

}  // namespace ostrel::agent::event::shipper
