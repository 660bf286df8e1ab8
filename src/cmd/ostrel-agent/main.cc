// The entry of ostrel-agent: fixes the identity values, reads the command line, then runs the
// role it selects. Roles whose components are not part of this build say so and end with status 1
// rather than pretend to run.

#include <cstdlib>
#include <iostream>
#include <string_view>

#include "agent/args/args.h"
#include "agent/config/config.h"
#include "agent/logging/logging.h"
#include "agent/program/foreground.h"
#include "agent/program/program.h"
#include "core/log.h"
#include "platform/console_interrupt.h"
#include "platform/process_info.h"

namespace {

using namespace ostrel;

int roleNotBuilt(std::string_view role, std::string_view component) {
  std::cerr << "ostrel-agent: this build does not include the " << component << ", so the " << role
            << " role cannot run; nothing was done.\n";
  return 1;
}

// Without a service manager to start it, the agent service runs in the foreground until the
// console's interrupt.
int runAgentInForeground() {
  // Before any task starts, so that only the waiting thread takes the interrupt.
  platform::BlockConsoleInterrupts();
  agent::logging::ConfigureLogger(/*console=*/true, /*file=*/true);
  agent::program::Program program;
  return agent::program::RunForeground(program);
}

int run(int argc, char** argv) {
  if (core::Error err = agent::config::InitProcessValues()) {
    std::cerr << err.Message() << "\n";
    return 1;
  }
  auto processInfo = platform::NewProcessInfo();
  // The watchdog registration of a self-update check comes with the watchdog service.
  const agent::args::Args args = agent::args::Parse(
      argc, argv, agent::args::ParseHooks{.processInfo = processInfo.get(), .registerWatchdog = {}});

  if (args.Install) return roleNotBuilt("install", "installer");

  agent::config::RestoreOldConfIfNeeded();
  if (core::Error err = agent::config::ReadConfig()) {
    agent::logging::ConfigureLogger(/*console=*/true, /*file=*/true);
    log::Error().Err(err).Msg("Impossible to read the configuration file. Is the agent installed?");
    return 1;
  }
  agent::config::UpgradeConfigFile();

  if (args.Service) return roleNotBuilt("service " + args.Service->Action, "service host");
  if (args.Uninstall) return roleNotBuilt("uninstall", "installer");
  if (args.Update) return roleNotBuilt("update", "updater");
  if (args.Watchdog) return roleNotBuilt("watchdog", "watchdog service");
  return runAgentInForeground();
}

}  // namespace

int main(int argc, char** argv) { return run(argc, argv); }
