#include "agent/program/foreground.h"

#include <cstdio>
#include <cstdlib>
#include <exception>

#include "agent/utils/panic.h"
#include "core/log.h"
#include "platform/console_interrupt.h"

namespace ostrel::agent::program {

int GuardEntry(const std::function<int()>& body, const std::function<void(int status)>& exit) {
  try {
    return body();
  } catch (...) {
    utils::LogPanicError(std::current_exception(), "Service exited because of panic error");
  }
  if (exit) {
    exit(kEntryPanicStatus);
  } else {
    // Unwinding further would run destructors that wait for tasks the fault may have stranded.
    std::fflush(nullptr);
    std::_Exit(kEntryPanicStatus);
  }
  return kEntryPanicStatus;
}

int RunForeground(Program& program) {
  return GuardEntry([&program] {
    platform::BlockConsoleInterrupts();
    if (auto err = program.Start()) {
      log::Error().Err(err).Msg("Failed to start the agent");
      return 1;
    }
    const std::string signal = platform::WaitForConsoleInterrupt();
    log::Info().Str("signal", signal).Msg("Interrupt received");
    if (auto err = program.Stop()) {
      log::Error().Err(err).Msg("Failed to stop the agent");
      return 1;
    }
    return 0;
  });
}

}  // namespace ostrel::agent::program
