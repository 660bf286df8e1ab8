#pragma once
// Errors of the session library with identity beyond their text.

#include <memory>
#include <string>

#include "core/error.h"

namespace ostrel::etw {

// "session %q already exist": the session name is taken. Two ExistsErrors are equal when their
// names are equal, so callers test with core::Is(err, NewExistsError(name)). The Windows status
// (183) is kept as the wrapped cause.
class ExistsError : public core::ErrorData {
 public:
  ExistsError(std::string sessionName, std::shared_ptr<const core::ErrorData> cause);
  const std::string SessionName;
  bool Matches(const core::ErrorData& target) const override;
  friend bool operator==(const ExistsError& a, const ExistsError& b) {
    return a.SessionName == b.SessionName;
  }
};

core::Error NewExistsError(const std::string& sessionName);

}  // namespace ostrel::etw
