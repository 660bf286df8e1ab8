// The entry of ostrel-agent: fixes the identity values, reads the command line, then runs the
// role it selects.

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "agent/args/args.h"
#include "agent/arql/local_query.h"
#include "agent/arql/query.h"
#include "agent/config/config.h"
#include "agent/install/control.h"
#include "agent/install/definitions.h"
#include "agent/install/install.h"
#include "agent/install/updater.h"
#include "agent/logging/console_output.h"
#include "agent/logging/logging.h"
#include "agent/logging/service_logger.h"
#include "agent/program/foreground.h"
#include "agent/program/program.h"
#include "agent/watchdog/watchdog.h"
#include "core/log.h"
#include "platform/console_interrupt.h"
#include "platform/process_info.h"
#include "service/service.h"

namespace {

using namespace ostrel;

// The agent service object as the service host runs it.
class AgentProgram : public service::Interface {
 public:
  core::Error Start(service::Service&) override { return program_.Start(); }
  core::Error Stop(service::Service&) override { return program_.Stop(); }
  agent::program::Program& Program() { return program_; }

 private:
  agent::program::Program program_;
};

// The agent service under the host's service manager: its control loop when the manager started
// the process, the foreground until the console's interrupt otherwise. Without a service manager
// the agent runs in the foreground all the same.
int runAgentService() {
  // Before any task starts, so that only the waiting thread takes the interrupt.
  platform::BlockConsoleInterrupts();
  AgentProgram object;
  const service::Host& host = service::SystemHost();
  auto svc = service::New(object, agent::install::AgentServiceConfig(), host);
  if (!svc.ok()) {
    agent::logging::ConfigureLogger(/*console=*/true, /*file=*/true);
    return agent::program::RunForeground(object.Program());
  }
  agent::logging::ConfigureLogger(/*console=*/(*svc)->Interactive(), /*file=*/true);
  (void)agent::logging::ConfigureServiceLogger(**svc);
  try {
    // Bounded (the watchdog's stop waits at most 20 seconds), so waiting for it at the end is safe.
    std::jthread maintenance([&host] { agent::install::RunStartupMaintenance(host); });
    if (core::Error err = (*svc)->Run()) log::Error().Err(err).Msg("Service stopped with an error");
  } catch (const std::exception& e) {
    log::Error().Str("error", e.what()).Msg("Service exited because of panic error");
    return 2;
  }
  return 0;
}

// `ostrel-agent install`: status 0 once installed; every failure of the agent's own installation
// has ended the process already, and one of the watchdog leaves the agent installed.
int runInstall(agent::args::InstallCmd cmd) {
  agent::install::Env env = agent::install::SystemEnv();
  agent::install::ServiceHandle agentService = agent::install::Install(
      std::move(cmd),
      [&env] {
        return agent::install::NewServiceHandle(agent::install::ControlOnlyObject(),
                                                agent::install::AgentServiceConfig(), env.host);
      },
      env);
  if (!agentService.service) return 0;
  auto watchdog = agent::watchdog::NewWatchdog(*agentService.service, env.host);
  core::Error err =
      watchdog.ok() ? agent::install::InstallAndStartService(*watchdog->service) : watchdog.error();
  if (err) log::Error().Err(err).Msg("Failed to install the watchdog but agent was installed successfully");
  return 0;
}

// `ostrel-agent watchdog`: the watchdog service under the service host, checking the agent service.
// Its lines go to standard error only (the journal under systemd). Status 1 without a service
// system, since there is then no agent service to watch.
int runWatchdog() {
  // Before any task starts, so that only the waiting thread takes the interrupt.
  platform::BlockConsoleInterrupts();
  log::SetLevel(agent::logging::getLogLevel());
  const service::Host& host = service::SystemHost();
  auto agentService = agent::install::NewServiceHandle(agent::install::ControlOnlyObject(),
                                                       agent::install::AgentServiceConfig(), host);
  auto watchdog = agentService.ok() ? agent::watchdog::NewWatchdog(*agentService->service, host)
                                    : core::Result<agent::install::ServiceHandle>(agentService.error());
  if (!watchdog.ok()) {
    log::Error().Err(watchdog.error()).Msg("Failed to create the service");
    return 1;
  }
  if (core::Error err = watchdog->service->Run()) log::Error().Err(err).Msg("Service stopped with an error");
  return 0;
}

// Runs when the installed agent is this program's parent: it is checking a downloaded version,
// which makes sure a watchdog exists, running this very executable until the agent repoints it.
void registerWatchdog(const std::string&) {
  auto watchdog = agent::watchdog::NewWatchdogCurrentExecutable(service::SystemHost());
  if (!watchdog.ok() || watchdog->service->Install()) return;
  (void)watchdog->service->Start();
}

// `ostrel-agent uninstall`: both services, then the files. A host without a service system has
// only the files to lose.
int runUninstall() {
  agent::install::Env env = agent::install::SystemEnv();
  auto agentService = agent::install::NewServiceHandle(agent::install::ControlOnlyObject(),
                                                       agent::install::AgentServiceConfig(), env.host);
  auto watchdog = agent::install::NewServiceHandle(
      agent::install::ControlOnlyObject(),
      agent::install::WatchdogServiceConfig(agent::install::InstalledExecutable()), env.host);
  agent::install::Uninstall(agentService.ok() ? agentService->service.get() : nullptr,
                            watchdog.ok() ? watchdog->service.get() : nullptr, env);
  return 0;
}

// `ostrel-agent service <action>`: status 0 whatever the action's outcome, as long as there is a
// service system to ask; 1 when there is none.
int runServiceAction(const std::string& action) {
  agent::logging::ConfigureLogger(/*console=*/true, /*file=*/false);
  auto handle = agent::install::NewServiceHandle(agent::install::ControlOnlyObject(),
                                                 agent::install::AgentServiceConfig(), service::SystemHost());
  if (!handle.ok()) {
    log::Error().Err(handle.error()).Msg("Exiting with error");
    return 1;
  }
  (void)agent::install::controlService(action, *handle->service);
  return 0;
}

// `ostrel-agent update`: one update now; when a new version was put in place, the watchdog and the
// agent service are restarted on it. Status 0 whatever came of it.
int runUpdate() {
  agent::logging::ConfigureLogger(/*console=*/true, /*file=*/false);
  const service::Host& host = service::SystemHost();
  auto agentService = agent::install::NewServiceHandle(agent::install::ControlOnlyObject(),
                                                       agent::install::AgentServiceConfig(), host);
  agent::install::NewUpdater(core::Context::Background(),
                             agentService.ok() ? agentService->service.get() : nullptr, host)
      ->ManualUpdate();
  return 0;
}

// The log of a local query: the human console form on standard error. The engine reports what it
// cannot evaluate only in its log, so a warning or worse during the run means the query did not
// run cleanly. Write may be called from any thread.
class QueryLog : public log::Writer {
 public:
  void Write(log::Level level, std::string_view line) override {
    if (level >= log::Level::kWarn && level <= log::Level::kPanic) problems_.fetch_add(1);
    console_.Write(level, line);
  }
  bool SawProblems() const { return problems_.load() > 0; }

 private:
  agent::logging::ConsoleWriter console_{
      [](std::string_view text) { std::fwrite(text.data(), 1, text.size(), stderr); }};
  std::atomic<int> problems_{0};
};

struct Interrupt {
  std::atomic<bool> received{false};
  std::string signal;  // written before `received` is set
};

// `ostrel-agent query`: one query on this host with the runner's scope, each row printed as one
// JSON line. Exit status 0 when it ran cleanly; 1 for a text that does not parse, a last row with
// Failed true (what the management server would see as an error), a warning or error logged while
// it ran, or output that cannot be written; 130 when interrupted (the query's scope is closed
// first, which kills the process of an exec).
int runQuery(const agent::args::QueryCmd& cmd) {
  // Before any thread starts, so that only the waiter below takes the interrupt.
  platform::BlockConsoleInterrupts();
  auto queryLog = std::make_shared<QueryLog>();
  log::SetOutputs({queryLog});
  log::SetLevel(cmd.Verbose ? log::Level::kDebug : log::Level::kWarn);
  // The installed configuration only shapes docker containers (proxy, CA bundle); without one the
  // query runs with the defaults, so that authors can try queries on any host.
  if (core::Error err = agent::config::ReadConfig()) {
    log::Debug().Err(err).Msg("No agent configuration; running with the default settings");
  }

  auto [ctx, cancel] = core::WithCancel(core::Context::Background());
  auto interrupt = std::make_shared<Interrupt>();
  // The platform's wait cannot be woken, so the waiter is left behind and ends with the process.
  std::thread([interrupt, cancel = cancel] {
    interrupt->signal = platform::WaitForConsoleInterrupt();
    interrupt->received.store(true);
    cancel();
  }).detach();

  bool writeFailed = false;
  const auto outcome =
      agent::arql::RunLocalQuery(ctx, cmd.Query, agent::arql::NewAgentScope(), [&](std::string_view json) {
        std::fwrite(json.data(), 1, json.size(), stdout);
        std::fputc('\n', stdout);
        writeFailed = std::fflush(stdout) != 0;
        return !writeFailed;
      });
  using Status = agent::arql::LocalQueryOutcome::Status;
  switch (outcome.status) {
    case Status::kParseError:
      std::fprintf(stderr, "Impossible to parse query: %s\n", outcome.error.c_str());
      return 1;
    case Status::kNotRun:
      std::fprintf(stderr, "Query evaluation failed: %s\n", outcome.error.c_str());
      return 1;
    case Status::kFailed:
      std::fprintf(stderr, "The query's last row failed%s%s\n", outcome.error.empty() ? "" : ": ",
                   outcome.error.c_str());
      return 1;
    case Status::kCanceled:
      if (writeFailed) {
        std::fprintf(stderr, "The rows could not be written to standard output\n");
        return 1;
      }
      std::fprintf(stderr, "Query canceled (%s)\n",
                   interrupt->received.load() ? interrupt->signal.c_str() : "interrupted");
      return 130;
    case Status::kFinished:
      break;
  }
  return queryLog->SawProblems() ? 1 : 0;
}

// A local query ends as soon as its output is out: its rows and messages went through stdio, which
// is flushed here, nothing else of it outlives the query, and tearing down the process's static
// state would only cost time. Sanitizer builds take the ordinary road, so their exit checks run.
int endLocalQuery(int status) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return status;
#else
  std::fflush(nullptr);
  std::_Exit(status);
#endif
}

int run(int argc, char** argv) {
  // A local query is recognised before the identity is fixed, as it needs none; a command line
  // that puts options before the word "query" simply takes the longer road.
  if (argc > 1 && std::string_view(argv[1]) == "query") {
    agent::config::InitProcessValuesWithoutAgentID();
  } else if (core::Error err = agent::config::InitProcessValues()) {
    std::cerr << err.Message() << "\n";
    return 1;
  }
  auto processInfo = platform::NewProcessInfo();
  const agent::args::Args args = agent::args::Parse(
      argc, argv,
      agent::args::ParseHooks{.processInfo = processInfo.get(), .registerWatchdog = registerWatchdog});

  if (args.Install) return runInstall(*args.Install);
  // A local tool: it neither needs nor changes an installed configuration.
  if (args.Query) return endLocalQuery(runQuery(*args.Query));

  agent::config::RestoreOldConfIfNeeded();
  if (core::Error err = agent::config::ReadConfig()) {
    agent::logging::ConfigureLogger(/*console=*/true, /*file=*/true);
    log::Error().Err(err).Msg("Impossible to read the configuration file. Is the agent installed?");
    return 1;
  }
  agent::config::UpgradeConfigFile();

  if (args.Service) return runServiceAction(args.Service->Action);
  if (args.Uninstall) return runUninstall();
  if (args.Update) return runUpdate();
  if (args.Watchdog) return runWatchdog();
  return runAgentService();
}

}  // namespace

int main(int argc, char** argv) { return run(argc, argv); }
