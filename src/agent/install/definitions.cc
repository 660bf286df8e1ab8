#include "agent/install/definitions.h"

#include "agent/config/config.h"
#include "platform/agent_paths.h"

namespace ostrel::agent::install {

service::KeyValue ServiceOptions() {
  return service::KeyValue{
      {service::kOptionOnFailure, "restart"},
      {service::kOptionStartType, "automatic"},
      {service::kOptionOnFailureDelayDuration, "100ms"},
  };
}

std::string InstalledExecutable() {
  return config::JoinPath(config::InstallDirectory(), platform::AgentExecutableName());
}

service::Config AgentServiceConfig() {
  service::Config c;
  c.Name = kAgentServiceName;
  c.DisplayName = kAgentDisplayName;
  c.Description = kAgentDescription;
  c.Executable = InstalledExecutable();
  c.Option = ServiceOptions();
  return c;
}

service::Config WatchdogServiceConfig(const std::string& executable) {
  service::Config c;
  c.Name = kWatchdogServiceName;
  c.DisplayName = kWatchdogDisplayName;
  c.Description = kWatchdogDescription;
  c.Arguments = {kWatchdogArgument};
  c.Executable = executable;
  c.Option = ServiceOptions();
  return c;
}

core::Result<ServiceHandle> NewServiceHandle(std::unique_ptr<service::Interface> object,
                                             service::Config config, const service::Host& host) {
  auto svc = service::New(*object, std::move(config), host);
  if (!svc.ok()) return svc.error();
  return ServiceHandle{std::move(object), std::move(*svc)};
}

namespace {
class ControlOnly : public service::Interface {
 public:
  core::Error Start(service::Service&) override {
    return core::Error::New("this handle only controls the service; it does not run it");
  }
  core::Error Stop(service::Service&) override {
    return core::Error::New("this handle only controls the service; it does not run it");
  }
};
}  // namespace

std::unique_ptr<service::Interface> ControlOnlyObject() { return std::make_unique<ControlOnly>(); }

}  // namespace ostrel::agent::install
