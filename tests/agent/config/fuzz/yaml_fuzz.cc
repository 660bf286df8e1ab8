// libFuzzer target for the configuration file: any byte string must read as settings or fail with
// a "While parsing config:" error, in bounded time and memory (aliases included), and settings that
// were read must write back as YAML that reads again.
//   config_yaml_fuzz -max_len=4096 -timeout=10 -rss_limit_mb=1024
#include <cstddef>
#include <cstdint>
#include <string>

#include "agent/config/store_internal.h"

namespace internal = ostrel::agent::config::internal;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  auto settings = internal::ParseYAMLConfig(text);
  if (!settings.ok()) {
    if (settings.error().Message().rfind("While parsing config:", 0) != 0) __builtin_trap();
    return 0;
  }
  const std::string written = internal::EmitYAML(*settings);
  if (!internal::ParseYAMLConfig(written).ok()) __builtin_trap();
  return 0;
}
