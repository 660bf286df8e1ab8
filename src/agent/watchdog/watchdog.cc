#include "agent/watchdog/watchdog.h"

#include <fmt/format.h>

#include "agent/config/config.h"
#include "agent/event/log_event.h"
#include "agent/event/shipper/shipper.h"
#include "agent/utils/panic.h"
#include "core/task.h"
#include "core/ticker.h"

namespace ostrel::agent::watchdog {
namespace {

std::unique_ptr<event::shipper::Sender> intakeLogSender(const core::Context& ctx) {
  const std::string key = config::GetString(config::kIntakeKey);
  if (key.empty()) return nullptr;
  auto shipper = event::shipper::NewShipper(
      event::shipper::Config{.Context = ctx, .URL = config::GetIntakeBatchURL(), .IntakeKey = key});
  if (!shipper.ok()) {
    ostrel::log::Error().Err(shipper.error()).Msg("Impossible to create the watchdog's log sender");
    return nullptr;
  }
  return std::move(*shipper);
}

}  // namespace

Watchdog::Watchdog(service::Service* monitored, Options options)
    : monitored_(monitored), options_(std::move(options)) {}

Watchdog::~Watchdog() {
  core::CancelFunc cancel;
  {
    std::lock_guard lock(mu_);
    cancel = cancel_;
  }
  if (cancel) cancel();
  wg_.Wait();
}

core::Error Watchdog::Start(service::Service&) {
  if (!monitored_) return core::Error::New("the watchdog monitors no service");
  {
    std::lock_guard lock(mu_);
    if (running_) return core::Error::New("watchdog already started");
  }
  log(log::Level::kInfo, "Starting watchdog");
  std::lock_guard lock(mu_);
  auto [ctx, cancel] = core::WithCancel(core::Context::Background());
  cancel_ = cancel;
  auto newSender = options_.NewLogSender ? options_.NewLogSender : intakeLogSender;
  logSender_ = newSender(ctx);
  running_ = true;
  wg_.Add(1);
  // A fault in a check ends the process with status 1, so that the service manager restarts the
  // watchdog as it would after a crash rather than leave it running without checks.
  task_ = core::Go(
      &wg_,
      [](std::exception_ptr fault) {
        utils::LogPanicError(fault, "The watchdog encountered an error and must exit");
        std::_Exit(1);
      },
      [this, ctx = ctx] { run(ctx); });
  return {};
}

core::Error Watchdog::Stop(service::Service&) {
  log(log::Level::kInfo, "Stopping watchdog");
  std::jthread task;
  {
    std::lock_guard lock(mu_);
    if (cancel_) cancel_();
    task = std::move(task_);
  }
  wg_.Wait();
  if (task.joinable()) task.join();
  std::lock_guard lock(mu_);
  running_ = false;
  logSender_.reset();
  return {};
}

void Watchdog::run(core::Context ctx) {
  core::Ticker ticker(options_.Interval > core::Duration::zero() ? options_.Interval : kDefaultInterval);
  while (ticker.Wait(ctx)) (void)checkService();
}

bool Watchdog::checkService() {
  if (!monitored_) return false;
  const std::string& name = monitored_->GetConfig().Name;
  auto status = monitored_->Status();
  if (!status.ok()) {
    log(log::Level::kError,
        fmt::format("Failed to get {} service status: {}", name, status.error().Message()));
    return false;
  }
  if (*status == service::Status::kRunning) return false;
  log(log::Level::kWarn, fmt::format("Service {} is not running, starting it", name));
  if (core::Error err = monitored_->Start()) {
    log(log::Level::kError, fmt::format("Failed to start {} service: {}", name, err.Message()));
    return false;
  }
  log(log::Level::kInfo, fmt::format("Service {} started", name));
  return true;
}

void Watchdog::log(log::Level level, const std::string& message) {
  ostrel::log::WithLevel(level).Msg(message);
  std::shared_ptr<event::shipper::Sender> sender;
  {
    std::lock_guard lock(mu_);
    sender = logSender_;
  }
  if (!sender) return;
  auto raw = event::NewLogEvent(message, level).ToRawEvent();
  if (!raw.ok()) return;
  // A report that does not arrive changes nothing the watchdog does.
  (void)sender->Send({std::move(*raw)});
}

core::Result<install::ServiceHandle> NewWatchdog(service::Service& agent, const service::Host& host,
                                                 Options options) {
  return install::NewServiceHandle(std::make_unique<Watchdog>(&agent, std::move(options)),
                                   install::WatchdogServiceConfig(install::InstalledExecutable()), host);
}

core::Result<install::ServiceHandle> NewWatchdogCurrentExecutable(const service::Host& host) {
  if (!host.executablePath) return core::Error::New("the running program's path is unknown");
  auto self = host.executablePath();
  if (!self.ok()) return self.error();
  return install::NewServiceHandle(std::make_unique<Watchdog>(nullptr, Options{}),
                                   install::WatchdogServiceConfig(*self), host);
}

}  // namespace ostrel::agent::watchdog
