#pragma once
// Return addresses of the calling thread's stack and the module (and exported symbol) an address
// lies in, for the "stack" field of error lines. Nothing is read from debug information.
//
// Windows binding: RtlCaptureStackBackTrace, GetModuleHandleExW(FROM_ADDRESS, UNCHANGED_REFCOUNT),
// GetModuleFileNameW; symbols are not looked up there (no export table walk), so every frame is an
// offset into its module.
//
// Thread-safety: safe from any thread.

#include <cstdint>
#include <string>
#include <vector>

namespace ostrel::platform {

// Up to `max` return addresses, innermost first, of the caller of this function and beyond,
// leaving out the `skip` innermost of those.
std::vector<uintptr_t> CaptureReturnAddresses(int skip, int max);

struct CodeAddressInfo {
  std::string module;  // the module's path
  uintptr_t moduleBase = 0;
  std::string symbol;  // the mangled name of the enclosing exported symbol; empty when unknown
};

// False when `address` lies in no loaded module.
bool LookUpCodeAddress(uintptr_t address, CodeAddressInfo& out);

}  // namespace ostrel::platform
