#pragma once
// The service host's logger of the service this process runs (the system log when the service
// manager started it, the console otherwise), kept process-wide: the agent writes "Stopping Agent"
// to it when it stops, so that the system log shows why the service went away.
//
// Thread-safety: ConfigureServiceLogger runs at start-up, before the service's tasks; ServiceLogger
// may be called from any thread.

#include <memory>

#include "service/service.h"

namespace ostrel::agent::logging {

// Capacity of the logger's error queue, which the agent never reads: the logger drops what does not
// fit rather than wait.
inline constexpr size_t kServiceLoggerErrorQueueSize = 5;

// Obtains the service's logger and keeps it. A logger that cannot be obtained is fatal: "Failed to
// get the service logger" with the error.
std::shared_ptr<service::Logger> ConfigureServiceLogger(service::Service& svc);
// The logger kept by ConfigureServiceLogger; null before it ran.
std::shared_ptr<service::Logger> ServiceLogger();
// Forgets the kept logger. For tests.
void ResetServiceLoggerForTest();

}  // namespace ostrel::agent::logging
