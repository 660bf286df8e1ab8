#pragma once
// A thin client of the container engine's HTTP API, with exactly the calls the docker response
// plugin makes. NewDockerClientFromEnv follows the container tools' conventions: DOCKER_HOST for the
// engine address ("unix:///var/run/docker.sock" when unset here; "tcp://host:port" also works),
// DOCKER_API_VERSION to fix the API version (otherwise negotiated with the engine on first use),
// DOCKER_CERT_PATH and DOCKER_TLS_VERIFY for TLS over tcp.
//
// Every call gives up when its context ends. Engine errors read "Error response from daemon: " and
// the engine's message.
//
// Thread-safety: a client belongs to one plugin call at a time.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/result.h"

namespace ostrel::agent::arql::plugins {

struct ContainerSpec {
  std::string Image;
  std::vector<std::string> Env;    // "name=value"
  std::vector<std::string> Cmd;    // empty: the image's default command
  std::vector<std::string> Binds;  // "host:container"; empty: no host configuration
};

class DockerClient {
 public:
  virtual ~DockerClient() = default;
  // Pulls the image and reads the progress stream to its end (its content is not examined).
  [[nodiscard]] virtual core::Error ImagePull(const core::Context& ctx, const std::string& image) = 0;
  // The new container's ID. No terminal, name, network settings or platform.
  [[nodiscard]] virtual core::Result<std::string> ContainerCreate(const core::Context& ctx,
                                                                  const ContainerSpec& container) = 0;
  [[nodiscard]] virtual core::Error ContainerStart(const core::Context& ctx, const std::string& id) = 0;
  // Waits for the condition "not-running".
  [[nodiscard]] virtual core::Error ContainerWait(const core::Context& ctx, const std::string& id) = 0;
  // Standard output and standard error, not following, in the engine's multiplexed form.
  [[nodiscard]] virtual core::Result<std::string> ContainerLogs(const core::Context& ctx,
                                                                const std::string& id) = 0;
  // Forced removal; volumes are kept.
  [[nodiscard]] virtual core::Error ContainerRemove(const core::Context& ctx, const std::string& id) = 0;
};

[[nodiscard]] core::Result<std::unique_ptr<DockerClient>> NewDockerClientFromEnv();

// Splits the multiplexed log stream (frames of an 8-byte header: stream 1 or 2, three zero bytes, a
// big-endian 32-bit length; then the payload) into standard output and standard error.
[[nodiscard]] core::Error DemuxLogs(std::string_view raw, std::string& out, std::string& err);

}  // namespace ostrel::agent::arql::plugins
