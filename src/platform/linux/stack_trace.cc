#include "platform/stack_trace.h"

#include <dlfcn.h>
#include <execinfo.h>

namespace ostrel::platform {

[[gnu::noinline]] std::vector<uintptr_t> CaptureReturnAddresses(int skip, int max) {
  std::vector<void*> frames(static_cast<size_t>(max + skip + 1));
  const int n = ::backtrace(frames.data(), static_cast<int>(frames.size()));
  std::vector<uintptr_t> out;
  // Frame 0 is this function itself.
  for (int i = skip + 1; i < n && static_cast<int>(out.size()) < max; ++i) {
    out.push_back(reinterpret_cast<uintptr_t>(frames[static_cast<size_t>(i)]));
  }
  return out;
}

bool LookUpCodeAddress(uintptr_t address, CodeAddressInfo& out) {
  Dl_info info{};
  if (::dladdr(reinterpret_cast<void*>(address), &info) == 0 || info.dli_fname == nullptr) return false;
  out.module = info.dli_fname;
  out.moduleBase = reinterpret_cast<uintptr_t>(info.dli_fbase);
  out.symbol = info.dli_sname ? info.dli_sname : "";
  return true;
}

}  // namespace ostrel::platform
