#pragma once
// Waiting for the console's request to stop (Ctrl+C, or a termination request) in a program that
// runs in the foreground.
//
// BlockConsoleInterrupts must run on the main thread before any other thread starts, so that every
// thread inherits the block and the request is taken only by WaitForConsoleInterrupt.

#include <string>

namespace ostrel::platform {

void BlockConsoleInterrupts();
// Blocks until an interrupt or termination request arrives; returns its name ("SIGINT", ...).
std::string WaitForConsoleInterrupt();

}  // namespace ostrel::platform
