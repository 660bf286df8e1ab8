// A service for the tests of the Windows service manager: run by the manager with its service name,
// it reports running through the control loop and ends when asked to stop; the argument after the
// name, when given, is the service-specific exit code it ends with.

#include <cstdint>
#include <cstdio>
#include <string>

#include "platform/service_manager.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: ostrel-service-probe <service name> [exit code]\n");
    return 2;
  }
  const uint32_t exitCode = argc > 2 ? static_cast<uint32_t>(std::stoul(argv[2])) : 0;
  auto manager = ostrel::platform::NewServiceManager();
  if (!manager.ok() || !(*manager)->StartedAsService()) {
    std::fprintf(stderr, "not started as a service\n");
    return 3;
  }
  using ostrel::platform::ControlRequest;
  using ostrel::platform::ServiceState;
  const ostrel::core::Error err =
      (*manager)->RunDispatcher(argv[1], [exitCode](ostrel::platform::ServiceControl& control) -> uint32_t {
        control.Report(ServiceState::kStartPending, false);
        control.Report(ServiceState::kRunning, true);
        for (;;) {
          const ControlRequest request = control.Next();
          if (request == ControlRequest::kStop || request == ControlRequest::kShutdown) {
            control.Report(ServiceState::kStopPending, false);
            return exitCode;
          }
          control.Report(ServiceState::kRunning, true);
        }
      });
  if (err) std::fprintf(stderr, "%s\n", err.Message().c_str());
  return err ? 1 : 0;
}
