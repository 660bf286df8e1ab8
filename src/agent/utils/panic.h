#pragma once
// Logging of faults caught at the edge of a task (the exception-based panic convention).
//
//   try { body(); } catch (...) { utils::LoggedRecovery("Recovered from panic while handling event"); }
//
// What a fault carries: an error (any std::exception except the one a panic-level log raises, or a
// thrown core::Error) is logged with its message under "error" and a "stack"; a text (the message
// of a panic-level log, a thrown std::string or C string) under "error"; anything else adds
// nothing.
//
// Thread-safety: the functions keep no state.

#include <exception>
#include <string_view>

namespace ostrel::agent::utils {

// An error-level log with `message` describing `value`.
void LogPanicError(const std::exception_ptr& value, std::string_view message);
// Inside a catch block: logs the exception being handled; the task then goes on normally. Does
// nothing outside a catch block.
void LoggedRecovery(std::string_view message);
// Inside a catch block: logs the exception being handled and rethrows it unchanged. Does nothing
// outside a catch block.
void LoggedPanic(std::string_view message);

}  // namespace ostrel::agent::utils
