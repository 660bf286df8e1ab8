#pragma once
// Configuration of the agent's process-wide logger: the level from the configuration, the rotating
// file LogsDirectory/agent.log, the console copy, error stacks and the caller field.
//
//   logging::ConfigureLogger(/*console=*/true, /*file=*/true);
//
// Thread-safety: ConfigureLogger runs at start-up; replacing the outputs is safe while other
// threads log.

#include "core/log.h"

namespace ostrel::agent::logging {

inline constexpr int64_t kMaxLogFileSize = 100 * 1048576;
inline constexpr int kMaxLogBackups = 5;
inline constexpr int kMaxLogAgeDays = 30;
inline constexpr const char* kLogFileName = "agent.log";

// LogLevel from the configuration: a level name in any case or a number from -128 to 127; empty or
// unparsable gives info.
log::Level getLogLevel();

// Sets the level (and the caller field at debug and trace), installs error stacks, appends the
// rotating file (creating LogsDirectory owner-only) and/or the console output, and rebuilds the
// logger's outputs. A log directory that cannot be created is reported at error level
// "An error occurred while configuring the logger" on the remaining outputs.
void ConfigureLogger(bool console, bool file);

}  // namespace ostrel::agent::logging
