#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "agent/config/config.h"
#include "agent/config/store_internal.h"
#include "core/log.h"
#include "platform/plain_file.h"

namespace ostrel::agent::config {
namespace fs = std::filesystem;
using core::Value;

namespace {

core::Error pathError(std::string_view op, const fs::path& path, std::string_view reason, int code = 0) {
  std::string message = std::string(op) + " " + path.string() + ": " + std::string(reason);
  return code ? core::Error::WithCode(std::move(message), code) : core::Error::New(std::move(message));
}

// Whether any obsolete key is present; they are dropped without rereading the file.
bool removeObsoleteKeys() {
  internal::Store& s = internal::TheStore();
  std::unique_lock lock(s.mu);
  bool present = false;
  for (std::string_view key : {kObsoletePublicKey, kObsoletePrivateKey, kObsoleteSigningKey}) {
    if (!internal::GetLocked(s, key).IsNull()) present = true;
  }
  if (!present) return false;
  Value::Map settings = internal::AllSettingsLocked(s);
  for (std::string_view key : {kObsoletePublicKey, kObsoletePrivateKey, kObsoleteSigningKey}) {
    settings.erase(std::string(key));
    s.override.erase(std::string(key));
  }
  s.file = std::move(settings);
  return true;
}

// A copy of the configuration file keeps it owner-only when it holds a secret, or when it cannot
// be read well enough to tell.
fs::perms copyMode(const std::string& data) {
  const fs::perms owner = fs::perms::owner_read | fs::perms::owner_write;
  auto settings = internal::ParseYAMLConfig(data);
  if (!settings.ok() || internal::HoldsSecrets(*settings)) return owner;
  return owner | fs::perms::group_read | fs::perms::others_read;
}

void copyConfigFile(const std::string& from, const std::string& to) {
  auto data = internal::ReadFile(from);
  if (!data.ok()) {
    log::Error().Err(data.error()).Msg("Error reading backup config file");
    return;
  }
  fs::path dir = fs::path(to).parent_path();
  if (core::Error err = internal::MakeDirs(dir)) {
    log::Error().Err(err).Str("path", dir.string()).Msg("Error creating directories for config");
    return;
  }
  if (core::Error err = internal::WriteFileAtomic(to, *data, copyMode(*data))) {
    log::Error().Err(err).Msg("Error writing config file");
  }
}

core::Error copyFile(const fs::path& source, const fs::path& target, fs::perms mode) {
  std::unique_ptr<FILE, int (*)(FILE*)> in(std::fopen(source.string().c_str(), "rb"), std::fclose);
  if (!in) return pathError("open", source, std::strerror(errno), errno);
  // An exclusive create: an existing destination file is an error, never overwritten.
  platform::PlainFile out;
  if (const int code = out.Open(target.string(), platform::OpenMode::kWriteExclusive, 0666)) {
    return pathError("open", target, platform::SystemErrorText(code), code);
  }
  std::error_code ec;
  fs::permissions(target, mode, fs::perm_options::replace, ec);
  if (ec) return pathError("chmod", target, ec.message(), ec.value());
  char buf[64 * 1024];
  while (true) {
    size_t n = std::fread(buf, 1, sizeof buf, in.get());
    size_t written = 0;
    if (n > 0) {
      if (const int code = out.WriteAll(std::string_view(buf, n), written)) {
        return pathError("Copy", target, platform::SystemErrorText(code), code);
      }
    }
    if (n < sizeof buf) {
      if (std::ferror(in.get())) return pathError("Copy", target, "read error");
      break;
    }
  }
  if (const int code = out.Close()) return pathError("Copy", target, platform::SystemErrorText(code), code);
  return {};
}

core::Error copyTree(const fs::path& source, const fs::path& target) {
  std::error_code ec;
  fs::file_status st = fs::symlink_status(source, ec);
  if (ec) return pathError("lstat", source, ec.message(), ec.value());
  if (fs::is_directory(st)) {
    if (!fs::is_directory(target, ec)) {
      if (core::Error err = internal::MakeDirs(target)) return err;
    }
    std::vector<fs::path> children;
    fs::directory_iterator it(source, ec);
    if (ec) return pathError("open", source, ec.message(), ec.value());
    for (const auto& entry : it) children.push_back(entry.path().filename());
    std::sort(children.begin(), children.end());
    for (const fs::path& name : children) {
      if (core::Error err = copyTree(source / name, target / name)) return err;
    }
    return {};
  }
  if (fs::is_regular_file(st)) {
    const fs::perms mode =
        (st.permissions() & fs::perms::mask) | fs::perms::owner_read | fs::perms::owner_write;
    return copyFile(source, target, mode);
  }
  return pathError("CopyFS", source, "invalid argument", EINVAL);
}

}  // namespace

core::Error CopyDir(const std::string& source, const std::string& destination) {
  return copyTree(fs::path(source), fs::path(destination));
}

void RestoreOldConfIfNeeded() {
  std::error_code ec;
  if (fs::exists(ConfigDirectory(), ec) || ec) return;
  // A missing previous installation simply copies nothing.
  (void)CopyDir(OldSystemConfigDirectory(), ConfigDirectory());
}

void UpgradeConfigFile() {
  bool changed = removeObsoleteKeys();
  if (!IsSet(kRoles)) {
    Set(kRoles, Value::List{std::string(kRoleEventCollector)});
    changed = true;
  }
  // WriteConfig logs its own failures; the agent keeps the values it read.
  if (changed) (void)WriteConfig();

  const std::string primary = JoinPath(ConfigDirectory(), kConfigFileName);
  const std::string backup = JoinPath(BackupConfigDirectory(), kConfigFileName);
  std::error_code ec;
  if (!fs::exists(primary, ec) && !ec) {
    log::Warn().Msg("No config file found, restoring from backup");
    copyConfigFile(backup, primary);
  } else {
    copyConfigFile(primary, backup);
  }
}

}  // namespace ostrel::agent::config
