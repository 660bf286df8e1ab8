#pragma once
// Facts about the host the agent identifies itself with: the machine identity (a stable identifier
// fixed at OS installation: the registry's MachineGuid on Windows, /etc/machine-id here), the host
// name, and the addresses of the network interfaces.
//
// Thread-safety: free functions without shared state.

#include <string>
#include <vector>

#include "core/result.h"

namespace ostrel::platform {

// The machine identity as text, without surrounding white space.
[[nodiscard]] core::Result<std::string> MachineID();

// The computer's host name.
[[nodiscard]] core::Result<std::string> HostName();

// Every address of every network interface, each in the text form "<address>/<prefix length>"
// ("10.0.0.5/24", "fe80::1/64"), in the order the system lists them.
[[nodiscard]] core::Result<std::vector<std::string>> InterfaceAddresses();

}  // namespace ostrel::platform
