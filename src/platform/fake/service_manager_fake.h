#pragma once
// A scripted service manager that behaves as the Windows one does, for tests of the service host,
// the installer and the definition upkeep: services with their definitions, recovery policies and
// environments; a stop that passes through the stop-pending state for a chosen number of status
// queries (or never ends); start pending before running; the system errors 1060, 1062 and 1073;
// injected failures per operation; a registry kill-timeout text; the system log as a list; and a
// control loop fed with scripted requests. Every call is recorded as "<Operation> <name>".
//
// Thread-safety: safe from any thread (one mutex; Next() waits on a condition variable).

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/service_manager.h"

namespace ostrel::platform::fake {

struct FakeService {
  ServiceDefinition definition;
  ServiceState state = ServiceState::kStopped;
  RecoveryPolicy recovery;
  // Status queries answered stop pending after a stop request before the service is stopped;
  // nullopt: it never stops.
  std::optional<int> stopPendingQueries = 1;
  // Status queries answered start pending after a start before it runs.
  int startPendingQueries = 0;
  int pendingLeft = 0;  // internal: queries left in the current pending state
};

struct ReportedEvent {
  std::string source;
  SystemEventType type;
  uint32_t id;
  std::string text;
};

class FakeServiceManager : public ServiceManager {
 public:
  // ---- Scripting -----------------------------------------------------------------------------
  void Add(FakeService service);
  bool Exists(const std::string& name) const;
  FakeService Get(const std::string& name) const;  // the service as it stands (must exist)
  void SetState(const std::string& name, ServiceState state);
  void SetStopPendingQueries(const std::string& name, std::optional<int> queries);
  // The next call of `operation` (the method's name, e.g. "ChangeRecovery") fails with `err`.
  void FailNext(const std::string& operation, core::Error err);
  // Every call of `operation` fails with `err` until cleared with an empty error.
  void FailAlways(const std::string& operation, core::Error err);
  void SetKillTimeoutText(std::optional<std::string> text);
  void SetStartedAsService(bool asService);
  // Requests delivered by the control loop, in order; Next() waits when none is queued.
  void PushRequest(ControlRequest request);
  void AddEventSource(const std::string& name);

  std::vector<std::string> Calls() const;
  void ClearCalls();
  std::map<std::string, std::vector<std::string>> Environments() const;
  std::set<std::string> EventSources() const;
  std::vector<ReportedEvent> Events() const;
  // States reported by the hosted service through the control loop, as (state, acceptsStop).
  std::vector<std::pair<ServiceState, bool>> Reported() const;

  // ---- ServiceManager ------------------------------------------------------------------------
  std::string SystemName() const override { return "windows-service"; }
  core::Error CreateService(const ServiceDefinition& definition) override;
  core::Error DeleteService(const std::string& name) override;
  core::Result<ServiceDefinition> QueryConfig(const std::string& name) override;
  core::Error ChangeCommandLine(const std::string& name, const std::string& commandLine) override;
  core::Result<RecoveryPolicy> QueryRecovery(const std::string& name) override;
  core::Error ChangeRecovery(const std::string& name, const RecoveryPolicy& policy) override;
  core::Error SetEnvironment(const std::string& name, const std::vector<std::string>& entries) override;
  core::Error StartService(const std::string& name) override;
  core::Result<ServiceState> ControlStop(const std::string& name) override;
  core::Result<ServiceState> QueryState(const std::string& name) override;
  std::optional<std::string> KillTimeoutText() override;
  core::Error RegisterEventSource(const std::string& name) override;
  core::Error RemoveEventSource(const std::string& name) override;
  core::Error ReportEvent(const std::string& name, SystemEventType type, uint32_t eventID,
                          const std::string& text) override;
  bool StartedAsService() override;
  core::Error RunDispatcher(const std::string& name, const ServiceMain& main) override;

  static core::Error DoesNotExist();
  static core::Error NotActive();
  static core::Error AlreadyExists();

 private:
  class Control;
  // Records the call and answers an injected failure; requires mu_.
  core::Error enter(const std::string& operation, const std::string& name);
  FakeService* find(const std::string& name);

  mutable std::mutex mu_;
  std::condition_variable requestsReady_;
  std::map<std::string, FakeService> services_;
  std::map<std::string, core::Error> failNext_;
  std::map<std::string, core::Error> failAlways_;
  std::optional<std::string> killTimeout_;
  bool startedAsService_ = false;
  std::deque<ControlRequest> requests_;
  std::vector<std::string> calls_;
  std::map<std::string, std::vector<std::string>> environments_;
  std::set<std::string> eventSources_;
  std::vector<ReportedEvent> events_;
  std::vector<std::pair<ServiceState, bool>> reported_;
};

}  // namespace ostrel::platform::fake
