#pragma once
// The identity of the running operating system, as the statistics events report it, and the
// machine architecture in the spelling those events use.
//
// Windows reads the product name and version from the registry's CurrentVersion key; Linux reads
// /etc/os-release (falling back to /usr/lib/os-release) and uname.
//
// Thread-safety: free functions without shared state.

#include <string>

namespace ostrel::platform {

struct OSIdentity {
  std::string family{};    // the OS word ("windows", "linux")
  std::string platform{};  // the OS word
  std::string type{};      // the OS word
  std::string name{};      // product name; empty when it cannot be read
  std::string full{};      // product name; empty when it cannot be read
  std::string version{};   // version text; empty when it cannot be read
  std::string kernel{};    // kernel release; empty where the OS has none to report
};

// Reads the identity once. Never fails: the three OS-word fields are always set, each other field
// stays empty when its source cannot be read.
OSIdentity ReadOSIdentity();

// The architecture the host runs: "amd64" on x86-64, "arm64", "386", "arm"; another machine name
// as the system spells it.
std::string Architecture();

}  // namespace ostrel::platform
