#pragma once
// The agent's two service definitions and the options both are created with: the agent service
// (restart 100 ms after a failure, automatic start) and the watchdog service that keeps it running
// (the installed executable with the argument "watchdog").
//
// Thread-safety: plain values; the handles follow service/service.h.

#include <memory>
#include <string>

#include "core/result.h"
#include "service/service.h"

namespace ostrel::agent::install {

inline constexpr const char* kAgentServiceName = "OSTRELEndpointAgent";
inline constexpr const char* kAgentDisplayName = "OSTREL Endpoint Agent";
inline constexpr const char* kAgentDescription = "OSTREL Endpoint Agent collecting events from the host";
inline constexpr const char* kWatchdogServiceName = "OSTRELEndpointAgentWatchdog";
inline constexpr const char* kWatchdogDisplayName = "Ostrel Agent Watchdog";
inline constexpr const char* kWatchdogDescription =
    "Ostrel Agent Watchdog, making sure the main service is up and running";
inline constexpr const char* kWatchdogArgument = "watchdog";

// OnFailure "restart", StartType "automatic", OnFailureDelayDuration "100ms"; the reset period is
// left to the service host's default (10 seconds).
service::KeyValue ServiceOptions();

// The installed executable: InstallDirectory joined with the platform's executable name.
std::string InstalledExecutable();

service::Config AgentServiceConfig();
// `executable`: the program the watchdog service runs (normally InstalledExecutable()).
service::Config WatchdogServiceConfig(const std::string& executable);

// A service handle with the object it runs; the object outlives the handle that borrows it.
struct ServiceHandle {
  std::unique_ptr<service::Interface> object;
  std::unique_ptr<service::Service> service;
};

// The handle of a definition over `host`. Errors of service::New ("No service system detected.").
[[nodiscard]] core::Result<ServiceHandle> NewServiceHandle(std::unique_ptr<service::Interface> object,
                                                           service::Config config, const service::Host& host);

// An object for handles that only install, control or remove a service and never run it: its
// Start and Stop fail.
std::unique_ptr<service::Interface> ControlOnlyObject();

}  // namespace ostrel::agent::install
