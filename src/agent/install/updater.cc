#include "agent/install/updater.h"

#include <filesystem>
#include <fstream>
#include <system_error>

#include "agent/config/config.h"
#include "agent/install/install.h"
#include "agent/install/semver.h"
#include "agent/install/signature.h"
#include "core/log.h"
#include "core/ticker.h"
#include "core/value.h"
#include "json/decoder.h"
#include "platform/os_type.h"

extern char** environ;  // NOLINT: the agent's own environment, inherited by the checked executable

namespace ostrel::agent::install {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kDownloadPath = "/v1/xdr-agent/download/";
constexpr std::string_view kVersionPrefix = "Version: ";

std::string downloadDirectory() { return config::JoinPath(config::DataDirectory(), "downloads"); }

// "v1/xdr-agent/download/<file>" with empty and "." segments dropped and ".." taking back the one
// before it, so that a channel name cannot point outside the download path.
std::string cleanPath(std::string_view path) {
  std::vector<std::string_view> segments;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view segment = path.substr(start, end - start);
    if (segment == "..") {
      if (!segments.empty()) segments.pop_back();
    } else if (!segment.empty() && segment != ".") {
      segments.push_back(segment);
    }
    start = end + 1;
  }
  std::string out;
  for (const auto& s : segments) {
    out += '/';
    out += s;
  }
  return out;
}

std::string trimTrailingSlashes(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

core::Error textMember(const core::Value& object, const char* key, std::string& out) {
  const core::Value* v = object.Find(key);
  if (v == nullptr || v->IsNull()) return {};
  if (!v->IsString()) return core::Error::New(std::string("json: member \"") + key + "\" is not a string");
  out = v->AsString();
  return {};
}

}  // namespace

core::Result<AgentVersion> DecodeAgentVersion(std::string_view json) {
  core::Value value;
  if (core::Error err = json::Decode(json, value)) return err;
  if (!value.IsMap()) return core::Error::New("json: a release description must be an object");
  AgentVersion release;
  for (auto [key, out] : {std::pair{"name", &release.Name}, std::pair{"version", &release.Version},
                          std::pair{"signature", &release.Signature}}) {
    if (core::Error err = textMember(value, key, *out)) return err;
  }
  // Not used, and of no fixed type across servers: kept only when it is text.
  if (const core::Value* d = value.Find("distribution"); d != nullptr && d->IsString()) {
    release.Distribution = d->AsString();
  }
  return release;
}

std::vector<std::string> ReleaseDescriptionNames(std::string_view channel) {
  const std::string os(platform::OSType());
  std::vector<std::string> names{"agent-latest-release-" + os + ".json"};
  if (!channel.empty()) names.push_back("agent-latest-release-" + std::string(channel) + "-" + os + ".json");
  return names;
}

bool IsBareFileName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find_first_of("\\/:") == std::string_view::npos;
}

bool VersionOutputMatches(std::string_view output, std::string_view version) {
  if (!output.starts_with(kVersionPrefix)) return false;
  output.remove_prefix(kVersionPrefix.size());
  if (version.empty() || !output.starts_with(version)) return false;
  output.remove_prefix(version.size());
  return output.empty() || output[0] == '+' || output[0] == '\n' || output[0] == '\r';
}

Updater::Updater(core::Context context, service::Service* agent, std::optional<ServiceHandle> watchdog,
                 UpdaterOptions options)
    : context_(std::move(context)),
      agent_(agent),
      watchdog_(std::move(watchdog)),
      options_(std::move(options)) {
  if (options_.CurrentVersion.empty()) options_.CurrentVersion = config::AgentVersion();
  if (options_.PublicKeyPEM.empty()) options_.PublicKeyPEM = config::ServerPublicKey();
  if (!options_.Spawner) options_.Spawner = platform::NewProcessSpawner();
  if (!options_.HTTPClient) options_.HTTPClient = utils::NewHTTPClientWithoutKeepAlive();
  if (!options_.ServerURL) options_.ServerURL = [] { return config::GetServerURL(); };
}

std::string Updater::FilePath(const AgentVersion& release) {
  return config::JoinPath(downloadDirectory(), release.Name);
}

utils::HTTPRequest Updater::request(std::string url) const {
  utils::HTTPRequest req;
  req.URL = std::move(url);
  req.Context = context_;
  req.Headers = {{"User-Agent", config::UserAgent()}, {"Ostrel-Agent-ID", *config::AgentID()}};
  return req;
}

std::optional<AgentVersion> Updater::fetchDescription(const std::string& fileName) {
  const std::string url =
      trimTrailingSlashes(options_.ServerURL()) + cleanPath("v1/xdr-agent/download/" + fileName);
  auto res = options_.HTTPClient->Do(request(url));
  if (!res.ok()) {
    log::Error().Err(res.error()).Msg("Failed to contact update server");
    return std::nullopt;
  }
  if (res->StatusCode != 200) {
    log::Error().Int("status_code", res->StatusCode).Msg("Response returned an error status code");
    return std::nullopt;
  }
  if (res->BodyError) {
    log::Error().Err(res->BodyError).Msg("Error reading response body");
    return std::nullopt;
  }
  auto release = DecodeAgentVersion(res->Body);
  if (!release.ok()) {
    log::Error().Err(release.error()).Msg("Error deserializing json");
    return std::nullopt;
  }
  return *release;
}

std::optional<AgentVersion> Updater::latestVersion() {
  std::optional<AgentVersion> latest;
  for (const std::string& name : ReleaseDescriptionNames(config::GetString(config::kReleaseChannel))) {
    auto release = fetchDescription(name);
    if (!release) continue;
    if (!latest || CompareVersions(release->Version, latest->Version) > 0) latest = std::move(release);
  }
  return latest;
}

bool Updater::download(const AgentVersion& release) {
  // The name becomes a local file name: it must not reach outside the download directory.
  if (!IsBareFileName(release.Name)) {
    log::Error().Str("name", release.Name).Msg("Release name is not a bare file name");
    return false;
  }
  const std::string filePath = FilePath(release);
  std::ofstream file(filePath, std::ios::binary | std::ios::trunc);
  if (!file) {
    log::Error().Str("file_path", filePath).Msg("Failed to create file on disk");
    return false;
  }
  std::error_code ec;
  fs::permissions(filePath, fs::perms::owner_read | fs::perms::owner_write, ec);

  const std::string url = options_.ServerURL() + std::string(kDownloadPath) + release.Name;
  log::Info().Str("url", url).Msg("Downloading new agent version");
  options_.HTTPClient->SetTimeout(kDownloadTimeout);
  utils::HTTPRequest req = request(url);
  req.AcceptCompressed = false;
  bool writeFailed = false;
  req.OnBody = [&](std::string_view piece) {
    file.write(piece.data(), static_cast<std::streamsize>(piece.size()));
    writeFailed = !file;
    return !writeFailed;
  };
  auto res = options_.HTTPClient->Do(req);
  if (!res.ok()) {
    log::Error().Err(res.error()).Msg("Failed to download the new agent binary");
    return false;
  }
  if (res->StatusCode != 200) {
    log::Error().Int("status_code", res->StatusCode).Msg("Response returned an error status code");
    return false;
  }
  file.close();
  if (res->BodyError || writeFailed || !file) {
    log::Error()
        .Err(res->BodyError ? res->BodyError : core::Error::New("write " + filePath + " failed"))
        .Msg("Failed to write the agent to disk");
    return false;
  }
  return true;
}

bool Updater::validateExecutable(const AgentVersion& release) {
  const std::string path = FilePath(release);
  std::error_code ec;
  fs::permissions(path, fs::perms::owner_all, fs::perm_options::replace, ec);
  if (ec) {
    log::Error()
        .Str("error", ec.message())
        .Str("file_path", path)
        .Msg("Impossible to set the file as executable");
    return false;
  }
  platform::SpawnRequest req{.argv = {path, "--version"}, .env = {}};
  for (char** e = environ; e && *e; ++e) req.env.emplace_back(*e);
  auto out = options_.Spawner->Run(context_, req);
  if (!out.ok()) {
    log::Error().Err(out.error()).Msg("Impossible to run the new executable");
    return false;
  }
  if (out->exitCode != 0) {
    log::Error().Int("exit_code", out->exitCode).Msg("The new executable failed to report its version");
    return false;
  }
  return VersionOutputMatches(out->stdoutText, release.Version);
}

void Updater::installNewVersion(const AgentVersion& release) {
  log::Info().Msg("Installing new version");
  if (!moveExecutable(FilePath(release))) log::Error().Msg("Copying the new executable failed");
}

bool Updater::UpdateIfNeeded() {
  const std::string dir = downloadDirectory();
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (!ec) fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace, ec);
  if (ec) {
    log::Error()
        .Str("error", ec.message())
        .Str("download_dir", dir)
        .Msg("Impossible to create download directory");
    return false;
  }

  auto latest = latestVersion();
  if (!latest) return false;
  if (CompareVersions(options_.CurrentVersion, latest->Version) >= 0) {
    log::Info().Str("version", options_.CurrentVersion).Msg("Agent is up to date");
    return false;
  }
  log::Info()
      .Str("latest", latest->Version)
      .Str("current", options_.CurrentVersion)
      .Msg("Agent must be updated");
  if (!download(*latest)) {
    log::Error().Msg("Downloading the file failed");
    return false;
  }
  if (!ValidateSignature(FilePath(*latest), latest->Signature, options_.PublicKeyPEM)) {
    log::Error().Msg("Signature is not valid");
    return false;
  }
  if (!validateExecutable(*latest)) {
    log::Error().Msg("Could not validate binary");
    return false;
  }
  installNewVersion(*latest);
  return true;
}

void Updater::restartWatchdog() {
  if (watchdog_) (void)watchdog_->service->Restart();
}

bool Updater::WatchForUpdate(core::Duration period) {
  if (UpdateIfNeeded()) return true;
  core::Ticker ticker(period);
  while (ticker.Wait(context_)) {
    if (UpdateIfNeeded()) {
      restartWatchdog();
      return true;
    }
  }
  log::Info().Msg("Stopping updater Watcher");
  return false;
}

void Updater::ManualUpdate() {
  log::Info().Msg("Starting manual update");
  log::Info().Msg("Current version is " + options_.CurrentVersion);
  if (!UpdateIfNeeded()) return;
  log::Info().Msg("Restarting service");
  restartWatchdog();
  core::Error err = agent_ ? agent_->Restart() : service::ErrNoServiceSystem;
  if (err) log::Error().Err(err).Msg("Error while restarting the service");
}

std::unique_ptr<Updater> NewUpdater(core::Context context, service::Service* agent,
                                    const service::Host& host) {
  std::optional<ServiceHandle> watchdog;
  if (auto handle = NewServiceHandle(ControlOnlyObject(), WatchdogServiceConfig(InstalledExecutable()), host);
      handle.ok()) {
    watchdog = std::move(*handle);
  }
  return std::make_unique<Updater>(std::move(context), agent, std::move(watchdog));
}

}  // namespace ostrel::agent::install
