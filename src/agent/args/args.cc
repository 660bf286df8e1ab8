#include "agent/args/args.h"

#include <CLI/CLI.hpp>
#include <cctype>
#include <cstdlib>
#include <functional>
#include <iostream>

#include "agent/config/config.h"
#include "core/context.h"
#include "platform/agent_paths.h"
#include "platform/process_info.h"

namespace ostrel::agent::args {
namespace {

// "status" answers whether the service runs, for administrators of a host without a service console.
constexpr std::string_view kAllowedActions[] = {"start", "stop", "restart", "install", "uninstall", "status"};

// Every usage text starts with the version text, so help and errors both show the version and the
// agent identifier.
class Formatter : public CLI::Formatter {
 public:
  std::string make_usage(const CLI::App* app, std::string name) const override {
    return Args::Version() + "\n" + CLI::Formatter::make_usage(app, std::move(name));
  }
};

// The subcommand the parser was working on when it stopped (the main command when none).
const CLI::App* current(const CLI::App& app) {
  const auto subs = app.get_subcommands();
  return subs.empty() ? &app : subs.back();
}

// The help of the subcommand asked about, named as it is typed ("ostrel-agent install").
std::string helpOf(const CLI::App& app) {
  const CLI::App* which = current(app);
  return which == &app ? app.help() : which->help(app.get_name());
}

std::string usageOf(const Formatter& formatter, const CLI::App& app, const CLI::App* which) {
  std::string name = app.get_name();
  if (which != &app) name += " " + which->get_name();
  std::string text = formatter.make_usage(which, name);
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

ParseOutcome failure(const Formatter& formatter, const CLI::App& app, const CLI::App* which,
                     const std::string& message) {
  ParseOutcome o;
  o.exitStatus = -1;
  o.err = usageOf(formatter, app, which) + "\nerror: " + message + "\n";
  return o;
}

}  // namespace

std::string_view Args::Description() { return "Ostrel Endpoint agent"; }

std::string Args::Version() {
  std::string id;
  if (auto fixed = config::AgentID(); fixed && !fixed->empty()) {
    id = *fixed;
  } else {
    // A local query starts without fixing the identity; its help and errors derive it here.
    auto derived = config::GetAgentID();
    id = derived.ok() ? std::move(*derived) : "unknown (" + derived.error().Message() + ")";
  }
  return "Version: " + std::string(config::AgentVersion()) + "\nAgent ID: " + id;
}

bool isRegionValid(std::string_view region) {
  if (region.empty()) return true;
  if (region.size() != 4) return false;
  for (size_t i = 0; i < 3; ++i) {
    const char c = region[i];
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) return false;
  }
  return region[3] >= '0' && region[3] <= '9';
}

core::Error validateInstall(InstallCmd& cmd) {
  if (!cmd.IntakeKey.empty()) cmd.EventCollector = true;
  if (!cmd.Token.empty()) cmd.PlaybookRunner = true;
  if (cmd.EventCollector && cmd.IntakeKey.empty()) {
    return core::Error::New("--intake-key must be specified when using --event-collector");
  }
  if (cmd.PlaybookRunner && cmd.IntakeKey.empty() && cmd.Token.empty()) {
    return core::Error::New("Either --intake-key or --token must be specified when using --playbook-runner");
  }
  if (!cmd.EventCollector && !cmd.PlaybookRunner) {
    return core::Error::New("An intake key or a token must be specified");
  }
  if (!isRegionValid(cmd.Region)) {
    return core::Error::New("--region must be composed of 3 letters followed by 1 number");
  }
  for (char& c : cmd.Region) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (cmd.Region == config::DefaultRegion()) cmd.Region.clear();
  return {};
}

core::Error validateService(const ServiceCmd& cmd) {
  for (std::string_view allowed : kAllowedActions) {
    if (cmd.Action == allowed) return {};
  }
  return core::Error::New("Invalid action. Allowed actions are: start, stop, restart, install, uninstall, status");
}

std::string getParentExecutable(platform::ProcessInfo& processInfo) {
  const core::Context ctx = core::Context::Background();
  auto self = processInfo.Open(ctx, processInfo.SelfPid());
  if (!self.ok()) return "";
  auto ppid = (*self)->Parent(ctx);
  if (!ppid.ok()) return "";
  auto parent = processInfo.Open(ctx, *ppid);
  if (!parent.ok()) return "";
  auto exe = (*parent)->Executable(ctx);
  return exe.ok() ? *exe : "";
}

void registerWatchdog(platform::ProcessInfo& processInfo, const WatchdogRegistrar& registrar) {
  if (!registrar) return;
  const std::string installed = config::JoinPath(config::InstallDirectory(), platform::AgentExecutableName());
  if (getParentExecutable(processInfo) != installed) return;
  const core::Context ctx = core::Context::Background();
  auto self = processInfo.Open(ctx, processInfo.SelfPid());
  if (!self.ok()) return;
  auto exe = (*self)->Executable(ctx);
  if (!exe.ok()) return;
  registrar(*exe);
}

ParseOutcome ParseArgs(const std::vector<std::string>& argv, const ParseHooks& hooks) {
  if (hooks.processInfo) registerWatchdog(*hooks.processInfo, hooks.registerWatchdog);

  Args parsed;
  InstallCmd install;
  ServiceCmd service;

  CLI::App app(std::string(Args::Description()), std::string(platform::AgentExecutableName()));
  auto formatter = std::make_shared<Formatter>();
  app.formatter(formatter);
  app.set_version_flag("--version", std::function<std::string()>(&Args::Version), "display version and exit");
  app.set_help_flag("-h,--help", "display this help and exit");
  app.require_subcommand(0, 1);

  CLI::App* installCmd = app.add_subcommand("install", "install the agent");
  installCmd->add_option("--intake-key", install.IntakeKey, "intake key to send events");
  installCmd->add_option("--token", install.Token, "Token for the playbook runner");
  installCmd->add_flag("--disable-auto-update", install.DisableAutoUpdate, "disable auto-update");
  installCmd->add_flag("--playbook-runner", install.PlaybookRunner, "declare the agent as a playbook runner");
  installCmd->add_flag("--event-collector", install.EventCollector,
                       "declare the agent as an event collector");
  installCmd->add_option("--name", install.AgentName, "Set the name of the agent");
  installCmd->add_option("--region", install.Region, "Set the region the agent will communicate with");
  CLI::App* updateCmd = app.add_subcommand("update", "update the agent");
  CLI::App* uninstallCmd = app.add_subcommand("uninstall", "uninstall the agent");
  CLI::App* serviceCmd = app.add_subcommand("service", "control the service");
  serviceCmd->add_option("action", service.Action, "start, stop, restart, install, uninstall or status")->required();
  CLI::App* watchdogCmd = app.add_subcommand("watchdog", "Run the watchdog service");
  QueryCmd query;
  CLI::App* queryCmd = app.add_subcommand(
      "query",
      "run one query on this host and print each row as a JSON line (a local tool for playbook "
      "authors, not the management channel)");
  queryCmd->add_option("query", query.Query, "the query text, one statement")->required();
  queryCmd->add_flag("--verbose", query.Verbose, "also show the info and debug log lines of the query");
  queryCmd->footer(
      "Rows go to standard output, problems to standard error. Exit status: 0 when the query ran "
      "cleanly; 1 when it does not parse, its last row has Failed true, or a warning or error was "
      "logged while it ran; 130 when interrupted (what the query started is stopped first).");

  std::vector<std::string> rest(argv.size() > 1 ? argv.begin() + 1 : argv.end(), argv.end());
  std::reverse(rest.begin(), rest.end());  // CLI11 takes the arguments last to first
  try {
    app.parse(rest);
  } catch (const CLI::CallForVersion& v) {
    return ParseOutcome{.args = std::nullopt, .exitStatus = 0, .out = std::string(v.what()) + "\n", .err = ""};
  } catch (const CLI::CallForHelp&) {
    return ParseOutcome{.args = std::nullopt, .exitStatus = 0, .out = helpOf(app), .err = ""};
  } catch (const CLI::CallForAllHelp&) {
    return ParseOutcome{
        .args = std::nullopt, .exitStatus = 0, .out = app.help("", CLI::AppFormatMode::All), .err = ""};
  } catch (const CLI::ParseError& e) {
    return failure(*formatter, app, current(app), e.what());
  }

  if (installCmd->parsed()) {
    if (core::Error err = validateInstall(install))
      return failure(*formatter, app, installCmd, err.Message());
    parsed.Install = install;
  } else if (serviceCmd->parsed()) {
    if (core::Error err = validateService(service))
      return failure(*formatter, app, serviceCmd, err.Message());
    parsed.Service = service;
  } else if (updateCmd->parsed()) {
    parsed.Update = UpdateCmd{};
  } else if (uninstallCmd->parsed()) {
    parsed.Uninstall = UninstallCmd{};
  } else if (watchdogCmd->parsed()) {
    parsed.Watchdog = WatchdogCmd{};
  } else if (queryCmd->parsed()) {
    parsed.Query = std::move(query);
  }
  ParseOutcome o;
  o.args = std::move(parsed);
  return o;
}

Args Parse(int argc, char** argv, const ParseHooks& hooks) {
  ParseOutcome o = ParseArgs(std::vector<std::string>(argv, argv + argc), hooks);
  if (o.args) return std::move(*o.args);
  std::cout << o.out << std::flush;
  std::cerr << o.err << std::flush;
  std::exit(o.exitStatus);
}

}  // namespace ostrel::agent::args
