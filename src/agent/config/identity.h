#pragma once
// The agent's process-wide identity values. Set during start-up, before any producer runs; the
// command channel later replaces the agent ID with its certificate name, and the host-address
// refresher replaces the address list as a whole. Readers get shared, immutable snapshots, so an
// event can take a value without copying or allocating.
//
// Thread-safety: every function is safe from any thread.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::agent::config {

// "v<project version>+<40-hex git revision>", fixed at build time.
std::string_view AgentVersion();

std::shared_ptr<const std::string> AgentID();
void SetAgentID(std::string id);

// Empty when the host name could not be read.
std::shared_ptr<const std::string> Hostname();
void SetHostname(std::string name);

using IPList = std::vector<std::string>;
std::shared_ptr<const IPList> HostIPs();
void SetHostIPs(IPList ips);

}  // namespace ostrel::agent::config
