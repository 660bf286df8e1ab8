#pragma once
// Platform-dependent names of the agent's installation: the directory templates (each "$NAME"
// expands from the environment) and the executable's file name.
//
// Thread-safety: pure functions.

#include <string_view>

namespace ostrel::platform {

struct DirectoryTemplates {
  std::string_view install;
  std::string_view config;
  std::string_view data;
  std::string_view logs;
  std::string_view backupConfig;
  std::string_view oldSystemConfig;
};

DirectoryTemplates AgentDirectoryTemplates();

// The installed executable's file name inside the install directory.
std::string_view AgentExecutableName();

// The path separator used to join directory and file names.
char PathSeparator();

}  // namespace ostrel::platform
