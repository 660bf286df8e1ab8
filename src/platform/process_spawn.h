#pragma once
// Running a program without a shell and capturing its whole output, for the exec response plugin.
// posix_spawn here; CreateProcess with an argument vector on Windows.
//
// The program is argv[0]: a name without a directory part is looked up on the agent's own search
// path (PATH); the arguments are handed over as they are, never through a shell. The child gets
// exactly the environment given, standard input from the null device, and its standard output and
// standard error each on a pipe read to the end into memory.
//
// Thread-safety: a ProcessSpawner may be shared; Run may be called concurrently.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/result.h"

namespace ostrel::platform {

struct SpawnRequest {
  std::vector<std::string> argv;  // argv[0] is the program
  std::vector<std::string> env;   // "name=value" entries, the child's whole environment
};

struct SpawnOutput {
  std::string stdoutText;
  std::string stderrText;
  // The exit code as the system reports it (0 to 255 here, a 32-bit unsigned value on Windows).
  uint32_t exitCode = 0;
};

class ProcessSpawner {
 public:
  virtual ~ProcessSpawner() = default;
  // Runs the program to its end. When `ctx` ends first the process is killed and the call fails
  // with "signal: killed". Errors: the program cannot be found or started ("exec: %q: ..."), the
  // process ended by a signal ("signal: <name>"), waiting failed.
  [[nodiscard]] virtual core::Result<SpawnOutput> Run(const core::Context& ctx, const SpawnRequest& req) = 0;
};

// The host's facility.
std::unique_ptr<ProcessSpawner> NewProcessSpawner();

}  // namespace ostrel::platform
