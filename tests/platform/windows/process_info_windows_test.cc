// The process and thread facts of the Windows binding, on this test's own process and threads and
// on a child it starts and ends.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <thread>

#include "platform/process_info.h"
#include "platform/thread_info.h"
#include "platform/windows/child_process.h"
#include "platform/windows/wide_text.h"
#include "platform/windows/windows_api.h"

namespace ostrel::platform {
namespace {

using testing::ChildProcess;

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

std::string ownImage() {
  wchar_t path[MAX_PATH * 4] = {};
  DWORD n = ::GetModuleFileNameW(nullptr, path, static_cast<DWORD>(std::size(path)));
  return windows_impl::Narrow(std::wstring_view(path, n));
}

TEST(WindowsProcessInfoTest, OwnProcessFacts) {
  const auto ctx = core::Context::Background();
  const auto info = NewProcessInfo();
  EXPECT_EQ(info->SelfPid(), static_cast<int32_t>(::GetCurrentProcessId()));
  auto self = info->Open(ctx, info->SelfPid());
  ASSERT_TRUE(self.ok()) << self.error().Message();
  Process& p = **self;

  auto exe = p.Executable(ctx);
  ASSERT_TRUE(exe.ok()) << exe.error().Message();
  EXPECT_EQ(lower(*exe), lower(ownImage()));
  auto name = p.Name(ctx);
  ASSERT_TRUE(name.ok()) << name.error().Message();
  EXPECT_EQ(lower(*name), lower(ownImage().substr(ownImage().find_last_of('\\') + 1)));
  auto line = p.CommandLine(ctx);
  ASSERT_TRUE(line.ok()) << line.error().Message();
  EXPECT_EQ(*line, windows_impl::NarrowZ(::GetCommandLineW()));

  wchar_t cwd[MAX_PATH * 4] = {};
  const DWORD n = ::GetCurrentDirectoryW(static_cast<DWORD>(std::size(cwd)), cwd);
  auto dir = p.WorkingDirectory(ctx);
  ASSERT_TRUE(dir.ok()) << dir.error().Message();
  EXPECT_EQ(lower(*dir), lower(windows_impl::Narrow(std::wstring_view(cwd, n))));

  FILETIME created, exited, kernel, user;
  ASSERT_TRUE(::GetProcessTimes(::GetCurrentProcess(), &created, &exited, &kernel, &user));
  auto createTime = p.CreateTime(ctx);
  ASSERT_TRUE(createTime.ok()) << createTime.error().Message();
  EXPECT_EQ(*createTime,
            static_cast<int64_t>((windows_impl::FileTimeTicks(created) - windows_impl::kFileTimeUnixEpoch) /
                                 10000));

  // This thread and the one started here at least.
  std::promise<void> release;
  std::thread second([done = release.get_future()] { done.wait(); });
  auto threads = p.NumThreads(ctx);
  release.set_value();
  second.join();
  ASSERT_TRUE(threads.ok()) << threads.error().Message();
  EXPECT_GE(*threads, 2);

  auto rss = p.ResidentMemory(ctx);
  ASSERT_TRUE(rss.ok()) << rss.error().Message();
  EXPECT_GT(*rss, 0u);
  auto first = p.CPUPercent(ctx);
  ASSERT_TRUE(first.ok()) << first.error().Message();
  EXPECT_EQ(*first, 0.0);
  auto later = p.CPUPercent(ctx);
  ASSERT_TRUE(later.ok()) << later.error().Message();
  EXPECT_GE(*later, 0.0);

  // Windows has no process states and no user or group IDs.
  EXPECT_TRUE(core::Is(p.State(ctx).error(), ErrNotImplemented()));
  EXPECT_TRUE(core::Is(p.UIDs(ctx).error(), ErrNotImplemented()));
  EXPECT_TRUE(core::Is(p.GIDs(ctx).error(), ErrNotImplemented()));
  EXPECT_TRUE(core::Is(p.Groups(ctx).error(), ErrNotImplemented()));
}

TEST(WindowsProcessInfoTest, ChildIsListedWithItsParentAndEndsWhenTerminated) {
  const auto ctx = core::Context::Background();
  const auto info = NewProcessInfo();
  ChildProcess child("ostrel-process-info-child");
  ASSERT_TRUE(child.Started());

  auto opened = info->Open(ctx, child.Pid());
  ASSERT_TRUE(opened.ok()) << opened.error().Message();
  Process& p = **opened;
  auto parent = p.Parent(ctx);
  ASSERT_TRUE(parent.ok()) << parent.error().Message();
  EXPECT_EQ(*parent, info->SelfPid());
  auto line = p.CommandLine(ctx);
  ASSERT_TRUE(line.ok()) << line.error().Message();
  EXPECT_EQ(*line, child.CommandLine());
  EXPECT_EQ(lower(p.Name(ctx).value_or("")), "cmd.exe");

  auto listed = info->List(ctx);
  ASSERT_TRUE(listed.ok()) << listed.error().Message();
  ASSERT_TRUE(std::is_sorted(listed->begin(), listed->end(),
                             [](const auto& a, const auto& b) { return a->Pid() < b->Pid(); }));
  auto it =
      std::find_if(listed->begin(), listed->end(), [&](const auto& q) { return q->Pid() == child.Pid(); });
  ASSERT_NE(it, listed->end());
  const ProcessFacts facts = (*it)->Facts(ctx);
  EXPECT_FALSE(facts.ended);
  EXPECT_EQ(facts.parent, info->SelfPid());
  EXPECT_EQ(facts.commandLine, child.CommandLine());
  EXPECT_EQ(lower(facts.name.value_or("")), "cmd.exe");
  EXPECT_TRUE(facts.createTime.has_value());
  EXPECT_FALSE(facts.state.has_value());
  EXPECT_FALSE(facts.uids.has_value());

  ASSERT_TRUE(p.Terminate(ctx).Ok());
  ASSERT_TRUE(child.WaitEnded());
  EXPECT_EQ(child.ExitCode(), 1u);
  // Both the handle opened before and the listed one now answer that the process has gone.
  EXPECT_TRUE(core::Is(p.CommandLine(ctx).error(), ErrProcessNotExist()));
  EXPECT_TRUE(p.Facts(ctx).ended);
  EXPECT_TRUE((*it)->Facts(ctx).ended);
}

TEST(WindowsProcessInfoTest, IDsThatNameNoProcess) {
  const auto ctx = core::Context::Background();
  const auto info = NewProcessInfo();
  for (int32_t pid : {-1, 0x7FFFFFF0}) {
    auto p = info->Open(ctx, pid);
    ASSERT_FALSE(p.ok()) << pid;
    EXPECT_TRUE(core::Is(p.error(), ErrProcessNotExist())) << pid << ": " << p.error().Message();
  }
}

TEST(WindowsProcessInfoTest, CancelledContextStopsEveryQuery) {
  auto [ctx, cancel] = core::WithCancel(core::Context::Background());
  cancel();
  const auto info = NewProcessInfo();
  EXPECT_FALSE(info->Open(ctx, info->SelfPid()).ok());
  EXPECT_FALSE(info->List(ctx).ok());
  EXPECT_FALSE(info->HostMemoryInfo(ctx).ok());
}

TEST(WindowsProcessInfoTest, HostFigures) {
  const auto ctx = core::Context::Background();
  const auto info = NewProcessInfo();
  auto memory = info->HostMemoryInfo(ctx);
  ASSERT_TRUE(memory.ok()) << memory.error().Message();
  EXPECT_GT(memory->total, 0u);
  EXPECT_LE(memory->available, memory->total);
  EXPECT_GE(memory->usedPercent, 0.0);
  EXPECT_LE(memory->usedPercent, 100.0);
  auto uptime = info->HostUptime(ctx);
  ASSERT_TRUE(uptime.ok());
  EXPECT_EQ(*uptime, ::GetTickCount64() / 1000);
  for (int i = 0; i < 2; ++i) {
    auto cpu = info->HostCPUPercent(ctx);
    ASSERT_TRUE(cpu.ok()) << cpu.error().Message();
    EXPECT_GE(*cpu, 0.0);
    EXPECT_LE(*cpu, 100.0);
  }
}

TEST(WindowsThreadInfoTest, ThreadsAnswerWithTheirProcessWhileTheyRun) {
  const auto threads = NewThreadInfo();
  auto own = threads->OpenThread(::GetCurrentThreadId());
  ASSERT_TRUE(own.ok()) << own.error().Message();
  auto pid = (*own)->ProcessID();
  ASSERT_TRUE(pid.ok()) << pid.error().Message();
  EXPECT_EQ(*pid, static_cast<int64_t>(::GetCurrentProcessId()));

  // A thread opened while it ran answers "does not exist" once it has ended.
  DWORD tid = 0;
  windows_impl::OwnedHandle started(::CreateThread(
      nullptr, 0, [](LPVOID) -> DWORD { return 0; }, nullptr, CREATE_SUSPENDED, &tid));
  ASSERT_TRUE(started);
  auto opened = threads->OpenThread(tid);
  ASSERT_TRUE(opened.ok()) << opened.error().Message();
  EXPECT_EQ((*opened)->ProcessID().value_or(0), static_cast<int64_t>(::GetCurrentProcessId()));
  ::ResumeThread(started.get());
  ASSERT_EQ(::WaitForSingleObject(started.get(), 20000), WAIT_OBJECT_0);
  auto ended = (*opened)->ProcessID();
  ASSERT_FALSE(ended.ok());
  EXPECT_TRUE(core::Is(ended.error(), ErrThreadNotExist())) << ended.error().Message();
}

TEST(WindowsThreadInfoTest, IDsThatNameNoThread) {
  const auto threads = NewThreadInfo();
  for (int64_t tid : {int64_t{0}, int64_t{-4}, int64_t{1} << 40, int64_t{0x7FFFFFF0}}) {
    auto t = threads->OpenThread(tid);
    ASSERT_FALSE(t.ok()) << tid;
    EXPECT_TRUE(core::Is(t.error(), ErrThreadNotExist())) << tid << ": " << t.error().Message();
  }
}

}  // namespace
}  // namespace ostrel::platform
