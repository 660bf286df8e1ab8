#include <atomic>
#include <fstream>
#include <sstream>
#include <system_error>

#include "agent/config/store_internal.h"

namespace ostrel::agent::config::internal {
namespace fs = std::filesystem;

namespace {

core::Error ioError(const std::string& op, const fs::path& path, const std::error_code& ec) {
  return core::Error::WithCode(op + " " + path.string() + ": " + ec.message(), ec.value());
}

}  // namespace

core::Result<std::string> ReadFile(const fs::path& path) {
  std::error_code ec;
  if (fs::is_directory(path, ec))
    return ioError("read", path, std::make_error_code(std::errc::is_a_directory));
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::error_code why(errno ? errno : static_cast<int>(std::errc::io_error), std::generic_category());
    return ioError("open", path, why);
  }
  std::ostringstream data;
  data << in.rdbuf();
  if (in.bad()) return ioError("read", path, std::make_error_code(std::errc::io_error));
  return data.str();
}

core::Error WriteFileAtomic(const fs::path& path, std::string_view data, fs::perms mode) {
  static std::atomic<uint64_t> counter{0};
  fs::path tmp = path;
  tmp += ".tmp" + std::to_string(++counter);
  std::error_code ec;
  {
    // Create empty, narrow the mode, then fill: the content is never readable more widely.
    std::ofstream create(tmp, std::ios::binary | std::ios::trunc);
    if (!create) {
      std::error_code why(errno ? errno : static_cast<int>(std::errc::io_error), std::generic_category());
      return ioError("open", tmp, why);
    }
  }
  fs::permissions(tmp, mode, fs::perm_options::replace, ec);
  if (ec) {
    fs::remove(tmp, ec);
    return ioError("chmod", tmp, ec);
  }
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
    out.flush();
    if (!out) {
      fs::remove(tmp, ec);
      return ioError("write", tmp, std::make_error_code(std::errc::io_error));
    }
  }
  fs::rename(tmp, path, ec);
  if (ec) {
    std::error_code ignored;
    fs::remove(tmp, ignored);
    return ioError("rename", path, ec);
  }
  return {};
}

core::Error MakeDirs(const fs::path& dir) {
  std::error_code ec;
  if (fs::is_directory(dir, ec)) return {};
  // Create one level at a time so that every directory made here gets owner-only access.
  fs::path built;
  for (const auto& part : dir) {
    built /= part;
    if (fs::is_directory(built, ec)) continue;
    if (!fs::create_directory(built, ec) && ec) return ioError("mkdir", built, ec);
    fs::permissions(built, fs::perms::owner_all, fs::perm_options::replace, ec);
    if (ec) return ioError("chmod", built, ec);
  }
  return {};
}

}  // namespace ostrel::agent::config::internal
