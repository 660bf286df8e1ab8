#include "platform/console_interrupt.h"

#include <windows.h>

#include <atomic>

namespace ostrel::platform {
namespace {

// The console calls the handler on a thread of its own; the request is handed to the waiting
// thread through a manual-reset event, and its kind through an atomic set before the event.
HANDLE interruptEvent() {
  static const HANDLE kEvent = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  return kEvent;
}
std::atomic<DWORD> received{0};

BOOL WINAPI onConsoleEvent(DWORD type) {
  switch (type) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_SHUTDOWN_EVENT: {
      DWORD none = 0;
      received.compare_exchange_strong(none, type + 1);
      ::SetEvent(interruptEvent());
      return TRUE;
    }
    default:
      // A user logging off says nothing to a program that outlives the session.
      return FALSE;
  }
}

}  // namespace

// Console control events reach only the handlers registered for them, on a thread of their own, so
// there is nothing to block on other threads; registering once is enough.
void BlockConsoleInterrupts() {
  interruptEvent();
  ::SetConsoleCtrlHandler(onConsoleEvent, TRUE);
}

// The names are those of the C runtime's signals for the same requests, as the agent's logs give
// them on every system.
std::string WaitForConsoleInterrupt() {
  ::WaitForSingleObject(interruptEvent(), INFINITE);
  switch (received.load() - 1) {
    case CTRL_C_EVENT:
      return "SIGINT";
    case CTRL_BREAK_EVENT:
      return "SIGBREAK";
    default:
      return "SIGTERM";
  }
}

}  // namespace ostrel::platform
