#include "agent/collectors/process_tracker.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <functional>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "agent/config/identity.h"
#include "core/log.h"
#include "platform/fake/process_info_fake.h"
#include "platform/fake/thread_info_fake.h"
#include "platform/process_info.h"
#include "platform/thread_info.h"

namespace ostrel::agent::collectors {
namespace {

using ::testing::HasSubstr;
using ::testing::SizeIs;

constexpr int64_t kNowMillis = 1'700'000'000'123;  // 2023-11-14T22:13:20.123Z

struct TrackerFixture {
  std::shared_ptr<platform::fake::FakeProcessInfo> processes =
      std::make_shared<platform::fake::FakeProcessInfo>();
  std::shared_ptr<platform::fake::FakeThreadInfo> threads =
      std::make_shared<platform::fake::FakeThreadInfo>();
  std::unique_ptr<ProcessTracker> tracker;

  explicit TrackerFixture(std::string agentID = "agent-1") {
    ProcessTrackerOptions options;
    options.AgentID = std::move(agentID);
    options.Processes = processes;
    options.Threads = threads;
    options.Now = [] { return core::SystemTime(std::chrono::milliseconds(kNowMillis)); };
    auto created = NewProcessTracker(std::move(options));
    if (!created.ok()) throw std::runtime_error(created.error().Message());
    tracker = std::move(*created);
  }
};

ProcessInfo Info(int64_t pid, std::string commandLine) {
  ProcessInfo info;
  info.PID = pid;
  info.CommandLine = std::move(commandLine);
  info.Executable = "C:\\Windows\\System32\\cmd.exe";
  info.CWD = "C:\\Users\\alice";
  return info;
}

TEST(ProcessTrackerTest, ProcessGUIDIsTheVersion5UUIDOfTimestampAndPIDInTheAgentsNamespace) {
  TrackerFixture f;
  const std::string t = "2024-03-05T08:09:10.25Z";
  // uuid5(uuid5(51611a83-4d6d-4b8f-852d-84621c5dbaaa, "agent-1"), "2024-03-05T08:09:10.25Z|4321")
  EXPECT_EQ(f.tracker->ProcessNamespace().String(), "56775072-3bb5-52cb-b725-dbbd4e7ccf0c");
  EXPECT_EQ(f.tracker->ProcessGUID(4321, t), "f2f06db9-c04f-5a0f-9394-415e1879e4ce");
  EXPECT_EQ(f.tracker->ProcessGUID(4321, t), f.tracker->ProcessGUID(4321, t));

  TrackerFixture other("agent-2");
  const std::set<std::string> guids = {
      f.tracker->ProcessGUID(4321, t), f.tracker->ProcessGUID(4322, t),  // another PID
      f.tracker->ProcessGUID(4321, "2024-03-05T08:09:10.26Z"),           // the PID reused later
      other.tracker->ProcessGUID(4321, t),                               // another agent
  };
  EXPECT_THAT(guids, SizeIs(4));
}

TEST(ProcessTrackerTest, NewTrackerRefusesMissingSettings) {
  struct Case {
    const char* name;
    void (*spoil)(ProcessTrackerOptions&);
    const char* message;
  };
  const Case cases[] = {
      {"agent ID", [](ProcessTrackerOptions& o) { o.AgentID.clear(); }, "agent ID must be provided"},
      {"processes", [](ProcessTrackerOptions& o) { o.Processes.reset(); },
       "process information must be provided"},
      {"threads", [](ProcessTrackerOptions& o) { o.Threads.reset(); }, "thread information must be provided"},
      {"limit", [](ProcessTrackerOptions& o) { o.HardMaxCacheSizeMB = -1; },
       "hard size limit must not be negative"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProcessTrackerOptions options;
    options.AgentID = "agent-1";
    options.Processes = std::make_shared<platform::fake::FakeProcessInfo>();
    options.Threads = std::make_shared<platform::fake::FakeThreadInfo>();
    c.spoil(options);
    auto created = NewProcessTracker(std::move(options));
    ASSERT_FALSE(created.ok());
    EXPECT_EQ(created.error().Message(), c.message);
  }
}

TEST(ProcessTrackerTest, RegisteredProcessIsFoundUnderItsPIDAndItsGUIDWithoutGrandparent) {
  TrackerFixture f;
  ProcessInfo info = Info(4321, "cmd.exe /c dir");
  info.Parent = std::make_unique<ProcessInfo>(Info(100, "explorer.exe"));
  info.Parent->Parent = std::make_unique<ProcessInfo>(Info(4, "System"));

  const std::string t = "2024-03-05T08:09:10.25Z";
  const ProcessInfo stored = f.tracker->RegisterNewProcess(info, t);
  EXPECT_EQ(stored.GUID, f.tracker->ProcessGUID(4321, t));
  EXPECT_EQ(stored.Timestamp, t);
  EXPECT_EQ(stored.UniqueProcessKey, stored.GUID);
  ASSERT_TRUE(stored.Parent);
  EXPECT_EQ(stored.Parent->PID, 100);
  EXPECT_FALSE(stored.Parent->Parent);

  for (const std::string& key : {std::string("4321"), stored.GUID}) {
    SCOPED_TRACE(key);
    auto found = f.tracker->getProcessFromCache(key);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->PID, 4321);
    EXPECT_EQ(found->CommandLine, "cmd.exe /c dir");
    EXPECT_EQ(found->Executable, "C:\\Windows\\System32\\cmd.exe");
    EXPECT_EQ(found->CWD, "C:\\Users\\alice");
    EXPECT_EQ(found->GUID, stored.GUID);
    EXPECT_EQ(found->UniqueProcessKey, stored.GUID);
    EXPECT_EQ(found->Timestamp, t);
    ASSERT_TRUE(found->Parent);
    EXPECT_EQ(found->Parent->CommandLine, "explorer.exe");
    EXPECT_FALSE(found->Parent->Parent);
  }
  auto byPID = f.tracker->GetProcessInfo(4321, true);
  ASSERT_TRUE(byPID);
  EXPECT_EQ(byPID->GUID, stored.GUID);
}

TEST(ProcessTrackerTest, RegistrationKeepsAGivenUniqueKeyAndGivesAnEmptyParent) {
  TrackerFixture f;
  ProcessInfo info = Info(77, "notepad.exe");
  info.UniqueProcessKey = "0xffffa0012345c080";
  const ProcessInfo stored = f.tracker->RegisterNewProcess(info, "2024-03-05T08:09:10Z");
  EXPECT_EQ(stored.UniqueProcessKey, "0xffffa0012345c080");

  auto found = f.tracker->getProcessFromCache("0xffffa0012345c080");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->GUID, stored.GUID);
  ASSERT_TRUE(found->Parent) << "a registered process always has a parent, known or not";
  EXPECT_EQ(found->Parent->PID, 0);
  EXPECT_FALSE(f.tracker->getProcessFromCache(stored.GUID))
      << "the GUID is a key only when no other is given";
}

TEST(ProcessTrackerTest, EveryReadDecodesAFreshCopy) {
  TrackerFixture f;
  ProcessInfo info = Info(4321, "cmd.exe");
  info.Parent = std::make_unique<ProcessInfo>(Info(100, "explorer.exe"));
  f.tracker->RegisterNewProcess(info, "2024-03-05T08:09:10Z");

  auto first = f.tracker->GetProcessInfo(4321, true);
  ASSERT_TRUE(first && first->Parent);
  first->CommandLine = "changed";
  first->Parent->PID = 999;
  first->Args.push_back("x");

  auto second = f.tracker->GetProcessInfo(4321, true);
  ASSERT_TRUE(second && second->Parent);
  EXPECT_EQ(second->CommandLine, "cmd.exe");
  EXPECT_EQ(second->Parent->PID, 100);
  EXPECT_TRUE(second->Args.empty());

  // Copies of ProcessInfo are deep, too.
  ProcessInfo copy = *second;
  copy.Parent->PID = 5;
  EXPECT_EQ(second->Parent->PID, 100);
}

TEST(ProcessTrackerTest, RemoveProcessForgetsBothKeysAndNothingElse) {
  TrackerFixture f;
  const ProcessInfo a = f.tracker->RegisterNewProcess(Info(10, "a.exe"), "2024-03-05T08:00:00Z");
  const ProcessInfo b = f.tracker->RegisterNewProcess(Info(20, "b.exe"), "2024-03-05T08:00:01Z");

  f.tracker->RemoveProcess(10);
  EXPECT_FALSE(f.tracker->GetProcessInfo(10, true));
  EXPECT_FALSE(f.tracker->getProcessFromCache(a.GUID));
  EXPECT_TRUE(f.tracker->GetProcessInfo(20, true));
  EXPECT_TRUE(f.tracker->getProcessFromCache(b.GUID));

  // A PID that is not cached: nothing happens, no other key is touched.
  f.tracker->RemoveProcess(30);
  f.tracker->RemoveProcess(10);
  EXPECT_TRUE(f.tracker->GetProcessInfo(20, true));
  EXPECT_TRUE(f.tracker->getProcessFromCache(b.GUID));
}

TEST(ProcessTrackerTest, AReusedPIDPointsAtTheNewestProcessAndItsEndRemovesOnlyThatOne) {
  TrackerFixture f;
  const ProcessInfo old = f.tracker->RegisterNewProcess(Info(10, "old.exe"), "2024-03-05T08:00:00Z");
  const ProcessInfo reused = f.tracker->RegisterNewProcess(Info(10, "new.exe"), "2024-03-05T09:00:00Z");
  ASSERT_NE(old.GUID, reused.GUID);

  auto byPID = f.tracker->GetProcessInfo(10, true);
  ASSERT_TRUE(byPID);
  EXPECT_EQ(byPID->CommandLine, "new.exe");
  EXPECT_EQ(byPID->GUID, reused.GUID);
  auto byOldKey = f.tracker->getProcessFromCache(old.GUID);
  ASSERT_TRUE(byOldKey);
  EXPECT_EQ(byOldKey->CommandLine, "old.exe");

  f.tracker->RemoveProcess(10);
  EXPECT_FALSE(f.tracker->getProcessFromCache(reused.GUID));
  EXPECT_TRUE(f.tracker->getProcessFromCache(old.GUID));
}

TEST(ProcessTrackerTest, CacheOnlyLookupOfAnUnknownPIDAsksNoOne) {
  TrackerFixture f;
  f.processes->Add({.pid = 555, .ppid = 1, .commandLine = "svc.exe", .createTimeMillis = kNowMillis - 5000});
  EXPECT_FALSE(f.tracker->GetProcessInfo(555, true));
  // Had the system been asked, the process would now be cached.
  EXPECT_FALSE(f.tracker->GetProcessInfo(555, true));
  EXPECT_TRUE(f.tracker->GetProcessInfo(555, false));
  EXPECT_TRUE(f.tracker->GetProcessInfo(555, true));
}

TEST(ProcessTrackerTest, SystemLookupDescribesAndRegistersTheProcess) {
  TrackerFixture f;
  f.processes->Add({.pid = 555,
                    .ppid = 7,
                    .executable = "C:\\svc.exe",
                    .commandLine = "svc.exe -k net",
                    .workingDirectory = "C:\\",
                    .createTimeMillis = 1'709'626'150'250});
  auto info = f.tracker->GetProcessInfo(555, false);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->PID, 555);
  EXPECT_EQ(info->CommandLine, "svc.exe -k net");
  EXPECT_EQ(info->Executable, "C:\\svc.exe");
  EXPECT_EQ(info->CWD, "C:\\");
  ASSERT_TRUE(info->Parent);
  EXPECT_EQ(info->Parent->PID, 7);
  EXPECT_EQ(info->Timestamp, "2024-03-05T08:09:10.25Z");
  EXPECT_EQ(info->GUID, f.tracker->ProcessGUID(555, "2024-03-05T08:09:10.25Z"));
  EXPECT_EQ(info->UniqueProcessKey, info->GUID);

  // Cached from now on under both keys, even once the process is gone.
  f.processes->Remove(555);
  auto again = f.tracker->GetProcessInfo(555, false);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->GUID, info->GUID);
  EXPECT_TRUE(f.tracker->getProcessFromCache(info->GUID));
}

// A process table that lets another session register the process while it is being asked about.
class InterleavedProcessInfo : public platform::fake::FakeProcessInfo {
 public:
  std::function<void(int32_t)> whileOpening;
  core::Result<std::unique_ptr<platform::Process>> Open(const core::Context& ctx, int32_t pid) override {
    if (whileOpening) whileOpening(pid);
    return FakeProcessInfo::Open(ctx, pid);
  }
};

TEST(ProcessTrackerTest, SystemLookupKeepsARegistrationMadeWhileItAsked) {
  auto processes = std::make_shared<InterleavedProcessInfo>();
  processes->Add({.pid = 555, .executable = "C:\\svc.exe", .createTimeMillis = 1'709'626'150'250});
  ProcessTrackerOptions options;
  options.AgentID = "agent-1";
  options.Processes = processes;
  options.Threads = std::make_shared<platform::fake::FakeThreadInfo>();
  auto tracker = std::move(NewProcessTracker(std::move(options)).value());
  ProcessInfo fromEvent = Info(555, "svc.exe -k net");
  fromEvent.UniqueProcessKey = "0xFFFF1:555";
  processes->whileOpening = [&](int32_t) {
    (void)tracker->RegisterNewProcess(fromEvent, "2024-03-05T08:09:10.2512345Z");
  };

  const auto found = tracker->GetProcessInfo(555, false);
  ASSERT_TRUE(found);
  const std::string eventGuid = tracker->ProcessGUID(555, "2024-03-05T08:09:10.2512345Z");
  EXPECT_EQ(found->GUID, eventGuid) << "the creation event's registration is kept and returned";
  EXPECT_EQ(tracker->GetProcessInfo(555, true)->GUID, eventGuid);
  EXPECT_FALSE(tracker->getProcessFromCache(tracker->ProcessGUID(555, "2024-03-05T08:09:10.25Z")))
      << "the system's view is not stored beside it";

  // Without a registration in between, the system's view is stored as before.
  processes->whileOpening = nullptr;
  tracker->RemoveProcess(555);
  EXPECT_EQ(tracker->GetProcessInfo(555, false)->GUID, tracker->ProcessGUID(555, "2024-03-05T08:09:10.25Z"));
}

TEST(ProcessTrackerTest, SystemLookupTakesTheLookupTimeWhenTheCreationTimeIsUnknown) {
  const std::string lookupTime = "2023-11-14T22:13:20.123Z";
  struct Case {
    const char* name;
    int64_t createTimeMillis;
    bool fails;
  };
  const Case cases[] = {{"zero", 0, false}, {"negative", -1, false}, {"unreadable", kNowMillis - 1, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TrackerFixture f;
    f.processes->Add({.pid = 42, .commandLine = "x.exe", .createTimeMillis = c.createTimeMillis});
    if (c.fails) f.processes->SetFailure("CreateTime", core::Error::New("Access is denied."));
    auto info = f.tracker->GetProcessInfo(42, false);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->Timestamp, lookupTime);
    EXPECT_EQ(info->GUID, f.tracker->ProcessGUID(42, lookupTime));
  }
}

TEST(ProcessTrackerTest, SystemLookupDegradesFactByFactAndLogsWhy) {
  TrackerFixture f;
  f.processes->Add({.pid = 42,
                    .ppid = 7,
                    .executable = "C:\\x.exe",
                    .commandLine = "x.exe",
                    .workingDirectory = "C:\\",
                    .createTimeMillis = kNowMillis});
  for (const char* op : {"CommandLine", "Executable", "Parent", "WorkingDirectory"}) {
    f.processes->SetFailure(op, core::Error::New(std::string(op) + " refused"));
  }
  log::CaptureForTest logs(log::Level::kDebug);
  auto info = f.tracker->GetProcessInfo(42, false);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->CommandLine, "");
  EXPECT_EQ(info->Executable, "");
  EXPECT_EQ(info->CWD, "");
  ASSERT_TRUE(info->Parent);
  EXPECT_EQ(info->Parent->PID, 0);

  const struct {
    const char* message;
    const char* error;
  } lines[] = {
      {"Impossible to get command line", "CommandLine refused"},
      {"Impossible to get parent process", "Parent refused"},
      {"Impossible to get working directory", "WorkingDirectory refused"},
  };
  for (const auto& l : lines) {
    auto found = logs.WithMessage(l.message);
    ASSERT_THAT(found, SizeIs(1)) << l.message;
    EXPECT_THAT(found[0], HasSubstr(R"("level":"debug","error":")" + std::string(l.error) + "\""));
  }
  EXPECT_THAT(logs.Lines(), SizeIs(3)) << "an unreadable executable is not logged";
}

TEST(ProcessTrackerTest, SystemLookupOfAnAbsentProcessGivesNothingAndCachesNothing) {
  TrackerFixture f;
  log::CaptureForTest logs(log::Level::kDebug);
  for (int64_t pid : {int64_t{999}, int64_t{-1}, int64_t{INT32_MAX} + 1}) {
    SCOPED_TRACE(pid);
    EXPECT_FALSE(f.tracker->GetProcessInfo(pid, false));
    EXPECT_FALSE(f.tracker->GetProcessInfo(pid, true));
  }
  auto lines = logs.WithMessage("Impossible to get process");
  ASSERT_THAT(lines, SizeIs(3));
  EXPECT_THAT(lines[0], HasSubstr(R"("error":"process does not exist")"));
}

TEST(ProcessTrackerTest, TheCacheStaysWithinTenMegabytesEvictingTheOldestFirst) {
  TrackerFixture f;
  // About 2.2 kB per process, stored twice: some 2,300 processes fit in 10 MB.
  const std::string filler(2000, 'a');
  constexpr int kProcesses = 6000;
  std::vector<std::string> guids;
  for (int pid = 1; pid <= kProcesses; ++pid) {
    guids.push_back(f.tracker->RegisterNewProcess(Info(pid, filler), "2024-03-05T08:00:00Z").GUID);
  }
  size_t keptBytes = 0;
  int kept = 0;
  for (int pid = 1; pid <= kProcesses; ++pid) {
    auto info = f.tracker->GetProcessInfo(pid, true);
    if (!info) continue;
    ++kept;
    keptBytes += info->Marshal()->size();
  }
  EXPECT_GT(kept, 1000);
  EXPECT_LT(kept, kProcesses / 2);
  EXPECT_LE(2 * keptBytes, size_t{10} << 20);
  for (int i = 0; i < 100; ++i) {
    EXPECT_FALSE(f.tracker->GetProcessInfo(i + 1, true)) << "oldest PID " << i + 1;
    EXPECT_FALSE(f.tracker->getProcessFromCache(guids[i])) << "oldest GUID " << i;
    EXPECT_TRUE(f.tracker->GetProcessInfo(kProcesses - i, true)) << "newest PID " << kProcesses - i;
    EXPECT_TRUE(f.tracker->getProcessFromCache(guids[kProcesses - 1 - i])) << "newest GUID";
  }
}

TEST(ProcessInfoTest, JSONFormRoundTripsEveryMemberAndRefusesWhatIsNotOne) {
  ProcessInfo info = Info(4321, "cmd.exe \"a b\" \xff");
  info.GUID = "g";
  info.UniqueProcessKey = "k";
  info.ArgsCount = 2;
  info.Args = {"cmd.exe", "a b"};
  info.Timestamp = "2024-03-05T08:09:10Z";
  info.Parent = std::make_unique<ProcessInfo>(Info(100, "explorer.exe"));
  auto text = info.Marshal();
  ASSERT_TRUE(text.ok());
  EXPECT_THAT(*text, HasSubstr(R"("CommandLine":"cmd.exe \"a b\" \ufffd","GUID":"g")"));
  EXPECT_THAT(*text, HasSubstr(R"("Parent":{"CommandLine":"explorer.exe")"));

  auto back = ProcessInfo::Unmarshal(*text);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->PID, 4321);
  EXPECT_EQ(back->CommandLine, "cmd.exe \"a b\" \xef\xbf\xbd");
  EXPECT_EQ(back->GUID, "g");
  EXPECT_EQ(back->UniqueProcessKey, "k");
  EXPECT_EQ(back->ArgsCount, 2);
  EXPECT_EQ(back->Args, (std::vector<std::string>{"cmd.exe", "a b"}));
  EXPECT_EQ(back->Timestamp, "2024-03-05T08:09:10Z");
  ASSERT_TRUE(back->Parent);
  EXPECT_EQ(back->Parent->PID, 100);
  EXPECT_EQ(back->Parent->Executable, "C:\\Windows\\System32\\cmd.exe");
  EXPECT_FALSE(back->Parent->Parent);

  for (const char* bad : {"", "[]", "\"x\"", R"({"PID":"1"})", R"({"PID":1.5})", R"({"Args":[1]})",
                          R"({"Parent":7})", R"({"CommandLine":1})", R"({"PID":1)"}) {
    EXPECT_FALSE(ProcessInfo::Unmarshal(bad).ok()) << bad;
  }
  EXPECT_TRUE(ProcessInfo::Unmarshal(R"({"PID":3,"Unknown":true,"Parent":null})").ok());
}

TEST(ProcessInfoTest, ParentChainsAreBounded) {
  auto chain = [](int levels) {
    ProcessInfo info = Info(1, "x");
    ProcessInfo* at = &info;
    for (int i = 0; i < levels; ++i) {
      at->Parent = std::make_unique<ProcessInfo>(Info(i + 2, "p"));
      at = at->Parent.get();
    }
    return info;
  };
  auto ok = chain(16).Marshal();
  ASSERT_TRUE(ok.ok());
  EXPECT_TRUE(ProcessInfo::Unmarshal(*ok).ok());
  EXPECT_FALSE(chain(17).Marshal().ok());

  std::string deep = R"({"PID":1})";
  for (int i = 0; i < 17; ++i) deep = R"({"PID":1,"Parent":)" + deep + "}";
  EXPECT_FALSE(ProcessInfo::Unmarshal(deep).ok());

  // Such a chain is not stored, and the refusal is logged.
  TrackerFixture f;
  log::CaptureForTest logs(log::Level::kDebug);
  f.tracker->addProcessToCache(chain(17));
  EXPECT_FALSE(f.tracker->GetProcessInfo(1, true));
  EXPECT_THAT(logs.WithMessage("Impossible to add process to cache"), SizeIs(1));
}

TEST(ProcessTrackerTest, ThreadOfThisProcessBelongsToIt) {
  ProcessTrackerOptions options;
  options.AgentID = "agent-1";
  options.Processes = platform::NewProcessInfo();
  options.Threads = platform::NewThreadInfo();
  auto tracker = NewProcessTracker(std::move(options));
  ASSERT_TRUE(tracker.ok());

  auto own = (*tracker)->GetProcessIDOfThread(static_cast<int64_t>(::syscall(SYS_gettid)));
  ASSERT_TRUE(own.ok()) << own.error().Message();
  EXPECT_EQ(*own, ::getpid());

  // A thread other than the first is not listed in /proc, yet found.
  std::atomic<int64_t> otherTid{0};
  std::atomic<bool> release{false};
  std::thread other([&] {
    otherTid = static_cast<int64_t>(::syscall(SYS_gettid));
    while (!release) std::this_thread::yield();
  });
  while (otherTid == 0) std::this_thread::yield();
  auto fromOther = (*tracker)->GetProcessIDOfThread(otherTid);
  release = true;
  other.join();
  ASSERT_TRUE(fromOther.ok()) << fromOther.error().Message();
  EXPECT_EQ(*fromOther, ::getpid());

  log::CaptureForTest logs(log::Level::kDebug);
  for (int64_t bogus : {int64_t{INT32_MAX}, int64_t{0}, int64_t{-5}, int64_t{1} << 40}) {
    SCOPED_TRACE(bogus);
    auto r = (*tracker)->GetProcessIDOfThread(bogus);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(core::Is(r.error(), platform::ErrThreadNotExist())) << r.error().Message();
  }
  auto lines = logs.WithMessage("Impossible to open thread");
  ASSERT_THAT(lines, SizeIs(4));
  EXPECT_THAT(lines[0],
              HasSubstr(R"("level":"debug","thread_handle":2147483647,"error":"/proc/2147483647: )"));
}

TEST(ProcessTrackerTest, ThreadLookupFailuresAndFaultsComeBackAsErrorsWithTheHandleClosed) {
  TrackerFixture f;
  f.threads->Add(900, 4321);
  auto found = f.tracker->GetProcessIDOfThread(900);
  ASSERT_TRUE(found.ok());
  EXPECT_EQ(*found, 4321);

  log::CaptureForTest logs(log::Level::kDebug);
  f.threads->SetFailure("ProcessID", core::Error::New("The handle is invalid."));
  auto failed = f.tracker->GetProcessIDOfThread(900);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().Message(), "The handle is invalid.");
  auto lines = logs.WithMessage("Impossible to retrieve process id for thread");
  ASSERT_THAT(lines, SizeIs(1));
  EXPECT_THAT(lines[0], HasSubstr(R"("error":"The handle is invalid.")"));
  f.threads->SetFailure("ProcessID", {});

  struct Case {
    const char* operation;
    std::exception_ptr fault;
    const char* message;
  };
  const Case cases[] = {
      {"OpenThread", std::make_exception_ptr(std::runtime_error("open fault")), "open fault"},
      {"ProcessID", std::make_exception_ptr(std::runtime_error("query fault")), "query fault"},
      {"ProcessID", std::make_exception_ptr(42), "unknown error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    f.threads->SetFault(c.operation, c.fault);
    auto r = f.tracker->GetProcessIDOfThread(900);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Message(), c.message);
    f.threads->SetFault(c.operation, nullptr);
  }
  EXPECT_EQ(f.threads->OpenedHandles(), 4);
  EXPECT_EQ(f.threads->ClosedHandles(), 4);
}

TEST(ProcessTrackerConcurrencyTest, SessionsRegisterLookUpAndRemoveAtOnce) {
  TrackerFixture f;
  for (int pid = 100'000; pid < 100'050; ++pid) {
    f.processes->Add({.pid = pid, .ppid = 1, .commandLine = "pre.exe", .createTimeMillis = kNowMillis});
  }
  constexpr int kThreads = 4;
  constexpr int kPerThread = 500;
  std::atomic<int> wrong{0};
  std::vector<std::thread> sessions;
  for (int t = 0; t < kThreads; ++t) {
    sessions.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        const int64_t pid = t * kPerThread + i + 1;
        const std::string cmd = "p" + std::to_string(pid);
        const ProcessInfo stored = f.tracker->RegisterNewProcess(Info(pid, cmd), "2024-03-05T08:00:00Z");
        auto back = f.tracker->GetProcessInfo(pid, true);
        if (!back || back->CommandLine != cmd || back->GUID != stored.GUID) ++wrong;
        // Every session also looks up the processes that predate the agent.
        auto pre = f.tracker->GetProcessInfo(100'000 + i % 50, false);
        if (!pre || pre->CommandLine != "pre.exe") ++wrong;
        if (i % 2 == 0) {
          f.tracker->RemoveProcess(pid);
          if (f.tracker->getProcessFromCache(stored.GUID)) ++wrong;
        }
      }
    });
  }
  for (auto& s : sessions) s.join();
  EXPECT_EQ(wrong, 0);
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_FALSE(f.tracker->GetProcessInfo(t * kPerThread + 1, true));
    EXPECT_TRUE(f.tracker->GetProcessInfo(t * kPerThread + 2, true));
  }
}

TEST(ProcessTrackerConcurrencyTest, GetProcessTrackerGivesOneTrackerInTheAgentsNamespace) {
  config::SetAgentID("agent-1");
  std::vector<ProcessTracker*> seen(4);
  std::vector<std::thread> callers;
  for (auto& s : seen) callers.emplace_back([&s] { s = &GetProcessTracker(); });
  for (auto& c : callers) c.join();
  for (ProcessTracker* s : seen) EXPECT_EQ(s, seen[0]);
  EXPECT_EQ(seen[0]->ProcessNamespace().String(), "56775072-3bb5-52cb-b725-dbbd4e7ccf0c");
  auto self = seen[0]->GetProcessInfo(::getpid(), false);
  ASSERT_TRUE(self);
  EXPECT_THAT(self->CommandLine, HasSubstr("agent_process_tracker_test"));
}

}  // namespace
}  // namespace ostrel::agent::collectors
