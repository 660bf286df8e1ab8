#include "agent/logstail/offsets_cache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <limits>

#include "core/json_string.h"
#include "core/log.h"
#include "json/decoder.h"

namespace ostrel::agent::logstail {
namespace {

core::Error sysError(const std::string& op, const std::string& path, int err) {
  return core::Error::WithCode(op + " " + path + ": " + std::strerror(err), err);
}

// Closes a descriptor on every path.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

core::Error writeAll(int fd, std::string_view bytes, const std::string& path) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return sysError("write", path, errno);
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

core::Error readAll(const std::string& path, std::string& out) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return sysError("open", path, errno);
  char buf[4096];
  while (true) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n == 0) return {};
    if (n < 0) {
      if (errno == EINTR) continue;
      return sysError("read", path, errno);
    }
    out.append(buf, static_cast<size_t>(n));
  }
}

}  // namespace

std::string EncodeOffsets(const Offsets& offsets) {
  std::string out = "{";
  bool first = true;
  for (const auto& [path, offset] : offsets) {
    if (!first) out.push_back(',');
    first = false;
    core::AppendJSONString(out, path, /*escapeHTML=*/true);
    out.push_back(':');
    out += std::to_string(offset);
  }
  out.push_back('}');
  return out;
}

core::Result<Offsets> DecodeOffsets(std::string_view text) {
  core::Value v;
  if (core::Error err = json::Decode(text, v)) return err;
  if (!v.IsMap()) return core::Error::New("offsets cache is not a JSON object");
  Offsets out;
  for (const auto& [path, value] : v.AsMap()) {
    if (value.IsInt()) {
      out[path] = value.AsInt();
    } else if (value.IsUint() &&
               value.AsUint() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      out[path] = static_cast<int64_t>(value.AsUint());
    } else {
      return core::Error::New("offset of " + core::Quote(path) + " is not an integer");
    }
  }
  return out;
}

Offsets LoadOffsetsCache(const std::string& path) {
  std::string text;
  if (core::Error err = readAll(path, text)) {
    if (err.Code() != ENOENT) {
      log::Error().Str("FilePath", path).Err(err).Msg("Could not read offsets cache file");
    }
    return {};
  }
  auto offsets = DecodeOffsets(text);
  if (!offsets.ok()) {
    log::Error().Str("FilePath", path).Err(offsets.error()).Msg("Could not unmarshall offsets from file");
    return {};
  }
  return std::move(*offsets);
}

void StoreOffsetsCache(const std::string& path, const Offsets& offsets) {
  if (core::Error err = WriteFileAtomically(path, EncodeOffsets(offsets), 0644)) {
    log::Error().Str("FilePath", path).Err(err).Msg("Could not save offsets to file");
  }
}

core::Error WriteFileAtomically(const std::string& path, std::string_view bytes, unsigned mode) {
  const std::filesystem::path target(path);
  const std::string temp = path + ".tmp";
  {
    Fd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
    if (fd.get() < 0) return sysError("open", temp, errno);
    core::Error err = writeAll(fd.get(), bytes, temp);
    if (!err && ::fchmod(fd.get(), mode) != 0) err = sysError("chmod", temp, errno);
    if (!err && ::fsync(fd.get()) != 0) err = sysError("sync", temp, errno);
    if (!err && ::close(fd.release()) != 0) err = sysError("close", temp, errno);
    if (err) {
      ::unlink(temp.c_str());
      return err;
    }
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(temp.c_str());
    return sysError("rename", temp, err);
  }
  // Without flushing the directory the new name may not survive a power loss.
  const std::string dir = target.has_parent_path() ? target.parent_path().string() : std::string(".");
  Fd dfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dfd.get() < 0) return sysError("open", dir, errno);
  if (::fsync(dfd.get()) != 0) return sysError("sync", dir, errno);
  return {};
}

}  // namespace ostrel::agent::logstail
