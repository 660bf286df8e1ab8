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

// The process's own user as an SDDL SID text ("S-1-5-18" for a service), empty when the token
// cannot be read.
std::wstring processUserSid() {
  HANDLE token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return {};
  UniqueHandle owned(token);
  DWORD size = 0;
  ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  if (size == 0) return {};
  std::string buf(size, '\0');
  if (!::GetTokenInformation(token, TokenUser, buf.data(), size, &size)) return {};
  wchar_t* text = nullptr;
  if (!::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid, &text)) return {};
  std::wstring sid(text);
  ::LocalFree(text);
  return sid;
}

// Protected (nothing inherited from the directory): full access for SYSTEM and for the user this
// process runs as, nobody else: the analogue of mode 0600. The user is named by SID rather than
// through the owner-rights SID, which not every system's access check honours.
class SecurityDescriptor {
 public:
  SecurityDescriptor() {
    const std::wstring user = processUserSid();
    if (user.empty()) return;
    const std::wstring sddl = L"D:P(A;;FA;;;SY)(A;;FA;;;" + user + L")";
    if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &sd_,
                                                                nullptr)) {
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
