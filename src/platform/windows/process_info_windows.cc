// Process information on Windows: the process snapshot (toolhelp) for the listing, the parent and
// the thread count; a process handle for the image, times, memory and the command line; the
// process's own parameter block for the command line where the system has no direct query and for
// the working directory; the system's times and memory status for the host figures.
//
// Windows has no process states and no user or group IDs: those facts answer ErrNotImplemented.
//
// A handle opened for a process keeps its process object alive, so an ID the system hands to a new
// process meanwhile never answers for the old one; a process that has ended answers with
// ErrProcessNotExist.

#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/process_info.h"
#include "platform/windows/wide_text.h"
#include "platform/windows/windows_api.h"
// After windows_api.h: these need its definitions.
#include <psapi.h>
#include <tlhelp32.h>
#include <winternl.h>

namespace ostrel::platform {

namespace {

using windows_impl::FileTimeTicks;
using windows_impl::Narrow;
using windows_impl::OwnedHandle;

// The one place where system error codes of this facility become errors. OpenProcess answers an
// ID no process has with ERROR_INVALID_PARAMETER; an ended process that is still held open is
// recognised by its exit code instead (see usable()).
core::Error processError(const std::string& what, DWORD code) {
  std::string message = what + ": " + windows_impl::SystemMessage(code);
  if (code == ERROR_INVALID_PARAMETER) {
    return core::Error::Make<core::ErrorData>(std::move(message), ErrProcessNotExist().Data(), code);
  }
  return core::Error::WithCode(std::move(message), code);
}
core::Error lastError(const std::string& what) { return processError(what, ::GetLastError()); }

core::Error endedError(int32_t pid) {
  return core::Error::Make<core::ErrorData>("process " + std::to_string(pid) + " has ended",
                                            ErrProcessNotExist().Data(), std::nullopt);
}

// ms since the Unix epoch for a FILETIME-style count.
int64_t unixMillis(const FILETIME& ft) {
  const uint64_t ticks = FileTimeTicks(ft);
  if (ticks < windows_impl::kFileTimeUnixEpoch) return 0;
  return static_cast<int64_t>((ticks - windows_impl::kFileTimeUnixEpoch) / 10000);
}

// ntdll's process query, resolved by name as its documentation asks.
using NtQueryInformationProcessFn = LONG(NTAPI*)(HANDLE, PROCESSINFOCLASS, PVOID, ULONG, PULONG);
NtQueryInformationProcessFn ntQueryInformationProcess() {
  static const NtQueryInformationProcessFn fn = [] {
    HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
    FARPROC proc = ntdll ? ::GetProcAddress(ntdll, "NtQueryInformationProcess") : nullptr;
    return reinterpret_cast<NtQueryInformationProcessFn>(reinterpret_cast<void (*)()>(proc));
  }();
  return fn;
}

// The command line as one query (Windows 8.1 and later): a UNICODE_STRING and its text.
constexpr PROCESSINFOCLASS kProcessCommandLineInformation = static_cast<PROCESSINFOCLASS>(60);
constexpr LONG kStatusInfoLengthMismatch = static_cast<LONG>(0xC0000004L);
constexpr LONG kStatusBufferOverflow = static_cast<LONG>(0x80000005L);
constexpr LONG kStatusBufferTooSmall = static_cast<LONG>(0xC0000023L);

// Offsets in the 64-bit process environment block and its RTL_USER_PROCESS_PARAMETERS.
constexpr size_t kPebProcessParameters = 0x20;
constexpr size_t kParamsCurrentDirectory = 0x38;  // CURDIR.DosPath, a UNICODE_STRING
constexpr size_t kParamsCommandLine = 0x70;       // UNICODE_STRING

// The facts one snapshot entry holds.
struct SnapshotEntry {
  std::string name;
  int32_t parent = 0;
  int32_t threads = 0;
};

// Every process the system lists now, by ID.
core::Result<std::vector<std::pair<int32_t, SnapshotEntry>>> snapshotProcesses() {
  OwnedHandle snapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snapshot) return lastError("CreateToolhelp32Snapshot");
  std::vector<std::pair<int32_t, SnapshotEntry>> out;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  if (!::Process32FirstW(snapshot.get(), &entry)) {
    const DWORD err = ::GetLastError();
    if (err == ERROR_NO_MORE_FILES) return out;
    return processError("Process32FirstW", err);
  }
  do {
    out.push_back({static_cast<int32_t>(entry.th32ProcessID),
                   SnapshotEntry{Narrow(entry.szExeFile), static_cast<int32_t>(entry.th32ParentProcessID),
                                 static_cast<int32_t>(entry.cntThreads)}});
  } while (::Process32NextW(snapshot.get(), &entry));
  return out;
}

core::Result<SnapshotEntry> snapshotEntry(int32_t pid) {
  auto all = snapshotProcesses();
  if (!all.ok()) return all.error();
  for (auto& [id, entry] : *all) {
    if (id == pid) return std::move(entry);
  }
  return endedError(pid);
}

class WindowsProcess : public Process {
 public:
  // `handle` may be empty: the system's own processes refuse every access, yet are listed.
  WindowsProcess(int32_t pid, OwnedHandle handle) : pid_(pid), handle_(std::move(handle)) {}

  int32_t Pid() const override { return pid_; }

  core::Result<std::string> Executable(const core::Context& ctx) override {
    if (auto err = usable(ctx)) return err;
    std::vector<wchar_t> path(MAX_PATH);
    for (;;) {
      DWORD size = static_cast<DWORD>(path.size());
      if (::QueryFullProcessImageNameW(handle_.get(), 0, path.data(), &size)) {
        return Narrow(std::wstring_view(path.data(), size));
      }
      const DWORD err = ::GetLastError();
      // Paths may exceed MAX_PATH; the longest a path may be is 32767 characters.
      if (err != ERROR_INSUFFICIENT_BUFFER || path.size() >= 32768) {
        return processError("QueryFullProcessImageNameW", err);
      }
      path.resize(path.size() * 4);
    }
  }

  core::Result<int32_t> Parent(const core::Context& ctx) override {
    auto entry = entryOf(ctx);
    if (!entry.ok()) return entry.error();
    return entry->parent;
  }

  core::Result<std::string> CommandLine(const core::Context& ctx) override {
    if (auto err = usable(ctx)) return err;
    if (auto direct = commandLineQuery(); direct) return std::move(*direct);
    return parameterText(kParamsCommandLine, "command line");
  }

  core::Result<std::string> WorkingDirectory(const core::Context& ctx) override {
    if (auto err = usable(ctx)) return err;
    return parameterText(kParamsCurrentDirectory, "working directory");
  }

  core::Result<int64_t> CreateTime(const core::Context& ctx) override {
    auto times = processTimes(ctx);
    if (!times.ok()) return times.error();
    return unixMillis(times->created);
  }

  core::Result<std::string> Name(const core::Context& ctx) override {
    auto entry = entryOf(ctx);
    if (!entry.ok()) return entry.error();
    return entry->name;
  }

  core::Result<int32_t> NumThreads(const core::Context& ctx) override {
    auto entry = entryOf(ctx);
    if (!entry.ok()) return entry.error();
    return entry->threads;
  }

  core::Result<std::string> State(const core::Context& ctx) override { return notImplemented(ctx); }
  core::Result<std::vector<int32_t>> UIDs(const core::Context& ctx) override { return notImplemented(ctx); }
  core::Result<std::vector<int32_t>> GIDs(const core::Context& ctx) override { return notImplemented(ctx); }
  core::Result<std::vector<int32_t>> Groups(const core::Context& ctx) override { return notImplemented(ctx); }

  core::Error Terminate(const core::Context& ctx) override {
    if (auto err = ctx.Err()) return err;
    OwnedHandle h(::OpenProcess(PROCESS_TERMINATE, FALSE, static_cast<DWORD>(pid_)));
    if (!h) return lastError("OpenProcess " + std::to_string(pid_));
    if (!::TerminateProcess(h.get(), 1)) return lastError("TerminateProcess " + std::to_string(pid_));
    return {};
  }

  core::Result<double> CPUPercent(const core::Context& ctx) override {
    auto times = processTimes(ctx);
    if (!times.ok()) return times.error();
    const auto now = std::chrono::steady_clock::now();
    // Kernel and user times count 100 ns units.
    const double cpuSeconds =
        static_cast<double>(FileTimeTicks(times->kernel) + FileTimeTicks(times->user)) / 1e7;
    double percent = 0;
    if (sampled_) {
      const double wall = std::chrono::duration<double>(now - lastWall_).count();
      if (wall > 0) percent = (cpuSeconds - lastCPU_) / wall * 100;
    }
    sampled_ = true;
    lastWall_ = now;
    lastCPU_ = cpuSeconds;
    return std::max(percent, 0.0);
  }

  core::Result<uint64_t> ResidentMemory(const core::Context& ctx) override {
    if (auto err = usable(ctx)) return err;
    PROCESS_MEMORY_COUNTERS counters{};
    counters.cb = sizeof counters;
    if (!::K32GetProcessMemoryInfo(handle_.get(), &counters, sizeof counters)) {
      return lastError("GetProcessMemoryInfo " + std::to_string(pid_));
    }
    return static_cast<uint64_t>(counters.WorkingSetSize);
  }

  // One snapshot for the name, parent and thread count, the handle for the rest.
  ProcessFacts Facts(const core::Context& ctx) override {
    ProcessFacts f;
    auto gone = [&f](const core::Error& err) {
      if (core::Is(err, ErrProcessNotExist())) f.ended = true;
    };
    if (auto entry = entryOf(ctx); entry.ok()) {
      f.name = entry->name;
      f.parent = entry->parent;
      f.numThreads = entry->threads;
    } else {
      gone(entry.error());
    }
    if (auto line = CommandLine(ctx); line.ok()) {
      f.commandLine = std::move(*line);
    } else {
      gone(line.error());
    }
    if (auto created = CreateTime(ctx); created.ok()) {
      f.createTime = *created;
    } else {
      gone(created.error());
    }
    return f;
  }

  // The snapshot entry this handle was listed with; a listing passes it on so that the facts of
  // a listed process need no snapshot of their own.
  void SetEntry(SnapshotEntry entry) { entry_ = std::move(entry); }

 private:
  struct Times {
    FILETIME created{}, exited{}, kernel{}, user{};
  };

  static core::Error notImplemented(const core::Context& ctx) {
    if (auto err = ctx.Err()) return err;
    return ErrNotImplemented();
  }

  // The handle is there and its process still runs.
  core::Error usable(const core::Context& ctx) {
    if (auto err = ctx.Err()) return err;
    if (!handle_) return accessError_;
    DWORD code = 0;
    // STILL_ACTIVE is also a possible exit code; the wait tells the two apart.
    if (::GetExitCodeProcess(handle_.get(), &code) && code != STILL_ACTIVE) return endedError(pid_);
    if (code == STILL_ACTIVE && ::WaitForSingleObject(handle_.get(), 0) == WAIT_OBJECT_0)
      return endedError(pid_);
    return {};
  }

  core::Result<SnapshotEntry> entryOf(const core::Context& ctx) {
    if (auto err = ctx.Err()) return err;
    if (handle_) {
      if (auto err = usable(ctx)) return err;
    }
    if (entry_) return *entry_;
    return snapshotEntry(pid_);
  }

  core::Result<Times> processTimes(const core::Context& ctx) {
    if (auto err = usable(ctx)) return err;
    Times t;
    if (!::GetProcessTimes(handle_.get(), &t.created, &t.exited, &t.kernel, &t.user)) {
      return lastError("GetProcessTimes " + std::to_string(pid_));
    }
    return t;
  }

  // nullopt when the system has no direct query (before Windows 8.1) or it fails.
  std::optional<std::string> commandLineQuery() {
    auto query = ntQueryInformationProcess();
    if (!query) return std::nullopt;
    std::vector<uint8_t> buf(512);
    for (int attempt = 0; attempt < 4; ++attempt) {
      ULONG needed = 0;
      const LONG st = query(handle_.get(), kProcessCommandLineInformation, buf.data(),
                            static_cast<ULONG>(buf.size()), &needed);
      if (st == 0) {
        UNICODE_STRING text;
        std::memcpy(&text, buf.data(), sizeof text);
        if (!text.Buffer) return std::string();
        return Narrow(std::wstring_view(text.Buffer, text.Length / sizeof(wchar_t)));
      }
      if ((st != kStatusInfoLengthMismatch && st != kStatusBufferOverflow && st != kStatusBufferTooSmall) ||
          needed <= buf.size()) {
        return std::nullopt;
      }
      buf.resize(needed);
    }
    return std::nullopt;
  }

  // A UNICODE_STRING of the process parameters at `offset`, read from the process's memory.
  core::Result<std::string> parameterText(size_t offset, const char* what) {
    const std::string context = std::string(what) + " of process " + std::to_string(pid_);
    auto query = ntQueryInformationProcess();
    if (!query) return core::Error::New(context + ": the system has no process query");
    PROCESS_BASIC_INFORMATION basic{};
    ULONG returned = 0;
    const LONG st = query(handle_.get(), ProcessBasicInformation, &basic, sizeof basic, &returned);
    if (st != 0)
      return core::Error::New(context + ": NtQueryInformationProcess failed with status " +
                              std::to_string(static_cast<uint32_t>(st)));
    // A process that is only being created has no environment block yet.
    if (!basic.PebBaseAddress) return core::Error::New(context + ": the process has no environment block");
    uint64_t params = 0;
    if (auto err = readMemory(reinterpret_cast<const uint8_t*>(basic.PebBaseAddress) + kPebProcessParameters,
                              &params, sizeof params, context)) {
      return err;
    }
    UNICODE_STRING text{};
    if (auto err = readMemory(reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(params)) + offset,
                              &text, sizeof text, context)) {
      return err;
    }
    if (!text.Buffer || text.Length == 0) return std::string();
    std::wstring value(text.Length / sizeof(wchar_t), L'\0');
    if (auto err = readMemory(text.Buffer, value.data(), value.size() * sizeof(wchar_t), context)) return err;
    // The working directory keeps its closing backslash except at a drive's root.
    if (offset == kParamsCurrentDirectory && value.size() > 3 && value.back() == L'\\') value.pop_back();
    return Narrow(value);
  }

  core::Error readMemory(const void* at, void* into, size_t size, const std::string& context) {
    SIZE_T read = 0;
    if (!::ReadProcessMemory(handle_.get(), at, into, size, &read) || read != size) {
      return lastError("read " + context);
    }
    return {};
  }

  const int32_t pid_;
  OwnedHandle handle_;
  // Why the handle is empty, for the facts that need it.
  core::Error accessError_ =
      core::Error::WithCode("process " + std::to_string(pid_) + ": access denied", ERROR_ACCESS_DENIED);
  std::optional<SnapshotEntry> entry_;
  bool sampled_ = false;
  std::chrono::steady_clock::time_point lastWall_{};
  double lastCPU_ = 0;

  friend class WindowsProcessInfo;
};

// What a process handle may do: read the facts above (the parameter block needs the full query
// and memory read rights, which protected processes refuse; the limited right is the fallback).
OwnedHandle openForFacts(int32_t pid, DWORD* error) {
  const DWORD full = PROCESS_QUERY_INFORMATION | PROCESS_VM_READ | SYNCHRONIZE;
  for (DWORD access : {full, DWORD{PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE},
                       DWORD{PROCESS_QUERY_LIMITED_INFORMATION}}) {
    HANDLE h = ::OpenProcess(access, FALSE, static_cast<DWORD>(pid));
    if (h) return OwnedHandle(h);
    *error = ::GetLastError();
    if (*error != ERROR_ACCESS_DENIED) break;
  }
  return OwnedHandle();
}

class WindowsProcessInfo : public ProcessInfo {
 public:
  int32_t SelfPid() const override { return static_cast<int32_t>(::GetCurrentProcessId()); }

  core::Result<std::unique_ptr<Process>> Open(const core::Context& ctx, int32_t pid) override {
    if (auto err = ctx.Err()) return err;
    if (pid < 0) return ErrProcessNotExist();
    DWORD error = 0;
    OwnedHandle h = openForFacts(pid, &error);
    if (!h) {
      // The system's own processes (the idle process, System) refuse every access but exist; an ID
      // that names nothing is refused as an invalid parameter.
      if (error == ERROR_ACCESS_DENIED) {
        auto entry = snapshotEntry(pid);
        if (!entry.ok()) return ErrProcessNotExist();
        auto p = std::make_unique<WindowsProcess>(pid, OwnedHandle());
        p->SetEntry(std::move(*entry));
        return std::unique_ptr<Process>(std::move(p));
      }
      if (error == ERROR_INVALID_PARAMETER) return ErrProcessNotExist();
      return processError("OpenProcess " + std::to_string(pid), error);
    }
    auto p = std::make_unique<WindowsProcess>(pid, std::move(h));
    if (auto err = p->usable(ctx)) {
      if (core::Is(err, ErrProcessNotExist())) return ErrProcessNotExist();
      return err;
    }
    return std::unique_ptr<Process>(std::move(p));
  }

  core::Result<std::vector<std::unique_ptr<Process>>> List(const core::Context& ctx) override {
    if (auto err = ctx.Err()) return err;
    auto all = snapshotProcesses();
    if (!all.ok()) return all.error();
    std::sort(all->begin(), all->end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<std::unique_ptr<Process>> out;
    out.reserve(all->size());
    for (auto& [pid, entry] : *all) {
      if (auto err = ctx.Err()) return err;
      DWORD error = 0;
      OwnedHandle h = openForFacts(pid, &error);
      // Gone between the snapshot and the open.
      if (!h && error == ERROR_INVALID_PARAMETER) continue;
      auto p = std::make_unique<WindowsProcess>(pid, std::move(h));
      p->SetEntry(std::move(entry));
      out.push_back(std::move(p));
    }
    return out;
  }

  core::Result<double> HostCPUPercent(const core::Context& ctx) override {
    if (auto err = ctx.Err()) return err;
    FILETIME idleTime, kernelTime, userTime;
    if (!::GetSystemTimes(&idleTime, &kernelTime, &userTime)) return lastError("GetSystemTimes");
    // Kernel time includes the idle time.
    const uint64_t idle = FileTimeTicks(idleTime);
    const uint64_t total = FileTimeTicks(kernelTime) + FileTimeTicks(userTime);
    std::lock_guard lock(mu_);
    const uint64_t dTotal = total - std::min(total, lastTotal_);
    const uint64_t dIdle = idle - std::min(idle, lastIdle_);
    lastTotal_ = total;
    lastIdle_ = idle;
    if (dTotal == 0) return 0.0;
    const double busy = static_cast<double>(dTotal - std::min(dTotal, dIdle));
    return std::clamp(busy / static_cast<double>(dTotal) * 100, 0.0, 100.0);
  }

  core::Result<HostMemory> HostMemoryInfo(const core::Context& ctx) override {
    if (auto err = ctx.Err()) return err;
    MEMORYSTATUSEX status{};
    status.dwLength = sizeof status;
    if (!::GlobalMemoryStatusEx(&status)) return lastError("GlobalMemoryStatusEx");
    HostMemory m;
    m.total = status.ullTotalPhys;
    m.available = std::min<uint64_t>(status.ullAvailPhys, status.ullTotalPhys);
    m.usedPercent =
        m.total ? static_cast<double>(m.total - m.available) / static_cast<double>(m.total) * 100 : 0;
    return m;
  }

  core::Result<uint64_t> HostUptime(const core::Context& ctx) override {
    if (auto err = ctx.Err()) return err;
    return static_cast<uint64_t>(::GetTickCount64() / 1000);
  }

 private:
  std::mutex mu_;
  uint64_t lastTotal_ = 0;  // guarded by mu_
  uint64_t lastIdle_ = 0;   // guarded by mu_
};

}  // namespace

std::unique_ptr<ProcessInfo> NewProcessInfo() { return std::make_unique<WindowsProcessInfo>(); }

}  // namespace ostrel::platform
