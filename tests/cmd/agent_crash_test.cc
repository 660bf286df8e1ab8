// A crash at any moment never costs a batch that reached the disk: the agent is killed (SIGKILL)
// at random moments while lines flow and the intake is down, so batches are being spooled; then
// ostrel-devserver comes up and the agent runs again. Every spool file must decode, and every
// batch that was on disk must arrive at the intake.

#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cmd/agent_run.h"
#include "cmd/child_process.h"
#include "cmd/loopback_port.h"
#include "core/value.h"
#include "json/decoder.h"

namespace ostrel::testing {
namespace {

// The events in the devserver's output file, one per line: an event that is not a JSON text of
// its own (a log line) may be written as a JSON string.
std::set<std::string> receivedLines(const std::filesystem::path& output) {
  std::set<std::string> lines;
  std::istringstream in(AgentRun::ReadFile(output));
  for (std::string line; std::getline(in, line);) {
    std::string text;
    lines.insert(line.starts_with('"') && !json::Decode(line, text) ? text : line);
  }
  return lines;
}

TEST(AgentCrashTest, KilledAtRandomMomentsLosesNoSpooledBatch) {
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  const int port = FreeLoopbackPort();
  AgentRun run;
  run.Configure("http://127.0.0.1:" + std::to_string(port) + "/batch", 100, "50ms");

  int next = 0;
  for (int cycle = 0; cycle < 8; ++cycle) {
    auto agent = run.Start();
    const auto killAt = std::chrono::steady_clock::now() +
                        std::chrono::milliseconds(std::uniform_int_distribution(50, 1200)(rng));
    while (std::chrono::steady_clock::now() < killAt) {
      run.AppendLines("crash-", next, next + 2);
      next += 2;
      // Paces the producer; nothing waits on it.
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    agent->Kill();
  }

  // Every spool file decodes as a JSON array of strings; half-written ones never carry the name.
  std::set<std::string> onDisk;
  std::vector<std::filesystem::path> files, unfinished;
  for (const char* key : {AgentRun::kLogsKey, AgentRun::kAgentKey}) {
    std::error_code ec;
    for (std::filesystem::directory_iterator it(run.SpoolDir(key), ec), end; !ec && it != end;
         it.increment(ec)) {
      if (it->path().extension() == ".tmp") unfinished.push_back(it->path());
    }
    for (const std::string& name : run.SpoolFiles(key)) {
      const auto path = run.SpoolDir(key) / name;
      files.push_back(path);
      core::Value v;
      const std::string bytes = AgentRun::ReadFile(path);
      ASSERT_FALSE(json::Decode(bytes, v)) << path << ": " << bytes;
      ASSERT_TRUE(v.IsList()) << path;
      for (const core::Value& e : v.AsList()) {
        ASSERT_TRUE(e.IsString()) << path;
        if (key == std::string(AgentRun::kLogsKey)) onDisk.insert(e.AsString());
      }
    }
  }
  ASSERT_FALSE(onDisk.empty()) << "no batch was spooled while the intake was down";

  const auto output = run.Root() / "received.jsonl";
  Child server(Binary("ostrel-devserver"),
               {"--port", std::to_string(port), "--output", output.string(), "--state-dir",
                (run.Root() / "devserver").string()},
               {});
  std::string line;
  bool listening = false;
  while (!listening && server.ReadErr(line)) listening = line.find("/batch") != std::string::npos;
  ASSERT_TRUE(listening) << "ostrel-devserver did not start on port " << port;

  auto agent = run.Start();
  const bool delivered = WaitFor(
      [&] {
        const std::set<std::string> received = receivedLines(output);
        for (const std::string& e : onDisk) {
          if (!received.count(e)) return false;
        }
        for (const auto& f : files) {
          if (std::filesystem::exists(f)) return false;
        }
        // A file whose write a kill interrupted never got its final name; the next run removes it.
        for (const auto& f : unfinished) {
          if (std::filesystem::exists(f)) return false;
        }
        return true;
      },
      std::chrono::seconds(60));
  agent->Interrupt();
  EXPECT_EQ(agent->Wait(), 0);
  server.Interrupt();
  server.Wait();

  ASSERT_TRUE(delivered) << onDisk.size() << " spooled lines, " << receivedLines(output).size()
                         << " lines received, " << unfinished.size() << " unfinished files";
  EXPECT_EQ(run.AgentLog().find("Impossible to unmarshall events from file"), std::string::npos);
}

}  // namespace
}  // namespace ostrel::testing
