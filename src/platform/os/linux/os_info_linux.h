#pragma once
// The os-release and uname readings behind ReadOSIdentity, exposed so that tests can feed recorded
// files and machine names.

#include <string>
#include <string_view>
#include <vector>

#include "platform/os/os_info.h"

namespace ostrel::platform {

// Fills name, full and version from os-release text (os-release(5): KEY=value lines, values
// optionally quoted with shell escapes): full from PRETTY_NAME, else NAME; name from NAME, else
// PRETTY_NAME; version from VERSION_ID. The other fields are left as they are.
void ApplyOSRelease(std::string_view text, OSIdentity& id);

// The identity from the first readable file of `osReleasePaths`, with the kernel release.
OSIdentity ReadOSIdentityFrom(const std::vector<std::string>& osReleasePaths);

// The event spelling of a uname machine name ("x86_64" gives "amd64").
std::string ArchitectureFromMachine(std::string_view machine);

}  // namespace ostrel::platform
