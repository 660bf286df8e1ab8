#include "service/service.h"

#include <filesystem>
#include <thread>

#include "core/errorf.h"
#include "platform/console_interrupt.h"
#include "platform/process_info.h"
#include "service/logger.h"

namespace ostrel::service {

const core::Error ErrNameFieldRequired = core::Error::New("Config.Name field is required.");
const core::Error ErrNoServiceSystem = core::Error::New(platform::kNoServiceSystemMessage);
const core::Error ErrNotInstalled = core::Error::New("the service is not installed");

namespace {

constexpr auto kStopPollInterval = std::chrono::milliseconds(50);
constexpr auto kDefaultKillTimeout = std::chrono::seconds(20);
constexpr auto kKillTimeoutMargin = std::chrono::milliseconds(100);
constexpr auto kDefaultFailureDelay = std::chrono::seconds(1);
constexpr int64_t kDefaultResetPeriodSeconds = 10;

bool isNotInstalledCode(const core::Error& err) {
  return err && err.Code() && *err.Code() == platform::kErrorServiceDoesNotExist;
}

// The manager's "does not exist" becomes the library's sentinel, so that callers test one value.
core::Error notInstalledOr(core::Error err) {
  if (isNotInstalledCode(err)) return ErrNotInstalled;
  return err;
}

platform::StartType startType(const std::string& text) {
  if (text == "manual") return platform::StartType::kManual;
  if (text == "disabled") return platform::StartType::kDisabled;
  return platform::StartType::kAutomatic;
}

platform::RecoveryType recoveryType(const std::string& onFailure) {
  if (onFailure == "reboot") return platform::RecoveryType::kReboot;
  if (onFailure == "noaction") return platform::RecoveryType::kNone;
  return platform::RecoveryType::kRestart;
}

}  // namespace

// ---- KeyValue ------------------------------------------------------------------------------------

bool KeyValue::Bool(const std::string& name, bool def) const {
  auto it = values_.find(name);
  return it != values_.end() && it->second.IsBool() ? it->second.AsBool() : def;
}

int64_t KeyValue::Int(const std::string& name, int64_t def) const {
  auto it = values_.find(name);
  return it != values_.end() && it->second.IsInt() ? it->second.AsInt() : def;
}

std::string KeyValue::String(const std::string& name, const std::string& def) const {
  auto it = values_.find(name);
  return it != values_.end() && it->second.IsString() ? it->second.AsString() : def;
}

double KeyValue::Float64(const std::string& name, double def) const {
  auto it = values_.find(name);
  return it != values_.end() && it->second.IsDouble() ? it->second.AsDouble() : def;
}

// ---- Host ----------------------------------------------------------------------------------------

const Host& SystemHost() {
  static const Host host = [] {
    Host h;
    auto manager = platform::NewServiceManager();
    if (manager.ok()) h.manager = *manager;
    h.interactive = !h.manager || !h.manager->StartedAsService();
    h.executablePath = []() -> core::Result<std::string> {
      auto info = platform::NewProcessInfo();
      auto self = info->Open(core::Context::Background(), info->SelfPid());
      if (!self.ok()) return self.error();
      return (*self)->Executable(core::Context::Background());
    };
    h.now = [] { return std::chrono::steady_clock::now(); };
    h.sleep = [](core::Duration d) { std::this_thread::sleep_for(d); };
    h.waitForInterrupt = [] { return platform::WaitForConsoleInterrupt(); };
    h.console = [](std::string_view line) { std::fwrite(line.data(), 1, line.size(), stderr); };
    return h;
  }();
  return host;
}

core::Result<std::unique_ptr<Service>> New(Interface& object, Config config) {
  return New(object, std::move(config), SystemHost());
}

core::Result<std::unique_ptr<Service>> New(Interface& object, Config config, Host host) {
  if (config.Name.empty()) return ErrNameFieldRequired;
  if (!host.manager) return ErrNoServiceSystem;
  return std::unique_ptr<Service>(new Service(object, std::move(config), std::move(host)));
}

// ---- Service -------------------------------------------------------------------------------------

std::string Service::String() const {
  return config_.DisplayName.empty() ? config_.Name : config_.DisplayName;
}

std::string Service::Platform() const { return host_.manager->SystemName(); }

core::Error Service::Install() {
  std::string executable = config_.Executable;
  if (executable.empty()) {
    auto self = host_.executablePath();
    if (!self.ok()) return self.error();
    executable = *self;
  } else {
    std::error_code ec;
    auto absolute = std::filesystem::absolute(executable, ec);
    if (ec) return core::Error::WithCode(ec.message(), ec.value());
    executable = absolute.string();
  }
  platform::ServiceManager& m = *host_.manager;

  // Checked before anything is written, so that installing over an existing service changes
  // nothing, its stored environment included.
  if (auto existing = m.QueryConfig(config_.Name); existing.ok()) {
    return core::Error::New("service " + config_.Name + " already exists");
  }

  if (!config_.EnvVars.empty()) {
    std::vector<std::string> entries;
    for (const auto& [name, value] : config_.EnvVars) entries.push_back(name + "=" + value);
    if (auto err = m.SetEnvironment(config_.Name, entries)) {
      return core::Errorf("failed setting env var registry key, err = {}", err);
    }
  }

  platform::ServiceDefinition d;
  d.name = config_.Name;
  d.displayName = config_.DisplayName;
  d.description = config_.Description;
  d.commandLine = platform::QuoteWindowsArgument(executable);
  for (const auto& arg : config_.Arguments) {
    // Appended piece by piece: GCC's -O3 misreads `" " + text` as an overlapping copy.
    d.commandLine.push_back(' ');
    d.commandLine.append(platform::QuoteWindowsArgument(arg));
  }
  d.userName = config_.UserName;
  d.password = config_.Option.String(kOptionPassword, "");
  d.dependencies = config_.Dependencies;
  d.startType = startType(config_.Option.String(kOptionStartType, "automatic"));
  d.delayedAutoStart = config_.Option.Bool(kOptionDelayedAutoStart, false);
  d.interactive = config_.Option.Bool(kOptionInteractive, false);
  if (auto err = m.CreateService(d)) {
    if (err.Code() && *err.Code() == platform::kErrorServiceExists) {
      return core::Error::New("service " + config_.Name + " already exists");
    }
    return err;
  }

  const std::string onFailure = config_.Option.String(kOptionOnFailure, "");
  if (!onFailure.empty()) {
    core::Duration delay = kDefaultFailureDelay;
    if (auto parsed = core::ParseDuration(config_.Option.String(kOptionOnFailureDelayDuration, "1s"));
        parsed.ok()) {
      delay = *parsed;
    }
    platform::RecoveryPolicy policy;
    policy.actions.push_back(
        {recoveryType(onFailure), std::chrono::duration_cast<std::chrono::milliseconds>(delay)});
    policy.resetPeriod =
        std::chrono::seconds(config_.Option.Int(kOptionOnFailureResetPeriod, kDefaultResetPeriodSeconds));
    if (auto err = m.ChangeRecovery(config_.Name, policy)) return err;
  }

  if (auto err = m.RegisterEventSource(config_.Name)) {
    if (err.Message().find("exists") == std::string::npos) {
      // Nothing half-installed: the service goes with the failed registration.
      (void)m.DeleteService(config_.Name);
      return core::Errorf("SetupEventLogSource() failed: {}", err);
    }
  }
  return {};
}

core::Error Service::Uninstall() {
  platform::ServiceManager& m = *host_.manager;
  if (auto existing = m.QueryConfig(config_.Name); !existing.ok()) {
    if (isNotInstalledCode(existing.error())) {
      return core::Error::Wrap("service " + config_.Name + " is not installed", ErrNotInstalled);
    }
    return existing.error();
  }
  if (auto err = m.DeleteService(config_.Name)) return notInstalledOr(err);
  if (auto err = m.RemoveEventSource(config_.Name))
    return core::Errorf("RemoveEventLogSource() failed: {}", err);
  return {};
}

core::Result<Status> MapState(platform::ServiceState state) {
  using S = platform::ServiceState;
  switch (state) {
    case S::kStopped:
    case S::kStopPending:
    case S::kContinuePending:
    case S::kPausePending:
    case S::kPaused:
      return Status::kStopped;
    case S::kStartPending:
    case S::kRunning:
      return Status::kRunning;
  }
  return core::Error::New("unknown status " + std::to_string(static_cast<uint32_t>(state)));
}

core::Result<service::Status> Service::Status() {
  auto state = host_.manager->QueryState(config_.Name);
  if (!state.ok()) return notInstalledOr(state.error());
  return MapState(*state);
}

core::Error Service::Start() { return notInstalledOr(host_.manager->StartService(config_.Name)); }

core::Error Service::Stop() { return stopWait(); }

core::Error Service::Restart() {
  if (auto err = stopWait()) return err;
  return Start();
}

core::Duration Service::stopDeadline() {
  core::Duration timeout = kDefaultKillTimeout;
  if (auto text = host_.manager->KillTimeoutText()) {
    int64_t ms = 0;
    bool digits = !text->empty();
    for (char c : *text) {
      if (c < '0' || c > '9' || ms > (int64_t{1} << 40)) {
        digits = false;
        break;
      }
      ms = ms * 10 + (c - '0');
    }
    if (digits) timeout = std::chrono::milliseconds(ms);
  }
  return timeout + kKillTimeoutMargin;
}

core::Error Service::stopWait() {
  auto sent = host_.manager->ControlStop(config_.Name);
  if (!sent.ok()) return notInstalledOr(sent.error());
  const auto deadline = host_.now() + stopDeadline();
  // A service that never reports stopped is given up on at the deadline: the manager kills it
  // then, so waiting longer would only hold the caller.
  while (host_.now() < deadline) {
    host_.sleep(kStopPollInterval);
    auto state = host_.manager->QueryState(config_.Name);
    if (!state.ok()) return notInstalledOr(state.error());
    if (*state == platform::ServiceState::kStopped) return {};
  }
  return {};
}

void Service::recordError(core::Error err) {
  std::lock_guard lock(mu_);
  lastError_ = std::move(err);
}

core::Error Service::Run() {
  recordError({});
  if (host_.interactive) {
    if (auto err = object_.Start(*this)) return err;
    (void)host_.waitForInterrupt();
    return object_.Stop(*this);
  }
  core::Error dispatched = host_.manager->RunDispatcher(
      config_.Name, [this](platform::ServiceControl& control) { return execute(control); });
  std::lock_guard lock(mu_);
  if (lastError_) return lastError_;
  return dispatched;
}

uint32_t Service::execute(platform::ServiceControl& control) {
  using S = platform::ServiceState;
  control.Report(S::kStartPending, false);
  if (auto err = object_.Start(*this)) {
    recordError(err);
    return 1;
  }
  control.Report(S::kRunning, true);
  for (;;) {
    const platform::ControlRequest request = control.Next();
    switch (request) {
      case platform::ControlRequest::kInterrogate:
        control.Report(S::kRunning, true);
        break;
      case platform::ControlRequest::kStop:
      case platform::ControlRequest::kShutdown: {
        control.Report(S::kStopPending, false);
        core::Error err;
        auto* shutdowner = dynamic_cast<Shutdowner*>(&object_);
        if (shutdowner && request == platform::ControlRequest::kShutdown) {
          err = shutdowner->Shutdown(*this);
        } else {
          err = object_.Stop(*this);
        }
        if (err) {
          recordError(err);
          return 2;
        }
        return 0;
      }
      case platform::ControlRequest::kOther:
        break;
    }
  }
}

core::Result<std::shared_ptr<service::Logger>> Service::Logger(std::shared_ptr<ErrorQueue> errors) {
  if (host_.interactive) return NewConsoleLogger(host_.console);
  return SystemLogger(std::move(errors));
}

core::Result<std::shared_ptr<service::Logger>> Service::SystemLogger(std::shared_ptr<ErrorQueue> errors) {
  return NewSystemLogger(host_.manager, config_.Name, std::move(errors));
}

core::Error Control(Service& service, std::string_view action) {
  core::Error err;
  if (action == "start") {
    err = service.Start();
  } else if (action == "stop") {
    err = service.Stop();
  } else if (action == "restart") {
    err = service.Restart();
  } else if (action == "install") {
    err = service.Install();
  } else if (action == "uninstall") {
    err = service.Uninstall();
  } else {
    return core::Error::New("Unknown action " + std::string(action));
  }
  if (err) return core::Errorf("Failed to {} {}: {}", action, service.String(), err);
  return {};
}

}  // namespace ostrel::service
