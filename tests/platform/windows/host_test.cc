#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/context.h"
#include "platform/host_info.h"
#include "platform/process_info.h"
#include "platform/process_spawn.h"
#include "platform/thread_info.h"
#include "platform/windows/wide.h"

namespace ostrel::platform {
namespace {

const core::Context kCtx = core::Context::Background();

// The test program is its own child: started with OSTREL_HOST_CHILD set, it prints the parent the
// process facility gives it and ends before any test runs.
const bool kChildRole = [] {
  if (!std::getenv("OSTREL_HOST_CHILD")) return false;
  auto info = NewProcessInfo();
  auto self = info->Open(kCtx, info->SelfPid());
  if (!self) std::exit(2);
  auto parent = (*self)->Parent(kCtx);
  if (!parent) std::exit(3);
  std::printf("%d", *parent);
  std::exit(0);
}();

std::string selfPath() {
  wchar_t buf[MAX_PATH];
  const DWORD n = ::GetModuleFileNameW(nullptr, buf, MAX_PATH);
  return windows_impl::Narrow(std::wstring_view(buf, n));
}

std::string baseName(const std::string& path) { return path.substr(path.find_last_of("\\/") + 1); }

int64_t nowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

TEST(WindowsHostTest, IdentifiesTheMachine) {
  auto id = MachineID();
  ASSERT_TRUE(id) << id.error().Message();
  // The registry holds it in the GUID text form.
  EXPECT_EQ(id->size(), 36u) << *id;
  auto name = HostName();
  ASSERT_TRUE(name) << name.error().Message();
  EXPECT_FALSE(name->empty());
  auto addrs = InterfaceAddresses();
  ASSERT_TRUE(addrs) << addrs.error().Message();
  for (const std::string& a : *addrs) EXPECT_NE(a.find('/'), std::string::npos) << a;
}

TEST(WindowsHostTest, DescribesTheCallingProcess) {
  auto info = NewProcessInfo();
  ASSERT_EQ(info->SelfPid(), static_cast<int32_t>(::GetCurrentProcessId()));
  auto self = info->Open(kCtx, info->SelfPid());
  ASSERT_TRUE(self) << self.error().Message();
  Process& p = **self;

  auto exe = p.Executable(kCtx);
  ASSERT_TRUE(exe) << exe.error().Message();
  EXPECT_EQ(baseName(*exe), baseName(selfPath()));
  auto name = p.Name(kCtx);
  ASSERT_TRUE(name) << name.error().Message();
  EXPECT_EQ(*name, baseName(selfPath()));
  auto cmd = p.CommandLine(kCtx);
  ASSERT_TRUE(cmd) << cmd.error().Message();
  EXPECT_NE(cmd->find(baseName(selfPath())), std::string::npos) << *cmd;
  auto threads = p.NumThreads(kCtx);
  ASSERT_TRUE(threads) << threads.error().Message();
  EXPECT_GE(*threads, 1);
  auto created = p.CreateTime(kCtx);
  ASSERT_TRUE(created) << created.error().Message();
  EXPECT_LE(*created, nowMillis());
  EXPECT_GT(*created, nowMillis() - 86400000);
  auto rss = p.ResidentMemory(kCtx);
  ASSERT_TRUE(rss) << rss.error().Message();
  EXPECT_GT(*rss, 0u);
  auto cwd = p.WorkingDirectory(kCtx);
  ASSERT_TRUE(cwd) << cwd.error().Message();
  EXPECT_FALSE(cwd->empty());
  EXPECT_TRUE(core::Is(p.State(kCtx).error(), ErrNotImplemented()));

  auto listed = info->List(kCtx);
  ASSERT_TRUE(listed) << listed.error().Message();
  EXPECT_TRUE(std::any_of(listed->begin(), listed->end(),
                          [&](const auto& q) { return q->Pid() == info->SelfPid(); }));
  for (const auto& q : *listed) EXPECT_GT(q->Pid(), 0);
}

TEST(WindowsHostTest, AChildsParentIsItsStarter) {
  ASSERT_FALSE(kChildRole);
  std::vector<std::string> env = {"OSTREL_HOST_CHILD=1"};
  if (const char* root = std::getenv("SystemRoot")) env.push_back(std::string("SystemRoot=") + root);
  auto out = NewProcessSpawner()->Run(kCtx, {{selfPath()}, env});
  ASSERT_TRUE(out) << out.error().Message();
  ASSERT_EQ(out->exitCode, 0u) << out->stderrText;
  EXPECT_EQ(out->stdoutText, std::to_string(::GetCurrentProcessId()));
}

TEST(WindowsHostTest, AProcessThatEndedDoesNotExist) {
  auto info = NewProcessInfo();
  for (int32_t pid : {0, -1, 0x7ffffff0}) {
    auto p = info->Open(kCtx, pid);
    ASSERT_FALSE(p);
    EXPECT_TRUE(core::Is(p.error(), ErrProcessNotExist())) << pid << ": " << p.error().Message();
  }

  // A child that ends while the agent holds it answers later reads with "does not exist".
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  std::wstring cmd = L"cmd.exe /c exit 0";
  ASSERT_TRUE(::CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr,
                               nullptr, &si, &pi));
  auto child = info->Open(kCtx, static_cast<int32_t>(pi.dwProcessId));
  ::WaitForSingleObject(pi.hProcess, INFINITE);
  ::CloseHandle(pi.hThread);
  ::CloseHandle(pi.hProcess);
  if (!child) {
    GTEST_SKIP() << "the child ended before it could be opened";
  }
  auto created = (*child)->CreateTime(kCtx);
  ASSERT_FALSE(created);
  EXPECT_TRUE(core::Is(created.error(), ErrProcessNotExist())) << created.error().Message();
  EXPECT_TRUE((*child)->Facts(kCtx).ended);
}

TEST(WindowsHostTest, TellsTheHostsLoadAndTheOwnerOfAThread) {
  auto info = NewProcessInfo();
  auto mem = info->HostMemoryInfo(kCtx);
  ASSERT_TRUE(mem) << mem.error().Message();
  EXPECT_GT(mem->total, 0u);
  EXPECT_LE(mem->available, mem->total);
  auto cpu = info->HostCPUPercent(kCtx);
  ASSERT_TRUE(cpu) << cpu.error().Message();
  EXPECT_GE(*cpu, 0.0);
  EXPECT_LE(*cpu, 100.0);
  auto up = info->HostUptime(kCtx);
  ASSERT_TRUE(up) << up.error().Message();

  auto threads = NewThreadInfo();
  auto t = threads->OpenThread(static_cast<int64_t>(::GetCurrentThreadId()));
  ASSERT_TRUE(t) << t.error().Message();
  auto owner = (*t)->ProcessID();
  ASSERT_TRUE(owner) << owner.error().Message();
  EXPECT_EQ(*owner, static_cast<int64_t>(::GetCurrentProcessId()));
  auto none = threads->OpenThread(0x7ffffff0);
  ASSERT_FALSE(none);
  EXPECT_TRUE(core::Is(none.error(), ErrThreadNotExist())) << none.error().Message();
}

}  // namespace
}  // namespace ostrel::platform
