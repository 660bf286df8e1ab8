#pragma once
// The broken-down local time of an instant, for the few human-facing clocks (console lines, the
// byte cache's diagnostics). The C library's reentrant form is spelt differently on each system;
// this is the one place that knows both.
//
// Thread-safety: safe from any thread (no shared buffer, unlike std::localtime).

#include <ctime>

namespace ostrel::platform {

inline std::tm LocalTime(std::time_t t) {
  std::tm local{};
#ifdef _WIN32
  localtime_s(&local, &t);
#else
  localtime_r(&t, &local);
#endif
  return local;
}

}  // namespace ostrel::platform
