#pragma once
// Installing and removing the agent from the command line, and the housekeeping of its
// installation directory at each start.
//
// Install, in order: the configuration file with the command-line values; "Installing the agent"
// to the intake; enrolment of the playbook runner; stop of a running agent; the directories
// (owner-only); the executable copied into InstallDirectory (the one it replaces kept as ".old",
// or ".1.old" when ".old" cannot be replaced); the service installed and started; "Agent
// installed" to the intake. A fatal step ends the process with status 1 at once; the steps before
// it stay done.
//
// Thread-safety: Install and Uninstall run alone on the main thread; RemoveOldBinaries and
// CleanDownloadDir run on the background maintenance task; sendLog may be called from any thread.

#include <functional>
#include <string>
#include <string_view>

#include "agent/args/args.h"
#include "agent/cnc/cnc.h"
#include "agent/install/definitions.h"
#include "service/service.h"

namespace ostrel::agent::install {

// What the installer takes from the process, replaceable in tests.
struct Env {
  service::Host host;
  // The running program's path (the executable to install).
  std::function<core::Result<std::string>()> executablePath;
  // The playbook runner's enrolment (cnc::EnrollAgent).
  std::function<core::Error(const cnc::Config&)> enroll;
  // Writes the configuration file and its backup (config::WriteConfig).
  std::function<core::Error()> writeConfig;
  // Logging to the console only (logging::ConfigureLogger(true, false)).
  std::function<void()> consoleLogging;
  // Ends the process with a status (after a refused configuration write; fatal logs end it
  // themselves).
  std::function<void(int)> exit;
};

// The process's own facilities over service::SystemHost().
Env SystemEnv();

using AgentServiceFactory = std::function<core::Result<ServiceHandle>()>;

// The installation flow. Returns the agent service's handle; every failure ends the process. With
// no service system on the host, everything up to the executable is done and the service step
// ends the process with status 1 ("No service system detected.").
ServiceHandle Install(args::InstallCmd cmd, const AgentServiceFactory& newAgentService, Env& env);

// Stops the watchdog and the agent if they run, deletes both services (a service that is not
// installed is skipped), then the directories. Null handles: the host has no service system, so
// there is no service to remove.
void Uninstall(service::Service* agent, service::Service* watchdog, Env& env);

// Installs the service when it is not, then starts it; a running service is left alone.
[[nodiscard]] core::Error InstallAndStartService(service::Service& svc);

// Stops the service when it runs (fatal when its status cannot be read or it cannot be stopped).
void stopServiceIfNeeded(service::Service& svc);

// Deletes the ".old" files of InstallDirectory; false when any could not be deleted or the
// directory not listed.
bool RemoveOldBinaries();
// Empties DataDirectory/downloads; true when it is absent; false when anything stayed.
bool CleanDownloadDir();
// Puts `source` in place as the installed executable (mode 0755), backing up the one it replaces.
bool moveExecutable(const std::string& source);
// Renames `path` to path.old, or to path.1.old when path.old exists and cannot be replaced. A
// missing `path` is no failure.
[[nodiscard]] core::Error backupExecutable(const std::string& path);

// One info-level log event to the intake with the configured IntakeKey; dropped without one.
void sendLog(std::string_view message);

// The background step at each start of the agent service: the watchdog service installed and
// started when it does not run, the definitions' upkeep, then the old executables and downloads.
void RunStartupMaintenance(const service::Host& host);

}  // namespace ostrel::agent::install
