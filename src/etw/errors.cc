#include "etw/errors.h"

#include "platform/etw/status.h"

namespace ostrel::etw {

ExistsError::ExistsError(std::string sessionName, std::shared_ptr<const core::ErrorData> cause)
    : core::ErrorData("session " + core::Quote(sessionName) + " already exist", std::move(cause),
                      std::nullopt),
      SessionName(std::move(sessionName)) {}

bool ExistsError::Matches(const core::ErrorData& target) const {
  const auto* t = dynamic_cast<const ExistsError*>(&target);
  return t != nullptr && *t == *this;
}

core::Error NewExistsError(const std::string& sessionName) {
  return core::Error::Make<ExistsError>(
      sessionName, platform::etw::StatusError(platform::etw::kErrorAlreadyExists).Data());
}

}  // namespace ostrel::etw
