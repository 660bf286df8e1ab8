#include "platform/host_info.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <climits>

#include "platform/agent_paths.h"
#include "platform/fake/process_info_fake.h"

namespace ostrel::platform {
namespace {

TEST(HostInfoTest, HostNameAndMachineIdentity) {
  char buf[HOST_NAME_MAX + 1] = {};
  ASSERT_EQ(gethostname(buf, sizeof buf - 1), 0);
  EXPECT_EQ(HostName().value_or(""), buf);
  auto id = MachineID();
  ASSERT_TRUE(id.ok()) << id.error().Message();
  EXPECT_FALSE(id->empty());
  EXPECT_EQ(id->find_first_of(" \n\r\t"), std::string::npos);
}

TEST(HostInfoTest, InterfaceAddressesCarryPrefixLengths) {
  auto addrs = InterfaceAddresses();
  ASSERT_TRUE(addrs.ok()) << addrs.error().Message();
  EXPECT_NE(std::find(addrs->begin(), addrs->end(), "127.0.0.1/8"), addrs->end());
  for (const std::string& a : *addrs) EXPECT_NE(a.find('/'), std::string::npos) << a;
}

TEST(FakeProcessInfoTest, ScriptedTableAndRecordedTermination) {
  const core::Context ctx = core::Context::Background();
  fake::FakeProcessInfo info(10);
  info.Add({.pid = 10, .ppid = 4, .executable = "C:\\agent.exe", .cpuPercents = {5, 7}});
  auto self = info.Open(ctx, info.SelfPid());
  ASSERT_TRUE(self.ok());
  EXPECT_EQ((*self)->Parent(ctx).value_or(0), 4);
  EXPECT_EQ((*self)->CPUPercent(ctx).value_or(-1), 0.0);
  EXPECT_EQ((*self)->CPUPercent(ctx).value_or(-1), 5.0);
  EXPECT_EQ((*self)->CPUPercent(ctx).value_or(-1), 7.0);
  EXPECT_EQ((*self)->CPUPercent(ctx).value_or(-1), 7.0);
  EXPECT_TRUE(core::Is(info.Open(ctx, 4).error(), ErrProcessNotExist()));

  const core::Error denied = core::Error::New("access denied");
  info.SetFailure("Executable", denied);
  EXPECT_TRUE(core::Is((*self)->Executable(ctx).error(), denied));
  info.SetFailure("Executable", core::Error());
  EXPECT_EQ((*self)->Executable(ctx).value_or(""), "C:\\agent.exe");

  EXPECT_FALSE((*self)->Terminate(ctx));
  EXPECT_EQ(info.Terminated(), std::vector<int32_t>{10});
  EXPECT_TRUE(core::Is((*self)->Name(ctx).error(), ErrProcessNotExist()));
}

TEST(AgentPathsTest, LinuxTemplatesLiveUnderTheRoot) {
  const DirectoryTemplates t = AgentDirectoryTemplates();
  for (std::string_view dir : {t.install, t.config, t.data, t.logs, t.backupConfig, t.oldSystemConfig}) {
    EXPECT_EQ(dir.rfind("$OSTREL_ROOT/", 0), 0u) << dir;
  }
  EXPECT_EQ(AgentExecutableName(), "ostrel-agent");
}

}  // namespace
}  // namespace ostrel::platform
