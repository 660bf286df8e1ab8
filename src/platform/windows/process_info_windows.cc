// clang-format off
// The process headers need the base types of windows.h declared before them.
#include <windows.h>
#include <psapi.h>
#include <tlhelp32.h>
#include <winternl.h>
// clang-format on

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/process_info.h"
#include "platform/windows/wide.h"
#include "platform/windows/win_error.h"

namespace ostrel::platform {
namespace {

using windows_impl::Narrow;
using windows_impl::SystemMessage;
using windows_impl::UniqueHandle;

uint64_t ticks(const FILETIME& ft) {
  return (static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
}

// The one place where Windows codes of process calls become errors: an ID that names no process is
// refused as an invalid parameter.
core::Error processError(const std::string& call, int32_t pid, DWORD code) {
  std::string message = call + " " + std::to_string(pid) + ": " + SystemMessage(code);
  if (code == ERROR_INVALID_PARAMETER) {
    return core::Error::Make<core::ErrorData>(std::move(message), ErrProcessNotExist().Data(),
                                              static_cast<int64_t>(code));
  }
  return core::Error::WithCode(std::move(message), static_cast<int64_t>(code));
}

// What the process snapshot says of one process: the only source of the parent and the thread
// count, and of the name of a process the agent may not open.
struct SnapshotEntry {
  int32_t pid = 0;
  int32_t parent = 0;
  int32_t threads = 0;
  std::string name;
};

core::Result<std::vector<SnapshotEntry>> snapshot() {
  UniqueHandle snap(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snap.Valid()) {
    const DWORD code = ::GetLastError();
    return core::Error::WithCode("CreateToolhelp32Snapshot: " + SystemMessage(code),
                                 static_cast<int64_t>(code));
  }
  std::vector<SnapshotEntry> out;
  PROCESSENTRY32W e{};
  e.dwSize = sizeof e;
  for (BOOL more = ::Process32FirstW(snap.Get(), &e); more; more = ::Process32NextW(snap.Get(), &e)) {
    out.push_back({static_cast<int32_t>(e.th32ProcessID), static_cast<int32_t>(e.th32ParentProcessID),
                   static_cast<int32_t>(e.cntThreads), Narrow(e.szExeFile)});
  }
  return out;
}

core::Result<SnapshotEntry> snapshotOf(int32_t pid) {
  auto all = snapshot();
  if (!all) return all.error();
  for (SnapshotEntry& e : *all) {
    if (e.pid == pid) return std::move(e);
  }
  return ErrProcessNotExist();
}

// NtQueryInformationProcess is documented, but its import library is not part of every MinGW
// installation; it is taken from ntdll, which every process has loaded.
constexpr LONG kStatusInvalidInfoClass = static_cast<LONG>(0xC0000003);
constexpr LONG kStatusInfoLengthMismatch = static_cast<LONG>(0xC0000004);
constexpr LONG kStatusBufferTooSmall = static_cast<LONG>(0xC0000023);
using NtQueryInformationProcessFn = LONG(NTAPI*)(HANDLE, ULONG, PVOID, ULONG, PULONG);
NtQueryInformationProcessFn ntQueryInformationProcess() {
  static const auto fn = reinterpret_cast<NtQueryInformationProcessFn>(reinterpret_cast<void*>(
      ::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "NtQueryInformationProcess")));
  return fn;
}

class WindowsProcess : public Process {
 public:
  WindowsProcess(int32_t pid, HANDLE h, DWORD openErr, std::optional<SnapshotEntry> listed)
      : pid_(pid), h_(h), openErr_(openErr), listed_(std::move(listed)) {}

  int32_t Pid() const override { return pid_; }

  core::Result<std::string> Executable(const core::Context&) override {
    if (auto err = usable()) return err;
    std::wstring path(32768, L'\0');
    DWORD n = static_cast<DWORD>(path.size());
    if (!::QueryFullProcessImageNameW(h_.Get(), 0, path.data(), &n))
      return fail("QueryFullProcessImageNameW");
    path.resize(n);
    return Narrow(path);
  }

  core::Result<int32_t> Parent(const core::Context&) override {
    auto e = entry();
    if (!e) return e.error();
    return e->parent;
  }

  // The command line as the process's own parameters hold it (Windows 8.1 and later).
  core::Result<std::string> CommandLine(const core::Context&) override {
    if (auto err = usable()) return err;
    constexpr ULONG kProcessCommandLineInformation = 60;
    auto query = ntQueryInformationProcess();
    if (!query) return ErrNotImplemented();
    // The size it asks for is taken as a hint: the call is repeated with a larger buffer for as
    // long as it answers that the one given was too small.
    ULONG size = 4096;
    std::vector<unsigned char> buf;
    LONG status = 0;
    for (int attempt = 0; attempt < 4; ++attempt) {
      buf.assign(size < sizeof(UNICODE_STRING) ? sizeof(UNICODE_STRING) : size, 0);
      ULONG needed = 0;
      status = query(h_.Get(), kProcessCommandLineInformation, buf.data(), static_cast<ULONG>(buf.size()),
                     &needed);
      if (status != kStatusInfoLengthMismatch && status != kStatusBufferTooSmall) break;
      size = needed > buf.size() ? needed : static_cast<ULONG>(buf.size() * 2);
    }
    if (auto err = usable()) return err;
    // Systems before Windows 8.1 (and Wine) do not know the class; the process's parameters in its
    // own memory hold the same text.
    if (status == kStatusInvalidInfoClass) return commandLineFromParameters();
    if (status < 0) return ntError("NtQueryInformationProcess", status);
    const auto* s = reinterpret_cast<const UNICODE_STRING*>(buf.data());
    return Narrow(std::wstring_view(s->Buffer, s->Length / sizeof(wchar_t)));
  }

  core::Result<std::string> WorkingDirectory(const core::Context&) override {
    if (pid_ == static_cast<int32_t>(::GetCurrentProcessId())) {
      const DWORD n = ::GetCurrentDirectoryW(0, nullptr);
      std::wstring dir(n, L'\0');
      const DWORD got = ::GetCurrentDirectoryW(n, dir.data());
      if (got == 0 || got >= n) return fail("GetCurrentDirectoryW");
      dir.resize(got);
      return Narrow(dir);
    }
    // Another process's working directory is kept only in its own memory: reading it needs the
    // right to read that memory and the layout of its parameters, which the system does not
    // document.
    return ErrNotImplemented();
  }

  core::Result<int64_t> CreateTime(const core::Context&) override {
    if (auto err = usable()) return err;
    FILETIME created{}, exited{}, kernel{}, user{};
    if (!::GetProcessTimes(h_.Get(), &created, &exited, &kernel, &user)) return fail("GetProcessTimes");
    return windows_impl::FileTimeToUnixNanos(created) / 1000000;
  }

  core::Result<std::string> Name(const core::Context&) override {
    auto e = entry();
    if (!e) return e.error();
    return e->name;
  }

  core::Result<int32_t> NumThreads(const core::Context&) override {
    auto e = entry();
    if (!e) return e.error();
    return e->threads;
  }

  core::Result<std::string> State(const core::Context&) override { return ErrNotImplemented(); }
  core::Result<std::vector<int32_t>> UIDs(const core::Context&) override { return ErrNotImplemented(); }
  core::Result<std::vector<int32_t>> GIDs(const core::Context&) override { return ErrNotImplemented(); }
  core::Result<std::vector<int32_t>> Groups(const core::Context&) override { return ErrNotImplemented(); }

  core::Error Terminate(const core::Context&) override {
    UniqueHandle h(::OpenProcess(PROCESS_TERMINATE, FALSE, static_cast<DWORD>(pid_)));
    if (!h.Valid()) return processError("OpenProcess", pid_, ::GetLastError());
    if (!::TerminateProcess(h.Get(), 1)) return processError("TerminateProcess", pid_, ::GetLastError());
    return {};
  }

  core::Result<double> CPUPercent(const core::Context&) override {
    if (auto err = usable()) return err;
    FILETIME created{}, exited{}, kernel{}, user{};
    if (!::GetProcessTimes(h_.Get(), &created, &exited, &kernel, &user)) return fail("GetProcessTimes");
    const uint64_t busy = ticks(kernel) + ticks(user);  // 100 ns units
    const auto now = std::chrono::steady_clock::now();
    double percent = 0;
    if (lastSample_) {
      const double wall = std::chrono::duration<double>(now - lastSample_->first).count();
      if (wall > 0) percent = static_cast<double>(busy - lastSample_->second) / 1e7 / wall * 100.0;
    }
    lastSample_ = {now, busy};
    return percent;
  }

  core::Result<uint64_t> ResidentMemory(const core::Context&) override {
    if (auto err = usable()) return err;
    PROCESS_MEMORY_COUNTERS pmc{};
    pmc.cb = sizeof pmc;
    if (!::GetProcessMemoryInfo(h_.Get(), &pmc, sizeof pmc)) return fail("GetProcessMemoryInfo");
    return static_cast<uint64_t>(pmc.WorkingSetSize);
  }

 private:
  // The layout of the process environment block and of its parameters is the one winternl.h
  // declares; the text is read from the other process's memory, which needs a handle with the
  // right to read it.
  core::Result<std::string> commandLineFromParameters() {
    UniqueHandle h(
        ::OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, static_cast<DWORD>(pid_)));
    if (!h.Valid()) return processError("OpenProcess", pid_, ::GetLastError());
    PROCESS_BASIC_INFORMATION pbi{};
    ULONG got = 0;
    const LONG status =
        ntQueryInformationProcess()(h.Get(), 0 /* ProcessBasicInformation */, &pbi, sizeof pbi, &got);
    if (status < 0) return ntError("NtQueryInformationProcess", status);
    PEB peb{};
    RTL_USER_PROCESS_PARAMETERS params{};
    if (!pbi.PebBaseAddress || !::ReadProcessMemory(h.Get(), pbi.PebBaseAddress, &peb, sizeof peb, nullptr) ||
        !peb.ProcessParameters ||
        !::ReadProcessMemory(h.Get(), peb.ProcessParameters, &params, sizeof params, nullptr)) {
      return fail("ReadProcessMemory");
    }
    // UNICODE_STRING lengths are 16-bit byte counts, so the text is bounded by 64 KB.
    std::wstring text(params.CommandLine.Length / sizeof(wchar_t), L'\0');
    if (!text.empty() && !::ReadProcessMemory(h.Get(), params.CommandLine.Buffer, text.data(),
                                              text.size() * sizeof(wchar_t), nullptr)) {
      return fail("ReadProcessMemory");
    }
    return Narrow(text);
  }
  core::Error ntError(const char* call, LONG status) const {
    const DWORD code = ::RtlNtStatusToDosError(status);
    return core::Error::WithCode(std::string(call) + " " + std::to_string(pid_) + ": " + SystemMessage(code),
                                 static_cast<int64_t>(static_cast<ULONG>(status)));
  }

  // A handle that could not be opened answers with the reason it was refused; one whose process
  // has ended since answers that the process does not exist.
  core::Error usable() const {
    if (!h_.Valid()) return processError("OpenProcess", pid_, openErr_);
    if (::WaitForSingleObject(h_.Get(), 0) == WAIT_OBJECT_0) return ErrProcessNotExist();
    return {};
  }
  core::Error fail(const char* call) const {
    const DWORD code = ::GetLastError();
    if (auto err = usable()) return err;
    return processError(call, pid_, code);
  }
  core::Result<SnapshotEntry> entry() const {
    if (listed_) return *listed_;
    return snapshotOf(pid_);
  }

  int32_t pid_;
  UniqueHandle h_;
  DWORD openErr_;
  // The listing's snapshot of the process, when it came from one: its parent and thread count as
  // they were at the time of the listing.
  std::optional<SnapshotEntry> listed_;
  std::optional<std::pair<std::chrono::steady_clock::time_point, uint64_t>> lastSample_;
};

// SYNCHRONIZE lets a handle tell that its process has ended; the limited query right is granted
// for nearly every process, protected ones included.
constexpr DWORD kProcessAccess = PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE;

class WindowsProcessInfo : public ProcessInfo {
 public:
  int32_t SelfPid() const override { return static_cast<int32_t>(::GetCurrentProcessId()); }

  core::Result<std::unique_ptr<Process>> Open(const core::Context& ctx, int32_t pid) override {
    if (auto err = ctx.Err()) return err;
    if (pid <= 0) return ErrProcessNotExist();
    HANDLE h = ::OpenProcess(kProcessAccess, FALSE, static_cast<DWORD>(pid));
    if (!h) {
      const DWORD code = ::GetLastError();
      if (code == ERROR_INVALID_PARAMETER) return ErrProcessNotExist();
      // A process the agent may not query still exists; its snapshot facts remain readable.
      return std::unique_ptr<Process>(std::make_unique<WindowsProcess>(pid, nullptr, code, std::nullopt));
    }
    auto p = std::make_unique<WindowsProcess>(pid, h, ERROR_SUCCESS, std::nullopt);
    if (::WaitForSingleObject(h, 0) == WAIT_OBJECT_0) return ErrProcessNotExist();
    return std::unique_ptr<Process>(std::move(p));
  }

  // In the snapshot's order. The idle process (ID 0) is left out: it is no process that can be
  // opened or asked about.
  core::Result<std::vector<std::unique_ptr<Process>>> List(const core::Context& ctx) override {
    if (auto err = ctx.Err()) return err;
    auto all = snapshot();
    if (!all) return all.error();
    std::vector<std::unique_ptr<Process>> out;
    out.reserve(all->size());
    for (SnapshotEntry& e : *all) {
      if (e.pid <= 0) continue;
      HANDLE h = ::OpenProcess(kProcessAccess, FALSE, static_cast<DWORD>(e.pid));
      const DWORD code = h ? ERROR_SUCCESS : ::GetLastError();
      if (!h && code == ERROR_INVALID_PARAMETER) continue;  // ended since the snapshot
      const int32_t pid = e.pid;
      out.push_back(std::make_unique<WindowsProcess>(pid, h, code, std::move(e)));
    }
    return out;
  }

  core::Result<double> HostCPUPercent(const core::Context& ctx) override {
    if (auto err = ctx.Err()) return err;
    FILETIME idleFt{}, kernelFt{}, userFt{};
    if (!::GetSystemTimes(&idleFt, &kernelFt, &userFt)) {
      const DWORD code = ::GetLastError();
      return core::Error::WithCode("GetSystemTimes: " + SystemMessage(code), static_cast<int64_t>(code));
    }
    // The kernel time includes the idle time.
    const uint64_t idle = ticks(idleFt), total = ticks(kernelFt) + ticks(userFt);
    std::lock_guard lock(mu_);
    const uint64_t dIdle = idle - lastIdle_, dTotal = total - lastTotal_;
    lastIdle_ = idle;
    lastTotal_ = total;
    if (dTotal == 0) return 0.0;
    return static_cast<double>(dTotal - (dIdle > dTotal ? dTotal : dIdle)) / static_cast<double>(dTotal) *
           100.0;
  }

  core::Result<HostMemory> HostMemoryInfo(const core::Context& ctx) override {
    if (auto err = ctx.Err()) return err;
    MEMORYSTATUSEX ms{};
    ms.dwLength = sizeof ms;
    if (!::GlobalMemoryStatusEx(&ms)) {
      const DWORD code = ::GetLastError();
      return core::Error::WithCode("GlobalMemoryStatusEx: " + SystemMessage(code),
                                   static_cast<int64_t>(code));
    }
    HostMemory m;
    m.total = ms.ullTotalPhys;
    m.available = ms.ullAvailPhys;
    m.usedPercent =
        m.total ? static_cast<double>(m.total - m.available) / static_cast<double>(m.total) * 100.0 : 0;
    return m;
  }

  core::Result<uint64_t> HostUptime(const core::Context& ctx) override {
    if (auto err = ctx.Err()) return err;
    return ::GetTickCount64() / 1000;
  }

 private:
  std::mutex mu_;
  uint64_t lastIdle_ = 0;   // guarded by mu_
  uint64_t lastTotal_ = 0;  // guarded by mu_
};

}  // namespace

const core::Error& ErrProcessNotExist() {
  static const core::Error kErr = core::Error::New("process does not exist");
  return kErr;
}

const core::Error& ErrNotImplemented() {
  static const core::Error kErr = core::Error::New("not implemented yet");
  return kErr;
}

std::unique_ptr<ProcessInfo> NewProcessInfo() { return std::make_unique<WindowsProcessInfo>(); }

}  // namespace ostrel::platform
