#pragma once
// A child process for the tests of the Windows facts: the system's command interpreter kept waiting
// on a pipe for its input, so that it lives exactly as long as a test wants it to.

#include <string>

#include "platform/windows/wide_text.h"
#include "platform/windows/windows_api.h"

namespace ostrel::platform::testing {

class ChildProcess {
 public:
  // Starts "cmd.exe /k rem <marker>"; `marker` lets a test find it in a command line.
  explicit ChildProcess(const std::string& marker) {
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE read = nullptr, write = nullptr;
    if (!::CreatePipe(&read, &write, &inherit, 0)) return;
    input_ = windows_impl::OwnedHandle(write);
    windows_impl::OwnedHandle childInput(read);
    ::SetHandleInformation(input_.get(), HANDLE_FLAG_INHERIT, 0);
    wchar_t system[MAX_PATH] = {};
    ::GetSystemDirectoryW(system, MAX_PATH);
    const std::wstring program = std::wstring(system) + L"\\cmd.exe";
    std::wstring line = L"\"" + program + L"\" /k rem " + windows_impl::Widen(marker);
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = childInput.get();
    si.hStdOutput = ::GetStdHandle(STD_OUTPUT_HANDLE);
    si.hStdError = ::GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION pi{};
    if (!::CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr,
                          nullptr, &si, &pi)) {
      return;
    }
    ::CloseHandle(pi.hThread);
    process_ = windows_impl::OwnedHandle(pi.hProcess);
    pid_ = static_cast<int32_t>(pi.dwProcessId);
    commandLine_ = windows_impl::Narrow(line);
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess() {
    if (process_ && !Ended()) ::TerminateProcess(process_.get(), 0);
  }

  bool Started() const { return pid_ != 0; }
  int32_t Pid() const { return pid_; }
  const std::string& CommandLine() const { return commandLine_; }
  // Waits (bounded) for the child to end, as the system reports it.
  bool WaitEnded() const { return ::WaitForSingleObject(process_.get(), 20000) == WAIT_OBJECT_0; }
  bool Ended() const { return ::WaitForSingleObject(process_.get(), 0) == WAIT_OBJECT_0; }
  DWORD ExitCode() const {
    DWORD code = 0;
    ::GetExitCodeProcess(process_.get(), &code);
    return code;
  }

 private:
  windows_impl::OwnedHandle input_;
  windows_impl::OwnedHandle process_;
  int32_t pid_ = 0;
  std::string commandLine_;
};

}  // namespace ostrel::platform::testing
