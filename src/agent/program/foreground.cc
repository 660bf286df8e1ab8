#include "agent/program/foreground.h"

#include "core/log.h"
#include "platform/console_interrupt.h"

namespace ostrel::agent::program {

int RunForeground(Program& program) {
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
}

}  // namespace ostrel::agent::program
