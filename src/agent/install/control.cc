#include "agent/install/control.h"

#include "core/log.h"

namespace ostrel::agent::install {

core::Error generateUserErrorMessage(std::string_view action, service::Status status,
                                     const core::Error& err) {
  using service::Status;
  if (action == "start" && status == Status::kRunning) {
    log::Info().Msg("Service is already running.");
    return {};
  }
  if (action == "install" && (status == Status::kRunning || status == Status::kStopped)) {
    log::Info().Msg("Service is already install.");
    return {};
  }
  if (action == "restart" && status == Status::kStopped) {
    log::Info().Msg("Service is stopped; use 'start' to restart it.");
    return {};
  }
  if (action == "stop" && status == Status::kStopped) {
    log::Info().Msg("Service is already stopped.");
    return {};
  }
  log::Error().Err(err).Msg("Exiting with error");
  return err;
}

core::Error controlService(std::string_view action, service::Service& svc) {
  if (action == "status") {
    auto status = svc.Status();
    if (!status.ok()) {
      log::Error().Err(status.error()).Msg("Exiting with error");
      return status.error();
    }
    log::Info().Msg(*status == service::Status::kRunning ? "Service is running." : "Service is stopped.");
    return {};
  }
  core::Error err = service::Control(svc, action);
  if (!err) return {};
  auto status = svc.Status();
  if (!status.ok()) {
    log::Error().Err(err).Msg("Exiting with error");
    return err;
  }
  return generateUserErrorMessage(action, *status, err);
}

}  // namespace ostrel::agent::install
