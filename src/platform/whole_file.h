#pragma once
// A file's whole content in one call: read to its end, in one read when its size is known up front.
//
// Windows binding: CreateFileW, GetFileSizeEx, ReadFile until it returns no more bytes.
//
// Thread-safety: safe from any thread.

#include <string>

#include "core/error.h"
#include "core/result.h"

namespace ostrel::platform {

// Fails with "<op> <path>: <reason>" (op: open, stat or read), the errno value as the code and
// ErrFileNotFound as the cause when the file does not exist.
[[nodiscard]] core::Result<std::string> ReadWholeFile(const std::string& path);

// The same, read to the end of `out`, for a caller that puts the content straight into a larger
// text. On failure `out` is as it was.
[[nodiscard]] core::Error AppendWholeFile(const std::string& path, std::string& out);

}  // namespace ostrel::platform
