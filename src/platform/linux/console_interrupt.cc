#include "platform/console_interrupt.h"

#include <pthread.h>
#include <signal.h>

#include <cstring>

namespace ostrel::platform {
namespace {

sigset_t interruptSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  return set;
}

}  // namespace

void BlockConsoleInterrupts() {
  const sigset_t set = interruptSet();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

std::string WaitForConsoleInterrupt() {
  const sigset_t set = interruptSet();
  int sig = 0;
  while (sigwait(&set, &sig) != 0) {
  }
  switch (sig) {
    case SIGINT: return "SIGINT";
    case SIGTERM: return "SIGTERM";
    case SIGHUP: return "SIGHUP";
    default: return strsignal(sig);
  }
}

}  // namespace ostrel::platform
