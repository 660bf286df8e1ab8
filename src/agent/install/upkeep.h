#pragma once
// Upkeep of the service definitions at each start of the agent service: the agent's recovery action
// must be exactly one restart after 100 ms, and the watchdog must run the installed executable with
// the argument "watchdog" (an older agent may have left it on a downloaded copy). Every failure is
// logged and ends only the check at hand.
//
// Thread-safety: runs on the agent's background maintenance task; keeps no state.

#include <string>

#include "core/error.h"
#include "platform/service_manager.h"
#include "service/service.h"

namespace ostrel::agent::install {

// Both checks over the host's service manager; true when both succeeded. Without a service
// manager: error "Failed to connect to service manager", false.
bool updateServiceDefinition(const service::Host& host);
bool setRecoveryActions(platform::ServiceManager& manager);
bool updateWatchdogExecutable(const service::Host& host);
// Stops the watchdog service and waits up to 20 seconds for it (status every 50 ms). A service
// that was not started counts as stopped. Errors: the stop's, the status query's, "timeout reached".
[[nodiscard]] core::Error stopWait(const service::Host& host, const std::string& name);

}  // namespace ostrel::agent::install
