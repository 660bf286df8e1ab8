#pragma once
// Long-running tasks: one thread each, started through Go() so that every task follows the fault
// rule: on leaving, count down the wait group, then (only if the task body threw) run the fault
// handler with the exception. An exception never escapes the thread.

#include <exception>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>

#include "core/wait_group.h"

namespace ostrel::core {

// Raised by panic-level logs and by code that must abandon its task; caught at the task edge.
class PanicError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

using FaultHandler = std::function<void(std::exception_ptr)>;

// Text of a caught exception for logs.
inline std::string DescribeException(const std::exception_ptr& e) {
  if (!e) return "";
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown exception";
  }
}

// Starts `body` on a new thread. `wg` (may be null) must have been Add()ed by the caller, before
// the call, so that a Wait() racing with the start cannot miss the task. The returned thread is
// owned by the caller (join it, or let std::jthread join on destruction).
inline std::jthread Go(WaitGroup* wg, FaultHandler onFault, std::function<void()> body) {
  return std::jthread([wg, onFault = std::move(onFault), body = std::move(body)] {
    std::exception_ptr fault;
    try {
      body();
    } catch (...) {
      fault = std::current_exception();
    }
    if (wg) wg->Done();
    if (fault && onFault) {
      try {
        onFault(fault);
      } catch (...) {
        // A failing handler must not take the process down with std::terminate.
      }
    }
  });
}

}  // namespace ostrel::core
