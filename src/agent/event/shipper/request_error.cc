#include "agent/event/shipper/request_error.h"

#include <fmt/format.h>

#include <utility>

namespace ostrel::agent::event::shipper {

RequestError::RequestError(int statusCode, std::optional<std::string> body)
    : core::ErrorData(fmt::format("Request failed with status {}: {}", statusCode, body.value_or("")),
                      nullptr, statusCode),
      statusCode_(statusCode),
      body_(std::move(body)) {}

bool RequestError::Matches(const core::ErrorData& target) const {
  for (const core::ErrorData* t = &target; t; t = t->Cause().get()) {
    if (dynamic_cast<const RequestError*>(t)) return true;
  }
  return false;
}

core::Error NewRequestError(int statusCode, std::optional<std::string> body) {
  return core::Error::Make<RequestError>(statusCode, std::move(body));
}

}  // namespace ostrel::agent::event::shipper
