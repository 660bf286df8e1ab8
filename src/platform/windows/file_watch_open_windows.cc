// Files another program keeps writing, on Windows: opened with read, write and delete sharing, so
// that the writer may still append to, rename and delete the file while it is open here.

#include <algorithm>
#include <string>

#include "platform/file_watch_open.h"
#include "platform/windows/wide_text.h"
#include "platform/windows/windows_api.h"

namespace ostrel::platform {
namespace {

using windows_impl::FileError;

class WindowsSharedFile final : public SharedFile {
 public:
  WindowsSharedFile(std::string name, HANDLE h, bool seekEndBeforeWrite)
      : SharedFile(std::move(name)), h_(h), seekEndBeforeWrite_(seekEndBeforeWrite) {}

  core::Result<size_t> Read(char* buffer, size_t size) override {
    DWORD read = 0;
    const DWORD chunk = static_cast<DWORD>(std::min<size_t>(size, 1u << 30));
    if (!::ReadFile(h_.get(), buffer, chunk, &read, nullptr)) {
      const DWORD code = ::GetLastError();
      // The end of the file, and the end of a pipe's writer, read as the end.
      if (code == ERROR_HANDLE_EOF || code == ERROR_BROKEN_PIPE) return size_t{0};
      return FileError("read", Name(), code);
    }
    return static_cast<size_t>(read);
  }

  core::Result<size_t> Write(const char* data, size_t size) override {
    if (seekEndBeforeWrite_) {
      LARGE_INTEGER zero{};
      if (!::SetFilePointerEx(h_.get(), zero, nullptr, FILE_END)) {
        return FileError("write", Name(), ::GetLastError());
      }
    }
    size_t done = 0;
    while (done < size) {
      DWORD written = 0;
      const DWORD chunk = static_cast<DWORD>(std::min<size_t>(size - done, 1u << 30));
      if (!::WriteFile(h_.get(), data + done, chunk, &written, nullptr)) {
        return FileError("write", Name(), ::GetLastError());
      }
      done += written;
    }
    return done;
  }

  core::Result<int64_t> Seek(int64_t offset, Whence whence) override {
    DWORD method = FILE_BEGIN;
    switch (whence) {
      case Whence::kStart:
        method = FILE_BEGIN;
        break;
      case Whence::kCurrent:
        method = FILE_CURRENT;
        break;
      case Whence::kEnd:
        method = FILE_END;
        break;
      default:
        return FileError("seek", Name(), ERROR_INVALID_PARAMETER);
    }
    LARGE_INTEGER distance, position;
    distance.QuadPart = offset;
    if (!::SetFilePointerEx(h_.get(), distance, &position, method)) {
      return FileError("seek", Name(), ::GetLastError());
    }
    return static_cast<int64_t>(position.QuadPart);
  }

  core::Result<FileStat> Stat() override {
    BY_HANDLE_FILE_INFORMATION fi{};
    if (!::GetFileInformationByHandle(h_.get(), &fi)) return FileError("stat", Name(), ::GetLastError());
    FileStat out;
    out.identity.device = fi.dwVolumeSerialNumber;
    out.identity.inode = (static_cast<uint64_t>(fi.nFileIndexHigh) << 32) | fi.nFileIndexLow;
    out.size = static_cast<int64_t>((static_cast<uint64_t>(fi.nFileSizeHigh) << 32) | fi.nFileSizeLow);
    out.modTimeNanos = windows_impl::FileTimeToUnixNanos(fi.ftLastWriteTime);
    return out;
  }

 private:
  windows_impl::OwnedHandle h_;
  const bool seekEndBeforeWrite_;
};

}  // namespace

core::Result<std::unique_ptr<SharedFile>> Open(const std::string& name, unsigned flags, uint32_t mode) {
  if (name.empty()) return FileError("open", name, ERROR_FILE_NOT_FOUND);
  DWORD access = GENERIC_READ;
  if (flags & kOpenWriteOnly) access = GENERIC_WRITE;
  if (flags & kOpenReadWrite) access = GENERIC_READ | GENERIC_WRITE;
  const bool create = flags & kOpenCreate, truncate = flags & kOpenTruncate;
  const bool append = (flags & kOpenAppend) && (access & GENERIC_WRITE);
  if (append && !truncate) {
    // A handle without the right to write in place writes every block at the end, as O_APPEND
    // does. Truncation needs that right, so a truncating appender moves to the end instead.
    access &= ~static_cast<DWORD>(GENERIC_WRITE);
    access |= FILE_APPEND_DATA | FILE_WRITE_ATTRIBUTES | SYNCHRONIZE;
  }
  DWORD disposition = OPEN_EXISTING;
  if (create && (flags & kOpenExclusive)) {
    disposition = CREATE_NEW;
  } else if (create && truncate) {
    disposition = CREATE_ALWAYS;
  } else if (create) {
    disposition = OPEN_ALWAYS;
  } else if (truncate) {
    disposition = TRUNCATE_EXISTING;
  }
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, (flags & kOpenNoInherit) ? FALSE : TRUE};
  // A created file without its owner's write permission is read-only, the one permission bit
  // Windows keeps as an attribute.
  const DWORD attributes = (create && !(mode & 0200)) ? FILE_ATTRIBUTE_READONLY : FILE_ATTRIBUTE_NORMAL;
  HANDLE h = ::CreateFileW(windows_impl::Widen(name).c_str(), access,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &inherit, disposition,
                           attributes, nullptr);
  if (h == INVALID_HANDLE_VALUE) return FileError("open", name, ::GetLastError());
  return std::unique_ptr<SharedFile>(std::make_unique<WindowsSharedFile>(name, h, append && truncate));
}

core::Result<std::unique_ptr<SharedFile>> OpenFile(const std::string& name, unsigned flags, uint32_t mode) {
  return Open(name, flags | kOpenNoInherit, mode);
}

}  // namespace ostrel::platform
