#include "platform/fake/service_manager_fake.h"

#include <stdexcept>

namespace ostrel::platform::fake {

core::Error FakeServiceManager::DoesNotExist() {
  return core::Error::WithCode("The specified service does not exist as an installed service.",
                               kErrorServiceDoesNotExist);
}
core::Error FakeServiceManager::NotActive() {
  return core::Error::WithCode("The service has not been started.", kErrorServiceNotActive);
}
core::Error FakeServiceManager::AlreadyExists() {
  return core::Error::WithCode("The specified service already exists.", kErrorServiceExists);
}

void FakeServiceManager::Add(FakeService service) {
  std::lock_guard lock(mu_);
  const std::string name = service.definition.name;
  services_[name] = std::move(service);
}

bool FakeServiceManager::Exists(const std::string& name) const {
  std::lock_guard lock(mu_);
  return services_.count(name) > 0;
}

FakeService FakeServiceManager::Get(const std::string& name) const {
  std::lock_guard lock(mu_);
  auto it = services_.find(name);
  if (it == services_.end()) throw std::logic_error("no fake service " + name);
  return it->second;
}

void FakeServiceManager::SetState(const std::string& name, ServiceState state) {
  std::lock_guard lock(mu_);
  if (auto* s = find(name)) s->state = state;
}

void FakeServiceManager::SetStopPendingQueries(const std::string& name, std::optional<int> queries) {
  std::lock_guard lock(mu_);
  if (auto* s = find(name)) s->stopPendingQueries = queries;
}

void FakeServiceManager::FailNext(const std::string& operation, core::Error err) {
  std::lock_guard lock(mu_);
  failNext_[operation] = std::move(err);
}

void FakeServiceManager::FailAlways(const std::string& operation, core::Error err) {
  std::lock_guard lock(mu_);
  if (err) {
    failAlways_[operation] = std::move(err);
  } else {
    failAlways_.erase(operation);
  }
}

void FakeServiceManager::SetKillTimeoutText(std::optional<std::string> text) {
  std::lock_guard lock(mu_);
  killTimeout_ = std::move(text);
}

void FakeServiceManager::SetStartedAsService(bool asService) {
  std::lock_guard lock(mu_);
  startedAsService_ = asService;
}

void FakeServiceManager::PushRequest(ControlRequest request) {
  {
    std::lock_guard lock(mu_);
    requests_.push_back(request);
  }
  requestsReady_.notify_all();
}

void FakeServiceManager::AddEventSource(const std::string& name) {
  std::lock_guard lock(mu_);
  eventSources_.insert(name);
}

std::vector<std::string> FakeServiceManager::Calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}
void FakeServiceManager::ClearCalls() {
  std::lock_guard lock(mu_);
  calls_.clear();
}
std::map<std::string, std::vector<std::string>> FakeServiceManager::Environments() const {
  std::lock_guard lock(mu_);
  return environments_;
}
std::set<std::string> FakeServiceManager::EventSources() const {
  std::lock_guard lock(mu_);
  return eventSources_;
}
std::vector<ReportedEvent> FakeServiceManager::Events() const {
  std::lock_guard lock(mu_);
  return events_;
}
std::vector<std::pair<ServiceState, bool>> FakeServiceManager::Reported() const {
  std::lock_guard lock(mu_);
  return reported_;
}

core::Error FakeServiceManager::enter(const std::string& operation, const std::string& name) {
  calls_.push_back(name.empty() ? operation : operation + " " + name);
  if (auto it = failNext_.find(operation); it != failNext_.end()) {
    core::Error err = it->second;
    failNext_.erase(it);
    return err;
  }
  if (auto it = failAlways_.find(operation); it != failAlways_.end()) return it->second;
  return {};
}

FakeService* FakeServiceManager::find(const std::string& name) {
  auto it = services_.find(name);
  return it == services_.end() ? nullptr : &it->second;
}

core::Error FakeServiceManager::CreateService(const ServiceDefinition& definition) {
  std::lock_guard lock(mu_);
  if (auto err = enter("CreateService", definition.name)) return err;
  if (find(definition.name)) return AlreadyExists();
  FakeService s;
  s.definition = definition;
  services_[definition.name] = std::move(s);
  return {};
}

core::Error FakeServiceManager::DeleteService(const std::string& name) {
  std::lock_guard lock(mu_);
  if (auto err = enter("DeleteService", name)) return err;
  if (!services_.erase(name)) return DoesNotExist();
  return {};
}

core::Result<ServiceDefinition> FakeServiceManager::QueryConfig(const std::string& name) {
  std::lock_guard lock(mu_);
  if (auto err = enter("QueryConfig", name)) return err;
  auto* s = find(name);
  if (!s) return DoesNotExist();
  return s->definition;
}

core::Error FakeServiceManager::ChangeCommandLine(const std::string& name, const std::string& commandLine) {
  std::lock_guard lock(mu_);
  if (auto err = enter("ChangeCommandLine", name)) return err;
  auto* s = find(name);
  if (!s) return DoesNotExist();
  s->definition.commandLine = commandLine;
  return {};
}

core::Result<RecoveryPolicy> FakeServiceManager::QueryRecovery(const std::string& name) {
  std::lock_guard lock(mu_);
  if (auto err = enter("QueryRecovery", name)) return err;
  auto* s = find(name);
  if (!s) return DoesNotExist();
  return s->recovery;
}

core::Error FakeServiceManager::ChangeRecovery(const std::string& name, const RecoveryPolicy& policy) {
  std::lock_guard lock(mu_);
  if (auto err = enter("ChangeRecovery", name)) return err;
  auto* s = find(name);
  if (!s) return DoesNotExist();
  s->recovery = policy;
  return {};
}

core::Error FakeServiceManager::SetEnvironment(const std::string& name,
                                               const std::vector<std::string>& entries) {
  std::lock_guard lock(mu_);
  if (auto err = enter("SetEnvironment", name)) return err;
  environments_[name] = entries;
  return {};
}

core::Error FakeServiceManager::StartService(const std::string& name) {
  std::lock_guard lock(mu_);
  if (auto err = enter("StartService", name)) return err;
  auto* s = find(name);
  if (!s) return DoesNotExist();
  if (s->state != ServiceState::kStopped) {
    return core::Error::WithCode("An instance of the service is already running.", 1056);
  }
  s->pendingLeft = s->startPendingQueries;
  s->state = s->pendingLeft > 0 ? ServiceState::kStartPending : ServiceState::kRunning;
  return {};
}

core::Result<ServiceState> FakeServiceManager::ControlStop(const std::string& name) {
  std::lock_guard lock(mu_);
  if (auto err = enter("ControlStop", name)) return err;
  auto* s = find(name);
  if (!s) return DoesNotExist();
  if (s->state == ServiceState::kStopped) return NotActive();
  if (s->state == ServiceState::kStopPending) return s->state;
  if (s->stopPendingQueries && *s->stopPendingQueries == 0) {
    s->state = ServiceState::kStopped;
  } else {
    s->state = ServiceState::kStopPending;
    s->pendingLeft = s->stopPendingQueries.value_or(0);
  }
  return s->state;
}

core::Result<ServiceState> FakeServiceManager::QueryState(const std::string& name) {
  std::lock_guard lock(mu_);
  if (auto err = enter("QueryState", name)) return err;
  auto* s = find(name);
  if (!s) return DoesNotExist();
  const ServiceState answer = s->state;
  if (s->state == ServiceState::kStopPending && s->stopPendingQueries) {
    if (--s->pendingLeft <= 0) s->state = ServiceState::kStopped;
  } else if (s->state == ServiceState::kStartPending) {
    if (--s->pendingLeft <= 0) s->state = ServiceState::kRunning;
  }
  return answer;
}

std::optional<std::string> FakeServiceManager::KillTimeoutText() {
  std::lock_guard lock(mu_);
  calls_.push_back("KillTimeoutText");
  return killTimeout_;
}

core::Error FakeServiceManager::RegisterEventSource(const std::string& name) {
  std::lock_guard lock(mu_);
  if (auto err = enter("RegisterEventSource", name)) return err;
  if (!eventSources_.insert(name).second) {
    return core::Error::New("registry key already exists");
  }
  return {};
}

core::Error FakeServiceManager::RemoveEventSource(const std::string& name) {
  std::lock_guard lock(mu_);
  if (auto err = enter("RemoveEventSource", name)) return err;
  if (!eventSources_.erase(name))
    return core::Error::WithCode("The system cannot find the file specified.", 2);
  return {};
}

core::Error FakeServiceManager::ReportEvent(const std::string& name, SystemEventType type, uint32_t eventID,
                                            const std::string& text) {
  std::lock_guard lock(mu_);
  if (auto err = enter("ReportEvent", name)) return err;
  events_.push_back({name, type, eventID, text});
  return {};
}

bool FakeServiceManager::StartedAsService() {
  std::lock_guard lock(mu_);
  return startedAsService_;
}

class FakeServiceManager::Control : public ServiceControl {
 public:
  explicit Control(FakeServiceManager& owner) : owner_(owner) {}
  void Report(ServiceState state, bool acceptsStop) override {
    std::lock_guard lock(owner_.mu_);
    owner_.reported_.emplace_back(state, acceptsStop);
  }
  ControlRequest Next() override {
    std::unique_lock lock(owner_.mu_);
    owner_.requestsReady_.wait(lock, [&] { return !owner_.requests_.empty(); });
    const ControlRequest r = owner_.requests_.front();
    owner_.requests_.pop_front();
    return r;
  }

 private:
  FakeServiceManager& owner_;
};

core::Error FakeServiceManager::RunDispatcher(const std::string& name, const ServiceMain& main) {
  {
    std::lock_guard lock(mu_);
    if (auto err = enter("RunDispatcher", name)) return err;
  }
  Control control(*this);
  const uint32_t code = main(control);
  std::lock_guard lock(mu_);
  reported_.emplace_back(ServiceState::kStopped, false);
  calls_.push_back("ServiceExit " + std::to_string(code));
  return {};
}

}  // namespace ostrel::platform::fake
