#pragma once
// Result<T>: a value or an Error. Must not be ignored. Header-only (used by the platform layer).

#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include "core/error.h"

namespace ostrel::core {

template <class T>
class [[nodiscard]] Result {
  static_assert(!std::is_same_v<T, Error>, "use Error for operations without a value");

 public:
  Result(T value) : value_(std::move(value)) {}  // NOLINT: implicit by design
  Result(Error err) : err_(std::move(err)) {     // NOLINT: implicit by design
    if (!err_) throw std::logic_error("Result built from an empty Error");
  }

  bool ok() const { return value_.has_value(); }
  explicit operator bool() const { return ok(); }

  const Error& error() const { return err_; }

  // Accessing the value of a failed result is a programming fault.
  T& value() & { return check(), *value_; }
  const T& value() const& { return check(), *value_; }
  T&& value() && { return check(), std::move(*value_); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }

  template <class U>
  T value_or(U&& fallback) const& {
    return ok() ? *value_ : static_cast<T>(std::forward<U>(fallback));
  }

 private:
  void check() const {
    if (!value_) throw std::logic_error("value of a failed Result: " + err_.Message());
  }
  std::optional<T> value_;
  Error err_;
};

}  // namespace ostrel::core
