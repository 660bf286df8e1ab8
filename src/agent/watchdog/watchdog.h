#pragma once
// The watchdog service: a second service, run by the same executable with the argument "watchdog",
// that asks the service manager once a minute whether the agent service runs and starts it when it
// does not. It reports what it does in its local log and, when an intake key is configured, as log
// events to the intake, so that an agent that keeps stopping is visible remotely.
//
//   auto agent = install::NewServiceHandle(install::ControlOnlyObject(), install::AgentServiceConfig(),
//   host); auto dog = watchdog::NewWatchdog(*agent->service, host);   // Result<install::ServiceHandle>
//   (void)dog->service->Run();
//
// Thread-safety: the service host calls Start and Stop from its control thread; the checks run on
// one task of their own, which Stop waits for. checkService may be called from any thread.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "agent/event/shipper/sender.h"
#include "agent/install/definitions.h"
#include "core/context.h"
#include "core/duration.h"
#include "core/log.h"
#include "core/result.h"
#include "core/wait_group.h"
#include "service/service.h"

namespace ostrel::agent::watchdog {

// The time between two checks.
inline constexpr core::Duration kDefaultInterval = std::chrono::seconds(60);

struct Options {
  // Time between checks; the first check comes one interval after Start. Zero or less: 60 seconds.
  core::Duration Interval = kDefaultInterval;
  // Makes the sender of the watchdog's log events when it starts, with the watchdog's context; a
  // null sender keeps the log local. Empty: an intake shipper on the configured intake batch URL
  // when IntakeKey is set.
  std::function<std::unique_ptr<event::shipper::Sender>(const core::Context&)> NewLogSender{};
};

// The object the service host runs as the watchdog service.
class Watchdog : public service::Interface {
 public:
  // `monitored` is the agent service (borrowed: it must outlive the watchdog); null for a watchdog
  // built only to be installed and started, which refuses to run.
  Watchdog(service::Service* monitored, Options options);
  ~Watchdog() override;
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  // Logs "Starting watchdog" (locally: the log sender is made next), makes the log sender, starts
  // the checking task. Errors: "the watchdog monitors no service", "watchdog already started".
  [[nodiscard]] core::Error Start(service::Service& service) override;
  // Logs "Stopping watchdog", cancels the checks and waits for the checking task. Safe to repeat.
  [[nodiscard]] core::Error Stop(service::Service& service) override;

  // One check: true when it found the agent service not running and started it. Logged: an error
  // "Failed to get <name> service status: <error>", a warning "Service <name> is not running,
  // starting it", then "Service <name> started" or the error "Failed to start <name> service:
  // <error>". A service that is start pending counts as running; stop pending as not running.
  bool checkService();

 private:
  void run(core::Context ctx);
  // The local log at `level`; also one log event to the intake when there is a log sender.
  void log(log::Level level, const std::string& message);

  service::Service* const monitored_;
  const Options options_;
  std::mutex mu_;
  core::CancelFunc cancel_;                            // guarded by mu_
  std::shared_ptr<event::shipper::Sender> logSender_;  // guarded by mu_
  bool running_ = false;                               // guarded by mu_
  std::jthread task_;                                  // guarded by mu_
  core::WaitGroup wg_;
};

// The watchdog service of `agent`: "OSTRELEndpointAgentWatchdog" running the installed executable
// with the argument "watchdog". Errors of service::New ("No service system detected.").
[[nodiscard]] core::Result<install::ServiceHandle> NewWatchdog(service::Service& agent,
                                                               const service::Host& host,
                                                               Options options = {});

// The same service definition running this program's own executable and monitoring nothing: what a
// freshly downloaded executable installs and starts when the installed agent checks its version.
// Fails when the own path cannot be determined, or with the errors of service::New.
[[nodiscard]] core::Result<install::ServiceHandle> NewWatchdogCurrentExecutable(const service::Host& host);

}  // namespace ostrel::agent::watchdog
