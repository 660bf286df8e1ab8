#include "agent/install/updater.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agent/config/config.h"
#include "agent/config/config_fixture.h"
#include "agent/install/release_signing.h"
#include "agent/install/semver.h"
#include "agent/install/signature.h"
#include "core/log.h"
#include "platform/fake/service_manager_fake.h"
#include "service/fake_host.h"
#include "support/eventually.h"
#include "support/running_http_server.h"

namespace ostrel::agent::install {
namespace {

namespace fs = std::filesystem;
using testing::Padding;
using testing::ReleaseKey;

constexpr const char* kGeneral = "/v1/xdr-agent/download/agent-latest-release-linux.json";
constexpr const char* kBeta = "/v1/xdr-agent/download/agent-latest-release-beta-linux.json";

// A release executable: a script that reports `version` the way the agent does.
std::string script(const std::string& version, int exitCode = 0) {
  return "#!/bin/sh\necho 'Version: " + version + "'\necho 'Agent ID: test'\nexit " +
         std::to_string(exitCode) + "\n";
}

std::string description(std::string name, const std::string& version, const std::string& signature) {
  for (size_t at = name.find('\\'); at != std::string::npos; at = name.find('\\', at + 2))
    name.insert(at, 1, '\\');
  return R"({"name":")" + name + R"(","version":")" + version + R"(","signature":")" + signature +
         R"(","distribution":"linux-amd64"})";
}

// The release side of a management server: fixed answers by path, every request recorded.
class ReleaseServer {
 public:
  struct Answer {
    int status = 200;
    std::string body;
    // Send the headers for the whole body, then only this many bytes and close the connection.
    std::optional<size_t> cutAfter{};
  };

  ReleaseServer() {
    http_.server.Get(R"(/.*)", [this](const httplib::Request& req, httplib::Response& res) {
      Answer answer{404, "not found"};
      {
        std::lock_guard lock(mu_);
        requests_.push_back(req.path);
        agentIDs_.push_back(req.get_header_value("Ostrel-Agent-ID"));
        userAgents_.push_back(req.get_header_value("User-Agent"));
        if (auto it = answers_.find(req.path); it != answers_.end()) answer = it->second;
      }
      res.status = answer.status;
      if (!answer.cutAfter) {
        res.set_content(answer.body, "application/octet-stream");
        return;
      }
      const size_t cut = *answer.cutAfter;
      res.set_content_provider(answer.body.size(), "application/octet-stream",
                               [body = answer.body, cut](size_t offset, size_t, httplib::DataSink& sink) {
                                 if (offset >= cut) return false;
                                 sink.write(body.data() + offset, cut - offset);
                                 return true;
                               });
    });
    http_.start();
  }

  std::string URL() const { return "http://127.0.0.1:" + std::to_string(http_.port); }
  void Set(const std::string& path, Answer answer) {
    std::lock_guard lock(mu_);
    answers_[path] = std::move(answer);
  }
  // Publishes a signed release: its description on `descriptionPath` and the executable.
  void Publish(const std::string& descriptionPath, const std::string& name, const std::string& version,
               const std::string& executable, const std::string& signature) {
    Set(descriptionPath, {200, description(name, version, signature)});
    Set("/v1/xdr-agent/download/" + name, {200, executable});
  }
  std::vector<std::string> Requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }
  std::vector<std::string> AgentIDs() const {
    std::lock_guard lock(mu_);
    return agentIDs_;
  }
  std::vector<std::string> UserAgents() const {
    std::lock_guard lock(mu_);
    return userAgents_;
  }

 private:
  mutable std::mutex mu_;
  std::map<std::string, Answer> answers_;
  std::vector<std::string> requests_, agentIDs_, userAgents_;
  ostrel::testing::RunningHTTPServer<> http_;
};

class UpdaterTest : public config::testing::ConfigFixture {
 protected:
  void SetUp() override {
    ConfigFixture::SetUp();
    config::SetAgentID("agent-under-test");
    installed_ = InstalledExecutable();
    fs::create_directories(fs::path(installed_).parent_path());
    std::ofstream(installed_) << "installed build";
  }

  Updater newUpdater(const std::string& current = "v1.7.0", std::string publicKey = "",
                     core::Context ctx = core::Context::Background(),
                     std::optional<ServiceHandle> watchdog = std::nullopt,
                     service::Service* agent = nullptr) {
    UpdaterOptions options;
    options.CurrentVersion = current;
    options.PublicKeyPEM = publicKey.empty() ? key().PublicPEM() : std::move(publicKey);
    options.ServerURL = [url = server_.URL()] { return url; };
    return Updater(std::move(ctx), agent, std::move(watchdog), std::move(options));
  }

  static const ReleaseKey& key() { return ReleaseKey::Shared(); }
  std::string installedBytes() const { return config::testing::ConfigFixture::read(installed_); }
  static fs::path downloads() { return fs::path(config::DataDirectory()) / "downloads"; }

  ReleaseServer server_;
  std::string installed_;
};

TEST(SemverTest, Precedence) {
  struct Case {
    const char* a;
    const char* b;
    int want;  // sign of CompareVersions(a, b)
  } cases[] = {
      {"v1.7.0", "v1.7.0+0123456789abcdef0123456789abcdef01234567", 0},  // build metadata ignored
      {"v1.7.0+a", "v1.7.0+b", 0},
      {"v1.8.0", "v1.7.9", 1},
      {"v1.10.0", "v1.9.0", 1},  // numbers, not text
      {"v2", "v2.0.0", 0},       // a missing minor and patch count as 0
      {"v1.2", "v1.2.0", 0},
      {"v1.8.0-rc1", "v1.8.0", -1},  // a pre-release ranks below its release
      {"v1.8.0-alpha", "v1.8.0-alpha.1", -1},
      {"v1.8.0-alpha.1", "v1.8.0-alpha.beta", -1},  // numbers below words
      {"v1.8.0-beta.2", "v1.8.0-beta.11", -1},
      {"v1.8.0-rc.1", "v1.7.9", 1},
      {"1.8.0", "v0.0.1", -1},  // the leading "v" is required
      {"v1.08.0", "v0.0.1", -1},
      {"v1.2-rc1", "v0.0.1", -1},  // a short form takes no pre-release
      {"v1.8.0-01", "v0.0.1", -1},
      {"v1.8.0+", "v0.0.1", -1},
      {"v1.8.0-a..b", "v0.0.1", -1},
      {"", "v0.0.1", -1},
      {"garbage", "1.0", 0},  // invalid texts rank equal to each other
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    const int got = CompareVersions(c.a, c.b);
    EXPECT_EQ((got > 0) - (got < 0), c.want);
    const int back = CompareVersions(c.b, c.a);
    EXPECT_EQ((back > 0) - (back < 0), -c.want);
  }
  EXPECT_TRUE(IsValidVersion("v0.1.0+f376ae1e72f427fbe5e254535383d1f5b5e1b2d6"));
  EXPECT_FALSE(IsValidVersion("v1.8.0.1"));
}

TEST(UpdaterNamesTest, BareNamesAndVersionOutput) {
  EXPECT_EQ(ReleaseDescriptionNames(""), std::vector<std::string>{"agent-latest-release-linux.json"});
  EXPECT_EQ(
      ReleaseDescriptionNames("beta"),
      (std::vector<std::string>{"agent-latest-release-linux.json", "agent-latest-release-beta-linux.json"}));
  for (const char* bad : {"", ".", "..", "../ostrel-agent", "sub/agent", "a\\b", "c:agent", "/etc/passwd"}) {
    EXPECT_FALSE(IsBareFileName(bad)) << bad;
  }
  for (const char* good : {"ostrel-agent", "agent-v1.8.0", "...", ".hidden"})
    EXPECT_TRUE(IsBareFileName(good));

  struct Case {
    const char* output;
    bool want;
  } cases[] = {
      {"Version: v1.8.0\nAgent ID: x\n", true},
      {"Version: v1.8.0+0123abc\nAgent ID: x\n", true},
      {"Version: v1.8.0", true},
      {"Version: v1.8.0-rc1\nAgent ID: x\n", false},
      {"Version: v1.8.01\n", false},
      {"Version: v1.7.0\n", false},
      {"version: v1.8.0\n", false},
      {"\nVersion: v1.8.0\n", false},
  };
  for (const Case& c : cases) EXPECT_EQ(VersionOutputMatches(c.output, "v1.8.0"), c.want) << c.output;
}

// Which release is taken from the general and the channel descriptions, against the current version.
TEST_F(UpdaterTest, TakesTheHighestPublishedVersion) {
  struct Published {
    int status;
    std::string version;
  };
  struct Case {
    std::string name;
    std::string current;
    Published general;
    std::optional<Published> channel;  // set: ReleaseChannel "beta"
    std::optional<std::string> want;   // the version installed, none: up to date
  } cases[] = {
      {"channel 404, general 200", "v1.7.0", {200, "v1.8.0"}, Published{404, ""}, "v1.8.0"},
      {"channel newer", "v1.7.0", {200, "v1.8.0"}, Published{200, "v1.9.0"}, "v1.9.0"},
      {"channel pre-release of the general",
       "v1.7.0",
       {200, "v1.8.0"},
       Published{200, "v1.8.0-rc1"},
       "v1.8.0"},
      {"general 500, channel newer", "v1.7.0", {500, ""}, Published{200, "v1.8.0"}, "v1.8.0"},
      {"same version with build metadata",
       "v1.7.0+0123456789abcdef0123456789abcdef01234567",
       {200, "v1.7.0"},
       std::nullopt,
       std::nullopt},
      {"older release", "v1.7.0", {200, "v1.6.3"}, std::nullopt, std::nullopt},
      {"invalid release version", "v1.7.0", {200, "1.9.0"}, std::nullopt, std::nullopt},
      {"nothing published", "v1.7.0", {404, ""}, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::ofstream(installed_) << "installed build";
    config::Set(config::kReleaseChannel, c.channel ? "beta" : "");
    auto publish = [&](const char* path, const Published& p, const std::string& fileName) {
      if (p.status != 200) return server_.Set(path, {p.status, "no"});
      const std::string exe = script(p.version);
      server_.Publish(path, fileName, p.version, exe, key().SignBase64(exe));
    };
    publish(kGeneral, c.general, "agent-general");
    if (c.channel) publish(kBeta, *c.channel, "agent-beta");
    log::CaptureForTest logs;

    Updater updater = newUpdater(c.current);
    EXPECT_EQ(updater.UpdateIfNeeded(), c.want.has_value());
    if (c.want) {
      EXPECT_EQ(installedBytes(), script(*c.want));
      EXPECT_EQ(config::testing::ConfigFixture::read(installed_ + ".old"), "installed build");
      EXPECT_EQ(logs.WithMessage("Signature is valid").size(), 1u);
      EXPECT_EQ(mode(installed_), fs::perms(0755));
    } else {
      EXPECT_EQ(installedBytes(), "installed build");
      if (c.general.status == 200) {
        EXPECT_EQ(logs.WithMessage("Agent is up to date").size(), 1u);
      }
    }
    fs::remove(installed_ + ".old");
  }
  for (const auto& id : server_.AgentIDs()) EXPECT_EQ(id, "agent-under-test");
  for (const auto& ua : server_.UserAgents()) EXPECT_EQ(ua, config::UserAgent());
  EXPECT_EQ(mode(downloads()), fs::perms::owner_all);
}

// Every refusal leaves the installed executable as it was and logs why.
TEST_F(UpdaterTest, RefusedReleasesLeaveTheInstalledExecutable) {
  const std::string good = script("v1.8.0");
  struct Case {
    std::string name;
    std::string description;  // of the general release
    std::optional<ReleaseServer::Answer> executable;
    std::vector<std::string> wantLogs;
  } cases[] = {
      {"PKCS #1 v1.5 signature",
       description("agent", "v1.8.0", key().SignBase64(good, Padding::kPKCS1v15)),
       ReleaseServer::Answer{200, good},
       {"Signature verification failed", "Signature is not valid"}},
      {"tampered executable",
       description("agent", "v1.8.0", key().SignBase64(good)),
       ReleaseServer::Answer{200, good + "\necho evil\n"},
       {"Signature verification failed", "Signature is not valid"}},
      {"signature not Base64",
       description("agent", "v1.8.0", "not base64!"),
       ReleaseServer::Answer{200, good},
       {"Impossible to decode base64 signature", "Signature is not valid"}},
      {"pre-release executable",
       description("agent", "v1.8.0", key().SignBase64(script("v1.8.0-rc1"))),
       ReleaseServer::Answer{200, script("v1.8.0-rc1")},
       {"Could not validate binary"}},
      {"executable fails",
       description("agent", "v1.8.0", key().SignBase64(script("v1.8.0", 3))),
       ReleaseServer::Answer{200, script("v1.8.0", 3)},
       {"Could not validate binary"}},
      {"download refused",
       description("agent", "v1.8.0", key().SignBase64(good)),
       ReleaseServer::Answer{503, "busy"},
       {"Response returned an error status code", "Downloading the file failed"}},
      {"download interrupted",
       description("agent", "v1.8.0", key().SignBase64(good)),
       ReleaseServer::Answer{200, good, good.size() / 2},
       {"Failed to write the agent to disk", "Downloading the file failed"}},
      {"description not JSON", "<html>", std::nullopt, {"Error deserializing json"}},
      {"description of the wrong shape",
       R"({"name":"agent","version":18})",
       std::nullopt,
       {"Error deserializing json"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_.Set(kGeneral, {200, c.description});
    if (c.executable) server_.Set("/v1/xdr-agent/download/agent", *c.executable);
    log::CaptureForTest logs;
    EXPECT_FALSE(newUpdater().UpdateIfNeeded());
    EXPECT_EQ(installedBytes(), "installed build");
    EXPECT_FALSE(fs::exists(installed_ + ".old"));
    for (const auto& message : c.wantLogs) EXPECT_EQ(logs.WithMessage(message).size(), 1u) << message;
  }
}

TEST_F(UpdaterTest, ANameThatIsNotABareFileNameIsRefusedBeforeAnythingIsWritten) {
  const std::string exe = script("v1.8.0");
  // Where a name with a path would land if it were joined to the download directory.
  fs::create_directories(downloads().parent_path());
  for (const std::string name : {"../escaped", "sub/agent", "..\\escaped", "c:agent", "..", ""}) {
    SCOPED_TRACE(name);
    server_.Set(kGeneral, {200, description(name, "v1.8.0", key().SignBase64(exe))});
    log::CaptureForTest logs;
    EXPECT_FALSE(newUpdater().UpdateIfNeeded());
    EXPECT_EQ(logs.WithMessage("Downloading the file failed").size(), 1u);
    EXPECT_TRUE(fs::is_empty(downloads())) << "nothing written in the download directory";
    EXPECT_FALSE(fs::exists(fs::path(config::DataDirectory()) / "escaped"));
    EXPECT_EQ(installedBytes(), "installed build");
  }
  for (const auto& path : server_.Requests()) EXPECT_EQ(path, kGeneral) << "no executable was asked for";
}

TEST(SignatureTest, KeysAndPaddings) {
  const std::string dir = fs::temp_directory_path() / ("ostrel-signature-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const std::string file = dir + "/release";
  const std::string bytes = "release bytes\n";
  std::ofstream(file) << bytes;
  const ReleaseKey& key = ReleaseKey::Shared();

  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> ec(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"),
                                                         &EVP_PKEY_free);
  std::unique_ptr<BIO, decltype(&BIO_free_all)> bio(BIO_new(BIO_s_mem()), &BIO_free_all);
  PEM_write_bio_PUBKEY(bio.get(), ec.get());
  char* data = nullptr;
  const std::string ecPEM(data, static_cast<size_t>(BIO_get_mem_data(bio.get(), &data)));

  struct Case {
    std::string name;
    std::string path;
    std::string signature;
    std::string publicKey;
    std::string wantMessage;
  } cases[] = {
      {"PSS, salt of the digest's length", file, key.SignBase64(bytes), key.PublicPEM(),
       "Signature is valid"},
      {"PSS, longest salt", file, key.SignBase64(bytes, Padding::kPSSMaxSalt), key.PublicPEM(),
       "Signature is valid"},
      {"PKCS #1 v1.5", file, key.SignBase64(bytes, Padding::kPKCS1v15), key.PublicPEM(),
       "Signature verification failed"},
      {"another key's signature", file, ReleaseKey(2048).SignBase64(bytes), key.PublicPEM(),
       "Signature verification failed"},
      {"no file", dir + "/missing", key.SignBase64(bytes), key.PublicPEM(),
       "Failed to read the agent file from disk"},
      {"no PEM block", file, key.SignBase64(bytes), "MIIBIjANBgkqhkiG9w0BAQEFAAOC",
       "Public key is not a valid PEM block"},
      {"PEM block that is no key", file, key.SignBase64(bytes),
       "-----BEGIN PUBLIC KEY-----\nAAECAwQF\n-----END PUBLIC KEY-----\n", "Impossible to parse public key"},
      {"not an RSA key", file, key.SignBase64(bytes), ecPEM, "Impossible to assert public key type"},
      {"unpadded Base64", file, key.SignBase64(bytes).substr(0, 10), key.PublicPEM(),
       "Impossible to decode base64 signature"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log::CaptureForTest logs;
    EXPECT_EQ(ValidateSignature(c.path, c.signature, c.publicKey), c.wantMessage == "Signature is valid");
    EXPECT_EQ(logs.WithMessage(c.wantMessage).size(), 1u);
  }
  fs::remove_all(dir);

  EXPECT_EQ(DecodeBase64("aGk="), "hi");
  EXPECT_EQ(DecodeBase64(""), "");
  for (const char* bad : {"aGk", "aG=k", "aGl=", "a\nGk=", "aGk=aGk="})
    EXPECT_FALSE(DecodeBase64(bad)) << bad;
}

// The hourly watch with a short period: an up-to-date agent keeps checking; the first tick that
// installs a new version restarts the watchdog and ends the watch with true.
TEST_F(UpdaterTest, WatchInstallsAtATickAndRestartsTheWatchdog) {
  auto manager = std::make_shared<platform::fake::FakeServiceManager>();
  auto clock = std::make_shared<ostrel::testing::FakeClock>();
  platform::fake::FakeService watchdogService;
  watchdogService.definition.name = kWatchdogServiceName;
  watchdogService.state = platform::ServiceState::kRunning;
  manager->Add(watchdogService);
  auto watchdog = NewServiceHandle(ControlOnlyObject(), WatchdogServiceConfig(installed_),
                                   ostrel::testing::FakeHost(manager, clock));
  ASSERT_TRUE(watchdog.ok());

  server_.Publish(kGeneral, "agent", "v1.7.0", script("v1.7.0"), key().SignBase64(script("v1.7.0")));
  Updater updater = newUpdater("v1.7.0", "", core::Context::Background(), std::move(*watchdog));
  bool result = false;
  std::thread watch([&] { result = updater.WatchForUpdate(std::chrono::milliseconds(5)); });
  // Two checks found the agent up to date; then a new version is published.
  ASSERT_TRUE(ostrel::testing::Eventually([&] { return server_.Requests().size() >= 2; }));
  EXPECT_EQ(manager->Calls(), std::vector<std::string>{});
  const std::string next = script("v1.8.0");
  server_.Publish(kGeneral, "agent", "v1.8.0", next, key().SignBase64(next));
  watch.join();
  EXPECT_TRUE(result);
  EXPECT_EQ(installedBytes(), next);
  const auto calls = manager->Calls();
  EXPECT_NE(std::find(calls.begin(), calls.end(), std::string("StartService ") + kWatchdogServiceName),
            calls.end());
}

TEST_F(UpdaterTest, WatchEndsWithTheContext) {
  server_.Set(kGeneral, {404, "no"});
  auto [ctx, cancel] = core::WithCancel(core::Context::Background());
  Updater updater = newUpdater("v1.7.0", "", ctx);
  log::CaptureForTest logs;
  bool result = true;
  std::thread watch([&] { result = updater.WatchForUpdate(std::chrono::hours(1)); });
  ASSERT_TRUE(ostrel::testing::Eventually([&] { return server_.Requests().size() >= 1; }));
  cancel();
  watch.join();
  EXPECT_FALSE(result);
  EXPECT_EQ(logs.WithMessage("Stopping updater Watcher").size(), 1u);
  EXPECT_EQ(server_.Requests().size(), 1u) << "the next check is an hour away";
}

TEST_F(UpdaterTest, ManualUpdateRestartsBothServices) {
  auto manager = std::make_shared<platform::fake::FakeServiceManager>();
  auto clock = std::make_shared<ostrel::testing::FakeClock>();
  for (const char* name : {kWatchdogServiceName, kAgentServiceName}) {
    platform::fake::FakeService s;
    s.definition.name = name;
    s.state = platform::ServiceState::kRunning;
    manager->Add(s);
  }
  const service::Host host = ostrel::testing::FakeHost(manager, clock);
  auto agent = NewServiceHandle(ControlOnlyObject(), AgentServiceConfig(), host);
  auto watchdog = NewServiceHandle(ControlOnlyObject(), WatchdogServiceConfig(installed_), host);
  ASSERT_TRUE(agent.ok() && watchdog.ok());
  const std::string next = script("v1.8.0");
  server_.Publish(kGeneral, "agent", "v1.8.0", next, key().SignBase64(next));

  log::CaptureForTest logs;
  newUpdater("v1.7.0", "", core::Context::Background(), std::move(*watchdog), agent->service.get())
      .ManualUpdate();
  EXPECT_EQ(logs.WithMessage("Current version is v1.7.0").size(), 1u);
  EXPECT_EQ(logs.WithMessage("Restarting service").size(), 1u);
  EXPECT_TRUE(logs.WithMessage("Error while restarting the service").empty());
  std::vector<std::string> starts;
  for (const auto& call : manager->Calls()) {
    if (call.starts_with("StartService")) starts.push_back(call);
  }
  EXPECT_EQ(starts, (std::vector<std::string>{std::string("StartService ") + kWatchdogServiceName,
                                              std::string("StartService ") + kAgentServiceName}));

  // Without a service system the new version is in place and the restart is reported as failed.
  const std::string later = script("v1.9.0");
  server_.Publish(kGeneral, "agent", "v1.9.0", later, key().SignBase64(later));
  newUpdater("v1.8.0").ManualUpdate();
  EXPECT_EQ(installedBytes(), later);
  EXPECT_EQ(logs.WithMessage("Error while restarting the service").size(), 1u);
}

}  // namespace
}  // namespace ostrel::agent::install
