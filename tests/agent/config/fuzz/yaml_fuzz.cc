// libFuzzer target for the configuration file: any byte string must read as settings or fail with
// a "While parsing config:" error, in bounded time and memory (aliases included), and settings read
// from a UTF-8 text must write back as YAML that reads again. (YAML is a Unicode format: the reader
// takes stray bytes as they are, but written back at the start of the file, FE FF or FF FE would be
// taken for a byte order mark.)
//   config_yaml_fuzz -max_len=4096 -timeout=10 -rss_limit_mb=1024
#include <cstddef>
#include <cstdint>
#include <string>

#include "agent/config/store_internal.h"
#include "core/json_string.h"

namespace internal = ostrel::agent::config::internal;

namespace {

bool isUTF8(const std::string& text) {
  for (size_t i = 0; i < text.size();) {
    const size_t n = ostrel::core::ValidUTF8Length(text, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  auto settings = internal::ParseYAMLConfig(text);
  if (!settings.ok()) {
    if (settings.error().Message().rfind("While parsing config:", 0) != 0) __builtin_trap();
    return 0;
  }
  if (!isUTF8(text)) return 0;
  const std::string written = internal::EmitYAML(*settings);
  if (!internal::ParseYAMLConfig(written).ok()) __builtin_trap();
  return 0;
}
