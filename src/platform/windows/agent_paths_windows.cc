#include "platform/agent_paths.h"

namespace ostrel::platform {

// The service runs as the local system account, whose profile lives under the system root; the
// backup copy of the configuration sits outside it so that it survives a profile reset.
DirectoryTemplates AgentDirectoryTemplates() {
  return DirectoryTemplates{
      .install = "$ProgramFiles\\EndpointAgent",
      .config = "$SystemRoot\\system32\\config\\systemprofile\\AppData\\Local\\OSTREL\\EndpointAgent",
      .data = "$SystemRoot\\system32\\config\\systemprofile\\AppData\\Local\\OSTREL\\EndpointAgent",
      .logs = "$SystemRoot\\system32\\config\\systemprofile\\AppData\\Local\\OSTREL\\EndpointAgent\\logs",
      .backupConfig = "$SystemDrive\\ProgramData\\OSTREL\\EndpointAgent",
      .oldSystemConfig =
          "$SystemRoot.old\\system32\\config\\systemprofile\\AppData\\Local\\OSTREL\\EndpointAgent",
  };
}

std::string_view AgentExecutableName() { return "agent.exe"; }

char PathSeparator() { return '\\'; }

}  // namespace ostrel::platform
