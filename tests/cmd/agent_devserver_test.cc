// The real executables on 127.0.0.1: ostrel-agent in the foreground against ostrel-devserver.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>

#include "cmd/child_process.h"
#include "core/value.h"
#include "json/decoder.h"

namespace {

namespace fs = std::filesystem;
using ostrel::testing::Binary;
using ostrel::testing::Child;

TEST(AgentDevserverTest, StatisticsEventsFromTheRunningAgentReachTheIntake) {
  std::string tmpl = (fs::temp_directory_path() / "ostrel-e2e-XXXXXX").string();
  ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
  const fs::path root = tmpl;

  Child server(Binary("ostrel-devserver"), {"--port", "0", "--state-dir", (root / "devserver").string()}, {});
  std::string line, url;
  while (url.empty() && server.ReadErr(line)) {
    std::smatch m;
    if (std::regex_search(line, m, std::regex(R"(http://127\.0\.0\.1:\d+/batch)"))) url = m.str();
  }
  ASSERT_FALSE(url.empty()) << "the development server did not report its address";

  const fs::path configDir = root / "etc/ostrel/endpoint-agent";
  fs::create_directories(configDir);
  std::ofstream(configDir / "config.yaml") << "intakekey: e2e-key\n"
                                              "roles: [event-collector]\n"
                                              "intakebatchurl: "
                                           << url
                                           << "\n"
                                              "maxnumevents: 2\n"
                                              "flushinterval: 50ms\n"
                                              "statsfrequency: 100ms\n";

  Child agent(Binary("ostrel-agent"), {}, {"OSTREL_ROOT=" + root.string()});
  // The server prints one line per received event; read until a statistics event arrived.
  ostrel::core::Value stats;
  int events = 0;
  while (server.ReadOut(line)) {
    ++events;
    ostrel::core::Value v;
    ASSERT_FALSE(ostrel::json::Decode(line, v)) << line;
    const auto* ostrel = v.Find("ostrel");
    if (ostrel && ostrel->Find("agent")) {
      stats = v;
      break;
    }
  }
  agent.Interrupt();
  EXPECT_EQ(agent.Wait(), 0);

  ASSERT_TRUE(stats.IsMap()) << "no statistics event after " << events << " events";
  const auto& agentStats = *stats.Find("ostrel")->Find("agent");
  EXPECT_NE(agentStats.Find("cpu_usage"), nullptr) << "written even when 0";
  ASSERT_NE(agentStats.Find("memory_usage"), nullptr);
  ASSERT_NE(agentStats.Find("heap_size"), nullptr);
  const auto* host = stats.Find("ostrel")->Find("host");
  ASSERT_NE(host, nullptr);
  ASSERT_NE(host->Find("memory_total"), nullptr);
  EXPECT_NE(stats.Find("host")->Find("uptime"), nullptr);
  EXPECT_EQ(stats.Find("host")->Find("os")->Find("type")->AsString(), "linux");
  EXPECT_EQ(stats.Find("agent")->Find("id")->IsString(), true);

  server.Interrupt();
  server.Wait();
  fs::remove_all(root);
}

}  // namespace
