#include "agent/install/upkeep.h"

#include "agent/install/definitions.h"
#include "core/log.h"

namespace ostrel::agent::install {
namespace {

constexpr auto kExpectedDelay = std::chrono::milliseconds(100);
constexpr auto kResetPeriod = std::chrono::seconds(10);
constexpr auto kWatchdogStopTimeout = std::chrono::seconds(20);
constexpr auto kPollInterval = std::chrono::milliseconds(50);

bool isExpectedRecovery(const platform::RecoveryPolicy& policy) {
  return policy.actions.size() == 1 && policy.actions[0].type == platform::RecoveryType::kRestart &&
         policy.actions[0].delay == kExpectedDelay;
}

}  // namespace

bool updateServiceDefinition(const service::Host& host) {
  if (!host.manager) {
    log::Error().Err(service::ErrNoServiceSystem).Msg("Failed to connect to service manager");
    return false;
  }
  const bool recovery = setRecoveryActions(*host.manager);
  const bool watchdog = updateWatchdogExecutable(host);
  return recovery && watchdog;
}

bool setRecoveryActions(platform::ServiceManager& manager) {
  // Opening the service is reading its definition: the binding keeps no handle open across calls.
  if (auto opened = manager.QueryConfig(kAgentServiceName); !opened.ok()) {
    log::Error().Err(opened.error()).Msg("Failed to open service ");
    return false;
  }
  auto current = manager.QueryRecovery(kAgentServiceName);
  if (!current.ok()) {
    log::Error().Err(current.error()).Msg("Failed to retrieve recovery actions");
    return false;
  }
  if (isExpectedRecovery(*current)) return true;
  log::Info().Msg("Recovery actions of the service must be updated");
  platform::RecoveryPolicy policy;
  policy.actions = {{platform::RecoveryType::kRestart, kExpectedDelay}};
  policy.resetPeriod = kResetPeriod;
  if (auto err = manager.ChangeRecovery(kAgentServiceName, policy)) {
    log::Error().Err(err).Msg("Failed to update recovery actions");
    return false;
  }
  log::Info().Msg("Recovery actions of the service have be updated successfully");
  return true;
}

bool updateWatchdogExecutable(const service::Host& host) {
  platform::ServiceManager& manager = *host.manager;
  auto config = manager.QueryConfig(kWatchdogServiceName);
  if (!config.ok()) {
    // The definition is the service: one that cannot be read cannot be opened.
    const bool missing =
        config.error().Code() && *config.error().Code() == platform::kErrorServiceDoesNotExist;
    log::Error()
        .Err(config.error())
        .Msg(missing ? "Failed to open watchdog service " : "Failed to retrieve service configuration");
    return false;
  }
  const std::string expected = InstalledExecutable();
  // A plain, case-sensitive containment test: the path may be quoted or followed by arguments.
  if (config->commandLine.find(expected) != std::string::npos) return true;

  log::Info().Msg("Watchdog service binary path must be updated");
  const std::string commandLine =
      platform::QuoteWindowsArgument(expected) + " " + platform::QuoteWindowsArgument(kWatchdogArgument);
  if (auto err = manager.ChangeCommandLine(kWatchdogServiceName, commandLine)) {
    log::Error().Err(err).Msg("Failed to update service binary path");
    return false;
  }
  (void)stopWait(host, kWatchdogServiceName);
  if (auto err = manager.StartService(kWatchdogServiceName)) {
    log::Error().Err(err).Msg("Failed to start the watchdog service");
    return false;
  }
  log::Info().Msg("Watchdog service binary path has been updated successfully");
  return true;
}

core::Error stopWait(const service::Host& host, const std::string& name) {
  platform::ServiceManager& manager = *host.manager;
  auto state = manager.ControlStop(name);
  if (!state.ok()) {
    if (state.error().Code() && *state.error().Code() == platform::kErrorServiceNotActive) return {};
    log::Error().Err(state.error()).Msg("Failed to stop the watchdog service");
    return state.error();
  }
  const auto deadline = host.now() + kWatchdogStopTimeout;
  platform::ServiceState current = *state;
  while (current != platform::ServiceState::kStopped) {
    if (host.now() >= deadline) {
      core::Error timeout = core::Error::New("timeout reached");
      log::Error().Err(timeout).Msg("Timeout reached while waiting for the watchdog service to stop");
      return timeout;
    }
    host.sleep(kPollInterval);
    auto next = manager.QueryState(name);
    if (!next.ok()) {
      log::Error().Err(next.error()).Msg("Failed to query the watchdog service status");
      return next.error();
    }
    current = *next;
  }
  return {};
}

}  // namespace ostrel::agent::install
