#pragma once
// The service host: turns an object with Start and Stop into a service of the host's service
// manager. It creates and deletes the service definition (with its recovery action, stored
// environment and system-log source), starts, stops, restarts and queries the service, runs the
// object under the manager's control loop when the process was started as a service, or in the
// foreground until the console's interrupt otherwise, and gives a logger that writes to the system
// log or to the console.
//
//   service::Config cfg{.Name = "OSTRELEndpointAgent", .DisplayName = "OSTREL Endpoint Agent"};
//   auto svc = service::New(object, cfg);           // Result<std::unique_ptr<Service>>
//   if (auto err = svc.value()->Install()) ...
//
// Errors are returned with fixed texts (below); the library logs nothing itself.
//
// Thread-safety: a Service may be used from several threads; the last start/stop error of a run is
// guarded by a mutex. The object's Start and Stop are called from the control loop's thread.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/channel.h"
#include "core/duration.h"
#include "core/error.h"
#include "core/result.h"
#include "core/value.h"
#include "platform/service_manager.h"

namespace ostrel::service {

// "Config.Name field is required."
extern const core::Error ErrNameFieldRequired;
// "No service system detected."
extern const core::Error ErrNoServiceSystem;
// "the service is not installed"; Uninstall's "service %s is not installed" wraps it.
extern const core::Error ErrNotInstalled;

// Status as Status() returns it.
enum class Status : int { kUnknown = 0, kRunning = 1, kStopped = 2 };

// Options of a definition: any value per name, read with a typed accessor and a default; a value of
// another type than the one asked for gives the default.
class KeyValue {
 public:
  KeyValue() = default;
  KeyValue(std::initializer_list<std::pair<const std::string, core::Value>> values) : values_(values) {}

  void Set(std::string name, core::Value value) { values_[std::move(name)] = std::move(value); }
  bool Bool(const std::string& name, bool def) const;
  int64_t Int(const std::string& name, int64_t def) const;
  std::string String(const std::string& name, const std::string& def) const;
  double Float64(const std::string& name, double def) const;

 private:
  std::map<std::string, core::Value> values_;
};

// Option names read by Install.
inline constexpr const char* kOptionStartType = "StartType";                            // "automatic"
inline constexpr const char* kOptionDelayedAutoStart = "DelayedAutoStart";              // false
inline constexpr const char* kOptionInteractive = "Interactive";                        // false
inline constexpr const char* kOptionPassword = "Password";                              // ""
inline constexpr const char* kOptionOnFailure = "OnFailure";                            // "" (none)
inline constexpr const char* kOptionOnFailureDelayDuration = "OnFailureDelayDuration";  // "1s"
inline constexpr const char* kOptionOnFailureResetPeriod = "OnFailureResetPeriod";      // 10 (seconds)

struct Config {
  std::string Name{};  // required
  std::string DisplayName{};
  std::string Description{};
  std::string UserName{};  // empty: the local system account
  std::vector<std::string> Arguments{};
  std::string Executable{};  // empty: the current process's executable
  std::vector<std::string> Dependencies{};
  std::string WorkingDirectory{};  // not used by the service managers we drive
  std::string ChRoot{};            // not used by the service managers we drive
  KeyValue Option{};
  std::map<std::string, std::string> EnvVars{};
};

class Service;

// The object run as a service.
class Interface {
 public:
  virtual ~Interface() = default;
  [[nodiscard]] virtual core::Error Start(Service& service) = 0;
  [[nodiscard]] virtual core::Error Stop(Service& service) = 0;
};

// Implemented by objects that wind down differently when the system shuts down.
class Shutdowner {
 public:
  virtual ~Shutdowner() = default;
  [[nodiscard]] virtual core::Error Shutdown(Service& service) = 0;
};

// A logger of the service host. Each call writes one entry; a failure is returned (and offered on
// the error queue of SystemLogger without ever waiting).
class Logger {
 public:
  virtual ~Logger() = default;
  virtual core::Error Error(std::string_view text) = 0;
  virtual core::Error Warning(std::string_view text) = 0;
  virtual core::Error Info(std::string_view text) = 0;
  // The numbered variants (event identifiers chosen by the caller; the plain ones use 3, 2, 1).
  virtual core::Error ErrorID(uint32_t id, std::string_view text) = 0;
  virtual core::Error WarningID(uint32_t id, std::string_view text) = 0;
  virtual core::Error InfoID(uint32_t id, std::string_view text) = 0;
};

using ErrorQueue = core::Channel<core::Error>;

// What the library runs on: the service manager and the process facilities it needs. Tests build
// one with the fake manager and a fake clock; SystemHost() is the real one.
struct Host {
  std::shared_ptr<platform::ServiceManager> manager;  // null: no service system detected
  bool interactive = true;                            // not started by the service manager
  std::function<core::Result<std::string>()> executablePath;
  std::function<std::chrono::steady_clock::time_point()> now;
  std::function<void(core::Duration)> sleep;
  // Blocks until the console's interrupt; returns its name.
  std::function<std::string()> waitForInterrupt;
  // Where the console logger writes whole lines.
  std::function<void(std::string_view)> console;
};

// Detected once per process, at first use: the platform's service manager (if any) and whether
// this process runs interactively.
const Host& SystemHost();

// Errors: ErrNameFieldRequired, ErrNoServiceSystem.
[[nodiscard]] core::Result<std::unique_ptr<Service>> New(Interface& object, Config config);
[[nodiscard]] core::Result<std::unique_ptr<Service>> New(Interface& object, Config config, Host host);

class Service {
 public:
  // Creates the service definition. Errors: "service %s already exists", the manager's failures,
  // "failed setting env var registry key, err = %v", "SetupEventLogSource() failed: %s" (the
  // created service is then deleted again).
  [[nodiscard]] core::Error Install();
  // The console logger when interactive, else SystemLogger(errors).
  [[nodiscard]] core::Result<std::shared_ptr<service::Logger>> Logger(std::shared_ptr<ErrorQueue> errors);
  // The service system's name ("windows-service" on Windows).
  std::string Platform() const;
  // stopWait, then start.
  [[nodiscard]] core::Error Restart();
  // Interactive: the object's Start, the console's interrupt, the object's Stop. As a service: the
  // manager's control loop, then the recorded start/stop error if any.
  [[nodiscard]] core::Error Run();
  [[nodiscard]] core::Error Start();
  [[nodiscard]] core::Result<service::Status> Status();
  // stopWait: stop request, then the status every 50 ms until stopped or until the system's kill
  // timeout plus 100 ms has passed (success either way).
  [[nodiscard]] core::Error Stop();
  // DisplayName, or Name when it is empty.
  std::string String() const;
  [[nodiscard]] core::Result<std::shared_ptr<service::Logger>> SystemLogger(
      std::shared_ptr<ErrorQueue> errors);
  // Deletes the definition and its system-log source. "service %s is not installed" when absent.
  [[nodiscard]] core::Error Uninstall();

  const Config& GetConfig() const { return config_; }
  bool Interactive() const { return host_.interactive; }
  // The deadline stopWait waits for after the stop request (exposed for tests).
  core::Duration stopDeadline();

 private:
  friend core::Result<std::unique_ptr<Service>> New(Interface& object, Config config, Host host);
  Service(Interface& object, Config config, Host host)
      : object_(object), config_(std::move(config)), host_(std::move(host)) {}

  core::Error stopWait();
  uint32_t execute(platform::ServiceControl& control);
  void recordError(core::Error err);

  Interface& object_;
  const Config config_;
  const Host host_;
  std::mutex mu_;
  core::Error lastError_;  // guarded by mu_
};

// Runs "start", "stop", "restart", "install" or "uninstall" on the service. Errors: "Unknown action
// %s"; "Failed to %s %v: %v" (action, the service's String(), the error) wrapping the error.
[[nodiscard]] core::Error Control(Service& service, std::string_view action);

// The status a service manager's state maps to; "unknown status %v" for a state outside the list.
[[nodiscard]] core::Result<Status> MapState(platform::ServiceState state);

}  // namespace ostrel::service
