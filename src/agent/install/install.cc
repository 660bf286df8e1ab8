#include "agent/install/install.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>

#include "agent/config/config.h"
#include "agent/event/log_event.h"
#include "agent/event/shipper/shipper.h"
#include "agent/install/upkeep.h"
#include "agent/logging/logging.h"
#include "agent/utils/copy_file.h"
#include "core/log.h"

namespace ostrel::agent::install {
namespace {

namespace fs = std::filesystem;

constexpr const char* kDownloadsDir = "downloads";
constexpr const char* kOldBinariesDir = "old-binaries";

// A fatal log ends the process; the exit after it only matters where the fatal hook was replaced.
void fatal(Env& env, const core::Error& err, std::string_view message) {
  log::Fatal().Err(err).Msg(message);
  env.exit(1);
}

bool isPermissionError(const core::Error& err) {
  for (core::Error e = err; e; e = e.Unwrap()) {
    if (e.Code() && (*e.Code() == EACCES || *e.Code() == EPERM)) return true;
  }
  return false;
}

bool isNotInstalled(const core::Error& err) { return core::Is(err, service::ErrNotInstalled); }

void writeConfigFile(const args::InstallCmd& cmd, Env& env) {
  log::Info().Msg("Creating the configuration file");
  if (core::Error err = config::ReadConfig()) log::Info().Msg("No existing configuration file found");
  if (!cmd.IntakeKey.empty()) config::Set(config::kIntakeKey, cmd.IntakeKey);
  if (!cmd.Token.empty()) config::Set(config::kToken, cmd.Token);
  // An install without --region returns a host to the default region.
  if (!cmd.Region.empty() || !config::GetString(config::kRegion).empty())
    config::Set(config::kRegion, cmd.Region);
  if (cmd.DisableAutoUpdate) config::Set(config::kDisableAutoUpdate, true);
  core::Value::List roles;
  if (cmd.EventCollector) roles.emplace_back(config::kRoleEventCollector);
  if (cmd.PlaybookRunner) roles.emplace_back(config::kRolePlaybookRunner);
  config::Set(config::kRoles, core::Value(std::move(roles)));
  if (!cmd.AgentName.empty()) config::Set(config::kAgentName, cmd.AgentName);

  log::Info().Msg("Writing configuration file");
  if (core::Error err = env.writeConfig()) {
    if (isPermissionError(err)) {
      log::Error().Err(err).Msg("Permission denied while trying to write the config file.");
      log::Error().Msg("Please try running the application as an administrator (root) to proceed.");
      env.exit(1);
      return;
    }
    fatal(env, err, "Something wrong happened while trying to write the config file");
  }
}

core::Error makeOwnerOnlyDir(const std::string& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return core::Error::WithCode("mkdir " + dir + ": " + ec.message(), ec.value());
  fs::permissions(dir, fs::perms::owner_all, ec);
  if (ec) return core::Error::WithCode("chmod " + dir + ": " + ec.message(), ec.value());
  return {};
}

void createDirectories(Env& env) {
  log::Info().Msg("Creating directories");
  if (auto err = makeOwnerOnlyDir(config::InstallDirectory())) {
    fatal(env, err, "Impossible to create the folders to move the executable to");
  }
  if (auto err = makeOwnerOnlyDir(config::DataDirectory())) {
    log::Fatal().Err(err).Str("data_dir", config::DataDirectory()).Msg("Impossible to create data directory");
    env.exit(1);
  }
  if (auto err = makeOwnerOnlyDir(config::LogsDirectory())) {
    log::Fatal().Err(err).Str("logs_dir", config::LogsDirectory()).Msg("Impossible to create logs directory");
    env.exit(1);
  }
  const std::string oldBinaries = config::JoinPath(config::DataDirectory(), kOldBinariesDir);
  if (auto err = makeOwnerOnlyDir(oldBinaries)) {
    log::Fatal()
        .Err(err)
        .Str("old_binaries_dir", oldBinaries)
        .Msg("Impossible to create old binaries directory");
    env.exit(1);
  }
}

// The process-wide sender of the installation log: made on first use with a configured intake
// key, then kept for the life of the process.
event::shipper::Shipper* installationLogSender() {
  static std::mutex mu;
  static std::unique_ptr<event::shipper::Shipper> sender;
  std::lock_guard lock(mu);
  if (sender) return sender.get();
  const std::string key = config::GetString(config::kIntakeKey);
  if (key.empty()) return nullptr;
  auto made = event::shipper::NewShipper(event::shipper::Config{
      .Context = core::Context::Background(), .URL = config::GetIntakeBatchURL(), .IntakeKey = key});
  if (!made.ok()) return nullptr;
  sender = std::move(*made);
  return sender.get();
}

}  // namespace

Env SystemEnv() {
  Env env;
  env.host = service::SystemHost();
  env.executablePath = env.host.executablePath;
  env.enroll = [](const cnc::Config& c) { return cnc::EnrollAgent(c); };
  env.writeConfig = [] { return config::WriteConfig(); };
  env.consoleLogging = [] { logging::ConfigureLogger(/*console=*/true, /*file=*/false); };
  env.exit = [](int status) { std::exit(status); };
  return env;
}

void sendLog(std::string_view message) {
  event::Event ev = event::NewLogEvent(message, log::Level::kInfo);
  auto raw = ev.ToRawEvent();
  if (!raw.ok()) return;
  event::shipper::Shipper* sender = installationLogSender();
  if (!sender) return;
  // The installation goes on whatever the intake answers.
  (void)sender->Send({std::move(*raw)});
}

ServiceHandle Install(args::InstallCmd cmd, const AgentServiceFactory& newAgentService, Env& env) {
  (void)config::ReadConfig();
  env.consoleLogging();
  writeConfigFile(cmd, env);
  sendLog("Installing the agent");

  if (cmd.PlaybookRunner) {
    log::Info().Msg("Enrolling the playbook runner to Ostrel");
    cnc::Config c;
    c.serverURL = config::GetServerURL();
    c.intakeKey = config::GetString(config::kIntakeKey);
    c.token = config::GetString(config::kToken);
    c.context = core::Context::Background();
    if (auto err = env.enroll(c)) fatal(env, err, "Playbook runner enrollment failed. Is the token correct?");
  }

  // Without a service system nothing can run the agent, but the files are put in place first so
  // that the failure names the one missing piece.
  core::Result<ServiceHandle> agent = newAgentService();
  if (agent.ok()) {
    stopServiceIfNeeded(*agent->service);
  } else {
    log::Warn().Err(agent.error()).Msg("The agent service cannot be controlled on this host");
  }

  createDirectories(env);

  auto self = env.executablePath();
  if (!self.ok()) fatal(env, self.error(), "Unable to get the executable path");
  if (self.ok() && !moveExecutable(*self)) fatal(env, core::Error(), "Impossible to copy the executable");

  if (!agent.ok()) {
    fatal(env, agent.error(), "Impossible to install and start the service");
    return {};
  }
  if (auto err = InstallAndStartService(*agent->service)) {
    fatal(env, err, "Impossible to install and start the service");
  }
  sendLog("Agent installed");
  return std::move(*agent);
}

void stopServiceIfNeeded(service::Service& svc) {
  const std::string name = svc.String();
  log::Info().Msg(fmt::format("Stopping {} service if needed", name));
  auto status = svc.Status();
  if (!status.ok()) {
    if (isNotInstalled(status.error())) {
      log::Info().Msg(fmt::format("{} service is not installed", name));
      return;
    }
    log::Fatal().Err(status.error()).Msg(fmt::format("Impossible to get {} service status", name));
    return;
  }
  if (*status == service::Status::kRunning) {
    log::Info().Msg(fmt::format("{} service is running, stopping it", name));
    if (auto err = svc.Stop()) log::Fatal().Err(err).Msg(fmt::format("Impossible to stop {} service", name));
  } else {
    log::Info().Msg(fmt::format("{} service is not running", name));
  }
}

core::Error InstallAndStartService(service::Service& svc) {
  log::Info().Str("Service", svc.String()).Msg("Installing service if needed");
  auto status = svc.Status();
  if (status.ok() && *status == service::Status::kRunning) return {};
  if (!status.ok() && !isNotInstalled(status.error())) {
    log::Error().Str("Service", svc.String()).Err(status.error()).Msg("Impossible to get service status");
    return status.error();
  }
  if (!status.ok()) {
    if (auto err = svc.Install()) {
      log::Error().Err(err).Msg("Error installing the service");
      return err;
    }
    log::Info().Msg("Service installed");
  }
  log::Info().Str("Service", svc.String()).Msg("Starting the service");
  if (auto err = svc.Start()) {
    log::Error().Str("Service", svc.String()).Err(err).Msg("Error starting the service");
    return err;
  }
  return {};
}

void Uninstall(service::Service* agent, service::Service* watchdog, Env& env) {
  env.consoleLogging();
  sendLog("Uninstalling the agent");
  if (!agent && !watchdog) log::Warn().Msg("No service system detected: only the files are removed");
  if (watchdog) stopServiceIfNeeded(*watchdog);
  if (agent) stopServiceIfNeeded(*agent);

  log::Info().Msg("Uninstalling service");
  if (agent) {
    if (auto err = agent->Uninstall(); err && !isNotInstalled(err)) {
      fatal(env, err, "Impossible to uninstall service");
    }
  }
  if (watchdog) {
    if (auto err = watchdog->Uninstall(); err && !isNotInstalled(err)) {
      log::Error().Err(err).Msg("Impossible to uninstall watchdog service");
    }
  }

  log::Info().Msg("Removing directories");
  for (const std::string& dir : {config::ConfigDirectory(), config::DataDirectory(), config::LogsDirectory(),
                                 config::InstallDirectory(), config::BackupConfigDirectory()}) {
    std::error_code ec;
    fs::remove_all(dir, ec);
    if (ec) {
      log::Fatal()
          .Err(core::Error::WithCode(ec.message(), ec.value()))
          .Str("Dir", dir)
          .Msg("Impossible to remove the dir");
      env.exit(1);
      return;
    }
  }
  sendLog("Agent uninstalled");
}

core::Error backupExecutable(const std::string& path) {
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(path, ec))) return {};
  const std::string old = path + ".old";
  fs::rename(path, old, ec);
  if (!ec) return {};
  const core::Error failed =
      core::Error::WithCode("rename " + path + " " + old + ": " + ec.message(), ec.value());
  std::error_code existsEc;
  if (!fs::exists(fs::symlink_status(old, existsEc))) return failed;
  // The ".old" file is typically still running and cannot be replaced.
  const std::string second = path + ".1.old";
  fs::rename(path, second, ec);
  if (ec) return core::Error::WithCode("rename " + path + " " + second + ": " + ec.message(), ec.value());
  return {};
}

bool moveExecutable(const std::string& source) {
  const std::string target = InstalledExecutable();
  if (source == target) {
    log::Info().Str("target", target).Msg("Executable is already in the installation directory");
  } else {
    log::Info()
        .Str("target", target)
        .Str("source", source)
        .Msg("Moving executable to the installation directory");
    if (auto err = backupExecutable(target)) {
      log::Error().Err(err).Str("executable", target).Msg("Impossible to move executable");
    }
    if (auto err = utils::CopyFile(source, target)) {
      log::Error().Err(err).Msg("Impossible to copy the executable");
      return false;
    }
  }
  if (::chmod(target.c_str(), 0755) != 0) {
    log::Error()
        .Err(core::Error::WithCode(std::strerror(errno), errno))
        .Msg("Impossible set file as executable");
    return false;
  }
  return true;
}

bool RemoveOldBinaries() {
  std::error_code ec;
  fs::directory_iterator it(config::InstallDirectory(), ec);
  if (ec) {
    log::Error()
        .Err(core::Error::WithCode(ec.message(), ec.value()))
        .Msg("Impossible to list the old binaries");
    return false;
  }
  bool ok = true;
  for (const auto& entry : it) {
    const std::string name = entry.path().filename().string();
    std::error_code typeEc;
    if (entry.is_directory(typeEc) || !name.ends_with(".old")) continue;
    std::error_code rmEc;
    fs::remove(entry.path(), rmEc);
    if (rmEc) {
      log::Error()
          .Err(core::Error::WithCode(rmEc.message(), rmEc.value()))
          .Str("fileName", name)
          .Msg("Impossible to remove the old binary");
      ok = false;
    }
  }
  return ok;
}

bool CleanDownloadDir() {
  const std::string dir = config::JoinPath(config::DataDirectory(), kDownloadsDir);
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec == std::errc::no_such_file_or_directory) return true;
  if (ec) {
    log::Error()
        .Err(core::Error::WithCode(ec.message(), ec.value()))
        .Msg("Impossible to list file in the download dir");
    return false;
  }
  bool ok = true;
  for (const auto& entry : it) {
    std::error_code rmEc;
    fs::remove_all(entry.path(), rmEc);
    if (rmEc) {
      log::Error()
          .Err(core::Error::WithCode(rmEc.message(), rmEc.value()))
          .Str("fileName", entry.path().filename().string())
          .Msg("Impossible to remove the downloaded binary");
      ok = false;
    }
  }
  return ok;
}

void RunStartupMaintenance(const service::Host& host) {
  // The handle only installs and starts the watchdog; the service manager runs it in its own
  // process.
  auto watchdog = NewServiceHandle(ControlOnlyObject(), WatchdogServiceConfig(InstalledExecutable()), host);
  if (watchdog.ok()) (void)InstallAndStartService(*watchdog->service);
  (void)updateServiceDefinition(host);
  (void)RemoveOldBinaries();
  (void)CleanDownloadDir();
}

}  // namespace ostrel::agent::install
