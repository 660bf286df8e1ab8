#include "agent/config/identity.h"

#include <mutex>

namespace ostrel::generated {
extern const std::string_view kAgentVersion;
}

namespace ostrel::agent::config {
namespace {

template <class T>
class Shared {
 public:
  std::shared_ptr<const T> Get() const {
    std::lock_guard lock(mu_);
    return value_;
  }
  void Set(T v) {
    auto next = std::make_shared<const T>(std::move(v));
    std::lock_guard lock(mu_);
    value_.swap(next);
  }

 private:
  mutable std::mutex mu_;
  std::shared_ptr<const T> value_ = std::make_shared<const T>();
};

Shared<std::string>& agentID() {
  static Shared<std::string> v;
  return v;
}
Shared<std::string>& hostname() {
  static Shared<std::string> v;
  return v;
}
Shared<IPList>& hostIPs() {
  static Shared<IPList> v;
  return v;
}

}  // namespace

std::string_view AgentVersion() { return generated::kAgentVersion; }

std::shared_ptr<const std::string> AgentID() { return agentID().Get(); }
void SetAgentID(std::string id) { agentID().Set(std::move(id)); }

std::shared_ptr<const std::string> Hostname() { return hostname().Get(); }
void SetHostname(std::string name) { hostname().Set(std::move(name)); }

std::shared_ptr<const IPList> HostIPs() { return hostIPs().Get(); }
void SetHostIPs(IPList ips) { hostIPs().Set(std::move(ips)); }

}  // namespace ostrel::agent::config
