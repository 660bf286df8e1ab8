#pragma once
// Opening files that another program keeps writing. The writer must stay free to append to,
// rename and delete a file while it is open here (on Windows: read, write and delete sharing; on
// Linux every open file already allows that).
//
// Thread-safety: a SharedFile is used by one thread at a time (callers serialise); the free
// functions have no shared state.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "core/error.h"
#include "core/result.h"
#include "platform/file_identity.h"

namespace ostrel::platform {

// Open flags; combine with |. The access part is one of the first three.
enum OpenFlag : unsigned {
  kOpenReadOnly = 0,
  kOpenWriteOnly = 1u << 0,
  kOpenReadWrite = 1u << 1,
  kOpenCreate = 1u << 2,
  kOpenExclusive = 1u << 3,  // with kOpenCreate: fail when the file exists
  kOpenTruncate = 1u << 4,
  kOpenAppend = 1u << 5,
  kOpenNoInherit = 1u << 6,  // the handle is not passed to child processes
};

enum class Whence : int { kStart = 0, kCurrent = 1, kEnd = 2 };

class SharedFile {
 public:
  virtual ~SharedFile() = default;
  const std::string& Name() const { return name_; }

  // Reads up to `size` bytes; 0 at end of file.
  [[nodiscard]] virtual core::Result<size_t> Read(char* buffer, size_t size) = 0;
  [[nodiscard]] virtual core::Result<size_t> Write(const char* data, size_t size) = 0;
  // Moves the position; returns the new position from the start of the file.
  [[nodiscard]] virtual core::Result<int64_t> Seek(int64_t offset, Whence whence) = 0;
  // Information on the open file itself (not on whatever its name denotes now).
  [[nodiscard]] virtual core::Result<FileStat> Stat() = 0;

 protected:
  explicit SharedFile(std::string name) : name_(std::move(name)) {}

 private:
  std::string name_;
};

// Opens `name` with `flags` (and `mode`, the permission bits of a created file). An empty name fails.
[[nodiscard]] core::Result<std::unique_ptr<SharedFile>> Open(const std::string& name, unsigned flags,
                                                             uint32_t mode);
// Open, always with kOpenNoInherit.
[[nodiscard]] core::Result<std::unique_ptr<SharedFile>> OpenFile(const std::string& name, unsigned flags,
                                                                 uint32_t mode);

}  // namespace ostrel::platform
