#include "platform/process_spawn.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/context.h"
#include "platform/windows/wide.h"

namespace ostrel::platform {
namespace {

// The test program is its own child: started with OSTREL_SPAWN_CHILD set, it acts the part before
// any test runs.
const bool kChildRole = [] {
  const char* role = std::getenv("OSTREL_SPAWN_CHILD");
  if (!role) return false;
  const std::string r = role;
  if (r == "block") ::Sleep(INFINITE);
  if (r == "talk") {
    std::fputs(std::getenv("GREETING") ? std::getenv("GREETING") : "no greeting", stdout);
    std::fputs("to stderr", stderr);
    std::fflush(nullptr);
    std::exit(7);
  }
  std::exit(99);
}();

std::string self() {
  wchar_t buf[MAX_PATH];
  const DWORD n = ::GetModuleFileNameW(nullptr, buf, MAX_PATH);
  return windows_impl::Narrow(std::wstring_view(buf, n));
}

std::vector<std::string> baseEnv() {
  std::vector<std::string> env;
  for (const char* name : {"SystemRoot", "PATH", "PATHEXT"}) {
    if (const char* v = std::getenv(name)) env.push_back(std::string(name) + "=" + v);
  }
  return env;
}

TEST(WindowsProcessSpawnTest, CapturesBothOutputsTheExitCodeAndOnlyTheGivenEnvironment) {
  ASSERT_FALSE(kChildRole);
  auto env = baseEnv();
  env.push_back("OSTREL_SPAWN_CHILD=talk");
  env.push_back("GREETING=hello \"quoted\" world");
  auto out =
      NewProcessSpawner()->Run(core::Context::Background(), {{self(), "an argument with blanks"}, env});
  ASSERT_TRUE(out) << out.error().Message();
  EXPECT_EQ(out->stdoutText, "hello \"quoted\" world");
  EXPECT_EQ(out->stderrText, "to stderr");
  EXPECT_EQ(out->exitCode, 7u);
}

TEST(WindowsProcessSpawnTest, FindsProgramsOnThePathWithTheirExtension) {
  // cmd.exe is found as "cmd" through PATH and PATHEXT, and gets its arguments unchanged.
  auto out = NewProcessSpawner()->Run(core::Context::Background(), {{"cmd", "/c", "exit 3"}, baseEnv()});
  ASSERT_TRUE(out) << out.error().Message();
  EXPECT_EQ(out->exitCode, 3u);
}

TEST(WindowsProcessSpawnTest, ReportsWhatCannotBeStarted) {
  const struct {
    std::vector<std::string> argv;
    std::string message;
  } cases[] = {
      {{}, "exec: no command"},
      {{"ostrel-no-such-program"}, "exec: \"ostrel-no-such-program\": executable file not found in %PATH%"},
      {{"C:\\ostrel\\missing.exe"}, "exec: \"C:\\\\ostrel\\\\missing.exe\": file does not exist"},
  };
  for (const auto& c : cases) {
    auto out = NewProcessSpawner()->Run(core::Context::Background(), {c.argv, baseEnv()});
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().Message(), c.message);
  }
}

TEST(WindowsProcessSpawnTest, EndingTheContextKillsTheChild) {
  auto env = baseEnv();
  env.push_back("OSTREL_SPAWN_CHILD=block");
  auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), std::chrono::milliseconds(200));
  auto out = NewProcessSpawner()->Run(ctx, {{self()}, env});
  cancel();
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().Message(), "signal: killed");
}

}  // namespace
}  // namespace ostrel::platform
