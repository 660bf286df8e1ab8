#include "agent/logging/stack.h"

#include <cxxabi.h>
#include <fmt/format.h>

#include <cstdlib>
#include <memory>
#include <string_view>

#include "core/json_string.h"
#include "core/log.h"
#include "platform/stack_trace.h"

namespace ostrel::agent::logging {
namespace {

constexpr int kMaxFrames = 64;
// The capture reports captureStack() itself and log::Event::Stack() before the logging caller.
constexpr int kCaptureFrames = 2;

std::string_view baseName(std::string_view path) {
  const size_t slash = path.find_last_of("/\\");
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string demangle(const char* symbol) {
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> out(abi::__cxa_demangle(symbol, nullptr, nullptr, &status),
                                             std::free);
  return status == 0 && out ? std::string(out.get()) : std::string(symbol);
}

void appendFrame(std::string& out, std::string_view source, std::string_view line, std::string_view func) {
  out += "{\"source\":";
  core::AppendJSONString(out, source, false);
  out += ",\"line\":";
  core::AppendJSONString(out, line, false);
  out += ",\"func\":";
  core::AppendJSONString(out, func, false);
  out.push_back('}');
}

}  // namespace

std::vector<uintptr_t> captureStack() {
  return platform::CaptureReturnAddresses(kCaptureFrames, kMaxFrames - kCaptureFrames);
}

std::string marshalStack(const log::SourceLocation& where, const std::vector<uintptr_t>& frames) {
  std::string out = "[";
  appendFrame(out, baseName(where.file_name()), fmt::format("{}", where.line()), where.function_name());
  // frames[0] is the return address into the logging call's own function, already written above.
  for (size_t i = 1; i < frames.size(); ++i) {
    // A return address points after the call; one byte back stays inside the calling function.
    const auto pc = frames[i] - 1;
    platform::CodeAddressInfo info;
    out.push_back(',');
    if (!platform::LookUpCodeAddress(pc, info)) {
      appendFrame(out, "?", "?", fmt::format("0x{:x}", pc));
      continue;
    }
    const auto offset = pc - info.moduleBase;
    std::string func = !info.symbol.empty() ? demangle(info.symbol.c_str()) : fmt::format("+0x{:x}", offset);
    appendFrame(out, baseName(info.module), "?", func);
  }
  out.push_back(']');
  return out;
}

void InstallStackSupport() { log::SetStackSupport({&captureStack, &marshalStack}); }

}  // namespace ostrel::agent::logging
