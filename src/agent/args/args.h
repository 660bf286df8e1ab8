#pragma once
// The command line: at most one subcommand selecting the executable's role, its options, their
// validation, and the description and version texts the parser shows.
//
//   ostrel-agent install --intake-key K [--token T] [--disable-auto-update] [--playbook-runner]
//                        [--event-collector] [--name N] [--region R]
//   ostrel-agent update | uninstall | watchdog | service <start|stop|restart|install|uninstall|status>
//   ostrel-agent query [--verbose] '<query>'   (runs one query locally, rows as JSON lines)
//   ostrel-agent            (runs the agent service)
//
// Thread-safety: parsing runs once at start-up on the main thread; the types are plain values.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace ostrel::platform {
class ProcessInfo;
}

namespace ostrel::agent::args {

struct InstallCmd {
  std::string IntakeKey{};
  std::string Token{};
  bool DisableAutoUpdate = false;
  bool PlaybookRunner = false;
  bool EventCollector = false;
  std::string AgentName{};
  std::string Region{};
};

struct ServiceCmd {
  std::string Action{};
};

// A local tool for playbook authors: one query run on this host with the agent's own engine and
// plugins. It is not the management channel; nothing is sent anywhere.
struct QueryCmd {
  std::string Query{};
  bool Verbose = false;  // also show the engine's and the plugins' info and debug log lines
};

struct UpdateCmd {};
struct UninstallCmd {};
struct WatchdogCmd {};

struct Args {
  std::optional<InstallCmd> Install;
  std::optional<UpdateCmd> Update;
  std::optional<UninstallCmd> Uninstall;
  std::optional<ServiceCmd> Service;
  std::optional<WatchdogCmd> Watchdog;
  std::optional<QueryCmd> Query;

  // "Ostrel Endpoint agent".
  static std::string_view Description();
  // "Version: <AgentVersion>\nAgent ID: <AgentID>".
  static std::string Version();
};

// Installs and starts the watchdog service for the executable at the given path.
using WatchdogRegistrar = std::function<void(const std::string& ownExecutable)>;

// Runs before the version text is computed, at every start.
struct ParseHooks {
  platform::ProcessInfo* processInfo = nullptr;  // borrowed; may be null (no registration)
  WatchdogRegistrar registerWatchdog;            // may be empty (no registration)
};

// What parsing decided: the arguments to run with, or an end of the process with a status and the
// texts to show first (stdout for --help and --version, stderr for errors).
struct ParseOutcome {
  std::optional<Args> args;
  int exitStatus = 0;
  std::string out;
  std::string err;
};

// Parses argv (argv[0] is the program) then validates install and service.
ParseOutcome ParseArgs(const std::vector<std::string>& argv, const ParseHooks& hooks = {});
// ParseArgs on the process's own arguments; prints and ends the process unless arguments remain.
Args Parse(int argc, char** argv, const ParseHooks& hooks = {});

// Completes and checks the install options; lowercases the region and empties it when it is the
// default region.
[[nodiscard]] core::Error validateInstall(InstallCmd& cmd);
[[nodiscard]] core::Error validateService(const ServiceCmd& cmd);
// Empty, or three ASCII letters followed by one decimal digit.
bool isRegionValid(std::string_view region);

// The parent process's executable path; empty on any failure.
std::string getParentExecutable(platform::ProcessInfo& processInfo);
// When the parent is the installed agent (a self-update checking a new executable's version),
// registers the watchdog for this executable. Errors are ignored.
void registerWatchdog(platform::ProcessInfo& processInfo, const WatchdogRegistrar& registrar);

}  // namespace ostrel::agent::args
