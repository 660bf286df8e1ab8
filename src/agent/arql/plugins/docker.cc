#include <cctype>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "agent/arql/plugins/plugins.h"
#include "core/log.h"

namespace ostrel::agent::arql::plugins {
namespace {

// A removal that must happen even when the query's context has ended.
constexpr core::Duration kRemoveTimeout = std::chrono::minutes(1);

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}
std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Dict::Find would also match other spellings; the rule looks at exactly two.
bool hasKey(const Dict& d, const std::string& key) {
  for (const auto& [k, v] : d.Items()) {
    if (k == key) return true;
  }
  return false;
}

void setEnvIfNotExists(Dict& env, const std::string& name, const std::string& value) {
  if (hasKey(env, lower(name)) || hasKey(env, upper(name))) return;
  env.Set(name, Value(value));
}

Value failureRow(const std::string& step, const core::Error& err) {
  log::Error().Err(err).Msg("Docker: " + step);
  DockerResult r;
  r.Failed = true;
  r.Error = "Docker: " + step;
  r.Stderr = step + ": " + err.Message();
  return r.ToRow();
}

Value runContainer(DockerClient& client, const core::Context& ctx, const DockerPluginArgs& args,
                   const DockerSettings& settings) {
  if (core::Error err = client.ImagePull(ctx, args.Image)) return failureRow("Error pulling the image", err);

  ContainerSpec container;
  container.Image = args.Image;
  container.Cmd = args.Cmd.value_or(std::vector<std::string>{});
  if (!settings.CABundlePath.empty()) container.Binds.push_back(settings.CABundlePath + ":" + kContainerCABundle);
  container.Env = getEnvVariables(args.Env, settings, [](const char* n) { return std::getenv(n); });

  auto id = client.ContainerCreate(ctx, container);
  if (!id) return failureRow("Error creating the container", id.error());
  struct Remover {
    DockerClient& client;
    const std::string& id;
    ~Remover() {
      auto [removeCtx, cancel] = core::WithTimeout(core::Context::Background(), kRemoveTimeout);
      if (core::Error err = client.ContainerRemove(removeCtx, id)) {
        log::Error().Err(err).Str("container", id).Msg("Docker: Error removing the container");
      }
      cancel();
    }
  } remover{client, *id};

  if (core::Error err = client.ContainerStart(ctx, *id))
    return failureRow("Error starting the container", err);
  if (core::Error err = client.ContainerWait(ctx, *id)) {
    return failureRow("Error waiting for the container to finish", err);
  }
  auto logs = client.ContainerLogs(ctx, *id);
  if (!logs) return failureRow("Error retrieving container logs", logs.error());
  DockerResult r;
  if (core::Error err = DemuxLogs(*logs, r.Stdout, r.Stderr)) {
    return failureRow("Error retrieving container logs", err);
  }
  log::Debug().Str("Stdout", r.Stdout).Str("StdErr", r.Stderr).Msg("Result");
  return r.ToRow();
}

}  // namespace

std::vector<std::string> getEnvVariables(const Dict& given, const DockerSettings& settings,
                                         const std::function<const char*(const char*)>& getenv) {
  Dict env = given;
  if (!settings.HTTPProxyURL.empty()) {
    for (const char* name : {"http_proxy", "https_proxy", "all_proxy"}) {
      setEnvIfNotExists(env, name, settings.HTTPProxyURL);
    }
  }
  if (!settings.NoProxyDomains.empty()) {
    std::string joined;
    for (const auto& d : settings.NoProxyDomains) joined += (joined.empty() ? "" : ",") + d;
    setEnvIfNotExists(env, "no_proxy", joined);
  }
  if (!settings.CABundlePath.empty()) {
    for (const char* name : {"REQUESTS_CA_BUNDLE", "CURL_CA_BUNDLE", "SSL_CERT_FILE"}) {
      setEnvIfNotExists(env, name, kContainerCABundle);
    }
  }
  for (const char* name : {"http_proxy", "https_proxy", "all_proxy", "no_proxy", "ssl_cert_file",
                           "curl_ca_bundle", "requests_ca_bundle"}) {
    if (const char* v = getenv(name)) setEnvIfNotExists(env, name, v);
    if (const char* v = getenv(upper(name).c_str())) setEnvIfNotExists(env, name, v);
  }
  std::vector<std::string> out;
  for (const auto& [name, value] : env.Items()) {
    if (value.IsString()) out.push_back(name + "=" + value.AsString());
  }
  return out;
}

Value DockerResult::ToRow() const {
  return Dict{{"Failed", Failed}, {"Error", Error}, {"Stdout", Stdout}, {"Stderr", Stderr}};
}

PluginPtr NewDockerPlugin(std::shared_ptr<DockerClient> client, std::function<DockerSettings()> settings) {
  return MakePlugin<DockerPluginArgs>(
      "docker", "Runs a docker container",
      ArgParser<DockerPluginArgs>()
          .Optional("env", &DockerPluginArgs::Env, "Environment variables pass to the docker container.")
          .Required("image", &DockerPluginArgs::Image, "Image to use for the container.")
          .Optional("cmd", &DockerPluginArgs::Cmd, "Command to run."),
      [client, settings](const PluginCall&, const core::Error& argsErr, DockerPluginArgs& args,
                         RowSender& out) {
        if (argsErr) {
          log::Error().Err(argsErr).Msg("Docker: Error extracting args");
          DockerResult r;
          r.Failed = true;
          r.Error = "Error parsing args";
          out.Send(r.ToRow());
          return;
        }
        log::Info()
            .Str("Image", args.Image)
            .Strs("cmd", args.Cmd.value_or(std::vector<std::string>{}))
            .Msg("Docker: Running container");
        std::shared_ptr<DockerClient> c = client;
        if (!c) {
          auto made = NewDockerClientFromEnv();
          if (!made) {
            out.Send(failureRow("Error creating client", made.error()));
            return;
          }
          c = std::move(*made);
        }
        out.Send(runContainer(*c, out.Context(), args, settings()));
      });
}

}  // namespace ostrel::agent::arql::plugins
