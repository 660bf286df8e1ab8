#include "platform/plain_file.h"
#include "platform/windows/win_error.h"

namespace ostrel::platform {
namespace {

using windows_impl::Widen;

HANDLE asHandle(intptr_t h) { return reinterpret_cast<HANDLE>(h); }

// The POSIX type and permission bits of what a handle denotes.
uint32_t modeOf(HANDLE h, DWORD attributes) {
  switch (::GetFileType(h)) {
    case FILE_TYPE_CHAR:
      return kModeCharDevice | 0666;
    case FILE_TYPE_PIPE:
      return kModeFifo | 0666;
    default:
      break;
  }
  const uint32_t perms = (attributes & FILE_ATTRIBUTE_READONLY) ? 0444 : 0666;
  if (attributes & FILE_ATTRIBUTE_DIRECTORY) return kModeDirectory | perms | 0111;
  return kModeRegular | perms;
}

int statHandle(HANDLE h, FileStatus& out) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(h, &info)) {
    // Devices and pipes have no file information; their type is all there is to tell.
    const DWORD type = ::GetFileType(h);
    if (type != FILE_TYPE_CHAR && type != FILE_TYPE_PIPE) return static_cast<int>(::GetLastError());
    out = FileStatus{};
    out.mode = modeOf(h, 0);
    return 0;
  }
  out.mode = modeOf(h, info.dwFileAttributes);
  out.device = info.dwVolumeSerialNumber;
  out.inode = (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
  out.size = static_cast<int64_t>((static_cast<uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow);
  return 0;
}

}  // namespace

int PlainFile::Open(const std::string& path, OpenMode how, unsigned mode) {
  Close();
  DWORD access = GENERIC_WRITE;
  DWORD disposition = CREATE_ALWAYS;
  switch (how) {
    case OpenMode::kRead:
      access = GENERIC_READ;
      disposition = OPEN_EXISTING;
      break;
    case OpenMode::kWriteTruncate:
      break;
    case OpenMode::kWriteExclusive:
      disposition = CREATE_NEW;
      break;
    case OpenMode::kAppend:
      access = FILE_APPEND_DATA | SYNCHRONIZE;
      disposition = OPEN_EXISTING;
      break;
    case OpenMode::kAppendNew:
      access = FILE_APPEND_DATA | SYNCHRONIZE;
      break;
  }
  // Without owner write bits the new file is read-only, as the mode asks; permissions beyond that
  // are the directory's inherited security.
  const DWORD attributes =
      (mode & 0200) || how == OpenMode::kRead ? FILE_ATTRIBUTE_NORMAL : FILE_ATTRIBUTE_READONLY;
  // Shared for reading, writing and deleting: log readers, rotation and cleanup by other processes
  // must not be held up by a file this process has open.
  const HANDLE h =
      ::CreateFileW(Widen(path).c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, disposition, attributes, nullptr);
  if (h == INVALID_HANDLE_VALUE) return static_cast<int>(::GetLastError());
  handle_ = reinterpret_cast<intptr_t>(h);
  return 0;
}

int PlainFile::Stat(FileStatus& out) const { return statHandle(asHandle(handle_), out); }

int PlainFile::Read(void* buf, size_t size, size_t& got) {
  got = 0;
  // One ReadFile moves at most a DWORD's worth of bytes.
  const DWORD ask = size > 0x40000000 ? 0x40000000 : static_cast<DWORD>(size);
  DWORD n = 0;
  if (!::ReadFile(asHandle(handle_), buf, ask, &n, nullptr)) {
    const DWORD code = ::GetLastError();
    if (code == ERROR_BROKEN_PIPE || code == ERROR_HANDLE_EOF) return 0;  // the writer is gone: the end
    return static_cast<int>(code);
  }
  got = n;
  return 0;
}

int PlainFile::WriteAll(std::string_view data, size_t& written) {
  written = 0;
  while (written < data.size()) {
    const size_t left = data.size() - written;
    const DWORD ask = left > 0x40000000 ? 0x40000000 : static_cast<DWORD>(left);
    DWORD n = 0;
    if (!::WriteFile(asHandle(handle_), data.data() + written, ask, &n, nullptr)) {
      return static_cast<int>(::GetLastError());
    }
    written += n;
  }
  return 0;
}

int PlainFile::Sync() {
  return ::FlushFileBuffers(asHandle(handle_)) ? 0 : static_cast<int>(::GetLastError());
}

int PlainFile::Close() {
  if (handle_ == kClosed) return 0;
  const HANDLE h = asHandle(handle_);
  handle_ = kClosed;
  return ::CloseHandle(h) ? 0 : static_cast<int>(::GetLastError());
}

int StatPath(const std::string& path, FileStatus& out) {
  // Attributes only, every sharing mode and backup semantics: directories open too, and no writer
  // or renamer is stood in the way of.
  windows_impl::UniqueHandle h(::CreateFileW(Widen(path).c_str(), FILE_READ_ATTRIBUTES,
                                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                             OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!h.Valid()) return static_cast<int>(::GetLastError());
  return statHandle(h.Get(), out);
}

int MakeDirectory(const std::string& path, unsigned) {
  // No permission bits here: the new directory takes its parent's inheritable security.
  return ::CreateDirectoryW(Widen(path).c_str(), nullptr) ? 0 : static_cast<int>(::GetLastError());
}

bool IsExistsCode(int code) { return code == ERROR_ALREADY_EXISTS || code == ERROR_FILE_EXISTS; }

bool IsNotFoundCode(int code) { return windows_impl::IsNotFound(static_cast<DWORD>(code)); }

std::string SystemErrorText(int code) { return windows_impl::SystemMessage(static_cast<DWORD>(code)); }

size_t PageSize() {
  SYSTEM_INFO info{};
  ::GetSystemInfo(&info);
  return info.dwPageSize < 16 ? 16 : info.dwPageSize;
}

namespace {

void writeStandard(DWORD which, std::string_view text) {
  const HANDLE h = ::GetStdHandle(which);
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return;
  while (!text.empty()) {
    DWORD n = 0;
    if (!::WriteFile(h, text.data(), static_cast<DWORD>(text.size() > 0x10000 ? 0x10000 : text.size()), &n,
                     nullptr) ||
        n == 0) {
      return;
    }
    text.remove_prefix(n);
  }
}

}  // namespace

void WriteStandardError(std::string_view text) { writeStandard(STD_ERROR_HANDLE, text); }

void WriteStandardOutput(std::string_view text) { writeStandard(STD_OUTPUT_HANDLE, text); }

}  // namespace ostrel::platform
