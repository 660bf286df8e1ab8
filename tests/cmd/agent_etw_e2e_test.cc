// Recorded Windows events, end to end with the real executables: the event-log exports of the
// datasets converted with etw-convert into the replay directory of a running ostrel-agent reach
// the intake as formatted records, each at most once, and the repeats held for folding are
// summarised when the agent is stopped.

#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "cmd/agent_run.h"
#include "cmd/child_process.h"
#include "cmd/test_intake.h"
#include "core/value.h"
#include "json/decoder.h"
#include "support/etw_fixtures.h"
#include "support/record_fields.h"

namespace ostrel::testing {
namespace {

namespace fs = std::filesystem;

fs::path datasetDir() {
  if (const char* d = std::getenv("OSTREL_DATASETS_DIR")) return fs::path(d) / "windows-events";
  const char* src = std::getenv("OSTREL_SOURCE_DIR");
  return fs::path(src ? src : ".") / "tests" / "fixtures" / "datasets" / "windows-events";
}

const char* const kDatasets[] = {"cmd_psexec_lsa_secrets_dump.zip", "covenant_com_wsman_automation.zip",
                                 "empire_launcher_sct_regsvr32.zip", "schtask_create.zip"};

// Events written from the providers' manifests (tests/fixtures/etw), replayed after the recordings.
const char* const kFixtures[] = {"task_scheduler.jsonl", "remote_access.jsonl", "host_providers.jsonl"};

// Appended after the recordings: once both markers are at the intake, every recorded event before
// them has been handled by its session (each session delivers in file order, on one thread).
const char kEndMarkers[] =
    R"({"session":"Generic.User.Tracing.Session","provider_name":"Microsoft-Windows-Backup","provider_guid":"{1db28f2e-8f80-4027-8c5a-a11f7f10f62d}","event_id":1,"level":4,"timestamp":"2030-01-01T00:00:00Z","properties":{"Marker":"end-of-user-recording"}})"
    "\n"
    R"({"session":"Eventlog-Security","provider_name":"Microsoft-Windows-Security-Auditing","provider_guid":"{54849625-5478-4994-A5BA-3E3B0328C30D}","event_id":4624,"level":0,"timestamp":"2030-01-01T00:00:00Z","properties":{"Marker":"end-of-security-recording"}})"
    "\n";

// (timestamp, provider name, event ID) of one recorded or delivered event.
using Signature = std::tuple<std::string, std::string, int64_t>;
// A provider's name and one of its event IDs.
using Kind = std::pair<std::string, int64_t>;

// The signature of a replay line, decoded.
Signature recordedSignature(const core::Value& line) {
  return {TextAt(line, "timestamp"), TextAt(line, "provider_name"), NumberAt(line, "event_id")};
}

// The signature of a delivered record.
Signature deliveredSignature(const core::Value& record) {
  return {TextAt(record, "@timestamp"), TextAt(record, "event.provider"), NumberAt(record, "event.code")};
}

// A summary of repeats held for folding, not the record of one event.
bool isSummary(const core::Value& record) { return At(record, "ostrel.repeat.count") != nullptr; }

// The record of a recorded event: the agent's own log lines and statistics name no source.
bool isRecordedEvent(const core::Value& record) {
  return !TextAt(record, "action.properties.SourceName").empty();
}

bool isEndMarker(const core::Value& record) { return !TextAt(record, "action.properties.Marker").empty(); }

// Whether both end markers are among the delivered events (looked for as text, before decoding).
bool bothEndMarkersArrived(const std::vector<std::string>& events) {
  bool user = false, security = false;
  for (const auto& e : events) {
    user = user || e.find("end-of-user-recording") != std::string::npos;
    security = security || e.find("end-of-security-recording") != std::string::npos;
  }
  return user && security;
}

// Every kind in `kinds` was counted in `counts`.
void expectSeen(std::map<Kind, int>& counts, const std::vector<Kind>& kinds) {
  for (const auto& kind : kinds) EXPECT_GT(counts[kind], 0) << kind.first << " " << kind.second;
}

// No kind in `kinds` was counted in `counts`.
void expectNotSeen(std::map<Kind, int>& counts, const std::vector<Kind>& kinds) {
  for (const auto& kind : kinds) EXPECT_EQ(counts[kind], 0) << kind.first << " " << kind.second;
}

// An agent on a scratch root that delivers to an intake of its own; each test fills the replay
// directory before it starts the agent.
class AgentEtwEndToEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(intake_.Up());
    run_.Configure(intake_.URL(), 250, "200ms");
    fs::create_directories(replayDir_);
  }

  // Starts the agent on what the replay directory holds, with the end markers after it.
  std::unique_ptr<Child> start() {
    std::ofstream(replayDir_ / "zz-end.jsonl") << kEndMarkers;
    return run_.Start();
  }

  std::vector<std::string> delivered() { return intake_.Accepted(AgentRun::kAgentKey); }

  TestIntake intake_{FreeLoopbackPort()};
  AgentRun run_;
  const fs::path replayDir_ = run_.Root() / "var/lib/ostrel/endpoint-agent/etw-replay";
};

// ---- Security log, Sysmon and PowerShell filters, end to end ----

// A privilege use is worth a record only for these privileges (4673 and 4674 have their own lists).
bool sensitivePrivilege(int64_t id, const std::string& list) {
  static const std::set<std::string> k4673 = {"SeAssignPrimaryTokenPrivilege",
                                              "SeAuditPrivilege",
                                              "SeCreateTokenPrivilege",
                                              "SeDebugPrivilege",
                                              "SeImpersonatePrivilege",
                                              "SeLoadDriverPrivilege",
                                              "SeLockMemoryPrivilege",
                                              "SeSystemEnvironmentPrivilege",
                                              "SeTcbPrivilege",
                                              "SeEnableDelegationPrivilege"};
  static const std::set<std::string> k4674 = {"SeAssignPrimaryTokenPrivilege",
                                              "SeAuditPrivilege",
                                              "SeBackupPrivilege",
                                              "SeCreateTokenPrivilege",
                                              "SeDebugPrivilege",
                                              "SeImpersonatePrivilege",
                                              "SeLoadDriverPrivilege",
                                              "SeLockMemoryPrivilege",
                                              "SeRestorePrivilege",
                                              "SeSecurityPrivilege",
                                              "SeSystemEnvironmentPrivilege",
                                              "SeTakeOwnershipPrivilege"};
  const auto& names = id == 4673 ? k4673 : k4674;
  std::istringstream lines(list);
  for (std::string line; std::getline(lines, line);) {
    const size_t start = line.find_first_not_of(" \t\r"), end = line.find_last_not_of(" \t\r");
    if (start != std::string::npos && names.count(line.substr(start, end - start + 1))) return true;
  }
  return false;
}

std::string lowerHash(const std::string& hashes, const std::string& name) {
  const size_t at = hashes.find(name + "=");
  if (at == std::string::npos) return "";
  std::string v = hashes.substr(at + name.size() + 1, hashes.find(',', at) - at - name.size() - 1);
  for (char& c : v) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return v;
}

// The recordings in `replayDir` against the records that reached the intake: what the Security,
// Sysmon and PowerShell filters keep arrives once per recorded event, formatted; what they drop
// never arrives.
void checkAuditAndSysmonRecords(const fs::path& replayDir, const std::vector<std::string>& delivered) {
  std::map<Signature, core::Value> byEvent;  // the first delivery of each, summaries left out
  std::map<Signature, int> deliveries;
  for (const auto& e : delivered) {
    core::Value v;
    if (json::Decode(e, v) || isSummary(v)) continue;
    const Signature sig = deliveredSignature(v);
    if (++deliveries[sig] == 1) byEvent.emplace(sig, std::move(v));
  }
  const std::set<int64_t> sysmonOwn = {1, 3, 5, 8, 11, 22, 23, 26};
  // Audit events that are never folded into repeats: each kept one arrives on its own.
  const std::set<int64_t> unfolded = {4624, 4656, 4658, 4663, 4673, 4688};
  std::vector<core::Value> recordings;
  std::map<Signature, int> recorded, kept;
  for (const auto& entry : fs::directory_iterator(replayDir)) {
    std::ifstream in(entry.path());
    for (std::string line; std::getline(in, line);) {
      core::Value v;
      ASSERT_FALSE(json::Decode(line, v)) << line;
      const std::string provider = TextAt(v, "provider_name");
      const int64_t id = NumberAt(v, "event_id");
      const Signature sig = recordedSignature(v);
      ++recorded[sig];
      if (provider == "Microsoft-Windows-Security-Auditing" && unfolded.count(id)) {
        kept[sig] += id != 4673 || sensitivePrivilege(id, TextAt(v, "properties.PrivilegeList"));
      } else if (provider == "Microsoft-Windows-Security-Auditing" && id == 4674) {
        kept[sig] += sensitivePrivilege(id, TextAt(v, "properties.PrivilegeList"));
      } else if (provider == "Microsoft-Windows-Sysmon") {
        kept[sig] += sysmonOwn.count(id) == 0;
      }
      recordings.push_back(std::move(v));
    }
  }
  std::map<Kind, int> checked;
  for (const core::Value& v : recordings) {
    const std::string provider = TextAt(v, "provider_name");
    const int64_t id = NumberAt(v, "event_id");
    const core::Value& p = *At(v, "properties");
    const Signature sig = recordedSignature(v);
    const std::string where = std::get<0>(sig) + " " + provider + " " + std::to_string(id);
    if (kept.count(sig) == 0) {
      if (provider != "Microsoft-Windows-PowerShell" || id != 4103) continue;
    } else if (kept[sig] == 0) {
      EXPECT_EQ(deliveries[sig], 0) << where << " is dropped by its provider";
      continue;
    } else if (!(provider == "Microsoft-Windows-Security-Auditing" && id == 4674)) {
      EXPECT_EQ(deliveries[sig], kept[sig]) << where;
    }
    // Fields are compared only where one event stands behind the signature.
    const auto got = recorded[sig] == 1 ? byEvent.find(sig) : byEvent.end();
    if (got == byEvent.end()) continue;
    const core::Value& r = got->second;
    if (provider == "Microsoft-Windows-Security-Auditing" && id == 4663) {
      const std::string type = TextAt(p, "ObjectType");
      EXPECT_EQ(TextAt(r, "file.path"), type == "File" || type == "Process" ? TextAt(p, "ObjectName") : "")
          << where;
    } else if (provider == "Microsoft-Windows-Sysmon" && id == 7) {
      EXPECT_EQ(TextAt(r, "dll.path"), TextAt(p, "ImageLoaded")) << where;
      const std::string original = TextAt(p, "OriginalFileName");
      EXPECT_EQ(TextAt(r, "dll.name"), original == "-" ? "" : original) << where;
      EXPECT_EQ(TextAt(r, "dll.hash.sha256"), lowerHash(TextAt(p, "Hashes"), "SHA256")) << where;
    } else if (provider == "Microsoft-Windows-Sysmon" && id == 10) {
      EXPECT_EQ(TextAt(r, "process.executable"), TextAt(p, "SourceImage")) << where;
    } else if (provider == "Microsoft-Windows-PowerShell") {
      // The recordings' context blocks are the usual sixteen lines.
      EXPECT_EQ(TextAt(r, "action.properties.HostName"), "ConsoleHost") << where;
      EXPECT_NE(TextAt(r, "action.properties.HostApplication"), "") << where;
    }
    ++checked[{provider, id}];
  }
  expectSeen(checked, {{"Microsoft-Windows-Security-Auditing", 4656},
                       {"Microsoft-Windows-Security-Auditing", 4663},
                       {"Microsoft-Windows-Security-Auditing", 4673},
                       {"Microsoft-Windows-Security-Auditing", 4674},
                       {"Microsoft-Windows-Sysmon", 7},
                       {"Microsoft-Windows-Sysmon", 10},
                       {"Microsoft-Windows-PowerShell", 4103}});
}

TEST_F(AgentEtwEndToEndTest, RecordedEventsReachTheIntakeFormattedOnceAndHeldRepeatsAtStop) {
  ASSERT_TRUE(fs::exists(datasetDir() / kDatasets[0])) << "no datasets at " << datasetDir();
  std::map<Signature, int> recorded;
  auto count = [&](const fs::path& file) {
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) {
      core::Value v;
      ASSERT_FALSE(json::Decode(line, v)) << line;
      ++recorded[recordedSignature(v)];
    }
  };
  for (const char* name : kDatasets) {
    const fs::path out = replayDir_ / (fs::path(name).stem().string() + ".jsonl");
    Child convert(
        Binary("etw-convert"), {"-o", out.string(), (datasetDir() / name).string()},
        std::vector<std::string>{},
        Child::Output{(run_.Root() / "convert.out").string(), (run_.Root() / "convert.err").string()});
    ASSERT_EQ(convert.Wait(), 0) << AgentRun::ReadFile(run_.Root() / "convert.err");
    count(out);
  }
  for (const char* name : kFixtures) {
    const fs::path out = replayDir_ / (std::string("fixture-") + name);
    fs::copy_file(EtwFixtureDir() / name, out);
    count(out);
  }
  auto agent = start();
  ASSERT_TRUE(WaitFor([&] { return bothEndMarkersArrived(delivered()); }, std::chrono::seconds(120)))
      << run_.AgentLog();
  const size_t beforeStop = delivered().size();
  agent->Terminate();
  ASSERT_EQ(agent->Wait(), 0) << "the agent must stop cleanly on SIGTERM";

  std::map<Signature, int> firsts;
  std::map<Kind, int> byKind;
  int summaries = 0, summariesAfterStop = 0;
  const auto events = delivered();
  for (size_t i = 0; i < events.size(); ++i) {
    core::Value v;
    ASSERT_FALSE(json::Decode(events[i], v)) << events[i];
    if (!isRecordedEvent(v)) continue;
    const std::string source = TextAt(v, "action.properties.SourceName");
    // Formatted: header fields, the provider's name and the added properties.
    EXPECT_FALSE(TextAt(v, "event.provider").empty()) << events[i];
    EXPECT_FALSE(TextAt(v, "action.properties.ProviderGuid").empty()) << events[i];
    EXPECT_FALSE(TextAt(v, "@timestamp").empty()) << events[i];
    const int64_t code = NumberAt(v, "event.code");
    if (isSummary(v)) {
      ++summaries;
      if (i >= beforeStop) ++summariesAfterStop;
      EXPECT_GT(NumberAt(v, "ostrel.repeat.count"), 0) << events[i];
      EXPECT_FALSE(TextAt(v, "event.start").empty()) << events[i];
      EXPECT_EQ(TextAt(v, "event.end"), TextAt(v, "@timestamp")) << events[i];
      continue;
    }
    ++byKind[{source, code}];
    if (!isEndMarker(v)) ++firsts[{TextAt(v, "@timestamp"), source, code}];
  }
  // Nothing is delivered more often than it was recorded.
  for (const auto& [sig, n] : firsts) {
    EXPECT_LE(n, recorded[sig]) << std::get<0>(sig) << " " << std::get<1>(sig) << " " << std::get<2>(sig);
  }
  // What the catalogue subscribes to arrives; what a live session or a header filter would never
  // hand over does not.
  expectSeen(byKind, {{"Microsoft-Windows-Sysmon", 7},
                      {"Microsoft-Windows-Sysmon", 10},
                      {"Microsoft-Windows-Sysmon", 13},
                      {"Microsoft-Windows-Security-Auditing", 5156},
                      {"Microsoft-Windows-Security-Auditing", 4688},
                      {"Microsoft-Windows-PowerShell", 4103},
                      {"Microsoft-Windows-TaskScheduler", 106},
                      {"Service Control Manager", 7045}});
  expectNotSeen(byKind, {{"Microsoft-Windows-Sysmon", 1},
                         {"Microsoft-Windows-Sysmon", 3},
                         {"Microsoft-Windows-Sysmon", 22},
                         {"Microsoft-Windows-PowerShell", 40961},
                         {"Microsoft-Windows-WMI-Activity", 5857},
                         {"PowerShell", 800},
                         {"Microsoft-Windows-TaskScheduler", 129},
                         {"Service Control Manager", 7036}});
  // The table-driven providers say what their events mean.
  const struct {
    const char *provider, *field, *value;
    int64_t code;
  } meanings[] = {
      {"Microsoft-Windows-TaskScheduler", "event.action", "task-added", 106},
      {"Microsoft-Windows-TaskScheduler", "event.outcome", "failure", 202},
      {"Microsoft-Windows-WinRM", "event.action", "winrm-user-authentication-failed", 162},
      {"Microsoft-Windows-TerminalServices-LocalSessionManager", "source.ip", "192.0.2.44", 21},
      {"Microsoft-Windows-TerminalServices-ClientActiveXCore", "destination.ip", "10.1.2.3", 1024},
      {"Microsoft-Windows-TerminalServices-RemoteConnectionManager", "user.name", "alice", 1149},
      {"Service Control Manager", "event.action", "new-service-installed", 7045},
      {"Microsoft-Windows-Eventlog", "event.action", "audit-log-cleared", 1102},
      {"Microsoft-Windows-DNS-Server-Service", "dll.name", "dnsplug.dll", 770},
      {"Microsoft-Windows-Bits-Client", "file.name", "payload.exe", 59},
      {"LsaSrv", "user.name", "alice", 300},
      {"Microsoft-Windows-AppLocker", "event.action", "execution-blocked", 8004},
  };
  for (const auto& m : meanings) {
    bool found = false;
    for (const auto& e : events) {
      core::Value v;
      if (json::Decode(e, v) || TextAt(v, "event.provider") != m.provider ||
          NumberAt(v, "event.code") != m.code)
        continue;
      found = found || TextAt(v, m.field) == m.value;
    }
    EXPECT_TRUE(found) << m.provider << " " << m.code << ": " << m.field << " " << m.value;
  }
  EXPECT_GT(summariesAfterStop, 0) << "held repeats are summarised at the stop";
  checkAuditAndSysmonRecords(replayDir_, events);
  EXPECT_EQ(run_.AgentLog().find("Recovered from panic"), std::string::npos) << run_.AgentLog();
}

// The events written for what the recordings lack (tests/fixtures/etw), through the running agent:
// exactly the ones their providers keep arrive, formatted.
TEST_F(AgentEtwEndToEndTest, AuditSysmonPowerShellAndWmiFixturesAreFilteredByTheRunningAgent) {
  for (const char* name :
       {"security-auditing.jsonl", "sysmon.jsonl", "powershell.jsonl", "wmi-activity.jsonl"}) {
    fs::copy_file(EtwFixtureDir() / name, replayDir_ / name);
  }

  auto agent = start();
  ASSERT_TRUE(WaitFor([&] { return bothEndMarkersArrived(delivered()); }, std::chrono::seconds(60)))
      << run_.AgentLog();
  agent->Terminate();
  ASSERT_EQ(agent->Wait(), 0);

  std::map<std::pair<std::string, std::string>, core::Value> got;  // (provider, @timestamp)
  for (const auto& e : delivered()) {
    core::Value v;
    ASSERT_FALSE(json::Decode(e, v)) << e;
    if (!isRecordedEvent(v) || isEndMarker(v) || isSummary(v)) continue;
    const auto key = std::make_pair(TextAt(v, "event.provider"), TextAt(v, "@timestamp"));
    EXPECT_EQ(got.count(key), 0u) << e;
    got.emplace(key, std::move(v));
  }
  const std::string sec = "Microsoft-Windows-Security-Auditing", sysmon = "Microsoft-Windows-Sysmon",
                    ps = "Microsoft-Windows-PowerShell", wmi = "Microsoft-Windows-WMI-Activity";
  std::set<std::pair<std::string, std::string>> want;
  for (const char* t :
       {"2020-10-13T04:24:57.502Z", "2020-10-13T04:26:21.95Z", "2020-10-13T04:26:21.947Z",
        "2020-10-13T04:26:21.951Z", "2020-07-22T03:27:54.63Z", "2020-10-13T04:26:30.145Z",
        "2020-10-19T03:30:46.251Z", "2020-10-13T04:24:56.495Z", "2024-05-06T10:00:01Z",
        "2024-05-06T10:00:02Z", "2024-05-06T10:00:03Z", "2024-05-06T10:00:08Z", "2024-05-06T10:00:10Z",
        "2024-05-06T10:00:14Z", "2024-05-06T10:00:16Z", "2024-05-06T10:00:17Z", "2024-05-06T10:00:18Z"}) {
    want.emplace(sec, t);
  }
  for (const char* t : {"2020-10-13T04:24:57.499Z", "2020-10-13T04:25:01.519Z", "2020-10-13T04:25:01.528Z",
                        "2024-05-06T11:00:01Z", "2024-05-06T11:00:02Z", "2024-05-06T11:00:03Z",
                        "2024-05-06T11:00:04Z", "2024-05-06T11:00:05Z", "2024-05-06T11:00:06Z"}) {
    want.emplace(sysmon, t);
  }
  for (const char* t : {"2020-07-22T03:27:54.753Z", "2020-07-22T03:27:54.754Z", "2024-05-06T12:00:01Z",
                        "2024-05-06T12:00:02Z", "2024-05-06T12:00:03Z"}) {
    want.emplace(ps, t);
  }
  // The provider start (5857) is not subscribed to.
  for (const char* t :
       {"2024-05-06T13:00:01Z", "2024-05-06T13:00:03Z", "2024-05-06T13:00:06Z", "2024-05-06T13:00:08Z"}) {
    want.emplace(wmi, t);
  }
  std::set<std::pair<std::string, std::string>> have;
  for (const auto& [key, v] : got) {
    if (key.first == sec || key.first == sysmon || key.first == ps || key.first == wmi) have.insert(key);
  }
  EXPECT_EQ(have, want);

  auto field = [&](const std::string& provider, const char* stamp, std::string_view path) {
    const auto it = got.find({provider, stamp});
    return it == got.end() ? std::string("<not delivered>") : TextAt(it->second, path);
  };
  EXPECT_EQ(field(sec, "2024-05-06T10:00:03Z", "user.group.name"), "Administrators");
  EXPECT_EQ(field(sec, "2024-05-06T10:00:03Z", "user.group.id"), "S-1-5-32-544");
  EXPECT_EQ(field(sec, "2024-05-06T10:00:03Z", "user.target.name"), "");
  EXPECT_EQ(field(sec, "2024-05-06T10:00:01Z", "file.path"), R"(C:\Users\alice\Documents\passwords.xlsx)");
  EXPECT_EQ(field(sysmon, "2024-05-06T11:00:03Z", "action.properties.HostUrl"),
            "https://files.example.org/invoice.iso");
  EXPECT_EQ(field(sysmon, "2024-05-06T11:00:03Z", "action.properties.ZoneId"), "3");
  EXPECT_EQ(field(ps, "2024-05-06T12:00:01Z", "file.path"), R"(C:\Scripts\deploy.ps1)");
  EXPECT_EQ(field(wmi, "2024-05-06T13:00:01Z", "user.name"), "alice");
  EXPECT_EQ(run_.AgentLog().find("Recovered from panic"), std::string::npos) << run_.AgentLog();
}

// The recorded kernel file and network events and DNS client queries of tests/fixtures/etw, with
// the recorded host's volume table beside them, reach the intake as the agent's own events.
TEST_F(AgentEtwEndToEndTest, RecordedFileNetworkAndDNSEventsReachTheIntakeAsTheAgentsOwn) {
  const fs::path fixtures = EtwFixtureDir();
  ASSERT_TRUE(fs::exists(fixtures / "file_network_dns.jsonl")) << fixtures;
  fs::copy_file(fixtures / "file_network_dns.jsonl", replayDir_ / "file_network_dns.jsonl");
  fs::copy_file(fixtures / "volumes.txt", replayDir_ / "volumes.txt");

  auto agent = start();
  std::vector<core::Value> own;
  ASSERT_TRUE(WaitFor(
      [&] {
        own.clear();
        bool ended = false;
        for (const auto& e : delivered()) {
          ended = ended || e.find("end-of-user-recording") != std::string::npos;
          core::Value v;
          if (!json::Decode(e, v) && TextAt(v, "event.provider") == "OSTREL-Endpoint") own.push_back(v);
        }
        return ended;
      },
      std::chrono::seconds(60)))
      << run_.AgentLog();
  agent->Terminate();
  ASSERT_EQ(agent->Wait(), 0);

  auto find = [&](int64_t code, std::string_view path, const std::string& value) {
    for (const auto& v : own) {
      if (NumberAt(v, "event.code") == code && TextAt(v, path) == value) return &v;
    }
    return static_cast<const core::Value*>(nullptr);
  };
  const core::Value* created = find(11, "file.path", R"(C:\Users\bob\Downloads\invoice.exe)");
  ASSERT_NE(created, nullptr) << "device path translated with the recorded volume table\n" << run_.AgentLog();
  EXPECT_EQ(TextAt(*created, "event.action"), "file-created");
  EXPECT_EQ(TextAt(*created, "file.drive_letter"), "C");
  EXPECT_NE(find(23, "file.path", R"(C:\Users\bob\Downloads\invoice.exe)"), nullptr);
  EXPECT_NE(find(-1, "file.path", R"(C:\Users\bob\Desktop\report.docx)"), nullptr) << "a rename has no code";
  EXPECT_EQ(find(11, "file.path", R"(C:\Users\bob\Music\notes.txt)"), nullptr);

  const core::Value* accepted = find(3, "source.ip", "10.0.0.9");
  ASSERT_NE(accepted, nullptr);
  EXPECT_EQ(NumberAt(*accepted, "source.port"), 445);
  EXPECT_EQ(TextAt(*accepted, "destination.ip"), "10.0.0.5");
  EXPECT_NE(find(3, "network.transport", "udp"), nullptr);
  EXPECT_EQ(find(3, "destination.ip", "127.0.0.1"), nullptr);

  const core::Value* query = find(22, "dns.question.name", "www.example.org");
  ASSERT_NE(query, nullptr);
  const core::Value* answers = At(*query, "dns.answers");
  ASSERT_TRUE(answers != nullptr && answers->IsList());
  EXPECT_EQ(answers->AsList().size(), 4u);
  EXPECT_EQ(TextAt(answers->AsList()[0], "type"), "CNAME");
  EXPECT_EQ(TextAt(*find(22, "dns.question.name", "nosuchhost.example.invalid"), "dns.response_code"),
            "NXDOMAIN");
  EXPECT_EQ(find(22, "dns.question.name", "localhost"), nullptr);
  EXPECT_EQ(run_.AgentLog().find("Recovered from panic"), std::string::npos) << run_.AgentLog();
}

}  // namespace
}  // namespace ostrel::testing
