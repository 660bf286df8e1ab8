// The process and remote-thread providers, driven by recorded events through the collector's event
// path (header filter, decoding, property filter, formatting) over a scripted process table.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "agent/collectors/etw/providers/process.h"
#include "agent/collectors/etw/providers/thread.h"
#include "agent/collectors/etw/replay_support.h"
#include "core/log.h"
#include "core/timefmt.h"
#include "json/json.h"

namespace ostrel::agent::collectors::etw {
namespace {

using namespace std::chrono_literals;
using core::Value;
using platform::fake::FakeProcess;
using testing::At;
using testing::EtwFixtureLines;
using testing::NumberAt;
using testing::TextAt;

// A kernel process start (opcode 1) or end (2) as the kernel session records it.
std::string processLine(uint8_t opcode, std::string_view timestamp, int pid, int ppid, std::string_view key,
                        std::string_view image, std::string_view commandLine) {
  auto hex = [](int v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%X", v);
    return std::string(buf);
  };
  Value props = Value::Map{{"UniqueProcessKey", Value(std::string(key))},
                           {"ProcessId", Value(hex(pid))},
                           {"ParentId", Value(hex(ppid))},
                           {"ImageFileName", Value(std::string(image))},
                           {"CommandLine", Value(std::string(commandLine))}};
  Value line = Value::Map{{"session", Value("Generic.Kernel.Tracing.Session")},
                          {"provider_guid", Value("{3D6FA8D0-FE05-11D0-9DDA-00C04FD7BA7C}")},
                          {"opcode", Value(int64_t{opcode})},
                          {"process_id", Value(int64_t{ppid})},
                          {"timestamp", Value(std::string(timestamp))},
                          {"properties", std::move(props)}};
  return json::JSONMarshal(line).value();
}

// A thread start of the user session: `creator`'s thread `creatorThread` starts `thread` in `receiver`.
std::string threadLine(int creator, int creatorThread, int receiver, int thread) {
  Value props = Value::Map{{"ProcessID", Value(std::to_string(receiver))},
                           {"ThreadID", Value(std::to_string(thread))},
                           {"StartAddr", Value("0x00007FFB1E4C2B40")}};
  Value line = Value::Map{{"session", Value("Generic.User.Tracing.Session")},
                          {"provider_name", Value("Microsoft-Windows-Kernel-Process")},
                          {"provider_guid", Value("{22FB2CD6-0E7B-422B-A0C7-2FAD1FD0E716}")},
                          {"event_id", Value(int64_t{3})},
                          {"level", Value(int64_t{4})},
                          {"keywords", Value("0x8000000000000020")},
                          {"process_id", Value(int64_t{creator})},
                          {"thread_id", Value(int64_t{creatorThread})},
                          {"timestamp", Value("2024-05-14T09:30:00Z")},
                          {"properties", std::move(props)}};
  return json::JSONMarshal(line).value();
}

// 2024-05-14T10:00:00Z, an hour after the recorded trace.
const core::SystemTime kNow = std::chrono::sys_days{std::chrono::year{2024} / 5 / 14} + 10h;

class ProcessProviderTest : public testing::ReplayedEvents {
 protected:
  static constexpr uint32_t kAgentPid = 999;

  ProcessTrackerOptions TrackerOptions() override {
    ProcessTrackerOptions options;
    options.Now = [] { return kNow; };
    return options;
  }

  void SetUp() override {
    ReplayedEvents::SetUp();
    providers::ProcessProviderOptions deps;
    deps.Tracker = tracker_.get();
    deps.Processes = processes_;
    deps.Now = [this] { return now_; };
    processProvider_ = providers::NewProcessProvider(deps);
    threadProvider_ = providers::NewThreadProvider(kAgentPid, deps);
    ASSERT_TRUE(processProvider_ && threadProvider_);
  }

  // Registers `pid` as started at `started`, as its creation event would have.
  void track(int pid, int ppid, std::string commandLine, std::string executable, core::SystemTime started,
             std::string key = "") {
    ProcessInfo info;
    info.PID = pid;
    info.CommandLine = std::move(commandLine);
    info.Executable = std::move(executable);
    info.UniqueProcessKey = std::move(key);
    info.Parent = std::make_unique<ProcessInfo>();
    info.Parent->PID = ppid;
    (void)tracker_->RegisterNewProcess(std::move(info), core::FormatEventTime(started));
  }

  std::string guid(int pid, const std::string& timestamp) const {
    return tracker_->ProcessGUID(pid, timestamp);
  }

  std::shared_ptr<const Provider> processProvider_, threadProvider_;
  core::SystemTime now_ = kNow;
};

// The recorded trace, replayed an hour later on a host where explorer, cmd, conhost, powershell and
// notepad still run; notepad now holds the ID whoami had, and ping is gone.
TEST_F(ProcessProviderTest, RecordedTraceLinksEveryChildToItsParentInstance) {
  processes_->Add(FakeProcess{.pid = 6700, .ppid = 752, .executable = "C:\\Windows\\explorer.exe"});
  processes_->Add(FakeProcess{.pid = 7000, .ppid = 6700, .executable = "C:\\Windows\\System32\\cmd.exe"});
  processes_->Add(
      FakeProcess{.pid = 7008, .ppid = 7000, .executable = "\\??\\C:\\Windows\\system32\\conhost.exe"});
  processes_->Add(
      FakeProcess{.pid = 7424,
                  .ppid = 7000,
                  .executable = "C:\\Windows\\System32\\WindowsPowerShell\\v1.0\\powershell.exe"});
  processes_->Add(FakeProcess{.pid = 7200, .ppid = 6700, .executable = "C:\\Windows\\System32\\notepad.exe"});

  const auto lines = EtwFixtureLines("kernel-process.jsonl");
  ASSERT_EQ(lines.size(), 13u) << "kernel-process.jsonl";
  log::CaptureForTest logs;
  std::vector<Value> records;
  for (const auto& line : lines) {
    auto r = Process(*processProvider_, line);
    ASSERT_TRUE(r.has_value()) << line;
    records.push_back(std::move(*r));
  }

  const std::string explorer = guid(6700, "2024-05-14T09:00:00.1Z"),
                    cmd = guid(7000, "2024-05-14T09:00:05.125Z"),
                    conhost = guid(7008, "2024-05-14T09:00:05.13Z"),
                    powershell = guid(7424, "2024-05-14T09:00:09Z"),
                    notepad = guid(7200, "2024-05-14T09:00:12.25Z");
  struct Want {
    std::string action;
    int64_t pid;
    std::string guid, parentGuid, parentExecutable;
  };
  const std::vector<Want> want = {
      {"process-created", 6700, explorer, "", ""},
      {"process-created", 7000, cmd, explorer, "C:\\Windows\\explorer.exe"},
      {"process-created", 7008, conhost, cmd, "C:\\Windows\\System32\\cmd.exe"},
      // whoami's ID belongs to notepad by now: linked to its parent, not registered.
      {"process-created", 7200, guid(7200, "2024-05-14T09:00:07.5Z"), cmd, "C:\\Windows\\System32\\cmd.exe"},
      {"process-ended", 7200, "", cmd, "C:\\Windows\\System32\\cmd.exe"},
      // ping is gone: linked to its parent, not registered.
      {"process-created", 7300, guid(7300, "2024-05-14T09:00:08.2Z"), cmd, "C:\\Windows\\System32\\cmd.exe"},
      {"process-ended", 7300, "", cmd, "C:\\Windows\\System32\\cmd.exe"},
      {"process-created", 7424, powershell, cmd, "C:\\Windows\\System32\\cmd.exe"},
      {"process-created", 7200, notepad, explorer, "C:\\Windows\\explorer.exe"},
      {"process-ended", 7424, powershell, cmd, "C:\\Windows\\System32\\cmd.exe"},
      {"process-ended", 7200, notepad, explorer, "C:\\Windows\\explorer.exe"},
      {"process-ended", 7008, conhost, cmd, "C:\\Windows\\System32\\cmd.exe"},
      {"process-ended", 7000, cmd, explorer, "C:\\Windows\\explorer.exe"},
  };
  for (size_t i = 0; i < want.size(); ++i) {
    const Value& r = records[i];
    const Want& w = want[i];
    SCOPED_TRACE(lines[i]);
    EXPECT_EQ(TextAt(r, "event.provider"), "OSTREL-Endpoint");
    EXPECT_EQ(NumberAt(r, "event.code"), w.action == "process-created" ? 1 : 5);
    EXPECT_EQ(TextAt(r, "event.action"), w.action);
    EXPECT_EQ(TextAt(r, "event.outcome"), "success");
    EXPECT_EQ(NumberAt(r, "process.pid"), w.pid);
    EXPECT_EQ(TextAt(r, "ostrel.process.guid"), w.guid);
    EXPECT_EQ(TextAt(r, "ostrel.process.parent_guid"), w.parentGuid);
    EXPECT_EQ(TextAt(r, "process.parent.executable"), w.parentExecutable);
  }
  // An end takes what the tracker knew: the path the system gave at the start, without its prefix.
  EXPECT_EQ(TextAt(records[11], "process.executable"), "C:\\Windows\\system32\\conhost.exe");
  EXPECT_EQ(TextAt(records[9], "process.command_line"), "powershell.exe -NoProfile -Command \"Get-Process\"");

  // Every process that ended is gone under both keys; explorer, still running, stays under both.
  for (int pid : {7000, 7008, 7200, 7300, 7424}) EXPECT_FALSE(tracker_->GetProcessInfo(pid, true)) << pid;
  for (const char* key : {"0xFFFF9A8C2E1B3080:7000", "0xFFFF9A8C2E1C5080:7008", "0xFFFF9A8C30114080:7424",
                          "0xFFFF9A8C3022E080:7200"}) {
    EXPECT_FALSE(tracker_->getProcessFromCache(key)) << key;
  }
  const auto stillRunning = tracker_->GetProcessInfo(6700, true);
  ASSERT_TRUE(stillRunning);
  EXPECT_EQ(stillRunning->GUID, explorer);
  EXPECT_TRUE(tracker_->getProcessFromCache("0xFFFF9A8C2D4E1080:6700"));

  const auto mismatch = logs.WithMessage("Executable from process doesn't match command line");
  ASSERT_EQ(mismatch.size(), 1u);
  EXPECT_NE(mismatch[0].find(R"("level":"info","Executable":"C:\\Windows\\System32\\notepad.exe",)"
                             R"("CommandLine":"whoami  /all","Name":"whoami.exe")"),
            std::string::npos)
      << mismatch[0];
  const auto gone = logs.WithMessage("Process doesn't exist");
  ASSERT_EQ(gone.size(), 1u);
  EXPECT_NE(gone[0].find(R"("level":"debug","ProcessID":7300,"ParentProcessID":7000,)"), std::string::npos)
      << gone[0];
  const auto noParent = logs.WithMessage("Parent process not found");
  ASSERT_EQ(noParent.size(), 1u) << "only explorer's parent predates the trace and is gone";
  EXPECT_NE(noParent[0].find(R"("ProcessID":6700,"ParentProcessID":752)"), std::string::npos) << noParent[0];
}

// A creation whose process has exited, and one whose ID another program holds: neither is
// registered, and the parent is attached only when the tracker has known it for more than three
// seconds (its ID may otherwise belong to a process started after the real parent ended).
TEST_F(ProcessProviderTest, LenientParentNeedsThreeSecondsOfAge) {
  processes_->Add(FakeProcess{.pid = 300, .executable = "C:\\Windows\\System32\\notepad.exe"});
  struct Case {
    std::string name;
    int pid;
    core::Duration parentAge;
    bool attached;
  };
  const std::vector<Case> cases = {
      {"gone, parent 1s old", 200, 1s, false},      {"gone, parent 4s old", 200, 4s, true},
      {"ID reused, parent 1s old", 300, 1s, false}, {"ID reused, parent 4s old", 300, 4s, true},
      {"gone, parent 3s old", 200, 3s, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tracker_->RemoveProcess(100);
    track(100, 4, "C:\\Windows\\System32\\cmd.exe", "C:\\Windows\\System32\\cmd.exe", now_ - c.parentAge);
    tracker_->RemoveProcess(c.pid);
    track(c.pid, 100, "older", "C:\\older.exe", now_ - 1h, "0xAA:" + std::to_string(c.pid));
    log::CaptureForTest logs;
    const auto r = Process(*processProvider_, processLine(1, "2024-05-14T09:59:59Z", c.pid, 100, "0xBB",
                                                          "whoami.exe", "whoami /all"));
    ASSERT_TRUE(r);
    EXPECT_EQ(TextAt(*r, "ostrel.process.guid"), guid(c.pid, "2024-05-14T09:59:59Z"));
    EXPECT_EQ(TextAt(*r, "ostrel.process.parent_guid"),
              c.attached ? guid(100, core::FormatEventTime(now_ - c.parentAge)) : "");
    EXPECT_EQ(TextAt(*r, "process.parent.command_line"), c.attached ? "C:\\Windows\\System32\\cmd.exe" : "");
    EXPECT_EQ(logs.WithMessage("Parent process is too young to be sure it's the right one").size(),
              c.attached ? 0u : 1u);
    const auto left = tracker_->GetProcessInfo(c.pid, true);
    if (c.pid == 200) {
      EXPECT_FALSE(left) << "a gone process's ID is forgotten";
      EXPECT_FALSE(tracker_->getProcessFromCache("0xAA:200")) << "under both keys";
    } else {
      ASSERT_TRUE(left) << "the mismatching creation leaves the tracker alone";
      EXPECT_EQ(left->CommandLine, "older");
    }
  }
}

TEST_F(ProcessProviderTest, StrictParentIsAskedOfTheSystemAndAttachedWhateverItsAge) {
  processes_->Add(FakeProcess{.pid = 500,
                              .ppid = 4,
                              .executable = "C:\\Windows\\explorer.exe",
                              .commandLine = "C:\\Windows\\Explorer.EXE",
                              .createTimeMillis = 1'715'677'199'000});
  processes_->Add(FakeProcess{.pid = 600, .ppid = 500, .executable = "C:\\Tools\\tool.exe"});
  log::CaptureForTest logs;
  const auto r = Process(*processProvider_, processLine(1, "2024-05-14T09:59:59.5Z", 600, 500, "0xCC",
                                                        "tool.exe", "tool.exe --run"));
  ASSERT_TRUE(r);
  const auto parent = tracker_->GetProcessInfo(500, true);
  ASSERT_TRUE(parent) << "looked up on the system and registered";
  EXPECT_EQ(TextAt(*r, "ostrel.process.parent_guid"), parent->GUID);
  EXPECT_EQ(TextAt(*r, "process.parent.command_line"), "C:\\Windows\\Explorer.EXE");
  const auto child = tracker_->getProcessFromCache("0xCC:600");
  ASSERT_TRUE(child);
  EXPECT_EQ(child->GUID, TextAt(*r, "ostrel.process.guid"));
  EXPECT_EQ(child->Executable, "C:\\Tools\\tool.exe");
  ASSERT_TRUE(child->Parent);
  EXPECT_EQ(child->Parent->GUID, parent->GUID);
  EXPECT_FALSE(child->Parent->Parent) << "one parent level only";
  EXPECT_TRUE(logs.WithMessage("Parent process not found").empty());
}

// An end whose tracked parent differs from the event's: warned about, and the event's parent is
// attached only when it was tracked before the ending process started.
TEST_F(ProcessProviderTest, EndWithAnotherParentTrustsOnlyAParentOlderThanTheChild) {
  const core::SystemTime childStart = now_ - 30s;
  for (const bool parentOlder : {true, false}) {
    SCOPED_TRACE(parentOlder ? "parent older than the child" : "parent younger than the child");
    track(500, 4, "C:\\a.exe", "C:\\a.exe", now_ - 1h);
    track(501, 4, "C:\\b.exe", "C:\\b.exe", parentOlder ? childStart - 1s : childStart + 1s);
    track(600, 500, "child.exe -x", "C:\\child.exe", childStart, "0xDD:600");
    log::CaptureForTest logs;
    const auto r = Process(*processProvider_, processLine(2, "2024-05-14T09:59:59Z", 600, 501, "0xDD",
                                                          "child.exe", "child.exe -x"));
    ASSERT_TRUE(r);
    EXPECT_EQ(TextAt(*r, "ostrel.process.guid"), guid(600, core::FormatEventTime(childStart)));
    const auto warned = logs.WithMessage("Parent PIDs from process tracker and from event are different");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_NE(warned[0].find(R"("level":"warn","TrackerParentPID":500,"EventParentPID":501)"),
              std::string::npos);
    const auto b = tracker_->GetProcessInfo(501, true);
    ASSERT_TRUE(b);
    EXPECT_EQ(TextAt(*r, "ostrel.process.parent_guid"), parentOlder ? b->GUID : "");
    EXPECT_EQ(TextAt(*r, "process.parent.executable"), parentOlder ? "C:\\b.exe" : "");
    EXPECT_FALSE(tracker_->GetProcessInfo(600, true));
    EXPECT_FALSE(tracker_->getProcessFromCache("0xDD:600"));
  }
}

// The entry under the PID belongs to another instance (its key differs): the end is not matched.
TEST_F(ProcessProviderTest, EndOfAnotherInstanceIsNotMatched) {
  track(500, 4, "C:\\a.exe", "C:\\a.exe", now_ - 1h);
  track(600, 500, "child.exe -x", "C:\\child.exe", now_ - 2h, "0xEE:600");
  const auto r = Process(*processProvider_, processLine(2, "2024-05-14T09:59:59Z", 600, 500, "0xDD",
                                                        "child.exe", "child.exe -x"));
  ASSERT_TRUE(r);
  EXPECT_EQ(TextAt(*r, "ostrel.process.guid"), "");
  EXPECT_EQ(TextAt(*r, "process.parent.executable"), "C:\\a.exe") << "the parent is old enough";
  EXPECT_TRUE(tracker_->GetProcessInfo(600, true)) << "the other instance stays tracked";
}

TEST_F(ProcessProviderTest, RemoteThreadsAndTheThreadsLeftOut) {
  auto add = [&](int pid, int ppid, std::string commandLine) {
    processes_->Add(FakeProcess{.pid = pid,
                                .ppid = ppid,
                                .executable = "C:\\x.exe",
                                .commandLine = commandLine,
                                .createTimeMillis = 1'715'670'000'000 + pid});
  };
  add(100, 4, "C:\\Windows\\explorer.exe");
  add(200, 100, "\"C:\\Tools\\injector.exe\" --into 300");
  add(300, 100, "C:\\Windows\\System32\\notepad.exe");
  add(400, 200, "C:\\Windows\\System32\\calc.exe");
  add(500, 600, "C:\\Windows\\System32\\svchost.exe -k netsvcs");
  add(510, 600, "C:\\WINDOWS\\system32\\WBEM\\WmiPrvSE.exe -Embedding");
  add(520, 7, "C:\\Program Files\\Google\\Chrome\\Application\\chrome.exe --type=renderer");
  add(700, 0, "C:\\Orphan\\a.exe");
  add(710, 0, "C:\\Orphan\\b.exe");

  struct Case {
    std::string name;
    int creator, receiver;
    bool reported;
  };
  const std::vector<Case> cases = {
      {"a thread of its own", 200, 200, false},
      {"into its own child", 200, 400, false},
      {"into a sibling", 200, 300, false},
      {"from svchost", 500, 300, false},
      {"from WMI, whatever the case", 510, 300, false},
      {"into chrome", 400, 520, false},
      {"from the System process", 4, 300, false},
      {"from the agent", static_cast<int>(kAgentPid), 300, false},
      {"from a child into another family", 400, 300, true},
      {"between processes of unknown parents", 700, 710, true},
      {"unknown into unknown", 8000, 8100, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = Process(*threadProvider_, threadLine(c.creator, 11, c.receiver, 22));
    EXPECT_EQ(r.has_value(), c.reported);
  }

  // What a reported thread says, with both sides known.
  const auto r = Process(*threadProvider_, threadLine(400, 4404, 300, 3308));
  ASSERT_TRUE(r);
  const auto source = tracker_->GetProcessInfo(400, true), target = tracker_->GetProcessInfo(300, true);
  ASSERT_TRUE(source && target);
  const std::vector<std::pair<std::string, Value>> want = {
      {"event.provider", Value("OSTREL-Endpoint")},
      {"event.code", Value(int64_t{8})},
      {"event.action", Value("remote-thread-created")},
      {"event.outcome", Value("success")},
      {"event.category", Value(Value::List{Value("process")})},
      {"event.type", Value(Value::List{Value("creation")})},
      {"ostrel.target_process.pid", Value(int64_t{300})},
      {"ostrel.target_process.thread.id", Value(int64_t{3308})},
      {"ostrel.target_process.command_line", Value("C:\\Windows\\System32\\notepad.exe")},
      {"ostrel.target_process.parent.pid", Value(int64_t{100})},
      {"ostrel.target_process.guid", Value(target->GUID)},
      {"ostrel.source_process.pid", Value(int64_t{400})},
      {"ostrel.source_process.thread.id", Value(int64_t{4404})},
      {"ostrel.source_process.command_line", Value("C:\\Windows\\System32\\calc.exe")},
      {"ostrel.source_process.parent.pid", Value(int64_t{200})},
      {"ostrel.source_process.guid", Value(source->GUID)},
      {"process.pid", Value(int64_t{400})},
      {"process.thread.id", Value(int64_t{4404})},
      {"process.command_line", Value("C:\\Windows\\System32\\calc.exe")},
      {"process.parent.pid", Value(int64_t{200})},
      {"ostrel.process.guid", Value(source->GUID)},
  };
  for (const auto& [path, value] : want) {
    const Value* got = At(*r, path);
    EXPECT_TRUE(got != nullptr && *got == value) << path << " in " << json::JSONMarshal(*r).value();
  }
  EXPECT_EQ(At(*r, "action.properties.sourcePID"), nullptr);
  EXPECT_EQ(At(*r, "action.properties.sourceThreadID"), nullptr);

  // Neither side known: only the IDs.
  const auto unknown = Process(*threadProvider_, threadLine(8000, 81, 8100, 82));
  ASSERT_TRUE(unknown);
  EXPECT_EQ(NumberAt(*unknown, "ostrel.source_process.pid"), 8000);
  EXPECT_EQ(NumberAt(*unknown, "ostrel.source_process.thread.id"), 81);
  EXPECT_EQ(NumberAt(*unknown, "ostrel.target_process.pid"), 8100);
  EXPECT_EQ(NumberAt(*unknown, "ostrel.target_process.thread.id"), 82);
  for (const char* absent : {"ostrel.source_process.command_line", "ostrel.source_process.guid",
                             "ostrel.target_process.command_line", "ostrel.target_process.guid",
                             "process.command_line", "process.parent.pid", "ostrel.process.guid"}) {
    EXPECT_EQ(At(*unknown, absent), nullptr) << absent;
  }
}

// The recorded thread starts, on top of the recorded processes: only powershell's thread inside
// notepad is reported.
TEST_F(ProcessProviderTest, RecordedThreadStartsReportOnlyTheRemoteOne) {
  processes_->Add(FakeProcess{.pid = 6700, .ppid = 752, .executable = "C:\\Windows\\explorer.exe"});
  processes_->Add(FakeProcess{.pid = 7000, .ppid = 6700, .executable = "C:\\Windows\\System32\\cmd.exe"});
  processes_->Add(FakeProcess{.pid = 7008, .ppid = 7000, .executable = "C:\\Windows\\System32\\conhost.exe"});
  processes_->Add(
      FakeProcess{.pid = 7424,
                  .ppid = 7000,
                  .executable = "C:\\Windows\\System32\\WindowsPowerShell\\v1.0\\powershell.exe"});
  processes_->Add(FakeProcess{.pid = 7200, .ppid = 6700, .executable = "C:\\Windows\\System32\\notepad.exe"});
  const auto processLines = EtwFixtureLines("kernel-process.jsonl");
  ASSERT_EQ(processLines.size(), 13u);
  // Up to notepad's start: the thread starts happen while these processes run.
  for (size_t i = 0; i < 9; ++i) ASSERT_EQ(Deliver(*processProvider_, processLines[i]).size(), 1u);

  std::vector<Value> reported;
  for (const auto& line : EtwFixtureLines("kernel-thread.jsonl")) {
    for (auto& r : Deliver(*threadProvider_, line)) reported.push_back(std::move(r));
  }
  ASSERT_EQ(reported.size(), 1u);
  EXPECT_EQ(TextAt(reported[0], "ostrel.source_process.guid"), guid(7424, "2024-05-14T09:00:09Z"));
  EXPECT_EQ(TextAt(reported[0], "ostrel.target_process.guid"), guid(7200, "2024-05-14T09:00:12.25Z"));
  EXPECT_EQ(NumberAt(reported[0], "ostrel.target_process.thread.id"), 7812);
  EXPECT_EQ(NumberAt(reported[0], "ostrel.source_process.thread.id"), 7480);
}

TEST(ProcessTimestampTest, EventTimeFormAndTheAgeTest) {
  const core::SystemTime t = std::chrono::sys_days{std::chrono::year{2024} / 3 / 5} + 8h + 9min + 10s;
  struct Case {
    std::string text;
    std::optional<core::SystemTime> want;
  };
  const std::vector<Case> cases = {
      {"2024-03-05T08:09:10Z", t},
      {"2024-03-05T08:09:10.25Z", t + 250ms},
      {"2024-03-05T08:09:10.123456789Z", t + 123456789ns},
      {"2024-03-05T10:09:10+02:00", t},
      {"2024-03-05T08:09:10", std::nullopt},
      {"2024-03-05T08:09:10.Z", std::nullopt},
      {"2024-03-05T08:09:10.1234567891Z", std::nullopt},
      {"2024-02-30T08:09:10Z", std::nullopt},
      {"yesterday", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(providers::parseEventTime(c.text), c.want) << c.text;
  EXPECT_EQ(providers::parseEventTime(core::FormatEventTime(t + 7ns)), t + 7ns);

  ProcessInfo info;
  EXPECT_FALSE(providers::isProcessOldEnough(info, t)) << "no start time";
  info.Timestamp = "not a time";
  log::CaptureForTest logs;
  EXPECT_FALSE(providers::isProcessOldEnough(info, t));
  const auto failed = logs.WithMessage("Failed to parse timestamp");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_NE(failed[0].find(R"("level":"error","Timestamp":"not a time")"), std::string::npos);
  info.Timestamp = core::FormatEventTime(t - 1ns);
  EXPECT_TRUE(providers::isProcessOldEnough(info, t));
  info.Timestamp = core::FormatEventTime(t);
  EXPECT_FALSE(providers::isProcessOldEnough(info, t)) << "strictly before";
}

}  // namespace
}  // namespace ostrel::agent::collectors::etw
