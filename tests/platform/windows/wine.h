#pragma once
// Whether the tests run under Wine, which lacks a few facilities of Windows: its ntdll exports its
// version, Windows' does not.

#include "platform/windows/windows_api.h"

namespace ostrel::platform::testing {

inline bool UnderWine() {
  HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  return ntdll && ::GetProcAddress(ntdll, "wine_get_version");
}

}  // namespace ostrel::platform::testing
