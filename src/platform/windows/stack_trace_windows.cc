#include "platform/stack_trace.h"
#include "platform/windows/wide.h"
#include "platform/windows/windows_api.h"

namespace ostrel::platform {

[[gnu::noinline]] std::vector<uintptr_t> CaptureReturnAddresses(int skip, int max) {
  std::vector<void*> frames(static_cast<size_t>(max));
  // The one frame skipped beyond `skip` is this function itself.
  const USHORT n = ::RtlCaptureStackBackTrace(static_cast<DWORD>(skip + 1), static_cast<DWORD>(max),
                                              frames.data(), nullptr);
  std::vector<uintptr_t> out;
  for (USHORT i = 0; i < n; ++i) out.push_back(reinterpret_cast<uintptr_t>(frames[i]));
  return out;
}

bool LookUpCodeAddress(uintptr_t address, CodeAddressInfo& out) {
  HMODULE module = nullptr;
  if (!::GetModuleHandleExW(
          GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
          reinterpret_cast<LPCWSTR>(address), &module)) {
    return false;
  }
  wchar_t path[MAX_PATH * 2];
  const DWORD n = ::GetModuleFileNameW(module, path, static_cast<DWORD>(std::size(path)));
  if (n == 0 || n >= std::size(path)) return false;
  out.module = windows_impl::Narrow(std::wstring_view(path, n));
  out.moduleBase = reinterpret_cast<uintptr_t>(module);
  out.symbol.clear();
  return true;
}

}  // namespace ostrel::platform
