#pragma once
// The broken-down local time of an instant, for the few human-facing clocks (console lines, the
// byte cache's diagnostics), and the parsing of UTC stamps back into instants. The C library's
// reentrant and UTC forms are spelt differently on each system; this is the one place that knows
// both.
//
// Thread-safety: safe from any thread (no shared buffer, unlike std::localtime).

#include <ctime>
#include <optional>
#include <string>
#ifdef _WIN32
#include <iomanip>
#include <sstream>
#endif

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

// The instant of a UTC time stamp that begins "YYYY-MM-DDTHH:MM:SS" (anything may follow); nothing
// when it does not.
inline std::optional<std::time_t> ParseUtcSeconds(const std::string& text) {
  std::tm tm{};
#ifdef _WIN32
  std::istringstream in(text);
  in >> std::get_time(&tm, "%Y-%m-%dT%H:%M:%S");
  if (in.fail()) return std::nullopt;
  return ::_mkgmtime(&tm);
#else
  if (::strptime(text.c_str(), "%Y-%m-%dT%H:%M:%S", &tm) == nullptr) return std::nullopt;
  return ::timegm(&tm);
#endif
}

// How far east of UTC the local time `local` (of the instant `t`) is, in seconds.
inline long UtcOffsetSeconds(const std::tm& local, [[maybe_unused]] std::time_t t) {
#ifdef _WIN32
  // The local fields read as if they were UTC, less the instant itself.
  std::tm copy = local;
  return static_cast<long>(::_mkgmtime(&copy) - t);
#else
  return local.tm_gmtoff;
#endif
}

}  // namespace ostrel::platform
