#include "platform/whole_file.h"

#include "platform/windows/win_error.h"

namespace ostrel::platform {

core::Error AppendWholeFile(const std::string& path, std::string& out) {
  using windows_impl::LastFileError;
  // Shared for writing and deleting: the files read this way (configuration, offsets, logs) may be
  // rewritten or rotated by another process meanwhile, and must not be held against it.
  windows_impl::UniqueHandle h(::CreateFileW(windows_impl::Widen(path).c_str(), GENERIC_READ,
                                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                             OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
  if (!h.Valid()) return LastFileError("open", path);
  LARGE_INTEGER size{};
  if (!::GetFileSizeEx(h.Get(), &size)) return LastFileError("stat", path);
  // Sized from the file's length (one byte more, to see the end in the same read); a file that
  // grows meanwhile is read to its end all the same.
  const size_t start = out.size();
  size_t used = start;
  out.resize(start + static_cast<size_t>(size.QuadPart > 0 ? size.QuadPart : 0) + 1);
  for (;;) {
    if (used == out.size()) out.resize(start + (out.size() - start) * 2);
    const size_t room = out.size() - used;
    // One ReadFile moves at most a DWORD's worth of bytes.
    const DWORD ask = room > 0x40000000 ? 0x40000000 : static_cast<DWORD>(room);
    DWORD got = 0;
    if (!::ReadFile(h.Get(), out.data() + used, ask, &got, nullptr)) {
      const core::Error err = LastFileError("read", path);
      out.resize(start);
      return err;
    }
    if (got == 0) break;
    used += got;
  }
  out.resize(used);
  return {};
}

core::Result<std::string> ReadWholeFile(const std::string& path) {
  std::string bytes;
  if (core::Error err = AppendWholeFile(path, bytes)) return err;
  return bytes;
}

}  // namespace ostrel::platform
