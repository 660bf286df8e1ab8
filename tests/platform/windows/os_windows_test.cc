// The operating system's identity and the agent's memory figures on Windows, against what the
// system reports itself and against allocations and stacks this test makes.

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <string>
#include <thread>

#include "platform/os/agent_memory.h"
#include "platform/os/os_info.h"
#include "platform/windows/windows_api.h"

namespace ostrel::platform {
namespace {

// The version without the compatibility shims that GetVersionEx applies.
std::string systemVersion() {
  using Fn = LONG(WINAPI*)(OSVERSIONINFOEXW*);
  auto fn = reinterpret_cast<Fn>(
      reinterpret_cast<void (*)()>(::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "RtlGetVersion")));
  OSVERSIONINFOEXW info{};
  info.dwOSVersionInfoSize = sizeof info;
  if (!fn || fn(&info) != 0) return {};
  return std::to_string(info.dwMajorVersion) + "." + std::to_string(info.dwMinorVersion) + ".";
}

TEST(WindowsOSInfoTest, IdentityAndArchitecture) {
  const OSIdentity id = ReadOSIdentity();
  EXPECT_EQ(id.family, "windows");
  EXPECT_EQ(id.platform, "windows");
  EXPECT_EQ(id.type, "windows");
  EXPECT_NE(id.name.find("Windows"), std::string::npos) << id.name;
  EXPECT_EQ(id.full.rfind(id.name, 0), 0u) << id.full;
  const std::string prefix = systemVersion();
  ASSERT_FALSE(prefix.empty());
  EXPECT_EQ(id.version.rfind(prefix, 0), 0u) << id.version << " vs " << prefix;
  EXPECT_EQ(id.kernel.rfind(id.version, 0), 0u) << id.kernel;
  EXPECT_EQ(Architecture(), "amd64");
}

TEST(WindowsAgentMemoryTest, HeapGrowsWithAnAllocation) {
  constexpr size_t kSize = 8 << 20;
  auto before = HeapBytesInUse();
  ASSERT_TRUE(before.ok()) << before.error().Message();
  auto block = std::make_unique<char[]>(kSize);
  block[0] = block[kSize - 1] = 1;
  auto during = HeapBytesInUse();
  ASSERT_TRUE(during.ok()) << during.error().Message();
  EXPECT_GE(*during, *before + kSize - kSize / 8);
  block.reset();
  auto after = HeapBytesInUse();
  ASSERT_TRUE(after.ok());
  EXPECT_LT(*after, *during);
}

TEST(WindowsAgentMemoryTest, StacksCountTheirUsedPages) {
  constexpr size_t kDepth = 512 << 10;
  auto before = StackBytesInUse();
  ASSERT_TRUE(before.ok()) << before.error().Message();
  std::promise<void> touched, release;
  std::thread deep([&] {
    // Touches half a megabyte of its own stack, then holds it until measured.
    volatile char frame[kDepth];
    for (size_t i = 0; i < kDepth; i += 4096) frame[i] = 1;
    touched.set_value();
    release.get_future().wait();
    (void)frame[0];
  });
  touched.get_future().wait();
  auto during = StackBytesInUse();
  release.set_value();
  deep.join();
  ASSERT_TRUE(during.ok()) << during.error().Message();
  EXPECT_GE(*during, *before + kDepth);
}

}  // namespace
}  // namespace ostrel::platform
