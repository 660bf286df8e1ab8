// The agent's memory figures on Windows.
//
// Heap: the C runtime allocates from the process's heaps, so the busy blocks of every heap of the
// process are summed (HeapWalk, each heap locked while it is walked); blocks the system's own
// libraries hold in those heaps count too, as they are the agent's process's heap all the same.
// Stacks: each thread's stack spans from its limit to its base in the thread's environment block
// (reached through NtQueryInformationProcess's thread counterpart); only the committed pages of
// that span count.

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "core/error.h"
#include "platform/os/agent_memory.h"
#include "platform/windows/wide_text.h"
#include "platform/windows/windows_api.h"
// After windows_api.h: it needs its definitions.
#include <tlhelp32.h>

namespace ostrel::platform {
namespace {

core::Error lastError(const std::string& call) {
  const DWORD code = ::GetLastError();
  return core::Error::WithCode(call + ": " + windows_impl::SystemMessage(code), code);
}

// THREAD_BASIC_INFORMATION of ntdll's thread query (class 0), with the environment block's address.
struct ThreadBasicInformation {
  LONG exitStatus;
  PVOID tebBaseAddress;
  struct {
    HANDLE process;
    HANDLE thread;
  } clientId;
  ULONG_PTR affinityMask;
  LONG priority;
  LONG basePriority;
};
using NtQueryInformationThreadFn = LONG(NTAPI*)(HANDLE, ULONG, PVOID, ULONG, PULONG);

NtQueryInformationThreadFn ntQueryInformationThread() {
  static const NtQueryInformationThreadFn fn = [] {
    HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
    FARPROC proc = ntdll ? ::GetProcAddress(ntdll, "NtQueryInformationThread") : nullptr;
    return reinterpret_cast<NtQueryInformationThreadFn>(reinterpret_cast<void (*)()>(proc));
  }();
  return fn;
}

// Committed bytes between `low` and `high` of this process's address space.
uint64_t committedBytes(uintptr_t low, uintptr_t high) {
  uint64_t total = 0;
  for (uintptr_t at = low; at < high;) {
    MEMORY_BASIC_INFORMATION region{};
    if (::VirtualQuery(reinterpret_cast<const void*>(at), &region, sizeof region) == 0) break;
    const uintptr_t start = reinterpret_cast<uintptr_t>(region.BaseAddress);
    const uintptr_t end = start + region.RegionSize;
    if (end <= at) break;
    if (region.State == MEM_COMMIT) total += std::min(end, high) - std::max(start, at);
    at = end;
  }
  return total;
}

}  // namespace

core::Result<uint64_t> HeapBytesInUse() {
  std::vector<HANDLE> heaps(16);
  for (;;) {
    const DWORD n = ::GetProcessHeaps(static_cast<DWORD>(heaps.size()), heaps.data());
    if (n == 0) return lastError("GetProcessHeaps");
    if (n <= heaps.size()) {
      heaps.resize(n);
      break;
    }
    heaps.resize(n);
  }
  uint64_t total = 0;
  for (HANDLE heap : heaps) {
    if (!::HeapLock(heap)) continue;
    PROCESS_HEAP_ENTRY entry{};
    while (::HeapWalk(heap, &entry)) {
      if (entry.wFlags & PROCESS_HEAP_ENTRY_BUSY) total += entry.cbData;
    }
    ::HeapUnlock(heap);
  }
  // The agent always holds some heap: nothing at all means the walk saw none of it.
  if (total == 0) return core::Error::New("no busy heap block found");
  return total;
}

core::Result<uint64_t> StackBytesInUse() {
  auto query = ntQueryInformationThread();
  if (!query) return core::Error::New("the system has no thread query");
  windows_impl::OwnedHandle snapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0));
  if (!snapshot) return lastError("CreateToolhelp32Snapshot");
  const DWORD self = ::GetCurrentProcessId();
  uint64_t total = 0;
  bool found = false;
  THREADENTRY32 entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = ::Thread32First(snapshot.get(), &entry); more;
       more = ::Thread32Next(snapshot.get(), &entry)) {
    if (entry.th32OwnerProcessID != self) continue;
    windows_impl::OwnedHandle thread(
        ::OpenThread(THREAD_QUERY_LIMITED_INFORMATION, FALSE, entry.th32ThreadID));
    if (!thread) continue;  // ended meanwhile
    ThreadBasicInformation basic{};
    if (query(thread.get(), 0, &basic, sizeof basic, nullptr) != 0 || !basic.tebBaseAddress) continue;
    // The environment block starts with the NT_TIB: its stack base (high end) and limit (low end).
    // Read as a copy: a thread that ends meanwhile takes its block with it.
    NT_TIB tib{};
    SIZE_T read = 0;
    if (!::ReadProcessMemory(::GetCurrentProcess(), basic.tebBaseAddress, &tib, sizeof tib, &read) ||
        read != sizeof tib) {
      continue;
    }
    const auto base = reinterpret_cast<uintptr_t>(tib.StackBase);
    const auto limit = reinterpret_cast<uintptr_t>(tib.StackLimit);
    if (base <= limit) continue;
    total += committedBytes(limit, base);
    found = true;
  }
  if (!found) return core::Error::New("no thread stack found");
  return total;
}

}  // namespace ostrel::platform
