#pragma once
// How the codec sorts C++ types into JSON kinds.

#include <complex>
#include <concepts>
#include <cstdint>
#include <memory>
#include <optional>
#include <ranges>
#include <string>
#include <string_view>
#include <type_traits>

#include "core/result.h"
#include "core/value.h"

namespace ostrel::json {

// Record layout of T: specialise with `static constexpr std::string_view kName` and
// `static constexpr FieldDesc kFields[]` (see layout.h).
template <class T>
struct Record;

template <class T>
concept IsRecord = requires {
  Record<T>::kName;
  Record<T>::kFields;
};

// Own JSON form written straight into the output; it must append compact, valid JSON and honour
// `escapeHTML` in its strings. Preferred over MarshalJSON because nothing has to be re-checked.
template <class T>
concept HasAppendJSON = requires(const T& v, std::string& out, bool escapeHTML) {
  { v.AppendJSON(out, escapeHTML) } -> std::same_as<core::Error>;
};
// Own JSON form as text; the encoder checks it and removes insignificant whitespace.
template <class T>
concept HasMarshalJSON = requires(const T& v) {
  { v.MarshalJSON() } -> std::same_as<core::Result<std::string>>;
};
// Own text form, written as a JSON string.
template <class T>
concept HasMarshalText = requires(const T& v) {
  { v.MarshalText() } -> std::same_as<core::Result<std::string>>;
};
template <class T>
concept HasOwnForm = HasAppendJSON<T> || HasMarshalJSON<T> || HasMarshalText<T>;
// Types with an own form say whether they count as empty; without this they never are.
template <class T>
concept HasJSONIsEmpty = requires(const T& v) {
  { v.JSONIsEmpty() } -> std::same_as<bool>;
};
// The name used for a type with an own form in error texts.
template <class T>
concept HasJSONTypeName = requires {
  { T::kJSONTypeName } -> std::convertible_to<std::string_view>;
};

template <class T>
concept IsStringLike = std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view> ||
    std::is_same_v<T, const char*> || std::is_same_v<T, char*>;

template <class T>
concept IsCharType = std::is_same_v<T, char> || std::is_same_v<T, signed char> ||
    std::is_same_v<T, unsigned char> || std::is_same_v<T, char8_t> || std::is_same_v<T, char16_t> ||
    std::is_same_v<T, char32_t> || std::is_same_v<T, wchar_t>;

template <class T>
concept IsInteger = std::is_integral_v<T> && !std::is_same_v<T, bool> && !IsCharType<T>;

template <class T>
struct PointerTraits {
  static constexpr bool kIs = false;
};
template <class T, class D>
struct PointerTraits<std::unique_ptr<T, D>> {
  static constexpr bool kIs = true;
  using Pointee = std::remove_const_t<T>;
};
template <class T>
struct PointerTraits<std::shared_ptr<T>> {
  static constexpr bool kIs = true;
  using Pointee = std::remove_const_t<T>;
};
template <class T>
struct PointerTraits<std::optional<T>> {
  static constexpr bool kIs = true;
  using Pointee = T;
};
template <class T>
struct PointerTraits<T*> {
  static constexpr bool kIs = !IsCharType<std::remove_const_t<T>>;
  using Pointee = std::remove_const_t<T>;
};

// A reference: absent (null) or present.
template <class T>
concept IsPointer = PointerTraits<T>::kIs;

template <class T>
concept IsMap = requires {
  typename T::key_type;
  typename T::mapped_type;
}
&&std::ranges::range<T>;

template <class T>
concept IsList = std::ranges::range<T> && !IsMap<T> && !IsStringLike<T> && !std::is_same_v<T, core::Value>;

template <class T>
struct IsComplex : std::false_type {};
template <class T>
struct IsComplex<std::complex<T>> : std::true_type {};

// Whether emptiness is decided without walking the value: true for everything except records and
// references to records (which the encoder writes tentatively and takes back if empty). Decided
// from the value's own kind, never from Record<T>, because a record may refer to its own type
// while its layout is still being defined.
template <class T>
constexpr bool shallowEmptiness() {
  if constexpr (HasOwnForm<T> || std::is_arithmetic_v<T> || IsStringLike<T> || IsMap<T> || IsList<T> ||
                std::is_same_v<T, core::Value> || IsComplex<T>::value) {
    return true;
  } else if constexpr (IsPointer<T>) {
    return shallowEmptiness<typename PointerTraits<T>::Pointee>();
  } else {
    return false;
  }
}
template <class T>
inline constexpr bool kShallowEmptiness = shallowEmptiness<T>();

}  // namespace ostrel::json
