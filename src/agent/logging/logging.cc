#include "agent/logging/logging.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include "agent/config/config.h"
#include "agent/logging/console_output.h"
#include "agent/logging/file_output.h"
#include "agent/logging/outputs.h"
#include "agent/logging/stack.h"
#include "platform/plain_file.h"

namespace ostrel::agent::logging {
namespace {

// Creates `dir` and its missing parents with owner-only permissions.
core::Error makeOwnerOnlyDirs(const std::filesystem::path& dir) {
  std::error_code ec;
  if (std::filesystem::is_directory(dir, ec)) return {};
  if (dir.has_parent_path() && dir.parent_path() != dir) {
    if (core::Error err = makeOwnerOnlyDirs(dir.parent_path())) return err;
  }
  if (const int code = platform::MakeDirectory(dir.string(), 0700);
      code != 0 && !platform::IsExistsCode(code)) {
    return core::Error::New(fmt::format("mkdir {}: {}", dir.string(), platform::SystemErrorText(code)));
  }
  if (!std::filesystem::is_directory(dir, ec)) {
    return core::Error::New(fmt::format("mkdir {}: not a directory", dir.string()));
  }
  return {};
}

}  // namespace

log::Level getLogLevel() {
  const std::string text = config::GetString("LogLevel");
  if (text.empty()) return log::Level::kInfo;
  return log::ParseLevel(text).value_or(log::Level::kInfo);
}

void ConfigureLogger(bool console, bool file) {
  const log::Level level = getLogLevel();
  log::SetLevel(level);
  InstallStackSupport();
  log::SetCallerEnabled(level == log::Level::kDebug || level == log::Level::kTrace);

  core::Error fileErr;
  if (file) {
    const std::string dir = config::LogsDirectory();
    fileErr = makeOwnerOnlyDirs(dir);
    if (!fileErr) {
      RotatingFileOptions options;
      options.Filename = config::JoinPath(dir, kLogFileName);
      options.MaxSize = kMaxLogFileSize;
      options.MaxBackups = kMaxLogBackups;
      options.MaxAge = std::chrono::hours(24 * kMaxLogAgeDays);
      AddOutput(std::make_shared<RotatingFile>(std::move(options)));
    }
  }
  if (console) AddOutput(std::make_shared<ConsoleWriter>());
  if (!file && !console) log::SetOutputs(ConfiguredOutputs());
  if (fileErr) log::Error().Err(fileErr).Msg("An error occurred while configuring the logger");
}

}  // namespace ostrel::agent::logging
