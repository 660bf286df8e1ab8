#pragma once
// The "stack" field of error lines: a JSON list of frames {"source","line","func"}, innermost
// first, taken at the logging call (log::Event::Stack()).
//
// The first frame is the logging call itself, exact from its source location (file name, line,
// function). Deeper frames come from the return addresses the C library's backtrace() gives and
// are resolved with dladdr(): "func" is the demangled symbol when the module exports it (shared
// libraries, executables linked with -rdynamic), otherwise "+0x<offset>" into the module so that
// the frame can be resolved offline; "source" is the module's file name; "line" is "?" because
// line numbers need debug information that is not read at run time.
//
// Thread-safety: the functions keep no state.

#include <cstdint>
#include "core/log.h"
#include <string>
#include <vector>

namespace ostrel::agent::logging {

// Installs the capture and the marshalling into the process-wide logger.
void InstallStackSupport();

// The pieces installed by InstallStackSupport (exposed for tests).
std::vector<uintptr_t> captureStack();
std::string marshalStack(const log::SourceLocation& where, const std::vector<uintptr_t>& frames);

}  // namespace ostrel::agent::logging
