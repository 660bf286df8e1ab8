#pragma once
// `ostrel-agent service <action>`: one action on the agent service, with the answers an
// administrator expects when the action was not needed (starting a running service, stopping a
// stopped one).
//
// Thread-safety: runs alone on the main thread.

#include <string>
#include <string_view>

#include "core/error.h"
#include "service/service.h"

namespace ostrel::agent::install {

// Runs the action ("status" reports the state). A failure is looked at with the service's status:
// see generateUserErrorMessage; when the status cannot be read either, "Exiting with error" is
// logged with the action's error, which is returned.
[[nodiscard]] core::Error controlService(std::string_view action, service::Service& svc);

// The failures that only mean the service already is where the action would put it:
//   start on running, install on running or stopped, restart on stopped, stop on stopped
// are logged at info level and answered with success; any other is logged as "Exiting with error"
// and returned.
[[nodiscard]] core::Error generateUserErrorMessage(std::string_view action, service::Status status,
                                                   const core::Error& err);

}  // namespace ostrel::agent::install
