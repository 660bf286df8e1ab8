#pragma once
// Self-update: asks the management server for the latest release description, compares versions,
// downloads the new executable into DataDirectory/downloads (owner-only), verifies its RSA-PSS
// signature against the key built into the agent (ServerPublicKey), runs it once with "--version"
// to check that it is the release it claims to be, and puts it in place of the installed
// executable with moveExecutable (the one it replaces kept as ".old"). The agent service watches
// hourly and exits once a new version is in place, so that the service manager restarts it on the
// new executable; `ostrel-agent update` runs one update and restarts the services itself.
//
// Requests: GET <server URL>/v1/xdr-agent/download/<file> for the descriptions
// ("agent-latest-release-<os>.json", and "agent-latest-release-<channel>-<os>.json" when
// ReleaseChannel is set) and for the executable, with "User-Agent" and "Ostrel-Agent-ID". Every
// failure is logged and ends the attempt; downloads stay until the next start of the agent service
// empties the directory.
//
// Thread-safety: an Updater belongs to one task (the update watcher, or the `update` command); the
// executable check starts a child process and waits for it.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/install/definitions.h"
#include "agent/utils/http_client.h"
#include "core/context.h"
#include "core/duration.h"
#include "core/result.h"
#include "platform/process_spawn.h"
#include "service/service.h"

namespace ostrel::agent::install {

// A release description as the server publishes it.
struct AgentVersion {
  std::string Name;          // "name": file name of the executable on the server and on disk
  std::string Version;       // "version": semantic version
  std::string Signature;     // "signature": Base64 RSA-PSS signature of the executable
  std::string Distribution;  // "distribution": read, not used
};

// Members that are absent or null read as empty; members of another type than text are an error,
// as is a body that is not one JSON object.
[[nodiscard]] core::Result<AgentVersion> DecodeAgentVersion(std::string_view json);

// The description files asked for, in order: the general one, then the channel's when `channel`
// is not empty.
std::vector<std::string> ReleaseDescriptionNames(std::string_view channel);

// A bare file name: not empty, not "." or "..", and without "\", "/" or ":".
bool IsBareFileName(std::string_view name);

// True when the "--version" output of an executable names exactly `version`: it begins with
// "Version: " and `version`, and what follows on that line is nothing or build metadata ("+...").
// A pre-release or a longer version with the same beginning ("v1.8.0-rc1", "v1.8.01" for "v1.8.0")
// does not match.
bool VersionOutputMatches(std::string_view output, std::string_view version);

// What an updater takes from the process, replaceable in tests.
struct UpdaterOptions {
  std::string CurrentVersion{};                         // empty: config::AgentVersion()
  std::string PublicKeyPEM{};                           // empty: config::ServerPublicKey()
  std::shared_ptr<platform::ProcessSpawner> Spawner{};  // null: the host's
  std::shared_ptr<utils::HTTPClient> HTTPClient{};      // null: one without keep-alive
  std::function<std::string()> ServerURL{};             // null: config::GetServerURL
};

// The limit on the whole download of an executable; it stays raised for the updater's later
// requests.
inline constexpr std::chrono::seconds kDownloadTimeout{600};
// How often the agent service checks for a new version.
inline constexpr std::chrono::hours kUpdateCheckPeriod{1};

class Updater {
 public:
  // `agent` is the agent service that ManualUpdate restarts and `watchdog` the watchdog service of
  // it; either may be empty (no service system), and a restart of an empty handle fails. The
  // context ends the watch and cancels the request or child process in progress.
  Updater(core::Context context, service::Service* agent, std::optional<ServiceHandle> watchdog,
          UpdaterOptions options = {});

  // One update now: "Starting manual update", "Current version is <version>"; when a new version
  // was put in place, "Restarting service", the watchdog restarted (its error ignored), then the
  // agent service ("Error while restarting the service" when that fails).
  void ManualUpdate();
  // UpdateIfNeeded at once, then at every tick of `period` until the context ends ("Stopping
  // updater Watcher", false). True once a new version is in place; after a tick's update the
  // watchdog is restarted first (its error ignored).
  bool WatchForUpdate(core::Duration period);
  // True when a newer version was downloaded, verified and validated (and its installation
  // attempted: a failed copy is logged as "Copying the new executable failed").
  bool UpdateIfNeeded();

  // DataDirectory/downloads/<name>.
  static std::string FilePath(const AgentVersion& release);

 private:
  std::optional<AgentVersion> latestVersion();
  std::optional<AgentVersion> fetchDescription(const std::string& fileName);
  bool download(const AgentVersion& release);
  bool validateExecutable(const AgentVersion& release);
  void installNewVersion(const AgentVersion& release);
  void restartWatchdog();
  utils::HTTPRequest request(std::string url) const;

  core::Context context_;
  service::Service* agent_;
  std::optional<ServiceHandle> watchdog_;
  UpdaterOptions options_;
};

// The updater of the agent service over `host`: the HTTP client without keep-alive, and the
// watchdog service handle for it (empty when the host has no service system).
std::unique_ptr<Updater> NewUpdater(core::Context context, service::Service* agent,
                                    const service::Host& host);

}  // namespace ostrel::agent::install
