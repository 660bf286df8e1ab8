#pragma once
// The agent keeps every text in UTF-8; the wide ("W") Windows calls take UTF-16. These are the only
// conversions between the two.

#include <windows.h>

#include <string>
#include <string_view>

namespace ostrel::platform::windows_impl {

// Bytes that are not UTF-8 are replaced by U+FFFD rather than refused: a path the caller could not
// have spelt correctly then fails as "not found" at the call that uses it.
inline std::wstring Widen(std::string_view s) {
  if (s.empty()) return {};
  const int n = ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n > 0 ? n : 0), L'\0');
  if (n > 0) ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
  return out;
}

inline std::string Narrow(std::wstring_view s) {
  if (s.empty()) return {};
  const int n =
      ::WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(n > 0 ? n : 0), '\0');
  if (n > 0) {
    ::WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n, nullptr, nullptr);
  }
  return out;
}

}  // namespace ostrel::platform::windows_impl
