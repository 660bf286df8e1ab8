#pragma once
// The operating-system word that event records carry in host.os.type.

#include <string_view>

namespace ostrel::platform {

// "windows" on Windows, "linux" here.
constexpr std::string_view OSType() {
#ifdef _WIN32
  return "windows";
#else
  return "linux";
#endif
}

}  // namespace ostrel::platform
