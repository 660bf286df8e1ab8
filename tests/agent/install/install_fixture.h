#pragma once
// A scratch OSTREL_ROOT with the scripted service manager: the installer's environment made of the
// fake host, a program to install, a recorded enrolment and exits turned into exceptions, and the
// process's log lines kept for inspection.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "agent/config/config.h"
#include "agent/install/install.h"
#include "core/log.h"
#include "service/fake_host.h"

namespace ostrel::agent::install::testing {

namespace fs = std::filesystem;

// Thrown where the process would have ended.
struct Exited {
  int status;
};

class LogCapture : public log::Writer {
 public:
  void Write(log::Level, std::string_view line) override {
    std::lock_guard lock(mu_);
    lines_.emplace_back(line);
  }
  std::string All() const {
    std::lock_guard lock(mu_);
    std::string out;
    for (const auto& l : lines_) out += l;
    return out;
  }
  bool Has(std::string_view message) const {
    return All().find("\"message\":\"" + std::string(message) + "\"") != std::string::npos;
  }
  void Clear() {
    std::lock_guard lock(mu_);
    lines_.clear();
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

inline void throwFatal() { throw Exited{1}; }

class InstallFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "ostrel-install-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    setenv("OSTREL_ROOT", root_.c_str(), 1);
    for (const char* name : {"SERVERURL", "INTAKEBATCHURL", "CNCENABLED"}) unsetenv(name);
    config::InitDirectories();
    config::ResetForTest();
    previousCwd_ = fs::current_path();
    fs::create_directories(root_ / "cwd");
    fs::current_path(root_ / "cwd");

    fs::create_directories(root_ / "download");
    source_ = root_ / "download" / "ostrel-agent";
    std::ofstream(source_) << "new build";

    logs_ = std::make_shared<LogCapture>();
    log::SetOutputs({logs_});
    log::SetFatalHook(&throwFatal);

    env_.host = ostrel::testing::FakeHost(manager_, clock_);
    env_.executablePath = [this]() -> core::Result<std::string> { return source_.string(); };
    env_.enroll = [this](const cnc::Config& c) {
      enrolments_.push_back(c);
      return enrollError_;
    };
    env_.writeConfig = [] { return config::WriteConfig(); };
    env_.consoleLogging = [] {};
    env_.exit = [](int status) { throw Exited{status}; };
  }
  void TearDown() override {
    log::SetFatalHook(nullptr);
    log::SetOutputs({});
    fs::current_path(previousCwd_);
    config::ResetForTest();
    fs::remove_all(root_);
  }

  AgentServiceFactory agentFactory() {
    return [this] { return NewServiceHandle(ControlOnlyObject(), AgentServiceConfig(), env_.host); };
  }
  ServiceHandle handle(service::Config config) {
    auto h = NewServiceHandle(ControlOnlyObject(), std::move(config), env_.host);
    EXPECT_TRUE(h.ok());
    return std::move(*h);
  }
  // Runs the installer; the exit status it ended with, or -1 when it returned.
  int runInstall(args::InstallCmd cmd) {
    try {
      Install(std::move(cmd), agentFactory(), env_);
      return -1;
    } catch (const Exited& e) {
      return e.status;
    }
  }

  static std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }
  static fs::perms mode(const fs::path& p) { return fs::status(p).permissions() & fs::perms::mask; }
  fs::path installed() const { return InstalledExecutable(); }

  fs::path root_, previousCwd_, source_;
  std::shared_ptr<platform::fake::FakeServiceManager> manager_ =
      std::make_shared<platform::fake::FakeServiceManager>();
  std::shared_ptr<ostrel::testing::FakeClock> clock_ = std::make_shared<ostrel::testing::FakeClock>();
  std::shared_ptr<LogCapture> logs_;
  Env env_;
  std::vector<cnc::Config> enrolments_;
  core::Error enrollError_;
};

}  // namespace ostrel::agent::install::testing
