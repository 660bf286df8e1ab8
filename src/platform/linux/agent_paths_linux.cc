#include "platform/agent_paths.h"

namespace ostrel::platform {

// Every path sits under $OSTREL_ROOT so that a test or a local run keeps the agent's files in one
// scratch tree; unset, the paths are the usual system locations.
DirectoryTemplates AgentDirectoryTemplates() {
  return DirectoryTemplates{
      .install = "$OSTREL_ROOT/opt/ostrel/endpoint-agent",
      .config = "$OSTREL_ROOT/etc/ostrel/endpoint-agent",
      .data = "$OSTREL_ROOT/var/lib/ostrel/endpoint-agent",
      .logs = "$OSTREL_ROOT/var/log/ostrel/endpoint-agent",
      .backupConfig = "$OSTREL_ROOT/var/backups/ostrel/endpoint-agent",
      .oldSystemConfig = "$OSTREL_ROOT/etc.old/ostrel/endpoint-agent",
  };
}

std::string_view AgentExecutableName() { return "ostrel-agent"; }

char PathSeparator() { return '/'; }

}  // namespace ostrel::platform
