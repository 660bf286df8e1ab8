#pragma once
// The service host's two loggers: the console one (standard error, lines "I: ", "W: ", "E: " then
// the time of day) and the system one (the service manager's system log under the service's name:
// error entries with identifier 3, warnings 2, information 1, or the caller's identifier).
//
// Thread-safety: both loggers may be used from any thread.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "service/service.h"

namespace ostrel::service {

std::shared_ptr<Logger> NewConsoleLogger(std::function<void(std::string_view)> write);

// A failure to write an entry is returned and offered on `errors` (when given) without waiting: a
// full queue drops it, since its owner may never read it.
core::Result<std::shared_ptr<Logger>> NewSystemLogger(std::shared_ptr<platform::ServiceManager> manager,
                                                      std::string source, std::shared_ptr<ErrorQueue> errors);

}  // namespace ostrel::service
