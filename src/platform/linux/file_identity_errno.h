#pragma once
// The one place where errno values of file operations become Errors: "<op> <name>: <reason>",
// keeping errno as the code and the matching sentinel as the cause.

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include "core/error.h"
#include "platform/file_identity.h"

namespace ostrel::platform::linux_impl {

inline core::Error FileErrno(const std::string& op, const std::string& name, int err) {
  std::string message = op;
  if (!name.empty() || op == "open") message += " " + name;
  message += ": ";
  message += std::strerror(err);
  std::shared_ptr<const core::ErrorData> cause;
  if (err == ENOENT || err == ENOTDIR) cause = ErrFileNotFound().Data();
  if (err == EACCES || err == EPERM) cause = ErrFilePermission().Data();
  return core::Error::Make<core::ErrorData>(std::move(message), std::move(cause), err);
}

}  // namespace ostrel::platform::linux_impl
