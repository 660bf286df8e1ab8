#include "agent/logstail/offsets_cache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>

#include "core/json_string.h"
#include "core/log.h"
#include "json/decoder.h"
#include "platform/durable_file.h"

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

 private:
  int fd_;
};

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
  // A failure to flush the directory after the rename still counts: the content is in place but
  // its name may not survive a power loss, and the next store tries again.
  return platform::WriteFileDurably(path, path + ".tmp", bytes, mode).err;
}

}  // namespace ostrel::agent::logstail
