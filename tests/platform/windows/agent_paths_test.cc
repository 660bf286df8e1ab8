#include "platform/agent_paths.h"

#include <gtest/gtest.h>

namespace ostrel::platform {
namespace {

// The installer, the updater and the watchdog compare these texts with what the service manager
// holds: a changed letter would make every installed agent look foreign.
TEST(WindowsAgentPathsTest, TemplatesAndNamesAreTheInstalledOnes) {
  const DirectoryTemplates t = AgentDirectoryTemplates();
  const std::string_view profile =
      "$SystemRoot\\system32\\config\\systemprofile\\AppData\\Local\\OSTREL\\EndpointAgent";
  EXPECT_EQ(t.install, "$ProgramFiles\\EndpointAgent");
  EXPECT_EQ(t.config, profile);
  EXPECT_EQ(t.data, profile);
  EXPECT_EQ(t.logs, std::string(profile) + "\\logs");
  EXPECT_EQ(t.backupConfig, "$SystemDrive\\ProgramData\\OSTREL\\EndpointAgent");
  EXPECT_EQ(t.oldSystemConfig,
            "$SystemRoot.old\\system32\\config\\systemprofile\\AppData\\Local\\OSTREL\\EndpointAgent");
  EXPECT_EQ(AgentExecutableName(), "agent.exe");
  EXPECT_EQ(PathSeparator(), '\\');
}

}  // namespace
}  // namespace ostrel::platform
