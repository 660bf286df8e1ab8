#include <atomic>
#include <cerrno>
#include <string>

#include "platform/private_file.h"
#include "platform/windows/win_error.h"

// After windows.h, which it builds on.
#include <sddl.h>

namespace ostrel::platform {
namespace {

using windows_impl::FileError;
using windows_impl::UniqueHandle;
using windows_impl::Widen;

// Protected (nothing inherited from the directory): full access for SYSTEM and for the file's
// owner, nobody else: the analogue of mode 0600.
constexpr wchar_t kOwnerOnly[] = L"D:P(A;;FA;;;SY)(A;;FA;;;OW)";

class SecurityDescriptor {
 public:
  SecurityDescriptor() {
    if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(kOwnerOnly, SDDL_REVISION_1, &sd_, nullptr)) {
      sd_ = nullptr;
    }
  }
  ~SecurityDescriptor() {
    if (sd_) ::LocalFree(sd_);
  }
  SecurityDescriptor(const SecurityDescriptor&) = delete;
  SecurityDescriptor& operator=(const SecurityDescriptor&) = delete;
  PSECURITY_DESCRIPTOR Get() const { return sd_; }

 private:
  PSECURITY_DESCRIPTOR sd_ = nullptr;
};

std::atomic<unsigned> tempCounter{0};

}  // namespace

core::Error WriteOwnerOnlyFile(const std::string& path, std::string_view data, bool keepExisting) {
  SecurityDescriptor sd;
  if (!sd.Get()) return windows_impl::LastFileError("open", path);
  SECURITY_ATTRIBUTES sa{sizeof(SECURITY_ATTRIBUTES), sd.Get(), FALSE};
  // A name nobody else has: CREATE_NEW refuses an existing one, so a taken name only means the next.
  std::string tmp;
  HANDLE raw = INVALID_HANDLE_VALUE;
  for (int attempt = 0; attempt < 100 && raw == INVALID_HANDLE_VALUE; ++attempt) {
    tmp = path + ".tmp-" + std::to_string(::GetCurrentProcessId()) + "-" + std::to_string(tempCounter++);
    raw =
        ::CreateFileW(Widen(tmp).c_str(), GENERIC_WRITE, 0, &sa, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (raw == INVALID_HANDLE_VALUE && ::GetLastError() != ERROR_FILE_EXISTS) break;
  }
  if (raw == INVALID_HANDLE_VALUE) return windows_impl::LastFileError("open", path);
  UniqueHandle h(raw);
  const std::wstring wideTmp = Widen(tmp);
  auto fail = [&](core::Error err) {
    h.Close();
    ::DeleteFileW(wideTmp.c_str());
    return err;
  };
  while (!data.empty()) {
    const DWORD ask = data.size() > 0x40000000 ? 0x40000000 : static_cast<DWORD>(data.size());
    DWORD n = 0;
    if (!::WriteFile(h.Get(), data.data(), ask, &n, nullptr))
      return fail(windows_impl::LastFileError("write", tmp));
    data.remove_prefix(n);
  }
  if (!::FlushFileBuffers(h.Get())) return fail(windows_impl::LastFileError("sync", tmp));
  if (!h.Close()) return fail(windows_impl::LastFileError("close", tmp));
  // Without MOVEFILE_REPLACE_EXISTING the move refuses an existing name, as the caller asks; the
  // write-through flag stands for the directory flush.
  const DWORD flags = MOVEFILE_WRITE_THROUGH | (keepExisting ? 0 : MOVEFILE_REPLACE_EXISTING);
  if (!::MoveFileExW(wideTmp.c_str(), Widen(path).c_str(), flags)) {
    const DWORD code = ::GetLastError();
    if (keepExisting && (code == ERROR_ALREADY_EXISTS || code == ERROR_FILE_EXISTS)) {
      // Callers tell "someone else won" by the POSIX code, on every system.
      return fail(core::Error::WithCode("create " + path + ": " + windows_impl::SystemMessage(code), EEXIST));
    }
    return fail(FileError(keepExisting ? "create" : "rename", path, code));
  }
  return {};
}

}  // namespace ostrel::platform
