#pragma once
// Text and handles at the edge of the Windows calls, beside wide.h's conversions: lists of
// zero-terminated texts (REG_MULTI_SZ, service dependencies), FILETIME counts, and a movable owner
// of kernel handles.
//
// Thread-safety: free functions and values without shared state.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/windows/windows_api.h"
// After windows_api.h, which includes the system headers first.
#include "platform/windows/wide.h"
#include "platform/windows/win_error.h"

namespace ostrel::platform::windows_impl {

// A zero-terminated wide text, which may be null.
inline std::string NarrowZ(const wchar_t* wide) {
  return wide ? Narrow(std::wstring_view(wide)) : std::string();
}

// A REG_MULTI_SZ-style list: each entry zero-terminated, then one more zero.
inline std::wstring MultiText(const std::vector<std::string>& entries) {
  std::wstring out;
  for (const auto& e : entries) {
    out += Widen(e);
    out.push_back(L'\0');
  }
  out.push_back(L'\0');
  return out;
}

inline std::vector<std::string> SplitMultiText(const wchar_t* list) {
  std::vector<std::string> out;
  if (!list) return out;
  while (*list) {
    const std::wstring_view entry(list);
    out.push_back(Narrow(entry));
    list += entry.size() + 1;
  }
  return out;
}

// FILETIME-style counts of 100 ns since 1601, and the count at the Unix epoch.
inline constexpr uint64_t kFileTimeUnixEpoch = 116444736000000000ULL;

inline uint64_t FileTimeTicks(const FILETIME& ft) {
  return (static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
}

// An owned kernel handle that can be handed on; INVALID_HANDLE_VALUE and null both mean none.
class OwnedHandle {
 public:
  OwnedHandle() = default;
  explicit OwnedHandle(HANDLE h) : h_(h == INVALID_HANDLE_VALUE ? nullptr : h) {}
  OwnedHandle(OwnedHandle&& o) noexcept : h_(std::exchange(o.h_, nullptr)) {}
  OwnedHandle& operator=(OwnedHandle&& o) noexcept {
    if (this != &o) {
      reset();
      h_ = std::exchange(o.h_, nullptr);
    }
    return *this;
  }
  OwnedHandle(const OwnedHandle&) = delete;
  OwnedHandle& operator=(const OwnedHandle&) = delete;
  ~OwnedHandle() { reset(); }

  HANDLE get() const { return h_; }
  explicit operator bool() const { return h_ != nullptr; }
  void reset() {
    if (h_) ::CloseHandle(h_);
    h_ = nullptr;
  }

 private:
  HANDLE h_ = nullptr;
};

}  // namespace ostrel::platform::windows_impl
