#pragma once
// The host's service manager: service definitions (create, read, change, delete), their recovery
// actions and stored environment, start, stop and status, the control loop of a process started
// as a service, the service kill timeout, and the system logger the services write to.
//
// The vocabulary is the Windows service control manager's (states, pending states, recovery
// actions with a delay and a failure-count reset period, system error codes), because the
// agent's service host is written against it. The Windows binding maps each call onto the SCM,
// the registry and the event log; on Linux systemd is the analogue where it is the init system
// (see NewServiceManager); tests use fake/service_manager_fake.h.
//
// Errors: every failure is a core::Error whose code is the system error number. Three codes are
// part of the contract, with the system's own texts:
//   kErrorServiceDoesNotExist (1060) "The specified service does not exist as an installed service."
//   kErrorServiceNotActive    (1062) "The service has not been started."
//   kErrorServiceExists       (1073) "The specified service already exists."
//
// Thread-safety: a ServiceManager may be used from several threads at once.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/result.h"

namespace ostrel::platform {

inline constexpr int64_t kErrorServiceDoesNotExist = 1060;
inline constexpr int64_t kErrorServiceNotActive = 1062;
inline constexpr int64_t kErrorServiceExists = 1073;

inline constexpr const char* kNoServiceSystemMessage = "No service system detected.";

// The SCM's current-state values.
enum class ServiceState : uint32_t {
  kStopped = 1,
  kStartPending = 2,
  kStopPending = 3,
  kRunning = 4,
  kContinuePending = 5,
  kPausePending = 6,
  kPaused = 7,
};

enum class StartType { kAutomatic, kManual, kDisabled };

enum class RecoveryType : uint32_t { kNone = 0, kRestart = 1, kReboot = 2, kRunCommand = 3 };

struct RecoveryAction {
  RecoveryType type = RecoveryType::kNone;
  std::chrono::milliseconds delay{0};
  friend bool operator==(const RecoveryAction&, const RecoveryAction&) = default;
};

struct RecoveryPolicy {
  std::vector<RecoveryAction> actions;
  std::chrono::seconds resetPeriod{0};  // failure-free time after which the failure count resets
};

struct ServiceDefinition {
  std::string name;
  std::string displayName;
  std::string description;
  // The program followed by its arguments, each quoted by QuoteWindowsArgument.
  std::string commandLine;
  std::string userName;  // empty: the local system account
  std::string password;
  std::vector<std::string> dependencies;
  StartType startType = StartType::kAutomatic;
  bool delayedAutoStart = false;
  bool interactive = false;
};

// A request the service manager sends to a running service.
enum class ControlRequest { kStop, kShutdown, kInterrogate, kOther };

// The side of the control loop a hosted service sees: it reports its state and takes requests.
class ServiceControl {
 public:
  virtual ~ServiceControl() = default;
  // `acceptsStop`: the service takes the stop and shutdown requests in this state.
  virtual void Report(ServiceState state, bool acceptsStop) = 0;
  // Blocks until the next request.
  virtual ControlRequest Next() = 0;
};

// The service's body under the dispatcher: runs until it decides to end and returns its
// service-specific exit code (0 for a normal end).
using ServiceMain = std::function<uint32_t(ServiceControl&)>;

enum class SystemEventType { kError, kWarning, kInformation };

class ServiceManager {
 public:
  virtual ~ServiceManager() = default;

  // The service system's name: "windows-service" for the Windows manager, "linux-systemd" here.
  virtual std::string SystemName() const = 0;

  // Fails with kErrorServiceExists when a service of that name exists.
  [[nodiscard]] virtual core::Error CreateService(const ServiceDefinition& definition) = 0;
  [[nodiscard]] virtual core::Error DeleteService(const std::string& name) = 0;
  [[nodiscard]] virtual core::Result<ServiceDefinition> QueryConfig(const std::string& name) = 0;
  // Changes the command line only; the other fields stay.
  [[nodiscard]] virtual core::Error ChangeCommandLine(const std::string& name,
                                                      const std::string& commandLine) = 0;
  [[nodiscard]] virtual core::Result<RecoveryPolicy> QueryRecovery(const std::string& name) = 0;
  [[nodiscard]] virtual core::Error ChangeRecovery(const std::string& name, const RecoveryPolicy& policy) = 0;
  // Stores "name=value" entries as the service's environment (the service need not exist yet).
  [[nodiscard]] virtual core::Error SetEnvironment(const std::string& name,
                                                   const std::vector<std::string>& entries) = 0;

  [[nodiscard]] virtual core::Error StartService(const std::string& name) = 0;
  // Sends the stop request and returns the state reported right after it. kErrorServiceNotActive
  // when the service is not running.
  [[nodiscard]] virtual core::Result<ServiceState> ControlStop(const std::string& name) = 0;
  [[nodiscard]] virtual core::Result<ServiceState> QueryState(const std::string& name) = 0;

  // The system's service kill timeout as configured, in milliseconds as text (the registry's
  // WaitToKillServiceTimeout on Windows); nullopt when it is not configured.
  virtual std::optional<std::string> KillTimeoutText() = 0;

  // Registers `name` as a source of the system log. An already registered source fails with a
  // text containing "exists".
  [[nodiscard]] virtual core::Error RegisterEventSource(const std::string& name) = 0;
  [[nodiscard]] virtual core::Error RemoveEventSource(const std::string& name) = 0;
  // Writes one entry to the system log under the source `name`.
  [[nodiscard]] virtual core::Error ReportEvent(const std::string& name, SystemEventType type,
                                                uint32_t eventID, const std::string& text) = 0;

  // Whether this process was started by the service manager as a service.
  virtual bool StartedAsService() = 0;
  // Runs the control loop of the service `name` in this process (only meaningful when
  // StartedAsService): calls `main` and returns when it has returned.
  [[nodiscard]] virtual core::Error RunDispatcher(const std::string& name, const ServiceMain& main) = 0;
};

// The host's service manager, or the error "No service system detected." when the host has none
// the agent can drive. On Linux that is systemd, recognised by $OSTREL_ROOT/run/systemd/system;
// every system path it uses sits under $OSTREL_ROOT (unset: the real system), so a scratch root
// never touches the host's services.
[[nodiscard]] core::Result<std::shared_ptr<ServiceManager>> NewServiceManager();

// One argument quoted by the Windows rules: wrapped in double quotes when it holds a blank or a
// tab (or is empty); a double quote inside gets a backslash, and the backslashes just before it, or
// just before the closing quote, are doubled.
std::string QuoteWindowsArgument(const std::string& argument);
// The inverse, for one command line: the arguments it holds.
std::vector<std::string> SplitWindowsCommandLine(const std::string& commandLine);

}  // namespace ostrel::platform
