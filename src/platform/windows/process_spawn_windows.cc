#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cwctype>
#include <string>
#include <thread>
#include <vector>

#include "platform/process_spawn.h"
#include "platform/service_manager.h"
#include "platform/windows/wide.h"
#include "platform/windows/win_error.h"

namespace ostrel::platform {
namespace {

using windows_impl::Narrow;
using windows_impl::SystemMessage;
using windows_impl::UniqueHandle;
using windows_impl::Widen;

// How often a running child is checked against its context.
constexpr DWORD kCancelPollMillis = 20;

bool isFile(const std::wstring& path) {
  const DWORD attrs = ::GetFileAttributesW(path.c_str());
  return attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

std::wstring environmentVariable(const wchar_t* name) {
  const DWORD n = ::GetEnvironmentVariableW(name, nullptr, 0);
  if (n == 0) return {};
  std::wstring value(n, L'\0');
  const DWORD got = ::GetEnvironmentVariableW(name, value.data(), n);
  value.resize(got < n ? got : 0);
  return value;
}

std::vector<std::wstring> split(const std::wstring& s, wchar_t sep) {
  std::vector<std::wstring> out;
  size_t start = 0;
  while (start <= s.size()) {
    size_t end = s.find(sep, start);
    if (end == std::wstring::npos) end = s.size();
    if (end > start) out.push_back(s.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// A name with the executable extensions of PATHEXT tried in turn, unless it already ends with one.
std::vector<std::wstring> candidates(const std::wstring& base) {
  std::wstring pathext = environmentVariable(L"PATHEXT");
  if (pathext.empty()) pathext = L".COM;.EXE;.BAT;.CMD";
  std::vector<std::wstring> exts = split(pathext, L';');
  std::wstring lower = base;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](wchar_t c) { return std::towlower(c); });
  for (std::wstring ext : exts) {
    std::transform(ext.begin(), ext.end(), ext.begin(), [](wchar_t c) { return std::towlower(c); });
    if (lower.size() > ext.size() && lower.compare(lower.size() - ext.size(), ext.size(), ext) == 0)
      return {base};
  }
  std::vector<std::wstring> out;
  for (const std::wstring& ext : exts) out.push_back(base + ext);
  return out;
}

// The search-path rule: a name with a directory part is used as it is (with PATHEXT tried when it
// has no extension); otherwise the first match in the agent's own PATH. The working directory is
// not searched: a file dropped there must not stand in for a system program.
core::Result<std::wstring> lookPath(const std::string& name) {
  if (name.empty()) return core::Error::New("exec: no command");
  const std::wstring wide = Widen(name);
  if (wide.find_first_of(L"\\/:") != std::wstring::npos) {
    for (const std::wstring& c : candidates(wide)) {
      if (isFile(c)) return c;
    }
    return core::Error::New("exec: " + core::Quote(name) + ": file does not exist");
  }
  for (std::wstring dir : split(environmentVariable(L"PATH"), L';')) {
    if (dir.size() >= 2 && dir.front() == L'"' && dir.back() == L'"') dir = dir.substr(1, dir.size() - 2);
    if (dir.empty()) continue;
    if (dir.back() != L'\\' && dir.back() != L'/') dir.push_back(L'\\');
    for (const std::wstring& c : candidates(dir + wide)) {
      if (isFile(c)) return c;
    }
  }
  return core::Error::New("exec: " + core::Quote(name) + ": executable file not found in %PATH%");
}

// The child's whole environment as CreateProcessW takes it: "name=value" strings, each ended by a
// NUL, the block ended by one more, sorted by name without regard to case as the system keeps it.
std::wstring environmentBlock(const std::vector<std::string>& env) {
  std::vector<std::wstring> entries;
  for (const std::string& e : env) entries.push_back(Widen(e));
  auto key = [](const std::wstring& e) {
    std::wstring k = e.substr(0, e.find(L'=', 1));
    std::transform(k.begin(), k.end(), k.begin(), [](wchar_t c) { return std::towupper(c); });
    return k;
  };
  std::stable_sort(entries.begin(), entries.end(),
                   [&](const std::wstring& a, const std::wstring& b) { return key(a) < key(b); });
  std::wstring block;
  for (const std::wstring& e : entries) {
    block += e;
    block.push_back(L'\0');
  }
  block.push_back(L'\0');
  if (entries.empty()) block.push_back(L'\0');
  return block;
}

// Reads a pipe to its end on a thread of its own, so that a child filling one pipe while the other
// is not being read cannot stall.
void readAll(HANDLE pipe, std::string& out) {
  char buf[8192];
  DWORD got = 0;
  while (::ReadFile(pipe, buf, sizeof buf, &got, nullptr) && got > 0) out.append(buf, got);
}

core::Error systemError(const std::string& what, DWORD code) {
  return core::Error::WithCode(what + ": " + SystemMessage(code), static_cast<int64_t>(code));
}

class WindowsProcessSpawner : public ProcessSpawner {
 public:
  core::Result<SpawnOutput> Run(const core::Context& ctx, const SpawnRequest& req) override {
    if (req.argv.empty()) return core::Error::New("exec: no command");
    auto program = lookPath(req.argv[0]);
    if (!program) return program.error();

    std::string commandLine;
    for (const std::string& a : req.argv) {
      if (!commandLine.empty()) commandLine.push_back(' ');
      commandLine += QuoteWindowsArgument(a);
    }
    std::wstring wideCommandLine = Widen(commandLine);
    std::wstring env = environmentBlock(req.env);

    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE outR = nullptr, outW = nullptr, errR = nullptr, errW = nullptr;
    if (!::CreatePipe(&outR, &outW, &inherit, 0)) return systemError("pipe", ::GetLastError());
    UniqueHandle outRead(outR), outWrite(outW);
    if (!::CreatePipe(&errR, &errW, &inherit, 0)) return systemError("pipe", ::GetLastError());
    UniqueHandle errRead(errR), errWrite(errW);
    // The agent's ends stay with the agent.
    ::SetHandleInformation(outRead.Get(), HANDLE_FLAG_INHERIT, 0);
    ::SetHandleInformation(errRead.Get(), HANDLE_FLAG_INHERIT, 0);
    UniqueHandle nul(::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                                   OPEN_EXISTING, 0, nullptr));
    if (!nul.Valid()) return systemError("open NUL", ::GetLastError());

    // Only these three handles pass to the child, even while other threads of the agent spawn
    // children of their own with other pipes: an inherited write end held elsewhere would keep
    // this child's pipe open past its end.
    HANDLE inherited[3] = {nul.Get(), outWrite.Get(), errWrite.Get()};
    SIZE_T attrSize = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &attrSize);
    std::vector<unsigned char> attrBuf(attrSize);
    auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attrBuf.data());
    if (!::InitializeProcThreadAttributeList(attrs, 1, 0, &attrSize)) {
      return systemError("spawn attributes", ::GetLastError());
    }
    const bool listed = ::UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited,
                                                    sizeof inherited, nullptr, nullptr);
    STARTUPINFOEXW si{};
    si.StartupInfo.cb = sizeof si;
    si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    si.StartupInfo.hStdInput = nul.Get();
    si.StartupInfo.hStdOutput = outWrite.Get();
    si.StartupInfo.hStdError = errWrite.Get();
    si.lpAttributeList = listed ? attrs : nullptr;
    PROCESS_INFORMATION pi{};
    const DWORD flags =
        CREATE_UNICODE_ENVIRONMENT | CREATE_NO_WINDOW | (listed ? EXTENDED_STARTUPINFO_PRESENT : 0);
    const BOOL started = ::CreateProcessW(program->c_str(), wideCommandLine.data(), nullptr, nullptr, TRUE,
                                          flags, env.data(), nullptr, &si.StartupInfo, &pi);
    const DWORD startErr = ::GetLastError();
    ::DeleteProcThreadAttributeList(attrs);
    if (!started) return systemError("fork/exec " + Narrow(*program), startErr);
    UniqueHandle process(pi.hProcess);
    ::CloseHandle(pi.hThread);
    outWrite.Close();
    errWrite.Close();
    nul.Close();

    SpawnOutput out;
    std::thread outReader(readAll, outRead.Get(), std::ref(out.stdoutText));
    std::thread errReader(readAll, errRead.Get(), std::ref(out.stderrText));
    bool killed = false;
    DWORD waited = WAIT_TIMEOUT;
    while ((waited = ::WaitForSingleObject(process.Get(), kCancelPollMillis)) == WAIT_TIMEOUT) {
      if (!killed && ctx.IsDone()) {
        ::TerminateProcess(process.Get(), 1);
        killed = true;
      }
    }
    const DWORD waitErr = ::GetLastError();
    outReader.join();
    errReader.join();
    if (waited != WAIT_OBJECT_0) return systemError("wait", waitErr);
    if (killed) return core::Error::New("signal: killed");
    DWORD code = 0;
    if (!::GetExitCodeProcess(process.Get(), &code)) return systemError("wait", ::GetLastError());
    out.exitCode = code;
    return out;
  }
};

}  // namespace

std::unique_ptr<ProcessSpawner> NewProcessSpawner() { return std::make_unique<WindowsProcessSpawner>(); }

}  // namespace ostrel::platform
