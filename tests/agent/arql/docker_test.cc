#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "agent/arql/plugins/plugins.h"
#include "fake_docker_engine.h"

namespace ostrel::agent::arql::plugins {
namespace {

using testing::EngineRequest;
using testing::EngineResponse;
using testing::FakeDockerEngine;

std::string frame(char stream, const std::string& payload) {
  std::string f = {stream, 0, 0, 0};
  const auto n = static_cast<uint32_t>(payload.size());
  f += {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
        static_cast<char>(n)};
  return f + payload;
}

// An engine whose every call succeeds except the one whose "METHOD path-prefix" is in `failures`.
FakeDockerEngine::Handler engine(std::map<std::string, EngineResponse> failures = {}) {
  return [failures](const EngineRequest& r) -> EngineResponse {
    for (const auto& [prefix, resp] : failures) {
      if ((r.method + " " + r.target).rfind(prefix, 0) == 0) return resp;
    }
    if (r.target == "/_ping") return {200, "OK", "text/plain"};
    if (r.target.find("/images/create") != std::string::npos) return {200, R"({"status":"Pulling"})"};
    if (r.target.find("/containers/create") != std::string::npos) return {201, R"({"Id":"c0ffee"})"};
    if (r.target.find("/wait") != std::string::npos) return {200, R"({"StatusCode":3})"};
    if (r.target.find("/logs") != std::string::npos) {
      return {200, frame(1, "hi\n") + frame(2, "oops\n") + frame(1, "there\n"),
              "application/vnd.docker.raw-stream"};
    }
    return {204, ""};
  };
}

class DockerPluginTest : public ::testing::Test {
 protected:
  std::vector<std::string> Run(const std::string& args, DockerSettings settings = {}) {
    ::setenv("DOCKER_HOST", ("unix://" + engine_->SocketPath()).c_str(), 1);
    ::unsetenv("DOCKER_API_VERSION");
    std::vector<PluginPtr> plugins = BuiltinPlugins();
    plugins.push_back(NewDockerPlugin(nullptr, [settings] { return settings; }));
    ScopePtr scope = NewScope(BuiltinFunctions(), std::move(plugins));
    auto st = Parse("SELECT * FROM docker(" + args + ")");
    EXPECT_TRUE(st.ok());
    std::vector<std::string> out;
    auto rows = Evaluate(core::Context::Background(), *st, scope);
    while (auto row = rows->Next(core::Context::Background())) out.push_back(ToJSON(*row));
    scope->Close();
    ::unsetenv("DOCKER_HOST");
    return out;
  }
  std::vector<std::string> Calls() const {
    std::vector<std::string> out;
    for (const auto& r : engine_->Requests()) out.push_back(r.method + " " + r.target);
    return out;
  }
  void Serve(std::map<std::string, EngineResponse> failures = {}) {
    engine_ = std::make_unique<FakeDockerEngine>(engine(std::move(failures)));
  }

  std::unique_ptr<FakeDockerEngine> engine_;
};

TEST_F(DockerPluginTest, RunsTheContainerAndRemovesIt) {
  Serve();
  auto rows = Run("image='alpine', cmd=['echo', 'hi'], env=dict(A='1', N=2)", {"", {}, "/etc/agent/ca.pem"});
  EXPECT_EQ(
      rows,
      (std::vector<std::string>{R"({"Failed":false,"Error":"","Stdout":"hi\nthere\n","Stderr":"oops\n"})"}));
  // The version is negotiated down to the engine's; the image without a tag pulls "latest".
  EXPECT_EQ(Calls(),
            (std::vector<std::string>{"GET /_ping", "POST /v1.41/images/create?fromImage=alpine&tag=latest",
                                      "POST /v1.41/containers/create", "POST /v1.41/containers/c0ffee/start",
                                      "POST /v1.41/containers/c0ffee/wait?condition=not-running",
                                      "GET /v1.41/containers/c0ffee/logs?stdout=1&stderr=1",
                                      "DELETE /v1.41/containers/c0ffee?force=1&v=0"}));
  const std::string create = engine_->Requests()[2].body;
  EXPECT_EQ(
      create,
      R"({"Image":"alpine","Env":["A=1","REQUESTS_CA_BUNDLE=/etc/ssl/certs/custom_bundle.crt",)"
      R"("CURL_CA_BUNDLE=/etc/ssl/certs/custom_bundle.crt","SSL_CERT_FILE=/etc/ssl/certs/custom_bundle.crt"],)"
      R"("Cmd":["echo","hi"],"Tty":false,"HostConfig":{"Binds":["/etc/agent/ca.pem:/etc/ssl/certs/custom_bundle.crt"]}})");
}

TEST_F(DockerPluginTest, FailuresBecomeOneRow) {
  struct Case {
    const char* name;
    std::map<std::string, EngineResponse> failures;
    std::string row;
    bool removed;
  } cases[] = {
      {"pull",
       {{"POST /v1.41/images/create", {404, R"({"message":"pull access denied for alpine"})"}}},
       R"({"Failed":true,"Error":"Docker: Error pulling the image","Stdout":"",)"
       R"("Stderr":"Error pulling the image: Error response from daemon: pull access denied for alpine"})",
       false},
      {"create",
       {{"POST /v1.41/containers/create", {500, R"({"message":"no space"})"}}},
       R"({"Failed":true,"Error":"Docker: Error creating the container","Stdout":"",)"
       R"("Stderr":"Error creating the container: Error response from daemon: no space"})",
       false},
      {"start",
       {{"POST /v1.41/containers/c0ffee/start", {500, R"({"message":"bad cmd"})"}}},
       R"({"Failed":true,"Error":"Docker: Error starting the container","Stdout":"",)"
       R"("Stderr":"Error starting the container: Error response from daemon: bad cmd"})",
       true},
      {"logs",
       {{"GET /v1.41/containers/c0ffee/logs", {200, std::string("\x01\0\0\0\0\0\0\x09short", 13)}}},
       R"({"Failed":true,"Error":"Docker: Error retrieving container logs","Stdout":"",)"
       R"("Stderr":"Error retrieving container logs: unexpected EOF"})",
       true},
  };
  for (auto& c : cases) {
    Serve(c.failures);
    EXPECT_EQ(Run("image='alpine'"), (std::vector<std::string>{c.row})) << c.name;
    const auto calls = Calls();
    EXPECT_EQ(!calls.empty() && calls.back() == "DELETE /v1.41/containers/c0ffee?force=1&v=0", c.removed)
        << c.name;
  }
}

TEST_F(DockerPluginTest, ArgumentAndClientErrors) {
  Serve();
  EXPECT_EQ(
      Run("cmd=['x']"),
      (std::vector<std::string>{R"({"Failed":true,"Error":"Error parsing args","Stdout":"","Stderr":""})"}));
  EXPECT_TRUE(Calls().empty());

  std::vector<PluginPtr> plugins = BuiltinPlugins();
  plugins.push_back(NewDockerPlugin(nullptr, [] { return DockerSettings{}; }));
  ScopePtr scope = NewScope(BuiltinFunctions(), std::move(plugins));
  ::setenv("DOCKER_HOST", "ssh://somewhere", 1);
  auto st = Parse("SELECT Error, Stderr FROM docker(image='alpine')");
  ASSERT_TRUE(st.ok());
  auto rows = Evaluate(core::Context::Background(), *st, scope);
  auto row = rows->Next(core::Context::Background());
  ::unsetenv("DOCKER_HOST");
  ASSERT_TRUE(row.has_value());
  EXPECT_EQ(
      ToJSON(*row),
      R"({"Error":"Docker: Error creating client","Stderr":"Error creating client: unable to parse docker host \"ssh://somewhere\""})");
}

TEST(DockerEnv, AddsProxyAndCAVariablesOnlyWhenAbsent) {
  const std::map<std::string, std::string> agentEnv = {
      {"no_proxy", "agent.local"}, {"SSL_CERT_FILE", "/x.pem"}, {"HTTPS_PROXY", "http://agent-proxy"}};
  auto getenv = [&](const char* name) -> const char* {
    auto it = agentEnv.find(name);
    return it == agentEnv.end() ? nullptr : it->second.c_str();
  };
  Dict given{{"HTTP_PROXY", "http://mine"}, {"COUNT", int64_t{3}}};
  DockerSettings settings{"http://proxy:3128", {"a.example", "b.example"}, ""};
  EXPECT_EQ(getEnvVariables(given, settings, getenv),
            (std::vector<std::string>{"HTTP_PROXY=http://mine", "https_proxy=http://proxy:3128",
                                      "all_proxy=http://proxy:3128", "no_proxy=a.example,b.example",
                                      "ssl_cert_file=/x.pem"}));
  // Without settings the agent's own variables are passed on under their lower-case names.
  EXPECT_EQ(getEnvVariables(Dict{}, DockerSettings{}, getenv),
            (std::vector<std::string>{"https_proxy=http://agent-proxy", "no_proxy=agent.local",
                                      "ssl_cert_file=/x.pem"}));
}

TEST(DockerLogs, DemultiplexesFrames) {
  std::string out, err;
  EXPECT_FALSE(DemuxLogs(frame(2, "e1") + frame(1, "o1") + frame(2, "e2"), out, err));
  EXPECT_EQ(out, "o1");
  EXPECT_EQ(err, "e1e2");
  std::string o2, e2;
  EXPECT_EQ(DemuxLogs(std::string("\x01\0\0", 3), o2, e2).Message(), "unexpected EOF");
  EXPECT_EQ(DemuxLogs(frame(7, "x"), o2, e2).Message(), "Unrecognized input header: 7");
}

}  // namespace
}  // namespace ostrel::agent::arql::plugins
