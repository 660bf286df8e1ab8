#include <memory>
#include <vector>

#include "agent/arql/plugins/plugins.h"
#include "agent/config/config.h"

namespace ostrel::agent::arql::plugins {

std::vector<PluginPtr> ResponsePlugins() {
  std::shared_ptr<platform::ProcessInfo> processes = platform::NewProcessInfo();
  return {NewExecPlugin(platform::NewProcessSpawner()), NewListProcessesPlugin(processes),
          NewKillProcessPlugin(processes), NewDockerPlugin(nullptr, [] {
            return DockerSettings{config::GetString(config::kHTTPProxyURL),
                                  config::GetStringSlice(config::kNoProxyDomains),
                                  config::GetString(config::kCABundlePath)};
          })};
}

}  // namespace ostrel::agent::arql::plugins
