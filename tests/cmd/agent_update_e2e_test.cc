// Self-update as a user sees it: an agent installed in a scratch root finds the next version
// published on ostrel-devserver, downloads it, verifies and checks it, replaces itself (keeping the
// old executable as ".old") and exits with status 0 for its supervisor to start the new one; a
// spoiled release (one byte changed after signing, or a download cut short) is refused and the
// installed agent stays as it was.

#include <gtest/gtest.h>
#include <httplib.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "cmd/child_process.h"
#include "core/value.h"
#include "json/decoder.h"

namespace {

namespace fs = std::filesystem;
using ostrel::testing::Binary;
using ostrel::testing::Child;
using ostrel::testing::WaitFor;

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Compared piece by piece: the agent is a large file.
bool sameBytes(const fs::path& a, const fs::path& b) {
  std::error_code ec;
  if (fs::file_size(a, ec) != fs::file_size(b, ec) || ec) return false;
  std::ifstream fa(a, std::ios::binary), fb(b, std::ios::binary);
  return std::equal(std::istreambuf_iterator<char>(fa), {}, std::istreambuf_iterator<char>(fb));
}

class AgentUpdateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* key = std::getenv("OSTREL_DEV_SIGNING_KEY");
    if (key == nullptr || *key == '\0')
      GTEST_SKIP() << "a build with a release key has no development key to sign with";
    std::string tmpl = (fs::temp_directory_path() / "ostrel-update-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;

    server_ = std::make_unique<Child>(
        Binary("ostrel-devserver"),
        std::vector<std::string>{"--state-dir", (root_ / "devserver").string(), "--release-signing-key", key},
        std::vector<std::string>{});
    std::string line;
    while ((serverURL_.empty() || controlPort_ == 0) && server_->ReadErr(line)) {
      // "management listening on https://127.0.0.1:<port> (and http://127.0.0.1:<port>)"
      if (line.find("management listening on") != std::string::npos) {
        const size_t at = line.find("(and ");
        if (at != std::string::npos) serverURL_ = line.substr(at + 5, line.find(')', at) - at - 5);
      }
      // "control listening on http://127.0.0.1:<port>"
      if (const size_t at = line.find("control listening on http://127.0.0.1:"); at != std::string::npos) {
        controlPort_ =
            std::atoi(line.c_str() + at + std::string_view("control listening on http://127.0.0.1:").size());
      }
    }
    ASSERT_FALSE(serverURL_.empty());
    ASSERT_NE(controlPort_, 0);

    // Installed as `ostrel-agent install` leaves it: the executable in the installation directory
    // and a configuration naming the management server.
    installed_ = root_ / "opt/ostrel/endpoint-agent/ostrel-agent";
    fs::create_directories(installed_.parent_path());
    fs::copy_file(Binary("ostrel-agent"), installed_);
    const fs::path configDir = root_ / "etc/ostrel/endpoint-agent";
    fs::create_directories(configDir);
    std::ofstream(configDir / "config.yaml") << "serverurl: " << serverURL_ << "\nroles: [event-collector]\n";
  }

  void TearDown() override {
    if (server_) {
      server_->Interrupt();
      server_->Wait();
    }
    if (!root_.empty()) fs::remove_all(root_);
  }

  // Publishes the next version as the general release; returns the executable's name.
  std::string publish() {
    httplib::Client control("127.0.0.1", controlPort_);
    const std::string body = std::string(R"({"version":")") + OSTREL_NEXT_AGENT_VERSION +
                             R"(","executable":")" + OSTREL_NEXT_AGENT + R"("})";
    auto res = control.Post("/control/releases", body, "application/json");
    EXPECT_TRUE(res && res->status == 200) << (res ? res->body : "no answer");
    ostrel::core::Value v;
    EXPECT_FALSE(ostrel::json::Decode(res ? res->body : "", v));
    const auto* name = v.Find("name");
    return name && name->IsString() ? name->AsString() : "";
  }
  void spoil(const std::string& name, const std::string& how) {
    httplib::Client control("127.0.0.1", controlPort_);
    auto res = control.Post("/control/releases/spoil",
                            R"({"name":")" + name + R"(","spoil":")" + how + R"("})", "application/json");
    ASSERT_TRUE(res && res->status == 200) << (res ? res->body : "no answer");
  }

  std::unique_ptr<Child> startInstalled() {
    return std::make_unique<Child>(
        installed_.string(), std::vector<std::string>{},
        std::vector<std::string>{"OSTREL_ROOT=" + root_.string()},
        Child::Output{(root_ / "agent.out").string(), (root_ / "agent.err").string()});
  }
  fs::path logFile() const { return root_ / "var/log/ostrel/endpoint-agent/agent.log"; }
  bool logHas(const std::string& fragment) const {
    return readFile(logFile()).find(fragment) != std::string::npos;
  }

  fs::path root_;
  fs::path installed_;
  std::string serverURL_;
  int controlPort_ = 0;
  std::unique_ptr<Child> server_;
};

TEST_F(AgentUpdateTest, AnInstalledAgentReplacesItselfAndExitsForItsSupervisor) {
  publish();
  auto agent = startInstalled();
  ASSERT_TRUE(WaitFor([&] { return !agent->Running(); }, std::chrono::minutes(2)))
      << "the agent did not end after the update\n"
      << readFile(logFile());
  EXPECT_EQ(agent->Wait(), 0);
  const std::string log = readFile(logFile());
  for (const char* message : {"Agent must be updated", "Signature is valid", "Installing new version",
                              "Exiting service so it can be restarted by the system"}) {
    EXPECT_NE(log.find(std::string("\"message\":\"") + message + "\""), std::string::npos) << message << "\n"
                                                                                           << log;
  }
  EXPECT_TRUE(sameBytes(installed_, OSTREL_NEXT_AGENT)) << "the new version is in place";
  EXPECT_TRUE(sameBytes(installed_.string() + ".old", Binary("ostrel-agent"))) << "the old one is kept";
  EXPECT_EQ(fs::status(installed_).permissions() & fs::perms::mask, fs::perms(0755));

  // The supervisor starts the service again: now on the new executable, which finds itself current.
  fs::resize_file(logFile(), 0);
  auto restarted = startInstalled();
  ASSERT_TRUE(WaitFor([&] { return logHas("\"message\":\"Agent is up to date\""); }, std::chrono::minutes(1)))
      << readFile(logFile());
  EXPECT_TRUE(logHas(std::string("\"agent_version\":\"") + OSTREL_NEXT_AGENT_VERSION + "+next\""))
      << readFile(logFile());
  restarted->Interrupt();
  EXPECT_EQ(restarted->Wait(), 0);
}

TEST_F(AgentUpdateTest, ASpoiledReleaseLeavesTheInstalledAgentAsItWas) {
  struct Case {
    const char* spoil;
    const char* wantLog;
  } cases[] = {
      {"flip", "Signature is not valid"},
      {"cut", "Failed to write the agent to disk"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.spoil);
    spoil(publish(), c.spoil);
    if (fs::exists(logFile())) fs::resize_file(logFile(), 0);
    auto agent = startInstalled();
    ASSERT_TRUE(WaitFor([&] { return logHas(std::string("\"message\":\"") + c.wantLog + "\""); },
                        std::chrono::minutes(1)))
        << readFile(logFile());
    // The attempt is over; the agent runs on and tries again at the next hourly check.
    EXPECT_TRUE(agent->Running());
    agent->Interrupt();
    EXPECT_EQ(agent->Wait(), 0);
    EXPECT_TRUE(sameBytes(installed_, Binary("ostrel-agent")));
    EXPECT_FALSE(fs::exists(installed_.string() + ".old"));
    EXPECT_FALSE(logHas("\"message\":\"Installing new version\""));
  }
}

}  // namespace
