#pragma once
// Where the tail library writes its progress messages ("Waiting for x to appear...", reopen
// notices). The default writes to standard error, each line prefixed with local date and time.
//
// Thread-safety: implementations must accept calls from any thread.

#include <fmt/format.h>

#include <memory>
#include <string>
#include <utility>

#include "core/errorf.h"

namespace ostrel::tail::util {

class Logger {
 public:
  virtual ~Logger() = default;
  // One message, without trailing newline.
  virtual void Print(const std::string& message) = 0;

  template <class... Args>
  void Printf(fmt::format_string<Args...> format, Args&&... args) {
    std::string message = fmt::format(format, std::forward<Args>(args)...);
    while (!message.empty() && message.back() == '\n') message.pop_back();
    Print(message);
  }
};

// Standard error with "YYYY/MM/DD HH:MM:SS " in front of each line.
std::shared_ptr<Logger> DefaultLogger();

// Writes "FATAL -- " and the message, a newline and the calling thread's identity to `logger`
// (the default logger when null), then ends the process with status 1. For programming errors.
[[noreturn]] void FatalMessage(Logger* logger, const std::string& message);

template <class... Args>
[[noreturn]] void Fatal(Logger* logger, fmt::format_string<Args...> format, Args&&... args) {
  FatalMessage(logger, fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace ostrel::tail::util
