#pragma once
// Errorf: the %w form with fmt-style formatting. The first Error among the arguments becomes the
// wrapped cause; every Error argument is written as its message.
//   core::Errorf("StartTraceW failed; {}", err)

#include <fmt/format.h>

#include <type_traits>

#include "core/error.h"

template <>
struct fmt::formatter<ostrel::core::Error> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const ostrel::core::Error& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.Message(), ctx);
  }
};

namespace ostrel::core {

namespace detail {
template <class T>
void pickCause(Error& cause, const T& arg) {
  if constexpr (std::is_same_v<std::decay_t<T>, Error>) {
    if (!cause) cause = arg;
  }
}
}  // namespace detail

template <class... Args>
Error Errorf(fmt::format_string<Args...> format, Args&&... args) {
  Error cause;
  (detail::pickCause(cause, args), ...);
  std::string message = fmt::format(format, std::forward<Args>(args)...);
  if (cause) return Error::Wrap(std::move(message), cause);
  return Error::New(std::move(message));
}

}  // namespace ostrel::core
