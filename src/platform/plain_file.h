#pragma once
// Plain sequential files for the portable code that copies, hashes or appends to files itself:
// open, read, write, flush to stable storage, close, and the status of a path or an open file.
// Failures are the system's own error codes (errno here, Win32 codes on Windows), so that callers
// keep building their messages as they always have; SystemErrorText gives the system's text.
//
// File types and permission bits are told in the POSIX encoding on every system (the kMode*
// values); Windows reports regular files, directories, character devices and pipes, with
// read-only files lacking the write bits.
//
// Windows binding: CreateFileW (CREATE_NEW for the exclusive create, FILE_APPEND_DATA for
// appends), ReadFile, WriteFile, FlushFileBuffers, GetFileInformationByHandle, GetFileType,
// GetSystemInfo, GetStdHandle, CreateDirectoryW.
//
// Thread-safety: one PlainFile is used by one thread at a time; the free functions keep no state.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace ostrel::platform {

inline constexpr uint32_t kModeTypeMask = 0170000;
inline constexpr uint32_t kModeRegular = 0100000;
inline constexpr uint32_t kModeDirectory = 0040000;
inline constexpr uint32_t kModeSymlink = 0120000;
inline constexpr uint32_t kModeFifo = 0010000;
inline constexpr uint32_t kModeSocket = 0140000;
inline constexpr uint32_t kModeCharDevice = 0020000;
inline constexpr uint32_t kModeBlockDevice = 0060000;

struct FileStatus {
  uint32_t mode = 0;  // type and permission bits, POSIX encoding
  uint64_t device = 0;
  uint64_t inode = 0;
  int64_t size = 0;  // bytes
};

enum class OpenMode {
  kRead,            // existing file; never waits for a pipe's writer
  kWriteTruncate,   // created (with `mode`) or truncated
  kWriteExclusive,  // created (with `mode`); an existing name fails, the file is left as it was
  kAppend,          // existing file, every write at its end
  kAppendNew,       // created (with `mode`) or truncated, every write at its end
};

class PlainFile {
 public:
  PlainFile() = default;
  ~PlainFile() { Close(); }
  PlainFile(PlainFile&& other) noexcept : handle_(other.handle_) { other.handle_ = kClosed; }
  PlainFile& operator=(PlainFile&& other) noexcept {
    if (this != &other) {
      Close();
      handle_ = other.handle_;
      other.handle_ = kClosed;
    }
    return *this;
  }
  PlainFile(const PlainFile&) = delete;
  PlainFile& operator=(const PlainFile&) = delete;

  // 0 or the error code. `mode` holds permission bits where the system has them. The descriptor
  // is never inherited by programs the agent starts.
  [[nodiscard]] int Open(const std::string& path, OpenMode how, unsigned mode = 0600);
  bool IsOpen() const { return handle_ != kClosed; }

  [[nodiscard]] int Stat(FileStatus& out) const;
  // Reads up to `size` bytes into `buf`; `got` is 0 at the end of the file. Interrupted reads are
  // retried.
  [[nodiscard]] int Read(void* buf, size_t size, size_t& got);
  // Writes all of `data` (interrupted and short writes are continued). `written` counts what went
  // out, also when a later part fails.
  [[nodiscard]] int WriteAll(std::string_view data, size_t& written);
  // Flushes the file's content to stable storage.
  [[nodiscard]] int Sync();
  // Closes the file (once); the code of a failed close, where a late write error shows.
  int Close();

 private:
  static constexpr intptr_t kClosed = -1;
  intptr_t handle_ = kClosed;
};

// The status of the file `path` denotes (following symbolic links); 0 or the error code.
[[nodiscard]] int StatPath(const std::string& path, FileStatus& out);

// Creates one directory (permissions `mode` where the system has them; its parent must exist).
// 0 or the error code.
[[nodiscard]] int MakeDirectory(const std::string& path, unsigned mode);

// True for the codes saying the name (or a directory on its path) does not exist.
bool IsNotFoundCode(int code);

// True for the codes saying the name exists already.
bool IsExistsCode(int code);

// The system's text for an error code, as strerror gives it here.
std::string SystemErrorText(int code);

// The size of a memory page: the read size that suits the system's own buffers.
size_t PageSize();

// Writes a diagnostic to the standard error stream directly, for when the log itself failed.
void WriteStandardError(std::string_view text);

// Writes to the standard output stream directly (not through stdio's buffer), stopping at the
// first failed write: a console that went away loses the rest.
void WriteStandardOutput(std::string_view text);

}  // namespace ostrel::platform
