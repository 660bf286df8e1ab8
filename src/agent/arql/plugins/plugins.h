#pragma once
// The response plugins: the only actions a query of the management server can take on the host.
// Each reports failures as rows with Failed true (never as engine errors) and writes its rows into
// an unbuffered stream, abandoning a send when the query's context ends.
//
// The plugins reach the host only through the injected platform facilities, so tests can run them
// against fakes; ResponsePlugins() builds the set for this host in registration order.
//
// Thread-safety: every plugin may be called from several queries at once.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/arql/engine/engine.h"
#include "agent/arql/plugins/docker_client.h"
#include "platform/process_info.h"
#include "platform/process_spawn.h"

namespace ostrel::agent::arql::plugins {

struct ExecPluginArgs {
  LazyArg Environment;  // evaluated when the command is built; a dictionary
  std::string Separator;
  std::vector<std::string> Arguments;
};

struct KillProcessArgs {
  int64_t Pid = 0;
};

struct ListProcessesPluginArgs {};

struct DockerPluginArgs {
  Dict Env;
  std::string Image;
  std::optional<std::vector<std::string>> Cmd;
};

// Columns of a row, in order: Failed, Error, Stdout, Stderr, ReturnCode.
struct ExecResult {
  bool Failed = false;
  std::string Error;
  std::string Stdout;
  std::string Stderr;
  int64_t ReturnCode = 0;
  Value ToRow() const;
};

// Columns: Failed, Error, Success.
struct KillProcessResult {
  bool Failed = false;
  std::string Error;
  bool Success = false;
  Value ToRow() const;
};

// Columns: Failed, Error, Name, CommandLine, Status, UIDs, GIDs, Groups, CreateTime, Pid, Parent,
// NumThreads.
struct ProcessResult {
  bool Failed = false;
  std::string Error;
  std::string Name;
  std::string CommandLine;
  std::string Status;
  std::vector<int32_t> UIDs;
  std::vector<int32_t> GIDs;
  std::vector<int32_t> Groups;
  int64_t CreateTime = 0;  // milliseconds since the Unix epoch
  int32_t Pid = 0;
  int32_t Parent = 0;
  int32_t NumThreads = 0;
  Value ToRow() const;
};

// Columns: Failed, Error, Stdout, Stderr.
struct DockerResult {
  bool Failed = false;
  std::string Error;
  std::string Stdout;
  std::string Stderr;
  Value ToRow() const;
};

// The agent's settings that shape a container: its proxy and its extra CA bundle.
struct DockerSettings {
  std::string HTTPProxyURL;
  std::vector<std::string> NoProxyDomains;
  std::string CABundlePath;
};

// Where the agent's CA bundle appears inside a container.
inline constexpr const char* kContainerCABundle = "/etc/ssl/certs/custom_bundle.crt";

// The container's environment: the query's `env` entries with text values, then the proxy and CA
// variables the settings and the agent's environment (read through `getenv`) call for, each added
// only when neither its lower-case nor its upper-case spelling is already present.
std::vector<std::string> getEnvVariables(const Dict& env, const DockerSettings& settings,
                                         const std::function<const char*(const char*)>& getenv);

// The state name for the one-letter process state, empty for a letter outside the known set.
std::string StatusName(const std::string& state);

PluginPtr NewExecPlugin(std::shared_ptr<platform::ProcessSpawner> spawner);
PluginPtr NewKillProcessPlugin(std::shared_ptr<platform::ProcessInfo> processes);
PluginPtr NewListProcessesPlugin(std::shared_ptr<platform::ProcessInfo> processes);

// `client` may be null: each call then makes its own from the agent's environment. `settings` is
// read once per call.
PluginPtr NewDockerPlugin(std::shared_ptr<DockerClient> client, std::function<DockerSettings()> settings);

// exec, list_processes, kill_process and docker over the host's facilities, in this order.
std::vector<PluginPtr> ResponsePlugins();

}  // namespace ostrel::agent::arql::plugins
