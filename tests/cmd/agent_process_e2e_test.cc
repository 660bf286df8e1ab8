// The recorded kernel process and thread starts, end to end: replayed through a running ostrel-agent,
// they reach ostrel-devserver as process records whose GUIDs link every child to its parent instance
// across the whole trace, ID reuse included.
//
// The processes a recording names ran on the recording host. The agent checks each start against
// the live system (a process already gone, or an ID that another program holds by now, is not
// tracked), so the test starts stand-ins under the recorded image names and points the recording's
// IDs at them; the IDs of the recording's gone processes point at IDs no process can have here.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "cmd/agent_run.h"
#include "cmd/child_process.h"
#include "core/value.h"
#include "json/decoder.h"
#include "json/json.h"
#include "support/etw_fixtures.h"
#include "support/record_fields.h"

namespace ostrel::testing {
namespace {

namespace fs = std::filesystem;
using core::Value;

// The integer at `path`, also where the recording writes it as text ("0x1A2C"); 0 when absent.
int64_t integerAt(const Value& v, std::string_view path) {
  const Value* x = At(v, path);
  if (x == nullptr) return 0;
  if (x->IsInt()) return x->AsInt();
  if (x->IsUint()) return static_cast<int64_t>(x->AsUint());
  if (x->IsString()) return std::strtoll(x->AsString().c_str(), nullptr, 0);
  return 0;
}

std::vector<Value> readLines(const fs::path& path) {
  std::vector<Value> out;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    Value v;
    if (!line.empty() && !json::Decode(line, v)) out.push_back(std::move(v));
  }
  return out;
}

std::string hex(int64_t v) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "0x%llX", static_cast<unsigned long long>(v));
  return buf;
}

// An event time that orders as text: the fraction padded to nine digits.
std::string sortable(const std::string& timestamp) {
  std::string t = timestamp.substr(0, timestamp.find('Z'));
  const size_t dot = t.find('.');
  const size_t digits = dot == std::string::npos ? 0 : t.size() - dot - 1;
  if (dot == std::string::npos) t += '.';
  return t + std::string(9 - std::min<size_t>(digits, 9), '0');
}

// One recorded process start, with the IDs as the agent sees them.
struct Start {
  std::string timestamp;
  int64_t pid = 0, ppid = 0;
};

TEST(AgentProcessEndToEndTest, ReplayedProcessTreeLinksEveryChildToItsParentInstance) {
  ASSERT_TRUE(fs::exists(EtwFixtureDir() / "kernel-process.jsonl"))
      << EtwFixtureDir() / "kernel-process.jsonl";
  AgentRun run;

  // Stand-ins for the recorded programs that still run when the trace is read, in the recorded
  // tree: explorer starts cmd and notepad, cmd starts conhost and powershell. The shells are copies
  // of sh and the others copies of sleep, each under its recorded image name, so that whichever
  // session looks a process up first (the thread starts may be handled before the process starts),
  // the system tells the same family as the recording.
  const fs::path bin = run.Root() / "stand-ins";
  fs::create_directories(bin);
  auto copyAs = [&](const char* program, const std::string& name) {
    const fs::path p = bin / name;
    fs::copy_file(program, p, fs::copy_options::overwrite_existing);
    fs::permissions(p, fs::perms::owner_all);
  };
  copyAs("/bin/sh", "explorer.exe");
  copyAs("/bin/sh", "cmd.exe");
  for (const char* name : {"conhost.exe", "powershell.exe", "notepad.exe"}) copyAs("/bin/sleep", name);
  std::ofstream(bin / "cmd.sh") << "\"$STANDINS/conhost.exe\" 600 & echo 7008 $!\n"
                                   "\"$STANDINS/powershell.exe\" 600 & echo 7424 $!\n"
                                   "wait\n";
  std::ofstream(bin / "explorer.sh") << "\"$STANDINS/cmd.exe\" \"$STANDINS/cmd.sh\" & echo 7000 $!\n"
                                        "\"$STANDINS/notepad.exe\" 600 & echo 7200 $!\n"
                                        "echo 6700 $$\n"
                                        "wait\n";
  Child tree((bin / "explorer.exe").string(), {(bin / "explorer.sh").string()}, {"STANDINS=" + bin.string()});
  std::map<int64_t, int64_t> pids;
  struct KillOnExit {
    std::map<int64_t, int64_t>& pids;
    ~KillOnExit() {
      for (const auto& [recorded, pid] : pids) {
        if (recorded != 752 && recorded != 7300) kill(static_cast<pid_t>(pid), SIGKILL);
      }
    }
  } killStandIns{pids};
  std::string line;
  while (pids.size() < 5 && tree.ReadOut(line)) {
    const size_t space = line.find(' ');
    ASSERT_NE(space, std::string::npos) << line;
    pids[std::stoll(line.substr(0, space))] = std::stoll(line.substr(space + 1));
  }
  ASSERT_EQ(pids.size(), 5u) << "the stand-ins did not start";
  const int64_t notepad = pids.at(7200);
  // No process can hold an ID above the system's limit.
  int64_t pidMax = 0;
  std::ifstream("/proc/sys/kernel/pid_max") >> pidMax;
  ASSERT_GT(pidMax, 0);
  pids[752] = pidMax + 100;   // winlogon, explorer's parent: not on this host
  pids[7300] = pidMax + 200;  // ping: ended before the agent saw its start

  // The recording with its IDs pointed at the stand-ins.
  const fs::path replayDir = run.Root() / "var/lib/ostrel/endpoint-agent/etw-replay";
  fs::create_directories(replayDir);
  std::vector<Start> starts;
  for (const char* name : {"kernel-process.jsonl", "kernel-thread.jsonl"}) {
    std::ofstream out(replayDir / name);
    for (Value v : readLines(EtwFixtureDir() / name)) {
      Value::Map& m = v.AsMap();
      Value::Map& props = m.at("properties").AsMap();
      auto remapHex = [&](const char* key) {
        if (auto it = props.find(key); it != props.end())
          it->second = Value(hex(pids.at(integerAt(v, std::string("properties.") + key))));
      };
      remapHex("ProcessId");
      remapHex("ParentId");
      if (auto it = props.find("ProcessID"); it != props.end()) {
        it->second = Value(std::to_string(pids.at(std::stoll(it->second.AsString()))));
      }
      m.at("process_id") = Value(pids.at(integerAt(v, "process_id")));
      if (integerAt(v, "opcode") == 1 && TextAt(v, "session") == "Generic.Kernel.Tracing.Session") {
        starts.push_back({TextAt(v, "timestamp"), integerAt(v, "properties.ProcessId"),
                          integerAt(v, "properties.ParentId")});
      }
      out << json::JSONMarshal(v).value() << "\n";
    }
  }
  ASSERT_EQ(starts.size(), 7u);

  Child server(Binary("ostrel-devserver"),
               {"--port", "0", "--state-dir", (run.Root() / "devserver").string()}, {},
               Child::Output{(run.Root() / "received.jsonl").string(), ""});
  std::string url;
  while (url.empty() && server.ReadErr(line)) {
    std::smatch m;
    if (std::regex_search(line, m, std::regex(R"(http://127\.0\.0\.1:\d+/batch)"))) url = m.str();
  }
  ASSERT_FALSE(url.empty()) << "the development server did not report its address";
  run.Configure(url, 5, "100ms");
  auto agent = run.Start();

  std::vector<Value> processRecords, threadRecords;
  auto collect = [&] {
    processRecords.clear();
    threadRecords.clear();
    for (Value& v : readLines(run.Root() / "received.jsonl")) {
      if (TextAt(v, "event.provider") != "OSTREL-Endpoint") continue;
      const int64_t code = integerAt(v, "event.code");
      if (code == 1 || code == 5) processRecords.push_back(v);
      if (code == 8) threadRecords.push_back(v);
    }
    return processRecords.size() >= 13 && !threadRecords.empty();
  };
  ASSERT_TRUE(WaitFor(collect, std::chrono::seconds(60))) << processRecords.size() << " process records\n"
                                                          << run.AgentLog();
  agent->Interrupt();
  EXPECT_EQ(agent->Wait(), 0);
  server.Interrupt();
  server.Wait();
  collect();

  // Each record's process instance is (PID, start time); a record names its parent by the latest
  // start of the parent's PID before its own start.
  std::map<std::pair<int64_t, std::string>, std::string> createdGuid;
  std::map<std::string, std::string> guidByTimestamp;
  for (const Value& r : processRecords) {
    if (TextAt(r, "event.action") != "process-created") continue;
    EXPECT_FALSE(TextAt(r, "ostrel.process.guid").empty()) << json::JSONMarshal(r).value();
    createdGuid[{integerAt(r, "process.pid"), TextAt(r, "@timestamp")}] = TextAt(r, "ostrel.process.guid");
  }
  ASSERT_EQ(createdGuid.size(), 7u) << "each recorded start once";
  auto parentGuidOf = [&](const Start& child) -> std::string {
    const Start* parent = nullptr;
    for (const Start& s : starts) {
      if (s.pid == child.ppid && sortable(s.timestamp) < sortable(child.timestamp)) parent = &s;
    }
    return parent ? createdGuid.at({parent->pid, parent->timestamp}) : "";
  };
  auto startOf = [&](int64_t pid, const std::string& before) {
    const Start* found = nullptr;
    for (const Start& s : starts) {
      if (s.pid == pid && sortable(s.timestamp) <= sortable(before)) found = &s;
    }
    return found;
  };
  int linked = 0;
  for (const Value& r : processRecords) {
    const std::string dump = json::JSONMarshal(r).value();
    const int64_t pid = integerAt(r, "process.pid");
    const Start* self = startOf(pid, TextAt(r, "@timestamp"));
    ASSERT_NE(self, nullptr) << dump;
    const std::string parent = parentGuidOf(*self);
    EXPECT_EQ(TextAt(r, "ostrel.process.parent_guid"), parent) << dump;
    if (!parent.empty()) ++linked;
    if (TextAt(r, "event.action") == "process-ended") {
      // Only the processes that were tracked end with their GUID: whoami's ID had been taken over
      // by notepad, and ping had gone.
      const bool tracked = !(self->timestamp == "2024-05-14T09:00:07.5Z" || pid == pids.at(7300));
      EXPECT_EQ(TextAt(r, "ostrel.process.guid"), tracked ? createdGuid.at({pid, self->timestamp}) : "")
          << dump;
    }
  }
  EXPECT_EQ(linked, 12) << "every record but explorer's start (its parent predates the trace)";

  ASSERT_EQ(threadRecords.size(), 1u) << "only the thread started in another family is reported";
  const Value& t = threadRecords[0];
  EXPECT_EQ(integerAt(t, "ostrel.source_process.pid"), pids.at(7424));
  EXPECT_EQ(integerAt(t, "ostrel.source_process.thread.id"), 7480);
  EXPECT_EQ(integerAt(t, "ostrel.target_process.pid"), notepad);
  EXPECT_EQ(integerAt(t, "ostrel.target_process.thread.id"), 7812);
  EXPECT_FALSE(TextAt(t, "ostrel.source_process.guid").empty());
  EXPECT_FALSE(TextAt(t, "ostrel.target_process.guid").empty());
  EXPECT_EQ(run.AgentLog().find("Recovered from panic"), std::string::npos) << run.AgentLog();
}

}  // namespace
}  // namespace ostrel::testing
