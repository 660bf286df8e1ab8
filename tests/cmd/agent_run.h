#pragma once
// One agent installation for a test of the real executable: a temporary OSTREL_ROOT with a
// development configuration (event-collector role, one tailed log file under its own intake key),
// the agent started in the foreground with its output in files, and views of what it leaves on
// disk (spool files, its log file).

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "cmd/child_process.h"
#include "core/uuid.h"

namespace ostrel::testing {

class AgentRun {
 public:
  // The intake key of the agent's own events (its log lines) and of the tailed file's lines.
  static constexpr const char* kAgentKey = "agent-key";
  static constexpr const char* kLogsKey = "logs-key";

  AgentRun() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "ostrel-delivery-XXXXXX").string();
    EXPECT_NE(mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    std::ofstream(TailedFile()).flush();
  }
  ~AgentRun() {
    if (!::testing::Test::HasFailure()) std::filesystem::remove_all(root_);
  }
  AgentRun(const AgentRun&) = delete;
  AgentRun& operator=(const AgentRun&) = delete;

  const std::filesystem::path& Root() const { return root_; }
  std::filesystem::path TailedFile() const { return root_ / "app.log"; }
  std::filesystem::path AgentLogFile() const { return root_ / "var/log/ostrel/endpoint-agent/agent.log"; }
  // The spool directory of an intake key: the UUID version 5 of the key in the agent's namespace.
  std::filesystem::path SpoolDir(const std::string& intakeKey) const {
    static const core::Uuid kNamespace = core::Uuid::Parse("542d6c2c-99c9-4809-bdd3-e4886894e07a").value();
    return root_ / "var/lib/ostrel/endpoint-agent/events" / core::Uuid::NewV5(kNamespace, intakeKey).String();
  }

  // Writes config.yaml; `extra` is appended as more YAML lines.
  void Configure(const std::string& intakeURL, int maxNumEvents, const std::string& flushInterval,
                 const std::string& extra = "") {
    const std::filesystem::path dir = root_ / "etc/ostrel/endpoint-agent";
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "config.yaml") << "intakekey: " << kAgentKey << "\n"
                                       << "roles: [event-collector]\n"
                                       << "intakebatchurl: " << intakeURL << "\n"
                                       << "maxnumevents: " << maxNumEvents << "\n"
                                       << "flushinterval: " << flushInterval << "\n"
                                       << "statsfrequency: 1h\n"
                                       << "logfiles:\n"
                                       << "  - filepath: " << TailedFile().string() << "\n"
                                       << "    intakekey: " << kLogsKey << "\n"
                                       << extra;
    // A test agent never asks a real deployment for a release; the update tests opt in.
    if (extra.find("disableautoupdate") == std::string::npos)
      std::ofstream(dir / "config.yaml", std::ios::app) << "\ndisableautoupdate: true\n";
  }

  // Starts ostrel-agent in the foreground; its standard output and error go to files in the root.
  std::unique_ptr<Child> Start() {
    return std::make_unique<Child>(
        Binary("ostrel-agent"), std::vector<std::string>{},
        std::vector<std::string>{"OSTREL_ROOT=" + root_.string()},
        Child::Output{(root_ / "agent.out").string(), (root_ / "agent.err").string()});
  }

  // Appends "<prefix><i>" for i in [from, to) to the tailed file, one line each; returns the lines.
  std::vector<std::string> AppendLines(const std::string& prefix, int from, int to) {
    std::vector<std::string> lines;
    std::ofstream out(TailedFile(), std::ios::app);
    for (int i = from; i < to; ++i) {
      lines.push_back(prefix + std::to_string(i));
      out << lines.back() << "\n";
    }
    return lines;
  }

  // Names of the spool files ("events_*.json") of an intake key, in name order.
  std::vector<std::string> SpoolFiles(const std::string& intakeKey) const {
    std::vector<std::string> names;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(SpoolDir(intakeKey), ec), end; !ec && it != end;
         it.increment(ec)) {
      const std::string name = it->path().filename().string();
      if (name.starts_with("events_") && name.ends_with(".json")) names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  std::string AgentLog() const { return ReadFile(AgentLogFile()); }

  static std::string ReadFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }

 private:
  std::filesystem::path root_;
};

}  // namespace ostrel::testing
