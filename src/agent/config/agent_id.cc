#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <string>

#include "agent/config/config.h"
#include "agent/config/store_internal.h"
#include "core/errorf.h"
#include "platform/host_info.h"

namespace ostrel::agent::config {
namespace {

// The application name mixed into the machine identity, so that the agent's identifier cannot be
// traced back to the host's own identifier.
constexpr std::string_view kApplicationName = "OSTREL";

void setHostname() {
  auto host = platform::HostName();
  SetHostname(host.ok() ? std::move(*host) : std::string());
}

}  // namespace

std::string AgentIDFromMachineID(std::string_view machineID) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), machineID.data(), static_cast<int>(machineID.size()),
       reinterpret_cast<const unsigned char*>(kApplicationName.data()), kApplicationName.size(), mac, &len);
  static const char* kHex = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  for (unsigned int i = 0; i < len; ++i) {
    out.push_back(kHex[mac[i] >> 4]);
    out.push_back(kHex[mac[i] & 15]);
  }
  return out;
}

core::Result<std::string> GetAgentID() {
  auto stored = internal::ReadFile(JoinPath(ConfigDirectory(), kAgentIDFileName));
  if (stored.ok()) return std::move(*stored);
  auto machine = platform::MachineID();
  if (!machine.ok()) return core::Errorf("machineid: {}", machine.error());
  return AgentIDFromMachineID(*machine);
}

std::string UserAgent() { return std::string(kAgentServiceName) + "/" + std::string(AgentVersion()); }

core::Error InitProcessValues() {
  InitDirectories();
  auto id = GetAgentID();
  if (!id.ok()) return core::Errorf("could not determine AgentID: {}", id.error());
  SetAgentID(std::move(*id));
  setHostname();
  return {};
}

void InitProcessValuesWithoutAgentID() {
  InitDirectories();
  setHostname();
}

}  // namespace ostrel::agent::config
